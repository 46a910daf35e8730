/*
 * Runs one graph node on an execution provider and keeps the session's value tables consistent
 * around the call. For outputs with storage of their own, allocate_kernel_outputs must come first,
 * then build_output_views moves those buffers out of the value table into a pending list, and
 * compute_kernel puts them back on success or releases them on failure. Outputs that only alias an
 * input take the bind_view_outputs path, and bind_in_place_output hands an input's buffer to an
 * output. The paths share the buffer, dims, view and shared-handle tables of DispatchContext, plus
 * a count of live views per source value that blocks freeing or overwriting memory still being
 * read. Strided inputs a kernel cannot take are copied to dense form by a separate step whose
 * results the caller has to feed in.
 */
#include "ostrel/session/tensor/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ir/domain.h"
#include "ostrel/ir/shape.h"
#include "ostrel/memory/host_allocator.h"
#include "ostrel/session/tensor/geometry.h"
#include "ostrel/tracer/profile.h"
#include "support/checked.h"
#include "support/debug_fmt.h"

namespace ostrel::session {

namespace {

// Minimum alignment requested for output buffers; kept buffers pass it on to kept_block_alignment
// as an argument instead of using it directly.
constexpr uint64_t kOutputAlignment = 64;


// Hands an owned buffer back to the provider; used where the buffer is
// simply dropped and nobody waits for an answer.
void drop_buffer(const ProviderHandle& provider, ep::DeviceBuffer buffer) noexcept {
  // This runs from the PendingOutputs destructor and is noexcept, so an exception leaving it would
  // end the process; both a thrown error and a returned one are discarded here.
  try {
    (void)provider->deallocate(std::move(buffer));
  } catch (...) {
  }
}

// Meant for messages only: an id the graph does not know and a value without a name give the same
// placeholder, so the result cannot serve as a key.
std::string value_display_name(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || !v->name) return "<unnamed>";
  return *v->name;
}

// A value becoming the owner of a buffer stops being a view.
void forget_view(DispatchContext& ctx, ir::ValueId id) { end_view(ctx.views, ctx.view_sources, id); }

// Replacing, releasing or moving a buffer that a live view still reads would
// leave the view reading freed or foreign bytes.
RunResult<void> check_not_view_source(const DispatchContext& ctx, ir::ValueId id, std::string_view action) {
  // The count is kept per root value, so views made through other views are included as long as
  // they were registered against this root.
  const uint64_t live = ctx.view_sources.live_views(id);
  if (live == 0) return {};
  return internal_error(fmt::format("value#{} is still read through {} live view(s); its buffer cannot be {}",
                                    id.index, live, action));
}

std::string shapes_text(std::span<const std::vector<uint64_t>> shapes) {
  return support::debug_list(shapes, [](const std::vector<uint64_t>& s) { return ir::debug_extents(s); });
}

}  // namespace

std::string_view debug(MemoryLifetime lifetime) {
  return lifetime == MemoryLifetime::SessionPersistent ? "SessionPersistent" : "StepScoped";
}

// Bit 0 of the flags selects the session-long workspace and the other bits are ignored, so flags 3
// gives SessionPersistent and flags 2 gives StepScoped.
MemoryLifetime lifetime_of(const ep::WorkspaceRequirement& request) {
  return (request.flags & 1) != 0 ? MemoryLifetime::SessionPersistent : MemoryLifetime::StepScoped;
}

// The entered_ test is a cheap first filter: a no ends the call, while a yes still has to be
// confirmed in counts_. An entry is erased when it reaches zero, so the table holds only roots
// with live views, and removing an unknown root does nothing.
void ViewSourceCounts::remove(ir::ValueId root) {
  if (!entered_.maybe(root)) return;
  auto it = counts_.find(root);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

// Zero covers both a root that was never counted and one whose last view has ended. Callers treat
// any other number as a ban on touching the buffer.
uint64_t ViewSourceCounts::live_views(ir::ValueId root) const {
  if (!entered_.maybe(root)) return 0;
  auto it = counts_.find(root);
  return it == counts_.end() ? 0 : it->second;
}

// Keeps the extracted node, with its key slot and the storage of its vector, for a later insert.
// Once limit nodes are held, further ones are not stored.
void SpareTableEntries::keep(DimsNode node) {
  if (dims.size() < limit) dims.push_back(std::move(node));
}

// Tries the cheapest way first: overwrite an existing entry, then re-key a spare node, and
// allocate a new entry only when neither is there. The old contents of a spare are fully replaced,
// so nothing of its former value shows through.
void put_table_dims(DimsTable& table, ir::ValueId id,
                    std::span<const uint64_t> dims, SpareTableEntries* spares) {
  if (auto it = table.find(id); it != table.end()) {
    it->second.assign(dims.begin(), dims.end());
    return;
  }
  if (spares == nullptr || spares->dims.empty()) {
    table.emplace(id, std::vector<uint64_t>(dims.begin(), dims.end()));
    return;
  }
  auto node = std::move(spares->dims.back());
  spares->dims.pop_back();
  // The key of a map entry can only be changed while its node is outside the map. The find above
  // has already shown that id is absent, so the insert below cannot collide.
  node.key() = id;
  node.mapped().assign(dims.begin(), dims.end());
  table.insert(std::move(node));
}

// Extracts the entry instead of erasing it, so that put_table_dims can reuse it for another value.
// Without a spares list the node is freed here, and a missing entry is not an error.
void drop_table_dims(DimsTable& table, ir::ValueId id,
                     SpareTableEntries* spares) {
  auto it = table.find(id);
  if (it == table.end()) return;
  auto node = table.extract(it);
  if (spares != nullptr) spares->keep(std::move(node));
}

// Every removal of a view has to lower its source's count as well, or the source would look read
// forever and could not be replaced. The count goes first because the alias names the source. An
// id that is not a view is left alone.
void end_view(ViewMap& views, ViewSourceCounts& sources, ir::ValueId id) {
  auto it = views.find(id);
  if (it == views.end()) return;
  sources.remove(it->second.source);
  views.erase(it);
}

// Strides count elements, not bytes, and are built from the last axis outwards: dims {2,3,4} give
// {12,4,1}. An extent of zero makes every stride to its left zero, so {2,0,4} gives {0,4,1}. A
// scalar gets an empty list.
void fill_contiguous_strides(std::span<const uint64_t> dims, std::vector<int64_t>& strides) {
  strides.assign(dims.size(), 1);
  int64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = acc;
    const uint64_t extent = dims[i];
    // The running stride is below 2^63 and the extent below 2^64, so the product fits in 128 bits
    // and can be compared before it is narrowed. An overflowing product sticks at the int64
    // maximum instead of wrapping to a negative stride.
    const __int128 next = static_cast<__int128>(acc) * static_cast<__int128>(extent);
    acc = next > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(next);
  }
}

