/*
 * Turns the error value held by a LoadError into text and answers two questions about it. The
 * value is one alternative of the variant `v`: message() visits it and formats that alternative's
 * fields, while is_out_of_memory() and source() probe it for the few alternatives that carry a
 * system or wrapped error. The methods are const, only read `v`, and can be called in any order.
 * Many of the longer texts share a pattern: what is wrong and where, the rule that was broken,
 * then what to change.
 */
#include "ostrel/onnx/load_error.h"

#include <cerrno>

namespace ostrel::onnx {
namespace {

// Merges several lambdas into one callable by inheriting from each closure. The using-declaration
// is needed because call operators from different bases do not overload one another; without it, a
// call would be ambiguous.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas passed in, whose closure types have no
// names that could be written out as template arguments.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Dispatch is by the type of the held alternative, so the order of the lambdas does not matter.
// There is no catch-all lambda: a new alternative added to the variant without a handler here
// fails to compile instead of rendering as something generic. Every handler must return
// std::string, because std::visit needs one result type.
std::string LoadError::message() const {
  return std::visit(
      Overloaded{
          [](const NodeVersionNotRepresentable& e) {
            // Arguments follow the sentence, not the struct, where `domain` comes before the two
            // versions. With node_version 13 and graph_version 17 it reads "carries opset version
            // 13, but the graph imports version 17".
            return fmt::format(
                "What: node {} ({}) carries opset version {}, but the graph imports version {} for domain {}, and "
                "this model cannot be written out. Why: a per-node opset is an in-memory IR concept with no "
                "representation in ONNX's protobuf, so serialising would produce a model claiming the wrong "
                "operator version with nothing downstream able to detect it. How: serialise before the pass that "
                "introduced the node-local version, or run with that fusion disabled.",
                e.node, e.op_type, e.node_version, e.graph_version, e.domain);
          },
          [](const Io& e) { return fmt::format("failed to read model file {}: {}", e.path.string(), e.source.message()); },
          [](const ProtobufParse& e) { return fmt::format("failed to parse ONNX protobuf: {}", e.text); },
          [](const TextProtoParse& e) { return fmt::format("failed to parse ONNX protobuf TextFormat: {}", e.text); },
          [](const UnsupportedOpset& e) {
            return fmt::format("unsupported opset: domain={}, version={}", e.domain, e.version);
          },
          [](const MissingOpsetImport& e) {
            // `domain` is passed three times: as the operator's prefix, as the domain in use and
            // in the advice. Placeholders are positional, and swapping two string arguments still
            // compiles, so keep text and argument list in step.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} uses domain '{}' but no corresponding opset_import "
                "is declared. RULES #1: the model must declare an opset_import for domain '{}'; if you built this "
                "graph programmatically, add it before loading; if this is a file, the model is malformed/invalid "
                "per the ONNX spec",
                e.domain, e.op_type, e.node, e.domain, e.domain);
          },
          [](const InvalidEinsum& e) {
            return fmt::format(
                "illegal ONNX Einsum at node {}: {}. RULES #1: Einsum syntax, schema version, homogeneous dtype, "
                "rank, diagonal, and broadcast constraints must be valid at model load. Expected: fix the "
                "equation/input metadata or export with the applicable ai.onnx opset (Einsum-12 for opsets 12..27; "
                "Einsum-28 for opset 28+)",
                e.node, e.detail);
          },
          [](const UnsupportedControlFlow& e) {
            // `op_type` fills three places: the operator's name, the "but not {}" clause and the
            // advice to lower or unroll it.
            return fmt::format(
                "unsupported ONNX model: operator {}::{} at node {} carries a subgraph attribute '{}' "
                "(control-flow / nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively "
                "executes the standard control-flow ops If/Loop/Scan (ai.onnx), but not {}, so the model cannot be "
                "run as-is. Expected: express control flow with If/Loop/Scan, lower/unroll {} into supported ops, "
                "or register a kernel able to execute its subgraph body",
                e.domain, e.op_type, e.node, e.attr, e.op_type, e.op_type);
          },
          [](const DanglingTensorRef& e) {
            // The tensor name appears twice, once in the finding and once in the advice. The dash
            // is written as an escape, so the source stays ASCII while the text does not.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} consumes tensor '{}', but no producer exists \u2014 "
                "it is not a graph input, not an initializer, and not produced by any upstream node. RULES #1: "
                "every consumed tensor must be sourced; the graph is structurally malformed. Expected: add '{}' as "
                "a graph input or initializer, or add a node that produces it; if this is a file, the model is "
                "invalid per the ONNX spec",
                e.domain, e.op_type, e.node, e.tensor, e.tensor);
          },
          [](const InitializerHasProducer& e) {
            return fmt::format(
                "illegal ONNX model: tensor '{}' is declared as an initializer but is also produced as an output of "
                "node {} \u2014 an initializer must be a constant source with no producer. RULES #1: initializer "
                "names must be unique and must not collide with any node output name; a producer-backed "
                "initializer would let a kernel write through read-only weight storage. Expected: rename the node "
                "output or the initializer so they no longer share a name; if this is a file, the model is "
                "malformed per the ONNX spec",
                e.tensor, e.node);
          },
          [](const DuplicateValueProducer& e) {
            return fmt::format(
                "illegal ONNX model: value '{}' has multiple producers ({} and {}). RULES #1: ONNX graphs are in "
                "SSA form, so a value name may be assigned only once. Expected: give each graph input and node "
                "output a unique name",
                e.tensor, e.first, e.second);
          },
          [](const RefAttributeOutsideFunction& e) {
            // `attr` is the attribute on the node and `ref_attr_name` the function attribute it
            // points to; both are strings, so only the order here keeps them apart.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} has attribute '{}' referring to function attribute "
                "'{}' outside a FunctionProto. RULES #1: ref_attr_name is only bound while inlining a "
                "FunctionProto; it has no executable value in a main graph or control-flow subgraph. Expected: "
                "replace it with a concrete attribute value or move the node into a FunctionProto",
                e.domain, e.op_type, e.node, e.attr, e.ref_attr_name);
          },
          [](const InvalidIrVersion& e) {
            return fmt::format(
                "illegal ONNX model: ir_version {} is invalid. RULES #1: ir_version is required and ONNX IR "
                "versions start at 1. Expected: emit a model with ir_version >= 1",
                e.ir_version);
          },
          [](const MissingModelOpsetImport& e) {
            return fmt::format(
                "illegal ONNX model: ir_version {} requires at least one opset_import (ONNX IR>=3). Expected: add "
                "an opset_import for every operator domain used by the model",
                e.ir_version);
          },
          [](const SubgraphInputShadowsInitializer& e) {
            // The alternative carries just the tensor name, so the text cannot say which subgraph
            // holds the input.
            return fmt::format(
                "illegal ONNX model: initializer '{}' in an outer graph is shadowed by a subgraph input of the "
                "same name. RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. "
                "Expected: rename the subgraph formal input or the outer initializer",
                e.tensor);
          },
          [](const GraphOutputMissingProducer& e) {
            return fmt::format(
                "illegal ONNX model: graph output '{}' has no producer in its graph. RULES #1: every output must be "
                "a graph input, initializer, or node output in the same scope. Expected: produce '{}' locally or "
                "declare it as an input/initializer",
                e.tensor, e.tensor);
          },
          [](const ExternalDataNotFound& e) { return fmt::format("external data file not found: {}", e.path.string()); },
          [](const ExternalDataPath& e) {
            // The reason is printed before the path, the reverse of the field order in the struct.
            return fmt::format("external data path rejected ({}): {}", e.reason, e.path);
          },
          [](const Mmap& e) { return fmt::format("weight mmap failed: {}", e.text); },
          [](const EpContext& e) { return fmt::format("EPContext node error: {}", e.text); },
          [](const EpContextPath& e) {
            return fmt::format("EPContext external path rejected ({}): {}", e.reason, e.path);
          },
          [](const GraphBuild& e) { return fmt::format("graph construction failed: {}", e.text); },
          [](const RecursiveFunction& e) {
            // `chain` is inserted as it stands, so whoever builds the error must have joined the
            // function names already.
            return fmt::format(
                "illegal ONNX model: model-local function {} is recursive (call chain: {}). RULES #1: ONNX function "
                "bodies may reference other model-local functions but MUST NOT be recursive \u2014 inlining cannot "
                "terminate. Expected: break the cycle so no function transitively calls itself",
                e.function, e.chain);
          },
          [](const FunctionArityMismatch& e) {
            // `actual` is printed before `formal`, and `kind` is reused to word the rule. With
            // kind "input", actual 3 and formal 2 it reads "passes 3 input(s) but the function
            // declares only 2".
            return fmt::format(
                "illegal ONNX model: call to model-local function {} at node {} passes {} {}(s) but the function "
                "declares only {}. RULES #1: a function call may omit trailing optional {}s but must not supply "
                "more than are declared. Expected: remove the extra {}(s) or fix the function signature",
                e.function, e.node, e.actual, e.kind, e.formal, e.kind, e.kind);
          },
          [](const MissingRequiredFunctionAttribute& e) {
            return fmt::format(
                "illegal ONNX model: call to model-local function {} at node {} is missing required attribute "
                "'{}', and the function declares no default for it. RULES #1: an attribute listed in "
                "FunctionProto.attribute has no default and must be supplied at every call site. Expected: set "
                "'{}' on the call node, or give the function a default via attribute_proto",
                e.function, e.node, e.attribute, e.attribute);
          },
          [](const UnsupportedDataType& e) {
            // `raw` is printed as a number, so a value with no known type name can still be
            // reported.
            return fmt::format("unsupported ONNX data_type {} at {}", e.raw, e.context);
          },
          [](const ShapeInference& e) { return fmt::format("shape inference failed: {}", e.error.message()); },
          [](const Ir& e) { return e.error.message(); },
          [](const MetadataHintsDecode& e) { return fmt::format("Failed to decode ONNX metadata hints: {}", e.text); },
      },
      v);
}

// Only Io and Mmap can answer true; a memory failure recorded as text in another alternative is
// not recognised.
bool LoadError::is_out_of_memory() const {
  // Comparing with std::errc tests the portable condition, so the code matches through its
  // category's mapping, not by raw number alone.
  if (const auto* io = as<Io>()) return io->source == std::errc::not_enough_memory;
  // Mmap keeps a plain errno, hence the direct comparison. A value of 0, meaning no system call
  // failed, gives false.
  if (const auto* m = as<Mmap>()) return m->os_error == ENOMEM;
  return false;
}

// Ir also wraps an error but yields nullopt here, since message() already returns that error's
// text unchanged.
std::optional<std::string> LoadError::source() const {
  // message() ends with this same text, so a caller printing both shows it twice.
  if (const auto* io = as<Io>()) return io->source.message();
  // An ErrorCause that wraps nothing renders as an empty string, so the result is then an optional
  // holding empty text, not nullopt.
  if (const auto* si = as<ShapeInference>()) return si->error.message();
  return std::nullopt;
}

}  // namespace ostrel::onnx
