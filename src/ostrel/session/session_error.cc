/*
 * Turns session errors into text in two forms: message() gives a sentence for the user, debug() a
 * structured form with the name of the error and its fields. Both visit the held alternative with
 * one lambda per error type and no catch-all, so a new alternative fails to compile until both
 * have a branch for it. Wrapped errors from the loader, the providers, the graph and the optimizer
 * supply their own text. The functions at the end build errors about a node and share the labels
 * for its domain and name.
 */
#include "ostrel/session/session_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/ir/graph.h"
#include "support/debug_fmt.h"

namespace ostrel::session {

namespace {

// Inherits from the given lambdas and brings their call operators into one overload set, so
// std::visit picks the branch by the type of the alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the types be deduced from the braces, since a lambda's type has no name that could be
// written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Used by both text forms, so dimensions look the same in a message and in the debug output.
std::string extents(const std::vector<uint64_t>& dims) { return support::debug_list(dims); }

// Formats each inner list through extents(), which keeps a shape in a list of shapes in step with
// a shape shown alone.
std::string shape_list(const std::vector<std::vector<uint64_t>>& shapes) {
  return support::debug_list(shapes, [](const std::vector<uint64_t>& s) { return extents(s); });
}

// Supplies the end of the UnsupportedOp message, after "To fix: ", so it starts in lower case and
// has no full stop.
std::string unsupported_remedy(const SessionError::UnsupportedOp& e) {
  std::string out;
  // Without a declared version, the missing import is the first thing to repair, so that advice
  // leads. The clause ends in a comma because the general advice always follows it.
  if (!e.opset.version()) out = fmt::format("declare an opset_import for domain {} in the model, ", e.domain);
  out +=
      "enable another EP that supports this operator and opset, convert or decompose the model operator, or file "
      "an velk issue with the model details";
  return out;
}

using support::debug_str;

}  // namespace

// Form for sentences: 17 gives "17". The test is for presence, so a declared version 0 would print
// as "0" and not as undeclared.
std::string DeclaredOpset::display() const {
  return version_ ? fmt::format("{}", *version_) : std::string("<undeclared>");
}

// Form for debug output: 17 gives "Known(17)", which keeps a declared version distinct from the
// word used when there is none.
std::string DeclaredOpset::debug() const {
  return version_ ? fmt::format("Known({})", *version_) : std::string("Undeclared");
}

// std::visit needs the same return type from every branch. The branches that return a bare literal
// therefore state std::string, while fmt::format yields it already.
std::string SessionError::message() const {
  return std::visit(
      Overloaded{
          [](const NotInitialized&) -> std::string { return "session not initialized"; },
          [](const InputNotFound& e) { return fmt::format("input not found: {}", e.name); },
          [](const UnknownOption& e) { return fmt::format("unknown session option: {}", e.key); },
          [](const InvalidOption& e) {
            // Key and value are quoted, so blanks and empty values can be seen; the list of
            // accepted values is plain text. A value of 1 for "optimization" reads: invalid value
            // "1" for session option "optimization": expected one of none, basic, all.
            return fmt::format("invalid value {} for session option {}: expected one of {}", debug_str(e.value),
                               debug_str(e.key), e.expected);
          },
          [](const NoModelSource&) -> std::string {
            return "no model source: set a path or bytes on the builder";
          },
          [](const ExecutionProviderUnavailable& e) {
            // The text arrives complete from the place that refused the device, and the branch
            // adds just the prefix.
            return fmt::format("execution provider unavailable: {}", e.text);
          },
          [](const HeterogeneousPlacementRequired& e) {
            return fmt::format("CUDA execution required by CORVANE_REQUIRE_CUDA=1, but CPU fallback is needed: {}",
                               e.unsupported_nodes);
          },
          [](const HeterogeneousExecutionUnsupported& e) {
            return fmt::format(
                "the opt-in heterogeneous executor cannot run this graph or API safely: {}. The first #603 "
                "execution slice supports fully-static, tensor-only acyclic graphs through ordinary "
                "run/run_outputs; unset CORVANE_HETERO for legacy whole-session CPU fallback",
                e.placement_summary);
          },
          [](const UnsupportedOp& e) {
            // The arguments follow the sentence and not the order of the fields: domain comes
            // before operator, as in com.example::Foo, and the remedy is worked out last from the
            // same error.
            return fmt::format(
                "unsupported operator {}::{}: no available execution provider has a kernel; node {}, opset {}; "
                "decline reason: {}; consulted execution providers (priority order): {}. To fix: {}",
                e.domain, e.op_type, e.node, e.opset.display(), e.reason, e.execution_providers,
                unsupported_remedy(e));
          },
          [](const DynamicShape& e) {
            return fmt::format("value has a non-static (symbolic) shape and no binding to resolve it: {}", e.value);
          },
          [](const SymbolConflict& e) {
            // Both sizes are shown because either input may be the wrong one; the error does not
            // decide between them.
            return fmt::format("symbol {} bound to conflicting sizes {} and {} across bound inputs", e.symbol,
                               e.first, e.second);
          },
          [](const RankMismatch& e) {
            return fmt::format("input {}: rank mismatch (graph declares rank {}, got {})", e.name, e.expected,
                               e.got);
          },
          [](const UnresolvedShape& e) {
            // The reason is optional. It is appended with its colon only when there is one, so the
            // message never ends in a bare ": ".
            std::string text = fmt::format("no inferred shape for value {} produced by op {}", e.value, e.op);
            if (!e.reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", e.reason);
            return text;
          },
          [](const ExecutionProviderArtifactsPending& e) {
            // Pending is a state of its own, apart from the failed finalization below. The text
            // says that nothing was started, so whoever creates this error must do so before any
            // kernel runs or capture begins.
            return fmt::format(
                "{} executor {} provider artifacts are pending at readiness epoch {}: {}; no kernel execution or "
                "capture was started",
                e.provider, e.executor, e.readiness_epoch, e.reason);
          },
          [](const ExecutionProviderArtifactFinalizationFailed& e) {
            return fmt::format(
                "{} executor {} provider-artifact finalization failed at readiness epoch {}: {}; no kernel "
                "execution or capture was started",
                e.provider, e.executor, e.readiness_epoch, e.reason);
          },
          [](const ExecutionProviderArtifactRollbackFailed& e) {
            // Two failures are reported together: the build error that came first, then the
            // rollback error that followed it. `build` is reached through a pointer and must be
            // set by whoever creates this error.
            return fmt::format("session build failed: {}; exact provider-artifact rollback also failed: {}",
                               e.build->message(), e.rollback.message());
          },
          [](const ShapeOverflow& e) {
            // The dimensions are listed one by one, since their product is the very number that
            // does not fit.
            return fmt::format("shape element count overflows usize for value {} (dims {})", e.value,
                               extents(e.dims));
          },
          [](const ExternalBuffer& e) {
            return fmt::format("external buffer for device binding '{}' cannot be used: {}", e.binding, e.reason);
          },
          [](const OutputShapeCountMismatch& e) {
            // Prints the number received before the number expected, the reverse of the debug
            // form. With 1 shape for 2 outputs it reads "produced 1 ... but has 2 output(s)".
            return fmt::format("op {} produced {} data-dependent output shape(s) but has {} output(s)", e.op, e.got,
                               e.expected);
          },
          [](const RuntimeBroadcastIncompatible& e) {
            // Shows the shapes of the inputs together, because a clash lies between them and not
            // in one. For example, [2, 3] and [4, 3] fail on the first dimension: 2 and 4 differ
            // and neither is 1.
            return fmt::format(
                "runtime broadcast shape resolution failed for node {} ({}::{}): concrete input shapes {} are not "
                "broadcast-compatible, so no valid elementwise output shape exists. To fix: update the model or "
                "runtime inputs so each aligned dimension is equal or one of them is 1",
                e.node, e.domain, e.op_type, shape_list(e.input_shapes));
          },
          [](const DtypeMismatch& e) {
            return fmt::format("input {}: dtype mismatch (expected {}, got {})", e.name, e.expected, e.got);
          },
          [](const ShapeMismatch& e) {
            // Prefers the dimensions as the model declares them, which can hold names, and falls
            // back to the numeric shape when none were recorded. Declared entries N and 3 give [N,
            // 3].
            const std::string expected =
                e.declared.empty() ? extents(e.expected) : fmt::format("[{}]", fmt::join(e.declared, ", "));
            return fmt::format("input {}: shape mismatch (expected {}, got {})", e.name, expected, extents(e.got));
          },
          [](const Internal& e) { return fmt::format("internal executor error: {}", e.text); },
          [](const SequenceOp& e) { return fmt::format("Sequence op {}: {}", e.op, e.reason); },
          [](const ControlFlow& e) { return fmt::format("control-flow op {}: {}", e.op, e.reason); },
          [](const DanglingEpContext& e) {
            // Source and partition name are both optional and go through a helper for that, so a
            // node that lacks one can still be described.
            return fmt::format(
                "EPContext reference node (main_context=0) has no matching primary (source={}, partition_name={})",
                support::debug_option_str(e.source_key), support::debug_option_str(e.partition_name));
          },
          [](const EpContextMixedNodeVersion& e) {
            // The domain is passed twice: once to name the operator and once for the opset import
            // it is compared with. Dropping either would shift the later arguments.
            return fmt::format(
                "EPContext export failed: operator {}::{} at node {} has in-memory IR version {}, but the "
                "graph-level opset_import for domain '{}' is {}. Why: Node.version supports mixed-opset graph "
                "rewrites in memory, but ONNX protobuf has no per-node version field, so writing this graph would "
                "silently claim the wrong operator version. How to fix: export before EP fusion, or disable the "
                "fusion for an export run",
                e.domain, e.op_type, e.node, e.node_version, e.domain, e.graph_version);
          },
          [](const onnx::LoadError& e) { return e.message(); },
          [](const ep::EpError& e) { return e.message(); },
          [](const ir::IrError& e) { return e.message(); },
          [](const ir::GraphError& e) { return e.message(); },
          [](const optimizer::PassError& e) { return e.message(); },
          [](const shape_inference::ShapeInferenceError& e) { return e.message(); },
      },
      v);
}

// Looks into the two wrapped errors that can report an exhausted memory and answers false for the
// other alternatives. An error nested in a rollback failure is not searched.
bool SessionError::is_out_of_memory() const {
  // as() gives null when another alternative is held. The loader's error answers the question
  // itself.
  if (const auto* load = as<onnx::LoadError>()) return load->is_out_of_memory();
  // A provider error has its own alternative for this case, so the type is enough and no text is
  // compared.
  if (const auto* ep = as<ep::EpError>()) return ep->is<ep::EpError::OutOfMemory>();
  return false;
}

// Prints a name and its fields in braces, such as InputNotFound { name: "W" }. Text fields are
// quoted and numbers are bare. Literal braces are doubled because fmt would otherwise read them as
// placeholders.
std::string SessionError::debug() const {
  return std::visit(
      Overloaded{
          [](const NotInitialized&) -> std::string { return "NotInitialized"; },
          [](const InputNotFound& e) { return fmt::format("InputNotFound {{ name: {} }}", debug_str(e.name)); },
          [](const UnknownOption& e) { return fmt::format("UnknownOption {{ key: {} }}", debug_str(e.key)); },
          [](const InvalidOption& e) {
            // The key comes first here, while the sentence in message() starts with the value. All
            // three fields are quoted, the expected list included.
            return fmt::format("InvalidOption {{ key: {}, value: {}, expected: {} }}", debug_str(e.key),
                               debug_str(e.value), debug_str(e.expected));
          },
          [](const NoModelSource&) -> std::string { return "NoModelSource"; },
          [](const ExecutionProviderUnavailable& e) {
            // Errors that hold a single text use parentheses and no field name; Internal below
            // does the same.
            return fmt::format("ExecutionProviderUnavailable({})", debug_str(e.text));
          },
          [](const HeterogeneousPlacementRequired& e) {
            return fmt::format("HeterogeneousPlacementRequired {{ unsupported_nodes: {} }}",
                               debug_str(e.unsupported_nodes));
          },
          [](const HeterogeneousExecutionUnsupported& e) {
            return fmt::format("HeterogeneousExecutionUnsupported {{ placement_summary: {} }}",
                               debug_str(e.placement_summary));
          },
          [](const UnsupportedOp& e) {
            // The opset goes through its own debug(), giving Known(17) or Undeclared without
            // quotes, while the five text fields are quoted.
            return fmt::format(
                "UnsupportedOp {{ op_type: {}, domain: {}, node: {}, opset: {}, reason: {}, execution_providers: {} "
                "}}",
                debug_str(e.op_type), debug_str(e.domain), debug_str(e.node), e.opset.debug(), debug_str(e.reason),
                debug_str(e.execution_providers));
          },
          [](const DynamicShape& e) { return fmt::format("DynamicShape {{ value: {} }}", debug_str(e.value)); },
          [](const SymbolConflict& e) {
            return fmt::format("SymbolConflict {{ symbol: {}, first: {}, second: {} }}", debug_str(e.symbol),
                               e.first, e.second);
          },
          [](const RankMismatch& e) {
            return fmt::format("RankMismatch {{ name: {}, expected: {}, got: {} }}", debug_str(e.name), e.expected,
                               e.got);
          },
          [](const UnresolvedShape& e) {
            // Shows the value and the operator; the reason appears in message() alone.
            return fmt::format("UnresolvedShape {{ value: {}, op: {} }}", debug_str(e.value), debug_str(e.op));
          },
          [](const ExecutionProviderArtifactsPending& e) {
            // Executor and epoch are printed bare, unlike the provider and the reason, which are
            // text.
            return fmt::format(
                "ExecutionProviderArtifactsPending {{ provider: {}, executor: {}, readiness_epoch: {}, reason: {} }}",
                debug_str(e.provider), e.executor, e.readiness_epoch, debug_str(e.reason));
          },
          [](const ExecutionProviderArtifactFinalizationFailed& e) {
            return fmt::format(
                "ExecutionProviderArtifactFinalizationFailed {{ provider: {}, executor: {}, readiness_epoch: {}, "
                "reason: {} }}",
                debug_str(e.provider), e.executor, e.readiness_epoch, debug_str(e.reason));
          },
          [](const ExecutionProviderArtifactRollbackFailed& e) {
            // Calls debug() on both inner errors, so the structured form goes all the way down.
            return fmt::format("ExecutionProviderArtifactRollbackFailed {{ build: {}, rollback: {} }}",
                               e.build->debug(), e.rollback.debug());
          },
          [](const ShapeOverflow& e) {
            return fmt::format("ShapeOverflow {{ value: {}, dims: {} }}", debug_str(e.value), extents(e.dims));
          },
          [](const ExternalBuffer& e) {
            return fmt::format("ExternalBuffer {{ binding: {}, reason: {} }}", debug_str(e.binding),
                               debug_str(e.reason));
          },
          [](const OutputShapeCountMismatch& e) {
            // Expected comes before got here, in contrast to the sentence in message(), so the two
            // argument lists must not be copied from one another.
            return fmt::format("OutputShapeCountMismatch {{ op: {}, expected: {}, got: {} }}", debug_str(e.op),
                               e.expected, e.got);
          },
          [](const RuntimeBroadcastIncompatible& e) {
            return fmt::format(
                "RuntimeBroadcastIncompatible {{ node: {}, domain: {}, op_type: {}, input_shapes: {} }}",
                debug_str(e.node), debug_str(e.domain), debug_str(e.op_type), shape_list(e.input_shapes));
          },
          [](const DtypeMismatch& e) {
            // The types are held as text, hence the quotes here and none in the sentence.
            return fmt::format("DtypeMismatch {{ name: {}, expected: {}, got: {} }}", debug_str(e.name),
                               debug_str(e.expected), debug_str(e.got));
          },
          [](const ShapeMismatch& e) {
            // Prints the numeric expected shape in each case; the declared dimensions are used by
            // message() alone.
            return fmt::format("ShapeMismatch {{ name: {}, expected: {}, got: {} }}", debug_str(e.name),
                               extents(e.expected), extents(e.got));
          },
          [](const Internal& e) { return fmt::format("Internal({})", debug_str(e.text)); },
          [](const SequenceOp& e) {
            return fmt::format("SequenceOp {{ op: {}, reason: {} }}", debug_str(e.op), debug_str(e.reason));
          },
          [](const ControlFlow& e) {
            return fmt::format("ControlFlow {{ op: {}, reason: {} }}", debug_str(e.op), debug_str(e.reason));
          },
          [](const DanglingEpContext& e) {
            return fmt::format("DanglingEpContext {{ source_key: {}, partition_name: {} }}",
                               support::debug_option_str(e.source_key), support::debug_option_str(e.partition_name));
          },
          [](const EpContextMixedNodeVersion& e) {
            // The node's version is a number and printed bare, while the graph's version is text
            // and quoted.
            return fmt::format(
                "EpContextMixedNodeVersion {{ op_type: {}, node: {}, domain: {}, node_version: {}, graph_version: {} "
                "}}",
                debug_str(e.op_type), debug_str(e.node), debug_str(e.domain), e.node_version,
                debug_str(e.graph_version));
          },
          // Wrapped errors without a structural form of their own show their
          // message in quoted form.
          [](const onnx::LoadError& e) { return fmt::format("Load({})", debug_str(e.message())); },
          [](const ep::EpError& e) { return fmt::format("Ep({})", e.debug()); },
          [](const ir::IrError& e) { return fmt::format("Ir({})", debug_str(e.message())); },
          [](const ir::GraphError& e) { return fmt::format("Graph({})", e.debug()); },
          [](const optimizer::PassError& e) { return fmt::format("Optimize({})", debug_str(e.message())); },
          [](const shape_inference::ShapeInferenceError& e) { return fmt::format("ShapeInfer({})", e.debug()); },
      },
      v);
}

// The empty string is how ONNX spells its default domain. It becomes "ai.onnx", so that a label
// such as ai.onnx::MatMul has no blank before the colons.
std::string domain_label(std::string_view domain) {
  return domain.empty() ? std::string("ai.onnx") : std::string(domain);
}

// Node names are optional in ONNX, so an unnamed node is identified by its index: index 4 gives
// "<unnamed node #4>".
std::string node_label(const ir::Node& node, ir::NodeId id) {
  return node.name.empty() ? fmt::format("<unnamed node #{}>", id.index) : node.name;
}

// Gathers what a user needs to find the node: its labels, the declared opset, who was asked and
// why they declined. An empty `opset` is allowed and changes the remedy in the message.
SessionError unsupported_op_for_node(const ir::Node& node, ir::NodeId id, std::optional<uint64_t> opset,
                                     std::string providers, std::string reason) {
  // The values are given by position. The reason stands before the providers here, the other way
  // round from the parameters; both are strings, so swapping them would still compile.
  return SessionError::UnsupportedOp{node.op_type,
                                     domain_label(node.domain),
                                     node_label(node, id),
                                     DeclaredOpset::from(opset),
                                     std::move(reason),
                                     std::move(providers)};
}

// For code that relies on each node's domain having an opset import by then. The node is named by
// index and operator, as in "node #2 (ai.onnx::MatMul)", and its own name is not used.
SessionError missing_opset_invariant(const ir::Node& node, ir::NodeId id) {
  return SessionError::internal(
      fmt::format("internal error: entered unreachable code: internal invariant violated: node #{} ({}::{}) has no "
                  "opset import",
                  id.index, domain_label(node.domain), node.op_type));
}

}  // namespace ostrel::session