namespace {

// Whether `strides` are exactly what fill_contiguous_strides gives `dims`.
bool has_row_major_strides(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  // The running product must follow fill_contiguous_strides step by step, including the clamp, or
  // the two would disagree on huge shapes. The match is strict even on axes of extent 1: dims
  // {1,3} with strides {5,1} fail, because 3 is expected in front.
  if (dims.size() != strides.size()) return false;
  int64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    if (strides[i] != acc) return false;
    const __int128 next = static_cast<__int128>(acc) * static_cast<__int128>(dims[i]);
    acc = next > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(next);
  }
  return true;
}

}  // namespace

// Overwrites a slot that may have served an earlier argument; assign lets the dims and strides
// lists keep their storage. Without explicit strides the slot gets row-major ones. The data
// pointer is stored as given and its memory is not copied, so it has to outlive the slot's use.
void fill_arg_slot(ArgSlot& slot, bool present, ir::DataType dtype, std::span<const uint64_t> dims,
                   std::optional<std::span<const int64_t>> strides, const void* data, uint64_t data_len,
                   ir::DeviceId device, uint64_t byte_offset, bool lazy, bool override_required) {
  slot.dims.assign(dims.begin(), dims.end());
  if (strides) {
    slot.strides.assign(strides->begin(), strides->end());
  } else {
    fill_contiguous_strides(dims, slot.strides);
  }
  slot.data = data;
  slot.data_len = data_len;
  slot.byte_offset = byte_offset;
  slot.device = device;
  slot.dtype = dtype;
  slot.present = present;
  slot.lazy = lazy;
  slot.override_required = override_required;
  // A mapping left from the slot's earlier use would otherwise be passed on with the new data by
  // fill_slot_view.
  slot.mapped.reset();
}

ep::TensorView slot_view(const ArgSlot& slot) {
  ep::TensorView view;
  fill_slot_view(slot, view);
  return view;
}

// Refills a view in place so that its shape and strides lists can be reused from call to call.
// Every field is written on both paths, because the view may still describe another argument.
void fill_slot_view(const ArgSlot& slot, ep::TensorView& view) {
  view.dtype = slot.dtype;
  view.device = slot.device;
  view.mapped = slot.mapped;
  // An absent optional argument keeps its element type and device but has a null pointer and no
  // extents. Since a scalar also has an empty shape, the shape alone does not tell the two apart.
  if (!slot.present) {
    view.shape.clear();
    view.strides.clear();
    view.data = nullptr;
    view.data_len = 0;
    view.byte_offset = 0;
    return;
  }
  view.shape.assign(slot.dims.begin(), slot.dims.end());
  view.strides.assign(slot.strides.begin(), slot.strides.end());
  view.data = slot.data;
  view.data_len = slot.data_len;
  view.byte_offset = slot.byte_offset;
}

// Only element types that do not fill whole bytes are checked here; byte-addressable ones pass
// without their geometry being looked at, so success says nothing about their bounds.
RunResult<void> check_sub_byte_view(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                    uint64_t byte_offset, ir::DataType dtype, uint64_t storage_len) {
  if (is_byte_addressable(dtype)) return {};
  return check_view_geometry(dims, strides, byte_offset, dtype, storage_len);
}

// An empty optional means that no broadcast shape applies, which differs from an engaged but empty
// list, the shape of a scalar. An error means that the shapes were found incompatible.
tl::expected<std::optional<std::vector<uint64_t>>, ep::EpError> runtime_broadcast_shape(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes) {
  using Result = std::optional<std::vector<uint64_t>>;
  std::vector<uint64_t> out;
  auto found = runtime_broadcast_shape_into(node, input_shapes, out);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return Result();
  return Result(std::move(out));
}

// Says how many leading inputs decide the broadcast shape, with 0 for operators this rule does not
// cover. The names count only in the default domain, so an "Add" from a custom domain gives 0. The
// result depends on the node alone, not on its shapes, so it can be worked out once and passed to
// broadcast_shape_of_arity.
uint32_t broadcast_arity(const ir::Node& node) {
  if (!ir::is_default_domain(node.domain)) return 0;
  static constexpr std::string_view kBinary[] = {"Add",   "Sub",  "Mul",  "Div",  "Pow",
                                                 "Mod",   "And",  "Or",   "Xor",  "Equal",
                                                 "Less",  "Greater", "LessOrEqual", "GreaterOrEqual", "BitShift"};
  static constexpr std::string_view kVariadic[] = {"Min", "Max", "Sum", "Mean"};
  if (std::find(std::begin(kBinary), std::end(kBinary), node.op_type) != std::end(kBinary)) return 2;
  if (node.op_type == "Where") return 3;
  if (std::find(std::begin(kVariadic), std::end(kVariadic), node.op_type) != std::end(kVariadic))
    return kBroadcastEveryInput;
  return 0;
}

