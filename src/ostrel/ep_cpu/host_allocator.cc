/*
 * Builds a LargeAllocCache with default construction and returns it as a HostAllocator.
 */
#include "ostrel/ep_cpu/host_allocator.h"

#include "ostrel/memory/large_alloc_cache.h"

namespace ostrel::cpu {

std::shared_ptr<HostAllocator> make_host_allocator() { return std::make_shared<memory::LargeAllocCache>(); }

}  // namespace ostrel::cpu
