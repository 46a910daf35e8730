/*
 * Narrows a logits row by setting rejected tokens to negative infinity while survivors keep their
 * logits. Top-k finds a threshold value, and the probability-based filters first turn the row into
 * softmax weights. Nucleus and typical selection pack rank and index into 64-bit integer keys and
 * partition them, so a long row need not be sorted fully. Work buffers are per thread and shared
 * between methods, so a reference to one holds only until another call refills it. Rows that
 * cannot be normalised are left without a probability cut.
 */
#include "corvane/engine/sampling/truncation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "corvane/ort/row_scan.h"

namespace corvane::sampling {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Key ranges up to this length are sorted outright rather than halved again.
constexpr size_t kSortLimit = 64;
// Also the size of a stack array in kth_largest; larger k goes through the heap-allocated scratch.
constexpr uint64_t kHeapLimit = 256;

// Maps a float to an integer whose signed order is the IEEE total order.
inline int32_t total_key(float f) {
  // Negative floats grow in magnitude as their bits grow, so their low 31 bits are flipped; the
  // sign bit stays. -1.0 (0xbf800000) becomes 0xc07fffff and -2.0 (0xc0000000) becomes 0xbfffffff,
  // which is smaller as a signed integer.
  int32_t i;
  std::memcpy(&i, &f, sizeof i);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Per-thread scratch so that a step allocates nothing once warmed up.
struct Scratch {
  // Holds either the numbers kth_largest selects from or the softmax probabilities of a filter.
  // Calling kth_largest with a k above the heap limit while holding probabilities here would
  // overwrite them.
  std::vector<float> values;
  std::vector<ProbCandidate> candidates;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Expects the survivors in the first `keep` places; the order within either part does not matter.
void mask_after(std::span<float> row, std::span<const ProbCandidate> candidates, size_t keep) {
  for (size_t i = keep; i < candidates.size(); ++i) row[candidates[i].index] = kNegInf;
}

}  // namespace

// Higher value first, then lower index. Comparing total-order keys keeps this a strict ordering
// even with NaN, and places +0 before -0.
bool candidate_before(const ProbCandidate& a, const ProbCandidate& b) {
  const int32_t ka = total_key(a.value);
  const int32_t kb = total_key(b.value);
  return ka != kb ? ka > kb : a.index < b.index;
}

// An empty result means there is nothing to cut: k is 0, k covers the row, or the row has no
// number. When fewer than k entries are numbers, the smallest of them is returned.
std::optional<float> kth_largest(std::span<const float> row, uint64_t k) {
  if (k == 0 || k >= row.size()) return std::nullopt;
  if (k <= kHeapLimit) {
    // Min-heap of the k largest seen so far; most entries lose one compare
    // against its minimum.
    float heap[kHeapLimit];
    size_t size = 0;
    const std::greater<float> cmp;
    size_t i = 0;
    // Continues past NaN entries until k numbers are held, so a heap that is still short
    // afterwards means the row is used up.
    for (; i < row.size() && size < k; ++i) {
      const float x = row[i];
      if (std::isnan(x)) continue;
      heap[size++] = x;
      std::push_heap(heap, heap + size, cmp);
    }
    if (size == 0) return std::nullopt;
    // Requires a non-empty heap. An equal value may be dropped because only the k-th value is
    // returned, not its position.
    const auto offer = [&](float x) {
      if (!(x > heap[0])) return;  // NaN never enters
      std::pop_heap(heap, heap + size, cmp);
      heap[size - 1] = x;
      std::push_heap(heap, heap + size, cmp);
    };
    // Most blocks hold nothing above the heap's minimum.
    const auto& ops = ort::row_scan();
    for (; i + ort::kRowBlock <= row.size(); i += ort::kRowBlock) {
      // The mask is taken against the minimum at the start of the block. That minimum can rise
      // while the bits are visited, so `offer` compares again.
      for (uint32_t bits = ops.greater_block(row.data() + i, heap[0]); bits != 0; bits &= bits - 1) {
        offer(row[i + static_cast<size_t>(__builtin_ctz(bits))]);
      }
    }
    for (; i < row.size(); ++i) offer(row[i]);
    return heap[0];
  }
  auto& values = scratch().values;
  values.clear();
  for (float x : row) {
    if (!std::isnan(x)) values.push_back(x);
  }
  if (values.empty()) return std::nullopt;
  // k may exceed the count of numbers once NaN entries are dropped, even though it is below the
  // row length.
  const size_t pos = std::min<uint64_t>(values.size(), k) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(pos), values.end(), std::greater<float>());
  return values[pos];
}

// NaN and -inf entries get probability 0. On false, `probs` may hold old or unnormalised values
// and must not be read.
bool softmax_probs(std::span<const float> row, std::vector<float>& probs) {
  const float m = ort::row_scan().max_ignoring_nan(row.data(), row.size());
  if (!std::isfinite(m)) return false;
  probs.resize(row.size());
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    // exp(NaN) would turn the whole sum into NaN. Subtracting the maximum keeps the other weights
    // at or below 1.
    const float e = std::isnan(row[i]) ? 0.0f : std::exp(row[i] - m);
    probs[i] = e;
    sum += e;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return false;
  ort::row_scan().divide_all(probs.data(), probs.size(), sum);
  return true;
}

// Sorts the complete row, zero probabilities included, unlike the nucleus cut, which orders only
// what it needs.
std::vector<ProbCandidate> sorted_candidates(std::span<const float> probs) {
  std::vector<ProbCandidate> out(probs.size());
  for (size_t i = 0; i < probs.size(); ++i) out[i] = {static_cast<uint32_t>(i), probs[i]};
  std::sort(out.begin(), out.end(), candidate_before);
  return out;
}

namespace {

// Builds a key whose ascending order equals candidate_before. Flipping the sign bit makes the
// signed key unsigned, and inverting it puts large values first. 0.5 gives the upper half
// 0x40ffffff and 0.25 gives 0x417fffff, so 0.5 sorts earlier; the index in the lower half settles
// ties and makes keys distinct.
inline uint64_t order_key(const ProbCandidate& c) {
  const uint32_t biased = static_cast<uint32_t>(total_key(c.value)) ^ 0x80000000u;
  return (uint64_t{~biased} << 32) | c.index;
}

inline ProbCandidate from_order_key(uint64_t key) {
  const uint32_t biased = ~static_cast<uint32_t>(key >> 32);
  // total_key is its own inverse.
  const float ordered = std::bit_cast<float>(biased ^ 0x80000000u);
  const int32_t bits = total_key(ordered);
  return {static_cast<uint32_t>(key), std::bit_cast<float>(bits)};
}

inline double key_value(uint64_t key) { return static_cast<double>(from_order_key(key).value); }

// Returns how many of the most probable keys are needed to reach mass `p`, and leaves exactly
// those at the front, not necessarily sorted. If the mass is never reached, all keys count. Each
// round halves the range, so the work shrinks quickly.
size_t nucleus_cut_keys(std::span<uint64_t> keys, double p, std::vector<uint64_t>& scratch) {
  if (keys.empty()) return 0;
  // A target of zero still keeps one token, the most probable. The recursion cannot arrive here,
  // since it passes on a remainder above zero.
  if (p <= 0.0) {
    std::iter_swap(keys.begin(), std::min_element(keys.begin(), keys.end()));
    return 1;
  }
  const size_t n = keys.size();
  if (n <= kSortLimit) {
    std::sort(keys.begin(), keys.end());
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
      total += key_value(keys[i]);
      // The token that crosses the target is kept: 0.5, 0.3, 0.2 with p = 0.7 gives 0.5, then 0.8,
      // so two remain.
      if (total >= p) return i + 1;
    }
    return n;
  }
  const size_t h = n / 2;
  // The smallest keys are the largest probabilities, so the front half now holds the more probable
  // tokens.
  detail::select_smallest(keys, h, scratch);
  double d = 0.0;
  for (size_t i = 0; i < h; ++i) d += key_value(keys[i]);
  // With 100 keys, a front half of mass 0.95 and p = 0.9, the cut lies within those 50. With p =
  // 0.99 all 50 are kept and the other half must supply the missing 0.04.
  if (d >= p) return nucleus_cut_keys(keys.first(h), p, scratch);
  return h + nucleus_cut_keys(keys.subspan(h), p - d, scratch);
}

}  // namespace

