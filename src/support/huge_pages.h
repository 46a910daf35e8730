// Page advice on ranges of memory.
//
// Transparent huge pages for a range that is about to be written: the
// advice covers only the whole 2 MiB pages inside it, so that no byte
// outside the range becomes resident (a partial huge page would be filled
// to 2 MiB on its first touch). A hint: small pages still work.
#pragma once

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace support {

inline constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

inline void advise_huge_pages(const void* data, uint64_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t last = (begin + size) & ~(kHugePageBytes - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), static_cast<size_t>(last - first), MADV_HUGEPAGE);
}

// Drops the pages that lie wholly inside [data, data + size) from the
// resident set: a file mapping's bytes stay readable (a touch reads them back
// from the file), private anonymous memory reads as zeros afterwards. The
// bytes dropped, 0 when none.
inline uint64_t drop_whole_pages(const void* data, uint64_t size) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (size == 0 || page == 0 || begin > UINTPTR_MAX - size) return 0;
  const uintptr_t first = (begin + page - 1) / page * page, last = (begin + size) / page * page;
  if (last <= first || ::madvise(reinterpret_cast<void*>(first), static_cast<size_t>(last - first), MADV_DONTNEED) != 0)
    return 0;
  return last - first;
}

}  // namespace support
