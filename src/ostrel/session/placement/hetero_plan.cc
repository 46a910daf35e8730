/*
 * Turns a partition plan into one executor per partition. The nodes are first tried against their
 * assigned providers and the partition order is checked, so that an unsupported plan fails before
 * any executor is built. Each partition is then copied into a graph of its own, with values
 * renumbered and named after their source ids, and handed to the builder. The plan's own data
 * moves into the result last, after the summary has read it.
 */
#include "ostrel/session/placement/hetero_plan.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/executor.h"

namespace ostrel::session {

// Defaulted out of line, so the code that moves and destroys the members is generated here, where
// the executor header has been included.
HeterogeneousPlan::HeterogeneousPlan() = default;
HeterogeneousPlan::HeterogeneousPlan(HeterogeneousPlan&&) noexcept = default;
HeterogeneousPlan& HeterogeneousPlan::operator=(HeterogeneousPlan&&) noexcept = default;
HeterogeneousPlan::~HeterogeneousPlan() = default;

namespace {

std::string missing_ep(ep::EpId id) { return fmt::format("heterogeneous plan references missing EpId({})", id.value); }

// Creates a trial kernel to learn whether the provider can really build the node and how its
// outputs behave. The kernel is dropped on return; the partition executors are built separately
// later.
SessionResult<void> preflight_node(const ir::Graph& graph, ir::NodeId id, const ep::ExecutionProvider& provider) {
  const ir::Node& node = graph.node(id);
  std::vector<std::vector<uint64_t>> shapes;
  for (const auto& in : node.inputs) {
    // An omitted input still takes a place, so that shapes[i] describes node.inputs[i]. Inputs of
    // shape 2x3, omitted and 4 give {{2,3},{},{4}}; a scalar also gives an empty entry.
    if (!in) {
      shapes.emplace_back();
      continue;
    }
    auto dims = ir::static_dims(graph.value(*in).shape);
    if (!dims)
      return fail(unsupported_slice(
          fmt::format("node {} ({}) has a symbolic input after static-shape validation", id.index, node.op_type)));
    shapes.push_back(std::move(*dims));
  }
  const uint64_t opset = effective_opset(graph, id);
  const std::string label = fmt::format("{}::{}@{}", domain_label(node.domain), node.op_type, opset);
  // Asked before create_kernel, so a node with this requirement is refused without attempting a
  // trial kernel.
  if (provider.requires_provider_generation(node))
    return fail(unsupported_slice(fmt::format(
        "node {} ({}) requires one session-issued provider generation; the current heterogeneous preflight cannot "
        "borrow the partition executor's lifecycle before it is built. Keep this route-residency-required graph on "
        "one provider until heterogeneous lifecycle binding is implemented",
        id.index, label)));
  auto kernel = provider.create_kernel(node, shapes, opset);
  if (!kernel)
    return fail(unsupported_op_for_node(
        node, id, graph.node_opset(id), provider.name(),
        fmt::format("capability was accepted but kernel creation failed: {}", kernel.error().message())));
  // These two properties are asked of the kernel, not the node, which is why the checks have to
  // follow its creation.
  if ((*kernel)->has_kernel_sized_outputs())
    return fail(unsupported_slice(fmt::format(
        "node {} ({}) assigned to provider '{}' has kernel-sized outputs ({}); the opt-in heterogeneous executor's "
        "current static tensor-DAG slice preallocates declared output shapes and therefore cannot execute a kernel "
        "whose runtime cardinality may differ. Keep this graph on one provider until heterogeneous dynamic-output "
        "ownership is implemented",
        id.index, label, provider.name(), ep::debug((*kernel)->kernel_sized_output_mode()))));
  if ((*kernel)->may_alias_output())
    return fail(unsupported_slice(fmt::format(
        "node {} ({}) may produce an aliased/view output; the first execution slice requires independently owned "
        "contiguous boundary buffers",
        id.index, label)));
  return {};
}

// Every partition may read only graph inputs, initializers and values of
// partitions ordered before it, and every value crossing providers must be a
// planned transfer: a plan that breaks either is refused here rather than
// failing halfway through a run.
SessionResult<void> check_partition_order(const ir::Graph& graph, const std::vector<Partition>& partitions,
                                          const std::vector<Transfer>& transfers, const Assignment& assignment) {
  // Keyed by value and destination, because a value read on two other providers needs a transfer
  // to each.
  std::set<std::pair<ir::ValueId, ep::EpId>> planned;
  for (const Transfer& t : transfers) planned.insert({t.value, t.to});
  std::set<ir::ValueId> produced;
  for (size_t k = 0; k < partitions.size(); ++k) {
    const Partition& p = partitions[k];
    for (ir::ValueId v : p.inputs) {
      const ir::Value& value = graph.value(v);
      // Values without a producer, such as graph inputs and initializers, exist before the first
      // partition runs, so neither the order nor the transfer rule applies to them.
      if (!value.producer) continue;
      if (!produced.contains(v))
        return fail_internal(fmt::format(
            "heterogeneous partition {} on EpId({}) reads value {} ('{}') before any earlier partition produces it",
            k, p.ep.value, v.index, value.name.value_or("<unnamed>")));
      auto owner = assignment.find(*value.producer);
      if (owner == assignment.end())
        return fail_internal(fmt::format("heterogeneous value {} has a producer without an assigned provider", v.index));
      // If value 7 is produced on EpId(0) and read by a partition on EpId(1), the pair (7,
      // EpId(1)) must be planned. A reader on EpId(0) needs no transfer.
      if (owner->second != p.ep && !planned.contains({v, p.ep}))
        return fail_internal(fmt::format("missing planned transfer for value {} from EpId({}) to EpId({})", v.index,
                                         owner->second.value, p.ep.value));
    }
    // Added only after the partition's inputs have been checked, so a partition that lists one of
    // its own results as an input is refused.
    for (ir::NodeId n : p.nodes)
      for (ir::ValueId out : graph.node(n).outputs) produced.insert(out);
  }
  return {};
}

}  // namespace

// Makes a new value on every call and remembers nothing, so copying the same id twice gives two
// separate values. The unknown type and shape marks are carried over as well, since dtype and dims
// alone would make a placeholder look like a known fact.
ir::ValueId copy_value_to_graph(ir::Graph& target, const ir::Graph& source, ir::ValueId id,
                                std::optional<std::string> name) {
  const ir::Value& v = source.value(id);
  ir::ValueId out = target.add_value(v.dtype, std::span<const ir::Dim>(v.shape));
  target.value_mut(out).name = std::move(name);
  if (!source.is_type_known(id)) target.mark_type_unknown(out);
  if (!source.is_shape_known(id)) target.mark_shape_unknown(out);
  if (auto it = source.initializers.find(id); it != source.initializers.end()) target.set_initializer(out, it->second);
  return out;
}

// The map makes this idempotent within one partition: the first request creates the local value
// and later ones return it, which is what keeps producers and consumers connected. Initializer
// data is not copied; the caller attaches it.
ir::ValueId import_partition_value(const ir::Graph& source, ir::Graph& target,
                                   std::unordered_map<ir::ValueId, ir::ValueId>& imported, ir::ValueId id) {
  if (auto it = imported.find(id); it != imported.end()) return it->second;
  const ir::Value& v = source.value(id);
  ir::ValueId out = target.add_value(v.dtype, std::span<const ir::Dim>(v.shape));
  target.value_mut(out).name = fmt::format("hetero_v{}", id.index);
  imported.emplace(id, out);
  return out;
}

SessionResult<HeterogeneousPlan> plan_heterogeneous(PartitionPlan plan, const ir::Graph& graph,
                                                    std::shared_ptr<const loader::ExternalWeights> weights,
                                                    const std::vector<ProviderEntry>& providers) {
  HeterogeneousPlan out;
  // Everything below reads this one graph. Without a legalized graph the caller's graph is copied,
  // so the result does not depend on the caller keeping it alive.
  out.graph = plan.legalized_graph ? plan.legalized_graph : std::make_shared<const ir::Graph>(graph);
  const ir::Graph& source = *out.graph;
  // If two entries carry the same id, the later one replaces the earlier.
  for (const ProviderEntry& p : providers) out.providers[p.ep] = p.provider;

  for (const auto& [id, ep] : plan.assignment) {
    auto it = out.providers.find(ep);
    if (it == out.providers.end()) return fail_internal(missing_ep(ep));
    if (auto r = preflight_node(source, id, *it->second); !r) return tl::unexpected(r.error());
  }
  if (auto r = check_partition_order(source, plan.partitions, plan.transfers, plan.assignment); !r)
    return tl::unexpected(r.error());

  for (const Partition& partition : plan.partitions) {
    auto it = out.providers.find(partition.ep);
    if (it == out.providers.end()) return fail_internal(missing_ep(partition.ep));
    ir::Graph g;
    g.opset_imports = source.opset_imports;
    std::unordered_map<ir::ValueId, ir::ValueId> imported;
    PartitionExecutor pe;
    for (ir::ValueId v : partition.inputs) {
      ir::ValueId local = import_partition_value(source, g, imported, v);
      // Initializers become constants of the partition graph and need no binding. Other inputs
      // become graph inputs, bound by name to their source value, and that name must match the one
      // import_partition_value assigns: source value 12 is bound as hetero_v12 in both places.
      if (auto init = source.initializers.find(v); init != source.initializers.end()) {
        g.set_initializer(local, init->second);
      } else {
        g.add_graph_input(local);
        pe.input_bindings.emplace_back(v, fmt::format("hetero_v{}", v.index));
      }
    }
    for (ir::NodeId n : partition.nodes) {
      // Works on a copy, so the source graph keeps its own ids while the copy's inputs and outputs
      // are rewritten to local ones. Because both go through the same map, an edge between two
      // nodes of the partition survives the renumbering.
      ir::Node node = source.node(n);
      for (auto& in : node.inputs)
        if (in) in = import_partition_value(source, g, imported, *in);
      for (ir::ValueId& o : node.outputs) o = import_partition_value(source, g, imported, o);
      g.add_node(std::move(node));
    }
    pe.output_values = partition.outputs;
    // Sorting fixes the output order by source id. Graph outputs are added in that same order, so
    // output i of the local graph corresponds to output_values[i].
    std::sort(pe.output_values.begin(), pe.output_values.end());
    for (ir::ValueId v : pe.output_values) g.add_graph_output(import_partition_value(source, g, imported, v));

    // The local graph is given away, while weights is passed as a shared pointer that later
    // partitions and the result still need.
    auto built = place_and_build(std::move(g), weights, it->second, require_cuda_flag(), false);
    if (!built) return tl::unexpected(built.error());
    pe.executor = std::move(*built);
    pe.nodes = partition.nodes;
    pe.inputs = partition.inputs;
    pe.outputs = partition.outputs;
    pe.device = partition.device;
    pe.ep = partition.ep;
    out.executors.push_back(std::move(pe));
  }
  // Must run before the moves below, which empty the parts of the plan it may read.
  out.summary = summarize_placement(plan, graph, providers);
  out.partitions = std::move(plan.partitions);
  out.transfers = std::move(plan.transfers);
  out.assignment = std::move(plan.assignment);
  // Stays null when the plan had no legalized graph, even though the graph member is set in either
  // case.
  out.legalized_graph = std::move(plan.legalized_graph);
  out.weights = std::move(weights);
  return out;
}

}  // namespace ostrel::session
