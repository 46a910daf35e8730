// The engine's resource governor: configured memory limits resolved against
// measured capacities, the KV page size of the model, the KV page budget
// under the resolved ceiling, and the ledgers that fixed reservations are
// charged to and that admission takes its ceiling from.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/decode/decode_values.h"
#include "corvane/engine/governor/governor_error.h"
#include "ostrel/memory/binding.h"
#include "ostrel/memory/lease_ledger.h"
#include "ostrel/memory/mapped_growth.h"

namespace corvane::engine::governor {

inline constexpr std::string_view kTierVram = "vram";
inline constexpr std::string_view kTierHostRam = "host RAM";
inline constexpr std::string_view kTierDiskSpill = "disk spill";
inline constexpr std::string_view kGovernorTarget = "corvane_engine::engine::governor";
inline constexpr std::string_view kSchedulerGovernorTarget = "corvane_scheduler::governor";
inline constexpr const char* kMappedFractionVar = "CORVANE_VMM_MAPPED_FRACTION";

struct ResourceLimit {
  enum class Kind : uint8_t { Bytes, Fraction, Auto };
  Kind kind = Kind::Auto;
  uint64_t bytes = 0;
  float fraction = 0.0f;

  static ResourceLimit of_bytes(uint64_t n) { return {Kind::Bytes, n, 0.0f}; }
  static ResourceLimit of_fraction(float f) { return {Kind::Fraction, 0, f}; }
  static ResourceLimit automatic() { return {}; }
  bool is_bytes() const { return kind == Kind::Bytes; }
  bool operator==(const ResourceLimit&) const = default;
};

inline ResourceLimit default_gpu_limit() { return ResourceLimit::of_fraction(0.9f); }
inline ResourceLimit default_host_limit() { return ResourceLimit::of_fraction(0.25f); }

// Shortest decimal text that reads back as the same single-precision value
// ("NaN", "inf" and "-inf" for the non-finite ones).
std::string fraction_text(float f);

// Measured capacity of one memory tier; absent where it cannot be measured.
class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual std::optional<uint64_t> capacity_bytes() const = 0;
  virtual std::optional<uint64_t> free_bytes() const = 0;
};

// A provider with fixed answers: the unmeasured kind when both are absent.
class FixedCapacity final : public CapacityProvider {
 public:
  FixedCapacity(std::optional<uint64_t> capacity, std::optional<uint64_t> free) : capacity_(capacity), free_(free) {}
  std::optional<uint64_t> capacity_bytes() const override { return capacity_; }
  std::optional<uint64_t> free_bytes() const override { return free_; }

 private:
  std::optional<uint64_t> capacity_;
  std::optional<uint64_t> free_;
};

std::shared_ptr<const CapacityProvider> unmeasured_capacity();

// What the host tells about its memory: the physical RAM and the memory
// limit of the process's control group, when there is one.
struct HostMemoryFacts {
  std::optional<uint64_t> physical_bytes;
  std::optional<uint64_t> cgroup_limit_bytes;
};
HostMemoryFacts read_host_memory_facts();
// The smallest control-group memory limit from the process's own group (as
// `self_cgroup_file` names it, in the form of /proc/self/cgroup) up to the
// root: "memory.max" of the unified hierarchy under `cgroup_root`, and
// "memory.limit_in_bytes" of a v1 memory hierarchy under `cgroup_root`/memory.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& self_cgroup_file,
                                            const std::filesystem::path& cgroup_root);
// The host RAM provider: both operations answer the usable RAM (the smaller
// of physical RAM and the control-group limit); unmeasured when that is
// unknown or 0.
std::shared_ptr<const CapacityProvider> host_ram_provider(const HostMemoryFacts& facts);
std::shared_ptr<const CapacityProvider> detect_host_ram();

// Block counts of a file system, as statvfs reports them.
struct FilesystemFacts {
  uint64_t fragment_size = 0;
  uint64_t block_size = 0;
  uint64_t blocks = 0;
  uint64_t blocks_available = 0;
};
std::shared_ptr<const CapacityProvider> filesystem_provider(const std::optional<FilesystemFacts>& facts);
// The file system of the working directory (the temporary directory when
// the working directory cannot be read).
std::shared_ptr<const CapacityProvider> detect_filesystem_capacity();

