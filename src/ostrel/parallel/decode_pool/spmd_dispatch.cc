/*
 * Splits a loop over rows, items or bytes into tiles, each a start and a length, and runs them on
 * the persistent decode pool. A dispatch function asks for a usable pool, decides whether the work
 * is worth splitting, plans tiles from the pool's group weights, and hands them to the fixed or
 * the stealing runner. Fixed tiles belong to participants by index; stolen ones are drawn from a
 * shared counter. Without a usable pool the row and item loops go to the task runtime, a copy runs
 * on the caller, and column dispatch tells its caller to do the work.
 */
#include "ostrel/parallel/decode_pool/spmd_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "ostrel/parallel/decode_pool/budget.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace ostrel::cpu::decode {
namespace {

// Sticks at the largest value on overflow, so a huge workload still compares as large and does not
// wrap to a small one.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Halves round up for an even `a`: 6 with a = 4 gives 8, and 9 gives 8. `a` must not be zero.
uint64_t nearest_multiple(uint64_t s, uint64_t a) { return a * ((s + a / 2) / a); }

uint64_t splitmix(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Borrows the plan and the body from the runner's stack frame, so the dispatch must not return
// while a participant still uses them. `next` serves the stealing runner only.
struct TileJob {
  const std::vector<Tile>* tiles;
  const std::function<void(uint64_t, uint64_t)>* body;
  std::atomic<uint64_t> next{0};
};

void run_tile(const TileJob& job, uint64_t t) {
  support::check_invariant(t < job.tiles->size(), "SPMD tile index beyond the plan");
  const Tile& tile = (*job.tiles)[t];
  // Empty tiles are normal in a plan with fewer rows than participants; the body is not called for
  // them.
  if (tile.length != 0) (*job.body)(tile.start, tile.length);
}

}  // namespace

std::vector<Tile> split_tiles_by_weight(std::span<const uint64_t> weights, uint64_t rows) {
  uint64_t total = 0;
  for (uint64_t w : weights) total += w;
  support::check_invariant(total >= 1, "SPMD split without participants");
  std::vector<Tile> tiles;
  uint64_t given = 0;
  for (size_t g = 0; g < weights.size(); ++g) {
    // The last group takes what the rounded-down shares leave: weights 2 and 1 over 10 rows give 6
    // and 4.
    const uint64_t r = g + 1 == weights.size() ? rows - given : sat_mul(rows, weights[g]) / total;
    const uint64_t base = weights[g] == 0 ? 0 : r / weights[g], extra = weights[g] == 0 ? 0 : r % weights[g];
    uint64_t at = given;
    for (uint64_t k = 0; k < weights[g]; ++k) {
      const uint64_t len = base + (k < extra ? 1 : 0);
      tiles.push_back({at, len});
      at += len;
    }
    given += r;
  }
  return tiles;
}

// Shuffles tiles within each group's slice only, so rows planned for a group stay with it. Relies
// on the tiles being laid out group by group, one per unit of weight.
void build_tile_order(std::vector<Tile>& tiles, std::span<const uint64_t> weights, const ChunkPermutation& perm) {
  if (tiles.size() < 2 || perm.kind == ChunkPermutation::Kind::Identity) return;
  uint64_t begin = 0;
  for (uint64_t w : weights) {
    if (begin >= tiles.size()) break;
    const uint64_t end = std::min<uint64_t>(tiles.size(), begin + w);
    const uint64_t n = end - begin;
    if (n >= 2) {
      std::vector<uint64_t> p(n);
      for (uint64_t j = 0; j < n; ++j) p[j] = j;
      if (perm.kind == ChunkPermutation::Kind::Rotate) {
        // Reducing the parameter first keeps the sum from overflowing. With n = 4 and a parameter
        // of 1 the order is 1, 2, 3, 0.
        for (uint64_t j = 0; j < n; ++j) p[j] = (j + perm.param % n) % n;
      } else {
        uint64_t state = perm.param ^ 0x9E3779B97F4A7C15ull;
        // A Fisher-Yates shuffle from the back. The state restarts from the parameter for each
        // group, so equal seeds give equal orders.
        for (uint64_t m = n; m >= 2; --m) std::swap(p[m - 1], p[splitmix(state) % m]);
      }
      std::vector<Tile> old(tiles.begin() + static_cast<long>(begin), tiles.begin() + static_cast<long>(end));
      for (uint64_t j = 0; j < n; ++j) tiles[begin + j] = old[p[j]];
    }
    begin = end;
  }
}

std::vector<Tile> spmd_tile_plan(std::span<const uint64_t> weights, uint64_t rows, uint64_t align,
                                 const ChunkPermutation& perm) {
  std::vector<Tile> tiles = split_tiles_by_weight(weights, rows);
  if (align > 1) {
    uint64_t sum = 0, prev = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
      sum += tiles[i].length;
      // Rounding the running sum, not each length, keeps errors from adding up. The clamp stops a
      // bound from passing the end: 10 rows aligned to 4 would round to 12. The last bound is
      // exactly `rows`, even if unaligned.
      const uint64_t bound = i + 1 == tiles.size() ? rows : std::clamp(nearest_multiple(sum, align), prev, rows);
      tiles[i] = {prev, bound - prev};
      prev = bound;
    }
  }
  // Reordering must come last, because the alignment pass needs the tiles in ascending row order.
  build_tile_order(tiles, weights, perm);
  return tiles;
}

