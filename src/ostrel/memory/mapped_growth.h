// Mapped allowances on top of a lease ledger, and growth beyond them: a
// holder that needs more mapped memory than its allowance takes free
// allowance from the ledger first, then moves allowance away from other
// holders (who reclaim what they have mapped beyond their new allowance).
// The growth is final when the allocation that needed it commits, and every
// counter is restored when it does not. Requests of one authority are served
// one at a time, in arrival order.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/memory/lease_ledger.h"
#include "ostrel/memory/memory_request.h"

namespace ostrel::memory {

// One holder's mapped allowance on one tier; gives the whole allowance back
// to the ledger when the last reference goes.
class MappedAllowance {
 public:
  MappedAllowance(std::shared_ptr<LeaseLedger> ledger, uint64_t allowance, uint64_t owner, MemoryKind role,
                  MemoryTier tier)
      : ledger_(std::move(ledger)), allowance_(allowance), owner_(owner), authority_(ledger_->authority_id()),
        role_(role), tier_(tier) {}
  MappedAllowance(const MappedAllowance&) = delete;
  MappedAllowance& operator=(const MappedAllowance&) = delete;
  ~MappedAllowance();

  uint64_t allowance() const;
  uint64_t mapped() const;
  uint64_t growth_reserved() const;
  uint64_t owner() const { return owner_; }
  const MemoryAuthorityId& authority_id() const { return authority_; }
  MemoryKind role() const { return role_; }
  MemoryTier tier() const { return tier_; }

  // The holder steps of the growth protocol; each refuses without changing
  // anything.
  tl::expected<void, MemoryRequestError> reserve_growth(uint64_t n);
  void release_growth(uint64_t n);
  tl::expected<void, MemoryRequestError> grow_allowance(uint64_t n);
  tl::expected<void, MemoryRequestError> shrink_allowance(uint64_t n);
  tl::expected<void, MemoryRequestError> commit_growth(uint64_t n);
  // allowance - (mapped + growth_reserved), at least 0.
  uint64_t free_allowance() const;

 private:
  std::shared_ptr<LeaseLedger> ledger_;
  mutable std::mutex mu_;
  uint64_t allowance_;
  uint64_t mapped_ = 0;
  uint64_t growth_reserved_ = 0;
  uint64_t owner_;
  MemoryAuthorityId authority_;
  MemoryKind role_;
  MemoryTier tier_;
};

// An object that maps memory under an allowance and can give some back.
class MappedReclaim {
 public:
  virtual ~MappedReclaim() = default;
  virtual std::shared_ptr<MappedAllowance> holder() const = 0;
  // Lower values are asked first.
  virtual uint32_t priority() const = 0;
  virtual uint64_t mapped_bytes() const = 0;
  // Releases up to `target` bytes and answers how many it released.
  virtual tl::expected<uint64_t, MemoryRequestError> reclaim(uint64_t target) = 0;
};

struct MappedGrowthMetrics {
  uint64_t attempts = 0;
  uint64_t bytes_transferred = 0;
  uint64_t failures = 0;
  uint64_t rollbacks = 0;
  uint64_t live_holders = 0;
  uint64_t mapped_bytes = 0;
  uint64_t total_allowance_bytes = 0;
  uint64_t weight_mapped = 0;
  uint64_t kv_mapped = 0;
  uint64_t workspace_mapped = 0;
  uint64_t total_owned = 0;
  bool operator==(const MappedGrowthMetrics&) const = default;
  std::string debug() const;
};

// First come, first served: one holder at a time, waiters in ticket order.
class GrowthGate {
 public:
  // Waits for the gate. A thread that already holds it is refused at once:
  // it would wait behind itself forever.
  bool acquire();
  void open();
  // Requests waiting behind the holder (for tests and diagnostics).
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> queue_;
  bool busy_ = false;
  std::optional<std::thread::id> holder_;
  std::atomic<uint64_t> next_ticket_{0};
};

struct MappedGrowthAuthority {
  explicit MappedGrowthAuthority(std::shared_ptr<LeaseLedger> l) : ledger(std::move(l)) {}

