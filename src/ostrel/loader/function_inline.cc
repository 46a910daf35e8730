/*
 * Expands calls to model-local functions into copies of their bodies, working on decoded protos.
 * inline_model_functions builds one Inliner, whose inline_graph walks a graph and sends each node
 * to expand_function_call; that either copies the node, walking its subgraphs, or writes out the
 * renamed body and expands the result again. The used names, call counter, node count and call
 * stack are shared by the whole run, which keeps generated names unique and makes the limits hold
 * across nested calls. The first error ends the run. At the end the opset imports of the model and
 * its functions are merged.
 */
#include "ostrel/loader/function_inline.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::loader {

namespace {

using onnx::AttributeProto;
using onnx::FunctionProto;
using onnx::GraphProto;
using onnx::LoadError;
using onnx::NodeProto;

using CallKey = std::tuple<std::string, std::string, std::string>;  // domain, name, overload

// An empty domain is the default one and is spelled out, so a function Foo without overload reads
// ai.onnx::Foo, and with overload v2 it reads ai.onnx::Foo:v2.
std::string display_function(const FunctionProto& f) {
  std::string domain = f.domain.empty() ? "ai.onnx" : f.domain;
  if (f.overload.empty()) return fmt::format("{}::{}", domain, f.name);
  return fmt::format("{}::{}:{}", domain, f.name, f.overload);
}

std::string display_call_node(const NodeProto& n) {
  if (!n.name.empty()) return n.name;
  return fmt::format("<{}::{} (unnamed)>", n.domain, n.op_type);
}

GraphProto copy_without_nodes(const GraphProto& g) {
  GraphProto out = graph_header(g);
  out.initializer = g.initializer;
  return out;
}

// Gathers the names in the graph and, through attributes, in its nested subgraphs, so that
// fresh_name avoids names that a subgraph defines or refers to as well. Empty names mark omitted
// inputs and outputs and are skipped.
void collect_used_names(const GraphProto& g, std::unordered_set<std::string>& used) {
  for (const auto& v : g.input) used.insert(v.name);
  for (const auto& v : g.output) used.insert(v.name);
  for (const auto& v : g.value_info) used.insert(v.name);
  for (const auto& t : g.initializer)
    if (!t.name.empty()) used.insert(t.name);
  for (const auto& s : g.sparse_initializer)
    if (s.values && !s.values->name.empty()) used.insert(s.values->name);
  for (const auto& n : g.node) {
    for (const auto& name : n.input)
      if (!name.empty()) used.insert(name);
    for (const auto& name : n.output)
      if (!name.empty()) used.insert(name);
    for (const auto& a : n.attribute) {
      if (a.g) collect_used_names(*a.g, used);
      for (const auto& sub : a.graphs) collect_used_names(sub, used);
    }
  }
}

using Renaming = std::unordered_map<std::string, std::string>;

// Applies a function's renaming inside a subgraph of its body, touching only names that the
// subgraph takes from outside. Names it defines itself shadow the outer ones: with a table of x to
// a and y to b, a subgraph that has a node producing x gets only y renamed. Nested subgraphs
// receive the reduced table, so the shadowing carries down.
void rename_free_references(GraphProto& s, const Renaming& table) {
  std::unordered_set<std::string> local;
  for (const auto& v : s.input) local.insert(v.name);
  for (const auto& t : s.initializer) local.insert(t.name);
  for (const auto& sp : s.sparse_initializer)
    if (sp.values) local.insert(sp.values->name);
  for (const auto& n : s.node)
    for (const auto& o : n.output)
      if (!o.empty()) local.insert(o);
  Renaming effective;
  for (const auto& [from, to] : table)
    if (!local.count(from)) effective.emplace(from, to);
  auto rename = [&](std::string& name) {
    auto it = effective.find(name);
    if (it != effective.end()) name = it->second;
  };
  for (auto& n : s.node) {
    if (!effective.empty()) {
      for (auto& name : n.input) rename(name);
      for (auto& name : n.output) rename(name);
    }
    for (auto& a : n.attribute) {
      if (a.g) rename_free_references(*a.g, effective);
      for (auto& sub : a.graphs) rename_free_references(sub, effective);
    }
  }
  // A subgraph may return an outer value directly, without a node of its own producing it, so
  // outputs are looked up too.
  for (auto& v : s.output) rename(v.name);
}

// State of one inlining run. It keeps pointers into the model's functions and a reference to the
// predicate, so both must outlive it, and the model must have a graph.
class Inliner {
 public:
  Inliner(const onnx::ModelProto& model, const FunctionPredicate& predicate, uint64_t budget)
      : predicate_(predicate), budget_(budget) {
    for (const auto& f : model.functions) table_[CallKey(f.domain, f.name, f.overload)] = &f;
    if (predicate_) build_probe_context(model);
    collect_used_names(*model.graph, used_);
  }

