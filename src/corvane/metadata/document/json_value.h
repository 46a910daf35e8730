// The in-memory JSON value that documents built in memory are made of (an
// imported configuration, a written workflow): null, boolean, number, string,
// array or object. A number keeps its kind: unsigned for every integer of 0 or
// more, signed only for negative integers, 64-bit float otherwise. An object
// keeps its keys in first-insertion order, each once; inserting a key that is
// present replaces its value in place.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metadata {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, SInt, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() : u_(0) {}
  JsonValue(std::nullptr_t) : u_(0) {}
  JsonValue(bool v) : kind_(Kind::Bool), b_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  JsonValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        kind_ = Kind::SInt;
        i_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    kind_ = Kind::UInt;
    u_ = static_cast<std::uint64_t>(v);
  }
  JsonValue(double v) : kind_(Kind::Float), f_(v) {}
  JsonValue(float v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  JsonValue(std::string v) : kind_(Kind::String), u_(0), s_(std::move(v)) {}
  JsonValue(std::string_view v) : JsonValue(std::string(v)) {}
  JsonValue(const char* v) : JsonValue(std::string(v)) {}
  // A list of pairs whose first item is a string is an object (later keys
  // replace earlier ones); any other list is an array.
  JsonValue(std::initializer_list<JsonValue> items);
  template <class T>
  JsonValue(const std::vector<T>& items) : kind_(Kind::Array), u_(0) {
    elements_.reserve(items.size());
    for (const T& x : items) elements_.emplace_back(x);
  }

  static JsonValue array(std::initializer_list<JsonValue> items = {});
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }

  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_sint() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }

  // Elements of an array, members of an object (in insertion order).
  const std::vector<JsonValue>& elements() const { return elements_; }
  std::vector<JsonValue>& elements() { return elements_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // Elements of an array or members of an object; 0 for any other kind.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Appends to an array; a null value becomes an empty array first.
  void push_back(JsonValue v);
  // Inserts into an object (a null value becomes an empty object first): a
  // new key goes after every present one; a present key keeps its place and
  // its old value is handed back.
  std::optional<JsonValue> insert(std::string key, JsonValue v);
  // The value under `key`, inserted as null when missing (a null value
  // becomes an empty object first).
  JsonValue& operator[](std::string_view key);
  // The value under `key` of an object; nullptr when missing or not an object.
  const JsonValue* find(std::string_view key) const;

  // Equal kinds and equal contents; objects compare their members in order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::Null;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
  };
  std::string s_;
  std::vector<JsonValue> elements_;
  std::vector<Member> members_;
};

// Compact JSON text: no white space; strings with the standard escapes
// (\" \\ \b \f \n \r \t, other control characters as \u00XX, everything else
// as is); integers in decimal; floats in their shortest round-trip form with
// a decimal point or an exponent (1.0, 0.1, 1e20, 1.5e-7); a float that is
// not finite as null.
std::string to_json_text(const JsonValue& value);

}  // namespace corvane::metadata
