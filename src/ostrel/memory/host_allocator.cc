#include "ostrel/memory/host_allocator.h"
#include "support/huge_pages.h"
#include "support/saturating.h"

#include <atomic>
#include <bit>
#include <list>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

namespace ostrel::memory {
namespace {

using support::kHugePageBytes;
constexpr uint64_t kSmallPageBytes = 4096;

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) & ~(to - 1); }

std::atomic<bool> huge_page_advice{true};

// Blocks allocate_pages maps itself; the same test on both sides.
bool mapped_block(uint64_t bytes) { return bytes >= kHugePageBytes && bytes <= (uint64_t{1} << 62); }

constexpr uint64_t kMaxLayoutBytes = (uint64_t{1} << 63) - 1;

constexpr std::string_view kInvalidLayout =
    "the requested size and alignment are not a valid layout; the alignment must be a power of two and the rounded "
    "size must not overflow";
constexpr std::string_view kSystemRefused =
    "the system allocator refused bytes the governor had granted; the process is out of address space or the host "
    "is out of memory";

// The block size of a valid layout, none otherwise.
std::optional<uint64_t> layout_bytes(uint64_t len, uint64_t align) {
  const uint64_t size = len == 0 ? 1 : len;
  if (!support::is_power_of_two(align)) return std::nullopt;
  uint64_t rounded = 0;
  if (__builtin_add_overflow(size, align - 1, &rounded)) return std::nullopt;
  rounded &= ~(align - 1);
  if (rounded > kMaxLayoutBytes) return std::nullopt;
  return size;
}

// A run that releases its buffers after their last use frees and allocates
// the same sizes at every node, run after run. glibc gives a freed block of
// 128 KiB or more back to the kernel (it unmaps it, or trims the heap's
// top), so each reuse of such a block pays its page faults again; below
// that, its bin search costs several times an exact-size lookup and a free
// next to the heap's top can trim pages the next allocation faults back
// in. Blocks from 1 KiB to below 1 MiB are therefore kept here, up to
// 64 MiB in all, and handed out again for the same size class and
// alignment. The classes are quarters of a power of two, so a buffer that
// grows a little every run (a key/value cache) still finds the block it
// freed a run or two before; when the budget is full the oldest kept blocks
// go back first.
// Larger blocks are the provider cache's business; smaller ones are cheap
// in malloc's own caches.
class MidSizeReserve {
 public:
  static constexpr uint64_t kMinBytes = uint64_t{1} << 10;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 20;
  static constexpr uint64_t kBudgetBytes = uint64_t{64} << 20;

  static bool covers(uint64_t size) { return size >= kMinBytes && size < kMaxBytes; }

  // The bytes a covered block of `size` really has: at most a quarter more.
  static uint64_t class_bytes(uint64_t size) {
    const uint64_t step = std::bit_floor(size) / 4;
    return round_up(size, step);
  }

  // A block of the class, or none. On a miss the blocks of the class just
  // below go back to malloc first: a buffer that has grown into this class
  // will not want them again, and malloc can merge them into room for the
  // new block instead of taking fresh pages.
  void* take(uint64_t bytes, uint64_t align) {
    std::vector<void*> outgrown;
    {
      std::lock_guard lock(mutex_);
      auto it = blocks_.find(key(bytes, align));
      if (it != blocks_.end() && !it->second.empty()) {
        const auto entry = it->second.back();
        it->second.pop_back();
        void* block = entry->block;
        order_.erase(entry);
        held_ -= bytes;
        return block;
      }
      const uint64_t below = bytes - std::bit_floor(bytes - 1) / 4;
      if (below >= kMinBytes) {
        auto low = blocks_.find(key(below, align));
        if (low != blocks_.end()) {
          for (const auto& entry : low->second) {
            outgrown.push_back(entry->block);
            order_.erase(entry);
            held_ -= below;
          }
          low->second.clear();
        }
      }
    }
    for (void* b : outgrown) std::free(b);
    return nullptr;
  }

