// The memory accounting that the KV page pool leases its bytes from: a
// ledger of per-tier limits and used counts, leases that give their bytes
// back when dropped, and the adapter the engine hands the page table. The
// engine's full memory governor lives above this layer; this is the part of
// it that the KV cache relies on.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::kv {

// Tier 0 is the device, 1 the host, 2 the disk: the engine governor's
// ledger tiers.
inline constexpr uint8_t kTierDevice = 0;
inline constexpr uint8_t kTierHost = 1;
inline constexpr uint8_t kTierDisk = 2;
inline constexpr uint8_t kTierCount = 3;

enum class MemoryKind : uint8_t { KvCache, Workspace, Weights, Activation };
std::string_view memory_kind_name(MemoryKind kind);

class MemoryRequestError {
 public:
  enum class Kind : uint8_t { TierExhausted, InvalidRequest, CapacityUnavailable };

  static MemoryRequestError tier_exhausted(uint8_t tier, uint64_t requested, uint64_t used, uint64_t limit);
  static MemoryRequestError invalid_request(std::string reason);
  static MemoryRequestError capacity_unavailable(uint8_t tier, uint64_t requested);

  std::string message() const;
  std::string debug() const;
  bool operator==(const MemoryRequestError&) const = default;

  Kind kind = Kind::InvalidRequest;
  uint8_t tier = 0;
  uint64_t requested = 0;
  uint64_t used = 0;
  uint64_t limit = 0;
  std::string reason;
};

// Two words that identify one accounting authority.
struct AuthorityId {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const AuthorityId&) const = default;
};

struct MappedGrowthMetrics {
  uint64_t requests = 0;
  uint64_t granted_bytes = 0;
  uint64_t refusals = 0;
  bool operator==(const MappedGrowthMetrics&) const = default;
};

// What the page table needs of a memory authority. Every byte reserved here
// is given back through `release` by the lease that holds it.
class LeaseAccounting {
 public:
  virtual ~LeaseAccounting() = default;
  virtual AuthorityId authority_id() const = 0;
  virtual tl::expected<void, MemoryRequestError> reserve(uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                         uint64_t tag) = 0;
  virtual tl::expected<void, MemoryRequestError> reserve_mapped_allowance(uint8_t tier, uint64_t bytes) = 0;
  // Asks the authority to free device bytes held elsewhere; returns the bytes freed.
  virtual uint64_t reclaim(uint64_t bytes) = 0;
  virtual tl::expected<void, MemoryRequestError> request_mapped_growth(uint8_t tier, uint64_t bytes) = 0;
  virtual MappedGrowthMetrics metrics_snapshot() const = 0;
  virtual tl::expected<void, MemoryRequestError> reserve_for_speculation(uint8_t tier, uint64_t bytes,
                                                                         MemoryKind kind, uint64_t tag) = 0;
  virtual uint64_t available_bytes(uint8_t tier) const = 0;
  virtual uint64_t overcommit_bytes(uint8_t tier) const = 0;
  virtual uint64_t used_bytes(uint8_t tier) const = 0;
  virtual void release(uint8_t tier, uint64_t bytes) = 0;
};

// Bytes leased on one tier of an accounting; dropping it gives them back.
class PoolLease {
 public:
  PoolLease() = default;
  PoolLease(PoolLease&& other) noexcept;
  PoolLease& operator=(PoolLease&& other) noexcept;
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease();

  // Reserves bytes on the accounting and returns them as a lease.
  static tl::expected<PoolLease, MemoryRequestError> reserve(std::shared_ptr<LeaseAccounting> accounting,
                                                             uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                             uint64_t tag);

  // A further lease with this lease's accounting, tier, kind and tag.
  tl::expected<PoolLease, MemoryRequestError> try_lease(uint64_t bytes) const;

  // Takes over a sibling's bytes. A sibling of another owner is refused and
  // its bytes are given back.
  tl::expected<void, MemoryRequestError> absorb_sibling(PoolLease sibling);

  uint64_t bytes() const { return bytes_; }
  uint8_t tier() const { return tier_; }
  MemoryKind kind() const { return kind_; }
  uint64_t tag() const { return tag_; }
  bool live() const { return accounting_ != nullptr; }

 private:
  void give_back();