uint64_t steal_tiles_per_worker() {
  // Read once per process, so later changes to the variable have no effect. A missing, unreadable
  // or zero value gives 4.
  static const uint64_t k = [] {
    auto v = support::parse_u64(support::env_value(kStealTilesVar), false);
    return v && *v != 0 ? *v : 4;
  }();
  return k;
}

std::vector<Tile> plan_steal_tiles(std::span<const uint64_t> weights, uint64_t rows, uint64_t align,
                                   const ChunkPermutation& perm, uint64_t per_worker) {
  align = std::max<uint64_t>(align, 1);
  if (rows == 0) return {Tile{0, 0}};
  uint64_t participants = 0;
  for (uint64_t w : weights) participants += w;
  // The smallest multiple of the alignment that is at least 32 rows: an alignment of 5 gives 35.
  const uint64_t f = align * ((32 + align - 1) / align);
  const uint64_t t = std::min({rows, std::max<uint64_t>(1, (rows + f - 1) / f),
                               std::max<uint64_t>(1, sat_mul(participants, per_worker))});
  // With no more tiles than participants there is nothing left to steal, so each participant gets
  // one planned tile.
  if (t <= participants) return spmd_tile_plan(weights, rows, align, perm);
  std::vector<Tile> tiles;
  uint64_t prev = 0;
  for (uint64_t i = 1; i <= t; ++i) {
    uint64_t bound = rows;
    if (i < t) {
      // Rounded up: 1000 rows in 16 tiles put the first bound at 63, not 62.5.
      const uint64_t exact = (sat_mul(rows, i) + t - 1) / t;
      bound = std::clamp(nearest_multiple(exact, align), prev, rows);
    }
    tiles.push_back({prev, bound - prev});
    prev = bound;
  }
  return tiles;
}

void run_fixed_tiles(const SpmdPool& pool, const std::vector<Tile>& tiles,
                     const std::function<void(uint64_t, uint64_t)>& body) {
  TileJob job{&tiles, &body};
  auto fn = [](void* data, uint64_t t) {
    const auto& j = *static_cast<const TileJob*>(data);
    // A plan may be shorter than the pool; participants past its end do nothing.
    if (t < j.tiles->size()) run_tile(j, t);
  };
  pool.dispatch(fn, &job, [&] {
    for (uint64_t t = 0; t < tiles.size(); ++t) run_tile(job, t);
  });
}

