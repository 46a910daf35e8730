// Transpose against numpy, against a naive element loop for every element
// width and for moves large enough to run on the task pool, its refusals,
// its direct-write test and its view plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ostrel/ep_cpu/kernels/movement/movement_cases.h"
#include "ostrel/ep_cpu/kernels/movement/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// With nullopt the node carries no perm attribute at all, which exercises the default reversal
// instead of an explicit list.
std::unique_ptr<ep::Kernel> transpose_with(std::optional<std::vector<int64_t>> perm) {
  std::vector<Attr> attrs;
  if (perm) attrs.push_back(ints_attr("perm", *perm));
  return build(transpose_kernel_factory(), node_with(std::move(attrs)));
}

TEST(TransposeNumpy, MatchesNumpyOnContiguousAndStridedInputs) {
  for (const TransposeCase& c : kTransposeCases) {
    auto kernel = transpose_with(c.has_perm ? std::optional(c.perm) : std::nullopt);
    auto in = ramp_i32(c.shape);
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape);

    // The view plan, read back through its strides, gives the same elements.
    const std::vector<std::vector<uint64_t>> shapes{c.out_shape};
    auto plan = kernel->view_outputs(std::vector<ep::TensorView>{in.view()}, shapes);
    ASSERT_TRUE(plan.has_value() && plan->has_value());
    const auto& desc = (**plan)[0];
    EXPECT_EQ(desc.shape, c.out_shape);
    // A copy of the input in which only shape, strides and offset are replaced. No element moves,
    // so a match with the expected values can come only from the planned layout.
    OwnedTensor aliased = in;
    aliased.shape = desc.shape;
    aliased.strides = desc.strides;
    aliased.byte_offset = desc.byte_offset;
    EXPECT_EQ(aliased.get<int32_t>(), c.expected);
  }
}

// Naive reference: destination index (i0..ir-1) reads source index with
// axis perm[j] at i_j.
std::vector<uint8_t> naive_transpose(const std::vector<uint8_t>& src, const std::vector<uint64_t>& shape,
                                     const std::vector<uint64_t>& perm, uint64_t w) {
  // Recomputes the source offset from the full index for each element and neither merges axes nor
  // steps offsets, so it shares none of the shortcuts it is meant to check.
  const size_t r = shape.size();
  std::vector<uint64_t> in_strides(r, 1), out_shape(r);
  // Row-major strides in elements, filled from the inside out: shape {2, 3, 4} gives {12, 4, 1}.
  for (size_t i = r; i-- > 1;) in_strides[i - 1] = in_strides[i] * shape[i];
  for (size_t k = 0; k < r; ++k) out_shape[k] = shape[perm[k]];
  std::vector<uint8_t> dst(src.size());
  std::vector<uint64_t> idx(r, 0);
  for (uint64_t n = 0; n * w < dst.size(); ++n) {
    uint64_t off = 0;
    for (size_t k = 0; k < r; ++k) off += idx[k] * in_strides[perm[k]];
    std::memcpy(dst.data() + n * w, src.data() + off * w, w);
    // Advances the output index with the last axis fastest, so n runs through the destination in
    // storage order.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < out_shape[k]) break;
      idx[k] = 0;
    }
  }
  return dst;
}

// The fixed seed repeats the same bytes on each run, and their variety makes a misplaced element
// very likely to show.
std::vector<uint8_t> random_bytes(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(TransposePermute, EveryStrategyAndWidthMatchesTheNaiveLoop) {
  // The reduction decides which move a case reaches. {2, 3, 4, 5} with {2, 3, 0, 1} becomes a 6 x
  // 20 2-D transpose, {2, 1, 3} with {2, 1, 0} loses its unit axis and becomes 2 x 3, and {1, 1,
  // 5} ends as a plain copy. In {130, 70} the sides are 2 * 64 + 2 and 64 + 6, so both leave
  // partial tiles.
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint64_t> perm;
  };
  // Small (inline) and large (task-pool) moves of each strategy: 2-D tiles
  // with partial edge tiles, batched 2-D, block gather, general gather.
  const std::vector<Case> cases = {
      {{130, 70}, {1, 0}},          {{2, 1, 3}, {2, 1, 0}},          {{2, 3, 4, 5}, {2, 3, 0, 1}},
      {{2, 3, 4}, {0, 2, 1}},       {{2, 3, 4}, {1, 0, 2}},          {{2, 3, 4, 5}, {1, 0, 3, 2}},
      {{1024, 1024}, {1, 0}},       {{8, 200, 130}, {0, 2, 1}},      {{300, 40, 33}, {1, 0, 2}},
      {{40, 50, 30, 7}, {1, 0, 3, 2}}, {{3, 700, 5, 60}, {2, 3, 0, 1}}, {{1, 1, 5}, {2, 0, 1}},
  };
  for (uint64_t w : {1u, 2u, 4u, 8u, 16u}) {
    for (const Case& c : cases) {
      const uint64_t bytes = count_of(c.shape) * w;
      // Skips moves above 8 MiB to bound the time of the naive loop. The 1024 x 1024 case is
      // exactly 8 MiB at width 8 and still runs; at width 16 it is left out, as is {3, 700, 5, 60}
      // with 10,080,000 bytes.
      if (bytes > (8u << 20)) continue;
      auto src = random_bytes(bytes, static_cast<uint32_t>(bytes + w));
      std::vector<uint8_t> dst(bytes, 0);
      transpose_permute(std::as_bytes(std::span(src)), std::as_writable_bytes(std::span(dst)), c.shape, c.perm, w);
      // Compared as a bool so that a failure prints the shape and width, not megabytes of bytes.
      EXPECT_TRUE(dst == naive_transpose(src, c.shape, c.perm, w)) << shape_text(c.shape) << " w=" << w;
    }
  }
}

