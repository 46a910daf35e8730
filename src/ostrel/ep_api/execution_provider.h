// The interface every execution provider implements: node claim, kernel
// creation, device memory, host transfers, and its part in the session's
// device-graph, deferred-validation and provider-artifact protocols.
//
// Providers are shared (std::shared_ptr) and called from several threads at
// once; no default keeps state of its own. A provider overrides what it
// supports; the defaults answer neutrally, or refuse with a KernelFailed
// error whose text starts with the provider's name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ir/graph.h"
#include "ostrel/ir/graph_view.h"
#include "ostrel/ir/layout.h"
#include "ostrel/memory/mapped_growth.h"

namespace ostrel::optimizer {
class GraphPass;
}
namespace ostrel::loader {
struct EpContextInfo;
class ExternalWeights;
}

namespace ostrel::ep {

// The record of an accepted claim.
struct NodeClaim {
  // One per node output.
  std::vector<ir::TensorLayout> output_layouts;
  std::optional<std::vector<ir::TensorLayout>> alternate_output_layouts;
  uint64_t reserved[4] = {0, 0, 0, 0};
  uint64_t estimated_input_bytes = 0;
};

// A provider's answer to "will you run this node?".
class ClaimOutcome {
 public:
  static ClaimOutcome accepted(NodeClaim claim) { return ClaimOutcome(std::move(claim)); }
  static ClaimOutcome declined(std::string reason) { return ClaimOutcome(std::move(reason)); }

  bool is_accepted() const { return std::holds_alternative<NodeClaim>(v_); }
  const NodeClaim* claim() const { return std::get_if<NodeClaim>(&v_); }
  // The reason of a decline, or null.
  const std::string* reason() const { return std::get_if<std::string>(&v_); }

 private:
  explicit ClaimOutcome(NodeClaim c) : v_(std::move(c)) {}
  explicit ClaimOutcome(std::string r) : v_(std::move(r)) {}
  std::variant<NodeClaim, std::string> v_;
};

// Which captured device graph an operation addresses.
enum class DeviceGraphSlot : uint8_t { Primary = 0, Verify = 1 };
std::string_view slot_name(DeviceGraphSlot slot);

// A slot request in record form; slot byte 1 means Verify.
struct SlotRecord {
  uint8_t slot = 0;
  uint64_t graph_id = 0;
};

// classify_capture answers.
enum class CaptureClass : uint8_t {
  ControlFlowOrSequence = 0,
  OutputShapeUnresolved = 1,
  InputShapeUnresolved = 2,
  Capturable = 255,
};

// Arguments of a segment capture or replay; only the slot matters to the defaults.
struct CaptureSegmentArgs {
  uint64_t graph_id = 0;
  uint64_t first_node = 0;
  uint64_t node_count = 0;
};
struct CapturedSegment {
  uint64_t graph_id = 0;
  uint64_t segment_id = 0;
  DeviceGraphSlot slot = DeviceGraphSlot::Primary;
};

// The creation context a session hands to create_kernel_with_context.
struct KernelBuildContext {
  EpId provider;
  uint64_t executor_id = 0;
  uint64_t artifact_generation = 0;
};

// A request record of allocate_for (values crossing between providers).
struct AllocationRequest {
  std::optional<ir::ValueId> value;
};

// The memory layer's pending lease for allocate_leased.
class LeaseRequest {
 public:
  virtual ~LeaseRequest() = default;
  // Settles the request for the allocated size and yields the lease.
  virtual EpResult<std::unique_ptr<PoolLease>> commit(uint64_t allocated_bytes) = 0;
};

// The executor's view of its memory-mapped external weights.
class ExternalWeightResolver {
 public:
  virtual ~ExternalWeightResolver() = default;
  // Fails with "external mmap region id={} offset={} len={} is no longer available".
  virtual EpResult<std::span<const uint8_t>> region_bytes(uint64_t region_id, uint64_t offset, uint64_t len) const = 0;
  virtual EpResult<std::span<const uint8_t>> whole_region(uint64_t region_id) const = 0;
};
EpError region_unavailable(uint64_t region_id, uint64_t offset, uint64_t len);

// Registration of a deferred-validation owner (an executor or a binding).
struct ValidationRegistration {
  std::shared_ptr<void> token;  // the provider's own, empty by default
  uint64_t owner_id = 0;
};
// A persistent device binding as the validation protocol sees it.
struct BindingRegistration {
  uint64_t owner_id = 0;
};
struct ValidationScopeToken {
  uint64_t words[2] = {0, 0};
  bool operator==(const ValidationScopeToken& o) const { return words[0] == o.words[0] && words[1] == o.words[1]; }
};
struct BindingReceipt {
  uint64_t words[2] = {0, 0};
  bool operator==(const BindingReceipt& o) const { return words[0] == o.words[0] && words[1] == o.words[1]; }
};
struct RouteResidencyBoundary {
  uint64_t executor_id = 0;
  uint64_t run_id = 0;
};

struct ExecutorArtifactConfig {
  uint64_t config = 0;
  ir::DeviceId device{};
  bool enabled = false;
};

// What a provider-artifact requirement names: its provider, executor and
// generation.
struct ArtifactRequirement {
  EpId provider;
  uint64_t executor_id = 0;
  uint64_t generation = 0;
  bool operator==(const ArtifactRequirement&) const = default;
};
struct ProviderArtifactReport {
  uint64_t executor_id = 0;
  uint64_t generation = 0;
  ArtifactRequirement requirement;
  std::shared_ptr<void> artifact;  // none by default
};
// Why a finalisation failed: a message, or the graph node whose producer is
// not registered.
class ArtifactFailure {
 public:
  explicit ArtifactFailure(std::string message) : v_(std::move(message)) {}
  explicit ArtifactFailure(ir::NodeId node) : v_(node) {}
  std::string message() const;

