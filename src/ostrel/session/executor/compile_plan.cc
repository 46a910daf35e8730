#include <fmt/format.h>

#include "ostrel/loader/weights.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/tensor/dispatch.h"
#include "ostrel/session/tensor/geometry.h"
#include "ostrel/tracer/span.h"

namespace ostrel::session {

namespace {

std::optional<std::span<const uint8_t>> initializer_bytes(const SessionExecutor& ex, const ir::InitializerData& data) {
  if (const auto* in = data.as<ir::InitializerData::Inline>()) return std::span<const uint8_t>(in->tensor.data);
  if (!ex.weights) return std::nullopt;
  return ex.weights->tensor_bytes(data);
}

bool declared_static(const SessionExecutor& ex, const PlanStep& step) {
  for (const auto& in : step.inputs) {
    if (!in) continue;
    auto it = ex.value_shapes.find(*in);
    if (it == ex.value_shapes.end() || !ir::dims_all_static(it->second) ||
        (!ex.graph.is_shape_known(*in) && !ex.graph.initializers.contains(*in)))
      return false;
  }
  return true;
}

}  // namespace

namespace {

enum class StepOutcome : uint8_t { Replayed, ControlFlow, Sequence, Unresolved, Kept, Compiled };

// One step of the plan: its kernel kept, compiled, or the reason it has none.
SessionResult<StepOutcome> compile_step(SessionExecutor& ex, const ResolvedShapes& shapes, size_t i,
                                        std::vector<const std::vector<uint64_t>*>& input_shape_refs) {
  static const std::vector<uint64_t> kNoShape;
  // A step recorded by the last run keeps its kernel: its shapes are fixed.
  if (i < ex.step_replays.size() && ex.step_replays[i].ready &&
      ex.step_replays[i].cache_generation == ex.kernel_cache.generation())
    return StepOutcome::Replayed;
  const PlanStep& step = ex.plan[i];
  if (step.session_executed)
    return step.route == PlanStep::Route::Sequence ? StepOutcome::Sequence : StepOutcome::ControlFlow;
  // The step's input shapes, compared with its record before anything is
  // copied: a step that keeps its kernel allocates nothing.
  const auto& record = ex.compile_records[i];
  bool unchanged = record && record->input_shapes.size() == step.inputs.size();
  input_shape_refs.clear();
  for (size_t j = 0; j < step.inputs.size(); ++j) {
    const std::vector<uint64_t>* dims = &kNoShape;
    if (step.inputs[j]) {
      auto it = shapes.find(*step.inputs[j]);
      if (it == shapes.end()) return StepOutcome::Unresolved;
      dims = &it->second;
    }
    input_shape_refs.push_back(dims);
    if (unchanged && record->input_shapes[j] != *dims) unchanged = false;
  }
  if (unchanged && ex.recorded_variant(i) != nullptr) return StepOutcome::Kept;
  std::vector<std::vector<uint64_t>> input_shapes;
  input_shapes.reserve(input_shape_refs.size());
  for (const std::vector<uint64_t>* dims : input_shape_refs) input_shapes.push_back(*dims);
  // A kernel the cache holds for these extents (a prompt after decode
  // steps finds the last prompt's) is bound as the handler would bind it,
  // without the request: its constant inputs' bytes are read only to make a
  // kernel.
  if (KernelCache::Variant* hit = ex.kernel_cache.lookup(step.node, input_shapes)) {
    ex.kernel_cache.touch(*hit);
    ex.compile_records[i] = KernelKey{step.node, std::move(input_shapes)};
    ex.forget_recorded_variant(i);
    return StepOutcome::Compiled;
  }

  const ir::Node& node = ex.graph.node(step.node);
  auto opset = ex.graph.node_opset(step.node);
  // A node whose domain has no opset import cannot be matched to a kernel
  // version; report it instead of stopping the process.
  if (!opset) return fail(missing_opset_invariant(node, step.node));

  KernelRequest request;
  request.node_id = step.node;
  request.node = &ex.node_for_kernels(i, node, *opset);
  request.input_dtypes = step.input_dtypes;
  request.opset = *opset;
  request.static_shapes = declared_static(ex, step);
  request.context = ep::KernelBuildContext{ep::EpId{0}, ex.artifact.instance_id, ex.artifact.generation};
  std::vector<uint8_t> constant_flags;
  std::vector<std::optional<ep::ConstantInput>> constant_inputs;
  for (size_t j = 0; j < step.inputs.size(); ++j) {
    const auto& in = step.inputs[j];
    auto init = in ? ex.graph.initializers.find(*in) : ex.graph.initializers.end();
    if (init == ex.graph.initializers.end()) {
      constant_flags.push_back(0);
      constant_inputs.emplace_back(std::nullopt);
      continue;
    }
    auto bytes = initializer_bytes(ex, init->second);
    if (!bytes)
      return fail_internal(fmt::format("initializer value {} could not be resolved for kernel preparation",
                                       ex.value_label(*in)));
    auto shape = shapes.find(*in);
    if (shape == shapes.end())
      return fail_internal(
          fmt::format("kernel preparation has no shape for initializer input {}", ex.value_label(*in)));
    constant_flags.push_back(1);
    constant_inputs.emplace_back(ep::ConstantInput{*bytes, shape->second, step.input_dtypes[j],
                                                           ex.weight_identity(*in).owner,
                                                           ex.weight_identity(*in).key});
  }
  request.input_shapes = std::move(input_shapes);
  request.constant_flags = constant_flags;
  request.constant_inputs = constant_inputs;
  auto key = resolve_kernel_handler(ex.kernel_cache, std::move(request), ex.readiness_epoch, ex.provider);
  if (!key) return tl::unexpected(key.error());
  ex.compile_records[i] = std::move(*key);
  ex.forget_recorded_variant(i);
  return StepOutcome::Compiled;
}

// Whether the step reads only values whose dims every step of the memo
// resolves alike.
bool reads_settled_values(const PlanStep& step, const std::vector<uint8_t>& varying) {
  return std::none_of(step.inputs.begin(), step.inputs.end(), [&](const std::optional<ir::ValueId>& in) {
    return in && in->index < varying.size() && varying[in->index] != 0;
  });
}

void mark_varying(std::vector<uint8_t>& varying, ir::ValueId id) {
  if (id.index >= varying.size()) varying.resize(size_t{id.index} + 1, 0);
  varying[id.index] = 1;
}

// The step's record still names the variant it named when the step was last
// compared: any new record forgets its variant, and a variant's shapes stay
// as they are while its node's generation does.
bool record_stands(const SessionExecutor& ex, const CompileShortcut::Step& s) {
  if (s.index >= ex.recorded_variants.size()) return false;
  const SessionExecutor::RecordedVariant& found = ex.recorded_variants[s.index];
  return found.variant == s.variant && found.generation == s.generation &&
         ex.kernel_cache.node_generation(ir::NodeId{s.node}) == s.generation;
}

}  // namespace

namespace {

// kernel_compile_plan's compilation, without the provider artifacts'
// finalisation.
SessionResult<void> compile_plan_steps(SessionExecutor& ex, const ResolvedShapes& shapes, DecodePlanMemo* memo) {
  auto span = tracer::trace_span_if_enabled_b("session.kernel_compile_plan", "session");
  const uint64_t cache_entries_before = ex.kernel_cache.size();
  uint64_t compiled = 0, skipped_control_flow = 0, skipped_sequence = 0, skipped_unresolved = 0;
  if (ex.compile_records.size() != ex.plan.size()) ex.compile_records.resize(ex.plan.size());
  std::vector<const std::vector<uint64_t>*> input_shape_refs;
  // Shapes resolved otherwise leave any memo's shortcut behind.
  if (memo == nullptr && ex.decode_memo) ex.decode_memo->compile_shortcut = {};
  // The table and the kernels are those the last pass found settled.
  if (memo == nullptr && ex.compile_pass_unchanged && ex.settled_compile_generation == ex.kernel_cache.generation())
    return {};
  ex.settled_compile_generation.reset();
  CompileShortcut* shortcut = memo != nullptr ? &memo->compile_shortcut : nullptr;

  auto count = [&](StepOutcome outcome) {
    switch (outcome) {
      case StepOutcome::ControlFlow: ++skipped_control_flow; break;
      case StepOutcome::Sequence: ++skipped_sequence; break;
      case StepOutcome::Unresolved: ++skipped_unresolved; break;
      case StepOutcome::Compiled: ++compiled; break;
      default: break;
    }
  };
  // What the next step of the memo may take from this outcome.
  auto note = [&](CompileShortcut::Step& s, StepOutcome outcome, bool settled) {
    s.kind = CompileShortcut::Kind::Full;
    if (!settled) return;
    if (outcome == StepOutcome::Unresolved) {
      s.kind = CompileShortcut::Kind::Unresolved;
    } else if (outcome == StepOutcome::Kept || outcome == StepOutcome::Compiled) {
      const KernelCache::Variant* variant = ex.recorded_variant(s.index);
      if (variant == nullptr) return;
      s.kind = CompileShortcut::Kind::Kept;
      s.node = ex.compile_records[s.index]->node.index;
      s.generation = ex.recorded_variants[s.index].generation;
      s.variant = variant;
    }
  };

  if (shortcut != nullptr && shortcut->ready) {
    skipped_control_flow = shortcut->skipped_control_flow;
    skipped_sequence = shortcut->skipped_sequence;
    for (CompileShortcut::Step& s : shortcut->steps) {
      if (s.kind == CompileShortcut::Kind::Kept && record_stands(ex, s)) continue;
      if (s.kind == CompileShortcut::Kind::Unresolved) {
        if (s.index < ex.step_replays.size() && ex.step_replays[s.index].ready &&
            ex.step_replays[s.index].cache_generation == ex.kernel_cache.generation())
          continue;
        ++skipped_unresolved;
        continue;
      }
      auto outcome = compile_step(ex, shapes, s.index, input_shape_refs);
      if (!outcome) {
        shortcut->ready = false;
        return tl::unexpected(outcome.error());
      }
      count(*outcome);
      const bool settled =
          s.kind != CompileShortcut::Kind::Full || reads_settled_values(ex.plan[s.index], shortcut->varying);
      note(s, *outcome, settled);
    }
  } else {
    if (shortcut != nullptr) {
      *shortcut = {};
      for (ir::ValueId id : memo->dependent) mark_varying(shortcut->varying, id);
      for (const auto& [name, id] : ex.input_names) mark_varying(shortcut->varying, id);
      for (ir::ValueId id : ex.run_inputs) mark_varying(shortcut->varying, id);
    }
    for (size_t i = 0; i < ex.plan.size(); ++i) {
      auto outcome = compile_step(ex, shapes, i, input_shape_refs);
      if (!outcome) {
        if (shortcut != nullptr) *shortcut = {};
        return tl::unexpected(outcome.error());
      }
      count(*outcome);
      if (shortcut == nullptr) continue;
      if (*outcome == StepOutcome::ControlFlow) {
        ++shortcut->skipped_control_flow;
      } else if (*outcome == StepOutcome::Sequence) {
        ++shortcut->skipped_sequence;
      } else {
        CompileShortcut::Step& s = shortcut->steps.emplace_back();
        s.index = static_cast<uint32_t>(i);
        note(s, *outcome, reads_settled_values(ex.plan[i], shortcut->varying));
      }
    }
    if (shortcut != nullptr) shortcut->ready = true;
  }

  if (memo == nullptr && compiled == 0) ex.settled_compile_generation = ex.kernel_cache.generation();
  if (span)
    span->record(tracer::SpanFields()
                     .with_u64("plan_len", ex.plan.size())
                     .with_u64("compiled_nodes", compiled)
                     .with_u64("skipped_control_flow", skipped_control_flow)
                     .with_u64("skipped_sequence", skipped_sequence)
                     .with_u64("skipped_unresolved", skipped_unresolved)
                     .with_u64("cache_entries_before", cache_entries_before)
                     .with_u64("cache_entries_after", ex.kernel_cache.size()));
  if (span) span->end();
  return {};
}

}  // namespace

SessionResult<void> kernel_compile_plan(SessionExecutor& ex, const ResolvedShapes& shapes, DecodePlanMemo* memo) {
  if (auto r = compile_plan_steps(ex, shapes, memo); !r) return r;
  begin_readiness_epoch(ex.artifact_outcome, ex.readiness_epoch);
  return finalize_provider_artifacts(ex.artifact_outcome, *ex.provider, ex.artifact_requirement, ex.graph,
                                     ex.plan.size(), ex.kernel_cache.size());
}

SessionResult<void> precompile_kernels(SessionExecutor& ex) {
  if (ex.has_symbols) return {};
  auto shapes = static_materialize(ex, {});
  if (!shapes) return tl::unexpected(shapes.error());
  return kernel_compile_plan(ex, *shapes);
}

void precompile_fixed_steps(SessionExecutor& ex) {
  // A kernel that cannot be made here is left to the run, which reports it
  // if a run needs it; the provider artifacts are finalised by that run's
  // compilation, as for any graph with symbols.
  (void)compile_plan_steps(ex, fixed_shapes(ex), nullptr);
  // The run's per-step records, sized by the plan alone: their pages are
  // faulted in here rather than between the first run's kernels. So are
  // each record's shape lists and direct views (the first run records the
  // shapes, the second the views), with room for the declared ranks.
  ex.step_replays.resize(ex.plan.size());
  ex.runtime_shape_recalls.resize(ex.plan.size());
  auto rank_of = [&](const std::optional<ir::ValueId>& id) -> size_t {
    if (!id) return 0;
    auto it = ex.value_shapes.find(*id);
    return it != ex.value_shapes.end() ? it->second.size() : 4;
  };
  auto presize = [&](const auto& ids, auto& shapes, auto& views) {
    shapes.resize(ids.size());
    views.resize(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      const size_t rank = rank_of(ids[k]);
      shapes[k].reserve(rank);
      views[k].shape.reserve(rank);
      views[k].strides.reserve(rank);
    }
  };
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const PlanStep& step = ex.plan[i];
    SessionExecutor::StepReplay& rec = ex.step_replays[i];
    presize(step.inputs, rec.input_shapes, rec.inputs);
    presize(step.outputs, rec.output_shapes, rec.outputs);
    rec.output_bytes.reserve(step.outputs.size());
  }
}

