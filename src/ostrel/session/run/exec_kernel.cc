// The kernel path of a node: run-time output shapes, argument slots, the
// node's kernel (through its binding and the kernel cache), output binding
// (views, in place, or allocated) and the compute call; and the release of
// buffers after their last use.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "ostrel/loader/weights.h"
#include "ostrel/session/run/control_flow.h"
#include "ostrel/session/run/executor_calls.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/mask_capacity.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/session/tensor/geometry.h"
#include "support/checked.h"
#include "ostrel/shape_inference/registry.h"
#include "ostrel/tracer/profile.h"
#include "ostrel/tracer/span.h"
#include "support/internal_error.h"
#include "support/same_elements.h"

namespace ostrel::session {

namespace {

constexpr uint64_t kProbeElements = 1024;
constexpr uint64_t kMaskProbeElements = 1048576;

// Where a value's bytes live: the caller's binding, a shared handle, or the
// executor's buffer; null when it has none.
const ep::DeviceBuffer* storage_of(const RunState& st, ir::ValueId id) {
  if (auto b = st.bindings.inputs.find(id); b != st.bindings.inputs.end()) return b->second.buffer;
  if (auto b = st.bindings.outputs.find(id); b != st.bindings.outputs.end()) return b->second.buffer;
  if (auto s = st.shared_handles.find(id); s != st.shared_handles.end()) return &s->second.buffer();
  auto it = st.ex.value_buffers.find(id);
  return it == st.ex.value_buffers.end() ? nullptr : &it->second;
}

bool is_graph_output(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  return v != nullptr && v->is_graph_output;
}

// Bytes of the storage a probe would read, or none when it has none.
std::optional<uint64_t> backing_length(const RunState& st, ir::ValueId id) {
  ir::ValueId source = id;
  if (auto v = st.views.find(id); v != st.views.end()) source = v->second.source;
  const ep::DeviceBuffer* buffer = storage_of(st, source);
  if (buffer == nullptr) return std::nullopt;
  return buffer->len();
}

// Reads the values into `out`, reusing the storage it holds; `out` is
// emptied when they cannot be read.
void read_small_host_values(const RunState& st, ir::ValueId id, std::span<const uint64_t> shape, ir::DataType dtype,
                            uint64_t budget, std::optional<std::vector<int64_t>>& out) {
  auto length = backing_length(st, id);
  if (!length || *length > budget) {
    out.reset();
    return;
  }
  std::optional<std::vector<uint8_t>> copied;
  std::span<const uint8_t> bytes;
  // A plain host buffer is read where it is (what `materialize_value` would
  // copy out of it first).
  const ep::DeviceBuffer* buffer = st.views.empty() || !st.views.contains(id) ? storage_of(st, id) : nullptr;
  if (buffer != nullptr && ep::is_host_addressable(buffer->device())) {
    static const std::string kNoLabel;
    auto count = calls::byte_count(dtype, shape, kNoLabel);
    if (!count || buffer->len() < *count) {
      out.reset();
      return;
    }
    bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(buffer->ptr()), static_cast<size_t>(*count));
  } else {
    auto materialized = materialize_value(st, id, shape, dtype);
    if (!materialized) {
      out.reset();
      return;
    }
    copied = std::move(*materialized);
    bytes = *copied;
  }
  if (!out) out.emplace();
  if (!host_values_as_i64(bytes, dtype, *out)) out.reset();
}

void probe_mask_values(const RunState& st, ir::ValueId id, std::span<const uint64_t> shape, ir::DataType dtype,
                       std::optional<std::vector<int64_t>>& out) {
  if (dtype != ir::DataType::Bool || shape.size() != 1 || shape[0] > kMaskProbeElements) {
    out.reset();
    return;
  }
  read_small_host_values(st, id, shape, dtype, shape[0], out);
}

}  // namespace

void probe_integer_values(const RunState& st, ir::ValueId value, std::span<const uint64_t> shape, ir::DataType dtype,
                          std::optional<std::vector<int64_t>>& out) {
  uint64_t width = 0;
  switch (dtype) {
    case ir::DataType::Int32: width = 4; break;
    case ir::DataType::Int64: width = 8; break;
    case ir::DataType::Bool: width = 1; break;
    default: out.reset(); return;
  }
  if (shape.size() > 1 || (shape.size() == 1 && shape[0] > kProbeElements)) {
    out.reset();
    return;
  }
  read_small_host_values(st, value, shape, dtype, kProbeElements * width, out);
}

namespace {

// What the run-time shape evaluation of a node reads besides the small
// integer values of its inputs: fixed by the node and its opset.
enum ReadKind : uint8_t {
  kReadKnown = 1,
  kGroupQueryAttention = 2,  // the integer reads may be skipped (see below)
  kCompressMask = 4,         // input 1 is a mask
  kNmsFloats = 8,            // inputs 0, 1, 3, 4 as floats
  kResizeScales = 16,        // input 1 (opset 10) or 2 as floats
  kRangeScalars = 32,        // scalar inputs as floats
  kShapesIgnoreValues = 64,  // output extents follow from the input shapes alone
};

// Operators whose output extents follow from their input shapes whatever
// the values of their inputs (which the evaluation reads all the same when
// they are small integers).
bool output_shapes_ignore_values(const ir::Node& node) {
  if (!node.domain.empty()) return false;
  static constexpr std::string_view kOps[] = {"Concat", "Gather", "Cast", "Identity", "Shape",
                                              "Size",   "Transpose", "Neg", "Abs", "Not"};
  return std::find(std::begin(kOps), std::end(kOps), node.op_type) != std::end(kOps);
}

uint8_t read_kinds(const ir::Node& node) {
  uint8_t kinds = kReadKnown;
  if (node.domain == "com.microsoft" && node.op_type == "GroupQueryAttention" && node.outputs.size() > 1)
    kinds |= kGroupQueryAttention;
  if (node.domain.empty()) {
    if (node.op_type == "Compress") kinds |= kCompressMask;
    if (node.op_type == "NonMaxSuppression") kinds |= kNmsFloats;
    if (node.op_type == "Resize") kinds |= kResizeScales;
    if (node.op_type == "Range") kinds |= kRangeScalars;
  }
  if (output_shapes_ignore_values(node)) kinds |= kShapesIgnoreValues;
  return kinds;
}

// Input values that the run-time shape evaluation may read, into lists
// whose entries keep their storage from evaluation to evaluation.
void gather_input_values(const RunState& st, const PlanStep& step, const ir::Node& node, uint8_t kinds,
                         uint64_t opset, std::vector<std::optional<std::vector<int64_t>>>& ints,
                         std::vector<std::optional<std::vector<double>>>& floats) {
  const size_t n = step.inputs.size();
  ints.resize(n);
  floats.resize(n);
  const bool skip = (kinds & kGroupQueryAttention) != 0 && tracer::gqa_shape_on_device() &&
                    st.bindings.outputs.contains(node.outputs[1]);
  for (size_t i = 0; i < n; ++i) {
    if (!step.inputs[i]) {
      ints[i].reset();
      floats[i].reset();
      continue;
    }
    const ir::ValueId id = *step.inputs[i];
    const std::vector<uint64_t>& shape = st.input_shapes[i];
    const ir::DataType dtype = step.input_dtypes[i];
    if (skip) {
      ints[i].reset();
    } else if ((kinds & kCompressMask) != 0 && i == 1) {
      probe_mask_values(st, id, shape, dtype, ints[i]);
    } else {
      probe_integer_values(st, id, shape, dtype, ints[i]);
    }
    floats[i].reset();
    if ((kinds & kNmsFloats) != 0 && (i == 0 || i == 1 || i == 3 || i == 4)) {
      if (dtype == ir::DataType::Float32) {
        if (auto bytes = materialize_value(st, id, shape, dtype)) floats[i] = host_values_as_f64(*bytes, dtype);
      }
    } else if ((kinds & kResizeScales) != 0 && i == (opset == 10 ? 1u : 2u)) {
      floats[i] = probe_float_values(st, id, shape, dtype);
    } else if ((kinds & kRangeScalars) != 0 && shape.empty()) {
      // A floating-point range's length follows from its three scalars.
      floats[i] = probe_float_values(st, id, shape, dtype);
    }
  }
}

}  // namespace

std::optional<std::vector<std::vector<uint64_t>>> gqa_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
    const std::optional<std::vector<int64_t>>& total_sequence_length) {
  if (inputs.size() < 4 || inputs[0].size() != 3 || inputs[3].size() != 4) return std::nullopt;
  auto positive = [&](const char* name) -> std::optional<uint64_t> {
    const ir::AttributeValue* a = node.attribute(name);
    const auto* v = a != nullptr ? a->as<ir::AttributeValue::Int>() : nullptr;
    if (v == nullptr || v->value <= 0) return std::nullopt;
    return static_cast<uint64_t>(v->value);
  };
  const auto heads = positive("num_heads"), kv_heads = positive("kv_num_heads");
  if (!heads || !kv_heads) return std::nullopt;
  const std::vector<uint64_t>& q = inputs[0];
  uint64_t head_size = 0;
  std::vector<uint64_t> out0;
  const bool separate_key = node.inputs.size() > 1 && node.inputs[1].has_value();
  if (separate_key) {
    if (inputs[1].size() != 3 || inputs[1][2] % *kv_heads != 0) return std::nullopt;
    head_size = inputs[1][2] / *kv_heads;
    out0 = q;
  } else {
    auto twice = support::checked_mul(*kv_heads, uint64_t{2});
    auto packed = twice ? support::checked_add(*heads, *twice) : std::nullopt;
    if (!packed || q[2] % *packed != 0) return std::nullopt;
    head_size = q[2] / *packed;
    auto width = support::checked_mul(head_size, *heads);
    if (!width) return std::nullopt;
    out0 = {q[0], q[1], *width};
  }
  uint64_t present = inputs[3][2];
  if (total_sequence_length) {
    if (total_sequence_length->size() != 1 || (*total_sequence_length)[0] < 0) return std::nullopt;
    present = std::max(present, static_cast<uint64_t>((*total_sequence_length)[0]));
  }
  const std::vector<uint64_t> present_shape{q[0], *kv_heads, present, head_size};
  std::vector<std::vector<uint64_t>> shapes{std::move(out0)};
  if (node.outputs.size() >= 2) shapes.push_back(present_shape);
  if (node.outputs.size() > 2) shapes.push_back(present_shape);
  return shapes;
}

namespace {

// An initializer, or a view of one.
bool initializer_backed(const RunState& st, ir::ValueId id) {
  if (st.ex.graph.initializers.contains(id)) return true;
  auto v = st.views.find(id);
  return v != st.views.end() && st.ex.graph.initializers.contains(v->second.source);
}

// Whether the evaluation has the values of an input that a later run may
// hold different values in (anything but an initializer).
bool reads_variable_values(const RunState& st, const PlanStep& step,
                           std::span<const std::optional<std::vector<int64_t>>> ints,
                           std::span<const std::optional<std::vector<double>>> floats) {
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i] || ((i >= ints.size() || !ints[i]) && (i >= floats.size() || !floats[i]))) continue;
    if (!initializer_backed(st, *step.inputs[i])) return true;
  }
  return false;
}