uint64_t detail::candidate_key(const ProbCandidate& c) { return order_key(c); }
ProbCandidate detail::candidate_from_key(uint64_t key) { return from_order_key(key); }

// Moves the h smallest of the (distinct) keys to the front, in no particular
// order: most-significant-digit radix passes narrow the range that holds the
// boundary, and a plain selection finishes a small range.
void detail::select_smallest(std::span<uint64_t> keys, size_t h, std::vector<uint64_t>& scratch) {
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  constexpr size_t kSmall = 1024;
  size_t lo = 0, hi = keys.size();
  // Keeps the boundary of rank h inside [lo, hi): keys before lo are smaller than those in the
  // range, keys from hi on are larger. Shifts run 53, 42, 31, 20 and 9; the nine lowest bits are
  // never bucketed and are left to the final selection.
  for (int shift = 64 - kDigitBits; shift >= 0 && hi - lo > kSmall && h > lo && h < hi; shift -= kDigitBits) {
    // Counts locate the boundary bucket. With lo = 0, counts 3, 5, 2 and h = 4, the first bucket
    // ends at 3 and the second at 8, so the second holds rank 4 and the next range is [3, 8).
    uint32_t count[kBuckets] = {};
    for (size_t i = lo; i < hi; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
    // The bucket holding the element of rank h.
    size_t before = lo, bucket = 0;
    while (before + count[bucket] <= h) before += count[bucket++];
    if (before == lo && count[bucket] == hi - lo) continue;  // one bucket: next digit
    // Three-way split by this digit: below, the boundary bucket, above.
    scratch.resize(hi - lo);
    // Write positions of the three parts within scratch, relative to lo; in the example above 0, 3
    // and 8.
    size_t cursor[3] = {0, before - lo, before - lo + count[bucket]};
    for (size_t i = lo; i < hi; ++i) {
      const size_t d = (keys[i] >> shift) & (kBuckets - 1);
      // 0 below the boundary bucket, 1 inside it, 2 above; no branch to mispredict.
      const size_t side = static_cast<size_t>(d >= bucket) + static_cast<size_t>(d > bucket);
      scratch[cursor[side]++] = keys[i];
    }
    std::copy(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(hi - lo), keys.begin() + static_cast<ptrdiff_t>(lo));
    hi = before + count[bucket];
    lo = before;
  }
  // If h equals lo or hi, the parts already meet at h and no selection is needed.
  if (h > lo && h < hi) {
    std::nth_element(keys.begin() + static_cast<ptrdiff_t>(lo), keys.begin() + static_cast<ptrdiff_t>(h),
                     keys.begin() + static_cast<ptrdiff_t>(hi));
  }
}

// Reorders `candidates` so that the kept ones come first, and returns their number. The key round
// trip restores value bits and index exactly, so the caller can mask by position afterwards.
size_t nucleus_cut(std::span<ProbCandidate> candidates, double p) {
  thread_local std::vector<uint64_t> keys;
  thread_local std::vector<uint64_t> scratch;
  keys.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) keys[i] = order_key(candidates[i]);
  const size_t count = nucleus_cut_keys(keys, p, scratch);
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = from_order_key(keys[i]);
  return count;
}

