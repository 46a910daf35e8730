// The sequence operators, run by the session itself rather than by kernels.
// Sequence values live in the run's own table; tensors enter a sequence by
// sharing their storage (the executor's buffer is taken into shared storage
// once and the value reads it through a borrowed view from then on), and
// leave it the same way where the output is not bound by the caller.
#include <fmt/format.h>

#include <cstring>

#include "ostrel/ir/shape.h"
#include "ostrel/session/run/control_flow.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/session/run/scan_stacking.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

constexpr char kMissingInput[] =
    "a required input is missing (omitted None slot). To fix: connect all required inputs of this Sequence op";

// Builds the error used for a refusal found in this file; refusals from the sequence helpers come
// as a SequenceError and go through from_sequence_error instead.
SessionError seq_op(std::string_view op, std::string reason) {
  return SessionError::SequenceOp{std::string(op), std::move(reason)};
}

// An optional input can be absent in two ways: the list of inputs ends before it, or its slot is
// there but holds none. Both come back as nullopt, so callers need one test and must not index
// node.inputs themselves.
std::optional<ir::ValueId> slot(const ir::Node& node, size_t i) {
  if (i >= node.inputs.size()) return std::nullopt;
  return node.inputs[i];
}

// Looks up input 0 in the run's sequence table. The pointer refers to the table's own entry, not
// to a copy, so it must not be used once that entry is replaced; the callers build their new
// sequence completely before they hand it to put_sequence.
SessionResult<const SequenceValue*> read_sequence(const RunState& st, const ir::Node& node) {
  auto id = slot(node, 0);
  if (!id) return fail(seq_op(node.op_type, kMissingInput));
  auto it = st.sequences.find(*id);
  if (it == st.sequences.end())
    return fail(seq_op(node.op_type,
                       fmt::format("input value#{} is not a live sequence. To fix: ensure it is produced by a "
                                   "Sequence-producing op (SequenceEmpty/Construct/Insert/Erase/SplitToSequence)",
                                   id->index)));
  return &it->second;
}

// A small integer value's elements, as INT32, INT64 or BOOL; none for any
// other type or unreadable bytes.
std::optional<std::vector<int64_t>> small_integers(const RunState& st, ir::ValueId id, std::span<const uint64_t> dims,
                                                   ir::DataType dtype) {
  auto bytes = materialize_value(st, id, dims, dtype);
  if (!bytes) return std::nullopt;
  std::vector<int64_t> out;
  // The argument is there for its type alone, which selects the element width. Bytes that do not
  // divide evenly are refused: 16 bytes read as Int64 give two values, while 12 bytes leave a
  // remainder of 4 and give none.
  auto read = [&](auto zero) -> bool {
    using T = decltype(zero);
    if (bytes->size() % sizeof(T) != 0) return false;
    for (size_t i = 0; i < bytes->size(); i += sizeof(T)) {
      T v;
      // Copied with memcpy because a byte buffer need not be aligned for T, and reading it through
      // a T pointer would break the aliasing rules.
      std::memcpy(&v, bytes->data() + i, sizeof(T));
      out.push_back(static_cast<int64_t>(v));
    }
    return true;
  };
  switch (dtype) {
    case ir::DataType::Int32:
      if (!read(int32_t{})) return std::nullopt;
      return out;
    case ir::DataType::Int64:
      if (!read(int64_t{})) return std::nullopt;
      return out;
    case ir::DataType::Bool:
      // Each nonzero byte counts as true and becomes 1, so callers see 0 or 1 whatever the stored
      // byte was.
      for (uint8_t b : *bytes) out.push_back(b != 0 ? 1 : 0);
      return out;
    default:
      return std::nullopt;
  }
}

ir::DataType dtype_of(const RunState& st, ir::ValueId id) {
  auto it = st.ex.value_dtypes.find(id);
  // A value without an element type means the session's own tables disagree, which no model input
  // explains, so it throws instead of returning a SessionError.
  if (it == st.ex.value_dtypes.end()) throw support::InternalError(kNoEntryForKey);
  return it->second;
}

