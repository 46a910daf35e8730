#include "ostrel/memory/host_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <optional>

namespace ostrel::memory {
namespace {

constexpr uint64_t kMaxLayoutBytes = (uint64_t{1} << 63) - 1;

constexpr std::string_view kInvalidLayout =
    "the requested size and alignment are not a valid layout; the alignment must be a power of two and the rounded "
    "size must not overflow";
constexpr std::string_view kSystemRefused =
    "the system allocator refused bytes the governor had granted; the process is out of address space or the host "
    "is out of memory";

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The block size of a valid layout, none otherwise.
std::optional<uint64_t> layout_bytes(uint64_t len, uint64_t align) {
  const uint64_t size = len == 0 ? 1 : len;
  if (!is_power_of_two(align)) return std::nullopt;
  uint64_t rounded = 0;
  if (__builtin_add_overflow(size, align - 1, &rounded)) return std::nullopt;
  rounded &= ~(align - 1);
  if (rounded > kMaxLayoutBytes) return std::nullopt;
  return size;
}

}  // namespace

tl::expected<void*, MemoryRequestError> allocate_host(uint64_t len, uint64_t align) {
  const auto size = layout_bytes(len, align);
  if (!size)
    return tl::unexpected(MemoryRequestError::InvalidRequest{"host", len, std::string(kInvalidLayout)});
  void* block = nullptr;
  // malloc already aligns to max_align_t; stronger alignments need
  // posix_memalign, which also wants at least pointer alignment.
  if (align <= alignof(std::max_align_t)) {
    block = std::malloc(static_cast<size_t>(*size));
  } else if (::posix_memalign(&block, static_cast<size_t>(align), static_cast<size_t>(*size)) != 0) {
    block = nullptr;
  }
  if (block == nullptr)
    return tl::unexpected(MemoryRequestError::AllocationFailed{"host", len, std::string(kSystemRefused)});
  return block;
}

void free_with_layout(void* block, uint64_t len, uint64_t align) {
  if (!layout_bytes(len, align)) return;
  std::free(block);
}

}  // namespace ostrel::memory