// The node's run-time output shapes and element types, from the concrete
// input shapes and the small input values the run holds. They are held in
// the step's recall (in `own` for a step outside the plan) and read there.
struct ShapesAtRun {
  const std::optional<std::vector<std::vector<uint64_t>>>& shapes;
  const std::vector<std::optional<ir::DataType>>& dtypes;
};
tl::expected<ShapesAtRun, std::string> shapes_at_run(const RunState& st, const PlanStep& step, const ir::Node& node,
                                                     RuntimeShapes& own) {
  SessionExecutor& ex = st.ex;
  std::vector<std::optional<std::vector<int64_t>>>& ints = st.lists.probe_ints;
  std::vector<std::optional<std::vector<double>>>& floats = st.lists.probe_floats;
  // The step's last evaluation, when it saw the same inputs: a decode loop
  // asks the same of its shape arithmetic at every step.
  SessionExecutor::RuntimeShapeRecall* recall = nullptr;
  const PlanStep* first = ex.plan.data();
  if (!std::less<const PlanStep*>()(&step, first) && std::less<const PlanStep*>()(&step, first + ex.plan.size())) {
    const auto index = static_cast<size_t>(&step - first);
    if (ex.runtime_shape_recalls.size() != ex.plan.size()) ex.runtime_shape_recalls.resize(ex.plan.size());
    recall = &ex.runtime_shape_recalls[index];
  }
  uint8_t kinds = 0;
  RuntimeShapeRule own_rule;
  const RuntimeShapeRule* rule = &own_rule;
  if (recall != nullptr && recall->read_kinds_known) {
    kinds = recall->read_kinds;
    rule = &recall->rule;
  } else {
    auto opset = ex.graph.node_opset(step.node);
    if (!opset) throw support::InternalError("node has an effective opset");
    kinds = read_kinds(node);
    own_rule = runtime_shape_rule(node, *opset);
    if (recall != nullptr) {
      recall->read_kinds = kinds;
      recall->rule = std::move(own_rule);
      recall->read_kinds_known = true;
      rule = &recall->rule;
    }
  }
  gather_input_values(st, step, node, kinds, rule->opset, ints, floats);
  st.lists.shape_values_read =
      (kinds & kShapesIgnoreValues) == 0 && reads_variable_values(st, step, ints, floats);
  if (recall != nullptr) {
    if (recall->valid && recall->input_shapes == st.input_shapes && recall->ints == ints &&
        recall->floats == floats && std::equal(recall->input_dtypes.begin(), recall->input_dtypes.end(),
                                               step.input_dtypes.begin(), step.input_dtypes.end()))
      return ShapesAtRun{recall->found.shapes, recall->found.dtypes};
  }
  // Into the recall's last answer, whose storage the evaluation reuses.
  RuntimeShapes& found = recall != nullptr ? recall->found : own;
  auto evaluated = runtime_output_shapes(*rule, node, ex.graph.opset_imports,
                                         NodeInputFacts{st.input_shapes, step.input_dtypes, ints, floats}, found);
  if (recall != nullptr) recall->valid = evaluated.has_value();
  if (!evaluated) return tl::unexpected(std::move(evaluated.error()));
  if (recall != nullptr) {
    recall->input_shapes.resize(st.input_shapes.size());
    for (size_t i = 0; i < st.input_shapes.size(); ++i)
      recall->input_shapes[i].assign(st.input_shapes[i].begin(), st.input_shapes[i].end());
    recall->input_dtypes.assign(step.input_dtypes.begin(), step.input_dtypes.end());
    // The lists the values were read into change places with the recall's
    // older ones, whose storage the next evaluation reuses.
    recall->ints.swap(ints);
    recall->floats.swap(floats);
  }
  return ShapesAtRun{found.shapes, found.dtypes};
}

// Gives an output whose element type loading left open the type that the
// node's run-time inference finds, in the value table and in the plan's
// columns of its producer and its readers; the value is then settled for
// every later run. Without an answer the placeholder stays.
SessionResult<void> settle_open_dtypes(RunState& st, size_t index) {
  SessionExecutor& ex = st.ex;
  PlanStep& step = ex.plan[index];
  if (std::none_of(step.outputs.begin(), step.outputs.end(),
                   [&](ir::ValueId id) { return ex.open_dtypes.contains(id); }))
    return {};
  const ir::Node& node = ex.graph.node(step.node);
  RuntimeShapes own;
  auto found = shapes_at_run(st, step, node, own);
  if (!found) return {};
  // Readers whose inputs were open are judged once those inputs settle.
  std::vector<size_t> readers;
  for (size_t k = 0; k < step.outputs.size() && k < found->dtypes.size(); ++k) {
    const ir::ValueId id = step.outputs[k];
    if (!ex.open_dtypes.contains(id)) continue;
    const std::optional<ir::DataType> dtype = found->dtypes[k];
    if (!dtype || *dtype == ir::DataType::Undefined) continue;
    ex.open_dtypes.erase(id);
    ex.value_dtypes[id] = *dtype;
    step.output_dtypes[k] = *dtype;
    for (size_t r = 0; r < ex.plan.size(); ++r) {
      PlanStep& reader = ex.plan[r];
      for (size_t i = 0; i < reader.inputs.size(); ++i)
        if (reader.inputs[i] == id) {
          reader.input_dtypes[i] = *dtype;
          readers.push_back(r);
        }
    }
    ex.graph.value_mut(id).dtype = *dtype;
    ex.graph.clear_type_unknown(id);
  }
  if (auto r = check_step_element_types(ex, step); !r) return r;
  for (size_t r : readers)
    if (auto checked = check_step_element_types(ex, ex.plan[r]); !checked) return checked;
  return {};
}

// The mapped file window behind an initializer whose buffer still borrows it.
std::optional<ep::MappedRegion> mapped_window_of(const RunState& st, ir::ValueId id, const void* data) {
  if (st.ex.mapped_initializers.empty()) return std::nullopt;
  auto it = st.ex.mapped_initializers.find(id);
  if (it == st.ex.mapped_initializers.end() || it->second.data != data) return std::nullopt;
  return it->second.region;
}

// `shape` is the input's extents in this run.
SessionResult<void> fill_input_slot(RunState& st, const PlanStep& step, size_t i, ir::DeviceId provider_device,
                                    std::span<const uint64_t> shape) {
  ArgSlot& slot = st.slots[i];
  const ir::DataType dtype = step.input_dtypes[i];
  if (!step.inputs[i]) {
    fill_arg_slot(slot, false, dtype, {}, std::nullopt, nullptr, 0, provider_device, 0, false, false);
    return {};
  }
  const ir::ValueId id = *step.inputs[i];
  const ExternalBinding* bound = nullptr;
  // (The binding and shared tables are empty in most runs: not hashed then.)
  if (auto b = st.bindings.inputs.empty() ? st.bindings.inputs.end() : st.bindings.inputs.find(id);
      b != st.bindings.inputs.end())
    bound = &b->second;
  else if (auto o = st.bindings.outputs.empty() ? st.bindings.outputs.end() : st.bindings.outputs.find(id);
           o != st.bindings.outputs.end())
    bound = &o->second;
  if (bound != nullptr && bound->buffer != nullptr) {
    fill_arg_slot(slot, true, dtype, bound->shape, std::nullopt, bound->buffer->ptr(), bound->buffer->len(),
                  bound->buffer->device(), 0, false, false);
  } else if (auto s = st.shared_handles.empty() ? st.shared_handles.end() : st.shared_handles.find(id);
             s != st.shared_handles.end()) {
    const ep::DeviceBuffer& buffer = s->second.buffer();
    fill_arg_slot(slot, true, dtype, shape, std::nullopt, buffer.ptr(), buffer.len(), buffer.device(), 0, false,
                  false);
  } else if (const ep::DeviceBuffer* own = st.ex.value_buffers.get(id);  // most inputs have one: looked up first
             own == nullptr && st.resident_weights.contains(id) &&
             st.ex.provider->supplies_input(st.ex.graph.node(step.node), i)) {
    // A weight the provider prepared and the kernel supplies itself: a
    // placeholder its immutable override must replace.
    fill_arg_slot(slot, true, dtype, shape, std::nullopt, nullptr, 0, provider_device, 0, false, true);
    return {};
  } else if (auto v = st.views.empty() ? st.views.end() : st.views.find(id); v != st.views.end()) {
    const ep::DeviceBuffer* buffer = storage_of(st, v->second.source);
    if (buffer == nullptr) return fail_internal(fmt::format("missing buffer for input value#{}", id.index));
    fill_arg_slot(slot, true, dtype, v->second.shape, std::span<const int64_t>(v->second.strides), buffer->ptr(),
                  buffer->len(), buffer->device(), v->second.byte_offset, false, false);
    slot.mapped = mapped_window_of(st, v->second.source, buffer->ptr());
  } else {
    if (own == nullptr) return fail_internal(fmt::format("missing buffer for input value#{}", id.index));
    fill_arg_slot(slot, true, dtype, shape, std::nullopt, own->ptr(), own->len(), own->device(), 0, false, false);
    slot.mapped = mapped_window_of(st, id, own->ptr());
  }
  if (auto r = check_sub_byte_view(slot.dims, slot.strides, slot.byte_offset, dtype, slot.data_len); !r)
    return fail(from_run_error(r.error()));
  return {};
}

// Drops one view at the end of its life; a source that waited for its last
// view is released with it.
void finish_view(RunState& st, ir::ValueId view, ir::ValueId source);

void release_buffer(RunState& st, ir::ValueId id) {
  // Most released values were handed on in place: nothing to look for.
  if (st.ex.value_buffers.get(id) == nullptr) return;
  auto it = st.ex.value_buffers.find(id);
  if (it == st.ex.value_buffers.end()) return;
  // A run of a Concat's buffer goes with that buffer; its entry goes now,
  // so that no later run finds the old address.
  if (!st.ex.concat_slices.empty() && st.ex.concat_slices.contains(id)) {
    (void)st.ex.take_value_buffer(it);
    return;
  }
  // Borrowed memory (weights, the caller's inputs) is not ours to release.
  if (it->second.form() == ep::DeviceBuffer::Form::Borrowed) return;
  ep::DeviceBuffer buffer = st.ex.take_value_buffer(it);
  if (buffer.form() == ep::DeviceBuffer::Form::Raw) (void)st.provider()->deallocate(std::move(buffer));
}

void finish_view(RunState& st, ir::ValueId view, ir::ValueId source) {
  if (st.ex.spare_views.size() < RunState::kSpareViews) {
    if (auto entry = st.views.extract(view)) st.ex.spare_views.push_back(std::move(entry));
  } else {
    st.views.erase(view);
  }
  st.view_sources.remove(source);
  // The view's own buffer (sized before the loop) was never written.
  release_buffer(st, view);
  if (st.awaiting_views.contains(source) && !st.view_sources.is_source(source)) {
    st.awaiting_views.erase(source);
    release_buffer(st, source);
  }
}

}  // namespace

std::optional<std::vector<double>> probe_float_values(const RunState& st, ir::ValueId value,
                                                      std::span<const uint64_t> shape, ir::DataType dtype) {
  uint64_t width = 0;
  switch (dtype) {
    case ir::DataType::Float32: width = 4; break;
    case ir::DataType::Float64: width = 8; break;
    default: return std::nullopt;
  }
  if (shape.size() > 1 || (shape.size() == 1 && shape[0] > kProbeElements)) return std::nullopt;
  auto length = backing_length(st, value);
  if (!length || *length > kProbeElements * width) return std::nullopt;
  auto bytes = materialize_value(st, value, shape, dtype);
  if (!bytes) return std::nullopt;
  return host_values_as_f64(*bytes, dtype);
}

