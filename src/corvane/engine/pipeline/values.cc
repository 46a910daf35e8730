/*
 * Checks, builds and combines the named tensors that a workflow turn passes between its steps,
 * with schema contracts giving the expected dtype, shape and batch layout. Checking a value binds
 * the symbols of its contract in a shared symbol table, and resolving a declared shape reads them
 * back, so the values that bind a symbol must be checked first. Literals are encoded element by
 * element into host bytes, while controls and predicates are looked up by name in the value table.
 * For loop state, one function judges whether the next value may follow the current one and
 * another merges the two when only some rows are active. Failures come back as boxed errors, and
 * the byte-level routines assume dense row-major data.
 */
#include "corvane/engine/pipeline/values.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/controls.h"
#include "corvane/decode/failure_texts.h"
#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "support/debug_fmt.h"
#include "support/half.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {


struct DtypeName {
  std::string_view name;
  ElementType type;
};
// Several spellings share one element type, and lookup is by exact, case-sensitive match. A
// spelling added here passes the dtype check of values, but literals of that dtype also need a
// branch in encode_literal_scalar, which compares the names itself.
constexpr DtypeName kDtypes[] = {
    {"fp32", ElementType::Float32},       {"float32", ElementType::Float32},     {"fp16", ElementType::Float16},
    {"float16", ElementType::Float16},    {"bf16", ElementType::BFloat16},       {"bfloat16", ElementType::BFloat16},
    {"fp8_e4m3", ElementType::Float8E4M3}, {"fp8_e4m3fn", ElementType::Float8E4M3},
    {"float8_e4m3", ElementType::Float8E4M3}, {"float8_e4m3fn", ElementType::Float8E4M3},
    {"fp8_e5m2", ElementType::Float8E5M2}, {"float8_e5m2", ElementType::Float8E5M2}, {"int8", ElementType::Int8},
    {"int16", ElementType::Int16},        {"int32", ElementType::Int32},         {"int64", ElementType::Int64},
    {"uint8", ElementType::Uint8},        {"uint16", ElementType::Uint16},       {"uint32", ElementType::Uint32},
    {"uint64", ElementType::Uint64},      {"bool", ElementType::Bool},
};

// Renders a contract shape for error texts: a fixed 4 followed by an unconstrained axis reads
// [Fixed(4), Any].
std::string shape_text(const Value& shape) {
  std::string out = "[";
  for (size_t k = 0; k < shape.items.size(); ++k) {
    const Value& d = shape.items[k];
    out += k ? ", " : "";
    if (d.variant == sc::kDimFixed) out += fmt::format("Fixed({})", d.items[0].i);
    else if (d.variant == sc::kDimSymbol) out += "Symbol(" + support::debug_str(d.items[0].s) + ")";
    else out += "Any";
  }
  return out + "]";
}

// (axis, factor) of a request-row layout, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> request_axis(const Value& contract) {
  // An aligned layout is reported with factor 1, so callers can treat both layouts alike. With
  // factor 4, eight rows on the axis belong to two requests. The factor is passed on as declared,
  // so callers must refuse zero before dividing by it.
  const Value& layout = contract.field(sc::kContractBatchLayout);
  if (layout.kind != ValueKind::Variant) return std::nullopt;
  if (layout.variant == sc::kLayoutRequestAligned) return std::pair{layout.items[0].field(0).u, uint64_t{1}};
  if (layout.variant == sc::kLayoutRequestExpanded)
    return std::pair{layout.items[0].field(0).u, layout.items[0].field(1).u};
  return std::nullopt;
}

Boxed<std::vector<uint8_t>> host_bytes(const OrtTensor& t) {
  auto b = t.to_raw_bytes();
  if (!b) return backend_error(b.error());
  return std::move(*b);
}

