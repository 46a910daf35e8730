/*
 * Checks conversions against literal expected values, against each other across the different
 * routes, and against the exact error texts. Small helpers wrap plain vectors in tensors and run
 * the kernel, so most cases read as input and expected output. The route comparisons reach the
 * staged path by giving the input a stride, a transposed view or a misaligned address, and compare
 * it with contiguous loops called through the kernel or straight from the tables. Edge values are
 * kept as raw bit patterns, so the same list serves integer and floating types of one width.
 */
#include "ostrel/ep_cpu/kernels/elementwise/cast.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/test_tensor.h"
#include "support/half.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;
using testing::TestTensor;

// To and From are the storage types of the elements, so half types travel as uint16_t and Bool as
// uint8_t. An error is recorded without stopping the helper, which then returns the output as it
// stands.
template <typename To, typename From>
std::vector<To> cast(DataType from, DataType to, std::vector<From> values) {
  TestTensor in = TestTensor::of(from, {values.size()}, values);
  TestTensor out = TestTensor::zeros(to, {values.size()}, sizeof(To));
  const Operand i = in.in();
  const Output o = out.out();
  auto r = cast_compute(static_cast<uint8_t>(to), std::span<const Operand>(&i, 1), std::span<const Output>(&o, 1));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<To>();
}

TEST(Cast, ConversionTable) {
  const float nan = NAN;
  // Fractions are cut toward zero, out-of-range values stop at the bounds and NaN gives 0. The
  // lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  EXPECT_EQ((cast<int32_t, float>(DataType::Float32, DataType::Int32, {3.7f, -3.7f, 1e10f, -1e10f, nan})),
            (std::vector<int32_t>{3, -3, 2147483647, -2147483647 - 1, 0}));
  EXPECT_EQ((cast<uint8_t, float>(DataType::Float32, DataType::Uint8, {-1, 300})), (std::vector<uint8_t>{0, 255}));
  // Integer sources keep their low bits where the float sources above saturate: 300 - 256 = 44,
  // and -1 is all ones, which reads as 255.
  EXPECT_EQ((cast<uint8_t, int32_t>(DataType::Int32, DataType::Uint8, {300, -1})), (std::vector<uint8_t>{44, 255}));
  EXPECT_EQ((cast<int16_t, int32_t>(DataType::Int32, DataType::Int16, {65536})), (std::vector<int16_t>{0}));
  EXPECT_EQ((cast<uint64_t, int64_t>(DataType::Int64, DataType::Uint64, {-1})), (std::vector<uint64_t>{~uint64_t{0}}));
  EXPECT_EQ((cast<int64_t, uint64_t>(DataType::Uint64, DataType::Int64, {~uint64_t{0}})), (std::vector<int64_t>{-1}));
  // The low 32 bits of the largest uint64_t are all ones, so the result is -1 and not the largest
  // int32_t.
  EXPECT_EQ((cast<int32_t, uint64_t>(DataType::Uint64, DataType::Int32, {~uint64_t{0}})), (std::vector<int32_t>{-1}));
  // Negative zero compares equal to zero and is false, while NaN compares unequal to it and is
  // true.
  EXPECT_EQ((cast<uint8_t, float>(DataType::Float32, DataType::Bool, {-0.0f, 0.5f, nan})),
            (std::vector<uint8_t>{0, 1, 1}));
  // A Bool byte of 2 must read as true, giving 1.0.
  EXPECT_EQ((cast<float, uint8_t>(DataType::Bool, DataType::Float32, {0, 2})), (std::vector<float>{0, 1}));
  // Floats near 2^53 are 2^30 apart, so 2^29 puts v at a halfway point and the final 1 just above
  // it. The signed route loses that 1 in double and falls to 2^53; the unsigned route rounds once
  // and goes up to 2^53 + 2^30.
  const uint64_t v = (uint64_t{1} << 53) + (uint64_t{1} << 29) + 1;
  EXPECT_EQ((cast<float, int64_t>(DataType::Int64, DataType::Float32, {static_cast<int64_t>(v)})),
            (std::vector<float>{9007199254740992.0f}));
  EXPECT_EQ((cast<float, uint64_t>(DataType::Uint64, DataType::Float32, {v})),
            (std::vector<float>{static_cast<float>(9007199254740992.0 + 1073741824.0)}));
  // Just above the midpoint between 1 and the next Float16. The step through float drops 2^-40,
  // and the remaining tie goes to the even 0x3C00; a single rounding would give 0x3C01.
  const double d = 1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ((cast<uint16_t, double>(DataType::Float64, DataType::Float16, {d})), (std::vector<uint16_t>{0x3C00}));
  // The largest finite Float16 is 65504, so 70000 becomes infinity, 0x7C00.
  EXPECT_EQ((cast<uint16_t, float>(DataType::Float32, DataType::Float16, {70000})), (std::vector<uint16_t>{0x7C00}));
  EXPECT_EQ((cast<int8_t, uint16_t>(DataType::Float16, DataType::Int8, {support::f32_to_f16_bits(65504)})),
            (std::vector<int8_t>{127}));
  // Both inputs are ties, as BFloat16 values just above 1 are 2^-7 apart. 1 + 2^-8 goes down to
  // 0x3F80 and 1 + 3 * 2^-8 goes up to 0x3F82, the neighbour with an even last bit in each case.
  EXPECT_EQ((cast<uint16_t, float>(DataType::Float32, DataType::BFloat16, {1.00390625f, 1.01171875f})),
            (std::vector<uint16_t>{0x3F80, 0x3F82}));
  // A BFloat16 NaN keeps its sign and payload and becomes quiet.
  const auto n = cast<double, uint16_t>(DataType::BFloat16, DataType::Float64, {0xFF81});
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_TRUE(std::signbit(n[0]));
}

