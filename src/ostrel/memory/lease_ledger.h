// Byte accounting of one memory authority: per tier a limit, the bytes
// leased, the bytes promised as mapped allowance and the mapped growth in
// flight. Leases give their bytes back when dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "ostrel/memory/memory_request.h"

namespace ostrel::memory {

using TierBytes = std::array<uint64_t, kMemoryTierCount>;

class MappedAllowance;
class MappedGrowthReservation;
struct MappedGrowthMetrics;

// How a lease reaches its ledger without knowing its type, and everything
// else a memory pool asks of its ledger: the byte queries, the reservation
// speculative decoding takes, and the mapped memory of the ledger's
// mapped-growth authority (allowance, growth, reclaim, metrics).
class LeaseAccounting {
 public:
  virtual ~LeaseAccounting() = default;
  virtual std::string debug() const = 0;
  virtual MemoryAuthorityId authority_id() const = 0;
  virtual tl::expected<void, MemoryRequestError> reserve(MemoryTier tier, uint64_t bytes, MemoryKind role) = 0;
  virtual void release(MemoryTier tier, uint64_t bytes) = 0;
  // Speculative decoding's reservation: the checks of `reserve`, kept apart
  // so that a ledger can tell the bytes of speculation from the others.
  virtual tl::expected<void, MemoryRequestError> reserve_for_speculation(MemoryTier tier, uint64_t bytes,
                                                                          MemoryKind role) = 0;
  virtual uint64_t used_bytes(MemoryTier tier) const = 0;
  virtual uint64_t available_bytes(MemoryTier tier) const = 0;
  virtual uint64_t overcommit_bytes(MemoryTier tier) const = 0;
  virtual tl::expected<std::shared_ptr<MappedAllowance>, MemoryRequestError> reserve_mapped_allowance(
      MemoryTier tier, uint64_t bytes, MemoryKind role, uint64_t owner) = 0;
  virtual tl::expected<MappedGrowthReservation, MemoryRequestError> request_mapped_growth(
      const std::shared_ptr<MappedAllowance>& requester, uint64_t bytes) = 0;
  // Asks the reclaimable mapped holders of the Device tier to give back up
  // to `target` bytes; answers the bytes given back.
  virtual tl::expected<uint64_t, MemoryRequestError> reclaim(uint64_t target) = 0;
  virtual MappedGrowthMetrics metrics() const = 0;
};

class PoolLease;

class LeaseLedger final : public LeaseAccounting, public std::enable_shared_from_this<LeaseLedger> {
 public:
  // Each ledger takes the next serial of the process; the second form is
  // device index 0 on the Device tier.
  static std::shared_ptr<LeaseLedger> create(uint32_t device_index, MemoryTier device_tier, const TierBytes& limits);
  static std::shared_ptr<LeaseLedger> create(const TierBytes& limits);

  std::string debug() const override;
  MemoryAuthorityId authority_id() const override { return authority_id_; }
  tl::expected<void, MemoryRequestError> reserve(MemoryTier tier, uint64_t bytes, MemoryKind role) override {
    return try_reserve(tier, bytes, role);
  }
  // Lock-free; saturates at 0.
  void release(MemoryTier tier, uint64_t bytes) override;
  tl::expected<void, MemoryRequestError> reserve_for_speculation(MemoryTier tier, uint64_t bytes,
                                                                  MemoryKind role) override {
    return try_reserve(tier, bytes, role);
  }
  // A bare ledger has no mapped-growth authority: its mapped memory is
  // served by a `LedgerGovernor` over it. These refuse, reclaim nothing and
  // report only the Device tier's leased bytes.
  tl::expected<std::shared_ptr<MappedAllowance>, MemoryRequestError> reserve_mapped_allowance(
      MemoryTier tier, uint64_t bytes, MemoryKind role, uint64_t owner) override;
  tl::expected<MappedGrowthReservation, MemoryRequestError> request_mapped_growth(
      const std::shared_ptr<MappedAllowance>& requester, uint64_t bytes) override;
  tl::expected<uint64_t, MemoryRequestError> reclaim(uint64_t) override { return uint64_t{0}; }
  MappedGrowthMetrics metrics() const override;

  tl::expected<void, MemoryRequestError> try_reserve(MemoryTier tier, uint64_t bytes, MemoryKind role);
  tl::expected<PoolLease, MemoryRequestError> reserve(MemoryTier tier, uint64_t bytes, MemoryKind role,
                                                      uint64_t owner);
  // Ignores the limit and the growth in flight: only the counter's overflow
  // is refused.
  tl::expected<PoolLease, MemoryRequestError> reserve_overcommit(MemoryTier tier, uint64_t bytes, MemoryKind role,
                                                                 uint64_t owner);

