// Control-flow nodes: If runs one of its branches, Loop and Scan their body
// once per iteration, each as a nested run of a body executor built once per
// (node, body, argument signature) and kept in the outer executor.
#include "ostrel/session/run/control_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ostrel/ir/domain.h"
#include "ostrel/ir/product_ops.h"
#include "ostrel/session/captured_names.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/record_utils.h"
#include "ostrel/session/tensor/geometry.h"
#include "ostrel/session/run/executor_calls.h"
#include "ostrel/shape_inference/graph_walk.h"
#include "ostrel/tracer/profile.h"
#include "support/internal_error.h"

namespace ostrel::session {

std::string subgraph_label(ir::NodeId node, std::string_view attribute) {
  return fmt::format("node#{}/{}", node.index, attribute);
}

SessionResult<Tensor> materialize_control_flow_input(const RunState& st, ir::ValueId id) {
  if (st.sequences.contains(id))
    return fail_internal(fmt::format(
        "control-flow input {} is a Sequence value where this control-flow path requires a tensor",
        st.ex.value_label(id)));
  auto dtype = st.ex.value_dtypes.find(id);
  if (dtype == st.ex.value_dtypes.end()) throw support::InternalError(kNoEntryForKey);
  auto dims = st.shapes.find(id);
  if (dims == st.shapes.end())
    return fail(SessionError::UnresolvedShape{st.ex.value_label(id), "<control-flow input>"});
  const ExternalBinding* bound = nullptr;
  if (auto b = st.bindings.inputs.find(id); b != st.bindings.inputs.end()) bound = &b->second;
  else if (auto o = st.bindings.outputs.find(id); o != st.bindings.outputs.end()) bound = &o->second;
  if (bound != nullptr) {
    // Caller memory: read exactly the value's bytes, never past the binding.
    auto count = calls::byte_count(dtype->second, dims->second, st.ex.value_label(id));
    if (!count) return tl::unexpected(count.error());
    const uint64_t capacity = bound->buffer != nullptr ? bound->buffer->len() : 0;
    if (bound->dtype != dtype->second || capacity < *count)
      return fail_internal(fmt::format("external binding for value#{} cannot materialize {} {} (binding: {}, {} bytes)",
                                       id.index, dtype->second, ir::debug_extents(dims->second), bound->dtype,
                                       capacity));
    if (bound->buffer->ptr() == nullptr) return fail_internal("external input binding has a null pointer");
    std::vector<uint8_t> bytes(*count);
    if (*count > 0)
      if (auto r = st.ex.provider->download(*bound->buffer, bytes, *count); !r) return fail(r.error());
    auto tensor = Tensor::from_host_data(dtype->second, dims->second, bytes);
    if (!tensor) return fail(from_run_error(tensor.error()));
    return std::move(*tensor);
  }
  auto bytes = materialize_value(st, id, dims->second, dtype->second);
  if (!bytes) return tl::unexpected(bytes.error());
  auto tensor = Tensor::from_host_data(dtype->second, dims->second, *bytes);
  if (!tensor) return fail(from_run_error(tensor.error()));
  return std::move(*tensor);
}

std::optional<bool> scalar_bool(const Tensor& t) {
  if (t.dtype() != ir::DataType::Bool || t.element_count() != 1) return std::nullopt;
  auto bytes = t.host_bytes();
  if (bytes.empty()) return std::nullopt;
  return bytes[0] != 0;
}

std::optional<int64_t> scalar_i64(const Tensor& t) {
  if (t.dtype() != ir::DataType::Int64 || t.element_count() != 1) return std::nullopt;
  auto bytes = t.host_bytes();
  if (bytes.size() < sizeof(int64_t)) return std::nullopt;
  int64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

namespace {

// Whether the body reads `name` itself (rather than only through bodies
// nested in it): a value of that name that nothing in the body defines.
bool body_reads_directly(const ir::Graph& body, const std::string& name) {
  for (const ir::Value& v : body.values)
    if (v.name && *v.name == name && !v.producer && !v.is_graph_input && !body.initializers.contains(v.id))
      return true;
  return false;
}

}  // namespace

namespace {

// A host value of the running executor as a tensor over its own storage,
// without a copy: the parent's buffers do not change while a body of one of
// its nodes runs. Views, sequences, sub-byte types and device memory take
// the copying path instead (none). The record's provider is the host
// provider, which never frees borrowed memory.
std::optional<Tensor> borrow_control_flow_input(const RunState& st, ir::ValueId id) {
  if (st.sequences.contains(id) || st.views.contains(id)) return std::nullopt;
  auto dtype = st.ex.value_dtypes.find(id);
  auto dims = st.shapes.find(id);
  if (dtype == st.ex.value_dtypes.end() || dims == st.shapes.end() || dtype->second == ir::DataType::String ||
      !is_byte_addressable(dtype->second))
    return std::nullopt;
  const ep::DeviceBuffer* buffer = nullptr;
  if (auto b = st.bindings.inputs.find(id); b != st.bindings.inputs.end()) {
    if (b->second.dtype != dtype->second) return std::nullopt;
    buffer = b->second.buffer;
  } else if (auto o = st.bindings.outputs.find(id); o != st.bindings.outputs.end()) {
    if (o->second.dtype != dtype->second) return std::nullopt;
    buffer = o->second.buffer;
  } else if (auto h = st.shared_handles.find(id); h != st.shared_handles.end()) {
    buffer = &h->second.buffer();
  } else if (auto v = st.ex.value_buffers.find(id); v != st.ex.value_buffers.end()) {
    buffer = &v->second;
  }
  if (buffer == nullptr || buffer->ptr() == nullptr || !ep::is_host_addressable(buffer->device())) return std::nullopt;
  auto count = ir::checked_tensor_bytes(dtype->second, dims->second);
  if (!count || buffer->len() < std::max<uint64_t>(*count, 1)) return std::nullopt;
  auto tensor = Tensor::from_record(
      BufferRecord(ep::DeviceBuffer::from_borrowed_parts(buffer->ptr(), buffer->device(), std::max<uint64_t>(*count, 1),
                                                         buffer->alignment()),
                   session_host_provider()),
      dtype->second, dims->second);
  if (!tensor) return std::nullopt;
  return std::move(*tensor);
}

std::vector<BodyCapture> body_captures(const SessionExecutor& ex, const ir::Graph& body) {
  std::vector<BodyCapture> captures;
  for (const std::string& var : captured_outer_names(body)) {
    BodyCapture capture{var, std::nullopt, body_reads_directly(body, var), false};
    if (auto own = ex.value_names.find(var); own != ex.value_names.end()) {
      capture.own = own->second;
      capture.weight = ex.graph.initializers.contains(own->second) && !ex.graph.value(own->second).is_graph_input;
    }
    captures.push_back(std::move(capture));
  }
  return captures;
}

std::optional<Tensor> borrow_tensor(const Tensor& source) {
  if (!source.is_host() || source.dtype() == ir::DataType::String) return std::nullopt;
  const ep::DeviceBuffer& buffer = source.buffer();
  if (buffer.ptr() == nullptr) return std::nullopt;
  auto tensor = Tensor::from_record(
      BufferRecord(ep::DeviceBuffer::from_borrowed_parts(buffer.ptr(), buffer.device(), buffer.len(),
                                                         buffer.alignment()),
                   session_host_provider()),
      source.dtype(), std::vector<uint64_t>(source.shape().begin(), source.shape().end()));
  if (!tensor) return std::nullopt;
  return std::move(*tensor);
}

}  // namespace

namespace {

const std::vector<BodyCapture>& captures_of(SessionExecutor& ex, const ir::SubgraphKey& key,
                                            const ir::Graph& body) {
  // A decode loop runs the same branch at every step: its captured names
  // are walked out of the body once.
  auto captures = ex.control_flow_captures.find(key);
  if (captures == ex.control_flow_captures.end())
    captures = ex.control_flow_captures.emplace(key, body_captures(ex, body)).first;
  return captures->second;
}

// The tensor a body reads for a captured value that is no weight.
SessionResult<Tensor> capture_tensor(const RunState& st, const PreparedSubgraph& prepared,
                                     const BodyCapture& capture) {
  const std::string& var = capture.name;
  const std::optional<ir::ValueId> own = capture.own;
  if (own && st.shapes.contains(*own) &&
      (st.views.contains(*own) || st.shared_handles.contains(*own) || st.ex.value_buffers.contains(*own))) {
    if (auto tensor = borrow_control_flow_input(st, *own)) return std::move(*tensor);
    return materialize_control_flow_input(st, *own);
  }
  const std::string name = subgraph_label(prepared.key.node, prepared.key.attribute);
  if (auto outer = st.outer.find(var); outer != st.outer.end()) {
    const Tensor& source = outer->second;
    if (!source.is_host())
      return fail_internal(fmt::format("captured value '{}' of '{}' is not in host memory", var, name));
    if (auto tensor = borrow_tensor(source)) return std::move(*tensor);
    auto copy = source.try_clone();
    if (!copy) return fail(SessionError::SequenceOp{std::string(copy.error().op_name()), copy.error().message()});
    return std::move(*copy);
  }
  return fail_internal(fmt::format(
      "control-flow body '{}' captures free variable '{}', but it is not available in the enclosing scope. "
      "RULES #1: a subgraph may only reference outer values that are graph inputs, initializers, or produced "
      "by an upstream node in an enclosing graph; '{}' matches none of these",
      name, var, var));
}

}  // namespace

SessionResult<PreparedSubgraph> prepare_control_flow_subgraph(const RunState& st, ir::NodeId node,
                                                              const std::string& attribute) {
  ir::SubgraphKey key{node, attribute};
  auto it = st.ex.graph.subgraphs.find(key);
  if (it == st.ex.graph.subgraphs.end() || !it->second)
    return fail_internal(fmt::format("control-flow node #{} has no registered subgraph '{}'", node.index, attribute));
  PreparedSubgraph prepared{key, it->second, {}, {}, {}, {}, {}};
  const std::vector<BodyCapture>& captures = captures_of(st.ex, key, *it->second);
  prepared.slots.reserve(captures.size());
  for (const BodyCapture& capture : captures) {
    if (capture.weight) {
      // A weight of this executor: the body's executor holds it as a weight
      // of its own, sharing the record (and the bytes a store holds).
      prepared.constants.emplace(capture.name, *capture.own);
      prepared.slots.push_back(nullptr);
      continue;
    }
    auto tensor = capture_tensor(st, prepared, capture);
    if (!tensor) return tl::unexpected(tensor.error());
    Tensor* slot = capture.direct ? &prepared.direct.emplace(capture.name, std::move(*tensor)).first->second
                                  : &prepared.nested.emplace(capture.name, std::move(*tensor)).first->second;
    prepared.slots.push_back(slot);
  }
  for (const auto& [var, tensor] : prepared.direct) {
    auto own = st.ex.value_names.find(var);
    prepared.direct_ids.push_back(own == st.ex.value_names.end() ? std::nullopt : std::optional(own->second));
  }
  return prepared;
}

SessionResult<void> refill_control_flow_subgraph(const RunState& st, PreparedSubgraph& prepared) {
  const std::vector<BodyCapture>& captures = captures_of(st.ex, prepared.key, *prepared.graph);
  if (captures.size() != prepared.slots.size()) throw support::InternalError("a body's captures are fixed at build");
  for (size_t i = 0; i < captures.size(); ++i) {
    if (prepared.slots[i] == nullptr) continue;
    auto tensor = capture_tensor(st, prepared, captures[i]);
    if (!tensor) return tl::unexpected(tensor.error());
    *prepared.slots[i] = std::move(*tensor);
  }
  return {};
}

namespace {

// An extent the signature leaves to the run: the body's executor is built
// with a symbol there.
constexpr uint64_t kRunExtent = std::numeric_limits<uint64_t>::max();

void set_static(ir::Graph& graph, ir::Value& v, const Tensor& tensor) {
  v.dtype = tensor.dtype();
  v.shape = extents_to_static_dims(tensor.shape());
  graph.clear_shape_unknown(v.id);
  graph.clear_type_unknown(v.id);
}

// A value of the executor whose element type and every dimension are known.
const ir::Value* declared_value(const SessionExecutor& ex, std::optional<ir::ValueId> own) {
  if (!own) return nullptr;
  const ir::Value* v = ex.graph.try_value(*own);
  if (v == nullptr || !ex.graph.is_shape_known(v->id) || ex.graph.unknown_value_types.contains(v->id) ||
      v->dtype == ir::DataType::Undefined || v->is_sequence)
    return nullptr;
  return v;
}

const ir::Value* declared_value(const SessionExecutor& ex, const std::string& name) {
  auto own = ex.value_names.find(name);
  return declared_value(ex, own == ex.value_names.end() ? std::nullopt : std::optional(own->second));
}

// The declared shape of a captured value, when it agrees with the tensor's
// type, rank and fixed dimensions: an executor built with it serves every
// run whose extents agree with it.
const ir::Value* declared_capture(const SessionExecutor& ex, std::optional<ir::ValueId> own, const Tensor& tensor) {
  const ir::Value* v = declared_value(ex, own);
  if (v == nullptr || v->dtype != tensor.dtype() || v->shape.size() != tensor.shape().size()) return nullptr;
  for (size_t i = 0; i < v->shape.size(); ++i)
    if (auto e = v->shape[i].static_extent(); e && *e != tensor.shape()[i]) return nullptr;
  return v;
}

// The signature entry of a declared value: its fixed extents, kRunExtent
// for each symbolic one.
ArgSignature declared_signature(const ir::Value& v) {
  ArgSignature sig{v.dtype, {}};
  for (const ir::Dim& d : v.shape) sig.dims.push_back(d.static_extent().value_or(kRunExtent));
  return sig;
}

// The signature entry of a captured value: the declared one when the
// tensor agrees with it, else the tensor's type and extents.
ArgSignature capture_signature(const SessionExecutor& ex, std::optional<ir::ValueId> own, const Tensor& tensor) {
  if (const ir::Value* v = declared_capture(ex, own, tensor)) return declared_signature(*v);
  return ArgSignature{tensor.dtype(), std::vector<uint64_t>(tensor.shape().begin(), tensor.shape().end())};
}

// What a body's executor is built from: the registered body, the weights of
// the enclosing executor it reads, and the names of the captured values it
// reads itself, in signature order after the formal inputs.
struct BodyRequest {
  ir::SubgraphKey key;
  const ir::Graph* graph;
  const std::map<std::string, ir::ValueId>* constants;
  std::vector<std::string> direct;
  // Constants whose bytes this body gives up once it has prepared them
  // (branches built with the session only).
  std::set<std::string> gives_up;
};

// The body specialised to its arguments: formal inputs take the arguments'
// types and extents; captured values become graph inputs (so that the
// nested run binds them by name) with the signature's type and extents, a
// symbol of the body standing for each extent left to the run (one per
// symbol of the enclosing graph); the enclosing executor's weights that the
// body reads become weights of the body. Every value the body computes
// forgets its shape when an argument's extents are no longer those the body
// was read with, and shape inference runs again from there. A body runs at
// the opsets of the enclosing graph.
SessionResult<ir::Graph> specialise_body(const SessionExecutor& ex, const BodyRequest& request,
                                         std::span<const Tensor* const> formal,
                                         std::span<const ArgSignature> signature,
                                         SharedWeightIdentities& shared_weights) {
  const ir::Graph& outer = ex.graph;
  const std::string label = subgraph_label(request.key.node, request.key.attribute);
  ir::Graph graph = *request.graph;
  for (const auto& [domain, version] : outer.opset_imports) graph.opset_imports.try_emplace(domain, version);
  if (graph.inputs.size() != formal.size())
    return fail_internal(fmt::format("subgraph '{}' expects {} formal input(s) but {} were supplied", label,
                                     graph.inputs.size(), formal.size()));
  // Shapes the body derived from fixed formal extents that the arguments no
  // longer have are stale: inference starts over from the arguments then.
  bool stale = false;
  for (size_t i = 0; i < formal.size(); ++i) {
    const ir::ValueId id = graph.inputs[i];
    if (graph.is_shape_known(id)) {
      const ir::Shape& declared = graph.value(id).shape;
      const bool fixed = std::all_of(declared.begin(), declared.end(), [](const ir::Dim& d) {
        return d.static_extent().has_value();
      });
      if (fixed && ir::static_dims(declared) != std::vector<uint64_t>(formal[i]->shape().begin(),
                                                                         formal[i]->shape().end()))
        stale = true;
    }
    set_static(graph, graph.value_mut(id), *formal[i]);
  }
  auto free_value = [&](const std::string& name) -> ir::Value* {
    for (ir::Value& v : graph.values)
      if (v.name == name && !v.producer && !v.is_graph_input && !graph.initializers.contains(v.id)) return &v;
    return nullptr;
  };
  for (const auto& [name, id] : *request.constants) {
    const ir::InitializerData& data = outer.initializers.at(id);
    ir::Value* v = free_value(name);
    ir::ValueId body_id;
    if (v == nullptr) {
      // Read only by a body nested in this one: the nested body finds it here.
      body_id = graph.add_value(outer.value(id).dtype, {});
      graph.value_mut(body_id).name = name;
    } else {
      body_id = v->id;
    }
    ir::Value& value = graph.value_mut(body_id);
    value.dtype = outer.value(id).dtype;
    if (const auto* in = data.as<ir::InitializerData::Inline>()) value.shape = extents_to_static_dims(in->tensor.dims);
    else value.shape = extents_to_static_dims(data.as<ir::InitializerData::External>()->dims);
    graph.clear_shape_unknown(body_id);
    graph.clear_type_unknown(body_id);
    graph.set_initializer(body_id, data);
    if (data.is<ir::InitializerData::External>()) {
      WeightIdentityPair identity = ex.weight_identity(id);
      identity.give_up = request.gives_up.contains(name);
      shared_weights.emplace(body_id, identity);
    }
  }
  bool symbolic = false;
  std::unordered_map<uint32_t, ir::SymbolId> symbols;
  for (size_t k = 0; k < request.direct.size(); ++k) {
    const std::string& name = request.direct[k];
    const ArgSignature& sig = signature[formal.size() + k];
    ir::Value* v = free_value(name);
    if (v == nullptr) return fail_internal(fmt::format("subgraph '{}' lost captured value '{}'", label, name));
    v->dtype = sig.dtype;
    v->shape.clear();
    const ir::Value* declared = nullptr;
    for (size_t i = 0; i < sig.dims.size(); ++i) {
      if (sig.dims[i] != kRunExtent) {
        v->shape.push_back(ir::Dim::Static(sig.dims[i]));
        continue;
      }
      if (declared == nullptr) declared = declared_value(ex, name);
      if (declared == nullptr || i >= declared->shape.size() || !declared->shape[i].is_symbolic())
        return fail_internal(fmt::format("subgraph '{}' has no declared extent {} of '{}'", label, i, name));
      const ir::SymbolId outer_symbol = *declared->shape[i].symbol();
      auto found = symbols.find(outer_symbol.index);
      if (found == symbols.end()) {
        std::optional<std::string> symbol_name;
        if (auto c = outer.symbol_constraints.find(outer_symbol); c != outer.symbol_constraints.end())
          symbol_name = c->second.name;
        const ir::SymbolId mine = symbol_name ? graph.symbol_for_name(*symbol_name) : graph.new_symbol(std::nullopt);
        found = symbols.emplace(outer_symbol.index, mine).first;
      }
      v->shape.push_back(ir::Dim::Symbolic(found->second));
      symbolic = true;
    }
    graph.clear_shape_unknown(v->id);
    graph.clear_type_unknown(v->id);
    graph.add_graph_input(v->id);
  }
  if (stale || symbolic) {
    for (ir::Value& v : graph.values) {
      if (!v.producer) continue;
      v.shape.clear();
      graph.mark_shape_unknown(v.id);
    }
  }
  if (auto r = shape_inference::infer_model_shapes(graph); !r) return fail(r.error());
  return graph;
}

SessionResult<std::unique_ptr<SessionExecutor>> build_body(SessionExecutor& ex, const BodyRequest& request,
                                                           std::span<const Tensor* const> formal,
                                                           std::span<const ArgSignature> signature) {
  SharedWeightIdentities shared_weights;
  auto graph = specialise_body(ex, request, formal, signature, shared_weights);
  if (!graph) return tl::unexpected(graph.error());
  auto built = calls::build_body_executor(std::move(*graph), ex.weights, ex.provider, std::move(shared_weights));
  if (!built) return tl::unexpected(built.error());
  std::unique_ptr<SessionExecutor> child = std::move(*built);
  child->release_after_last_use = ex.release_after_last_use;
  // A branch of a graph that keeps its buffers keeps them too, but chooses
  // run by run as its parent would (a merged decoder's first-step branch
  // runs the whole prompt).
  child->keeps_buffers_by_build = !ex.release_after_last_use &&
                                  ex.provider->device().device_type == ir::DeviceType::Cpu &&
                                  child->graph.subgraphs.empty();
  const ir::Node& node = ex.graph.node(request.key.node);
  child->lends_outputs = node.op_type == "If" && node.domain.empty();
  child->memo_in_nested_runs = child->lends_outputs && child->graph.subgraphs.empty();
  if (ex.tracer) child->tracer = ex.tracer;
  ++ex.control_flow_builds;
  return child;
}

}  // namespace

namespace {

// A merged decoder's weights are read by its two branches alone, each
// through the forms its executor prepares at build (the prompt's panels,
// the steps' panels or transposed copy). Kept, their bytes would stay
// beside those forms for the session's life, so a branch that has prepared
// one gives them up. These are the weights that qualify, each with the
// branches that read it in build order: no node of this graph reads them,
// and every body that captures one is a branch built here.
std::map<std::string, std::vector<ir::SubgraphKey>> branch_only_weights(const SessionExecutor& ex,
                                                                        std::span<const ir::SubgraphKey> order) {
  std::map<std::string, std::vector<ir::SubgraphKey>> out;
  if (ex.weights == nullptr || !ex.shared_weights.empty() || !ep::is_host_addressable(ex.provider->device()))
    return out;
  std::map<ir::SubgraphKey, size_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  std::map<std::string, std::vector<ir::SubgraphKey>> captors;
  for (const auto& [key, body] : ex.graph.subgraphs)
    if (body)
      for (const std::string& name : captured_outer_names(*body)) captors[name].push_back(key);
  std::set<ir::ValueId> read_here;
  for (const PlanStep& step : ex.plan)
    for (const auto& in : step.inputs)
      if (in) read_here.insert(*in);
  for (const auto& [w, data] : ex.graph.initializers) {
    const ir::Value* v = ex.graph.try_value(w);
    if (v == nullptr || !v->name || v->is_graph_input || v->is_graph_output || v->producer || read_here.contains(w) ||
        !data.is<ir::InitializerData::External>())
      continue;
    auto keys = captors.find(*v->name);
    if (keys == captors.end() ||
        !std::all_of(keys->second.begin(), keys->second.end(), [&](const auto& k) { return rank.contains(k); }))
      continue;
    std::vector<ir::SubgraphKey> sorted = keys->second;
    std::sort(sorted.begin(), sorted.end(), [&](const auto& x, const auto& y) { return rank.at(x) < rank.at(y); });
    out.emplace(*v->name, std::move(sorted));
  }
  return out;
}

// Whether the body reads the captured value `name` only as the weight
// (input 1) of MatMuls of its own, none of them in a nested body.
bool matmul_weight_only(const ir::Graph& body, const std::string& name) {
  if (!body.subgraphs.empty()) return false;
  bool read = false;
  for (const ir::Value& v : body.values) {
    if (!v.name || *v.name != name || v.producer || v.is_graph_input || body.initializers.contains(v.id)) continue;
    for (const ir::Consumer& c : v.consumers) {
      const ir::Node& node = body.node(c.node);
      if (ir::product_op(node) != ir::ProductOp::MatMul || c.slot != 1) return false;
      read = true;
    }
  }
  return read;
}

}  // namespace

void prepare_branch_executors(SessionExecutor& ex) {
  std::vector<ir::SubgraphKey> order;
  for (const PlanStep& step : ex.plan) {
    const ir::Node& node = ex.graph.node(step.node);
    if (node.op_type != "If" || !ir::is_default_domain(node.domain)) continue;
    for (const char* attribute : {"then_branch", "else_branch"}) order.push_back(ir::SubgraphKey{step.node, attribute});
  }
  const auto branch_only = branch_only_weights(ex, order);
  // Whether the branch `key` may give up the weight `name` once it has
  // prepared it: every branch before it prepared it too, and every branch
  // after it is the last, or reads it only as the weight of plain MatMuls
  // (their forms are all rebuilt from whichever form exists under the
  // weight's identity, which this branch makes; the build's peak then holds
  // a weight in both forms only until its first reader is built). So a
  // weight any captor reads otherwise (an embedding's Gather) is never given
  // up, which lets a branch lend it as a tied projection's transpose.
  auto gives_up = [&](const ir::SubgraphKey& key, const std::string& name, uint64_t weight_key) {
    auto captors = branch_only.find(name);
    if (captors == branch_only.end()) return false;
    auto at = std::find(captors->second.begin(), captors->second.end(), key);
    if (at == captors->second.end()) return false;
    for (auto it = captors->second.begin(); it != at; ++it) {
      auto built = ex.control_flow_children.find(*it);
      if (built == ex.control_flow_children.end() || built->second.size() != 1 ||
          !built->second[0].executor->prepared_shared_keys.contains(weight_key))
        return false;
    }
    if (at + 1 == captors->second.end()) return true;
    // Read as MatMuls read it here too, so that the forms made here are
    // the ones the later branches find.
    return std::all_of(at, captors->second.end(), [&](const ir::SubgraphKey& branch) {
      return matmul_weight_only(*ex.graph.subgraphs.at(branch), name);
    });
  };
  for (const ir::SubgraphKey& key : order) {
    auto it = ex.graph.subgraphs.find(key);
    if (it == ex.graph.subgraphs.end() || !it->second || !it->second->inputs.empty() ||
        ex.control_flow_children.contains(key))
      continue;
    std::map<std::string, ir::ValueId> constants;
    BodyRequest request{key, it->second.get(), &constants, {}, {}};
    std::vector<ArgSignature> signature;
    bool declared = true;
    for (const std::string& var : captured_outer_names(*it->second)) {
      auto own = ex.value_names.find(var);
      if (own == ex.value_names.end()) {
        declared = false;
        break;
      }
      if (ex.graph.initializers.contains(own->second) && !ex.graph.value(own->second).is_graph_input) {
        constants.emplace(var, own->second);
        if (gives_up(key, var, ex.weight_identity(own->second).key)) request.gives_up.insert(var);
        continue;
      }
      if (!body_reads_directly(*it->second, var)) continue;
      const ir::Value* v = declared_value(ex, var);
      if (v == nullptr) {
        declared = false;
        break;
      }
      request.direct.push_back(var);
      signature.push_back(declared_signature(*v));
    }
    if (!declared) continue;
    // A branch that cannot be built now is built, or refused, by its run.
    auto child = build_body(ex, request, {}, signature);
    if (!child) continue;
    ex.control_flow_children[key].push_back(ControlFlowChild{std::move(signature), std::move(*child)});
  }
}

SessionResult<std::vector<Tensor>> run_control_flow_subgraph(RunState& st, const PreparedSubgraph& prepared,
                                                             std::span<const Tensor* const> formal) {
  auto label = [&] { return subgraph_label(prepared.key.node, prepared.key.attribute); };
  std::vector<ArgSignature> signature;
  signature.reserve(formal.size() + prepared.direct.size());
  for (const Tensor* t : formal)
    signature.push_back(ArgSignature{t->dtype(), std::vector<uint64_t>(t->shape().begin(), t->shape().end())});
  if (prepared.direct_ids.size() != prepared.direct.size())
    throw support::InternalError("a prepared body has the ids of its direct captures");
  size_t k = 0;
  for (const auto& [var, tensor] : prepared.direct)
    signature.push_back(capture_signature(st.ex, prepared.direct_ids[k++], tensor));

  auto& children = st.ex.control_flow_children[prepared.key];
  std::unique_ptr<SessionExecutor> child;
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->signature == signature) {
      child = std::move(it->executor);
      children.erase(it);
      break;
    }
  }
  if (!child) {
    BodyRequest request{prepared.key, prepared.graph.get(), &prepared.constants, {}, {}};
    for (const auto& [var, tensor] : prepared.direct) request.direct.push_back(var);
    auto built = build_body(st.ex, request, formal, signature);
    if (!built) return tl::unexpected(built.error());
    child = std::move(*built);
  }
  ++st.ex.control_flow_binds;