// Works by value, so ties at the threshold all survive: {3, 1, 3, 2} with k = 1 keeps both 3s.
// With no threshold the row is left untouched, NaN entries included.
void TopKProcessor::apply(std::span<float> row, const SamplingContext&) const {
  const auto t = kth_largest(row, k_);
  if (!t) return;
  const float threshold = *t;
  size_t i = 0;
  const auto& ops = ort::row_scan();
  for (; i + ort::kRowBlock <= row.size(); i += ort::kRowBlock) ops.mask_below_block(row.data() + i, threshold);
  for (; i < row.size(); ++i) {
    if (!(row[i] >= threshold)) row[i] = kNegInf;  // NaN or below
  }
}

void apply_top_p(std::span<float> row, float p) {
  // p of 1 or more, or a non-finite p, means no cut. A negative p passes and is later raised to 0,
  // which keeps one token.
  if (row.empty() || !(p < 1.0f) || !std::isfinite(p)) return;
  // The maximum over entries that are neither NaN nor -inf; -inf when none.
  const float m = ort::row_scan().max_ignoring_nan(row.data(), row.size());
  // Without a finite maximum there are no usable weights, and the row stays as it is.
  if (!std::isfinite(m)) return;
  auto& candidates = scratch().candidates;
  candidates.clear();
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    const float x = row[i];
    if (!(x > kNegInf)) continue;  // NaN or -inf: never a candidate
    const float e = std::exp(x - m);
    // A weight that underflowed to 0 adds no mass, so it is left out here and masked by the fill
    // at the end.
    if (e > 0.0f) {
      candidates.push_back({static_cast<uint32_t>(i), e});
      sum += e;
    }
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return;
  const float inv = 1.0f / sum;
  thread_local std::vector<uint64_t> keys;
  thread_local std::vector<uint64_t> key_scratch;
  keys.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    keys[i] = order_key({candidates[i].index, candidates[i].value * inv});
  }
  const size_t keep = nucleus_cut_keys(keys, std::max(p, 0.0f), key_scratch);
  // Everything but the kept candidates ends at -inf: NaN entries, entries
  // whose weight underflowed and the cut candidates; -inf entries stay.
  auto& kept = candidates;  // reused: the weights are no longer needed
  kept.clear();
  for (size_t i = 0; i < keep; ++i) {
    // The lower 32 bits of a key are the row index.
    const uint32_t index = static_cast<uint32_t>(keys[i]);
    // The logit must be saved before the fill below erases the row.
    kept.push_back({index, row[index]});
  }
  std::fill(row.begin(), row.end(), kNegInf);
  for (const auto& c : kept) row[c.index] = c.value;
}

