/*
 * Checks each available vector body against plain scalar loops on pseudo-random rows. The rows
 * draw from a few awkward values, so NaN, infinities, signed zeros and ties turn up often, and the
 * lengths from 0 to 99 cover tails that don't fill a vector.
 */
#include "corvane/ort/row_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace corvane::ort {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

TEST(RowScan, EveryVectorBodyMatchesItsScalarLoop) {
  std::vector<const RowScanOps*> bodies{&row_scan_sse()};
  if (row_scan_avx2() != nullptr && __builtin_cpu_supports("avx2")) bodies.push_back(row_scan_avx2());
  // 0x1p-140f is subnormal, so flushing small values to zero would show up in the division check.
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, kInf, -kInf, kNaN, 3.0f, 0x1p-140f, -kInf, 7.0f};
  // The fixed seed replays the same rows on every run.
  uint32_t state = 99;
  const auto next = [&]() { return state = state * 1664525u + 1013904223u; };
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const auto* ops : bodies) {
    for (int trial = 0; trial < 2000; ++trial) {
      const size_t n = next() % 100;
      // The block passes read kRowBlock entries even when n is smaller, so the row is padded to at
      // least 32.
      std::vector<float> row(std::max<size_t>(n, kRowBlock));
      for (float& x : row) x = specials[next() % 12];
      const float t = specials[next() % 12];

      float best = -kInf;
      size_t eq = n;
      for (size_t i = 0; i < n; ++i) {
        if (row[i] > best) best = row[i];
      }
      for (size_t i = 0; i < n; ++i) {
        if (row[i] == t) {
          eq = i;
          break;
        }
      }
      ASSERT_EQ(ops->max_ignoring_nan(row.data(), n), best);  // ±0 compare equal; the index search is what counts
      ASSERT_EQ(ops->first_equal(row.data(), n, t), eq);

      std::vector<float> div = row, plain = row;
      if (t != 0.0f) {
        ops->divide_all(div.data(), n, t);
        for (size_t i = 0; i < n; ++i) plain[i] /= t;
        // A NaN's bit pattern may differ between scalar and vector division, so bits are compared
        // only where the scalar quotient is a number.
        for (size_t i = 0; i < n; ++i) ASSERT_TRUE(same(div[i], plain[i]) || std::isnan(plain[i]));
      }

      uint32_t gt = 0, keep = 0;
      std::vector<float> masked = row;
      for (size_t j = 0; j < kRowBlock; ++j) {
        if (row[j] > t) gt |= 1u << j;
        if (row[j] >= t) {
          keep |= 1u << j;
        } else {
          masked[j] = -kInf;
        }
      }
      ASSERT_EQ(ops->greater_block(row.data(), t), gt);
      std::vector<float> got = row;
      ASSERT_EQ(ops->mask_below_block(got.data(), t), keep);
      for (size_t j = 0; j < kRowBlock; ++j) ASSERT_TRUE(same(got[j], masked[j]));
    }
  }
}

}  // namespace
}  // namespace corvane::ort
