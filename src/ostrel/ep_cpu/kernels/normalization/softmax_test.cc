// Softmax and LogSoftmax against numpy results (axes, the since-1 row form,
// rank 1, -inf/NaN/+inf rows), their refusals, the parallel row split, half
// types, strided and in-place runs, and the masked in-place row softmax.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <tuple>

#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_cases.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/ep_cpu/kernels/normalization/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

std::unique_ptr<ep::KernelFactory> factory(bool log, bool legacy) {
  if (log) return legacy ? log_softmax_v1_kernel_factory() : log_softmax_kernel_factory();
  return legacy ? softmax_v1_kernel_factory() : softmax_kernel_factory();
}

std::unique_ptr<ep::Kernel> kernel(bool log, bool legacy, std::optional<int64_t> axis = std::nullopt) {
  std::vector<Attr> attrs;
  if (axis) attrs.push_back(int_attr("axis", *axis));
  return build(factory(log, legacy), node_with(std::move(attrs)));
}

std::vector<float> run_f32(const ep::Kernel& k, std::vector<uint64_t> shape, const std::vector<float>& x) {
  auto in = f32(shape, x);
  auto out = OwnedTensor::zeros(DataType::Float32, shape);
  auto r = run(k, {in.view()}, {out.out()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<float>();
}

// Double-precision row softmax of contiguous rows.
std::vector<float> reference(const std::vector<float>& x, uint64_t n, bool log) {
  std::vector<float> y(x.size());
  for (uint64_t r = 0; r < x.size() / n; ++r) {
    double m = -INFINITY, s = 0;
    for (uint64_t k = 0; k < n; ++k) m = std::max(m, double(x[r * n + k]));
    for (uint64_t k = 0; k < n; ++k) s += std::exp(double(x[r * n + k]) - m);
    for (uint64_t k = 0; k < n; ++k) {
      const double d = double(x[r * n + k]) - m;
      y[r * n + k] = float(log ? d - std::log(s) : std::exp(d) / s);
    }
  }
  return y;
}

std::vector<float> ramp(uint64_t n, float scale) {
  std::vector<float> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = scale * std::sin(0.37f * float(i)) + 0.001f * float(i % 97);
  return x;
}

TEST(SoftmaxNumpy, MatchesNumpyOverAxesFormsAndSpecialRows) {
  for (const SoftmaxCase& c : kSoftmaxCases) {
    auto k = kernel(c.log, c.legacy, c.has_axis ? std::optional<int64_t>(c.axis) : std::nullopt);
    EXPECT_TRUE(all_close(run_f32(*k, c.shape, c.x), c.expected, 1e-5f, 1e-5f))
        << (c.log ? "LogSoftmax" : "Softmax") << (c.legacy ? " v1" : " v13") << " axis "
        << (c.has_axis ? std::to_string(c.axis) : "default") << " shape " << shape_text(c.shape);
  }
}

TEST(Softmax, Refusals) {
  struct Case {
    bool log, legacy;
    std::optional<int64_t> axis;
    std::vector<uint64_t> shape;
    std::string message;
  };
  const Case cases[] = {
      {false, false, std::nullopt, {}, "Softmax: input must have rank >= 1"},
      {true, false, std::nullopt, {}, "LogSoftmax: input must have rank >= 1"},
      {false, false, 3, {2, 3, 4}, "Softmax: axis 3 out of range for rank 3"},
      {false, false, -4, {2, 3, 4}, "Softmax: axis -4 out of range for rank 3"},
      {true, false, 3, {2, 3, 4}, "LogSoftmax: axis 3 out of range for rank 3"},
      {false, true, std::nullopt, {5}, "Softmax: axis 1 out of range for rank 1"},
      {true, true, std::nullopt, {5}, "LogSoftmax: axis 1 out of range for rank 1"},
  };
  for (const Case& c : cases) {
    auto k = kernel(c.log, c.legacy, c.axis);
    auto in = OwnedTensor::zeros(DataType::Float32, c.shape);
    auto out = OwnedTensor::zeros(DataType::Float32, c.shape);
    out.storage[0] = 0x4040404040404040ull;
    auto r = run(*k, {in.view()}, {out.out()});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
    EXPECT_EQ(out.storage[0], 0x4040404040404040ull) << "output written after a refusal";
  }
  auto k = kernel(false, false);
  auto in = OwnedTensor::zeros(DataType::Float32, {2});
  auto out = OwnedTensor::zeros(DataType::Float32, {2});
  EXPECT_THAT(run(*k, {}, {out.out()}).error(), KernelFailedWith("Softmax: expected 1..=1 inputs, got 0"));
  EXPECT_THAT(run(*k, {in.view(), in.view()}, {out.out()}).error(),
              KernelFailedWith("Softmax: expected 1..=1 inputs, got 2"));
  EXPECT_THAT(run(*kernel(true, false), {in.view()}, {}).error(),
              KernelFailedWith("LogSoftmax: expected at least 1 output(s), got 0"));
  auto ints = OwnedTensor::zeros(DataType::Int32, {2});
  auto unsupported = run(*k, {ints.view()}, {out.out()});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), ep::unsupported_element_type_error("Softmax", DataType::Int32));
}

