// The model loading pipeline: binary model bytes become a validated Graph
// with its shared store of initializer data and mapped weight files. Stages
// (each traced as a "load.*" span when a tracer is installed): decode,
// model-level validation, graph building, opset-import check, external
// weights, installation of initializer data, structural validation, model
// checks, shape inference. The first failure ends the load and releases
// everything built so far, unmapping every file mapped by it.
#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/loader/function_predicate.h"
#include "ostrel/loader/weights.h"
#include "ostrel/onnx/load_error.h"

namespace ostrel::loader {

struct LoadedModel {
  ir::Graph graph;
  std::shared_ptr<ExternalWeights> weights;
};

// Whole-graph shape inference, the last stage of a load. The loader does not
// know the handler registry; its caller (the session) hands the check in.
using ShapeInferenceCheck = std::function<tl::expected<void, onnx::ErrorCause>(
    ir::Graph& graph, const std::map<std::string, uint64_t, std::less<>>& opset_imports)>;

// `shape_inference` runs last (a check installed for tests takes its place);
// without one the stage records its span and infers nothing. With
// `bytes_are_mapping` the bytes are a read-only mapping of the model
// file, whose copied pages the decode drops from the resident set.
tl::expected<LoadedModel, onnx::LoadError> load_model(std::span<const uint8_t> bytes, std::string_view model_dir,
                                                      const FunctionPredicate& predicate = {},
                                                      const ShapeInferenceCheck& shape_inference = {},
                                                      bool bytes_are_mapping = false);



// Reads a model file whole, by its size: it must be a regular file, and a
// binary one (`binary`) at most 2 GiB, checked before anything is read.
tl::expected<std::vector<uint8_t>, onnx::LoadError> read_model_file(const std::string& path, bool binary);

// Reads a model file whole; a ".textproto" file (any letter case) is read as
// the text form and converted to binary bytes.
tl::expected<std::vector<uint8_t>, onnx::LoadError> read_model_binary(const std::string& path);

// read_model_binary, then load_model with the file's directory and no predicate.
tl::expected<LoadedModel, onnx::LoadError> load_model_from_path(const std::string& path,
                                                                const ShapeInferenceCheck& shape_inference = {});

// The model checks of a loaded graph: opset imports, Einsum nodes, control
// flow, dangling inputs and initializer producers, first failure returned.
tl::expected<void, onnx::LoadError> check_loaded_graph(const ir::Graph& graph);
tl::expected<void, onnx::LoadError> check_opset_imports(const ir::Graph& graph);

// "<unnamed node #{}>", "<anonymous value #{}>", "ai.onnx" for the empty domain.
std::string node_display_name(const ir::Node& node);
std::string value_display_name(const ir::Graph& graph, ir::ValueId id);
std::string domain_display(std::string_view domain);

// UTF-8 check of text-form bytes: nothing when valid, else the error text
// ("invalid utf-8 sequence of {} bytes from index {}", "incomplete utf-8
// byte sequence from index {}").
std::optional<std::string> utf8_error_text(std::span<const uint8_t> bytes);

// Load-time checks installed process-wide (tests use this to script
// failures); the shape-inference error is kept whole in
// LoadError::ShapeInference. The Einsum rule is check_einsum_nodes unless a
// check is installed in its place.
void install_shape_inference_check(ShapeInferenceCheck check);
// The Einsum rule of the model checks.
using EinsumCheck = std::function<tl::expected<void, onnx::LoadError>(const ir::Graph& graph)>;
void install_einsum_check(EinsumCheck check);

}  // namespace ostrel::loader
