/*
 * Builds, edits, compares and prints JSON values held as a tagged tree, where kind_ decides which
 * union member, string or vector is meaningful. Objects are plain vectors of pairs, so a key
 * lookup is a linear scan, and insert and operator[] keep keys unique by scanning before they
 * append. A null value takes on its container kind at the first write. to_json_text walks the tree
 * recursively, appending to a single string.
 */
#include "corvane/metadata/document/json_value.h"

#include <fmt/format.h>

#include <cmath>

#include "corvane/metadata/document/messages.h"

namespace corvane::metadata {

// Inner braces have already been built as values of their own, so a pair shows up here as a
// two-element array led by a string. One item of another shape is enough to make the whole list an
// array.
JsonValue::JsonValue(std::initializer_list<JsonValue> items) : u_(0) {
  // An empty list has no item to fail the test below, so it is ruled out here and becomes an
  // array.
  bool pairs = items.size() > 0;
  for (const JsonValue& x : items)
    if (x.kind_ != Kind::Array || x.elements_.size() != 2 || x.elements_[0].kind_ != Kind::String) pairs = false;
  if (pairs) {
    kind_ = Kind::Object;
    members_.reserve(items.size());
    // Going through insert collapses repeated keys, which makes the reserved size an upper bound.
    for (const JsonValue& x : items) insert(x.elements_[0].s_, x.elements_[1]);
  } else {
    kind_ = Kind::Array;
    elements_.assign(items.begin(), items.end());
  }
}

// Skips the pair test of the list constructor, so a list made up of string-led pairs still becomes
// an array.
JsonValue JsonValue::array(std::initializer_list<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.elements_.assign(items.begin(), items.end());
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

std::size_t JsonValue::size() const {
  if (kind_ == Kind::Array) return elements_.size();
  if (kind_ == Kind::Object) return members_.size();
  return 0;
}

void JsonValue::push_back(JsonValue v) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  elements_.push_back(std::move(v));
}

std::optional<JsonValue> JsonValue::insert(std::string key, JsonValue v) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  for (Member& m : members_)
    if (m.first == key) return std::exchange(m.second, std::move(v));
  members_.emplace_back(std::move(key), std::move(v));
  return std::nullopt;
}

// The reference points into members_, so adding another key later can reallocate the vector and
// leave it dangling.
JsonValue& JsonValue::operator[](std::string_view key) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  for (Member& m : members_)
    if (m.first == key) return m.second;
  members_.emplace_back(std::string(key), JsonValue());
  return members_.back().second;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Kinds are compared before contents, so 3 and 3.0 differ. Floats use plain ==: NaN is unequal
// even to itself, while -0.0 equals 0.0.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.b_ == b.b_;
    case JsonValue::Kind::UInt: return a.u_ == b.u_;
    case JsonValue::Kind::SInt: return a.i_ == b.i_;
    case JsonValue::Kind::Float: return a.f_ == b.f_;
    case JsonValue::Kind::String: return a.s_ == b.s_;
    case JsonValue::Kind::Array: return a.elements_ == b.elements_;
    case JsonValue::Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

namespace {

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass
        // this test and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
}

void write(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::UInt: fmt::format_to(std::back_inserter(out), "{}", v.as_uint()); return;
    case JsonValue::Kind::SInt: fmt::format_to(std::back_inserter(out), "{}", v.as_sint()); return;
    case JsonValue::Kind::Float:
      // float_shortest would spell these values NaN or inf, which JSON has no syntax for.
      out += std::isfinite(v.as_float()) ? float_shortest(v.as_float()) : std::string("null");
      return;
    case JsonValue::Kind::String: write_string(v.as_string(), out); return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& x : v.elements()) {
        if (!first) out += ',';
        first = false;
        write(x, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.members()) {
        if (!first) out += ',';
        first = false;
        write_string(k, out);
        out += ':';
        write(x, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace corvane::metadata
