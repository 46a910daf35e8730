// A planning-only provider: it wraps a real provider and the nodes placement
// assigned to it, so that splitting that provider's nodes into components
// can claim exactly those nodes. Every node outside the set is declined;
// anything that would allocate, copy, build kernels or synchronise is a
// broken invariant.
#pragma once

#include <unordered_set>

#include "ostrel/ep_api/execution_provider.h"

namespace ostrel::session {

class AssignedOracle final : public ep::ExecutionProvider {
 public:
  // Both references must outlive the oracle.
  AssignedOracle(const ep::ExecutionProvider& inner, const std::unordered_set<ir::NodeId>& assigned)
      : inner_(inner), assigned_(assigned) {}

  std::string name() const override { return inner_.name(); }
  ir::DeviceId device() const override { return inner_.device(); }

  ep::EpResult<void> init(const std::map<std::string, std::string>& options) override;
  ep::EpResult<void> shutdown() override;
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset,
                                            std::span<const ir::Shape> input_shapes,
                                            std::span<const ir::DataType> input_dtypes,
                                            std::span<const ir::TensorLayout> input_layouts) const override;
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes input_shapes,
                                                          uint64_t opset) const override;
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel_with_context(const ep::KernelBuildContext& context,
                                                                       const ir::Node& node,
                                                                       ep::KnownInputShapes input_shapes,
                                                                       uint64_t opset) const override;
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override;
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override;
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst, uint64_t len) const override;
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                    uint64_t len) const override;
  ep::EpResult<void> synchronize() const override;

  static constexpr const char* kUnreachable =
      "internal error: entered unreachable code: AssignedOracle is a planning-only capability gate";
  static constexpr const char* kDeclined = "node assigned to another provider";

 private:
  const ep::ExecutionProvider& inner_;
  const std::unordered_set<ir::NodeId>& assigned_;
};

}  // namespace ostrel::session