TEST(Cast, StagedStridedAndInPlaceAgree) {
  std::vector<float> values(3000);
  // The values run from -2000 to about 2108.6, well inside int32_t, so a plain static_cast is
  // defined for each and gives the expected result.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 1.37f - 2000.0f;
  const auto staged = cast<int32_t, float>(DataType::Float32, DataType::Int32, values);
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(staged[i], static_cast<int32_t>(values[i]));

  // The same values as a transposed [60, 50] view.
  TestTensor t = TestTensor::zeros(DataType::Float32, {50, 60}, 4);
  float* mem = reinterpret_cast<float*>(t.storage.data());
  for (size_t i = 0; i < 3000; ++i) mem[i] = values[i];
  // The memory was filled as 50 rows of 60. Element (r, c) of the new view lies at r + 60 * c, so
  // the second output element must come from values[60].
  t.shape = {60, 50};
  t.strides = {1, 60};
  TestTensor out = TestTensor::zeros(DataType::Int32, {60, 50}, 4);
  const Operand in = t.in();
  const Output o = out.out();
  // Target 6 is Int32; the in-place case below uses 1, which is Float32.
  ASSERT_TRUE(cast_compute(6, std::span<const Operand>(&in, 1), std::span<const Output>(&o, 1)).has_value());
  const auto got = out.get<int32_t>();
  const auto want = t.get<float>();
  for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(got[i], static_cast<int32_t>(want[i]));

  // In place, equal widths: Int32 to Float32 over the same bytes.
  TestTensor ip = TestTensor::of<int32_t>(DataType::Int32, {3}, {1, -2, 16777217});
  Output ipo = ip.out();
  // Relabels the output only. It still points at the input's bytes, so the kernel has to take its
  // buffered route.
  ipo.dtype = DataType::Float32;
  const Operand ipi = ip.in();
  ASSERT_TRUE(cast_compute(1, std::span<const Operand>(&ipi, 1), std::span<const Output>(&ipo, 1)).has_value());
  ip.dtype = DataType::Float32;
  EXPECT_EQ(ip.get<float>(), (std::vector<float>{1, -2, 16777216}));

  // Float32 elements one byte off their alignment convert as aligned ones do.
  std::vector<std::byte> raw(1 + values.size() * 4);
  std::memcpy(raw.data() + 1, values.data(), values.size() * 4);
  const uint64_t shape[1] = {values.size()};
  const int64_t unit[1] = {1};
  // The vector's own memory is aligned for float, so one byte further on is not. That rules out
  // the pair's loop, and the elements pass through the staging array, with 3000 of them enough to
  // need more than one chunk.
  const Operand odd{raw.data() + 1, DataType::Float32, shape, unit, std::nullopt};
  TestTensor odd_out = TestTensor::zeros(DataType::Int32, {values.size()}, 4);
  ASSERT_TRUE(cast_convert("Cast", odd, odd_out.out(), DataType::Int32).has_value());
  EXPECT_EQ(odd_out.get<int32_t>(), staged);
}

