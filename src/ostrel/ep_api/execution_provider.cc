/*
 * Gives a provider the behaviour it inherits when it overrides little beyond the pure virtual
 * methods. Claims and kernel creation are forwarded to claim_node and create_kernel, and the
 * memory helpers are built on allocate and deallocate, pairing a buffer with a lease or growth
 * reservation and undoing the first step when the second fails. Host transfers work by direct
 * memory copy on host-addressable devices and are refused elsewhere. Optional protocols either
 * succeed with an empty answer or return an error, mostly built by refusal or verify_slot_refusal.
 * At the end, a registry maps context source keys to provider ids, built once and then queried.
 */
#include "ostrel/ep_api/execution_provider.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "ostrel/ir/graph.h"
#include "ostrel/ir/graph_view.h"
#include "support/internal_error.h"

namespace ostrel::ep {

// Any value other than Primary reads as Verify, so a further slot would need its own case here.
std::string_view slot_name(DeviceGraphSlot slot) { return slot == DeviceGraphSlot::Primary ? "Primary" : "Verify"; }

// A free function has no provider at hand, so this KernelFailed text carries no provider name,
// unlike those made by refusal.
EpError region_unavailable(uint64_t region_id, uint64_t offset, uint64_t len) {
  return EpError::kernel_failed(
      fmt::format("external mmap region id={} offset={} len={} is no longer available", region_id, offset, len));
}

// The node alternative is tested first; what remains is the string, so the final std::get finds
// the alternative it asks for.
std::string ArtifactFailure::message() const {
  if (const auto* node = std::get_if<ir::NodeId>(&v_)) {
    return fmt::format("producer for graph node {} is not registered", ir::debug(*node));
  }
  return std::get<std::string>(v_);
}

// The switch has no default label, which lets a compiler warn about an enumerator left out. The
// return after it covers a value outside the enumeration, for instance one cast from a byte, and
// reports it as Pending.
std::string_view artifact_report_state_name(ArtifactReportState state) {
  switch (state) {
    case ArtifactReportState::Disabled:
      return "Disabled";
    case ArtifactReportState::Declined:
      return "Declined";
    case ArtifactReportState::Required:
      return "Required";
    case ArtifactReportState::Pending:
      return "Pending";
  }
  return "Pending";
}

EpResult<ArtifactStateReport> ExecutionProvider::finalize_artifacts(uint64_t, uint64_t executor, uint64_t generation,
                                                                    uint64_t epoch, const ir::Graph&, uint64_t,
                                                                    uint64_t) const {
  return ArtifactStateReport{ArtifactReportState::Disabled, std::nullopt, 0, executor, generation, epoch};
}

// Success here carries a null pointer, so a caller has to test the pointer as well as the result
// before using the requirement. The matching release accepts whatever it is given and does
// nothing.
EpResult<std::shared_ptr<ExactUseRequirement>> ExecutionProvider::retain_exact_use_requirement(uint64_t, uint64_t,
                                                                                               uint64_t) const {
  return std::shared_ptr<ExactUseRequirement>();
}

EpResult<void> ExecutionProvider::release_exact_use_requirement(const std::shared_ptr<ExactUseRequirement>&) const {
  return {};
}

bool is_control_flow_or_sequence_op(std::string_view domain, std::string_view op_type) {
  // A foreign domain is turned away before the names are compared, so a custom operator that
  // happens to be called "If" is not taken for control flow.
  if (!domain.empty() && domain != "ai.onnx") return false;
  // The array size must match the number of names. With a larger size the spare elements would be
  // empty views, and an empty op_type would then match one of them.
  static constexpr std::array<std::string_view, 11> kOps = {
      "If",          "Loop",           "Scan",           "SequenceAt",        "SequenceEmpty",     "SequenceErase",
      "SequenceInsert", "SequenceLength", "SplitToSequence", "SequenceConstruct", "ConcatFromSequence"};
  for (std::string_view op : kOps) {
    if (op == op_type) return true;
  }
  return false;
}

// Name and text are joined with nothing between them, so the text must bring its own separator.
// For a provider named "cpu", ": device argmax is not supported" gives "cpu: device argmax is not
// supported", while the sealed-constant text starts with a space to read as a sentence.
EpError ExecutionProvider::refusal(std::string_view text) const {
  return EpError::kernel_failed(fmt::format("{}{}", name(), text));
}

// Shared by the slot operations below, so that a request for Verify gets the same error whichever
// operation was asked for, and can be told apart from an unsupported capture or replay.
EpError ExecutionProvider::verify_slot_refusal() const {
  return EpError::kernel_failed(fmt::format("{}: device graph slot {} is not supported (this EP owns only the "
                                            "Primary slot)",
                                            name(), slot_name(DeviceGraphSlot::Verify)));
}

uint32_t ExecutionProvider::kernel_build_mode() const { return 0; }
std::vector<std::string> ExecutionProvider::capability_tags() const { return {}; }
EpResult<bool> ExecutionProvider::prefetch_offloaded_weight(uint64_t, ir::ValueId, const WeightHandle&,
                                                            const loader::ExternalWeights*) const {
  return false;
}
bool ExecutionProvider::node_has_artifact_requirement(const ir::Node&, uint64_t) const { return false; }

EpResult<void> ExecutionProvider::admit_sealed_constant() const {
  return tl::unexpected(refusal(" does not support sealed constant admission"));
}

// A successful null pointer means there is nothing to keep alive for this node; it is not an
// error.
EpResult<std::shared_ptr<void>> ExecutionProvider::node_run_hook(uint64_t, ir::NodeId, const ir::Node&,
                                                                 const ExternalWeightResolver&) const {
  return std::shared_ptr<void>();
}

EpResult<std::shared_ptr<void>> ExecutionProvider::weight_input_guard(uint64_t, ir::ValueId,
                                                                      std::optional<std::vector<uint64_t>> words,
                                                                      const ir::Value&) const {
  words.reset();
  return std::shared_ptr<void>();
}

EpResult<bool> ExecutionProvider::node_prepare_hook(uint64_t, ir::NodeId, const ir::Node&,
                                                    const ExternalWeightResolver&) const {
  return false;
}

bool ExecutionProvider::prepare_constant_weight(const ir::Node&, size_t, const ConstantInput&) const { return false; }
bool ExecutionProvider::prepares_weight_input(const ir::Node&, size_t) const { return false; }
bool ExecutionProvider::supplies_input(const ir::Node&, size_t) const { return false; }

// Answering false keeps the original bytes needed. An override may answer true only if its kernel
// can do without them for whatever extents a run brings, since the caller may then give them up.
bool ExecutionProvider::prepare_weight_replacing_original(const ir::Node&, size_t, const ConstantInput&,
                                                          DeclaredShape, std::span<const uint64_t>) const {
  return false;
}

void ExecutionProvider::finish_prepared_weights(uint64_t) const {}
void ExecutionProvider::release_prepared_weights(uint64_t) const {}

// Turns a position in the view into the three parallel arrays claim_node expects. The node's
// inputs are the half-open slice start..end of view.input_edges, and each present edge is an index
// into view.values, which in turn names a value of the graph. A slice 2..5 gives three entries in
// every array, whether or not some of those inputs are absent.
EpResult<ClaimOutcome> ExecutionProvider::claim_view_node(const ir::Graph& graph, const ir::GraphView& view,
                                                          size_t position, uint64_t opset) const {
  // Both arrays are indexed by the same position, so both lengths are checked before either is
  // read.
  support::check_invariant(position < view.nodes.size() && position < view.input_ranges.size(),
                           "claim_view_node: node position out of range");
  const ir::Node& node = graph.node(view.nodes[position]);
  const ir::EdgeRange range = view.input_ranges[position];
  // The order of start and end matters as much as the upper bound: with start above end, the
  // unsigned subtraction below would wrap to a huge count and the reserve calls would ask for that
  // much.
  support::check_invariant(range.start <= range.end && range.end <= view.input_edges.size(),
                           "claim_view_node: malformed input range");
  std::vector<ir::Shape> shapes;
  std::vector<ir::DataType> dtypes;
  std::vector<ir::TensorLayout> layouts;
  size_t n = range.end - range.start;
  shapes.reserve(n);
  dtypes.reserve(n);
  layouts.reserve(n);
  for (size_t i = range.start; i < range.end; ++i) {
    const std::optional<uint32_t>& edge = view.input_edges[i];
    // An absent optional input still takes a place in all three arrays. Skipping it would shift
    // the later inputs, and claim_node would read the third input's shape as the second's.
    if (!edge) {
      shapes.emplace_back();
      dtypes.push_back(ir::DataType::Undefined);
      layouts.emplace_back();
      continue;
    }
    support::check_invariant(*edge < view.values.size(), "claim_view_node: value position out of range");
    const ir::Value& value = graph.value(view.values[*edge]);
    shapes.push_back(value.shape);
    dtypes.push_back(value.dtype);
    layouts.push_back(value.layout);
  }
  return claim_node(node, opset, shapes, dtypes, layouts);
}

// Drops the context, so a provider that implements just create_kernel serves both entry points.
// One whose kernels depend on the executor or artifact generation has to override this method.
EpResult<std::unique_ptr<Kernel>> ExecutionProvider::create_kernel_with_context(const KernelBuildContext&,
                                                                                const ir::Node& node,
                                                                                KnownInputShapes input_shapes,
                                                                                uint64_t opset) const {
  return create_kernel(node, input_shapes, opset);
}

bool ExecutionProvider::requires_provider_generation(const ir::Node&) const { return false; }

// The order of the tests decides which reason is reported when several apply. Control-flow and
// sequence operators are excluded even with every shape known, and a node with both sides
// unresolved is reported as OutputShapeUnresolved, not as InputShapeUnresolved.
CaptureClass ExecutionProvider::classify_capture(const ir::Node& node, bool inputs_resolved,
                                                 bool outputs_resolved) const {
  if (is_control_flow_or_sequence_op(node.domain, node.op_type)) return CaptureClass::ControlFlowOrSequence;
  if (!outputs_resolved) return CaptureClass::OutputShapeUnresolved;
  if (inputs_resolved) return CaptureClass::Capturable;
  return CaptureClass::InputShapeUnresolved;
}

// Allocates first and settles the lease second, because the lease is committed for the length the
// buffer reports, which need not equal the requested bytes. If the allocation fails, the request
// is left uncommitted for the caller.
EpResult<Workspace> ExecutionProvider::allocate_leased(uint64_t bytes, uint64_t alignment, LeaseRequest& lease) const {
  auto buffer = allocate(bytes, alignment);
  if (!buffer) return tl::unexpected(buffer.error());
  auto committed = lease.commit(buffer->len());
  if (!committed) {
    (void)deallocate(std::move(*buffer));  // the commit failure is what the caller needs to see
    return tl::unexpected(committed.error());
  }
  return Workspace{std::move(*buffer), std::move(*committed)};
}

// The reservation is taken by value, so this call owns it and its fate is decided before
// returning: committed on success, or destroyed with the parameter.
EpResult<DeviceBuffer> ExecutionProvider::allocate_reserved(uint64_t bytes, uint64_t alignment,
                                                            memory::MappedGrowthReservation reservation) const {
  auto buffer = allocate(bytes, alignment);
  if (!buffer) return tl::unexpected(buffer.error());  // the reservation rolls back as it goes
  if (auto committed = std::move(reservation).commit(bytes); !committed) {
    (void)deallocate(std::move(*buffer));
    // The commit error belongs to the memory layer, so its text is wrapped in a KernelFailed with
    // the provider's name to fit the EpResult this method returns.
    return tl::unexpected(EpError::kernel_failed(fmt::format("{}: {}", name(), committed.error().message())));
  }
  return std::move(*buffer);
}

// The workspace has a null lease, which deallocate_workspace accepts: it then just returns the
// buffer.
EpResult<Workspace> ExecutionProvider::allocate_workspace(uint64_t bytes, uint64_t alignment) const {
  auto buffer = allocate(bytes, alignment);
  if (!buffer) return tl::unexpected(buffer.error());
  return Workspace{std::move(*buffer), nullptr};
}

// The old workspace is consumed and given back before the new one is requested, so the two need
// not fit in memory together. Its contents are not carried over, and if the new allocation fails
// the caller is left with neither.
EpResult<Workspace> ExecutionProvider::reallocate_workspace(std::optional<Workspace> old, uint64_t bytes,
                                                            uint64_t alignment) const {
  if (old) {
    auto returned = deallocate_workspace(std::move(*old));
    if (!returned) return tl::unexpected(returned.error());
  }
  return allocate_workspace(bytes, alignment);
}

// The request and the flag are ignored here; a value crossing between providers gets the same
// memory as any other allocation.
EpResult<DeviceBuffer> ExecutionProvider::allocate_for(uint64_t bytes, uint64_t alignment, const AllocationRequest&,
                                                       bool) const {
  return allocate(bytes, alignment);
}

EpResult<void> ExecutionProvider::partial_decommit() const {
  return tl::unexpected(refusal(": partial decommit requires a VirtualBacking capability"));
}

// The lease must outlive the attempt to return the buffer, so it is released after deallocate
// succeeds and not before.
EpResult<void> ExecutionProvider::deallocate_workspace(Workspace workspace) const {
  auto r = deallocate(std::move(workspace.buffer));
  if (r) {
    workspace.lease.reset();
    return {};
  }
  // The workspace is a by-value parameter, so a lease left in it would be destroyed on return.
  // Moving it to quarantine prevents that; the deallocation error is still returned to the caller.
  if (workspace.lease) quarantine_workspace_lease(std::move(workspace.lease));
  return r;
}

// Success carries an empty optional, meaning this default has no figure to report, which differs
// from reporting zero.
EpResult<std::optional<uint64_t>> ExecutionProvider::deallocate_reporting(DeviceBuffer buffer) const {
  auto r = deallocate(std::move(buffer));
  if (!r) return tl::unexpected(r.error());
  return std::optional<uint64_t>();
}

// At most one of the two callbacks runs, after the outcome of deallocate is known. Either may be
// unset, hence the test before each call.
EpResult<void> ExecutionProvider::release_owned_buffer(OwnedDeviceBuffer owned) const {
  auto r = deallocate(std::move(owned.buffer));
  if (!r) {
    if (owned.record.failed) owned.record.failed(r.error());
    return r;
  }
  if (owned.record.released) owned.record.released();
  return {};
}

// Returns at once whatever the ticket. That suits a provider whose copy_async has finished by the
// time it answers; one that hands out tickets for copies still running must override this, or
// callers would go on before the data has arrived.
EpResult<void> ExecutionProvider::wait_copy(uint64_t) const { return {}; }

namespace {

// Copies within host memory; overlapping ranges are handled by memmove.
void host_copy(void* dst, const void* src, uint64_t len) {
  // An empty span may hold a null pointer, and memmove requires valid pointers even for a length
  // of zero, so the call is skipped.
  if (len != 0) std::memmove(dst, src, len);
}

}  // namespace

// The device is tested before the lengths, so an upload of zero bytes to a device the host cannot
// address is still refused, unlike in upload_range. Both lengths are checked before anything is
// written, so a refused upload leaves the destination untouched.
EpResult<void> ExecutionProvider::upload(std::span<const uint8_t> host, uint64_t len, const DeviceBuffer& dst) const {
  if (!is_host_addressable(dst.device())) {
    return tl::unexpected(
        refusal(fmt::format(": host upload is not implemented for device {}", ir::debug(dst.device()))));
  }
  if (dst.len() < len) {
    return tl::unexpected(refusal(fmt::format(": host upload of {} bytes exceeds destination {} bytes", len, dst.len())));
  }
  if (host.size() < len) {
    return tl::unexpected(refusal(fmt::format(": host upload of {} bytes exceeds source {} bytes", len, host.size())));
  }
  host_copy(dst.ptr(), host.data(), len);
  return {};
}

// Checks the range first, then returns early for an empty one, and looks at the device last. With
// a 16-byte destination, offset 16 and length 0 succeed on any device because the end is 16, while
// offset 17 and length 0 are refused.
EpResult<void> ExecutionProvider::upload_range(std::span<const uint8_t> host, uint64_t len, const DeviceBuffer& dst,
                                               uint64_t offset) const {
  uint64_t end;
  // The sum is checked for wrap-around before it is compared. An offset of 2^64 - 1 with a length
  // of 2 would otherwise give an end of 1, pass the bounds test and write far outside the buffer.
  if (__builtin_add_overflow(offset, len, &end)) return tl::unexpected(refusal(": host upload range overflows"));
  if (dst.len() < end) {
    return tl::unexpected(refusal(
        fmt::format(": host upload range {}..{} exceeds destination {} bytes", offset, end, dst.len())));
  }
  if (len == 0) return {};
  if (!is_host_addressable(dst.device())) {
    return tl::unexpected(
        refusal(fmt::format(": ranged host upload is not implemented for device {}", ir::debug(dst.device()))));
  }
  if (host.size() < len) {
    return tl::unexpected(refusal(fmt::format(": host upload of {} bytes exceeds source {} bytes", len, host.size())));
  }
  host_copy(static_cast<uint8_t*>(dst.ptr()) + offset, host.data(), len);
  return {};
}

// Mirrors upload with the roles exchanged: the device buffer is the source, and the host span must
// have room for len bytes. Bytes of the span beyond len are left as they were.
EpResult<void> ExecutionProvider::download(const DeviceBuffer& src, std::span<uint8_t> host, uint64_t len) const {
  if (!is_host_addressable(src.device())) {
    return tl::unexpected(
        refusal(fmt::format(": host download is not implemented for device {}", ir::debug(src.device()))));
  }
  if (src.len() < len) {
    return tl::unexpected(refusal(fmt::format(": host download of {} bytes exceeds source {} bytes", len, src.len())));
  }
  if (host.size() < len) {
    return tl::unexpected(
        refusal(fmt::format(": host download of {} bytes exceeds destination {} bytes", len, host.size())));
  }
  host_copy(host.data(), src.ptr(), len);
  return {};
}

EpResult<void> ExecutionProvider::synchronize() const { return {}; }

EpResult<void> ExecutionProvider::copy_device_to_device() const {
  return tl::unexpected(refusal(": device-to-device copy is not implemented"));
}

namespace {
// These texts start with a colon and a space because refusal adds no separator. Sharing them keeps
// the wording alike across the plain, slot and segment-handle forms of an operation.
constexpr std::string_view kCaptureUnsupported = ": device graph capture is not supported";
constexpr std::string_view kReplayUnsupported = ": device graph replay is not supported";
constexpr std::string_view kSegmentReplayUnsupported = ": segmented device graph replay is not supported";
}  // namespace

EpResult<void> ExecutionProvider::device_argmax() const {
  return tl::unexpected(refusal(": device argmax is not supported"));
}
EpResult<void> ExecutionProvider::device_token_writer() const {
  return tl::unexpected(refusal(": device token writer is not supported"));
}
EpResult<void> ExecutionProvider::replay_graph() const { return tl::unexpected(refusal(kReplayUnsupported)); }
EpResult<void> ExecutionProvider::replay_graph_segment() const {
  return tl::unexpected(refusal(kSegmentReplayUnsupported));
}
// Verify is tested before the general refusal, so the caller learns that the slot itself is not
// owned and not merely that replay is missing. The other slot operations below follow the same
// order.
EpResult<void> ExecutionProvider::replay_slot(bool verify) const {
  if (verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kReplayUnsupported));
}
EpResult<void> ExecutionProvider::replay_slot_segment(bool verify) const {
  if (verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kSegmentReplayUnsupported));
}
EpResult<CapturedSegment> ExecutionProvider::capture_segment(const CaptureSegmentArgs&, bool verify) const {
  if (verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kCaptureUnsupported));
}
// In record form the slot is a raw byte, and only 1 selects the Verify refusal. Any other value, 2
// for example, is handled as Primary.
EpResult<void> ExecutionProvider::capture_in_slot(const SlotRecord& slot) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kCaptureUnsupported));
}
// Preparing the Primary slot succeeds although capturing into it is refused, so success here says
// nothing about whether a capture is possible.
EpResult<void> ExecutionProvider::prepare_slot(const SlotRecord& slot, uint64_t, uint64_t) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return {};
}
EpResult<void> ExecutionProvider::replay_in_slot(const SlotRecord& slot) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kReplayUnsupported));
}
EpResult<void> ExecutionProvider::replay_segment_in_slot(const SlotRecord& slot, const CaptureSegmentArgs&) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kSegmentReplayUnsupported));
}
EpResult<void> ExecutionProvider::begin_graph_capture() const { return tl::unexpected(refusal(kCaptureUnsupported)); }
EpResult<void> ExecutionProvider::end_graph_capture() const { return tl::unexpected(refusal(kCaptureUnsupported)); }
EpResult<void> ExecutionProvider::abort_graph_capture() const { return {}; }
EpResult<void> ExecutionProvider::end_capture_in_slot(const SlotRecord& slot) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kCaptureUnsupported));
}
// Abandoning a Primary capture succeeds because the defaults never start one, which lets cleanup
// code call this unconditionally for that slot. Verify is still refused.
EpResult<void> ExecutionProvider::abort_capture_in_slot(const SlotRecord& slot) const {
  if (slot.slot == 1) return tl::unexpected(verify_slot_refusal());
  return {};
}
EpResult<void> ExecutionProvider::end_segment_capture(const CapturedSegment& segment) const {
  if (segment.slot == DeviceGraphSlot::Verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kCaptureUnsupported));
}
EpResult<void> ExecutionProvider::abort_segment_capture(const CapturedSegment& segment) const {
  if (segment.slot == DeviceGraphSlot::Verify) return tl::unexpected(verify_slot_refusal());
  return {};
}
EpResult<void> ExecutionProvider::replay_captured_graph(const CapturedSegment& segment) const {
  if (segment.slot == DeviceGraphSlot::Verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kReplayUnsupported));
}
EpResult<void> ExecutionProvider::replay_captured_segment(const CapturedSegment& segment) const {
  if (segment.slot == DeviceGraphSlot::Verify) return tl::unexpected(verify_slot_refusal());
  return tl::unexpected(refusal(kSegmentReplayUnsupported));
}
// The default captures nothing, so there is nothing to drop. A provider that does capture has to
// override this and retire_graph_owner together with the capture methods.
EpResult<bool> ExecutionProvider::reset_graph(uint64_t) const { return false; }
EpResult<void> ExecutionProvider::retire_graph_owner(uint64_t) const { return {}; }

