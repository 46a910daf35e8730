// Tensor contract comparisons and the per-contract basics (dtype names and
// expansion factors).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane/metadata/schema_engine.h"
#include "corvane/metadata/schema_workflow.h"
#include "corvane/metadata/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// The aliases name the same element type as their long forms; every other
// spelling stays as written (no case folding, no trimming).
std::string_view normalized_dtype(std::string_view d) {
  // Comparison goes through this mapping, so "fp32" and "float32" agree. The fp8 and float8
  // spellings have no mapping and count as different types.
  if (d == "fp32") return "float32";
  if (d == "fp16") return "float16";
  if (d == "bf16") return "bfloat16";
  return d;
}


// Everything but the dimensions: element type, rank, batch layout, padding.
bool contracts_agree_but_dimensions(const Value& a, const Value& b) {
  if (normalized_dtype(a.field(kContractDtype).s) != normalized_dtype(b.field(kContractDtype).s)) return false;
  // Equal rank is settled here because the callers then compare dimensions pairwise.
  if (a.field(kContractShape).items.size() != b.field(kContractShape).items.size()) return false;
  if (!batch_layouts_equal(a.field(kContractBatchLayout), b.field(kContractBatchLayout))) return false;
  const Value& pa = a.field(kContractPadding);
  const Value& pb = b.field(kContractPadding);
  // The sizes are compared first, so the count passed on is valid for both lists.
  return pa.items.size() == pb.items.size() && padded_dimensions_equal(pa, pb, pa.items.size());
}

// Aliases are listed beside their long forms because the lookup uses the spelling as written. The
// array size must match the number of entries: a larger one would leave empty names at the end,
// and an empty dtype would then be accepted.
constexpr std::array<std::string_view, 21> kTensorDtypeNames = {
    "bool",    "int8",     "int16",    "int32", "int64", "uint8",      "uint16",       "uint32",
    "uint64",  "float16",  "float32",  "bfloat16", "fp16", "fp32",     "bf16",         "fp8_e4m3",
    "fp8_e4m3fn", "fp8_e5m2", "float8_e4m3", "float8_e4m3fn", "float8_e5m2"};

}  // namespace

bool batch_layouts_equal(const Value& a, const Value& b) {
  // From here on both sides share one variant, so a single switch picks the payload layout for a
  // and b alike.
  if (a.variant != b.variant) return false;
  switch (a.variant) {
    case kLayoutRequestAligned:
      return a.items[0].field(0).u == b.items[0].field(0).u;
    case kLayoutRequestExpanded:
      return a.items[0].field(0).u == b.items[0].field(0).u && a.items[0].field(1).u == b.items[0].field(1).u;
    case kLayoutTokenPacked: {
      const Value& la = a.items[0].field(1);
      const Value& lb = b.items[0].field(1);
      // The level counts must match before the levels are compared, as the helper indexes both
      // lists up to the given count.
      return a.items[0].field(0).u == b.items[0].field(0).u && la.items.size() == lb.items.size() &&
             ownership_levels_equal(la, lb, la.items.size());
    }
    default:
      return true;  // shared, runtime_sequence_state: nothing further
  }
}

// Compares the first count levels. The caller guarantees that both lists hold at least that many,
// since no size is checked here.
bool ownership_levels_equal(const Value& a, const Value& b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Value& x = a.items[i];
    const Value& y = b.items[i];
    if (x.field(kLevelOffsets).s != y.field(kLevelOffsets).s || x.field(kLevelOwner).s != y.field(kLevelOwner).s)
      return false;
    const Value& ex = x.field(kLevelExtentKey);
    const Value& ey = y.field(kLevelExtentKey);
    // Two absent keys agree, and one absent key against a present one does not. Presence is tested
    // before variant because an absent value holds no variant index.
    if (ex.absent() != ey.absent() || (!ex.absent() && ex.variant != ey.variant)) return false;
  }
  return true;
}

// The looser of the two comparisons: dimensions count against equality only if
// shape_fixed_dimensions_conflict reports them. The position argument is required by that call,
// and its value is not used here.
bool tensor_contracts_equal(const Value& a, const Value& b) {
  if (!contracts_agree_but_dimensions(a, b)) return false;
  std::size_t pos = 0;
  return !shape_fixed_dimensions_conflict(a.field(kContractShape), b.field(kContractShape), pos);
}

bool tensor_contracts_strictly_equal(const Value& a, const Value& b) {
  const Value& sa = a.field(kContractShape);
  const Value& sb = b.field(kContractShape);
  // The order matters: the first operand establishes equal rank, which makes the size of sa a
  // valid count for sb too.
  return contracts_agree_but_dimensions(a, b) && representations_equal(sa, sb, sa.items.size());
}

bool tensor_contract_basics_hold(const Value& contract) {
  const Value& layout = contract.field(kContractBatchLayout);
  // The variant test guards the payload access, because field(1) is the factor only for
  // request_expanded.
  if (layout.variant == kLayoutRequestExpanded && layout.items[0].field(1).u == 0) return false;
  const std::string& dtype = contract.field(kContractDtype).s;
  return std::find(kTensorDtypeNames.begin(), kTensorDtypeNames.end(), dtype) != kTensorDtypeNames.end();
}

// Tests the same two conditions as tensor_contract_basics_hold, and the two must change together,
// or callers that ask first would skip a message. The checks are independent, so a contract with
// factor 0 and an unlisted dtype such as "f32" yields two violations.
void check_tensor_contract_basics(std::string_view subject, const Value& contract, Violations& out) {
  const Value& layout = contract.field(kContractBatchLayout);
  if (layout.variant == kLayoutRequestExpanded && layout.items[0].field(1).u == 0)
    out.push_back(fmt::format("{} declares request_expanded.factor 0; the expansion factor must be at least 1", subject));
  const std::string& dtype = contract.field(kContractDtype).s;
  if (std::find(kTensorDtypeNames.begin(), kTensorDtypeNames.end(), dtype) == kTensorDtypeNames.end())
    out.push_back(fmt::format("{} uses dtype '{}', which is not a tensor dtype this format can name", subject, dtype));
}

}  // namespace corvane::metadata
