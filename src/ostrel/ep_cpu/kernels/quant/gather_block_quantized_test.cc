// GatherBlockQuantized: values of each width against the packing rules,
// negative indices, and the refusals.
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_api/ep_error_test_util.h"
#include "ostrel/ep_cpu/kernels/quant/gather_block_quantized.h"

namespace ostrel::cpu {
namespace {

using namespace testing;  // NOLINT
using ir::DataType;

using ep::failed_text;

// Keeps the tensors' storage for one kernel call and builds the views only when called, so a test
// can replace a member and run again. The result is a copy of `out` as floats, or the kernel's
// error passed on unchanged.
struct Gather {
  OwnedTensor data, indices, scales, zp, out;
  bool with_zp = false;
  ep::EpResult<std::vector<float>> operator()(const GatherBlockQuantizedKernel& k) {
    std::vector<ep::TensorView> in{data.view(), indices.view(), scales.view()};
    // Without the flag the kernel receives three inputs, so `zp` may stay empty.
    if (with_zp) in.push_back(zp.view());
    std::vector<ep::TensorViewMut> o{out.out()};
    auto r = k.execute(in, o);
    if (!r) return tl::unexpected(r.error());
    return out.get<float>();
  }
};

TEST(GatherBlockQuantized, FourBitsWithoutZeroPoints) {
  // data [3, 16] bytes, block 32: K = 32, G = 1, value = scale × (nibble − 8).
  std::vector<uint8_t> bytes(3 * 16);
  // The product wraps modulo 256, which varies both nibbles: byte 7 is 259 - 256 = 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
  // Index -1 comes before 0, so the output holds row 2 and then row 0; each row has its own scale,
  // so a mix-up of rows shows.
  Gather run{OwnedTensor::of(DataType::Uint8, {3, 16}, bytes),
          OwnedTensor::of(DataType::Int64, {2}, std::vector<int64_t>{-1, 0}),
          OwnedTensor::of(DataType::Float32, {3, 1}, std::vector<float>{0.5f, 1.0f, 2.0f}), {},
          OwnedTensor::zeros(DataType::Float32, {2, 32})};
  const GatherBlockQuantizedKernel k(0, 1, 32, 4);
  auto y = run(k);
  ASSERT_TRUE(y);
  for (int j = 0; j < 32; ++j) {
    const uint8_t b2 = bytes[32 + j / 2], b0 = bytes[j / 2];
    // The low nibble comes first. Byte 32 is 32 × 37 mod 256 = 0xA0, so output 0 is 2 × (0 - 8) =
    // -16 and output 1 is 2 × (10 - 8) = 4.
    const int q2 = j % 2 ? b2 >> 4 : b2 & 0xF, q0 = j % 2 ? b0 >> 4 : b0 & 0xF;
    EXPECT_EQ((*y)[j], 2.0f * static_cast<float>(q2 - 8));  // index -1: the last row
    EXPECT_EQ((*y)[32 + j], 0.5f * static_cast<float>(q0 - 8));
  }
}

TEST(GatherBlockQuantized, TwoAndEightBitsWithZeroPoints) {
  // 2 bits: data [2, 8] bytes -> K = 32, block 16 -> G = 2; zero points one
  // byte per row (ceil(2 / 4)), value 2 × 2 bits.
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xE4 ^ i);
  // Only row 1 is gathered. Its zero-point byte 0b0111 holds 3 in the low two bits for block 0 and
  // 1 in the next two for block 1.
  Gather run{OwnedTensor::of(DataType::Uint8, {2, 8}, bytes), OwnedTensor::of(DataType::Int32, {1}, std::vector<int32_t>{1}),
          OwnedTensor::of(DataType::Float32, {2, 2}, std::vector<float>{1, 1, 0.25f, 4.0f}),
          OwnedTensor::of(DataType::Uint8, {2, 1}, std::vector<uint8_t>{0x00, 0b0111}),
          OwnedTensor::zeros(DataType::Float32, {1, 32}), true};
  // A quantize_axis of -1 must be accepted as the last axis.
  auto y = run(GatherBlockQuantizedKernel(0, -1, 16, 2));
  ASSERT_TRUE(y);
  for (int j = 0; j < 32; ++j) {
    // Four values per byte, lowest bits first, with row 1 starting at byte 8. That byte is 0xE4 ^
    // 8 = 0xEC, so its first value is 0 and the first output is 0.25 × (0 - 3) = -0.75.
    const int q = (bytes[8 + j / 4] >> (2 * (j % 4))) & 3;
    const int blk = j / 16;
    const int z = blk == 0 ? 3 : 1;
    EXPECT_EQ((*y)[j], (blk == 0 ? 0.25f : 4.0f) * static_cast<float>(q - z)) << j;
  }
  // 8 bits: zero point byte per block.
  Gather run8{OwnedTensor::of(DataType::Uint8, {1, 16}, std::vector<uint8_t>(16, 200)),
           OwnedTensor::of(DataType::Int64, {1}, std::vector<int64_t>{0}),
           OwnedTensor::of(DataType::Float32, {1}, std::vector<float>{0.5f}),
           OwnedTensor::of(DataType::Uint8, {1}, std::vector<uint8_t>{100}), OwnedTensor::zeros(DataType::Float32, {1, 16}),
           true};
  // Each value is 0.5 × (200 - 100) = 50.
  auto y8 = run8(GatherBlockQuantizedKernel(0, 1, 16, 8));
  ASSERT_TRUE(y8);
  for (float v : *y8) EXPECT_EQ(v, 50.0f);
}

TEST(GatherBlockQuantized, Refusals) {
  // The base case is well formed except for index 3, one past the last of three rows. Cases that
  // expect another message therefore also fix which check comes first.
  auto make = [] {
    return Gather{OwnedTensor::zeros(DataType::Uint8, {3, 16}), OwnedTensor::of(DataType::Int64, {1}, std::vector<int64_t>{3}),
               OwnedTensor::zeros(DataType::Float32, {3, 1}), {}, OwnedTensor::zeros(DataType::Float32, {1, 32})};
  };
  Gather r = make();
  auto y = r(GatherBlockQuantizedKernel(0, 1, 32, 4));
  ASSERT_FALSE(y);
  EXPECT_EQ(failed_text(y.error()), "GatherBlockQuantized: index 3 out of bounds for gather axis dim 3");
  r = make();
  y = r(GatherBlockQuantizedKernel(1, 1, 32, 4));
  ASSERT_FALSE(y);
  EXPECT_EQ(failed_text(y.error()),
            "GatherBlockQuantized: uint8 data requires gather_axis=0 and quantize_axis=last, got gather_axis=1, "
            "quantize_axis=1 (rank 2)");
  r = make();
  r.data = OwnedTensor::zeros(DataType::Uint8, {16});
  y = r(GatherBlockQuantizedKernel(0, 1, 32, 4));
  ASSERT_FALSE(y);
  EXPECT_EQ(failed_text(y.error()), "GatherBlockQuantized: data must be rank >= 2, got shape [16]");
  // A scale table shorter than the blocks it must cover is refused, not read past.
  r = make();
  // Index 2 is in range, so the short scale table is the only thing left to refuse. Three rows of
  // one block need three scales.
  r.indices = OwnedTensor::of(DataType::Int64, {1}, std::vector<int64_t>{2});
  r.scales = OwnedTensor::zeros(DataType::Float32, {2});
  y = r(GatherBlockQuantizedKernel(0, 1, 32, 4));
  ASSERT_FALSE(y);
  EXPECT_EQ(failed_text(y.error()), "GatherBlockQuantized: scales holds 2 values, expected 3");
}

}  // namespace
}  // namespace ostrel::cpu