TEST(Softmax, EmptyInputs) {
  auto in = OwnedTensor::zeros(DataType::Float32, {2, 0, 3});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 0, 3});
  EXPECT_TRUE(run(*kernel(false, false, 1), {in.view()}, {out.out()}).has_value());
  EXPECT_TRUE(run(*kernel(true, false, 1), {in.view()}, {out.out()}).has_value());
  // LogSoftmax writes its zero elements, so the output must hold zero too.
  auto wrong = OwnedTensor::zeros(DataType::Float32, {1});
  EXPECT_THAT(run(*kernel(true, false, 1), {in.view()}, {wrong.out()}).error(),
              KernelFailedWith("LogSoftmax: output element count 1 does not match produced 0"));
}

TEST(Softmax, LargeRowSetsSplitOverThePoolMatchRowByRowRuns) {
  // 64 rows of 300 (27 rows per chunk) and 3 rows of 9000 (one row per chunk).
  for (auto [rows, n] : {std::pair<uint64_t, uint64_t>{64, 300}, {3, 9000}}) {
    const auto x = ramp(rows * n, 8.0f);
    for (bool log : {false, true}) {
      auto k = kernel(log, false);
      const auto y = run_f32(*k, {rows, n}, x);
      EXPECT_TRUE(all_close(y, reference(x, n, log), 1e-5f, 1e-6f)) << rows << "x" << n;
      for (uint64_t r = 0; r < rows; r += rows / 3) {
        const std::vector<float> row(x.begin() + long(r * n), x.begin() + long((r + 1) * n));
        const auto single = run_f32(*k, {1, n}, row);
        EXPECT_TRUE(std::equal(single.begin(), single.end(), y.begin() + long(r * n))) << "row " << r;
      }
    }
  }
}

TEST(Softmax, HalfAndDoubleTypesComputeInSinglePrecision) {
  const std::vector<uint64_t> shape{2, 3, 4};
  const auto values = ramp(24, 3.0f);
  for (bool log : {false, true}) {
    auto k = kernel(log, false, 1);
    for (DataType t : {DataType::Float16, DataType::BFloat16}) {
      auto in = t == DataType::Float16 ? f16(shape, values) : bf16(shape, values);
      auto out = OwnedTensor::zeros(t, shape);
      ASSERT_TRUE(run(*k, {in.view()}, {out.out()}).has_value());
      // The single-precision results of the widened input, rounded by the writer.
      const auto want = run_f32(*k, shape, widened(in));
      const auto expected = t == DataType::Float16 ? f16(shape, want) : bf16(shape, want);
      EXPECT_EQ(out.get<uint16_t>(), expected.get<uint16_t>()) << fmt::format("{}", t) << (log ? " log" : "");
    }
    std::vector<double> wide(values.begin(), values.end());
    auto in = OwnedTensor::of<double>(DataType::Float64, shape, wide);
    auto out = OwnedTensor::zeros(DataType::Float64, shape);
    ASSERT_TRUE(run(*k, {in.view()}, {out.out()}).has_value());
    const auto want = run_f32(*k, shape, values);
    EXPECT_EQ(out.get<double>(), std::vector<double>(want.begin(), want.end()));
  }
}