// The token stays null, but the owner still gets an id of its own, which the scope started from
// this registration carries as its first word.
EpResult<ValidationRegistration> ExecutionProvider::register_validation_owner() const {
  return ValidationRegistration{nullptr, next_validation_owner_id()};
}
EpResult<void> ExecutionProvider::unregister_validation_owner(const ValidationRegistration&) const { return {}; }
// The scope is identified by the owner id and a second word of 0. Registering owner 7 and opening
// a scope gives {7, 0}; opening another for the same owner gives an equal token, so these tokens
// do not tell successive scopes apart.
EpResult<ValidationScopeToken> ExecutionProvider::begin_validation_scope(const ValidationRegistration& registration,
                                                                         std::span<const BindingRegistration>) const {
  return ValidationScopeToken{{registration.owner_id, 0}};
}
// The receipt pairs the binding's owner id with the second word of the scope. Under scope {7, 0},
// binding 9 yields {9, 0}; the scope's own owner id does not appear in it.
EpResult<BindingReceipt> ExecutionProvider::record_binding_validation(const ValidationScopeToken& scope,
                                                                      const BindingRegistration& binding) const {
  return BindingReceipt{{binding.owner_id, scope.words[1]}};
}
EpResult<void> ExecutionProvider::end_validation_scope(const ValidationScopeToken&) const { return {}; }
EpResult<uint32_t> ExecutionProvider::recover_deferred_validation() const { return uint32_t{0}; }
// False tells the caller that nothing was settled here, so it cannot leave out its own
// synchronisation on the strength of this answer.
bool ExecutionProvider::settle_without_sync(uint64_t, uint32_t, uint64_t, uint64_t) const { return false; }
// A zero mask means no failure was deferred. A provider that does defer checks must override this
// as well as recover_deferred_validation, or its failures would go unreported.
EpResult<uint32_t> ExecutionProvider::consume_deferred_validation(const ValidationRegistration&,
                                                                  const ValidationScopeToken&) const {
  return uint32_t{0};
}
EpResult<void> ExecutionProvider::check_route_residency_boundary(const RouteResidencyBoundary&) const { return {}; }