  // Rebuilds one graph level with its calls expanded. It serves the top graph and, through
  // inline_node_subgraphs, the nested ones, which are reached with the current call stack still in
  // place.
  tl::expected<GraphProto, LoadError> inline_graph(const GraphProto& g) {
    GraphProto out = copy_without_nodes(g);
    for (const auto& n : g.node) {
      if (auto r = expand_function_call(n, out.node); !r) return tl::unexpected(r.error());
    }
    return out;
  }

  // Expansion recurses once per nested call; a long chain of functions must
  // end in an error, not in a stack overflow.
  tl::expected<void, LoadError> check_depth(const FunctionProto& f) const {
    if (stack_.size() < kMaxInlineCallDepth) return {};
    return tl::unexpected(LoadError(LoadError::GraphBuild{fmt::format(
        "inlining model-local function {} nests calls deeper than {} levels", display_function(f), kMaxInlineCallDepth)}));
  }

  bool alias_created() const { return alias_; }

 private:
  // Collects what a probe needs: the highest version per domain over the model and its functions,
  // and element types by value name from the top graph. Values made by expansion are not added, so
  // inputs with generated names report type 0.
  void build_probe_context(const onnx::ModelProto& model) {
    std::map<std::string, int64_t> best;
    auto add = [&](const onnx::OperatorSetIdProto& op) {
      std::string domain = default_domain_rule(op.domain);
      auto it = best.find(domain);
      if (it == best.end()) best.emplace(domain, op.version);
      else it->second = std::max(it->second, op.version);
    };
    for (const auto& op : model.opset_import) add(op);
    for (const auto& f : model.functions)
      for (const auto& op : f.opset_import) add(op);
    for (const auto& [domain, version] : best)
      if (version > 0) opsets_.emplace(domain, static_cast<uint64_t>(version));

    const GraphProto& g = *model.graph;
    auto add_info = [&](const onnx::ValueInfoProto& v) {
      if (!v.type) return;
      const auto* t = v.type->tensor_type();
      if (t && t->elem_type >= 1 && t->elem_type <= 26) elem_types_[v.name] = static_cast<uint8_t>(t->elem_type);
    };
    for (const auto& v : g.value_info) add_info(v);
    for (const auto& v : g.input) add_info(v);
    for (const auto& v : g.output) add_info(v);
    // emplace fills in only names without a declared type, whereas the calls above overwrite, so
    // an output's declaration wins over an input's, and that one over value_info.
    for (const auto& t : g.initializer)
      if (t.data_type >= 1 && t.data_type <= 26) elem_types_.emplace(t.name, static_cast<uint8_t>(t.data_type));
  }

  bool predicate_keeps(const NodeProto& n) {
    ir::Node probe;
    probe.op_type = n.op_type;
    probe.name = n.name;
    probe.domain = default_domain_rule(n.domain);
    for (const auto& a : n.attribute) {
      switch (a.type) {
        case AttributeProto::FLOAT: probe.attributes.insert_or_assign(a.name, ir::AttributeValue::Float{a.f}); break;
        case AttributeProto::INT: probe.attributes.insert_or_assign(a.name, ir::AttributeValue::Int{a.i}); break;
        case AttributeProto::STRING: probe.attributes.insert_or_assign(a.name, ir::AttributeValue::String{a.s}); break;
        case AttributeProto::FLOATS:
          probe.attributes.insert_or_assign(a.name, ir::AttributeValue::Floats{a.floats});
          break;
        case AttributeProto::INTS: probe.attributes.insert_or_assign(a.name, ir::AttributeValue::Ints{a.ints}); break;
        case AttributeProto::STRINGS:
          probe.attributes.insert_or_assign(a.name, ir::AttributeValue::Strings{a.strings});
          break;
        default: break;
      }
    }
    auto it = opsets_.find(probe.domain);
    uint64_t opset = it == opsets_.end() ? 1 : it->second;
    std::vector<uint8_t> types;
    types.reserve(n.input.size());
    for (const auto& name : n.input) {
      auto t = elem_types_.find(name);
      types.push_back(t == elem_types_.end() ? 0 : t->second);
    }
    return predicate_(probe, opset, types);
  }