struct CapacityProviders {
  std::shared_ptr<const CapacityProvider> vram;
  std::shared_ptr<const CapacityProvider> host;
  std::shared_ptr<const CapacityProvider> disk;  // null when no disk spill is configured
};
// (total, available) bytes of the file system that holds `path`: the path
// itself when it names a directory, else its parent when it has one. None
// when the file system cannot be measured.
std::optional<std::pair<uint64_t, uint64_t>> filesystem_capacity(const std::filesystem::path& path);

// The platform's providers: VRAM unmeasured, host RAM detected, and, only
// when a disk spill limit is configured, the file system of the KV disk tier
// (of the working directory without one).
CapacityProviders capacity_providers(bool disk_spill_configured,
                                     const std::optional<std::filesystem::path>& disk_tier = std::nullopt);

tl::expected<std::optional<uint64_t>, GovernorError> resolve_limit(const ResourceLimit& limit,
                                                                   const CapacityProvider& provider,
                                                                   std::string_view tier);

struct ResolvedLimits {
  std::optional<uint64_t> vram;
  std::optional<uint64_t> disk;
  uint64_t host = 0;
  bool operator==(const ResolvedLimits&) const = default;
};

tl::expected<ResolvedLimits, GovernorError> resolve_limits(const ResourceLimit& gpu_limit,
                                                           const ResourceLimit& host_limit,
                                                           const std::optional<ResourceLimit>& disk_spill_limit,
                                                           const CapacityProviders& providers);

struct FixedReservations {
  std::optional<uint64_t> activation_bytes;
  std::optional<uint64_t> runtime_overhead_bytes;
  uint64_t model_weight_bytes = 0;
  bool operator==(const FixedReservations&) const = default;
};

struct KvLayerConfig {
  int64_t num_heads = 0;
  uint64_t head_dim = 0;
};

struct KvPageGeometry {
  std::optional<uint64_t> page_size_bytes;
  uint64_t tokens_per_page = 0;
  bool kv_required = true;
  bool operator==(const KvPageGeometry&) const = default;
};

inline constexpr std::string_view kPageSizeZeroMessage =
    "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page";

// The bytes of one KV page over all layers (`page_size` tokens per page).
tl::expected<KvPageGeometry, std::string> kv_page_accounting(const std::optional<std::vector<KvLayerConfig>>& layers,
                                                             uint64_t page_size, bool kv_quantized);

struct KvPageBudget {
  uint64_t available_bytes = 0;
  uint64_t kv_pages = 0;
  uint64_t kv_tokens = 0;
  uint64_t reserved_bytes = 0;
  bool reservation_applied = false;
  bool operator==(const KvPageBudget&) const = default;
};

tl::expected<KvPageBudget, GovernorError> derive_kv_page_budget(std::optional<uint64_t> ceiling,
                                                                const FixedReservations& reservations,
                                                                const KvPageGeometry& geometry);

// What admission may still commit beyond the KV byte limit.
class AdmissionCeiling {
 public:
  virtual ~AdmissionCeiling() = default;
  virtual uint64_t ceiling_bytes() const = 0;
  virtual std::string debug() const = 0;
};

// The scheduler's KV byte budget. Copies share one record, so a ceiling set
// through one copy holds for all.
class KvByteBudget {
 public:
  explicit KvByteBudget(uint64_t limit_bytes);

  struct Snapshot {
    uint64_t effective_limit = 0;
    uint64_t used = 0;
    uint64_t available = 0;
    bool operator==(const Snapshot&) const = default;
  };
  // What a refused reservation saw; nothing changed.
  struct Refusal {
    uint64_t used = 0;
    uint64_t limit = 0;  // the effective limit
    uint64_t available = 0;
    uint64_t shortfall = 0;
    bool operator==(const Refusal&) const = default;
  };

  // Reserves exactly `bytes` when they are available.
  tl::expected<uint64_t, Refusal> reserve_exact(uint64_t bytes);
  // Reserves `full` when available, else the largest multiple of `step` that
  // is; refuses when that falls below `minimum`. Returns the bytes reserved.
  tl::expected<uint64_t, Refusal> reserve_range(uint64_t full, uint64_t minimum, uint64_t step);
  void release(uint64_t bytes);  // floored at 0

  uint64_t limit() const;
  // The limit, lowered to the ceiling's bytes when a ceiling is installed.
  uint64_t effective_limit() const;
  Snapshot snapshot() const;
  std::shared_ptr<const AdmissionCeiling> admission_ceiling() const;
  void set_admission_ceiling(std::shared_ptr<const AdmissionCeiling> ceiling);