// Checks the row-range contract that the chunks of transpose_2d depend on: dst starts at output
// row `first`, and its length sets the row count.
TEST(TransposePermute, TwoDimensionalRowRangeWritesOnlyThoseRows) {
  const uint64_t rows = 70, cols = 130, w = 4;
  auto src = random_bytes(rows * cols * w, 7);
  const auto full = naive_transpose(src, {rows, cols}, {1, 0}, w);
  // Nine rows make two groups of four plus one left over. The starts lie before, on and away from
  // a multiple of 64, and 121 + 9 = 130 reaches exactly the last output row.
  for (uint64_t first : {0u, 63u, 64u, 121u}) {
    std::vector<uint8_t> part(9 * rows * w);
    transpose_2d_blocked(std::as_bytes(std::span(src)), std::as_writable_bytes(std::span(part)), rows, cols, w, first);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin() + first * rows * w)) << first;
  }
}

TEST(TransposeKernel, RefusalsNameTheProblem) {
  auto in = ramp_i32({2, 3, 4});
  auto out = OwnedTensor::zeros(DataType::Int32, {4, 3, 2});
  struct Case {
    std::vector<int64_t> perm;
    std::string message;
  };
  // Covers a duplicate, a negative entry, an axis beyond the rank and a wrong length. The length
  // is tested first in the kernel, so {1, 0} gets the rank message.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 1}, "Transpose: perm [0, 0, 1] is not a permutation of 0..3"},
           {{-1, 0, 1}, "Transpose: perm [-1, 0, 1] is not a permutation of 0..3"},
           {{0, 1, 3}, "Transpose: perm [0, 1, 3] is not a permutation of 0..3"},
           {{1, 0}, "Transpose: perm rank 2 != input rank 3"},
       }) {
    auto kernel = transpose_with(c.perm);
    auto r = run(*kernel, {in.view()}, {out.out()});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
    // A bad perm makes the view plan decline rather than fail.
    const std::vector<std::vector<uint64_t>> shapes{{4, 3, 2}};
    auto plan = kernel->view_outputs(std::vector<ep::TensorView>{in.view()}, shapes);
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->has_value());
  }
  // The output is shared by the four refusals above, so zeros here show that none of them wrote to
  // it.
  EXPECT_EQ(out.get<int32_t>(), std::vector<int32_t>(24, 0));

  auto kernel = transpose_with(std::nullopt);
  auto half = OwnedTensor::zeros(DataType::Float16, {4, 3, 2});
  EXPECT_THAT(run(*kernel, {in.view()}, {half.out()}).error(),
              KernelFailedWith("Transpose: output dtype Float16 must match input dtype Int32"));
  // Input and output types agree here, so the dtype comparison passes and the refusal comes from
  // the element width.
  auto strings = OwnedTensor::zeros(DataType::String, {2});
  auto strings_out = OwnedTensor::zeros(DataType::String, {2});
  EXPECT_THAT(run(*kernel, {strings.view()}, {strings_out.out()}).error(),
              InvalidViewWith("dtype String has no fixed-width byte layout"));
  EXPECT_THAT(run(*kernel, {in.view(), in.view()}, {out.out()}).error(),
              KernelFailedWith("Transpose: expected 1..=1 inputs, got 2"));
  // The arity check must come before the kernel reads outputs[0], which does not exist in this
  // call.
  EXPECT_THAT(run(*kernel, {in.view()}, {}).error(),
              KernelFailedWith("Transpose: expected at least 1 output(s), got 0"));
}

