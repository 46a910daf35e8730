#include "ostrel/session/executor/build.h"
#include "ostrel/session/placement/hetero_plan.h"
#include "ostrel/session/placement/partition.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ir/product_ops.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/loader/weights.h"
#include "ostrel/memory/host_allocator.h"
#include "ostrel/session/captured_names.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/record_utils.h"
#include "ostrel/shape_inference/graph_walk.h"
#include "ostrel/shape_inference/output_types.h"
#include "ostrel/tracer/span.h"
#include "support/checked.h"
#include "support/env.h"
#include "support/heap_trim.h"
#include "support/huge_pages.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

std::atomic<uint64_t> g_instance_ids{0};
std::atomic<uint64_t> g_artifact_generations{0};

using tracer::SpanFields;

std::optional<tracer::TraceSpan> open_span(std::string_view name) {
  return tracer::trace_span_if_enabled_b(name, "session");
}

std::optional<std::span<const uint8_t>> initializer_bytes(const loader::ExternalWeights* weights,
                                                          const ir::InitializerData& data) {
  if (const auto* in = data.as<ir::InitializerData::Inline>()) return std::span<const uint8_t>(in->tensor.data);
  if (weights == nullptr) return std::nullopt;
  return weights->tensor_bytes(data);
}

std::pair<ir::DataType, std::vector<uint64_t>> initializer_type(const ir::InitializerData& data) {
  if (const auto* in = data.as<ir::InitializerData::Inline>()) return {in->tensor.dtype, in->tensor.dims};
  const auto* ext = data.as<ir::InitializerData::External>();
  return {ext->dtype, ext->dims};
}

bool shape_static(const ir::Graph& graph, ir::ValueId id, const ir::Shape& shape) {
  return graph.is_shape_known(id) && ir::dims_all_static(shape);
}

std::vector<ir::SubgraphKey> subgraphs_of(const ir::Graph& graph, ir::NodeId node) {
  std::vector<ir::SubgraphKey> out;
  for (auto it = graph.subgraphs.lower_bound(ir::SubgraphKey{node, ""});
       it != graph.subgraphs.end() && it->first.node == node; ++it)
    out.push_back(it->first);
  return out;
}

ExecutorSwitches read_switches() {
  ExecutorSwitches s;
  s.decode_memo = support::parse_opt_out(support::env_value("CORVANE_DECODE_MEMO"));
  s.decode_memo_verify = support::parse_exact_on(support::env_value("CORVANE_DECODE_MEMO_VERIFY"));
  s.compute_in_place = support::parse_opt_out(support::env_value("CORVANE_COMPUTE_IN_PLACE"));
  s.scan_inline_single_trip = support::parse_opt_in(support::env_value("CORVANE_SCAN_INLINE_SINGLE_TRIP"));
  s.prefetch_lookahead =
      support::parse_u64(support::env_value("CORVANE_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES"), false).value_or(1);
  return s;
}

SessionError exhausted(std::string_view what) {
  return ep::EpError::kernel_failed(fmt::format("{} space exhausted; refusing to wrap and create an ABA collision", what));
}

uint64_t live_node_count(const ir::Graph& g) { return g.nodes.len(); }

// With the heterogeneous switch on, a graph that would need the GPU provider
// and the CPU provider side by side is refused instead of silently moving
// the whole session to the CPU.
SessionResult<void> check_hetero_fallback(const ir::Graph& graph, const std::shared_ptr<ep::ExecutionProvider>& primary,
                                          bool hetero) {
  if (!hetero) return {};
  auto cpu = create_cpu_provider();
  if (!cpu) return tl::unexpected(cpu.error());
  const std::vector<ProviderEntry> providers = {{primary, ep::EpId{0}}, {*cpu, ep::EpId{1}}};
  auto outcome = partition_or_single(graph, providers);
  if (!outcome || outcome->is_single()) return {};
  const auto& plan = std::get<std::unique_ptr<PartitionPlan>>(outcome->v);
  return fail(SessionError::HeterogeneousExecutionUnsupported{summarize_placement(*plan, graph, providers)});
}

// Node placement: the claim pre-check, the provider's passes, the KV-cache
// append fusion and a GPU provider's whole-session fallback to the CPU.
SessionResult<void> place_nodes(ir::Graph& graph, const std::shared_ptr<const loader::ExternalWeights>& weights,
                                std::shared_ptr<ep::ExecutionProvider>& provider, uint64_t instance_id,
                                ArtifactGuard& guard, bool require_cuda, std::optional<CpuFallback>& fallback) {
  auto span = open_span("session.node_placement");
  std::string requested_provider, requested_device;
  if (span) {
    requested_provider = provider->name();
    requested_device = provider->device().device_type.label();
  }
  const uint64_t nodes_before = live_node_count(graph);
  if (auto r = check_if_nodes(graph); !r) return r;
  if (auto order = graph.topological_order(); !order) return fail(order.error());
  if (auto r = check_node_claims(graph, *provider); !r) return r;
  // The pre-pass graph is only ever restored by a GPU provider's CPU
  // fallback; other providers skip the copy (it holds inline weights).
  const bool may_fall_back = provider->device().device_type == ir::DeviceType::Cuda;
  std::optional<ir::Graph> pre_pass;
  if (may_fall_back) pre_pass = graph;
  const uint64_t ep_pass_nodes_before = live_node_count(graph);
  if (auto r = apply_provider_transformers(graph, weights, *provider); !r) return r;
  const uint64_t ep_pass_nodes_after = live_node_count(graph);
  if (auto r = fuse_kv_cache_append(graph, *provider); !r) return tl::unexpected(r.error());

  fallback = summarize_cuda_fallback(graph, *provider);
  if (fallback) {
    if (require_cuda) return fail(SessionError::HeterogeneousPlacementRequired{fallback->message()});
    if (auto r = check_hetero_fallback(*pre_pass, provider, hetero_opt_in()); !r) return r;
    auto cpu = create_cpu_provider();
    if (!cpu) return tl::unexpected(cpu.error());
    auto binding = bind_executor_artifact(**cpu, instance_id);
    if (!binding) return tl::unexpected(binding.error());
    if (auto r = guard.replace(*cpu, *binding); !r) return fail(r.error());
    provider = *cpu;
    graph = std::move(*pre_pass);
    if (auto r = apply_provider_transformers(graph, weights, *provider); !r) return r;
    std::set<std::string> labels;
    fallback->assigned_nodes = count_node_ops(graph, labels);
    fallback->op_classes.assign(labels.begin(), labels.end());
    std::fprintf(stderr, "[corvane-warning] %s. Set CORVANE_REQUIRE_CUDA=1 to reject this fallback\n",
                 fallback->message().c_str());
  }
  if (span) {
    std::set<std::string> labels;
    uint64_t assigned = count_node_ops(graph, labels);
    span->record(SpanFields()
                     .with_string("requested_provider", requested_provider)
                     .with_string("requested_device", requested_device)
                     .with_string("selected_provider", provider->name())
                     .with_string("selected_device", provider->device().device_type.label())
                     .with_u64("nodes_before", nodes_before)
                     .with_u64("nodes_after", live_node_count(graph))
                     .with_u64("ep_pass_nodes_before", ep_pass_nodes_before)
                     .with_u64("ep_pass_nodes_after", ep_pass_nodes_after)
                     .with_u64("assigned_nodes", assigned)
                     .with_u64("assigned_op_classes", labels.size())
                     .with_u64("fallback_declines", fallback ? fallback->unclaimed.size() : 0));
  }
  return {};
}

SessionResult<void> build_initializer_buffers(SessionExecutor& ex) {
  auto span = open_span("session.initializer_buffers");
  uint64_t bytes_total = 0, borrowed = 0, copied = 0, lazy = 0, prepared = 0;
  const ir::DeviceId device = ex.provider->device();
  const bool host = ep::is_host_addressable(device);
  // In id order, so the first failure reported does not depend on hashing.
  std::vector<ir::ValueId> ids;
  for (const auto& [id, data] : ex.graph.initializers) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (ir::ValueId id : ids) {
    const ir::InitializerData& data = ex.graph.initializers.at(id);
    auto [dtype, dims] = initializer_type(data);
    ex.initializer_dtypes[id] = dtype;
    ex.initializer_shapes[id] = extents_to_static_dims(dims);
    if (!host) {
      // A weight whose every reader the provider prepares itself needs no
      // device copy.
      const ir::Value* v = ex.graph.try_value(id);
      if (v != nullptr && !v->is_graph_output) {
        const auto readers = ex.graph.consumer_slots(id);
        if (!readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const ir::Consumer& c) {
              return ex.provider->prepares_weight_input(ex.graph.node(c.node), c.slot);
            })) {
          ++prepared;
          continue;
        }
      }
      // A weight the provider reads through its lazy handle is not uploaded.
      if (auto h = ex.lazy_tables.handles.find(id); h != ex.lazy_tables.handles.end() && !h->second.empty()) {
        ++lazy;
        continue;
      }
    }
    auto bytes = initializer_bytes(ex.weights.get(), data);
    if (!bytes) return fail_internal(fmt::format("weight bytes unavailable for value#{}", id.index));
    // Inline bytes are used in place at their element alignment, like mapped
    // ones: the kernels load unaligned, and a 64-byte copy would hold every
    // inline weight twice for the session's life.
    const uint64_t alignment = ir::element_alignment(dtype);
    const ir::Value* value = ex.graph.try_value(id);
    const bool produced = value != nullptr && value->producer.has_value();
    const auto address = reinterpret_cast<uintptr_t>(bytes->data());
    bytes_total += bytes->size();
    if (host && !bytes->empty() && !produced && address % alignment == 0) {
      // The bytes stay where they are (often a read-only mapping); the
      // executor never lets a kernel write into them.
      ex.value_buffers.emplace(id, ep::DeviceBuffer::from_borrowed_parts(const_cast<uint8_t*>(bytes->data()), device,
                                                                          bytes->size(), alignment));
      ex.borrowed_initializers.insert(id);
      if (ex.weights)
        if (auto window = ex.weights->mapped_window(data))
          ex.mapped_initializers.insert_or_assign(
              id, SessionExecutor::MappedInitializer{bytes->data(),
                                                     ep::MappedRegion{window->mapping_id, window->offset,
                                                                      window->length}});
      ++borrowed;
      continue;
    }
    auto buffer = ex.provider->allocate(std::max<uint64_t>(bytes->size(), 1), 64);
    if (!buffer) return fail(buffer.error());
    if (!bytes->empty()) {
      if (auto r = ex.provider->upload(*bytes, bytes->size(), *buffer); !r) {
        (void)ex.provider->deallocate(std::move(*buffer));
        return fail(r.error());
      }
    }
    ex.value_buffers.emplace(id, std::move(*buffer));
    ++copied;
  }
  if (span)
    span->record(SpanFields()
                     .with_u64("initializers", ids.size())
                     .with_u64("bytes", bytes_total)
                     .with_u64("borrowed_initializers", borrowed)
                     .with_u64("copied_initializers", copied)
                     .with_u64("lazy_initializers", lazy)
                     .with_u64("prepared_initializers", prepared)
                     .with_u64("buffers", ex.value_buffers.size()));
  return {};
}

