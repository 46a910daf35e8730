// Host memory from the system allocator, with refusals as values, and the
// interface of a host allocator that a provider allocates through.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "ostrel/memory/memory_request.h"

namespace ostrel::memory {

// A host block of `len` bytes (one byte when `len` is 0) aligned to `align`.
// An alignment that is not a power of two, or a size that rounds past
// 2^63 - 1, is an InvalidRequest; a refusal of the system allocator is an
// AllocationFailed. Both name the host tier and `len`.
// Every size comes from malloc, so a first run's buffers reuse pages the
// process already holds instead of faulting fresh ones in; while huge-page
// advice is on, the whole huge pages inside a block of 2 MiB or more are
// offered to transparent huge pages, which only pages not yet touched take.
tl::expected<void*, MemoryRequestError> allocate_host(uint64_t len, uint64_t align);

// The alignment for a buffer that an executor keeps from run to run, which
// its kernels write whole at the first run and at every run after. While
// huge-page advice is on, a block of at least a huge page asks for one: a
// block malloc places anywhere in a huge page gets the advice only over the
// whole huge pages inside it (often none under 4 MiB), one that starts on a
// huge page faults in 2 MiB at a time from its first byte. With the advice
// off, and for smaller blocks, `align`.
inline constexpr uint64_t kKeptBlockAlignment = uint64_t{2} << 20;
uint64_t kept_block_alignment(uint64_t len, uint64_t align);

// Gives back a block of allocate_host with the same `len` and `align`; does
// nothing for a pair that is not a valid layout (no such block exists).
void free_with_layout(void* block, uint64_t len, uint64_t align);

// Blocks of at least one huge page (2 MiB) come straight from the kernel,
// aligned to a huge page, with their whole huge pages offered to its
// transparent huge pages; smaller ones from aligned_alloc. Either way the
// block is 64-byte aligned. Large long-lived operands (packed convolution
// weights) are swept plane after plane by the kernels; on small pages
// nearly every plane misses the TLB. nullptr when the system refuses.
// `huge_pages` false keeps the block on small pages: for copies made while
// a run waits, since a huge page's first touch may wait on the kernel's
// compaction of memory (several milliseconds a page when memory is
// fragmented), where a small page's costs microseconds.
void* allocate_pages(uint64_t bytes, bool huge_pages = true);

// Faults in, for writing, every small page that overlaps [start, start +
// len), without changing any byte: one call populates a run of pages for
// less than a fault per page costs. A hint: pages it cannot populate (an
// older kernel, a range not mapped) are left to fault in when touched.
void populate_pages(const void* start, uint64_t len);

// Whether blocks from allocate_pages and large ones from allocate_host ask
// for huge pages (on until told otherwise). A huge page is cleared by the
// one thread that first touches it while the others wait on it, so a
// process whose kernels fault blocks in from several threads at once does
// better with small pages, each thread clearing its own slice.
void set_huge_page_advice(bool on);

// Gives back a block of allocate_pages with the same `bytes`.
void free_pages(void* block, uint64_t bytes);

// Bytes of freed mid-size blocks (1 KiB to below 1 MiB) kept for reuse by
// the same size class (quarters of a power of two) and alignment, at most
// 64 MiB; past that the oldest kept blocks go back first.
uint64_t mid_size_reserve_bytes();

// Where a provider's host buffers come from and go back to. Implementations
// are called from any thread.
class HostAllocator {
 public:
  virtual ~HostAllocator() = default;

  virtual std::string debug() const = 0;
  virtual tl::expected<void*, MemoryRequestError> allocate(uint64_t size, uint64_t alignment) = 0;
  // `size` and `alignment` are those the block was allocated with.
  virtual void release(void* block, uint64_t size, uint64_t alignment) = 0;
  // As release, answering the released size.
  uint64_t release_sized(void* block, uint64_t size, uint64_t alignment) {
    release(block, size, alignment);
    return size;
  }
};

}  // namespace ostrel::memory
