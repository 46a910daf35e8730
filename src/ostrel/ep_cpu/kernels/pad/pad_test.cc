// Pad's sampling modes and refusals, SpaceToDepth's block order and
// CenterCropPad's placement on small vectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/pad/pad.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

OwnedTensor f32(std::vector<uint64_t> shape, std::vector<float> v) {
  return OwnedTensor::of<float>(DataType::Float32, std::move(shape), v);
}
// Always a rank-1 tensor, the form in which the kernels receive pads, axes and target shapes.
OwnedTensor i64(std::vector<int64_t> v) {
  const uint64_t n = v.size();
  return OwnedTensor::of<int64_t>(DataType::Int64, {n}, v);
}

// Runs one freshly built kernel on `out`. Without `pads_attr` the pads must be among the inputs,
// otherwise the kernel refuses.
ep::EpResult<void> pad(PadFillMode mode, std::vector<ep::TensorView> inputs, OwnedTensor& out,
                       std::optional<std::vector<int64_t>> pads_attr = std::nullopt,
                       std::optional<float> value = std::nullopt) {
  auto k = build_pad_kernel(std::move(pads_attr), value, mode);
  std::vector<ep::TensorViewMut> outs = {out.out()};
  return k->execute(inputs, outs);
}

TEST(Pad, ModesOnOneAxis) {
  struct Case {
    PadFillMode mode;
    std::vector<int64_t> pads;
    std::vector<float> want;
  };
  // In the last case the begin of -1 crops and the end of 5 goes past a whole period: the
  // coordinates 1 to 7 reflect to 1 2 1 0 1 2 1, which reads 2 3 2 1 2 3 2.
  const Case cases[] = {
      {PadFillMode::Reflect, {2, 2}, {3, 2, 1, 2, 3, 2, 1}},
      {PadFillMode::Edge, {2, 2}, {1, 1, 1, 2, 3, 3, 3}},
      {PadFillMode::Wrap, {2, 2}, {2, 3, 1, 2, 3, 1, 2}},
      {PadFillMode::Constant, {-1, 1}, {2, 3, 0}},
      {PadFillMode::Reflect, {-1, 5}, {2, 3, 2, 1, 2, 3, 2}},
  };
  auto x = f32({3}, {1, 2, 3});
  for (const Case& c : cases) {
    auto p = i64(c.pads);
    // Sized from the expected values, so a wrong output extent already fails the kernel's
    // byte-count check.
    auto out = OwnedTensor::zeros(DataType::Float32, {c.want.size()});
    ASSERT_TRUE(pad(c.mode, {x.view(), p.view()}, out));
    EXPECT_EQ(out.get<float>(), c.want);
  }
}

TEST(Pad, FillValuesAndAttributeForm) {
  auto x = OwnedTensor::of<int32_t>(DataType::Int32, {2}, std::vector<int32_t>{5, 6});
  auto out = OwnedTensor::zeros(DataType::Int32, {4});
  // No pads input is given, so the attribute supplies the amounts, and 3.7 is truncated to 3 for
  // Int32.
  ASSERT_TRUE(pad(PadFillMode::Constant, {x.view()}, out, std::vector<int64_t>{1, 1}, 3.7f));
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{3, 5, 6, 3}));
  EXPECT_EQ(pad_fill_element(DataType::Uint8, -5.0f), std::vector<uint8_t>{0});
  // Reflect over an axis of one element repeats it.
  auto one = f32({1}, {4});
  // Extent 1 is the special case of Reflect whose period would be 0.
  auto p = i64({2, 1});
  auto o4 = OwnedTensor::zeros(DataType::Float32, {4});
  ASSERT_TRUE(pad(PadFillMode::Reflect, {one.view(), p.view()}, o4));
  EXPECT_EQ(o4.get<float>(), (std::vector<float>{4, 4, 4, 4}));
}

