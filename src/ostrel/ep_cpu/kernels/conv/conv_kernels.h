// Convolution, transposed convolution, pooling, Resize, GridSample, Col2Im
// and AffineGrid kernels of the CPU provider. The provider's factories parse
// and check the node attributes and hand the settled configuration to the
// builders here; the pooling operators have their own factories.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

// ---- Conv ----

// A Conv planned for one pair of input shapes: everything but the data is
// settled at creation. Pads hold all begin values, then all end values.
struct ConvPlan {
  std::vector<uint64_t> x_shape, w_shape, y_shape;
  std::vector<uint64_t> strides, dilations, pads;
  uint64_t group = 1;
  bool relu = false;
  // A fourth input Z of Y's shape is added after the bias and before the
  // ReLU (a residual Add or Sum folded into the Conv).
  bool residual = false;
  // Inputs 4 to 7 are a BatchNormalization's scale, B, mean and variance
  // (of X's channels), applied to X before the convolution, then its ReLU
  // with input_norm_relu: a normalisation folded into the Conv after it.
  // With input_affine, inputs 4 and 5 are instead a per-channel scale and
  // shift (x * s + t, each rounded, as the channel affine Mul computes it).
  bool input_norm = false;
  bool input_affine = false;
  float input_norm_epsilon = 0.0f;
  bool input_norm_relu = false;
  // With G > 1 (the layer's group count), output channel j of group g is
  // stored as channel j * G + g: the channel shuffle (Reshape to G groups,
  // Transpose of the two channel axes, Reshape back) folded into the Conv
  // before it.
  uint64_t output_shuffle = 1;
};

std::unique_ptr<ep::Kernel> make_conv_kernel(ConvPlan plan);
// The plan of a kernel built by make_conv_kernel, or null for another kernel.
const ConvPlan* conv_kernel_plan(const ep::Kernel& kernel);

// The four convolution bodies over f32 data in NCHW (1-D problems are lifted
// to a unit height first). Each writes y (N*M*OH*OW values) with the bias
// added and, with relu, negatives replaced by 0. Shapes are 4-D.
struct Conv2dShape {
  uint64_t n, c, h, w;    // X
  uint64_t m, kh, kw;     // W is [m, c/group, kh, kw]
  uint64_t oh, ow;        // Y spatial
  uint64_t sh, sw, dh, dw;
  uint64_t pad_top, pad_left;
  uint64_t group;
};
// The plan's problem as 4-D (a 1-D problem lifted to a unit height).
Conv2dShape conv_shape4(const ConvPlan& plan);
// One filter per channel (channel multiplier 1): the depthwise body's.
bool conv_is_depthwise(const Conv2dShape& s);
void conv_im2col(const float* image, uint64_t channels, const Conv2dShape& s, float* columns);
void conv_im2col_gemm(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y);
void conv_depthwise(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y);
// The reference: the definition summed tap by tap, for tests.
void conv_reference(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y);
// Whether a 1x1 convolution is large enough over a small enough output that
// the matrix product serves it best.
bool conv_prefers_gemm(std::span<const uint64_t> w_shape, std::span<const uint64_t> y_shape);

// ---- ConvTranspose ----

struct ConvTransposeConfig {
  std::vector<int64_t> dilations, kernel_shape, output_padding, pads, strides;
  std::optional<std::vector<uint64_t>> output_shape;
  int64_t group = 1;
  uint8_t auto_pad = 0;  // NOTSET 0, SAME_UPPER 1, SAME_LOWER 2, VALID 3
};

struct ConvTransposeGeometry {
  std::vector<uint64_t> output;
  std::vector<int64_t> pads;  // begins, then ends; negative when output_shape asks for more
};
ep::EpResult<ConvTransposeGeometry> conv_transpose_output_geometry(const ConvTransposeConfig& c,
                                                                   std::span<const uint64_t> input_spatial);
std::unique_ptr<ep::Kernel> make_conv_transpose_kernel(ConvTransposeConfig config);
const ConvTransposeConfig* conv_transpose_kernel_config(const ep::Kernel& kernel);

// ---- Resize ----

