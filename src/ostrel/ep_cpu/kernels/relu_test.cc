/*
 * Checks the vectorised relu_slice bit for bit against relu_scalar, first into a separate buffer
 * and then in place, over lengths that reach each loop.
 */
#include "ostrel/ep_cpu/kernels/relu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ostrel::cpu {
namespace {

TEST(Relu, SliceMatchesScalarIncludingNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> specials = {nan, -1.5f, 2.0f, -0.0f, 0.0f, inf, -inf, -nan, 1e-40f, -1e-40f};
  // Lengths around one 16-lane tile and one 4-lane step, and in place.
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 20u, 37u}) {
    std::vector<float> in(len);
    // Every third element is tripled, so index 2 holds 6.0f while index 12 holds 2.0f.
    for (size_t i = 0; i < len; ++i) in[i] = specials[i % specials.size()] * (i % 3 == 2 ? 3.0f : 1.0f);
    // No expected result is 42, so a skipped element shows.
    std::vector<float> out(len, 42.0f);
    relu_slice(in, out);
    for (size_t i = 0; i < len; ++i) {
      float want = relu_scalar(in[i]);
      // Bits are compared because == equates -0.0f with 0.0f and rejects equal NaNs.
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want)) << "len " << len << " i " << i;
      if (std::isnan(in[i])) EXPECT_TRUE(std::isnan(out[i]));
      else EXPECT_EQ(out[i], in[i] > 0 ? in[i] : 0.0f);
    }
    relu_slice(in, in);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), len * sizeof(float)), 0);
  }
  EXPECT_TRUE(std::isnan(relu_scalar(nan)));
  EXPECT_EQ(relu_scalar(-3.0f), 0.0f);
}

}  // namespace
}  // namespace ostrel::cpu