  // Handles a node that stays a node, since its subgraphs may still hold calls. As stack_ is kept,
  // a function that calls itself from within a subgraph of its own body is found as well.
  tl::expected<NodeProto, LoadError> inline_node_subgraphs(const NodeProto& n) {
    NodeProto out = n;
    for (auto& a : out.attribute) {
      if (a.g) {
        auto g = inline_graph(*a.g);
        if (!g) return tl::unexpected(g.error());
        a.g = std::move(*g);
      }
      for (auto& sub : a.graphs) {
        auto g = inline_graph(sub);
        if (!g) return tl::unexpected(g.error());
        sub = std::move(*g);
      }
    }
    return out;
  }

  // Replaces an attribute that refers to a function parameter. The value on the call wins, then
  // the function's default; the copy takes the body attribute's name, so alpha referring to slope,
  // with slope=0.1 on the call, becomes alpha=0.1. A parameter declared without a default and not
  // given is an error, while a reference to an undeclared one yields nullopt, which drops the
  // attribute.
  tl::expected<std::optional<AttributeProto>, LoadError> resolve_attribute_reference(const AttributeProto& a,
                                                                                    const NodeProto& call,
                                                                                    const FunctionProto& f) {
    if (a.ref_attr_name.empty()) return std::optional<AttributeProto>(a);
    const std::string& r = a.ref_attr_name;
    auto bound = [&](const AttributeProto& source) {
      AttributeProto copy = source;
      copy.name = a.name;
      copy.ref_attr_name.clear();
      return std::optional<AttributeProto>(std::move(copy));
    };
    for (const auto& at : call.attribute)
      if (at.name == r) return bound(at);
    for (const auto& at : f.attribute_proto)
      if (at.name == r) return bound(at);
    for (const auto& declared : f.attribute) {
      if (declared == r) {
        return tl::unexpected(LoadError(
            LoadError::MissingRequiredFunctionAttribute{display_function(f), display_call_node(call), r}));
      }
    }
    return std::optional<AttributeProto>();
  }

  tl::expected<void, LoadError> bind_graph(GraphProto& g, const NodeProto& call, const FunctionProto& f) {
    for (auto& node : g.node)
      if (auto r = bind_attribute_references(node, call, f); !r) return r;
    return {};
  }

  // Binds a body node's attributes to the call, descending into their graphs through bind_graph.
  // It runs on the body copy before nested calls in it are expanded, so an inner call already
  // carries plain values when its own function's body is bound to it.
  tl::expected<void, LoadError> bind_attribute_references(NodeProto& node, const NodeProto& call,
                                                          const FunctionProto& f) {
    std::vector<AttributeProto> kept;
    kept.reserve(node.attribute.size());
    for (const auto& a : node.attribute) {
      auto resolved = resolve_attribute_reference(a, call, f);
      if (!resolved) return tl::unexpected(resolved.error());
      if (!*resolved) continue;
      AttributeProto attr = std::move(**resolved);
      if (attr.g)
        if (auto r = bind_graph(*attr.g, call, f); !r) return r;
      for (auto& sub : attr.graphs)
        if (auto r = bind_graph(sub, call, f); !r) return r;
      kept.push_back(std::move(attr));
    }
    node.attribute = std::move(kept);
    return {};
  }

  // For call 0 and name y this gives __fn0_y, or __fn0_y__1 if that is taken. The result is
  // recorded at once so that no later request can get it again.
  std::string fresh_name(uint64_t call, const std::string& name) {
    std::string candidate = fmt::format("__fn{}_{}", call, name);
    for (uint64_t k = 1; used_.count(candidate); ++k) candidate = fmt::format("__fn{}_{}__{}", call, name, k);
    used_.insert(candidate);
    return candidate;
  }