// Reads the scalar index of SequenceAt, SequenceErase and SequenceInsert. A recorded shape must
// have rank 0, so a one-element tensor of shape [1] is refused. A value with no recorded shape is
// read as a scalar, and the count check at the end still applies to it.
SessionResult<int64_t> read_position(const RunState& st, const ir::Node& node, ir::ValueId id) {
  std::vector<uint64_t> dims;
  if (auto s = st.shapes.find(id); s != st.shapes.end()) {
    if (!s->second.empty())
      return fail(seq_op(node.op_type, fmt::format("position input must be a rank-0 scalar, got rank {} with shape {}",
                                                   s->second.size(), ir::debug_extents(s->second))));
  }
  const ir::DataType dtype = dtype_of(st, id);
  auto values = small_integers(st, id, dims, dtype);
  if (!values)
    return fail(seq_op(node.op_type, fmt::format("position input has dtype {}, expected an integer (int32/int64). "
                                                 "To fix: provide an int64 scalar index",
                                                 dtype)));
  if (values->size() != 1)
    return fail(seq_op(node.op_type, fmt::format("position input contains {} values; expected exactly one scalar "
                                                 "index",
                                                 values->size())));
  // No sign or range check happens here: a negative or too large position goes on unchanged to the
  // sequence helper, which has the sequence length at hand.
  return (*values)[0];
}

std::string value_text(const RunState& st, ir::ValueId id) { return st.ex.value_label(id); }

// The shared storage of value `v`, taking its executor buffer over once.
SessionResult<SharedTensorBuffer> promote(RunState& st, ir::ValueId v, ir::ValueId read) {
  SessionExecutor& ex = st.ex;
  // A value taken over earlier gives back the same handle, so several elements made from one value
  // share one storage. `v` is the value that owns the buffer and `read` the one the operator
  // named; they differ when a view is read, and `read` serves the error text alone.
  if (auto r = ex.shared_registrations.find(v); r != ex.shared_registrations.end()) return r->second;
  auto it = ex.value_buffers.find(v);
  if (it == ex.value_buffers.end())
    return fail(seq_op("Sequence", fmt::format("tensor value#{} has no live backing buffer", read.index)));
  st.protected_values.insert(v);
  if (it->second.form() == ep::DeviceBuffer::Form::Raw) {
    // The order matters: the buffer moves into the shared record first, which leaves a moved-from
    // object in value_buffers, and the borrowed view then fills that slot so that later readers of
    // `v` still find its memory. The registration is what reconcile_shared_buffers later works
    // from.
    SharedTensorBuffer shared{BufferRecord(std::move(it->second), ex.provider)};
    it->second = shared.borrow_buffer();
    ex.shared_registrations.emplace(v, shared);
    return shared;
  }
  // Memory the executor does not own (the caller's, the model's, a binding's)
  // is copied once; the element never outlives someone else's bytes.
  const ep::DeviceBuffer& source = it->second;
  // An empty tensor still asks for 1 byte, and the alignment is raised to at least 64: a source of
  // 0 bytes aligned to 16 becomes a request for 1 byte aligned to 64.
  auto copy = ex.provider->allocate(std::max<uint64_t>(source.len(), 1), std::max<uint64_t>(source.alignment(), 64));
  if (!copy) return fail(copy.error());
  if (source.len() > 0) {
    // Until the copy succeeds no record owns the new buffer, so a failure has to release it here.
    // The result of that release is dropped so that the caller sees the error of the copy, which
    // came first.
    if (auto r = ex.provider->copy(source, *copy, source.len()); !r) {
      (void)ex.provider->deallocate(std::move(*copy));
      return fail(r.error());
    }
  }
  // The copy is not registered: the entry of `v` in value_buffers stays as it was, and
  // reconcile_shared_buffers has nothing to give back for it.
  return SharedTensorBuffer{BufferRecord(std::move(*copy), ex.provider)};
}

