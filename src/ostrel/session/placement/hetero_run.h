// One run of a heterogeneous plan: partitions run in plan order, each on its
// own provider; values another provider produced are copied over exactly as
// the plan's transfers foresee, kept resident until their last reader has
// run, and graph outputs come back as host tensors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/session/placement/hetero_plan.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/session_error.h"
#include "ostrel/session/tensor/tensor.h"

namespace ostrel::session {

// A value's copy held on one provider; given back through that provider.
class BoundaryBuffer {
 public:
  BoundaryBuffer(ep::DeviceBuffer buffer, std::vector<uint64_t> dims, ir::DataType dtype,
                 std::shared_ptr<ep::ExecutionProvider> provider)
      : buffer_(std::move(buffer)), dims_(std::move(dims)), dtype_(dtype), provider_(std::move(provider)) {}
  BoundaryBuffer(BoundaryBuffer&&) noexcept = default;
  BoundaryBuffer& operator=(BoundaryBuffer&& other) noexcept;
  BoundaryBuffer(const BoundaryBuffer&) = delete;
  BoundaryBuffer& operator=(const BoundaryBuffer&) = delete;
  // Gives a buffer still held back, ignoring a failure.
  ~BoundaryBuffer();

  const ep::DeviceBuffer& buffer() const { return *buffer_; }
  const std::vector<uint64_t>& dims() const { return dims_; }
  ir::DataType dtype() const { return dtype_; }
  // Returns the buffer to its provider now.
  ep::EpResult<void> release();

 private:
  std::optional<ep::DeviceBuffer> buffer_;
  std::vector<uint64_t> dims_;
  ir::DataType dtype_;
  std::shared_ptr<ep::ExecutionProvider> provider_;
};

using ResidentMap = std::map<std::pair<ir::ValueId, ep::EpId>, BoundaryBuffer>;

SessionResult<BoundaryBuffer> allocate_boundary_buffer(ir::DataType dtype, const std::vector<uint64_t>& dims,
                                                       std::shared_ptr<ep::ExecutionProvider> provider);
// Copies a value's bytes between two providers' buffers after checking that
// both hold the value: a download by the source provider into a CPU
// destination on another device, else the destination provider's copy.
SessionResult<void> copy_boundary_value(ir::ValueId value, ep::EpId from, ep::EpId to, const BoundaryBuffer& src,
                                        const BoundaryBuffer& dst, const ep::ExecutionProvider& src_provider,
                                        const ep::ExecutionProvider& dst_provider);
SessionResult<void> release_value(HeterogeneousPlan& plan, ir::ValueId value, ResidentMap& resident);

SessionResult<std::vector<Tensor>> run_heterogeneous(HeterogeneousPlan& plan, std::span<const RunInput> inputs);

}  // namespace ostrel::session
