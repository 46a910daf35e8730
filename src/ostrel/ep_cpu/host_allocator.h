// The host allocator behind the CPU provider: aligned allocation that
// reports failure as a value. The memory layer's caching allocator can be
// handed to the provider in its place; the provider uses only these two
// operations.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

class HostAllocator {
 public:
  virtual ~HostAllocator() = default;
  // At least `size` bytes at `alignment` (a power of two); sizes 0 and 1 get
  // a one-byte block. Thread-safe.
  virtual tl::expected<void*, ep::MemoryRequestError> allocate(uint64_t size, uint64_t alignment) = 0;
  // Returns a block of an earlier allocate with the same size and alignment.
  virtual void deallocate(void* ptr, uint64_t size, uint64_t alignment) = 0;
};

// The system allocator (posix_memalign); a refusal of the system is a
// MemoryRequestError, never an abort.
std::shared_ptr<HostAllocator> make_system_host_allocator();

}  // namespace ostrel::cpu