  std::vector<RunInput> inputs;
  inputs.reserve(formal.size() + prepared.direct.size());
  for (size_t i = 0; i < formal.size(); ++i) {
    const ir::Value* v = child->graph.try_value(child->graph.inputs[i]);
    if (v == nullptr || !v->name)
      return fail_internal(fmt::format("subgraph '{}' has an unnamed formal input value#{}", label(),
                                       child->graph.inputs[i].index));
    inputs.push_back(RunInput{*v->name, formal[i]});
  }
  for (const auto& [var, tensor] : prepared.direct) inputs.push_back(RunInput{var, &tensor});
  const RunBindings bindings;
  auto result = run_subgraph_scoped(*child, inputs, prepared.nested, bindings);
  // Most recently used last; the oldest specialisation goes when the list is full.
  auto& list = st.ex.control_flow_children[prepared.key];
  if (list.size() >= kMaxBodySpecialisations) list.erase(list.begin());
  list.push_back(ControlFlowChild{std::move(signature), std::move(child)});
  if (!result) return tl::unexpected(result.error());
  std::vector<Tensor> tensors;
  tensors.reserve(result->size());
  for (RunOutputValue& value : *result) {
    if (std::holds_alternative<SequenceValue>(value))
      return fail_internal(fmt::format(
          "subgraph '{}' produced a Sequence output where this control-flow path requires a tensor", label()));
    auto* t = std::get_if<Tensor>(&value);
    if (t == nullptr) return fail_internal(fmt::format("subgraph '{}' unexpectedly suppressed an output", label()));
    tensors.push_back(std::move(*t));
  }
  return tensors;
}