TEST(Pad, Refusals) {
  auto x = f32({4}, {1, 2, 3, 4});
  // Its size fits none of the requests on purpose of none: each refusal below is raised before the
  // output is looked at.
  auto out = OwnedTensor::zeros(DataType::Float32, {1});
  // The extent works out as 4 - 3 - 2 = -1.
  auto crop = i64({-3, -2});
  EXPECT_THAT(pad(PadFillMode::Constant, {x.view(), crop.view()}, out).error(),
              KernelFailedWith("Pad: WHAT: axis 0 pads [-3]/[-2] crop past extent 4. WHY: the padded extent -1 is "
                               "negative. HOW: use pads whose crop does not exceed the input extent."));
  EXPECT_THAT(pad(PadFillMode::Constant, {x.view()}, out).error(),
              KernelFailedWith("Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: "
                               "supply a `pads` input (opset 11+) or attribute (opset 2)."));
  auto empty = f32({0}, {});
  // Asks for one element from an empty axis. It also serves the axes case below, where two amounts
  // match the single axis listed, so the count check passes and the axis range is what fails.
  auto p = i64({1, 0});
  EXPECT_THAT(pad(PadFillMode::Edge, {empty.view(), p.view()}, out).error(),
              KernelFailedWith("Pad: WHAT: Edge mode needs a non-empty axis 0 to sample from. WHY: reflect/edge/wrap "
                               "read existing elements. HOW: use constant mode for empty axes."));
  auto axes = i64({1});
  // The absent third input keeps its place, so that `axes` arrives as the fourth.
  EXPECT_THAT(pad(PadFillMode::Constant, {x.view(), p.view(), absent_input(), axes.view()}, out).error(),
              KernelFailedWith("Pad: WHAT: axis 1 is out of range for rank 1. WHY: each padded axis must exist. HOW: "
                               "use axes in [-1, 1)."));
}

TEST(Pad, AmountsBeyondTheOutputAreRefusedBeforeAnyAllocation) {
  auto x = f32({1}, {1});
  // The padded axis has 2^40 + 1 elements of 4 bytes, which is the 4398046511108 in the message,
  // against 8 bytes in the output.
  auto huge = i64({0, int64_t{1} << 40});
  auto out = OwnedTensor::zeros(DataType::Float32, {2});
  EXPECT_THAT(pad(PadFillMode::Constant, {x.view(), huge.view()}, out).error(),
              KernelFailedWith("output byte count 8 does not match produced 4398046511108"));
}

