// Seeded random round trips, written once and run for every protocol:
// random struct schemas and nested values of every kind are written with the
// protocol's writer and must read back equal, consuming every byte; every
// truncation of the encoding must fail cleanly.
//
// Set KORVANE_TEST_SEED to replay a failing seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "parser/unicode.hpp"
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/concepts.hpp"

namespace korvane::protocol {
namespace {

using parser::ast::StructValue;
using parser::ast::ThriftType;
using parser::ast::ThriftValue;
using parser::ast::ValueList;
using parser::ast::ValuePairs;
using Kind = ThriftType::Kind;

// Bundles a reader type and a writer type into one type, so that a single typed test can take both
// as its one parameter; the concepts reject a pair that does not meet the protocol interface.
template <InputProtocol R, OutputProtocol W>
struct Protocol {
  using Reader = R;
  using Writer = W;
};

// Every protocol the behaviours below run for.
using Protocols = ::testing::Types<Protocol<BinaryProtocolReader, BinaryProtocolWriter>,
                                   Protocol<CompactProtocolReader, CompactProtocolWriter>>;

// ---------------------------------------------------------------------------
// Test-local schema: struct name -> fields in declaration order.

struct FieldDef {
  // Wire id of the field; make_struct keeps ids unique within one struct, but they can be
  // negative, zero or out of declaration order.
  std::int16_t id;
  // Key under which the value is stored in StructValue fields; make_struct names fields "f" plus
  // the loop index, so names stay unique even when an id is skipped as a duplicate.
  std::string name;
  // Declared type, which drives both the writer and the reader; the value itself is never
  // inspected to choose a kind.
  ThriftType type;
};
using Schema = std::map<std::string, std::vector<FieldDef>>;

// Evaluates expr once and, if it holds an error, returns that error as Unexpected from the
// enclosing function; a success value is discarded, so TRY only suits calls whose result is not
// needed. The do/while(0) makes it one statement, which matters under the unbraced for at 142.
#define TRY(expr)                                                        \
  do {                                                                   \
    auto try_result_ = (expr);                                           \
    if (!try_result_) return Unexpected(std::move(try_result_.error())); \
  } while (0)

// Declared ahead because write_value and write_struct call each other for nested structs.
template <OutputProtocol W>
ProtocolResult<void> write_value(W& w, const Schema& schema, const ThriftType& type,
                                 const ThriftValue& value);

// Writes fields in schema declaration order, not id order, and fields the value does not set
// produce no bytes at all; the stop marker then ends the struct.
template <OutputProtocol W>
ProtocolResult<void> write_struct(W& w, const Schema& schema, const std::string& name,
                                  const StructValue& value) {
  TRY(w.write_struct_begin());
  // schema.at throws std::out_of_range for an unknown name; every name here comes from
  // make_struct, so the lookup always finds it.
  for (const FieldDef& field : schema.at(name)) {
    const ThriftValue* v = value.fields.find(field.name);
    if (!v) continue;
    // The field header carries the wire code of the declared type together with the id;
    // read_struct needs both to find the definition and to check the type.
    TRY(w.write_field_begin(type_code(field.type), field.id));
    TRY(write_value(w, schema, field.type, *v));
  }
  TRY(w.write_field_stop());
  return w.write_struct_end();
}

// Dispatches on the schema type, and the as_* accessors must match it; that holds because value_of
// built the value from the same type.
template <OutputProtocol W>
ProtocolResult<void> write_value(W& w, const Schema& schema, const ThriftType& type,
                                 const ThriftValue& value) {
  switch (type.kind()) {
    case Kind::Bool:
      return w.write_bool(value.as_bool());
    case Kind::Byte:
      return w.write_byte(value.as_byte());
    case Kind::I16:
      return w.write_i16(value.as_i16());
    case Kind::I32:
      return w.write_i32(value.as_i32());
    case Kind::I64:
      return w.write_i64(value.as_i64());
    case Kind::Double:
      return w.write_double(value.as_double());
    case Kind::String:
      return w.write_string(value.as_string());
    case Kind::Binary:
      return w.write_binary(value.as_binary());
    case Kind::List:
    case Kind::Set: {
      const ValueList& items = value.as_list();
      // The header carries the element type code and the item count ahead of the items, with the
      // count narrowed to int32.
      const ListHeader header{type_code(type.element()), static_cast<std::int32_t>(items.size())};
      // Lists and sets share header shape and body encoding; only the begin and end calls differ.
      TRY(type.is(Kind::List) ? w.write_list_begin(header) : w.write_set_begin(header));
      for (const ThriftValue& item : items) TRY(write_value(w, schema, type.element(), item));
      return type.is(Kind::List) ? w.write_list_end() : w.write_set_end();
    }
    case Kind::Map: {
      const ValuePairs& pairs = value.as_map();
      // The header, with key and value codes, is written even for an empty map.
      TRY(w.write_map_begin(
          {type_code(type.key()), type_code(type.value()), static_cast<std::int32_t>(pairs.size())}));
      for (const auto& [k, v] : pairs) {
        TRY(write_value(w, schema, type.key(), k));
        TRY(write_value(w, schema, type.value(), v));
      }
      return w.write_map_end();
    }
    case Kind::Struct:
      return write_struct(w, schema, type.name(), value.as_struct());
  }
  // Reached only for a kind outside the switch, which writes nothing and reports success.
  return {};
}

// The wire disagrees with the schema the test wrote it from.
Unexpected<ProtocolError> unexpected_wire(const char* what) {
  // ADD_FAILURE records a non-fatal failure with the reason, while the returned error still
  // unwinds the whole read.
  ADD_FAILURE() << what;
  return Unexpected(ProtocolError::invalid_field_type());
}

// Declared ahead because read_value and read_struct call each other.
template <InputProtocol R>
ProtocolResult<ThriftValue> read_value(R& r, const Schema& schema, const ThriftType& type);

// Turns a reader result of type T into a ThriftValue through the given factory, passing an error
// on unchanged; for example wrap(r.read_i32(), make_i32).
template <class T, class Make>
ProtocolResult<ThriftValue> wrap(ProtocolResult<T> result, Make make) {
  if (!result) return Unexpected(std::move(result.error()));
  return make(std::move(*result));
}

// Reads field headers until the stop marker, matches each by id against the schema, checks its
// wire type against the declared one and stores the value by name, so fields may arrive in any
// order.
template <InputProtocol R>
ProtocolResult<ThriftValue> read_struct(R& r, const Schema& schema, const std::string& name) {
  const std::vector<FieldDef>& fields = schema.at(name);
  StructValue value{name, {}};
  TRY(r.read_struct_begin());
  for (;;) {
    auto header = r.read_field_begin();
    if (!header) return Unexpected(std::move(header.error()));
    // A field type of 0 is the stop marker that write_field_stop puts at the end of every struct.
    if (header->field_type == 0) break;
    auto def =
        std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.id == header->id; });
    // An unknown id or a type code other than the declared one means reader and writer disagree,
    // which fails the test.
    if (def == fields.end() || header->field_type != type_code(def->type))
      return unexpected_wire("a field the struct does not declare");
    auto field = read_value(r, schema, def->type);
    // The failed result already has the return type, so it is passed back as it is.
    if (!field) return field;
    value.fields.set(def->name, std::move(*field));
  }
  TRY(r.read_struct_end());
  return ThriftValue::make_struct(std::move(value));
}