// Artifacts are switched off, yet the provider's real device is filled in, so the field can be
// read without first testing enabled.
EpResult<ExecutorArtifactConfig> ExecutionProvider::executor_artifact_config() const {
  return ExecutorArtifactConfig{0, device(), false};
}
// Succeeds with a null artifact. The executor id and generation in the report come from the
// arguments, and the requirement is copied beside them without being compared with them.
tl::expected<ProviderArtifactReport, ArtifactFailure> ExecutionProvider::finalize_provider_artifacts(
    uint64_t executor_id, uint64_t generation, const ArtifactRequirement& requirement) const {
  return ProviderArtifactReport{executor_id, generation, requirement, nullptr};
}
EpResult<void> ExecutionProvider::rollback_provider_artifacts(uint64_t, uint64_t, const ArtifactRequirement&) const {
  return {};
}
EpResult<std::optional<uint64_t>> ExecutionProvider::confirm_provider_artifacts(uint64_t, uint64_t,
                                                                                const ArtifactRequirement&) const {
  return std::optional<uint64_t>();
}

std::vector<std::shared_ptr<optimizer::GraphPass>> ExecutionProvider::graph_passes() const { return {}; }
std::vector<std::string> ExecutionProvider::epcontext_source_keys() const { return {}; }
// Fails with UnsupportedContext and not with a KernelFailed refusal, so a caller can recognise the
// case by error type. It agrees with the empty key list above: a provider that starts listing keys
// needs to override this too.
EpResult<void> ExecutionProvider::load_epcontext_node(const loader::EpContextInfo&, uint64_t) const {
  return tl::unexpected(EpError(EpError::UnsupportedContext{name()}));
}

