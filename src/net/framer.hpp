#pragma once
// Finding where one message ends in a TCP byte stream, without doing any
// I/O. A framer is offered the bytes buffered so far for the current message
// (always a longer or equal prefix of the same stream than the time before)
// and answers: the message is complete, more bytes are needed, or the
// stream is malformed. Every framer keeps its own position, so offering a
// buffer that grows in small reads costs time linear in the message, and
// none of them recurses. Nothing is allocated from a length read off the
// wire; the caller's buffer grows only with the bytes that actually arrive.
//
//   framed            i32 big-endian length L, then L bytes; L <= 0 is an
//                     empty message and nothing more belongs to it
//   buffered Binary   the message header and body struct, walked value by
//                     value (BinaryMessageWalker)
//   buffered JSON     leading blanks (not part of the message), then one
//                     bracketed JSON value, found by counting brackets
//                     outside strings (JsonScanner); both JSON forms
//   buffered standard Compact
//                     the message header and body struct, walked value by
//                     value (CompactMessageWalker)
//   buffered own Compact
//                     not receivable: an InvalidInput error before anything
//                     is read (its lengths cannot be told from the stream
//                     by design of that form; the sender is refused too)
//
// Use: build a Framer per message, offer it the buffer after every read;
// when the stream ends while it still needs bytes, end_of_stream() says
// whether the peer closed between messages or cut this one short.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"
#include "protocol/nesting.hpp"

namespace korvane::net {

using protocol::IoError;
using protocol::IoErrorKind;
using protocol::IoResult;
using protocol::ProtocolType;
using protocol::TransportType;

// Where a complete message lies in the offered buffer: its bytes are
// [offset, offset + length), and the first offset + length bytes are used
// up (framed: the 4 length bytes; JSON: the blanks before the message).
struct Frame {
  std::size_t offset = 0;
  std::size_t length = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A complete frame, or nullopt while more bytes are needed, or the error
// that makes the stream unusable.
using FeedResult = IoResult<std::optional<Frame>>;

// The two users differ in two details of the buffered Binary walker.
enum class Side : std::uint8_t {
  // End of stream inside the first 4 bytes is "early eof"; unknown type
  // errors carry no suffix.
  Client,
  // End of stream inside the first 4 bytes means the peer closed; unknown
  // type errors end in " in buffered stream".
  Server,
};

inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kUnexpectedEndOfFile = "unexpected end of file";
inline constexpr std::string_view kServerSuffix = " in buffered stream";
// Deepest nesting of structs and containers the Binary walker follows: the
// message's body struct, and below it as many levels as the readers accept.
inline constexpr std::size_t kMaxBinaryDepth = protocol::kMaxNesting + 1;
// Frames above this cannot be expressed by the signed length prefix.
inline constexpr std::size_t kMaxFrameLength = 0x7FFFFFFF;

// Whether `message` can be sent over `transport`: a framed message must fit
// the length prefix. The error is InvalidInput.
IoResult<void> check_sendable(std::string_view message, TransportType transport);

// 4-byte signed big-endian length, then the payload.
class FramedFramer {
 public:
  FeedResult feed(std::span<const std::uint8_t> buffered);
  // Closed while 0 to 3 length bytes had arrived; "early eof" after that.
  std::optional<IoError> end_of_stream() const;

 private:
  bool have_length_ = false;
};

// The open structs and containers of a message walk, the stack both
// message walkers keep instead of recursing; element types are the wire's
// own codes, passed through untouched. A container counts its elements
// still to walk, a map its keys and values separately: an even count left
// means a key next.
class OpenLevels {
 public:
  enum class Kind : std::uint8_t { Struct, List, Map };
  // What follows a value that just ended.
  enum class Next : std::uint8_t {
    MessageEnd,  // the value was the message's body struct
    Field,       // the next field header of the enclosing struct
    Element,     // the next element of the enclosing container
  };

  bool full() const noexcept { return depth_ == kMaxBinaryDepth; }
  // A struct, or a container with `count` elements (pairs for a map), 1 or
  // more; the caller checks full() first.
  void open_struct() noexcept { levels_[depth_++] = {Kind::Struct, 0, 0, 0}; }
  void open_container(Kind kind, std::uint8_t key_type, std::uint8_t value_type,
                      std::uint32_t count) noexcept {
    levels_[depth_++] = {kind, key_type, value_type, kind == Kind::Map ? 2 * count : count};
  }
  // The innermost struct's stop byte.
  void close_struct() noexcept { --depth_; }

  // Steps past a value that ended, closing every container it completes;
  // for Element, `type` is set to that element's type.
  Next after_value(std::uint8_t& type) noexcept {
    while (depth_ > 0) {
      Level& top = levels_[depth_ - 1];
      if (top.kind == Kind::Struct) return Next::Field;
      if (--top.left != 0) {
        type = (top.kind == Kind::Map && top.left % 2 == 1) ? top.value_type : top.key_type;
        return Next::Element;
      }
      --depth_;
    }
    return Next::MessageEnd;
  }

 private:
  struct Level {
    Kind kind;
    std::uint8_t key_type;
    std::uint8_t value_type;
    std::uint32_t left;
  };

  std::size_t depth_ = 0;
  std::array<Level, kMaxBinaryDepth> levels_{};
};

// Walks one Binary message: version word (not checked), name length and
// name, sequence number, then the body struct field by field.
class BinaryMessageWalker {
 public:
  // `error_suffix` ends every unknown type error; `closed_at_start` makes
  // end of stream inside the version word mean "closed".
  BinaryMessageWalker(std::string_view error_suffix, bool closed_at_start)
      : suffix_(error_suffix), closed_at_start_(closed_at_start) {}

