#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"
#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"
#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu::act {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

float value(ActivationKind k, float x, float alpha = 0.0f) {
  float out = 0.0f;
  activation_run(k, KindParam{alpha, {}}, &x, &out, 0, 1);
  return out;
}

// Inputs that exercise signs, zeros, ties, infinities, NaNs with payloads
// and denormals.
std::vector<float> probe_values() {
  std::vector<float> v = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 3.7f, -3.7f, 1e-40f, -1e-40f, 1e30f,
                          -1e30f, kInf, -kInf, kNaN, -kNaN, std::bit_cast<float>(0x7FA00001u),
                          std::bit_cast<float>(0xFFC12345u), 123456.5f, -8388609.0f, 0.49999997f};
  for (int i = -40; i <= 40; ++i) v.push_back(static_cast<float>(i) * 0.37f);
  return v;
}

TEST(ActivationKinds, SpecialValues) {
  struct Case {
    ActivationKind kind;
    float x;
    float expected;
  };
  const Case cases[] = {
      {ActivationKind::Round, 0.5f, 0.0f},       {ActivationKind::Round, 1.5f, 2.0f},
      {ActivationKind::Round, 2.5f, 2.0f},       {ActivationKind::Round, -2.5f, -2.0f},
      {ActivationKind::Round, 3.7f, 4.0f},       {ActivationKind::Round, -0.5f, -0.0f},
      {ActivationKind::Ceil, -0.5f, -0.0f},      {ActivationKind::Floor, 0.5f, 0.0f},
      {ActivationKind::Sign, -0.0f, 0.0f},       {ActivationKind::Sign, -3.0f, -1.0f},
      {ActivationKind::Sign, 7.0f, 1.0f},        {ActivationKind::Abs, -0.0f, 0.0f},
      {ActivationKind::Neg, 0.0f, -0.0f},        {ActivationKind::Sqrt, -0.0f, -0.0f},
      {ActivationKind::Erf, kInf, 1.0f},         {ActivationKind::Erf, -kInf, -1.0f},
      {ActivationKind::Softsign, 1.0f, 0.5f},    {ActivationKind::Reciprocal, 0.0f, kInf},
      {ActivationKind::Reciprocal, -0.0f, -kInf}, {ActivationKind::Sigmoid, -1000.0f, 0.0f},
      {ActivationKind::Sigmoid, 1000.0f, 1.0f},  {ActivationKind::Sigmoid, 100.0f, 1.0f},
      {ActivationKind::Sigmoid, 0.0f, 0.5f},     {ActivationKind::Tanh, kInf, 1.0f},
      {ActivationKind::Tanh, -kInf, -1.0f},      {ActivationKind::Mish, 0.0f, 0.0f},
      {ActivationKind::Mish, kInf, kInf},        {ActivationKind::GeluErf, -kInf, 0.0f},
      {ActivationKind::GeluErf, kInf, kInf},     {ActivationKind::GeluTanh, -kInf, 0.0f},
      {ActivationKind::GeluTanh, kInf, kInf},    {ActivationKind::QuickGelu, -kInf, 0.0f},
  };
  for (const Case& c : cases) {
    const float alpha = c.kind == ActivationKind::QuickGelu ? 1.702f : 1.0f;
    EXPECT_EQ(bits(value(c.kind, c.x, alpha)), bits(c.expected))
        << "kind " << static_cast<int>(c.kind) << " x " << c.x;
  }
  // NaN rules: Erf gives the canonical quiet NaN; Abs and Neg keep the payload;
  // Sign and Celu pass the NaN through; the rest give some NaN.
  const float payload = std::bit_cast<float>(0xFFC12345u);
  EXPECT_EQ(bits(value(ActivationKind::Erf, payload)), 0x7FC00000u);
  EXPECT_EQ(bits(value(ActivationKind::Abs, payload)), 0x7FC12345u);
  EXPECT_EQ(bits(value(ActivationKind::Neg, payload)), 0x7FC12345u);
  EXPECT_EQ(bits(value(ActivationKind::Sign, payload)), 0xFFC12345u);
  EXPECT_EQ(bits(value(ActivationKind::Celu, payload, 1.0f)), 0xFFC12345u);
  for (ActivationKind k : {ActivationKind::Sqrt, ActivationKind::Softsign, ActivationKind::Sigmoid,
                           ActivationKind::GeluErf, ActivationKind::GeluTanh, ActivationKind::QuickGelu,
                           ActivationKind::Mish}) {
    EXPECT_TRUE(std::isnan(value(k, kNaN, 1.0f))) << static_cast<int>(k);
  }
  EXPECT_TRUE(std::isnan(value(ActivationKind::Sqrt, -1.0f)));
  EXPECT_TRUE(std::isnan(value(ActivationKind::Softsign, kInf)));
  EXPECT_TRUE(std::isnan(value(ActivationKind::Mish, -kInf)));
  EXPECT_EQ(value(ActivationKind::Celu, -1.0f, 1.0f), std::exp(-1.0f) - 1.0f);
  EXPECT_EQ(value(ActivationKind::Celu, 2.0f, 1.0f), 2.0f);
  EXPECT_EQ(value(ActivationKind::QuickGelu, 1.0f, 1.702f), 1.0f / (std::exp(-1.702f) + 1.0f));
  EXPECT_NEAR(value(ActivationKind::GeluErf, 1.0f), 0.8413448f, 5e-8f);
  EXPECT_NEAR(value(ActivationKind::GeluTanh, 1.0f), 0.8411920f, 5e-8f);
}

