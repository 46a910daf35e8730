/*
 * Turns a graph and a priority list of providers into an execution plan, or into an error that
 * says why the graph cannot be split. build_partition_graph works on its own copy: it inlines
 * functions, refuses unsupported graphs, assigns nodes, groups them per provider, orders the
 * groups and derives the copies between them. Each step uses ids or indices from earlier ones, so
 * their order matters. partition_or_single and check_single_provider_placement reduce the plan to
 * a decision, and summarize_placement words it for the error text.
 */
#include "ostrel/session/placement/partition.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "ostrel/ir/graph_view.h"
#include "ostrel/session/placement/assigned_oracle.h"
#include "ostrel/session/placement/legalize.h"
#include "ostrel/shape_inference/graph_walk.h"

namespace ostrel::session {

namespace {

constexpr uint64_t kNoOpset = std::numeric_limits<uint64_t>::max();

// Matches the bare operator name, so the caller tests for the empty domain first; a custom-domain
// operator with one of these names is left to the providers' claims.
bool is_sequence_op(std::string_view op) {
  static const std::set<std::string_view> kOps = {"SequenceAt",     "SequenceConstruct", "SequenceEmpty",
                                                  "SequenceErase",  "SequenceInsert",    "SequenceLength",
                                                  "SplitToSequence", "ConcatFromSequence"};
  return kOps.contains(op);
}

// Takes the first entry with this id, giving text such as "cpu_ep (cpu:0)", and falls back to
// "ep#7" when no entry has id 7.
std::string provider_label(const std::vector<ProviderEntry>& providers, ep::EpId ep) {
  for (const ProviderEntry& p : providers)
    if (p.ep == ep) {
      const ir::DeviceId d = p.provider->device();
      return fmt::format("{} ({}:{})", p.provider->name(), d.device_type.label(), d.index);
    }
  return fmt::format("ep#{}", ep.value);
}

}  // namespace

uint64_t effective_opset(const ir::Graph& graph, ir::NodeId id) { return graph.node_opset(id).value_or(kNoOpset); }

std::string render_node(const ir::Graph& graph, ir::NodeId id) {
  const ir::Node& n = graph.node(id);
  return fmt::format("node {} ({}::{}@{})", id.index, domain_label(n.domain), n.op_type, effective_opset(graph, id));
}

// The three vectors stay parallel to node.inputs: index i in each describes input slot i.
ClaimArguments claim_arguments(const ir::Graph& graph, const ir::Node& node) {
  ClaimArguments args;
  for (const std::optional<ir::ValueId>& in : node.inputs) {
    if (!in) {
      // An omitted optional input still takes a slot. Skipping it would shift the inputs after it;
      // {a, none, b} yields three entries with the undefined one at index 1.
      args.shapes.emplace_back();
      args.dtypes.push_back(ir::DataType::Undefined);
      args.layouts.push_back(ir::TensorLayout{std::nullopt, ir::LayoutFormat::Contiguous, 64});
      continue;
    }
    const ir::Value& v = graph.value(*in);
    args.shapes.push_back(v.shape);
    args.dtypes.push_back(v.dtype);
    args.layouts.push_back(v.layout);
  }
  return args;
}

// Asks every provider about a node, even after one has accepted, and fails as a whole at the first
// node without a taker. On success the map holds each node of the graph.
SessionResult<Assignment> assign_nodes(const ir::Graph& graph, const std::vector<ProviderEntry>& providers) {
  Assignment assignment;
  for (const ir::Node& node : graph.nodes) {
    const ir::NodeId id = node.id;
    const uint64_t opset = effective_opset(graph, id);
    const ClaimArguments args = claim_arguments(graph, node);
    std::optional<ep::EpId> winner;
    std::vector<std::string> declines;
    for (const ProviderEntry& p : providers) {
      auto outcome = p.provider->claim_node(node, opset, args.shapes, args.dtypes, args.layouts);
      // An error from a provider counts as a decline, so a later provider can still take the node;
      // its message is kept for the failure text.
      if (!outcome) {
        declines.push_back(fmt::format("{}: {}", p.provider->name(), outcome.error().message()));
        continue;
      }
      if (outcome->is_accepted()) {
        if (!winner) winner = p.ep;
      } else {
        declines.push_back(fmt::format("{}: {}", p.provider->name(), *outcome->reason()));
      }
    }
    if (!winner) {
      std::vector<std::string> names;
      for (const ProviderEntry& p : providers) names.push_back(p.provider->name());
      return fail(unsupported_op_for_node(node, id, graph.node_opset(id), fmt::format("{}", fmt::join(names, ", ")),
                                          fmt::format("{}", fmt::join(declines, "; "))));
    }
    assignment.emplace(id, *winner);
  }
  return assignment;
}

// Counts call nodes, recursing into subgraphs and function bodies. Each graph is checked against
// its own function tables, so a call inside a body that declares no functions adds nothing, and a
// body is visited once per declaration however often it is called.
uint64_t count_function_uses(const ir::Graph& graph) {
  uint64_t count = 0;
  for (const ir::Node& node : graph.nodes) {
    ir::FunctionKey key(node.domain, node.op_type);
    if (graph.model_functions.contains(key) || graph.ambiguous_model_functions.contains(key)) ++count;
  }
  for (const auto& [key, sub] : graph.subgraphs) count += count_function_uses(*sub);
  for (const auto& [key, f] : graph.model_functions)
    if (f.body) count += count_function_uses(*f.body);
  return count;
}

SessionResult<void> reinfer_shapes(ir::Graph& graph) {
  auto r = shape_inference::infer_model_shapes(graph);
  if (!r) return fail(r.error());
  return {};
}

// Nodes without a position are skipped: positions {4: 7, 9: 3} and nodes [4, 9] give 3. A list
// with no known node gives 0, the earliest possible position.
uint64_t min_topological_position(const std::vector<ir::NodeId>& nodes,
                                  const std::unordered_map<ir::NodeId, uint64_t>& positions) {
  std::optional<uint64_t> best;
  for (ir::NodeId n : nodes)
    if (auto it = positions.find(n); it != positions.end()) best = best ? std::min(*best, it->second) : it->second;
  return best.value_or(0);
}

// The indices in producer_of must refer to this very vector in its present order. The first reader
// on a foreign provider adds the copy, and later readers there share it.
std::vector<Transfer> plan_transfers(const std::vector<Partition>& partitions,
                                     const std::unordered_map<ir::ValueId, size_t>& producer_of) {
  std::vector<Transfer> transfers;
  if (partitions.empty() || producer_of.empty()) return transfers;
  std::set<std::pair<ir::ValueId, ep::EpId>> seen;
  for (const Partition& p : partitions) {
    for (ir::ValueId v : p.inputs) {
      auto it = producer_of.find(v);
      // No partition produces this value, so there is no source provider to copy from.
      if (it == producer_of.end()) continue;
      const Partition& q = partitions[it->second];
      if (q.ep == p.ep) continue;
      if (!seen.insert({v, p.ep}).second) continue;
      transfers.push_back(Transfer{q.device, p.device, v, q.ep, p.ep});
    }
  }
  // The (value, to) pairs are unique by now, so the result does not depend on the order of the
  // partitions.
  std::sort(transfers.begin(), transfers.end(), [](const Transfer& a, const Transfer& b) {
    return std::tie(a.value, a.to) < std::tie(b.value, b.to);
  });
  return transfers;
}

SessionResult<PartitionPlan> build_partition_graph(const ir::Graph& graph, const std::vector<ProviderEntry>& providers) {
  if (providers.empty()) return fail_internal("heterogeneous placement requires at least one provider");
  // Legalization rewrites this copy and leaves the caller's graph as it was; the ids below refer
  // to the copy.
  ir::Graph copy = graph;

  bool legalized = false;
  // One function called from one node gives 1 + 1 + 0 = 2. Zero means that no call was counted and
  // this graph declares no functions, so legalization is skipped.
  const uint64_t bound =
      count_function_uses(copy) + copy.model_functions.size() + copy.ambiguous_model_functions.size();
  if (bound != 0) {
    auto r = legalize_functions(copy, providers, bound);
    if (!r) return tl::unexpected(r.error());
    legalized = *r;
  }

  if (!copy.subgraphs.empty())
    return fail(unsupported_slice(fmt::format(
        "the graph contains {} control-flow subgraph body/bodies; the first execution slice supports only tensor-only "
        "acyclic graphs without If/Loop/Scan. Keep CORVANE_HETERO unset until child heterogeneous executors are "
        "implemented",
        copy.subgraphs.size())));

  for (const ir::Node& node : copy.nodes) {
    const ir::NodeId id = node.id;
    if (node.domain.empty() && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan"))
      return fail(unsupported_slice(fmt::format(
          "{} is control flow; the first execution slice does not build heterogeneous child executors",
          render_node(copy, id))));
    if (node.domain.empty() && is_sequence_op(node.op_type))
      return fail(unsupported_slice(fmt::format(
          "{} consumes or produces a sequence; the first execution slice supports tensor values only",
          render_node(copy, id))));
    if (node.domain == "com.microsoft" && node.op_type == "EPContext")
      return fail(unsupported_slice(fmt::format(
          "{} is a compiled EPContext; the first execution slice cannot repartition an already-compiled provider "
          "context",
          render_node(copy, id))));
  }
  // Covers values that no node reads as well, so a lone symbolic graph input is enough for a
  // refusal.
  for (const ir::Value& value : copy.values) {
    const ir::ValueId id = value.id;
    if (!ir::static_dims(value.shape))
      return fail(unsupported_slice(fmt::format(
          "value {} ({}) has symbolic shape {}; the first execution slice requires fully static tensor shapes so all "
          "provider kernels and governed boundary allocations are validated before any node executes",
          id.index, value.name.value_or("<unnamed>"), ir::debug_shape(value.shape))));
  }

  auto view = ir::GraphView::build(copy);
  if (!view) return fail_internal(fmt::format("graph view: {}", view.error().message()));

  auto assignment = assign_nodes(copy, providers);
  if (!assignment) return tl::unexpected(assignment.error());

  std::vector<Partition> partitions;
  for (const ProviderEntry& p : providers) {
    std::unordered_set<ir::NodeId> mine;
    for (const auto& [node, ep] : *assignment)
      if (ep == p.ep) mine.insert(node);
    if (mine.empty()) continue;
    // Restricts the provider to the nodes it won. Without this gate, a node that it can run but
    // that went to an earlier provider could be claimed again and land in two partitions.
    AssignedOracle oracle(*p.provider, mine);
    auto claim = [&oracle](const ir::Graph& g, const ir::GraphView& v, uint32_t position, uint64_t opset) {
      auto outcome = oracle.claim_view_node(g, v, position, opset);
      return outcome && outcome->is_accepted();
    };
    for (ir::GraphComponent& c : ir::GraphView::split_components(copy, *view, claim)) {
      // key_of below takes the front element as the lowest node id, which holds only after this
      // sort.
      std::sort(c.node_ids.begin(), c.node_ids.end());
      partitions.push_back(Partition{std::move(c.node_ids), std::move(c.input_ids), std::move(c.output_ids),
                                     p.provider->device(), p.ep});
    }
  }

  std::unordered_map<ir::ValueId, size_t> producer_of;
  for (size_t j = 0; j < partitions.size(); ++j)
    for (ir::NodeId n : partitions[j].nodes)
      for (ir::ValueId out : copy.node(n).outputs) producer_of[out] = j;

  auto order = copy.topological_order();
  if (!order) return fail(order.error());
  std::unordered_map<ir::NodeId, uint64_t> positions;
  for (size_t i = 0; i < order->size(); ++i) positions[(*order)[i]] = i;

  const size_t n = partitions.size();
  std::set<std::pair<size_t, size_t>> edges;
  std::vector<std::vector<size_t>> successors(n);
  std::vector<size_t> in_degree(n, 0);
  for (size_t k = 0; k < n; ++k)
    for (ir::ValueId v : partitions[k].inputs) {
      auto it = producer_of.find(v);
      if (it == producer_of.end() || it->second == k) continue;
      // A pair is recorded once however many values cross it. Both structures change together, so
      // one decrement per successor entry brings in_degree to exactly zero.
      if (edges.insert({it->second, k}).second) {
        successors[it->second].push_back(k);
        ++in_degree[k];
      }
    }
  using Key = std::tuple<uint64_t, uint32_t, uint32_t, size_t>;
  // Ready partitions are taken by earliest topological position, then provider id, then lowest
  // node id. The index comes last to make keys unique and to let the loop recover the partition.
  auto key_of = [&](size_t k) {
    const Partition& p = partitions[k];
    const uint32_t first = p.nodes.empty() ? std::numeric_limits<uint32_t>::max() : p.nodes.front().index;
    return Key{min_topological_position(p.nodes, positions), p.ep.value, first, k};
  };
  std::set<Key> ready;
  for (size_t k = 0; k < n; ++k)
    if (in_degree[k] == 0) ready.insert(key_of(k));
  std::vector<size_t> sorted;
  while (!ready.empty()) {
    const size_t k = std::get<3>(*ready.begin());
    ready.erase(ready.begin());
    sorted.push_back(k);
    for (size_t s : successors[k])
      if (--in_degree[s] == 0) ready.insert(key_of(s));
  }
  // Grouping can create a cycle even where the nodes have none: if Add -> Relu -> Mul had Add and
  // Mul in one partition, that partition and Relu's would each wait for the other.
  if (sorted.size() < n) return fail_internal("heterogeneous partition graph is cyclic (non-convex partitioning)");

  PartitionPlan plan;
  for (size_t k : sorted) plan.partitions.push_back(std::move(partitions[k]));
  // The sort changed the indices, so the map is rebuilt; the old ones would name the wrong source
  // provider and device in plan_transfers.
  producer_of.clear();
  for (size_t j = 0; j < plan.partitions.size(); ++j)
    for (ir::NodeId node : plan.partitions[j].nodes)
      for (ir::ValueId out : copy.node(node).outputs) producer_of[out] = j;
  plan.transfers = plan_transfers(plan.partitions, producer_of);
  plan.assignment = std::move(*assignment);
  // The copy is moved away last, because the loops above still read it.
  if (legalized) plan.legalized_graph = std::make_shared<const ir::Graph>(std::move(copy));
  return plan;
}

// Decides by the providers in the assignment, not by the number of partitions: several partitions
// on one provider still give Single.
SessionResult<PartitionOutcome> partition_or_single(const ir::Graph& graph,
                                                    const std::vector<ProviderEntry>& providers) {
  auto plan = build_partition_graph(graph, providers);
  if (!plan) return tl::unexpected(plan.error());
  std::set<ep::EpId> used;
  for (const auto& [node, ep] : plan->assignment) used.insert(ep);
  if (used.size() > 1) return PartitionOutcome{std::make_unique<PartitionPlan>(std::move(*plan))};
  if (used.size() == 1) return PartitionOutcome{PartitionOutcome::Single{*used.begin()}};
  // A graph without nodes assigns nothing and goes to the first provider. The list has one, since
  // build_partition_graph fails on an empty list.
  return PartitionOutcome{PartitionOutcome::Single{providers.front().ep}};
}

SessionResult<void> check_single_provider_placement(const ir::Graph& graph,
                                                    const std::vector<ProviderEntry>& providers, bool enabled) {
  // Returns before any planning, so even a graph that would be refused passes when the check is
  // off.
  if (!enabled) return {};
  auto outcome = partition_or_single(graph, providers);
  if (!outcome) return tl::unexpected(outcome.error());
  if (outcome->is_single()) return {};
  const auto& plan = std::get<std::unique_ptr<PartitionPlan>>(outcome->v);
  return fail(unsupported_slice(summarize_placement(*plan, graph, providers)));
}

std::string summarize_placement(const PartitionPlan& plan, const ir::Graph& graph,
                                const std::vector<ProviderEntry>& providers) {
  const ep::EpId primary = providers.empty() ? ep::EpId{0} : providers.front().ep;
  // Keyed in provider id order, which keeps the text stable although the assignment is unordered.
  std::map<ep::EpId, uint64_t> counts;
  for (const auto& [node, ep] : plan.assignment) ++counts[ep];
  std::vector<std::string> parts;
  for (const auto& [ep, count] : counts)
    parts.push_back(fmt::format("{} node(s) on {}", count, provider_label(providers, ep)));
  // After inlining, the assigned ids belong to the legalized graph and must not be looked up in
  // the caller's.
  const ir::Graph& g = plan.legalized_graph ? *plan.legalized_graph : graph;
  std::set<std::string> fallback;
  for (const auto& [node, ep] : plan.assignment) {
    if (!providers.empty() && ep == primary) continue;
    const ir::Node& n = g.node(node);
    fallback.insert(fmt::format("{}::{}", domain_label(n.domain), n.op_type));
  }
  return fmt::format(
      "{} partition(s) across {} device(s); {}; {} cross-provider transfer(s); ops forced onto a fallback provider: {}",
      plan.partitions.size(), counts.size(), fmt::join(parts, ", "), plan.transfers.size(),
      fallback.empty() ? std::string("none") : fmt::format("{}", fmt::join(fallback, ", ")));
}

}  // namespace ostrel::session
