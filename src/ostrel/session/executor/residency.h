// How kernels reach the weights that live in mapped external files: lazy
// weight handles onto the mapping (made resident when a kernel asks), the
// byte range of every expert of a QMoE weight, and the plan that keeps whole
// expert banks resident. Built once per executor; only a provider whose
// weight capabilities include "velk" gets handles.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_api/weight_consumers.h"
#include "ostrel/ep_api/weight_handle.h"
#include "ostrel/ir/graph.h"
#include "ostrel/loader/weights.h"

namespace ostrel::session {

// The quantised layout of one QMoE weight tensor, when its scales say it.
struct ExpertLayout {
  struct Known {
    uint64_t bits = 0;
    uint64_t block_size = 0;
    uint64_t blocks_per_row = 0;
    std::vector<uint64_t> dims;
    bool operator==(const Known&) const = default;
  };
  std::optional<Known> known;  // none: unknown layout
  bool operator==(const ExpertLayout&) const = default;
};
using ExpertLayoutMap = std::unordered_map<ir::ValueId, ExpertLayout>;

struct LazyWeightTables {
  std::unordered_map<ir::ValueId, ep::WeightHandle> handles;
  std::unordered_map<ir::ValueId, loader::ExpertRegionCatalog> expert_ranges;
};

inline constexpr std::string_view kWholeBankResident = "whole_bank_resident";

// One weight's place in the residency plan: the checked entry that keeps the
// whole bank resident, or why that entry was refused (the weight is then
// degraded: its kernel reads it through the ordinary path).
using ResidencyOutcome = tl::expected<ep::ExpertPlanEntry, std::string>;

struct ResidencyPlan {
  std::unordered_map<ir::ValueId, ResidencyOutcome> entries;
  std::string policy{kWholeBankResident};
};

// One expert weight of a MoE node that is read from a mapped file.
struct MoeBankDescriptor {
  ir::InitializerData::External location;
  std::vector<uint64_t> dims;
  ep::MappedRegion region;
  std::shared_ptr<const loader::ExternalWeights> weights;  // keeps the mapping
  loader::ExpertRegionCatalog ranges;
  ir::ValueId value;
};
struct MoeNodeBanks {
  ir::NodeId node;
  std::vector<MoeBankDescriptor> descriptors;  // in input order
};

// Initializers whose original bytes were given up because every reader
// computes from a prepared copy. Each one's value buffer becomes a
// reservation of its old length that allows no access, so a reader that was
// missed faults instead of computing with bytes that are gone. The
// reservations are unmapped with this record.
class ReleasedOriginals {
 public:
  ReleasedOriginals() = default;
  ReleasedOriginals(const ReleasedOriginals&) = delete;
  ReleasedOriginals& operator=(const ReleasedOriginals&) = delete;
  ~ReleasedOriginals();

  // An inaccessible reservation of `len` (> 0) bytes standing for `value`,
  // or null when none could be made (or `value` already has one).
  void* reserve(ir::ValueId value, uint64_t len);
  bool contains(ir::ValueId value) const { return reservations_.contains(value); }
  size_t count() const { return reservations_.size(); }
  uint64_t bytes() const { return bytes_; }

  // Drops the resident pages that lie wholly inside [data, data + len), a
  // window of a read-only file mapping whose bytes stay readable (a touch
  // faults them back in from the file). Answers whether any page went.
  bool page_out(ir::ValueId value, const void* data, uint64_t len);
  bool paged_out(ir::ValueId value) const { return paged_out_.contains(value); }
  size_t paged_out_count() const { return paged_out_.size(); }
  uint64_t paged_out_bytes() const { return paged_out_bytes_; }

 private:
  std::unordered_map<ir::ValueId, std::pair<void*, uint64_t>> reservations_;
  uint64_t bytes_ = 0;
  std::unordered_set<ir::ValueId> paged_out_;
  uint64_t paged_out_bytes_ = 0;
};

// Which node started the prefetch of each offloaded weight. A fault while
// the lock is held poisons the records; a later use is a broken invariant.
class PrefetchRecords {
 public:
  void record(ir::ValueId value, uint64_t plan_index);
  // Removes and returns the value's record.
  std::optional<uint64_t> take(ir::ValueId value);
  size_t size();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::unordered_map<ir::ValueId, uint64_t> records_;
};

// The initializer bound to `value`, or to the first input of the one
// default-domain Cast that produces it.
const ir::InitializerData* initializer_behind_cast(const ir::Graph& graph, ir::ValueId value);

void register_expert_layout(const ir::Graph& graph, const std::vector<std::optional<ir::ValueId>>& inputs,
                            size_t scales_input, size_t tensor_input, uint64_t bits, uint64_t block_size,
                            ExpertLayoutMap& layouts);

LazyWeightTables build_lazy_weight_handles(const ir::Graph& graph,
                                           const std::shared_ptr<const loader::ExternalWeights>& weights,
                                           const ep::ExecutionProvider& provider);

ResidencyPlan plan_whole_bank_residency(
    const ir::Graph& graph, const std::unordered_map<ir::ValueId, loader::ExpertRegionCatalog>& expert_ranges);

std::vector<MoeNodeBanks> collect_moe_bank_descriptors(const ir::Graph& graph, const LazyWeightTables& tables,
                                                       const std::shared_ptr<const loader::ExternalWeights>& weights);

// Weights in the resident and in the degraded state of a plan.
uint64_t count_resident_weights(const ResidencyPlan& plan);
uint64_t count_degraded_weights(const ResidencyPlan& plan);

// Bytes a resident copy of a weight needs: Undefined fails; sub-byte types
// round up over the whole count.
tl::expected<uint64_t, ep::WeightHandleError> resident_byte_count(ir::DataType dtype, uint64_t elements);

// The resident loader of one initializer: reads its bytes from the weight
// store and copies them into an owned buffer checked against the shape.
class StoreResidentLoader final : public ep::ResidentLoader {
 public:
  StoreResidentLoader(std::shared_ptr<const loader::ExternalWeights> weights, ir::InitializerData data,
                      std::vector<uint64_t> dims, ir::DataType dtype)
      : weights_(std::move(weights)), data_(std::move(data)), dims_(std::move(dims)), dtype_(dtype) {}
  tl::expected<ep::ResidentWeight, ep::WeightHandleError> load_resident_weight() const override;

 private:
  std::shared_ptr<const loader::ExternalWeights> weights_;
  ir::InitializerData data_;
  std::vector<uint64_t> dims_;
  ir::DataType dtype_;
};

}  // namespace ostrel::session
