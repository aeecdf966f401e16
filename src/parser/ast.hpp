#pragma once
// The document model: type expressions, values and the declaration records
// that the IDL parser produces and the rest of the system consumes.
//
// Everything here is a plain value. Element types of containers are shared
// immutable nodes, so copies are cheap and still behave as deep copies.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::parser::ast {

// ---------------------------------------------------------------------------
// ThriftType

class ThriftType {
 public:
  enum class Kind : std::uint8_t {
    Bool,
    Byte,
    I16,
    I32,
    I64,
    Double,
    String,
    Binary,
    List,
    Set,
    Map,
    Struct,
  };

  ThriftType() = default;
  explicit ThriftType(Kind scalar_kind) : kind_(scalar_kind) {}

  static ThriftType list(ThriftType element) { return container(Kind::List, std::move(element)); }
  static ThriftType set(ThriftType element) { return container(Kind::Set, std::move(element)); }
  static ThriftType map(ThriftType key, ThriftType value) {
    ThriftType t(Kind::Map);
    t.first_ = std::make_shared<const ThriftType>(std::move(key));
    t.second_ = std::make_shared<const ThriftType>(std::move(value));
    return t;
  }
  static ThriftType named(std::string name) {
    ThriftType t(Kind::Struct);
    t.name_ = std::move(name);
    return t;
  }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }

  // List and Set: the element type. Map: use key() and value().
  const ThriftType& element() const { return *first_; }
  const ThriftType& key() const { return *first_; }
  const ThriftType& value() const { return *second_; }
  // Struct: the name exactly as written in the IDL (dots included).
  const std::string& name() const noexcept { return name_; }

  friend bool operator==(const ThriftType& a, const ThriftType& b);

 private:
  static ThriftType container(Kind k, ThriftType element) {
    ThriftType t(k);
    t.first_ = std::make_shared<const ThriftType>(std::move(element));
    return t;
  }

  Kind kind_ = Kind::Bool;
  std::shared_ptr<const ThriftType> first_;
  std::shared_ptr<const ThriftType> second_;
  std::string name_;
};

// ---------------------------------------------------------------------------
// ThriftValue

class ThriftValue;

using ValueList = std::vector<ThriftValue>;
using ValuePairs = std::vector<std::pair<ThriftValue, ThriftValue>>;

// Field name to value. Kept as a flat vector: structs are small, lookups are
// linear, and a later insert of the same name replaces the earlier value.
class FieldValues {
 public:
  using Entry = std::pair<std::string, ThriftValue>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  const ThriftValue* find(std::string_view name) const;
  ThriftValue* find(std::string_view name);
  void set(std::string name, ThriftValue value);
  // For callers that know the name is not present yet.
  void append(const std::string& name, ThriftValue&& value);
  bool erase(std::string_view name);
  // Erases the entry whose value `value` points to (from find()).
  void erase_value(const ThriftValue* value);

  // Defined below ThriftValue: some compilers need the element type complete.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;

  friend bool operator==(const FieldValues& a, const FieldValues& b);

 private:
  std::vector<Entry> entries_;
};

struct StructValue {
  std::optional<std::string> name;
  FieldValues fields;
};

inline bool operator==(const StructValue& a, const StructValue& b) {
  return a.name == b.name && a.fields == b.fields;
}

// A heap cell with value semantics (deep copy). Keeps rare, large variants
// out of line so that every ThriftValue stays small.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};
inline bool operator==(const StructValue& a, const StructValue& b);

// A list or set of integers or doubles, one machine word per element
// (doubles by bit pattern). Decoded numeric containers use it: a list of a
// million i64 costs 8 MB, not a ThriftValue per element.
struct PackedList {
  std::uint8_t element = 0;  // a ThriftValue::Kind: Byte, I16, I32, I64 or Double
  bool is_set = false;
  std::vector<std::int64_t> words;

  friend bool operator==(const PackedList&, const PackedList&) = default;
};

