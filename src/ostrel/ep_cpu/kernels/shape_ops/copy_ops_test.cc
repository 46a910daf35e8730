/*
 * Runs the Identity and Dropout kernels on small hand-built tensors and compares either the output
 * bytes or the exact error text. Each test builds a kernel from its factory, wraps owned tensors
 * as input and output views, and passes both to `run`, whose result holds the error when a kernel
 * refuses. Identity is checked as a byte copy that looks at sizes, Dropout as a typed copy with an
 * optional mask. The tensors own the storage behind the views, so they must outlive the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/shape_ops/test_support.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Identity judges a copy by its byte count, so dtype and shape may differ between input and output
// as long as the totals agree.
TEST(Identity, CopiesInOnePieceWithoutComparingTypes) {
  auto kernel = build(identity_kernel_factory());
  // The kernel declares that it takes no strided input; the transposed case in Refusals shows it
  // also rejects one that is handed to it directly.
  EXPECT_FALSE(kernel->accepts_strided_input(0));
  auto in = OwnedTensor::of<int32_t>(DataType::Int32, {2, 2}, {1, -2, 3, -4});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 2});
  ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{1, -2, 3, -4}));
  // Equal byte sizes suffice: four Int32 into four Float32.
  auto as_float = OwnedTensor::zeros(DataType::Float32, {4});
  ASSERT_TRUE(run(*kernel, {in.view()}, {as_float.out()}).has_value());
  EXPECT_EQ(bytes_of(as_float), bytes_of(in));
  // Packed 4-bit data has no element width but a byte size.
  auto nibbles = OwnedTensor::of<uint8_t>(DataType::Int4, {3}, {0x21, 0x03});
  auto nibbles_out = OwnedTensor::zeros(DataType::Int4, {3});
  ASSERT_TRUE(run(*kernel, {nibbles.view()}, {nibbles_out.out()}).has_value());
  // Three 4-bit elements fill one and a half bytes, so two bytes are copied. Read as a
  // little-endian word, the bytes 0x21 and 0x03 give 0x0321; the mask drops whatever storage
  // follows them.
  EXPECT_EQ(nibbles_out.storage[0] & 0xffff, 0x0321u);
  // In place over the same buffer.
  ASSERT_TRUE(run(*kernel, {in.view()}, {in.out()}).has_value());
  EXPECT_EQ(in.get<int32_t>(), (std::vector<int32_t>{1, -2, 3, -4}));
}

TEST(Identity, Refusals) {
  auto kernel = build(identity_kernel_factory());
  auto f = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto s = OwnedTensor::zeros(DataType::String, {2});
  // The String and Float32 tensors also differ in shape, yet the message names the String type, so
  // that check has to come before any size comparison.
  EXPECT_THAT(run(*kernel, {s.view()}, {f.out()}).error(),
              KernelFailedWith("Identity: String tensors are not supported by CPU execution tensor views because "
                               "their payloads are stored out-of-band in the IR; refusing to copy String[2] to "
                               "Float32[2, 3], which would otherwise silently lose all string data"));
  auto g = OwnedTensor::zeros(DataType::Float32, {3, 2});
  // The transposed view has shape [3, 2] and 24 bytes, exactly like `g`, which leaves the strides
  // as the only reason to refuse.
  EXPECT_THAT(run(*kernel, {f.transposed().view()}, {g.out()}).error(),
              KernelFailedWith("Identity: expected contiguous input/output views"));
  auto h = OwnedTensor::zeros(DataType::Float16, {2, 3});
  // Six elements take 6 * 4 = 24 bytes as Float32 but 6 * 2 = 12 as Float16. Equal shapes do not
  // help, because only bytes are compared.
  EXPECT_THAT(run(*kernel, {f.view()}, {h.out()}).error(),
              KernelFailedWith("Identity: input has 24 bytes but output has 12 (dtype/shape mismatch: in "
                               "Float32[2, 3] vs out Float16[2, 3])"));
  auto short_view = g.out();
  // The view still claims shape [2, 3], which needs 24 bytes, but its buffer length now says 8.
  // Only the refusal is checked here, not its wording.
  short_view.data_len = 8;
  EXPECT_FALSE(run(*kernel, {f.view()}, {short_view}).has_value());
}

// Dropout's inputs for one case: data [2, 3] Float32, an optional ratio and
// an optional training_mode.
struct DropoutCase {
  const char* name;
  // An empty ratio becomes an absent placeholder when `training` is set; with both empty, the
  // input list ends after the data.
  std::optional<OwnedTensor> ratio;
  std::optional<OwnedTensor> training;
  const char* error;  // null: copies
};

// The empty shape makes these rank 0, which Dropout demands of both optional inputs; shape [1] is
// refused even though it also holds one element.
OwnedTensor f32_scalar(float v) { return OwnedTensor::of<float>(DataType::Float32, {}, {v}); }
OwnedTensor bool_scalar(bool v) { return OwnedTensor::of<uint8_t>(DataType::Bool, {}, {static_cast<uint8_t>(v)}); }

// Expected both for an explicit ratio of 0.3 and for an omitted one, since a missing ratio does
// not count as zero once training is on.
constexpr const char* kTrainingRefusal =
    "Dropout: non-zero training dropout is unsupported because ONNX does not prescribe a portable RNG stream; use "
    "evaluation mode or ratio=0";

TEST(Dropout, RatioAndTrainingModeTable) {
  // The range check does not depend on the mode: 1.0 is refused in evaluation too, whereas 0.3
  // passes there and fails only in training. Training with ratio 0 is a plain copy. NaN has its
  // own row because it must be refused although it is neither below 0 nor at least 1.
  const DropoutCase cases[] = {
      {"no ratio", std::nullopt, std::nullopt, nullptr},
      {"0.3 evaluation", f32_scalar(0.3f), bool_scalar(false), nullptr},
      {"0.3 training", f32_scalar(0.3f), bool_scalar(true), kTrainingRefusal},
      {"default 0.5 training", std::nullopt, bool_scalar(true), kTrainingRefusal},
      {"0 training", f32_scalar(0.0f), bool_scalar(true), nullptr},
      {"1.0 evaluation", f32_scalar(1.0f), bool_scalar(false), "Dropout: ratio must be in [0, 1), got 1"},
      {"1.0 no mode", f32_scalar(1.0f), std::nullopt, "Dropout: ratio must be in [0, 1), got 1"},
      {"negative", OwnedTensor::of<double>(DataType::Float64, {}, {-0.25}), std::nullopt,
       "Dropout: ratio must be in [0, 1), got -0.25"},
      {"nan", f32_scalar(std::numeric_limits<float>::quiet_NaN()), std::nullopt,
       "Dropout: ratio must be in [0, 1), got NaN"},
      {"f16 ratio", OwnedTensor::of<uint16_t>(DataType::Float16, {}, {support::Float16::from_f32(0.5f).bits}),
       bool_scalar(false), nullptr},
      {"bf16 ratio", OwnedTensor::of<uint16_t>(DataType::BFloat16, {}, {support::BFloat16::from_f32(0.5f).bits}),
       std::nullopt, nullptr},
      {"ratio rank 1", OwnedTensor::of<float>(DataType::Float32, {1}, {0.1f}), std::nullopt,
       "Dropout: ratio must be a scalar, got shape [1]"},
      {"int ratio", OwnedTensor::of<int32_t>(DataType::Int32, {}, {0}), std::nullopt,
       "Dropout: ratio must have a floating-point scalar dtype, got Int32"},
      {"int mode", f32_scalar(0.0f), OwnedTensor::of<int32_t>(DataType::Int32, {}, {1}),
       "Dropout: training_mode must be a Bool scalar, got Int32[]"},
      {"mode rank 1", f32_scalar(0.0f), OwnedTensor::of<uint8_t>(DataType::Bool, {1}, {1}),
       "Dropout: training_mode must be a Bool scalar, got Bool[1]"},
  };
  auto kernel = build(dropout_kernel_factory());
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  auto data = OwnedTensor::of<float>(DataType::Float32, {2, 3}, values);
  for (const DropoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ep::TensorView> inputs{data.view()};
    // Inputs are positional, so a training mode without a ratio needs a placeholder to stay at
    // index 2. A row with only `training` yields {data, absent, mode}, and a row with only `ratio`
    // yields {data, ratio}.
    if (c.ratio || c.training) inputs.push_back(c.ratio ? c.ratio->view() : absent_input());
    if (c.training) inputs.push_back(c.training->view());
    // The outputs start at values a successful run must replace: -1 does not occur in the data and
    // the mask must end as all ones. The same fill shows on the error path that nothing was
    // written.
    auto out = OwnedTensor::of<float>(DataType::Float32, {2, 3}, std::vector<float>(6, -1));
    auto mask = OwnedTensor::zeros(DataType::Bool, {2, 3});
    auto r = run(*kernel, inputs, {out.out(), mask.out()});
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out.get<float>(), values);
      EXPECT_EQ(mask.get<uint8_t>(), std::vector<uint8_t>(6, 1));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error(), KernelFailedWith(c.error));
      EXPECT_EQ(out.get<float>(), std::vector<float>(6, -1));  // untouched
      EXPECT_EQ(mask.get<uint8_t>(), std::vector<uint8_t>(6, 0));
    }
  }
}

TEST(Dropout, CountsTypesAndOutputShapes) {
  auto kernel = build(dropout_kernel_factory());
  auto data = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto r = f32_scalar(0.0f);
  // The second `r` would also be wrong as a training mode, being Float32, so the expected text
  // requires the count to be checked first.
  EXPECT_THAT(run(*kernel, {data.view(), r.view(), r.view(), r.view()}, {out.out()}).error(),
              KernelFailedWith("Dropout: expected 1..=3 inputs, got 4"));
  EXPECT_THAT(run(*kernel, {data.view()}, {}).error(), KernelFailedWith("Dropout: expected 1..=2 outputs, got 0"));
  EXPECT_THAT(run(*kernel, {data.view()}, {out.out(), out.out(), out.out()}).error(),
              KernelFailedWith("Dropout: expected 1..=2 outputs, got 3"));
  auto s = OwnedTensor::zeros(DataType::String, {2, 3});
  EXPECT_THAT(run(*kernel, {s.view()}, {out.out()}).error(), KernelFailedWith("Dropout: String data is not supported"));
  auto q = OwnedTensor::zeros(DataType::Uint4, {2, 3});
  // Packed 4-bit data is refused as an invalid view rather than a kernel failure, unlike in
  // Identity, which copies it by byte size.
  EXPECT_THAT(run(*kernel, {q.view()}, {out.out()}).error(),
              InvalidViewWith("dtype Uint4 has no fixed-width byte layout"));
  auto h = OwnedTensor::zeros(DataType::Float16, {2, 3});
  // Dropout compares dtypes as well as shapes.
  EXPECT_THAT(run(*kernel, {data.view()}, {h.out()}).error(),
              KernelFailedWith("Dropout: output must match input dtype/shape Float32[2, 3], got Float16[2, 3]"));
  // Uint8 elements are as wide as the bytes used for Bool here, so the refusal rests on the dtype
  // and not on the size.
  auto u8_mask = OwnedTensor::zeros(DataType::Uint8, {2, 3});
  EXPECT_THAT(run(*kernel, {data.view()}, {out.out(), u8_mask.out()}).error(),
              KernelFailedWith("Dropout: mask must be Bool with shape [2, 3], got Uint8[2, 3]"));
}

TEST(Dropout, StridedDataIsCopiedInLogicalOrder) {
  auto kernel = build(dropout_kernel_factory());
  EXPECT_TRUE(kernel->accepts_strided_input(0));
  // Only the data input may arrive strided; the ratio at index 1 may not.
  EXPECT_FALSE(kernel->accepts_strided_input(1));
  // Transposing swaps the view and leaves the storage as 1 to 6. The logical rows are {1, 4}, {2,
  // 5}, {3, 6}, so a raw copy of the storage would give the wrong order.
  auto data = OwnedTensor::of<int64_t>(DataType::Int64, {2, 3}, {1, 2, 3, 4, 5, 6}).transposed();
  auto out = OwnedTensor::zeros(DataType::Int64, {3, 2});
  ASSERT_TRUE(run(*kernel, {data.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));
}

}  // namespace
}  // namespace ostrel::cpu
