// Running one node's kernel inside a session run, and the binders around it:
// describing the inputs (argument slots), giving every output a buffer of the
// right size (or checking the caller's bound memory), handing an input's
// buffer to an output for in-place kernels, recording view outputs that
// alias an input, materialising strided inputs for kernels that need dense
// ones, and finally resolving the kernel's workspace and calling it.
//
// The executor owns every table these operations touch and lends them
// through a DispatchContext for one node execution. Two rules protect the
// bytes that views alias: a value that is still read through a live view
// (counted in ViewSourceCounts) never has its buffer released, replaced or
// handed to another value, and values in the protected set (initializers,
// memoised outputs) are never overwritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_api/weight_handle.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/tensor/run_error.h"
#include "ostrel/session/tensor/tensor.h"
#include "ostrel/session/tensor/value_table.h"

namespace ostrel::session {

// Which prepared workspace serves a request; carried in bit 0 of the
// request's flags byte.
enum class MemoryLifetime : uint8_t { StepScoped = 0, SessionPersistent = 1 };
std::string_view debug(MemoryLifetime lifetime);
MemoryLifetime lifetime_of(const ep::WorkspaceRequirement& request);

// A workspace the executor prepared (or grew) and keeps across nodes.
struct PreparedWorkspace {
  std::optional<ep::Workspace> workspace;
  uint64_t bytes = 0;
  uint64_t alignment = 0;
};

// A value that is a view of another value's buffer. `source` is always a root
// (a value that owns or borrows a buffer), never another view.
struct ViewAlias {
  ir::ValueId source;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // in elements
  uint64_t byte_offset = 0;
};

// A flag per value index, set for every value ever entered in a map beside
// it: a step asks its maps about several values, mostly ones that never
// were entered, and the flags (a byte per value, read after a kernel has
// swept the caches) answer those without touching the hash table.
class EnteredFlags {
 public:
  bool maybe(ir::ValueId id) const { return id.index < flags_.size() && flags_[id.index] != 0; }
  void mark(ir::ValueId id) {
    if (id.index >= flags_.size()) flags_.resize(size_t{id.index} + 1 + (size_t{id.index} >> 2), 0);
    flags_[id.index] = 1;
  }

 private:
  std::vector<uint8_t> flags_;
};

// The run's views by value: an unordered map whose lookups of values that
// never were views are answered by the flags.
class ViewMap {
  using Map = std::unordered_map<ir::ValueId, ViewAlias>;

 public:
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using node_type = Map::node_type;
  using insert_return_type = Map::insert_return_type;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  void reserve(size_t n) { map_.reserve(n); }

  iterator find(ir::ValueId id) { return entered_.maybe(id) ? map_.find(id) : map_.end(); }
  const_iterator find(ir::ValueId id) const { return entered_.maybe(id) ? map_.find(id) : map_.end(); }
  bool contains(ir::ValueId id) const { return entered_.maybe(id) && map_.contains(id); }
  ViewAlias& at(ir::ValueId id) { return map_.at(id); }
  const ViewAlias& at(ir::ValueId id) const { return map_.at(id); }

  template <class... Args>
  std::pair<iterator, bool> emplace(ir::ValueId id, Args&&... args) {
    entered_.mark(id);
    return map_.emplace(id, std::forward<Args>(args)...);
  }
  insert_return_type insert(node_type&& node) {
    if (!node.empty()) entered_.mark(node.key());
    return map_.insert(std::move(node));
  }
  iterator erase(const_iterator it) { return map_.erase(it); }
  iterator erase(iterator it) { return map_.erase(it); }
  size_t erase(ir::ValueId id) { return entered_.maybe(id) ? map_.erase(id) : 0; }
  node_type extract(const_iterator it) { return map_.extract(it); }
  node_type extract(ir::ValueId id) { return entered_.maybe(id) ? map_.extract(id) : node_type(); }

 private:
  Map map_;
  EnteredFlags entered_;
};

// How many live views read each root value's buffer.
class ViewSourceCounts {
 public:
  void add(ir::ValueId root) {
    entered_.mark(root);
    ++counts_[root];
  }
  // One view of `root` ended (released, or re-pointed elsewhere).
  void remove(ir::ValueId root);
  uint64_t live_views(ir::ValueId root) const;
  // Asked for several values of every node; most runs hold no view at all.
  bool is_source(ir::ValueId root) const { return !counts_.empty() && live_views(root) != 0; }
  void clear() { counts_.clear(); }

