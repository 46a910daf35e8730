// Workflow values and the operations steps apply to them. A workflow value
// is an OrtTensor held under its single-assignment name in the turn's value
// table. Here: the check of a value against its declared tensor contract
// (binding the contract's symbols), literal inputs, the readers of integer
// controls, row predicates and branch selectors, aliases, append and
// valid-length trimming for emits, and the carry checks and merges of loops.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/metadata/document/value.h"

namespace corvane::engine::pipeline {

using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;
using ort::ElementType;
using ort::OrtTensor;
using ort::Shape;

// A backend failure as the interpreter's error.
inline tl::unexpected<BoxedError> backend_error(const ort::OrtError& e) { return tl::unexpected(BoxedError::from(e)); }

using Values = std::map<std::string, OrtTensor>;
using SymbolTable = std::map<std::string, int64_t>;
using DynamicSymbols = std::set<std::string>;

// The element type a declared workflow dtype name denotes (exact names only).
std::optional<ElementType> workflow_dtype(std::string_view declared);

// `contract` is a read `TensorContract`.
BoxedStatus check_workflow_value(const std::string& name, const OrtTensor& value, const metadata::Value& contract,
                                 SymbolTable& symbols, const DynamicSymbols& dynamic);
// Every dimension to its extent; an unbound symbol or Any fails.
Boxed<Shape> resolve_declared_shape(const metadata::Value& contract, const SymbolTable& symbols);

// ---- literals ----
struct EncodedElement {
  std::vector<uint8_t> bytes;
  ElementType type = ElementType::Float32;
};
// `scalar` is a read `ScalarValue`, `literal` a read `LiteralValue`.
Boxed<EncodedElement> encode_literal_scalar(const metadata::Value& scalar, std::string_view declared);
// A refusal names `input`, the workflow input the literal belongs to, after
// its text.
Boxed<OrtTensor> build_literal_tensor(const metadata::Value& literal, std::string_view declared, const Shape& shape,
                                      std::string_view input);
Boxed<OrtTensor> build_contract_literal(const metadata::Value& literal, const metadata::Value& contract,
                                        std::string_view input);

// Every literal default of the workflow's inputs builds: a package whose
// literal cannot is refused at load, not at its first generate.
BoxedStatus check_workflow_literals(const metadata::Value& workflow);

// ---- controls and predicates ----
Boxed<uint64_t> read_workflow_scalar(const Values& values, const std::string& name);
Boxed<std::vector<uint64_t>> read_integer_control(const Values& values, const std::string& name);
Boxed<std::vector<uint8_t>> read_predicate_rows(const Values& values, const std::string& name);
Boxed<std::vector<uint8_t>> predicate_all_rows(const Values& values, const std::string& name);
Boxed<std::string> branch_case_key(const Values& values, const std::string& name);
Boxed<Values> clone_value_table(const Values& values);
// A tokens value's ids: every element in the uint32 range.
Boxed<std::vector<uint32_t>> read_token_ids(const OrtTensor& value);

// ---- aliases, append and valid-length emits ----
Boxed<OrtTensor> retain_value_alias(Values& values, const std::string& name);
Boxed<OrtTensor> append_along_axis(const OrtTensor& current, const OrtTensor& addition, uint64_t axis);
Boxed<metadata::Value> relax_contract_axis(const metadata::Value& contract, const OrtTensor& value,
                                           std::optional<uint64_t> axis);
Boxed<OrtTensor> truncate_to_valid_length(const OrtTensor& value, uint64_t valid_length, std::optional<uint64_t> axis);

// ---- loop carries ----
// `cell` is a read `WorkflowStateCell`.
BoxedStatus check_state_update(const std::string& name, const OrtTensor& current, const OrtTensor& next,
                               const metadata::Value& cell, const Values& values);
Boxed<OrtTensor> merge_mixed_active_carry(const OrtTensor& current, const OrtTensor& next,
                                          const std::vector<uint8_t>& rows, const metadata::Value& cell);
Boxed<std::vector<uint64_t>> row_major_strides(const std::vector<uint64_t>& extents);
Boxed<OrtTensor> loop_iteration_value(uint64_t index, const metadata::Value& contract, const SymbolTable& symbols);

}  // namespace corvane::engine::pipeline
