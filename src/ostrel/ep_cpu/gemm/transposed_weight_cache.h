// Transposed copies of constant weights, shared process-wide.
//
// Decode-time products read a large constant weight W [rows, cols] one output
// at a time, which is far faster over its transpose Wt [cols, rows]. Two
// process-wide caches hold such copies, one for f32 weights and one for
// 16-bit weights (Float16/BFloat16 bit patterns, moved without conversion).
//
// Entries are keyed by the weight's identity, not by where its bytes happen
// to live: an owner (a session's weight store, from ep::next_weight_owner_id()) and a
// generation that the owner gives each distinct weight. A buffer address can
// be reused by a later model's weight, which must never be served a stale
// transpose; and releasing one owner drops only that owner's entries, so one
// session's teardown does not flush every other session's copies.
//
// Copies are immutable and shared by reference count: an entry dropped from
// a cache stays valid for every holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::cpu {

struct WeightIdentity {
  uint64_t owner = 0;
  uint64_t generation = 0;
  bool operator==(const WeightIdentity&) const = default;
};

struct TransposedWeightKey {
  WeightIdentity weight;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint16_t tag = 0;  // layout tag; every entry the system makes has tag 0
  bool operator==(const TransposedWeightKey&) const = default;
};

template <class T>
struct CachedTranspose {
  std::shared_ptr<const std::vector<T>> copy;
  bool inserted = false;  // this call entered the copy into the cache
};


// The transposed copy of `source` ([rows, cols] row-major) for `weight`:
// nullopt when rows * cols overflows or differs from the length; a fresh,
// uncached empty copy for a length of 0; otherwise the shared cached copy,
// made on a miss (the transpose runs outside the cache lock; when two threads
// race, the first insert wins and both get its copy).
std::optional<CachedTranspose<float>> cache_transposed_weight(WeightIdentity weight, std::span<const float> source,
                                                              uint64_t rows, uint64_t cols);
// The same entry for a weight whose bytes are not at hand: on a miss `make`
// builds the [cols, rows] copy (outside the cache lock). A copy of another
// length is a broken invariant.
std::optional<CachedTranspose<float>> cache_transposed_weight_made(WeightIdentity weight, uint64_t rows,
                                                                   uint64_t cols,
                                                                   const std::function<std::vector<float>()>& make);
std::optional<CachedTranspose<uint16_t>> cache_transposed_half_weight(WeightIdentity weight,
                                                                      std::span<const uint16_t> source,
                                                                      uint64_t rows, uint64_t cols, uint16_t tag);

// Warm-up at session build: f32 weights above 4,000,000 elements (the
// predicate), and every non-empty 16-bit weight.
bool transpose_worth_precomputing(uint64_t rows, uint64_t cols);
void precompute_weight_transpose(WeightIdentity weight, std::span<const float> source, uint64_t rows, uint64_t cols);
void register_weight_transpose(WeightIdentity weight, std::span<const uint16_t> source, uint64_t rows,
                               uint64_t cols);

// A weight's f32 transpose that its owner already holds as the bytes of
// another weight (a tied output projection beside the embedding a Gather
// reads, say): kernels read those bytes in place of a copy of their own.
// `transposed` ([cols, rows]) must stay readable until
// release_weight_transposes(owner); a later lend for the same key is
// ignored. lent_transposed_weight answers it, or nullopt.
void lend_transposed_weight(WeightIdentity weight, uint64_t rows, uint64_t cols, std::span<const float> transposed);
std::optional<std::span<const float>> lent_transposed_weight(WeightIdentity weight, uint64_t rows, uint64_t cols);

// Drops one owner's entries from both caches (the half cache first) and
// the transposes it lent.
void release_weight_transposes(uint64_t owner);
// Empties both caches (the half cache first) and the lent transposes.
void clear_transposed_weight_caches();

// Entries currently held (for diagnostics and tests).
size_t transposed_weight_cache_size();
size_t half_transposed_weight_cache_size();

// [cols, rows] transpose of a row-major [rows, cols] matrix; element (i, j)
// lands at j * rows + i. A length other than rows * cols is a broken
// invariant.
std::vector<float> transpose_row_major(std::span<const float> source, uint64_t rows, uint64_t cols);
std::vector<uint16_t> transposed_weight_u16(std::span<const uint16_t> source, uint64_t rows, uint64_t cols);

}  // namespace ostrel::cpu