Boxed<OrtTensor> from_bytes(std::vector<uint8_t> bytes, Shape shape, ElementType type) {
  auto t = OrtTensor::from_raw_bytes(std::move(bytes), std::move(shape), type);
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

const OrtTensor* find(const Values& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

template <typename T>
std::vector<uint8_t> bytes_of(T v) {
  // Copies the value in the host's own byte order, the order in which raw tensor bytes are held in
  // memory.
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Product of the extents; nothing when negative or overflowing.
std::optional<uint64_t> element_count(const Shape& shape) {
  // Starting at 1 makes a rank-zero shape count as one element. Overflow is judged axis by axis,
  // so {2^40, 2^40, 0} yields nothing although its last extent is zero.
  uint64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<ElementType> workflow_dtype(std::string_view declared) {
  for (const auto& d : kDtypes)
    if (d.name == declared) return d.type;
  return std::nullopt;
}

// Compares dtype, then rank, then each axis in order. The first value to use a symbol binds it and
// later ones must agree, so the order in which values are checked decides which of them gets
// reported. Symbols bound before a failing axis stay in the table.
BoxedStatus check_workflow_value(const std::string& name, const OrtTensor& value, const Value& contract,
                                 SymbolTable& symbols, const DynamicSymbols& dynamic) {
  const std::string& dtype = contract.field(sc::kContractDtype).s;
  const auto type = workflow_dtype(dtype);
  if (!type) return decode::boxed(fmt::format("workflow value '{}' uses unsupported dtype '{}'", name, dtype));
  if (*type != value.element_type())
    return decode::boxed(fmt::format("workflow value '{}' has dtype {}, expected {}", name,
                            ort::element_type_name(value.element_type()), dtype));
  const Value& shape = contract.field(sc::kContractShape);
  const Shape& dims = value.shape();
  if (dims.size() != shape.items.size())
    return decode::boxed(fmt::format("workflow value '{}' has rank {}, but required shape {} has rank {}", name, dims.size(),
                            shape_text(shape), shape.items.size()));
  const auto request = request_axis(contract);
  for (size_t i = 0; i < dims.size(); ++i) {
    const int64_t e = dims[i];
    // The extent a symbol stands for, which on the request axis is counted in requests: extent 8
    // with factor 4 binds the symbol to 2. Fixed dimensions are still compared with the undivided
    // extent.
    int64_t m = e;
    if (request && request->first == i) {
      const uint64_t factor = request->second;
      // Both tests must come before the remainder below: the first keeps the cast to int64 exact,
      // the second avoids a division by zero.
      if (factor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return decode::boxed(fmt::format("workflow value '{}' request expansion factor {} exceeds i64", name, factor));
      if (factor == 0) return decode::boxed(fmt::format("workflow value '{}' has a zero request expansion factor", name));
      if (e % static_cast<int64_t>(factor) != 0)
        return decode::boxed(fmt::format("workflow value '{}' axis {} is {}, which is not divisible by its request expansion "
                                "factor {}",
                                name, i, e, factor));
      m = e / static_cast<int64_t>(factor);
    }
    const Value& d = shape.items[i];
    if (d.variant == sc::kDimFixed) {
      if (e != d.items[0].i) return decode::boxed(fmt::format("workflow value '{}' axis {} is {}, expected {}", name, i, e, d.items[0].i));
    } else if (d.variant == sc::kDimSymbol) {
      const std::string& s = d.items[0].s;
      // A dynamic symbol is neither bound nor compared, so its extent may differ from one value to
      // the next.
      if (dynamic.contains(s)) continue;
      auto bound = symbols.find(s);
      if (bound == symbols.end()) {
        symbols.emplace(s, m);
      } else if (bound->second != m) {
        return decode::boxed(fmt::format("workflow value '{}' axis {} binds symbol '{}' to {}, but it was already {}", name, i,
                                s, m, bound->second));
      }
    }
  }
  return {};
}

// Turns a contract's shape into extents for allocation. With a symbol already bound to 2, a shape
// of that symbol and a fixed 4 becomes {2, 4}. An unbound symbol or an Any axis is an error,
// because neither gives a size to allocate.
Boxed<Shape> resolve_declared_shape(const Value& contract, const SymbolTable& symbols) {
  Shape out;
  for (const Value& d : contract.field(sc::kContractShape).items) {
    if (d.variant == sc::kDimFixed) {
      out.push_back(d.items[0].i);
    } else if (d.variant == sc::kDimSymbol) {
      auto it = symbols.find(d.items[0].s);
      if (it == symbols.end())
        return decode::boxed(fmt::format("workflow adapter output requires unresolved dimension '{}' for allocation", d.items[0].s));
      out.push_back(it->second);
    } else {
      return decode::boxed(
          "workflow adapter output shape contains Any, whose extent is unconstrained; bind a concrete input-derived "
          "symbol or fixed extent before allocation");
    }
  }
  return out;
}

// ---- literals ----

Boxed<EncodedElement> encode_literal_scalar(const Value& scalar, std::string_view d) {
  // The kind of scalar must match the family of the dtype, and nothing is converted between
  // families: an integer literal 1 is refused for fp32, and a bool literal for int8.
  switch (scalar.variant) {
    case sc::kScalarText: return decode::boxed("string literal workflow inputs require an adapter binding");
    case sc::kScalarBool:
      if (d != "bool") return decode::boxed(fmt::format("workflow literal is incompatible with declared dtype '{}'", d));
      return EncodedElement{{static_cast<uint8_t>(scalar.items[0].b ? 1 : 0)}, ElementType::Bool};
    case sc::kScalarFloat: {
      const double v = scalar.items[0].f;
      // A finite number past the element type's range would turn into an
      // infinity that no validation sees.
      if (d == "fp32" || d == "float32") {
        // Only finite numbers are held to the range, so an infinity or NaN given as such is
        // encoded unchanged.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
          return decode::boxed(fmt::format("floating-point literal {} exceeds the range of dtype '{}'", v, d));
        return EncodedElement{bytes_of(static_cast<float>(v)), ElementType::Float32};
      }
      if (d == "fp16" || d == "float16") return EncodedElement{bytes_of(support::f64_to_f16_bits(v)), ElementType::Float16};
      if (d == "bf16" || d == "bfloat16") {
        // Only the upper 32 bits of the double take part in rounding.
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        // NaN is left out because its payload may sit wholly in the lower 32 bits. Clearing them
        // would then leave an all-zero mantissa, which is the pattern of an infinity.
        if (!std::isnan(v)) bits &= ~uint64_t{0xffffffff};
        double upper = 0;
        std::memcpy(&upper, &bits, sizeof upper);
        return EncodedElement{bytes_of(support::f64_to_bf16_bits(upper)), ElementType::BFloat16};
      }
      return decode::boxed(fmt::format("floating-point workflow literal is incompatible with declared dtype '{}'", d));
    }
    default: {
      const int64_t v = scalar.items[0].kind == ValueKind::UInt ? static_cast<int64_t>(scalar.items[0].u) : scalar.items[0].i;
      // The sample argument serves only for its type, which sets how many bytes are stored. The
      // range test comes before the narrowing cast, so 300 for uint8 is an error and does not
      // become 44.
      auto ranged = [&](int64_t lo, int64_t hi, const char* text, auto sample, ElementType t) -> Boxed<EncodedElement> {
        if (v < lo || v > hi) return decode::boxed(text);
        return EncodedElement{bytes_of(static_cast<decltype(sample)>(v)), t};
      };
      if (d == "int8") return ranged(INT8_MIN, INT8_MAX, "integer literal exceeds int8", int8_t{}, ElementType::Int8);
      if (d == "int16") return ranged(INT16_MIN, INT16_MAX, "integer literal exceeds int16", int16_t{}, ElementType::Int16);
      if (d == "int32") return ranged(INT32_MIN, INT32_MAX, "integer literal exceeds int32", int32_t{}, ElementType::Int32);
      if (d == "int64") return EncodedElement{bytes_of(v), ElementType::Int64};
      if (d == "uint8") return ranged(0, UINT8_MAX, "integer literal exceeds uint8", uint8_t{}, ElementType::Uint8);
      if (d == "uint16") return ranged(0, UINT16_MAX, "integer literal exceeds uint16", uint16_t{}, ElementType::Uint16);
      if (d == "uint32") return ranged(0, UINT32_MAX, "integer literal exceeds uint32", uint32_t{}, ElementType::Uint32);
      if (d == "uint64") {
        if (v < 0) return decode::boxed("integer literal is negative");
        return EncodedElement{bytes_of(static_cast<uint64_t>(v)), ElementType::Uint64};
      }
      return decode::boxed(fmt::format("integer workflow literal is incompatible with declared dtype '{}'", d));
    }
  }
}

namespace {

// A literal's refusal with the workflow input it belongs to after the text.
tl::unexpected<decode::BoxedError> of_input(const decode::BoxedError& e, std::string_view input) {
  // An empty input name means the caller has no input to blame, and the error passes through as it
  // is. Otherwise the error is rendered to text and boxed anew with the name appended.
  if (input.empty()) return tl::unexpected(e);
  return decode::boxed(fmt::format("{} (workflow input '{}')", e.render(), input));
}

// A list must supply exactly as many elements as the shape holds, while a single scalar is
// repeated to fill it: an int64 scalar over {2, 3} gives six copies, 48 bytes. Errors carry no
// input name here; the public wrappers add it.
Boxed<OrtTensor> literal_tensor(const Value& literal, std::string_view declared, const Shape& shape) {
  const auto n = element_count(shape);
  if (!n) return decode::boxed(fmt::format(failure_text::kTensorShapeTooLarge, ort::render_shape(shape)));
  std::vector<uint8_t> bytes;
  std::optional<ElementType> type;
  if (literal.variant == sc::kLiteralList) {
    const Value& list = literal.items[0];
    const size_t count = list.list_size();
    // The count is compared before emptiness is tested, so an empty list gets the second message
    // only when the shape itself holds no elements. Either way a list never produces an empty
    // tensor.
    if (count != *n)
      return decode::boxed(fmt::format("workflow literal declares {} elements but its contract holds {}", count, *n));
    if (count == 0) return decode::boxed("workflow literal element list must not be empty");
    // A packed list reuses one scalar for every element rather than
    // rebuilding each.
    Value scalar = list.list_item(0);
    for (size_t k = 0; k < count; ++k) {
      if (list.kind == ValueKind::Packed) list.packed_item_into(k, scalar);
      auto e = encode_literal_scalar(list.kind == ValueKind::Packed ? scalar : list.items[k], declared);
      if (!e) return tl::unexpected(e.error());
      // The byte width of an element is known only once the first one has been encoded, so the
      // reservation waits until then.
      if (k == 0) bytes.reserve(e->bytes.size() * count);
      bytes.insert(bytes.end(), e->bytes.begin(), e->bytes.end());
      type = e->type;
    }
  } else {
    // Encoding once before the loop also sets the type when the shape has no elements, which lets
    // a scalar literal fill an empty tensor.
    auto e = encode_literal_scalar(literal.items[0], declared);
    if (!e) return tl::unexpected(e.error());
    type = e->type;
    for (uint64_t k = 0; k < *n; ++k) bytes.insert(bytes.end(), e->bytes.begin(), e->bytes.end());
  }
  // The type is set by now: an empty list has already returned, and the scalar branch assigns it
  // unconditionally.
  return from_bytes(std::move(bytes), shape, *type);
}

// Works out the shape a literal should take from its contract. If exactly one axis is not fixed, a
// list's length decides that axis: six elements against a symbol and a fixed 3 give {2, 3}, while
// seven leave a remainder and are refused.
Boxed<OrtTensor> contract_literal(const Value& literal, const Value& contract) {
  const Value& dims = contract.field(sc::kContractShape);
  uint64_t symbolic = 0, fixed = 1;
  for (const Value& d : dims.items) {
    // A negative fixed extent counts as zero, which makes the product zero and skips the division
    // by it further down.
    if (d.variant == sc::kDimFixed) fixed *= static_cast<uint64_t>(std::max<int64_t>(d.items[0].i, 0));
    else ++symbolic;
  }
  int64_t extent = 1;
  // In the other cases each axis that is not fixed gets extent 1, and literal_tensor settles
  // whether the count fits. With two symbolic axes the shape is {1, 1}, so a list of two elements
  // is refused there.
  if (symbolic == 1 && literal.variant == sc::kLiteralList && fixed > 0) {
    const uint64_t len = literal.items[0].list_size();
    if (len % fixed != 0)
      return decode::boxed(fmt::format("workflow literal lists {} elements, which does not divide evenly across the contract's "
                              "fixed axes ({} elements per symbolic step)",
                              len, fixed));
    extent = static_cast<int64_t>(len / fixed);
  }
  Shape shape;
  for (const Value& d : dims.items) shape.push_back(d.variant == sc::kDimFixed ? d.items[0].i : extent);
  return literal_tensor(literal, contract.field(sc::kContractDtype).s, shape);
}

}  // namespace

// For callers that already have concrete extents. The input name is used only to extend an error
// text and may be empty.
Boxed<OrtTensor> build_literal_tensor(const Value& literal, std::string_view declared, const Shape& shape,
                                      std::string_view input) {
  auto t = literal_tensor(literal, declared, shape);
  if (!t) return of_input(t.error(), input);
  return t;
}

// For callers that have only the contract, whose open axes are then inferred from the literal.
Boxed<OrtTensor> build_contract_literal(const Value& literal, const Value& contract, std::string_view input) {
  auto t = contract_literal(literal, contract);
  if (!t) return of_input(t.error(), input);
  return t;
}

// Builds each default only to learn whether it can be built and drops the tensor. It stops at the
// first failure in declaration order, and the error names the input.
BoxedStatus check_workflow_literals(const Value& workflow) {
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& d = inputs.items[k];
    const uint32_t source = d.field(sc::kInputSourceKey).variant;
    const Value& def = d.field(sc::kInputDefault);
    // Defaults of other sources are skipped, and so is an input without a default, whose field
    // does not hold a variant.
    if ((source != sc::kSourceApplication && source != sc::kSourceLiteral) || def.kind != ValueKind::Variant) continue;
    if (auto t = build_contract_literal(def, d.field(sc::kInputContract), inputs.keys[k]); !t)
      return tl::unexpected(t.error());
  }
  return {};
}

// ---- controls and predicates ----

Boxed<uint64_t> read_workflow_scalar(const Values& values, const std::string& name) {
  const OrtTensor* t = find(values, name);
  if (!t) return decode::boxed(fmt::format("workflow scalar value '{}' is unavailable", name));
  const auto n = element_count(t->shape());
  // Rank does not matter here, only the count: shapes {}, {1} and {1, 1} all qualify. A shape
  // whose count is negative or overflows is refused with the same message.
  if (!n || *n != 1) return decode::boxed(fmt::format("workflow scalar '{}' must contain exactly one value", name));
  auto bytes = host_bytes(*t);
  if (!bytes) return tl::unexpected(bytes.error());
  return decode::read_integer_control_element(name, t->element_type(), ort::element_type_size(t->element_type()),
                                              *bytes, 0);
}

// Unlike read_workflow_scalar this accepts several values, as in a per-row control, but no rank
// above one. It returns at least one value on success, and check_state_update relies on that when
// it indexes the result.
Boxed<std::vector<uint64_t>> read_integer_control(const Values& values, const std::string& name) {
  const OrtTensor* t = find(values, name);
  if (!t) return decode::boxed(fmt::format("workflow integer control '{}' is unavailable", name));
  if (t->shape().size() > 1) return decode::boxed(fmt::format("workflow integer control '{}' must be scalar or rank one", name));
  auto bytes = host_bytes(*t);
  if (!bytes) return tl::unexpected(bytes.error());
  const size_t size = ort::element_type_size(t->element_type());
  // The zero-size test must precede the remainder, which would otherwise divide by zero.
  if (bytes->empty() || size == 0 || bytes->size() % size != 0)
    return decode::boxed(fmt::format("workflow integer control '{}' must contain at least one value", name));
  return decode::read_integer_control(name, *t);
}

// Gives one flag per row, with a scalar predicate counting as a single row. Bool elements take one
// byte each, so the byte count is also the row count.
Boxed<std::vector<uint8_t>> read_predicate_rows(const Values& values, const std::string& name) {
  const OrtTensor* t = find(values, name);
  if (!t) return decode::boxed(fmt::format("workflow predicate value '{}' is unavailable", name));
  if (t->element_type() != ElementType::Bool) return decode::boxed(fmt::format("workflow predicate '{}' must have bool dtype", name));
  auto bytes = host_bytes(*t);
  if (!bytes) return tl::unexpected(bytes.error());
  if (bytes->empty() || t->shape().size() >= 2)
    return decode::boxed(fmt::format("workflow predicate '{}' must be a scalar or rank-one row tensor", name));
  std::vector<uint8_t> rows;
  rows.reserve(bytes->size());
  // Any nonzero byte becomes 1, so the flags are exactly 0 or 1.
  for (uint8_t b : *bytes) rows.push_back(b != 0);
  return rows;
}

// Reports every row as active without reading the predicate's data, using only its shape: {3}
// gives three ones. Dtype, rank and emptiness follow the rules of read_predicate_rows, so the two
// agree on the number of rows.
Boxed<std::vector<uint8_t>> predicate_all_rows(const Values& values, const std::string& name) {
  const OrtTensor* t = find(values, name);
  if (!t) return decode::boxed(fmt::format("workflow predicate value '{}' is unavailable", name));
  if (t->element_type() != ElementType::Bool) return decode::boxed(fmt::format("workflow predicate '{}' must have bool dtype", name));
  if (t->shape().size() >= 2)
    return decode::boxed(fmt::format("workflow predicate '{}' must be a scalar or rank-one row tensor", name));
  int64_t rows = t->shape().empty() ? 1 : t->shape()[0];
  if (rows < 0) return decode::boxed(fmt::format("workflow predicate '{}' has a negative row count", name));
  if (rows == 0) return decode::boxed(fmt::format("workflow predicate '{}' must not be empty", name));
  return std::vector<uint8_t>(static_cast<size_t>(rows), 1);
}

// Produces the text by which a branch case is chosen. A bool gives true or false and an integer
// its decimal form, so 2 selects the case "2". Exactly one value is required, whatever the rank.
Boxed<std::string> branch_case_key(const Values& values, const std::string& name) {
  const OrtTensor* t = find(values, name);
  if (!t) return decode::boxed(fmt::format("workflow branch value '{}' is unavailable", name));
  if (t->element_type() == ElementType::Bool) {
    auto bytes = host_bytes(*t);
    if (!bytes) return tl::unexpected(bytes.error());
    if (bytes->size() != 1) return decode::boxed(fmt::format("workflow bool predicate '{}' must contain exactly one value", name));
    return std::string((*bytes)[0] ? "true" : "false");
  }
  auto ids = t->to_vec_i64();
  if (!ids) return backend_error(ids.error());
  if (ids->size() != 1) return decode::boxed(fmt::format("workflow branch tensor '{}' must contain exactly one value", name));
  return std::to_string((*ids)[0]);
}

// Copies entry by entry, and the first failing copy abandons the partial table. The source table
// is not changed.
Boxed<Values> clone_value_table(const Values& values) {
  Values out;
  for (const auto& [name, v] : values) {
    auto c = decode::clone_ort_value(v);
    if (!c) return tl::unexpected(c.error());
    out.emplace(name, std::move(*c));
  }
  return out;
}

// ---- aliases, append and valid-length emits ----

Boxed<OrtTensor> retain_value_alias(Values& values, const std::string& name) {
  // Returns a second handle to a stored value and leaves the name in the table. A value that can
  // already be shared is shared in place; any other is moved out, wrapped in a view that takes
  // ownership, and put back. References to the old entry do not survive the second path.
  auto it = values.find(name);
  if (it != values.end()) {
    // The result has two layers: an empty outer one means the value is not shareable yet and must
    // be wrapped below, while an inner error means that sharing was tried and failed.
    if (auto shared = it->second.try_share()) {
      if (!*shared)
        return tl::unexpected(BoxedError::from(shared->error()).context(fmt::format("workflow value '{}' cannot retain its alias", name)));
      return std::move(**shared);
    }
  }
  if (it == values.end()) return decode::boxed(fmt::format("workflow value '{}' is unavailable", name));
  OrtTensor owned = std::move(it->second);
  values.erase(it);
  // The shape is copied first because the tensor is moved into the view in the same call that
  // needs the shape.
  Shape shape = owned.shape();
  auto view = OrtTensor::view(std::move(owned), shape);
  if (!view) return backend_error(view.error());
  auto alias = view->try_share();
  if (!alias) return decode::boxed("new workflow value alias must retain its shared owner");
  if (!*alias) return backend_error(alias->error());
  OrtTensor out = std::move(**alias);
  values.emplace(name, std::move(*view));
  return out;
}

// Joins two tensors along one axis by alternating blocks. For int64 {2, 2} and {2, 1} on axis 1
// there are two outer steps, each taking 16 bytes from the first and 8 from the second, so
// [[1,2],[3,4]] and [[5],[6]] become [[1,2,5],[3,4,6]].
Boxed<OrtTensor> append_along_axis(const OrtTensor& current, const OrtTensor& addition, uint64_t axis) {
  const Shape& a = current.shape();
  const Shape& b = addition.shape();
  if (current.element_type() != addition.element_type() || a.size() != b.size())
    return decode::boxed("workflow append emit requires matching dtype and rank");
  if (axis >= a.size()) return decode::boxed(fmt::format("workflow append emit axis {} exceeds rank {}", axis, a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    if (i != axis && a[i] != b[i]) return decode::boxed("workflow append emit requires equal non-appended dimensions");
  Shape out_shape = a;
  out_shape[axis] = a[axis] + b[axis];
  auto ab = host_bytes(current);
  if (!ab) return tl::unexpected(ab.error());
  auto bb = host_bytes(addition);
  if (!bb) return tl::unexpected(bb.error());
  // Inner counts the elements below one step of the axis and outer the number of separate runs
  // above it. Both stay 1 when no axes lie on that side.
  uint64_t inner = 1, outer = 1;
  for (size_t i = axis + 1; i < a.size(); ++i) inner *= static_cast<uint64_t>(a[i]);
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<uint64_t>(a[i]);
  const uint64_t s = ort::element_type_size(current.element_type());
  const uint64_t ca = static_cast<uint64_t>(a[axis]) * inner * s, cb = static_cast<uint64_t>(b[axis]) * inner * s;
  std::vector<uint8_t> bytes;
  bytes.reserve(ab->size() + bb->size());
  for (uint64_t o = 0; o < outer; ++o) {
    bytes.insert(bytes.end(), ab->begin() + static_cast<ptrdiff_t>(o * ca), ab->begin() + static_cast<ptrdiff_t>((o + 1) * ca));
    bytes.insert(bytes.end(), bb->begin() + static_cast<ptrdiff_t>(o * cb), bb->begin() + static_cast<ptrdiff_t>((o + 1) * cb));
  }
  return from_bytes(std::move(bytes), std::move(out_shape), current.element_type());
}

// Returns a copy of the contract in which one axis is fixed to the value's actual extent. For a
// value of shape {2, 7} and no given axis, the last dimension becomes Fixed(7) and the first keeps
// its declared rule, so a grown value can still be checked on its other axes.
Boxed<Value> relax_contract_axis(const Value& contract, const OrtTensor& value, std::optional<uint64_t> axis) {
  Value out = contract;
  Value& shape = out.items[sc::kContractShape];
  const uint64_t rank = shape.items.size();
  // Rank zero is handled apart because rank - 1 would wrap around. The resulting 0 is then refused
  // by the next test.
  const uint64_t a = axis ? *axis : (rank == 0 ? 0 : rank - 1);
  if (a >= rank || a >= value.shape().size())
    return decode::boxed(fmt::format("workflow prefix/append emit axis {} exceeds the value rank", a));
  Value fixed = Value::unit_variant(sc::kDimFixed);
  fixed.items.push_back(Value::sint(value.shape()[a]));
  shape.items[a] = std::move(fixed);
  return out;
}

// Keeps the first valid_length steps of an axis, by default the last one. With length 3,
// [[1,2,3,4],[5,6,7,8]] becomes [[1,2,3],[5,6,7]].
Boxed<OrtTensor> truncate_to_valid_length(const OrtTensor& value, uint64_t valid_length, std::optional<uint64_t> axis) {
  const Shape& shape = value.shape();
  if (shape.empty()) return decode::boxed("workflow emit valid_length requires a value with rank >= 1");
  const uint64_t a = axis ? *axis : shape.size() - 1;
  if (a >= shape.size()) return decode::boxed(fmt::format("workflow emit valid_length axis {} exceeds rank {}", a, shape.size()));
  if (shape[a] < 0) return decode::boxed("workflow emit has a negative growth axis");
  const auto e = static_cast<uint64_t>(shape[a]);
  // A length equal to the extent copies everything and zero leaves an empty axis. A larger one
  // would read past each run.
  if (valid_length > e) return decode::boxed(fmt::format("workflow emit valid_length {} exceeds growth-axis extent {}", valid_length, e));
  uint64_t inner = 1, outer = 1;
  for (size_t i = a + 1; i < shape.size(); ++i) {
    if (shape[i] < 0) return decode::boxed("workflow emit has a negative dimension");
    inner *= static_cast<uint64_t>(shape[i]);
  }
  for (size_t i = 0; i < a; ++i) {
    if (shape[i] < 0) return decode::boxed("workflow emit has a negative dimension");
    outer *= static_cast<uint64_t>(shape[i]);
  }
  auto bytes = host_bytes(value);
  if (!bytes) return tl::unexpected(bytes.error());
  const uint64_t s = ort::element_type_size(value.element_type());
  std::vector<uint8_t> out;
  out.reserve(outer * valid_length * inner * s);
  // The start advances by the full extent while the copy covers only the valid part, which skips
  // the tail of every run.
  for (uint64_t o = 0; o < outer; ++o) {
    const auto start = bytes->begin() + static_cast<ptrdiff_t>(o * e * inner * s);
    out.insert(out.end(), start, start + static_cast<ptrdiff_t>(valid_length * inner * s));
  }
  Shape out_shape = shape;
  out_shape[a] = static_cast<int64_t>(valid_length);
  return from_bytes(std::move(out), std::move(out_shape), value.element_type());
}

// ---- loop carries ----

BoxedStatus check_state_update(const std::string& name, const OrtTensor& current, const OrtTensor& next,
                               const Value& cell, const Values& values) {
  // Decides whether a loop state may move from current to next. Dtype and rank are fixed in every
  // case; the cell's recurrence then allows no shape change, any change under a limit on one axis,
  // or growth on one axis by a declared increment.
  const Shape& a = current.shape();
  const Shape& b = next.shape();
  if (current.element_type() != next.element_type() || a.size() != b.size())
    return decode::boxed(fmt::format("workflow state '{}' update must preserve dtype and rank", name));
  const Value& rec = cell.field(sc::kCellRecurrence);
  if (rec.variant == sc::kRecurrenceInvariant) {
    if (a != b)
      return decode::boxed(fmt::format("workflow state '{}' is invariant but changed shape from {} to {}", name,
                              ort::render_shape(a), ort::render_shape(b)));
    return {};
  }
  const Value& r = rec.items[0];
  // Field 0 is the axis in both remaining forms. Field 1 names the limit for a bounded cell but
  // the increment for a growing one, whose maximum is named by field 2.
  const uint64_t axis = r.field(0).u;
  const char* kind = rec.variant == sc::kRecurrenceBounded ? "bounded" : "growing";
  // An axis beyond the rank matches no index, so every axis is compared here. The separate rank
  // tests below must still run before that axis is used as an index.
  for (size_t i = 0; i < a.size(); ++i)
    if (i != axis && a[i] != b[i])
      return decode::boxed(fmt::format("workflow state '{}' changed non-{} axis {} from {} to {}", name, kind, i, a[i], b[i]));
  if (rec.variant == sc::kRecurrenceBounded) {
    auto limit = read_workflow_scalar(values, r.field(1).s);
    if (!limit) return tl::unexpected(limit.error());
    if (*limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return decode::boxed("workflow state bounded-axis limit exceeds i64");
    if (axis >= a.size()) return decode::boxed(fmt::format("workflow state '{}' bounded axis is outside its tensor rank", name));
    const auto lim = static_cast<int64_t>(*limit);
    // Both the old and the new extent must respect the limit, but the direction is free: under a
    // limit of 8, going from 5 to 8 or from 8 to 3 passes and from 5 to 9 does not.
    if (a[axis] > lim || b[axis] > lim)
      return decode::boxed(fmt::format("workflow state '{}' bounded axis {} changed from {} to {}, above maximum {}", name, axis,
                              a[axis], b[axis], lim));
    return {};
  }
  auto inc = read_integer_control(values, r.field(1).s);
  if (!inc) return tl::unexpected(inc.error());
  auto max = read_integer_control(values, r.field(2).s);
  if (!max) return tl::unexpected(max.error());
  if (axis >= a.size()) return decode::boxed(fmt::format("workflow state '{}' grows outside its tensor rank", name));
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // With one increment and one maximum the growth must be exact. From extent 5 with increment 1
  // and maximum 8 only 6 is accepted. The two range tests come first because both numbers are cast
  // to int64.
  if (inc->size() == 1 && max->size() == 1) {
    if ((*inc)[0] > kI64Max) return decode::boxed("workflow state growth exceeds i64");
    if ((*max)[0] > kI64Max) return decode::boxed("workflow state limit exceeds i64");
    int64_t expected = 0;
    if (__builtin_add_overflow(a[axis], static_cast<int64_t>((*inc)[0]), &expected))
      return decode::boxed(fmt::format(ft::kWorkflowStateShapeGrowthOverflowed, name));
    if (b[axis] == expected) {
      if (b[axis] > static_cast<int64_t>((*max)[0]))
        return decode::boxed(fmt::format("workflow state '{}' growing axis {} reached {}, above maximum {}", name, axis, b[axis],
                                (*max)[0]));
      return {};
    }
    return decode::boxed(fmt::format("workflow state '{}' growing axis {} changed from {} to {}, expected {}", name, axis,
                            a[axis], b[axis], expected));
  }
  // With per-row controls no single increment describes the shared storage, so the exact test
  // gives way to an upper bound. This is accepted only for cells that name a service group.
  if (cell.field(sc::kCellServiceGroup).kind != ValueKind::String)
    return decode::boxed(fmt::format("workflow state '{}' uses per-row growth without a KV service group", name));
  // A control of one value applies to all rows, so lengths 1 and 4 combine but 2 and 4 do not.
  if (inc->size() > 1 && max->size() > 1 && inc->size() != max->size())
    return decode::boxed(fmt::format("workflow state '{}' declares {} per-row growth increments but {} maxima; both controls "
                            "must hold one value or one value per row",
                            name, inc->size(), max->size()));
  const size_t rows = std::max(inc->size(), max->size());
  uint64_t largest = 0;
  for (size_t row = 0; row < rows; ++row) {
    // Here the increment itself is compared with the row's maximum. With increments 1 and 3 and a
    // single maximum of 8, both rows pass and the storage extent may be at most 8.
    const uint64_t i = (*inc)[inc->size() == 1 ? 0 : row];
    const uint64_t m = (*max)[max->size() == 1 ? 0 : row];
    if (i > m) return decode::boxed(fmt::format("workflow state '{}' row {} growth {} exceeds maximum {}", name, row, i, m));
    largest = std::max(largest, m);
  }
  if (b[axis] < 0 || static_cast<uint64_t>(b[axis]) > largest)
    return decode::boxed(fmt::format("workflow state '{}' dense storage extent {} exceeds maximum {}", name, b[axis], largest));
  return {};
}

// Computes how many elements one step along each axis skips, working from the last axis: {2, 3, 4}
// gives {12, 4, 1}.
Boxed<std::vector<uint64_t>> row_major_strides(const std::vector<uint64_t>& extents) {
  std::vector<uint64_t> strides(extents.size());
  uint64_t s = 1;
  for (size_t i = extents.size(); i-- > 0;) {
    strides[i] = s;
    // At axis 0 the product would be the total element count, which is not stored as a stride, so
    // overflow there does no harm.
    if (__builtin_mul_overflow(s, extents[i], &s) && i > 0) return decode::boxed("workflow carry stride overflowed");
  }
  return strides;
}

Boxed<OrtTensor> merge_mixed_active_carry(const OrtTensor& current, const OrtTensor& next,
                                          const std::vector<uint8_t>& rows, const Value& cell) {
  // Builds the next state when only some requests are active: it starts from the bytes of next and
  // writes the rows of inactive requests back from current. A mask of one row, or one with all
  // rows active, needs no merging and gives a copy of next.
  const bool all = std::all_of(rows.begin(), rows.end(), [](uint8_t r) { return r != 0; });
  if (rows.size() == 1 || all) return decode::clone_ort_value(next);
  if (current.element_type() != next.element_type())
    return decode::boxed(fmt::format("Condition failed: `current.dtype() == next.dtype()` ({} vs {})",
                            ort::element_type_name(current.element_type()), ort::element_type_name(next.element_type())));
  const Shape& a = current.shape();
  const Shape& b = next.shape();
  if (a.size() != b.size())
    return decode::boxed(fmt::format("Condition failed: `current.shape().len() == next.shape().len()` ({} vs {})", a.size(), b.size()));
  const auto request = request_axis(cell.field(sc::kCellContract));
  if (!request) return decode::boxed("mixed active row carry must be request-aligned");
  const auto [axis, f] = *request;
  if (axis >= a.size()) return decode::boxed("mixed active row carry batch axis exceeds tensor rank");
  if (a[axis] < 0) return decode::boxed("mixed active row carry has a negative batch extent");
  const auto e = static_cast<uint64_t>(a[axis]);
  if (f == 0) return decode::boxed("mixed active row carry has a zero request expansion factor");
  uint64_t expect = 0;
  // Requires the mask to cover the batch exactly: two requests with factor 4 need a batch of 8.
  // This also keeps the row index computed in the copy loop inside the mask.
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows.size()), f, &expect) || expect != e)
    return decode::boxed(fmt::format("loop active mask has {} requests with expansion {} for state batch {}", rows.size(), f, e));
  if (b[axis] != a[axis]) return decode::boxed("mixed active row carry changed its request-aligned axis");
  const Value& rec = cell.field(sc::kCellRecurrence);
  const bool grows = rec.variant == sc::kRecurrenceGrowing;
  const uint64_t growing_axis = grows ? rec.items[0].field(0).u : 0;
  // The two shapes may differ only on a growing cell's declared axis, and only by next being
  // larger, so each position in current also exists in next.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !(grows && growing_axis == i && b[i] > a[i]))
      return decode::boxed("mixed active rows require equal dense shapes or declared monotonic growth");
  std::vector<uint64_t> ea, eb;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] < 0 || b[i] < 0) return decode::boxed("mixed active row carry has a negative extent");
    ea.push_back(static_cast<uint64_t>(a[i]));
    eb.push_back(static_cast<uint64_t>(b[i]));
  }
  auto sa = row_major_strides(ea);
  if (!sa) return tl::unexpected(sa.error());
  auto sb = row_major_strides(eb);
  if (!sb) return tl::unexpected(sb.error());
  auto cur = host_bytes(current);
  if (!cur) return tl::unexpected(cur.error());
  auto out = host_bytes(next);
  if (!out) return tl::unexpected(out.error());
  const uint64_t s = ort::element_type_size(current.element_type());
  const uint64_t count = s ? cur->size() / s : 0;
  for (uint64_t k = 0; k < count; ++k) {
    // Finds the request that owns element k. For shape {4, 3} with batch axis 0 and factor 2,
    // element 7 lies in batch row 7 / 3 = 2, which belongs to request 2 / 2 = 1.
    const uint64_t row = ((k / (*sa)[axis]) % e) / f;
    if (rows[row]) continue;
    // Splits k into indices with the strides of current and rebuilds the offset with those of
    // next, since growth shifts the elements. From {2, 2} to {2, 3}, element 3 has indices (1, 1)
    // and lands at 1 * 3 + 1 = 4. Positions that growth added keep what next holds.
    uint64_t rem = k, d = 0;
    for (size_t i = 0; i < ea.size(); ++i) {
      const uint64_t idx = rem / (*sa)[i];
      rem %= (*sa)[i];
      uint64_t term = 0;
      if (__builtin_mul_overflow(idx, (*sb)[i], &term) || __builtin_add_overflow(d, term, &d))
        return decode::boxed("workflow carry index overflowed");
    }
    uint64_t src = 0, dst = 0;
    if (__builtin_mul_overflow(k, s, &src) || __builtin_mul_overflow(d, s, &dst))
      return decode::boxed("workflow carry byte offset overflowed");
    if (dst + s > out->size() || src + s > cur->size()) return decode::boxed("workflow carry byte range overflowed");
    std::memcpy(out->data() + dst, cur->data() + src, s);
  }
  return from_bytes(std::move(*out), b, next.element_type());
}

// Makes the loop counter available as a tensor of the contract's shape. Rank zero gives a scalar,
// and rank one repeats the same index: iteration 5 with extent 3 gives {5, 5, 5}.
Boxed<OrtTensor> loop_iteration_value(uint64_t index, const Value& contract, const SymbolTable& symbols) {
  const std::string& dtype = contract.field(sc::kContractDtype).s;
  if (dtype != "int64") return decode::boxed(fmt::format("workflow loop iteration requires dtype int64, got '{}'", dtype));
  if (index > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return decode::boxed("workflow loop iteration exceeds int64");
  const auto v = static_cast<int64_t>(index);
  const size_t rank = contract.field(sc::kContractShape).items.size();
  if (rank == 0) {
    auto t = OrtTensor::from_vec_i64({v}, {});
    if (!t) return backend_error(t.error());
    return std::move(*t);
  }
  if (rank != 1) return decode::boxed(fmt::format("workflow loop iteration requires rank 0 or rank 1, got rank {}", rank));
  // A symbolic extent must already be bound in the table, otherwise this fails, as does an Any
  // axis.
  auto shape = resolve_declared_shape(contract, symbols);
  if (!shape) return tl::unexpected(shape.error());
  if ((*shape)[0] < 0) return decode::boxed("workflow loop iteration has a negative extent");
  auto t = OrtTensor::from_vec_i64(std::vector<int64_t>(static_cast<size_t>((*shape)[0]), v), *shape);
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

// Flattens the tensor to ids whatever its rank. One id outside the range fails the whole read:
// 4294967295 is still accepted, -1 is not. An empty tensor gives an empty list.
Boxed<std::vector<uint32_t>> read_token_ids(const OrtTensor& value) {
  auto ids = value.to_vec_i64();
  if (!ids) return backend_error(ids.error());
  std::vector<uint32_t> out;
  out.reserve(ids->size());
  for (int64_t id : *ids) {
    if (id < 0 || id > static_cast<int64_t>(UINT32_MAX)) return decode::boxed("the workflow emitted a token outside uint32");
    out.push_back(static_cast<uint32_t>(id));
  }
  return out;
}

}  // namespace corvane::engine::pipeline