  uint64_t limit(MemoryTier tier) const { return limits_[idx(tier)]; }
  uint64_t used_bytes(MemoryTier tier) const override { return used_[idx(tier)].load(); }
  // Room for an ordinary lease: limit - (used + growth in flight), at least 0.
  uint64_t available_bytes(MemoryTier tier) const override;
  uint64_t overcommit_bytes(MemoryTier tier) const override;
  uint64_t mapped_allowance_reserved(MemoryTier tier) const { return mapped_allowance_[idx(tier)].load(); }
  uint64_t mapped_growth_reserved(MemoryTier tier) const { return mapped_growth_[idx(tier)].load(); }

  // The mapped counters, for the mapped-growth authority built on this
  // ledger. Allowance is checked against the limit on its own; growth in
  // flight is checked only for overflow. Give-backs saturate at 0.
  tl::expected<void, MemoryRequestError> reserve_mapped_allowance(MemoryTier tier, uint64_t bytes, MemoryKind role);
  void give_back_mapped_allowance(MemoryTier tier, uint64_t bytes);
  // Takes up to `at_most` of the tier's free mapped allowance (limit minus
  // what is promised) and answers how much it took.
  uint64_t take_free_mapped_allowance(MemoryTier tier, uint64_t at_most);
  tl::expected<void, MemoryRequestError> add_mapped_growth(MemoryTier tier, uint64_t bytes);
  void remove_mapped_growth(MemoryTier tier, uint64_t bytes);

  LeaseLedger(MemoryAuthorityId id, const TierBytes& limits) : authority_id_(id), limits_(limits) {}

 private:
  static size_t idx(MemoryTier tier) { return static_cast<size_t>(tier); }

  MemoryAuthorityId authority_id_;
  TierBytes limits_;
  std::array<std::atomic<uint64_t>, kMemoryTierCount> used_{};
  std::array<std::atomic<uint64_t>, kMemoryTierCount> mapped_allowance_{};
  std::array<std::atomic<uint64_t>, kMemoryTierCount> mapped_growth_{};
  // Reservations of one tier run one at a time; releases need no lock.
  mutable std::array<std::mutex, kMemoryTierCount> claim_gates_;
};

// Bytes held on one tier of one authority; given back on drop.
class PoolLease {
 public:
  PoolLease(std::shared_ptr<LeaseAccounting> accounting, uint64_t bytes, uint64_t owner, MemoryKind role,
            MemoryTier tier)
      : accounting_(std::move(accounting)), bytes_(bytes), owner_(owner), role_(role), tier_(tier) {}
  PoolLease(PoolLease&& o) noexcept
      : accounting_(std::move(o.accounting_)), bytes_(std::exchange(o.bytes_, 0)), owner_(o.owner_),
        role_(o.role_), tier_(o.tier_) {}
  PoolLease& operator=(PoolLease&& o) noexcept;
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease() { give_back(); }

  uint64_t bytes() const { return bytes_; }
  uint64_t owner() const { return owner_; }
  MemoryKind role() const { return role_; }
  MemoryTier tier() const { return tier_; }
  const std::shared_ptr<LeaseAccounting>& accounting() const { return accounting_; }

  // Gives back min(n, held) and returns it.
  uint64_t release_bytes(uint64_t n);
  // Takes the sibling's bytes when it has the same tier, role, owner and
  // accounting. The sibling is consumed either way: on refusal its bytes go
  // back to its own accounting.
  tl::expected<void, MemoryRequestError> absorb_sibling(PoolLease sibling);

 private:
  void give_back();

  std::shared_ptr<LeaseAccounting> accounting_;
  uint64_t bytes_;
  uint64_t owner_;
  MemoryKind role_;
  MemoryTier tier_;
};

// The right to lease on one tier of one authority.
class TierAccount {
 public:
  TierAccount(std::shared_ptr<LeaseAccounting> accounting, uint64_t owner, MemoryKind role, MemoryTier tier)
      : accounting_(std::move(accounting)), owner_(owner), role_(role), tier_(tier) {}

  tl::expected<PoolLease, MemoryRequestError> try_lease(uint64_t bytes) const;

  uint64_t owner() const { return owner_; }
  MemoryKind role() const { return role_; }
  MemoryTier tier() const { return tier_; }

 private:
  std::shared_ptr<LeaseAccounting> accounting_;
  uint64_t owner_;
  MemoryKind role_;
  MemoryTier tier_;
};

}  // namespace ostrel::memory
