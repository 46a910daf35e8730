/*
 * Sizes einsum chunks so that each performs roughly one stream chunk's worth of operand reads, and
 * picks a single call when the total work is too small to split.
 */
#include "ostrel/parallel/task_runtime/chunk_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/parallel/task_runtime/grain.h"
#include "support/checked.h"

namespace ostrel::cpu {

std::string EinsumChunkError::message() const {
  switch (kind) {
    case Kind::CountOverflow: return fmt::format("Einsum {} element count overflowed", what);
    case Kind::OutputLength:
      return fmt::format("Einsum contraction-tree output buffer has {} elements, expected {}", have, expected);
  }
  return {};
}

tl::expected<ChunkPlan, EinsumChunkError> einsum_tree_chunk_plan(uint64_t length,
                                                                 std::span<const uint64_t> output_extents,
                                                                 std::span<const uint64_t> reduced_extents,
                                                                 uint64_t operands) {
  using Kind = EinsumChunkError::Kind;
  auto e = support::checked_product(output_extents);
  if (!e) return tl::unexpected(EinsumChunkError{Kind::CountOverflow, "contraction-tree output"});
  if (length != *e) return tl::unexpected(EinsumChunkError{Kind::OutputLength, {}, length, *e});
  // Decided before the reduction is multiplied, so an empty output never reports a reduction
  // overflow.
  if (length == 0) return ChunkPlan{true, 1};
  auto r = support::checked_product(reduced_extents);
  if (!r) return tl::unexpected(EinsumChunkError{Kind::CountOverflow, "contraction-tree reduction"});

  uint64_t work;
  // Reads per output element; on overflow the cap leads to the smallest chunk instead of a wrapped
  // count.
  if (__builtin_mul_overflow(*r, operands, &work)) work = std::numeric_limits<uint64_t>::max();
  work = std::max<uint64_t>(work, 1);
  const uint64_t reads = grain::kStream.chunk;
  // Rounds up: 1000 reads at 300 per element give 4 elements. The clamp then keeps the chunk
  // between 1 and `length`.
  uint64_t chunk = reads / work + (reads % work != 0 ? 1 : 0);
  chunk = std::max<uint64_t>(std::min(chunk, length), 1);

  // Widened because 2^40 reductions over 2^30 outputs would wrap to 0 in 64 bits and look like too
  // little work.
  unsigned __int128 total = static_cast<unsigned __int128>(std::max<uint64_t>(*r, 1)) * length * operands;
  bool single = length == 1 || total < (unsigned __int128)grain::kStream.min_work;
  return ChunkPlan{single, chunk};
}


}  // namespace ostrel::cpu