// Turns a tensor value into a sequence element, trying the cheapest source first: storage the
// value already shares, then the shared storage behind a view, and last the executor's buffer
// through promote. The element type and shape must be known before that, so a refused input leaves
// its buffer untouched.
SessionResult<SequenceTensor> read_element(RunState& st, ir::ValueId id) {
  if (st.sequences.contains(id) || st.ex.sequence_outputs.contains(id))
    return fail(seq_op("Sequence", fmt::format("input value#{} is a Sequence value, expected a tensor element",
                                               id.index)));
  const ir::DataType dtype = dtype_of(st, id);
  auto dims = st.shapes.find(id);
  if (dims == st.shapes.end())
    return fail(seq_op("Sequence", fmt::format("input {} has no resolved shape yet. To fix: ensure its producer runs "
                                               "before this Sequence op",
                                               value_text(st, id))));
  auto element = [&](SharedTensorBuffer shared, ir::TensorLayout layout,
                     uint64_t offset) -> SessionResult<SequenceTensor> {
    // `dims` is an iterator into st.shapes and is still valid when this runs after promote,
    // because promote changes other tables but not that one.
    auto e = SequenceTensor::from_shared(std::move(shared), dtype, dims->second, std::move(layout), offset);
    if (!e) return fail(from_sequence_error(e.error()));
    return std::move(*e);
  };
  // Such a handle is read with the default layout at offset 0. This fits what store_element
  // records, since it shares an element's storage only when the element is contiguous and starts
  // at offset 0.
  if (auto s = st.shared_handles.find(id); s != st.shared_handles.end()) return element(s->second, {}, 0);
  ir::ValueId owner = id;
  ir::TensorLayout layout;
  uint64_t offset = 0;
  // A view has no buffer of its own: the element uses the storage of the view's source and carries
  // the strides and byte offset along, so no bytes are gathered here.
  if (auto v = st.views.find(id); v != st.views.end()) {
    owner = v->second.source;
    layout.format = ir::LayoutFormat::Custom;
    layout.strides = v->second.strides;
    offset = v->second.byte_offset;
    if (auto s = st.shared_handles.find(owner); s != st.shared_handles.end())
      return element(s->second, std::move(layout), offset);
  }
  auto shared = promote(st, owner, id);
  if (!shared) return tl::unexpected(shared.error());
  return element(std::move(*shared), std::move(layout), offset);
}

// Null stands for an absent attribute and also for one of another kind, so callers apply their
// default, or their refusal, to both.
const ir::AttributeValue::Int* int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a == nullptr ? nullptr : a->as<ir::AttributeValue::Int>();
}

// Replaces an entry already held under the same id, so running a node again leaves its newest
// result in the table.
void put_sequence(RunState& st, ir::ValueId out, SequenceValue value) {
  st.sequences.insert_or_assign(out, std::move(value));
}

// Output 0 of SequenceAt: aliases the element where the element is plain
// contiguous memory, else receives its bytes.
SessionResult<void> store_element(RunState& st, ir::ValueId out, const SequenceTensor& e) {
  const ir::DeviceId device = st.ex.provider->device();
  if (e.buffer().device() != device)
    return fail(seq_op("SequenceAt", fmt::format("sequence element is on {}, but the active execution provider is on {}",
                                                 ir::debug(e.buffer().device()), ir::debug(device))));
  std::vector<uint64_t> dims(e.shape().begin(), e.shape().end());
  // Sharing needs all three conditions. A shared handle is later read without strides or offset,
  // so a strided or shifted element must be written out as contiguous bytes, and an output bound
  // by the caller must receive the bytes in the caller's memory.
  if (!e.is_contiguous() || e.byte_offset() != 0 || st.bindings.outputs.contains(out)) {
    auto bytes = e.contiguous_bytes();
    if (!bytes) return fail(from_sequence_error(bytes.error()));
    return store_output_bytes(st, out, e.dtype(), std::move(dims), *bytes);
  }
  SessionExecutor& ex = st.ex;
  if (auto it = ex.value_buffers.find(out); it != ex.value_buffers.end()) {
    // The entry is moved out and erased before the release, so the table does not keep a
    // moved-from buffer even if the release fails. A buffer of another form than Raw is dropped
    // without a call to the provider.
    ep::DeviceBuffer old = std::move(it->second);
    ex.value_buffers.erase(it);
    if (old.form() == ep::DeviceBuffer::Form::Raw)
      if (auto r = ex.provider->deallocate(std::move(old)); !r) return fail(r.error());
  }
  ex.shared_registrations.erase(out);
  ex.sized_shapes.erase(out);
  // A view left under this id would compete with the new shared handle. Its source is taken out of
  // view_sources first, because erasing the entry ends the life of `v`.
  if (auto v = st.views.find(out); v != st.views.end()) {
    st.view_sources.remove(v->second.source);
    st.views.erase(v);
  }
  st.shapes[out] = std::move(dims);
  ex.value_dtypes[out] = e.dtype();
  st.shared_handles.insert_or_assign(out, e.buffer());
  return {};
}

