#include "support/heap_trim.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

#if defined(__GLIBC__)
namespace {

struct Resident {
  uint64_t now = 0, peak = 0;
};

// The process's resident set and its peak, zeros when either cannot be read.
Resident resident_set() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return {};
  unsigned long long size = 0, pages = 0;
  const bool read = std::fscanf(f, "%llu %llu", &size, &pages) == 2;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!read || page <= 0) return {};
  return {pages * static_cast<uint64_t>(page), static_cast<uint64_t>(usage.ru_maxrss) * 1024};
}

}  // namespace
#endif

uint64_t leave_resident_heap_room(uint64_t at_least, uint64_t at_most) {
#if defined(__GLIBC__)
  // Blocks well below malloc's mmap threshold, each page written once. The
  // highest one stays allocated: the others, freed below it, cannot merge
  // into the heap's top, which malloc would trim at once. One such fence is
  // kept for the process; the last call's is let go first.
  constexpr uint64_t kBlock = uint64_t{64} << 10, kPage = 4096;
  static std::mutex mutex;
  static void* fence = nullptr;
  std::lock_guard lock(mutex);
  std::free(fence);
  fence = nullptr;
  // A small process (a model of a few megabytes) keeps its start-up short
  // and its pages few: the floor is at most a 32nd of what it holds.
  const Resident rs = resident_set();
  const uint64_t room = rs.peak > rs.now ? rs.peak - rs.now : 0;
  const uint64_t floor = std::min(at_least, rs.now / 32);
  const uint64_t bytes = room >= floor ? std::min(room, at_most) : floor;
  std::vector<char*> blocks;
  blocks.reserve(bytes / kBlock);
  for (uint64_t k = 0; k < bytes / kBlock; ++k) {
    auto* b = static_cast<char*>(std::malloc(kBlock - 64));
    if (b == nullptr) break;
    for (uint64_t i = 0; i < kBlock - 64; i += kPage) b[i] = 0;
    blocks.push_back(b);
  }
  if (blocks.empty()) return 0;
  std::sort(blocks.begin(), blocks.end());
  fence = blocks.back();
  blocks.pop_back();
  for (char* b : blocks) std::free(b);
  return (blocks.size() + 1) * kBlock;
#else
  (void)at_least;
  (void)at_most;
  return 0;
#endif
}

}  // namespace support