TEST(Softmax, StridedAndInPlaceRunsMatchContiguousOnes) {
  const auto x = ramp(12, 4.0f);
  for (bool log : {false, true}) {
    auto k = kernel(log, false);
    // The transposed view of a [4, 3] tensor reads as a [3, 4] tensor.
    auto base = f32({4, 3}, x);
    auto strided = base.transposed();
    const auto logical = strided.get<float>();
    auto out = OwnedTensor::zeros(DataType::Float32, {3, 4});
    ASSERT_TRUE(run(*k, {strided.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<float>(), run_f32(*k, {3, 4}, logical));

    EXPECT_TRUE(k->can_compute_in_place(0));
    auto same = f32({3, 4}, x);
    ASSERT_TRUE(run(*k, {same.view()}, {same.out()}).has_value());
    EXPECT_EQ(same.get<float>(), run_f32(*k, {3, 4}, x)) << (log ? "LogSoftmax" : "Softmax") << " in place";
    // Rows enough to be grouped and split over the pool, written over
    // themselves, give the separate run's bits.
    const auto wide = ramp(64 * 1500, 9.0f);
    auto over = f32({64, 1500}, wide);
    ASSERT_TRUE(run(*k, {over.view()}, {over.out()}).has_value());
    EXPECT_EQ(over.get<float>(), run_f32(*k, {64, 1500}, wide)) << log << " wide rows in place";

    // Eleven lines down axis 0 (normalised one by one in place in a row
    // buffer) equal the same lines laid along the last axis (in groups).
    const uint64_t n = 5, lines = 11;
    const auto v = ramp(n * lines, 6.0f);
    std::vector<float> along(v.size());
    for (uint64_t t = 0; t < n; ++t)
      for (uint64_t l = 0; l < lines; ++l) along[l * n + t] = v[t * lines + l];
    const auto down = run_f32(*kernel(log, false, 0), {n, lines}, v);
    auto down_over = f32({n, lines}, v);
    ASSERT_TRUE(run(*kernel(log, false, 0), {down_over.view()}, {down_over.out()}).has_value());
    EXPECT_EQ(down_over.get<float>(), down) << log << " down axis 0 in place";
    const auto rows = run_f32(*k, {lines, n}, along);
    for (uint64_t t = 0; t < n; ++t)
      for (uint64_t l = 0; l < lines; ++l) ASSERT_EQ(down[t * lines + l], rows[l * n + t]) << log << " line " << l;
  }
}

TEST(SoftmaxParallelFor, ScaleAndBroadcastMask) {
  // Scores of B*H*S rows of S values with a [1, 1, S, S] mask: row g uses
  // mask row g mod S. 8 * 64 rows of 64 take the pool path.
  const uint64_t s = 64, bh = 8, rows = bh * s;
  auto scores = ramp(rows * s, 2.0f);
  std::vector<float> mask_values(s * s);
  for (uint64_t i = 0; i < s; ++i)
    for (uint64_t j = 0; j < s; ++j) mask_values[i * s + j] = j > i ? -INFINITY : 0.01f * float(j);
  AdditiveMask mask{mask_values, {int64_t(s * s), int64_t(s * s), int64_t(s), 1}, {1, 1, s, s}};
  std::vector<float> want(scores.size());
  for (uint64_t g = 0; g < rows; ++g)
    for (uint64_t j = 0; j < s; ++j) want[g * s + j] = scores[g * s + j] * 0.5f + mask_values[(g % s) * s + j];
  want = reference(want, s, false);
  softmax_parallel_for(scores, rows, s, &mask, 0.5f);
  EXPECT_TRUE(all_close(scores, want, 1e-5f, 1e-7f));

  // Scale 1 without a mask is a plain row softmax.
  auto plain = ramp(30, 3.0f);
  const auto expected = run_f32(*kernel(false, false), {5, 6}, plain);
  softmax_parallel_for(plain, 5, 6, nullptr, 1.0f);
  EXPECT_EQ(plain, expected);
}

// The mask read contiguously, as one value and broadcast along a row, over
// rows whose length is not a multiple of the vector width: the bits of
// scaling and adding one element at a time before a plain softmax.
TEST(SoftmaxParallelFor, MaskFormsGiveTheBitsOfTheScalarSum) {
  const uint64_t rows = 11, n = 13;
  const float scale = 0.3f;
  auto base = ramp(rows * n, 1.7f);
  std::vector<float> row_mask(rows * n), col_mask(rows), one{-0.75f};
  for (uint64_t i = 0; i < row_mask.size(); ++i) row_mask[i] = i % 5 == 0 ? -10000.0f : 0.1f * float(i % 7);
  for (uint64_t i = 0; i < rows; ++i) col_mask[i] = 0.2f * float(i);
  struct Case {
    const char* what;
    AdditiveMask mask;
    std::function<float(uint64_t, uint64_t)> value;
  };
  std::vector<Case> cases;
  cases.push_back({"contiguous", AdditiveMask{row_mask, {int64_t(n), 1}, {rows, n}},
                   [&](uint64_t r, uint64_t k) { return row_mask[r * n + k]; }});
  cases.push_back({"one per row", AdditiveMask{col_mask, {1, 0}, {rows, n}},
                   [&](uint64_t r, uint64_t) { return col_mask[r]; }});
  cases.push_back({"scalar", AdditiveMask{one, {}, {}}, [&](uint64_t, uint64_t) { return one[0]; }});
  for (const Case& c : cases) {
    std::vector<float> want(base.size()), got = base;
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t k = 0; k < n; ++k) {
        volatile float product = base[r * n + k] * scale;  // rounded on its own, as the kernel does
        want[r * n + k] = product + c.value(r, k);
      }
    softmax_parallel_for(want, rows, n, nullptr, 1.0f);
    softmax_parallel_for(got, rows, n, &c.mask, scale);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << c.what;
  }
}

// The vector exponentials give the library's expf bits over differences
// inside and outside the polynomial's range (including -inf, NaN and
// subnormal results), in place too.
TEST(SoftmaxRows, VectorExponentialsMatchTheLibrary) {
  const std::vector<const norm::RowKernels*> tables = vector_row_tables();
  for (const norm::RowKernels* wide : tables) {
  std::vector<float> x;
  for (int i = 0; i < 3000; ++i) x.push_back(-static_cast<float>(i) * 0.0313f);
  x.insert(x.end(), {-87.0f, -87.5f, -100.0f, -103.9f, -INFINITY, NAN, 0.0f, -0.0f, 1e-30f, 3.0f});
  for (size_t n : {size_t{1}, size_t{7}, size_t{17}, x.size()}) {
    std::vector<float> got(n);
    wide->exp_row(x.data(), got.data(), n, 0.25f);
    for (size_t k = 0; k < n; ++k) {
      const float want = std::exp(x[k] - 0.25f);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[k]));
      } else {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(want)) << x[k];
      }
    }
  }
  std::vector<float> y(x.begin(), x.begin() + 100);
  wide->exp_row(y.data(), y.data(), y.size(), 0.0f);
  for (size_t k = 0; k < y.size(); ++k) EXPECT_EQ(y[k], std::exp(x[k]));
  // Differences whose result depends on every rounding step of the
  // library's formula, and the edges of the vector range (the library
  // returns +0 below about -103.97 and overflows above about 88.72).
  const float edges[] = {0x1.04845ep+5f, -0x1.f8cbb2p+5f, -0x1.9fe368p6f, std::nextafter(-0x1.9fe368p6f, -200.0f),
                         0x1.62e42ep6f, std::nextafter(0x1.62e42ep6f, 200.0f), 88.0f, -88.0f, INFINITY};
  for (size_t len = 1; len <= std::size(edges); ++len) {
    std::vector<float> out(len);
    wide->exp_row(edges, out.data(), len, 0.0f);
    for (size_t k = 0; k < len; ++k)
      EXPECT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(std::exp(edges[k]))) << edges[k];
  }
  // A masked tail (and a masked score before live ones), in place.
  std::vector<float> padded{-1.0f, -10000.0f, -2.0f, -3.5f, -103.9f, -104.0f, -10000.0f, -INFINITY, -1e30f};
  for (size_t len = 1; len <= padded.size(); ++len) {
    std::vector<float> row(padded.begin(), padded.begin() + static_cast<long>(len));
    wide->exp_row(row.data(), row.data(), len, 0.0f);
    for (size_t k = 0; k < len; ++k)
      EXPECT_EQ(std::bit_cast<uint32_t>(row[k]), std::bit_cast<uint32_t>(std::exp(padded[k]))) << len << " " << k;
  }
  }
}

