/*
 * Counts bytes claimed in each memory tier against fixed limits and hands the claims out as leases
 * that later return their bytes. Three sets of atomic per-tier counters hold the state: used
 * bytes, mapped allowance and mapped growth. Limit-checked claims take the tier's gate and then
 * swap the counter in, so two of them cannot both pass on the same free room. Giving back used
 * bytes or allowance takes no gate, which is why claims still retry their swap.
 */
#include "ostrel/memory/lease_ledger.h"

#include <fmt/format.h>

#include "ostrel/memory/mapped_growth.h"
#include "support/checked.h"
#include "support/saturating.h"

namespace ostrel::memory {
namespace {

// Makes the authority ids of two ledgers created for the same tier and device index differ.
std::atomic<uint64_t> g_next_serial{1};

// Subtracts without a lock, stopping at 0.
void saturating_sub(std::atomic<uint64_t>& counter, uint64_t bytes) {
  // A failed exchange reloads cur, so the result is recomputed from the newest value. Taking 8
  // from 5 stores 0; a wrapped value would make the tier look full.
  uint64_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, support::saturating_sub(cur, bytes))) {
  }
}

std::string list(const std::array<std::atomic<uint64_t>, kMemoryTierCount>& a) {
  return fmt::format("[{}, {}, {}]", a[0].load(), a[1].load(), a[2].load());
}

}  // namespace

std::shared_ptr<LeaseLedger> LeaseLedger::create(uint32_t device_index, MemoryTier device_tier,
                                                 const TierBytes& limits) {
  const MemoryAuthorityId id{{device_tier, device_index}, g_next_serial.fetch_add(1)};
  // Shared ownership is required here: the reserve calls use shared_from_this to build their
  // leases.
  return std::make_shared<LeaseLedger>(id, limits);
}

std::shared_ptr<LeaseLedger> LeaseLedger::create(const TierBytes& limits) {
  return create(0, MemoryTier::Device, limits);
}

std::string LeaseLedger::debug() const {
  // Each counter is loaded separately, so under concurrent use the text is not one consistent
  // snapshot. The gates are fixed text, not their real state.
  return fmt::format(
      "LeaseLedger {{ authority_id: {}, limits: [{}, {}, {}], used: {}, mapped_allowance_reserved: {}, "
      "mapped_growth_reserved: {}, claim_gates: [Mutex {{ .. }}, Mutex {{ .. }}, Mutex {{ .. }}] }}",
      memory::debug(authority_id_), limits_[0], limits_[1], limits_[2], list(used_), list(mapped_allowance_),
      list(mapped_growth_));
}

void LeaseLedger::release(MemoryTier tier, uint64_t bytes) { saturating_sub(used_[idx(tier)], bytes); }

namespace {
constexpr const char* kNoMappedAuthority =
    "this ledger has no mapped-growth authority; request mapped memory through its governor";
}  // namespace

tl::expected<std::shared_ptr<MappedAllowance>, MemoryRequestError> LeaseLedger::reserve_mapped_allowance(
    MemoryTier tier, uint64_t bytes, MemoryKind, uint64_t) {
  return tl::unexpected(invalid_request(tier, bytes, kNoMappedAuthority));
}

tl::expected<MappedGrowthReservation, MemoryRequestError> LeaseLedger::request_mapped_growth(
    const std::shared_ptr<MappedAllowance>&, uint64_t bytes) {
  // The request names no tier, so the error reports Device.
  return tl::unexpected(invalid_request(MemoryTier::Device, bytes, kNoMappedAuthority));
}

MappedGrowthMetrics LeaseLedger::metrics() const {
  MappedGrowthMetrics m;
  m.total_owned = used_bytes(MemoryTier::Device);
  return m;
}

