/*
 * Tests Framer, which finds where one message ends in an incoming byte stream, for the framed
 * transport and for buffered Binary, JSON, Compact and StandardCompact. Each table row goes
 * through `run`, which feeds a framer a growing buffer the way a connection does and reduces the
 * outcome to a short string compared with the row's expected text. Every row runs with the input
 * whole, one byte at a time and five bytes at a time, so the outcome must not depend on how reads
 * split the bytes. A separate timing test checks that feeding ever longer prefixes of a message
 * stays roughly linear.
 */
#include "net/framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace korvane::net {
namespace {

using test::be32;
using test::binary_message;
using test::hex;
using test::nested_structs;

// Any kind not listed comes out as "Other", so a row expecting one of the three listed kinds fails
// if the framer reports a different kind.
std::string kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    default:
      return "Other";
  }
}

// Gives the "Kind: message" form used by the tables, e.g. an UnexpectedEof carrying "early eof"
// becomes kEarly.
std::string describe(const IoError& error) { return kind_name(error.kind) + ": " + error.message; }

// The span points into the string's own storage, so it is valid only while `s` lives unchanged;
// `run` rebuilds it from `buffer` before each feed.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One table row; `name` also becomes the gtest parameter name through case_name, so it must be
// unique within its suite and use only letters, digits and underscores.
struct FramerCase {
  std::string name;
  TransportType transport;
  ProtocolType protocol;
  Side side;
  std::string input;
  // "frame OFFSET+LENGTH" (the message's place in the input), "closed", or
  // "Kind: text".
  std::string expected;
};

// Offers `input` to a framer `chunk` bytes at a time (0: all at once) as a
// connection does: the first offer is empty, skipped bytes are dropped from
// the buffer, and the end of the input is the end of the stream.
std::string run(const FramerCase& c, std::size_t chunk) {
  // A fresh framer per run keeps the three chunk sizes from sharing any state.
  Framer framer(c.transport, c.protocol, c.side);
  std::string buffer;
  std::size_t dropped = 0;
  std::size_t offered = 0;
  for (;;) {
    // The first pass feeds an empty buffer before anything is appended, so every framer must
    // accept an empty offer and ask for more.
    auto fed = framer.feed(bytes_of(buffer));
    if (!fed) return describe(fed.error());
    // An error ends the run, a present frame ends it, and an empty optional means the framer needs
    // more bytes.
    if (*fed) {
      const Frame frame = **fed;
      // Frame offsets count from the current buffer, which has lost `dropped` bytes at its front;
      // adding them back gives a position in the whole input, so skipping blanks and reporting an
      // offset past them both print the same result.
      if (frame.offset + frame.length > buffer.size()) return "frame beyond the buffer";
      return "frame " + std::to_string(dropped + frame.offset) + "+" + std::to_string(frame.length);
    }
    // Bytes the framer reports as skipped are erased as a connection would erase them, so the next
    // feed sees a buffer that starts after them.
    const std::size_t skipped = framer.take_skipped();
    buffer.erase(0, skipped);
    dropped += skipped;
    // The stream ends only once every input byte has been offered and the framer still wants more;
    // a null result from end_of_stream means a clean close.
    if (offered == c.input.size()) {
      auto error = framer.end_of_stream();
      return error ? describe(*error) : "closed";
    }
    // With chunk 0 the rest goes in at once; otherwise at most `chunk` bytes, e.g. a 6-byte input
    // at chunk 5 is offered as 5 then 1.
    const std::size_t n = chunk == 0 ? c.input.size() - offered : std::min(chunk, c.input.size() - offered);
    buffer.append(c.input, offered, n);
    offered += n;
  }
}

// Expected outcome for a message that starts at offset 0 and fills the whole given string.
std::string whole(const std::string& input) { return "frame 0+" + std::to_string(input.size()); }

// Short aliases keep each table row on one line.
constexpr auto kFramed = TransportType::Framed;
constexpr auto kBuffered = TransportType::Buffered;
constexpr auto kBinary = ProtocolType::Binary;
constexpr auto kJson = ProtocolType::JSON;
constexpr auto kClient = Side::Client;
constexpr auto kServer = Side::Server;

// The tables tell these two end-of-stream texts apart, so their wording is part of what is tested.
const std::string kEarly = "UnexpectedEof: early eof";
const std::string kEndOfFile = "UnexpectedEof: unexpected end of file";