// Every table the CPU can run gives exactly the scalar results, at every
// length around the vector widths.
TEST(ActivationKinds, VectorLoopsMatchScalarBitForBit) {
  std::vector<const ActivationLoops*> tables = {activation_loops_baseline()};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) tables.push_back(activation_loops_avx2());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    tables.push_back(activation_loops_avx512());
  const std::vector<float> in = probe_values();
  struct Entry {
    ActivationLoops::Unary ActivationLoops::*loop;
    ActivationKind kind;
  };
  const Entry entries[] = {
      {&ActivationLoops::abs, ActivationKind::Abs},           {&ActivationLoops::neg, ActivationKind::Neg},
      {&ActivationLoops::ceil, ActivationKind::Ceil},         {&ActivationLoops::floor, ActivationKind::Floor},
      {&ActivationLoops::round, ActivationKind::Round},       {&ActivationLoops::sqrt, ActivationKind::Sqrt},
      {&ActivationLoops::reciprocal, ActivationKind::Reciprocal}, {&ActivationLoops::sign, ActivationKind::Sign},
      {&ActivationLoops::softsign, ActivationKind::Softsign},
  };
  for (const ActivationLoops* t : tables) {
    for (const Entry& e : entries) {
      for (size_t n : {size_t{1}, size_t{3}, size_t{4}, size_t{15}, size_t{16}, size_t{17}, in.size()}) {
        std::vector<float> out(n, 42.0f);
        (t->*(e.loop))(in.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
          const float want = activation_value(e.kind, in[i], 0.0f);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[i])) << static_cast<int>(e.kind) << " at " << in[i];
            if (e.kind != ActivationKind::Sqrt && e.kind != ActivationKind::Softsign &&
                e.kind != ActivationKind::Reciprocal && e.kind != ActivationKind::Round &&
                e.kind != ActivationKind::Ceil && e.kind != ActivationKind::Floor) {
              EXPECT_EQ(bits(out[i]), bits(want)) << static_cast<int>(e.kind);
            }
          } else {
            EXPECT_EQ(bits(out[i]), bits(want)) << static_cast<int>(e.kind) << " at " << in[i];
          }
        }
      }
    }
    // Relu keeps NaN and -0.0.
    const float relu_in[] = {-1.0f, -0.0f, kNaN, 2.0f, -kInf, kInf};
    float relu_out[6];
    t->relu(relu_in, relu_out, 6);
    EXPECT_EQ(relu_out[0], 0.0f);
    EXPECT_EQ(bits(relu_out[1]), bits(-0.0f));
    EXPECT_TRUE(std::isnan(relu_out[2]));
    EXPECT_EQ(relu_out[3], 2.0f);
    EXPECT_EQ(bits(relu_out[4]), 0u);
    EXPECT_EQ(relu_out[5], kInf);
    // SiLU's polynomial groups agree across tables.
    std::vector<float> a(in.size() / 4 * 4), b(a.size());
    activation_loops_baseline()->silu_poly(in.data(), a.data(), a.size());
    t->silu_poly(in.data(), b.data(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::isfinite(in[i])) {
        EXPECT_EQ(bits(a[i]), bits(b[i])) << in[i];
      }
    }
  }
}

