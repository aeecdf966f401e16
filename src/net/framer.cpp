/*
 * Finds where one Thrift message ends in a stream of bytes without decoding it. A framed transport
 * reads the 4-byte length prefix. A buffered one walks the message: the Binary and Compact walkers
 * follow its structure through state machines that keep their position between calls, and the JSON
 * scanner counts brackets. Framer picks one of these from the transport, protocol and side, and
 * step() adds the size limit and how much to read next. Each feed gets the buffer from the start
 * of the message, so the caller drops nothing between calls but what take_skipped reports.
 */
#include "net/framer.hpp"

#include <cstdio>
#include <utility>

namespace korvane::net {

namespace {

using Kind = OpenLevels::Kind;
using Next = OpenLevels::Next;

constexpr std::uint8_t kStruct = 12;
constexpr std::uint8_t kMap = 13;
constexpr std::uint8_t kList = 15;

// Reads four bytes as a big-endian signed value: 00 00 01 2C gives 300, FF FF FF FF gives -1.
std::int32_t load_i32(const std::uint8_t* p) noexcept {
  const std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  return static_cast<std::int32_t>(u);
}

IoError eof_error(std::string_view text) { return {IoErrorKind::UnexpectedEof, std::string(text)}; }

// A successful result with no frame means not complete yet; the walkers' helpers also return it so
// that feed's loop goes on into the state they set, since only an error makes that loop return
// early.
FeedResult need_more() { return std::optional<Frame>(); }
// offset and length are relative to the span passed to feed.
FeedResult complete(std::size_t offset, std::size_t length) {
  return std::optional<Frame>(Frame{offset, length});
}
FeedResult fail(IoError error) { return Unexpected(std::move(error)); }

FeedResult too_deep(std::string_view suffix) {
  return fail(IoError::invalid_data("structs and containers nested deeper than " +
                                    std::to_string(protocol::kMaxNesting) + " levels" + std::string(suffix)));
}

}  // namespace

// Only framed messages are limited; a buffered message of any size passes.
IoResult<void> check_sendable(std::string_view message, TransportType transport) {
  if (transport == TransportType::Framed && message.size() > kMaxFrameLength)
    return Unexpected(IoError{IoErrorKind::InvalidInput, "message of " + std::to_string(message.size()) +
                                                             " bytes is too long for a framed transport"});
  return {};
}

// ---------------------------------------------------------------------------
// Framed

FeedResult FramedFramer::feed(std::span<const std::uint8_t> buffered) {
  // Keeps no position: each call reads the prefix again from the start of the buffer.
  if (buffered.size() < 4) return need_more();
  // From here on the stream is inside a message, so end_of_stream reports an early end.
  have_length_ = true;
  const std::int32_t length = load_i32(buffered.data());
  // Zero or a negative length is a complete empty message that takes up only the prefix.
  if (length <= 0) return complete(4, 0);
  // For example prefix 00 00 00 05 with three payload bytes: 7 - 4 = 3 is less than 5, so more is
  // needed.
  if (buffered.size() - 4 < static_cast<std::size_t>(length)) return need_more();
  return complete(4, static_cast<std::size_t>(length));
}

std::optional<IoError> FramedFramer::end_of_stream() const {
  if (!have_length_) return std::nullopt;
  return eof_error(kEarlyEof);
}

// ---------------------------------------------------------------------------
// Buffered Binary
//
// The walk is a loop over State: each byte-reading state returns "need
// more" when its bytes are not all there yet and is entered again at the
// next feed with pos_ unchanged. Open structs and containers live on
// levels_, so nesting costs no native stack.

FeedResult BinaryMessageWalker::feed(std::span<const std::uint8_t> buffered) {
  const std::uint8_t* data = buffered.data();
  const std::size_t size = buffered.size();
  auto have = [&](std::size_t n) { return size - pos_ >= n; };

  for (;;) {
    switch (state_) {
      // The header is a 4-byte version word (not checked here), the name's length and bytes, and a
      // 4-byte sequence id; after it the body is walked as a struct.
      case State::Version:
        if (!have(4)) return need_more();
        pos_ += 4;
        state_ = State::NameLength;
        break;
      case State::NameLength: {
        if (!have(4)) return need_more();
        const std::int32_t length = load_i32(data + pos_);
        if (length < 0)
          return fail(IoError::invalid_data("negative message name length " + std::to_string(length) +
                                            std::string(suffix_)));
        pos_ += 4;
        need_ = static_cast<std::size_t>(length);
        state_ = State::Name;
        break;
      }
      case State::Name:
        if (!have(need_)) return need_more();
        pos_ += need_;
        state_ = State::Sequence;
        break;
      case State::Sequence:
        if (!have(4)) return need_more();
        pos_ += 4;
        if (auto opened = open_struct(); !opened) return opened;
        break;
      // A type byte of 0 is the struct's stop marker; any other starts a field, such as 08, a
      // 2-byte id and 4 bytes of i32, seven bytes in all.
      case State::FieldType: {
        if (!have(1)) return need_more();
        const std::uint8_t type = data[pos_++];
        if (type == 0) {
          levels_.close_struct();
          state_ = State::ValueDone;
        } else {
          value_type_ = type;
          state_ = State::FieldId;
        }
        break;
      }
      case State::FieldId:
        if (!have(2)) return need_more();
        pos_ += 2;
        state_ = State::ValueStart;
        break;
      // SingleByte waits like Bytes but is its own state so that end_of_stream can report an end
      // there with a different text.
      case State::SingleByte:
      case State::Bytes:
        if (!have(need_)) return need_more();
        pos_ += need_;
        state_ = State::ValueDone;
        break;
      case State::StringLength: {
        if (!have(4)) return need_more();
        const std::int32_t length = load_i32(data + pos_);
        // A negative length cannot be walked; the Binary reader would
        // refuse it anyway.
        if (length < 0)
          return fail(IoError::invalid_data("negative string length " + std::to_string(length) +
                                            std::string(suffix_)));
        pos_ += 4;
        need_ = static_cast<std::size_t>(length);
        state_ = State::Bytes;
        break;
      }
      // One element-type byte and a 4-byte count.
      case State::ListHeader: {
        if (!have(5)) return need_more();
        const std::uint8_t element = data[pos_];
        const std::int32_t count = load_i32(data + pos_ + 1);
        pos_ += 5;
        if (auto opened = open_container(Kind::List, element, 0, count); !opened) return opened;
        break;
      }
      // A key-type byte, a value-type byte and a 4-byte count.
      case State::MapHeader: {
        if (!have(6)) return need_more();
        const std::uint8_t key = data[pos_];
        const std::uint8_t value = data[pos_ + 1];
        const std::int32_t count = load_i32(data + pos_ + 2);
        pos_ += 6;
        if (auto opened = open_container(Kind::Map, key, value, count); !opened) return opened;
        break;
      }
      case State::ValueStart:
        if (auto started = start_value(); !started) return started;
        break;
      case State::ValueDone:
        // A value ended (or a struct, whose level is already gone): go on
        // with whatever encloses it.
        switch (levels_.after_value(value_type_)) {
          case Next::MessageEnd:
            // The message starts at the beginning of the buffer, so its length is how far the walk
            // got.
            return complete(0, pos_);
          case Next::Field:
            state_ = State::FieldType;
            break;
          case Next::Element:
            state_ = State::ValueStart;
            break;
        }
        break;
    }
  }
}

// Enters the value of type value_type_. Never completes a frame.
FeedResult BinaryMessageWalker::start_value() {
  // Binary protocol type codes; a fixed-width value is skipped as a byte count, so an i64 sets
  // need_ to 8. Sets are walked as lists.
  switch (value_type_) {
    case 2:  // bool
    case 3:  // byte
      need_ = 1;
      state_ = State::SingleByte;
      return need_more();
    case 6:  // i16
      need_ = 2;
      state_ = State::Bytes;
      return need_more();
    case 8:  // i32
      need_ = 4;
      state_ = State::Bytes;
      return need_more();
    case 4:   // double
    case 10:  // i64
      need_ = 8;
      state_ = State::Bytes;
      return need_more();
    case 11:
      state_ = State::StringLength;
      return need_more();
    case kStruct:
      return open_struct();
    case kMap:
      state_ = State::MapHeader;
      return need_more();
    case 14:  // set
    case kList:
      state_ = State::ListHeader;
      return need_more();
    default:
      return fail(unknown_type(value_type_));
  }
}

// Never completes a frame.
FeedResult BinaryMessageWalker::open_struct() {
  // The depth check comes before the level is opened, so nesting fails at the first level past the
  // limit.
  if (levels_.full()) return too_deep(suffix_);
  levels_.open_struct();
  state_ = State::FieldType;
  return need_more();
}

// A list, set or map of `count` elements (pairs for a map); a count of 0
// or below holds none. Never completes a frame.
FeedResult BinaryMessageWalker::open_container(Kind kind, std::uint8_t key, std::uint8_t value,
                                               std::int32_t count) {
  // An empty or negative count opens no level, so -1 reads as empty rather than failing. Otherwise
  // the walk goes on with the first element, which for a map is a key.
  if (count <= 0) {
    state_ = State::ValueDone;
    return need_more();
  }
  if (levels_.full()) return too_deep(suffix_);
  levels_.open_container(kind, key, value, static_cast<std::uint32_t>(count));
  value_type_ = key;
  state_ = State::ValueStart;
  return need_more();
}

IoError BinaryMessageWalker::unknown_type(std::uint8_t code) const {
  // The buffer holds the 26-character text, two hex digits and the terminator, so code 0x10 gives
  // "Unknown field type byte 0x10".
  char text[40];
  std::snprintf(text, sizeof text, "Unknown field type byte 0x%02x", static_cast<unsigned>(code));
  return IoError::invalid_data(text + std::string(suffix_));
}

std::optional<IoError> BinaryMessageWalker::end_of_stream() const {
  // Only the Version state with closed_at_start_ (the server side) counts as a clean close. An end
  // at a field's type or id, or at a single byte, uses the unexpected-end text, and every other
  // state the early-end one.
  switch (state_) {
    case State::Version:
      if (closed_at_start_) return std::nullopt;
      return eof_error(kEarlyEof);
    case State::FieldType:
    case State::FieldId:
    case State::SingleByte:
      return eof_error(kUnexpectedEndOfFile);
    default:
      return eof_error(kEarlyEof);
  }
}

// ---------------------------------------------------------------------------
// Buffered standard Compact
//
// The same loop over State as the Binary walker. A varint is read a byte at
// a time into varint_ (groups past the 64th bit are dropped), and then_ says
// what its value is.

namespace {

constexpr std::uint8_t kCompactStruct = 12;
constexpr std::uint8_t kCompactMap = 11;
constexpr std::uint8_t kCompactList = 9;
constexpr std::uint64_t kMaxCompactSize = 0x7FFFFFFF;

}  // namespace

FeedResult CompactMessageWalker::feed(std::span<const std::uint8_t> buffered) {
  const std::uint8_t* data = buffered.data();
  const std::size_t size = buffered.size();

  for (;;) {
    switch (state_) {
      case State::Header:
        if (size - pos_ < 2) return need_more();
        pos_ += 2;  // protocol id, version and type: the reader checks them
        state_ = State::Varint;
        // Two varints follow the header, the sequence id and the name length; after_varint moves
        // from one to the next through then_.
        then_ = Then::Sequence;
        break;
      // Seven bits per byte, least significant group first, for as long as the top bit is set: AC
      // 02 gives 0x2C + (2 << 7) = 300. The accumulator is reset before after_varint, so the next
      // varint starts clean.
      case State::Varint: {
        if (pos_ == size) return need_more();
        const std::uint8_t byte = data[pos_++];
        if (shift_ < 64) varint_ |= static_cast<std::uint64_t>(byte & 0x7F) << shift_;
        shift_ += 7;
        if (byte & 0x80) break;
        const std::uint64_t value = varint_;
        varint_ = 0;
        shift_ = 0;
        if (auto next = after_varint(value); !next) return next;
        break;
      }
      case State::Name:
        if (size - pos_ < need_) return need_more();
        pos_ += need_;
        if (auto opened = open_struct(); !opened) return opened;
        break;
      case State::Bytes:
        if (size - pos_ < need_) return need_more();
        pos_ += need_;
        state_ = State::ValueDone;
        break;
      // The low nibble is the type and the high nibble the field id's delta; a delta of 0 means
      // the id follows as a varint. Types 1 and 2 carry the value with nothing after it, so
      // value_type_ 0 marks a value already read: 0x11 is field +1 and done, 0x15 is field +1 with
      // an i32 varint next.
      case State::FieldHeader: {
        if (pos_ == size) return need_more();
        const std::uint8_t byte = data[pos_++];
        const std::uint8_t type = byte & 0x0F;
        if (type == 0) {
          levels_.close_struct();
          state_ = State::ValueDone;
          break;
        }
        // A bool field carries its value in the header.
        value_type_ = (type == 1 || type == 2) ? 0 : type;
        if (type > kCompactStruct) return fail(error("unknown compact type " + std::to_string(type)));
        if (byte >> 4 == 0) {
          state_ = State::Varint;
          then_ = Then::FieldId;
        } else {
          state_ = value_type_ == 0 ? State::ValueDone : State::ValueStart;
        }
        break;
      }
      // The high nibble holds a count from 0 to 14, and 15 means the count follows as a varint;
      // 0x35 is three i32 elements.
      case State::ListHeader: {
        if (pos_ == size) return need_more();
        const std::uint8_t byte = data[pos_++];
        value_type_ = byte & 0x0F;
        if (byte >> 4 == 15) {
          state_ = State::Varint;
          then_ = Then::ListSize;
        } else if (auto opened = open_container(Kind::List, value_type_, 0, byte >> 4); !opened) {
          return opened;
        }
        break;
      }
      // Reached only after a non-zero map size, which need_ holds; this byte gives the key type in
      // its high nibble and the value type in its low one.
      case State::MapTypes: {
        if (pos_ == size) return need_more();
        const std::uint8_t byte = data[pos_++];
        if (auto opened = open_container(Kind::Map, byte >> 4, byte & 0x0F, need_); !opened) return opened;
        break;
      }
      case State::ValueStart:
        if (auto started = start_value(); !started) return started;
        break;
      case State::ValueDone:
        switch (levels_.after_value(value_type_)) {
          case Next::MessageEnd:
            return complete(0, pos_);
          case Next::Field:
            state_ = State::FieldHeader;
            break;
          case Next::Element:
            state_ = State::ValueStart;
            break;
        }
        break;
    }
  }
}

// What a finished varint means. Never completes a frame.
FeedResult CompactMessageWalker::after_varint(std::uint64_t value) {
  // The sequence id, field id and numbers are only skipped, their values unused; a length or size
  // above 2147483647 fails.
  switch (then_) {
    case Then::Sequence:
      then_ = Then::NameLength;  // the next varint
      return need_more();
    case Then::NameLength:
    case Then::Length:
      if (value > kMaxCompactSize)
        return fail(error("length " + std::to_string(value) + " exceeds 2147483647"));
      need_ = static_cast<std::size_t>(value);
      state_ = then_ == Then::NameLength ? State::Name : State::Bytes;
      return need_more();
    case Then::FieldId:
      state_ = value_type_ == 0 ? State::ValueDone : State::ValueStart;
      return need_more();
    case Then::Number:
      state_ = State::ValueDone;
      return need_more();
    case Then::ListSize:
      return open_container(Kind::List, value_type_, 0, value);
    case Then::MapSize:
      // An empty map is the single size byte 0 with no types byte, so it ends here.
      if (value == 0) {
        state_ = State::ValueDone;
        return need_more();
      }
      if (value > kMaxCompactSize)
        return fail(error("size " + std::to_string(value) + " exceeds 2147483647"));
      need_ = static_cast<std::size_t>(value);
      state_ = State::MapTypes;
      return need_more();
  }
  return need_more();
}

// Enters the value of compact type value_type_. Never completes a frame.
FeedResult CompactMessageWalker::start_value() {
  // Compact type codes. As a container element a bool takes a whole byte, unlike a bool field,
  // whose value sits in its header. Integers are varints, read only to find their end.
  switch (value_type_) {
    case 1:  // bool, as an element
    case 2:
    case 3:  // byte
      need_ = 1;
      state_ = State::Bytes;
      return need_more();
    case 4:  // i16
    case 5:  // i32
    case 6:  // i64
      state_ = State::Varint;
      then_ = Then::Number;
      return need_more();
    case 7:  // double
      need_ = 8;
      state_ = State::Bytes;
      return need_more();
    case 8:  // string, binary
      state_ = State::Varint;
      then_ = Then::Length;
      return need_more();
    case kCompactList:
    case 10:  // set
      state_ = State::ListHeader;
      return need_more();
    case kCompactMap:
      state_ = State::Varint;
      then_ = Then::MapSize;
      return need_more();
    case kCompactStruct:
      return open_struct();
    default:
      return fail(error("unknown compact type " + std::to_string(value_type_)));
  }
}

// Never completes a frame.
FeedResult CompactMessageWalker::open_struct() {
  if (levels_.full()) return too_deep(suffix_);
  levels_.open_struct();
  state_ = State::FieldHeader;
  return need_more();
}

// A list, set or map of `count` elements (pairs for a map). Never
// completes a frame.
FeedResult CompactMessageWalker::open_container(Kind kind, std::uint8_t key, std::uint8_t value,
                                                std::uint64_t count) {
  // The size limit is checked before emptiness, and a zero count opens no level.
  if (count > kMaxCompactSize) return fail(error("size " + std::to_string(count) + " exceeds 2147483647"));
  if (count == 0) {
    state_ = State::ValueDone;
    return need_more();
  }
  if (levels_.full()) return too_deep(suffix_);
  levels_.open_container(kind, key, value, static_cast<std::uint32_t>(count));
  value_type_ = key;
  state_ = State::ValueStart;
  return need_more();
}

IoError CompactMessageWalker::error(std::string text) const {
  return IoError::invalid_data(std::move(text) + std::string(suffix_));
}

std::optional<IoError> CompactMessageWalker::end_of_stream() const {
  // Only an end before the header has been passed, on the server side, counts as a clean close.
  if (state_ == State::Header && closed_at_start_) return std::nullopt;
  return eof_error(kUnexpectedEndOfFile);
}

// ---------------------------------------------------------------------------
// Buffered JSON

FeedResult JsonScanner::feed(std::span<const std::uint8_t> buffered) {
  const std::uint8_t* data = buffered.data();
  const std::size_t size = buffered.size();
  // Until the message starts, whitespace is skipped; the first other byte must open an object or
  // array, which sets depth 1.
  if (!started_) {
    for (; pos_ < size; ++pos_) {
      const std::uint8_t c = data[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '[' && c != '{')
        return fail(IoError::invalid_data("expected JSON object or array at start of buffered message"));
      started_ = true;
      start_ = pos_++;
      depth_ = 1;
      break;
    }
  }
  // Brackets inside strings, also after an escaped quote, do not count. For example in `  [1,"]"]`
  // the message starts at offset 2 and ends at the last bracket, length 9 - 2 = 7.
  for (; pos_ < size; ++pos_) {
    const std::uint8_t c = data[pos_];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
    } else if ((c == ']' || c == '}') && --depth_ == 0) {
      ++pos_;
      return complete(start_, pos_ - start_);
    }
  }
  return need_more();
}

