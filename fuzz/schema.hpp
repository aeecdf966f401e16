#pragma once
// The schema the struct-reader fuzz targets decode against, and the checks
// they share. Struct All has a field of every type (typedefs, enums, unions,
// exceptions, nested containers, negative and sparse ids), a required field,
// a default, and refers to itself so that inputs can reach the depth guard.
//
// Two decodings are compared by their canonical bytes: the decoded value
// written back with the Binary protocol (doubles by bit pattern).

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parser.hpp"
#include "protocol/binary.hpp"
#include "protocol/byte_cursor.hpp"
#include "python/values/native_reader.hpp"
#include "python/values/native_writer.hpp"
#include "python/schema/field_slot.hpp"
#include "python/schema/schema.hpp"
#include "roundtrip.hpp"

namespace korvane::fuzz {

inline constexpr std::string_view kSchemaIdl = R"(
enum Color { RED = 1, GREEN = 2 }
typedef list<i64> Longs
struct Leaf { 1: i32 n, 2: string s, 3: binary b }
union Choice { 1: i32 i, 2: string s, 3: Leaf leaf }
exception Oops { 1: string message, 2: i32 code }
struct All {
  1: bool b, 2: byte y, 3: i16 h, 4: i32 i, 5: i64 l, 6: double d, 7: string s, 8: binary bin,
  9: list<i32> li, 10: set<string> ss, 11: map<string, Leaf> ms, 12: Leaf leaf, 13: list<Longs> nested,
  14: map<i32, list<binary>> mb, 15: Color color, 16: All next, 17: list<double> ld, 18: list<bool> lb,
  19: map<binary, double> md, 20: set<Leaf> sl, 21: Choice choice, 22: Oops oops, 23: list<All> children,
  24: map<bool, i64> mbool, 25: list<map<i16, byte>> lm, 26: required string req, 27: string dflt = "x",
  -3: i32 negative, 300: i64 sparse,
}
)";

inline const python::StructMap& schema() {
  static const std::shared_ptr<const python::StructMap> map = [] {
    auto document = parser::parse_document(kSchemaIdl);
    if (!document) fail("the fuzz schema does not parse");
    return python::build_struct_map(&*document);
  }();
  return *map;
}

inline const parser::ast::ThriftType& all_type() {
  static const auto type = parser::ast::ThriftType::named("All");
  return type;
}

inline std::string canonical(const parser::ast::ThriftValue& value) {
  std::string out;
  protocol::BinaryProtocolWriter writer(out);
  if (!python::write_thrift_value(writer, value, schema())) fail("a decoded value cannot be written");
  return out;
}

struct Decoded {
  std::optional<parser::ast::ThriftValue> value;  // none: the reader failed
  std::size_t consumed = 0;                       // bytes the reader took
};

// One struct All, as the value layer reads a serialised struct.
template <class R>
Decoded decode(std::string_view input) {
  protocol::ByteCursor cursor(input);
  R reader(cursor);
  python::NativeReader<R> native(reader, schema());
  auto value = native.read_value(all_type());
  Decoded decoded;
  if (value) decoded.value = std::move(*value);
  decoded.consumed = cursor.position();
  return decoded;
}

// Skipped by its wire type as an unknown struct field would be; the bytes
// taken, or none when skipping failed.
template <class R>
std::optional<std::size_t> skip(std::string_view input) {
  protocol::ByteCursor cursor(input);
  R reader(cursor);
  python::NativeReader<R> native(reader, schema());
  if (!native.skip(static_cast<std::uint8_t>(protocol::TType::Struct))) return std::nullopt;
  return cursor.position();
}

