/*
 * Builds provider buffers in four forms and hands their memory over again. The form set at
 * construction decides which hand-over call accepts a buffer: those with an owner must give it up
 * together with the pointer, the others give the pointer alone. No memory is freed here directly;
 * that is left to the owner or to the provider. The rest draws process-wide ids from atomic
 * counters and keeps unproven workspace leases in a mutex-guarded list that is never emptied.
 */
#include "ostrel/ep_api/device_buffer.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "support/internal_error.h"

namespace ostrel::ep {

// With no owner stored, destroying the buffer frees nothing.
DeviceBuffer DeviceBuffer::from_raw_parts(void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment) {
  support::check_invariant(ptr != nullptr, "DeviceBuffer::from_raw_parts: null pointer");
  return DeviceBuffer(Form::Raw, ptr, device, len, alignment, nullptr);
}

// `extra` takes the alignment slot, so callers read it back through alignment().
DeviceBuffer DeviceBuffer::from_borrowed_parts(void* ptr, ir::DeviceId device, uint64_t len, uint64_t extra) {
  support::check_invariant(ptr != nullptr, "DeviceBuffer::from_borrowed_parts: null pointer");
  return DeviceBuffer(Form::Borrowed, ptr, device, len, extra, nullptr);
}

DeviceBuffer DeviceBuffer::from_owning_allocation(void* ptr, ir::DeviceId device, uint64_t len,
                                                  uint64_t alignment, std::unique_ptr<BufferOwner> owner) {
  support::check_invariant(ptr != nullptr, "DeviceBuffer::from_owning_allocation: null pointer");
  support::check_invariant(owner != nullptr, "DeviceBuffer::from_owning_allocation: missing owner");
  return DeviceBuffer(Form::OwningAllocation, ptr, device, len, alignment, std::move(owner));
}

DeviceBuffer DeviceBuffer::from_bound_owner(void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment,
                                            std::unique_ptr<BufferOwner> owner) {
  support::check_invariant(ptr != nullptr, "DeviceBuffer::from_bound_owner: null pointer");
  support::check_invariant(owner != nullptr, "DeviceBuffer::from_bound_owner: missing owner");
  return DeviceBuffer(Form::BoundOwner, ptr, device, len, alignment, std::move(owner));
}

// The refusal comes before any member changes, so a caller that catches the exception still holds
// a complete buffer with its owner.
void* DeviceBuffer::into_raw() && {
  if (form_ == Form::OwningAllocation || form_ == Form::BoundOwner) {
    throw support::InternalError(
        "DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation, so returning the raw "
        "pointer alone would bypass binding-identity and allocation-generation validation on release. Use "
        "into_raw_with_owner or into_bound_owner.");
  }
  void* p = ptr_;
  ptr_ = nullptr;
  return p;
}

// Only owner_ is emptied; form_ and ptr_ keep their values, so the moved-from buffer must not be
// handed over a second time.
std::pair<void*, std::unique_ptr<BufferOwner>> DeviceBuffer::into_raw_with_owner() && {
  support::check_invariant(form_ == Form::OwningAllocation,
                           "DeviceBuffer::into_raw_with_owner: buffer has no owning allocation");
  return {ptr_, std::move(owner_)};
}

std::pair<void*, std::unique_ptr<BufferOwner>> DeviceBuffer::into_bound_owner() && {
  support::check_invariant(form_ == Form::BoundOwner, "DeviceBuffer::into_bound_owner: buffer has no bound owner");
  return {ptr_, std::move(owner_)};
}

// Uses compare-and-swap because a plain fetch_add would wrap at the top. With the counter at max -
// 1, that value is returned and max stored; the next draw throws and leaves max in place. A failed
// exchange reloads cur, so the limit is tested again on each round. Relaxed order is enough, as
// only uniqueness matters.
uint64_t draw_owner_id(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (cur == std::numeric_limits<uint64_t>::max()) {
      throw support::InternalError(
          "device validation owner identity space exhausted; refusing to wrap and create an ABA collision");
    }
    if (counter.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return cur;
  }
}

namespace {
// Ids are unique within one counter only; each of the three hands out 1 first.
std::atomic<uint64_t> g_executor_owner_counter{1};
std::atomic<uint64_t> g_validation_owner_counter{1};
std::atomic<uint64_t> g_weight_owner_counter{1};
}  // namespace

uint64_t next_executor_owner_id() { return draw_owner_id(g_executor_owner_counter); }
uint64_t next_validation_owner_id() { return draw_owner_id(g_validation_owner_counter); }
uint64_t next_weight_owner_id() { return draw_owner_id(g_weight_owner_counter); }

void quarantine_workspace_lease(std::unique_ptr<PoolLease> lease) {
  if (!lease) return;
  std::string line = fmt::format(
      "execution provider workspace deallocation failed before physical release was proven; retaining its {} "
      "byte {} lease in compatibility quarantine\n",
      lease->bytes(), memory::memory_tier_debug(lease->tier()));
  std::fputs(line.c_str(), stderr);
  // Never drained, and deliberately leaked so that no lease is dropped
  // during static destruction either.
  struct Quarantine {
    std::mutex mu;
    std::vector<std::unique_ptr<PoolLease>> leases;
  };
  // Initialization of a function-local static is thread-safe, so the mutex need only guard the
  // vector.
  static Quarantine* q = std::make_unique<Quarantine>().release();
  std::lock_guard<std::mutex> lock(q->mu);
  q->leases.push_back(std::move(lease));
}

}  // namespace ostrel::ep
