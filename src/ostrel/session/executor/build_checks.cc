/*
 * Judges whether a graph can run on a provider and rewrites the graph to suit it. The claim checks
 * offer each node the session does not run itself to the provider, together with its input shapes,
 * dtypes and layouts: one walk stops at the first refusal, the other gathers refusals into a
 * report on falling back from CUDA to the CPU. The rewrites change the caller's graph in place,
 * through the provider's own passes followed by fresh shape inference, or by swapping cache
 * Concats for a capacity append. A separate walk compares the two branches of every If, nested
 * bodies included.
 */
#include "ostrel/session/executor/build_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/loader/weights.h"
#include "ostrel/optimizer/fusion/cpu_fusions.h"
#include "ostrel/session/mask_capacity.h"
#include "ostrel/shape_inference/graph_walk.h"
#include "ostrel/tracer/span.h"
#include "support/env.h"

namespace ostrel::session {

namespace {

// The default ONNX domain has two spellings, empty and "ai.onnx", and both have to match.
bool is_default(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

// Parallel lists with one entry per input slot, so index i means input i of the node in all three.
struct ClaimArgs {
  std::vector<ir::Shape> shapes;
  std::vector<ir::DataType> dtypes;
  std::vector<ir::TensorLayout> layouts;
  // Omitted inputs leave this true; one present input with an unknown shape or a symbolic extent
  // turns it false.
  bool all_static = true;
};

// A value whose shape inference left unknown counts as not static: its
// empty shape list is no claim that it is a scalar.
bool value_shape_static(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || !graph.is_shape_known(id)) return false;
  return ir::dims_all_static(v->shape);
}

// Inputs {a, none, b} give three entries, the middle one with an empty shape and dtype Undefined,
// so later inputs keep their positions.
ClaimArgs claim_args(const ir::Graph& graph, std::span<const std::optional<ir::ValueId>> inputs) {
  ClaimArgs args;
  for (const auto& in : inputs) {
    args.layouts.emplace_back();
    const ir::Value* v = in ? graph.try_value(*in) : nullptr;
    if (v == nullptr) {
      args.shapes.emplace_back();
      args.dtypes.push_back(ir::DataType::Undefined);
      continue;
    }
    args.shapes.push_back(v->shape);
    args.dtypes.push_back(v->dtype);
    // The shape is still passed on when it is unknown, so a caller that needs real extents has to
    // test all_static first.
    if (!value_shape_static(graph, *in)) args.all_static = false;
  }
  return args;
}

// Forwards to a pass the provider shares with others.
class SharedPass final : public optimizer::GraphPass {
 public:
  // The pass list owns its entries through unique_ptr while the provider hands out shared ones;
  // this adapter is the owned entry, and its shared pointer keeps the pass alive as long as the
  // list.
  explicit SharedPass(std::shared_ptr<optimizer::GraphPass> pass) : pass_(std::move(pass)) {}
  std::string_view name() const override { return pass_->name(); }
  optimizer::PassResult run(ir::Graph& graph, const optimizer::PassContextRef& context) override {
    return pass_->run(graph, context);
  }
  optimizer::PassResult verify(const ir::Graph& graph) const override { return pass_->verify(graph); }

 private:
  std::shared_ptr<optimizer::GraphPass> pass_;
};

// Gives passes read access to weight bytes: inline weights from the initializer itself, others
// through the external weights. No value means that the pass cannot read the weight.
class WeightBytesSource final : public optimizer::PassContext {
 public:
  explicit WeightBytesSource(std::shared_ptr<const loader::ExternalWeights> weights) : weights_(std::move(weights)) {}
  std::optional<std::span<const uint8_t>> tensor_bytes(const ir::InitializerData& data) const override {
    // Answered before the external weights are consulted, so inline weights stay readable when
    // there are none. The span borrows the tensor's storage and is valid only as long as that
    // tensor is.
    if (const auto* in = data.as<ir::InitializerData::Inline>()) return std::span<const uint8_t>(in->tensor.data);
    // A pass never rewrites around a weight whose bytes are gone.
    if (!weights_ || weights_->withdrawn(data)) return std::nullopt;
    return weights_->tensor_bytes(data);
  }