tl::expected<bool, ep::EpError> runtime_broadcast_shape_into(const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> input_shapes,
                                                             std::vector<uint64_t>& out) {
  return broadcast_shape_of_arity(broadcast_arity(node), input_shapes, out);
}

// False means there is no answer and leaves out untouched; true means out holds the joint shape.
// After an error out may hold the result of the inputs folded so far and must not be used.
tl::expected<bool, ep::EpError> broadcast_shape_of_arity(uint32_t broadcast_arity,
                                                         std::span<const std::vector<uint64_t>> input_shapes,
                                                         std::vector<uint64_t>& out) {
  using Result = bool;
  if (broadcast_arity == 0) return Result();
  size_t arity = broadcast_arity;
  // The marker for variadic operators is replaced by the real input count, so three shapes give
  // arity 3 and the loop below folds in shapes 1 and 2. With no inputs there is nothing to start
  // from.
  if (broadcast_arity == kBroadcastEveryInput) {
    if (input_shapes.empty()) return Result();
    arity = input_shapes.size();
  }
  // Too few shapes give no answer instead of an error. Extra ones are ignored: arity 2 with three
  // shapes reads only the first two.
  if (input_shapes.size() < arity) return Result();
  out.assign(input_shapes[0].begin(), input_shapes[0].end());
  for (size_t i = 1; i < arity; ++i) {
    // A shape broadcast with itself is itself: the common case costs nothing.
    if (input_shapes[i] == out) continue;
    auto next = ir::broadcast_shapes(out, input_shapes[i]);
    if (!next) return tl::unexpected(ep::EpError(std::move(next.error())));
    out = std::move(*next);
  }
  return true;
}

PendingOutputs::~PendingOutputs() { release_all(); }

// Gives back only buffers the list owns; external entries point at the caller's memory and are
// merely forgotten. The list is empty afterwards, so a second call, such as the one from the
// destructor, does nothing.
void PendingOutputs::release_all() noexcept {
  for (Entry& e : entries_) {
    if (e.owned) drop_buffer(provider_, std::move(*e.owned));
  }
  entries_.clear();
}

// Makes sure each output has storage of the right size before build_output_views looks for it.
// Outputs are handled one by one, so after an error the earlier ones keep the buffers they were
// just given.
RunResult<void> allocate_kernel_outputs(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const ir::DataType> dtypes) {
  support::check_invariant(shapes.size() == outputs.size() && dtypes.size() == outputs.size(),
                           "allocate_kernel_outputs: one shape and element type per output");
  for (size_t i = 0; i < outputs.size(); ++i) {
    const ir::ValueId id = outputs[i];
    const auto label = OverflowLabel::value(id);
    auto count = labelled_element_count(shapes[i], label);
    if (!count) return tl::unexpected(std::move(count.error()));
    auto bytes = labelled_byte_size(dtypes[i], *count, label, shapes[i]);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // An output with a zero extent needs no bytes, but it is still given a one-byte buffer, so
    // every output has an entry that later steps can find.
    const uint64_t required = std::max<uint64_t>(*bytes, 1);

    if (auto ext = ctx.bindings.outputs.find(id); ext != ctx.bindings.outputs.end()) {
      const ExternalBinding& b = ext->second;
      const uint64_t bound_bytes = b.buffer != nullptr ? b.buffer->len() : 0;
      // Both the byte length and the shape have to fit: a float output of shape {2,3} needs 24
      // bytes, and a larger buffer bound with another shape is still refused.
      bool fits = b.buffer != nullptr && b.dtype == dtypes[i] && bound_bytes >= required;
      const std::vector<uint64_t>& bound_shape = b.capacity ? *b.capacity : b.shape;
      // With a declared capacity the kernel may produce less than the bound extents, but never
      // another rank: capacity {8,128} takes {4,100} and refuses {4,200} and {100}. Without one
      // the shape has to match exactly.
      if (fits && b.capacity) {
        fits = b.capacity->size() == shapes[i].size();
        for (size_t d = 0; fits && d < shapes[i].size(); ++d) fits = (*b.capacity)[d] >= shapes[i][d];
      } else if (fits) {
        fits = b.shape == shapes[i];
      }
      if (!fits) {
        return internal_error(fmt::format("external output '{}' has {} {} ({} bytes), kernel requires {} {} ({} bytes)",
                                          value_display_name(ctx.graph, id), b.dtype, ir::debug_extents(bound_shape),
                                          bound_bytes, dtypes[i], ir::debug_extents(shapes[i]), required));
      }
      // The kernel will write straight into the caller's buffer, so no entry is made in the value
      // table.
      continue;
    }

    auto held = ctx.value_buffers.find(id);
    // Reuse needs the exact length, since a value's buffer length is taken as its storage size
    // later on. A value that is currently a view is sent through the path below, which ends the
    // view.
    if (held != ctx.value_buffers.end() && held->second.len() == required && !ctx.views.contains(id)) {
      // Reused in place: the kernel overwrites these bytes.
      if (auto ok = check_not_view_source(ctx, id, "overwritten"); !ok) return ok;
      continue;
    }
    // A buffer the value keeps from run to run (not an output's, which the
    // caller takes): written whole now and at every run.
    const ir::Value* value = ctx.graph.try_value(id);
    // This flag changes only the alignment asked for below. Graph outputs and blocks shorter than
    // kKeptBlockAlignment get the plain output alignment.
    const bool kept = ctx.keeps_buffers && required >= memory::kKeptBlockAlignment && value != nullptr &&
                      !value->is_graph_output;
    if (held != ctx.value_buffers.end()) {
      if (auto ok = check_not_view_source(ctx, id, "replaced"); !ok) return ok;
      ep::DeviceBuffer old = std::move(held->second);
      // The entry leaves the table before the provider is called, so a failed deallocate cannot
      // leave a moved-from buffer behind under this id.
      ctx.value_buffers.erase(held);
      if (auto r = ctx.provider->deallocate(std::move(old)); !r) return tl::unexpected(RunError(r.error()));
    }
    forget_view(ctx, id);
    // The value is about to own a fresh buffer, so a note that its storage is shared would be
    // stale and would make bind_in_place_output refuse it.
    ctx.shared_handles.erase(id);
    auto fresh = ctx.provider->allocate(
        required, kept ? memory::kept_block_alignment(required, kOutputAlignment) : kOutputAlignment);
    if (!fresh) return tl::unexpected(RunError(fresh.error()));
    ctx.value_buffers.emplace(id, std::move(*fresh));
  }
  return {};
}

