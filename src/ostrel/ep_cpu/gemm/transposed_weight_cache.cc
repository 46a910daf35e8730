/*
 * Keeps process-wide maps from a weight's key to its transpose, and does the tiled transposition
 * that fills them. Two maps own their copies, one of float and one of uint16_t, while a third
 * holds spans over memory that belongs to someone else. The caching calls build a key and end in
 * cache_made, which looks under the lock, builds without it and inserts under a second lock. Each
 * map has its own mutex and no two are held together, so a release or clear passes through the
 * maps one after another rather than in one atomic step.
 */
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Mixes every field of the key, so weights of one owner that differ only in generation or shape
// still spread out. A collision costs time only, since the key's equality decides a match.
struct KeyHash {
  size_t operator()(const TransposedWeightKey& k) const {
    uint64_t h = k.weight.owner * 0x9E3779B97F4A7C15ull;
    h ^= k.weight.generation + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= k.rows * 0xBF58476D1CE4E5B9ull + (h << 6) + (h >> 2);
    h ^= k.cols * 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    h ^= k.tag;
    return static_cast<size_t>(h);
  }
};

// Every access to map must hold mu.
template <class V>
struct KeyedMap {
  std::mutex mu;
  std::unordered_map<TransposedWeightKey, V, KeyHash> map;
};

template <class T>
using Cache = KeyedMap<std::shared_ptr<const std::vector<T>>>;
// Transposes that owners lent (lend_transposed_weight).
using LentCache = KeyedMap<std::span<const float>>;

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so calls from other static initialisers work too.
Cache<float>& f32_cache() {
  static Cache<float> cache;
  return cache;
}

Cache<uint16_t>& half_cache() {
  static Cache<uint16_t> cache;
  return cache;
}

LentCache& lent_cache() {
  static LentCache cache;
  return cache;
}


// Dividing first avoids the overflow that a + b - 1 could give.
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Blocked transpose; column ranges run as tasks for large matrices.
template <class T>
std::vector<T> transpose_blocked(std::span<const T> src, size_t rows, size_t cols) {
  // The length must already equal rows * cols, as the loops index by shape alone. The callers
  // check this.
  std::vector<T> out(src.size());
  // Consecutive j write `rows` elements apart, so a plain double loop over a large matrix would
  // touch a new cache line with each write. Small tiles come back to the same lines while they are
  // still cached.
  constexpr size_t kTile = 32;
  // Source columns c0 to c1 are rows c0 to c1 of the output, so tasks with disjoint column ranges
  // never write the same element and need no lock.
  auto run = [&](size_t c0, size_t c1) {
    for (size_t i0 = 0; i0 < rows; i0 += kTile) {
      const size_t i1 = std::min(rows, i0 + kTile);
      for (size_t j0 = c0; j0 < c1; j0 += kTile) {
        const size_t j1 = std::min(c1, j0 + kTile);
        for (size_t i = i0; i < i1; ++i) {
          for (size_t j = j0; j < j1; ++j) out[j * rows + i] = src[i * cols + j];
        }
      }
    }
  };
  // Below 262,144 elements the work stays on the calling thread.
  if (src.size() < (size_t{1} << 18)) {
    run(0, cols);
  } else {
    const size_t t = process_task_pool().thread_count();
    const size_t width = std::max<size_t>(1, ceil_div(cols, t));
    parallel_for(cols, width, 1, [&](uint64_t first, uint64_t end) {
      // Task indices count chunks of `width` columns, and the last chunk may overrun. 10 columns
      // on 4 threads give width 3 and chunks starting at 0, 3, 6 and 9, the last one cut from 12
      // to 10.
      run(first * width, std::min<size_t>(cols, end * width));
    });
  }
  return out;
}

template <class T, class Make>
std::optional<CachedTranspose<T>> cache_made(Cache<T>& cache, const TransposedWeightKey& key, const Make& make) {
  auto count = support::checked_mul(key.rows, key.cols);
  if (!count) return std::nullopt;
  // The pointer is non-null even here, so callers may dereference copy without a test. Neither
  // make nor the map is touched.
  if (*count == 0) return CachedTranspose<T>{std::make_shared<const std::vector<T>>(), false};
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.map.find(key);
    // The shared pointer is copied while the lock is held, so a release on another thread cannot
    // free the vector under the caller.
    if (it != cache.map.end()) return CachedTranspose<T>{it->second, false};
  }
  // Holding the lock during a build would stall lookups of all other weights in this map.
  auto fresh = std::make_shared<const std::vector<T>>(make());
  support::check_invariant(fresh->size() == *count, "transposed weight copy does not hold [cols, rows]");
  std::lock_guard lock(cache.mu);
  // try_emplace leaves an entry made in the meantime alone, so the answer has to come from
  // it->second. `fresh` may be the losing copy.
  auto [it, inserted] = cache.map.try_emplace(key, fresh);
  return CachedTranspose<T>{it->second, inserted};
}

