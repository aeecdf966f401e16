#pragma once
// Schema-driven decoding into ThriftValues. Touches no Python object, so
// the server runs it without the interpreter lock.
//
// Known fields are read with their declared type; unknown fields, and
// known fields whose wire type differs from the declared one (also inside a
// container: an element, key or value type), are skipped. Every struct is
// bracketed by the reader's struct begin/end and every container by its
// begin/end, also when skipped, so that stateful readers (Compact field ids,
// JSON frames) stay in step. Nesting is bounded: hostile input gets an
// error, not a stack overflow.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/nesting.hpp"
#include "protocol/types.hpp"
#include "python/boundary/error_path.hpp"
#include "python/schema/field_slot.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

inline constexpr int kMaxNestingDepth = protocol::kMaxNesting;

struct NativeStructValue {
  std::string name;  // always empty from the reader
  std::shared_ptr<const FieldOrder> field_names;
  parser::ast::FieldValues values;  // present and known fields
};

namespace detail {

// A decoded map key as an error path shows it.
inline std::string key_display(const parser::ast::ThriftValue& key) {
  using K = parser::ast::ThriftValue::Kind;
  switch (key.kind()) {
    case K::String:
      return "'" + key.as_string() + "'";
    case K::Bool:
      return key.as_bool() ? "True" : "False";
    case K::Byte:
      return std::to_string(key.as_byte());
    case K::I16:
      return std::to_string(key.as_i16());
    case K::I32:
      return std::to_string(key.as_i32());
    case K::I64:
      return std::to_string(key.as_i64());
    default:
      return "...";
  }
}

// Protocol errors surface as InvalidData with the protocol error's text.
[[gnu::cold, gnu::noinline]] inline protocol::IoError lift(protocol::ProtocolError&& e) {
  return protocol::IoError::invalid_data(e.display());
}
[[gnu::cold, gnu::noinline]] inline protocol::IoError too_deep() {
  return protocol::IoError::invalid_data("Nesting depth limit of " + std::to_string(kMaxNestingDepth) +
                                         " exceeded");
}
[[gnu::cold, gnu::noinline]] inline protocol::IoError unknown_struct(const std::string& name) {
  return protocol::IoError::invalid_data("Unknown struct type: " + name);
}

}  // namespace detail