// Protocols whose fields can be found again by offset: the check that
// decoding leaves the fields in the input must accept exactly what the
// decoder accepts, take the same bytes, and note for each field the decoder
// kept a place from which that same value reads back.
template <class R>
void check_field_slots(std::string_view input) {
  if constexpr (requires(R & r) { r.position(); }) {
    const python::StructDef* all = python::find_struct(schema(), "All");
    // The fields of one struct, as deserialising reads them.
    std::optional<parser::ast::FieldValues> decoded;
    std::size_t consumed = 0;
    {
      protocol::ByteCursor cursor(input);
      R reader(cursor);
      python::NativeReader<R> native(reader, schema());
      if (reader.read_struct_begin()) {
        auto fields = native.read_fields(all->fields, all->field_index);
        if (fields && reader.read_struct_end()) decoded = std::move(*fields);
      }
      consumed = cursor.position();
    }
    protocol::ByteCursor cursor(input);
    R reader(cursor);
    python::NativeReader<R, false> checker(reader, schema());
    std::vector<std::uint32_t> slots(all->fields.size(), python::field_slot::kAbsent);
    const bool ok = reader.read_struct_begin() &&
                    checker.index_fields(all->fields, all->field_index, slots.data()) &&
                    reader.read_struct_end();
    if (ok != decoded.has_value()) fail("the decode check and the decoder disagree");
    if (!ok) return;
    if (cursor.position() != consumed) fail("the decode check and the decoder take different bytes");
    const auto& fields = *decoded;
    for (std::size_t pos = 0; pos < all->fields.size(); ++pos) {
      const auto& field = all->fields[pos];
      const parser::ast::ThriftValue* kept = fields.find(field.name);
      const std::uint32_t slot = slots[pos];
      if ((slot != python::field_slot::kAbsent) != (kept != nullptr))
        fail("the decode check and the decoder keep different fields");
      if (!kept) continue;
      parser::ast::ThriftValue again;
      if (slot == python::field_slot::kTrue || slot == python::field_slot::kFalse) {
        again = parser::ast::ThriftValue::make_bool(slot == python::field_slot::kTrue);
      } else {
        protocol::ByteCursor at(input);
        at.advance(slot - python::field_slot::kBias);
        R field_reader(at);
        python::NativeReader<R> native(field_reader, schema());
        auto value = native.read_value(field.field_type);
        if (!value) fail("a field does not read back from its place in the input");
        again = std::move(*value);
        // Its encoded bytes, copied as they are when written back with the
        // same protocol, end where reading it ended.
        protocol::ByteCursor skip_at(input);
        skip_at.advance(slot - python::field_slot::kBias);
        R skip_reader(skip_at);
        python::NativeReader<R, false> skipper(skip_reader, schema());
        if (!skipper.skip(protocol::type_code(field.field_type)) || skip_at.position() != at.position())
          fail("a field's encoded bytes and its value end in different places");
      }
      if (canonical(again) != canonical(*kept)) fail("a field reads back from the input differently");
    }
  }
}

// Whatever protocol R/W copies cleanly (driven by wire types alone) must
// also skip cleanly over the same bytes, and decode with the schema to the
// same value as its copy does. A decoded value written back with W decodes
// to itself.
template <class R, class W>
void check_schema_reading(std::string_view input) {
  const Decoded decoded = decode<R>(input);  // any input: must end in a value or an error
  check_field_slots<R>(input);
  std::string copy;
  std::size_t copied = 0;
  {
    protocol::ByteCursor cursor(input);
    R reader(cursor);
    W writer(copy);
    if (!copy_struct(reader, writer)) {
      (void)skip<R>(input);
      return;
    }
    copied = cursor.position();
  }
  const auto skipped = skip<R>(input);
  if (!skipped) fail("a struct that copies does not skip");
  if (*skipped != copied) fail("skipping and copying take different bytes");

  const Decoded from_copy = decode<R>(copy);
  if (decoded.value.has_value() != from_copy.value.has_value())
    fail("a struct and its copy do not both decode with the schema");
  if (!decoded.value) return;
  if (decoded.consumed != copied) fail("decoding and copying take different bytes");
  const std::string bytes = canonical(*decoded.value);
  if (canonical(*from_copy.value) != bytes) fail("a struct and its copy decode to different values");

  std::string written;
  {
    W writer(written);
    if (!python::write_thrift_value(writer, *decoded.value, schema()))
      fail("a decoded struct cannot be written");
  }
  const Decoded again = decode<R>(written);
  if (!again.value) fail("a decoded struct, written back, does not decode");
  if (canonical(*again.value) != bytes) fail("a decoded struct, written back, decodes differently");
}

}  // namespace korvane::fuzz
