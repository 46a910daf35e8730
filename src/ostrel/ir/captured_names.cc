/*
 * Works bottom-up: each recursion level returns the names it leaves open, and its parent drops
 * those it holds itself.
 */
#include "ostrel/ir/captured_names.h"

#include <unordered_set>

namespace ostrel::ir {

std::set<std::string> captured_outer_names(const Graph& graph) {
  std::unordered_set<ValueId> inputs(graph.inputs.begin(), graph.inputs.end());
  std::unordered_set<std::string> own_names;
  for (const Value& v : graph.values)
    if (v.name) own_names.insert(*v.name);

  std::set<std::string> out;
  for (const Value& v : graph.values) {
    if (!v.name || inputs.contains(v.id) || v.producer || graph.initializers.contains(v.id)) continue;
    out.insert(*v.name);
  }
  for (const auto& [key, body] : graph.subgraphs) {
    if (!body) continue;
    // A match with a name captured here loses nothing, because the loop above has already added
    // it.
    for (const std::string& name : captured_outer_names(*body))
      if (!own_names.contains(name)) out.insert(name);
  }
  return out;
}

}  // namespace ostrel::ir
