#include "ostrel/ep_cpu/host_allocator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ostrel::cpu {
namespace {

class SystemHostAllocator final : public HostAllocator {
 public:
  tl::expected<void*, ep::MemoryRequestError> allocate(uint64_t size, uint64_t alignment) override {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
      return tl::unexpected(ep::MemoryRequestError::allocate(size, ep::MemoryTier::Host, "invalid alignment"));
    const uint64_t bytes = size < 1 ? 1 : size;
    // posix_memalign needs at least pointer alignment; a stronger request is kept.
    const uint64_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if (bytes > static_cast<uint64_t>(PTRDIFF_MAX) || align > static_cast<uint64_t>(PTRDIFF_MAX))
      return tl::unexpected(ep::MemoryRequestError::allocate(size, ep::MemoryTier::Host, std::strerror(ENOMEM)));
    void* p = nullptr;
    int rc = ::posix_memalign(&p, static_cast<size_t>(align), static_cast<size_t>(bytes));
    if (rc != 0 || p == nullptr)
      return tl::unexpected(ep::MemoryRequestError::allocate(size, ep::MemoryTier::Host, std::strerror(rc ? rc : ENOMEM)));
    return p;
  }

  void deallocate(void* ptr, uint64_t, uint64_t) override { std::free(ptr); }
};

}  // namespace

std::shared_ptr<HostAllocator> make_system_host_allocator() { return std::make_shared<SystemHostAllocator>(); }

}  // namespace ostrel::cpu