// Bit patterns that sit on the conversions' edges: signed zeros, NaNs
// (quiet, signalling, negative), infinities, subnormals, rounding ties of the
// half types, and values on and beside every integer bound.
std::vector<uint64_t> edge_patterns(size_t width) {
  std::vector<uint64_t> v;
  // One- and two-byte types are covered completely, with 256 and 65536 patterns.
  if (width <= 2) {
    for (uint64_t b = 0; b < (uint64_t{1} << (8 * width)); ++b) v.push_back(b);
    return v;
  }
  // Many entries come in pairs around a limit. For Float16, 65519.99 still rounds down to 65504,
  // while 65520 is halfway to 65536 and becomes infinity. Likewise 2147483520 is the last float
  // below 2^31, and 18446744073709549568 the last double below 2^64.
  const double values[] = {0.0,  -0.0,   0.5,    -0.5,    1.0,    -1.0,   2.5,     -2.5,     3.7,    127.9,
                           128,  -128.5, -129,   255.5,   256,    -1e-3,  32767.5, 32768,    -32768.9,
                           65504, 65519.99, 65520, 65535.5, 65536, 16777217, 2147483520.0, 2147483648.0,
                           -2147483648.0, -2147483904.0, 4294967040.0, 4294967296.0, 9007199254740993.0,
                           9223372036854775808.0, -9223372036854775808.0, 18446744073709549568.0,
                           18446744073709551616.0, 1e30, 3.4028234663852886e38, 1e300, INFINITY, -INFINITY,
                           std::ldexp(1.0, -24), std::ldexp(1.0, -25), std::ldexp(1.0, -149),
                           1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 1.00390625, 1.01171875};
  if (width == 4) {
    for (double d : values) v.push_back(std::bit_cast<uint32_t>(static_cast<float>(d)));
    // Added as bits because several are signalling NaNs or NaNs with payloads, which a list of
    // double values could not spell out. Integer types of this width read the same patterns as
    // whole numbers.
    for (uint32_t b : {0x7FC00000u, 0x7F800001u, 0xFFC12345u, 0x7FA00000u, 0x00000001u, 0x807FFFFFu, 0x00800000u,
                       0x33000001u, 0x3F808000u, 0x3F818000u, 0x3F808001u, 0x7F7FFFFFu, 0x7FFFFFFFu, 0x80000000u,
                       0xFFFFFFFFu, 0x0000012Cu, 0x00010000u, 0xFFFFFF80u}) {
      v.push_back(b);
    }
  } else {
    for (double d : values) v.push_back(std::bit_cast<uint64_t>(d));
    for (uint64_t b : {0x7FF0000000000001ull, 0xFFF8000000000000ull, 0x7FF4000000000000ull, 0x0000000000000001ull,
                       0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                       (1ull << 53) + (1ull << 29) + 1, 0x00000000FFFFFFFFull, 0xFFFFFFFF80000000ull}) {
      v.push_back(b);
    }
  }
  return v;
}