 private:
  std::unordered_map<ir::ValueId, uint64_t> counts_;
  EnteredFlags entered_;
};

// Ends the view `id` (when it is one): its entry goes and its source loses a
// live view. The executor calls it when it releases a view value.
void end_view(ViewMap& views, ViewSourceCounts& sources, ir::ValueId id);

// Caller memory bound to a graph input or output for this run.
struct ExternalBinding {
  const ep::DeviceBuffer* buffer = nullptr;  // not owned
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> shape;
  // The physical extents the memory can hold, when the binding declares them.
  std::optional<std::vector<uint64_t>> capacity;
};
struct RunBindings {
  std::unordered_map<ir::ValueId, ExternalBinding> inputs;
  std::unordered_map<ir::ValueId, ExternalBinding> outputs;
};

// The executor's buffer of each value that has one.
using ValueBuffers = ValueTable<ep::DeviceBuffer>;
// Extents per value: those each buffer was sized for, or those of a run.
using DimsTable = ValueTable<std::vector<uint64_t>>;

// Entries of the executor's table of extents whose value gave up its
// buffer, kept for the next value that gets one: a steady run enters and
// drops its extents without allocating table entries. At most `limit` are
// kept (the graph's value count: no more can ever be live).
struct SpareTableEntries {
  using DimsNode = DimsTable::node_type;
  std::vector<DimsNode> dims;
  size_t limit = 0;
  void keep(DimsNode node);
};
// Sets a value's extents, in a spare entry where the value has none.
void put_table_dims(DimsTable& table, ir::ValueId id,
                    std::span<const uint64_t> dims, SpareTableEntries* spares);
// Drops a value's extents, keeping the entry for reuse.
void drop_table_dims(DimsTable& table, ir::ValueId id,
                     SpareTableEntries* spares);

// The executor state lent to the operations below for one node execution.
struct DispatchContext {
  const ir::Graph& graph;
  const ProviderHandle& provider;
  // Value id to the buffer holding it. Owned buffers are released through
  // `provider`; borrowed ones are only dropped.
  ValueBuffers& value_buffers;
  // Extents each value's buffer holds.
  DimsTable& dims;
  // Values whose storage is shared by reference count (sequence elements,
  // handed-out tensors).
  std::unordered_map<ir::ValueId, SharedTensorBuffer>& shared_handles;
  ViewMap& views;
  ViewSourceCounts& view_sources;
  // Initializers and memoised outputs: never written in place.
  const std::unordered_set<ir::ValueId>& protected_values;
  // Buffers whose release waits until a device-graph capture has ended.
  std::vector<ep::DeviceBuffer>& deferred_release;
  PreparedWorkspace& persistent_workspace;
  PreparedWorkspace& step_workspace;
  // Weights the provider loads lazily (empty unless it advertises "velk").
  const std::unordered_map<ir::ValueId, ep::WeightHandle>& lazy_weights;
  // Weights with a resident entry, asked for a guard before MoE nodes run.
  const std::unordered_set<ir::ValueId>& resident_weights;
  const RunBindings& bindings;
  // A workspace lent by an enclosing preparation (a fused region, say).
  std::optional<std::span<std::byte>> enclosing_workspace;
  uint64_t executor_id = 0;
  bool capturing = false;
  bool on_demand_workspace = false;
  bool plain_run = true;
  // Where dropped extents entries wait for reuse (none kept when absent).
  SpareTableEntries* spares = nullptr;
  // Entries of ended views, whose lists keep their storage for the next
  // view bound (none taken when absent).
  std::vector<ViewMap::node_type>* spare_views = nullptr;
  // Host buffers stay with their values from run to run (no release after
  // the last use), all but those of the graph's outputs, which the caller
  // takes.
  bool keeps_buffers = false;
};

// One kernel input as the executor describes it before building the view.
struct ArgSlot {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;  // in elements
  const void* data = nullptr;
  uint64_t data_len = 0;  // bytes of the storage from `data`
  uint64_t byte_offset = 0;
  ir::DeviceId device{};
  ir::DataType dtype = ir::DataType::Undefined;
  bool present = false;
  bool lazy = false;
  bool override_required = false;
  // The storage is a window of a mapped external weight file.
  std::optional<ep::MappedRegion> mapped;
};

// Row-major strides of `dims` into `strides`; products saturate at the
// signed 64-bit limits instead of wrapping.
void fill_contiguous_strides(std::span<const uint64_t> dims, std::vector<int64_t>& strides);

// Fills a slot, reusing its lists; absent strides become the row-major ones.
void fill_arg_slot(ArgSlot& slot, bool present, ir::DataType dtype, std::span<const uint64_t> dims,
                   std::optional<std::span<const int64_t>> strides, const void* data, uint64_t data_len,
                   ir::DeviceId device, uint64_t byte_offset, bool lazy, bool override_required);
// The kernel's view of a slot (an absent slot: no data, its element type only).
ep::TensorView slot_view(const ArgSlot& slot);
// The same, written over `view` so that its lists keep their storage.
void fill_slot_view(const ArgSlot& slot, ep::TensorView& view);

// A packed sub-byte view (or String / Undefined) must be the dense byte range
// at its offset inside the storage; other types pass.
RunResult<void> check_sub_byte_view(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                    uint64_t byte_offset, ir::DataType dtype, uint64_t storage_len);

// The output shape of a default-domain elementwise node from its inputs'
// shapes: the broadcast of the first two inputs (binary operators), the
// first three (Where) or all (Min, Max, Sum, Mean); none when the node is
// not one of these or has too few inputs.
tl::expected<std::optional<std::vector<uint64_t>>, ep::EpError> runtime_broadcast_shape(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes);
// The same into `out` (its storage reused); false when the node is none of
// these.
tl::expected<bool, ep::EpError> runtime_broadcast_shape_into(const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> input_shapes,
                                                             std::vector<uint64_t>& out);
// How many leading inputs such a node broadcasts: 2, 3, kBroadcastEveryInput,
// or 0 for a node that is none of these. Fixed per node, so a plan asks once.
inline constexpr uint32_t kBroadcastEveryInput = UINT32_MAX;
uint32_t broadcast_arity(const ir::Node& node);
// runtime_broadcast_shape_into for a node of that arity.
tl::expected<bool, ep::EpError> broadcast_shape_of_arity(uint32_t broadcast_arity,
                                                         std::span<const std::vector<uint64_t>> input_shapes,
                                                         std::vector<uint64_t>& out);

// Buffers taken for a node's outputs until compute_kernel stores them; any
// owned buffer still held when this is destroyed is released.
class PendingOutputs {
 public:
  using TableNode = ValueBuffers::node_type;
  struct Entry {
    ir::ValueId value;
    std::optional<ep::DeviceBuffer> owned;     // from the value table
    const ep::DeviceBuffer* external = nullptr;  // the caller's bound memory
    // The value table's node the owned buffer came from, put back with it.
    TableNode node{};
  };