// The block bodies of Celu, Mish and QuickGelu (exponentials of a whole
// block, then the rest of the rule) give the element rule's bits: both
// signs of alpha, x / alpha and x alpha past expf's range, zeros of either sign, NaN payloads, and
// runs that end inside a group of four and cross a block.
TEST(ActivationKinds, ExponentialBlocksMatchTheElementRuleBitForBit) {
  std::vector<float> in = probe_values();
  for (int i = 0; in.size() < 4103; ++i) in.push_back(std::ldexp(static_cast<float>(i % 977) - 488.0f, -5));
  const std::pair<ActivationKind, float> cases[] = {{ActivationKind::Celu, 1.0f},
                                                    {ActivationKind::Celu, 2.5f},
                                                    {ActivationKind::Celu, -1.5f},
                                                    {ActivationKind::Celu, 1e-3f},
                                                    {ActivationKind::Mish, 0.0f},
                                                    {ActivationKind::QuickGelu, 1.702f},
                                                    {ActivationKind::QuickGelu, -0.5f},
                                                    {ActivationKind::QuickGelu, 1e30f}};
  for (const auto& [kind, alpha] : cases) {
    for (size_t begin : {size_t{0}, size_t{5}}) {
      std::vector<float> out(in.size(), 42.0f);
      activation_run(kind, KindParam{alpha, {}}, in.data(), out.data(), begin, in.size());
      for (size_t i = begin; i < in.size(); ++i)
        EXPECT_EQ(bits(out[i]), bits(activation_value(kind, in[i], alpha)))
            << static_cast<int>(kind) << " alpha " << alpha << " x " << in[i];
    }
  }
}

// The tanh body returns the library's bits across its branches (tiny,
// below and above 1, the reduction edges of its expm1, the saturation at 22,
// non-finite values), at odd lengths and in place.
TEST(ActivationKinds, TanhBodyMatchesTheLibraryBitForBit) {
  __builtin_cpu_init();
  if (tanh_vec_loop() == nullptr) GTEST_SKIP();
  std::vector<float> in = probe_values();
  for (float edge : {0x1p-55f, 0x1p-26f, 0.1732868f, 0.5198603f, 1.0f, 7.79f, 19.6f, 22.0f})
    for (float d : {-1e-6f, 0.0f, 1e-6f}) in.insert(in.end(), {edge * (1 + d), -edge * (1 + d)});
  for (int i = -3000; i <= 3000; ++i) in.push_back(static_cast<float>(i) * 0.0091f);
  in.insert(in.end(), {INFINITY, -INFINITY, NAN, 0.0f, -0.0f, 1e-45f, 30.0f, -1e30f});
  for (size_t n : {size_t{1}, size_t{15}, size_t{17}, in.size()}) {
    std::vector<float> out(n, 42.0f), inplace(in.begin(), in.begin() + static_cast<long>(n));
    tanh_vec_loop()(in.data(), out.data(), n, [](float x) { return std::tanh(x); });
    tanh_vec_loop()(inplace.data(), inplace.data(), n, [](float x) { return std::tanh(x); });
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(out[i]), bits(std::tanh(in[i]))) << in[i];
      ASSERT_EQ(bits(inplace[i]), bits(std::tanh(in[i]))) << in[i] << " in place";
    }
  }
}

