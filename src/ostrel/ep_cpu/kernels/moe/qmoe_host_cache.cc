/*
 * Serves dequantised experts from a map guarded by one mutex and keeps process-wide totals of
 * budget and owned bytes in two atomics. An access resolves its budget, advances a logical clock,
 * trims the map to the budget and reports the result, and only then looks the key up. A hit shares
 * the resident matrices. A miss is counted in the admission history and ends either as a copy
 * owned by the caller alone or as a new entry whose bytes are reserved before it is dequantised.
 * Ages and windows are measured in accesses, not in time.
 */
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "support/checked.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

tl::unexpected<ep::EpError> qmoe_kernel_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("QMoE: {}", msg));
}

namespace {

// Adds `delta` to `total` (or subtracts it), never wrapping.
bool apply_delta(std::atomic<uint64_t>& total, uint64_t delta, bool add) {
  // A failed exchange reloads `cur`, so the bound is checked again on the value the next attempt
  // will replace. Relaxed order is enough because the total guards no other data.
  uint64_t cur = total.load(std::memory_order_relaxed);
  for (;;) {
    if (add ? cur > UINT64_MAX - delta : cur < delta) return false;
    if (total.compare_exchange_weak(cur, add ? cur + delta : cur - delta, std::memory_order_relaxed)) return true;
  }
}

struct BudgetTotals {
  std::atomic<uint64_t> budget{0}, owned{0};
};

// The function-local static is built on first use and shared by every cache in the process.
BudgetTotals& totals() {
  static BudgetTotals t;
  return t;
}

// Expiry, window and protection are distances in clock ticks, one tick per access; the cap is a
// number of history records.
constexpr uint64_t kHistoryExpiry = 16384;
constexpr uint64_t kHistoryCap = 4096;
constexpr uint64_t kAdmissionWindow = 64;
constexpr uint64_t kProtection = 8;

}  // namespace

ep::EpResult<uint64_t> qmoe_host_budget_from(const char* raw) {
  if (raw == nullptr) return 0;
  const std::string_view text(raw);
  if (!support::is_valid_utf8(text) || !support::parse_u64(text, false))
    return qmoe_kernel_fail("host-cache byte budget is not valid for the memory governor");
  const uint64_t v = *support::parse_u64(text, false);
  // 9223372036854775807 still passes; one more parses as a u64 but is refused here.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return qmoe_kernel_fail("host-cache byte budget exceeds isize::MAX");
  return v;
}

// Works on differences, so several caches can share the totals: accounted (300, 1000) and a new
// report of (100, 1500) add 500 to the budget total and take 200 from the owned total.
ep::EpResult<void> HostCacheBudget::adjust(uint64_t owned, uint64_t budget, uint64_t& accounted_owned,
                                           uint64_t& accounted_budget) {
  BudgetTotals& t = totals();
  const bool budget_up = budget >= accounted_budget;
  const uint64_t budget_delta = budget_up ? budget - accounted_budget : accounted_budget - budget;
  if (!apply_delta(t.budget, budget_delta, budget_up))
    return qmoe_kernel_fail(budget_up ? "host-cache budget byte total overflow"
                                      : "host-cache budget byte total underflow");
  const bool owned_up = owned >= accounted_owned;
  const uint64_t owned_delta = owned_up ? owned - accounted_owned : accounted_owned - owned;
  if (!apply_delta(t.owned, owned_delta, owned_up)) {
    // Takes back the budget change just made. If even that does not fit, the totals no longer
    // contain what was applied, which is thrown as an internal error and not returned.
    if (!apply_delta(t.budget, budget_delta, !budget_up))
      throw support::InternalError(fmt::format("host-cache budget metric rollback must reverse the applied delta: {}",
                                               budget_up ? "host-cache budget rollback underflow"
                                                         : "host-cache budget rollback overflow"));
    return qmoe_kernel_fail(owned_up ? "owned host-cache byte total overflow"
                                     : "owned host-cache byte total underflow");
  }
  // Written only once both totals have moved, so after a refusal the next report starts from the
  // same base.
  accounted_owned = owned;
  accounted_budget = budget;
  return {};
}

uint64_t HostCacheBudget::budget_total() { return totals().budget.load(std::memory_order_relaxed); }
uint64_t HostCacheBudget::owned_total() { return totals().owned.load(std::memory_order_relaxed); }

QmoeHostCache::~QmoeHostCache() {
  // The entries go with the cache; so does its share of the totals.
  (void)HostCacheBudget::adjust(0, 0, accounted_owned_, accounted_budget_);
}

