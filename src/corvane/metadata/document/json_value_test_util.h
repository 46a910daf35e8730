// Test documents written as JSON text, parsed into in-memory values.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "corvane/metadata/document/json_value.h"

namespace corvane::metadata::json_test {

// Recurses through the parsed tree. The ordered flavour of the parser's type keeps keys in text
// order, and that order becomes the insertion order of the resulting object.
inline JsonValue to_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::boolean: return JsonValue(j.get<bool>());
    case T::number_unsigned: return JsonValue(j.get<std::uint64_t>());
    // A value of 0 or more stored as signed still ends up as UInt, because the JsonValue
    // constructor picks the kind by sign.
    case T::number_integer: return JsonValue(j.get<std::int64_t>());
    case T::number_float: return JsonValue(j.get<double>());
    case T::string: return JsonValue(j.get<std::string>());
    case T::array: {
      JsonValue out = JsonValue::array();
      for (const auto& e : j) out.push_back(to_value(e));
      return out;
    }
    case T::object: {
      JsonValue out = JsonValue::object();
      for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key(), to_value(it.value()));
      return out;
    }
    // Takes null, and also the parser's binary and discarded types, which have no counterpart
    // here.
    default: return JsonValue();
  }
}

// The same value as a text-parser value, for tests that inspect it by path.
inline nlohmann::ordered_json to_nlohmann(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::UInt: return v.as_uint();
    case K::SInt: return v.as_sint();
    case K::Float: return v.as_float();
    case K::String: return v.as_string();
    case K::Array: {
      // Starting from an explicit array keeps an empty one as [] where a default-constructed value
      // would stay null; the object case does the same for {}.
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const JsonValue& e : v.elements()) out.push_back(to_nlohmann(e));
      return out;
    }
    case K::Object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.members()) out[k] = to_nlohmann(e);
      return out;
    }
  }
  return nullptr;
}

// Malformed text makes the parser throw under its default settings, so a bad literal stops the
// test at this call.
inline JsonValue parse_value(std::string_view text) { return to_value(nlohmann::ordered_json::parse(text)); }

}  // namespace corvane::metadata::json_test