// The log1p body on [0, 1] returns the library's bits at its branch edges
// (2^-54, 2^-29, 0.41421 where 1 + x crosses sqrt(2)'s mantissa, 1 + x
// rounding to 2) and across the range, in place; inputs outside go to the
// scalar function.
TEST(ActivationKinds, Log1pBodyMatchesTheLibraryBitForBit) {
  __builtin_cpu_init();
  if (log1p_unit_loop() == nullptr) GTEST_SKIP();
  std::vector<float> in = {0.0f, -0.0f, 1.0f, 0.5f, -0.25f, 2.0f, kNaN, kInf, 1e-45f};
  for (uint32_t edge : {0x24800000u, 0x31000000u, 0x3ed413d7u, 0x3f7ffffeu})
    for (uint32_t d = 0; d < 8; ++d) in.push_back(std::bit_cast<float>(edge - 4 + d));
  for (int i = 0; i <= 3000; ++i) in.push_back(static_cast<float>(i) / 3000.0f);
  std::vector<float> out = in;
  log1p_unit_avx512(out.data(), out.data(), out.size(), [](float x) { return std::log1p(x); });
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(bits(out[i]), bits(std::log1p(in[i]))) << in[i];
}

// Exp, Sigmoid and Softplus through the row exponential return the bits of
// their formulas with one expf call per element: both signs of zero and
// NaN (a NaN's sign and payload survive), the exponential's underflow and
// overflow edges, denormals, and runs that end inside a block and a vector.
TEST(ActivationKinds, RowExponentialKindsMatchTheirFormulasBitForBit) {
  std::vector<float> in = probe_values();
  for (float edge : {-0x1.9fe368p6f, 0x1.62e42ep6f, -87.33655f, 88.72284f, -103.0f, -104.0f})
    for (float d : {-1e-6f, 0.0f, 1e-6f}) in.insert(in.end(), {edge * (1 + d), -edge * (1 + d)});
  for (int i = -1500; i <= 1500; ++i) in.push_back(static_cast<float>(i) * 0.0731f);
  in.insert(in.end(), {std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0xFFA00002u), 1e-45f, -1e-45f});
  // Softplus's e = expf(-|x|) just below 1, where log1pf takes its short form.
  for (float t : {6e-8f, 1e-7f, 2e-7f, 4e-7f, 1e-6f}) in.insert(in.end(), {t, -t});
  auto sigmoid = [](float x) {
    if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
    const float e = std::exp(x);
    return e / (e + 1.0f);
  };
  auto softplus = [](float x) { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); };
  for (size_t n : {size_t{1}, size_t{7}, size_t{1030}, in.size()}) {
    std::vector<float> e(n, 42.0f), s(n, 42.0f), p(n, 42.0f);
    activation_run(ActivationKind::Exp, {}, in.data(), e.data(), 0, n);
    activation_run(ActivationKind::Sigmoid, {}, in.data(), s.data(), 0, n);
    softplus_f32(in.data(), p.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(e[i]), bits(std::exp(in[i]))) << "Exp " << in[i];
      ASSERT_EQ(bits(s[i]), bits(sigmoid(in[i]))) << "Sigmoid " << in[i];
      ASSERT_EQ(bits(p[i]), bits(softplus(in[i]))) << "Softplus " << in[i];
    }
  }
}