// Every pair's contiguous run, in every table the CPU can run, gives the
// bytes of the one-value route (a strided input), over runs long enough to
// cross the half types' blocks and leave vector tails.
TEST(Cast, ContiguousRunsMatchTheOneValueRoute) {
  // Must follow the order of CastLane, because s and t index both this array and the run tables.
  const DataType types[kCastLanes] = {DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16,
                                      DataType::Int8,    DataType::Uint8,   DataType::Int16,   DataType::Uint16,
                                      DataType::Int32,   DataType::Uint32,  DataType::Int64,   DataType::Uint64,
                                      DataType::Bool};
  std::vector<const CastLoops*> tables = {cast_loops_baseline()};
  // A table is added only if the CPU has the instruction sets named here, since calling its loops
  // elsewhere would stop the test with an illegal instruction.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
    tables.push_back(cast_loops_avx2());
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c")) {
    tables.push_back(cast_loops_avx512());
  }
  for (int s = 0; s < kCastLanes; ++s) {
    const size_t sw = ep::element_width(types[s]);
    const std::vector<uint64_t> edges = edge_patterns(sw);
    // Short lists are repeated up to 601 elements. The two-byte types use all 65536 of their
    // patterns.
    const size_t n = std::max<size_t>(edges.size(), 601);
    std::vector<std::byte> src(n * sw);
    // Copies the low sw bytes of each pattern, which come first in memory on the little-endian x86
    // targets these tables are for.
    for (size_t i = 0; i < n; ++i) std::memcpy(&src[i * sw], &edges[i % edges.size()], sw);
    TestTensor strided = TestTensor::zeros(types[s], {n}, sw);
    // Enlarges the storage, since n elements at stride 2 span almost twice the bytes that zeros
    // set aside.
    strided.storage.assign(n * sw / 4 + 1, 0);
    // A stride of 2 keeps cast_convert off the contiguous loops, so the expected bytes come from
    // the staged route and do not depend on the code under test.
    strided.strides = {2};
    for (size_t i = 0; i < n; ++i) std::memcpy(strided.base() + 2 * i * sw, &src[i * sw], sw);
    for (int t = 0; t < kCastLanes; ++t) {
      const size_t tw = ep::element_width(types[t]);
      TestTensor want = TestTensor::zeros(types[t], {n}, tw);
      const Operand in = strided.in();
      ASSERT_TRUE(cast_convert("Cast", in, want.out(), types[t]).has_value());
      const auto* want_bytes = reinterpret_cast<const std::byte*>(want.storage.data());
      for (size_t k = 0; k < tables.size(); ++k) {
        // Filled with a nonzero byte so that an element a loop fails to write is not mistaken for
        // a correct zero.
        std::vector<std::byte> got(n * tw, std::byte{0xAB});
        tables[k]->run[s][t](src.data(), got.data(), n);
        for (size_t i = 0; i < n; ++i) {
          // Bytes are compared, not values, because NaN never equals itself and 0.0 equals -0.0.
          ASSERT_EQ(std::memcmp(&got[i * tw], want_bytes + i * tw, tw), 0)
              << fmt::format("{} -> {}", types[s], types[t]) << " table " << k << " element " << i;
        }
      }
    }
  }
}

TEST(Cast, LongRunsCutForThePoolGiveTheSerialBytes) {
  // Contiguous runs take the pair's loop, strided ones the intermediate
  // values; both long enough to be cut into slices for the pool's threads.
  const size_t n = 100003;
  std::vector<float> xs(n);
  // The remainder is made signed before the subtraction, which would otherwise wrap. Values reach
  // about 76325 either way, enough to overflow Float16 and saturate Uint8 while staying inside
  // Int32.
  for (size_t i = 0; i < n; ++i) xs[i] = static_cast<float>(static_cast<int64_t>(i % 4099) - 2049) * 37.25f;
  xs[5] = NAN;
  for (DataType to : {DataType::Float16, DataType::Int32, DataType::Uint8}) {
    const size_t tw = ep::element_width(to);
    std::vector<std::byte> want(n * tw);
    // Calling the baseline loop once over the whole length gives the uncut reference for both
    // routes.
    cast_loops_baseline()->run[kCastF32][to == DataType::Float16 ? kCastF16 : to == DataType::Int32 ? kCastI32 : kCastU8](
        xs.data(), want.data(), n);
    TestTensor in = TestTensor::of(DataType::Float32, {n}, xs);
    TestTensor out = TestTensor::zeros(to, {n}, tw);
    ASSERT_TRUE(cast_convert("Cast", in.in(), out.out(), to).has_value());
    EXPECT_EQ(std::memcmp(out.storage.data(), want.data(), n * tw), 0) << fmt::format("{}", to) << " contiguous";
    std::vector<float> spread(2 * n);
    // The odd slots stay zero, so a slice that starts at the wrong offset or ignores the stride
    // picks up values that do not match.
    for (size_t i = 0; i < n; ++i) spread[2 * i] = xs[i];
    TestTensor strided = TestTensor::of(DataType::Float32, {2 * n}, spread);
    // Built with 2n elements to get enough storage, then narrowed to n elements at stride 2.
    strided.shape = {n};
    strided.strides = {2};
    TestTensor out2 = TestTensor::zeros(to, {n}, tw);
    ASSERT_TRUE(cast_convert("Cast", strided.in(), out2.out(), to).has_value());
    EXPECT_EQ(std::memcmp(out2.storage.data(), want.data(), n * tw), 0) << fmt::format("{}", to) << " strided";
  }
}