void run_stealing_tiles(const SpmdPool& pool, const std::vector<Tile>& tiles,
                        const std::function<void(uint64_t, uint64_t)>& body) {
  TileJob job{&tiles, &body};
  auto fn = [](void* data, uint64_t) {
    auto& j = *static_cast<TileJob*>(data);
    // The atomic increment gives each index to one participant. Relaxed order is enough because
    // the counter hands out indices and publishes no data.
    for (uint64_t t = j.next.fetch_add(1, std::memory_order_relaxed); t < j.tiles->size();
         t = j.next.fetch_add(1, std::memory_order_relaxed))
      run_tile(j, t);
  };
  // The fallback drains the same counter on the calling thread, so it covers the whole plan.
  pool.dispatch(fn, &job, [&] { fn(&job, 0); });
}

void dispatch_items(uint64_t n, const std::function<void(uint64_t)>& body) {
  if (SpmdPool* pool = usable_spmd_pool()) {
    if (n < 2 || pool->tile_count() < 2) {
      for (uint64_t i = 0; i < n; ++i) body(i);
      return;
    }
    std::vector<Tile> tiles = split_tiles_by_weight(pool->group_weights(), n);
    build_tile_order(tiles, pool->group_weights(), pool->permutation());
    run_fixed_tiles(*pool, tiles, [&](uint64_t first, uint64_t count) {
      for (uint64_t i = first; i < first + count; ++i) body(i);
    });
    return;
  }
  dispatch_chunks(n, body);
}

// Returns the rows per chunk, or nothing when the loop should stay serial. For q = 4, 1000 rows
// and 1000000 units of work, the threshold of 32768 is met, c = min(8, 31, 1000) = 8, and a chunk
// is 125 rows. The floor of 16 keeps loops of up to 16 rows serial.
std::optional<uint64_t> split_chunk_rows(uint64_t q, uint64_t rows, uint64_t work) {
  if (q < 2 || rows == 0) return std::nullopt;
  if (work < sat_mul(q, q < 49 ? 8192 : 65536)) return std::nullopt;
  const uint64_t c = std::min({q < 49 ? 2 * q : q, (work + 32767) / 32768, rows});
  if (c < 2) return std::nullopt;
  const uint64_t chunk = std::max<uint64_t>((rows + c - 1) / c, 16);
  if (chunk >= rows) return std::nullopt;
  return chunk;
}

void dispatch_rows(uint64_t rows, uint64_t work_per_row, const std::function<void(uint64_t, uint64_t)>& body) {
  const uint64_t work = sat_mul(rows, work_per_row);
  if (SpmdPool* pool = usable_spmd_pool()) {
    // Only the decision to split is used here; the tile plan sets the sizes. With zero rows the
    // body is still called once, with a count of 0.
    if (!split_chunk_rows(pool->tile_count(), rows, work)) return body(0, rows);
    if (pool->work_stealing()) {
      run_stealing_tiles(*pool,
                         plan_steal_tiles(pool->group_weights(), rows, 1, pool->permutation(), steal_tiles_per_worker()),
                         body);
    } else {
      run_fixed_tiles(*pool, spmd_tile_plan(pool->group_weights(), rows, 1, pool->permutation()), body);
    }
    return;
  }
  // A thread already inside a task counts as one participant, which makes the loop run serially
  // and not nest.
  const uint64_t q = in_task_body() || in_runtime_task() ? 1 : process_task_pool().thread_count();
  const auto chunk = split_chunk_rows(q, rows, work);
  if (!chunk) return body(0, rows);
  parallel_for(rows, *chunk, 1, [&](uint64_t first, uint64_t end) {
    // `first` and `end` count chunks, not rows. With 100 rows in chunks of 16, chunk 6 would end
    // at 112 and is cut to 100.
    const uint64_t r0 = first * *chunk, r1 = std::min(rows, end * *chunk);
    if (r1 > r0) body(r0, r1 - r0);
  });
}

