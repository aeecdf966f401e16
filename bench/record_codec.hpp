/*
 * Encodes and decodes the benchmark's Record, Item and Point structs through any korvane output or
 * input protocol. Each write overload emits a struct begin, then a field header followed by the
 * value for each field in id order, then a stop marker and a struct end, and calls itself for
 * nested structs. Each read overload loops over field headers until field type 0. It dispatches on
 * the field id, checks the wire type and stores the value with its __isset flag, and any unmatched
 * field goes through the recursive skip. The cursor passed to the read overloads must be the one
 * the reader consumes, because reservation() sizes containers from its remaining bytes. Errors
 * from any protocol call return at once through KB_TRY or KB_READ.
 */
#pragma once
// korvane's protocols driven the way generated code drives a protocol: one
// direct call per item, fields written in declaration order, and on reading a
// switch on the field id with a type check and a skip for anything unknown.
// The data lives in the same structs Apache Thrift's compiler generated from
// bench.thrift, so both libraries encode and decode identical values.
//
// Differences kept on purpose, all of them extra work on korvane's side:
// strings are UTF-8 checked while read, and a declared list size reserves at
// most as many elements as there are bytes left (a hostile size must not
// allocate), where the generated code resizes to the declared size.

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench_types.h"
#include "protocol/concepts.hpp"