 private:
  struct State {
    mutable std::mutex mutex;
    uint64_t limit = 0;
    uint64_t used = 0;
    std::shared_ptr<const AdmissionCeiling> ceiling;
  };
  // The ceiling is asked before the mutex is taken.
  std::optional<uint64_t> ceiling_bytes() const;
  static uint64_t effective(const State& s, std::optional<uint64_t> ceiling);
  std::shared_ptr<State> state_;
};

struct TierHeadroom {
  uint64_t limit_bytes = 0;
  uint64_t external_use_bytes = 0;
  uint64_t headroom_bytes = 0;
  bool operator==(const TierHeadroom&) const = default;
};

struct GovernorSnapshot {
  ResolvedLimits limits;
  FixedReservations reservations;
  KvPageBudget budget;
  uint64_t kv_limit_bytes = 0;
  uint64_t kv_used_bytes = 0;
  uint64_t kv_available_bytes = 0;
  TierHeadroom host;
  std::optional<TierHeadroom> disk;
};

class ResourceGovernor {
 public:
  static tl::expected<std::shared_ptr<ResourceGovernor>, GovernorError> create(
      const ResourceLimit& gpu_limit, const ResourceLimit& host_limit,
      const std::optional<ResourceLimit>& disk_spill_limit, CapacityProviders providers,
      FixedReservations reservations, KvPageGeometry geometry);

  GovernorSnapshot snapshot() const;
  const KvByteBudget& budget_handle() const { return budget_handle_; }
  const ResolvedLimits& limits() const { return limits_; }
  const FixedReservations& reservations() const { return reservations_; }
  const KvPageGeometry& geometry() const { return geometry_; }
  const KvPageBudget& budget() const { return budget_; }

 private:
  ResourceGovernor(FixedReservations reservations, KvPageGeometry geometry, CapacityProviders providers,
                   KvByteBudget handle, ResolvedLimits limits, ResourceLimit gpu, ResourceLimit host,
                   std::optional<ResourceLimit> disk, KvPageBudget budget);

  FixedReservations reservations_;
  KvPageGeometry geometry_;
  CapacityProviders providers_;
  KvByteBudget budget_handle_;
  mutable std::mutex snapshot_mutex_;
  ResolvedLimits limits_;
  ResourceLimit gpu_limit_;
  ResourceLimit host_limit_;
  std::optional<ResourceLimit> disk_spill_limit_;
  KvPageBudget budget_;
};

// The safe fraction of measured free VRAM that may be mapped; read from
// the environment at each call.
double read_vmm_mapped_fraction();

// The VRAM budget the memory strategy plans against.
tl::expected<std::optional<uint64_t>, GovernorError> vram_ceiling(const ResourceLimit& gpu_limit,
                                                                  const CapacityProviders& providers);
// The residency ceiling: the VRAM budget when one resolves, else host RAM.
tl::expected<std::optional<uint64_t>, GovernorError> host_ram_limit(const ResourceLimit& gpu_limit,
                                                                    const ResourceLimit& host_limit,
                                                                    const CapacityProviders& providers);
tl::expected<std::optional<uint64_t>, GovernorError> host_ram_limit(const ResourceLimit& gpu_limit,
                                                                    const ResourceLimit& host_limit);

// A ledger and the mapped-growth authority that accounts on it.
using LedgerGovernor = ostrel::memory::LedgerGovernor;
std::string debug(const LedgerGovernor& governor);

struct DeviceMemoryAuthority {
  MemoryDomain domain;
  LedgerGovernor governor;
  std::string debug() const;
};

struct EngineMemoryGovernor {
  DeviceMemoryAuthority device;
  LedgerGovernor local;
  std::string debug() const;
};

// A device memory authority shared between engines of one process.
class SharedDeviceMemoryAuthority {
 public:
  virtual ~SharedDeviceMemoryAuthority() = default;
  virtual tl::expected<LedgerGovernor, std::string> device_governor(const MemoryDomain& domain,
                                                                    uint64_t ceiling_bytes) = 0;
};

