/*
 * Keeps a hold count for each region in one map behind one mutex, with a byte total that moves
 * only when a region gains its first hold or loses its last. map_region works out the new total
 * for the batch before it touches the map, so a refusal changes nothing. OffloadHolds filters out
 * what it already has under its own mutex, passes on the rest, and returns it on destruction.
 */
#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"

#include <atomic>
#include <limits>
#include <map>
#include <vector>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

namespace {

struct OffloadState {
  std::mutex mu;
  bool poisoned = false;
  std::map<OffloadRegion, uint64_t> holders;  // region -> holds taken
  uint64_t total = 0;
};

OffloadState& state() {
  static OffloadState s;
  return s;
}

std::atomic<uint64_t> g_mapped_read{0};

}  // namespace

tl::expected<void, std::string> WeightOffload::map_region(std::span<const OffloadRegion> regions) {
  OffloadState& s = state();
  std::lock_guard lock(s.mu);
  if (s.poisoned) throw support::InternalError("weight-offload mapped-region lock poisoned");
  uint64_t total = s.total;
  std::set<OffloadRegion> pending;
  for (const OffloadRegion& r : regions) {
    auto end = support::checked_add(r.offset, r.length);
    if (!end) return tl::unexpected(std::string("mapped region endpoint overflow"));
    if (*end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return tl::unexpected(std::string("mapped region endpoint exceeds isize::MAX"));
    // Regions are compared by all three fields, so overlapping ones add up in full: lengths 64 and
    // 32 at the same offset make 96 bytes.
    if (pending.insert(r).second && !s.holders.contains(r)) {
      auto next = support::checked_add(total, r.length);
      if (!next) return tl::unexpected(std::string("mapped byte total overflow"));
      total = *next;
    }
  }
  try {
    // Adding a map node can throw with part of the batch counted. The flag then makes later
    // map_region calls throw instead of building on those counts.
    for (const OffloadRegion& r : pending) ++s.holders[r];
  } catch (...) {
    s.poisoned = true;
    throw;
  }
  s.total = total;
  return {};
}

void WeightOffload::release_regions(std::span<const OffloadRegion> regions) {
  OffloadState& s = state();
  std::lock_guard lock(s.mu);
  for (const OffloadRegion& r : regions) {
    // Holders release only what they took; runs from destructors, so a
    // region not held is passed over rather than thrown about.
    auto it = s.holders.find(r);
    if (it == s.holders.end()) continue;
    if (--it->second > 0) continue;
    s.total -= r.length;
    s.holders.erase(it);
  }
}

uint64_t WeightOffload::mapped_bytes() {
  OffloadState& s = state();
  std::lock_guard lock(s.mu);
  return s.total;
}

uint64_t WeightOffload::mapped_regions() {
  OffloadState& s = state();
  std::lock_guard lock(s.mu);
  return s.holders.size();
}

tl::expected<void, std::string> WeightOffload::add_mapped_read(uint64_t bytes) {
  uint64_t cur = g_mapped_read.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads cur, so the limit is tested again against the newer total.
    if (cur > UINT64_MAX - bytes) return tl::unexpected(std::string("mmap read byte total overflow"));
  } while (!g_mapped_read.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  return {};
}

uint64_t WeightOffload::mapped_read_bytes() { return g_mapped_read.load(std::memory_order_relaxed); }

tl::expected<void, std::string> OffloadHolds::hold(std::span<const OffloadRegion> regions) {
  std::lock_guard lock(mu_);
  std::vector<OffloadRegion> fresh;
  for (const OffloadRegion& r : regions)
    if (!held_.contains(r)) fresh.push_back(r);
  if (fresh.empty()) return {};
  if (auto r = WeightOffload::map_region(fresh); !r) return r;
  // Recorded only after acceptance, so the destructor never returns a hold that was refused.
  held_.insert(fresh.begin(), fresh.end());
  return {};
}

OffloadHolds::~OffloadHolds() {
  const std::vector<OffloadRegion> held(held_.begin(), held_.end());
  WeightOffload::release_regions(held);
}

}  // namespace ostrel::cpu