// Fills a local registry and returns it only when every key has been accepted, so a conflict
// leaves no partial registry behind. Null providers are skipped.
EpResult<EpContextSourceRegistry> EpContextSourceRegistry::build(
    std::span<const std::pair<EpId, std::shared_ptr<ExecutionProvider>>> providers) {
  EpContextSourceRegistry reg;
  for (const auto& [id, provider] : providers) {
    if (!provider) continue;
    for (std::string& key : provider->epcontext_source_keys()) {
      auto it = reg.keys_.find(key);
      if (it == reg.keys_.end()) {
        reg.keys_.emplace(std::move(key), id);
      } else if (it->second != id) {
        return tl::unexpected(EpError(EpError::DuplicateContextSource{std::move(key), it->second, id}));
      }
    }
  }
  return reg;
}

// A missing key and an unknown key end in the same error, which carries source_key so that the two
// can still be told apart. An empty string counts as a key and is looked up like any other.
EpResult<EpId> EpContextSourceRegistry::provider_for(const std::optional<std::string>& source_key) const {
  if (source_key) {
    auto it = keys_.find(*source_key);
    if (it != keys_.end()) return it->second;
  }
  return tl::unexpected(EpError(EpError::NoEpForContext{source_key}));
}

}  // namespace ostrel::ep