// Framed rows: from the expectations, the payload starts after a four-byte length word, lengths
// that read as negative give an empty frame, a stream ending inside the length word is a clean
// close, and one ending inside the payload is kEarly even when the declared length is far larger
// than the input; the protocol makes no difference.
std::vector<FramerCase> framed_cases() {
  return {
      {"Empty", kFramed, kBinary, kClient, hex("00 00 00 00 61"), "frame 4+0"},
      {"MinusOneReadsNothingMore", kFramed, kBinary, kClient, hex("ff ff ff ff 61 62"), "frame 4+0"},
      {"MostNegative", kFramed, kBinary, kServer, hex("80 00 00 00"), "frame 4+0"},
      {"PayloadThenNextMessage", kFramed, kBinary, kClient, hex("00 00 00 02 61 62 00 00"), "frame 4+2"},
      {"ProtocolIrrelevant", kFramed, ProtocolType::Compact, kClient, hex("00 00 00 01 61"), "frame 4+1"},
      {"NothingIsClosed", kFramed, kBinary, kClient, "", "closed"},
      {"InsideLengthIsClosed", kFramed, kBinary, kServer, hex("00 00 00"), "closed"},
      {"InsidePayload", kFramed, kBinary, kClient, hex("00 00 00 03 61 62"), kEarly},
      {"HugeLengthTinyInput", kFramed, kBinary, kClient, hex("7f ff ff ff") + std::string(10, 'x'), kEarly},
  };
}

// The loop runs levels - 2 times, so the result holds one opening piece, levels - 2 repeated
// pieces and one closing piece; the 65 and 66 rows differ by exactly one repeated piece, placing
// them on either side of the depth limit.
std::string nested_lists(int levels) {
  std::string body = hex("0f 00 01");
  for (int i = 2; i < levels; ++i) body += hex("0f 00 00 00 01");
  return body + hex("08 00 00 00 01 00 00 00 07 00");
}