  FeedResult feed(std::span<const std::uint8_t> buffered);
  // "unexpected end of file" while a single byte was awaited (field type,
  // field id, bool or byte value), "early eof" for longer reads, closed in
  // the version word when so constructed.
  std::optional<IoError> end_of_stream() const;

 private:
  // What the walker reads next. ValueStart and ValueDone take no bytes.
  enum class State : std::uint8_t {
    Version,
    NameLength,
    Name,
    Sequence,
    FieldType,
    FieldId,
    SingleByte,
    Bytes,
    StringLength,
    ListHeader,
    MapHeader,
    ValueStart,
    ValueDone,
  };

  FeedResult start_value();
  FeedResult open_struct();
  FeedResult open_container(OpenLevels::Kind kind, std::uint8_t key, std::uint8_t value, std::int32_t count);
  IoError unknown_type(std::uint8_t code) const;

  std::string_view suffix_;
  bool closed_at_start_;
  State state_ = State::Version;
  std::uint8_t value_type_ = 0;  // the type ValueStart begins
  std::size_t pos_ = 0;          // bytes walked, from the start of the message
  std::size_t need_ = 0;         // bytes the Name/Bytes states skip
  OpenLevels levels_;
};

// Walks one message of the standard Compact protocol: protocol id and
// version byte, sequence number and name, then the body struct field by
// field. Varints of any length are passed over; lengths and sizes above
// 2^31 - 1 are refused, as the reader refuses them.
class CompactMessageWalker {
 public:
  CompactMessageWalker(std::string_view error_suffix, bool closed_at_start)
      : suffix_(error_suffix), closed_at_start_(closed_at_start) {}

  FeedResult feed(std::span<const std::uint8_t> buffered);
  // Closed in the first two bytes when so constructed; "unexpected end of
  // file" anywhere else.
  std::optional<IoError> end_of_stream() const;

 private:
  // What the walker reads next. ValueStart and ValueDone take no bytes; a
  // Varint state hands its value to `then_`.
  enum class State : std::uint8_t {
    Header,
    Varint,
    Name,
    Bytes,
    FieldHeader,
    ListHeader,
    MapTypes,
    ValueStart,
    ValueDone,
  };
  enum class Then : std::uint8_t { Sequence, NameLength, FieldId, Number, Length, ListSize, MapSize };

  FeedResult start_value();
  FeedResult after_varint(std::uint64_t value);
  FeedResult open_struct();
  FeedResult open_container(OpenLevels::Kind kind, std::uint8_t key, std::uint8_t value, std::uint64_t count);
  IoError error(std::string text) const;

  std::string_view suffix_;
  bool closed_at_start_;
  State state_ = State::Header;
  Then then_ = Then::Sequence;
  std::uint8_t value_type_ = 0;  // the compact type ValueStart begins
  std::uint64_t varint_ = 0;     // the varint read so far
  unsigned shift_ = 0;           // of its next group
  std::size_t pos_ = 0;          // bytes walked, from the start of the message
  std::size_t need_ = 0;         // bytes the Bytes state skips
  OpenLevels levels_;
};

// Finds the end of one JSON array or object by counting brackets outside
// strings. The JSON itself is not checked.
class JsonScanner {
 public:
  FeedResult feed(std::span<const std::uint8_t> buffered);
  // Closed before the opening bracket, "unexpected end of file" after it.
  std::optional<IoError> end_of_stream() const;
  // Returns the count of blanks at the front that belong to no message and
  // forgets them; the caller drops as many bytes from its buffer.
  std::size_t take_skipped();

 private:
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t start_ = 0;  // offset of the opening bracket once started
  std::size_t pos_ = 0;    // bytes scanned
  std::size_t depth_ = 0;
};

// One turn of a receive loop under a size limit: the message is complete,
// or it is over the limit, or the loop drops `skipped` bytes from the front
// of its buffer and reads again, making room for `size` bytes (0: whatever
// arrives).
struct ReceiveStep {
  enum class Kind : std::uint8_t { Complete, TooLarge, NeedMore };
  Kind kind = Kind::NeedMore;
  Frame frame{};            // Complete
  std::size_t size = 0;     // TooLarge: the size over the limit; NeedMore: room wanted
  bool announced = false;   // TooLarge: the size comes from a length prefix
  std::size_t skipped = 0;  // NeedMore
};

// The framer a transport and protocol call for, on one side of the wire.
class Framer {
 public:
  Framer(TransportType transport, ProtocolType protocol, Side side);

  // `buffered` holds the bytes received for this message so far; each call
  // must offer the same bytes as the previous one and possibly more. After
  // a frame or an error the framer is spent.
  FeedResult feed(std::span<const std::uint8_t> buffered);
  // For a stream that ended while the last feed() asked for more: nullopt
  // when the peer closed between messages, else the error to report.
  std::optional<IoError> end_of_stream() const;
  // Leading bytes that belong to no message and can be dropped from the
  // buffer now (blanks before a JSON message); the framer's positions move
  // along. Zero for every other framer.
  std::size_t take_skipped();
  // Framed only: the payload length the message announces, once its 4
  // length bytes are among `buffered` (0 for a length of 0 or less).
  std::optional<std::size_t> announced_length(std::span<const std::uint8_t> buffered) const;
  // feed() with a limit: nothing beyond `max_size` is waited for, whether a
  // length prefix announces it or a buffered message grows past it.
  IoResult<ReceiveStep> step(std::span<const std::uint8_t> buffered, std::size_t max_size);

 private:
  struct CompactUnsupported {};
  std::variant<FramedFramer, BinaryMessageWalker, CompactMessageWalker, JsonScanner, CompactUnsupported>
      impl_;
};

}  // namespace korvane::net