  // Appends to out either the node itself or the nodes its call expands to. The steps are to
  // refuse recursion and surplus arguments, map the names of the body, copy and rename its nodes,
  // then expand that copy in turn. On failure stack_ is not popped; the error is passed up and
  // ends the run.
  tl::expected<void, LoadError> expand_function_call(const NodeProto& n, std::vector<NodeProto>& out) {
    auto found = table_.find(CallKey(n.domain, n.op_type, n.overload));
    if (found == table_.end() || (predicate_ && predicate_keeps(n))) {
      auto copy = inline_node_subgraphs(n);
      if (!copy) return tl::unexpected(copy.error());
      out.push_back(std::move(*copy));
      return {};
    }
    const FunctionProto& f = *found->second;
    CallKey key(f.domain, f.name, f.overload);
    // A function already being expanded would never finish. The message shows the path, such as
    // ai.onnx::A -> ai.onnx::B -> ai.onnx::A.
    for (const auto& entry : stack_) {
      if (entry.first == key) {
        std::string chain;
        for (const auto& e : stack_) chain += display_function(*e.second) + " -> ";
        chain += display_function(f);
        return tl::unexpected(LoadError(LoadError::RecursiveFunction{display_function(f), chain}));
      }
    }
    if (n.input.size() > f.input.size()) {
      return tl::unexpected(LoadError(LoadError::FunctionArityMismatch{display_function(f), display_call_node(n), "input",
                                                                       f.input.size(), n.input.size()}));
    }
    if (n.output.size() > f.output.size()) {
      return tl::unexpected(LoadError(LoadError::FunctionArityMismatch{
          display_function(f), display_call_node(n), "output", f.output.size(), n.output.size()}));
    }
    const uint64_t c = call_number_++;

    Renaming table;
    for (size_t k = 0; k < f.input.size(); ++k) {
      if (f.input[k].empty()) continue;
      // A formal without an argument maps to the empty name, so the body nodes that use it see an
      // omitted input.
      table[f.input[k]] = k < n.input.size() ? n.input[k] : std::string();
    }
    std::unordered_set<std::string> body_outputs;
    for (const auto& node : f.node)
      for (const auto& o : node.output) body_outputs.insert(o);
    std::vector<std::pair<std::string, std::string>> aliases;
    for (size_t k = 0; k < f.output.size(); ++k) {
      const std::string& o = f.output[k];
      if (o.empty()) continue;
      std::string a = k < n.output.size() ? n.output[k] : std::string();
      if (body_outputs.count(o)) {
        table[o] = a;
      } else if (auto it = table.find(o); it != table.end()) {
        // The output is one of the function's inputs handed straight through, so no body node can
        // write it under the call's output name. For f(x) returning x, called with a and giving b,
        // the pair (a, b) later becomes an Identity node.
        if (!a.empty() && a != it->second) aliases.emplace_back(it->second, a);
      } else {
        table[o] = a;
      }
    }
    // What remains are the body's own values. After this loop every nonempty name on a body node
    // has an entry, which the table.at calls below depend on.
    for (const auto& node : f.node) {
      for (const auto* list : {&node.input, &node.output}) {
        for (const auto& name : *list) {
          if (name.empty() || table.count(name)) continue;
          table[name] = fresh_name(c, name);
        }
      }
    }

    if (auto r = check_depth(f); !r) return r;
    stack_.emplace_back(key, &f);
    std::vector<NodeProto> fresh;
    fresh.reserve(f.node.size() + aliases.size());
    for (size_t pos = 0; pos < f.node.size(); ++pos) {
      if (auto r = charge(1, f); !r) return r;
      NodeProto node = f.node[pos];
      // In call 4 the third node, if unnamed, becomes __fn4_n2, and a node named add becomes
      // __fn4_add.
      node.name = node.name.empty() ? fmt::format("__fn{}_n{}", c, pos) : fmt::format("__fn{}_{}", c, node.name);
      if (auto r = bind_attribute_references(node, n, f); !r) return r;
      for (auto& name : node.input)
        if (!name.empty()) name = table.at(name);
      for (auto& name : node.output)
        if (!name.empty()) name = table.at(name);
      for (auto& a : node.attribute) {
        if (a.g) rename_free_references(*a.g, table);
        for (auto& sub : a.graphs) rename_free_references(sub, table);
      }
      fresh.push_back(std::move(node));
    }
    for (size_t j = 0; j < aliases.size(); ++j) {
      if (auto r = charge(1, f); !r) return r;
      NodeProto alias;
      alias.op_type = "Identity";
      alias.input = {aliases[j].first};
      alias.output = {aliases[j].second};
      alias.name = fmt::format("__fn{}_alias{}", c, j);
      fresh.push_back(std::move(alias));
      alias_ = true;
    }
    std::vector<NodeProto> expanded;
    for (const auto& node : fresh) {
      // stack_ still holds f here, so a call back to it from the body is seen as recursion.
      // Popping it afterwards lets a sibling call use the same function.
      if (auto r = expand_function_call(node, expanded); !r) return r;
    }
    stack_.pop_back();
    for (auto& node : expanded) out.push_back(std::move(node));
    return {};
  }