// Distinct bytes for every element byte, so a misplaced element shows.
OwnedTensor pattern(DataType dtype, std::vector<uint64_t> shape, uint8_t seed) {
  auto t = OwnedTensor::zeros(dtype, std::move(shape));
  auto* bytes = reinterpret_cast<uint8_t*>(t.storage.data());
  // The i / 251 term shifts the sequence, since i * 7 alone repeats every 256 bytes and would hide
  // an element moved by that distance.
  for (uint64_t i = 0; i < count_of(t.shape) * t.width; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
  return t;
}

std::vector<uint8_t> bytes_of(const OwnedTensor& t) {
  const auto* b = reinterpret_cast<const uint8_t*>(t.storage.data());
  return {b, b + count_of(t.shape) * t.width};
}

// Every output element by the per-element rule, from coordinates alone.
std::vector<uint8_t> padded_by_rule(PadFillMode mode, const OwnedTensor& x, const std::vector<int64_t>& pads,
                                    const std::vector<uint8_t>& fill, const std::vector<uint64_t>& out_shape) {
  // Recomputes every element without maps, row plans or strides. It shares pad_source_coordinate
  // with the kernel, so it tests how rows are assembled; the sampling rule itself is pinned by the
  // literal values in ModesOnOneAxis.
  const size_t rank = x.shape.size();
  const auto in = bytes_of(x);
  std::vector<uint8_t> out;
  std::vector<uint64_t> o(rank, 0);
  for (uint64_t k = 0; k < count_of(out_shape); ++k) {
    int64_t off = 0;
    bool filled = false;
    for (size_t a = 0; a < rank; ++a) {
      const auto n = static_cast<int64_t>(x.shape[a]);
      int64_t c = static_cast<int64_t>(o[a]) - pads[a];
      if (mode == PadFillMode::Constant) {
        filled |= c < 0 || c >= n;
      } else {
        c = pad_source_coordinate(mode, c, n);
      }
      // Builds the row-major element index axis by axis. For a filled element the index means
      // nothing, and the selection below does not use it.
      off = off * n + c;
    }
    for (uint64_t j = 0; j < x.width; ++j) out.push_back(filled ? fill[j] : in[off * x.width + j]);
    // Advances the output coordinate with the last axis fastest, matching the order in which bytes
    // are appended.
    for (size_t a = rank; a-- > 0;) {
      if (++o[a] < out_shape[a]) break;
      o[a] = 0;
    }
  }
  return out;
}

// Whole rows assembled from a border, one copied run and a border, for every
// element width, with outputs large enough to be split into row blocks
// across workers: borders wider than the axis (reflect and wrap go round
// more than once), crops, fill rows on leading axes and an empty input axis.
TEST(Pad, RowsMatchThePerElementRule) {
  struct Case {
    PadFillMode mode;
    std::vector<uint64_t> shape;
    std::vector<int64_t> pads;
    bool fill_input;
  };
  // Pads list all begins, then all ends. The second case mixes signs: {2, 3, 50, 130} becomes {3,
  // 4, 49, 143}. The Reflect border of 39 on an axis of 40 is the widest that needs no second
  // turn, while 12 on an axis of 6 goes round again.
  const Case cases[] = {
      {PadFillMode::Constant, {2, 3, 50, 130}, {0, 0, 2, 2, 0, 0, 2, 2}, true},
      {PadFillMode::Constant, {2, 3, 50, 130}, {0, 1, -3, 20, 1, 0, 2, -7}, false},
      {PadFillMode::Reflect, {2, 3, 50, 130}, {0, 0, 2, 2, 0, 0, 2, 2}, false},
      {PadFillMode::Reflect, {3, 40, 5}, {0, 39, 4, 0, 39, 4}, false},
      {PadFillMode::Reflect, {2, 6, 5}, {0, 12, 9, 1, 11, 13}, false},
      {PadFillMode::Edge, {2, 3, 50, 130}, {0, 0, -1, 3, 0, 0, 2, -4}, false},
      {PadFillMode::Wrap, {3, 4, 5}, {1, 9, 12, 0, 6, 11}, false},
      {PadFillMode::Wrap, {2, 1, 3, 2, 40}, {1, 0, 1, 0, 3, 0, 2, 1, 1, 3}, false},
      {PadFillMode::Constant, {2, 0, 4}, {0, 2, 1, 0, 1, 1}, true},
      {PadFillMode::Reflect, {7}, {6, 6}, false},
  };
  // One type for each element width of 1, 2, 4, 8 and 16 bytes, since the kernel picks its copy
  // code by width and not by type.
  for (DataType dtype : {DataType::Uint8, DataType::Float16, DataType::Float32, DataType::Int64,
                         DataType::Complex128}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << " rank " << c.shape.size()
                                        << " dtype " << static_cast<int>(dtype));
      auto x = pattern(dtype, c.shape, 1);
      // A different seed from the input's gives the multi-byte fill its own byte pattern, so a
      // fill copied with the wrong width shows up.
      auto value = pattern(dtype, {}, 0xA5);
      const size_t rank = c.shape.size();
      std::vector<uint64_t> out_shape(rank);
      for (size_t a = 0; a < rank; ++a)
        out_shape[a] = static_cast<uint64_t>(c.pads[a] + static_cast<int64_t>(c.shape[a]) + c.pads[rank + a]);
      auto p = i64(c.pads);
      auto out = OwnedTensor::zeros(dtype, out_shape);
      std::vector<ep::TensorView> inputs = {x.view(), p.view()};
      if (c.fill_input) inputs.push_back(value.view());
      ASSERT_TRUE(pad(c.mode, inputs, out));
      // Without a constant_value input and without an attribute the kernel must fall back to zero
      // bytes.
      const std::vector<uint8_t> fill = c.fill_input ? bytes_of(value) : std::vector<uint8_t>(x.width, 0);
      EXPECT_EQ(bytes_of(out), padded_by_rule(c.mode, x, c.pads, fill, out_shape));
    }
  }
}

TEST(SpaceToDepth, BlockOrderAndRefusal) {
  auto x = f32({1, 1, 2, 2}, {1, 2, 3, 4});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 4, 1, 1});
  auto k = build_space_to_depth_kernel(2);
  std::vector<ep::TensorViewMut> outs = {out.out()};
  ASSERT_TRUE(k->execute(std::vector{x.view()}, outs));
  // The four elements of one 2x2 block become four channels, in row order within the block.
  EXPECT_EQ(out.get<float>(), (std::vector<float>{1, 2, 3, 4}));
  // `outs` no longer fits this input, but divisibility is checked before the output's shape, so
  // the expected message is the one about 3x2.
  auto odd = f32({1, 1, 3, 2}, {1, 2, 3, 4, 5, 6});
  EXPECT_THAT(k->execute(std::vector{odd.view()}, outs).error(),
              KernelFailedWith("SpaceToDepth: spatial dimensions 3x2 must be divisible by blocksize 2"));
}