void TopPProcessor::apply(std::span<float> row, const SamplingContext&) const { apply_top_p(row, p_); }

// Masks by top-k and collects the survivors in one pass, then cuts the nucleus among them. The
// softmax therefore covers only top-k survivors, so p is a share of their mass, not of the whole
// row.
void TopKTopPProcessor::apply(std::span<float> row, const SamplingContext&) const {
  const auto t = kth_largest(row, k_);
  if (!t) {
    apply_top_p(row, p_);
    return;
  }
  const float threshold = *t;
  auto& candidates = scratch().candidates;
  candidates.clear();
  float m = kNegInf;
  const auto take = [&](size_t i) {
    const float x = row[i];
    if (candidates.empty() || x > m) m = x;
    candidates.push_back({static_cast<uint32_t>(i), x});
  };
  const auto& ops = ort::row_scan();
  size_t i = 0;
  for (; i + ort::kRowBlock <= row.size(); i += ort::kRowBlock) {
    // The returned bits mark entries that stayed, so only survivors are copied.
    for (uint32_t kept = ops.mask_below_block(row.data() + i, threshold); kept != 0; kept &= kept - 1) {
      take(i + static_cast<size_t>(__builtin_ctz(kept)));
    }
  }
  for (; i < row.size(); ++i) {
    if (!(row[i] >= threshold)) {
      row[i] = kNegInf;
    } else {
      take(i);
    }
  }
  // Leaving here keeps the top-k mask already written; only the nucleus step is skipped.
  if (!(p_ < 1.0f) || !std::isfinite(p_) || candidates.empty() || !std::isfinite(m)) return;
  float sum = 0.0f;
  for (auto& c : candidates) {
    c.value = std::exp(c.value - m);
    sum += c.value;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return;
  const float inv = 1.0f / sum;
  size_t live = 0;
  for (auto& c : candidates) {
    const float prob = c.value * inv;
    if (!(prob > 0.0f)) {
      row[c.index] = kNegInf;
      continue;
    }
    // Compacts in place. `live` never passes the entry being read, so no unread candidate is
    // overwritten.
    candidates[live++] = {c.index, prob};
  }
  const std::span<ProbCandidate> kept(candidates.data(), live);
  const size_t keep = nucleus_cut(kept, std::max(p_, 0.0f));
  mask_after(row, kept, keep);
}

void MinPProcessor::apply(std::span<float> row, const SamplingContext&) const {
  if (row.empty() || !std::isfinite(p_) || !(p_ > 0.0f)) return;
  auto& probs = scratch().values;
  if (!softmax_probs(row, probs)) return;
  const float pmax = *std::max_element(probs.begin(), probs.end());
  // The bar is relative to the best token: p = 0.1 with a top probability of 0.6 gives 0.06.
  // Capping p at 1 keeps the bar from exceeding the maximum, and the strict comparison below lets
  // the top token through.
  const float threshold = std::min(p_, 1.0f) * pmax;
  for (size_t i = 0; i < row.size(); ++i) {
    if (probs[i] < threshold || !std::isfinite(probs[i])) row[i] = kNegInf;
  }
}

void TopAProcessor::apply(std::span<float> row, const SamplingContext&) const {
  if (row.empty() || !std::isfinite(a_) || !(a_ > 0.0f)) return;
  auto& probs = scratch().values;
  if (!softmax_probs(row, probs)) return;
  const float pmax = *std::max_element(probs.begin(), probs.end());
  // The bar grows with the square of the top probability: a = 0.2 gives 0.05 at a maximum of 0.5,
  // but 0.0128 for 0.8 at a = 0.02. A confident row is thus cut harder than a flat one.
  const float threshold = pmax * (std::min(a_, 1.0f) * pmax);
  for (size_t i = 0; i < row.size(); ++i) {
    if (probs[i] < threshold) row[i] = kNegInf;
  }
}

// Ranks tokens by how close -log(p) is to the row's entropy and keeps the nearest until their mass
// reaches p. For 0.4, 0.3, 0.3 the entropy is about 1.089 and the distances are 0.173, 0.115,
// 0.115. With p = 0.5 both 0.3 tokens are kept and the most probable one is dropped.
void TypicalPProcessor::apply(std::span<float> row, const SamplingContext&) const {
  if (row.empty() || !(p_ < 1.0f) || !std::isfinite(p_)) return;
  auto& probs = scratch().values;
  if (!softmax_probs(row, probs)) return;
  thread_local std::vector<float> logs;
  logs.resize(probs.size());
  float plogp = 0.0f;
  for (size_t i = 0; i < probs.size(); ++i) {
    // Skips zeros because 0 * log(0) is NaN. Their `logs` slots keep old contents, so later reads
    // must test the probability first.
    if (probs[i] > 0.0f) {
      logs[i] = std::log(probs[i]);
      plogp += probs[i] * logs[i];
    }
  }
  const float entropy = -plogp;
  // Listed tokens as keys ordered by distance from the entropy, then index;
  // equal distances are put in probability order when their run is sorted.
  thread_local std::vector<uint64_t> keys;
  thread_local std::vector<uint64_t> key_scratch;
  keys.clear();
  for (size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] > 0.0f) {
      const float d = std::fabs(-logs[i] - entropy);
      // Not inverted, unlike order_key, because here the smallest distance has to come first.
      keys.push_back((uint64_t{static_cast<uint32_t>(total_key(d)) ^ 0x80000000u} << 32) | i);
    }
  }
  // A single listed token would be kept anyway.
  if (keys.size() < 2) return;
  const auto distance_bits = [](uint64_t k) { return static_cast<uint32_t>(k >> 32); };
  // Tokens on either side of the entropy can be equally distant with different probabilities; the
  // more probable then goes first, and the index decides last.
  const auto before = [&](uint64_t a, uint64_t b) {
    if (distance_bits(a) != distance_bits(b)) return distance_bits(a) < distance_bits(b);
    const int32_t pa = total_key(probs[static_cast<uint32_t>(a)]), pb = total_key(probs[static_cast<uint32_t>(b)]);
    if (pa != pb) return pa > pb;
    return static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
  };
  // Walk the list in order, sorting only as far as the walk gets: select the
  // next chunk, pull in every entry tied with its largest distance, sort it.
  const float target = std::max(p_, 0.0f);
  const size_t n = keys.size();
  float total = 0.0f;
  size_t keep = n;
  size_t done = 0;
  size_t chunk = 256;
  while (done < n && keep == n) {
    std::span<uint64_t> rest(keys.data() + done, n - done);
    size_t take = std::min(chunk, rest.size());
    if (take < rest.size()) {
      // Needs distinct keys, which the index in the lower half provides.
      detail::select_smallest(rest, take, key_scratch);
      uint32_t widest = 0;
      for (size_t i = 0; i < take; ++i) widest = std::max(widest, distance_bits(rest[i]));
      for (size_t i = take; i < rest.size(); ++i) {
        // The selection broke distance ties by index, but the final order breaks them by
        // probability, so a tied run must not be split between chunks. Each match is swapped to
        // the end of the chunk, which grows by one.
        if (distance_bits(rest[i]) == widest) std::swap(rest[take++], rest[i]);
      }
    }
    std::sort(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(take), before);
    for (size_t i = 0; i < take; ++i) {
      total += probs[static_cast<uint32_t>(rest[i])];
      // The token that reaches the target is included, so a target of 0 keeps exactly one.
      if (total >= target) {
        keep = done + i + 1;
        break;
      }
    }
    done += take;
    // Chunks start at 256 and grow to 1024, then 4096, so a short walk sorts little and a long one
    // takes few selections.
    chunk *= 4;
  }
  // Either the target was never reached or only the last token reached it; both ways nothing is
  // dropped.
  if (keep == n) return;
  // Every listed token after the kept ones goes; tokens of probability 0
  // (NaN entries included) were never listed and keep their values.
  // Kept tokens are marked with +inf, which no log-probability can be.
  for (size_t i = 0; i < keep; ++i) logs[static_cast<uint32_t>(keys[i])] = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] > 0.0f && logs[i] != std::numeric_limits<float>::infinity()) row[i] = kNegInf;
  }
}

}  // namespace corvane::sampling