SessionResult<std::vector<uint8_t>> materialize_value(const RunState& st, ir::ValueId id,
                                                      std::span<const uint64_t> dims, ir::DataType dtype) {
  auto read_all = [&](const ep::DeviceBuffer& buffer, std::vector<uint8_t>& out) -> SessionResult<std::span<const uint8_t>> {
    if (ep::is_host_addressable(buffer.device()))
      return std::span<const uint8_t>(static_cast<const uint8_t*>(buffer.ptr()), buffer.len());
    out.resize(buffer.len());
    if (auto r = st.provider()->download(buffer, out, buffer.len()); !r) return fail(r.error());
    return std::span<const uint8_t>(out);
  };
  std::vector<uint8_t> downloaded;
  if (auto v = st.views.find(id); v != st.views.end()) {
    const ViewAlias& view = v->second;
    const ep::DeviceBuffer* buffer = storage_of(st, view.source);
    if (buffer == nullptr)
      return fail_internal(
          fmt::format("view value#{} aliases missing source buffer value#{}", id.index, view.source.index));
    auto width = whole_byte_width(dtype);
    if (!width) return fail_internal(fmt::format("cannot materialize sub-byte view value#{}", id.index));
    auto bytes = read_all(*buffer, downloaded);
    if (!bytes) return tl::unexpected(bytes.error());
    if (auto r = check_view_geometry(view.shape, view.strides, view.byte_offset, dtype, bytes->size()); !r)
      return fail(from_run_error(r.error()));
    return materialize_strided(*bytes, view.shape, view.strides, view.byte_offset, *width);
  }
  const ep::DeviceBuffer* buffer = storage_of(st, id);
  if (buffer == nullptr) return fail_internal(fmt::format("{} not produced", st.ex.value_label(id)));
  auto count = calls::byte_count(dtype, dims, st.ex.value_label(id));
  if (!count) return tl::unexpected(count.error());
  if (buffer->len() < *count)
    return fail_internal(fmt::format("{} holds {} bytes, its shape {} needs {}", st.ex.value_label(id), buffer->len(),
                                     ir::debug_extents(dims), *count));
  auto bytes = read_all(*buffer, downloaded);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::vector<uint8_t>(bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(*count));
}

SessionResult<Tensor> materialize_host_tensor(const RunState& st, ir::ValueId id, std::span<const uint64_t> dims,
                                              ir::DataType dtype) {
  return materialize_host_tensor_in(st, id, dims, dtype, session_host_provider());
}

SessionResult<Tensor> materialize_host_tensor_in(const RunState& st, ir::ValueId id, std::span<const uint64_t> dims,
                                                 ir::DataType dtype, const ProviderHandle& provider) {
  if (auto v = st.views.find(id); v != st.views.end()) {
    const ViewAlias& view = v->second;
    const ep::DeviceBuffer* buffer = storage_of(st, view.source);
    const auto width = whole_byte_width(dtype);
    if (buffer != nullptr && width && ep::is_host_addressable(buffer->device())) {
      const Tensor::FillSource source{
          std::span<const uint8_t>(static_cast<const uint8_t*>(buffer->ptr()), buffer->len()), view.shape,
          view.strides, view.byte_offset, *width};
      auto tensor = Tensor::from_host_fill_in(provider, dtype, std::vector<uint64_t>(dims.begin(), dims.end()), source);
      if (!tensor) return fail(from_run_error(tensor.error()));
      return std::move(*tensor);
    }
  }
  auto bytes = materialize_value(st, id, dims, dtype);
  if (!bytes) return tl::unexpected(bytes.error());
  auto tensor = Tensor::from_raw_in(provider, dtype, std::vector<uint64_t>(dims.begin(), dims.end()), *bytes);
  if (!tensor) return fail(from_run_error(tensor.error()));
  return std::move(*tensor);
}

void constant_input_flags(const RunState& st, std::span<const std::optional<ir::ValueId>> inputs,
                          std::vector<uint8_t>& flags) {
  flags.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) flags[i] = inputs[i] && initializer_backed(st, *inputs[i]) ? 1 : 0;
}

SessionResult<void> initializer_preparation_inputs(const RunState& st,
                                                   std::span<const std::optional<ir::ValueId>> inputs,
                                                   std::span<const std::vector<uint64_t>> input_shapes,
                                                   std::vector<std::optional<ep::ConstantInput>>& out) {
  out.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto init = inputs[i] ? st.ex.graph.initializers.find(*inputs[i]) : st.ex.graph.initializers.end();
    if (init == st.ex.graph.initializers.end()) {
      out[i].reset();
      continue;
    }
    std::optional<std::span<const uint8_t>> bytes;
    ir::DataType dtype = ir::DataType::Undefined;
    if (const auto* in = init->second.as<ir::InitializerData::Inline>()) {
      bytes = std::span<const uint8_t>(in->tensor.data);
      dtype = in->tensor.dtype;
    } else {
      dtype = init->second.as<ir::InitializerData::External>()->dtype;
      if (st.ex.weights) bytes = st.ex.weights->tensor_bytes(init->second);
    }
    if (!bytes)
      return fail_internal(fmt::format("initializer value {} could not be resolved for kernel preparation",
                                       st.ex.value_label(*inputs[i])));
    if (i >= input_shapes.size())
      return fail_internal(fmt::format("kernel preparation has no shape for initializer input {}", i));
    const WeightIdentityPair identity = st.ex.weight_identity(*inputs[i]);
    // An entry kept from an earlier creation keeps its extents' storage.
    std::vector<uint64_t> shape = out[i] ? std::move(out[i]->shape) : std::vector<uint64_t>{};
    shape.assign(input_shapes[i].begin(), input_shapes[i].end());
    out[i] = ep::ConstantInput{*bytes, std::move(shape), dtype, identity.owner, identity.key};
  }
  return {};
}

bool node_free_of_listed_symbols(const ir::Graph& graph, const ir::Node& node,
                                 const std::unordered_set<ir::SymbolId>& symbols) {
  if (node.outputs.empty()) return false;
  if (symbols.empty()) return true;
  auto clear = [&](ir::ValueId id) {
    const ir::Value* v = graph.try_value(id);
    if (v == nullptr) return true;
    for (const ir::Dim& d : v->shape)
      if (auto s = d.symbol(); s && symbols.contains(*s)) return false;
    return true;
  };
  for (ir::ValueId out : node.outputs)
    if (!clear(out)) return false;
  for (const auto& in : node.inputs)
    if (in && !clear(*in)) return false;
  return true;
}

namespace {

// The storage extents of an output bound to memory larger than its logical
// shape, or null.
const std::vector<uint64_t>* capacity_binding(const RunState& st, ir::ValueId id) {
  auto b = st.bindings.outputs.find(id);
  return b == st.bindings.outputs.end() || !b->second.capacity ? nullptr : &b->second.shape;
}

bool equal_except(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, size_t axis) {
  if (a.size() != b.size()) return false;
  for (size_t d = 0; d < a.size(); ++d)
    if (d != axis && a[d] != b[d]) return false;
  return true;
}

// A KV-cache append: its first input is a graph input, its first output a
// graph output.
bool is_state_concat(const ir::Graph& graph, const ir::Node& node) {
  const bool op = (node.domain.empty() && node.op_type == "Concat") ||
                  (node.domain == "pkg.velk" && node.op_type == "KvCacheCapacityAppend");
  if (!op || node.inputs.empty() || !node.inputs[0] || node.outputs.empty()) return false;
  const ir::Value* in = graph.try_value(*node.inputs[0]);
  const ir::Value* out = graph.try_value(node.outputs[0]);
  return in != nullptr && out != nullptr && in->is_graph_input && out->is_graph_output;
}

}  // namespace

void adapt_capacity_bound_outputs(RunState& st, const PlanStep& step, const ir::Node& node) {
  if (node.domain.empty() && node.op_type == "Attention") {
    // State inputs updated in place may be read at the full capacity.
    const bool in_place = in_place_state_input(node, 4) && in_place_state_input(node, 5);
    for (size_t i = 0; i < step.outputs.size(); ++i) {
      const std::vector<uint64_t>* bound = capacity_binding(st, step.outputs[i]);
      std::vector<uint64_t>& shape = st.output_shapes[i];
      if (bound == nullptr || !equal_except(*bound, shape, 2)) continue;
      if (!in_place && !(shape.size() >= 3 && (*bound)[2] >= shape[2])) continue;
      shape = *bound;
    }
    return;
  }
  if (!is_state_concat(st.ex.graph, node)) return;
  const ir::AttributeValue* attr = node.attribute("axis");
  const auto* axis_int = attr != nullptr ? attr->as<ir::AttributeValue::Int>() : nullptr;
  if (axis_int == nullptr) return;
  const int64_t* axis_value = &axis_int->value;
  const int64_t rank = static_cast<int64_t>(st.output_shapes[0].size());
  const int64_t axis = *axis_value < 0 ? *axis_value + rank : *axis_value;
  if (axis < 0 || axis >= rank) return;
  const std::vector<uint64_t>* bound = capacity_binding(st, step.outputs[0]);
  const std::vector<uint64_t>& shape = st.output_shapes[0];
  if (bound == nullptr || !equal_except(*bound, shape, static_cast<size_t>(axis)) ||
      shape[static_cast<size_t>(axis)] > (*bound)[static_cast<size_t>(axis)])
    return;
  st.shapes[step.outputs[0]] = *bound;
}

SessionResult<void> resolve_runtime_output_shapes(RunState& st, const PlanStep& step) {
  const ir::Node& node = st.ex.graph.node(step.node);
  st.lists.shapes_evaluated = false;
  st.lists.shape_values_read = false;
  st.input_shapes.resize(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    st.input_shapes[i].clear();
    if (!step.inputs[i]) continue;
    const std::vector<uint64_t>* dims = st.shapes.get(*step.inputs[i]);
    if (dims == nullptr) throw support::InternalError(kNoEntryForKey);
    st.input_shapes[i] = *dims;
  }

  auto broadcast = broadcast_shape_of_arity(step.broadcast_arity, st.input_shapes, st.broadcast_shape);
  if (!broadcast)
    return fail(SessionError::RuntimeBroadcastIncompatible{node_label(node, step.node), domain_label(node.domain),
                                                           node.op_type, st.input_shapes});
  st.output_shapes.resize(step.outputs.size());
  if (*broadcast) {
    if (step.outputs.size() != 1)
      return fail(SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), 1});
    put_table_dims(st.shapes, step.outputs[0], st.broadcast_shape, &st.ex.spare_entries);
    st.output_shapes[0].assign(st.broadcast_shape.begin(), st.broadcast_shape.end());
  } else {
    // Each output looked up once: the shapes the table holds are taken as
    // they are found.
    bool missing = false;
    for (size_t i = 0; i < step.outputs.size(); ++i) {
      const std::vector<uint64_t>* dims = st.shapes.get(step.outputs[i]);
      if (dims == nullptr) {
        missing = true;
        break;
      }
      st.output_shapes[i] = *dims;
    }
    if (missing) {
      st.lists.shapes_evaluated = true;
      RuntimeShapes own;
      auto found = shapes_at_run(st, step, node, own);
      if (found && found->shapes) {
        if (found->shapes->size() != step.outputs.size())
          return fail(
              SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), found->shapes->size()});
        for (size_t i = 0; i < step.outputs.size(); ++i) {
          put_table_dims(st.shapes, step.outputs[i], (*found->shapes)[i], &st.ex.spare_entries);
          st.output_shapes[i] = (*found->shapes)[i];
        }
      } else {
        // A handler's refusal of the inputs says why; shapes that merely do
        // not settle keep the plain text.
        std::string reason = found ? std::string() : std::move(found.error());
        for (ir::ValueId id : step.outputs)
          if (!st.shapes.contains(id))
            return fail(SessionError::UnresolvedShape{st.ex.value_label(id), node.op_type, std::move(reason)});
        for (size_t i = 0; i < step.outputs.size(); ++i) st.output_shapes[i] = st.shapes.at(step.outputs[i]);
      }
    }
  }
  if (!step.outputs.empty() && !st.bindings.outputs.empty()) adapt_capacity_bound_outputs(st, step, node);
  return {};
}