// A tensor over each input default's bytes, read where they lie (the
// model's mapping or the graph's own copy, which live as long as the
// executor); a run binds it in place of a feed, never writing it.
SessionResult<void> bind_input_defaults(SessionExecutor& ex) {
  const ir::DeviceId host{ir::DeviceType::Cpu, 0};
  for (ir::ValueId id : ex.graph.inputs) {
    auto data = ex.graph.input_defaults.find(id);
    if (data == ex.graph.input_defaults.end() ||
        std::any_of(ex.input_defaults.begin(), ex.input_defaults.end(), [&](const auto& d) { return d.id == id; }))
      continue;
    const ir::Value& value = ex.graph.value(id);
    auto [dtype, dims] = initializer_type(data->second);
    auto bytes = initializer_bytes(ex.weights.get(), data->second);
    if (!bytes) return fail_internal(fmt::format("default bytes unavailable for input value#{}", id.index));
    auto tensor = [&]() -> RunResult<Tensor> {
      if (bytes->empty()) return Tensor::from_host_data(dtype, dims, {});
      auto buffer = ep::DeviceBuffer::from_borrowed_parts(const_cast<uint8_t*>(bytes->data()), host, bytes->size(),
                                                          ir::element_alignment(dtype));
      return Tensor::from_record(BufferRecord(std::move(buffer), session_host_provider()), dtype, dims);
    }();
    if (!tensor) return fail_internal(fmt::format("default of input value#{}: {}", id.index, tensor.error().message()));
    ex.input_defaults.push_back({id, value.name.value_or(std::string()), std::move(*tensor)});
  }
  return {};
}

void build_value_tables(SessionExecutor& ex, const std::vector<ir::NodeId>& order) {
  const ir::Graph& g = ex.graph;
  auto record = [&](ir::ValueId id) {
    const ir::Value* v = g.try_value(id);
    if (v == nullptr) return;
    ex.value_shapes[id] = v->shape;
    ex.value_dtypes[id] = v->dtype;
    if (!shape_static(g, id, v->shape)) ex.has_symbols = true;
  };
  for (ir::ValueId id : g.inputs) {
    if (g.initializers.contains(id)) continue;
    record(id);
    // A sequence input has no tensor shape to resolve.
    if (const ir::Value* v = g.try_value(id); v != nullptr && v->is_sequence) ex.sequence_outputs.insert(id);
  }
  std::vector<ir::ValueId> inits;
  for (const auto& [id, data] : g.initializers) inits.push_back(id);
  std::sort(inits.begin(), inits.end());
  for (ir::ValueId id : inits) {
    // An initializer's declared shape is its data's.
    ex.value_shapes[id] = ex.initializer_shapes.at(id);
    ex.value_dtypes[id] = ex.initializer_dtypes.at(id);
  }
  for (ir::NodeId nid : order) {
    const ir::Node& node = g.node(nid);
    for (ir::ValueId out : node.outputs) {
      // Sequence values have no tensor shape to resolve.
      if (is_sequence_op(node) && node.op_type != "SequenceAt" && node.op_type != "SequenceLength" &&
          node.op_type != "ConcatFromSequence") {
        ex.sequence_outputs.insert(out);
        const ir::Value* v = g.try_value(out);
        if (v != nullptr) {
          ex.value_shapes[out] = v->shape;
          ex.value_dtypes[out] = v->dtype;
        }
        continue;
      }
      if (is_control_flow_op(node)) ex.control_flow_outputs.insert(out);
      else if (!g.is_type_known(out)) ex.open_dtypes.insert(out);
      record(out);
    }
  }
}

void build_plan(SessionExecutor& ex, const std::vector<ir::NodeId>& order) {
  auto span = open_span("session.execution_plan");
  const ir::Graph& g = ex.graph;
  uint64_t skipped_epcontext = 0;
  for (ir::NodeId nid : order) {
    const ir::Node& node = g.node(nid);
    if (node.domain == "com.microsoft" && node.op_type == "EPContext") {
      ++skipped_epcontext;
      continue;
    }
    PlanStep step;
    step.node = nid;
    step.inputs = node.inputs;
    while (!step.inputs.empty() && !step.inputs.back()) step.inputs.pop_back();
    step.outputs = node.outputs;
    auto dtype_of = [&](ir::ValueId id) {
      auto it = ex.value_dtypes.find(id);
      if (it == ex.value_dtypes.end()) throw support::InternalError("no entry found for key");
      return it->second;
    };
    for (const auto& in : step.inputs) step.input_dtypes.push_back(in ? dtype_of(*in) : ir::DataType::Undefined);
    for (ir::ValueId out : step.outputs) step.output_dtypes.push_back(dtype_of(out));
    // Handles exist only for a provider that reads mapped weights itself.
    const bool lazy_consumer = (node.domain.empty() && node.op_type == "MatMul") ||
                               (node.domain == "pkg.velk" && node.op_type == "BlockQuantizedMoE") ||
                               (node.domain == "com.microsoft" && node.op_type == "MatMulNBits");
    if (lazy_consumer && !ex.lazy_tables.handles.empty()) {
      for (const auto& in : step.inputs) {
        if (in && ex.lazy_tables.handles.contains(*in) &&
            std::find(step.lazy_weights.begin(), step.lazy_weights.end(), *in) == step.lazy_weights.end())
          step.lazy_weights.push_back(*in);
      }
    }
    if (node.domain.empty() && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan"))
      step.route = PlanStep::Route::ControlFlow;
    else if (is_sequence_op(node))
      step.route = PlanStep::Route::Sequence;
    step.session_executed = is_control_flow_op(node) || is_sequence_op(node);
    step.broadcast_arity = broadcast_arity(node);
    ex.plan.push_back(std::move(step));
  }

  for (const ir::Value& v : g.values)
    if (v.name) ex.value_names.emplace(*v.name, v.id);

  // The last step reading each value; a control-flow step also reads what
  // its bodies capture from this graph.
  std::unordered_map<ir::ValueId, size_t> last_reader;
  std::vector<std::vector<ir::ValueId>> captured(ex.plan.size());
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    for (const auto& in : ex.plan[i].inputs)
      if (in) last_reader[*in] = i;
    for (const ir::SubgraphKey& key : subgraphs_of(g, ex.plan[i].node)) {
      const auto& body = g.subgraphs.at(key);
      if (!body) continue;
      for (const std::string& name : captured_outer_names(*body)) {
        auto it = ex.value_names.find(name);
        if (it == ex.value_names.end()) continue;
        captured[i].push_back(it->second);
        last_reader[it->second] = i;
      }
    }
  }
  auto is_output = [&](ir::ValueId id) {
    const ir::Value* v = g.try_value(id);
    return v != nullptr && v->is_graph_output;
  };
  auto is_input = [&](ir::ValueId id) {
    const ir::Value* v = g.try_value(id);
    return v != nullptr && v->is_graph_input;
  };
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    PlanStep& step = ex.plan[i];
    std::set<ir::ValueId> released;
    auto consider_release = [&](ir::ValueId id) {
      if (last_reader[id] != i || is_output(id) || is_input(id) || g.initializers.contains(id)) return;
      if (released.insert(id).second) step.releases.push_back(id);
    };
    for (const auto& in : step.inputs) {
      const bool last = in && last_reader[*in] == i && !is_output(*in);
      step.last_use.push_back(last);
      step.in_place_candidates.push_back(last && ex.input_buffer_overwritable(*in) &&
                                         g.try_value(*in) != nullptr && g.value(*in).producer.has_value());
      if (in) consider_release(*in);
    }
    for (ir::ValueId id : captured[i]) consider_release(id);
  }

  for (ir::ValueId id : g.inputs) {
    if (g.initializers.contains(id)) continue;
    ex.run_inputs.push_back(id);
    const ir::Value* v = g.try_value(id);
    if (v != nullptr && v->name) ex.input_names.emplace(*v->name, id);
  }
  // (An initializer keeps its own buffer: never sized per run. Nor does an
  // output of a control-flow node, whose bodies' results size it.)
  std::unordered_set<ir::ValueId> sized;
  for (const PlanStep& step : ex.plan) {
    if (step.route == PlanStep::Route::ControlFlow) continue;
    for (ir::ValueId out : step.outputs)
      if (!ex.sequence_outputs.contains(out) && !g.initializers.contains(out) && sized.insert(out).second)
        ex.run_sized_values.push_back(out);
  }

  if (span)
    span->record(SpanFields()
                     .with_u64("topological_nodes", order.size())
                     .with_u64("plan_len", ex.plan.size())
                     .with_u64("skipped_epcontext_nodes", skipped_epcontext)
                     .with_u64("values", g.values.len())
                     .with_u64("inputs", g.inputs.size())
                     .with_u64("outputs", g.outputs.size())
                     .with_bool("has_symbols", ex.has_symbols));
}