 private:
  std::variant<std::string, ir::NodeId> v_;
};

// How a provider's artifacts for one executor stand after finalisation.
enum class ArtifactReportState : uint8_t { Disabled = 0, Declined = 1, Required = 2, Pending = 3 };
std::string_view artifact_report_state_name(ArtifactReportState state);
struct ArtifactStateReport {
  ArtifactReportState state = ArtifactReportState::Disabled;
  // Why the artifacts are still pending (Pending only).
  std::optional<ArtifactFailure> pending_reason;
  uint64_t provider = 0;
  uint64_t executor = 0;
  uint64_t generation = 0;
  uint64_t epoch = 0;
};
// A provider's requirement that each run of an executor uses its artifacts
// exactly as finalised.
class ExactUseRequirement {
 public:
  virtual ~ExactUseRequirement() = default;
  virtual EpResult<uint64_t> use_token() const = 0;
};

class ExecutionProvider {
 public:
  virtual ~ExecutionProvider() = default;

  // ---- Identity ----------------------------------------------------------
  virtual std::string name() const = 0;
  // 0: the session claims and builds kernels node by node; 1: it builds the
  // kernels of a whole graph while the session is built.
  virtual uint32_t kernel_build_mode() const;
  virtual ir::DeviceId device() const = 0;
  // Ordered tags; the session looks for "velk".
  virtual std::vector<std::string> capability_tags() const;
  virtual bool node_has_artifact_requirement(const ir::Node& node, uint64_t opset) const;
  virtual EpResult<void> admit_sealed_constant() const;
  // True when the provider cannot use the session's decode-plan memo.
  virtual bool decode_memo_unsupported() const { return false; }
  // Asked at the end of a run whose every graph output went into bound
  // memory: true when the provider completed the run itself (the session
  // then skips its own synchronisation and boundary check).
  virtual bool complete_bound_run(uint64_t executor_id, uint8_t artifact_state) const {
    (void)executor_id;
    (void)artifact_state;
    return false;
  }