bool fill_direct_geometry(const SessionExecutor& ex, size_t index, SessionExecutor::StepReplay& rec) {
  const PlanStep& step = ex.plan[index];
  const ir::Node& node = ex.graph.node(step.node);
  if (!step.lazy_weights.empty() || (node.domain == "com.microsoft" && node.op_type == "QMoE") ||
      (node.domain == "pkg.velk" && node.op_type == "BlockQuantizedMoE"))
    return false;
  if (ex.concat_in_place.size() > index && ex.concat_in_place[index]) return false;
  for (ir::ValueId out : step.outputs)
    if (ex.concat_slices.contains(out)) return false;
  const ir::DeviceId provider_device = ex.provider->device();
  rec.inputs.resize(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    ep::TensorView& view = rec.inputs[i];
    view.dtype = step.input_dtypes[i];
    view.byte_offset = 0;
    view.mapped.reset();
    view.data = nullptr;
    view.data_len = 0;
    view.device = provider_device;
    if (!step.inputs[i]) {
      view.shape.clear();
      view.strides.clear();
      continue;
    }
    if (!is_byte_addressable(view.dtype)) return false;
    view.shape.assign(rec.input_shapes[i].begin(), rec.input_shapes[i].end());
    fill_contiguous_strides(view.shape, view.strides);
  }
  rec.output_bytes.clear();
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    auto count = ir::checked_tensor_bytes(step.output_dtypes[k], rec.output_shapes[k]);
    if (!count) return false;
    rec.output_bytes.push_back(std::max<uint64_t>(*count, 1));
  }
  // Buffers are bound per run: only the geometry of the outputs is kept.
  rec.outputs.resize(step.outputs.size());
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    ep::TensorViewMut& view = rec.outputs[k];
    view.shape.assign(rec.output_shapes[k].begin(), rec.output_shapes[k].end());
    fill_contiguous_strides(view.shape, view.strides);
    view.data = nullptr;
    view.data_len = 0;
    view.byte_offset = 0;
    view.dtype = step.output_dtypes[k];
    view.device = provider_device;
  }
  return true;
}