// Whether `t` [cols, rows] holds the transpose of `m` [rows, cols] bit for
// bit, compared in square tiles over the pool.
bool holds_transpose(const uint32_t* m, const uint32_t* t, uint64_t rows, uint64_t cols) {
  // Unrelated matrices of the same extents (a layer's square projections)
  // differ almost everywhere: a few samples settle them before the sweep.
  constexpr uint64_t kSamples = 64;
  for (uint64_t s = 0; s < kSamples; ++s) {
    const uint64_t i = s * (rows - 1) / (kSamples - 1), j = s * (cols - 1) / (kSamples - 1);
    if (t[j * rows + i] != m[i * cols + j]) return false;
  }
  constexpr uint64_t kTile = 32;
  std::atomic<bool> differs{false};
  cpu::parallel_for((cols + kTile - 1) / kTile, 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t j0 = first * kTile; j0 < std::min(cols, end * kTile); j0 += kTile) {
      if (differs.load(std::memory_order_relaxed)) return;
      const uint64_t j1 = std::min(cols, j0 + kTile);
      for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
        const uint64_t i1 = std::min(rows, i0 + kTile);
        bool same = true;
        for (uint64_t j = j0; j < j1; ++j)
          for (uint64_t i = i0; i < i1; ++i) same &= t[j * rows + i] == m[i * cols + j];
        if (!same) {
          differs.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return !differs.load();
}

// Writes into m [rows, cols] the transpose of t [cols, rows], in square
// tiles (on the calling thread: it restores a weight whose preparation was
// refused, which happens rarely and possibly inside a pool's task).
void write_transpose(uint32_t* m, const uint32_t* t, uint64_t rows, uint64_t cols) {
  constexpr uint64_t kTile = 32;
  for (uint64_t i0 = 0; i0 < rows; i0 += kTile)
    for (uint64_t j0 = 0; j0 < cols; j0 += kTile)
      for (uint64_t i = i0; i < std::min(rows, i0 + kTile); ++i)
        for (uint64_t j = j0; j < std::min(cols, j0 + kTile); ++j) m[i * cols + j] = t[j * rows + i];
}

// A weight whose bytes the enclosing executor gave up: its buffer only
// stands for it.
bool withdrawn_weight(const SessionExecutor& ex, ir::ValueId w) {
  if (ex.weights == nullptr) return false;
  auto it = ex.graph.initializers.find(w);
  return it != ex.graph.initializers.end() && ex.weights->withdrawn(it->second);
}

// Matrices read as a product's second operand whose transpose this
// executor holds as another of its weights (a tied output projection
// beside the embedding a Gather reads, folded from a Transpose or stored
// twice by the exporter), each with that weight. Found before any original
// is given up; whether the twin is still resident is asked where it is used.
std::unordered_map<ir::ValueId, ir::ValueId> transposed_twins(const SessionExecutor& ex) {
  std::unordered_map<ir::ValueId, ir::ValueId> twins;
  if (!ex.graph.subgraphs.empty() || !ep::is_host_addressable(ex.provider->device())) return twins;
  // 2-D f32 weights held in host buffers, by their extents: own ones, and a
  // body's weights of its enclosing executor whose bytes are still there.
  auto matrix = [&](ir::ValueId w) -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (!ex.graph.initializers.contains(w) || withdrawn_weight(ex, w) ||
        (ex.weight_identity(w).owner != ex.weight_owner && !ex.shared_weights.contains(w)))
      return std::nullopt;
    auto dtype = ex.initializer_dtypes.find(w);
    auto shape = ex.initializer_shapes.find(w);
    auto buf = ex.value_buffers.find(w);
    if (dtype == ex.initializer_dtypes.end() || dtype->second != ir::DataType::Float32 ||
        shape == ex.initializer_shapes.end() || buf == ex.value_buffers.end() ||
        !ep::is_host_addressable(buf->second.device()))
      return std::nullopt;
    auto dims = ir::static_dims(shape->second);
    if (!dims || dims->size() != 2 || (*dims)[0] < 2 || (*dims)[1] < 2) return std::nullopt;
    auto bytes = support::checked_product({(*dims)[0], (*dims)[1], uint64_t{4}});
    if (!bytes || *bytes != buf->second.len() || reinterpret_cast<uintptr_t>(buf->second.ptr()) % 4 != 0)
      return std::nullopt;
    return std::make_pair((*dims)[0], (*dims)[1]);
  };
  // A twin of the enclosing executor's must stay there while this body
  // reads it in a product's place: a body gives up only weights that every
  // body capturing them reads as a product's weight alone, so one that this
  // body reads otherwise too (an embedding's Gather) stays.
  auto stays = [&](ir::ValueId t) {
    if (!ex.shared_weights.contains(t)) return true;
    const ir::Value* v = ex.graph.try_value(t);
    return v != nullptr && std::any_of(v->consumers.begin(), v->consumers.end(), [&](const ir::Consumer& c) {
      return c.slot != 1 || !ir::is_product(ex.graph.node(c.node));
    });
  };
  std::map<std::pair<uint64_t, uint64_t>, std::vector<ir::ValueId>> by_extents;
  for (const auto& [w, data] : ex.graph.initializers)
    if (auto e = matrix(w)) by_extents[*e].push_back(w);
  std::set<ir::ValueId> seen;
  for (const PlanStep& step : ex.plan) {
    if (step.inputs.size() < 2 || !step.inputs[1]) continue;
    const ir::ValueId w = *step.inputs[1];
    if (!seen.insert(w).second) continue;
    auto e = matrix(w);
    if (!e) continue;
    auto others = by_extents.find({e->second, e->first});
    if (others == by_extents.end()) continue;
    const auto* m = static_cast<const uint32_t*>(ex.value_buffers.at(w).ptr());
    for (ir::ValueId t : others->second) {
      if (t == w || !stays(t) ||
          !holds_transpose(m, static_cast<const uint32_t*>(ex.value_buffers.at(t).ptr()), e->first, e->second))
        continue;
      twins.emplace(w, t);
      break;
    }
  }
  return twins;
}

// The symbols of a decode loop's new tokens: the extents of the integer
// graph inputs that reach a Gather's indices (token ids, positions) through
// reshaping nodes alone, with the symbols unified with them.
std::unordered_set<ir::SymbolId> token_symbols(const ir::Graph& graph) {
  std::unordered_set<ir::SymbolId> out;
  auto reaches_gather_indices = [&](ir::ValueId start) {
    std::vector<ir::ValueId> frontier{start};
    for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
      std::vector<ir::ValueId> next;
      for (ir::ValueId id : frontier) {
        const ir::Value* v = graph.try_value(id);
        if (v == nullptr) continue;
        for (const ir::Consumer& c : v->consumers) {
          const ir::Node& node = graph.node(c.node);
          if (!node.domain.empty() && node.domain != "ai.onnx") continue;
          if (node.op_type == "Gather" && c.slot == 1) return true;
          const bool reshaping = node.op_type == "Reshape" || node.op_type == "Unsqueeze" ||
                                 node.op_type == "Squeeze" || node.op_type == "Flatten" || node.op_type == "Cast" ||
                                 node.op_type == "Identity";
          if (reshaping && c.slot == 0 && !node.outputs.empty()) next.push_back(node.outputs[0]);
        }
      }
      frontier = std::move(next);
    }
    return false;
  };
  for (ir::ValueId id : graph.inputs) {
    const ir::Value* v = graph.try_value(id);
    if (v == nullptr || (v->dtype != ir::DataType::Int64 && v->dtype != ir::DataType::Int32) ||
        graph.initializers.contains(id) || !reaches_gather_indices(id))
      continue;
    for (const ir::Dim& d : v->shape)
      if (auto sym = d.symbol()) out.insert(*sym);
  }
  for (bool changed = !out.empty(); changed;) {
    changed = false;
    for (const auto& [a, b] : graph.symbol_unifications)
      if (out.contains(a) != out.contains(b)) {
        out.insert(out.contains(a) ? b : a);
        changed = true;
      }
  }
  return out;
}

// The weights that a decode loop multiplies one row at a time: in a graph
// with a decode loop's state, all product weights but those whose every
// product takes its rows straight from a float graph input whose rows are
// not the new tokens (an encoder's states, fed whole at every step, as a
// decoder's cross-attention keys and values read them). Those keep the
// packed panels their many rows read in any other graph. Without token
// inputs to tell the rows apart, every weight counts.
std::unordered_set<ir::ValueId> single_row_weights(const SessionExecutor& ex, bool decode_state) {
  std::unordered_set<ir::ValueId> out;
  if (!decode_state) return out;
  const std::unordered_set<ir::SymbolId> tokens = token_symbols(ex.graph);
  auto state_rows = [&](const PlanStep& step, size_t slot) {
    if (tokens.empty() || slot != 1 || !step.inputs[0] || ex.graph.initializers.contains(*step.inputs[0]))
      return false;
    const ir::Value* a = ex.graph.try_value(*step.inputs[0]);
    if (a == nullptr || !a->is_graph_input || a->dtype != ir::DataType::Float32 || a->shape.size() < 2) return false;
    if (a->name && a->name->starts_with("past")) return false;
    const ir::Dim& rows = a->shape[a->shape.size() - 2];
    if (auto sym = rows.symbol()) return !tokens.contains(*sym);
    return *rows.static_extent() > 1;
  };
  for (const PlanStep& step : ex.plan)
    for (size_t i = 0; i < step.inputs.size(); ++i)
      if (step.inputs[i] && ex.graph.initializers.contains(*step.inputs[i]) && !state_rows(step, i))
        out.insert(*step.inputs[i]);
  return out;
}

// The quantised weights, scales and zero points of MatMulNBits nodes whose
// kernels made their own forms of them at build, where those bytes are a
// window of the mapped weight file that nothing else reads: their pages
// leave the resident set (a read faults them back from the file), instead
// of staying beside the forms made from them for the session's life.
void page_out_quantized_originals(SessionExecutor& ex, const std::set<ir::NodeId>& prepared_nodes) {
  if (prepared_nodes.empty() || ex.weights == nullptr) return;
  auto prepared_reader = [&](const ir::Consumer& c) {
    const ir::Node& node = ex.graph.node(c.node);
    return node.op_type == "MatMulNBits" && node.domain == "com.microsoft" && c.slot >= 1 && c.slot <= 3 &&
           prepared_nodes.contains(c.node);
  };
  std::set<ir::ValueId> seen;
  for (ir::NodeId id : prepared_nodes) {
    const ir::Node& node = ex.graph.node(id);
    if (node.op_type != "MatMulNBits" || node.domain != "com.microsoft") continue;
    for (size_t slot = 1; slot <= 3 && slot < node.inputs.size(); ++slot) {
      if (!node.inputs[slot]) continue;
      const ir::ValueId w = *node.inputs[slot];
      if (!seen.insert(w).second || !ex.graph.initializers.contains(w) || !ex.borrowed_initializers.contains(w) ||
          ex.released_originals.contains(w) || ex.released_originals.paged_out(w))
        continue;
      const ir::Value* value = ex.graph.try_value(w);
      if (value == nullptr || value->is_graph_input || value->is_graph_output ||
          !std::all_of(value->consumers.begin(), value->consumers.end(), prepared_reader))
        continue;
      if (!ex.weights->mapped_window(ex.graph.initializers.at(w))) continue;
      auto buf = ex.value_buffers.find(w);
      if (buf == ex.value_buffers.end()) continue;
      (void)ex.released_originals.page_out(w, buf->second.ptr(), buf->second.len());
    }
  }
}