  bool keep(void* block, uint64_t bytes, uint64_t align) {
    if (bytes > kBudgetBytes) return false;
    std::vector<void*> evicted;
    {
      std::lock_guard lock(mutex_);
      while (held_ + bytes > kBudgetBytes) evicted.push_back(evict_oldest());
      try {
        auto& stack = blocks_[key(bytes, align)];
        stack.reserve(stack.size() + 1);
        order_.push_back(Entry{block, bytes, key(bytes, align)});
        stack.push_back(std::prev(order_.end()));
      } catch (const std::bad_alloc&) {
        for (void* b : evicted) std::free(b);
        return false;
      }
      held_ += bytes;
    }
    for (void* b : evicted) std::free(b);
    return true;
  }

  uint64_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  struct Entry {
    void* block;
    uint64_t bytes;
    uint64_t key;
  };

  // Class sizes up to 1 MiB and power-of-two alignments below 2^42 fit one word.
  static uint64_t key(uint64_t bytes, uint64_t align) {
    return bytes | (static_cast<uint64_t>(__builtin_ctzll(align)) << 21);
  }

  // Each key's stack is in the order its blocks were kept, so the oldest
  // entry of the whole reserve is the bottom of its key's stack.
  void* evict_oldest() {
    const Entry oldest = order_.front();
    auto& stack = blocks_[oldest.key];
    stack.erase(stack.begin());
    order_.pop_front();
    held_ -= oldest.bytes;
    return oldest.block;
  }

  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<uint64_t, std::vector<std::list<Entry>::iterator>> blocks_;
  uint64_t held_ = 0;
};

// Below 1 KiB malloc's own caches serve ordinary alignments, but not the
// 64 bytes a kernel buffer asks for: posix_memalign then carves every block
// out of a larger one, a bin search and a split each time, and a decode
// step frees and allocates hundreds of such buffers. Freed ones are kept
// here by 64-byte class, threaded through their own first word, up to
// 4 MiB in all; past that they go straight back to malloc.
class SmallBlockReserve {
 public:
  static constexpr uint64_t kClassBytes = 64;
  static constexpr uint64_t kMaxBytes = MidSizeReserve::kMinBytes;
  static constexpr uint64_t kBudgetBytes = uint64_t{4} << 20;

  static bool covers(uint64_t size, uint64_t align) {
    return size < kMaxBytes && align > alignof(std::max_align_t) && align <= kClassBytes;
  }
  static uint64_t class_bytes(uint64_t size) { return round_up(size, kClassBytes); }

  void* take(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    Link*& head = heads_[index(bytes)];
    Link* block = head;
    if (block == nullptr) return nullptr;
    head = block->next;
    held_ -= bytes;
    return block;
  }

  bool keep(void* block, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (held_ + bytes > kBudgetBytes) return false;
    Link* link = static_cast<Link*>(block);
    Link*& head = heads_[index(bytes)];
    link->next = head;
    head = link;
    held_ += bytes;
    return true;
  }

 private:
  struct Link {
    Link* next;
  };
  static size_t index(uint64_t bytes) { return static_cast<size_t>(bytes / kClassBytes - 1); }

  std::mutex mutex_;
  Link* heads_[kMaxBytes / kClassBytes] = {};
  uint64_t held_ = 0;
};

// Never destroyed, as the mid-size reserve below.
SmallBlockReserve& small_block_reserve() {
  static SmallBlockReserve* reserve = new SmallBlockReserve();
  return *reserve;
}

// Never destroyed: blocks may be freed during static destruction.
MidSizeReserve& mid_size_reserve() {
  static MidSizeReserve* reserve = new MidSizeReserve();
  return *reserve;
}

}  // namespace