 private:
  // May be null for a model without external weights.
  std::shared_ptr<const loader::ExternalWeights> weights_;
};

// Node 7 named "proj" in "graph" becomes "graph/node#7 proj", and without a name "graph/node#7".
std::string node_probe_label(const std::string& graph_label, const ir::Node& node) {
  if (node.name.empty()) return fmt::format("{}/node#{}", graph_label, node.id.index);
  return fmt::format("{}/node#{} {}", graph_label, node.id.index, node.name);
}

}  // namespace

// The domain is tested first, so an operator of the same name in another domain is still offered
// to the provider.
bool is_sequence_op(const ir::Node& node) {
  if (!is_default(node.domain)) return false;
  static constexpr std::string_view kOps[] = {"SequenceAt",      "SequenceConstruct", "SequenceEmpty",
                                              "SequenceErase",   "SequenceInsert",    "SequenceLength",
                                              "SplitToSequence", "ConcatFromSequence"};
  return std::find(std::begin(kOps), std::end(kOps), node.op_type) != std::end(kOps);
}

bool is_control_flow_op(const ir::Node& node) {
  return is_default(node.domain) && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan");
}

// Nodes accepted here are skipped by both claim walks, so a provider that lacks them is not
// counted as refusing.
bool session_executes_itself(const ir::Node& node) {
  if (node.domain == "com.microsoft" && node.op_type == "EPContext") return true;
  return is_control_flow_op(node) || is_sequence_op(node);
}

SessionResult<void> check_if_branch_outputs(const ir::Graph& graph, const ir::Node& node) {
  auto then_it = graph.subgraphs.find(ir::SubgraphKey{node.id, "then_branch"});
  auto else_it = graph.subgraphs.find(ir::SubgraphKey{node.id, "else_branch"});
  // An If with a missing or null branch body is not judged here and passes.
  if (then_it == graph.subgraphs.end() || else_it == graph.subgraphs.end() || !then_it->second || !else_it->second)
    return {};
  const ir::Graph& then_g = *then_it->second;
  const ir::Graph& else_g = *else_it->second;
  auto flow = [](std::string reason) { return fail(SessionError::ControlFlow{"If", std::move(reason)}); };
  if (then_g.outputs.size() != else_g.outputs.size())
    return flow(fmt::format("branches declare different output counts: then_branch has {}, else_branch has {}",
                            then_g.outputs.size(), else_g.outputs.size()));
  // The branches agree on their count by now, so then_branch speaks for both: two outputs each
  // against one on the node fails here.
  if (node.outputs.size() != then_g.outputs.size())
    return flow(fmt::format("node declares {} output(s), but each branch declares {}", node.outputs.size(),
                            then_g.outputs.size()));
  for (size_t i = 0; i < then_g.outputs.size(); ++i) {
    ir::ValueId a = then_g.outputs[i];
    ir::ValueId b = else_g.outputs[i];
    const ir::Value* va = then_g.try_value(a);
    const ir::Value* vb = else_g.try_value(b);
    // Only a conflict between two settled types is an error; a type not yet inferred on either
    // side is let through.
    if (va == nullptr || vb == nullptr || !then_g.is_type_known(a) || !else_g.is_type_known(b)) continue;
    if (va->dtype == ir::DataType::Undefined || vb->dtype == ir::DataType::Undefined) continue;
    if (va->dtype != vb->dtype)
      return flow(fmt::format("branches declare different dtypes for output {}: then_branch is {}, else_branch is {}",
                              i, va->dtype, vb->dtype));
  }
  return {};
}

SessionResult<void> check_if_nodes(const ir::Graph& graph) {
  for (const ir::Node& node : graph.nodes) {
    if (node.op_type == "If" && is_default(node.domain)) {
      if (auto r = check_if_branch_outputs(graph, node); !r) return r;
    }
  }
  // Bodies of every control flow node are entered, so an If inside a Loop body is checked too. The
  // first failure ends the whole walk.
  for (const auto& [key, body] : graph.subgraphs) {
    if (!body) continue;
    if (auto r = check_if_nodes(*body); !r) return r;
  }
  return {};
}

SessionResult<void> check_node_claims(const ir::Graph& graph, const ep::ExecutionProvider& provider) {
  // CUDA refusals do not fail the build here; summarize_cuda_fallback collects them instead.
  if (provider.device().device_type == ir::DeviceType::Cuda) return {};
  for (const ir::Node& node : graph.nodes) {
    if (session_executes_itself(node)) continue;
    ClaimArgs args = claim_args(graph, node.inputs);
    // A node with a symbolic or unknown input shape passes unjudged, since a refusal could rest on
    // extents that are not settled.
    if (!args.all_static) continue;
    std::optional<uint64_t> opset = graph.node_opset(node.id);
    // A node without an opset is offered as opset 0, which no registration
    // serves; the refusal then reports the opset as undeclared.
    auto outcome = provider.claim_node(node, opset.value_or(0), args.shapes, args.dtypes, args.layouts);
    // An error from the provider is passed on as it is, whereas a refusal below becomes an
    // unsupported-operator error naming the node and its opset.
    if (!outcome) return fail(outcome.error());
    if (const std::string* reason = outcome->reason())
      return fail(unsupported_op_for_node(node, node.id, opset, provider.name(), *reason));
  }
  return {};
}

std::shared_ptr<const optimizer::PassContext> weight_bytes_source(
    std::shared_ptr<const loader::ExternalWeights> weights) {
  return std::make_shared<WeightBytesSource>(std::move(weights));
}

SessionResult<void> apply_provider_transformers(ir::Graph& graph,
                                                std::shared_ptr<const loader::ExternalWeights> weights,
                                                const ep::ExecutionProvider& provider) {
  // Products on the CPU read operands scaled by exactly one unscaled (the
  // keys of an exported attention through their Transpose view).
  if (provider.device().device_type == ir::DeviceType::Cpu) {
    // Runs ahead of the provider's passes and even when there are none, in which case no shape
    // inference follows it.
    if (auto r = optimizer::CpuUnitScaleElimination().run(graph, nullptr); !r) return fail(r.error());
  }
  optimizer::PassList passes;
  for (auto& pass : provider.graph_passes()) passes.push_back(std::make_unique<SharedPass>(std::move(pass)));
  if (passes.empty()) return {};
  if (auto r = optimizer::run_graph_passes(graph, passes, weight_bytes_source(std::move(weights))); !r)
    return fail(r.error());
  // Inference runs on a copy so that a failure leaves the pass's shapes.
  // The initializers move across instead of being copied: inference only
  // reads them, and a copy would hold every inline weight twice.
  auto initializers = std::move(graph.initializers);
  // A moved-from container has unspecified contents; clearing it makes sure that the copy below
  // takes no weights along.
  graph.initializers.clear();
  ir::Graph refreshed = graph;
  refreshed.initializers = std::move(initializers);
  auto inferred = shape_inference::infer_model_shapes(refreshed);
  if (inferred) {
    graph = std::move(refreshed);
    return {};
  }
  // The graph's own initializers were emptied above, so without this step the session would go on
  // with a graph that has lost its weights.
  graph.initializers = std::move(refreshed.initializers);
  // The session still runs on the shapes the passes left, but the failure
  // is reported rather than lost: a warning line and a trace event.
  const std::string message = inferred.error().message();
  std::fprintf(stderr, "[velk-warning] shape inference after the provider's graph passes failed: %s\n",
               message.c_str());
  if (auto span = tracer::trace_span_if_enabled_b("optimize.shape_inference", "optimize"))
    span->record(tracer::SpanFields().with_str("error", message));
  return {};
}

// Replaces each freezable cache Concat that the provider can serve as a capacity append, and
// returns whether any was replaced. A candidate that fails a test stays a plain Concat, which is
// not an error.
SessionResult<bool> fuse_kv_cache_append(ir::Graph& graph, const ep::ExecutionProvider& provider) {
  std::optional<ir::ValueId> position_ids;
  for (ir::ValueId id : graph.inputs) {
    const ir::Value* v = graph.try_value(id);
    // The input is recognised by its name alone; without it nothing is fused, because the fused
    // node takes it as third input.
    if (v != nullptr && v->name == "position_ids") {
      position_ids = id;
      break;
    }
  }
  if (!position_ids) return false;
  auto candidates = freezable_kv_appends(graph);
  if (!candidates) return tl::unexpected(candidates.error());
  bool replaced = false;
  for (ir::NodeId nid : *candidates) {
    const ir::Node* node = graph.try_node(nid);
    if (node == nullptr || node->op_type != "Concat" || !node->domain.empty()) continue;
    if (node->inputs.size() != 2 || !node->inputs[0] || !node->inputs[1] || node->outputs.empty()) continue;
    const ir::AttributeValue* axis_attr = node->attribute("axis");
    if (axis_attr == nullptr || !axis_attr->is<ir::AttributeValue::Int>()) continue;
    const ir::Value* first = graph.try_value(*node->inputs[0]);
    if (first == nullptr) continue;
    int64_t rank = static_cast<int64_t>(first->shape.size());
    int64_t axis = axis_attr->as<ir::AttributeValue::Int>()->value;
    // Axis -2 of a rank 4 value becomes 2 and qualifies. An empty shape has rank 0, so the same
    // axis stays -2 and is rejected below.
    if (axis < 0) axis += rank;
    if (axis != 2 || rank != 4) continue;

    ir::Node fused;
    fused.op_type = "KvCacheCapacityAppend";
    fused.domain = "pkg.velk";
    fused.name = node->name;
    fused.inputs = {node->inputs[0], node->inputs[1], position_ids};
    // Keeping the output's value id lets every reader of the Concat read the fused node without
    // being rewired.
    fused.outputs = {node->outputs[0]};
    ClaimArgs args = claim_args(graph, fused.inputs);
    // Offered as opset 1, the version imported for the domain below.
    auto outcome = provider.claim_node(fused, 1, args.shapes, args.dtypes, args.layouts);
    if (!outcome || !outcome->is_accepted()) continue;
    graph.replace_node(nid, std::move(fused));
    if (!graph.opset_imports.contains("pkg.velk")) graph.opset_imports.emplace("pkg.velk", 1);
    replaced = true;
  }
  return replaced;
}

// Unlike check_node_claims, this records every refusal instead of stopping, also asks about nodes
// whose shapes are not static, and descends into subgraph bodies.
void probe_node_claims(const ir::Graph& graph, const std::string& label, const ep::ExecutionProvider& provider,
                       std::vector<UnclaimedNode>& unclaimed) {
  for (const ir::Node& node : graph.nodes) {
    if (session_executes_itself(node)) continue;
    ClaimArgs args = claim_args(graph, node.inputs);
    std::optional<uint64_t> opset = graph.node_opset(node.id);
    auto outcome = provider.claim_node(node, opset.value_or(0), args.shapes, args.dtypes, args.layouts);
    UnclaimedNode record{node_probe_label(label, node), domain_label(node.domain), node.op_type, {}};
    if (!outcome) {
      record.reason = outcome.error().message();
      unclaimed.push_back(std::move(record));
      continue;
    }
    if (const std::string* reason = outcome->reason()) {
      record.reason = *reason;
      unclaimed.push_back(std::move(record));
      continue;
    }
    // Creating a kernel needs concrete extents, so for other nodes the claim alone decides.
    if (!args.all_static) continue;
    std::vector<std::vector<uint64_t>> shapes;
    for (const ir::Shape& s : args.shapes) shapes.push_back(ir::static_dims(s).value_or(std::vector<uint64_t>{}));
    // Created only to learn whether it can be; the kernel is dropped at the end of the iteration.
    auto kernel = provider.create_kernel(node, shapes, opset.value_or(0));
    if (!kernel) {
      record.reason = fmt::format("kernel creation failed: {}", kernel.error().message());
      unclaimed.push_back(std::move(record));
    }
  }
  for (const auto& [key, body] : graph.subgraphs) {
    if (!body) continue;
    // The label grows with the nesting: the first node in a branch of node 4 may read
    // "graph/node#4/then_branch/node#0".
    probe_node_claims(*body, fmt::format("{}/node#{}/{}", label, key.node.index, key.attribute), provider, unclaimed);
  }
}

// Counts nodes but collects distinct operators: three nodes of one operator add 3 to the count and
// one label. Control flow nodes count along with the nodes in their bodies.
uint64_t count_node_ops(const ir::Graph& graph, std::set<std::string>& labels) {
  uint64_t count = 0;
  for (const ir::Node& node : graph.nodes) {
    if (node.domain == "com.microsoft" && node.op_type == "EPContext") continue;
    labels.insert(fmt::format("{}::{}", domain_label(node.domain), node.op_type));
    ++count;
  }
  for (const auto& [key, body] : graph.subgraphs)
    if (body) count += count_node_ops(*body, labels);
  return count;
}

// Nodes sharing domain, operator and reason form one entry, which keeps the message short for a
// large graph.
std::string group_unclaimed_nodes(const std::vector<UnclaimedNode>& unclaimed) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> groups;
  for (const UnclaimedNode& u : unclaimed) groups[{u.domain, u.op_type, u.reason}].push_back(u.label);
  std::string out;
  for (const auto& [key, labels] : groups) {
    std::vector<std::string> examples = labels;
    // Sorted as text, so "graph/node#10" comes before "graph/node#2"; the count below still covers
    // all labels, not just the three shown.
    std::sort(examples.begin(), examples.end());
    if (examples.size() > 3) examples.resize(3);
    std::string joined;
    for (size_t i = 0; i < examples.size(); ++i) joined += (i > 0 ? ", " : "") + examples[i];
    if (!out.empty()) out += "; ";
    out += fmt::format("{}::{}: {} [count={}; examples: {}]", std::get<0>(key), std::get<1>(key), std::get<2>(key),
                       labels.size(), joined);
  }
  return out;
}

// Returns nothing for a provider that is not on CUDA, or when every probed node was accepted.
std::optional<CpuFallback> summarize_cuda_fallback(const ir::Graph& graph, const ep::ExecutionProvider& provider) {
  if (provider.device().device_type != ir::DeviceType::Cuda) return std::nullopt;
  std::vector<UnclaimedNode> unclaimed;
  probe_node_claims(graph, "graph", provider, unclaimed);
  if (unclaimed.empty()) return std::nullopt;
  std::set<std::string> labels;
  CpuFallback fallback;
  fallback.primary_provider = provider.name();
  fallback.fallback_provider = std::string(cpu::kCpuProviderName);
  // Covers the whole graph, accepted nodes included, not only the unclaimed ones.
  fallback.assigned_nodes = count_node_ops(graph, labels);
  fallback.op_classes.assign(labels.begin(), labels.end());
  fallback.unclaimed = std::move(unclaimed);
  return fallback;
}

bool hetero_opt_in() { return support::parse_opt_in(support::env_value("CORVANE_HETERO")); }

}  // namespace ostrel::session