// Constant weights in the form their kernels read (transposed matrices),
// prepared once at build by the provider and kept under this executor's
// weight owner and the weight's id. In a graph with a decode loop's state
// the weights of single-row products are prepared for those too (the panels
// they stream, or the transposed copy of the largest; the first decode step
// would otherwise make every such form), several weights side by side. Elsewhere a weight already given up for packed panels is
// skipped: such products rarely take a single row (an encoder's never),
// one that does transposes from the panels on first use, and warming it
// here would hold a second full copy from the build on. A weight with a
// resident twin (transposed_twins) gets that twin's bytes as its transpose,
// which costs no copy at all, unless a decode loop streams its panels.
void prepare_constant_weights(SessionExecutor& ex, const std::unordered_set<ir::ValueId>& single_rows,
                              const std::unordered_map<ir::ValueId, ir::ValueId>& twins) {
  auto span = open_span("session.precompute_weight_transposes");
  std::vector<std::pair<ir::NodeId, size_t>> readers;
  std::vector<ep::ConstantInput> weights;
  // Once per weight and reading operator: a weight read by two kinds of
  // node (a quantised embedding table that the output product shares) is
  // prepared for each.
  std::set<std::pair<ir::ValueId, std::string_view>> done;
  for (const PlanStep& step : ex.plan) {
    const ir::Node& node = ex.graph.node(step.node);
    for (size_t i = 0; i < step.inputs.size(); ++i) {
      if (!step.inputs[i]) continue;
      const ir::ValueId w = *step.inputs[i];
      if (!ex.graph.initializers.contains(w) || done.contains({w, node.op_type})) continue;
      // The enclosing executor's forms of a weight it gave up serve every
      // route already.
      if (withdrawn_weight(ex, w)) continue;
      std::span<const uint8_t> transposed;
      auto twin = twins.find(w);
      if (twin != twins.end() && i == 1 && !ex.released_originals.contains(twin->second) &&
          !ex.released_originals.paged_out(twin->second)) {
        const ep::DeviceBuffer& tb = ex.value_buffers.at(twin->second);
        transposed = {static_cast<const uint8_t*>(tb.ptr()), tb.len()};
      }
      const bool one_row = single_rows.contains(w);
      if (!one_row && transposed.empty() &&
          (ex.released_originals.contains(w) || ex.released_originals.paged_out(w)))
        continue;
      auto shape_it = ex.initializer_shapes.find(w);
      auto buf_it = ex.value_buffers.find(w);
      if (shape_it == ex.initializer_shapes.end() || buf_it == ex.value_buffers.end()) continue;
      auto dims = ir::static_dims(shape_it->second);
      const ep::DeviceBuffer& buf = buf_it->second;
      if (!dims || !ep::is_host_addressable(buf.device())) continue;
      done.insert({w, node.op_type});
      readers.emplace_back(node.id, i);
      weights.push_back(ep::ConstantInput{{static_cast<const uint8_t*>(buf.ptr()), buf.len()},
                                          *dims,
                                          ex.initializer_dtypes.at(w),
                                          ex.weight_identity(w).owner,
                                          ex.weight_identity(w).key,
                                          one_row,
                                          transposed});
    }
  }
  std::atomic<uint64_t> handed{0};
  std::vector<uint8_t> taken(weights.size(), 0);
  std::mutex page_out_mu;
  cpu::parallel_for(weights.size(), 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i)
      if (ex.provider->prepare_constant_weight(ex.graph.node(readers[i].first), readers[i].second, weights[i])) {
        taken[i] = 1;
        handed.fetch_add(1, std::memory_order_relaxed);
        // A node's own quantised inputs go as soon as its forms exist, so
        // that the build holds the mapped bytes of only a few at a time.
        std::lock_guard lock(page_out_mu);
        page_out_quantized_originals(ex, {readers[i].first});
      }
  });
  if (span) span->record(SpanFields().with_u64("transposed_weights", handed.load()));
  std::set<ir::NodeId> prepared_nodes;
  for (size_t i = 0; i < readers.size(); ++i)
    if (taken[i]) prepared_nodes.insert(readers[i].first);
  page_out_quantized_originals(ex, prepared_nodes);
}

// The declared extents of `id` (nullopt where a run decides them), or none
// when not even its rank is known.
std::optional<std::vector<std::optional<uint64_t>>> declared_extents(const SessionExecutor& ex, ir::ValueId id) {
  if (auto it = ex.static_shapes.find(id); it != ex.static_shapes.end())
    return std::vector<std::optional<uint64_t>>(it->second.begin(), it->second.end());
  auto it = ex.value_shapes.find(id);
  if (it == ex.value_shapes.end() || !ex.graph.is_shape_known(id)) return std::nullopt;
  std::vector<std::optional<uint64_t>> out;
  out.reserve(it->second.size());
  for (const ir::Dim& d : it->second) out.push_back(d.static_extent());
  return out;
}

// Concats whose inputs their producers can write in place. A Concat
// qualifies when everything before its axis has extent 1 (each input is then
// one contiguous run of the output), every input is made by a kernel that
// writes a fresh output of its own (Conv, the pools, or such a Concat) and
// read only by kernels that never keep a view of it, and no input is read
// after the output's last reader (the inputs' bytes die with the output's
// buffer). Nested Concats (DenseNet's growing blocks) resolve to the
// outermost one's buffer.
void plan_concat_slices(SessionExecutor& ex) {
  ex.concat_in_place.assign(ex.plan.size(), 0);
  if (!ex.releases_buffers() || ex.has_symbols || !ex.graph.subgraphs.empty() ||
      !ep::is_host_addressable(ex.provider->device()))
    return;
  const ir::Graph& g = ex.graph;
  std::unordered_map<uint32_t, size_t> step_of_node;
  std::unordered_map<ir::ValueId, size_t> last_reader;
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    step_of_node[ex.plan[i].node.index] = i;
    for (const auto& in : ex.plan[i].inputs)
      if (in) last_reader[*in] = i;
  }
  auto default_op = [&](const ir::Node& n, std::initializer_list<std::string_view> ops) {
    if (!n.domain.empty() && n.domain != "ai.onnx") return false;
    return std::find(ops.begin(), ops.end(), n.op_type) != ops.end();
  };
  auto bytes_of = [&](ir::ValueId v) -> std::optional<uint64_t> {
    auto dims = ex.static_shapes.find(v);
    auto dtype = ex.value_dtypes.find(v);
    if (dims == ex.static_shapes.end() || dtype == ex.value_dtypes.end()) return std::nullopt;
    auto count = support::checked_product(std::span<const uint64_t>(dims->second));
    if (!count) return std::nullopt;
    auto bytes = ir::storage_bytes(dtype->second, *count);
    return bytes ? std::optional<uint64_t>(*bytes) : std::nullopt;
  };
  auto plain = [&](ir::ValueId v) {
    const ir::Value* value = g.try_value(v);
    return value != nullptr && !value->is_graph_input && !value->is_graph_output && !g.initializers.contains(v) &&
           !ex.persistently_bound.contains(v) && value->producer.has_value();
  };
  // Each qualifying Concat: its output and its inputs at their byte offsets.
  struct Candidate {
    size_t step;
    std::vector<std::pair<ir::ValueId, uint64_t>> parts;
  };
  std::unordered_map<ir::ValueId, Candidate> candidates;
  std::unordered_map<ir::ValueId, ir::ValueId> parent;  // part -> Concat output
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const PlanStep& step = ex.plan[i];
    const ir::Node& node = g.node(step.node);
    if (!default_op(node, {"Concat"}) || step.outputs.size() != 1 || step.inputs.empty()) continue;
    const ir::ValueId out = step.outputs[0];
    auto out_dims = ex.static_shapes.find(out);
    const auto* axis_attr = node.attribute("axis");
    const auto* axis_int = axis_attr != nullptr ? axis_attr->as<ir::AttributeValue::Int>() : nullptr;
    // Whole-byte elements of the types convolutions and pools make.
    const ir::DataType dtype = step.output_dtypes[0];
    const bool floats = dtype == ir::DataType::Float32 || dtype == ir::DataType::Float16 ||
                        dtype == ir::DataType::BFloat16 || dtype == ir::DataType::Float64;
    if (!floats || !plain(out) || out_dims == ex.static_shapes.end() || axis_int == nullptr) continue;
    const int64_t rank = static_cast<int64_t>(out_dims->second.size());
    const int64_t axis = axis_int->value < 0 ? axis_int->value + rank : axis_int->value;
    if (axis < 0 || axis >= rank) continue;
    bool ok = true;
    for (int64_t d = 0; d < axis; ++d) ok = ok && out_dims->second[static_cast<size_t>(d)] == 1;
    Candidate c{i, {}};
    uint64_t offset = 0;
    std::unordered_set<ir::ValueId> seen;
    for (size_t k = 0; ok && k < step.inputs.size(); ++k) {
      const auto& in = step.inputs[k];
      auto bytes = in ? bytes_of(*in) : std::nullopt;
      if (!in || !bytes || !plain(*in) || !seen.insert(*in).second || parent.contains(*in) ||
          step.input_dtypes[k] != step.output_dtypes[0]) {
        ok = false;
        break;
      }
      const ir::Node& producer = g.node(*g.value(*in).producer);
      ok = default_op(producer, {"Conv", "MaxPool", "AveragePool", "Concat"}) && producer.outputs.size() == 1 &&
           step_of_node.contains(producer.id.index) && last_reader[*in] <= last_reader[out];
      for (ir::NodeId reader : g.consumer_nodes(*in))
        ok = ok && default_op(g.node(reader), {"Conv", "MaxPool", "AveragePool", "Concat", "Mul", "Add", "Sum",
                                               "Relu", "BatchNormalization", "GlobalAveragePool"});
      c.parts.emplace_back(*in, offset);
      offset += *bytes;
    }
    if (!ok || offset != bytes_of(out)) continue;
    for (const auto& [part, off] : c.parts) parent.emplace(part, out);
    candidates.emplace(out, std::move(c));
  }
  // Outer Concats first (they come later in the plan): each one's root is
  // its parent's when the parent writes in place, else its own output. A
  // Concat one of whose inputs is read after its root's last reader copies
  // its inputs as usual (into its run of the parent's buffer, if any).
  struct Placement {
    bool in_place = false;
    ir::ValueId root;
    uint64_t base = 0;
  };
  std::vector<std::pair<size_t, ir::ValueId>> order;
  for (const auto& [out, c] : candidates) order.emplace_back(c.step, out);
  std::sort(order.rbegin(), order.rend());
  std::unordered_map<ir::ValueId, Placement> placed;
  for (const auto& [step, out] : order) {
    Placement p{false, out, 0};
    if (auto up = parent.find(out); up != parent.end()) {
      const Placement& outer = placed.at(up->second);
      if (outer.in_place) {
        const auto& parts = candidates.at(up->second).parts;
        const auto at = std::find_if(parts.begin(), parts.end(), [&](const auto& q) { return q.first == out; });
        p.root = outer.root;
        p.base = outer.base + at->second;
      }
    }
    p.in_place = true;
    for (const auto& [part, off] : candidates.at(out).parts) p.in_place = p.in_place && last_reader[part] <= last_reader[p.root];
    placed.emplace(out, p);
    if (!p.in_place) continue;
    ex.concat_in_place[step] = 1;
    for (const auto& [part, off] : candidates.at(out).parts)
      ex.concat_slices[part] = SessionExecutor::ConcatSlice{p.root, p.base + off, *bytes_of(part)};
  }
}

