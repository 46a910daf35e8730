// Model-local function inlining on the decoded records: every call of a
// function the model defines is replaced by a copy of the function's body,
// with formal names bound to the call's names, fresh names for the body's own
// values, attribute references bound to the call or the function's defaults,
// and nested calls expanded in turn. Recursion is refused, and so is an
// expansion that would grow past a node budget (a chain of functions each
// calling the next twice doubles at every step).
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/loader/function_predicate.h"
#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/model_proto.h"

namespace ostrel::loader {

// Nodes that the expansion of one model may create at most.
inline constexpr uint64_t kInlineNodeBudget = 1'000'000;
// Calls that may be nested inside one another while expanding.
inline constexpr size_t kMaxInlineCallDepth = 256;

// The model unchanged when it has no functions; otherwise a new model with the
// calls expanded, no functions and the merged opset imports.
tl::expected<onnx::ModelProto, onnx::LoadError> inline_model_functions(const onnx::ModelProto& model,
                                                                       const FunctionPredicate& predicate,
                                                                       uint64_t node_budget = kInlineNodeBudget);

// Every domain the model or one of its functions imports, once, with the
// highest version, in first-appearance order (the model's first).
std::vector<onnx::OperatorSetIdProto> effective_opset_imports(const onnx::ModelProto& model);

// A model with `model`'s descriptive fields (versions, producer, domain, doc
// string, metadata, training info, configuration) and nothing else: no
// graph, opset imports or functions.
onnx::ModelProto model_header(const onnx::ModelProto& model);

// A graph with `g`'s name, doc string, inputs, outputs, value infos, sparse
// initializers, quantization annotations and metadata: no nodes and no
// initializers.
onnx::GraphProto graph_header(const onnx::GraphProto& g);

// "ai.onnx" becomes the empty text; other domains are kept.
inline std::string default_domain_rule(const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; }

}  // namespace ostrel::loader
