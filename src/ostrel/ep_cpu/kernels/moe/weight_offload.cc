#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

namespace {

struct OffloadState {
  std::mutex mu;
  bool poisoned = false;
  std::set<OffloadRegion> regions;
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
    if (s.regions.contains(r)) continue;
    if (pending.insert(r).second) {
      auto next = support::checked_add(total, r.length);
      if (!next) return tl::unexpected(std::string("mapped byte total overflow"));
      total = *next;
    }
  }
  try {
    s.regions.merge(pending);
  } catch (...) {
    s.poisoned = true;
    throw;
  }
  s.total = total;
  return {};
}

uint64_t WeightOffload::mapped_bytes() {
  OffloadState& s = state();
  std::lock_guard lock(s.mu);
  return s.total;
}

tl::expected<void, std::string> WeightOffload::add_mapped_read(uint64_t bytes) {
  uint64_t cur = g_mapped_read.load(std::memory_order_relaxed);
  do {
    if (cur > UINT64_MAX - bytes) return tl::unexpected(std::string("mmap read byte total overflow"));
  } while (!g_mapped_read.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  return {};
}

uint64_t WeightOffload::mapped_read_bytes() { return g_mapped_read.load(std::memory_order_relaxed); }

}  // namespace ostrel::cpu
