#include "corvane/engine/sampling/truncation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace corvane::sampling {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr size_t kSortLimit = 64;
constexpr uint64_t kHeapLimit = 256;

// Maps a float to an integer whose signed order is the IEEE total order.
inline int32_t total_key(float f) {
  int32_t i;
  std::memcpy(&i, &f, sizeof i);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Per-thread scratch so that a step allocates nothing once warmed up.
struct Scratch {
  std::vector<float> values;
  std::vector<ProbCandidate> candidates;
  std::vector<uint32_t> removed;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void mask_after(std::span<float> row, std::span<const ProbCandidate> candidates, size_t keep) {
  for (size_t i = keep; i < candidates.size(); ++i) row[candidates[i].index] = kNegInf;
}

}  // namespace

bool candidate_before(const ProbCandidate& a, const ProbCandidate& b) {
  const int32_t ka = total_key(a.value);
  const int32_t kb = total_key(b.value);
  return ka != kb ? ka > kb : a.index < b.index;
}

std::optional<float> kth_largest(std::span<const float> row, uint64_t k) {
  if (k == 0 || k >= row.size()) return std::nullopt;
  if (k <= kHeapLimit) {
    // Min-heap of the k largest seen so far; most entries lose one compare
    // against its minimum.
    float heap[kHeapLimit];
    size_t size = 0;
    const std::greater<float> cmp;
    size_t i = 0;
    for (; i < row.size() && size < k; ++i) {
      const float x = row[i];
      if (std::isnan(x)) continue;
      heap[size++] = x;
      std::push_heap(heap, heap + size, cmp);
    }
    if (size == 0) return std::nullopt;
    for (; i < row.size(); ++i) {
      const float x = row[i];
      if (!(x > heap[0])) continue;  // NaN never enters
      std::pop_heap(heap, heap + size, cmp);
      heap[size - 1] = x;
      std::push_heap(heap, heap + size, cmp);
    }
    return heap[0];
  }
  auto& values = scratch().values;
  values.clear();
  for (float x : row) {
    if (!std::isnan(x)) values.push_back(x);
  }
  if (values.empty()) return std::nullopt;
  const size_t pos = std::min<uint64_t>(values.size(), k) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(pos), values.end(), std::greater<float>());
  return values[pos];
}

bool softmax_probs(std::span<const float> row, std::vector<float>& probs) {
  float m = kNegInf;
  for (float x : row) {
    if (x > m) m = x;
  }
  if (!std::isfinite(m)) return false;
  probs.resize(row.size());
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    const float e = std::isnan(row[i]) ? 0.0f : std::exp(row[i] - m);
    probs[i] = e;
    sum += e;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return false;
  for (float& p : probs) p /= sum;
  return true;
}

std::vector<ProbCandidate> sorted_candidates(std::span<const float> probs) {
  std::vector<ProbCandidate> out(probs.size());
  for (size_t i = 0; i < probs.size(); ++i) out[i] = {static_cast<uint32_t>(i), probs[i]};
  std::sort(out.begin(), out.end(), candidate_before);
  return out;
}

size_t nucleus_cut(std::span<ProbCandidate> candidates, double p) {
  if (candidates.empty()) return 0;
  if (p <= 0.0) {
    auto first = std::min_element(candidates.begin(), candidates.end(), candidate_before);
    std::iter_swap(candidates.begin(), first);
    return 1;
  }
  const size_t n = candidates.size();
  if (n <= kSortLimit) {
    std::sort(candidates.begin(), candidates.end(), candidate_before);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
      total += static_cast<double>(candidates[i].value);
      if (total >= p) return i + 1;
    }
    return n;
  }
  const size_t h = n / 2;
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(h), candidates.end(),
                   candidate_before);
  double d = 0.0;
  for (size_t i = 0; i < h; ++i) d += static_cast<double>(candidates[i].value);
  if (d >= p) return nucleus_cut(candidates.first(h), p);
  return h + nucleus_cut(candidates.subspan(h), p - d);
}

void TopKProcessor::apply(std::span<float> row, const SamplingContext&) const {
  const auto t = kth_largest(row, k_);
  if (!t) return;
  const float threshold = *t;
  for (float& x : row) {
    if (!(x >= threshold)) x = kNegInf;  // NaN or below
  }
}

void apply_top_p(std::span<float> row, float p) {
  if (row.empty() || !(p < 1.0f) || !std::isfinite(p)) return;
  float m = kNegInf;
  bool any = false;
  for (float x : row) {
    if (std::isnan(x) || x == kNegInf) continue;
    if (!any || x > m) m = x;
    any = true;
  }
  if (!any || !std::isfinite(m)) return;
  auto& s = scratch();
  auto& candidates = s.candidates;
  auto& removed = s.removed;
  candidates.clear();
  removed.clear();
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    const float x = row[i];
    if (std::isnan(x)) {
      removed.push_back(static_cast<uint32_t>(i));
      continue;
    }
    if (x == kNegInf) continue;
    const float e = std::exp(x - m);
    if (e > 0.0f) {
      candidates.push_back({static_cast<uint32_t>(i), e});
      sum += e;
    } else {
      removed.push_back(static_cast<uint32_t>(i));
    }
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return;
  const float inv = 1.0f / sum;
  for (auto& c : candidates) c.value *= inv;
  const size_t keep = nucleus_cut(candidates, std::max(p, 0.0f));
  for (uint32_t i : removed) row[i] = kNegInf;
  mask_after(row, candidates, keep);
}

void TopPProcessor::apply(std::span<float> row, const SamplingContext&) const { apply_top_p(row, p_); }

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
  for (size_t i = 0; i < row.size(); ++i) {
    const float x = row[i];
    if (!(x >= threshold)) {
      row[i] = kNegInf;
      continue;
    }
    if (candidates.empty() || x > m) m = x;
    candidates.push_back({static_cast<uint32_t>(i), x});
  }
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
  const float threshold = pmax * (std::min(a_, 1.0f) * pmax);
  for (size_t i = 0; i < row.size(); ++i) {
    if (probs[i] < threshold) row[i] = kNegInf;
  }
}

void TypicalPProcessor::apply(std::span<float> row, const SamplingContext&) const {
  if (row.empty() || !(p_ < 1.0f) || !std::isfinite(p_)) return;
  auto& probs = scratch().values;
  if (!softmax_probs(row, probs)) return;
  float plogp = 0.0f;
  for (float p : probs) {
    if (p > 0.0f) plogp += p * std::log(p);
  }
  const float entropy = -plogp;
  struct Entry {
    uint32_t index;
    float prob;
    float distance;
  };
  std::vector<Entry> list;
  for (size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] > 0.0f) {
      list.push_back({static_cast<uint32_t>(i), probs[i], std::fabs(-std::log(probs[i]) - entropy)});
    }
  }
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    const int32_t da = total_key(a.distance), db = total_key(b.distance);
    if (da != db) return da < db;
    const int32_t pa = total_key(a.prob), pb = total_key(b.prob);
    if (pa != pb) return pa > pb;
    return a.index < b.index;
  });
  if (list.size() < 2) return;
  const float target = std::max(p_, 0.0f);
  float total = 0.0f;
  size_t keep = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    total += list[i].prob;
    if (total >= target) {
      keep = i + 1;
      break;
    }
  }
  for (size_t i = keep; i < list.size(); ++i) row[list[i].index] = kNegInf;
}

}  // namespace corvane::sampling