SessionResult<const ep::DeviceBuffer*> prepare_output_buffer(RunState& st, ir::ValueId id, ir::DataType dtype,
                                                             std::vector<uint64_t> dims, uint64_t byte_count) {
  SessionExecutor& ex = st.ex;
  if (auto b = st.bindings.outputs.find(id); b != st.bindings.outputs.end()) {
    // The caller's memory takes the bytes; it must hold all of them.
    const ExternalBinding& bound = b->second;
    if (bound.buffer == nullptr || bound.buffer->ptr() == nullptr)
      return fail_internal("external output binding has a null pointer");
    if (bound.dtype != dtype || bound.buffer->len() < byte_count)
      return fail_internal(fmt::format("external binding for value#{} cannot hold {} {} (binding: {}, {} bytes)",
                                       id.index, dtype, ir::debug_extents(dims), bound.dtype, bound.buffer->len()));
    ex.value_dtypes[id] = dtype;
    st.shapes[id] = std::move(dims);
    return bound.buffer;
  }
  const uint64_t needed = std::max<uint64_t>(byte_count, 1);
  st.shared_handles.erase(id);
  if (auto v = st.views.find(id); v != st.views.end()) {
    st.view_sources.remove(v->second.source);
    st.views.erase(v);
  }
  auto it = ex.value_buffers.find(id);
  if (it == ex.value_buffers.end() || it->second.len() != needed ||
      it->second.form() == ep::DeviceBuffer::Form::Borrowed) {
    if (it != ex.value_buffers.end()) {
      ep::DeviceBuffer old = std::move(it->second);
      ex.value_buffers.erase(it);
      if (old.form() == ep::DeviceBuffer::Form::Raw) {
        if (auto r = ex.provider->deallocate(std::move(old)); !r) return fail(r.error());
      }
    }
    auto buffer = ex.provider->allocate(needed, 64);
    if (!buffer) return fail(buffer.error());
    it = ex.value_buffers.emplace(id, std::move(*buffer)).first;
  }
  ex.sized_shapes[id] = dims;
  ex.value_dtypes[id] = dtype;
  st.shapes[id] = std::move(dims);
  return &it->second;
}