// Returns false without running anything when there is no usable pool, so the caller must then do
// the columns itself. With `threshold` false, even small work is spread.
bool dispatch_decode_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold,
                             const std::function<void(uint64_t, uint64_t)>& body) {
  SpmdPool* pool = usable_spmd_pool();
  if (pool == nullptr) return false;
  if (n == 0) return true;
  if (threshold && (pool->workers() < 2 || !split_chunk_rows(pool->workers(), n, work))) {
    body(0, n);
    return true;
  }
  if (pool->work_stealing()) {
    run_stealing_tiles(*pool, plan_steal_tiles(pool->group_weights(), n, align, pool->permutation(),
                                               steal_tiles_per_worker()),
                       body);
  } else {
    run_fixed_tiles(*pool, spmd_tile_plan(pool->group_weights(), n, align, pool->permutation()), body);
  }
  return true;
}

void dispatch_copy(void* dst, const void* src, uint64_t bytes, uint64_t rows) {
  if (bytes == 0) return;
  SpmdPool* pool = usable_spmd_pool();
  if (rows == 0 || pool == nullptr || pool->tile_count() < 2) {
    std::memcpy(dst, src, bytes);
    return;
  }
  const uint64_t row_bytes = bytes / rows;
  std::vector<Tile> tiles = split_tiles_by_weight(pool->group_weights(), rows);
  build_tile_order(tiles, pool->group_weights(), pool->permutation());
  run_fixed_tiles(*pool, tiles, [&](uint64_t first, uint64_t count) {
    // The tile that reaches the last row also copies the remainder of the division: 1000 bytes in
    // 7 rows are 142 each, and the last 6 go with row 6.
    const uint64_t end = first + count == rows ? bytes : (first + count) * row_bytes;
    std::memcpy(static_cast<char*>(dst) + first * row_bytes, static_cast<const char*>(src) + first * row_bytes,
                end - first * row_bytes);
  });
}

uint64_t NumaPlan::total_weight() const {
  uint64_t t = 0;
  for (const auto& n : nodes) t += n.second;
  return t;
}

std::vector<uint64_t> NumaPlan::split_rows_by_node(uint64_t rows) const {
  const uint64_t total = total_weight();
  std::vector<uint64_t> out;
  // No weight gives no ratio to split by, so the single node takes all rows.
  if (total == 0) {
    support::check_invariant(nodes.size() == 1, "a NUMA plan without weight must have one node");
    return {rows};
  }
  uint64_t given = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t r = i + 1 == nodes.size() ? rows - given : sat_mul(rows, nodes[i].second) / total;
    out.push_back(r);
    given += r;
  }
  return out;
}

const NumaPlan* NumaPlan::for_current_thread() {
  if (!current_thread_marked_for_decode()) return nullptr;
  // Worked out once, by the first marked thread; the budget setting seen then holds for the
  // process.
  static const NumaPlan* const plan = numa_split_decode_plan(decode_thread_budget().has_value());
  return plan;
}

// Returns no plan on either path, so callers use flat decode. The notice appears once, worded by
// the first call's `bounded`, and a setting that fails to resolve prints nothing here.
const NumaPlan* numa_split_decode_plan(bool bounded) {
  const auto resolved = resolve_decode_affinity_env();
  if (const auto* a = std::get_if<DecodeAffinity>(&resolved); a && a->kind == DecodeAffinity::Kind::NumaSplit) {
    static std::once_flag once;
    std::call_once(once, [&] {
      std::fprintf(stderr, "corvane: numa-split decode unavailable; %s\n",
                   bounded ? "host exposes no multi-node topology (single node or a platform without discoverable "
                             "NUMA topology); numa-split falls back to flat single-node decode"
                           : "CORVANE_CPU_DECODE_THREADS=0 opts out of the bounded pool; numa-split needs a bounded "
                             "worker count -- using the global pool");
    });
  }
  return nullptr;
}

}  // namespace ostrel::cpu::decode