  explicit PendingOutputs(ProviderHandle provider) : provider_(std::move(provider)) {}
  PendingOutputs(PendingOutputs&&) noexcept = default;
  PendingOutputs& operator=(PendingOutputs&&) = delete;
  ~PendingOutputs();

  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // Releases every owned buffer still held and empties the list (its
  // storage is kept for the next node).
  void release_all() noexcept;

 private:
  ProviderHandle provider_;
  std::vector<Entry> entries_;
};

// Gives every output a buffer of its byte size (at least 1 byte): checks a
// caller-bound output against the requirement, keeps a buffer of exactly
// the right length, or replaces it with a fresh one.
RunResult<void> allocate_kernel_outputs(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const ir::DataType> dtypes);

struct OutputBinding {
  PendingOutputs pending;
  std::vector<ep::TensorViewMut> views;
};
// Takes each output's buffer out of the value table (or uses the caller's
// bound memory) and builds its view; every view's geometry is checked.
RunResult<OutputBinding> build_output_views(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                            std::span<const std::vector<uint64_t>> shapes,
                                            std::span<const std::vector<int64_t>> strides,
                                            std::span<const ir::DataType> dtypes);
// The same into a binding kept from node to node: its lists keep their
// storage. On failure nothing stays taken from the value table.
RunResult<void> build_output_views_into(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const std::vector<int64_t>> strides,
                                        std::span<const ir::DataType> dtypes, OutputBinding& out);

// Moves an input's buffer to the output. Refused for a protected value, a
// value still read through a view, and a value whose storage is shared.
RunResult<void> bind_in_place_output(DispatchContext& ctx, ir::ValueId input, ir::ValueId output,
                                     std::span<const uint64_t> output_dims);

// Records the outputs of a kernel that returned views of its inputs.
RunResult<void> bind_view_outputs(DispatchContext& ctx, const ir::Node& node,
                                  std::span<const std::optional<ir::ValueId>> inputs,
                                  std::span<const ir::ValueId> outputs, std::span<const ir::DataType> output_dtypes,
                                  DimsTable& shape_table,
                                  std::span<const ep::OutputViewDesc> view_outputs);

// A dense host copy of a strided input.
struct MaterializedInput {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> strides;  // the row-major strides of the input's shape
};
// One optional copy per input: strided inputs that the kernel cannot read
// as they are (accepts_strided_input) are copied into dense host bytes.
RunResult<void> materialize_strided_inputs(const ep::Kernel& kernel, std::span<const ep::TensorView> inputs,
                                           const ir::Node& node,
                                           std::vector<std::optional<MaterializedInput>>& copies);

// Resizes a per-node working list without freeing what a shorter node drops:
// the dropped elements wait in `spare`, storage and all, for a longer node.
// Elements coming back hold stale contents; every user overwrites them.
template <class T>
void resize_keeping(std::vector<T>& list, std::vector<T>& spare, size_t n) {
  while (list.size() > n) {
    spare.push_back(std::move(list.back()));
    list.pop_back();
  }
  while (list.size() < n) {
    if (spare.empty()) {
      list.emplace_back();
    } else {
      list.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
}

// The working lists of a run's node steps, reused from node to node, and
// kept by the executor from run to run so that a steady run allocates none.
struct NodeWorkLists {
  std::vector<std::vector<uint64_t>> input_shapes;
  std::vector<std::vector<uint64_t>> output_shapes;
  std::vector<ArgSlot> slots, spare_slots;
  std::vector<ep::TensorView> input_views, spare_views;
  std::vector<std::vector<int64_t>> output_strides;
  std::vector<uint64_t> broadcast_shape;
  std::vector<std::optional<MaterializedInput>> materialized;
  std::vector<ep::InputDescription> input_descriptions;
  // Small input values a node's run-time shape evaluation reads.
  std::vector<std::optional<std::vector<int64_t>>> probe_ints;
  std::vector<std::optional<std::vector<double>>> probe_floats;
  // A step's output extents as the shape table held them before it ran.
  std::vector<std::vector<uint64_t>> settled_shapes;
  // A kernel creation's constant-input flags and initializer inputs.
  std::vector<uint8_t> constant_flags;
  std::vector<std::optional<ep::ConstantInput>> constant_inputs;
  // Of the last run-time shape evaluation: whether it ran, and whether it
  // read the values of an input that is not an initializer (when not, the
  // shapes it found follow from the input shapes alone).
  bool shapes_evaluated = false;
  bool shape_values_read = false;
};

// Resolves the kernel's workspace, runs it and, on success, stores the
// pending outputs' buffers in the value table. A kernel failure (and the
// workspace refusals reported like one) becomes the node failure text
// "node {} ({}, op '{}::{}', inputs {} {} {}, outputs {} {} {}) failed: {}".
RunResult<void> compute_kernel(DispatchContext& ctx, const ep::Kernel& kernel, const ir::Node& node,
                               std::span<const std::optional<ir::ValueId>> inputs,
                               std::span<const ir::ValueId> outputs, std::span<const ep::TensorView> input_views,
                               std::span<ep::TensorViewMut> output_views, PendingOutputs pending, bool has_lazy_inputs,
                               std::span<const std::string> capability_tags);
// The node failure of a kernel's error (`kernel_ran`: the error is the
// kernel's own, not a refusal before it ran), in the text above.
RunError node_failure(const ir::Graph& graph, const ir::Node& node, std::span<const std::optional<ir::ValueId>> inputs,
                      std::span<const ir::ValueId> outputs, std::span<const ep::TensorView> input_views,
                      std::span<const ep::TensorViewMut> output_views, ep::EpError error, bool kernel_ran);
// The same over pending outputs and a description list kept by the caller
// from node to node; `pending` is empty afterwards whatever the outcome.
RunResult<void> compute_kernel_reusing(DispatchContext& ctx, const ep::Kernel& kernel, const ir::Node& node,
                                       std::span<const std::optional<ir::ValueId>> inputs,
                                       std::span<const ir::ValueId> outputs,
                                       std::span<const ep::TensorView> input_views,
                                       std::span<ep::TensorViewMut> output_views, PendingOutputs& pending,
                                       std::vector<ep::InputDescription>& descriptions, bool has_lazy_inputs,
                                       std::span<const std::string> capability_tags);

}  // namespace ostrel::session
