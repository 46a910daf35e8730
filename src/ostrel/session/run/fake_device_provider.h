// Test helper: a provider that runs everything on an inner CPU provider but
// counts its allocations and can be told to fail the device-side operations
// a session calls at teardown and around runs.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "ostrel/ep_cpu/cpu_provider.h"

namespace ostrel::session::testing {

// Buffers, kernels and claims come from the inner CPU provider, while synchronisation, retirement,
// unregistration, rollback and artifact reporting are answered here from the public fields. A test
// sets those fields, hands the provider to a session and then reads the counters. The fields are
// plain, so set them before other threads start calling in.
class FakeDeviceProvider final : public ep::ExecutionProvider {
 public:
  FakeDeviceProvider() : cpu_(std::make_shared<cpu::CpuExecutionProvider>()) {}

  // Switches for the failure paths.
  bool fail_synchronize = false;
  bool fail_retire = false;
  bool fail_unregister = false;
  bool fail_rollback = false;
  bool fail_deallocate = false;
  // Returned as is by decode_memo_unsupported, so true means the provider does not support the
  // memo.
  bool memo_unsupported = false;
  // Reported as the provider's device (the CPU's when unset).
  std::optional<ir::DeviceId> device_override;
  // Weights the provider prepares itself and whose kernels supply them.
  bool prepares_weights = false;
  // Independent of prepares_weights: either can be set alone, and each answer applies to every
  // node and input index.
  bool supplies_weights = false;

  // Artifacts: the route-residency policy the executors get, what
  // finalisation reports (and how far off its epoch is), the exact-use
  // requirement retained, and the flags a binding validation ends with.
  bool route_residency = false;
  ep::ArtifactReportState artifact_state = ep::ArtifactReportState::Disabled;
  // Added to the epoch the caller passes to finalize_artifacts. With epoch 5 and a skew of 1 the
  // report says 6; at 0 it matches the caller's.
  uint64_t epoch_skew = 0;
  // Left null, retain_exact_use_requirement still succeeds but yields a null pointer.
  std::shared_ptr<ep::ExactUseRequirement> exact_use;
  uint32_t validation_flags = 0;
  // Mutable because the provider's methods are const, and atomic so that concurrent calls lose no
  // counts.
  mutable std::atomic<uint64_t> finalizations{0};

  mutable std::atomic<uint64_t> allocations{0};
  mutable std::atomic<uint64_t> deallocations{0};
  mutable std::atomic<uint64_t> synchronizations{0};

  std::string name() const override { return "fake_ep"; }
  // The override changes only the reported device; allocation still goes to the CPU provider.
  ir::DeviceId device() const override { return device_override.value_or(cpu_->device()); }
  bool prepares_weight_input(const ir::Node&, size_t) const override { return prepares_weights; }
  bool supplies_input(const ir::Node&, size_t) const override { return supplies_weights; }
  ep::EpResult<void> init(const std::map<std::string, std::string>& options) override { return cpu_->init(options); }
  ep::EpResult<void> shutdown() override { return cpu_->shutdown(); }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset,
                                            std::span<const ir::Shape> input_shapes,
                                            std::span<const ir::DataType> input_dtypes,
                                            std::span<const ir::TensorLayout> input_layouts) const override {
    return cpu_->claim_node(node, opset, input_shapes, input_dtypes, input_layouts);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes input_shapes,
                                                          uint64_t opset) const override {
    return cpu_->create_kernel(node, input_shapes, opset);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    // Counted before the inner call, so an allocation that fails is included too.
    ++allocations;
    return cpu_->allocate(bytes, alignment);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override {
    // Refused calls count as well, so this total is of attempts, not of buffers actually released.
    ++deallocations;
    // Returns before the move below, so a refused buffer never reaches the CPU provider's
    // deallocate.
    if (fail_deallocate) return tl::unexpected(refusal(": buffer pinned"));
    return cpu_->deallocate(std::move(buffer));
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst, uint64_t len) const override {
    return cpu_->copy(src, dst, len);
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                    uint64_t len) const override {
    return cpu_->copy_async(src, dst, len);
  }
  ep::EpResult<void> upload(std::span<const uint8_t> host, uint64_t len, const ep::DeviceBuffer& dst) const override {
    return cpu_->upload(host, len, dst);
  }
  // Never forwarded to the CPU provider: the result depends only on fail_synchronize, and the
  // count rises either way.
  ep::EpResult<void> synchronize() const override {
    ++synchronizations;
    if (fail_synchronize) return tl::unexpected(refusal(": device lost"));
    return {};
  }
  // Ignores the owner id, so the switch fails retirement for every graph owner alike.
  ep::EpResult<void> retire_graph_owner(uint64_t) const override {
    if (fail_retire) return tl::unexpected(refusal(": owner busy"));
    return {};
  }
  ep::EpResult<void> unregister_validation_owner(const ep::ValidationRegistration&) const override {
    if (fail_unregister) return tl::unexpected(refusal(": registration busy"));
    return {};
  }
  // Succeeds without undoing anything, since this provider keeps no artifacts of its own.
  ep::EpResult<void> rollback_provider_artifacts(uint64_t, uint64_t, const ep::ArtifactRequirement&) const override {
    if (fail_rollback) return tl::unexpected(refusal(": artifact pinned"));
    return {};
  }
  bool decode_memo_unsupported() const override { return memo_unsupported; }
  bool completes_bound_runs = false;
  // Gives the same answer for every run, whatever the arguments.
  bool complete_bound_run(uint64_t, uint8_t) const override { return completes_bound_runs; }
  ep::EpResult<ep::ExecutorArtifactConfig> executor_artifact_config() const override {
    // Goes through device() so that the config agrees with device_override when one is set.
    return ep::ExecutorArtifactConfig{0, device(), route_residency};
  }
  ep::EpResult<ep::ArtifactStateReport> finalize_artifacts(uint64_t provider, uint64_t executor, uint64_t generation,
                                                           uint64_t epoch, const ir::Graph&, uint64_t,
                                                           uint64_t) const override {
    ++finalizations;
    // Provider, executor and generation are echoed back, so only the state and the epoch can
    // differ from what the caller expects. The reason starts out empty.
    ep::ArtifactStateReport report{artifact_state, std::nullopt, provider, executor, generation, epoch + epoch_skew};
    // Only a pending report carries a reason, and it always names node 2, whether or not the graph
    // has such a node.
    if (artifact_state == ep::ArtifactReportState::Pending) report.pending_reason = ep::ArtifactFailure(ir::NodeId{2});
    return report;
  }
  ep::EpResult<std::shared_ptr<ep::ExactUseRequirement>> retain_exact_use_requirement(uint64_t, uint64_t,
                                                                                      uint64_t) const override {
    // Copies the shared pointer, so the test and each caller hold the same object and the test can
    // inspect it afterwards.
    return exact_use;
  }
  ep::EpResult<uint32_t> consume_deferred_validation(const ep::ValidationRegistration&,
                                                     const ep::ValidationScopeToken&) const override {
    // The registration and scope are ignored and nothing is cleared, so repeated calls return the
    // same flags until the test changes them.
    return validation_flags;
  }

 private:
  // Created in the constructor and not replaced afterwards, which is why the forwarding methods
  // use it without a null check.
  std::shared_ptr<cpu::CpuExecutionProvider> cpu_;
};

}  // namespace ostrel::session::testing