// The device the engine selected: the CPU, a CUDA device, or another
// provider's device.
struct SelectedDevice {
  enum class Kind : uint8_t { Cpu, Cuda, Other };
  Kind kind = Kind::Cpu;
  std::string provider;  // Other: the provider name in ASCII lower case
  uint32_t index = 0;
  bool operator==(const SelectedDevice&) const = default;
};
MemoryDomain memory_domain_of(const std::optional<SelectedDevice>& device);

// Admission's ceiling: what the device ledger still has plus the bytes of
// the shared KV page pool, saturating.
class LedgerAdmissionCeiling final : public AdmissionCeiling {
 public:
  LedgerAdmissionCeiling(EngineMemoryGovernor memory, std::shared_ptr<std::atomic<uint64_t>> kv_pool_bytes)
      : memory_(std::move(memory)), kv_pool_bytes_(std::move(kv_pool_bytes)) {}
  uint64_t ceiling_bytes() const override;
  std::string debug() const override;

 private:
  EngineMemoryGovernor memory_;
  std::shared_ptr<std::atomic<uint64_t>> kv_pool_bytes_;
};

// Shared by the engine's memory users.
struct ModelMemoryPlan {
  std::shared_ptr<std::atomic<uint64_t>> kv_pool_bytes = std::make_shared<std::atomic<uint64_t>>(0);
};

// Leases kinds 0 to 11; kinds 0, 1, 2 and 9 live on the host tier, the
// others on the device tier. Model weights are kind 6.
inline constexpr uint8_t kWeightsLeaseKind = 6;
LedgerTier lease_kind_tier(uint8_t kind);

class RoleLeaseBook {
 public:
  explicit RoleLeaseBook(std::shared_ptr<ostrel::memory::LeaseLedger> ledger) : ledger_(std::move(ledger)) {}
  RoleLeaseBook(const RoleLeaseBook&) = delete;
  RoleLeaseBook& operator=(const RoleLeaseBook&) = delete;

  tl::expected<void, ostrel::memory::MemoryRequestError> reserve(uint8_t kind, uint64_t bytes);
  // Releases up to `bytes` from the kind's leases in the order they were
  // taken; returns the bytes released.
  uint64_t release(uint8_t kind, uint64_t bytes);
  uint64_t leased_bytes(uint8_t kind) const;

 private:
  struct Lease {
    uint8_t kind;
    ostrel::memory::PoolLease lease;
  };
  std::shared_ptr<ostrel::memory::LeaseLedger> ledger_;
  mutable std::mutex mutex_;
  std::vector<Lease> leases_;
};

// What the KV page pools lease through: the device tier goes to the first
// governor (the device authority's), every other tier to the second (the
// local ledger's). It forwards and decides nothing.
class KvLedgerAdapter final : public ostrel::memory::LeaseAccounting {
 public:
  KvLedgerAdapter(std::optional<std::string> label, LedgerGovernor first, LedgerGovernor second)
      : label_(std::move(label)), first_(std::move(first)), second_(std::move(second)) {}

  std::string debug() const override;
  ostrel::memory::MemoryAuthorityId authority_id() const override { return first_.authority_id(); }
  tl::expected<void, ostrel::memory::MemoryRequestError> reserve(ostrel::memory::MemoryTier tier, uint64_t bytes,
                                                                 ostrel::memory::MemoryKind role) override {
    return by_tier(tier).ledger()->try_reserve(tier, bytes, role);
  }
  void release(ostrel::memory::MemoryTier tier, uint64_t bytes) override { by_tier(tier).ledger()->release(tier, bytes); }
  tl::expected<void, ostrel::memory::MemoryRequestError> reserve_for_speculation(
      ostrel::memory::MemoryTier tier, uint64_t bytes, ostrel::memory::MemoryKind role) override {
    return by_tier(tier).ledger()->reserve_for_speculation(tier, bytes, role);
  }
  uint64_t used_bytes(ostrel::memory::MemoryTier tier) const override { return by_tier(tier).used_bytes(tier); }
  uint64_t available_bytes(ostrel::memory::MemoryTier tier) const override {
    return by_tier(tier).available_bytes(tier);
  }
  uint64_t overcommit_bytes(ostrel::memory::MemoryTier tier) const override {
    return by_tier(tier).overcommit_bytes(tier);
  }
  tl::expected<std::shared_ptr<ostrel::memory::MappedAllowance>, ostrel::memory::MemoryRequestError>
  reserve_mapped_allowance(ostrel::memory::MemoryTier tier, uint64_t bytes, ostrel::memory::MemoryKind role,
                           uint64_t owner) override {
    return by_tier(tier).reserve_mapped_allowance(tier, bytes, role, owner);
  }
  tl::expected<ostrel::memory::MappedGrowthReservation, ostrel::memory::MemoryRequestError> request_mapped_growth(
      const std::shared_ptr<ostrel::memory::MappedAllowance>& requester, uint64_t bytes) override {
    return first_.request_mapped_growth(requester, bytes);
  }
  tl::expected<uint64_t, ostrel::memory::MemoryRequestError> reclaim(uint64_t target) override {
    return first_.reclaim(target);
  }
  ostrel::memory::MappedGrowthMetrics metrics() const override { return first_.metrics(); }