// Rows normalised side by side keep each row's own in-order sum: every
// group size and a tail give the bits of the one-row formula.
// Spreads of 150 put whole blocks and single lanes below the exponential's
// zero; NaN, +inf and all -inf rows come out as NaN.
TEST(Softmax, RowGroupsMatchTheOneRowFormulaBitForBit) {
  const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
  for (auto [rows, n, spread] : {std::tuple<uint64_t, uint64_t, float>{1, 37, 9}, {3, 37, 9}, {8, 37, 9}, {13, 37, 9},
                                 {16, 32, 9}, {35, 37, 9}, {19, 5, 9}, {4, 333, 9}, {2, 1000, 150}, {5, 100, 150},
                                 {17, 64, 150}, {9, 3000, 150}, {6, 40000, 150}}) {
    std::vector<float> x(rows * n);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.7f) * spread;
    x[5] = -INFINITY;
    if (rows > 2) {
      x[n + 3] = NAN;
      std::fill(x.begin() + 2 * n, x.begin() + 3 * n, -INFINITY);
    }
    if (rows > 3) x[3 * n + n / 2] = INFINITY;
    if (spread > 100 && n >= 64) std::fill(x.begin() + 16, x.begin() + 48, -1000.0f);
    const auto got = run_f32(*kernel(false, false), {rows, n}, x);
    const auto got_log = run_f32(*kernel(true, false), {rows, n}, x);
    for (uint64_t r = 0; r < rows; ++r) {
      const float* row = x.data() + r * n;
      float m = -INFINITY;
      for (uint64_t k = 0; k < n; ++k) m = row[k] > m ? row[k] : m;
      float s = 0.0f;
      for (uint64_t k = 0; k < n; ++k) s += std::exp(row[k] - m);
      const float inv = 1.0f / s, l = std::log(s);
      for (uint64_t k = 0; k < n; ++k) {
        ASSERT_TRUE(same(std::exp(row[k] - m) * inv, got[r * n + k])) << r << "," << k;
        ASSERT_TRUE(same((row[k] - m) - l, got_log[r * n + k])) << r << "," << k;
      }
    }
  }
}

