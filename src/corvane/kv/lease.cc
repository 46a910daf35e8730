/*
 * Counts the bytes reserved on each memory tier and lets lease objects give them back on
 * destruction. A PoolLease reserves on its accounting first and holds the bytes only if that
 * succeeds; moves then hand them over, absorb_sibling merges them and give_back releases them
 * once. LeaseLedger keeps a used and a mapped count for each tier, changed under that tier's lock
 * and read without it, and admits a reservation only while both together stay within the limit.
 */
#include "corvane/kv/lease.h"

#include <fmt/format.h>

#include <utility>

#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace corvane::kv {

std::string_view memory_kind_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::KvCache:
      return "KvCache";
    case MemoryKind::Workspace:
      return "Workspace";
    case MemoryKind::Weights:
      return "Weights";
    case MemoryKind::Activation:
      return "Activation";
  }
  return "?";
}

namespace {
std::string_view tier_name(uint8_t tier) {
  switch (tier) {
    case 0:
      return "host";
    case 1:
      return "device";
    case 2:
      return "disk";
    default:
      return "unknown";
  }
}

// Tiers index the fixed-size ledger arrays, so this runs before they are touched: 0 to 2 pass, 3
// and up fail the invariant.
void check_tier(uint8_t tier) { support::check_invariant(tier < kTierCount, "memory tier out of range"); }
}  // namespace

MemoryRequestError MemoryRequestError::tier_exhausted(uint8_t tier, uint64_t requested, uint64_t used,
                                                      uint64_t limit) {
  MemoryRequestError e;
  e.kind = Kind::TierExhausted;
  e.tier = tier;
  e.requested = requested;
  e.used = used;
  e.limit = limit;
  return e;
}

MemoryRequestError MemoryRequestError::invalid_request(std::string reason) {
  MemoryRequestError e;
  e.kind = Kind::InvalidRequest;
  e.reason = std::move(reason);
  return e;
}

// The used and limit fields stay 0 here. The defaulted operator== compares every field, so two of
// these errors are equal when tier and requested match.
MemoryRequestError MemoryRequestError::capacity_unavailable(uint8_t tier, uint64_t requested) {
  MemoryRequestError e;
  e.kind = Kind::CapacityUnavailable;
  e.tier = tier;
  e.requested = requested;
  return e;
}

std::string MemoryRequestError::message() const {
  switch (kind) {
    case Kind::TierExhausted:
      return fmt::format(
          "cannot reserve {} bytes on the {} tier: {} of {} bytes are already in use; free memory or raise the "
          "tier's limit",
          requested, tier_name(tier), used, limit);
    case Kind::InvalidRequest:
      return fmt::format("invalid memory request: {}", reason);
    case Kind::CapacityUnavailable:
      return fmt::format("no capacity for {} bytes on the {} tier", requested, tier_name(tier));
  }
  return "?";
}

std::string MemoryRequestError::debug() const {
  switch (kind) {
    case Kind::TierExhausted:
      return fmt::format("TierExhausted {{ tier: {}, requested: {}, used: {}, limit: {} }}", tier, requested, used,
                         limit);
    case Kind::InvalidRequest:
      return fmt::format("InvalidRequest {{ reason: {} }}", support::debug_str(reason));
    case Kind::CapacityUnavailable:
      return fmt::format("CapacityUnavailable {{ tier: {}, requested: {} }}", tier, requested);
  }
  return "?";
}

// Zeroing the source's bytes and emptying its accounting pointer leaves it nothing to give back,
// so one reservation is released once. Tag, kind and tier are merely copied.
PoolLease::PoolLease(PoolLease&& other) noexcept
    : accounting_(std::move(other.accounting_)),
      bytes_(std::exchange(other.bytes_, 0)),
      tag_(other.tag_),
      kind_(other.kind_),
      tier_(other.tier_) {}

PoolLease& PoolLease::operator=(PoolLease&& other) noexcept {
  // Without this test a self-move would release the lease's own bytes and leave it empty.
  if (this != &other) {
    give_back();
    accounting_ = std::move(other.accounting_);
    bytes_ = std::exchange(other.bytes_, 0);
    tag_ = other.tag_;
    kind_ = other.kind_;
    tier_ = other.tier_;
  }
  return *this;
}

PoolLease::~PoolLease() { give_back(); }

void PoolLease::give_back() {
  // A lease of zero bytes skips the call. The accounting is dropped only after the release that
  // needs it, and clearing both fields makes a second give_back do nothing.
  if (accounting_ && bytes_ > 0) accounting_->release(tier_, bytes_);
  bytes_ = 0;
  accounting_.reset();
}

tl::expected<PoolLease, MemoryRequestError> PoolLease::reserve(std::shared_ptr<LeaseAccounting> accounting,
                                                               uint8_t tier, uint64_t bytes, MemoryKind kind,
                                                               uint64_t tag) {
  support::check_invariant(accounting != nullptr, "lease without an accounting");
  if (auto r = accounting->reserve(tier, bytes, kind, tag); !r) return tl::unexpected(r.error());
  PoolLease lease;
  lease.accounting_ = std::move(accounting);
  lease.bytes_ = bytes;
  lease.tag_ = tag;
  lease.kind_ = kind;
  lease.tier_ = tier;
  return lease;
}

tl::expected<PoolLease, MemoryRequestError> PoolLease::try_lease(uint64_t bytes) const {
  if (!accounting_) return tl::unexpected(MemoryRequestError::invalid_request("the owning lease was released"));
  return reserve(accounting_, tier_, bytes, kind_, tag_);
}