 private:
  const LedgerGovernor& by_tier(ostrel::memory::MemoryTier tier) const {
    return tier == ostrel::memory::MemoryTier::Device ? first_ : second_;
  }

  std::optional<std::string> label_;
  LedgerGovernor first_;
  LedgerGovernor second_;
};

struct LedgerTierHeadroom {
  LedgerTier tier = LedgerTier::Device;
  uint64_t limit_bytes = 0;
  uint64_t leased_bytes = 0;
  uint64_t headroom_bytes = 0;
  bool operator==(const LedgerTierHeadroom&) const = default;
};

struct EngineMemoryInputs {
  ResourceLimit gpu_limit;
  ResourceLimit host_limit;
  std::optional<ResourceLimit> disk_spill_limit;
  bool governor_flag = false;
  CapacityProviders providers;
  KvPageGeometry geometry;
  uint64_t model_weight_bytes = 0;
  uint64_t weight_bytes_to_charge = 0;
  std::shared_ptr<SharedDeviceMemoryAuthority> shared_authority;
  std::optional<SelectedDevice> device;
};

// Everything the engine keeps of its memory set-up for its lifetime.
class EngineMemorySetup {
 public:
  explicit EngineMemorySetup(EngineMemoryGovernor m) : memory(std::move(m)) {}

  EngineMemoryGovernor memory;
  // The local process memory manager: host buffers issued through the
  // binding registry of the device authority's host memory, each released
  // explicitly. Absent when a shared authority is supplied.
  std::optional<ostrel::memory::BindingIssuer> host_buffers;
  std::shared_ptr<ResourceGovernor> governor;
  std::shared_ptr<RoleLeaseBook> leases;
  bool governor_flag = false;
  bool has_disk_tier = false;

  // The combined device ceiling handed to the device ledger.
  uint64_t combined_ceiling_bytes = 0;

  // Admission's budget handle, its ceiling bound to the device ledger and
  // the shared KV page pool.
  KvByteBudget model_memory_plan() const;
  std::unique_lock<std::mutex> model_memory_plan_lock() const;
  ModelMemoryPlan& plan_locked(const std::unique_lock<std::mutex>& lock) const;
  std::vector<LedgerTierHeadroom> memory_headroom() const;

 private:
  friend tl::expected<EngineMemorySetup, decode::BoxedError> init_engine_memory_governor(EngineMemoryInputs in);
  struct PlanCell {
    std::mutex mutex;
    ModelMemoryPlan plan;
  };
  std::shared_ptr<PlanCell> plan_ = std::make_shared<PlanCell>();
};

tl::expected<EngineMemorySetup, decode::BoxedError> init_engine_memory_governor(EngineMemoryInputs in);

inline constexpr std::string_view kFixedStateContext =
    "failed to resolve the engine memory budget for decoder fixed state";

// The configuration the fixed-state budget reads.
struct FixedStateConfig {
  ResourceLimit gpu_limit;
  ResourceLimit host_limit;
  std::optional<ResourceLimit> disk_spill_limit;
  uint64_t page_size = 0;
  bool kv_quantized = false;
  bool governor_flag = false;
};

// `providers` defaults to the platform's own.
tl::expected<EngineMemorySetup, decode::BoxedError> resolve_fixed_state_budget(
    const FixedStateConfig& config, const std::optional<std::vector<KvLayerConfig>>& kv_layers,
    uint64_t model_weight_bytes, uint64_t weight_bytes_to_charge,
    std::shared_ptr<SharedDeviceMemoryAuthority> shared_authority, std::optional<SelectedDevice> device,
    std::optional<CapacityProviders> providers = std::nullopt);

}  // namespace corvane::engine::governor