// The image extents a run most likely brings to each Conv whose plane its
// run decides: the graph's images taken at ImageNet's 224 x 224, one at a
// time, and carried through the graph by shape inference on a copy of it
// that holds only the small constants. The provider packs such a weight in
// the layout of these extents too, so that the first run at that size finds
// its copy (a plane the run brings otherwise packs its own then).
std::unordered_map<ir::ValueId, std::vector<uint64_t>> likely_conv_inputs(SessionExecutor& ex) {
  std::unordered_map<ir::ValueId, std::vector<uint64_t>> likely;
  constexpr uint64_t kLikelyImageExtent = 224;
  constexpr uint64_t kImageChannels = 4;
  constexpr size_t kSmallConstantBytes = 4096;
  ir::Graph& g = ex.graph;
  auto plain_conv = [](const ir::Node& n) {
    return n.op_type == "Conv" && (n.domain.empty() || n.domain == "ai.onnx") && n.inputs.size() >= 2 &&
           n.inputs[0] && n.inputs[1];
  };
  std::vector<ir::ValueId> open;
  for (const PlanStep& step : ex.plan) {
    const ir::Node& n = g.node(step.node);
    if (!plain_conv(n)) continue;
    const auto x = declared_extents(ex, *n.inputs[0]);
    if (x && x->size() == 4 && (!(*x)[2] || !(*x)[3])) open.push_back(*n.inputs[0]);
  }
  if (open.empty()) return likely;
  // The symbols of the graph's image inputs: [batch, channels, height, width].
  std::unordered_map<uint32_t, uint64_t> bound;
  for (ir::ValueId id : g.inputs) {
    const ir::Value& v = g.value(id);
    if (v.shape.size() != 4 || g.initializers.contains(id)) continue;
    std::optional<uint64_t> channels;
    for (const ir::Consumer& c : v.consumers) {
      const ir::Node& n = g.node(c.node);
      const ir::Value* w = c.slot == 0 && plain_conv(n) ? g.try_value(*n.inputs[1]) : nullptr;
      if (w == nullptr || w->shape.size() != 4 || !w->shape[1].static_extent()) continue;
      const ir::AttributeValue* group = n.attribute("group");
      const auto* gi = group != nullptr ? group->as<ir::AttributeValue::Int>() : nullptr;
      channels = *w->shape[1].static_extent() * static_cast<uint64_t>(gi != nullptr && gi->value > 0 ? gi->value : 1);
    }
    if (v.shape[1].static_extent()) channels = v.shape[1].static_extent();
    // Images only: a feature map fed in (hundreds of channels) is left to
    // the provider's own guess.
    if (!channels || *channels > kImageChannels) continue;
    const std::optional<uint64_t> extents[4] = {1, channels, kLikelyImageExtent, kLikelyImageExtent};
    for (size_t i = 0; i < 4; ++i)
      if (auto sym = v.shape[i].symbol(); sym && extents[i]) bound.emplace(sym->index, *extents[i]);
  }
  if (bound.empty()) return likely;
  auto all = std::move(g.initializers);
  g.initializers.clear();
  for (const auto& [id, data] : all)
    if (const auto* in = data.as<ir::InitializerData::Inline>();
        in != nullptr && in->tensor.data.size() <= kSmallConstantBytes)
      g.initializers.emplace(id, data);
  // (Inputs' defaults are no constants to inference.)
  auto defaults = std::move(g.input_defaults);
  g.input_defaults.clear();
  ir::Graph copy = g;
  g.initializers = std::move(all);
  g.input_defaults = std::move(defaults);
  for (ir::ValueId id : copy.inputs) {
    ir::Value& v = copy.value_mut(id);
    for (ir::Dim& d : v.shape)
      if (auto sym = d.symbol(); sym && bound.contains(sym->index)) d = ir::Dim::Static(bound.at(sym->index));
  }
  if (!shape_inference::infer_model_shapes(copy)) return likely;
  for (ir::ValueId x : open) {
    const ir::Value* v = copy.try_value(x);
    auto dims = v != nullptr ? ir::static_dims(v->shape) : std::nullopt;
    if (dims && dims->size() == 4) likely.emplace(x, std::move(*dims));
  }
  return likely;
}

// A node reading a weight as its input 1, with the node's input 0.
struct ProductReader {
  ir::NodeId node;
  std::optional<ir::ValueId> other;
};

// A weight whose original bytes may go once the provider has prepared it
// for every reader, and how they are held.
struct ReleaseCandidate {
  ir::ValueId w;
  const std::vector<ProductReader>* readers;
  ir::InitializerData::Inline* inline_data;
  bool mapped;
  bool kept;
  ep::ConstantInput weight;
  bool prepared = false;
};

// The initializers that plan steps read as input 1 only, with those readers.
std::map<ir::ValueId, std::vector<ProductReader>> weight_readers(const SessionExecutor& ex) {
  std::map<ir::ValueId, std::vector<ProductReader>> readers;
  std::set<ir::ValueId> disqualified;
  for (const PlanStep& step : ex.plan) {
    for (size_t i = 0; i < step.inputs.size(); ++i) {
      if (!step.inputs[i] || !ex.graph.initializers.contains(*step.inputs[i])) continue;
      if (i != 1) {
        disqualified.insert(*step.inputs[i]);
        continue;
      }
      readers[*step.inputs[i]].push_back({step.node, step.inputs[0]});
    }
  }
  for (ir::ValueId w : disqualified) readers.erase(w);
  return readers;
}

// The candidate for a weight, or none: the weight is no graph input or
// output, nothing produces it, every consumer is one of its readers, and
// its bytes are inline, mapped or the enclosing executor's.
std::optional<ReleaseCandidate> release_candidate(SessionExecutor& ex, ir::ValueId w,
                                                  const std::vector<ProductReader>& list,
                                                  const std::unordered_set<ir::ValueId>& single_rows) {
  if (ex.released_originals.contains(w)) return std::nullopt;
  const ir::Value* value = ex.graph.try_value(w);
  if (value == nullptr || value->is_graph_input || value->is_graph_output || value->producer) return std::nullopt;
  // Every consumer of the value must be one of the readers seen above.
  std::set<ir::NodeId> nodes;
  for (const ProductReader& r : list) nodes.insert(r.node);
  bool only_readers = true;
  for (const ir::Consumer& c : value->consumers) only_readers = only_readers && nodes.contains(c.node) && c.slot == 1;
  if (!only_readers) return std::nullopt;
  auto* inline_data = ex.graph.initializers.at(w).as<ir::InitializerData::Inline>();
  // Bytes borrowed from a mapped file stay mapped and readable.
  const bool mapped = inline_data == nullptr && ex.borrowed_initializers.contains(w) && ex.weights != nullptr &&
                      ex.weights->mapped_window(ex.graph.initializers.at(w)).has_value();
  // A branch body's weight that the enclosing executor holds (the other
  // branch of a merged decoder reads it too) stays, but is prepared here
  // all the same: made at the branch's first run instead, the packed
  // panels would cost that run their copy and its page faults. One that
  // another branch gave up already is prepared from the forms that branch
  // made (its bytes are never read).
  const bool kept = inline_data == nullptr && !mapped && ex.shared_weights.contains(w);
  auto buf_it = ex.value_buffers.find(w);
  auto shape_it = ex.initializer_shapes.find(w);
  if ((inline_data == nullptr && !mapped && !kept) || buf_it == ex.value_buffers.end() ||
      shape_it == ex.initializer_shapes.end())
    return std::nullopt;
  auto dims = ir::static_dims(shape_it->second);
  if (!dims) return std::nullopt;
  const ep::DeviceBuffer& buf = buf_it->second;
  return ReleaseCandidate{w, &list, inline_data, mapped, kept,
                          ep::ConstantInput{{static_cast<const uint8_t*>(buf.ptr()), buf.len()},
                                            *dims,
                                            ex.initializer_dtypes.at(w),
                                            ex.weight_identity(w).owner,
                                            ex.weight_identity(w).key,
                                            single_rows.contains(w)}};
}

// A resident twin that no candidate's release can take away is offered
// as the weight's transpose, so that the provider need make no copy.
void offer_resident_twins(const SessionExecutor& ex, std::vector<ReleaseCandidate>& candidates,
                          const std::unordered_map<ir::ValueId, ir::ValueId>& twins) {
  std::set<ir::ValueId> candidate_ids;
  for (const ReleaseCandidate& c : candidates) candidate_ids.insert(c.w);
  for (ReleaseCandidate& c : candidates) {
    auto twin = twins.find(c.w);
    if (twin == twins.end() || candidate_ids.contains(twin->second) ||
        ex.released_originals.contains(twin->second) || ex.released_originals.paged_out(twin->second))
      continue;
    const ep::DeviceBuffer& tb = ex.value_buffers.at(twin->second);
    c.weight.transposed = {static_cast<const uint8_t*>(tb.ptr()), tb.len()};
  }
}

// A weight whose transpose another resident weight holds (a tied output
// projection beside its embedding), read by plain products alone, is
// packed from that twin: its own pages go before the panels are made, so
// the build never holds both forms of it.
// Should a reader not take the weight after all, its bytes are written
// back from the twin, which holds them bit for bit.
bool packed_from_twin(const SessionExecutor& ex, const ReleaseCandidate& c) {
  if (c.kept || c.weight.single_rows || c.weight.transposed.size() != c.weight.bytes.size()) return false;
  // (Gemm packs op(B), which transB may make the twin itself.)
  return std::all_of(c.readers->begin(), c.readers->end(), [&](const ProductReader& r) {
    const auto op = ir::product_op(ex.graph.node(r.node));
    return op && *op != ir::ProductOp::Gemm;
  });
}

// Every product route finds its form of a weight under the weight's
// identity once one is made (Conv's layouts depend on a run's plane
// instead), so a shared weight those alone read needs no bytes here.
bool products_only(const SessionExecutor& ex, const ReleaseCandidate& c) {
  return std::all_of(c.readers->begin(), c.readers->end(),
                     [&](const ProductReader& r) { return ir::is_product(ex.graph.node(r.node)); });
}

