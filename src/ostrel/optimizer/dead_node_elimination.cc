#include "ostrel/optimizer/dead_node_elimination.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrel::optimizer {

namespace {

using ir::NodeId;
using ir::ValueId;

// Names a body reads from the scopes around it: named values it neither
// defines nor receives, gathered through its nested bodies too.
void collect_captured_names(const ir::Graph& body, std::unordered_set<std::string>& out) {
  std::unordered_set<std::string> own;
  for (const ir::Value& v : body.values) {
    if (!v.name) continue;
    own.insert(*v.name);
    if (!v.is_graph_input && !v.producer && !body.initializers.contains(v.id)) out.insert(*v.name);
  }
  std::unordered_set<std::string> nested;
  for (const ir::Node& node : body.nodes) {
    for (const auto& [attr, value] : node.attributes) {
      if (const auto* g = value.as<ir::AttributeValue::Graph>()) {
        if (g->value) collect_captured_names(*g->value, nested);
      } else if (const auto* gs = value.as<ir::AttributeValue::Graphs>()) {
        for (const auto& sub : gs->value)
          if (sub) collect_captured_names(*sub, nested);
      }
    }
  }
  for (const std::string& name : nested)
    if (!own.contains(name)) out.insert(name);
}

// Control-flow bodies read outer values by name, not through input slots;
// the producers of those values must stay alive with the node.
std::unordered_set<std::string> captured_names_of(const ir::Node& node) {
  std::unordered_set<std::string> names;
  for (const auto& [attr, value] : node.attributes) {
    if (const auto* g = value.as<ir::AttributeValue::Graph>()) {
      if (g->value) collect_captured_names(*g->value, names);
    } else if (const auto* gs = value.as<ir::AttributeValue::Graphs>()) {
      for (const auto& sub : gs->value)
        if (sub) collect_captured_names(*sub, names);
    }
  }
  return names;
}

}  // namespace

PassResult DeadNodeElimination::run(ir::Graph& graph, const PassContextRef& /*context*/) {
  std::unordered_set<NodeId> live;
  std::unordered_set<ValueId> visited;
  std::vector<ValueId> work(graph.outputs.begin(), graph.outputs.end());
  // Built on the first node with a body.
  std::unordered_multimap<std::string, ValueId> by_name;
  bool names_built = false;

  while (!work.empty()) {
    const ValueId v = work.back();
    work.pop_back();
    if (!visited.insert(v).second) continue;
    const ir::Value* value = graph.try_value(v);
    if (value == nullptr || !value->producer) continue;
    const NodeId p = *value->producer;
    if (!live.insert(p).second) continue;
    const ir::Node& node = graph.node(p);
    for (const auto& in : node.inputs)
      if (in) work.push_back(*in);

    auto captured = captured_names_of(node);
    if (captured.empty()) continue;
    if (!names_built) {
      for (const ir::Value& each : graph.values)
        if (each.name) by_name.emplace(*each.name, each.id);
      names_built = true;
    }
    for (const std::string& name : captured) {
      auto [first, last] = by_name.equal_range(name);
      for (auto it = first; it != last; ++it) work.push_back(it->second);
    }
  }

  std::vector<NodeId> dead;
  for (const ir::Node& node : graph.nodes)
    if (!live.contains(node.id)) dead.push_back(node.id);
  if (dead.empty()) return {};
  // Removing in id order leaves the output of a dead node that only a later
  // dead node read without producer or reader; sweep those up afterwards.
  std::vector<ValueId> outputs;
  for (NodeId id : dead)
    for (ValueId out : graph.node(id).outputs) outputs.push_back(out);
  graph.remove_nodes(dead);
  for (ValueId out : outputs) graph.remove_value_if_orphan(out);
  // A removed node's bodies go with it, so that a node that later reuses its
  // id does not inherit them.
  const std::unordered_set<NodeId> removed(dead.begin(), dead.end());
  std::erase_if(graph.subgraphs, [&](const auto& entry) { return removed.contains(entry.first.node); });
  return {};
}

}  // namespace ostrel::optimizer