// The rank, not the number of values, decides the meaning: a scalar 2 asks for chunks of 2, while
// a tensor of shape [1] holding 2 lists one explicit size. That is why a missing shape is an error
// here, although read_position accepts it.
SessionResult<SplitSpec> read_split(const RunState& st, const ir::Node& node, ir::ValueId id) {
  auto dims = st.shapes.find(id);
  if (dims == st.shapes.end())
    return fail(seq_op(node.op_type, fmt::format("input {} has no resolved shape yet. To fix: ensure its producer "
                                                 "runs before this Sequence op",
                                                 value_text(st, id))));
  const ir::DataType dtype = dtype_of(st, id);
  auto values = small_integers(st, id, dims->second, dtype);
  if (!values)
    return fail(seq_op(node.op_type, fmt::format("'split' input has dtype {}, expected int32/int64. To fix: provide "
                                                 "integer split sizes",
                                                 dtype)));
  if (dims->second.empty()) {
    if (values->size() != 1)
      return fail(seq_op(node.op_type, fmt::format("scalar 'split' input contains {} values, expected exactly one",
                                                   values->size())));
    return SplitSpec(SplitChunkSize{(*values)[0]});
  }
  if (dims->second.size() == 1) return SplitSpec(SplitSizes{std::move(*values)});
  return fail(seq_op(node.op_type, fmt::format("'split' input must be rank 0 (chunk size) or rank 1 (explicit sizes), "
                                               "got rank {} with shape {}",
                                               dims->second.size(), ir::debug_extents(dims->second))));
}

