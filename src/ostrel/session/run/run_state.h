// The state of one run of an executor, and the steps of the run that work
// on it. Internal to the run path.
//
// The per-run tables (views, view-source counts, protected values, shared
// handles) start empty with every run. Views are what make buffer reuse
// delicate: a value read through a live view keeps its buffer until the last
// view of it has been read, whatever its own last use in the plan says, and
// is never overwritten in place or handed to the caller while a view of it
// is still to be read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/ep_api/weight_handle.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/sequence/sequence_value.h"

namespace ostrel::session {

struct RunState {
  RunState(SessionExecutor& executor, const OuterScope& outer, const RunBindings& bindings, bool nested)
      : ex(executor),
        outer(outer),
        bindings(bindings),
        nested(nested),
        lazy_weights(executor.lazy_tables.handles),
        resident_weights(executor.initializer_ids),
        lists(executor.work_lists_lent ? own_lists : executor.work_lists),
        lent_lists(!executor.work_lists_lent) {
    if (lent_lists) executor.work_lists_lent = true;
  }
  ~RunState() {
    if (lent_lists) ex.work_lists_lent = false;
    // The views left at the end go to the spare entries: as many as a run
    // that installed cached views may take again, and enough for the views
    // the next run binds.
    const size_t keep = std::max(reuse_cursor, kSpareViews);
    while (!views.empty() && ex.spare_views.size() < keep) ex.spare_views.push_back(views.extract(views.begin()));
  }
  // Entries of ended views kept for the views bound next (a decode step
  // binds hundreds).
  static constexpr size_t kSpareViews = 1024;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  SessionExecutor& ex;
  const OuterScope& outer;
  const RunBindings& bindings;
  const bool nested;

  // Concrete extents of this run, extended by kernels as they run.
  ResolvedShapes shapes;

  // Per-run tables.
  std::unordered_map<ir::ValueId, SharedTensorBuffer> shared_handles;
  ViewMap views;
  // Live sequence values, by the value that holds them.
  std::unordered_map<ir::ValueId, SequenceValue> sequences;
  ViewSourceCounts view_sources;
  // Never overwritten in place, released or moved out during this run: the
  // initializers, and the values listed here.
  std::unordered_set<ir::ValueId> protected_values;
  bool is_protected(ir::ValueId id) const { return protected_values.contains(id) || ex.initializer_ids.contains(id); }
  // Past their last use but still read through live views: released when
  // their last view is.
  std::unordered_set<ir::ValueId> awaiting_views;
  std::vector<ep::DeviceBuffer> deferred_release;
  PreparedWorkspace persistent_workspace;
  PreparedWorkspace step_workspace;
  std::unordered_map<ir::ValueId, ep::WeightHandle> lazy_weights;
  // The initializers (the executor's set).
  const std::unordered_set<ir::ValueId>& resident_weights;
  // Buffers displaced by borrowed inputs, reinstated when the run ends.
  std::vector<std::pair<ir::ValueId, ep::DeviceBuffer>> restore_stack;

  // Per-node working lists: the executor's, unless a run of the same
  // executor already holds them (then this run's own).
  NodeWorkLists own_lists;
  NodeWorkLists& lists;
  const bool lent_lists;
  std::vector<std::vector<uint64_t>>& input_shapes = lists.input_shapes;
  std::vector<std::vector<uint64_t>>& output_shapes = lists.output_shapes;
  std::vector<ArgSlot>& slots = lists.slots;
  std::vector<ep::TensorView>& input_views = lists.input_views;
  std::vector<std::vector<int64_t>>& output_strides = lists.output_strides;
  std::vector<uint64_t>& broadcast_shape = lists.broadcast_shape;
  std::vector<std::optional<MaterializedInput>>& materialized = lists.materialized;
  std::vector<ep::InputDescription>& input_descriptions = lists.input_descriptions;
  // Output views and pending buffers.
  OutputBinding output_binding{PendingOutputs(ex.provider), {}};
  // The provider's capability tags, asked once per run.
  std::vector<std::string> capability_tags;

