/*
 * Rewrites a graph until the function calls left in it are ones their assigned provider runs
 * itself, by replacing other calls with the nodes of the function's body. It works in rounds:
 * assign nodes to providers, list the calls to expand, inline them, re-infer shapes, and assign
 * again, since an inlined body may contain further calls and new shapes can change what a provider
 * claims. Once the top level settles, the same procedure runs on nested subgraphs. Inlining maps
 * body values onto the caller's values, builds the new nodes aside, and puts them in place of the
 * call last.
 */
#include "ostrel/session/placement/legalize.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <unordered_map>

#include "ostrel/session/placement/hetero_plan.h"

namespace ostrel::session {

namespace {

SessionError overloads_error(const ir::Node& node) {
  return SessionError::internal(fmt::format(
      "cannot legalize model-local function node {}::{} (node #{}): multiple overloads share this (domain, op_type); "
      "add overload-aware function metadata before heterogeneous planning",
      node.domain, node.op_type, node.id.index));
}

// Names with several overloads count as calls too, so that the caller can reach them and refuse
// them.
bool is_call(const ir::Graph& graph, const ir::Node& node) {
  ir::FunctionKey key(node.domain, node.op_type);
  return graph.model_functions.contains(key) || graph.ambiguous_model_functions.contains(key);
}

bool provider_claims(const ProviderEntry& p, const ir::Graph& graph, const ir::Node& node) {
  const ClaimArguments args = claim_arguments(graph, node);
  auto outcome = p.provider->claim_node(node, effective_opset(graph, node.id), args.shapes, args.dtypes, args.layouts);
  // An error from the claim counts as a refusal, so this never fails the legalization by itself.
  return outcome && outcome->is_accepted();
}

// Inlines the listed calls, then re-infers shapes.
SessionResult<void> inline_all(ir::Graph& graph, const std::vector<ir::NodeId>& calls) {
  // Shapes are inferred once, after the last call, and the next round's claims depend on them. If
  // a call fails, the ones before it are already inlined in the graph.
  for (ir::NodeId call : calls)
    if (auto r = inline_function_node(graph, call); !r) return r;
  return reinfer_shapes(graph);
}

bool has_graph_attribute(const ir::Node& node) {
  for (const auto& [name, attr] : node.attributes)
    if (attr.is<ir::AttributeValue::Graph>() || attr.is<ir::AttributeValue::Graphs>()) return true;
  return false;
}

}  // namespace

// Allows up to `bound` rounds of inlining plus one that finds nothing to do. With a bound of 2,
// rounds 0 and 1 may inline; in round 2 both variables equal 2, so a call still needing expansion
// is an error. This is what stops a function that calls itself, as each round would expose a new
// call.
SessionResult<bool> legalize_functions(ir::Graph& graph, const std::vector<ProviderEntry>& providers, uint64_t bound) {
  uint64_t counter = 0;
  bool legalized = false;
  while (true) {
    const uint64_t r = counter;
    if (counter < bound) ++counter;
    std::vector<ir::NodeId> inline_list;
    auto assignment = assign_nodes(graph, providers);
    if (!assignment) {
      // Assignment failed as a whole, so the nodes that no provider claims are sought one by one.
      // A call among them is queued for inlining; any other such node ends the legalization before
      // this round changes the graph.
      for (const ir::Node& node : graph.nodes) {
        bool taken = false;
        for (const ProviderEntry& p : providers)
          if (provider_claims(p, graph, node)) {
            taken = true;
            break;
          }
        if (taken) continue;
        ir::FunctionKey key(node.domain, node.op_type);
        if (graph.ambiguous_model_functions.contains(key)) return fail(overloads_error(node));
        if (graph.model_functions.contains(key)) {
          inline_list.push_back(node.id);
          continue;
        }
        std::vector<std::string> names;
        for (const ProviderEntry& p : providers) names.push_back(p.provider->name());
        return fail(unsupported_op_for_node(node, node.id, graph.node_opset(node.id),
                                            fmt::format("{}", fmt::join(names, ", ")),
                                            "no registered provider supports this operator at this opset/shape"));
      }
      if (inline_list.empty()) {
        auto again = assign_nodes(graph, providers);
        if (!again) return tl::unexpected(again.error());
        return false;
      }
      if (auto done = inline_all(graph, inline_list); !done) return tl::unexpected(done.error());
    } else {
      // Calls in arena order, so that inlining is reproducible.
      std::map<ir::NodeId, ep::EpId> ordered(assignment->begin(), assignment->end());
      for (const auto& [id, ep] : ordered) {
        const ir::Node& node = graph.node(id);
        if (!is_call(graph, node)) continue;
        // Refused before any claim is asked for, so even an overloaded call that a provider would
        // accept does not get through.
        if (graph.ambiguous_model_functions.contains(ir::FunctionKey(node.domain, node.op_type)))
          return fail(overloads_error(node));
        const ProviderEntry* entry = nullptr;
        for (const ProviderEntry& p : providers)
          if (p.ep == ep) entry = &p;
        if (!entry) return fail_internal(fmt::format("no execution provider registered for EpId({})", ep.value));
        // Being assigned is not enough: the call stays only if the very provider it was given to
        // claims it. A claim by a different provider does not help here.
        if (!provider_claims(*entry, graph, node)) inline_list.push_back(id);
      }
      if (inline_list.empty()) break;
      if (r == bound)
        return fail_internal(fmt::format("unstable/recursive function legalization after {} iterations", bound));
      if (auto done = inline_all(graph, inline_list); !done) return tl::unexpected(done.error());
    }
    legalized = true;
    if (!(r < bound && counter <= bound))
      return fail_internal("unstable/recursive function legalization exceeded iteration bound");
  }

  const auto functions = graph.model_functions;
  const auto ambiguous = graph.ambiguous_model_functions;
  for (auto& [key, sub] : graph.subgraphs) {
    // Bodies are shared and const, so the work is done on a copy, which is dropped again if
    // nothing in it changed.
    ir::Graph copy = *sub;
    // A body without function tables of its own takes the enclosing graph's, so that calls inside
    // it can be recognised and expanded.
    if (copy.model_functions.empty()) copy.model_functions = functions;
    if (copy.ambiguous_model_functions.empty()) copy.ambiguous_model_functions = ambiguous;
    auto r = legalize_functions(copy, providers, bound);
    if (!r) return tl::unexpected(r.error());
    if (!*r) continue;
    legalized = true;
    auto replaced = std::make_shared<const ir::Graph>(std::move(copy));
    // The node's attribute shares the body: point it at the new one too.
    if (ir::Node* owner = graph.nodes.get(key.node)) {
      // The key holds the attribute name, with an index for a list of graphs. "body" has no
      // bracket and names a single graph, while "branches[2]" gives the name "branches" and, from
      // the digits after the bracket, index 2.
      const size_t bracket = key.attribute.find('[');
      auto attr = owner->attributes.find(key.attribute.substr(0, bracket));
      if (attr != owner->attributes.end()) {
        if (auto* one = attr->second.as<ir::AttributeValue::Graph>(); one && bracket == std::string::npos) {
          one->value = replaced;
        } else if (auto* list = attr->second.as<ir::AttributeValue::Graphs>(); list && bracket != std::string::npos) {
          const size_t index = std::stoul(key.attribute.substr(bracket + 1));
          if (index < list->value.size()) list->value[index] = replaced;
        }
      }
    }
    sub = std::move(replaced);
  }
  return legalized;
}

SessionResult<void> inline_function_node(ir::Graph& graph, ir::NodeId call_id) {
  const ir::Node call = graph.node(call_id);
  const ir::FunctionKey key(call.domain, call.op_type);
  if (graph.ambiguous_model_functions.contains(key)) return fail(overloads_error(call));
  auto found = graph.model_functions.find(key);
  if (found == graph.model_functions.end())
    return fail_internal(fmt::format("node {}::{} (node #{}) is not a model-local function", call.domain,
                                     call.op_type, call_id.index));
  const ir::ModelFunction function = found->second;
  // A function without a body is treated as an empty graph, which adds no nodes, so the call is
  // simply removed at the end.
  const ir::Graph body = function.body ? *function.body : ir::Graph();
  auto refuse = [&](std::string_view why) {
    return fail_internal(fmt::format("cannot legalize model-local function node {}::{} (node #{}): {}", call.domain,
                                     call.op_type, call_id.index, why));
  };
  bool control_flow = !body.subgraphs.empty();
  for (const ir::Node& n : body.nodes) control_flow = control_flow || has_graph_attribute(n);
  if (control_flow)
    return refuse(
        "function bodies containing control-flow subgraphs require the deferred overload-aware "
        "FunctionLibrary/IR splicer");
  // With attributes on either side refused, the body nodes' own attributes can be copied unchanged
  // further down.
  if (!function.attributes.empty() || function.has_attribute_refs || !call.attributes.empty())
    return refuse(
        "attribute-parameterized function legalization at assignment time is not yet supported; Phase 2 must bind "
        "call-site/ref_attr_name attributes via the shared function_inline primitive");

  auto first_named = [&body](const std::string& name) -> std::optional<ir::ValueId> {
    for (const ir::Value& v : body.values)
      if (v.name && *v.name == name) return v.id;
    return std::nullopt;
  };
  // Three cases matter: a body value mapped to an id stands for that caller value, one mapped to
  // nullopt is an input the call omitted, and one not in the map is local to the body and gets a
  // fresh value on first use.
  std::unordered_map<ir::ValueId, std::optional<ir::ValueId>> map;
  std::vector<std::pair<ir::ValueId, ir::ValueId>> aliases;
  for (size_t i = 0; i < function.inputs.size(); ++i) {
    auto v = first_named(function.inputs[i]);
    if (!v) continue;
    // For inputs X, Y, Z and a call passing v3 and an empty slot, X maps to v3, Y to nullopt, and
    // Z also to nullopt because the call's list is shorter.
    map[*v] = i < call.inputs.size() ? call.inputs[i] : std::nullopt;
  }
  for (size_t i = 0; i < function.outputs.size() && i < call.outputs.size(); ++i) {
    auto j = first_named(function.outputs[i]);
    if (!j) continue;
    const ir::ValueId w = call.outputs[i];
    auto mapped = map.find(*j);
    // The function returns one of its inputs directly, so no body node writes the output. For f(X)
    // = X called with v3 in and v9 out, X must keep standing for v3, and an Identity from v3 to v9
    // is added instead.
    if (!body.value(*j).producer && mapped != map.end() && mapped->second && *mapped->second != w) {
      aliases.emplace_back(*mapped->second, w);
      continue;
    }
    map[*j] = w;
  }
  auto order = body.topological_order();
  if (!order) return refuse(fmt::format("function body is invalid: {}", order.error().message()));

  // Every refusal comes before the first change, so a failure leaves the
  // caller's graph as it was.
  for (ir::NodeId bn : *order)
    for (ir::ValueId out : body.node(bn).outputs)
      if (auto it = map.find(out); it != map.end() && !it->second)
        return refuse("function body is invalid: a body node writes an omitted input");
  ir::Graph& work = graph;
  uint64_t created = 0;
  // Creates a body-local value in the caller's graph once and remembers it, so later uses share
  // the id. The running number keeps names apart: for call node 14 the first may be "__fn14_0_tmp"
  // and an unnamed v5 next becomes "__fn14_1_v5". Initializer data is copied along with the value.
  auto map_value = [&](ir::ValueId v) -> std::optional<ir::ValueId> {
    if (auto it = map.find(v); it != map.end()) return it->second;
    const ir::Value& bv = body.value(v);
    const std::string suffix = bv.name ? *bv.name : fmt::format("v{}", v.index);
    ir::ValueId outer =
        copy_value_to_graph(work, body, v, fmt::format("__fn{}_{}_{}", call_id.index, created++, suffix));
    map[v] = outer;
    return outer;
  };
  std::vector<ir::Node> added;
  for (ir::NodeId bn : *order) {
    const ir::Node& b = body.node(bn);
    ir::Node n;
    for (const auto& in : b.inputs) n.inputs.push_back(in ? map_value(*in) : std::nullopt);
    // The dereference relies on the check above, which refused bodies that write to an omitted
    // input.
    for (ir::ValueId out : b.outputs) n.outputs.push_back(*map_value(out));
    n.op_type = b.op_type;
    n.domain = b.domain;
    n.version = b.version;
    n.attributes = b.attributes;
    n.doc_string = b.doc_string;
    n.name = b.name.empty() ? fmt::format("__fn{}_n{}", call_id.index, bn.index)
                            : fmt::format("__fn{}_{}", call_id.index, b.name);
    added.push_back(std::move(n));
  }
  for (size_t k = 0; k < aliases.size(); ++k) {
    ir::Node n;
    n.op_type = "Identity";
    n.inputs.push_back(aliases[k].first);
    n.outputs.push_back(aliases[k].second);
    n.name = fmt::format("__fn{}_alias{}", call_id.index, k);
    added.push_back(std::move(n));
  }
  // The first new node takes the call's slot, so that the call's outputs
  // stay live while their producers change.
  if (added.empty()) {
    work.remove_node(call_id);
  } else {
    work.replace_node(call_id, std::move(added.front()));
    // For a three-node body the first node sits in the call's slot and the other two are added
    // after it. Calls among them are left as they are for the next round.
    for (size_t k = 1; k < added.size(); ++k) work.add_node(std::move(added[k]));
  }
  return {};
}

}  // namespace ostrel::session
