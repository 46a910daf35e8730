// The CPU Einsum kernel: built once per node and creation-time input shapes
// from the shared Einsum plan, it checks every run against that plan and
// evaluates it by the plan's route: a strided copy for permutations and
// diagonals, one batched GEMM, a tree of pairwise contractions, or the
// generic strided program (also the `generic-native` mode). Float16 and
// BFloat16 compute in Float32, integers wrap in their own width.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ir/einsum.h"

namespace ostrel::cpu {

class PackedB;
class EinsumScratchPool;
struct EinsumMatrixOperand;
struct EinsumStrided;

enum class EinsumMode : uint8_t { Optimized = 0, GenericNative = 1, Oracle = 2 };

// Reads VELK_CPU_EINSUM_MODE (at every call): unset, blank or "optimized"
// select Optimized; "generic"/"generic-native" GenericNative; "oracle"
// Oracle; the words in any ASCII case, untrimmed.
ep::EpResult<EinsumMode> einsum_mode_from_env();

// `opset` is the node's version when known; `mode` 255 reads the
// environment. `state` is the registry's EinsumScratchPool, kept alive.
ep::EpResult<std::unique_ptr<ep::Kernel>> build_einsum_kernel(const ep::KernelNodeInfo& node,
                                                              std::optional<uint64_t> opset,
                                                              ep::KnownInputShapes input_shapes,
                                                              std::shared_ptr<void> state, uint8_t mode = 255);

class EinsumKernel final : public ep::Kernel {
 public:
  EinsumKernel(ir::EinsumPlan plan, EinsumMode mode, std::shared_ptr<void> state,
               std::optional<ir::ConcreteContractionChoice> tree_choice);
  ~EinsumKernel() override;
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<uint64_t> size_hint() const override { return estimate_; }
  void set_constant_inputs(std::span<const uint8_t> flags) override;
  // Only an optimized permutation of one input may hand out a view of it.
  bool may_alias_output() const override;
  ep::EpResult<std::optional<std::vector<ep::OutputViewDesc>>> view_outputs(
      std::span<const ep::TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const override;

  const ir::EinsumPlan& plan() const { return plan_; }
  EinsumMode mode() const { return mode_; }
  bool constant_input(size_t i) const { return i < 2 && constant_[i]; }
  // The tree candidate of least cost on the creation shapes, before the
  // workspace admission of a run.
  std::optional<std::string> tree_name() const;
  // Temporaries of an admitted tree (and its output) fit in this many bytes.
  static constexpr uint64_t kTreeWorkspaceLimit = 33554432;
  // Bytes per element of the tree's temporaries by element type.
  static uint64_t accumulator_width(ir::DataType t);
  // The cheapest candidate whose workspace fits the limit, or null (the
  // generic program runs instead).
  ep::EpResult<const ir::ConcreteCandidate*> admitted_tree(const std::map<ir::EinsumAxis, uint64_t>& extents,
                                                           std::span<const uint64_t> out_shape, uint64_t width) const;

 private:
  ir::EinsumPlan plan_;
  EinsumMode mode_;
  std::shared_ptr<void> state_;
  std::optional<ir::ConcreteContractionChoice> tree_;
  std::optional<uint64_t> estimate_;
  bool constant_[2] = {false, false};
  // The packed form of a constant Float32 weight (input 1), keyed by its
  // matrix address; a constant input keeps its bytes for the kernel's life.
  // Runs the mode's or the plan's route into `target`.
  ep::EpResult<void> route(const std::vector<EinsumStrided>& ops, const std::map<ir::EinsumAxis, uint64_t>& extents,
                           const ep::TensorViewMut& target, ir::DataType t) const;
  std::shared_ptr<const PackedB> packed_weight(const EinsumMatrixOperand& m, uint64_t k, uint64_t n) const;
  // The provider's scratch pool this kernel shares (none when built without one).
  std::shared_ptr<EinsumScratchPool> scratch_pool() const;
  mutable std::mutex pack_mu_;
  mutable std::shared_ptr<PackedB> packed_;
  mutable const void* packed_key_ = nullptr;
};

}  // namespace ostrel::cpu