  // Cached views of a replayed decode step: applied (views installed, their
  // nodes skipped) or carried through the run for confirmation.
  enum class ViewReuse : uint8_t { None, Applied, Unapplied };
  ViewReuse view_reuse = ViewReuse::None;
  bool memo_eligible = false;
  // Steps may run from their records of the previous run (see
  // `SessionExecutor::StepReplay`): a top-level run of a graph without
  // symbols, with nothing bound, cached or lazily loaded.
  bool replay = false;
  // The same for a graph with symbols: a step's record is taken only when
  // this run's shape table gives its inputs and outputs the shapes it was
  // recorded with, and its node's kernels are those it was recorded under.
  bool symbolic_replay = false;
  // Either: the graph is as planned and nothing is bound.
  bool as_planned() const { return replay || symbolic_replay; }
  // Every step so far ran from its record (a replay run only).
  bool all_replayed = false;
  std::optional<CachedViews> reuse_cache;
  // Per plan index: skipped this run.
  std::vector<uint8_t> elided;
  // The next cached view to install.
  size_t reuse_cursor = 0;
  // Where the view elision plan's next step's views start (steps are
  // checked in plan order); a search hint only.
  mutable size_t elision_hint = 0;

  DispatchContext dispatch_context();
  const ProviderHandle& provider() const { return ex.provider; }
};

// Node execution: routes a plan node to control flow, the sequence
// operators or the kernel path.
SessionResult<void> exec_node(RunState& state, size_t index);
SessionResult<void> exec_kernel(RunState& state, size_t index);
// If, Loop and Scan.
SessionResult<void> exec_control_flow(RunState& state, size_t index);
// The eight sequence operators.
SessionResult<void> exec_sequence_op(RunState& state, size_t index);
// Settles the buffers the previous run took into shared storage: taken back
// when nothing else holds them, replaced by fresh ones otherwise (a resident
// initializer keeps reading the shared memory).
SessionResult<void> reconcile_shared_buffers(SessionExecutor& executor);

// Completes the run's shape table for the node's outputs and fills the
// input- and output-shape lists.
SessionResult<void> resolve_runtime_output_shapes(RunState& state, const PlanStep& step);
// Outputs bound to storage larger than their logical shape: an Attention
// node's output-shape list, or a KV-cache append's run shape, take the bound
// extents.
void adapt_capacity_bound_outputs(RunState& state, const PlanStep& step, const ir::Node& node);

// Installs the executor's cached views for a replayed run (or carries an
// unconfirmed cache through it).
void prepare_view_reuse(RunState& state, bool memo_eligible);
// Puts the cached views of the skipped node `index` into the view table.
void install_cached_views(RunState& state, size_t index);
// Whether a cached-view node may be skipped: a step of the view elision plan
// only while its input views still are what the plan holds.
bool elision_inputs_hold(const RunState& state, size_t index);
// Passes over the cached views of node `index`, which is dispatched instead.
void skip_cached_views(RunState& state, size_t index);
// The view elision plan of the decode-plan memo: planned from the run's view
// table when the memo is built (none when no step qualifies), refreshed on
// replays (none once no step keeps its views).
std::optional<ViewElisionPlan> plan_view_elision(const RunState& state);
std::optional<ViewElisionPlan> refresh_view_elision(const RunState& state, ViewElisionPlan plan);
// After a successful node loop: builds, confirms or keeps the view cache, and
// in verification mode checks an applied cache against the full dispatch.
void maintain_view_cache(RunState& state, bool memo_eligible);

// Gives back the buffers of values whose last use was this plan node.
void release_dead_buffers(RunState& state, size_t index);
// Plans the run's activation memory when `wanted` and keeps the summary in
// the executor. `view_edges` are every view the run made (views may already
// be gone from the run's table).
void plan_run_memory(SessionExecutor& executor, bool wanted, const ResolvedShapes& run_shapes,
                     const memory::ViewEdges& view_edges);

// Whether the output of a single-output node may be computed over input
// `slot`'s buffer; the first such slot, if any.
std::optional<size_t> find_in_place_input(const RunState& state, const PlanStep& step, const ep::Kernel& kernel,
                                          std::span<const ArgSlot> slots);

// Per-input derivations of a node.
// Into the caller's lists, whose storage is reused.
void constant_input_flags(const RunState& state, std::span<const std::optional<ir::ValueId>> inputs,
                          std::vector<uint8_t>& flags);
SessionResult<void> initializer_preparation_inputs(const RunState& state,
                                                   std::span<const std::optional<ir::ValueId>> inputs,
                                                   std::span<const std::vector<uint64_t>> input_shapes,
                                                   std::vector<std::optional<ep::ConstantInput>>& out);
// True when no output and no present input of the node has a symbolic
// dimension in `symbols`; false for a node without outputs.
bool node_free_of_listed_symbols(const ir::Graph& graph, const ir::Node& node,
                                 const std::unordered_set<ir::SymbolId>& symbols);

// GroupQueryAttention's output shapes from its input shapes (and the total
// sequence length when its value is known): the present length is never
// below the past key's, so a capacity-sized cache keeps its extent.
std::optional<std::vector<std::vector<uint64_t>>> gqa_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
    const std::optional<std::vector<int64_t>>& total_sequence_length);