// Variant for callers without a binding to reuse. If the step below fails, the local binding is
// destroyed with whatever it still holds.
RunResult<OutputBinding> build_output_views(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                            std::span<const std::vector<uint64_t>> shapes,
                                            std::span<const std::vector<int64_t>> strides,
                                            std::span<const ir::DataType> dtypes) {
  support::check_invariant(shapes.size() == outputs.size() && strides.size() == outputs.size() &&
                               dtypes.size() == outputs.size(),
                           "build_output_views: one shape, stride list and element type per output");
  OutputBinding out{PendingOutputs(ctx.provider), {}};
  if (auto r = build_output_views_into(ctx, outputs, shapes, strides, dtypes, out); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}

// Takes the outputs' buffers out of the value table for the length of the kernel call. From here
// until compute_kernel puts them back, a lookup by id does not find them, and on failure they are
// released and not restored.
RunResult<void> build_output_views_into(DispatchContext& ctx, std::span<const ir::ValueId> outputs,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const std::vector<int64_t>> strides,
                                        std::span<const ir::DataType> dtypes, OutputBinding& out) {
  support::check_invariant(shapes.size() == outputs.size() && strides.size() == outputs.size() &&
                               dtypes.size() == outputs.size(),
                           "build_output_views: one shape, stride list and element type per output");
  // A binding used before may still own buffers; they go back to the provider before the list is
  // filled again.
  out.pending.release_all();
  auto& pending = out.pending.entries();
  pending.reserve(outputs.size());
  for (ir::ValueId id : outputs) {
    // A binding without a buffer does not count as external and falls through to the value table.
    if (auto ext = ctx.bindings.outputs.find(id); ext != ctx.bindings.outputs.end() && ext->second.buffer) {
      pending.push_back({id, std::nullopt, ext->second.buffer, {}});
      continue;
    }
    auto held = ctx.value_buffers.find(id);
    if (held == ctx.value_buffers.end()) {
      out.pending.release_all();
      return internal_error(fmt::format("missing buffer for output value#{}", id.index));
    }
    // The table's node travels with the buffer, so that putting it back
    // after the kernel allocates nothing.
    PendingOutputs::TableNode node = ctx.value_buffers.extract(held);
    // An engaged owned field is what marks a buffer as ours to release, so the buffer moves there
    // and the node keeps only an emptied slot until the kernel has succeeded.
    std::optional<ep::DeviceBuffer> owned(std::move(node.mapped()));
    pending.push_back({id, std::move(owned), nullptr, std::move(node)});
  }
  out.views.resize(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    // The first loop pushed exactly one entry per output in the same order, so index i names the
    // same output in both lists, and each entry has either an owned or an external buffer.
    const ep::DeviceBuffer& buffer = pending[i].owned ? *pending[i].owned : *pending[i].external;
    // Checked against the real buffer length before the kernel gets a writable pointer, so shape
    // and strides cannot reach past the allocation.
    if (auto ok = check_view_geometry(shapes[i], strides[i], 0, dtypes[i], buffer.len()); !ok) {
      out.pending.release_all();
      return tl::unexpected(std::move(ok.error()));
    }
    ep::TensorViewMut& view = out.views[i];
    view.shape.assign(shapes[i].begin(), shapes[i].end());
    view.strides.assign(strides[i].begin(), strides[i].end());
    // The view holds a bare pointer and owns nothing: it is usable only while the pending entry,
    // or the caller for an external output, keeps the buffer alive.
    view.data = buffer.ptr();
    view.byte_offset = 0;
    view.dtype = dtypes[i];
    view.device = buffer.device();
    view.data_len = buffer.len();
  }
  return {};
}

// Moves the input's buffer to the output without copying, after which the input has neither buffer
// nor dims and must not be read again. The refusals come first, so a rejected request changes no
// table.
RunResult<void> bind_in_place_output(DispatchContext& ctx, ir::ValueId input, ir::ValueId output,
                                     std::span<const uint64_t> output_dims) {
  if (ctx.protected_values.contains(input) || ctx.graph.initializers.contains(input)) {
    return internal_error(fmt::format(
        "value#{} is an initializer or memoised output and cannot be overwritten in place by value#{}", input.index,
        output.index));
  }
  if (auto ok = check_not_view_source(ctx, input, "handed to another value"); !ok) return ok;
  if (ctx.shared_handles.contains(input)) {
    return internal_error(
        fmt::format("value#{} shares its storage and cannot be overwritten in place by value#{}", input.index,
                    output.index));
  }
  // The output may own a buffer from an earlier run that is released below, so it must not be a
  // view source either.
  if (auto ok = check_not_view_source(ctx, output, "replaced"); !ok) return ok;
  auto held = ctx.value_buffers.find(input);
  if (held == ctx.value_buffers.end()) {
    return internal_error(fmt::format("missing buffer for in-place input value#{}", input.index));
  }
  ep::DeviceBuffer buffer = std::move(held->second);
  ctx.value_buffers.erase(held);
  // The freed node lands in the spares, where put_table_dims at the end of this method can pick it
  // up for the output if the output has no entry yet.
  drop_table_dims(ctx.dims, input, ctx.spares);
  if (auto old = ctx.value_buffers.find(output); old != ctx.value_buffers.end()) {
    ep::DeviceBuffer previous = std::move(old->second);
    ctx.value_buffers.erase(old);
    if (auto r = ctx.provider->deallocate(std::move(previous)); !r) {
      // At this point the input's buffer belongs to no table, only to this local, so it has to be
      // given back by hand before returning. Both values are then without a buffer.
      drop_buffer(ctx.provider, std::move(buffer));
      return tl::unexpected(RunError(r.error()));
    }
  }
  forget_view(ctx, output);
  ctx.shared_handles.erase(output);
  ctx.value_buffers.emplace(output, std::move(buffer));
  put_table_dims(ctx.dims, output, output_dims, ctx.spares);
  return {};
}

// Registers outputs as windows into existing buffers, so no kernel bytes are written or copied.
// Outputs are bound in order, and those before a failing one stay bound.
RunResult<void> bind_view_outputs(DispatchContext& ctx, const ir::Node& node,
                                  std::span<const std::optional<ir::ValueId>> inputs,
                                  std::span<const ir::ValueId> outputs, std::span<const ir::DataType> output_dtypes,
                                  DimsTable& shape_table,
                                  std::span<const ep::OutputViewDesc> view_outputs) {
  if (view_outputs.size() != outputs.size()) {
    return internal_error(fmt::format("op '{}' returned {} view outputs for {} outputs", node.op_type,
                                      view_outputs.size(), outputs.size()));
  }
  support::check_invariant(output_dtypes.size() == outputs.size(), "bind_view_outputs: one element type per output");
  for (size_t i = 0; i < outputs.size(); ++i) {
    const ep::OutputViewDesc& desc = view_outputs[i];
    const ir::ValueId out = outputs[i];
    // An index past the end and an index naming an absent optional input are refused alike, since
    // neither has a buffer to alias.
    if (desc.input_index >= inputs.size() || !inputs[desc.input_index]) {
      return internal_error(
          fmt::format("op '{}' view output {} references invalid input index {}", node.op_type, i, desc.input_index));
    }
    const ir::ValueId input = *inputs[desc.input_index];
    ir::ValueId root = input;
    // Views are stored with their root as source, so one lookup is enough. If value 5 is a view of
    // value 3, a new view of 5 is recorded against 3, and chains never form.
    if (auto v = ctx.views.find(input); v != ctx.views.end()) root = v->second.source;
    const ep::DeviceBuffer* source = nullptr;
    // The value table is asked first, then the caller's bound inputs, then the bound outputs. Only
    // bindings that carry a buffer count.
    if (auto b = ctx.value_buffers.find(root); b != ctx.value_buffers.end()) {
      source = &b->second;
    } else if (auto bi = ctx.bindings.inputs.find(root); bi != ctx.bindings.inputs.end() && bi->second.buffer) {
      source = bi->second.buffer;
    } else if (auto bo = ctx.bindings.outputs.find(root); bo != ctx.bindings.outputs.end() && bo->second.buffer) {
      source = bo->second.buffer;
    }
    if (source == nullptr) return internal_error(fmt::format("view source value#{} has no buffer", root.index));
    // The offset is checked against the root's whole buffer and later stored unchanged, so it
    // counts from the start of that buffer even when the input is itself a view.
    if (auto ok = check_view_geometry(desc.shape, desc.strides, desc.byte_offset, output_dtypes[i], source->len());
        !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    // Without this test the step below would release the very buffer that the new view is meant to
    // read.
    if (out == root) return internal_error(fmt::format("op '{}' view output {} aliases itself", node.op_type, i));
    if (auto owned = ctx.value_buffers.find(out); owned != ctx.value_buffers.end()) {
      if (auto ok = check_not_view_source(ctx, out, "released"); !ok) return ok;
      ep::DeviceBuffer previous = std::move(owned->second);
      ctx.value_buffers.erase(owned);
      if (ctx.capturing) {
        // During capture the old buffer stays allocated past this call instead of going back to
        // the provider at once.
        ctx.deferred_release.push_back(std::move(previous));
      } else if (auto r = ctx.provider->deallocate(std::move(previous)); !r) {
        return tl::unexpected(RunError(r.error()));
      }
    }
    ctx.shared_handles.erase(out);
    // The old dims leave ctx.dims before the new ones are put into shape_table at the end of the
    // loop body, so the node can be reused there.
    drop_table_dims(ctx.dims, out, ctx.spares);
    // The entry is rewritten where it is, or taken from the spares: its
    // lists keep their storage.
    auto entry = ctx.views.find(out);
    if (entry != ctx.views.end()) {
      // The old source loses its count before the new root gains one. If both are the same value,
      // the count goes down and up again and ends unchanged.
      ctx.view_sources.remove(entry->second.source);
    } else if (ctx.spare_views != nullptr && !ctx.spare_views->empty()) {
      auto spare = std::move(ctx.spare_views->back());
      ctx.spare_views->pop_back();
      // A spare still carries the alias of another value; its source, shape, strides and offset
      // are all overwritten below.
      spare.key() = out;
      entry = ctx.views.insert(std::move(spare)).position;
    } else {
      entry = ctx.views.emplace(out, ViewAlias{}).first;
    }
    ViewAlias& alias = entry->second;
    alias.source = root;
    alias.shape.assign(desc.shape.begin(), desc.shape.end());
    alias.strides.assign(desc.strides.begin(), desc.strides.end());
    alias.byte_offset = desc.byte_offset;
    // From now on the root's buffer cannot be replaced, released or handed over until end_view is
    // called for this output or its entry is rewritten.
    ctx.view_sources.add(root);
    put_table_dims(shape_table, out, desc.shape, ctx.spares);
  }
  return {};
}

// Fills copies[i] only where the kernel cannot read the input as it lies; an empty slot means the
// original view is to be used. A {3,2} float input with strides {1,3} becomes a 24-byte copy with
// strides {2,1}.
RunResult<void> materialize_strided_inputs(const ep::Kernel& kernel, std::span<const ep::TensorView> inputs,
                                           const ir::Node& node,
                                           std::vector<std::optional<MaterializedInput>>& copies) {
  copies.resize(inputs.size());
  std::vector<int64_t> dense;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The list is reused between nodes, so a copy made for an earlier node is dropped before
    // deciding about this input.
    copies[i].reset();
    const ep::TensorView& in = inputs[i];
    // An input without strides needs no copy, and neither does one whose strides are already
    // row-major.
    if (in.strides.empty()) continue;
    if (has_row_major_strides(in.shape, in.strides)) continue;
    fill_contiguous_strides(in.shape, dense);
    if (kernel.accepts_strided_input(i)) continue;
    // The copy loop runs on the host and reads through the pointer directly, so memory the host
    // cannot address has to be refused.
    if (!ep::is_host_addressable(in.device)) {
      return internal_error(
          fmt::format("op '{}' requires host-only strided materialization for CUDA input {}", node.op_type, i));
    }
    // Elements are copied in whole bytes, so types packed several to a byte have no width to copy
    // by.
    auto width = whole_byte_width(in.dtype);
    if (!width) {
      return tl::unexpected(RunError(ep::EpError::invalid_view(
          fmt::format("cannot materialize sub-byte strided input {} of op '{}'", i, node.op_type))));
    }
    auto count = ir::checked_element_count(in.shape);
    // Both the element count and its product with the width are overflow-checked; a missing value
    // in either one leads to the same refusal as a size above the int64 maximum.
    auto bytes = count ? support::checked_mul(*count, *width) : std::nullopt;
    if (!bytes || *bytes > uint64_t(std::numeric_limits<int64_t>::max())) {
      return internal_error(fmt::format("op '{}' strided input {} of shape {} is too large to materialize",
                                        node.op_type, i, ir::debug_extents(in.shape)));
    }
    MaterializedInput copy;
    copy.strides = dense;
    // A shape with a zero extent still yields a copy with dense strides but with no bytes, and its
    // data pointer is neither checked nor read.
    if (*bytes > 0) {
      // The view is proved to lie inside its allocation before a byte is read.
      if (auto ok = check_view_geometry(in.shape, in.strides, in.byte_offset, in.dtype, in.data_len); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      support::check_invariant(in.data != nullptr, "materialize_strided_inputs: strided input without data");
      copy.bytes.assign(*bytes, 0);
      std::span<const uint8_t> src(static_cast<const uint8_t*>(in.data), in.data_len);
      copy_strided_to_contiguous(copy.bytes, src, in.shape, in.strides, in.byte_offset, *width);
    }
    copies[i] = std::move(copy);
  }
  return {};
}

// Builds one message that names the node with its input and output names, types and shapes. Names
// come from the id lists and types and shapes from the views, so the lists can differ in length if
// the caller passes fewer views than ids.
RunError node_failure(const ir::Graph& graph, const ir::Node& node, std::span<const std::optional<ir::ValueId>> inputs,
                      std::span<const ir::ValueId> outputs, std::span<const ep::TensorView> input_views,
                      std::span<const ep::TensorViewMut> output_views, ep::EpError error, bool kernel_ran) {
  std::vector<std::string> in_names;
  std::vector<ir::DataType> in_types;
  std::vector<std::vector<uint64_t>> in_shapes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    in_names.push_back(inputs[i] ? value_display_name(graph, *inputs[i]) : "<absent>");
  }
  for (const ep::TensorView& v : input_views) {
    in_types.push_back(v.dtype);
    in_shapes.push_back(v.shape);
  }
  std::vector<std::string> out_names;
  std::vector<ir::DataType> out_types;
  std::vector<std::vector<uint64_t>> out_shapes;
  for (ir::ValueId id : outputs) out_names.push_back(value_display_name(graph, id));
  for (const ep::TensorViewMut& v : output_views) {
    out_types.push_back(v.dtype);
    out_shapes.push_back(v.shape);
  }
  const std::string node_text =
      fmt::format("node {} ({}, op '{}::{}', inputs {} {} {}, outputs {} {} {})", node.id.index,
                  node.name.empty() ? fmt::format("<unnamed node #{}>", node.id.index) : node.name, node.domain,
                  node.op_type, support::debug_str_list(in_names), support::debug_list(in_types),
                  shapes_text(in_shapes), support::debug_str_list(out_names), support::debug_list(out_types),
                  shapes_text(out_shapes));
  // A kernel's own refusal (a bad index in the caller's data, say) is the
  // kernel's error about that node, not an executor fault.
  if (const auto* failed = error.as<ep::EpError::KernelFailed>(); failed && kernel_ran) {
    return RunError(ep::EpError::kernel_failed(fmt::format("{} at {}", failed->message, node_text)));
  }
  // A kernel_failed error also ends here if the kernel was never started, as with a refused
  // workspace: that is a fault of preparation and is reported as internal.
  return RunError::internal(fmt::format("{} failed: {}", node_text, error.message()));
}

// Takes the pending buffers by value and uses a throwaway description list; callers that run many
// nodes can keep both through compute_kernel_reusing.
RunResult<void> compute_kernel(DispatchContext& ctx, const ep::Kernel& kernel, const ir::Node& node,
                               std::span<const std::optional<ir::ValueId>> inputs,
                               std::span<const ir::ValueId> outputs, std::span<const ep::TensorView> input_views,
                               std::span<ep::TensorViewMut> output_views, PendingOutputs pending, bool has_lazy_inputs,
                               std::span<const std::string> capability_tags) {
  std::vector<ep::InputDescription> descriptions;
  return compute_kernel_reusing(ctx, kernel, node, inputs, outputs, input_views, output_views, pending, descriptions,
                                has_lazy_inputs, capability_tags);
}

// Resolves lazy inputs, guard and workspace in that order, runs the kernel, then commits the
// outputs. Errors from the provider or the workspace query return as they are, while refusals
// stored in result pass through node_failure and gain the node's description.
RunResult<void> compute_kernel_reusing(DispatchContext& ctx, const ep::Kernel& kernel, const ir::Node& node,
                                       std::span<const std::optional<ir::ValueId>> inputs,
                                       std::span<const ir::ValueId> outputs,
                                       std::span<const ep::TensorView> input_views,
                                       std::span<ep::TensorViewMut> output_views, PendingOutputs& pending,
                                       std::vector<ep::InputDescription>& descriptions, bool has_lazy_inputs,
                                       std::span<const std::string> capability_tags) {
  // Whatever the outcome, no buffer stays pending past this call: on
  // failure the outputs' buffers are released.
  struct ReleasePending {
    PendingOutputs& pending;
    // On success the commit loop has already emptied every owned field, so this only clears the
    // list and frees nothing that is in use.
    ~ReleasePending() { pending.release_all(); }
  } release_pending{pending};
  // 1. Lazy inputs: weights the provider loads itself travel as handles.
  std::vector<ep::KernelInput> lazy_inputs;
  if (has_lazy_inputs) {
    const bool velk = std::find(capability_tags.begin(), capability_tags.end(), "velk") != capability_tags.end();
    lazy_inputs.reserve(input_views.size());
    for (size_t i = 0; i < input_views.size(); ++i) {
      const ep::TensorView& view = input_views[i];
      const ep::WeightHandle* handle = nullptr;
      // A handle replaces the view only if the kernel has the capability tag, the view has no data
      // and a non-empty lazy weight is known for the value. All other inputs travel as plain
      // views, so positions stay aligned with the node's inputs.
      if (velk && view.data == nullptr && i < inputs.size() && inputs[i]) {
        if (auto it = ctx.lazy_weights.find(*inputs[i]); it != ctx.lazy_weights.end() && !it->second.empty()) {
          handle = &it->second;
        }
      }
      lazy_inputs.push_back(handle != nullptr ? ep::KernelInput(*handle) : ep::KernelInput(view));
    }
  }

  // 2. MoE weight guard, held until this call returns.
  std::shared_ptr<void> guard;
  if ((node.domain == "com.microsoft" && node.op_type == "QMoE") ||
      (node.domain == "pkg.velk" && node.op_type == "BlockQuantizedMoE")) {
    for (const auto& in : inputs) {
      // Only weights marked resident are asked about, and the search stops at the first input for
      // which the provider returns a guard; a null guard means to go on looking.
      if (!in || !ctx.resident_weights.contains(*in)) continue;
      auto g = ctx.provider->weight_input_guard(ctx.executor_id, *in, std::nullopt, ctx.graph.value(*in));
      if (!g) return tl::unexpected(RunError(g.error()));
      if (*g) {
        guard = std::move(*g);
        break;
      }
    }
  }

  // Starts out as success. The steps below store a refusal in it instead of returning, so that the
  // failure text is built in one place.
  ep::EpResult<void> result;
  bool kernel_ran = false;  // the failure, if any, is the kernel's own
  {
    // 3. Timed from here to the end of the kernel call, on every path.
    tracer::PhaseTimer timer("exec_kernel.compute");

    // 4. Workspace request.
    // Never shrunk: a longer node later reuses the descriptions' lists.
    if (descriptions.size() < input_views.size()) descriptions.resize(input_views.size());
    for (size_t i = 0; i < input_views.size(); ++i) {
      const ep::TensorView& v = input_views[i];
      descriptions[i].shape.assign(v.shape.begin(), v.shape.end());
      descriptions[i].dtype = v.dtype;
      descriptions[i].has_data = v.data != nullptr;
    }
    // The list may be longer than this node needs, so the span is cut to the current inputs: after
    // a node with five inputs, one with two passes only the first two entries.
    auto request = kernel.workspace_requirement(
        input_views, std::span<const ep::InputDescription>(descriptions.data(), input_views.size()));
    if (!request) return tl::unexpected(RunError(request.error()));

    // 5. Workspace resolution.
    std::optional<std::span<std::byte>> workspace;
    // A request for zero bytes leaves workspace empty, and that is valid: the kernel is then
    // called without one.
    if (request->bytes != 0) {
      // A workspace from an enclosing preparation takes precedence over both records and is never
      // grown here; a request that exceeds it is a refusal.
      if (ctx.enclosing_workspace) {
        if (request->bytes > ctx.enclosing_workspace->size()) {
          result = ep::kernel_failed(fmt::format(
              "node {} (op '{}::{}') workspace invariant mismatch: execute requires {} bytes, enclosing preparation "
              "supplied {} bytes",
              node.id.index, node.domain, node.op_type, request->bytes, ctx.enclosing_workspace->size()));
        } else {
          workspace = ctx.enclosing_workspace;
        }
      } else {
        const MemoryLifetime lifetime = lifetime_of(*request);
        PreparedWorkspace& record =
            lifetime == MemoryLifetime::SessionPersistent ? ctx.persistent_workspace : ctx.step_workspace;
        // Growing needs on-demand mode and is ruled out in a plain run, where everything has to be
        // prepared beforehand.
        const bool may_grow = ctx.on_demand_workspace && !ctx.plain_run;
        bool grow = false;
        if (!record.workspace) {
          if (may_grow) {
            grow = true;
          } else {
            result = ep::kernel_failed(fmt::format("node {} (op '{}::{}') reached execution without prepared {} workspace",
                                                   node.id.index, node.domain, node.op_type, debug(lifetime)));
          }
        } else if (record.bytes < request->bytes || record.alignment < request->alignment) {
          if (may_grow) {
            grow = true;
          } else {
            result = ep::kernel_failed(fmt::format(
                "node {} (op '{}::{}') workspace invariant mismatch: execute requires {} bytes aligned to {}, "
                "prepared {} bytes aligned to {}",
                node.id.index, node.domain, node.op_type, request->bytes, request->alignment, record.bytes,
                record.alignment));
          }
        } else {
          workspace = std::span<std::byte>(static_cast<std::byte*>(record.workspace->buffer.ptr()), record.bytes);
        }
        if (grow) {
          // The provider is synchronized before the old workspace is given up, since work already
          // submitted may still be using it.
          if (auto s = ctx.provider->synchronize(); !s) return tl::unexpected(RunError(s.error()));
          std::optional<ep::Workspace> old = std::move(record.workspace);
          // A moved-from optional still counts as engaged, so it is reset explicitly. Clearing the
          // record before the fallible call means that a failed reallocation leaves no workspace
          // recorded, not stale sizes.
          record.workspace.reset();
          record.bytes = 0;
          record.alignment = 0;
          auto fresh = ctx.provider->reallocate_workspace(std::move(old), request->bytes, request->alignment);
          if (!fresh) return tl::unexpected(RunError(fresh.error()));
          record.workspace = std::move(*fresh);
          record.bytes = request->bytes;
          record.alignment = request->alignment;
          // The span covers just the bytes requested, the same size the record now states, so a
          // later larger request is noticed.
          workspace = std::span<std::byte>(static_cast<std::byte*>(record.workspace->buffer.ptr()), request->bytes);
        }
      }
      // execute_with_inputs has no workspace parameter, so a kernel that needs one could not
      // receive it along with lazy inputs.
      if (result && has_lazy_inputs && workspace) {
        result = ep::kernel_failed("workspace-bearing lazy-input kernels are not supported");
      }
    }

    // 7. Execute, unless a workspace refusal already stands as the result.
    if (result && !(request->bytes != 0 && !workspace)) {
      // Set before the call, so that an error returned by either execute variant is reported as
      // the kernel's own.
      kernel_ran = true;
      if (has_lazy_inputs) {
        result = kernel.execute_with_inputs(lazy_inputs, output_views);
      } else {
        result = kernel.execute_with_workspace(input_views, output_views, workspace);
      }
    }
  }

  // 9. Failure: the pending outputs are released when `pending` goes.
  if (!result)
    return tl::unexpected(
        node_failure(ctx.graph, node, inputs, outputs, input_views, output_views, std::move(result.error()), kernel_ran));

  // 10. Success: the outputs' buffers go (back) into the value table.
  for (PendingOutputs::Entry& e : pending.entries()) {
    // External outputs already lie in the caller's buffer and have nothing to put back.
    if (!e.owned) continue;
    // Inserting a node under an existing key does nothing, so an entry that turned up for this
    // value has to go first or the kernel's result would be lost.
    if (auto old = ctx.value_buffers.find(e.value); old != ctx.value_buffers.end()) {
      ep::DeviceBuffer previous = std::move(old->second);
      ctx.value_buffers.erase(old);
      drop_buffer(ctx.provider, std::move(previous));
    }
    // With its node the buffer returns without an allocation. An entry that was built without one
    // takes the ordinary insert.
    if (e.node) {
      e.node.mapped() = std::move(*e.owned);
      ctx.value_buffers.insert(std::move(e.node));
    } else {
      ctx.value_buffers.insert_or_assign(e.value, std::move(*e.owned));
    }
    // A moved-from optional stays engaged, and release_all would hand its emptied buffer to the
    // provider when this call ends.
    e.owned.reset();
  }
  return {};
}

}  // namespace ostrel::session