// On a hit the source's bytes are not looked at, only its length. A weight whose contents change
// therefore needs a new generation, or it gets the old transpose.
template <class T>
std::optional<CachedTranspose<T>> cache_transposed(Cache<T>& cache, const TransposedWeightKey& key,
                                                   std::span<const T> source) {
  auto count = support::checked_mul(key.rows, key.cols);
  if (!count || *count != source.size()) return std::nullopt;
  return cache_made(cache, key, [&] { return transpose_blocked(source, key.rows, key.cols); });
}

template <class V>
void release_owner(KeyedMap<V>& cache, uint64_t owner) {
  std::lock_guard lock(cache.mu);
  // The map is hashed on the whole key, so finding one owner's entries takes a scan of all of
  // them.
  std::erase_if(cache.map, [owner](const auto& entry) { return entry.first.weight.owner == owner; });
}

template <class V>
void clear(KeyedMap<V>& cache) {
  std::lock_guard lock(cache.mu);
  cache.map.clear();
}

}  // namespace


std::optional<CachedTranspose<float>> cache_transposed_weight(WeightIdentity weight, std::span<const float> source,
                                                              uint64_t rows, uint64_t cols) {
  return cache_transposed(f32_cache(), TransposedWeightKey{weight, rows, cols, 0}, source);
}

std::optional<CachedTranspose<float>> cache_transposed_weight_made(WeightIdentity weight, uint64_t rows,
                                                                   uint64_t cols,
                                                                   const std::function<std::vector<float>()>& make) {
  return cache_made(f32_cache(), TransposedWeightKey{weight, rows, cols, 0}, make);
}

std::optional<CachedTranspose<uint16_t>> cache_transposed_half_weight(WeightIdentity weight,
                                                                      std::span<const uint16_t> source,
                                                                      uint64_t rows, uint64_t cols, uint16_t tag) {
  return cache_transposed(half_cache(), TransposedWeightKey{weight, rows, cols, tag}, source);
}

// The limit is exclusive and an overflowing product answers false: 2000 x 2000 stays out, 2000 x
// 2001 is in.
bool transpose_worth_precomputing(uint64_t rows, uint64_t cols) {
  auto count = support::checked_mul(rows, cols);
  return count && *count > 4000000;
}

void precompute_weight_transpose(WeightIdentity weight, std::span<const float> source, uint64_t rows,
                                 uint64_t cols) {
  // A smaller weight loses nothing but the warm-up, as its copy is made by the first
  // cache_transposed_weight call.
  if (!transpose_worth_precomputing(rows, cols)) return;
  (void)cache_transposed_weight(weight, source, rows, cols);
}

// Has no size threshold, unlike the f32 warm-up. The result is dropped, so a source of the wrong
// length is passed over without a report.
void register_weight_transpose(WeightIdentity weight, std::span<const uint16_t> source, uint64_t rows,
                               uint64_t cols) {
  auto count = support::checked_mul(rows, cols);
  if (!count || *count == 0) return;
  (void)cache_transposed_half_weight(weight, source, rows, cols, 0);
}

void lend_transposed_weight(WeightIdentity weight, uint64_t rows, uint64_t cols, std::span<const float> transposed) {
  auto count = support::checked_mul(rows, cols);
  support::check_invariant(count && *count == transposed.size(), "lent transpose does not hold [cols, rows]");
  LentCache& cache = lent_cache();
  std::lock_guard lock(cache.mu);
  cache.map.try_emplace(TransposedWeightKey{weight, rows, cols, 0}, transposed);
}

// The lock covers the map, not the floats behind the span. A reader must be done with them before
// the owner releases the weight.
std::optional<std::span<const float>> lent_transposed_weight(WeightIdentity weight, uint64_t rows, uint64_t cols) {
  LentCache& cache = lent_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.map.find(TransposedWeightKey{weight, rows, cols, 0});
  if (it == cache.map.end()) return std::nullopt;
  return it->second;
}

void release_weight_transposes(uint64_t owner) {
  release_owner(half_cache(), owner);
  release_owner(f32_cache(), owner);
  release_owner(lent_cache(), owner);
}

void clear_transposed_weight_caches() {
  clear(half_cache());
  clear(f32_cache());
  clear(lent_cache());
}

size_t transposed_weight_cache_size() {
  std::lock_guard lock(f32_cache().mu);
  return f32_cache().map.size();
}

size_t half_transposed_weight_cache_size() {
  std::lock_guard lock(half_cache().mu);
  return half_cache().map.size();
}

std::vector<float> transpose_row_major(std::span<const float> source, uint64_t rows, uint64_t cols) {
  auto count = support::checked_mul(rows, cols);
  if (!count || *count != source.size()) {
    throw support::InternalError(
        fmt::format("transpose_row_major: source length {} does not match [{}, {}]", source.size(), rows, cols));
  }
  return transpose_blocked(source, rows, cols);
}

std::vector<uint16_t> transposed_weight_u16(std::span<const uint16_t> source, uint64_t rows, uint64_t cols) {
  auto count = support::checked_mul(rows, cols);
  support::check_invariant(count && *count == source.size(), "transposed_weight_u16: length does not match [rows, cols]");
  return transpose_blocked(source, rows, cols);
}

}  // namespace ostrel::cpu
