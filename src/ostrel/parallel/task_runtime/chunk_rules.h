// Chunking rules of the kernels that derive their loop size from a work
// estimate: the Einsum contraction-tree reduction and the blocked 2-D
// transpose. Each decides between one call over everything and a
// parallel-for with a computed chunk size.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace ostrel::cpu {

struct ChunkPlan {
  bool single_call;  // run the body once over the whole output
  uint64_t chunk;    // items per chunk of the parallel-for
};

struct EinsumChunkError {
  enum class Kind { CountOverflow, OutputLength } kind;
  std::string what;       // CountOverflow: "contraction-tree output" or "contraction-tree reduction"
  uint64_t have = 0;      // OutputLength: the buffer's element count
  uint64_t expected = 0;  // OutputLength: the product of the output extents
  std::string message() const;
};

// Output buffer of `length` elements, output and reduced extents, k operands.
tl::expected<ChunkPlan, EinsumChunkError> einsum_tree_chunk_plan(uint64_t length,
                                                                 std::span<const uint64_t> output_extents,
                                                                 std::span<const uint64_t> reduced_extents,
                                                                 uint64_t operands);

}  // namespace ostrel::cpu