// The Log kind returns the library's bits: near 1, on both sides of every
// table interval's edge, at the ends of the normal range, for the inputs
// the scalar form takes (zeros, negatives, subnormals, infinities, NaNs),
// at odd lengths and in place.
TEST(ActivationKinds, LogMatchesTheLibraryBitForBit) {
  std::vector<float> in = probe_values();
  for (int j = -300; j <= 300; ++j) in.push_back(std::bit_cast<float>(0x3f800000u + static_cast<uint32_t>(j * 3)));
  for (uint32_t e : {0x00800000u, 0x3f000000u, 0x4b000000u, 0x7f000000u})
    for (uint32_t i = 0; i < 32; ++i)
      for (int d : {-1, 0, 1}) in.push_back(std::bit_cast<float>(e + 0x330000u + (i << 19) + static_cast<uint32_t>(d)));
  in.insert(in.end(), {std::bit_cast<float>(0x7f7fffffu), std::bit_cast<float>(0x007fffffu), 1e-45f, -1.0f});
  for (size_t n : {size_t{1}, size_t{17}, size_t{33}, in.size()}) {
    std::vector<float> out(n, 42.0f), inplace(in.begin(), in.begin() + static_cast<long>(n));
    activation_run(ActivationKind::Log, {}, in.data(), out.data(), 0, n);
    activation_run(ActivationKind::Log, {}, inplace.data(), inplace.data(), 0, n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(out[i]), bits(std::log(in[i]))) << in[i];
      ASSERT_EQ(bits(inplace[i]), bits(std::log(in[i]))) << in[i] << " in place";
    }
  }
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    EXPECT_NE(log_vec_loop(), nullptr) << "the vector body disagrees with this C library";
    EXPECT_NE(log1p_unit_loop(), nullptr) << "the vector body disagrees with this C library";
  }
}

// Sin and Cos return the library's bits: next to multiples of pi/2 in every
// quadrant (where the reduction cancels), on both sides of the switch
// points 2^-12, pi/4 and 120, for large and non-finite inputs (the scalar
// form's), at odd lengths and in place.
TEST(UnaryMath, SinAndCosMatchTheLibraryBitForBit) {
  std::vector<float> in = probe_values();
  for (int q = -80; q <= 80; ++q) {
    const float m = static_cast<float>(q * 1.5707963267948966);
    in.insert(in.end(), {m, std::nextafter(m, 1e9f), std::nextafter(m, -1e9f)});
  }
  for (float edge : {0x1p-12f, 0.7853982f, 120.0f})
    for (float e : {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 1e9f)}) in.insert(in.end(), {e, -e});
  for (int i = -2000; i <= 2000; ++i) in.push_back(static_cast<float>(i) * 0.0613f);
  in.insert(in.end(), {1e6f, -3e38f, 5000.5f});
  for (size_t n : {size_t{1}, size_t{17}, size_t{33}, in.size()}) {
    std::vector<float> s(n, 42.0f), c(n, 42.0f), inplace(in.begin(), in.begin() + static_cast<long>(n));
    sin_f32(in.data(), s.data(), n);
    cos_f32(in.data(), c.data(), n);
    sin_f32(inplace.data(), inplace.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(s[i]), bits(std::sin(in[i]))) << "sin " << in[i];
      ASSERT_EQ(bits(c[i]), bits(std::cos(in[i]))) << "cos " << in[i];
      ASSERT_EQ(bits(inplace[i]), bits(std::sin(in[i]))) << "sin in place " << in[i];
    }
  }
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    EXPECT_NE(sin_vec_loop(), nullptr) << "the vector body disagrees with this C library";
    EXPECT_NE(cos_vec_loop(), nullptr) << "the vector body disagrees with this C library";
  }
}