// Buffered Binary has no length word, so the framer must walk the message body to find its end;
// these rows check that bytes after the message ("zz") stay outside the frame and how bad bytes,
// negative counts, nesting depth and an early end are treated.
std::vector<FramerCase> binary_cases() {
  const std::string scalars = binary_message(
      hex("02 00 01 01  03 00 02 ff  06 00 03 00 01  08 00 04 00 00 00 01  04 00 05 3f f0 00 00 00 00 00 00"
          "0a 00 06 00 00 00 00 00 00 00 01  0b 00 07 00 00 00 03 61 62 63  00"));
  const std::string containers = binary_message(
      hex("0c 00 01 08 00 01 00 00 00 01 00"                                       // struct {1: i32}
          "0d 00 02 0b 0f 00 00 00 02  00 00 00 01 6b 06 00 00 00 02 00 01 00 02"  // map<string, list<i16>>
          "00 00 00 00 06 00 00 00 00"                                             //   second entry
          "0e 00 03 02 00 00 00 02 01 00  00"));                                   // set<bool>
  const std::string negative_counts =
      binary_message(hex("0f 00 01 08 ff ff ff ff  0d 00 02 08 08 80 00 00 00  00"));
  const std::string odd_empty_list = binary_message(hex("0f 00 01 63 00 00 00 00  00"));
  // Each row appends the offending byte as two lowercase hex digits, with " in buffered stream"
  // added only on the server side.
  const std::string unknown = "InvalidData: Unknown field type byte 0x";
  // A declared element type that would be an error passes when the count is zero and fails when it
  // is one, so element types are checked only when an element is read; negative list and map
  // counts count as empty.
  return {
      {"EmptyBody", kBuffered, kBinary, kClient, binary_message(hex("00")), whole(binary_message(hex("00")))},
      {"ScalarsThenNextMessage", kBuffered, kBinary, kClient, scalars + "zz", whole(scalars)},
      {"Containers", kBuffered, kBinary, kServer, containers, whole(containers)},
      {"NegativeCountsAreEmpty", kBuffered, kBinary, kClient, negative_counts, whole(negative_counts)},
      {"InvalidElementTypeCountZero", kBuffered, kBinary, kClient, odd_empty_list, whole(odd_empty_list)},
      {"InvalidElementTypeCountOne", kBuffered, kBinary, kClient,
       binary_message(hex("0f 00 01 63 00 00 00 01")), unknown + "63"},
      {"FieldType7Client", kBuffered, kBinary, kClient, binary_message(hex("07 00 01 00")), unknown + "07"},
      {"FieldType7Server", kBuffered, kBinary, kServer, binary_message(hex("07 00 01 00")),
       unknown + "07 in buffered stream"},
      {"FieldTypeFF", kBuffered, kBinary, kClient, binary_message(hex("ff 00 01")), unknown + "ff"},
      {"MapKeyTypeStop", kBuffered, kBinary, kClient, binary_message(hex("0d 00 01 00 08 00 00 00 01")),
       unknown + "00"},
      {"UnknownTypeNeedsItsIdFirst", kBuffered, kBinary, kClient, binary_message(hex("07")), kEndOfFile},
      {"NegativeNameLength", kBuffered, kBinary, kClient, hex("80 01 00 01 ff ff ff fe"),
       "InvalidData: negative message name length -2"},
      {"NegativeStringLength", kBuffered, kBinary, kServer, binary_message(hex("0b 00 01 ff ff ff ff")),
       "InvalidData: negative string length -1 in buffered stream"},
      {"HugeNameLengthTinyInput", kBuffered, kBinary, kClient, hex("80 01 00 01 7f ff ff ff 61 62"), kEarly},
      {"HugeStringLengthTinyInput", kBuffered, kBinary, kClient,
       binary_message(hex("0b 00 01 7f ff ff ff 61")), kEarly},
      // The body struct and 64 levels below it, as deep as the readers go.
      {"Structs65Deep", kBuffered, kBinary, kClient, binary_message(nested_structs(65)),
       whole(binary_message(nested_structs(65)))},
      {"Structs66Deep", kBuffered, kBinary, kClient, binary_message(nested_structs(66)),
       "InvalidData: structs and containers nested deeper than 64 levels"},
      {"Lists65Deep", kBuffered, kBinary, kClient, binary_message(nested_lists(65)),
       whole(binary_message(nested_lists(65)))},
      {"Lists66Deep", kBuffered, kBinary, kClient, binary_message(nested_lists(66)),
       "InvalidData: structs and containers nested deeper than 64 levels"},
      // End of stream: closed only inside the first word, and only for the
      // server; single-byte reads report "unexpected end of file".
      {"NothingClient", kBuffered, kBinary, kClient, "", kEarly},
      {"NothingServer", kBuffered, kBinary, kServer, "", "closed"},
      {"InsideVersionClient", kBuffered, kBinary, kClient, hex("80 01 00"), kEarly},
      {"InsideVersionServer", kBuffered, kBinary, kServer, hex("80 01 00"), "closed"},
      {"InsideNameLengthServer", kBuffered, kBinary, kServer, hex("80 01 00 01 00 00"), kEarly},
      {"InsideName", kBuffered, kBinary, kServer, hex("80 01 00 01 00 00 00 04 70 69"), kEarly},
      {"AtFieldType", kBuffered, kBinary, kClient, binary_message(""), kEndOfFile},
      {"InsideFieldId", kBuffered, kBinary, kClient, binary_message(hex("08 00")), kEndOfFile},
      {"InsideI32", kBuffered, kBinary, kClient, binary_message(hex("08 00 01 00 00")), kEarly},
      {"AtBoolValue", kBuffered, kBinary, kClient, binary_message(hex("02 00 01")), kEndOfFile},
      {"InsideListHeader", kBuffered, kBinary, kClient, binary_message(hex("0f 00 01 08 00")), kEarly},
      {"InsideString", kBuffered, kBinary, kClient, binary_message(hex("0b 00 01 00 00 00 02 61")), kEarly},
  };
}

