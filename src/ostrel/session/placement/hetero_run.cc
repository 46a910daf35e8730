/*
 * Executes the partitions one after another and moves values between providers through device
 * buffers. The shared state is a local map from (value, provider) to buffer: a partition's outputs
 * enter it once that partition has run, copies enter it just before a partition that needs them,
 * and reader counts decide when a value leaves. For one partition the run gathers host tensors,
 * makes missing copies, allocates outputs, binds the buffers and calls the executor, in that
 * order. Graph outputs are then downloaded and the remaining buffers given back. An error returns
 * at once, leaving the buffers still held to their destructors.
 */
#include "ostrel/session/placement/hetero_run.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "ostrel/loader/weights.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/executor.h"
#include "ostrel/session/run/bindings.h"
#include "ostrel/session/run/run_state.h"

namespace ostrel::session {

namespace {

std::string name_of(const ir::Graph& graph, ir::ValueId id) { return graph.value(id).name.value_or("<unnamed>"); }

SessionResult<uint64_t> boundary_bytes(ir::DataType dtype, std::span<const uint64_t> dims) {
  return value_byte_count(dtype, dims, "heterogeneous boundary value");
}

// Both ends of a copy must hold the value's bytes: a short buffer on either
// side would read or write past its allocation.
SessionResult<uint64_t> checked_copy_length(ir::ValueId value, ep::EpId from, ep::EpId to, const BoundaryBuffer& src,
                                            const BoundaryBuffer& dst) {
  // The length comes from the source's type and extents, and the destination must match both, so a
  // copy never reshapes or converts. A longer buffer passes and only a shortfall fails. A 2x3
  // float32 value needs 24 bytes, so a destination of 20 bytes is refused.
  auto bytes = boundary_bytes(src.dtype(), src.dims());
  if (!bytes) return tl::unexpected(bytes.error());
  if (src.buffer().len() < *bytes || dst.buffer().len() < *bytes || src.dtype() != dst.dtype() ||
      src.dims() != dst.dims())
    return fail_internal(fmt::format(
        "transfer of value {} from EpId({}) to EpId({}) needs {} bytes ({} {}), but the source buffer holds {} bytes "
        "and the destination buffer {} bytes ({} {})",
        value.index, from.value, to.value, *bytes, ir::data_type_name(src.dtype()), ir::debug_extents(src.dims()),
        src.buffer().len(), dst.buffer().len(), ir::data_type_name(dst.dtype()), ir::debug_extents(dst.dims())));
  return *bytes;
}

// An initializer, a supplied tensor, or an error.
struct SourceValue {
  // resolve_source_value sets exactly one of the two pointers. Both borrow, from the graph or from
  // the caller's tensors, so they must not outlive the run.
  const ir::InitializerData* initializer = nullptr;
  const Tensor* supplied = nullptr;
};

SessionResult<SourceValue> resolve_source_value(const ir::Graph& graph, ir::ValueId id,
                                                const std::unordered_map<ir::ValueId, const Tensor*>& supplied) {
  // Initializers are looked up first, so a graph input that also has one resolves to the
  // initializer.
  if (auto it = graph.initializers.find(id); it != graph.initializers.end()) return SourceValue{&it->second, nullptr};
  if (graph.value(id).is_graph_input) {
    auto s = supplied.find(id);
    if (s == supplied.end())
      return fail_internal(
          fmt::format("heterogeneous graph input value {} ('{}') is unavailable", id.index, name_of(graph, id)));
    return SourceValue{nullptr, s->second};
  }
  return fail_internal(fmt::format(
      "producer-less heterogeneous value {} ('{}') is neither a graph input nor an initializer; optional absent "
      "inputs must be represented by an empty node-input slot",
      id.index, name_of(graph, id)));
}

// A binding of a resident boundary buffer: read as the input `input` or
// written as the output `output`, at exactly its extents.
DeviceBindingRequest boundary_request(std::string input, std::optional<std::string> output,
                                      const BoundaryBuffer& buffer) {
  DeviceBindingRequest r;
  // An empty input name marks an output-only request. The test has to come before the next line,
  // which moves the name away.
  r.binds_input = !input.empty();
  r.input_name = std::move(input);
  r.output_name = std::move(output);
  r.logical_shape = buffer.dims();
  r.physical_shape = buffer.dims();
  // The request carries a bare address and owns nothing, so the buffer must stay allocated until
  // the run that uses the binding has returned.
  r.address = reinterpret_cast<uint64_t>(buffer.buffer().ptr());
  r.size = buffer.buffer().len();
  r.dtype = buffer.dtype();
  return r;
}

SessionResult<Tensor> initializer_output(const HeterogeneousPlan& plan, ir::ValueId id,
                                         const ir::InitializerData& data) {
  const ir::Graph& graph = *plan.graph;
  const ir::Value& value = graph.value(id);
  // These keep their defaults if the data is neither inline nor external; the comparison below
  // then refuses a value that declares a type.
  ir::DataType wdtype = ir::DataType::Undefined;
  std::vector<uint64_t> wdims;
  if (auto* in = data.as<ir::InitializerData::Inline>()) {
    wdtype = in->tensor.dtype;
    wdims = in->tensor.dims;
  } else if (auto* ex = data.as<ir::InitializerData::External>()) {
    wdtype = ex->dtype;
    wdims = ex->dims;
  }
  // A shape without static dims falls back to an empty list, the same as a scalar's, so it can
  // only match a weight that has no dims.
  const std::vector<uint64_t> dims = ir::static_dims(value.shape).value_or(std::vector<uint64_t>{});
  if (value.dtype != wdtype || dims != wdims)
    return fail_internal(fmt::format(
        "initializer graph output value {} ('{}') metadata {} {} does not match its canonical weight {} {}", id.index,
        name_of(graph, id), ir::data_type_name(value.dtype), ir::debug_extents(dims), ir::data_type_name(wdtype),
        ir::debug_extents(wdims)));
  // The weight store is asked first. Inline data can stand in when the store is absent or has no
  // bytes for it, but an external initializer has no such fallback and ends in the error below.
  std::optional<std::span<const uint8_t>> bytes;
  if (plan.weights) bytes = plan.weights->tensor_bytes(data);
  if (!bytes)
    if (auto* in = data.as<ir::InitializerData::Inline>()) bytes = std::span<const uint8_t>(in->tensor.data);
  if (!bytes)
    return fail_internal(fmt::format(
        "initializer graph output value {} ('{}') could not resolve its canonical weight bytes; keep the WeightStore "
        "and any external-data mapping alive for the session",
        id.index, name_of(graph, id)));
  auto t = Tensor::from_raw_in(session_host_provider(), wdtype, wdims, *bytes);
  if (!t) return fail(from_run_error(t.error()));
  return std::move(*t);
}

}  // namespace

// Gives back the buffer held so far before taking the other's, because overwriting it would lose
// the handle needed to deallocate it. A failure is dropped, since the assignment cannot report
// one. The self check matters: without it, assigning an object to itself would release its own
// buffer.
BoundaryBuffer& BoundaryBuffer::operator=(BoundaryBuffer&& other) noexcept {
  if (this != &other) {
    (void)release();
    buffer_ = std::move(other.buffer_);
    other.buffer_.reset();
    dims_ = std::move(other.dims_);
    dtype_ = other.dtype_;
    provider_ = std::move(other.provider_);
  }
  return *this;
}

BoundaryBuffer::~BoundaryBuffer() { (void)release(); }

ep::EpResult<void> BoundaryBuffer::release() {
  // Covers a repeated release and an object that was moved from. The defaulted move constructor
  // leaves the source's optional engaged, but its shared_ptr is null afterwards, so the provider
  // test is what stops the same buffer from being given back twice.
  if (!buffer_ || !provider_) return {};
  ep::DeviceBuffer b = std::move(*buffer_);
  // Emptied before the provider is called, so the destructor does not try again even if deallocate
  // fails. From here on buffer() must not be called, as it dereferences the empty optional.
  buffer_.reset();
  return provider_->deallocate(std::move(b));
}

SessionResult<BoundaryBuffer> allocate_boundary_buffer(ir::DataType dtype, const std::vector<uint64_t>& dims,
                                                       std::shared_ptr<ep::ExecutionProvider> provider) {
  auto bytes = boundary_bytes(dtype, dims);
  if (!bytes) return tl::unexpected(bytes.error());
  // A value with no elements needs 0 bytes but still asks for 1, so it gets a buffer that can be
  // bound and tracked like the others. Code that needs the value's true size must therefore
  // compute it from type and dims, not from the buffer's length.
  auto buffer = provider->allocate(std::max<uint64_t>(*bytes, 1), 64);
  if (!buffer) return fail(buffer.error());
  return BoundaryBuffer(std::move(*buffer), dims, dtype, std::move(provider));
}

SessionResult<void> copy_boundary_value(ir::ValueId value, ep::EpId from, ep::EpId to, const BoundaryBuffer& src,
                                        const BoundaryBuffer& dst, const ep::ExecutionProvider& src_provider,
                                        const ep::ExecutionProvider& dst_provider) {
  auto len = checked_copy_length(value, from, to, src, dst);
  if (!len) return tl::unexpected(len.error());
  const ir::DeviceId src_device = src.buffer().device();
  const ir::DeviceId dst_device = dst.buffer().device();
  // The destination pointer is used as host memory here, which is why this path is limited to a
  // CPU destination. Two buffers on the same CPU device take the copy below instead.
  if (dst_device.device_type == ir::DeviceType::Cpu && src_device != dst_device) {
    std::span<uint8_t> host(static_cast<uint8_t*>(dst.buffer().ptr()), *len);
    if (auto r = src_provider.download(src.buffer(), host, *len); !r) return fail(r.error());
    return {};
  }
  auto ticket = dst_provider.copy_async(src.buffer(), dst.buffer(), *len);
  if (!ticket) return fail(ticket.error());
  // Waiting here means the bytes are in place on return, so the caller may bind the destination to
  // a run and release the source without tracking the ticket.
  if (auto r = dst_provider.wait_copy(*ticket); !r) return fail(r.error());
  return {};
}

SessionResult<void> release_value(HeterogeneousPlan& plan, ir::ValueId value, ResidentMap& resident) {
  // Map keys sort by value first, so the copies of one value sit next to each other. With keys
  // (7,0), (7,2) and (8,0), releasing value 7 removes the first two and stops at the third.
  auto it = resident.lower_bound({value, ep::EpId{0}});
  while (it != resident.end() && it->first.first == value) {
    const auto key = it->first;
    // The buffer is moved out before the erase so that a failed deallocate can be returned; the
    // destructor would swallow it. On failure this entry is already gone and not counted, while
    // later copies of the value stay in the map.
    BoundaryBuffer record = std::move(it->second);
    it = resident.erase(it);
    if (auto r = record.release(); !r) return fail(r.error());
    ++plan.released[key];
  }
  return {};
}

SessionResult<std::vector<Tensor>> run_heterogeneous(HeterogeneousPlan& plan, std::span<const RunInput> inputs) {
  const ir::Graph& graph = *plan.graph;
  // Borrowed pointers to the caller's tensors, matched by name. The first input with that name and
  // a non-null tensor wins, and an unnamed graph input can never be matched. Inputs whose names
  // match nothing are ignored.
  std::unordered_map<ir::ValueId, const Tensor*> supplied;
  for (ir::ValueId id : graph.inputs) {
    const ir::Value& v = graph.value(id);
    if (!v.name || supplied.contains(id)) continue;
    for (const RunInput& in : inputs)
      if (in.name == *v.name && in.tensor) {
        supplied.emplace(id, in.tensor);
        break;
      }
  }
  // A graph input backed by an initializer may be left out; one without must have been supplied.
  // Checking here fails the run before anything is allocated.
  for (ir::ValueId id : graph.inputs)
    if (!graph.initializers.contains(id) && !supplied.contains(id))
      return fail_internal(fmt::format("missing required heterogeneous graph input '{}'", name_of(graph, id)));

  const std::set<ir::ValueId> graph_outputs(graph.outputs.begin(), graph.outputs.end());
  // Counts the reads still to come for each value that a node produces. With two partitions
  // reading value 5 the count starts at 2, falls to 1 after the first has run and to 0 after the
  // second, which is when its buffers can go.
  std::unordered_map<ir::ValueId, uint64_t> remaining;
  for (const PartitionExecutor& pe : plan.executors)
    for (ir::ValueId v : pe.inputs)
      if (graph.value(v).producer) ++remaining[v];
  // The counters live in the plan and describe one run, so they start afresh here, and two runs
  // over the same plan must not overlap.
  plan.released.clear();
  plan.transfers_performed = 0;
  std::set<std::pair<ir::ValueId, ep::EpId>> planned;
  for (const Transfer& t : plan.transfers) planned.insert({t.value, t.to});

  ResidentMap resident;
  for (PartitionExecutor& pe : plan.executors) {
    const ep::EpId ep = pe.ep;
    auto dst_provider = plan.providers.find(ep);

    std::vector<RunInput> host_inputs;
    std::vector<std::string> host_names;
    host_names.reserve(pe.input_bindings.size());
    for (const auto& [value, name] : pe.input_bindings) {
      const ir::Value& v = graph.value(value);
      if (!v.producer) {
        auto src = resolve_source_value(graph, value, supplied);
        if (!src) return tl::unexpected(src.error());
        if (src->initializer)
          return fail_internal(fmt::format(
              "initializer value {} was extracted as a runtime partition input instead of being attached to the "
              "partition graph",
              value.index));
        host_inputs.push_back(RunInput{name, src->supplied, nullptr});
        continue;
      }
      // Already on this provider, either produced here by an earlier partition or copied for one.
      // If value 5 comes from provider 1 and two partitions on provider 0 read it, the first makes
      // the copy and the second stops here, so one transfer is counted.
      if (resident.contains({value, ep})) continue;
      auto owner = plan.assignment.find(*v.producer);
      support::check_invariant(owner != plan.assignment.end(), "heterogeneous producer without an assigned provider");
      const ep::EpId from = owner->second;
      if (!planned.contains({value, ep}))
        return fail_internal(fmt::format("missing planned transfer for value {} from EpId({}) to EpId({})",
                                         value.index, from.value, ep.value));
      // The source is the producing provider's own buffer, not some other provider's copy. It is
      // present only if the producing partition ran earlier, so the order of the executors
      // matters.
      auto src = resident.find({value, from});
      if (src == resident.end())
        return fail_internal(fmt::format("authoritative value {} on EpId({}) is not resident", value.index, from.value));
      if (dst_provider == plan.providers.end())
        return fail_internal(fmt::format("missing destination EpId({})", ep.value));
      auto src_provider = plan.providers.find(from);
      if (src_provider == plan.providers.end())
        return fail_internal(fmt::format("missing source EpId({})", from.value));
      auto dst = allocate_boundary_buffer(src->second.dtype(), src->second.dims(), dst_provider->second);
      if (!dst) return tl::unexpected(dst.error());
      if (auto r = copy_boundary_value(value, from, ep, src->second, *dst, *src_provider->second,
                                       *dst_provider->second);
          !r)
        return tl::unexpected(r.error());
      resident.insert_or_assign({value, ep}, std::move(*dst));
      ++plan.transfers_performed;
    }

    if (dst_provider == plan.providers.end())
      return fail_internal(fmt::format("missing partition EpId({})", ep.value));
    // Outputs stay out of the resident map until the run has succeeded, so later partitions cannot
    // see a half-written value. On an early return this vector's destructors give the buffers
    // back.
    std::vector<std::pair<ir::ValueId, BoundaryBuffer>> outputs;
    for (ir::ValueId v : pe.output_values) {
      const ir::Value& value = graph.value(v);
      auto dims = ir::static_dims(value.shape);
      // Output buffers are allocated before the partition runs, so their sizes have to be known by
      // now.
      support::check_invariant(dims.has_value(), "heterogeneous boundary value without static dims");
      auto buffer = allocate_boundary_buffer(value.dtype, *dims, dst_provider->second);
      if (!buffer) return tl::unexpected(buffer.error());
      outputs.emplace_back(v, std::move(*buffer));
    }

    // The values crossing into and out of the partition are bound as
    // device bindings over the resident buffers.
    SessionExecutor& ex = *pe.executor;
    // The bindings point into buffers held by the resident map and by the outputs vector. Neither
    // may lose or replace a buffer until the executor has returned.
    std::vector<DeviceIoBinding> bindings;
    bindings.reserve(pe.input_bindings.size() + outputs.size());
    for (const auto& [value, name] : pe.input_bindings) {
      if (!graph.value(value).producer) continue;
      auto it = resident.find({value, ep});
      if (it == resident.end())
        return fail_internal(fmt::format("value {} was not materialized on EpId({})", value.index, ep.value));
      auto b = prepare_device_binding(ex, boundary_request(name, std::nullopt, it->second));
      if (!b) return tl::unexpected(b.error());
      bindings.push_back(std::move(*b));
    }
    for (const auto& [value, buffer] : outputs) {
      // The name must equal the one the partition graph gives the value: value 12 is bound as
      // "hetero_v12".
      auto b = prepare_device_binding(ex, boundary_request({}, fmt::format("hetero_v{}", value.index), buffer));
      if (!b) return tl::unexpected(b.error());
      bindings.push_back(std::move(*b));
    }
    // Pointers are taken only once the bindings vector is complete, because growing it could move
    // the elements they refer to.
    std::vector<const DeviceIoBinding*> bound;
    for (const DeviceIoBinding& b : bindings) bound.push_back(&b);
    auto ran = run_with_device_bindings(ex, host_inputs, bound);
    if (!ran) return tl::unexpected(ran.error());
    // A result returned as a separate tensor would mean the boundary buffer was not the one
    // written, and later partitions read that buffer.
    for (const RunOutputValue& out : *ran)
      if (!std::holds_alternative<BoundOutput>(out))
        return fail_internal("heterogeneous partition returned an unbound tensor output");
    for (auto& [value, buffer] : outputs) resident.insert_or_assign({value, ep}, std::move(buffer));

    // Counted down only after the run, as the partition was reading these buffers until then. A
    // graph output stays resident past its last reader because it is downloaded below.
    for (ir::ValueId v : pe.inputs) {
      auto it = remaining.find(v);
      if (it == remaining.end() || it->second == 0) continue;
      if (--it->second == 0 && !graph_outputs.contains(v))
        if (auto r = release_value(plan, v, resident); !r) return tl::unexpected(r.error());
    }
  }
  // Unplanned copies were refused above; this catches the opposite case, a planned transfer that
  // no partition needed.
  if (plan.transfers_performed != plan.transfers.size())
    return fail_internal(fmt::format("heterogeneous execution performed {} transfer(s), but the immutable plan has {}",
                                     plan.transfers_performed, plan.transfers.size()));

  std::vector<Tensor> results;
  for (ir::ValueId id : graph.outputs) {
    const ir::Value& v = graph.value(id);
    // A produced output is read from its producer's provider and stays in the map, so a value
    // listed twice as an output is simply downloaded twice.
    if (v.producer) {
      auto owner = plan.assignment.find(*v.producer);
      support::check_invariant(owner != plan.assignment.end(), "heterogeneous output without an assigned provider");
      auto it = resident.find({id, owner->second});
      if (it == resident.end())
        return fail_internal(
            fmt::format("graph output value {} was never produced on EpId({})", id.index, owner->second.value));
      auto bytes = boundary_bytes(it->second.dtype(), it->second.dims());
      if (!bytes) return tl::unexpected(bytes.error());
      if (it->second.buffer().len() < *bytes)
        return fail_internal(fmt::format("graph output value {} holds {} bytes, fewer than its {} bytes", id.index,
                                         it->second.buffer().len(), *bytes));
      std::vector<uint8_t> host(*bytes);
      auto provider = plan.providers.find(owner->second);
      support::check_invariant(provider != plan.providers.end(), "heterogeneous output on an unknown provider");
      if (auto r = provider->second->download(it->second.buffer(), host, *bytes); !r) return fail(r.error());
      auto t = Tensor::from_host_data(it->second.dtype(), it->second.dims(), host);
      if (!t) return fail(from_run_error(t.error()));
      results.push_back(std::move(*t));
      continue;
    }
    auto src = resolve_source_value(graph, id, supplied);
    if (!src) return tl::unexpected(src.error());
    if (src->supplied) {
      // The caller keeps its input tensor, so an input that is also an output is returned as a
      // clone.
      auto copy = src->supplied->try_clone();
      if (!copy) return fail_internal(copy.error().message());
      results.push_back(std::move(*copy));
    } else {
      auto t = initializer_output(plan, id, *src->initializer);
      if (!t) return tl::unexpected(t.error());
      results.push_back(std::move(*t));
    }
  }
  // What is left are graph outputs and values that no partition read. Each call removes all copies
  // of one value, so the loop ends. Releasing them explicitly, rather than letting the map's
  // destructor do it, reports failures and keeps the release counts complete.
  while (!resident.empty())
    if (auto r = release_value(plan, resident.begin()->first.first, resident); !r) return tl::unexpected(r.error());
  return results;
}

}  // namespace ostrel::session