std::pair<uint64_t, uint64_t> QmoeHostCache::accounted() const {
  std::lock_guard lock(mu_);
  return {accounted_owned_, accounted_budget_};
}

// Call with `mu_` held, since it reads `owned_` and rewrites the accounted pair. Repeating it
// without a change applies zero deltas.
ep::EpResult<void> QmoeHostCache::report(uint64_t budget) {
  return HostCacheBudget::adjust(owned_, budget, accounted_owned_, accounted_budget_);
}

ep::EpResult<uint64_t> QmoeHostCache::budget() const {
  return qmoe_host_budget_from(std::getenv("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES"));
}

uint64_t QmoeHostCache::owned_bytes() const {
  std::lock_guard lock(mu_);
  return owned_;
}

std::vector<QmoeHostCacheKey> QmoeHostCache::resident_keys() const {
  std::lock_guard lock(mu_);
  std::vector<QmoeHostCacheKey> keys;
  for (const auto& [k, e] : entries_) keys.push_back(k);
  return keys;
}

// The budget is resolved before the lock and the clock, so an unreadable one fails the access
// without counting a miss.
ep::EpResult<QmoeHostCache::Handle> QmoeHostCache::access(const QmoeHostCacheKey& key, uint64_t expert_bytes,
                                                          const Dequantize& dequantize, bool* dequantized) {
  auto b = budget();
  if (!b) return tl::unexpected(b.error());
  return access_with_budget(key, expert_bytes, *b, dequantize, dequantized);
}

// Evicts least-hit, least-recent unleased entries until the owned bytes fit
// the budget; evicts nothing when that cannot be reached.
ep::EpResult<void> QmoeHostCache::trim_to(uint64_t budget) {
  if (owned_ <= budget) return {};
  std::vector<std::map<QmoeHostCacheKey, Entry>::iterator> cands;
  // An entry found unleased stays so while the lock is held, because handles are made from entries
  // only under `mu_`. Protection is not consulted: the budget outranks it.
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (!it->second.leased()) cands.push_back(it);
  std::sort(cands.begin(), cands.end(), [](auto a, auto b) {
    return a->second.hits != b->second.hits ? a->second.hits < b->second.hits
                                            : a->second.last_use < b->second.last_use;
  });
  uint64_t total = owned_;
  size_t taken = 0;
  // Only counts here and erases later, so a refusal leaves the map whole. With three unleased
  // entries of 100 bytes and a budget of 150, two are taken and 100 bytes remain.
  while (total > budget && taken < cands.size()) {
    const uint64_t size = cands[taken]->second.bytes;
    if (size > total) return qmoe_kernel_fail("host-cache trim byte accounting underflow");
    total -= size;
    ++taken;
  }
  if (total > budget)
    return qmoe_kernel_fail(
        fmt::format("cannot lower owned host-cache budget to {} bytes while {} bytes are leased", budget, total));
  for (size_t i = 0; i < taken; ++i) entries_.erase(cands[i]);
  owned_ = total;
  evictions_ += taken;
  return {};
}

// Returns the key's miss count including this one. The subtractions cannot wrap, since recorded
// ticks are never later than `now`.
uint64_t QmoeHostCache::admit_count(const QmoeHostCacheKey& key, uint64_t now) {
  for (auto it = history_.begin(); it != history_.end();) {
    if (now - it->second.last_seen > kHistoryExpiry) it = history_.erase(it);
    else ++it;
  }
  // Makes room before the insertion below, which keeps the history at 4096 records at most.
  while (history_.size() >= kHistoryCap) {
    auto victim = std::min_element(history_.begin(), history_.end(), [](const auto& a, const auto& b) {
      return a.second.count != b.second.count ? a.second.count < b.second.count
                                               : a.second.last_seen < b.second.last_seen;
    });
    history_.erase(victim);
  }
  Admission& rec = history_[key];
  // A gap of 64 ticks still counts in full; at 65 the count is halved first, so 1 becomes 0 and
  // then 1 again, while 5 becomes 3.
  if (now - rec.last_seen > kAdmissionWindow) rec.count >>= 1;
  if (rec.count != std::numeric_limits<uint64_t>::max()) ++rec.count;
  rec.last_seen = now;
  return rec.count;
}

