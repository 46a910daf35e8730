// The result of a typed read: a value already checked against its
// descriptor (widths, presence, defaults, variants). Records hold one slot per
// key in declaration order (`Absent` for an optional key left out); maps are
// ordered by key with the later of two equal keys kept; string sets are
// ordered and unique; a variant holds its index and, when it has data, its
// payload as the only item.
//
// A list read through a packed descriptor (`TypeDesc::packed_list_of`) whose
// elements are all alternatives of an untagged enumeration holding a number
// or a boolean is kept as `Packed`: for each element one word of payload bits
// and one tag byte (alternative and payload kind) instead of a Value and its
// payload each, so a literal of millions of numbers costs about its element
// size. `list_size` and `list_item` read either form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metadata {

enum class ValueKind : std::uint8_t { Absent, Bool, UInt, SInt, Float, String, List, Map, Record, Variant, Packed };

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
  std::string s;                  // String; Packed: each element's tag (`packed_tag`)
  std::vector<Value> items;       // List, Map values, Record slots, Variant payload
  std::vector<std::string> keys;  // Map keys, parallel to items
  std::vector<std::uint64_t> words;  // Packed: each element's payload bits (b, u, i or f)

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

  // What a Packed list keeps of an element: the payload bits of a scalar of
  // kind Bool, UInt, SInt or Float, and a tag of the alternative (below 16)
  // and that kind.
  static std::uint64_t word_of(const Value& scalar) {
    if (scalar.kind == ValueKind::Bool) return scalar.b ? 1 : 0;
    return scalar.u;  // the union's bits, whichever member holds them
  }
  static char packed_tag(std::uint32_t alternative, ValueKind payload) {
    return static_cast<char>(alternative << 4 | static_cast<std::uint32_t>(payload));
  }
  // Element `k` of a Packed list into `out`, a variant with one payload item
  // (reused, so a long list is read without an allocation per element).
  void packed_item_into(std::size_t k, Value& out) const {
    const auto tag = static_cast<std::uint8_t>(s[k]);
    out.variant = tag >> 4;
    Value& payload = out.items[0];
    payload.kind = static_cast<ValueKind>(tag & 15);
    if (payload.kind == ValueKind::Bool) payload.b = words[k] != 0;
    else payload.u = words[k];
  }

  bool absent() const { return kind == ValueKind::Absent; }
  const Value& field(std::size_t k) const { return items[k]; }
  // Elements of a List or Packed list.
  std::size_t list_size() const { return kind == ValueKind::Packed ? words.size() : items.size(); }
  // Element `k` of a List or Packed list (a Packed one rebuilt as its variant).
  Value list_item(std::size_t k) const {
    if (kind != ValueKind::Packed) return items[k];
    Value x = unit_variant(0);
    x.items.emplace_back();
    packed_item_into(k, x);
    return x;
  }
  // Map lookup by key; nullptr when missing.
  const Value* find(std::string_view key) const;
};

// Two read values equal in full (every slot, key and variant); NaN equals NaN.
bool values_identical(const Value& a, const Value& b);

}  // namespace corvane::metadata
