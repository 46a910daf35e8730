// Small checks on the contract of a value that drives control flow or flows
// into a place with its own contract.
#include <fmt/format.h>

#include <string_view>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Folds three short spellings into their long forms so that fp32 and float32 compare equal. Other
// names come back unchanged, so fp8_e4m3 and float8_e4m3 still count as different.
std::string_view aliased_dtype(std::string_view d) {
  if (d == "fp32") return "float32";
  if (d == "fp16") return "float16";
  if (d == "bf16") return "bfloat16";
  return d;
}

const std::string& dtype_of(const Value& c) { return c.field(kContractDtype).s; }
const Value& shape_of(const Value& c) { return c.field(kContractShape); }

bool fixed(const Value& dim) { return dim.variant == kDimFixed; }
// Meaningful only for a fixed dimension; callers test fixed() first.
std::int64_t size_of(const Value& dim) { return dim.items[0].i; }

}  // namespace

// bool is not an integer here, so a bool contract fails the integer control checks.
bool is_integer_dtype(std::string_view d) {
  return d == "int8" || d == "int16" || d == "int32" || d == "int64" || d == "uint8" || d == "uint16" ||
         d == "uint32" || d == "uint64";
}

// A rank-one tensor may have any length, fixed or not.
void check_bool_control(const Value& contract, std::string_view path, Violations& out) {
  if (dtype_of(contract) != "bool") out.push_back(fmt::format("{} must have bool dtype", path));
  if (shape_of(contract).items.size() > 1)
    out.push_back(fmt::format("{} must be a scalar or rank-one row tensor", path));
}

// Stricter than check_row_integer_control on rank one: the single dimension must be fixed at 1. A
// scalar or [1] passes, while [4] or a dimension that is not fixed is refused.
void check_static_integer_control(const Value& contract, std::string_view path, Violations& out) {
  if (!is_integer_dtype(dtype_of(contract))) out.push_back(fmt::format("{} must have an integer dtype", path));
  const Value& shape = shape_of(contract);
  if (shape.items.size() == 1 && !(fixed(shape.items[0]) && size_of(shape.items[0]) == 1))
    out.push_back(fmt::format("{} rank-one control contract must have static shape [1]", path));
  else if (shape.items.size() >= 2)
    out.push_back(fmt::format("{} must be a scalar or rank-one tensor", path));
}

void check_row_integer_control(const Value& contract, std::string_view path, Violations& out) {
  if (!is_integer_dtype(dtype_of(contract))) out.push_back(fmt::format("{} must have an integer dtype", path));
  if (shape_of(contract).items.size() > 1) out.push_back(fmt::format("{} must be a scalar or rank-one tensor", path));
}

// Dtype, after alias folding, and rank must agree before axes are compared; otherwise one message
// covers both and the axes are skipped.
void check_contract_transfer(const Value& source, const Value& destination, std::string_view path, Violations& out) {
  const Value& s = shape_of(source);
  const Value& d = shape_of(destination);
  if (aliased_dtype(dtype_of(source)) == aliased_dtype(dtype_of(destination)) && s.items.size() == d.items.size()) {
    // Only axes fixed on both sides can conflict, and each conflict gets its own message. Moving
    // [2, 8] into [2, 16] reports axis 1 as 8 -> 16, while an axis not fixed on one side passes.
    for (std::size_t i = 0; i < s.items.size(); ++i)
      if (fixed(s.items[i]) && fixed(d.items[i]) && size_of(s.items[i]) != size_of(d.items[i]))
        out.push_back(fmt::format("{} has incompatible dimensions at axis {}: {} -> {}", path, i, size_of(s.items[i]),
                                  size_of(d.items[i])));
    return;
  }
  out.push_back(fmt::format("{} has incompatible tensor contracts: {} rank {} -> {} rank {}", path, dtype_of(source),
                            s.items.size(), dtype_of(destination), d.items.size()));
}

void check_state_contract(const Value& value, const Value& cell, const Value& recurrence, bool body_output,
                          std::string_view path, Violations& out) {
  std::optional<std::uint64_t> exempt;
  // One axis may differ from the cell. A bounded recurrence exempts it in both cases, a growing
  // one only for the body's output, so other values must still match the cell there.
  if (recurrence.variant == kRecurrenceBounded || (recurrence.variant == kRecurrenceGrowing && body_output))
    exempt = recurrence.items[0].field(0).u;
  const Value& v = shape_of(value);
  const Value& c = shape_of(cell);
  if (aliased_dtype(dtype_of(value)) == aliased_dtype(dtype_of(cell)) && v.items.size() == c.items.size()) {
    // With axis 1 exempt, a value of [1, 129, 64] fits a cell of [1, 128, 64], but [2, 129, 64] is
    // reported at axis 0. An exempt axis beyond the rank matches no index, so every axis is
    // compared.
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if ((!exempt || *exempt != i) && fixed(v.items[i]) && fixed(c.items[i]) &&
          size_of(v.items[i]) != size_of(c.items[i]))
        out.push_back(fmt::format("{} has incompatible state dimension at axis {}", path, i));
    return;
  }
  out.push_back(
      fmt::format("{} is incompatible with state contract {} rank {}", path, dtype_of(cell), c.items.size()));
}

void check_prefix_emission(const Value& value, const Value& output, std::string_view path, Violations& out) {
  const Value& v = shape_of(value);
  const Value& o = shape_of(output);
  // Prefix emission leaves the last axis free, so both sides need at least one axis.
  if (v.items.empty() || o.items.empty()) {
    out.push_back(fmt::format("{} valid_length requires emitted value and output contracts with rank >= 1", path));
    return;
  }
  // No aliasing here: the emitted bytes are published as they are.
  if (dtype_of(value) == dtype_of(output) && v.items.size() == o.items.size()) {
    // Stops before the last axis, whose length may differ: [1, 8] fits an output of [1, 32], but
    // [2, 8] is reported at axis 0.
    for (std::size_t i = 0; i + 1 < v.items.size(); ++i)
      if (fixed(v.items[i]) && fixed(o.items[i]) && size_of(v.items[i]) != size_of(o.items[i]))
        out.push_back(fmt::format("{} has incompatible fixed dimension at axis {}", path, i));
    return;
  }
  // Reached also when only the spelling differs: fp32 into float32 passes check_contract_transfer
  // but is refused here.
  out.push_back(fmt::format("{} has incompatible dtype or rank for prefix emission", path));
}

}  // namespace corvane::metadata
