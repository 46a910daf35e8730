// The CPU execution provider: the one provider that runs kernels. It owns
// its kernel table (filled once, at construction), a shared handle to its
// host allocator and its device identity (Cpu, index 0). It is initialised
// by its creator before it is shared, then called from many threads at once;
// everything but init and shutdown is read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/host_allocator.h"

namespace ostrel::cpu {

inline constexpr std::string_view kCpuProviderName = "cpu_ep";

class CpuExecutionProvider final : public ep::ExecutionProvider {
 public:
  // Builds the kernel table and a host allocator (a large-allocation cache)
  // of its own.
  CpuExecutionProvider();
  // Uses the given host allocator.
  explicit CpuExecutionProvider(std::shared_ptr<HostAllocator> allocator);

  std::string name() const override;
  ir::DeviceId device() const override;
  ep::EpResult<void> init(const std::map<std::string, std::string>& options) override;
  ep::EpResult<void> shutdown() override;

  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset,
                                            std::span<const ir::Shape> input_shapes,
                                            std::span<const ir::DataType> input_dtypes,
                                            std::span<const ir::TensorLayout> input_layouts) const override;
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes input_shapes,
                                                          uint64_t opset) const override;

  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override;
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override;
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst, uint64_t len) const override;
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                    uint64_t len) const override;
  ep::EpResult<void> upload(std::span<const uint8_t> host, uint64_t len, const ep::DeviceBuffer& dst) const override;
  // MatMul and FusedMatMulBias read a rank-2 Float32 or Float16 weight
  // transposed; the copy is made here once and shared under its identity.
  bool prepare_constant_weight(const ir::Node& node, size_t input, const ep::ConstantInput& weight) const override;
  bool prepare_weight_replacing_original(const ir::Node& node, size_t input, const ep::ConstantInput& weight,
                                         ep::DeclaredShape other_shape,
                                         std::span<const uint64_t> likely_other) const override;
  void finish_prepared_weights(uint64_t owner) const override;
  void release_prepared_weights(uint64_t owner) const override;
  // The transformer list, built afresh for every call.
  std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const override;

  const ep::OpKernelTable& kernel_table() const { return table_; }
  const std::shared_ptr<HostAllocator>& host_allocator() const { return allocator_; }
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

 private:
  ep::OpKernelTable table_;
  std::shared_ptr<HostAllocator> allocator_;
  ir::DeviceId device_{ir::DeviceType::Cpu, 0};
  std::atomic<bool> initialized_{false};
};

// The one way to make a CPU provider: built, then initialised with `options`.
ep::EpResult<std::shared_ptr<CpuExecutionProvider>> create_cpu_provider(
    const std::map<std::string, std::string>& options = {});
// A process-wide provider for host tensors, created on first use; an
// initialisation failure leaves a provider that still allocates, so it is
// used all the same.
std::shared_ptr<CpuExecutionProvider> shared_host_provider();

// Byte ranges [begin, end) of a parallel host upload of `len` bytes with
// threshold `threshold` over a pool of `workers` threads; empty when the
// upload is one plain copy. At most 8 chunks of ceil(len / C) bytes, C =
// min(workers, 8).
std::vector<std::pair<uint64_t, uint64_t>> host_upload_chunks(uint64_t len, uint64_t threshold, uint64_t workers);

}  // namespace ostrel::cpu
