/*
 * Builds SessionError values by hand and compares what they render with expected text. A table
 * covers message(), a flat and a nested error cover debug(), and is_out_of_memory() is tried on
 * errors whose text and stored code disagree. The last test starts from a bare ir::Node and
 * follows its id, operator and absent opset into the errors that unsupported_op_for_node() and
 * missing_opset_invariant() make. The tests share no state, so their order does not matter.
 */
#include "ostrel/session/session_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "ostrel/ir/graph.h"

namespace ostrel::session {
namespace {

// One table row. The implicit constructor of SessionError lets a row name a variant struct or a
// wrapped component error directly; message is the complete text, not a fragment.
struct MessageCase {
  SessionError error;
  std::string message;
};

TEST(SessionError, EveryVariantRendersItsMessage) {
  using E = SessionError;
  // Rows follow the order of SessionError::Variant. UnsupportedOp has two because an undeclared
  // opset adds the advice to declare an opset_import, and ShapeOverflow has two to cover empty
  // dims. The InvalidOption value has a leading space and a quote, which must show up quoted and
  // escaped. Where the expected text is the wrapped error's own message(), the row proves only
  // that wrapping adds nothing, so the component can be reworded without touching it.
  const std::vector<MessageCase> cases = {
      {E::NotInitialized{}, "session not initialized"},
      {E::InputNotFound{"x"}, "input not found: x"},
      {E::UnknownOption{"opt"}, "unknown session option: opt"},
      {E::InvalidOption{"optimization", " 1\"", "none, basic, all"},
       "invalid value \" 1\\\"\" for session option \"optimization\": expected one of none, basic, all"},
      {E::NoModelSource{}, "no model source: set a path or bytes on the builder"},
      {E::ExecutionProviderUnavailable{"CUDA:0 requested"}, "execution provider unavailable: CUDA:0 requested"},
      {E::HeterogeneousPlacementRequired{"n"},
       "CUDA execution required by CORVANE_REQUIRE_CUDA=1, but CPU fallback is needed: n"},
      {E::HeterogeneousExecutionUnsupported{"s"},
       "the opt-in heterogeneous executor cannot run this graph or API safely: s. The first #603 execution slice "
       "supports fully-static, tensor-only acyclic graphs through ordinary run/run_outputs; unset CORVANE_HETERO for "
       "legacy whole-session CPU fallback"},
      {E::UnsupportedOp{"Foo", "com.example", "foo0", DeclaredOpset::known(17), "nope", "cpu_ep"},
       "unsupported operator com.example::Foo: no available execution provider has a kernel; node foo0, opset 17; "
       "decline reason: nope; consulted execution providers (priority order): cpu_ep. To fix: enable another EP that "
       "supports this operator and opset, convert or decompose the model operator, or file an velk issue with the "
       "model details"},
      {E::UnsupportedOp{"Foo", "x", "n", DeclaredOpset::undeclared(), "r", "cpu_ep"},
       "unsupported operator x::Foo: no available execution provider has a kernel; node n, opset <undeclared>; "
       "decline reason: r; consulted execution providers (priority order): cpu_ep. To fix: declare an opset_import "
       "for domain x in the model, enable another EP that supports this operator and opset, convert or decompose the "
       "model operator, or file an velk issue with the model details"},
      {E::DynamicShape{"v"}, "value has a non-static (symbolic) shape and no binding to resolve it: v"},
      {E::SymbolConflict{"N", 2, 3}, "symbol N bound to conflicting sizes 2 and 3 across bound inputs"},
      {E::RankMismatch{"x", 2, 3}, "input x: rank mismatch (graph declares rank 2, got 3)"},
      {E::UnresolvedShape{"v", "Relu"}, "no inferred shape for value v produced by op Relu"},
      {E::ExecutionProviderArtifactsPending{"cpu_ep", 3, 4, "r"},
       "cpu_ep executor 3 provider artifacts are pending at readiness epoch 4: r; no kernel execution or capture was "
       "started"},
      {E::ExecutionProviderArtifactFinalizationFailed{"cpu_ep", 3, 4, "r"},
       "cpu_ep executor 3 provider-artifact finalization failed at readiness epoch 4: r; no kernel execution or "
       "capture was started"},
      {E::ExecutionProviderArtifactRollbackFailed{ir::Box<SessionError>(E::internal("a")),
                                                  ep::EpError::kernel_failed("b")},
       "session build failed: internal executor error: a; exact provider-artifact rollback also failed: kernel "
       "execution failed: b"},
      {E::ShapeOverflow{"v", {}}, "shape element count overflows usize for value v (dims [])"},
      {E::ShapeOverflow{"v", {2, 3}}, "shape element count overflows usize for value v (dims [2, 3])"},
      {E::ExternalBuffer{"b", "r"}, "external buffer for device binding 'b' cannot be used: r"},
      {E::OutputShapeCountMismatch{"Scan/body", 3, 2}, "op Scan/body produced 2 data-dependent output shape(s) but has 3 output(s)"},
      {E::RuntimeBroadcastIncompatible{"n", "ai.onnx", "Add", {{2, 3}, {4}}},
       "runtime broadcast shape resolution failed for node n (ai.onnx::Add): concrete input shapes [[2, 3], [4]] are "
       "not broadcast-compatible, so no valid elementwise output shape exists. To fix: update the model or runtime "
       "inputs so each aligned dimension is equal or one of them is 1"},
      {E::DtypeMismatch{"x", "Float32", "Int64"}, "input x: dtype mismatch (expected Float32, got Int64)"},
      {E::ShapeMismatch{"x", {2}, {}}, "input x: shape mismatch (expected [2], got [])"},
      {E::internal("boom"), "internal executor error: boom"},
      {E::SequenceOp{"SequenceErase", "r"}, "Sequence op SequenceErase: r"},
      {E::ControlFlow{"If", "r"}, "control-flow op If: r"},
      {E::DanglingEpContext{std::nullopt, std::string("p")},
       "EPContext reference node (main_context=0) has no matching primary (source=None, partition_name=Some(\"p\"))"},
      {E::EpContextMixedNodeVersion{"Add", "n", "ai.onnx", 13, "17"},
       "EPContext export failed: operator ai.onnx::Add at node n has in-memory IR version 13, but the graph-level "
       "opset_import for domain 'ai.onnx' is 17. Why: Node.version supports mixed-opset graph rewrites in memory, but "
       "ONNX protobuf has no per-node version field, so writing this graph would silently claim the wrong operator "
       "version. How to fix: export before EP fusion, or disable the fusion for an export run"},
      {onnx::LoadError(onnx::LoadError::GraphBuild{"g"}), onnx::LoadError(onnx::LoadError::GraphBuild{"g"}).message()},
      {ep::EpError::kernel_failed("k"), "kernel execution failed: k"},
      {ir::IrError(ir::IrError::CycleDetected{}), ir::IrError(ir::IrError::CycleDetected{}).message()},
      {ir::GraphError(ir::GraphError::CycleDetected{}), ir::GraphError(ir::GraphError::CycleDetected{}).message()},
      {optimizer::PassError(optimizer::PassError::FusionNotApplied{"f"}), "fusion 'f' could not be applied"},
      {shape_inference::ShapeInferenceError(shape_inference::ShapeInferenceError::CycleDetected{}),
       shape_inference::ShapeInferenceError(shape_inference::ShapeInferenceError::CycleDetected{}).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
  // The loop cannot notice a variant that has no row. Adding an alternative changes this count and
  // fails here, which is the cue to add a row and then raise the number. It counts alternatives,
  // not rows: the table has 35 rows for 33 alternatives.
  EXPECT_EQ(std::variant_size_v<SessionError::Variant>, 33u);
}

// Running out of memory is a property of the error, not of its text.
TEST(SessionError, OutOfMemoryIsCarriedByTheErrorNotItsText) {
  using L = onnx::LoadError;
  const std::string enomem_text = "Cannot allocate memory (os error 12)";
  EXPECT_TRUE(SessionError(L(L::Mmap{"reworded", ENOMEM})).is_out_of_memory());
  // Io carries a std::error_code where Mmap carries a bare errno, so both forms have to be
  // recognised.
  EXPECT_TRUE(SessionError(L(L::Io{"m.onnx", std::make_error_code(std::errc::not_enough_memory)})).is_out_of_memory());
  EXPECT_TRUE(SessionError(ep::EpError(ep::EpError::OutOfMemory{64, 0})).is_out_of_memory());
  // The code is 0, not ENOMEM, so the convincing text must not count.
  EXPECT_FALSE(SessionError(L(L::Mmap{enomem_text, 0})).is_out_of_memory());
  EXPECT_FALSE(SessionError(L(L::Mmap{"Permission denied (os error 13)", EACCES})).is_out_of_memory());
  // Internal stores nothing but text, so it has no code to qualify by.
  EXPECT_FALSE(SessionError::internal(enomem_text).is_out_of_memory());
}

TEST(SessionError, DebugFormIsStructural) {
  SessionError e = SessionError::UnsupportedOp{"Foo", "x", "n", DeclaredOpset::known(17), "r", "cpu_ep"};
  // Fields appear in declaration order with strings quoted, while the opset uses its own
  // Known(...) form without quotes.
  EXPECT_EQ(e.debug(),
            "UnsupportedOp { op_type: \"Foo\", domain: \"x\", node: \"n\", opset: Known(17), reason: \"r\", "
            "execution_providers: \"cpu_ep\" }");
  // The failed build is itself a SessionError, held through ir::Box because a variant cannot
  // contain its own enclosing type by value. The box must not show in the output: build prints as
  // a plain Internal.
  SessionError nested = SessionError::ExecutionProviderArtifactRollbackFailed{
      ir::Box<SessionError>(SessionError::internal("a")), ep::EpError::kernel_failed("b")};
  // The rollback half is taken from EpError::debug(), so this pins the nesting and not the
  // component's own format.
  EXPECT_EQ(nested.debug(),
            "ExecutionProviderArtifactRollbackFailed { build: Internal(\"a\"), rollback: " +
                ep::EpError::kernel_failed("b").debug() + " }");
  // as() points into the temporary error, which lives until the end of the full expression;
  // debug() returns its own string, so nothing refers to the error afterwards.
  EXPECT_EQ(SessionError(SessionError::UnsupportedOp{"F", "x", "n", DeclaredOpset::undeclared(), "", ""})
                .as<SessionError::UnsupportedOp>()
                ->opset.debug(),
            "Undeclared");
}

TEST(SessionError, UnsupportedOpForNodeNamesUnnamedNodes) {
  ir::Node node;
  // Name and domain keep their defaults, which is what the two fallback labels checked below need.
  node.op_type = "Foo";
  SessionError e = unsupported_op_for_node(node, ir::NodeId{4}, std::nullopt, "cpu_ep", "why");
  const auto* op = e.as<SessionError::UnsupportedOp>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->domain, "ai.onnx");
  EXPECT_EQ(op->node, "<unnamed node #4>");
  EXPECT_FALSE(op->opset.version());
  // This helper returns an Internal error. The leading "internal executor error: " is what
  // message() puts before the stored text, as in the "boom" row; the rest is that text. It names
  // the node by id alone, without the unnamed-node label.
  EXPECT_EQ(missing_opset_invariant(node, ir::NodeId{4}).message(),
            "internal executor error: internal error: entered unreachable code: internal invariant violated: node #4 "
            "(ai.onnx::Foo) has no opset import");
}

}  // namespace
}  // namespace ostrel::session
