// Cutting one decode call into tiles for the SPMD pool, and the dispatch
// routines that run a row or item body over them: on the pool when the
// calling thread may use it, else on the task pool, else inline.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu::decode {

struct Tile {
  uint64_t start = 0, length = 0;
  bool operator==(const Tile&) const = default;
};

// One tile per participant: rows split over groups by weight, then evenly
// inside each group.
std::vector<Tile> split_tiles_by_weight(std::span<const uint64_t> weights, uint64_t rows);
// Reorders the tiles inside each group block by the chunk permutation.
void build_tile_order(std::vector<Tile>& tiles, std::span<const uint64_t> weights, const ChunkPermutation& perm);
// The weighted split with boundaries moved to multiples of `align`, ordered.
std::vector<Tile> spmd_tile_plan(std::span<const uint64_t> weights, uint64_t rows, uint64_t align,
                                 const ChunkPermutation& perm);
// Tiles of a work-stealing dispatch (about 32 rows, at most `per_worker`
// tiles per participant).
std::vector<Tile> plan_steal_tiles(std::span<const uint64_t> weights, uint64_t rows, uint64_t align,
                                   const ChunkPermutation& perm, uint64_t per_worker);
inline constexpr const char* kStealTilesVar = "CORVANE_CPU_DECODE_STEAL_TILES_PER_WORKER";
// CORVANE_CPU_DECODE_STEAL_TILES_PER_WORKER, read once (4 by default).
uint64_t steal_tiles_per_worker();

// Runs body(first, count) for every tile of the plan on the pool under the
// dispatch protocol (fixed schedule: participant t runs tile t).
void run_fixed_tiles(const SpmdPool& pool, const std::vector<Tile>& tiles,
                     const std::function<void(uint64_t, uint64_t)>& body);
// The same with tiles claimed from a shared counter.
void run_stealing_tiles(const SpmdPool& pool, const std::vector<Tile>& tiles,
                        const std::function<void(uint64_t, uint64_t)>& body);

// body(i) for i < n: on the SPMD pool (weighted tiles) when the calling
// thread may use it, else as a loop on the task pool, one item per chunk.
void dispatch_items(uint64_t n, const std::function<void(uint64_t)>& body);

// body(first, count) over `rows` rows of `work_per_row` each: on the pool
// (fixed or stealing schedule), on the task pool in chunks, or once on the
// calling thread when splitting does not pay.
void dispatch_rows(uint64_t rows, uint64_t work_per_row, const std::function<void(uint64_t, uint64_t)>& body);

// The persistent-pool route of a decode product over `n` output columns
// (rows of a transposed weight) of total work `work`: false when the calling
// thread may not use the pool, so the caller takes its own route. Otherwise
// runs body(first, count) serially or as one SPMD dispatch and returns true.
// Tiles start on multiples of `align`; `threshold` applies the split rule
// (a column-aligned tile layout is always split).
bool dispatch_decode_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold,
                             const std::function<void(uint64_t, uint64_t)>& body);

// A copy of `bytes` bytes of `src` into `dst`, split into `rows` rows over
// the pool when the calling thread may use it.
void dispatch_copy(void* dst, const void* src, uint64_t bytes, uint64_t rows);

// Whether splitting `rows` rows of total work `work` over q threads pays, and
// the chunk rows when it does.
std::optional<uint64_t> split_chunk_rows(uint64_t q, uint64_t rows, uint64_t work);

// A NUMA plan: nodes (index, weight). Only a host with several nodes would
// have one; none is built here.
struct NumaPlan {
  std::vector<std::pair<uint64_t, uint64_t>> nodes;
  uint64_t total_weight() const;
  // Rows per node: by weight, the remainder to the last node.
  std::vector<uint64_t> split_rows_by_node(uint64_t rows) const;
  // The plan of a decode-marked thread, settled once per process through
  // numa_split_decode_plan; null for other threads.
  static const NumaPlan* for_current_thread();
};
// Prints, once, why numa-split decode is unavailable when it was asked for;
// returns no plan.
const NumaPlan* numa_split_decode_plan(bool bounded);

}  // namespace ostrel::cpu::decode