SessionResult<void> run_sequence_op(RunState& st, const PlanStep& step, const ir::Node& node) {
  const std::string& op = node.op_type;
  if (step.outputs.empty()) throw support::InternalError("a sequence operator has output 0");
  const ir::ValueId out = step.outputs[0];
  auto convert = [](const SequenceError& e) { return fail(from_sequence_error(e)); };

  if (op == "SequenceEmpty") {
    ir::DataType dtype = ir::DataType::Float32;
    if (const auto* a = int_attribute(node, "dtype")) {
      // Both the range test and the lookup have to accept the id. Values such as 0 or 27 are
      // refused without a lookup.
      auto known = a->value >= 1 && a->value <= 26 ? ir::data_type_from_onnx(a->value) : std::nullopt;
      if (!known)
        return fail(seq_op(op, fmt::format("attribute 'dtype' = {} is not a known ONNX TensorProto.DataType. To fix: "
                                           "use a valid element dtype id (e.g. 1=float32, 7=int64)",
                                           a->value)));
      dtype = *known;
    }
    put_sequence(st, out, SequenceValue::empty(dtype));
    return {};
  }
  if (op == "SequenceConstruct") {
    std::vector<SequenceTensor> elements;
    for (const auto& in : node.inputs) {
      // An omitted slot is refused, not skipped, because skipping it would shift the positions of
      // the elements after it. With no inputs at all the loop does nothing and sequence_construct
      // gets an empty list.
      if (!in) return fail(seq_op(op, kMissingInput));
      auto e = read_element(st, *in);
      if (!e) return tl::unexpected(e.error());
      elements.push_back(std::move(*e));
    }
    auto seq = sequence_construct(std::move(elements));
    if (!seq) return convert(seq.error());
    put_sequence(st, out, std::move(*seq));
    return {};
  }
  if (op == "SplitToSequence") {
    auto input = slot(node, 0);
    if (!input) return fail(seq_op(op, kMissingInput));
    const auto* axis = int_attribute(node, "axis");
    const auto* keep = int_attribute(node, "keepdims");
    // Without a second input the split stays SplitUnsplit, a case of its own and not a chunk size
    // of 1. The split is read before the tensor, so a bad split fails before promote takes a
    // buffer over.
    SplitSpec split = SplitUnsplit{};
    if (auto s = slot(node, 1)) {
      auto spec = read_split(st, node, *s);
      if (!spec) return tl::unexpected(spec.error());
      split = std::move(*spec);
    }
    auto e = read_element(st, *input);
    if (!e) return tl::unexpected(e.error());
    // An absent axis counts as 0 and an absent keepdims as true.
    auto seq = split_to_sequence(*e, axis != nullptr ? axis->value : 0, split, keep == nullptr || keep->value != 0);
    if (!seq) return convert(seq.error());
    put_sequence(st, out, std::move(*seq));
    return {};
  }

  // The operators above take no sequence as input 0 and must be handled before this point; the
  // ones below all need a live one. A new operator belongs on the side that matches its first
  // input.
  auto seq = read_sequence(st, node);
  if (!seq) return tl::unexpected(seq.error());
  if (op == "SequenceLength") {
    // The empty shape makes the length a scalar, stored as the 8 bytes of this local, which must
    // stay alive for the call.
    const auto n = static_cast<int64_t>((*seq)->tensors.size());
    return store_output_bytes(st, out, ir::DataType::Int64, {},
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&n), sizeof n));
  }
  if (op == "SequenceAt") {
    auto p = slot(node, 1);
    if (!p)
      return fail(seq_op(op, "requires a 'position' input. To fix: supply the index tensor of the element to read"));
    auto position = read_position(st, node, *p);
    if (!position) return tl::unexpected(position.error());
    auto e = sequence_at(**seq, *position);
    if (!e) return convert(e.error());
    return store_element(st, out, *e);
  }
  if (op == "SequenceErase") {
    std::optional<int64_t> position;
    if (auto p = slot(node, 1)) {
      auto v = read_position(st, node, *p);
      if (!v) return tl::unexpected(v.error());
      position = *v;
    }
    // An unset position is passed on as such and not replaced by an index here; ONNX defines it as
    // the last element.
    auto next = sequence_erase(**seq, position);
    if (!next) return convert(next.error());
    put_sequence(st, out, std::move(*next));
    return {};
  }
  if (op == "SequenceInsert") {
    auto t = slot(node, 1);
    if (!t) return fail(seq_op(op, kMissingInput));
    // The sequence is copied first: reading the element may change the
    // tables, never the sequence's own elements.
    const SequenceValue base = **seq;
    auto e = read_element(st, *t);
    if (!e) return tl::unexpected(e.error());
    std::optional<int64_t> position;
    if (auto p = slot(node, 2)) {
      auto v = read_position(st, node, *p);
      if (!v) return tl::unexpected(v.error());
      position = *v;
    }
    auto next = sequence_insert(base, std::move(*e), position);
    if (!next) return convert(next.error());
    put_sequence(st, out, std::move(*next));
    return {};
  }
  if (op == "ConcatFromSequence") {
    const auto* axis = int_attribute(node, "axis");
    if (axis == nullptr) return fail(seq_op(op, "requires the mandatory 'axis' attribute. To fix: set 'axis'"));
    const auto* new_axis = int_attribute(node, "new_axis");
    // The plan fixes element type, shape and byte count before anything is allocated, so inputs
    // that do not fit together are refused without touching the output. An absent new_axis counts
    // as 0.
    auto plan = plan_concat_from_sequence(**seq, axis->value, new_axis != nullptr && new_axis->value != 0);
    if (!plan) return convert(plan.error());
    auto buffer = prepare_output_buffer(st, out, plan->dtype, plan->shape, plan->total_bytes);
    if (!buffer) return tl::unexpected(buffer.error());
    const ep::DeviceBuffer& dst = **buffer;
    // Host memory is filled in place. For other devices the result is assembled in a host buffer
    // of the same size and uploaded in one call, since the CPU cannot write through the device
    // pointer.
    if (ep::is_host_addressable(dst.device())) {
      std::span<uint8_t> bytes(static_cast<uint8_t*>(dst.ptr()), plan->total_bytes);
      if (auto r = copy_concat_plan(*plan, **seq, bytes); !r) return convert(r.error());
      return {};
    }
    auto host = zeroed_bytes(op, "concat output", plan->total_bytes, plan->shape);
    if (!host) return convert(host.error());
    if (auto r = copy_concat_plan(*plan, **seq, *host); !r) return convert(r.error());
    if (auto r = st.ex.provider->upload(*host, host->size(), dst); !r) return fail(r.error());
    return {};
  }
  return fail(seq_op(op, "unrecognized Sequence op (executor routing bug)"));
}

}  // namespace