// The double-lane error-function and tanh-form Gelu bodies return the
// scalar kinds' bits: special values, the interval edges of the
// polynomials, the range where Gelu's erf(u) + 1 cancels, odd lengths and
// bias rows.
TEST(ActivationKinds, ErfBodiesMatchScalarBitForBit) {
  std::vector<float> in = probe_values();
  // Interval and branch edges of both bodies' tables, for Erf's x and for
  // Gelu's x = u sqrt(2) (u = 2^-8, 2, 5.94).
  for (float edge : {0.375f, 0.75f, 3.0f, 5.625f, 6.0f, 8.485281f, 0.00390625f, 0.0055243f, 2.828427f, 8.400429f})
    for (float d : {-1e-6f, 0.0f, 1e-6f}) in.insert(in.end(), {edge + d, -(edge + d)});
  // The class edges of the exact Gelu and their neighbours: the last inputs
  // with u at most -2 and -5.94 (the negative tail and its part giving -0),
  // and the magnitudes where the scalar form takes over (2^-117, 2^127).
  // Also where the AVX2 body's rows change form: its first interval's end
  // (2^-8), the start and end of the near tail read from rows of its own
  // (-2 and -4), and the last row (8.5).
  for (float edge : {-0x1.6a09e8p+1f, -0x1.0cd05p+3f, 0x1p-117f, -0x1p-117f, 0x1p127f, -0x1p127f, 0x1p-8f, -0x1p-8f,
                     -2.0f, -4.0f, 8.5f, -8.5f})
    in.insert(in.end(), {std::nextafter(edge, -kInf), edge, std::nextafter(edge, kInf)});
  for (int i = -4000; i <= 4000; ++i) in.push_back(static_cast<float>(i) * 0.0027f);
  for (int i = 0; i < 200; ++i) in.push_back(-4.0f - static_cast<float>(i) * 0.031f);
  for (int i = 0; i < 200; ++i) in.push_back(-2.8f - static_cast<float>(i) * 0.0061f);
  std::vector<float> bias(in.size());
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.1f;
  std::vector<ErfVecLoop> bodies;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) bodies.push_back(&erf_vec_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    bodies.push_back(&erf_vec_avx512);
  const auto scalar_erf = [](float x) { return activation_value(ActivationKind::Erf, x, 0.0f); };
  const auto scalar_gelu = [](float x) { return activation_value(ActivationKind::GeluErf, x, 0.0f); };
  for (ErfVecLoop body : bodies) {
    for (ErfForm form : {ErfForm::Erf, ErfForm::GeluErf}) {
      const ActivationKind kind = form == ErfForm::Erf ? ActivationKind::Erf : ActivationKind::GeluErf;
      float (*scalar)(float) = form == ErfForm::Erf ? +scalar_erf : +scalar_gelu;
      for (size_t n : {size_t{3}, size_t{13}, in.size()}) {
        for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
          std::vector<float> out(n, 42.0f);
          body(form, in.data(), b, out.data(), n, scalar);
          for (size_t i = 0; i < n; ++i) {
            const float v = b == nullptr ? in[i] : in[i] + b[i];
            const float want = activation_value(kind, v, 0.0f);
            if (std::isnan(want) && kind == ActivationKind::GeluErf) {
              EXPECT_TRUE(std::isnan(out[i]));
            } else {
              ASSERT_EQ(bits(out[i]), bits(want)) << static_cast<int>(kind) << " at " << v;
            }
          }
        }
      }
    }
  }
  // The same inputs shuffled and computed in place: lanes of Gelu's
  // negative tail sit among others in most vectors, as in real activations.
  std::vector<float> mixed = in;
  for (size_t i = mixed.size(); i > 1; --i) std::swap(mixed[i - 1], mixed[(i * 2654435761u) % i]);
  for (ErfVecLoop body : bodies) {
    std::vector<float> buf = mixed;
    body(ErfForm::GeluErf, buf.data(), nullptr, buf.data(), buf.size(), +scalar_gelu);
    for (size_t i = 0; i < buf.size(); ++i) {
      const float want = activation_value(ActivationKind::GeluErf, mixed[i], 0.0f);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(buf[i]));
      } else {
        ASSERT_EQ(bits(buf[i]), bits(want)) << "in place at " << mixed[i];
      }
    }
  }
  // The tanh form of Gelu over the same inputs, whose run below -4 is where
  // its t + 1 cancels.
  if (const GeluTanhVecLoop tanh_body = gelu_tanh_vec_loop()) {
    const auto scalar_tanh = [](float x) { return activation_value(ActivationKind::GeluTanh, x, 0.0f); };
    for (size_t n : {size_t{3}, size_t{13}, in.size()}) {
      for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
        std::vector<float> out(n, 42.0f);
        tanh_body(in.data(), b, out.data(), n, +scalar_tanh);
        for (size_t i = 0; i < n; ++i) {
          const float v = b == nullptr ? in[i] : in[i] + b[i];
          const float want = scalar_tanh(v);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[i]));
          } else {
            ASSERT_EQ(bits(out[i]), bits(want)) << "GeluTanh at " << v;
          }
        }
      }
    }
  }
  // Through the kinds' runs, bias rows of a width that splits the vectors.
  const uint64_t w = 5, n = 37;
  std::vector<float> out(n), out_tanh(n);
  bias_gelu_erf_f32(BiasRows{w, bias.data()}, in.data() + 100, n, out.data(), n);
  bias_gelu_tanh_f32(BiasRows{w, bias.data()}, in.data() + 100, n, out_tanh.data(), n);
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(bits(out[i]), bits(activation_value(ActivationKind::GeluErf, in[100 + i] + bias[i % w], 0.0f)));
    EXPECT_EQ(bits(out_tanh[i]), bits(activation_value(ActivationKind::GeluTanh, in[100 + i] + bias[i % w], 0.0f)));
  }
}