// Prepares candidates for their readers and gives up the originals of those
// every reader took, keeping count of what went.
class OriginalRelease {
 public:
  OriginalRelease(SessionExecutor& ex, std::unordered_map<ir::ValueId, std::vector<uint64_t>> likely)
      : ex_(ex), likely_(std::move(likely)) {}

  void prepare(ReleaseCandidate& c) const {
    const bool from_twin = packed_from_twin(ex_, c);
    if (from_twin) (void)support::drop_whole_pages(c.weight.bytes.data(), c.weight.bytes.size());
    bool all_prepared = true;
    for (const ProductReader& r : *c.readers) {
      // An operand whose rank is not known either leaves the provider to
      // prepare for any shape a run brings.
      auto other = r.other ? declared_extents(ex_, *r.other) : std::nullopt;
      ep::DeclaredShape shape;
      if (other) shape = *other;
      auto guess = r.other ? likely_.find(*r.other) : likely_.end();
      std::span<const uint64_t> likely_other;
      if (guess != likely_.end()) likely_other = guess->second;
      all_prepared = all_prepared && r.other.has_value() &&
                     ex_.provider->prepare_weight_replacing_original(ex_.graph.node(r.node), 1, c.weight, shape,
                                                                     likely_other);
      if (!all_prepared) break;
    }
    c.prepared = all_prepared;
    // (A mapped window reads its bytes back from the file.)
    if (from_twin && !c.prepared && !c.mapped)
      write_transpose(reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(c.weight.bytes.data())),
                      reinterpret_cast<const uint32_t*>(c.weight.transposed.data()), c.weight.shape[0],
                      c.weight.shape[1]);
  }

  void release(ReleaseCandidate& c) {
    if (!c.prepared) return;
    if (c.kept) {
      release_shared(c);
      return;
    }
    auto buf_it = ex_.value_buffers.find(c.w);
    const uint64_t len = buf_it->second.len();
    if (c.mapped) {
      // Only this process's resident pages of the window go; a later touch
      // reads them back from the file.
      if (ex_.released_originals.page_out(c.w, buf_it->second.ptr(), len)) count(len);
      return;
    }
    void* reservation = ex_.released_originals.reserve(c.w, len);
    if (reservation == nullptr) return;
    ep::DeviceBuffer old = std::move(buf_it->second);
    buf_it->second = ep::DeviceBuffer::from_borrowed_parts(static_cast<uint8_t*>(reservation), old.device(), len,
                                                           old.alignment());
    if (!ex_.borrowed_initializers.contains(c.w)) (void)ex_.provider->deallocate(std::move(old));
    std::vector<uint8_t>().swap(c.inline_data->tensor.data);
    count(len);
    untrimmed_bytes_ += len;
  }

  // The originals were decoded into the C heap, which keeps their freed
  // pages resident while the prepared forms take new ones: give them back
  // every 8 MB, so that the build's peak holds only a few weights in both
  // forms.
  void trim() {
    if (untrimmed_bytes_ < kTrimBytes) return;
    support::return_free_heap_pages();
    untrimmed_bytes_ = 0;
  }

  // Forms the provider makes last take the pages the originals gave back.
  void finish() {
    if (untrimmed_bytes_ > 0) support::return_free_heap_pages();
    ex_.provider->finish_prepared_weights(ex_.weight_owner);
    if (released_ == 0) return;
    if (auto span = open_span("session.release_replaced_originals"))
      span->record(SpanFields().with_u64("released_weights", released_).with_u64("released_bytes", released_bytes_));
  }

 private:
  static constexpr uint64_t kTrimBytes = uint64_t{8} << 20;

  // A weight the enclosing executor holds: its forms serve this body, and
  // its bytes go only when that executor asks this body to give them up.
  void release_shared(const ReleaseCandidate& c) {
    if (!products_only(ex_, c)) return;
    ex_.prepared_shared_keys.insert(ex_.weight_identity(c.w).key);
    // A weight that only bodies read goes as soon as its forms exist,
    // when the enclosing executor asks this body to give it up.
    auto shared = ex_.shared_weights.find(c.w);
    if (shared != ex_.shared_weights.end() && shared->second.give_up && ex_.weights != nullptr &&
        ex_.weights->withdraw_held_bytes(ex_.graph.initializers.at(c.w)))
      count(c.weight.bytes.size());
  }

  void count(uint64_t bytes) {
    ++released_;
    released_bytes_ += bytes;
  }

  SessionExecutor& ex_;
  const std::unordered_map<ir::ValueId, std::vector<uint64_t>> likely_;
  uint64_t released_ = 0, released_bytes_ = 0, untrimmed_bytes_ = 0;
};

// Large weights one at a time, each spread over the pool by the provider.
// In a graph whose buffers are sized at its first run, small ones go side
// by side, one per task, in groups of bounded size: that run then starts
// on threads that have already worked, and takes about as long as the
// later ones. A graph with fixed shapes, whose
// buffers exist already, holds markedly more memory after its runs that
// way and packs one weight at a time. Each original goes as soon as its
// group (8 MB, which still spreads over eight threads) is prepared, so the
// two forms of only a few weights are ever held together.
void prepare_and_release(OriginalRelease& pass, std::vector<ReleaseCandidate>& candidates, bool side_by_side) {
  constexpr uint64_t kLargeWeightBytes = uint64_t{4} << 20, kGroupBytes = uint64_t{8} << 20;
  std::vector<ReleaseCandidate*> group;
  uint64_t group_bytes = 0;
  auto flush = [&] {
    cpu::parallel_for(group.size(), 1, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t i = first; i < end; ++i) pass.prepare(*group[i]);
    });
    for (ReleaseCandidate* c : group) pass.release(*c);
    pass.trim();
    group.clear();
    group_bytes = 0;
  };
  for (ReleaseCandidate& c : candidates) {
    const uint64_t bytes = c.weight.bytes.size();
    if (bytes >= kLargeWeightBytes || !side_by_side) {
      pass.prepare(c);
      pass.release(c);
      pass.trim();
      continue;
    }
    if (group_bytes + bytes > kGroupBytes) flush();
    group.push_back(&c);
    group_bytes += bytes;
  }
  flush();
}

// A weight read only as the prepared operand of products gives up its
// original bytes once the provider has prepared it for every reader, with
// fixed or run-time shapes alike: nothing else (another node, a graph
// output, a caller's feed, a subgraph) can ask for them. Its bytes leave the
// graph and its value buffer becomes an inaccessible reservation of the same
// length, which kernels still see as the input but never read.
void release_replaced_originals(SessionExecutor& ex, const std::unordered_set<ir::ValueId>& single_rows,
                                const std::unordered_map<ir::ValueId, ir::ValueId>& twins) {
  if (!ex.graph.subgraphs.empty() || !ep::is_host_addressable(ex.provider->device())) return;
  OriginalRelease pass(ex, likely_conv_inputs(ex));
  const auto readers = weight_readers(ex);
  std::vector<ReleaseCandidate> candidates;
  for (const auto& [w, list] : readers)
    if (auto c = release_candidate(ex, w, list, single_rows)) candidates.push_back(std::move(*c));
  offer_resident_twins(ex, candidates, twins);
  prepare_and_release(pass, candidates, ex.has_symbols);
  pass.finish();
}

}  // namespace