ep::EpResult<QmoeHostCache::Handle> QmoeHostCache::access_with_budget(const QmoeHostCacheKey& key,
                                                                      uint64_t expert_bytes, uint64_t budget,
                                                                      const Dequantize& dequantize,
                                                                      bool* dequantized) {
  if (dequantized != nullptr) *dequantized = false;
  // The lock is held to the end, through dequantisation too, so `dequantize` must not call back
  // into this cache.
  std::unique_lock lock(mu_);
  if (clock_ == std::numeric_limits<uint64_t>::max()) return qmoe_kernel_fail("host-cache access clock overflow");
  const uint64_t now = ++clock_;
  // Trimming comes before the lookup, so a lowered budget may evict the very entry asked for and
  // turn this access into a miss.
  if (auto t = trim_to(budget); !t) return tl::unexpected(t.error());
  if (auto r = report(budget); !r) return tl::unexpected(r.error());
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    const uint64_t before = e.hits;
    if (e.hits != std::numeric_limits<uint64_t>::max()) ++e.hits;
    e.last_use = now;
    // Entries start with at least 2 hits, so their first hit already protects them: a hit at tick
    // 20 keeps the entry from displacement through tick 28.
    if (before >= 2) e.protected_until = support::checked_add(now, kProtection).value_or(UINT64_MAX);
    ++hits_;
    Handle h(e.expert);
    if (auto r = report(budget); !r) return tl::unexpected(r.error());
    return h;
  }
  ++misses_;
  auto transient = [&]() -> ep::EpResult<Handle> {
    if (auto r = report(budget); !r) return tl::unexpected(r.error());
    if (dequantized != nullptr) *dequantized = true;
    auto made = dequantize();
    if (!made) return tl::unexpected(made.error());
    return Handle(std::move(*made));
  };
  // Such an expert cannot be resident, so it is not recorded in the history either. A budget of 0
  // sends every miss this way.
  if (expert_bytes == 0 || expert_bytes > budget) return transient();
  const uint64_t count = admit_count(key, now);
  if (count < 2) return transient();
  auto need = support::checked_add(owned_, expert_bytes);
  if (!need) return qmoe_kernel_fail("owned host-cache byte count overflow");
  if (*need > budget) {
    const uint64_t shortfall = *need - budget;
    std::vector<std::map<QmoeHostCacheKey, Entry>::iterator> cands;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      // A newcomer displaces only entries with strictly fewer hits than its own miss count: at
      // count 2 it cannot move an entry holding 2, at count 3 it can.
      if (!e.leased() && e.protected_until < now && e.hits < count) cands.push_back(it);
    }
    std::sort(cands.begin(), cands.end(), [](auto a, auto b) {
      return a->second.hits != b->second.hits ? a->second.hits < b->second.hits
                                              : a->second.last_use < b->second.last_use;
    });
    uint64_t covered = 0;
    size_t taken = 0;
    while (covered < shortfall && taken < cands.size()) {
      auto sum = support::checked_add(covered, cands[taken++]->second.bytes);
      if (!sum) return qmoe_kernel_fail("evicted host-cache byte count overflow");
      covered = *sum;
    }
    // Nothing has been erased yet, so a newcomer that cannot fit costs no resident entry.
    if (covered < shortfall) return transient();
    if (covered > owned_) return qmoe_kernel_fail("owned host-cache byte accounting underflow");
    for (size_t i = 0; i < taken; ++i) entries_.erase(cands[i]);
    owned_ -= covered;
    evictions_ += taken;
  }
  // Reserve before dequantising so the budget holds throughout; undo on failure.
  owned_ += expert_bytes;
  if (auto r = report(budget); !r) {
    owned_ -= expert_bytes;
    return tl::unexpected(r.error());
  }
  if (dequantized != nullptr) *dequantized = true;
  auto made = dequantize();
  // Gives back the reservation, but evictions made for it stand, and the history record stays so
  // that a retry counts on from there.
  if (!made) {
    if (expert_bytes > owned_) return qmoe_kernel_fail("host-cache reservation rollback underflow");
    owned_ -= expert_bytes;
    if (auto r = report(budget); !r) return tl::unexpected(r.error());
    return tl::unexpected(made.error());
  }
  // The count lives on as the entry's hits; once evicted, the key starts again from its first
  // miss.
  history_.erase(key);
  Entry entry;
  entry.expert = std::move(*made);
  entry.bytes = expert_bytes;
  entry.hits = count;
  entry.last_use = now;
  Handle h(entry.expert);
  entries_.emplace(key, std::move(entry));
  return h;
}

}  // namespace ostrel::cpu