SessionResult<void> store_output_bytes(RunState& st, ir::ValueId id, ir::DataType dtype, std::vector<uint64_t> dims,
                                       std::span<const uint8_t> bytes) {
  auto buffer = prepare_output_buffer(st, id, dtype, std::move(dims), bytes.size());
  if (!buffer) return tl::unexpected(buffer.error());
  if (auto r = st.ex.provider->upload(bytes, bytes.size(), **buffer); !r) return fail(r.error());
  return {};
}

SessionResult<void> store_tensor_output(RunState& st, ir::ValueId id, const Tensor& tensor) {
  return store_output_bytes(st, id, tensor.dtype(), std::vector<uint64_t>(tensor.shape().begin(), tensor.shape().end()),
                            tensor.host_bytes());
}

SessionResult<void> adopt_tensor_output(RunState& st, ir::ValueId id, Tensor tensor) {
  SessionExecutor& ex = st.ex;
  // A buffer of this executor's provider that the tensor alone holds
  // becomes the output's own buffer; anything else is copied.
  if (st.bindings.outputs.contains(id) || !tensor.is_host() || tensor.provider().get() != ex.provider.get() ||
      tensor.buffer().form() != ep::DeviceBuffer::Form::Raw || tensor.dtype() == ir::DataType::String)
    return store_tensor_output(st, id, tensor);
  const ir::DataType dtype = tensor.dtype();
  std::vector<uint64_t> dims(tensor.shape().begin(), tensor.shape().end());
  const uint64_t bytes = tensor.byte_size();
  SharedTensorBuffer shared = std::move(tensor).into_shared();
  auto record = std::move(shared).try_into_record();
  if (!record) {
    // Still held elsewhere (a sequence of the body, say): copied.
    const auto* data = static_cast<const uint8_t*>(shared.buffer().ptr());
    return store_output_bytes(st, id, dtype, std::move(dims), std::span<const uint8_t>(data, bytes));
  }
  ep::DeviceBuffer buffer = std::move(*record).into_buffer();
  st.shared_handles.erase(id);
  if (auto v = st.views.find(id); v != st.views.end()) {
    st.view_sources.remove(v->second.source);
    st.views.erase(v);
  }
  if (auto it = ex.value_buffers.find(id); it != ex.value_buffers.end()) {
    ep::DeviceBuffer old = ex.take_value_buffer(it);
    if (old.form() == ep::DeviceBuffer::Form::Raw)
      if (auto r = ex.provider->deallocate(std::move(old)); !r) {
        (void)ex.provider->deallocate(std::move(buffer));
        return fail(r.error());
      }
  }
  ex.put_value_buffer(id, std::move(buffer));
  ex.put_sized_shape(id, dims);
  ex.value_dtypes[id] = dtype;
  st.shapes[id] = std::move(dims);
  return {};
}