// Claims bytes if used plus mapped growth stays within the limit; reaching it exactly is allowed.
// With limit 100, used 60 and growth 30, a request for 10 passes and one for 11 fails, reporting
// 10 available.
tl::expected<void, MemoryRequestError> LeaseLedger::try_reserve(MemoryTier tier, uint64_t bytes, MemoryKind role) {
  const size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  uint64_t cur = used_[t].load();
  for (;;) {
    auto next = support::checked_add(cur, bytes);
    if (!next) return tl::unexpected(invalid_request(tier, bytes, "the request overflows the tier's byte counter"));
    // Growth changes take this same gate, so the value read here still holds when the exchange
    // below succeeds.
    const uint64_t growth = mapped_growth_[t].load();
    if (limits_[t] < support::saturating_add(*next, growth)) {
      return tl::unexpected(MemoryRequestError::TierExhausted{
          std::string(memory_tier_name(tier)), bytes, cur, limits_[t],
          support::saturating_sub(limits_[t], support::saturating_add(cur, growth)), role});
    }
    // Only a lock-free release can move the counter meanwhile.
    if (used_[t].compare_exchange_strong(cur, *next)) return {};
  }
}

tl::expected<PoolLease, MemoryRequestError> LeaseLedger::reserve(MemoryTier tier, uint64_t bytes, MemoryKind role,
                                                                 uint64_t owner) {
  if (auto r = try_reserve(tier, bytes, role); !r) return tl::unexpected(std::move(r.error()));
  return PoolLease(shared_from_this(), bytes, owner, role, tier);
}

// Claims without the gate or a limit check, so used bytes may pass the limit; only counter
// overflow fails. A try_reserve running meanwhile sees its exchange fail and checks the limit
// again.
tl::expected<PoolLease, MemoryRequestError> LeaseLedger::reserve_overcommit(MemoryTier tier, uint64_t bytes,
                                                                            MemoryKind role, uint64_t owner) {
  const size_t t = idx(tier);
  uint64_t cur = used_[t].load();
  for (;;) {
    auto next = support::checked_add(cur, bytes);
    if (!next) return tl::unexpected(invalid_request(tier, bytes, "the request overflows the tier's byte counter"));
    if (used_[t].compare_exchange_weak(cur, *next)) break;
  }
  return PoolLease(shared_from_this(), bytes, owner, role, tier);
}

// Gives 0 once the tier is overcommitted. The answer can be stale by the time it is used, so a
// claim must still go through try_reserve.
uint64_t LeaseLedger::available_bytes(MemoryTier tier) const {
  const size_t t = idx(tier);
  return support::saturating_sub(limits_[t], support::saturating_add(used_[t].load(), mapped_growth_[t].load()));
}

uint64_t LeaseLedger::overcommit_bytes(MemoryTier tier) const {
  return support::saturating_sub(used_[idx(tier)].load(), limits_[idx(tier)]);
}

// Allowance is measured against the whole tier limit on its own; used bytes and mapped growth do
// not reduce it.
tl::expected<void, MemoryRequestError> LeaseLedger::reserve_mapped_allowance(MemoryTier tier, uint64_t bytes,
                                                                             MemoryKind role) {
  const size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  uint64_t cur = mapped_allowance_[t].load();
  for (;;) {
    auto next = support::checked_add(cur, bytes);
    if (!next) {
      return tl::unexpected(
          invalid_request(tier, bytes, "the mapped-allowance reservation overflows its byte counter"));
    }
    if (limits_[t] < *next) {
      return tl::unexpected(MemoryRequestError::TierExhausted{
          std::string(memory_tier_name(tier)), bytes, cur, limits_[t], support::saturating_sub(limits_[t], cur), role});
    }
    if (mapped_allowance_[t].compare_exchange_strong(cur, *next)) return {};
  }
}

void LeaseLedger::give_back_mapped_allowance(MemoryTier tier, uint64_t bytes) {
  saturating_sub(mapped_allowance_[idx(tier)], bytes);
}