// Returns the error message of a Cast, or "ok" if it succeeds, so that each refusal can be checked
// in one line.
std::string cast_failure(uint8_t to, DataType from, DataType out_type, std::vector<uint64_t> in_shape = {2},
                         std::vector<uint64_t> out_shape = {2}) {
  TestTensor in = TestTensor::zeros(from, in_shape, 8);
  TestTensor out = TestTensor::zeros(out_type, out_shape, 8);
  // Storage was made with 8 bytes per element; the width is now set to the type's own. The floor
  // of 1 covers types for which element_width gives 0.
  in.width = std::max<uint64_t>(ep::element_width(from), 1);
  out.width = std::max<uint64_t>(ep::element_width(out_type), 1);
  const Operand i = in.in();
  const Output o = out.out();
  auto r = cast_compute(to, std::span<const Operand>(&i, 1), std::span<const Output>(&o, 1));
  return r ? "ok" : r.error().message();
}

TEST(Cast, Refusals) {
  EXPECT_EQ(cast_failure(kNoCastTarget, DataType::Float32, DataType::Float32),
            "kernel execution failed: Cast: missing or unsupported `to` attribute");
  EXPECT_EQ(cast_failure(8, DataType::Float32, DataType::String).substr(0, 105),
            "kernel execution failed: Cast: string conversion (from Float32 to String) is unsupported on the CPU "
            "execu");
  EXPECT_EQ(cast_failure(14, DataType::Float32, DataType::Complex64),
            "kernel execution failed: Cast: unsupported target dtype Complex64");
  // The pair refused just above is accepted with no elements, because the empty case returns
  // before the lane lookup.
  EXPECT_EQ(cast_failure(14, DataType::Float32, DataType::Complex64, {0}, {0}), "ok");
  EXPECT_EQ(cast_failure(1, DataType::Float8E4M3FN, DataType::Float32),
            "kernel execution failed: Cast: unsupported source dtype Float8E4M3FN");
  // Uint4 fails in the width lookup, which comes before the lane lookup, hence the different
  // message.
  EXPECT_EQ(cast_failure(21, DataType::Float32, DataType::Uint4),
            "invalid tensor view: dtype Uint4 has no fixed-width byte layout");
  EXPECT_EQ(cast_failure(6, DataType::Float32, DataType::Float32),
            "kernel execution failed: Cast: output dtype Float32 does not match target dtype Int32");
  // The shapes differ but both hold 24 bytes. The next case offers only 5 * 4 = 20.
  EXPECT_EQ(cast_failure(6, DataType::Float32, DataType::Int32, {2, 3}, {6}), "ok");
  EXPECT_EQ(cast_failure(6, DataType::Float32, DataType::Int32, {2, 3}, {5}),
            "kernel execution failed: output byte count 20 does not match produced 24");

  TestTensor a = TestTensor::zeros(DataType::Float32, {1}, 4);
  const Operand ins[2] = {a.in(), a.in()};
  const Output o = a.out();
  EXPECT_EQ(cast_compute(1, ins, std::span<const Output>(&o, 1)).error().message(),
            "kernel execution failed: Cast: expected 1..=1 inputs, got 2");
  // The count has to be checked before outputs[0] is touched, as the span here is empty.
  EXPECT_EQ(cast_compute(1, std::span<const Operand>(ins, 1), {}).error().message(),
            "kernel execution failed: Cast: expected at least 1 output(s), got 0");
}

TEST(CastLike, TargetIsSecondInputType) {
  TestTensor a = TestTensor::of<float>(DataType::Float32, {2}, {1.5f, -2.0f});
  // Seven elements against two: the shape of the second input must not matter, only its type.
  TestTensor like = TestTensor::zeros(DataType::Float16, {7}, 2);
  TestTensor out = TestTensor::zeros(DataType::Float16, {2}, 2);
  Operand ins[2] = {a.in(), like.in()};
  const Output o = out.out();
  ASSERT_TRUE(cast_like_compute(ins, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(out.get<uint16_t>(), (std::vector<uint16_t>{0x3E00, 0xC000}));
  TestTensor s = TestTensor::zeros(DataType::String, {2}, 8);
  ins[0] = s.in();
  // The message has to name CastLike, which shows that the operator name is passed through the
  // shared conversion.
  EXPECT_EQ(cast_like_compute(ins, std::span<const Output>(&o, 1)).error().message().substr(0, 72),
            "kernel execution failed: CastLike: string conversion (from String to Flo");
}

}  // namespace
}  // namespace ostrel::cpu::ew