TEST(SiluF32, GroupsOfFourUseThePolynomialAndTheRestTheScalarFormula) {
  // n = 7: elements 0..3 polynomial, 4..6 scalar. SiLU(-100) shows which one ran:
  // the polynomial saturates to -0, the scalar formula keeps a tiny negative.
  std::vector<float> in(7, -100.0f);
  std::vector<float> out(7);
  silu_f32(in.data(), 7, out.data(), 7);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), bits(-0.0f)) << i;
  const float tiny = (-100.0f * static_cast<float>(std::exp(-100.0))) / (static_cast<float>(std::exp(-100.0)) + 1.0f);
  for (int i = 4; i < 7; ++i) EXPECT_EQ(bits(out[i]), bits(tiny)) << i;
  EXPECT_LT(tiny, 0.0f);
  // n = 3: all scalar.
  silu_f32(in.data(), 3, out.data(), 3);
  EXPECT_EQ(bits(out[0]), bits(tiny));

  // Non-finite inputs take the scalar result wherever they are.
  const float specials[] = {kInf, -kInf, kNaN, 0.0f, kInf, -kInf, kNaN, 0.0f};
  float res[8];
  silu_f32(specials, 8, res, 8);
  for (int base : {0, 4}) {
    EXPECT_EQ(res[base], kInf);
    EXPECT_EQ(bits(res[base + 1]), 0u);
    EXPECT_TRUE(std::isnan(res[base + 2]));
    EXPECT_EQ(bits(res[base + 3]), 0u);
  }
}

// The degree-5 polynomial on |r| <= ln2 / 2 leaves a relative error of
// about 3.3e-6 (its truncation term r^6 / 720).
TEST(SiluF32, PolynomialStaysWithinItsTruncationBound) {
  std::vector<float> in;
  for (float x = -87.0f; x <= 87.0f; x += 0.0137f) in.push_back(x);
  in.resize(in.size() / 4 * 4);
  std::vector<float> out(in.size());
  silu_f32(in.data(), in.size(), out.data(), out.size());
  double worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double x = in[i];
    const double exact = x / (1.0 + std::exp(-x));
    if (exact != 0.0) worst = std::max(worst, std::fabs(out[i] - exact) / std::fabs(exact));
  }
  EXPECT_LE(worst, 4e-6);
  EXPECT_GT(worst, 1e-7);  // the polynomial ran, not the exact formula
}

TEST(ActivationKinds, BiasRowsPairElementsWithBiasModuloWidth) {
  const float bias[] = {100.0f, 200.0f, 300.0f};
  const float in[7] = {0, 0, 0, 0, 0, 0, -kInf};
  float out[7];
  const KindParam p{0.0f, BiasRows{3, bias}};
  activation_run(ActivationKind::BiasGeluErf, p, in, out, 0, 7);
  const float expect[] = {100, 200, 300, 100, 200, 300};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expect[i]) << i;
  EXPECT_EQ(bits(out[6]), 0u);  // -inf plus a finite bias is -inf, whose Gelu is 0
  // A run that starts at a later row uses the same pairing.
  float late[7] = {};
  activation_run(ActivationKind::BiasGeluTanh, p, in, late, 3, 6);
  EXPECT_EQ(late[3], 100.0f);
  EXPECT_EQ(late[5], 300.0f);
}