std::optional<uint64_t> draw_identity(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    if (current == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
}

bool require_cuda_flag() {
  static const support::CachedSwitch kSwitch("CORVANE_REQUIRE_CUDA", support::SwitchStyle::OptInYes);
  return kSwitch.get();
}

SessionResult<std::shared_ptr<ep::ExecutionProvider>> create_cpu_provider() {
  auto provider = cpu::create_cpu_provider();
  if (!provider) return fail(provider.error());
  return std::shared_ptr<ep::ExecutionProvider>(std::move(*provider));
}

ep::EpResult<void> rollback_executor_artifact(const ep::ExecutionProvider& provider,
                                              const ExecutorArtifactBinding& binding) {
  return rollback_provider_artifacts(provider,
                                     ep::ArtifactRequirement{ep::EpId{0}, binding.instance_id, binding.generation});
}

ArtifactGuard::~ArtifactGuard() {
  if (!armed_ || !provider_) return;
  armed_ = false;
  if (auto r = rollback_executor_artifact(*provider_, binding_); !r) {
    std::fprintf(stderr, "[ostrel-session] panic-time provider-artifact rollback failed for executor %llu generation %llu: %s\n",
                 static_cast<unsigned long long>(binding_.instance_id),
                 static_cast<unsigned long long>(binding_.generation), r.error().message().c_str());
  }
}

ep::EpResult<void> ArtifactGuard::replace(std::shared_ptr<ep::ExecutionProvider> provider,
                                          ExecutorArtifactBinding binding) {
  if (armed_) {
    armed_ = false;
    if (auto r = rollback_executor_artifact(*provider_, binding_); !r) return r;
  }
  provider_ = std::move(provider);
  binding_ = binding;
  armed_ = true;
  return {};
}

SessionResult<ExecutorArtifactBinding> bind_executor_artifact(const ep::ExecutionProvider& provider,
                                                              uint64_t instance_id) {
  auto config = provider.executor_artifact_config();
  if (!config) return fail(config.error());
  const ir::DeviceId bound = provider.device();
  if (config->device != bound)
    return fail(ep::EpError::kernel_failed(fmt::format(
        "{} returned executor artifact configuration for device {}, but the provider is bound to device {}; rebuild "
        "the provider with one authoritative device",
        provider.name(), ir::debug(config->device), ir::debug(bound))));
  auto generation = draw_identity(g_artifact_generations);
  if (!generation) return fail(exhausted("executor artifact generation"));
  return ExecutorArtifactBinding{config->config, config->device, config->enabled, instance_id, *generation};
}

SessionResult<ExecutorPtr> build_session_executor(ir::Graph graph,
                                                  std::shared_ptr<const loader::ExternalWeights> weights,
                                                  std::shared_ptr<ep::ExecutionProvider> provider,
                                                  SharedWeightIdentities shared_weights) {
  return place_and_build(std::move(graph), std::move(weights), std::move(provider), require_cuda_flag(),
                         hetero_opt_in(), std::move(shared_weights));
}

namespace {

// The heterogeneous branch of the build: nothing when one provider can take
// the whole graph (the caller then builds the ordinary executor).
SessionResult<ExecutorPtr> place_heterogeneous(const ir::Graph& graph,
                                               const std::shared_ptr<const loader::ExternalWeights>& weights,
                                               const std::shared_ptr<ep::ExecutionProvider>& provider) {
  auto cpu = create_cpu_provider();
  if (!cpu) return tl::unexpected(cpu.error());
  std::vector<ProviderEntry> providers = {{provider, ep::EpId{0}}, {*cpu, ep::EpId{1}}};
  auto outcome = partition_or_single(graph, providers);
  if (!outcome) return tl::unexpected(outcome.error());
  if (outcome->is_single()) return ExecutorPtr();
  PartitionPlan& plan = *std::get<std::unique_ptr<PartitionPlan>>(outcome->v);
  ir::Graph executor_graph = plan.legalized_graph ? *plan.legalized_graph : graph;
  auto planned = plan_heterogeneous(std::move(plan), graph, weights, providers);
  if (!planned) return tl::unexpected(planned.error());
  auto host = place_and_build(ir::Graph(), weights, *cpu, false, false);
  if (!host) return tl::unexpected(host.error());
  (*host)->graph = std::move(executor_graph);
  (*host)->heterogeneous = std::make_unique<HeterogeneousPlan>(std::move(*planned));
  (*host)->cpu_fallback.reset();
  std::fprintf(stderr, "[corvane-info] heterogeneous placement: %s\n", (*host)->heterogeneous->summary.c_str());
  return host;
}

}  // namespace

SessionResult<ExecutorPtr> place_and_build(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                           std::shared_ptr<ep::ExecutionProvider> provider, bool require_cuda,
                                           bool hetero, SharedWeightIdentities shared_weights) {
  if (!require_cuda && hetero && provider->device().device_type != ir::DeviceType::Cpu) {
    auto built = place_heterogeneous(graph, weights, provider);
    if (!built) return tl::unexpected(built.error());
    if (*built) return std::move(*built);
  }
  auto instance = draw_identity(g_instance_ids);
  if (!instance) return fail(exhausted("executor instance id"));
  auto binding = bind_executor_artifact(*provider, *instance);
  if (!binding) return tl::unexpected(binding.error());
  ArtifactGuard guard(*binding, provider);
  auto built = build_executor(std::move(graph), std::move(weights), std::move(provider), *instance, guard,
                              require_cuda, std::move(shared_weights));
  if (built) {
    guard.disarm();
    (*built)->owns_artifact = true;
    return built;
  }
  if (!guard.armed()) return built;
  guard.disarm();
  if (auto r = rollback_executor_artifact(*guard.provider(), guard.binding()); !r)
    return fail(SessionError::ExecutionProviderArtifactRollbackFailed{ir::Box<SessionError>(std::move(built.error())),
                                                                      r.error()});
  return built;
}

SessionResult<ExecutorPtr> build_executor(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                          std::shared_ptr<ep::ExecutionProvider> provider, uint64_t instance_id,
                                          ArtifactGuard& guard, bool require_cuda,
                                          SharedWeightIdentities shared_weights) {
  std::optional<CpuFallback> fallback;
  if (auto r = place_nodes(graph, weights, provider, instance_id, guard, require_cuda, fallback); !r)
    return tl::unexpected(r.error());
  auto order = graph.topological_order();
  if (!order) return fail(order.error());

  auto ex = std::make_unique<SessionExecutor>();
  ex->graph = std::move(graph);
  ex->weights = std::move(weights);
  ex->provider = std::move(provider);
  ex->artifact = guard.binding();
  ex->artifact_requirement = ProviderArtifactRequirement{
      0, ex->provider->device(),
      ex->artifact.provider_flag ? RouteResidencyPolicy::Enabled : RouteResidencyPolicy::Disabled,
      ex->artifact.instance_id, ex->artifact.generation};
  ex->cpu_fallback = std::move(fallback);
  ex->weight_owner = ep::next_weight_owner_id();
  // Only a weight still bound to the external record it came with is the
  // enclosing executor's weight; a rewrite binds new bytes to a new value.
  for (auto it = shared_weights.begin(); it != shared_weights.end();) {
    auto init = ex->graph.initializers.find(it->first);
    if (init == ex->graph.initializers.end() || !init->second.is<ir::InitializerData::External>())
      it = shared_weights.erase(it);
    else
      ++it;
  }
  ex->shared_weights = std::move(shared_weights);

  {
    // Lazy weight handles and expert regions serve providers that read
    // weights straight from the mapped files; none is built otherwise.
    auto span = open_span("session.lazy_weight_handles");
    ex->lazy_tables = build_lazy_weight_handles(ex->graph, ex->weights, *ex->provider);
    for (const auto& [id, handle] : ex->lazy_tables.handles) {
      if (!handle.empty()) ex->lazy_weight_values.insert(id);
    }
    if (span)
      span->record(SpanFields()
                       .with_u64("handles", ex->lazy_tables.handles.size())
                       .with_u64("initializers", ex->graph.initializers.size())
                       .with_u64("expert_region_candidates", ex->lazy_tables.expert_ranges.size()));
  }
  {
    auto span = open_span("session.residency_plan");
    ex->residency_plan = plan_whole_bank_residency(ex->graph, ex->lazy_tables.expert_ranges);
    if (span)
      span->record(SpanFields()
                       .with_str("policy", ex->residency_plan.policy)
                       .with_u64("resident", count_resident_weights(ex->residency_plan))
                       .with_u64("degraded", count_degraded_weights(ex->residency_plan))
                       .with_u64("total", ex->residency_plan.entries.size()));
  }
  ex->moe_banks = collect_moe_bank_descriptors(ex->graph, ex->lazy_tables, ex->weights);
  if (auto r = build_initializer_buffers(*ex); !r) return tl::unexpected(r.error());
  if (auto r = bind_input_defaults(*ex); !r) return tl::unexpected(r.error());
  build_value_tables(*ex, *order);
  build_plan(*ex, *order);
  for (const PlanStep& step : ex->plan)
    if (auto r = check_step_element_types(*ex, step); !r) return tl::unexpected(r.error());

  ex->validation_owner_id = ep::next_validation_owner_id();
  ex->tracer = tracer::TracerContext::create();
  ex->switches = read_switches();
  ex->disqualifying_symbols = classify_growing_symbols(ex->graph);
  // Without a decode loop's state (attention state, past/present caches) no
  // decode loop reuses this executor's buffers from step to step, so a run
  // on host memory gives each buffer back after its last reader:
  // activations then live only as long as they are read, and the host
  // allocator's cache hands the same blocks to later layers (fewer page
  // faults on a first run, a smaller working set on every run). Symbols that
  // shape inference made up (an encoder's derived sequence extents) are no
  // such state, though the memo counts them as growing.
  const bool decode_state = !ex->disqualifying_symbols.empty() &&
                            !classify_growing_symbols(ex->graph, CaptureClassifier::Denylist).empty();
  ex->release_after_last_use = !decode_state && ex->provider->device().device_type == ir::DeviceType::Cpu;
  ex->keeps_buffers_by_build = decode_state && ex->provider->device().device_type == ir::DeviceType::Cpu &&
                               ex->graph.subgraphs.empty();
  ex->compile_records.assign(ex->plan.size(), std::nullopt);
  ex->recorded_variants.clear();
  ex->spare_entries.limit = ex->graph.values.slot_count();

  if (!ex->has_symbols) {
    auto span = open_span("session.static_materialize");
    auto shapes = static_materialize(*ex, {});
    if (!shapes) return tl::unexpected(shapes.error());
    if (auto r = kernel_compile_plan(*ex, *shapes); !r) return tl::unexpected(r.error());
    if (auto r = preallocate_value_buffers(*ex, *shapes); !r) return tl::unexpected(r.error());
    if (span)
      span->record(SpanFields()
                       .with_u64("resolved_values", shapes->size())
                       .with_u64("buffers", ex->value_buffers.size())
                       .with_u64("plan_len", ex->plan.size())
                       .with_u64("cache_entries", ex->kernel_cache.size()));
    ex->static_shapes = std::move(*shapes);
    plan_concat_slices(*ex);
  } else {
    auto span = open_span("session.precompile_fixed_steps");
    precompile_fixed_steps(*ex);
    if (span) span->record(SpanFields().with_u64("cache_entries", ex->kernel_cache.size()));
  }
  const auto twins = transposed_twins(*ex);
  const auto single_rows = single_row_weights(*ex, decode_state);
  release_replaced_originals(*ex, single_rows, twins);
  prepare_constant_weights(*ex, single_rows, twins);
  prime_step_replays(*ex);

  auto registration = ex->provider->register_validation_owner();
  if (!registration) return fail(registration.error());
  ex->validation_registration = std::move(*registration);
  return ex;
}

SessionResult<void> check_step_element_types(const SessionExecutor& executor, const PlanStep& step) {
  const ir::Graph& g = executor.graph;
  std::vector<std::optional<ir::DataType>> inputs;
  inputs.reserve(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    const bool open = step.inputs[i] && executor.open_dtypes.contains(*step.inputs[i]);
    inputs.push_back(open ? std::nullopt : std::optional(step.input_dtypes[i]));
  }
  const ir::Node& node = g.node(step.node);
  for (size_t k = 0; k < step.outputs.size() && k < step.output_dtypes.size(); ++k) {
    const ir::ValueId id = step.outputs[k];
    if (executor.open_dtypes.contains(id) || executor.control_flow_outputs.contains(id) ||
        executor.sequence_outputs.contains(id))
      continue;
    auto produced = shape_inference::rule_output_element_type(node, k, inputs);
    if (!produced || *produced == step.output_dtypes[k]) continue;
    const ir::Value* v = g.try_value(id);
    const std::string value = v != nullptr && v->name ? *v->name : fmt::format("#{}", id.index);
    return tl::unexpected(SessionError::Internal{fmt::format(
        "node '{}' ({}): output '{}' is planned as {} but the operator produces {}, so its buffer would be read "
        "as the wrong element type. To fix: correct the declared type of '{}' in the model (its value_info or "
        "graph output)",
        node.name, node.op_type, value, ir::data_type_name(step.output_dtypes[k]), ir::data_type_name(*produced),
        value)});
  }
  return {};
}

namespace {

// The value's extents under the bindings; none when its shape is not known
// or names an unbound symbol.
std::optional<std::vector<uint64_t>> materialize_dims(const SessionExecutor& executor, ir::ValueId id,
                                                      const ir::Shape& shape, const SymbolBindings& bindings) {
  if (!executor.graph.is_shape_known(id) && !executor.graph.initializers.contains(id)) return std::nullopt;
  std::vector<uint64_t> dims;
  dims.reserve(shape.size());
  for (const ir::Dim& d : shape) {
    if (auto e = d.static_extent()) {
      dims.push_back(*e);
    } else if (auto it = bindings.find(*d.symbol()); it != bindings.end()) {
      dims.push_back(it->second);
    } else {
      return std::nullopt;
    }
  }
  return dims;
}

}  // namespace

SessionResult<ResolvedShapes> static_materialize(const SessionExecutor& executor, const SymbolBindings& bindings) {
  ResolvedShapes out;
  out.reserve(executor.value_shapes.size());
  // In id order, so the value an error names does not depend on hashing.
  std::vector<ir::ValueId> ids;
  ids.reserve(executor.value_shapes.size());
  for (const auto& [id, shape] : executor.value_shapes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (ir::ValueId id : ids) {
    if (executor.sequence_outputs.contains(id)) continue;
    auto dims = materialize_dims(executor, id, executor.value_shapes.at(id), bindings);
    if (!dims) {
      const ir::Value* v = executor.graph.try_value(id);
      std::string op = "<graph input>";
      if (v != nullptr && v->producer) {
        if (const ir::Node* p = executor.graph.try_node(*v->producer)) op = p->op_type;
      }
      return fail(SessionError::UnresolvedShape{executor.value_label(id), op});
    }
    out.emplace(id, std::move(*dims));
  }
  return out;
}

ResolvedShapes fixed_shapes(const SessionExecutor& executor) {
  ResolvedShapes out;
  for (const auto& [id, shape] : executor.value_shapes) {
    if (executor.sequence_outputs.contains(id)) continue;
    if (auto dims = materialize_dims(executor, id, shape, {})) out.emplace(id, std::move(*dims));
  }
  return out;
}

SessionResult<uint64_t> value_byte_count(ir::DataType dtype, std::span<const uint64_t> dims, const std::string& label) {
  auto overflow = [&]() {
    return fail(SessionError::ShapeOverflow{label, std::vector<uint64_t>(dims.begin(), dims.end())});
  };
  auto count = support::checked_product(dims);
  if (!count || dtype == ir::DataType::String || dtype == ir::DataType::Undefined) return overflow();
  auto bytes = ir::storage_bytes(dtype, *count);
  if (!bytes) return overflow();
  return *bytes;
}

namespace {

// The value's buffer for `dims`: the one it has when it was sized for them,
// else a new one. The new buffer, or null when the old one stays.
SessionResult<const ep::DeviceBuffer*> size_value_buffer(SessionExecutor& executor, ir::ValueId id,
                                                         ir::DataType dtype, const std::vector<uint64_t>& dims) {
  if (const std::vector<uint64_t>* sized = executor.sized_shapes.get(id); sized != nullptr && *sized == dims)
    return nullptr;
  if (auto it = executor.value_buffers.find(id); it != executor.value_buffers.end()) {
    ep::DeviceBuffer old = executor.take_value_buffer(it);
    executor.sized_shapes.erase(id);
    if (old.form() == ep::DeviceBuffer::Form::Raw) {
      if (auto r = executor.provider->deallocate(std::move(old)); !r) return fail(r.error());
    }
  }
  // The label is only spelled out for the error.
  std::optional<uint64_t> fits;
  if (auto count = support::checked_product(std::span<const uint64_t>(dims));
      count && dtype != ir::DataType::String && dtype != ir::DataType::Undefined) {
    if (auto b = ir::storage_bytes(dtype, *count)) fits = *b;
  }
  SessionResult<uint64_t> bytes =
      fits ? SessionResult<uint64_t>(*fits) : value_byte_count(dtype, dims, executor.value_label(id));
  if (!bytes) return tl::unexpected(bytes.error());
  // Sized before its run, a buffer stays with its value from run to run,
  // unless the value is an output, which the caller takes.
  const uint64_t len = std::max<uint64_t>(*bytes, 1);
  const ir::Value* value = executor.graph.try_value(id);
  const bool kept = len >= memory::kKeptBlockAlignment && ep::is_host_addressable(executor.provider->device()) &&
                    value != nullptr && !value->is_graph_output;
  auto buffer = executor.provider->allocate(len, kept ? memory::kept_block_alignment(len, 64) : 64);
  if (!buffer) return fail(buffer.error());
  executor.put_value_buffer(id, std::move(*buffer));
  executor.put_sized_shape(id, dims);
  return &executor.value_buffers.find(id)->second;
}

// A run that sizes most of its values afresh (a first run of a graph whose
// shapes a run decides, which keeps every value's buffer) would fault their
// pages in one at a time as its kernels first write them, each fault a
// trip into the kernel. They are populated here in runs of whole pages, over
// the pool when it has several threads: the same pages, fewer faults. Only
// buffers below kPopulateLargest: the small ones are written by one thread
// each, node after node, while a large output is written (and faulted) by
// the pool in slices; and a large buffer may never be written at all, its
// value a view of another (a weight reshaped), which populating would add
// to the resident set for nothing. Nor buffers that replace a value's
// earlier one (a prompt after decode steps, and back): the blocks the
// replaced buffers give back are the ones the new ones take, their pages
// already in, and populating them again only walks their page tables.
constexpr uint64_t kPopulateLargest = uint64_t{1} << 20;
void populate_fresh_buffers(std::vector<std::pair<uintptr_t, uint64_t>>& fresh) {
  constexpr uint64_t kPage = 4096, kPiece = uint64_t{256} << 10;
  std::sort(fresh.begin(), fresh.end());
  // Buffers side by side in the heap make one run; runs are cut into pieces
  // for the pool.
  std::vector<std::pair<uintptr_t, uint64_t>> pieces;
  auto add_run = [&](uintptr_t start, uintptr_t end) {
    for (uintptr_t p = start; p < end; p += kPiece) pieces.emplace_back(p, std::min<uint64_t>(kPiece, end - p));
  };
  uintptr_t run_start = fresh.front().first, run_end = run_start;
  for (const auto& [start, len] : fresh) {
    if (start > run_end + kPage) {
      add_run(run_start, run_end);
      run_start = start;
    }
    run_end = std::max<uintptr_t>(run_end, start + len);
  }
  add_run(run_start, run_end);
  cpu::parallel_for(pieces.size(), 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i)
      memory::populate_pages(reinterpret_cast<const void*>(pieces[i].first), pieces[i].second);
  });
}

}  // namespace