  // ---- Executor hooks ------------------------------------------------------
  virtual EpResult<std::shared_ptr<void>> node_run_hook(uint64_t executor_id, ir::NodeId node_id,
                                                        const ir::Node& node,
                                                        const ExternalWeightResolver& weights) const;
  // Asked for each input of a QMoE / BlockQuantizedMoE node before it runs;
  // an object answered is kept alive until the computation has ended.
  virtual EpResult<std::shared_ptr<void>> weight_input_guard(uint64_t executor_id, ir::ValueId value,
                                                             std::optional<std::vector<uint64_t>> words,
                                                             const ir::Value& record) const;
  // Starts fetching an offloaded weight that a node a little ahead will
  // read; answers whether a fetch was started. The default starts none.
  virtual EpResult<bool> prefetch_offloaded_weight(uint64_t offload_context, ir::ValueId value,
                                                   const WeightHandle& handle,
                                                   const loader::ExternalWeights* weights) const;
  virtual EpResult<bool> node_prepare_hook(uint64_t executor_id, ir::NodeId node_id, const ir::Node& node,
                                           const ExternalWeightResolver& weights) const;
  // Prepares the constant input `input` of `node` once, at session build,
  // in the form its kernel reads (a transposed matrix, say), kept under the
  // weight's identity until release_prepared_weights of its owner. Comes
  // after prepare_weight_replacing_original: the bytes of a weight that it
  // replaced are not to be read. May be called from several threads at once
  // for different weights. Answers whether anything was prepared; the
  // default prepares nothing.
  virtual bool prepare_constant_weight(const ir::Node& node, size_t input, const ConstantInput& weight) const;
  // Prepares the constant input `input` of `node` in a form its kernel
  // keeps under the weight's identity, given the declared shape of the
  // node's other operand (an extent not fixed before a run is nullopt; the
  // whole shape nullopt when not even its rank is known), and
  // answers whether that kernel now computes every product with the weight
  // without reading its original bytes, whatever extents a run brings.
  // `likely_other` (empty when the session has no guess) holds the extents
  // a run most likely brings where the declared shape leaves some open, so
  // that a form chosen by extents can be made for them too. May be called
  // from several threads at once for different weights. The default
  // prepares nothing and answers false.
  virtual bool prepare_weight_replacing_original(const ir::Node& node, size_t input, const ConstantInput& weight,
                                                 DeclaredShape other_shape,
                                                 std::span<const uint64_t> likely_other) const;
  // Called once every weight of `owner` has been prepared and the originals
  // it replaced given up: forms the provider chose to make only then (from
  // its prepared copies, into the pages the originals left). The default
  // makes none.
  virtual void finish_prepared_weights(uint64_t owner) const;
  // Drops everything prepared for weights of `owner`.
  virtual void release_prepared_weights(uint64_t owner) const;
  // True when the provider prepares the weight read at input `input` of
  // `node` itself: a weight every consumer of which it prepares gets no
  // device copy at session build. The default prepares none.
  virtual bool prepares_weight_input(const ir::Node& node, size_t input) const;
  // True when the kernel of `node` supplies input `input` itself (through
  // its immutable input override); a weight without a buffer then reaches
  // the kernel as a placeholder the kernel must replace. The default: none.
  virtual bool supplies_input(const ir::Node& node, size_t input) const;

  // ---- Lifecycle -----------------------------------------------------------
  virtual EpResult<void> init(const std::map<std::string, std::string>& options) = 0;
  virtual EpResult<void> shutdown() = 0;

  // ---- Claim and kernels -----------------------------------------------------
  virtual EpResult<ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset,
                                            std::span<const ir::Shape> input_shapes,
                                            std::span<const ir::DataType> input_dtypes,
                                            std::span<const ir::TensorLayout> input_layouts) const = 0;
  // Collects the node's input shapes, element types and layouts from the
  // view (an absent input: empty shape, Undefined, a new value's layout) and
  // calls claim_node.
  virtual EpResult<ClaimOutcome> claim_view_node(const ir::Graph& graph, const ir::GraphView& view,
                                                 size_t position, uint64_t opset) const;
  virtual EpResult<std::unique_ptr<Kernel>> create_kernel(const ir::Node& node, KnownInputShapes input_shapes,
                                                          uint64_t opset) const = 0;
  virtual EpResult<std::unique_ptr<Kernel>> create_kernel_with_context(const KernelBuildContext& context,
                                                                       const ir::Node& node,
                                                                       KnownInputShapes input_shapes,
                                                                       uint64_t opset) const;
  virtual bool requires_provider_generation(const ir::Node& node) const;
  virtual CaptureClass classify_capture(const ir::Node& node, bool inputs_resolved, bool outputs_resolved) const;

