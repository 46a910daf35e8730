/*
 * Lets a thread reuse its Einsum scratch memory from one run to the next, while a process-wide
 * byte counter bounds what sits idle. ScratchLease::open calls checkout, the run takes buffers
 * through get, and the lease's destructor calls park. The pool owns the parked entries; a
 * thread-local hook holds only weak references to pool and entry, so thread and pool may end in
 * either order. Parking a set charges its bytes, and checking out, replacing or destroying it
 * returns them.
 */
#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>

#include "support/checked.h"

namespace ostrel::cpu {

namespace {

// Bytes parked by every thread of the process, in every pool.
std::atomic<uint64_t> g_parked{0};

// The limit is tested again on each pass, because a failed exchange reloads `used` with the
// counter's current value. Four sets of 33554432 bytes fill the limit of 134217728 exactly; a
// further 64 bytes are refused.
bool admit(uint64_t bytes) {
  uint64_t used = g_parked.load();
  for (;;) {
    auto total = support::checked_add(used, bytes);
    if (!total || *total > kEinsumParkedProcessLimit) return false;
    if (g_parked.compare_exchange_weak(used, *total)) return true;
  }
}

void release(uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t used = g_parked.load();
  while (used >= bytes && !g_parked.compare_exchange_weak(used, used - bytes)) {
  }
}

// The bytes a set holds; none when the sum overflows.
std::optional<uint64_t> set_bytes(const EinsumScratchSet& set) {
  uint64_t total = 0;
  for (const EinsumScratchBuffer& b : set) {
    auto next = support::checked_add(total, static_cast<uint64_t>(b.bytes));
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

enum class Lifecycle : uint8_t { Uninitialised, Alive, TornDown };

// Trivially destructible, so still readable while the thread's other
// storage is being torn down.
thread_local bool t_in_use = false;
thread_local Lifecycle t_lifecycle = Lifecycle::Uninitialised;

// Clears the re-entry mark however the operation ends.
struct InUse {
  InUse() { t_in_use = true; }
  ~InUse() { t_in_use = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
};

constexpr const char* kTornDown = "Einsum: the per-thread scratch pool is unavailable during thread teardown";
constexpr const char* kReentered =
    "Einsum: the per-thread scratch pool is already being checked out. HOW: do not hold the scratch-pool slot "
    "across kernel execution.";
constexpr const char* kChangedType = "Einsum: the typed scratch slot changed type while checked out";

}  // namespace

// The thread-exit hook: created with the thread's first checkout or park,
// it holds the thread's lease and gives its entry up when the thread ends.
struct EinsumScratchThreadHook {
  // The thread's claim on one entry of one pool.
  struct Lease {
    // Weak, so a lease keeps neither the pool nor its buffers alive; the lasting strong reference
    // to an entry is in the pool's `entries_`.
    std::weak_ptr<EinsumScratchPool> pool;
    std::weak_ptr<EinsumScratchEntry> entry;
    uint64_t id = 0;
    std::type_index type;
  };
  std::optional<Lease> lease;

  static void discard(std::optional<Lease>& lease) {
    if (!lease) return;
    if (auto pool = lease->pool.lock()) pool->remove(lease->id);
    lease.reset();
  }
  ~EinsumScratchThreadHook() {
    // Set before the discard and not changed again, so thread-local destructors that run later are
    // turned away by checkout and park before they touch the destroyed hook.
    t_lifecycle = Lifecycle::TornDown;
    discard(lease);
  }
};

namespace {

using Lease = EinsumScratchThreadHook::Lease;

thread_local EinsumScratchThreadHook t_hook;

// The thread's hook, installed on first use; null once the thread is ending.
EinsumScratchThreadHook* thread_hook() {
  if (t_lifecycle == Lifecycle::TornDown) return nullptr;
  t_lifecycle = Lifecycle::Alive;
  return &t_hook;
}

// Compares control blocks, not addresses, so it also works on an expired pool and does not take a
// new pool at a reused address for the old one.
bool same_pool(const std::weak_ptr<EinsumScratchPool>& a, const std::weak_ptr<EinsumScratchPool>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void EinsumScratchBuffer::Free::operator()(std::byte* p) const { std::free(p); }

EinsumScratchEntry::~EinsumScratchEntry() { release(charged); }

EinsumScratchPool::~EinsumScratchPool() = default;

void EinsumScratchPool::remove(uint64_t id) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the buffers
  // are freed with `mu_` already released.
  std::shared_ptr<EinsumScratchEntry> removed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
  if (it == entries_.end()) return;
  removed = std::move(it->second);
  *it = std::move(entries_.back());
  entries_.pop_back();
}

size_t EinsumScratchPool::entry_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

ep::EpResult<EinsumScratchSet> EinsumScratchPool::checkout(std::type_index type) {
  EinsumScratchThreadHook* hook = thread_hook();
  if (hook == nullptr) return ep::kernel_failed(kTornDown);
  if (t_in_use) return ep::kernel_failed(kReentered);
  InUse in_use;
  std::optional<Lease>& lease = hook->lease;
  if (!enabled_) {
    EinsumScratchThreadHook::discard(lease);
    return EinsumScratchSet{};
  }
  if (!lease) return EinsumScratchSet{};
  if (!same_pool(lease->pool, weak_from_this()) || lease->type != type) {
    EinsumScratchThreadHook::discard(lease);
    return EinsumScratchSet{};
  }
  std::shared_ptr<EinsumScratchEntry> entry = lease->entry.lock();
  if (!entry) {
    EinsumScratchThreadHook::discard(lease);
    return EinsumScratchSet{};
  }
  std::lock_guard<std::mutex> lock(entry->mu);
  if (entry->type != type) return ep::kernel_failed(kChangedType);
  // The bytes leave the budget while the run uses them. Zeroing `charged` stops the entry's
  // destructor from returning them twice; the emptied entry stays registered for the next park.
  release(entry->charged);
  entry->charged = 0;
  EinsumScratchSet out = std::move(entry->set);
  entry->set.clear();
  return out;
}

void EinsumScratchPool::park(std::type_index type, EinsumScratchSet set) {
  // `set` is freed on every path that does not park it.
  if (t_lifecycle == Lifecycle::TornDown || t_in_use) return;
  EinsumScratchThreadHook* hook = thread_hook();
  std::optional<Lease>& lease = hook->lease;
  if (!enabled_) {
    EinsumScratchThreadHook::discard(lease);
    return;
  }
  InUse in_use;
  const std::optional<uint64_t> charge = set_bytes(set);
  // `admit` comes last because its success has already taken the bytes from the budget, so a true
  // result must end up in an entry's `charged`.
  const auto parkable = [&] { return charge && *charge != 0 && *charge <= kEinsumParkedBufferLimit && admit(*charge); };
  const std::weak_ptr<EinsumScratchPool> self = weak_from_this();
  if (lease && same_pool(lease->pool, self) && lease->type == type) {
    if (std::shared_ptr<EinsumScratchEntry> entry = lease->entry.lock()) {
      std::unique_lock<std::mutex> lock(entry->mu);
      if (entry->type != type) {
        EinsumScratchThreadHook::discard(lease);
        return;
      }
      // The old charge goes back first so that it does not count against the new set: with the
      // budget full and 32 MiB of it held here, another 32 MiB can still be admitted.
      release(entry->charged);
      entry->charged = 0;
      entry->set.clear();
      if (!parkable()) {
        // This takes `mu_` while `entry->mu` is held, so code holding `mu_` must not lock an
        // entry. The local `entry` keeps the mutex alive until `lock` has released it.
        EinsumScratchThreadHook::discard(lease);
        return;
      }
      entry->set = std::move(set);
      entry->charged = *charge;
      return;
    }
  }
  EinsumScratchThreadHook::discard(lease);
  // A pool no shared handle owns cannot be named by a lease.
  if (self.expired() || !parkable()) return;
  auto entry = std::make_shared<EinsumScratchEntry>(type);
  entry->set = std::move(set);
  entry->charged = *charge;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids are not reused within a pool, so `remove` cannot hit a later entry. On this return the
    // entry dies and its destructor gives the charge back.
    if (next_id_ == std::numeric_limits<uint64_t>::max()) return;
    id = next_id_++;
    entries_.emplace_back(id, entry);
  }
  lease = Lease{self, entry, id, type};
}

ep::EpResult<ScratchLease> ScratchLease::open(std::shared_ptr<EinsumScratchPool> pool, std::type_index type) {
  if (!pool) return ScratchLease(nullptr, type, {});
  auto set = pool->checkout(type);
  if (!set) return tl::unexpected(std::move(set.error()));
  return ScratchLease(std::move(pool), type, std::move(*set));
}

// Records the exceptions already in flight, so a lease opened during unwinding still parks when
// its own run ends normally.
ScratchLease::ScratchLease(std::shared_ptr<EinsumScratchPool> pool, std::type_index type, EinsumScratchSet set)
    : pool_(std::move(pool)), type_(type), buffers_(std::move(set)), unwinding_(std::uncaught_exceptions()) {}

ScratchLease::~ScratchLease() {
  // A run that unwinds frees its buffers instead of parking them.
  if (pool_ && std::uncaught_exceptions() == unwinding_) pool_->park(type_, std::move(buffers_));
}

void* ScratchLease::get(size_t slot, size_t bytes) {
  if (buffers_.size() <= slot) buffers_.resize(slot + 1);
  auto& b = buffers_[slot];
  if (!b.data || b.bytes < bytes) {
    // aligned_alloc is given a multiple of its alignment: 0 becomes 64 and 100 becomes 128.
    size_t rounded = (std::max<size_t>(bytes, 64) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) throw std::bad_alloc();
    b.data.reset(static_cast<std::byte*>(p));
    b.bytes = rounded;
  }
  return b.data.get();
}

uint64_t einsum_parked_bytes() { return g_parked.load(); }

}  // namespace ostrel::cpu