// Every element width through the pair shuffles and the general split,
// with group counts that leave a tail after the vector steps and inputs
// split into row blocks across workers.
TEST(SpaceToDepth, MatchesTheElementRule) {
  struct Case {
    std::vector<uint64_t> shape;
    int64_t b;
  };
  // A width of 74 gives 37 pairs per row, an odd count that leaves a tail at every vector width; a
  // width of 2 gives one pair, too few for any vector step. Block size 3 takes the general split,
  // and 1 is a plain copy.
  const Case cases[] = {{{2, 8, 80, 74}, 2}, {{1, 3, 4, 2}, 2}, {{2, 3, 9, 12}, 3}, {{1, 2, 3, 3}, 1}};
  for (DataType dtype : {DataType::Uint8, DataType::Float16, DataType::Float32, DataType::Int64,
                         DataType::Complex128}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "b " << c.b << " dtype " << static_cast<int>(dtype));
      const uint64_t n = c.shape[0], ch = c.shape[1], h = c.shape[2], wd = c.shape[3];
      const auto b = static_cast<uint64_t>(c.b);
      auto x = pattern(dtype, c.shape, 3);
      auto out = OwnedTensor::zeros(dtype, {n, ch * b * b, h / b, wd / b});
      std::vector<ep::TensorViewMut> outs = {out.out()};
      ASSERT_TRUE(build_space_to_depth_kernel(c.b)->execute(std::vector{x.view()}, outs));
      const auto in = bytes_of(x);
      const uint64_t w = x.width;
      std::vector<uint8_t> want;
      for (uint64_t in_n = 0; in_n < n; ++in_n)
        for (uint64_t oc = 0; oc < ch * b * b; ++oc)
          for (uint64_t oh = 0; oh < h / b; ++oh)
            for (uint64_t ow = 0; ow < wd / b; ++ow) {
              // Reverses the channel formula (by * b + bx) * ch + ic. With ch = 8 and b = 2,
              // channel 29 gives by = 1, bx = 1 and ic = 5.
              const uint64_t by = oc / ch / b, bx = oc / ch % b, ic = oc % ch;
              const uint64_t at = ((in_n * ch + ic) * h + oh * b + by) * wd + ow * b + bx;
              want.insert(want.end(), in.begin() + at * w, in.begin() + (at + 1) * w);
            }
      EXPECT_EQ(bytes_of(out), want);
    }
  }
}

TEST(CenterCropPad, CropsAndPadsAroundTheCentre) {
  struct Case {
    std::vector<float> x;
    int64_t target;
    std::vector<float> want;
  };
  // Odd differences show the rounding: growing from 4 to 7 puts one zero before and two after, and
  // growing from 2 to 3 puts none before and one after.
  const Case cases[] = {{{1, 2, 3, 4, 5}, 3, {2, 3, 4}},
                        {{1, 2, 3, 4}, 7, {0, 1, 2, 3, 4, 0, 0}},
                        {{1, 2}, 3, {1, 2, 0}}};
  auto k = build(center_crop_pad_kernel_factory());
  for (const Case& c : cases) {
    auto x = f32({c.x.size()}, c.x);
    auto s = i64({c.target});
    auto out = OwnedTensor::zeros(DataType::Float32, {static_cast<uint64_t>(c.target)});
    std::vector<ep::TensorViewMut> outs = {out.out()};
    ASSERT_TRUE(k->execute(std::vector{x.view(), s.view()}, outs));
    EXPECT_EQ(out.get<float>(), c.want);
  }
  auto x = f32({2}, {1, 2});
  // A target shape must be an integer tensor, so a Float32 one is refused although its value 3
  // would suit the output.
  auto fs = f32({1}, {3});
  auto out = OwnedTensor::zeros(DataType::Float32, {3});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  EXPECT_THAT(k->execute(std::vector{x.view(), fs.view()}, outs).error(),
              InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
}

}  // namespace
}  // namespace ostrel::cpu