  // ---- Memory ------------------------------------------------------------------
  virtual EpResult<DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const = 0;
  virtual EpResult<Workspace> allocate_leased(uint64_t bytes, uint64_t alignment, LeaseRequest& lease) const;
  // Allocates and then commits the mapped growth that made room for it; a
  // failed allocation rolls the growth back, a failed commit frees the fresh
  // buffer.
  virtual EpResult<DeviceBuffer> allocate_reserved(uint64_t bytes, uint64_t alignment,
                                                   memory::MappedGrowthReservation reservation) const;
  virtual EpResult<Workspace> allocate_workspace(uint64_t bytes, uint64_t alignment) const;
  // Returns the old workspace (if any) first; allocates nothing if that fails.
  virtual EpResult<Workspace> reallocate_workspace(std::optional<Workspace> old, uint64_t bytes,
                                                   uint64_t alignment) const;
  virtual EpResult<DeviceBuffer> allocate_for(uint64_t bytes, uint64_t alignment, const AllocationRequest& request,
                                              bool flag) const;
  virtual EpResult<void> partial_decommit() const;
  virtual EpResult<void> deallocate(DeviceBuffer buffer) const = 0;
  // A workspace whose buffer cannot be returned keeps its lease in
  // quarantine: memory that may still be in use is never accounted free.
  virtual EpResult<void> deallocate_workspace(Workspace workspace) const;
  virtual EpResult<std::optional<uint64_t>> deallocate_reporting(DeviceBuffer buffer) const;
  // Deallocates the buffer, then runs its release record: `released` on
  // success, `failed` (and the error is returned) otherwise.
  virtual EpResult<void> release_owned_buffer(OwnedDeviceBuffer owned) const;

  // ---- Transfers ---------------------------------------------------------------
  virtual EpResult<void> copy(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t len) const = 0;
  // Answers a transfer ticket; 0 means the copy has completed.
  virtual EpResult<uint64_t> copy_async(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t len) const = 0;
  virtual EpResult<void> wait_copy(uint64_t ticket) const;
  // Host bytes to the start of `dst` (the first `len` bytes of `host`).
  virtual EpResult<void> upload(std::span<const uint8_t> host, uint64_t len, const DeviceBuffer& dst) const;
  virtual EpResult<void> upload_range(std::span<const uint8_t> host, uint64_t len, const DeviceBuffer& dst,
                                      uint64_t offset) const;
  virtual EpResult<void> download(const DeviceBuffer& src, std::span<uint8_t> host, uint64_t len) const;
  virtual EpResult<void> synchronize() const;
  virtual EpResult<void> copy_device_to_device() const;

  // ---- Device graphs -------------------------------------------------------------
  virtual EpResult<void> device_argmax() const;
  virtual EpResult<void> device_token_writer() const;
  virtual EpResult<void> replay_graph() const;
  virtual EpResult<void> replay_graph_segment() const;
  virtual EpResult<void> replay_slot(bool verify) const;
  virtual EpResult<void> replay_slot_segment(bool verify) const;
  virtual EpResult<CapturedSegment> capture_segment(const CaptureSegmentArgs& args, bool verify) const;
  virtual EpResult<void> capture_in_slot(const SlotRecord& slot) const;
  virtual EpResult<void> prepare_slot(const SlotRecord& slot, uint64_t word0, uint64_t word1) const;
  virtual EpResult<void> replay_in_slot(const SlotRecord& slot) const;
  virtual EpResult<void> replay_segment_in_slot(const SlotRecord& slot, const CaptureSegmentArgs& segment) const;
  // Whole-graph capture; abandoning a capture that never began succeeds.
  virtual EpResult<void> begin_graph_capture() const;
  virtual EpResult<void> end_graph_capture() const;
  virtual EpResult<void> abort_graph_capture() const;
  virtual EpResult<void> end_capture_in_slot(const SlotRecord& slot) const;
  virtual EpResult<void> abort_capture_in_slot(const SlotRecord& slot) const;
  // Operations on a captured segment's handle.
  virtual EpResult<void> end_segment_capture(const CapturedSegment& segment) const;
  virtual EpResult<void> abort_segment_capture(const CapturedSegment& segment) const;
  virtual EpResult<void> replay_captured_graph(const CapturedSegment& segment) const;
  virtual EpResult<void> replay_captured_segment(const CapturedSegment& segment) const;
  // Whether something captured was dropped.
  virtual EpResult<bool> reset_graph(uint64_t graph_id) const;
  virtual EpResult<void> retire_graph_owner(uint64_t owner_id) const;