namespace korvane_bench::codec {

using korvane::Unexpected;
using korvane::protocol::ByteCursor;
using korvane::protocol::InputProtocol;
using korvane::protocol::OutputProtocol;
using korvane::protocol::ProtocolError;
using korvane::protocol::ProtocolResult;

// Evaluates the expression once and, on failure, returns its error from the enclosing function, so
// it only fits functions that return a ProtocolResult. The do/while wrapper makes it a single
// statement, which the unbraced for loops below rely on.
#define KB_TRY(expr)                                    \
  do {                                                  \
    auto kb_result_ = (expr);                           \
    if (!kb_result_) [[unlikely]]                       \
      return Unexpected(std::move(kb_result_.error())); \
  } while (0)

// Like KB_TRY, but on success moves the value into target; on failure target keeps its previous
// contents.
#define KB_READ(target, expr)                           \
  do {                                                  \
    auto kb_result_ = (expr);                           \
    if (!kb_result_) [[unlikely]]                       \
      return Unexpected(std::move(kb_result_.error())); \
    target = std::move(*kb_result_);                    \
  } while (0)

// Wire type ids written in field, list and map headers and compared against what the reader
// reports. Type 0 is not listed because read_field_begin uses it to mark the end of a struct.
enum : std::uint8_t {
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15
};

// ---------------------------------------------------------------------------
// Writing

template <OutputProtocol W>
ProtocolResult<void> write(W& w, const Point& p) {
  KB_TRY(w.write_struct_begin());
  KB_TRY(w.write_field_begin(kI32, 1));
  KB_TRY(w.write_i32(p.x));
  KB_TRY(w.write_field_begin(kI32, 2));
  KB_TRY(w.write_i32(p.y));
  KB_TRY(w.write_field_begin(kDouble, 3));
  KB_TRY(w.write_double(p.weight));
  // The stop marker ends the field list; every read loop below breaks on it.
  KB_TRY(w.write_field_stop());
  return w.write_struct_end();
}

// The header carries the element type and a count taken from values.size(); the elements follow
// with no header of their own.
template <OutputProtocol W>
ProtocolResult<void> write_i32_list(W& w, const std::vector<std::int32_t>& values) {
  KB_TRY(w.write_list_begin({kI32, static_cast<std::int32_t>(values.size())}));
  for (std::int32_t v : values) KB_TRY(w.write_i32(v));
  return w.write_list_end();
}

template <OutputProtocol W>
ProtocolResult<void> write(W& w, const Item& item) {
  KB_TRY(w.write_struct_begin());
  KB_TRY(w.write_field_begin(kString, 1));
  KB_TRY(w.write_string(item.label));
  KB_TRY(w.write_field_begin(kI64, 2));
  KB_TRY(w.write_i64(item.id));
  KB_TRY(w.write_field_begin(kBool, 3));
  KB_TRY(w.write_bool(item.active));
  KB_TRY(w.write_field_begin(kList, 4));
  KB_TRY(write_i32_list(w, item.counts));
  KB_TRY(w.write_field_begin(kStruct, 5));
  // Nested struct: the field header above gives kStruct, and the same write overload emits the
  // Point with its own begin, fields and stop.
  KB_TRY(write(w, item.where));
  KB_TRY(w.write_field_stop());
  return w.write_struct_end();
}

template <OutputProtocol W>
ProtocolResult<void> write(W& w, const Record& r) {
  KB_TRY(w.write_struct_begin());
  KB_TRY(w.write_field_begin(kBool, 1));
  KB_TRY(w.write_bool(r.flag));
  KB_TRY(w.write_field_begin(kByte, 2));
  KB_TRY(w.write_byte(r.tiny));
  KB_TRY(w.write_field_begin(kI16, 3));
  KB_TRY(w.write_i16(r.small_number));
  KB_TRY(w.write_field_begin(kI32, 4));
  KB_TRY(w.write_i32(r.medium));
  KB_TRY(w.write_field_begin(kI64, 5));
  KB_TRY(w.write_i64(r.large));
  KB_TRY(w.write_field_begin(kDouble, 6));
  KB_TRY(w.write_double(r.ratio));
  KB_TRY(w.write_field_begin(kString, 7));
  KB_TRY(w.write_string(r.name));
  KB_TRY(w.write_field_begin(kString, 8));
  // Binary data goes out under type kString, like text; the reader tells them apart only by field
  // id (case 8 reads it with read_binary).
  KB_TRY(w.write_binary(r.blob));
  KB_TRY(w.write_field_begin(kList, 9));
  KB_TRY(write_i32_list(w, r.numbers));
  KB_TRY(w.write_field_begin(kMap, 10));
  // The map header carries the key type, the value type and the count. Entries then alternate key
  // and value, in std::map's sorted key order, so the output is the same on every run.
  KB_TRY(w.write_map_begin({kString, kI64, static_cast<std::int32_t>(r.totals.size())}));
  for (const auto& [key, value] : r.totals) {
    KB_TRY(w.write_string(key));
    KB_TRY(w.write_i64(value));
  }
  KB_TRY(w.write_map_end());
  KB_TRY(w.write_field_begin(kStruct, 11));
  KB_TRY(write(w, r.main_item));
  KB_TRY(w.write_field_begin(kList, 12));
  // Elements of a list of structs get no field headers; each one is a complete struct with its own
  // stop marker.
  KB_TRY(w.write_list_begin({kStruct, static_cast<std::int32_t>(r.items.size())}));
  for (const Item& item : r.items) KB_TRY(write(w, item));
  KB_TRY(w.write_list_end());
  KB_TRY(w.write_field_begin(kString, 13));
  KB_TRY(w.write_string(r.description));
  KB_TRY(w.write_field_begin(kBool, 14));
  KB_TRY(w.write_bool(r.done));
  KB_TRY(w.write_field_stop());
  return w.write_struct_end();
}

// ---------------------------------------------------------------------------
// Reading

template <InputProtocol R>
ProtocolResult<void> skip(R& r, std::uint8_t type, int depth = 0);

template <InputProtocol R>
ProtocolResult<void> skip_elements(R& r, std::uint8_t type, std::int32_t size, int depth) {
  // A size of zero or less runs no iterations and skips nothing.
  for (std::int32_t i = 0; i < size; ++i) KB_TRY(skip(r, type, depth));
  return {};
}

template <InputProtocol R>
ProtocolResult<void> skip(R& r, std::uint8_t type, int depth) {
  // Every nested struct, map, set or list adds one to depth, so input nested more than 64 levels
  // fails here instead of growing the call stack without limit.
  if (depth > 64) return Unexpected(ProtocolError::invalid_data("nesting too deep"));
  switch (type) {
    case kBool:
      KB_TRY(r.read_bool());
      return {};
    case kByte:
      KB_TRY(r.read_byte());
      return {};
    case kDouble:
      KB_TRY(r.read_double());
      return {};
    case kI16:
      KB_TRY(r.read_i16());
      return {};
    case kI32:
      KB_TRY(r.read_i32());
      return {};
    case kI64:
      KB_TRY(r.read_i64());
      return {};
    case kString:
      KB_TRY(r.read_binary());
      return {};
    case kStruct: {
      KB_TRY(r.read_struct_begin());
      for (;;) {
        auto field = r.read_field_begin();
        if (!field) return Unexpected(std::move(field.error()));
        // The stop marker ends the skipped struct; then its end is read so the protocol's struct
        // state stays balanced.
        if (field->field_type == 0) break;
        KB_TRY(skip(r, field->field_type, depth + 1));
      }
      return r.read_struct_end();
    }
    case kMap: {
      auto h = r.read_map_begin();
      if (!h) return Unexpected(std::move(h.error()));
      for (std::int32_t i = 0; i < h->size; ++i) {
        KB_TRY(skip(r, h->key_type, depth + 1));
        KB_TRY(skip(r, h->value_type, depth + 1));
      }
      return r.read_map_end();
    }
    case kSet:
    case kList: {
      // Sets and lists share a header shape; the matching begin and end calls are chosen so that
      // each begin is paired with its own end.
      auto h = type == kSet ? r.read_set_begin() : r.read_list_begin();
      if (!h) return Unexpected(std::move(h.error()));
      KB_TRY(skip_elements(r, h->element_type, h->size, depth + 1));
      return type == kSet ? r.read_set_end() : r.read_list_end();
    }
    default:
      // Any type id not handled above fails, so a corrupt type byte cannot be skipped as some
      // guessed size.
      return Unexpected(ProtocolError::invalid_type(type));
  }
}

// Each element takes at least one byte, so the bytes left bound a sane
// reservation whatever size the header declares.
inline std::size_t reservation(std::int32_t declared, const ByteCursor& cursor) {
  // A negative or zero count reserves nothing. Example: a declared 1,000,000 elements with 40
  // bytes left gives 40.
  if (declared <= 0) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(declared), cursor.remaining());
}