struct ResizeConfig {
  std::optional<std::vector<int64_t>> axes;
  double cubic_coeff_a = -0.75;
  uint32_t opset = 11;
  float extrapolation_value = 0.0f;
  bool exclude_outside = false;
  bool antialias = false;
  uint8_t mode = 0;                // nearest 0, linear 1, cubic 2
  uint8_t aspect_policy = 0;       // stretch 0, not_larger 1, not_smaller 2
  uint8_t nearest_mode = 0;        // round_prefer_floor 0, round_prefer_ceil 1, floor 2, ceil 3
  uint8_t coordinate_mode = 0;     // half_pixel 0, pytorch_half_pixel 1, align_corners 2,
                                   // asymmetric 3, tf_crop_and_resize 4, half_pixel_symmetric 5
};
std::unique_ptr<ep::Kernel> make_resize_kernel(ResizeConfig config);
const ResizeConfig* resize_kernel_config(const ep::Kernel& kernel);

struct ResizeTap {
  uint64_t index;
  double weight;
};
double resize_source_coordinate(uint8_t mode, uint64_t out_index, uint64_t in, uint64_t out, double scale,
                                double roi_start, double roi_end);
std::vector<ResizeTap> resize_axis_taps(const ResizeConfig& c, uint64_t in, double coordinate);

// Column o's total over the row taps, one row tap per call: the weighted
// sum of its `taps` taps (1, 2 or 4) in input row `src`, from -0 in tap
// order of (wa x w) x sample, added to the running total acc[o] (to -0 for
// the first row tap). The last row tap stores the total rounded to float in
// out[o] instead. Tap k of column o has its offset and weight at
// k * plane + o. The AVX2 body (no fused multiply-adds) gives the scalar
// body's bits. For resize_row_sums_avx2, when `window` is set, the samples
// of tap k for the eight columns of block b all lie in the eight input
// samples from window[k * blocks + b] (-1 where they do not), at the places
// lane[k * plane + o].
struct ResizeColumns {
  int taps;
  uint64_t plane;
  const int64_t* off;
  const double* w;
  const int64_t* window = nullptr;
  const int32_t* lane = nullptr;
};
struct ResizeRowTap {
  const float* src;
  double wa;
  bool first, last;
};
void resize_tap_sums(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first,
                     uint64_t end);
void resize_tap_sums_avx2(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first,
                          uint64_t end);
// Columns [0, end) over all `count` row taps of one output row (the first
// flagged first, the last flagged last), with the bits of one
// resize_tap_sums call per row tap in order.
void resize_row_sums_avx2(const ResizeColumns& c, const ResizeRowTap* rows, int count, double* acc, float* out,
                          uint64_t end);

// ---- GridSample ----

struct GridSampleConfig {
  uint32_t opset = 16;
  uint8_t mode = 0;          // linear 0, nearest 1, cubic 2
  uint8_t padding_mode = 0;  // zeros 0, border 1, reflection 2
  bool align_corners = false;
};
std::unique_ptr<ep::Kernel> make_grid_sample_kernel(GridSampleConfig config);
const GridSampleConfig* grid_sample_kernel_config(const ep::Kernel& kernel);
float grid_source_coordinate(uint8_t padding, bool align_corners, uint64_t n, float x);
// The usable index of a signed pixel index, or none.
std::optional<uint64_t> grid_resolve_index(uint8_t padding, bool align_corners, int64_t i, uint64_t n);

// ---- Col2Im and AffineGrid ----

struct Col2ImConfig {
  std::vector<int64_t> dilations, pads, strides;  // empty: the defaults
};
std::unique_ptr<ep::Kernel> make_col2im_kernel(Col2ImConfig config);
std::unique_ptr<ep::Kernel> make_affine_grid_kernel(bool align_corners);
ep::EpResult<std::vector<uint64_t>> col2im_block_shape_values(std::span<const int64_t> values);
ep::EpResult<std::vector<uint64_t>> affine_grid_size_values(std::span<const int64_t> values);

// ---- Pooling ----

std::unique_ptr<ep::KernelFactory> average_pool_kernel_factory();
std::unique_ptr<ep::KernelFactory> max_pool_kernel_factory();
std::unique_ptr<ep::KernelFactory> lp_pool_kernel_factory();
std::unique_ptr<ep::KernelFactory> global_average_pool_kernel_factory();
std::unique_ptr<ep::KernelFactory> global_max_pool_kernel_factory();
std::unique_ptr<ep::KernelFactory> global_lp_pool_kernel_factory();

}  // namespace ostrel::cpu
