// Per-thread scratch of the Einsum kernel. A run leases the calling thread's
// parked buffers, grows them as needed, and parks them again when it ends;
// a parked buffer is at most 32 MiB and all parked buffers of the process
// together at most 128 MiB, so idle threads do not hold large memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::cpu {

inline constexpr uint64_t kEinsumParkedBufferLimit = 33554432;
inline constexpr uint64_t kEinsumParkedProcessLimit = 134217728;

struct EinsumScratchBuffer {
  struct Free {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte[], Free> data;
  size_t bytes = 0;
};

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  // At least `bytes` bytes, 64-byte aligned, for slot `slot`; contents are
  // not kept across a growth.
  void* get(size_t slot, size_t bytes);

 private:
  std::vector<EinsumScratchBuffer> buffers_;
};

// Bytes currently parked in the process (for tests).
uint64_t einsum_parked_bytes();

}  // namespace ostrel::cpu