  // Counts nodes made by expansion against the budget.
  tl::expected<void, LoadError> charge(uint64_t nodes, const FunctionProto& f) {
    // A nested call is counted as a node of the body that holds it and again through the nodes of
    // its own expansion, so the total can exceed the number of nodes that remain.
    made_ += nodes;
    if (made_ <= budget_) return {};
    const FunctionProto& outer = stack_.empty() ? f : *stack_.front().second;
    return tl::unexpected(LoadError(LoadError::GraphBuild{
        fmt::format("inlining model-local function {} expands past the limit of {} nodes", display_function(outer),
                    budget_)}));
  }

  const FunctionPredicate& predicate_;
  uint64_t budget_;
  uint64_t made_ = 0;
  std::map<CallKey, const FunctionProto*> table_;
  std::map<std::string, uint64_t> opsets_;
  std::unordered_map<std::string, uint8_t> elem_types_;
  std::unordered_set<std::string> used_;
  uint64_t call_number_ = 0;
  std::vector<std::pair<CallKey, const FunctionProto*>> stack_;
  bool alias_ = false;
};

}  // namespace

std::vector<onnx::OperatorSetIdProto> effective_opset_imports(const onnx::ModelProto& model) {
  std::vector<onnx::OperatorSetIdProto> out;
  std::map<std::string, size_t> index;  // by domain after the default-domain rule
  auto add = [&](const onnx::OperatorSetIdProto& op) {
    std::string key = default_domain_rule(op.domain);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, out.size());
      out.push_back(op);
    } else {
      auto& kept = out[it->second];
      kept.version = std::max(kept.version, op.version);
    }
  };
  for (const auto& op : model.opset_import) add(op);
  for (const auto& f : model.functions) {
    for (const auto& op : f.opset_import) {
      // A default domain first imported by a function is spelled empty.
      if (op.domain == "ai.onnx" && !index.count("")) {
        onnx::OperatorSetIdProto spelled = op;
        spelled.domain.clear();
        add(spelled);
      } else {
        add(op);
      }
    }
  }
  return out;
}

onnx::ModelProto model_header(const onnx::ModelProto& model) {
  onnx::ModelProto out;
  out.ir_version = model.ir_version;
  out.producer_name = model.producer_name;
  out.producer_version = model.producer_version;
  out.domain = model.domain;
  out.model_version = model.model_version;
  out.doc_string = model.doc_string;
  out.metadata_props = model.metadata_props;
  out.training_info = model.training_info;
  out.configuration = model.configuration;
  return out;
}

onnx::GraphProto graph_header(const onnx::GraphProto& g) {
  onnx::GraphProto out;
  out.name = g.name;
  out.sparse_initializer = g.sparse_initializer;
  out.doc_string = g.doc_string;
  out.input = g.input;
  out.output = g.output;
  out.value_info = g.value_info;
  out.quantization_annotation = g.quantization_annotation;
  out.metadata_props = g.metadata_props;
  return out;
}

tl::expected<onnx::ModelProto, onnx::LoadError> inline_model_functions(const onnx::ModelProto& model,
                                                                       const FunctionPredicate& predicate,
                                                                       uint64_t node_budget) {
  if (model.functions.empty()) return model;
  if (!model.graph) return tl::unexpected(onnx::LoadError(onnx::LoadError::GraphBuild{"ModelProto has no graph"}));
  Inliner inliner(model, predicate, node_budget);
  auto graph = inliner.inline_graph(*model.graph);
  if (!graph) return tl::unexpected(graph.error());
  onnx::ModelProto out = model_header(model);
  out.graph = std::move(*graph);
  out.opset_import = effective_opset_imports(model);
  // Identity nodes made for aliases belong to the default domain, which a model using only custom
  // domains may not import, so an import at version 17 is added for them.
  if (inliner.alias_created()) {
    bool has_default = false;
    for (const auto& op : out.opset_import) has_default |= op.domain.empty() || op.domain == "ai.onnx";
    if (!has_default) out.opset_import.push_back(onnx::OperatorSetIdProto{"", 17});
  }
  return out;
}

}  // namespace ostrel::loader