  std::shared_ptr<LeaseAccounting> accounting_;
  uint64_t bytes_ = 0;
  uint64_t tag_ = 0;
  MemoryKind kind_ = MemoryKind::KvCache;
  uint8_t tier_ = 0;
};

// Per-tier limits and used counts under one authority identity.
class LeaseLedger final : public LeaseAccounting {
 public:
  LeaseLedger(AuthorityId id, std::array<uint64_t, kTierCount> limits);

  AuthorityId authority_id() const override { return id_; }
  tl::expected<void, MemoryRequestError> reserve(uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                 uint64_t tag) override;
  tl::expected<void, MemoryRequestError> reserve_mapped_allowance(uint8_t tier, uint64_t bytes) override;
  uint64_t reclaim(uint64_t) override { return 0; }
  tl::expected<void, MemoryRequestError> request_mapped_growth(uint8_t tier, uint64_t bytes) override;
  MappedGrowthMetrics metrics_snapshot() const override;
  tl::expected<void, MemoryRequestError> reserve_for_speculation(uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                                 uint64_t tag) override {
    return reserve(tier, bytes, kind, tag);
  }
  uint64_t available_bytes(uint8_t tier) const override;
  uint64_t overcommit_bytes(uint8_t tier) const override;
  uint64_t used_bytes(uint8_t tier) const override;
  void release(uint8_t tier, uint64_t bytes) override;

  uint64_t limit(uint8_t tier) const;
  uint64_t mapped_reserved(uint8_t tier) const;

 private:
  AuthorityId id_;
  std::array<uint64_t, kTierCount> limits_;
  std::array<std::atomic<uint64_t>, kTierCount> used_{};
  std::array<std::atomic<uint64_t>, kTierCount> mapped_{};
  std::array<std::mutex, kTierCount> tier_locks_;
  mutable std::mutex metrics_lock_;
  MappedGrowthMetrics metrics_;
};

// A governor handle: the ledger it accounts on.
struct LedgerGovernor {
  std::shared_ptr<LeaseAccounting> ledger;
};

// The engine's accounting for the KV pools: the device tier goes to the
// first governor (the device authority's), every other tier to the second;
// everything else to the first.
class KvLedgerAdapter final : public LeaseAccounting {
 public:
  KvLedgerAdapter(std::optional<std::string> label, LedgerGovernor first, LedgerGovernor second);

  AuthorityId authority_id() const override { return first_.ledger->authority_id(); }
  tl::expected<void, MemoryRequestError> reserve(uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                 uint64_t tag) override {
    return by_tier(tier).reserve(tier, bytes, kind, tag);
  }
  tl::expected<void, MemoryRequestError> reserve_mapped_allowance(uint8_t tier, uint64_t bytes) override {
    return by_tier(tier).reserve_mapped_allowance(tier, bytes);
  }
  uint64_t reclaim(uint64_t bytes) override { return first_.ledger->reclaim(bytes); }
  tl::expected<void, MemoryRequestError> request_mapped_growth(uint8_t tier, uint64_t bytes) override {
    return first_.ledger->request_mapped_growth(tier, bytes);
  }
  MappedGrowthMetrics metrics_snapshot() const override { return first_.ledger->metrics_snapshot(); }
  tl::expected<void, MemoryRequestError> reserve_for_speculation(uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                                 uint64_t tag) override {
    return by_tier(tier).reserve_for_speculation(tier, bytes, kind, tag);
  }
  uint64_t available_bytes(uint8_t tier) const override { return by_tier(tier).available_bytes(tier); }
  uint64_t overcommit_bytes(uint8_t tier) const override { return by_tier(tier).overcommit_bytes(tier); }
  uint64_t used_bytes(uint8_t tier) const override { return by_tier(tier).used_bytes(tier); }
  void release(uint8_t tier, uint64_t bytes) override { by_tier(tier).release(tier, bytes); }

  const std::optional<std::string>& label() const { return label_; }

 private:
  LeaseAccounting& by_tier(uint8_t tier) const { return tier == kTierDevice ? *first_.ledger : *second_.ledger; }

  std::optional<std::string> label_;
  LedgerGovernor first_;
  LedgerGovernor second_;
};

}  // namespace corvane::kv
