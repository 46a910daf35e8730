// Request counts of batched workflow values and the admission of batched
// component invocations. A port's `batch_layout` says how the requests of
// one invocation lie in its tensor: along an axis (request_aligned), a
// fixed number of rows each (request_expanded), or packed along axis 0
// with ownership companions mapping items to requests (token_packed).
// Every check reads only, refusing a set of values whose ports disagree
// before anything is dispatched, so one request's values never leak into
// another's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/workflow/engine_errors.h"
#include "corvane/metadata/document/value.h"
#include "corvane/ort/tensor.h"

namespace corvane::engine::pipeline {

template <typename T>
using Batching = tl::expected<T, BatchOwnershipError>;
using PortTensors = std::vector<std::pair<std::string, const ort::OrtTensor*>>;  // port -> tensor
using ValueTable = std::map<std::string, ort::OrtTensor>;

// A component's capacity symbols, each with whether it is a padded or
// invariant extent (true) or a request or packed count (false).
struct BatchingPlan {
  std::map<std::string, bool> symbols;
  std::vector<std::string> uniform_dimensions;
  std::vector<BatchBudget> budgets;
};

// `inputs` is the workflow's declared input map; 1 when no input carries a count.
Batching<uint64_t> workflow_request_count(const metadata::Value& inputs, const ValueTable& values);
// The request rows that the values of the token-packed inputs describe;
// nothing when no token-packed input has a value.
Batching<std::optional<uint64_t>> count_request_rows(const metadata::Value& inputs, const ValueTable& values);

// The invocation's request count; refuses multi-request invocations of a
// component without `batch_capacity` and those its capacity does not admit.
// `symbols` are the shape symbols the invocation's inputs bound.
Batching<uint64_t> admit_component_inputs(const std::string& id, const metadata::Value& component,
                                          const PortTensors& inputs, const ValueTable& values, bool tolerate_missing,
                                          bool compare_with_workflow, uint64_t workflow_count,
                                          const std::map<std::string, int64_t>& symbols);

Batching<void> check_output_request_count(const std::string& id, const metadata::Value& component,
                                          const ValueTable& values, const PortTensors& produced, uint64_t input_count);

Batching<BatchingPlan> component_batching_plan(const std::string& id, const metadata::Value& component);

// The ownership chain of a packed value: its request spans, or the first
// violation. `levels` holds (offsets, owner) per level, innermost first.
Batching<uint64_t> validate_ownership_chain(const std::string& owner, const std::string& value, uint64_t extent,
                                            const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>>& levels,
                                            std::optional<uint64_t> expected_spans);

}  // namespace corvane::engine::pipeline
