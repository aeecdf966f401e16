/*
 * Turns a runtime protocol::ProtocolType into a concrete reader or writer over the caller's cursor
 * or string, then hands it to a callable. The callable's body is therefore compiled once per
 * protocol type and statically dispatched. Each reader or writer lives on the stack only for that
 * call.
 */
#pragma once
// The protocol is chosen once, here; everything below is instantiated per
// protocol and statically dispatched.

#include <string>
#include <utility>

#include "protocol/binary.hpp"
#include "protocol/byte_cursor.hpp"
#include "protocol/compact.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/kinds.hpp"
#include "protocol/standard_json_reader.hpp"
#include "protocol/standard_json_writer.hpp"

namespace korvane::python {

// Returns whatever `f` returns. Each case is its own return statement, so `f` must yield the same
// type for every writer or deduction fails.
template <class F>
decltype(auto) with_writer(protocol::ProtocolType type, std::string& out, F&& f) {
  switch (type) {
    case protocol::ProtocolType::Compact: {
      protocol::CompactProtocolWriter w(out);
      return std::forward<F>(f)(w);
    }
    case protocol::ProtocolType::StandardCompact: {
      protocol::StandardCompactProtocolWriter w(out);
      return std::forward<F>(f)(w);
    }
    case protocol::ProtocolType::StandardJSON: {
      protocol::StandardJSONProtocolWriter w(out);
      return std::forward<F>(f)(w);
    }
    case protocol::ProtocolType::JSON: {
      protocol::JSONProtocolWriter w(out);
      return std::forward<F>(f)(w);
    }
    // Binary and any value not named above both use the Binary writer, so control never falls off
    // the end.
    case protocol::ProtocolType::Binary:
    default: {
      protocol::BinaryProtocolWriter w(out);
      return std::forward<F>(f)(w);
    }
  }
}

// The same dispatch as with_writer, but building readers over `cursor`, with Binary again the
// fallback.
template <class F>
decltype(auto) with_reader(protocol::ProtocolType type, protocol::ByteCursor& cursor, F&& f) {
  switch (type) {
    case protocol::ProtocolType::Compact: {
      protocol::CompactProtocolReader r(cursor);
      return std::forward<F>(f)(r);
    }
    case protocol::ProtocolType::StandardCompact: {
      protocol::StandardCompactProtocolReader r(cursor);
      return std::forward<F>(f)(r);
    }
    case protocol::ProtocolType::StandardJSON: {
      protocol::StandardJSONProtocolReader r(cursor);
      return std::forward<F>(f)(r);
    }
    case protocol::ProtocolType::JSON: {
      protocol::JSONProtocolReader r(cursor);
      return std::forward<F>(f)(r);
    }
    case protocol::ProtocolType::Binary:
    default: {
      protocol::BinaryProtocolReader r(cursor);
      return std::forward<F>(f)(r);
    }
  }
}

}  // namespace korvane::python