void* allocate_pages(uint64_t bytes, bool huge_pages) {
  if (!mapped_block(bytes)) return std::aligned_alloc(64, static_cast<size_t>(round_up(bytes == 0 ? 1 : bytes, 64)));
  // Map a huge page more than needed, then cut the ends so that the block
  // starts on a huge-page boundary.
  const uint64_t len = round_up(bytes, kSmallPageBytes);
  const uint64_t span = len + kHugePageBytes - kSmallPageBytes;
  void* map = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(map);
  const uintptr_t start = round_up(base, kHugePageBytes);
  if (start > base) ::munmap(map, static_cast<size_t>(start - base));
  const uintptr_t end = start + len;
  if (base + span > end) ::munmap(reinterpret_cast<void*>(end), static_cast<size_t>(base + span - end));
  if (huge_pages && huge_page_advice.load(std::memory_order_relaxed))
    support::advise_huge_pages(reinterpret_cast<void*>(start), len);
  return reinterpret_cast<void*>(start);
}

void populate_pages(const void* start, uint64_t len) {
  if (len == 0) return;
#ifdef MADV_POPULATE_WRITE
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // Linux 5.14's value; refused (EINVAL) by older kernels
#endif
  const auto first = reinterpret_cast<uintptr_t>(start) & ~(kSmallPageBytes - 1);
  const uint64_t end = round_up(reinterpret_cast<uintptr_t>(start) + len, kSmallPageBytes);
  (void)::madvise(reinterpret_cast<void*>(first), static_cast<size_t>(end - first), kPopulateWrite);
}

void set_huge_page_advice(bool on) { huge_page_advice.store(on, std::memory_order_relaxed); }

uint64_t kept_block_alignment(uint64_t len, uint64_t align) {
  const bool advised = huge_page_advice.load(std::memory_order_relaxed);
  return advised && len >= kKeptBlockAlignment && align <= kKeptBlockAlignment ? kKeptBlockAlignment : align;
}

void free_pages(void* block, uint64_t bytes) {
  if (block == nullptr) return;
  if (!mapped_block(bytes)) {
    std::free(block);
    return;
  }
  ::munmap(block, static_cast<size_t>(round_up(bytes, kSmallPageBytes)));
}

uint64_t mid_size_reserve_bytes() { return mid_size_reserve().held(); }

tl::expected<void*, MemoryRequestError> allocate_host(uint64_t len, uint64_t align) {
  const auto size = layout_bytes(len, align);
  if (!size)
    return tl::unexpected(MemoryRequestError::InvalidRequest{"host", len, std::string(kInvalidLayout)});
  const bool small = SmallBlockReserve::covers(*size, align);
  const bool mid = MidSizeReserve::covers(*size);
  const uint64_t bytes = small ? SmallBlockReserve::class_bytes(*size)
                       : mid   ? MidSizeReserve::class_bytes(*size)
                               : *size;
  if (small) {
    if (void* kept = small_block_reserve().take(bytes)) return kept;
  } else if (mid) {
    if (void* kept = mid_size_reserve().take(bytes, align)) return kept;
  }
  void* block = nullptr;
  // malloc already aligns to max_align_t; stronger alignments need
  // posix_memalign, which also wants at least pointer alignment.
  if (align <= alignof(std::max_align_t)) {
    block = std::malloc(static_cast<size_t>(bytes));
  } else if (::posix_memalign(&block, static_cast<size_t>(align), static_cast<size_t>(bytes)) != 0) {
    block = nullptr;
  }
  if (block == nullptr)
    return tl::unexpected(MemoryRequestError::AllocationFailed{"host", len, std::string(kSystemRefused)});
  // Pages already held stay as they are; fresh ones inside the advised
  // range fault in as huge pages.
  if (mapped_block(*size) && huge_page_advice.load(std::memory_order_relaxed))
    support::advise_huge_pages(block, *size);
  return block;
}

void free_with_layout(void* block, uint64_t len, uint64_t align) {
  const auto size = layout_bytes(len, align);
  if (!size) return;
  if (SmallBlockReserve::covers(*size, align)) {
    if (!small_block_reserve().keep(block, SmallBlockReserve::class_bytes(*size))) std::free(block);
    return;
  }
  if (MidSizeReserve::covers(*size) && mid_size_reserve().keep(block, MidSizeReserve::class_bytes(*size), align))
    return;
  std::free(block);
}

}  // namespace ostrel::memory
