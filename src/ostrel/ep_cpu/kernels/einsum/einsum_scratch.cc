#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::cpu {

namespace {

std::atomic<uint64_t> g_parked{0};

// The thread's parked buffers; returned to the budget when the thread ends.
struct Parked {
  std::vector<EinsumScratchBuffer> buffers;
  ~Parked() {
    for (const auto& b : buffers) g_parked.fetch_sub(b.bytes, std::memory_order_relaxed);
  }
};
thread_local Parked t_parked;

}  // namespace

void EinsumScratchBuffer::Free::operator()(std::byte* p) const { std::free(p); }

ScratchLease::ScratchLease() {
  buffers_ = std::move(t_parked.buffers);
  t_parked.buffers.clear();
  for (const auto& b : buffers_) g_parked.fetch_sub(b.bytes, std::memory_order_relaxed);
}

ScratchLease::~ScratchLease() {
  for (auto& b : buffers_) {
    if (!b.data || b.bytes > kEinsumParkedBufferLimit) continue;
    uint64_t cur = g_parked.load(std::memory_order_relaxed);
    bool parked = false;
    while (cur + b.bytes <= kEinsumParkedProcessLimit) {
      if (g_parked.compare_exchange_weak(cur, cur + b.bytes, std::memory_order_relaxed)) {
        parked = true;
        break;
      }
    }
    if (parked) t_parked.buffers.push_back(std::move(b));
  }
}

void* ScratchLease::get(size_t slot, size_t bytes) {
  if (buffers_.size() <= slot) buffers_.resize(slot + 1);
  auto& b = buffers_[slot];
  if (!b.data || b.bytes < bytes) {
    size_t rounded = (std::max<size_t>(bytes, 64) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) throw std::bad_alloc();
    b.data.reset(static_cast<std::byte*>(p));
    b.bytes = rounded;
  }
  return b.data.get();
}

uint64_t einsum_parked_bytes() { return g_parked.load(std::memory_order_relaxed); }

}  // namespace ostrel::cpu