TEST(ActivationParallel, SizeRuleAndResultsIndependentOfTheSplit) {
  EXPECT_EQ(parallel_chunk_for(0), 0u);
  EXPECT_EQ(parallel_chunk_for((1u << 20) - 1), 0u);
  const uint64_t w = process_task_pool().thread_count();
  const uint64_t n = uint64_t{1} << 21;
  if (w >= 2) {
    const uint64_t chunk = parallel_chunk_for(n);
    EXPECT_EQ(chunk % 8, 0u);
    EXPECT_GE(chunk, 262144u);
    EXPECT_LT(chunk, n);
  }
  {
    ForceSerialScope serial;
    EXPECT_EQ(parallel_chunk_for(n), 0u);
    {
      ForceSerialScope nested;
    }
    EXPECT_TRUE(force_serial());
  }
  EXPECT_FALSE(force_serial());

  std::vector<float> in(n);
  for (uint64_t i = 0; i < n; ++i) in[i] = static_cast<float>(static_cast<int64_t>(i % 4001) - 2000) * 0.003f;
  for (ActivationKind k : {ActivationKind::Sigmoid, ActivationKind::GeluErf, ActivationKind::Floor}) {
    std::vector<float> parallel(n), serial(n), odd(n);
    activation_f32_path(k, KindParam{}, in.data(), n, parallel.data(), n);
    {
      ForceSerialScope s;
      activation_f32_path(k, KindParam{}, in.data(), n, serial.data(), n);
    }
    unary_activation_parallel(k, in.data(), n, odd.data(), n, 1000, KindParam{});
    EXPECT_EQ(0, std::memcmp(parallel.data(), serial.data(), n * 4)) << static_cast<int>(k);
    EXPECT_EQ(0, std::memcmp(odd.data(), serial.data(), n * 4)) << static_cast<int>(k);
  }
  // Bias runs split at row boundaries only; same result as serial.
  std::vector<float> bias(768);
  for (size_t j = 0; j < bias.size(); ++j) bias[j] = static_cast<float>(j) * 0.001f;
  std::vector<float> a(n), b(n);
  bias_gelu_erf_f32(BiasRows{768, bias.data()}, in.data(), n, a.data(), n);
  {
    ForceSerialScope s;
    bias_gelu_erf_f32(BiasRows{768, bias.data()}, in.data(), n, b.data(), n);
  }
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * 4));
}

TEST(ActivationParallel, ErrorFunctionKindsAndTanhSplitBelowTheSizeRuleWithTheSameBits) {
  // Encoder feed-forward sizes (8 and 128 rows of 3072), the split's lower
  // edge, and bias rows that do not divide the chunks evenly; width 0 is the
  // plain Gelu, width 1 the Erf operator, width 2 the Tanh operator.
  const uint64_t edge = grain::kExactGelu.min_work;
  const uint64_t sizes[] = {edge - 1, edge, edge + 1, 8 * 1536, 8 * 3072 + 5, 128 * 3072};
  for (uint64_t n : sizes) {
    std::vector<float> in(n);
    for (uint64_t i = 0; i < n; ++i) in[i] = static_cast<float>(static_cast<int64_t>(i % 6007) - 3000) * 0.002f;
    std::vector<float> bias(3072);
    for (size_t j = 0; j < bias.size(); ++j) bias[j] = static_cast<float>(j % 97) * 0.01f - 0.5f;
    for (uint64_t width : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{3072}}) {
      std::vector<float> split(n), serial(n);
      auto run = [&](float* out) {
        if (width == 0)
          gelu_erf_f32(in.data(), n, out, n);
        else if (width <= 2)
          float_unary_f32_path(width == 1 ? FloatUnaryOp::Erf : FloatUnaryOp::Tanh, in.data(), n, out, n);
        else
          bias_gelu_erf_f32(BiasRows{width, bias.data()}, in.data(), n, out, n);
      };
      run(split.data());
      {
        ForceSerialScope s;
        run(serial.data());
      }
      EXPECT_EQ(0, std::memcmp(split.data(), serial.data(), n * 4)) << n << " width " << width;
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu::act