namespace {

SessionResult<void> exec_if(RunState& st, const PlanStep& step, const ir::Node& node) {
  const ir::Graph& graph = st.ex.graph;
  auto then_it = graph.subgraphs.find(ir::SubgraphKey{step.node, "then_branch"});
  if (then_it == graph.subgraphs.end() || !then_it->second)
    return fail(SessionError::ControlFlow{"If", "missing required 'then_branch' subgraph"});
  auto else_it = graph.subgraphs.find(ir::SubgraphKey{step.node, "else_branch"});
  if (else_it == graph.subgraphs.end() || !else_it->second)
    return fail(SessionError::ControlFlow{"If", "missing required 'else_branch' subgraph"});
  if (!then_it->second->inputs.empty() || !else_it->second->inputs.empty())
    return fail(SessionError::ControlFlow{
        "If", fmt::format("branch subgraphs must declare zero formal inputs, but then_branch has {} and else_branch "
                          "has {}",
                          then_it->second->inputs.size(), else_it->second->inputs.size())});
  if (auto r = check_if_branch_outputs(graph, node); !r) return r;
  if (node.inputs.empty() || !node.inputs[0])
    return fail(SessionError::ControlFlow{"If", "missing required 'cond' input"});
  auto cond_tensor = materialize_control_flow_input(st, *node.inputs[0]);
  if (!cond_tensor) return tl::unexpected(cond_tensor.error());
  if (cond_tensor->dtype() != ir::DataType::Bool)
    return fail(SessionError::DtypeMismatch{"If cond", std::string(ir::data_type_name(ir::DataType::Bool)),
                                            std::string(ir::data_type_name(cond_tensor->dtype()))});
  auto cond = scalar_bool(*cond_tensor);
  if (!cond)
    return fail(SessionError::ControlFlow{
        "If", fmt::format("'cond' must be a BOOL scalar or single-element tensor, got shape {}",
                          ir::debug_extents(cond_tensor->shape()))});

  const std::string branch = *cond ? "then_branch" : "else_branch";
  PreparedSubgraph* prepared = nullptr;
  {
    tracer::PhaseTimer timer("execif.prepare_subgraph");
    auto kept = st.ex.prepared_branches.find(ir::SubgraphKey{step.node, branch});
    if (kept != st.ex.prepared_branches.end()) {
      if (auto r = refill_control_flow_subgraph(st, kept->second); !r) return r;
    } else {
      auto p = prepare_control_flow_subgraph(st, step.node, branch);
      if (!p) return tl::unexpected(p.error());
      kept = st.ex.prepared_branches.emplace(p->key, std::move(*p)).first;
    }
    prepared = &kept->second;
  }
  std::vector<Tensor> outputs;
  {
    tracer::PhaseTimer timer("execif.run_subgraph");
    auto r = run_control_flow_subgraph(st, *prepared, {});
    if (!r) return tl::unexpected(r.error());
    outputs = std::move(*r);
  }
  if (outputs.size() != step.outputs.size())
    return fail(SessionError::OutputShapeCountMismatch{fmt::format("If/{}", branch), step.outputs.size(),
                                                       outputs.size()});
  tracer::PhaseTimer timer("execif.store_output");
  for (size_t i = 0; i < outputs.size(); ++i)
    if (auto r = adopt_tensor_output(st, step.outputs[i], std::move(outputs[i])); !r) return r;
  return {};
}

}  // namespace

SessionResult<void> exec_control_flow(RunState& st, size_t index) {
  const PlanStep& step = st.ex.plan[index];
  const ir::Node& node = st.ex.graph.node(step.node);
  if (node.op_type == "If") return exec_if(st, step, node);
  if (node.op_type == "Loop") return exec_loop(st, step, node);
  if (node.op_type == "Scan") return exec_scan(st, step, node);
  return fail_internal(fmt::format("exec_control_flow reached non-control-flow op {}", node.op_type));
}

}  // namespace ostrel::session
