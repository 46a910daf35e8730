/*
 * Pins down the exact texts and equality rules of the memory vocabulary, then exercises the host
 * allocator and page population against the real system. The text tests compare whole strings, so
 * a change of wording in a message must be made here too. The allocator test pairs each block with
 * a free of the same size and alignment, and checks refusals by their error value. The population
 * test reads page residency from the kernel and skips itself where the kernel lacks the needed
 * advice.
 */
#include "ostrel/memory/memory_request.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrel/memory/host_allocator.h"

namespace ostrel::memory {
namespace {

TEST(MemoryRequest, Vocabulary) {
  EXPECT_EQ(static_cast<int>(MemoryTier::Device), 0);
  EXPECT_EQ(static_cast<int>(MemoryTier::Host), 1);
  EXPECT_EQ(static_cast<int>(MemoryTier::Disk), 2);
  EXPECT_EQ(memory_tier_name(MemoryTier::Disk), "disk");

  EXPECT_EQ(MemoryKind::workspace(true), MemoryKind::workspace(true));
  EXPECT_NE(MemoryKind::workspace(true), MemoryKind::workspace(false));
  EXPECT_NE(MemoryKind::kv_cache(), MemoryKind::weights());
  EXPECT_EQ(debug(MemoryKind::workspace(false)), "Workspace { step_scoped: false }");
  EXPECT_EQ(debug(MemoryKind::kv_cache()), "KvCache");

  // Both unequal ids below differ from this one in a single part, first the tier and then the
  // serial, so each part is shown to count in the comparison.
  const MemoryAuthorityId a{{MemoryTier::Device, 2}, 7};
  EXPECT_EQ(debug(a), "MemoryAuthorityId { device: DeviceKey { tier: Device, index: 2 }, serial: 7 }");
  EXPECT_NE(a, (MemoryAuthorityId{{MemoryTier::Host, 2}, 7}));
  EXPECT_NE(a, (MemoryAuthorityId{{MemoryTier::Device, 2}, 8}));
  EXPECT_EQ(a, (MemoryAuthorityId{{MemoryTier::Device, 2}, 7}));
}

TEST(MemoryRequest, Messages) {
  struct Case {
    MemoryRequestError error;
    const char* message;
  };
  // The order matters: the debug checks after the loop pick cases 4 and 0 by index.
  const Case cases[] = {
      {MemoryRequestError::TierExhausted{"device", 100, 900, 960, 60, MemoryKind::kv_cache()},
       "cannot reserve 100 bytes of device memory for KvCache: 900 of 960 bytes are already leased, leaving 60; free "
       "memory by closing sessions, lower the demand, or raise the device limit"},
      {MemoryRequestError::TierExhausted{"host", 5, 0, 4, 4, MemoryKind::workspace(false)},
       "cannot reserve 5 bytes of host memory for Workspace { step_scoped: false }: 0 of 4 bytes are already leased, "
       "leaving 4; free memory by closing sessions, lower the demand, or raise the host limit"},
      {MemoryRequestError::InvalidRequest{"disk", 0, "zero-sized"}, "cannot reserve 0 bytes of disk memory: zero-sized"},
      {MemoryRequestError::AllocationFailed{"host", 18446744073709551615ULL, "no"},
       "cannot allocate 18446744073709551615 bytes of host memory: no"},
      {MemoryRequestError::CapacityUnavailable{"device", 64, 32, MemoryKind::activation(), "spill refused",
                                               std::string("hidden")},
       "cannot make 64 bytes of device capacity available for Activation: only 32 bytes became available; spill "
       "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

  EXPECT_EQ(cases[4].error.debug(),
            "CapacityUnavailable { tier: \"device\", requested: 64, available: 32, role: Activation, detail: \"spill "
            "refused\", source: Some(\"hidden\") }");
  EXPECT_EQ(cases[0].error.debug(),
            "TierExhausted { tier: \"device\", requested: 100, used: 900, limit: 960, available: 60, role: KvCache }");
}

TEST(AllocateHost, BlocksAndRefusals) {
  // A zero-byte request still gets a real block.
  auto zero = allocate_host(0, 8);
  // The first check is on the result, the second on the pointer inside it; both must stop the
  // test, since the block is freed next.
  ASSERT_TRUE(zero);
  ASSERT_NE(*zero, nullptr);
  free_with_layout(*zero, 0, 8);

  for (uint64_t align : {1u, 16u, 64u, 4096u}) {
    auto b = allocate_host(100, align);
    ASSERT_TRUE(b) << align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*b) % align, 0u);
    free_with_layout(*b, 100, align);
  }

  const std::string layout =
      "the requested size and alignment are not a valid layout; the alignment must be a power of two and the rounded "
      "size must not overflow";
  struct Case {
    uint64_t len, align;
  };
  // 3 and 0 are not powers of two. The other two fail on rounding: 2^63 - 1 rounded up to a
  // multiple of 64 gives 2^63, and so does 1 rounded up to 2^63, one more than the largest signed
  // 64-bit value.
  for (Case c : {Case{16, 3}, Case{16, 0}, Case{(uint64_t{1} << 63) - 1, 64}, Case{1, uint64_t{1} << 63}}) {
    auto b = allocate_host(c.len, c.align);
    ASSERT_FALSE(b) << c.len << " " << c.align;
    // The error carries the length as asked for, not the rounded one.
    EXPECT_EQ(b.error(), MemoryRequestError(MemoryRequestError::InvalidRequest{"host", c.len, layout}));
  }
  EXPECT_EQ(allocate_host(16, 3).error().message(), "cannot reserve 16 bytes of host memory: " + layout);

  // A valid layout the system cannot back.
  auto huge = allocate_host(uint64_t{1} << 62, 64);
  // 2^62 is already a multiple of 64, so rounding leaves it at 4611686018427387904 and the refusal
  // comes from the allocation, not from the layout check.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "cannot allocate 4611686018427387904 bytes of host memory: the system allocator refused bytes the governor "
            "had granted; the process is out of address space or the host is out of memory");
}

TEST(PopulatePages, FaultsInEveryOverlappedPageAndKeepsTheBytes) {
  constexpr size_t kPage = 4096, kPages = 8;
  auto* map = static_cast<unsigned char*>(
      ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // Pages 1 and 6 hold bytes already; the range starts inside page 1 and
  // ends inside page 6, so pages 1 to 6 overlap it and 0 and 7 do not.
  std::memset(map + kPage, 0x5a, kPage);
  std::memset(map + 6 * kPage, 0xa5, kPage);
  populate_pages(map + kPage + 100, 5 * kPage - 200);
  std::vector<unsigned char> resident(kPages);
  // Residency is sampled before the advice probe, which on success faults in page 7 itself and
  // would spoil the expectation that this page is absent.
  ASSERT_EQ(::mincore(map, kPages * kPage, resident.data()), 0);
  // Kernels before 5.14 refuse the advice (its number there is 23): the
  // pages then fault in later.
  if (::madvise(map + 7 * kPage, kPage, 23) != 0) {
    ::munmap(map, kPages * kPage);
    // GTEST_SKIP returns from the test, so the mapping has to be released first.
    GTEST_SKIP() << "this kernel does not populate pages on advice";
  }
  // Bit 0 of a mincore entry tells whether the page is resident. Pages 1 and 6 are resident from
  // the memset alone, so pages 2 to 5 show the effect of the call.
  for (size_t p = 0; p < kPages; ++p) EXPECT_EQ(resident[p] & 1, p >= 1 && p <= 6 ? 1 : 0) << p;
  for (size_t i = 0; i < kPage; ++i) {
    ASSERT_EQ(map[kPage + i], 0x5a) << i;
    ASSERT_EQ(map[6 * kPage + i], 0xa5) << i;
    // Page 3 was never written, so it must read as the zeros of a fresh anonymous mapping.
    ASSERT_EQ(map[3 * kPage + i], 0) << i;
  }
  // Nothing to populate, and a range no longer mapped: no effect, no fault.
  populate_pages(map, 0);
  ASSERT_EQ(::munmap(map, kPages * kPage), 0);
  populate_pages(map, kPages * kPage);
}

}  // namespace
}  // namespace ostrel::memory