template <InputProtocol R>
ProtocolResult<void> read(R& r, Point& p) {
  KB_TRY(r.read_struct_begin());
  for (;;) {
    auto field = r.read_field_begin();
    if (!field) [[unlikely]]
      return Unexpected(std::move(field.error()));
    if (field->field_type == 0) break;
    switch (field->id) {
      case 1:
        // A known id carrying the wrong wire type is skipped as if unknown. The member keeps its
        // value and its __isset flag stays unset.
        if (field->field_type != kI32) goto unknown;
        KB_READ(p.x, r.read_i32());
        p.__isset.x = true;
        // continue returns to the field loop and bypasses the skip at the unknown label.
        continue;
      case 2:
        if (field->field_type != kI32) goto unknown;
        KB_READ(p.y, r.read_i32());
        p.__isset.y = true;
        continue;
      case 3:
        if (field->field_type != kDouble) goto unknown;
        KB_READ(p.weight, r.read_double());
        p.__isset.weight = true;
        continue;
      // Ids that no case matches fall through to the unknown label and are skipped.
      default:
        break;
    }
  unknown:
    KB_TRY(skip(r, field->field_type));
  }
  return r.read_struct_end();
}

template <InputProtocol R>
ProtocolResult<void> read_i32_list(R& r, const ByteCursor& cursor, std::vector<std::int32_t>& out) {
  auto h = r.read_list_begin();
  if (!h) [[unlikely]]
    return Unexpected(std::move(h.error()));
  // A list of another element type is consumed element by element, and out keeps its previous
  // contents.
  if (h->element_type != kI32) return skip_elements(r, h->element_type, h->size, 1);
  // Sized up front as generated code does, but never beyond what the input
  // can hold; elements past that would fail at the end of the input anyway.
  const std::size_t fits = reservation(h->size, cursor);
  // resize, not reserve, so elements below fits are stored by index. Example: 50 declared with
  // 1,000 bytes left gives fits 50, and all 50 are stored by index. Example: 2,000 declared with
  // 100 bytes left gives fits 100; later elements are appended until read_i32 fails at the end of
  // the input.
  out.resize(fits);
  for (std::int32_t i = 0; i < h->size; ++i) {
    auto v = r.read_i32();
    if (!v) [[unlikely]]
      return Unexpected(std::move(v.error()));
    if (static_cast<std::size_t>(i) < fits) [[likely]]
      out[static_cast<std::size_t>(i)] = *v;
    else
      out.push_back(*v);
  }
  return r.read_list_end();
}

template <InputProtocol R>
ProtocolResult<void> read(R& r, const ByteCursor& cursor, Item& item) {
  KB_TRY(r.read_struct_begin());
  for (;;) {
    auto field = r.read_field_begin();
    if (!field) [[unlikely]]
      return Unexpected(std::move(field.error()));
    if (field->field_type == 0) break;
    switch (field->id) {
      case 1:
        if (field->field_type != kString) goto unknown;
        KB_READ(item.label, r.read_string());
        item.__isset.label = true;
        continue;
      case 2:
        if (field->field_type != kI64) goto unknown;
        KB_READ(item.id, r.read_i64());
        item.__isset.id = true;
        continue;
      case 3:
        if (field->field_type != kBool) goto unknown;
        KB_READ(item.active, r.read_bool());
        item.__isset.active = true;
        continue;
      case 4:
        if (field->field_type != kList) goto unknown;
        KB_TRY(read_i32_list(r, cursor, item.counts));
        item.__isset.counts = true;
        continue;
      case 5:
        if (field->field_type != kStruct) goto unknown;
        KB_TRY(read(r, item.where));
        item.__isset.where = true;
        continue;
      default:
        break;
    }
  unknown:
    KB_TRY(skip(r, field->field_type));
  }
  return r.read_struct_end();
}