// JSON is framed by bracket depth: leading blanks are skipped, brackets inside strings and escaped
// quotes do not count, bracket kinds are not matched ("[}]" ends after two bytes), and 10000
// levels pass where the binary readers stop at 64.
std::vector<FramerCase> json_cases() {
  // A string holding a closing bracket and an escaped quote.
  const std::string tricky = R"(["a]", "b\"]c", {}])";
  // The second quote ends the string because the backslash before it is itself escaped, so the
  // frame stops at the first closing bracket and the extra one is left out.
  const std::string backslash = R"(["\\"])";
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string bad_start = "InvalidData: expected JSON object or array at start of buffered message";
  return {
      {"BlanksThenArrayThenNext", kBuffered, kJson, kClient, " \t\r\n" + tricky + " [2]",
       "frame 4+" + std::to_string(tricky.size())},
      {"ObjectThenObject", kBuffered, kJson, kServer, R"({"k":"}"}{})", "frame 0+9"},
      {"EscapedBackslashEndsString", kBuffered, kJson, kClient, backslash + "]", whole(backslash)},
      {"BracketKindsNotToldApart", kBuffered, kJson, kClient, "[}]", "frame 0+2"},
      {"DeepNesting", kBuffered, kJson, kClient, deep, whole(deep)},
      {"BadStart", kBuffered, kJson, kClient, "x[]", bad_start},
      {"StringAtStart", kBuffered, kJson, kServer, "  \"s\"", bad_start},
      {"NothingIsClosed", kBuffered, kJson, kServer, "", "closed"},
      {"BlanksAreClosed", kBuffered, kJson, kClient, " \n\r\t ", "closed"},
      {"CutAfterStart", kBuffered, kJson, kClient, "[1,[2", kEndOfFile},
      {"CutInsideString", kBuffered, kJson, kClient, R"(["]\")", kEndOfFile},
  };
}

// Buffered Compact is refused with InvalidInput even for an empty server stream, which every other
// buffered server row reports as "closed", so the check comes before any byte is read.
std::vector<FramerCase> compact_cases() {
  const std::string refused =
      "InvalidInput: buffered RPC transport currently supports Binary and JSON protocols";
  return {
      {"RefusedBeforeReading", kBuffered, ProtocolType::Compact, kServer, "", refused},
      {"RefusedWithBytes", kBuffered, ProtocolType::Compact, kClient, hex("82 21 00 04"), refused},
  };
}

// StandardCompact rows mirror the Binary ones: trailing bytes stay outside the frame, unknown
// types and a length over 2147483647 are InvalidData, and the server closes cleanly only before
// its header is complete.
std::vector<FramerCase> standard_compact_cases() {
  constexpr auto kStd = ProtocolType::StandardCompact;
  // Call "ping", sequence 300 (a two-byte varint), then the body.
  const auto message = [](const std::string& body) { return hex("82 21 ac 02 04 70 69 6e 67") + body; };
  const std::string scalars =
      message(hex("11 12 13 ff 14 02 15 02 16 02 17 00 00 00 00 00 00 f0 3f 18 03 61 62 63"  // bool..string
                  "05 c8 01 02  00"));  // long header: id 100
  // Each pass adds " 02" as hex text, so fifteen element bytes follow the header once hex()
  // converts it.
  std::string fifteen = "19 f5 0f";     // list<i32> of 15
  for (int i = 0; i < 15; ++i) fifteen += " 02";
  const std::string containers = message(hex("1c 15 02 00"                  // struct {1: i32}
                                             "1b 02 85 01 61 02 01 62 04")  // map<string, i32> of two
                                         + hex(fifteen) +
                                         hex("1a 21 01 02"           // set<bool> of two
                                             "1b 00"                 // empty map
                                             "19 5c 00 00 00 00 00"  // list of five empty structs
                                             "00"));
  const std::string unknown = "InvalidData: unknown compact type ";
  // Structs66Deep holds 65 opening bytes and nothing more, so its error has to come from the depth
  // check during the walk rather than from the end of the input.
  return {
      {"EmptyBody", kBuffered, kStd, kClient, message(hex("00")), whole(message(hex("00")))},
      {"ScalarsThenNextMessage", kBuffered, kStd, kServer, scalars + "zz", whole(scalars)},
      {"Containers", kBuffered, kStd, kClient, containers, whole(containers)},
      {"FieldType13", kBuffered, kStd, kServer, message(hex("1d 00")), unknown + "13 in buffered stream"},
      {"ElementType14", kBuffered, kStd, kClient, message(hex("19 1e 00 00")), unknown + "14"},
      {"EmptyListOfNoType", kBuffered, kStd, kClient, message(hex("19 0e 00")),
       whole(message(hex("19 0e 00")))},
      {"HugeStringLength", kBuffered, kStd, kClient, message(hex("18 80 80 80 80 08")),
       "InvalidData: length 2147483648 exceeds 2147483647"},
      {"HugeNameLengthTinyInput", kBuffered, kStd, kClient, hex("82 21 00 ff ff ff ff 07 61"), kEndOfFile},
      {"Structs64Deep", kBuffered, kStd, kClient, message(std::string(63, '\x1c') + std::string(64, '\0')),
       whole(message(std::string(63, '\x1c') + std::string(64, '\0')))},
      // The body struct and 64 levels below it, as deep as the readers go.
      {"Structs65Deep", kBuffered, kStd, kClient, message(std::string(64, '\x1c') + std::string(65, '\0')),
       whole(message(std::string(64, '\x1c') + std::string(65, '\0')))},
      {"Structs66Deep", kBuffered, kStd, kClient, message(std::string(65, '\x1c')),
       "InvalidData: structs and containers nested deeper than 64 levels"},
      {"NothingServer", kBuffered, kStd, kServer, "", "closed"},
      {"InsideHeaderServer", kBuffered, kStd, kServer, hex("82"), "closed"},
      {"NothingClient", kBuffered, kStd, kClient, "", kEndOfFile},
      {"InsideSequence", kBuffered, kStd, kServer, hex("82 21 80"), kEndOfFile},
      {"InsideBody", kBuffered, kStd, kClient, message(hex("15")), kEndOfFile},
  };
}