std::optional<size_t> find_in_place_input(const RunState& st, const PlanStep& step, const ep::Kernel& kernel,
                                          std::span<const ArgSlot> slots) {
  if (step.outputs.size() != 1 || st.output_shapes.size() != 1) return std::nullopt;
  // Buffers kept from run to run are already where each value needs them:
  // handing one to the output would make the input allocate anew each run.
  if (!st.ex.releases_buffers()) return std::nullopt;
  for (size_t i = 0; i < slots.size() && i < step.inputs.size(); ++i) {
    if (i >= step.in_place_candidates.size() || !step.in_place_candidates[i] || !step.inputs[i]) continue;
    if (!kernel.can_compute_in_place(i)) continue;
    const ir::ValueId v = *step.inputs[i];
    // The bytes of a value that views still read, that the caller bound or
    // that must survive the run are never overwritten. (A candidate is never
    // a graph output or an initializer: a replayable run, whose graph is as
    // planned and binds nothing, does not ask again.)
    if (st.views.contains(v) || st.protected_values.contains(v) || st.shared_handles.contains(v) ||
        st.view_sources.is_source(v) || st.awaiting_views.contains(v))
      continue;
    if (!st.as_planned() &&
        (st.bindings.inputs.contains(v) || st.bindings.outputs.contains(v) || is_graph_output(st.ex.graph, v) ||
         st.is_protected(v) || st.ex.graph.initializers.contains(v)))
      continue;
    auto it = st.ex.value_buffers.find(v);
    if (it == st.ex.value_buffers.end() || it->second.form() == ep::DeviceBuffer::Form::Borrowed) continue;
    const ArgSlot& slot = slots[i];
    if (slot.dtype != step.output_dtypes[0] || slot.dims != st.output_shapes[0] || slot.byte_offset != 0 ||
        !ep::is_contiguous_layout(slot.dims, slot.strides))
      continue;
    return i;
  }
  return std::nullopt;
}

void release_dead_buffers(RunState& st, size_t index) {
  if (!st.ex.releases_buffers()) return;
  for (ir::ValueId v : st.ex.plan[index].releases) {
    // The plan releases no graph output, graph input or initializer: a
    // replayable run, whose graph is as planned and binds nothing, does not
    // ask again.
    // (Empty tables are common on this per-node road: skipped unhashed.)
    if ((!st.protected_values.empty() && st.protected_values.contains(v)) ||
        (!st.shared_handles.empty() && st.shared_handles.contains(v)))
      continue;
    if (!st.as_planned() && (st.bindings.inputs.contains(v) || st.bindings.outputs.contains(v) ||
                             st.is_protected(v) || is_graph_output(st.ex.graph, v)))
      continue;
    if (auto view = st.views.empty() ? st.views.end() : st.views.find(v); view != st.views.end()) {
      finish_view(st, v, view->second.source);
    } else if (st.view_sources.is_source(v)) {
      // Later nodes still read these bytes through a view.
      st.awaiting_views.insert(v);
    } else {
      release_buffer(st, v);
    }
  }
}

namespace {

constexpr uint64_t kConcatAlignment = 64;

// Binds `out`, when it is a run of a Concat's buffer, to that run,
// allocating the buffer first if nothing has bound a run of it yet.
SessionResult<void> bind_concat_slice(RunState& st, ir::ValueId out) {
  SessionExecutor& ex = st.ex;
  auto slice = ex.concat_slices.find(out);
  if (slice == ex.concat_slices.end()) return {};
  const ir::ValueId root = slice->second.root;
  auto held = ex.value_buffers.find(root);
  if (held == ex.value_buffers.end()) {
    auto dims = ex.static_shapes.find(root);
    auto dtype = ex.value_dtypes.find(root);
    if (dims == ex.static_shapes.end() || dtype == ex.value_dtypes.end())
      throw support::InternalError("a Concat buffer has a static shape and type");
    auto bytes = value_byte_count(dtype->second, dims->second, ex.value_label(root));
    if (!bytes) return tl::unexpected(bytes.error());
    auto buffer = st.provider()->allocate(std::max<uint64_t>(*bytes, 1), kConcatAlignment);
    if (!buffer) return fail(buffer.error());
    ex.put_value_buffer(root, std::move(*buffer));
    ex.put_sized_shape(root, dims->second);
    held = ex.value_buffers.find(root);
  }
  auto* base = static_cast<uint8_t*>(held->second.ptr()) + slice->second.byte_offset;
  auto run = ep::DeviceBuffer::from_borrowed_parts(base, held->second.device(), slice->second.byte_len, 0);
  if (auto it = ex.value_buffers.find(out); it != ex.value_buffers.end()) (void)ex.take_value_buffer(it);
  ex.put_value_buffer(out, std::move(run));
  return {};
}

// A kernel that sizes its own outputs from the data runs once on the host,
// and its results are stored as they come. An output the model left unnamed
// is not requested and is stored empty: nothing reads it.
SessionResult<void> run_kernel_sized(RunState& st, const PlanStep& step, const ep::Kernel& kernel,
                                     std::span<const ep::TensorView> inputs, SessionError unresolved) {
  const size_t n = step.outputs.size();
  const auto requested = std::make_unique<bool[]>(n);
  for (size_t i = 0; i < n; ++i) {
    const ir::Value* v = st.ex.graph.try_value(step.outputs[i]);
    requested[i] = v != nullptr && v->name && !v->name->empty();
  }
  auto produced = kernel.execute_kernel_sized(inputs, std::span<const bool>(requested.get(), n));
  if (!produced) return fail(from_run_error(RunError(std::move(produced.error()))));
  if (produced->size() < n) return fail(std::move(unresolved));
  for (size_t i = 0; i < n; ++i) {
    std::optional<ep::KernelSizedOutput>& out = (*produced)[i];
    if (!out) {
      if (requested[i]) return fail(std::move(unresolved));
      if (auto r = store_output_bytes(st, step.outputs[i], step.output_dtypes[i], {0}, {}); !r) return r;
      continue;
    }
    if (auto r = store_output_bytes(st, step.outputs[i], out->dtype, out->shape, out->data); !r) return r;
  }
  return {};
}

// A kernel created since the last finalisation began a new readiness epoch.
bool artifacts_final(const SessionExecutor& ex) {
  return ex.artifact_outcome.epoch >= ex.readiness_epoch && ex.artifact_outcome.complete();
}

SessionResult<void> finalize_artifacts(SessionExecutor& ex) {
  if (artifacts_final(ex)) return {};
  begin_readiness_epoch(ex.artifact_outcome, ex.readiness_epoch);
  return finalize_provider_artifacts(ex.artifact_outcome, *ex.provider, ex.artifact_requirement, ex.graph,
                                     ex.plan.size(), ex.kernel_cache.size());
}

// A failed kernel leaves its outputs without buffers, as the full road's
// pending outputs do.
void drop_output_buffers(RunState& st, std::span<const ir::ValueId> outputs) {
  for (ir::ValueId id : outputs) {
    auto it = st.ex.value_buffers.find(id);
    if (it == st.ex.value_buffers.end()) continue;
    ep::DeviceBuffer buffer = std::move(it->second);
    st.ex.value_buffers.erase(it);
    try {
      (void)st.provider()->deallocate(std::move(buffer));
    } catch (...) {
    }
  }
}

// A header word of a record's packed check: the value index << 32, bit 31
// for an output, the slot (input slot or output position) in bits 16-30
// and the rank in bits 0-15.
constexpr uint64_t kCheckOutput = uint64_t{1} << 31;
constexpr uint64_t kCheckRank = 0xffff;
constexpr uint64_t kCheckSlots = uint64_t{1} << 15;

size_t check_rank(uint64_t header) { return static_cast<size_t>(header & kCheckRank); }
size_t check_slot(uint64_t header) { return static_cast<size_t>((header >> 16) & (kCheckSlots - 1)); }
ir::ValueId check_value(uint64_t header) { return ir::ValueId{static_cast<uint32_t>(header >> 32)}; }

// The value ids of a step, read from its record's packed check when it has
// one (the plan step's own lists are cold after a matmul), else from the step.
struct StepIds {
  const PlanStep& step;
  const uint64_t* begin = nullptr;
  const uint64_t* end = nullptr;