// Takes what is left, up to at_most, instead of failing: with limit 100 and 70 reserved, asking
// for 50 takes 30. The sum cannot overflow because it never passes the limit.
uint64_t LeaseLedger::take_free_mapped_allowance(MemoryTier tier, uint64_t at_most) {
  const size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  uint64_t cur = mapped_allowance_[t].load();
  for (;;) {
    const uint64_t take = std::min(at_most, support::saturating_sub(limits_[t], cur));
    if (take == 0) return 0;
    if (mapped_allowance_[t].compare_exchange_strong(cur, cur + take)) return take;
  }
}

// Checks only for overflow, not the limit. The added growth shrinks what try_reserve will grant
// afterwards.
tl::expected<void, MemoryRequestError> LeaseLedger::add_mapped_growth(MemoryTier tier, uint64_t bytes) {
  const size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  uint64_t cur = mapped_growth_[t].load();
  for (;;) {
    auto next = support::checked_add(cur, bytes);
    if (!next)
      return tl::unexpected(invalid_request(tier, bytes, "mapped-growth reservation overflows its byte counter"));
    if (mapped_growth_[t].compare_exchange_strong(cur, *next)) return {};
  }
}

void LeaseLedger::remove_mapped_growth(MemoryTier tier, uint64_t bytes) {
  const size_t t = idx(tier);
  // The subtraction is atomic already; the gate keeps growth steady while try_reserve is between
  // its check and its claim.
  std::lock_guard gate(claim_gates_[t]);
  saturating_sub(mapped_growth_[t], bytes);
}

PoolLease& PoolLease::operator=(PoolLease&& o) noexcept {
  // Without this test, a self-move would give back the lease's own bytes and leave it empty.
  if (this != &o) {
    give_back();
    accounting_ = std::move(o.accounting_);
    // Zeroing the source leaves the bytes with one owner, so they are not returned twice.
    bytes_ = std::exchange(o.bytes_, 0);
    owner_ = o.owner_;
    role_ = o.role_;
    tier_ = o.tier_;
  }
  return *this;
}

void PoolLease::give_back() {
  if (bytes_ != 0 && accounting_) accounting_->release(tier_, bytes_);
  // A repeated call finds 0 and releases nothing.
  bytes_ = 0;
}

// Shrinks the lease by at most what it holds and returns the amount really released: 15 asked of a
// 10-byte lease gives 10.
uint64_t PoolLease::release_bytes(uint64_t n) {
  const uint64_t k = std::min(n, bytes_);
  if (k != 0 && accounting_) accounting_->release(tier_, k);
  bytes_ -= k;
  return k;
}

// The sibling is consumed either way: on success its bytes join this lease, on failure they go
// back to its own ledger and this lease is unchanged.
tl::expected<void, MemoryRequestError> PoolLease::absorb_sibling(PoolLease sibling) {
  const bool same = sibling.tier_ == tier_ && sibling.role_ == role_ && sibling.owner_ == owner_ &&
                    sibling.accounting_ == accounting_;
  if (!same) {
    // Saved first, because give_back zeroes the count that the error reports.
    const uint64_t bytes = sibling.bytes_;
    sibling.give_back();
    return tl::unexpected(
        invalid_request(tier_, bytes, "sibling lease belongs to a different owner or accounting authority"));
  }
  auto sum = support::checked_add(bytes_, sibling.bytes_);
  if (!sum) {
    const uint64_t bytes = sibling.bytes_;
    sibling.give_back();
    return tl::unexpected(invalid_request(tier_, bytes, "absorbing the sibling lease would overflow the owner lease"));
  }
  bytes_ = *sum;
  // Cleared without a release: the ledger already counts both leases' bytes, and this lease now
  // answers for the sum.
  sibling.bytes_ = 0;
  return {};
}

tl::expected<PoolLease, MemoryRequestError> TierAccount::try_lease(uint64_t bytes) const {
  if (auto r = accounting_->reserve(tier_, bytes, role_); !r) return tl::unexpected(std::move(r.error()));
  return PoolLease(accounting_, bytes, owner_, role_, tier_);
}

}  // namespace ostrel::memory