// Output shapes of nodes whose extents follow from input values: Resize
// (scales at input 1 under opset 10, else 2; sizes at input 3 from opset 11),
// Slice (starts, ends, optional axes and steps) and Compress (the condition).
// `ints` and `floats` hold, per input slot, the values the run holds on the
// host. None when the values at hand do not settle the shapes.
std::optional<std::vector<std::vector<uint64_t>>> resize_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
    std::span<const std::optional<std::vector<int64_t>>> ints, std::span<const std::optional<std::vector<double>>> floats,
    uint64_t opset);
std::optional<std::vector<std::vector<uint64_t>>> slice_output_shapes(
    std::span<const std::vector<uint64_t>> inputs, std::span<const std::optional<std::vector<int64_t>>> ints);
std::optional<std::vector<std::vector<uint64_t>>> compress_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
    std::span<const std::optional<std::vector<int64_t>>> ints);

// What a run knows of a node's inputs, per input slot (empty for an omitted
// one): concrete extents, element types and the small host values it read.
struct NodeInputFacts {
  std::span<const std::vector<uint64_t>> shapes;
  std::span<const ir::DataType> dtypes;
  std::span<const std::optional<std::vector<int64_t>>> ints;
  std::span<const std::optional<std::vector<double>>> floats;
};

// The run-time shape rules: a fused native plugin ("pkg.velk"
// NativePluginFused) evaluates the shape graph it carries; GroupQueryAttention,
// Resize, Slice, Compress and NonMaxSuppression have their own rules, and so
// have the well-formed inputs of Reshape, Unsqueeze, Expand, Concat,
// Transpose, MatMul, Softmax, LogSoftmax and IsNaN (the handler's extents,
// without a shape-inference run); every other node, and any input those
// rules decline, asks its shape-inference handler. `opset` is the node's,
// `imports` the opset imports in force for it. A handler that refuses the
// inputs gives its reason as the error.
tl::expected<RuntimeShapes, std::string> runtime_output_shapes(
    const ir::Node& node, uint64_t opset, const std::map<std::string, uint64_t, std::less<>>& imports,
    const NodeInputFacts& in);
// The same with the node's rule settled beforehand (by runtime_shape_rule,
// from the node and its opset), into `out`, whose storage is reused.
RuntimeShapeRule runtime_shape_rule(const ir::Node& node, uint64_t opset);
tl::expected<void, std::string> runtime_output_shapes(const RuntimeShapeRule& rule, const ir::Node& node,
                                                      const std::map<std::string, uint64_t, std::less<>>& imports,
                                                      const NodeInputFacts& in, RuntimeShapes& out);

// Small host values of an input, for shape evaluation that depends on data;
// none when the value is too large, of another type, or not readable.
// (The integer probe answers into `out`, whose storage is reused.)
void probe_integer_values(const RunState& state, ir::ValueId value, std::span<const uint64_t> shape,
                          ir::DataType dtype, std::optional<std::vector<int64_t>>& out);
std::optional<std::vector<double>> probe_float_values(const RunState& state, ir::ValueId value,
                                                      std::span<const uint64_t> shape, ir::DataType dtype);

// The value's bytes in contiguous host form (views resolved against their
// source, device memory downloaded).
SessionResult<std::vector<uint8_t>> materialize_value(const RunState& state, ir::ValueId value,
                                                      std::span<const uint64_t> dims, ir::DataType dtype);

// The value as a dense host tensor of its own: a view of host memory is
// copied once, straight from its source into the tensor; any other value
// through materialize_value.
SessionResult<Tensor> materialize_host_tensor(const RunState& state, ir::ValueId value,
                                              std::span<const uint64_t> dims, ir::DataType dtype);
// The same in a buffer that `provider`, a host provider, allocates.
SessionResult<Tensor> materialize_host_tensor_in(const RunState& state, ir::ValueId value,
                                                 std::span<const uint64_t> dims, ir::DataType dtype,
                                                 const ProviderHandle& provider);

// Internal-invariant failure text for a map lookup that must succeed.
inline constexpr const char* kNoEntryForKey = "no entry found for key";

SessionError from_run_error(RunError error);

}  // namespace ostrel::session
