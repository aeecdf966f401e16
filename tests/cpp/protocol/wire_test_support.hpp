#pragma once
// Helpers for the byte-level protocol tests: hex in and out, a readable trace
// of what a reader returned, and a probe of the largest allocation made.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/byte_cursor.hpp"
#include "protocol/errors.hpp"
#include "protocol/types.hpp"

namespace korvane::protocol::testing {

// "80 01 0a" -> the three bytes. Spaces are ignored.
std::string unhex(std::string_view text);
// The bytes as lowercase hex pairs separated by spaces.
std::string hex(std::string_view bytes);

// Errors show their kind; IO errors show the kind and the bare message.
std::string show(const ProtocolError& error);
std::string show(const MessageHeader& h);
std::string show(const FieldHeader& h);
std::string show(const ListHeader& h);
std::string show(const MapHeader& h);
std::string show(bool v);
std::string show(std::int8_t v);
std::string show(std::int16_t v);
std::string show(std::int32_t v);
std::string show(std::int64_t v);
std::string show(double v);
std::string show(const std::string& v);

// What a sequence of reads returned, space separated. `<<` evaluates its
// operands left to right, so `Trace() << r.read_a() << r.read_b()` reads in
// order.
class Trace {
 public:
  template <class T>
  Trace& operator<<(const ProtocolResult<T>& result) {
    if (!result)
      add(show(result.error()));
    else if constexpr (std::is_void_v<T>)
      add("ok");
    else
      add(show(*result));
    return *this;
  }
  Trace& operator<<(const char* note) {
    add(note);
    return *this;
  }
  const std::string& text() const noexcept { return text_; }

 private:
  void add(const std::string& item) {
    if (!text_.empty()) text_ += ' ';
    text_ += item;
  }
  std::string text_;
};

// One row of a reader table: input bytes in hex, the reads, what they give.
template <class Reader>
struct ReadCase {
  const char* name;
  const char* input;
  std::function<Trace(Reader&)> reads;
  const char* expected;
};

// One row of a writer table: the writes and the bytes they append.
template <class Writer>
struct WriteCase {
  const char* name;
  std::function<void(Writer&)> writes;
  const char* expected;
};

// Runs a reader table. After end of input the cursor must sit at the end.
template <class Reader>
void run_read_cases(const std::vector<ReadCase<Reader>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = unhex(c.input);
    ByteCursor cursor(bytes);
    Reader reader(cursor);
    const std::string trace = c.reads(reader).text();
    EXPECT_EQ(trace, c.expected);
    if (trace.find("UnexpectedEof") != std::string::npos) {
      EXPECT_EQ(cursor.remaining(), 0u);
    }
  }
}

template <class Writer>
void run_write_cases(const std::vector<WriteCase<Writer>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    {
      Writer writer(out);
      c.writes(writer);
    }  // the writer hands over its bytes as it goes
    EXPECT_EQ(hex(out), hex(unhex(c.expected)));
  }
}

// The largest single allocation made through operator new while a probe
// is alive (this test executable replaces the global operator new).
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  std::size_t largest() const;
};

}  // namespace korvane::protocol::testing