  StepIds(const PlanStep& s, const SessionExecutor::StepReplay& rec) : step(s) {
    if (rec.check_words == 0) return;
    begin = rec.check.data();
    end = begin + rec.check_words;
  }
  bool packed() const { return begin != nullptr; }
  // Calls f(slot, value) for each present input, in slot order, until f
  // answers false; false then.
  template <class F>
  bool each_input(const F& f) const {
    if (!packed()) {
      for (size_t i = 0; i < step.inputs.size(); ++i)
        if (step.inputs[i] && !f(i, *step.inputs[i])) return false;
      return true;
    }
    for (const uint64_t* w = begin; w != end && (*w & kCheckOutput) == 0; w += 1 + check_rank(*w))
      if (!f(check_slot(*w), check_value(*w))) return false;
    return true;
  }
  ir::ValueId input(size_t slot) const {
    if (packed())
      for (const uint64_t* w = begin; w != end && (*w & kCheckOutput) == 0; w += 1 + check_rank(*w))
        if (check_slot(*w) == slot) return check_value(*w);
    return *step.inputs[slot];
  }
  ir::ValueId output(size_t k) const {
    if (packed())
      for (const uint64_t* w = begin; w != end; w += 1 + check_rank(*w))
        if ((*w & kCheckOutput) != 0 && check_slot(*w) == k) return check_value(*w);
    return step.outputs[k];
  }
};

// Binds input slot `i` of a direct record to the value `id`: its own
// buffer, or the buffer and offset of the view it is, when the kernel reads
// that slot strided itself (the full road would copy it first otherwise).
// The record is prepared (`preparing`) with the slots that are views then
// and their strides; a later run binds a slot only as it was prepared, so
// that what the kernel's queries answered still holds. False otherwise: the
// full road then binds it.
bool bind_direct_input(const RunState& st, const ep::Kernel& kernel, size_t i, ir::ValueId id,
                       SessionExecutor::StepReplay& rec, bool preparing) {
  const SessionExecutor& ex = st.ex;
  ep::TensorView& view = rec.inputs[i];
  const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
  // A weight that still borrows its file's mapping (every weight of a model
  // with external data: a norm's scale, a constant the exporter kept apart)
  // is bound with its window, as prepared, while its buffer stays where it
  // was. Called before `view.data` takes the run's buffer.
  auto window = [&](ir::ValueId source, const ep::DeviceBuffer& buffer) {
    const bool mapped = !ex.mapped_initializers.empty() && ex.mapped_initializers.contains(source);
    if (mapped && bit == 0) return false;
    if (!preparing) return mapped == ((rec.mapped_inputs & bit) != 0) && (!mapped || view.data == buffer.ptr());
    view.mapped.reset();
    if (!mapped) return true;
    view.mapped = mapped_window_of(st, source, buffer.ptr());
    if (!view.mapped) return false;
    rec.mapped_inputs |= bit;
    return true;
  };
  if (auto v = st.views.empty() ? st.views.end() : st.views.find(id); v != st.views.end()) {
    const ViewAlias& alias = v->second;
    if (bit == 0 || !kernel.accepts_strided_input(i) || !support::same_elements(alias.shape, view.shape) ||
        alias.strides.size() != view.shape.size())
      return false;
    if (!preparing && ((rec.strided_inputs & bit) == 0 || !support::same_elements(alias.strides, view.strides)))
      return false;
    const ep::DeviceBuffer* source = storage_of(st, alias.source);
    if (source == nullptr || !window(alias.source, *source)) return false;
    view.data = source->ptr();
    view.data_len = source->len();
    view.device = source->device();
    view.byte_offset = alias.byte_offset;
    if (preparing) {
      view.strides.assign(alias.strides.begin(), alias.strides.end());
      rec.strided_inputs |= bit;
    }
    return true;
  }
  const ep::DeviceBuffer* own = ex.value_buffers.get(id);
  if (own == nullptr || !window(id, *own)) return false;
  if (preparing) {
    fill_contiguous_strides(view.shape, view.strides);
    view.byte_offset = 0;
  } else if ((rec.strided_inputs & bit) != 0) {
    return false;
  }
  view.data = own->ptr();
  view.data_len = own->len();
  view.device = own->device();
  return true;
}

// A step recorded as a plain kernel call (`StepReplay::direct`): the
// buffers are bound into the recorded views and the kernel runs. False,
// before any value changed, when an input is no longer a buffer or a view
// it can read: the full road then binds it.
SessionResult<bool> exec_direct(RunState& st, const PlanStep& step, SessionExecutor::StepReplay& rec) {
  SessionExecutor& ex = st.ex;
  if (!st.shared_handles.empty()) return false;
  const StepIds ids(step, rec);
  const ep::Kernel& kernel = *rec.kernel;
  if (!ids.each_input([&](size_t i, ir::ValueId id) { return bind_direct_input(st, kernel, i, id, rec, false); }))
    return false;
  // (A packed record holds every output: their count is the record's.)
  const size_t output_count = rec.output_shapes.size();
  if (!artifacts_final(ex))
    if (auto r = finalize_artifacts(ex); !r) return tl::unexpected(std::move(r.error()));

  std::optional<size_t> in_place;
  for (size_t i : rec.in_place_slots) {
    const ir::ValueId v = ids.input(i);
    // (A view input's bytes are its source's.)
    if ((i < 64 && (rec.strided_inputs >> i & 1) != 0) ||
        (!st.protected_values.empty() && st.protected_values.contains(v)) || st.view_sources.is_source(v) ||
        (!st.awaiting_views.empty() && st.awaiting_views.contains(v)))
      continue;
    const ep::DeviceBuffer* buffer = ex.value_buffers.get(v);
    if (buffer == nullptr || buffer->form() == ep::DeviceBuffer::Form::Borrowed) continue;
    in_place = i;
    break;
  }
  if (in_place) {
    const ir::ValueId input = ids.input(*in_place), output = ids.output(0);
    if (!ex.value_buffers.contains(output) && (st.views.empty() || !st.views.contains(output)) &&
        !st.view_sources.is_source(output)) {
      // The output has nothing to give up: the input's buffer and its sized
      // extents change hands as they are (the checks of the general binding
      // are settled by the record and the slot test above).
      (void)ex.value_buffers.rekey(input, output);
      auto sized = ex.sized_shapes.find(input);
      if (sized != ex.sized_shapes.end() && !ex.sized_shapes.contains(output)) {
        auto entry = ex.sized_shapes.extract(sized);
        entry.key() = output;
        if (!support::same_elements(entry.mapped(), rec.output_shapes[0]))
          entry.mapped().assign(rec.output_shapes[0].begin(), rec.output_shapes[0].end());
        ex.sized_shapes.insert(std::move(entry));
      } else {
        drop_table_dims(ex.sized_shapes, input, &ex.spare_entries);
        put_table_dims(ex.sized_shapes, output, rec.output_shapes[0], &ex.spare_entries);
      }
    } else {
      DispatchContext ctx = st.dispatch_context();
      if (auto r = bind_in_place_output(ctx, input, output, rec.output_shapes[0]); !r)
        return fail(from_run_error(r.error()));
    }
  } else {
    // Buffers of the right size that nothing reads through a view are
    // overwritten as they are; anything else goes the full way.
    bool kept = true;
    for (size_t k = 0; kept && k < output_count; ++k) {
      const ir::ValueId id = ids.output(k);
      const ep::DeviceBuffer* held = ex.value_buffers.get(id);
      kept = held != nullptr && held->len() == rec.output_bytes[k] && (st.views.empty() || !st.views.contains(id)) &&
             !st.view_sources.is_source(id);
    }
    if (!kept) {
      DispatchContext ctx = st.dispatch_context();
      if (auto r = allocate_kernel_outputs(ctx, step.outputs, rec.output_shapes, step.output_dtypes); !r)
        return fail(from_run_error(r.error()));
    }
  }
  for (size_t k = 0; k < output_count; ++k) {
    const ir::ValueId id = ids.output(k);
    const ep::DeviceBuffer* held = ex.value_buffers.get(id);
    if (held == nullptr) {
      drop_output_buffers(st, step.outputs);
      return fail_internal(fmt::format("missing buffer for output value#{}", id.index));
    }
    ep::TensorViewMut& view = rec.outputs[k];
    if (held->len() < rec.output_bytes[k]) {
      if (auto ok = check_view_geometry(view.shape, view.strides, 0, view.dtype, held->len()); !ok) {
        drop_output_buffers(st, step.outputs);
        return fail(from_run_error(ok.error()));
      }
    }
    view.data = held->ptr();
    view.data_len = held->len();
    view.device = held->device();
  }
  auto result = rec.kernel->execute_with_workspace(rec.inputs, rec.outputs, std::nullopt);
  if (!result) {
    drop_output_buffers(st, step.outputs);
    return fail(from_run_error(
        node_failure(ex.graph, ex.graph.node(step.node), step.inputs, step.outputs, rec.inputs, rec.outputs,
                     std::move(result.error()), true)));
  }
  return true;
}

// Plain values of up to this many bytes that a view step reads are compared
// by value before its recorded views are taken again: they may be its index
// operands (a Slice's starts and ends).
constexpr uint64_t kViewOperandBytes = 256;

using ViewInput = SessionExecutor::StepReplay::ViewInput;

// What an input slot of a view step reads: a view of another value, or
// storage of its own (the caller's, for a bound input). None when the value
// has neither, or lies in a mapped window.
struct SlotSource {
  const ViewAlias* alias = nullptr;
  const ep::DeviceBuffer* buffer = nullptr;
};
std::optional<SlotSource> slot_source(const RunState& st, ir::ValueId id) {
  const SessionExecutor& ex = st.ex;
  const ExternalBinding* bound = nullptr;
  if (auto b = st.bindings.inputs.empty() ? st.bindings.inputs.end() : st.bindings.inputs.find(id);
      b != st.bindings.inputs.end())
    bound = &b->second;
  if (bound != nullptr) {
    if (bound->buffer == nullptr) return std::nullopt;
    return SlotSource{nullptr, bound->buffer};
  }
  if (auto v = st.views.empty() ? st.views.end() : st.views.find(id); v != st.views.end()) {
    if (!ex.mapped_initializers.empty() && ex.mapped_initializers.contains(v->second.source)) return std::nullopt;
    return SlotSource{&v->second, nullptr};
  }
  if (!ex.mapped_initializers.empty() && ex.mapped_initializers.contains(id)) return std::nullopt;
  const ep::DeviceBuffer* own = ex.value_buffers.get(id);
  if (own == nullptr) return std::nullopt;
  return SlotSource{nullptr, own};
}

// The bytes of a small value on the host (a view's when it is dense), or
// none.
std::optional<std::span<const uint8_t>> small_value_bytes(const RunState& st, const SlotSource& source,
                                                          ir::DataType dtype, std::span<const uint64_t> shape) {
  const ep::DeviceBuffer* buffer = source.buffer;
  uint64_t offset = 0;
  if (const ViewAlias* alias = source.alias) {
    if (!ep::is_contiguous_layout(alias->shape, alias->strides)) return std::nullopt;
    buffer = storage_of(st, alias->source);
    offset = alias->byte_offset;
  }
  if (buffer == nullptr || !ep::is_host_addressable(buffer->device())) return std::nullopt;
  const auto count = ir::checked_tensor_bytes(dtype, shape);
  if (!count || *count > kViewOperandBytes || offset > buffer->len() || buffer->len() - offset < *count)
    return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(buffer->ptr()) + offset, static_cast<size_t>(*count));
}

// Keeps the views a replayed step's kernel just gave, with what they were
// made from: the layout of each value read through a view, and the bytes of
// every input the views do not come from, which must be small (else nothing
// is kept).
void record_views(const RunState& st, const PlanStep& step, SessionExecutor::StepReplay& rec,
                  std::span<const ep::OutputViewDesc> views) {
  rec.views_known = false;
  if (!st.shared_handles.empty() || rec.input_shapes.size() != step.inputs.size()) return;
  rec.view_inputs.resize(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    ViewInput& in = rec.view_inputs[i];
    in.has_bytes = false;
    if (!step.inputs[i]) {
      in.kind = ViewInput::Kind::Absent;
      continue;
    }
    const bool viewed =
        std::any_of(views.begin(), views.end(), [&](const ep::OutputViewDesc& d) { return d.input_index == i; });
    const auto source = slot_source(st, *step.inputs[i]);
    if (!source) return;
    if (const ViewAlias* alias = source->alias) {
      if (!support::same_elements(alias->shape, rec.input_shapes[i])) return;
      in.kind = ViewInput::Kind::View;
      in.strides.assign(alias->strides.begin(), alias->strides.end());
      in.byte_offset = alias->byte_offset;
    } else {
      in.kind = ViewInput::Kind::Plain;
    }
    // (The values a view shows never shape it.)
    if (viewed) continue;
    auto bytes = small_value_bytes(st, *source, step.input_dtypes[i], rec.input_shapes[i]);
    if (!bytes) return;
    in.has_bytes = true;
    in.bytes.assign(bytes->begin(), bytes->end());
  }
  rec.views.assign(views.begin(), views.end());
  rec.views_known = true;
}

// Whether the step reads what its recorded views were made from.
bool recorded_views_hold(const RunState& st, const PlanStep& step, const SessionExecutor::StepReplay& rec) {
  if (!st.shared_handles.empty() || !st.bindings.outputs.empty() || rec.view_inputs.size() != step.inputs.size())
    return false;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    const ViewInput& in = rec.view_inputs[i];
    if (!step.inputs[i]) {
      if (in.kind != ViewInput::Kind::Absent) return false;
      continue;
    }
    const auto source = slot_source(st, *step.inputs[i]);
    if (!source) return false;
    if (const ViewAlias* alias = source->alias) {
      if (in.kind != ViewInput::Kind::View || alias->byte_offset != in.byte_offset ||
          !support::same_elements(alias->strides, in.strides) ||
          !support::same_elements(alias->shape, rec.input_shapes[i]))
        return false;
    } else if (in.kind != ViewInput::Kind::Plain) {
      return false;
    }
    if (!in.has_bytes) continue;
    const auto bytes = small_value_bytes(st, *source, step.input_dtypes[i], rec.input_shapes[i]);
    if (!bytes || bytes->size() != in.bytes.size() || std::memcmp(bytes->data(), in.bytes.data(), bytes->size()) != 0)
      return false;
  }
  return true;
}

