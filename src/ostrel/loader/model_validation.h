// Structural rules checked on the decoded model before any graph is built:
// a usable ir_version, opset imports where the IR version demands them, one
// producer per value name, no function-attribute references outside
// functions, graph outputs produced in their own scope, and no subgraph input
// hiding an initializer of the graph around it.
#pragma once

#include <tl/expected.hpp>

#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/model_proto.h"

namespace ostrel::loader {

// The model-level rules, then validate_model_proto on the graph if any.
tl::expected<void, onnx::LoadError> validate_model(const onnx::ModelProto& model);

// One graph and, recursively, every graph nested in its nodes' attributes.
tl::expected<void, onnx::LoadError> validate_model_proto(const onnx::GraphProto& graph);

}  // namespace ostrel::loader