SessionResult<void> ensure_value_buffer(SessionExecutor& executor, ir::ValueId id, ir::DataType dtype,
                                        const std::vector<uint64_t>& dims) {
  auto r = size_value_buffer(executor, id, dtype, dims);
  if (!r) return tl::unexpected(r.error());
  return {};
}

void choose_buffer_release(SessionExecutor& executor, const ResolvedShapes& shapes) {
  if (!executor.keeps_buffers_by_build) return;
  // A decode step holds a few MiB of values and keeps them, so that its
  // steps allocate nothing. A prompt would hold all its activations at once
  // that way (megabytes a token, far above their peak), sized afresh at each
  // new length: a run of more than 16 MiB releases each buffer after its
  // last reader instead, as other graphs do.
  constexpr uint64_t kKeptRunBytes = uint64_t{16} << 20;
  constexpr size_t kAhead = 8;
  const std::vector<ir::ValueId>& values = executor.run_sized_values;
  uint64_t total = 0;
  bool release = false;
  for (size_t k = 0; k < values.size() && !release; ++k) {
    if (k + kAhead < values.size())
      if (const auto* ahead = shapes.get(values[k + kAhead])) __builtin_prefetch(ahead->data());
    const ir::DataType* dtype = executor.value_dtypes.get(values[k]);
    const std::vector<uint64_t>* dims = shapes.get(values[k]);
    if (dtype == nullptr || dims == nullptr || *dtype == ir::DataType::String || *dtype == ir::DataType::Undefined)
      continue;
    auto count = support::checked_product(std::span<const uint64_t>(*dims));
    if (!count) {
      release = true;
      continue;
    }
    auto bytes = ir::storage_bytes(*dtype, *count);
    release = !bytes || (total += *bytes) > kKeptRunBytes;
  }
  executor.release_after_last_use = release;
}

SessionResult<void> ensure_run_buffers(SessionExecutor& executor, const ResolvedShapes& shapes,
                                       const std::unordered_set<ir::ValueId>& skip) {
  // Buffers released after their last use are sized when their producer
  // runs; sized here, every one would be held at once.
  if (executor.releases_buffers()) return {};
  const std::vector<ir::ValueId>& values = executor.run_sized_values;
  // A steady run only compares each value's sized extents with its run
  // extents, which have mostly left the caches since they were written:
  // both are fetched a few values ahead.
  constexpr size_t kAhead = 8;
  const bool host = ep::is_host_addressable(executor.provider->device());
  std::vector<std::pair<uintptr_t, uint64_t>> fresh;
  uint64_t fresh_bytes = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k + kAhead < values.size()) {
      if (const auto* ahead = executor.sized_shapes.get(values[k + kAhead])) __builtin_prefetch(ahead->data());
      if (const auto* run = shapes.get(values[k + kAhead])) __builtin_prefetch(run->data());
    }
    const ir::ValueId id = values[k];
    // (Both sets are empty in most runs: not hashed then.)
    if ((!skip.empty() && skip.contains(id)) ||
        (!executor.persistently_bound.empty() && executor.persistently_bound.contains(id)) ||
        executor.is_view_bound(id))
      continue;
    const ir::DataType* dtype = executor.value_dtypes.get(id);
    if (dtype == nullptr) throw support::InternalError("no entry found for key");
    // String tensors have no fixed-width raw layout to preallocate, and a
    // value whose type inference left open is sized when it is produced.
    if (*dtype == ir::DataType::String || *dtype == ir::DataType::Undefined) continue;
    const std::vector<uint64_t>* dims = shapes.get(id);
    if (dims == nullptr) continue;
    const bool replaced = executor.value_buffers.contains(id);
    auto sized = size_value_buffer(executor, id, *dtype, *dims);
    if (!sized) return tl::unexpected(sized.error());
    if (*sized != nullptr && !replaced && host && (*sized)->len() < kPopulateLargest) {
      fresh.emplace_back(reinterpret_cast<uintptr_t>((*sized)->ptr()), (*sized)->len());
      fresh_bytes += (*sized)->len();
    }
  }
  constexpr uint64_t kPopulateBytes = uint64_t{1} << 20;
  if (fresh.size() * 2 >= values.size() && fresh_bytes >= kPopulateBytes) populate_fresh_buffers(fresh);
  return {};
}

SessionResult<void> preallocate_value_buffers(SessionExecutor& executor, const ResolvedShapes& shapes) {
  return ensure_run_buffers(executor, shapes, {});
}

}  // namespace ostrel::session
