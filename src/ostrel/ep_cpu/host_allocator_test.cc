/*
 * Checks that a provider's buffers are recycled through a LargeAllocCache, first one passed in
 * with explicit limits, then the one a provider makes for itself. Both tests allocate, release and
 * allocate the same size again, then read the cache's counters.
 */
#include "ostrel/ep_cpu/host_allocator.h"

#include <gtest/gtest.h>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/memory/large_alloc_cache.h"

namespace ostrel::cpu {
namespace {

TEST(HostAllocator, ProviderAllocationsGoThroughItsCache) {
  const uint64_t size = uint64_t{4} << 20;
  auto cache = std::make_shared<memory::LargeAllocCache>(uint64_t{1} << 30, size);
  CpuExecutionProvider p(cache);

  auto first = p.allocate(size, 64);
  ASSERT_TRUE(first);
  // Saved before the move below hands the allocation back, so the second address can be compared
  // with it.
  void* block = first->ptr();
  ASSERT_TRUE(p.deallocate(std::move(*first)));
  EXPECT_EQ(cache->retained(), 1u);

  // The released block serves the next allocation of the same size.
  auto second = p.allocate(size, 64);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ptr(), block);
  EXPECT_EQ(cache->hits(), 1u);
  // The single miss is the first allocation, made while the cache was still empty.
  EXPECT_EQ(cache->misses(), 1u);
  ASSERT_TRUE(p.deallocate(std::move(*second)));

  // A refusal carries the host allocation's message.
  auto huge = p.allocate(uint64_t{1} << 62, 64);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "kernel execution failed: cpu_ep: could not allocate 4611686018427387904 bytes aligned to 64: cannot "
            "allocate 4611686018427387904 bytes of host memory: the system allocator refused bytes the governor had "
            "granted; the process is out of address space or the host is out of memory");
}

TEST(HostAllocator, EachProviderMakesItsOwnCache) {
  CpuExecutionProvider a, b;
  // The counters and limits are read from the concrete cache, so the interface pointer is cast
  // down.
  auto* cache = dynamic_cast<memory::LargeAllocCache*>(a.host_allocator().get());
  ASSERT_NE(cache, nullptr);
  EXPECT_NE(a.host_allocator(), b.host_allocator());
  const uint64_t size = cache->floor_bytes();
  // With a budget below one block, the release could not be retained and the hit expected below
  // would not occur.
  if (!cache->eligible(size, 64) || cache->budget_bytes() < size) GTEST_SKIP() << "cache disabled by the environment";
  auto first = a.allocate(size, 64);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a.deallocate(std::move(*first)));
  auto second = a.allocate(size, 64);
  ASSERT_TRUE(second);
  EXPECT_EQ(cache->hits(), 1u);
  ASSERT_TRUE(a.deallocate(std::move(*second)));
}

}  // namespace
}  // namespace ostrel::cpu