class ThriftValue {
 public:
  // The variant index of each kind equals its Kind value; index 12 is the
  // packed form of List and Set.
  enum class Kind : std::uint8_t {
    Bool,
    Byte,
    I16,
    I32,
    I64,
    Double,
    String,
    Binary,
    List,
    Set,
    Map,
    Struct,
  };

  using Storage =
      std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, double, std::string,
                   std::string, ValueList, ValueList, ValuePairs, Box<StructValue>, PackedList>;

  ThriftValue() = default;  // Bool(false)

  static ThriftValue make_bool(bool v) { return ThriftValue(std::in_place_index<0>, v); }
  static ThriftValue make_byte(std::int8_t v) { return ThriftValue(std::in_place_index<1>, v); }
  static ThriftValue make_i16(std::int16_t v) { return ThriftValue(std::in_place_index<2>, v); }
  static ThriftValue make_i32(std::int32_t v) { return ThriftValue(std::in_place_index<3>, v); }
  static ThriftValue make_i64(std::int64_t v) { return ThriftValue(std::in_place_index<4>, v); }
  static ThriftValue make_double(double v) { return ThriftValue(std::in_place_index<5>, v); }
  static ThriftValue make_string(std::string v) { return ThriftValue(std::in_place_index<6>, std::move(v)); }
  static ThriftValue make_binary(std::string v) { return ThriftValue(std::in_place_index<7>, std::move(v)); }
  static ThriftValue make_list(ValueList v) { return ThriftValue(std::in_place_index<8>, std::move(v)); }
  static ThriftValue make_set(ValueList v) { return ThriftValue(std::in_place_index<9>, std::move(v)); }
  static ThriftValue make_map(ValuePairs v) { return ThriftValue(std::in_place_index<10>, std::move(v)); }
  static ThriftValue make_struct(StructValue v) {
    return ThriftValue(std::in_place_index<11>, Box<StructValue>(std::move(v)));
  }

  static ThriftValue make_packed(PackedList v) { return ThriftValue(std::in_place_index<12>, std::move(v)); }

  Kind kind() const noexcept {
    const std::size_t index = storage_.index();
    if (index == 12) [[unlikely]]
      return std::get<12>(storage_).is_set ? Kind::Set : Kind::List;
    return static_cast<Kind>(index);
  }
  bool is(Kind k) const noexcept { return kind() == k; }

  // Accessors; the caller checks kind() first.
  bool as_bool() const { return std::get<0>(storage_); }
  std::int8_t as_byte() const { return std::get<1>(storage_); }
  std::int16_t as_i16() const { return std::get<2>(storage_); }
  std::int32_t as_i32() const { return std::get<3>(storage_); }
  std::int64_t as_i64() const { return std::get<4>(storage_); }
  double as_double() const { return std::get<5>(storage_); }
  const std::string& as_string() const { return std::get<6>(storage_); }
  const std::string& as_binary() const { return std::get<7>(storage_); }
  // List or Set. Packed lists have no ValueList: check is_packed() first,
  // or use list_size() and for_each_element(), which serve both forms.
  const ValueList& as_list() const {
    return kind() == Kind::Set ? std::get<9>(storage_) : std::get<8>(storage_);
  }
  ValueList& as_list() { return kind() == Kind::Set ? std::get<9>(storage_) : std::get<8>(storage_); }
  bool is_packed() const noexcept { return storage_.index() == 12; }
  const PackedList& as_packed() const { return std::get<12>(storage_); }
  PackedList& as_packed() { return std::get<12>(storage_); }
  std::size_t list_size() const { return is_packed() ? as_packed().words.size() : as_list().size(); }
  template <class F>
  void for_each_element(F&& f) const;
  // The element of a packed list at `index`, as a value of its kind.
  static ThriftValue unpack(const PackedList& list, std::size_t index);

  const ValuePairs& as_map() const { return std::get<10>(storage_); }
  ValuePairs& as_map() { return std::get<10>(storage_); }
  const StructValue& as_struct() const { return *std::get<11>(storage_); }
  StructValue& as_struct() { return *std::get<11>(storage_); }

  const Storage& storage() const noexcept { return storage_; }