// Mirrors write_value case by case, so a kind added to one switch must be added to the other.
template <InputProtocol R>
ProtocolResult<ThriftValue> read_value(R& r, const Schema& schema, const ThriftType& type) {
  switch (type.kind()) {
    case Kind::Bool:
      return wrap(r.read_bool(), ThriftValue::make_bool);
    case Kind::Byte:
      return wrap(r.read_byte(), ThriftValue::make_byte);
    case Kind::I16:
      return wrap(r.read_i16(), ThriftValue::make_i16);
    case Kind::I32:
      return wrap(r.read_i32(), ThriftValue::make_i32);
    case Kind::I64:
      return wrap(r.read_i64(), ThriftValue::make_i64);
    case Kind::Double:
      return wrap(r.read_double(), ThriftValue::make_double);
    case Kind::String:
      return wrap(r.read_string(), ThriftValue::make_string);
    case Kind::Binary:
      return wrap(r.read_binary(), ThriftValue::make_binary);
    case Kind::List:
    case Kind::Set: {
      auto header = type.is(Kind::List) ? r.read_list_begin() : r.read_set_begin();
      if (!header) return Unexpected(std::move(header.error()));
      // The element type is compared even for an empty list or set, unlike map key and value types
      // below.
      if (header->element_type != type_code(type.element())) return unexpected_wire("element type differs");
      ValueList items;
      // The loop runs header->size times, so a zero or negative size reads no items.
      for (std::int32_t i = 0; i < header->size; ++i) {
        auto item = read_value(r, schema, type.element());
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      TRY(type.is(Kind::List) ? r.read_list_end() : r.read_set_end());
      return type.is(Kind::List) ? ThriftValue::make_list(std::move(items))
                                 : ThriftValue::make_set(std::move(items));
    }
    case Kind::Map: {
      auto header = r.read_map_begin();
      if (!header) return Unexpected(std::move(header.error()));
      // Key and value codes of an empty map are not compared, so a protocol that does not carry
      // them for empty maps still passes.
      if (header->size > 0 &&
          (header->key_type != type_code(type.key()) || header->value_type != type_code(type.value())))
        return unexpected_wire("map key or value type differs");
      ValuePairs pairs;
      for (std::int32_t i = 0; i < header->size; ++i) {
        auto k = read_value(r, schema, type.key());
        if (!k) return k;
        auto v = read_value(r, schema, type.value());
        if (!v) return v;
        pairs.emplace_back(std::move(*k), std::move(*v));
      }
      TRY(r.read_map_end());
      return ThriftValue::make_map(std::move(pairs));
    }
    case Kind::Struct:
      return read_struct(r, schema, type.name());
  }
  // Reached only for a kind outside the switch.
  return Unexpected(ProtocolError::invalid_field_type());
}

// ---------------------------------------------------------------------------
// Random schemas and values

class RandomValues {
 public:
  // All randomness comes from rng_ in call order, so the same seed replays the same schemas and
  // values on the same standard library.
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // A fresh struct type whose fields may use every struct made before it.
  std::string make_struct() {
    // Names run S0, S1, … by creation order; random_type picks a struct by this index, so the
    // names must stay dense.
    const std::string name = "S" + std::to_string(schema_.size());
    std::vector<FieldDef> fields;
    // Up to nine attempts; a duplicate id skips its attempt, so a struct can end up with fewer
    // fields.
    const int count = pick(0, 9);
    // The starting id lies in -5..3, so zero and negative ids appear.
    std::int16_t id = static_cast<std::int16_t>(pick(-5, 3));
    for (int i = 0; i < count; ++i) {
      // Mostly small steps (short headers), sometimes jumps, backwards too.
      const int step = chance(70) ? pick(1, 15) : pick(-300, 2000);
      // A step of 0 becomes 1, so an id never repeats the one just before it; for example id 3
      // with step 12 gives 15.
      id = static_cast<std::int16_t>(id + (step == 0 ? 1 : step));
      // Backward jumps can land on an id already used; such a field is dropped rather than
      // duplicated.
      if (std::any_of(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.id == id; })) continue;
      // The struct is inserted into schema_ only after this loop, so random_type cannot name it
      // and no struct contains itself.
      fields.push_back({id, "f" + std::to_string(i), random_type(0)});
    }
    schema_[name] = std::move(fields);
    return name;
  }

  // depth counts nesting levels below the top value; deeper levels get shorter containers and
  // fewer struct fields.
  ThriftValue value_of(const ThriftType& type, int depth = 0) {
    switch (type.kind()) {
      case Kind::Bool:
        return ThriftValue::make_bool(chance(50));
      case Kind::Byte:
        return ThriftValue::make_byte(static_cast<std::int8_t>(integer()));
      case Kind::I16:
        return ThriftValue::make_i16(static_cast<std::int16_t>(integer()));
      case Kind::I32:
        return ThriftValue::make_i32(static_cast<std::int32_t>(integer()));
      case Kind::I64:
        return ThriftValue::make_i64(integer());
      case Kind::Double:
        return ThriftValue::make_double(real());
      case Kind::String:
        return ThriftValue::make_string(text());
      case Kind::Binary:
        return ThriftValue::make_binary(bytes());
      case Kind::List:
      case Kind::Set: {
        ValueList items(length(depth));
        for (auto& item : items) item = value_of(type.element(), depth + 1);
        return type.is(Kind::List) ? ThriftValue::make_list(std::move(items))
                                   : ThriftValue::make_set(std::move(items));
      }
      case Kind::Map: {
        ValuePairs pairs;
        // Map keys and set items are not deduplicated, so repeats survive and the round trip
        // compares them in order.
        for (std::size_t i = length(depth); i > 0; --i)
          pairs.emplace_back(value_of(type.key(), depth + 1), value_of(type.value(), depth + 1));
        return ThriftValue::make_map(std::move(pairs));
      }
      case Kind::Struct: {
        StructValue value{type.name(), {}};
        for (const FieldDef& field : schema_.at(type.name()))
          if (chance(depth < kDeep ? 80 : 100 / depth))
            value.fields.set(field.name, value_of(field.type, depth + 1));
        return ThriftValue::make_struct(std::move(value));
      }
    }
    return {};
  }

  const Schema& schema() const noexcept { return schema_; }

 private:
  // Both bounds are inclusive.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // chance(100) is always true and chance(0) never is.
  bool chance(int percent) { return pick(1, 100) <= percent; }

  ThriftType random_type(int depth) {
    // Rolls 0..14 while depth is below 3, then only 0..8, which are scalars and named structs, so
    // container nesting in a type stops at three levels.
    const int roll = pick(0, depth < 3 ? 14 : 8);
    switch (roll) {
      case 0:
        return ThriftType(Kind::Bool);
      case 1:
        return ThriftType(Kind::Byte);
      case 2:
        return ThriftType(Kind::I16);
      case 3:
        return ThriftType(Kind::I32);
      case 4:
        return ThriftType(Kind::I64);
      case 5:
        return ThriftType(Kind::Double);
      case 6:
        return ThriftType(Kind::String);
      case 7:
        return ThriftType(Kind::Binary);
      case 8:
        // Before the first struct exists there is nothing to name, so I32 stands in.
        if (schema_.empty()) return ThriftType(Kind::I32);
        // Picks any earlier struct by its index in the naming scheme of make_struct.
        return ThriftType::named("S" + std::to_string(pick(0, static_cast<int>(schema_.size()) - 1)));
      case 9:
      case 10:
        // Two of the fifteen rolls give a list, so lists come twice as often as sets.
        return ThriftType::list(random_type(depth + 1));
      case 11:
        return ThriftType::set(random_type(depth + 1));
      default:
        // Rolls 12..14 give a map, with key and value types drawn independently.
        return ThriftType::map(random_type(depth + 1), random_type(depth + 1));
    }
  }

  // Sizes around the one-byte header limit of short lists, now and then long.
  // Deep down everything gets small, so that values stay finite in size.
  std::size_t length(int depth) {
    // At kDeep and below every container holds 0 or 1 items.
    if (depth >= kDeep) return static_cast<std::size_t>(pick(0, 1));
    // Only top-level containers ever reach 100..300 items.
    if (depth == 0 && chance(5)) return static_cast<std::size_t>(pick(100, 300));
    return static_cast<std::size_t>(pick(0, chance(60) ? 3 : 17));
  }

  // Every varint length and the extremes of each width.
  std::int64_t integer() {
    // In 15% of draws an edge value is returned instead of a random width.
    if (chance(15)) {
      static constexpr std::int64_t kEdges[] = {0,
                                                -1,
                                                1,
                                                63,
                                                -64,
                                                64,
                                                127,
                                                128,
                                                -129,
                                                32767,
                                                -32768,
                                                std::numeric_limits<std::int32_t>::max(),
                                                std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::int64_t>::min()};
      return kEdges[pick(0, std::size(kEdges) - 1)];
    }
    // A random width of 1..64 bits, then a random sign; for example bits 7 gives at most 127, or
    // down to -127 when negated.
    const int bits = pick(1, 64);
    const std::uint64_t raw = rng_();
    // The full mask is chosen explicitly for 64 bits because shifting 1ull by 64 is undefined.
    const std::uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    return static_cast<std::int64_t>(raw & mask) * (chance(50) ? 1 : -1);
  }

  // Any double but NaN, which never compares equal.
  double real() {
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.5,
                                        1e308,
                                        -1e-308,
                                        5e-324,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()};
    if (chance(20)) return kEdges[pick(0, std::size(kEdges) - 1)];
    for (;;) {
      // Reinterpreting 64 random bits reaches every double, including subnormals and infinities;
      // NaN draws are retried.
      const double d = std::bit_cast<double>(rng_());
      if (!std::isnan(d)) return d;
    }
  }

  // Well-formed UTF-8 with code points of every encoded length.
  std::string text() {
    std::string out;
    // n counts code points, not bytes.
    const int n = chance(10) ? pick(60, 200) : pick(0, 12);
    for (int i = 0; i < n; ++i) {
      std::uint32_t cp;
      switch (pick(0, 5)) {
        case 0:
          cp = static_cast<std::uint32_t>(pick(0x80, 0x7FF));
          break;
        case 1:
          // The gap from 0xD800 to 0xDFFF leaves out surrogates, which are not valid code points
          // in UTF-8.
          cp = static_cast<std::uint32_t>(chance(50) ? pick(0x800, 0xD7FF) : pick(0xE000, 0xFFFF));
          break;
        case 2:
          cp = static_cast<std::uint32_t>(pick(0x10000, 0x10FFFF));
          break;
        default:
          // Three of the six rolls land here, so about half the code points are ASCII.
          cp = static_cast<std::uint32_t>(pick(0, 0x7F));
          break;
      }
      parser::unicode::append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
  }

  std::string bytes() {
    // Binary gets arbitrary bytes, including NUL and sequences that are not valid UTF-8.
    std::string out(static_cast<std::size_t>(chance(10) ? pick(60, 300) : pick(0, 12)), '\0');
    for (char& c : out) c = static_cast<char>(pick(0, 255));
    return out;
  }

  // Depth from which containers shrink to 0 or 1 items and struct fields start to thin out.
  static constexpr int kDeep = 4;

  std::mt19937_64 rng_;
  Schema schema_;
};