  std::shared_ptr<LeaseLedger> ledger;
  GrowthGate gate;
  std::atomic<uint64_t> next_registration{0};
  std::mutex registry_mu;
  std::map<uint64_t, std::weak_ptr<MappedReclaim>> registry;
  std::mutex holders_mu;
  std::vector<std::weak_ptr<MappedAllowance>> holders;
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> bytes_transferred{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> rollbacks{0};

  MappedGrowthMetrics metrics();
  std::string debug();
};

struct ReclaimRegistration {
  std::weak_ptr<MappedGrowthAuthority> authority;
  uint64_t number = 0;
};

// One granted growth, live until committed or dropped (dropping a live one
// rolls it back). It holds its authority's growth gate all that time.
class MappedGrowthReservation {
 public:
  MappedGrowthReservation(MappedGrowthReservation&& o) noexcept;
  MappedGrowthReservation& operator=(MappedGrowthReservation&&) = delete;
  MappedGrowthReservation(const MappedGrowthReservation&) = delete;
  ~MappedGrowthReservation();

  // Makes `n` bytes of the grant final and gives the unused rest back,
  // victims first (last taken first), then the borrowed allowance. Consumes
  // the reservation: on a refusal it is rolled back.
  tl::expected<void, MemoryRequestError> commit(uint64_t n) &&;

  uint64_t grant() const { return grant_; }
  uint64_t borrowed() const { return borrowed_; }
  uint64_t transferred() const { return transferred_; }
  const std::vector<std::pair<std::shared_ptr<MappedAllowance>, uint64_t>>& victims() const { return victims_; }

 private:
  friend class LedgerGovernor;
  MappedGrowthReservation(std::shared_ptr<MappedGrowthAuthority> authority,
                          std::shared_ptr<MappedAllowance> requester, uint64_t grant);
  void roll_back();
  void release_ledger_part();

  std::vector<std::pair<std::shared_ptr<MappedAllowance>, uint64_t>> victims_;
  uint64_t ledger_part_ = 0;
  std::shared_ptr<MappedGrowthAuthority> authority_;
  std::shared_ptr<MappedAllowance> requester_;
  uint64_t grant_ = 0;
  uint64_t borrowed_ = 0;
  uint64_t transferred_ = 0;
  bool gate_held_ = false;
  bool live_ = false;
};

class LedgerGovernor {
 public:
  explicit LedgerGovernor(std::shared_ptr<LeaseLedger> ledger);

  const std::shared_ptr<LeaseLedger>& ledger() const { return ledger_; }
  const std::shared_ptr<MappedGrowthAuthority>& mapped_growth() const { return mapped_growth_; }

  tl::expected<PoolLease, MemoryRequestError> reserve(MemoryTier tier, uint64_t bytes, MemoryKind role,
                                                      uint64_t owner) const {
    return ledger_->reserve(tier, bytes, role, owner);
  }
  tl::expected<PoolLease, MemoryRequestError> reserve_overcommit(MemoryTier tier, uint64_t bytes, MemoryKind role,
                                                                 uint64_t owner) const {
    return ledger_->reserve_overcommit(tier, bytes, role, owner);
  }
  uint64_t used_bytes(MemoryTier tier) const { return ledger_->used_bytes(tier); }
  uint64_t available_bytes(MemoryTier tier) const { return ledger_->available_bytes(tier); }
  uint64_t overcommit_bytes(MemoryTier tier) const { return ledger_->overcommit_bytes(tier); }
  MemoryAuthorityId authority_id() const { return ledger_->authority_id(); }

  tl::expected<std::shared_ptr<MappedAllowance>, MemoryRequestError> reserve_mapped_allowance(MemoryTier tier,
                                                                                                uint64_t bytes,
                                                                                                MemoryKind role,
                                                                                                uint64_t owner) const;
  tl::expected<ReclaimRegistration, MemoryRequestError> register_reclaimable(
      const std::shared_ptr<MappedReclaim>& object) const;
  tl::expected<MappedGrowthReservation, MemoryRequestError> request_mapped_growth(
      const std::shared_ptr<MappedAllowance>& requester, uint64_t bytes) const;
  MappedGrowthMetrics metrics() const { return mapped_growth_->metrics(); }
  // The device reclaim: asks the registered reclaimable holders, lowest
  // priority first (registration order among equals), to give back mapped
  // memory until `target` bytes are given back or none is left to ask.
  // Allowances are left as they are. Answers the bytes given back.
  tl::expected<uint64_t, MemoryRequestError> reclaim(uint64_t target) const;

 private:
  std::shared_ptr<LeaseLedger> ledger_;
  std::shared_ptr<MappedGrowthAuthority> mapped_growth_;
};

}  // namespace ostrel::memory