// The sibling comes by value, so on either refusal its destructor gives its bytes back, and this
// lease stays as it was.
tl::expected<void, MemoryRequestError> PoolLease::absorb_sibling(PoolLease sibling) {
  bool same = accounting_ && sibling.accounting_ &&
              accounting_->authority_id() == sibling.accounting_->authority_id() &&
              tier_ == sibling.tier_ && kind_ == sibling.kind_ && tag_ == sibling.tag_;
  if (!same) {
    return tl::unexpected(
        MemoryRequestError::invalid_request("sibling lease belongs to a different owner or accounting authority"));
  }
  auto sum = support::checked_add(bytes_, sibling.bytes_);
  if (!sum) {
    return tl::unexpected(
        MemoryRequestError::invalid_request("absorbing the sibling lease would overflow the owner lease"));
  }
  bytes_ = *sum;
  // The ledger's used count already includes both parts and is not touched. Zeroing the sibling
  // keeps its destructor from releasing bytes this lease now owns.
  sibling.bytes_ = 0;
  return {};
}

LeaseLedger::LeaseLedger(AuthorityId id, std::array<uint64_t, kTierCount> limits) : id_(id), limits_(limits) {}

tl::expected<void, MemoryRequestError> LeaseLedger::reserve(uint8_t tier, uint64_t bytes, MemoryKind, uint64_t) {
  check_tier(tier);
  // The lock makes the read, the check and the store one step. Otherwise two callers could each
  // see 900 used of 1000 and both be granted 100, while the count rises only to 1000.
  std::lock_guard lock(tier_locks_[tier]);
  uint64_t used = used_[tier].load(std::memory_order_acquire);
  auto next = support::checked_add(used, bytes);
  if (!next) return tl::unexpected(MemoryRequestError::invalid_request("the request overflows the tier's byte counter"));
  uint64_t mapped = mapped_[tier].load(std::memory_order_acquire);
  auto committed = support::checked_add(*next, mapped);
  // Mapped bytes take up room too: with a limit of 1000, 600 used and 300 mapped, a request for
  // 100 fits exactly and 101 is refused.
  if (!committed || *committed > limits_[tier]) {
    return tl::unexpected(MemoryRequestError::tier_exhausted(tier, bytes, used, limits_[tier]));
  }
  used_[tier].store(*next, std::memory_order_release);
  return {};
}

// Checks the sum for overflow but not against the limit. A large allowance therefore succeeds and
// shows up later as refused reservations and zero available bytes.
tl::expected<void, MemoryRequestError> LeaseLedger::reserve_mapped_allowance(uint8_t tier, uint64_t bytes) {
  check_tier(tier);
  std::lock_guard lock(tier_locks_[tier]);
  auto next = support::checked_add(mapped_[tier].load(std::memory_order_acquire), bytes);
  if (!next) {
    return tl::unexpected(
        MemoryRequestError::invalid_request("the mapped-allowance reservation overflows its byte counter"));
  }
  mapped_[tier].store(*next, std::memory_order_release);
  return {};
}

tl::expected<void, MemoryRequestError> LeaseLedger::request_mapped_growth(uint8_t tier, uint64_t bytes) {
  // The tier lock is taken and released inside this call, before metrics_lock_, so the two are
  // never held together.
  auto r = reserve_mapped_allowance(tier, bytes);
  std::lock_guard lock(metrics_lock_);
  metrics_.requests += 1;
  if (r) {
    metrics_.granted_bytes += bytes;
  } else {
    metrics_.refusals += 1;
  }
  return r;
}

MappedGrowthMetrics LeaseLedger::metrics_snapshot() const {
  std::lock_guard lock(metrics_lock_);
  return metrics_;
}

uint64_t LeaseLedger::available_bytes(uint8_t tier) const {
  check_tier(tier);
  // These are two separate reads without the lock, so a reservation may land in between; the
  // result is a hint and reserve decides.
  uint64_t used = used_[tier].load(std::memory_order_acquire);
  uint64_t mapped = mapped_[tier].load(std::memory_order_acquire);
  auto sum = support::checked_add(used, mapped);
  if (!sum || *sum >= limits_[tier]) return 0;
  return limits_[tier] - *sum;
}

uint64_t LeaseLedger::overcommit_bytes(uint8_t tier) const {
  check_tier(tier);
  uint64_t used = used_[tier].load(std::memory_order_acquire);
  return used > limits_[tier] ? used - limits_[tier] : 0;
}

uint64_t LeaseLedger::used_bytes(uint8_t tier) const {
  check_tier(tier);
  return used_[tier].load(std::memory_order_acquire);
}

void LeaseLedger::release(uint8_t tier, uint64_t bytes) {
  check_tier(tier);
  std::lock_guard lock(tier_locks_[tier]);
  uint64_t used = used_[tier].load(std::memory_order_acquire);
  // A lease never gives back more than it took; saturate rather than wrap if
  // an accounting bug ever says otherwise.
  used_[tier].store(used >= bytes ? used - bytes : 0, std::memory_order_release);
}

uint64_t LeaseLedger::limit(uint8_t tier) const {
  check_tier(tier);
  return limits_[tier];
}

uint64_t LeaseLedger::mapped_reserved(uint8_t tier) const {
  check_tier(tier);
  return mapped_[tier].load(std::memory_order_acquire);
}

KvLedgerAdapter::KvLedgerAdapter(std::optional<std::string> label, LedgerGovernor first, LedgerGovernor second)
    : label_(std::move(label)), first_(std::move(first)), second_(std::move(second)) {
  // Checks the members because the parameters have been moved from by now. Both pointers must be
  // set, as the forwarding methods dereference them without a test.
  support::check_invariant(first_.ledger && second_.ledger, "ledger adapter needs two governors");
}

}  // namespace corvane::kv
