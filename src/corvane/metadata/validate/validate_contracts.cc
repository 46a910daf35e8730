// The per-contract basics: dtype names and expansion factors.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Names match exactly, case included, and each short alias is an entry of its own. The array size
// must equal the number of names: a larger size would leave empty entries at the end, and an empty
// dtype would then pass.
constexpr std::array<std::string_view, 21> kTensorDtypeNames = {
    "bool",    "int8",     "int16",    "int32", "int64", "uint8",      "uint16",       "uint32",
    "uint64",  "float16",  "float32",  "bfloat16", "fp16", "fp32",     "bf16",         "fp8_e4m3",
    "fp8_e4m3fn", "fp8_e5m2", "float8_e4m3", "float8_e4m3fn", "float8_e5m2"};

}  // namespace

// Answers without building any text. It must test the same conditions as
// check_tensor_contract_basics, because check_workflow_components calls that one only when this
// returns false; a rule added only there would never be reported.
bool tensor_contract_basics_hold(const Value& contract) {
  const Value& layout = contract.field(kContractBatchLayout);
  // Field 1 is the expansion factor and exists only in the request_expanded payload, so the
  // variant is tested first.
  if (layout.variant == kLayoutRequestExpanded && layout.items[0].field(1).u == 0) return false;
  const std::string& dtype = contract.field(kContractDtype).s;
  return std::find(kTensorDtypeNames.begin(), kTensorDtypeNames.end(), dtype) != kTensorDtypeNames.end();
}

// Does not stop at the first fault, so a zero factor and an unknown dtype give two messages.
void check_tensor_contract_basics(std::string_view subject, const Value& contract, Violations& out) {
  const Value& layout = contract.field(kContractBatchLayout);
  if (layout.variant == kLayoutRequestExpanded && layout.items[0].field(1).u == 0)
    out.push_back(fmt::format("{} declares request_expanded.factor 0; the expansion factor must be at least 1", subject));
  const std::string& dtype = contract.field(kContractDtype).s;
  if (std::find(kTensorDtypeNames.begin(), kTensorDtypeNames.end(), dtype) == kTensorDtypeNames.end())
    out.push_back(fmt::format("{} uses dtype '{}', which is not a tensor dtype this format can name", subject, dtype));
}

}  // namespace corvane::metadata