  // ---- Deferred device validation ---------------------------------------------
  virtual EpResult<ValidationRegistration> register_validation_owner() const;
  virtual EpResult<void> unregister_validation_owner(const ValidationRegistration& registration) const;
  virtual EpResult<ValidationScopeToken> begin_validation_scope(
      const ValidationRegistration& registration, std::span<const BindingRegistration> bindings) const;
  virtual EpResult<BindingReceipt> record_binding_validation(const ValidationScopeToken& scope,
                                                             const BindingRegistration& binding) const;
  virtual EpResult<void> end_validation_scope(const ValidationScopeToken& scope) const;
  // Non-zero failure masks; 0 means no deferred failure.
  virtual EpResult<uint32_t> recover_deferred_validation() const;
  virtual bool settle_without_sync(uint64_t executor_id, uint32_t run_mode, uint64_t word0, uint64_t word1) const;
  virtual EpResult<uint32_t> consume_deferred_validation(const ValidationRegistration& registration,
                                                         const ValidationScopeToken& scope) const;
  virtual EpResult<void> check_route_residency_boundary(const RouteResidencyBoundary& boundary) const;

  // ---- Provider artifacts ---------------------------------------------------------
  virtual EpResult<ExecutorArtifactConfig> executor_artifact_config() const;
  virtual tl::expected<ProviderArtifactReport, ArtifactFailure> finalize_provider_artifacts(
      uint64_t executor_id, uint64_t generation, const ArtifactRequirement& requirement) const;
  virtual EpResult<void> rollback_provider_artifacts(uint64_t executor_id, uint64_t generation,
                                                     const ArtifactRequirement& requirement) const;
  virtual EpResult<std::optional<uint64_t>> confirm_provider_artifacts(uint64_t executor_id, uint64_t generation,
                                                                       const ArtifactRequirement& requirement) const;
  // The state of an executor's artifacts at a readiness epoch; the default
  // reports Disabled for provider 0 and echoes the rest.
  virtual EpResult<ArtifactStateReport> finalize_artifacts(uint64_t provider, uint64_t executor, uint64_t generation,
                                                           uint64_t epoch, const ir::Graph& graph, uint64_t plan_word0,
                                                           uint64_t plan_word1) const;
  // None by default.
  virtual EpResult<std::shared_ptr<ExactUseRequirement>> retain_exact_use_requirement(uint64_t provider,
                                                                                      uint64_t executor,
                                                                                      uint64_t generation) const;
  virtual EpResult<void> release_exact_use_requirement(const std::shared_ptr<ExactUseRequirement>& requirement) const;

  // ---- Graph passes and EP context ------------------------------------------------
  virtual std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const;
  virtual std::vector<std::string> epcontext_source_keys() const;
  virtual EpResult<void> load_epcontext_node(const loader::EpContextInfo& node, uint64_t flags) const;

 protected:
  // A KernelFailed error with the provider's name in front of `text`.
  EpError refusal(std::string_view text) const;
  // The refusal of the Verify slot.
  EpError verify_slot_refusal() const;
};

// The control-flow and sequence operators of the default domain (empty or
// "ai.onnx"); exact and case-sensitive.
bool is_control_flow_or_sequence_op(std::string_view domain, std::string_view op_type);

// EP-context source keys recorded against the providers that serve them.
class EpContextSourceRegistry {
 public:
  // Keys are taken in provider order; a key served by two providers fails
  // with DuplicateContextSource.
  static EpResult<EpContextSourceRegistry> build(
      std::span<const std::pair<EpId, std::shared_ptr<ExecutionProvider>>> providers);
  // The provider recorded for a node's source key; NoEpForContext for a node
  // without a key or with a key nobody serves.
  EpResult<EpId> provider_for(const std::optional<std::string>& source_key) const;

 private:
  std::map<std::string, EpId, std::less<>> keys_;
};

}  // namespace ostrel::ep