void prime_step_replays(SessionExecutor& ex) {
  if (ex.has_symbols || !ex.open_dtypes.empty()) return;
  ex.step_replays.resize(ex.plan.size());
  std::vector<uint64_t> broadcast;
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const PlanStep& step = ex.plan[i];
    const auto& record = ex.compile_records[i];
    if (step.session_executed || !record ||
        record->input_shapes.size() != step.inputs.size())
      continue;
    SessionExecutor::StepReplay& rec = ex.step_replays[i];
    rec.input_shapes.assign(step.inputs.size(), {});
    bool settled = true;
    for (size_t j = 0; settled && j < step.inputs.size(); ++j) {
      if (!step.inputs[j]) continue;
      auto it = ex.static_shapes.find(*step.inputs[j]);
      settled = it != ex.static_shapes.end();
      if (settled) rec.input_shapes[j] = it->second;
    }
    rec.output_shapes.clear();
    for (size_t k = 0; settled && k < step.outputs.size(); ++k) {
      auto it = ex.static_shapes.find(step.outputs[k]);
      settled = it != ex.static_shapes.end();
      if (settled) rec.output_shapes.push_back(it->second);
    }
    // A broadcasting node's output is what its inputs broadcast to; a model
    // that declares otherwise (or inputs that do not broadcast) is left to
    // the run, which reports or settles it.
    if (settled) {
      auto b = broadcast_shape_of_arity(step.broadcast_arity, rec.input_shapes, broadcast);
      settled = b && (!*b || (rec.output_shapes.size() == 1 && rec.output_shapes[0] == broadcast));
    }
    KernelCache::Variant* variant =
        settled && rec.input_shapes == record->input_shapes ? ex.kernel_cache.lookup(record->node, record->input_shapes)
                                                            : nullptr;
    if (variant == nullptr) {
      rec = {};
      continue;
    }
    rec.kernel = variant->kernel;
    rec.cache_generation = ex.kernel_cache.generation();
    rec.ready = true;
    rec.direct_tried = false;
    rec.direct_geometry = fill_direct_geometry(ex, i, rec);
    rec.in_place_slots.reserve(step.inputs.size());
  }
  // The first run's shape table is this one (no symbols, inputs as declared).
  ex.retained_eligible_shapes = ex.static_shapes;
  ex.retained_shapes_settled = true;
}

}  // namespace ostrel::session
