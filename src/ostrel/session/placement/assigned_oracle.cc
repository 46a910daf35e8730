/*
 * Narrows a provider to a fixed set of nodes by testing the node id before forwarding a claim. The
 * remaining overrides defined here throw, so a planner that strays into execution stops at once.
 */
#include "ostrel/session/placement/assigned_oracle.h"

#include "support/internal_error.h"

namespace ostrel::session {

namespace {
// Being noreturn lets the callers that declare a result type omit a return statement. It throws
// instead of returning a failed EpResult, so a caller that only inspects results will not absorb
// the mistake.
[[noreturn]] void unreachable() { throw support::InternalError(AssignedOracle::kUnreachable); }
}  // namespace

ep::EpResult<void> AssignedOracle::init(const std::map<std::string, std::string>&) { unreachable(); }
ep::EpResult<void> AssignedOracle::shutdown() { unreachable(); }

ep::EpResult<ep::ClaimOutcome> AssignedOracle::claim_node(const ir::Node& node, uint64_t opset,
                                                          std::span<const ir::Shape> input_shapes,
                                                          std::span<const ir::DataType> input_dtypes,
                                                          std::span<const ir::TensorLayout> input_layouts) const {
  // Declining is an ordinary outcome, not an error, and the wrapped provider is not consulted. The
  // set is held by reference, so its contents at the time of the call decide.
  if (!assigned_.contains(node.id)) return ep::ClaimOutcome::declined(kDeclined);
  // The wrapped provider's answer is returned unchanged, so an assigned node can still be declined
  // or fail here.
  return inner_.claim_node(node, opset, input_shapes, input_dtypes, input_layouts);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> AssignedOracle::create_kernel(const ir::Node&, ep::KnownInputShapes,
                                                                        uint64_t) const {
  unreachable();
}
ep::EpResult<std::unique_ptr<ep::Kernel>> AssignedOracle::create_kernel_with_context(const ep::KernelBuildContext&,
                                                                                     const ir::Node&,
                                                                                     ep::KnownInputShapes,
                                                                                     uint64_t) const {
  unreachable();
}
ep::EpResult<ep::DeviceBuffer> AssignedOracle::allocate(uint64_t, uint64_t) const { unreachable(); }
ep::EpResult<void> AssignedOracle::deallocate(ep::DeviceBuffer) const { unreachable(); }
ep::EpResult<void> AssignedOracle::copy(const ep::DeviceBuffer&, const ep::DeviceBuffer&, uint64_t) const {
  unreachable();
}
ep::EpResult<uint64_t> AssignedOracle::copy_async(const ep::DeviceBuffer&, const ep::DeviceBuffer&, uint64_t) const {
  unreachable();
}
ep::EpResult<void> AssignedOracle::synchronize() const { unreachable(); }

}  // namespace ostrel::session
