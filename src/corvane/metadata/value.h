// The result of a typed read: a value already checked against its
// descriptor (widths, presence, defaults, variants). Records hold one slot per
// key in declaration order (`Absent` for an optional key left out); maps are
// ordered by key with the later of two equal keys kept; string sets are
// ordered and unique; a variant holds its index and, when it has data, its
// payload as the only item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metadata {

enum class ValueKind : std::uint8_t { Absent, Bool, UInt, SInt, Float, String, List, Map, Record, Variant };

class Value {
 public:
  ValueKind kind = ValueKind::Absent;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::uint32_t variant;
  };
  std::string s;                  // String
  std::vector<Value> items;       // List, Map values, Record slots, Variant payload
  std::vector<std::string> keys;  // Map keys, parallel to items

  Value() : u(0) {}
  static Value boolean(bool v) { Value x; x.kind = ValueKind::Bool; x.b = v; return x; }
  static Value uint(std::uint64_t v) { Value x; x.kind = ValueKind::UInt; x.u = v; return x; }
  static Value sint(std::int64_t v) { Value x; x.kind = ValueKind::SInt; x.i = v; return x; }
  static Value real(double v) { Value x; x.kind = ValueKind::Float; x.f = v; return x; }
  static Value string(std::string v) { Value x; x.kind = ValueKind::String; x.s = std::move(v); return x; }
  static Value list(std::vector<Value> v = {}) { Value x; x.kind = ValueKind::List; x.items = std::move(v); return x; }
  static Value map() { Value x; x.kind = ValueKind::Map; return x; }
  static Value record(std::size_t n) { Value x; x.kind = ValueKind::Record; x.items.resize(n); return x; }
  static Value unit_variant(std::uint32_t index) { Value x; x.kind = ValueKind::Variant; x.variant = index; return x; }

  bool absent() const { return kind == ValueKind::Absent; }
  const Value& field(std::size_t k) const { return items[k]; }
  // Map lookup by key; nullptr when missing.
  const Value* find(std::string_view key) const;
};

}  // namespace corvane::metadata