template <InputProtocol R>
ProtocolResult<void> read(R& r, const ByteCursor& cursor, Record& rec) {
  KB_TRY(r.read_struct_begin());
  for (;;) {
    auto field = r.read_field_begin();
    if (!field) [[unlikely]]
      return Unexpected(std::move(field.error()));
    if (field->field_type == 0) break;
    switch (field->id) {
      case 1:
        if (field->field_type != kBool) goto unknown;
        KB_READ(rec.flag, r.read_bool());
        rec.__isset.flag = true;
        continue;
      case 2:
        if (field->field_type != kByte) goto unknown;
        KB_READ(rec.tiny, r.read_byte());
        rec.__isset.tiny = true;
        continue;
      case 3:
        if (field->field_type != kI16) goto unknown;
        KB_READ(rec.small_number, r.read_i16());
        rec.__isset.small_number = true;
        continue;
      case 4:
        if (field->field_type != kI32) goto unknown;
        KB_READ(rec.medium, r.read_i32());
        rec.__isset.medium = true;
        continue;
      case 5:
        if (field->field_type != kI64) goto unknown;
        KB_READ(rec.large, r.read_i64());
        rec.__isset.large = true;
        continue;
      case 6:
        if (field->field_type != kDouble) goto unknown;
        KB_READ(rec.ratio, r.read_double());
        rec.__isset.ratio = true;
        continue;
      case 7:
        if (field->field_type != kString) goto unknown;
        KB_READ(rec.name, r.read_string());
        rec.__isset.name = true;
        continue;
      case 8:
        if (field->field_type != kString) goto unknown;
        KB_READ(rec.blob, r.read_binary());
        rec.__isset.blob = true;
        continue;
      case 9:
        if (field->field_type != kList) goto unknown;
        KB_TRY(read_i32_list(r, cursor, rec.numbers));
        rec.__isset.numbers = true;
        continue;
      case 10: {
        if (field->field_type != kMap) goto unknown;
        auto h = r.read_map_begin();
        if (!h) [[unlikely]]
          return Unexpected(std::move(h.error()));
        // Cleared first so that decoding into a record that already has entries does not merge the
        // old and new ones.
        rec.totals.clear();
        for (std::int32_t i = 0; i < h->size; ++i) {
          auto key = r.read_string();
          if (!key) [[unlikely]]
            return Unexpected(std::move(key.error()));
          auto value = r.read_i64();
          if (!value) [[unlikely]]
            return Unexpected(std::move(value.error()));
          // Duplicate keys overwrite, so the last value on the wire wins.
          rec.totals[std::move(*key)] = *value;
        }
        KB_TRY(r.read_map_end());
        rec.__isset.totals = true;
        continue;
      }
      case 11:
        if (field->field_type != kStruct) goto unknown;
        KB_TRY(read(r, cursor, rec.main_item));
        rec.__isset.main_item = true;
        continue;
      case 12: {
        if (field->field_type != kList) goto unknown;
        auto h = r.read_list_begin();
        if (!h) [[unlikely]]
          return Unexpected(std::move(h.error()));
        rec.items.clear();
        // Bounded by the bytes left, so a huge declared count cannot force a huge allocation
        // before any element is read.
        rec.items.reserve(reservation(h->size, cursor));
        for (std::int32_t i = 0; i < h->size; ++i) {
          // Each element is constructed in place and then filled. If reading it fails, the error
          // returns with the partly read item still at the back of the vector.
          rec.items.emplace_back();
          KB_TRY(read(r, cursor, rec.items.back()));
        }
        KB_TRY(r.read_list_end());
        rec.__isset.items = true;
        continue;
      }
      case 13:
        if (field->field_type != kString) goto unknown;
        KB_READ(rec.description, r.read_string());
        rec.__isset.description = true;
        continue;
      case 14:
        if (field->field_type != kBool) goto unknown;
        KB_READ(rec.done, r.read_bool());
        rec.__isset.done = true;
        continue;
      default:
        break;
    }
  unknown:
    KB_TRY(skip(r, field->field_type));
  }
  // Reached only after the stop marker, so the struct end is read in the same order it was
  // written.
  return r.read_struct_end();
}

#undef KB_TRY
#undef KB_READ

}  // namespace korvane_bench::codec