TEST(TransposeKernel, OutputLayoutsAndSpecialInputs) {
  auto kernel = transpose_with(std::nullopt);
  // Only the element count of the output must agree.
  auto in = ramp_i32({2, 3});
  // Contiguous, of the same type and 24 bytes long, so this output passes the direct-write test
  // despite its different rank.
  auto flat = OwnedTensor::zeros(DataType::Int32, {6});
  ASSERT_TRUE(run(*kernel, {in.view()}, {flat.out()}).has_value());
  EXPECT_EQ(flat.get<int32_t>(), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));

  // A strided output is staged and written through its strides.
  auto storage = OwnedTensor::zeros(DataType::Int32, {2, 3});
  OwnedTensor strided = storage.transposed();  // [3, 2] with strides [1, 3]
  ASSERT_TRUE(run(*kernel, {in.view()}, {strided.out()}).has_value());
  EXPECT_EQ(strided.get<int32_t>(), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));

  // A strided input is gathered first.
  auto base = ramp_i32({3, 2});
  auto out = OwnedTensor::zeros(DataType::Int32, {3, 2});
  // The input has shape [2, 3] and strides [1, 2]; transposing it again restores base, which
  // therefore serves as the expected result.
  ASSERT_TRUE(run(*kernel, {base.transposed().view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), base.get<int32_t>());

  // In place: output memory is the input's, so the staged path is taken.
  auto square = ramp_i32({3, 3});
  // The input and output ranges are identical. Moving directly would overwrite elements before
  // they were read.
  ASSERT_TRUE(run(*kernel, {square.view()}, {square.out()}).has_value());
  EXPECT_EQ(square.get<int32_t>(), (std::vector<int32_t>{1, 4, 7, 2, 5, 8, 3, 6, 9}));

  // Complex128 moves 16 bytes per element; rank 0 copies its one element.
  std::vector<uint64_t> words{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto complex = tensor_of<uint64_t>(DataType::Complex128, {2, 3}, words);
  auto complex_out = OwnedTensor::zeros(DataType::Complex128, {3, 2});
  ASSERT_TRUE(run(*kernel, {complex.view()}, {complex_out.out()}).has_value());
  EXPECT_EQ(complex_out.get<uint64_t>(), (std::vector<uint64_t>{1, 7, 3, 9, 5, 11}));  // low words
  // Rank 0 gives an empty permutation and a product of one element, so the move reduces to a copy
  // of 8 bytes.
  auto scalar = tensor_of<double>(DataType::Float64, {}, {2.5});
  auto scalar_out = OwnedTensor::zeros(DataType::Float64, {});
  ASSERT_TRUE(run(*kernel, {scalar.view()}, {scalar_out.out()}).has_value());
  EXPECT_EQ(scalar_out.get<double>(), std::vector<double>{2.5});

  // A zero extent succeeds without touching the output data.
  auto empty = OwnedTensor::zeros(DataType::Int32, {2, 0});
  auto empty_out = OwnedTensor::zeros(DataType::Int32, {0, 2});
  // Fills the storage with a marker so that a stray write would show. The later look at storage[0]
  // needs at least one word of storage even for a tensor without elements.
  empty_out.storage.assign(empty_out.storage.size(), 0xABABABABABABABABull);
  ASSERT_TRUE(run(*kernel, {empty.view()}, {empty_out.out()}).has_value());
  EXPECT_EQ(empty_out.storage[0], 0xABABABABABABABABull);
}

// Starts from an accepted pair of 6 * 4 = 24 bytes and then changes the output or the byte count,
// one call at a time.
TEST(TransposeKernel, OutputCheckAcceptsOnlyDisjointContiguousHostOutputsOfTheType) {
  auto in = ramp_i32({2, 3});
  auto out = OwnedTensor::zeros(DataType::Int32, {3, 2});
  EXPECT_TRUE(transpose_output_check(in.view(), out.out(), 24));
  EXPECT_FALSE(transpose_output_check(in.view(), out.transposed().out(), 24));
  EXPECT_FALSE(transpose_output_check(in.view(), in.out(), 24));
  // Float32 has the same width as Int32, so only the comparison of the types themselves can refuse
  // it.
  auto floats = OwnedTensor::zeros(DataType::Float32, {3, 2});
  EXPECT_FALSE(transpose_output_check(in.view(), floats.out(), 24));
  EXPECT_FALSE(transpose_output_check(in.view(), out.out(), 20));
  ep::TensorViewMut device = out.out();
  // The memory is still the host buffer and only the device label changes, so the refusal comes
  // from the device test.
  device.device.device_type = ir::DeviceType::Cuda;
  EXPECT_FALSE(transpose_output_check(in.view(), device, 24));
}

// The plan must permute the strides the input already has rather than derive new ones from its
// shape.
TEST(TransposeKernel, ViewPlanComposesWithInputStrides) {
  auto kernel = transpose_with(std::vector<int64_t>{1, 0});
  auto base = ramp_i32({3, 2});
  auto view = base.transposed().view();  // [2, 3], strides [1, 2]
  const std::vector<std::vector<uint64_t>> shapes{{3, 2}};
  auto plan = kernel->view_outputs(std::vector<ep::TensorView>{view}, shapes);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  // Swapping strides [1, 2] gives [2, 1], the row-major layout of base itself, with the offset
  // unchanged.
  EXPECT_EQ((**plan)[0], (ep::OutputViewDesc{0, {3, 2}, {2, 1}, 0}));
  const std::vector<std::vector<uint64_t>> two{{3, 2}, {3, 2}};
  // The plan describes a single output, so a request for two is declined, not reported as an
  // error.
  EXPECT_FALSE(kernel->view_outputs(std::vector<ep::TensorView>{view}, two)->has_value());
  EXPECT_TRUE(kernel->may_alias_output());
}

}  // namespace
}  // namespace ostrel::cpu