  // Packed and generic lists of equal elements are equal.
  friend bool operator==(const ThriftValue& a, const ThriftValue& b);

 private:
  template <std::size_t I, class V>
  ThriftValue(std::in_place_index_t<I> tag, V&& v) : storage_(tag, std::forward<V>(v)) {}

  Storage storage_;
};

inline std::size_t FieldValues::size() const noexcept { return entries_.size(); }
inline bool FieldValues::empty() const noexcept { return entries_.empty(); }
inline void FieldValues::reserve(std::size_t n) { entries_.reserve(n); }
inline FieldValues::const_iterator FieldValues::begin() const noexcept { return entries_.begin(); }
inline FieldValues::const_iterator FieldValues::end() const noexcept { return entries_.end(); }
inline FieldValues::iterator FieldValues::begin() noexcept { return entries_.begin(); }
inline FieldValues::iterator FieldValues::end() noexcept { return entries_.end(); }

inline ThriftValue ThriftValue::unpack(const PackedList& list, std::size_t index) {
  const std::int64_t word = list.words[index];
  switch (static_cast<Kind>(list.element)) {
    case Kind::Byte:
      return make_byte(static_cast<std::int8_t>(word));
    case Kind::I16:
      return make_i16(static_cast<std::int16_t>(word));
    case Kind::I32:
      return make_i32(static_cast<std::int32_t>(word));
    case Kind::Double: {
      double d;
      static_assert(sizeof d == sizeof word);
      std::memcpy(&d, &word, sizeof d);
      return make_double(d);
    }
    default:
      return make_i64(word);
  }
}

template <class F>
void ThriftValue::for_each_element(F&& f) const {
  if (is_packed()) {
    const PackedList& list = as_packed();
    for (std::size_t i = 0; i < list.words.size(); ++i) f(unpack(list, i));
  } else {
    for (const ThriftValue& item : as_list()) f(item);
  }
}

// ---------------------------------------------------------------------------
// Declaration records

struct ThriftField {
  std::int16_t id = 0;
  std::string name;
  bool required = false;
  ThriftType field_type;
  std::optional<ThriftValue> default_value;
  // Files read with their includes resolve enums to i32; when field_type
  // had one, this is the type as declared, each enum as Struct(its name).
  std::shared_ptr<const ThriftType> enum_type;
};

// struct, union and exception alike; inherited fields come first.
struct ThriftStruct {
  enum class Kind : std::uint8_t { Struct, Union, Exception };
  std::string name;
  std::vector<ThriftField> fields;
  Kind kind = Kind::Struct;
};

struct ThriftEnum {
  std::string name;
  std::unordered_map<std::string, std::int32_t> values;
};

struct ThriftMethod {
  std::string name;
  ThriftType return_type;                              // Struct("void") for void
  std::shared_ptr<const ThriftType> enum_return_type;  // as ThriftField::enum_type
  std::vector<ThriftField> arguments;
  std::vector<ThriftField> exceptions;
  bool oneway = false;
};

struct ThriftService {
  std::string name;
  std::vector<ThriftMethod> methods;  // inherited methods first
};

// A constant of an IDL file (kept only by the file loader).
struct ThriftConstant {
  std::string name;
  ThriftType type;
  ThriftValue value;
  std::shared_ptr<const ThriftType> enum_type;  // as ThriftField::enum_type
};

struct ThriftDocument {
  std::vector<std::string> includes;
  std::unordered_map<std::string, std::string> namespaces;
  std::unordered_map<std::string, ThriftStruct> structs;
  std::unordered_map<std::string, ThriftEnum> enums;
  std::unordered_map<std::string, ThriftService> services;
  // In declaration order, included files' first. Text parsing drops
  // constants, so only the file loader fills this.
  std::vector<ThriftConstant> constants;
};

// A type as the IDL spells it, for messages: "list<i32>", "map<string, Money>";
// `byte_name` spells the 8-bit integer ("i8", or the older "byte").
std::string idl_spelling(const ThriftType& type, std::string_view byte_name = "i8");

}  // namespace korvane::parser::ast