#define KORVANE_READ(var, expr)                                                  \
  auto var##_result = (expr);                                                    \
  if (!var##_result) [[unlikely]]                                                \
    return ::korvane::Unexpected(detail::lift(std::move(var##_result.error()))); \
  auto&& var = *var##_result

#define KORVANE_CHECK(expr)                                                                \
  do {                                                                                     \
    auto korvane_check_result = (expr);                                                    \
    if (!korvane_check_result) [[unlikely]]                                                \
      return ::korvane::Unexpected(detail::lift(std::move(korvane_check_result.error()))); \
  } while (0)

#define KORVANE_PROPAGATE(var, expr)                               \
  auto var##_result = (expr);                                      \
  if (!var##_result) [[unlikely]]                                  \
    return ::korvane::Unexpected(std::move(var##_result.error())); \
  auto&& var = *var##_result

// What a checking reader gives for a value: nothing but a bool's own value.
struct Checked {
  bool boolean = false;
};

// kBuild: read into ThriftValues. Otherwise only check the input (every
// error the building reader finds, found at the same place) and note where
// the top-level fields start; rerunning the building reader over input that
// failed the check gives the error with its path.
template <protocol::InputProtocol R, bool kBuild = true>
class NativeReader {
 public:
  using ThriftValue = parser::ast::ThriftValue;
  using ThriftType = parser::ast::ThriftType;
  using Value = std::conditional_t<kBuild, ThriftValue, Checked>;

  NativeReader(R& reader, const StructMap& struct_map) noexcept : r_(reader), map_(struct_map) {
    if constexpr (requires { reader.remaining_bytes(); })
      reserve_budget_ = 2 * reader.remaining_bytes() + 4096;
  }

  // The field loop of one struct, up to and including its stop field. The
  // caller brackets it with read_struct_begin/end.
  protocol::IoResult<parser::ast::FieldValues> read_fields(
      const std::vector<parser::ast::ThriftField>& fields, const FieldIndex& index) requires kBuild {
    parser::ast::FieldValues values;
    values.reserve(fields.size());
    std::uint64_t seen = 0;  // positions below 64 already read: a repeat replaces
    KORVANE_PROPAGATE(
        done, field_loop(fields, index, [&](int pos, const auto& field, ThriftValue&& value, std::size_t) {
          const std::uint64_t bit = pos < 64 ? std::uint64_t{1} << pos : 0;
          if (bit && !(seen & bit) && index.names_unique()) {
            seen |= bit;
            values.append(field.name, std::move(value));
          } else {
            values.set(field.name, std::move(value));
          }
        }));
    (void)done;
    return values;
  }

  // Passes over one value of the declared `type` (a field's, its header
  // matching): false when a container in it holds other types on the wire
  // than declared, so that the field is dropped.
  protocol::IoResult<bool> check_field(const ThriftType& type) requires(!kBuild) {
    auto checked = read_value(type);
    if (!checked) [[unlikely]]
      return Unexpected(std::move(checked.error()));
    return !std::exchange(mismatched_, false);
  }

  // The checking field loop: where the fields kept are (see field_slot),
  // into `slots`, one per field, all kAbsent before (a later repeat of an
  // id wins). The struct's field names must be unique.
  protocol::IoResult<void> index_fields(const std::vector<parser::ast::ThriftField>& fields,
                                        const FieldIndex& index, std::uint32_t* slots) requires(!kBuild) {
    auto done = field_loop(fields, index, [&](int pos, const auto& field, Checked value, std::size_t at) {
      slots[pos] = field.field_type.is(ThriftType::Kind::Bool) ? field_slot::of_bool(value.boolean)
                                                               : field_slot::of_start(at);
    });
    if (!done) [[unlikely]]
      return Unexpected(std::move(done.error()));
    return {};
  }

 private:
  struct Done {};

  template <class Accept>
  protocol::IoResult<Done> field_loop(const std::vector<parser::ast::ThriftField>& fields,
                                      const FieldIndex& index, Accept&& accept) {
    for (;;) {
      KORVANE_READ(header, r_.read_field_begin());
      if (header.field_type == 0) break;
      // Unknown ids, and known ids whose wire type is not the declared one
      // (a field whose type changed between schema versions), are skipped:
      // reading them with the declared type would misread what follows.
      const int pos = index.find(header.id);
      if (pos < 0 ||
          header.field_type != protocol::type_code(fields[static_cast<std::size_t>(pos)].field_type)) {
        auto skipped = skip(header.field_type);
        if (!skipped) return Unexpected(std::move(skipped.error()));
        continue;
      }
      const auto& field = fields[static_cast<std::size_t>(pos)];
      std::size_t at = 0;
      if constexpr (!kBuild) at = r_.position();
      auto value_result = read_value(field.field_type);
      if (!value_result) [[unlikely]] {
        mismatched_ = false;
        if constexpr (kBuild) path_.field(field.name);
        return Unexpected(std::move(value_result.error()));
      }
      if (mismatched_) [[unlikely]] {  // passed over whole: the field is dropped
        mismatched_ = false;
        continue;
      }
      accept(pos, field, std::move(*value_result), at);
    }
    return Done{};
  }

 public:
  protocol::IoResult<NativeStructValue> deserialize_native_struct(
      const std::vector<parser::ast::ThriftField>& fields, const FieldIndex& index,
      std::shared_ptr<const FieldOrder> names) requires kBuild {
    KORVANE_PROPAGATE(values, read_fields(fields, index));
    return NativeStructValue{{}, std::move(names), std::move(values)};
  }

  protocol::IoResult<Value> read_value(const ThriftType& type) {
    using K = ThriftType::Kind;
    switch (type.kind()) {
      case K::Bool: {
        KORVANE_READ(v, r_.read_bool());
        if constexpr (kBuild)
          return ThriftValue::make_bool(v);
        else
          return Checked{v};
      }
      case K::Byte: {
        KORVANE_READ(v, r_.read_byte());
        return made([&] { return ThriftValue::make_byte(v); });
      }
      case K::I16: {
        KORVANE_READ(v, r_.read_i16());
        return made([&] { return ThriftValue::make_i16(v); });
      }
      case K::I32: {
        KORVANE_READ(v, r_.read_i32());
        return made([&] { return ThriftValue::make_i32(v); });
      }
      case K::I64: {
        KORVANE_READ(v, r_.read_i64());
        return made([&] { return ThriftValue::make_i64(v); });
      }
      case K::Double: {
        KORVANE_READ(v, r_.read_double());
        return made([&] { return ThriftValue::make_double(v); });
      }
      case K::String:
      case K::Binary:
        return read_text(type.is(K::String));
      case K::List:
      case K::Set:
        return read_list(type);
      case K::Map:
        return read_map(type);
      case K::Struct:
        return read_struct(type.name());
    }
    return Value();
  }

  // Reads as if `depth` levels were already open around the value read.
  void start_at_depth(int depth) noexcept { depth_ = depth; }

  // Where the last error happened, within the fields read.
  const ErrorPath& error_path() const noexcept { return path_; }

  // Skips one value by its wire type. A value of type 11 is passed over
  // undecoded: it may be text or bytes (JSON: Base64), and neither is known.
  protocol::IoResult<void> skip(std::uint8_t type) {
    switch (type) {
      case 2:
        KORVANE_CHECK(r_.read_bool());
        return {};
      case 3:
        KORVANE_CHECK(r_.read_byte());
        return {};
      case 4:
        KORVANE_CHECK(r_.read_double());
        return {};
      case 6:
        KORVANE_CHECK(r_.read_i16());
        return {};
      case 8:
        KORVANE_CHECK(r_.read_i32());
        return {};
      case 10:
        KORVANE_CHECK(r_.read_i64());
        return {};
      case 11:
        KORVANE_CHECK(r_.skip_string());
        return {};
      case 12:
        return skip_struct();
      case 13:
        return skip_map();
      case 14:
        return skip_list(true);
      case 15:
        return skip_list(false);
      default:
        return {};
    }
  }

 private:
  static constexpr bool reads_bytes(std::uint8_t type) noexcept { return type > 1; }

  class DepthGuard {
   public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    bool exceeded() const { return depth_ > kMaxNestingDepth; }

   private:
    int& depth_;
  };

  // How many elements of type T to make room for when a container declares
  // `size`: never more than the bytes left could hold (every element takes
  // at least `min_wire_size` bytes), and, since nested containers each
  // declare sizes over the same bytes, never more than twice the input's
  // size in all. Beyond that the storage grows as elements arrive.
  template <class T>
  std::size_t plausible(std::int32_t size, std::size_t min_wire_size = 1) noexcept {
    if (size <= 0) return 0;
    std::size_t n = static_cast<std::size_t>(size);
    if constexpr (requires { r_.remaining_bytes(); }) {
      n = std::min({n, r_.remaining_bytes() / min_wire_size, reserve_budget_ / sizeof(T)});
      reserve_budget_ -= n * sizeof(T);
      return n;
    }
    return std::min<std::size_t>(n, 4096);
  }

  static constexpr bool packs(ThriftType::Kind k) noexcept {
    using K = ThriftType::Kind;
    return k == K::Byte || k == K::I16 || k == K::I32 || k == K::I64 || k == K::Double;
  }

  // A value made by `make`, or nothing when only checking.
  template <class Make>
  static Value made(Make&& make) {
    if constexpr (kBuild)
      return make();
    else
      return Checked{};
  }

  // A string (UTF-8 checked) or binary; a check takes no copy.
  protocol::IoResult<Value> read_text(bool is_string) {
    if constexpr (kBuild) {
      KORVANE_READ(v, is_string ? r_.read_string() : r_.read_binary());
      return is_string ? ThriftValue::make_string(std::move(v)) : ThriftValue::make_binary(std::move(v));
    } else {
      KORVANE_CHECK(is_string ? r_.read_string_view() : r_.read_binary_view());
      return Checked{};
    }
  }

  static constexpr std::size_t number_width(ThriftType::Kind k) noexcept {
    using K = ThriftType::Kind;
    return k == K::Byte ? 1 : k == K::I16 ? 2 : k == K::I32 ? 4 : 8;
  }

  protocol::IoResult<std::int64_t> read_word(ThriftType::Kind k) {
    using K = ThriftType::Kind;
    switch (k) {
      case K::Byte: {
        KORVANE_READ(v, r_.read_byte());
        return std::int64_t{v};
      }
      case K::I16: {
        KORVANE_READ(v, r_.read_i16());
        return std::int64_t{v};
      }
      case K::I32: {
        KORVANE_READ(v, r_.read_i32());
        return std::int64_t{v};
      }
      case K::Double: {
        KORVANE_READ(v, r_.read_double());
        std::int64_t word;
        std::memcpy(&word, &v, sizeof word);
        return word;
      }
      default: {
        KORVANE_READ(v, r_.read_i64());
        return std::int64_t{v};
      }
    }
  }

  protocol::IoResult<Value> read_list(const ThriftType& type) {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    const bool is_set = type.is(ThriftType::Kind::Set);
    KORVANE_READ(header, is_set ? r_.read_set_begin() : r_.read_list_begin());
    if (!protocol::is_element_type(header.element_type))
      return Unexpected(detail::lift(protocol::ProtocolError::invalid_field_type()));
    if (header.size > 0 && header.element_type != protocol::type_code(type.element())) [[unlikely]]
      return drop_list(header, 0, is_set);
    Value result;
    const ThriftType::Kind element = type.element().kind();
    if (packs(element)) {
      if constexpr (kBuild) {
        parser::ast::PackedList packed{static_cast<std::uint8_t>(element), is_set, {}};
        // Doubles take eight bytes with every protocol that can tell its
        // bytes left.
        packed.words.reserve(
            plausible<std::int64_t>(header.size, element == ThriftType::Kind::Double ? 8 : 1));
        for (std::int32_t i = 0; i < header.size; ++i) {
          auto word = read_word(element);
          if (!word) [[unlikely]] {
            path_.index(i);
            return Unexpected(std::move(word.error()));
          }
          packed.words.push_back(*word);
        }
        result = ThriftValue::make_packed(std::move(packed));
      } else {
        // Numbers are passed over in one tight loop (fixed-width ones by
        // their count alone); input too short fails here, and the building
        // reader tells where. (Checking readers are Binary and Compact.)
        const bool varint = element == ThriftType::Kind::I16 || element == ThriftType::Kind::I32 ||
                            element == ThriftType::Kind::I64;
        if (header.size > 0 &&
            !r_.skip_numbers(static_cast<std::size_t>(header.size), number_width(element), varint))
          return Unexpected(protocol::IoError::invalid_data("end of input"));
      }
    } else {
      [[maybe_unused]] parser::ast::ValueList items;
      if constexpr (kBuild) items.reserve(plausible<ThriftValue>(header.size));
      // Struct elements look their definition up once.
      const StructDef* def = element == ThriftType::Kind::Struct && header.size > 0
                                 ? find_struct(map_, type.element().name())
                                 : nullptr;
      for (std::int32_t i = 0; i < header.size; ++i) {
        auto item = def ? read_struct(*def, type.element().name()) : read_value(type.element());
        if (!item) [[unlikely]] {
          if constexpr (kBuild) path_.index(i);
          return Unexpected(std::move(item.error()));
        }
        if (mismatched_) [[unlikely]]
          return drop_list(header, i + 1, is_set);
        if constexpr (kBuild) items.push_back(std::move(*item));
      }
      if constexpr (kBuild)
        result = is_set ? ThriftValue::make_set(std::move(items)) : ThriftValue::make_list(std::move(items));
    }
    KORVANE_CHECK(is_set ? r_.read_set_end() : r_.read_list_end());
    return result;
  }

  protocol::IoResult<Value> read_map(const ThriftType& type) {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    KORVANE_READ(header, r_.read_map_begin());
    if (!protocol::is_element_type(header.key_type) || !protocol::is_element_type(header.value_type))
      return Unexpected(detail::lift(protocol::ProtocolError::invalid_field_type()));
    if (header.size > 0 && (header.key_type != protocol::type_code(type.key()) ||
                            header.value_type != protocol::type_code(type.value()))) [[unlikely]]
      return drop_map(header, 0, false);
    [[maybe_unused]] parser::ast::ValuePairs pairs;
    if constexpr (kBuild) pairs.reserve(plausible<std::pair<ThriftValue, ThriftValue>>(header.size, 2));
    for (std::int32_t i = 0; i < header.size; ++i) {
      auto key = read_value(type.key());
      if (!key) [[unlikely]] {
        if constexpr (kBuild) path_.key("...");
        return Unexpected(std::move(key.error()));
      }
      if (mismatched_) [[unlikely]]
        return drop_map(header, i, true);
      auto value = read_value(type.value());
      if (!value) [[unlikely]] {
        if constexpr (kBuild) path_.key(detail::key_display(*key));
        return Unexpected(std::move(value.error()));
      }
      if (mismatched_) [[unlikely]]
        return drop_map(header, i + 1, false);
      if constexpr (kBuild) pairs.emplace_back(std::move(*key), std::move(*value));
    }
    KORVANE_CHECK(r_.read_map_end());
    if constexpr (kBuild)
      return ThriftValue::make_map(std::move(pairs));
    else
      return Checked{};
  }

  // A container whose element, key or value type on the wire is not the
  // declared one, here or in a container inside it, cannot be read as
  // declared: the rest of it is passed over by its wire types and
  // `mismatched_` tells the field loop to drop the field holding it. The
  // flag never crosses a struct: a nested struct's own fields are dropped
  // one by one. Empty containers match whatever types they carry.
  [[gnu::cold]] protocol::IoResult<Value> drop_list(const protocol::ListHeader& header, std::int32_t read,
                                                    bool is_set) {
    for (std::int32_t i = read; i < header.size && reads_bytes(header.element_type); ++i) {
      auto skipped = skip(header.element_type);
      if (!skipped) return Unexpected(std::move(skipped.error()));
    }
    KORVANE_CHECK(is_set ? r_.read_set_end() : r_.read_list_end());
    mismatched_ = true;
    return Value();
  }

  // `value_pending`: the key of pair `read` has been read, its value not.
  [[gnu::cold]] protocol::IoResult<Value> drop_map(const protocol::MapHeader& header, std::int32_t read,
                                                   bool value_pending) {
    if (value_pending) {
      auto skipped = skip(header.value_type);
      if (!skipped) return Unexpected(std::move(skipped.error()));
      ++read;
    }
    const bool empty_pairs = !reads_bytes(header.key_type) && !reads_bytes(header.value_type);
    for (std::int32_t i = read; i < header.size && !empty_pairs; ++i) {
      auto key = skip(header.key_type);
      if (!key) return Unexpected(std::move(key.error()));
      auto value = skip(header.value_type);
      if (!value) return Unexpected(std::move(value.error()));
    }
    KORVANE_CHECK(r_.read_map_end());
    mismatched_ = true;
    return Value();
  }

  protocol::IoResult<Value> read_struct(const std::string& name) {
    const StructDef* def = find_struct(map_, name);
    if (!def) return Unexpected(detail::unknown_struct(name));
    return read_struct(*def, name);
  }

  protocol::IoResult<Value> read_struct(const StructDef& def, const std::string& name) {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    KORVANE_CHECK(r_.read_struct_begin());
    if constexpr (kBuild) {
      KORVANE_PROPAGATE(values, read_fields(def.fields, def.field_index));
      KORVANE_CHECK(r_.read_struct_end());
      return ThriftValue::make_struct({name, std::move(values)});
    } else {
      KORVANE_PROPAGATE(done, field_loop(def.fields, def.field_index, [](auto&&...) {}));
      (void)done;
      KORVANE_CHECK(r_.read_struct_end());
      return Checked{};
    }
  }

  protocol::IoResult<void> skip_struct() {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    KORVANE_CHECK(r_.read_struct_begin());
    for (;;) {
      KORVANE_READ(header, r_.read_field_begin());
      if (header.field_type == 0) break;
      if (!protocol::is_field_type(header.field_type))
        return Unexpected(detail::lift(protocol::ProtocolError::invalid_type(header.field_type)));
      auto skipped = skip(header.field_type);
      if (!skipped) return skipped;
    }
    KORVANE_CHECK(r_.read_struct_end());
    return {};
  }

  protocol::IoResult<void> skip_list(bool is_set) {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    KORVANE_READ(header, is_set ? r_.read_set_begin() : r_.read_list_begin());
    if (!protocol::is_element_type(header.element_type))
      return Unexpected(detail::lift(protocol::ProtocolError::invalid_field_type()));
    // Elements of type stop or void take no bytes: a huge count of them is
    // skipped at once instead of spinning through it.
    const std::int32_t count = reads_bytes(header.element_type) ? header.size : 0;
    for (std::int32_t i = 0; i < count; ++i) {
      auto skipped = skip(header.element_type);
      if (!skipped) return skipped;
    }
    KORVANE_CHECK(is_set ? r_.read_set_end() : r_.read_list_end());
    return {};
  }

  protocol::IoResult<void> skip_map() {
    DepthGuard depth(depth_);
    if (depth.exceeded()) return Unexpected(detail::too_deep());
    KORVANE_READ(header, r_.read_map_begin());
    if (!protocol::is_element_type(header.key_type) || !protocol::is_element_type(header.value_type))
      return Unexpected(detail::lift(protocol::ProtocolError::invalid_field_type()));
    const bool empty_pairs = !reads_bytes(header.key_type) && !reads_bytes(header.value_type);
    const std::int32_t count = empty_pairs ? 0 : header.size;
    for (std::int32_t i = 0; i < count; ++i) {
      auto key = skip(header.key_type);
      if (!key) return key;
      auto value = skip(header.value_type);
      if (!value) return value;
    }
    KORVANE_CHECK(r_.read_map_end());
    return {};
  }

  R& r_;
  const StructMap& map_;
  int depth_ = 0;
  bool mismatched_ = false;         // see drop_list
  std::size_t reserve_budget_ = 0;  // bytes that reservations may still take
  ErrorPath path_;                  // steps added while an error unwinds
};

}  // namespace korvane::python