// Empty fixture; each row arrives through GetParam.
class FramerTable : public ::testing::TestWithParam<FramerCase> {};

// Chunk 1 forces every multi-byte word to be finished across separate offers, and chunk 5 splits
// words at varying places.
TEST_P(FramerTable, SameOutcomeWholeAndInPieces) {
  const FramerCase& c = GetParam();
  EXPECT_EQ(run(c, 0), c.expected) << "whole";
  EXPECT_EQ(run(c, 1), c.expected) << "one byte at a time";
  EXPECT_EQ(run(c, 5), c.expected) << "five bytes at a time";
}

// Returns the row's name so failures print it; names repeat across suites (NothingIsClosed), which
// is allowed because each suite has its own prefix.
std::string case_name(const ::testing::TestParamInfo<FramerCase>& info) { return info.param.name; }

// Each suite instantiates the same test over one table.
INSTANTIATE_TEST_SUITE_P(Framed, FramerTable, ::testing::ValuesIn(framed_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BufferedBinary, FramerTable, ::testing::ValuesIn(binary_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BufferedJson, FramerTable, ::testing::ValuesIn(json_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BufferedCompact, FramerTable, ::testing::ValuesIn(compact_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BufferedStandardCompact, FramerTable, ::testing::ValuesIn(standard_compact_cases()),
                         case_name);

// A message offered one byte more at a time must not be walked again from
// its start on every offer: 1 MB byte by byte would then take hours.
TEST(Framer, GrowingBufferIsWalkedOnce) {
  // 149796 fields of 7 bytes make a body of 1048572 bytes, about 1 MB.
  constexpr std::size_t kFields = 1024 * 1024 / 7;
  const std::string field = hex("08 00 01 00 00 00 2a");
  std::string body;
  for (std::size_t i = 0; i < kFields; ++i) body += field;
  const std::string binary = binary_message(body + hex("00"));
  // The JSON and framed inputs each hold 1 MB of content; the framed one starts with its length
  // word.
  const std::string json = "[" + std::string(1024 * 1024, '1') + "]";
  const std::string framed = be32(1024 * 1024) + std::string(1024 * 1024, 'x');
  // Pointers avoid copying the 1 MB strings into the vector.
  const std::vector<std::pair<Framer, const std::string*>> runs = {
      {Framer(kBuffered, kBinary, kServer), &binary},
      {Framer(kBuffered, kJson, kServer), &json},
      {Framer(kFramed, kBinary, kServer), &framed},
  };
  const auto start = std::chrono::steady_clock::now();
  // Structured binding by value copies each pair, so each run feeds its own copy of the framer.
  for (auto [framer, input] : runs) {
    const auto bytes = bytes_of(*input);
    // Starts as "need more" so the loop condition lets the first feed happen.
    FeedResult fed = std::optional<Frame>();
    // Feeds prefixes of length 0, 1, 2, ... to one framer until a frame or an error; a framer that
    // rewalked from the start each time would visit about 5.5e11 bytes for 1 MB.
    for (std::size_t n = 0; n <= bytes.size() && fed && !*fed; ++n) fed = framer.feed(bytes.first(n));
    // Stops the test if no frame appears even after the whole input.
    ASSERT_TRUE(fed && *fed);
    // The frame must end exactly at the input's end, so the whole message was recognised.
    EXPECT_EQ((*fed)->offset + (*fed)->length, input->size());
  }
  // One time bound covers all three runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace korvane::net