std::optional<IoError> JsonScanner::end_of_stream() const {
  // Whitespace alone before the end counts as a clean close.
  if (!started_) return std::nullopt;
  return eof_error(kUnexpectedEndOfFile);
}

// Reports the leading whitespace so the caller can drop it, and moves pos_ back by as much so it
// still points at the same byte. For example three spaces, '[' and five more bytes: start_ 3 and
// pos_ 9 become 0 and 6, and 3 is returned.
std::size_t JsonScanner::take_skipped() {
  const std::size_t skipped = started_ ? start_ : pos_;
  pos_ -= skipped;
  start_ = 0;
  return skipped;
}

// ---------------------------------------------------------------------------
// Selection

namespace {

// Lets std::visit take one lambda per case; the CompactUnsupported overload is not a template, so
// it is chosen over the generic one for that type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Framed needs no protocol knowledge. On the server side the walkers get the server suffix for
// their error texts and treat an end at the message's start as a clean close; the client side gets
// neither. Any other protocol gets CompactUnsupported, whose feed always fails.
Framer::Framer(TransportType transport, ProtocolType protocol, Side side) {
  if (transport == TransportType::Framed) {
    impl_.emplace<FramedFramer>();
  } else if (protocol == ProtocolType::Binary) {
    const bool server = side == Side::Server;
    impl_.emplace<BinaryMessageWalker>(server ? kServerSuffix : std::string_view(), server);
  } else if (protocol == ProtocolType::StandardCompact) {
    const bool server = side == Side::Server;
    impl_.emplace<CompactMessageWalker>(server ? kServerSuffix : std::string_view(), server);
  } else if (protocol == ProtocolType::JSON || protocol == ProtocolType::StandardJSON) {
    impl_.emplace<JsonScanner>();
  } else {
    impl_.emplace<CompactUnsupported>();
  }
}

FeedResult Framer::feed(std::span<const std::uint8_t> buffered) {
  return std::visit(
      Overloaded{[](CompactUnsupported&) -> FeedResult {
                   return fail({IoErrorKind::InvalidInput,
                                "buffered RPC transport currently supports Binary and JSON protocols"});
                 },
                 [&](auto& framer) { return framer.feed(buffered); }},
      impl_);
}

std::optional<IoError> Framer::end_of_stream() const {
  return std::visit(
      Overloaded{[](const CompactUnsupported&) -> std::optional<IoError> { return std::nullopt; },
                 [](const auto& framer) { return framer.end_of_stream(); }},
      impl_);
}

std::size_t Framer::take_skipped() {
  if (auto* json = std::get_if<JsonScanner>(&impl_)) return json->take_skipped();
  return 0;
}

// Only a framed transport with the whole prefix present has an announced length; zero or negative
// gives 0.
std::optional<std::size_t> Framer::announced_length(std::span<const std::uint8_t> buffered) const {
  if (!std::holds_alternative<FramedFramer>(impl_) || buffered.size() < 4) return std::nullopt;
  const std::int32_t length = load_i32(buffered.data());
  return length <= 0 ? 0 : static_cast<std::size_t>(length);
}

// A complete message over max_size is TooLarge, marked announced only when framed. An incomplete
// framed one is checked against its prefix before its payload is read, and next.size asks for 4 +
// length bytes. An incomplete buffered one fails once the bytes held, less those skipped, exceed
// max_size. With max_size 1000, a prefix announcing 5000 is refused after just four bytes.
IoResult<ReceiveStep> Framer::step(std::span<const std::uint8_t> buffered, std::size_t max_size) {
  using Kind = ReceiveStep::Kind;
  const auto too_large = [](std::size_t size, bool announced) {
    return ReceiveStep{Kind::TooLarge, {}, size, announced, 0};
  };
  auto fed = feed(buffered);
  if (!fed) return Unexpected(std::move(fed.error()));
  if (*fed) {
    const Frame frame = **fed;
    if (frame.length > max_size) return too_large(frame.length, std::holds_alternative<FramedFramer>(impl_));
    return ReceiveStep{Kind::Complete, frame, 0, false, 0};
  }
  ReceiveStep next;
  // Skipped bytes are taken before the size checks, so leading whitespace does not count toward
  // the limit.
  next.skipped = take_skipped();
  if (auto length = announced_length(buffered)) {
    if (*length > max_size) return too_large(*length, true);
    next.size = 4 + *length;
  } else if (buffered.size() - next.skipped > max_size) {
    return too_large(buffered.size() - next.skipped, false);
  }
  return next;
}

}  // namespace korvane::net