std::uint64_t test_seed() {
  // Parsed as decimal; strtoull gives 0 for text that is not a number, so a malformed value runs
  // seed 0.
  if (const char* text = std::getenv("KORVANE_TEST_SEED")) return std::strtoull(text, nullptr, 10);
  // Without the variable every run uses a fresh seed.
  return std::random_device{}();
}

// ---------------------------------------------------------------------------

template <class P>
class ProtocolRoundTrip : public ::testing::Test {};
// Instantiates every test in the suite once per pair listed in Protocols.
TYPED_TEST_SUITE(ProtocolRoundTrip, Protocols);

TYPED_TEST(ProtocolRoundTrip, RandomNestedValuesReadBackEqual) {
  using Reader = typename TypeParam::Reader;
  using Writer = typename TypeParam::Writer;
  const std::uint64_t seed = test_seed();
  // SCOPED_TRACE attaches the seed to every failure in this scope.
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KORVANE_TEST_SEED=" + std::to_string(seed) +
               ")");
  RandomValues random(seed);

  // Each round makes a new struct type, so later rounds can nest any struct made in earlier
  // rounds.
  for (int round = 0; round < 300; ++round) {
    const std::string name = random.make_struct();
    const ThriftType type = ThriftType::named(name);
    const ThriftValue value = random.value_of(type);

    std::string encoded;
    {
      // The block ends the writer's lifetime before encoded is read back.
      Writer writer(encoded);
      auto written = write_value(writer, random.schema(), type, value);
      ASSERT_TRUE(written) << "round " << round << ": " << written.error().display();
    }

    ByteCursor cursor(encoded);
    Reader reader(cursor);
    auto read = read_value(reader, random.schema(), type);
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().display();
    ASSERT_TRUE(*read == value) << "round " << round << ": value differs after the round trip";
    // Bytes left over mean the reader consumed less than the writer produced.
    EXPECT_EQ(cursor.remaining(), 0u) << "round " << round;

    // Cut anywhere, the same read must end in an error, never past the end.
    const std::size_t step = encoded.size() / (encoded.size() < 4096 ? 40 : 8) + 1;
    // Cut 0, the empty input, is always tried, and the full length never, since that read
    // succeeds.
    for (std::size_t cut = 0; cut < encoded.size(); cut += step) {
      const std::string prefix = encoded.substr(0, cut);
      ByteCursor short_cursor(prefix);
      Reader short_reader(short_cursor);
      // A read that succeeds on a proper prefix would have accepted truncated data.
      ASSERT_FALSE(read_value(short_reader, random.schema(), type))
          << "round " << round << ", cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace korvane::protocol