// The vector tables with a fused exponential-and-sum body.
std::vector<const norm::RowKernels*> fused_row_tables() {
  std::vector<const norm::RowKernels*> tables;
  for (const norm::RowKernels* t : vector_row_tables())
    if (t->exp_sum_rows16 != nullptr) tables.push_back(t);
  return tables;
}

// The fused exponentials and row sums of each table that has them, over
// every difference from the library's zero threshold up to -0 (about a
// billion, a few seconds a table): each exponential is the library's expf
// bit for bit and each row's sum is its in-order single-precision sum.
TEST(SoftmaxRows, FusedExponentialSumsMatchTheLibraryEverywhere) {
  const auto tables = fused_row_tables();
  if (tables.empty()) GTEST_SKIP() << "no fused row body";
  for (const norm::RowKernels* table : tables) {
  const norm::RowKernels& k = *table;
  constexpr uint64_t kRows = 16, kN = 4099;
  const uint32_t last = std::bit_cast<uint32_t>(-0x1.9fe368p6f);
  std::vector<float> x(kRows * kN), y(kRows * kN);
  const float maxes[kRows] = {};
  float sums[kRows];
  uint64_t mismatches = 0;
  for (uint64_t bits = 0x80000000u; bits <= last;) {
    uint64_t used = 0;
    for (; used < x.size() && bits <= last; ++used, ++bits) x[used] = std::bit_cast<float>(static_cast<uint32_t>(bits));
    std::fill(x.begin() + static_cast<long>(used), x.end(), -0.0f);
    k.exp_sum_rows16(x.data(), y.data(), kN, kRows, maxes, sums, 0);
    for (uint64_t r = 0; r < kRows; ++r) {
      float s = 0.0f;
      for (uint64_t j = r * kN; j < (r + 1) * kN; ++j) {
        const float want = std::exp(x[j]);
        mismatches += std::bit_cast<uint32_t>(want) != std::bit_cast<uint32_t>(y[j]);
        s += want;
      }
      mismatches += std::bit_cast<uint32_t>(s) != std::bit_cast<uint32_t>(sums[r]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  }
}

// Each vector table's row exponentials over every difference from -0 down
// to just past the library's zero threshold (about a billion), in blocks as
// long rows: the library's expf bit for bit.
TEST(SoftmaxRows, VectorExponentialsMatchTheLibraryEverywhere) {
  const std::vector<const norm::RowKernels*> tables = vector_row_tables();
  if (tables.empty()) GTEST_SKIP();
  const uint32_t last = std::bit_cast<uint32_t>(std::nextafter(-0x1.9fe368p6f, -200.0f)) + 64;
  std::vector<float> x(1 << 16), y(x.size());
  for (const norm::RowKernels* wide : tables) {
    uint64_t mismatches = 0;
    for (uint64_t bits = 0x80000000u; bits <= last;) {
      uint64_t used = 0;
      for (; used < x.size() && bits <= last; ++used, ++bits) x[used] = std::bit_cast<float>(static_cast<uint32_t>(bits));
      wide->exp_row(x.data(), y.data(), used, 0.0f);
      for (uint64_t j = 0; j < used; ++j)
        mismatches += std::bit_cast<uint32_t>(std::exp(x[j])) != std::bit_cast<uint32_t>(y[j]);
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// Both signs of every exponent (each with its end and middle mantissas),
// NaN payloads, infinities and random bit patterns, as one row with a zero
// and a non-zero maximum: the library's bits, NaNs included, on every table.
TEST(SoftmaxRows, VectorExponentialsMatchTheLibraryOnEveryExponent) {
  std::vector<uint32_t> bits;
  for (uint32_t sign : {0u, 0x80000000u})
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t m : {0u, 1u, 2u, 0x2aaaaau, 0x400000u, 0x400001u, 0x555555u, 0x7ffffeu, 0x7fffffu})
        bits.push_back(sign | e << 23 | m);
  uint32_t state = 12345;
  for (int i = 0; i < 100000; ++i) bits.push_back(state = state * 1664525u + 1013904223u);
  std::vector<float> x(bits.size()), y(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) x[i] = std::bit_cast<float>(bits[i]);
  for (const norm::RowKernels* wide : vector_row_tables()) {
    for (float m : {0.0f, -3.25f}) {
      wide->exp_row(x.data(), y.data(), x.size(), m);
      uint64_t mismatches = 0;
      for (size_t i = 0; i < x.size(); ++i)
        mismatches += std::bit_cast<uint32_t>(std::exp(x[i] - m)) != std::bit_cast<uint32_t>(y[i]);
      EXPECT_EQ(mismatches, 0u) << "maximum " << m;
    }
  }
}

// The library's formula one value at a time, with r = x N/ln2 - k from one
// fused multiply-add (its FMA build) or from a rounded product and a
// subtraction (its build without FMA); special inputs take the library.
template <bool FusedR>
void formula_row(const float* x, float* y, uint64_t n, float m) {
  for (uint64_t i = 0; i < n; ++i) {
    const float d = x[i] - m;
    if (!(d >= norm::kExpLow && d <= norm::kExpHigh)) {
      y[i] = std::exp(d);
      continue;
    }
    const double xd = d, z = norm::kExpInvLn2N * xd, shifted = z + 0x1.8p52;
    const uint64_t ki = std::bit_cast<uint64_t>(shifted);
    const double kd = shifted - 0x1.8p52;
    const double r = FusedR ? std::fma(norm::kExpInvLn2N, xd, -kd) : z - kd;
    const double s = std::bit_cast<double>(norm::kExp2Table[ki % 32] + (ki << 47));
    const double p = (norm::kExpC0 * r + norm::kExpC1) * (r * r) + (norm::kExpC2 * r + 1.0);
    y[i] = static_cast<float>(p * s);
  }
}

// The start-up check takes this process's library and the formula as its
// FMA build evaluates it, and refuses the build without FMA, which differs
// from it on only two f32 inputs, and a body wrong on one subnormal result.
TEST(SoftmaxRows, ExponentialCheckTellsTheLibraryBuildApart) {
  const auto library = [](const float* x, float* y, uint64_t n, float m) {
    for (uint64_t i = 0; i < n; ++i) y[i] = std::exp(x[i] - m);
  };
  const auto off_below_normal = [](const float* x, float* y, uint64_t n, float m) {
    for (uint64_t i = 0; i < n; ++i) {
      y[i] = std::exp(x[i] - m);
      if (x[i] - m < -100.0f && x[i] - m > -100.2f) y[i] = std::nextafter(y[i], 1.0f);
    }
  };
  EXPECT_TRUE(norm::exp_row_matches_library(library));
  EXPECT_TRUE(norm::exp_row_matches_library(&formula_row<true>));
  EXPECT_FALSE(norm::exp_row_matches_library(&formula_row<false>));
  EXPECT_FALSE(norm::exp_row_matches_library(off_below_normal));
}

// Groups of up to sixteen rows, as the fused body takes them whole (the
// pool's chunks hand the kernel one row at a time, so the row-group test
// above may never reach them): each row's sum is still its in-order
// single-precision sum of the library's exponentials, after an even and an
// odd number of 16-column blocks, with and without a tail, and for rows
// 4 KiB apart (which the wide table staggers) with masked-out runs.
TEST(SoftmaxRows, FusedSumsOfUpToSixteenRowsKeepTheirOrder) {
  const auto tables = fused_row_tables();
  if (tables.empty()) GTEST_SKIP() << "no fused row body";
  for (const norm::RowKernels* table : tables) {
  const norm::RowKernels& k = *table;
  for (auto [rows, n] : {std::pair<uint64_t, uint64_t>{8, 4096}, {8, 4115}, {5, 4099}, {7, 33}, {6, 16}, {3, 50},
                         {16, 1024}, {13, 2048}, {5, 1024}, {16, 197}, {11, 7}, {9, 1}}) {
    std::vector<float> x(rows * n), y(rows * n);
    for (size_t i = 0; i < x.size(); ++i) x[i] = -std::fabs(std::sin(static_cast<float>(i) * 0.37f)) * 30.0f;
    if (n % 1024 == 0)
      for (uint64_t r = 1; r < rows; r += 3) std::fill_n(x.begin() + static_cast<long>(r * n + 40 * r), 50, -1000.0f);
    const float maxes[16] = {};
    float sums[16];
    k.exp_sum_rows16(x.data(), y.data(), n, rows, maxes, sums, 0);
    for (uint64_t r = 0; r < rows; ++r) {
      float s = 0.0f;
      for (uint64_t j = r * n; j < (r + 1) * n; ++j) {
        const float want = std::exp(x[j]);
        ASSERT_EQ(std::bit_cast<uint32_t>(want), std::bit_cast<uint32_t>(y[j])) << rows << "x" << n << " at " << j;
        s += want;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(sums[r])) << rows << "x" << n << " row " << r;
    }
  }
  }
}

}  // namespace
}  // namespace ostrel::cpu