// Makes the direct record of a step on its first replay, before it runs:
// every input a plain buffer of its own value or a view the kernel reads
// strided (no sub-byte type, no override; a weight's mapped window is bound
// with it), and a kernel that computes (no view outputs, no workspace) into
// outputs that are not runs of a Concat's buffer. The
// record is made once; a step that does not qualify keeps the full road.
// Errors of the kernel's queries are left to the full road, which asks them
// again and reports them.
void prepare_direct(RunState& st, size_t index, const PlanStep& step, SessionExecutor::StepReplay& rec) {
  SessionExecutor& ex = st.ex;
  rec.direct_tried = true;
  if (!st.shared_handles.empty()) return;
  // A record the build made has its geometry already.
  if (!rec.direct_geometry && !fill_direct_geometry(ex, index, rec)) return;
  const ep::Kernel& kernel = *rec.kernel;
  rec.strided_inputs = 0;
  rec.mapped_inputs = 0;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (kernel.immutable_input_override(i)) return;
    if (step.inputs[i] && !bind_direct_input(st, kernel, i, *step.inputs[i], rec, true)) return;
  }
  auto views = kernel.view_outputs(rec.inputs, rec.output_shapes);
  if (!views || *views) return;
  std::vector<ep::InputDescription>& descriptions = st.input_descriptions;
  if (descriptions.size() < rec.inputs.size()) descriptions.resize(rec.inputs.size());
  for (size_t i = 0; i < rec.inputs.size(); ++i) {
    descriptions[i].shape.assign(rec.inputs[i].shape.begin(), rec.inputs[i].shape.end());
    descriptions[i].dtype = rec.inputs[i].dtype;
    descriptions[i].has_data = rec.inputs[i].data != nullptr;
  }
  auto request = kernel.workspace_requirement(
      rec.inputs, std::span<const ep::InputDescription>(descriptions.data(), rec.inputs.size()));
  if (!request || request->bytes != 0) return;
  rec.in_place_slots.clear();
  if (ex.switches.compute_in_place && step.outputs.size() == 1 && ex.releases_buffers()) {
    for (size_t i = 0; i < step.inputs.size(); ++i) {
      if (i >= step.in_place_candidates.size() || !step.in_place_candidates[i] || !step.inputs[i]) continue;
      if (!kernel.can_compute_in_place(i)) continue;
      if (step.input_dtypes[i] == step.output_dtypes[0] && rec.input_shapes[i] == rec.output_shapes[0])
        rec.in_place_slots.push_back(i);
    }
  }
  rec.direct = true;
}

// Packs the record's value ids and extents into its check words; a step
// that does not fit keeps `check_words` 0.
void pack_record_check(const PlanStep& step, SessionExecutor::StepReplay& rec) {
  rec.check_words = 0;
  rec.check_node = step.node.index;
  size_t n = 0;
  auto put = [&](ir::ValueId id, const std::vector<uint64_t>& dims, uint64_t flag, size_t slot) {
    if (n + 1 + dims.size() > rec.check.size() || dims.size() > kCheckRank || slot >= kCheckSlots) return false;
    rec.check[n++] = (uint64_t{id.index} << 32) | flag | (uint64_t{slot} << 16) | dims.size();
    for (uint64_t d : dims) rec.check[n++] = d;
    return true;
  };
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (step.inputs[i] && !put(*step.inputs[i], rec.input_shapes[i], 0, i)) return;
  for (size_t k = 0; k < step.outputs.size(); ++k)
    if (!put(step.outputs[k], rec.output_shapes[k], kCheckOutput, k)) return;
  rec.check_words = static_cast<uint32_t>(n);
}

bool symbolic_record_checks(RunState& st, const PlanStep& step, const SessionExecutor::StepReplay& rec);
bool reads_stable_values(const RunState& st, const PlanStep& step, const SessionExecutor::StepReplay& rec);

// A step recorded by an earlier run of a graph with symbols runs from its
// record while the check below holds; a record whose values keep their
// extents in the run's table regime, checked in that regime while its node
// kept its kernels, holds unread.
bool symbolic_record_holds(RunState& st, size_t index, const PlanStep& step, SessionExecutor::StepReplay& rec) {
  SessionExecutor& ex = st.ex;
  // (Other nodes' new kernels leave the record and its entry as they were.)
  const bool unread = rec.stable && ex.table_regime != 0 && rec.held_regime == ex.table_regime &&
                      rec.node_generation == ex.kernel_cache.node_generation(ir::NodeId{rec.check_node});
  if (!unread) {
    if (!symbolic_record_checks(st, step, rec)) return false;
    if (rec.held_regime != ex.table_regime || !rec.stable) rec.stable = reads_stable_values(st, step, rec);
    rec.held_regime = ex.table_regime;
    KernelCache::Variant* v = ex.recorded_variant(index);
    rec.used_variant = v != nullptr && (v == rec.variant || v->kernel == rec.kernel) ? v : nullptr;
  }
  // A use, as the full road's binding records one (the node's entries are
  // unchanged since the entry was found, so it stands).
  if (rec.used_variant != nullptr) ex.kernel_cache.touch(*rec.used_variant);
  return true;
}

// Whether `table` gives every present input of the step its recorded extents.
bool inputs_hold(const DimsTable& table, const PlanStep& step, const SessionExecutor::StepReplay& rec) {
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) continue;
    const std::vector<uint64_t>* dims = table.get(*step.inputs[i]);
    if (dims == nullptr || !support::same_elements(*dims, rec.input_shapes[i])) return false;
  }
  return true;
}

// Whether every value the record reads keeps its extents in this run's
// table regime, the record's as its check just found: an entry of the
// declared table with those extents, or a value this run's memo resolved
// and holds fixed.
bool reads_stable_values(const RunState& st, const PlanStep& step, const SessionExecutor::StepReplay& rec) {
  const SessionExecutor& ex = st.ex;
  if (ex.table_regime == 0) return false;
  if (ex.table_regime % 2 == 0) {
    if (!inputs_hold(ex.soft_shapes, step, rec)) return false;
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      const std::vector<uint64_t>* dims = ex.soft_shapes.get(step.outputs[k]);
      if (dims == nullptr || !support::same_elements(*dims, rec.output_shapes[k])) return false;
    }
    return true;
  }
  if (!ex.decode_memo) return false;
  const DecodePlanMemo& memo = *ex.decode_memo;
  auto fixed = [&](ir::ValueId id) { return memo.was_resolved(id) && !memo.is_dependent(id); };
  for (const std::optional<ir::ValueId>& in : step.inputs)
    if (in && !fixed(*in)) return false;
  return std::all_of(step.outputs.begin(), step.outputs.end(), fixed);
}

// Whether the step's node keeps the kernels it was recorded under and this
// run's shape table gives it the shapes it was recorded with. Outputs the
// table leaves open are those of a broadcasting step, whose shapes follow
// from its inputs: they are entered as the full road enters them.
bool symbolic_record_checks(RunState& st, const PlanStep& step, const SessionExecutor::StepReplay& rec) {
  SessionExecutor& ex = st.ex;
  bool open = false;
  if (rec.check_words != 0) {
    // The packed form: the plan step is not read unless an output is open.
    if (rec.node_generation != ex.kernel_cache.node_generation(ir::NodeId{rec.check_node})) return false;
    const uint64_t* w = rec.check.data();
    const uint64_t* const end = w + rec.check_words;
    while (w != end) {
      const uint64_t header = *w++;
      const size_t rank = check_rank(header);
      const std::vector<uint64_t>* dims = st.shapes.get(check_value(header));
      if (dims == nullptr) {
        if ((header & kCheckOutput) == 0 || !rec.broadcast_outputs) return false;
        open = true;
      } else if (!support::same_elements(std::span<const uint64_t>(w, rank), *dims)) {
        return false;
      }
      w += rank;
    }
  } else {
    if (rec.node_generation != ex.kernel_cache.node_generation(step.node)) return false;
    if (rec.input_shapes.size() != step.inputs.size() || rec.output_shapes.size() != step.outputs.size())
      return false;
    if (!inputs_hold(st.shapes, step, rec)) return false;
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      const std::vector<uint64_t>* dims = st.shapes.get(step.outputs[k]);
      if (dims == nullptr) {
        if (!rec.broadcast_outputs) return false;
        open = true;
      } else if (!support::same_elements(*dims, rec.output_shapes[k])) {
        return false;
      }
    }
  }
  if (open)
    for (size_t k = 0; k < step.outputs.size(); ++k)
      put_table_dims(st.shapes, step.outputs[k], rec.output_shapes[k], &ex.spare_entries);
  return true;
}

// A record of a step whose extents this run's table changed (a decode
// loop's steps that grow with the past) taken to the new extents and run
// directly, when nothing but the extents changed: a kernel that serves any
// extents, the same ranks, and every input a buffer of its own or a view it
// reads strided (whose strides follow the extents). The shapes are found as
// the full road finds them, and the kernel is the one it would keep; this
// spares it binding and looking them up again, node by node, at every
// step. False, with the record as it was, when any of that fails; false
// too when the direct road, prepared again at the new extents, refuses the
// step (the full road then records it afresh).
bool regrow_direct_record(RunState& st, size_t index, const PlanStep& step, SessionExecutor::StepReplay& rec) {
  SessionExecutor& ex = st.ex;
  if (!rec.ready || (!rec.direct && rec.direct_tried) || !st.shared_handles.empty() ||
      !rec.kernel || !rec.kernel->serves_any_extents() || rec.input_shapes.size() != step.inputs.size() ||
      rec.output_shapes.size() != step.outputs.size())
    return false;
  // This run's extents, as the full road finds them (and enters them in the
  // table); a failure there is the full road's to report.
  if (!ex.open_dtypes.empty() || !resolve_runtime_output_shapes(st, step)) return false;
  const std::vector<std::vector<uint64_t>>& ins = st.input_shapes;
  const std::vector<std::vector<uint64_t>>& outs = st.output_shapes;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) continue;
    const ir::ValueId id = *step.inputs[i];
    if (ins[i].size() != rec.input_shapes[i].size()) return false;
    // (Binding checks a view against the new extents; a buffer too short
    // for them is the full road's to report.)
    if (!st.views.empty() && st.views.contains(id)) continue;
    const ep::DeviceBuffer* held = ex.value_buffers.get(id);
    const auto need = ir::checked_tensor_bytes(step.input_dtypes[i], ins[i]);
    if (held == nullptr || !need || held->len() < *need) return false;
  }
  for (size_t k = 0; k < step.outputs.size(); ++k)
    if (outs[k].size() != rec.output_shapes[k].size()) return false;

  // Nothing refused: the record takes the new extents, and the direct road
  // is prepared again at them, with every query of the kernel asked anew
  // (whether it answers with views or wants a workspace may follow the
  // extents).
  for (size_t i = 0; i < step.inputs.size(); ++i) rec.input_shapes[i].assign(ins[i].begin(), ins[i].end());
  for (size_t k = 0; k < step.outputs.size(); ++k) rec.output_shapes[k].assign(outs[k].begin(), outs[k].end());
  // Its views are made again at them, the build's too.
  rec.direct_geometry = false;
  // The next run checks the record at these extents, under the node's
  // kernels as they are now (the record's serves any extents).
  pack_record_check(step, rec);
  rec.node_generation = ex.kernel_cache.node_generation(step.node);
  rec.stable = false;
  rec.held_regime = 0;
  rec.used_variant = nullptr;
  rec.direct = false;
  rec.views_known = false;
  prepare_direct(st, index, step, rec);
  return rec.direct;
}

// Whether a step whose extents changed since it last ran (a decode loop's
// step that grows with the past) keeps the kernel it ran with: one that
// serves any extents, at the same ranks, while its node has made no other.
// The cache would hand that kernel back, after a request built and the
// kernel stored again under the new extents.
bool keeps_grown_kernel(const RunState& st, const PlanStep& step, const SessionExecutor::StepReplay* rec) {
  if (!st.symbolic_replay || rec == nullptr || !rec->kernel || !rec->kernel->serves_any_extents() ||
      rec->node_generation != st.ex.kernel_cache.node_generation(step.node) ||
      rec->input_shapes.size() != step.inputs.size())
    return false;
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (st.input_shapes[i].size() != rec->input_shapes[i].size()) return false;
  return true;
}