SessionResult<void> exec_sequence_op(RunState& st, size_t index) {
  const PlanStep& step = st.ex.plan[index];
  return run_sequence_op(st, step, st.ex.graph.node(step.node));
}

// Undoes what promote registered, giving each value a usable entry in value_buffers again: its old
// memory when no one else holds it, a borrowed view for a weight that is still shared, and
// otherwise a new buffer.
SessionResult<void> reconcile_shared_buffers(SessionExecutor& ex) {
  if (ex.shared_registrations.empty()) return {};
  // A moved-from map is valid but its contents are unspecified, hence the explicit clear before
  // entries are added again at the end.
  auto registrations = std::move(ex.shared_registrations);
  ex.shared_registrations.clear();
  std::vector<std::pair<ir::ValueId, SharedTensorBuffer>> retained;
  for (auto& [id, handle] : registrations) {
    // The entry found here is normally the borrowed view that promote left. It has to go before
    // the handle is dealt with, because emplace does not replace an existing entry and the stale
    // view would stay.
    if (auto it = ex.value_buffers.find(id); it != ex.value_buffers.end()) {
      ep::DeviceBuffer current = std::move(it->second);
      ex.value_buffers.erase(it);
      if (current.form() == ep::DeviceBuffer::Form::Raw)
        if (auto r = ex.provider->deallocate(std::move(current)); !r) return fail(r.error());
    }
    // Length and alignment are read now because the handle may give its buffer away in the next
    // step.
    const uint64_t len = handle.buffer().len();
    const uint64_t alignment = std::max<uint64_t>(handle.buffer().alignment(), 64);
    if (auto record = std::move(handle).try_into_record()) {
      // Nothing else reads it any more: the value owns it again.
      ex.value_buffers.emplace(id, std::move(*record).into_buffer());
      continue;
    }
    if (ex.graph.initializers.contains(id)) {
      // A weight keeps being served from the shared memory, never copied.
      ex.value_buffers.emplace(id, handle.borrow_buffer());
      retained.emplace_back(id, std::move(handle));
      continue;
    }
    // The old memory still belongs to a sequence or another holder, so the value gets a new buffer
    // of the same length and alignment. The contents are not carried over.
    auto fresh = ex.provider->allocate(std::max<uint64_t>(len, 1), alignment);
    if (!fresh) return fail(fresh.error());
    ex.value_buffers.emplace(id, std::move(*fresh));
  }
  // Weights that are still shared are registered again, so a later promote finds their handle and
  // a later call here can try once more to take the memory back.
  for (auto& [id, handle] : retained) ex.shared_registrations.emplace(id, std::move(handle));
  return {};
}

}  // namespace ostrel::session
