// OpFusion: replaces small subgraphs of standard operators by single
// "com.microsoft" nodes that the CPU provider computes directly. Each pattern
// is walked over the whole graph in node-id order; a rewrite sends the nodes
// just upstream of it back for another try, so chains that a rewrite exposes
// still fuse in the same walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

enum class FusionKind : uint8_t { Chain = 0, LayerNorm = 1, Attention = 2, Gelu = 3 };

struct FusionPattern {
  std::string name;
  // For a chain, the op types it follows from the anchor on; for the other
  // kinds, the ops of the recognised form (their matchers look for them).
  std::vector<std::string> ops;
  std::string fused_op;
  FusionKind kind = FusionKind::Chain;

  // An empty op list is the caller's bug.
  static FusionPattern chain(std::string name, std::vector<std::string> ops, std::string fused_op);
  static FusionPattern attention();
  static FusionPattern layer_norm();
  static FusionPattern gelu();
};

// Attention, MatMul+Bias+Relu, LayerNorm, Gelu, MatMul+Bias.
std::vector<FusionPattern> default_fusion_patterns();

struct FusionMatch {
  std::vector<ir::NodeId> nodes;
  std::vector<ir::ValueId> inputs;
  ir::ValueId output;
  // Attention only.
  std::optional<ir::ValueId> mask;
  float scale = 1.0f;
  int64_t k_transposed = 0;
};

class OpFusion final : public GraphPass {
 public:
  OpFusion() : OpFusion(default_fusion_patterns()) {}
  explicit OpFusion(std::vector<FusionPattern> patterns) : patterns_(std::move(patterns)) {}
  std::string_view name() const override { return "OpFusion"; }
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
  const std::vector<FusionPattern>& patterns() const { return patterns_; }

 private:
  std::vector<FusionPattern> patterns_;
};

std::optional<FusionMatch> find_fusion_match(const FusionPattern& pattern, const ir::Graph& graph, ir::NodeId anchor);
tl::expected<ir::NodeId, PassError> apply_fusion(const FusionPattern& pattern, ir::Graph& graph,
                                                 const FusionMatch& match);

// ---- Shared helpers of the matchers ----

// Op type exactly `op`, domain empty or "ai.onnx".
bool is_onnx_op(const ir::Node& node, std::string_view op);
// Some output of a matched node other than `final_node` is a graph output or
// is read by a node outside the match.
bool intermediate_outputs_escape(std::span<const ir::NodeId> nodes, ir::NodeId final_node, const ir::Graph& graph);
// The value bound to an inline FLOAT initializer of one element.
std::optional<float> scalar_f32_initializer(const ir::Graph& graph, ir::ValueId value);

struct BuiltFusion {
  std::vector<std::optional<ir::ValueId>> inputs;
  ir::AttributeMap attributes;
};

std::optional<FusionMatch> match_layer_norm(const ir::Graph& graph, ir::NodeId anchor);
std::optional<FusionMatch> match_attention(const ir::Graph& graph, ir::NodeId anchor);
std::optional<FusionMatch> match_gelu(const ir::Graph& graph, ir::NodeId anchor);
std::optional<BuiltFusion> build_layer_norm_fusion(const ir::Graph& graph, std::span<const ir::NodeId> nodes);
std::optional<BuiltFusion> build_attention_fusion(const ir::Graph& graph, std::span<const ir::NodeId> nodes);
std::optional<BuiltFusion> build_gelu_fusion(const ir::Graph& graph, std::span<const ir::NodeId> nodes);

// Internal to the matchers, shared between their files.
namespace fusion_detail {
// The node with the smallest id among the consumers of `v` with op `op`.
const ir::Node* first_consumer(const ir::Graph& graph, ir::ValueId v, std::string_view op);
const ir::Node* producer_of(const ir::Graph& graph, ir::ValueId v);
std::optional<ir::ValueId> first_output(const ir::Node& node);
// External inputs of the matched nodes, in first-use order.
std::vector<ir::ValueId> external_inputs(const ir::Graph& graph, std::span<const ir::NodeId> nodes);
// `y` is a graph output or has a consumer outside the match.
bool used_outside(const ir::Graph& graph, ir::ValueId y, std::span<const ir::NodeId> nodes);
bool all_distinct(std::span<const ir::NodeId> nodes);
}  // namespace fusion_detail

}  // namespace ostrel::optimizer