// Records of a step that missed this many runs in a row are made once in
// this many runs plus one.
constexpr uint8_t kMissedRecords = 2;
constexpr uint8_t kUnrecordedRuns = 7;

// The step's record, when this run keeps records.
inline SessionExecutor::StepReplay* step_record(RunState& st, size_t index) {
  if (!st.replay && !st.symbolic_replay) return nullptr;
  SessionExecutor& ex = st.ex;
  if (ex.step_replays.size() != ex.plan.size()) ex.step_replays.resize(ex.plan.size());
  return &ex.step_replays[index];
}

// Whether the step's record serves this run: under fixed shapes while the
// kernel cache is as it was, under symbols while the record's check holds
// (a symbolic record counts the runs it missed in a row).
inline bool record_serves(RunState& st, size_t index, const PlanStep& step, SessionExecutor::StepReplay* replay) {
  if (replay == nullptr || !replay->ready) return false;
  if (!st.symbolic_replay) return replay->cache_generation == st.ex.kernel_cache.generation();
  const bool holds = symbolic_record_holds(st, index, step, *replay);
  if (holds)
    replay->missed = 0;
  else if (replay->missed < kMissedRecords)
    ++replay->missed;
  return holds;
}

// Runs the step on its record's direct road where it has one: the record's
// own when it serves, or one regrown at this run's extents. True when the
// step ran.
inline SessionResult<bool> run_direct_road(RunState& st, size_t index, const PlanStep& step,
                                           SessionExecutor::StepReplay* replay, bool replaying) {
  if (replaying) {
    if (!replay->direct && !replay->direct_tried) prepare_direct(st, index, step, *replay);
    if (!replay->direct) return false;
    return exec_direct(st, step, *replay);
  }
  if (!st.symbolic_replay || replay == nullptr || !regrow_direct_record(st, index, step, *replay)) return false;
  auto done = exec_direct(st, step, *replay);
  if (done && *done) replay->missed = 0;
  return done;
}

// A view step that reads what its last replay read binds the same views.
// True when it did.
inline SessionResult<bool> rebind_recorded_views(RunState& st, const PlanStep& step,
                                                 const SessionExecutor::StepReplay& replay) {
  if (!replay.views_known || !recorded_views_hold(st, step, replay)) return false;
  SessionExecutor& ex = st.ex;
  if (auto r = finalize_artifacts(ex); !r) return tl::unexpected(std::move(r.error()));
  DispatchContext ctx = st.dispatch_context();
  if (auto r = bind_view_outputs(ctx, ex.graph.node(step.node), step.inputs, step.outputs, step.output_dtypes,
                                 st.shapes, replay.views);
      !r)
    return fail(from_run_error(r.error()));
  return true;
}

// The shapes of a graph without symbols are those of the last run, and so
// is the kernel: only the buffers are looked up. (The input-shape list is
// left as it is: nothing after the slots reads it.)
inline SessionResult<void> bind_replayed_inputs(RunState& st, const PlanStep& step,
                                                const SessionExecutor::StepReplay& replay, ir::DeviceId device) {
  st.output_shapes.resize(replay.output_shapes.size());
  for (size_t i = 0; i < replay.output_shapes.size(); ++i) st.output_shapes[i] = replay.output_shapes[i];
  resize_keeping(st.slots, st.lists.spare_slots, step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (auto r = fill_input_slot(st, step, i, device, replay.input_shapes[i]); !r) return r;
  return {};
}

// What a step that is not replayed knows, before its kernel runs, about
// recording it: whether this run records it at all, and whether its output
// shapes were settled (copied into the run's settled list) before it ran.
struct RecordIntent {
  bool wanted = false;
  bool settled = false;
};

// Drops the step's record and decides whether this run makes it again. A
// step whose last records all missed (its shapes grow run after run) is
// recorded only now and then, in case its shapes settle.
inline RecordIntent plan_record(RunState& st, const PlanStep& step, SessionExecutor::StepReplay* replay) {
  RecordIntent intent;
  if (replay == nullptr) return intent;
  replay->ready = false;
  replay->views_known = false;
  replay->direct = false;
  replay->direct_tried = false;
  replay->direct_geometry = false;
  intent.wanted = true;
  if (st.symbolic_replay && replay->missed >= kMissedRecords) {
    intent.wanted = replay->unrecorded == 0;
    replay->unrecorded = intent.wanted ? kUnrecordedRuns : replay->unrecorded - 1;
  }
  if (!intent.wanted) return intent;
  std::vector<std::vector<uint64_t>>& settled_shapes = st.lists.settled_shapes;
  intent.settled = true;
  settled_shapes.resize(step.outputs.size());
  for (size_t k = 0; intent.settled && k < step.outputs.size(); ++k) {
    const std::vector<uint64_t>* dims = st.shapes.get(step.outputs[k]);
    intent.settled = dims != nullptr;
    if (intent.settled) settled_shapes[k].assign(dims->begin(), dims->end());
  }
  return intent;
}

// The kernel a step runs with, held for the whole node whatever happens to
// the cache entry meanwhile, and the cache entry it came from (none for a
// grown step's kept kernel).
struct StepKernel {
  std::shared_ptr<ep::Kernel> held;
  ep::Kernel* kernel = nullptr;
  const KernelCache::Variant* recorded = nullptr;
};

// Asks the handler for a kernel at this run's extents (the cache has none):
// the binding takes the resolved key, and the recorded variant is the one
// made.
inline SessionResult<KernelCache::Variant*> build_step_kernel(RunState& st, size_t index, const PlanStep& step,
                                                              const ir::Node& node,
                                                              std::optional<KernelKey>& binding) {
  SessionExecutor& ex = st.ex;
  auto opset = ex.graph.node_opset(step.node);
  if (!opset) return fail(missing_opset_invariant(node, step.node));
  if (auto r = initializer_preparation_inputs(st, step.inputs, st.input_shapes, st.lists.constant_inputs); !r)
    return tl::unexpected(std::move(r.error()));
  constant_input_flags(st, step.inputs, st.lists.constant_flags);
  KernelRequest request;
  request.node_id = step.node;
  request.node = &ex.node_for_kernels(index, node, *opset);
  // The stale binding's lists take the new extents: they become the new
  // key, and the binding takes them back below.
  if (binding) request.input_shapes = std::move(binding->input_shapes);
  request.input_shapes.resize(st.input_shapes.size());
  for (size_t i = 0; i < st.input_shapes.size(); ++i)
    request.input_shapes[i].assign(st.input_shapes[i].begin(), st.input_shapes[i].end());
  request.input_dtypes = step.input_dtypes;
  request.constant_flags = st.lists.constant_flags;
  request.constant_inputs = st.lists.constant_inputs;
  request.opset = *opset;
  if (ex.static_shape_hints.size() != ex.plan.size()) ex.static_shape_hints.assign(ex.plan.size(), 0);
  uint8_t& hint = ex.static_shape_hints[index];
  if (hint == 0) hint = node_free_of_listed_symbols(ex.graph, node, ex.disqualifying_symbols) ? 1 : 2;
  request.static_shapes = hint == 1;
  request.context = ep::KernelBuildContext{ep::EpId{0}, ex.artifact.instance_id, ex.artifact.generation};
  KernelCache::Variant* resolved = nullptr;
  auto key = resolve_kernel_handler(ex.kernel_cache, std::move(request), ex.readiness_epoch, ex.provider, &resolved);
  if (!key) {
    binding.reset();
    ex.forget_recorded_variant(index);
    return tl::unexpected(key.error());
  }
  binding = std::move(*key);
  ex.remember_recorded_variant(index, resolved);
  KernelCache::Variant* variant = ex.recorded_variant(index);
  if (variant == nullptr) throw support::InternalError("kernel binding resolved immediately before lookup");
  return variant;
}

// The step's kernel at this run's input extents: the variant its binding
// recorded at them, else the one its grown record keeps, else the cache's,
// else a new one from the handler.
inline SessionResult<void> find_step_kernel(RunState& st, size_t index, const PlanStep& step, const ir::Node& node,
                                            const SessionExecutor::StepReplay* replay, StepKernel& found) {
  tracer::PhaseTimer timer("exec_kernel.get_kernel");
  SessionExecutor& ex = st.ex;
  if (ex.compile_records.size() != ex.plan.size()) ex.compile_records.resize(ex.plan.size());
  std::optional<KernelKey>& binding = ex.compile_records[index];
  KernelCache::Variant* variant =
      binding && binding->input_shapes == st.input_shapes ? ex.recorded_variant(index) : nullptr;
  if (variant == nullptr && keeps_grown_kernel(st, step, replay)) {
    found.held = replay->kernel;
    found.kernel = found.held.get();
    found.recorded = nullptr;
    return {};
  }
  if (variant == nullptr && (variant = ex.kernel_cache.lookup(step.node, st.input_shapes)) != nullptr) {
    // A kernel the cache holds for these extents is bound as the handler
    // would bind it, without the request (whose constant inputs' bytes are
    // read only to make a kernel).
    if (!binding) binding.emplace(KernelKey{step.node, {}});
    binding->node = step.node;
    binding->input_shapes.resize(st.input_shapes.size());
    for (size_t i = 0; i < st.input_shapes.size(); ++i)
      binding->input_shapes[i].assign(st.input_shapes[i].begin(), st.input_shapes[i].end());
    ex.remember_recorded_variant(index, variant);
  } else if (variant == nullptr) {
    auto built = build_step_kernel(st, index, step, node, binding);
    if (!built) return tl::unexpected(std::move(built.error()));
    variant = *built;
  }
  found.held = variant->kernel;
  found.kernel = found.held.get();
  ex.kernel_cache.touch(*variant);
  found.recorded = variant;
  return {};
}

// Records the step when the run that just bound it may be replayed: under
// fixed shapes when its shapes were settled before it ran, its kernel left
// them as they were and every shape is the graph's fixed one; under
// symbols when the next run can check the record against its shapes.
inline void record_step(RunState& st, const PlanStep& step, SessionExecutor::StepReplay* replay, RecordIntent intent,
                        bool unresolved, const StepKernel& found) {
  SessionExecutor& ex = st.ex;
  const std::vector<std::vector<uint64_t>>& settled_shapes = st.lists.settled_shapes;
  auto fixed = [&](ir::ValueId id, const std::vector<uint64_t>& dims) {
    auto it = ex.static_shapes.find(id);
    return it != ex.static_shapes.end() && it->second == dims;
  };
  bool broadcast_outputs = false;
  if (st.symbolic_replay && !unresolved && intent.wanted) {
    auto b = broadcast_shape_of_arity(step.broadcast_arity, st.input_shapes, st.broadcast_shape);
    broadcast_outputs = b && *b;
  }
  // Shapes that this run's evaluation found from the input shapes alone
  // (no value of a non-initializer input read, no caller-bound output to
  // adapt to) are what the record gives back while the inputs' shapes hold.
  const bool follows_inputs = st.symbolic_replay && !unresolved && st.lists.shapes_evaluated &&
                              !st.lists.shape_values_read && st.bindings.outputs.empty();
  bool recordable;
  if (st.symbolic_replay) {
    // The shapes come back from the next run's table (or, following from
    // the inputs, from the record), where the record is checked against
    // them. A step whose shapes its input values decide (an Expand to a
    // computed shape) is recorded too when its kernel serves any extents:
    // without the table's entries its check misses, and the miss takes the
    // record to the run's extents.
    recordable = intent.wanted && !unresolved &&
                 (broadcast_outputs || follows_inputs || (intent.settled && settled_shapes == st.output_shapes) ||
                  found.kernel->serves_any_extents());
  } else {
    recordable = intent.settled && !unresolved && settled_shapes == st.output_shapes;
    for (size_t i = 0; recordable && i < step.inputs.size(); ++i)
      recordable = !step.inputs[i] || fixed(*step.inputs[i], st.input_shapes[i]);
    for (size_t i = 0; recordable && i < step.outputs.size(); ++i)
      recordable = fixed(step.outputs[i], st.output_shapes[i]);
  }
  if (!recordable) return;
  replay->kernel = found.held;
  replay->variant = found.recorded;
  replay->input_shapes = st.input_shapes;
  replay->output_shapes = st.output_shapes;
  replay->cache_generation = ex.kernel_cache.generation();
  replay->node_generation = ex.kernel_cache.node_generation(step.node);
  replay->broadcast_outputs = broadcast_outputs || follows_inputs;
  if (st.symbolic_replay)
    pack_record_check(step, *replay);
  else
    replay->check_words = 0;
  // The next run checks it in full, which finds the entry it uses and
  // whether its values stay put.
  replay->stable = false;
  replay->held_regime = 0;
  replay->used_variant = nullptr;
  replay->ready = true;
}

// A step that is not replayed: its output shapes resolved (or left to a
// kernel that sizes its own outputs, with the resolution error in
// `unresolved`), its inputs bound, its kernel found, and the step recorded
// where the next run may replay it.
inline SessionResult<void> prepare_fresh_step(RunState& st, size_t index, const PlanStep& step, const ir::Node& node,
                                              SessionExecutor::StepReplay* replay, ir::DeviceId device,
                                              std::optional<SessionError>& unresolved, StepKernel& found) {
  SessionExecutor& ex = st.ex;
  const RecordIntent intent = plan_record(st, step, replay);
  // Shapes that only the data settles are left to a kernel that sizes its
  // own outputs (Unique); any other kernel gets the resolution error.
  if (auto r = resolve_runtime_output_shapes(st, step); !r) {
    if (r.error().as<SessionError::UnresolvedShape>() == nullptr) return r;
    unresolved = std::move(r.error());
  }
  if (!ex.open_dtypes.empty())
    if (auto r = settle_open_dtypes(st, index); !r) return r;
  {
    tracer::PhaseTimer timer("exec_kernel.build_inputs");
    resize_keeping(st.slots, st.lists.spare_slots, step.inputs.size());
    for (size_t i = 0; i < step.inputs.size(); ++i)
      if (auto r = fill_input_slot(st, step, i, device, st.input_shapes[i]); !r) return r;
  }
  if (auto r = find_step_kernel(st, index, step, node, replay, found); !r) return r;
  if (auto r = finalize_artifacts(ex); !r) return r;
  record_step(st, step, replay, intent, unresolved.has_value(), found);
  return {};
}

// The input views the kernel reads, with the immutable inputs it supplies
// itself in place of the bound ones. True when it supplied any.
inline SessionResult<bool> bind_input_views(RunState& st, const ir::Node& node, ep::Kernel& kernel) {
  std::vector<ep::TensorView>& input_views = st.input_views;
  resize_keeping(input_views, st.lists.spare_views, st.slots.size());
  for (size_t i = 0; i < st.slots.size(); ++i) fill_slot_view(st.slots[i], input_views[i]);
  bool overridden = false;
  for (size_t i = 0; i < input_views.size(); ++i) {
    if (auto replacement = kernel.immutable_input_override(i)) {
      input_views[i] = std::move(*replacement);
      overridden = true;
    } else if (st.slots[i].override_required) {
      return fail_internal(fmt::format("{}:{} kernel did not supply promised immutable override for input {}",
                                       node.domain, node.op_type, i));
    }
  }
  return overridden;
}

// Outputs the kernel answers with views of its inputs are bound as such
// (and recorded for the next replay). True when the kernel answered so.
inline SessionResult<bool> bind_kernel_views(RunState& st, DispatchContext& ctx, const PlanStep& step,
                                             const ir::Node& node, ep::Kernel& kernel,
                                             SessionExecutor::StepReplay* replay, bool record) {
  SessionExecutor& ex = st.ex;
  auto views = kernel.view_outputs(st.input_views, st.output_shapes);
  if (!views) return fail(views.error());
  if (!*views) return false;
  for (ir::ValueId out : step.outputs)
    if (st.bindings.outputs.contains(out))
      return fail_internal(
          fmt::format("op '{}' cannot bind a zero-copy view output to external storage", node.op_type));
  if (auto r = bind_view_outputs(ctx, node, step.inputs, step.outputs, step.output_dtypes, st.shapes, **views); !r)
    return fail(from_run_error(r.error()));
  for (ir::ValueId out : step.outputs) ex.mark_view_bound(out);
  if (record) record_views(st, step, *replay, **views);
  return true;
}

// The step's output buffers: runs of a Concat's buffer (made now when this
// is its first run), an input computed in place, or buffers of their own.
// True when the step is a Concat whose inputs were all written in place,
// with nothing left to copy.
inline SessionResult<bool> bind_output_buffers(RunState& st, DispatchContext& ctx, size_t index,
                                               const PlanStep& step, ep::Kernel& kernel) {
  SessionExecutor& ex = st.ex;
  if (!ex.concat_slices.empty() && ex.releases_buffers()) {
    for (ir::ValueId out : step.outputs)
      if (auto r = bind_concat_slice(st, out); !r) return tl::unexpected(std::move(r.error()));
    if (ex.concat_in_place[index]) return true;
  }
  std::optional<size_t> in_place;
  if (ex.switches.compute_in_place && step.outputs.size() == 1 && !ex.concat_slices.contains(step.outputs[0]))
    in_place = find_in_place_input(st, step, kernel, st.slots);
  if (in_place) {
    if (auto r = bind_in_place_output(ctx, *step.inputs[*in_place], step.outputs[0], st.output_shapes[0]); !r)
      return fail(from_run_error(r.error()));
  } else {
    if (auto r = allocate_kernel_outputs(ctx, step.outputs, st.output_shapes, step.output_dtypes); !r)
      return fail(from_run_error(r.error()));
  }
  return false;
}

// Runs the kernel over its bound inputs (strided ones copied contiguous
// where it wants them so) into contiguous output views.
inline SessionResult<void> compute_step(RunState& st, DispatchContext& ctx, const PlanStep& step, const ir::Node& node,
                                        ep::Kernel& kernel) {
  SessionExecutor& ex = st.ex;
  std::vector<ep::TensorView>& input_views = st.input_views;
  std::vector<std::optional<MaterializedInput>>& copies = st.materialized;
  if (auto r = materialize_strided_inputs(kernel, input_views, node, copies); !r)
    return fail(from_run_error(r.error()));
  for (size_t i = 0; i < copies.size() && i < input_views.size(); ++i) {
    if (!copies[i]) continue;
    ep::TensorView& view = input_views[i];
    view.data = copies[i]->bytes.data();
    view.data_len = copies[i]->bytes.size();
    view.byte_offset = 0;
    view.strides = copies[i]->strides;
    view.device = ir::DeviceId{ir::DeviceType::Cpu, 0};
    view.mapped.reset();
  }
  std::vector<std::vector<int64_t>>& strides = st.output_strides;
  strides.resize(step.outputs.size());
  for (size_t i = 0; i < step.outputs.size(); ++i) fill_contiguous_strides(st.output_shapes[i], strides[i]);
  OutputBinding& outputs = st.output_binding;
  if (auto r = build_output_views_into(ctx, step.outputs, st.output_shapes, strides, step.output_dtypes, outputs); !r)
    return fail(from_run_error(r.error()));
  // Offloaded weights are bound now: their prefetch records are consumed.
  for (ir::ValueId v : step.lazy_weights) (void)ex.prefetch_records.take(v);
  if (auto r = compute_kernel_reusing(ctx, kernel, node, step.inputs, step.outputs, input_views, outputs.views,
                                      outputs.pending, st.input_descriptions, !step.lazy_weights.empty(),
                                      st.capability_tags);
      !r)
    return fail(from_run_error(r.error()));
  return {};
}

}  // namespace

SessionResult<void> exec_kernel(RunState& st, size_t index) {
  SessionExecutor& ex = st.ex;
  const PlanStep& step = ex.plan[index];
  std::optional<tracer::PhaseTimer> node_timer;
  if (tracer::exec_phase_profile_enabled()) node_timer.emplace("exec_kernel.node");

  // 1. The roads that skip the kernel search: a record's direct road, and
  // the views a view step's record bound.
  SessionExecutor::StepReplay* replay = step_record(st, index);
  const bool replaying = record_serves(st, index, step, replay);
  if (!replaying) st.all_replayed = false;
  auto direct = run_direct_road(st, index, step, replay, replaying);
  if (!direct) return tl::unexpected(std::move(direct.error()));
  if (*direct) return {};
  if (replaying) {
    auto rebound = rebind_recorded_views(st, step, *replay);
    if (!rebound) return tl::unexpected(std::move(rebound.error()));
    if (*rebound) return {};
  }

  // 2. Inputs and kernel: the record's, or found at this run's extents.
  // (A step that runs directly reads its node only to report a failure.)
  const ir::Node& node = ex.graph.node(step.node);
  const ir::DeviceId provider_device = ex.provider->device();
  std::optional<SessionError> unresolved;
  StepKernel found;
  if (replaying) {
    if (auto r = bind_replayed_inputs(st, step, *replay, provider_device); !r) return r;
    found.kernel = replay->kernel.get();
    if (auto r = finalize_artifacts(ex); !r) return r;
  } else {
    if (auto r = prepare_fresh_step(st, index, step, node, replay, provider_device, unresolved, found); !r) return r;
  }
  ep::Kernel& kernel = *found.kernel;

  // 3. Inputs as views; a kernel that sizes its own outputs runs now.
  auto overridden = bind_input_views(st, node, kernel);
  if (!overridden) return tl::unexpected(std::move(overridden.error()));
  if (unresolved) {
    if (!kernel.has_kernel_sized_outputs()) return fail(std::move(*unresolved));
    return run_kernel_sized(st, step, kernel, st.input_views, std::move(*unresolved));
  }

  // 4. Outputs: views of the inputs, or buffers the kernel computes into.
  DispatchContext ctx = st.dispatch_context();
  auto viewed = bind_kernel_views(st, ctx, step, node, kernel, replay, replaying && !*overridden);
  if (!viewed) return tl::unexpected(std::move(viewed.error()));
  if (*viewed) return {};
  auto copied = bind_output_buffers(st, ctx, index, step, kernel);
  if (!copied) return tl::unexpected(std::move(copied.error()));
  if (*copied) return {};
  return compute_step(st, ctx, step, node, kernel);
}

SessionResult<void> exec_node(RunState& st, size_t index) {
  const PlanStep& step = st.ex.plan[index];
  std::optional<tracer::TraceSpan> span;
  if (st.ex.tracer && st.ex.tracer->enabled()) {
    const ir::Node& node = st.ex.graph.node(step.node);
    span = tracer::trace_span_if_enabled_b(node.op_type, "op");
    if (span) tracer::node_span_fields(node);
  }
  // A step with a record is a kernel step.
  if ((st.replay || st.symbolic_replay) && index < st.ex.step_replays.size() && st.ex.step_replays[index].ready)
    return exec_kernel(st, index);
  st.all_replayed = false;
  if (step.route == PlanStep::Route::ControlFlow) return exec_control_flow(st, index);
  if (step.route == PlanStep::Route::Sequence) return exec_sequence_op(st, index);
  return exec_kernel(st, index);
}

}  // namespace ostrel::session
