// Convolution as a matrix product over packed operands, on CPUs with the
// wide vector kernels: the weights are packed once into row panels (per
// group, per depth block), the input's columns are packed straight from the
// image into column panels as they are needed (no im2col buffer), and the
// bias and ReLU are applied to each output tile while it is in registers.
// Elsewhere the convolution runs as im2col and the packed SGEMM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"

namespace ostrel::cpu {

// How one convolution's weights are packed. Row layout: output channels
// are the rows of the product (vectors run along output columns), packed in
// row panels. Channel layout, for small output planes where 32-column
// vectors would be mostly empty: output channels are the vector lanes,
// packed in panels of 32 channels, and output columns are the rows.
struct ConvWeightLayout {
  uint64_t m = 0, group = 1, k = 0;  // k = C/group * kh * kw
  uint64_t taps = 1;                  // kh * kw
  bool channel_lanes = false;
  // 3 x 3, unit strides, one padding on each side, over planes of many
  // tiles: Winograd's F(4 x 4, 3 x 3), weights transformed into 36 products
  // of C channels, each packed in row panels.
  bool winograd = false;
  // Row panels of eight rows (row layout): 1 x 1 kernels over output planes
  // of 49 or 50 columns (7 x 7), which one tile of eight rows covers whole.
  bool eight_rows = false;
  bool operator==(const ConvWeightLayout&) const = default;
};

// The layout conv_gemm_packed runs the problem in; without `winograd`, the
// layout of the direct product (one multiply-add chain per output).
ConvWeightLayout conv_weight_layout(const Conv2dShape& s, bool winograd = true);

// One row panel of a group's weights (row layout): output channels [row,
// row + rows), packed for the micro-kernel of `height` rows (rows <=
// height, the rest zeros).
struct ConvRowPanel {
  uint32_t row, rows, height;
};

// Weights packed for conv_gemm_packed. Depth block b of group g starts at
// block(g, b); within it, row panel q (row layout) starts at
// panel_offset[q] * depth, stored [depth][height], and channel panel p
// (channel layout) at p * 32 * depth, stored [depth][32].
class ConvPackedWeights {
 public:
  ConvWeightLayout layout;
  uint64_t kc = 0, k_blocks = 0;
  std::vector<ConvRowPanel> panels;     // row layout, of one group
  std::vector<uint64_t> panel_offset;   // row layout
  uint64_t padded_rows = 0;             // per group: panel heights, or channel panels * 32
  const float* block(uint64_t g, uint64_t b) const {
    return data_.get() + (g * layout.k + b * kc) * padded_rows;
  }
  // Winograd layout: depth block b (of the C channels) of product e.
  const float* winograd_block(uint64_t e, uint64_t b) const {
    return data_.get() + (e * (layout.k / layout.taps) + b * kc) * padded_rows;
  }
  // The weights back out as [M, C/group, kh, kw], value for value (not
  // from the Winograd layout, whose transform does not invert exactly).
  void unpack(float* w) const;

 private:
  friend struct ConvWeightPacker;
  struct Free {
    uint64_t bytes;  // the block size given to allocate_pages
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> data_;
};

// Whether this CPU runs conv_gemm_packed.
bool conv_gemm_available();

// Packs W [m, k] (m output channels in all, k values per channel) in `layout`.
std::shared_ptr<const ConvPackedWeights> conv_pack_weights(const ConvWeightLayout& layout, const float* w,
                                                           PackTime when = PackTime::Build);

// conv_pack_weights at run time, for a weight the run computes (a weight
// normalised in the graph): written into the block of `spare`, the copy the
// caller's last run packed, when nothing else holds that copy and the block
// has the size `layout` needs, instead of into fresh pages every run.
std::shared_ptr<const ConvPackedWeights> conv_pack_run_weights(const ConvWeightLayout& layout, const float* w,
                                                               std::shared_ptr<const ConvPackedWeights> spare);

// The same weights as `from` (not Winograd's layout, which does not unpack)
// packed in `layout`, read from that copy value for value: the bits of
// conv_pack_weights over the weights it holds.
std::shared_ptr<const ConvPackedWeights> conv_repack_weights(const ConvWeightLayout& layout,
                                                             const ConvPackedWeights& from,
                                                             PackTime when = PackTime::Build);

// Packed weights made when a session is built, shared by the weight's
// identity like the packed matrix-product weights: a kernel whose weight
// has an identity takes the copy found here, so the weight's own bytes
// (which the session may have given up) are never read.
std::shared_ptr<const ConvPackedWeights> cache_conv_weights(WeightIdentity weight, const ConvWeightLayout& layout,
                                                            const float* w, PackTime when = PackTime::Build);
// The same from another copy of the weight (conv_repack_weights).
std::shared_ptr<const ConvPackedWeights> cache_conv_weights(WeightIdentity weight, const ConvWeightLayout& layout,
                                                            const ConvPackedWeights& from,
                                                            PackTime when = PackTime::Build);
std::shared_ptr<const ConvPackedWeights> find_conv_weights(WeightIdentity weight, const ConvWeightLayout& layout);
// A copy of the weight in any layout that unpacks value for value (not
// Winograd's), from which a kernel needing another layout packs its own.
std::shared_ptr<const ConvPackedWeights> find_unpackable_conv_weights(WeightIdentity weight);
// Drops one owner's copies; a kernel holding one keeps it alive.
void release_conv_weights(uint64_t owner);

// A BatchNormalization (and the ReLU after it) applied to X as the product
// reads it: one set of constants per input channel.
struct ConvInputNorm {
  const norm::BatchNormChannel* channels;
  bool relu;
  // Every channel's mean is 0 and divisor 1 (a scale and shift): the
  // subtraction and division, which give x back exactly, are skipped.
  bool affine = false;
};
// Whether the product takes a ConvInputNorm for this problem and layout
// (pointwise, unit strides, no padding, on CPUs with such tiles).
bool conv_gemm_takes_input_norm(const Conv2dShape& s, const ConvWeightLayout& layout);

// Y = conv(X, W) + bias, then + Z when a residual z (Y's shape) is given,
// then ReLU, for a problem that is not depthwise; with `norm`, X normalised
// first (only where conv_gemm_takes_input_norm holds). With `shuffle` (the
// problem's group count G, no residual), output channel j of group g goes
// to channel j * G + g: the channel shuffle after a grouped layer, stored
// by the tiles where they are, else a copy of the plain result.
void conv_gemm_packed(const Conv2dShape& s, const ConvPackedWeights& w, const float* x, const float* bias, bool relu,
                      float* y, const float* z = nullptr, const ConvInputNorm* norm = nullptr, uint64_t shuffle = 1);
// The same with the work cut into tasks as for `threads` threads (the
// result is the same for every count; tests cover each split).
void conv_gemm_packed_split(const Conv2dShape& s, const ConvPackedWeights& w, const float* x, const float* bias,
                            bool relu, float* y, const float* z, uint64_t threads,
                            const ConvInputNorm* norm = nullptr, uint64_t shuffle = 1);
// Channel (g, j) of `groups` groups of `per` planes of `plane` values to
// channel j * groups + g, for each of `images` images, over the pool.
void shuffle_channels(const float* x, float* y, uint64_t images, uint64_t groups, uint64_t per, uint64_t plane);
// Whether the product with weights of `layout` may be given one buffer as
// both Z and Y: so it may when every output is stored once, after its own
// element of Z has been read (the depth in one block, or channel lanes,
// whose partial sums wait outside Y).
bool conv_gemm_output_may_overwrite_residual(const ConvWeightLayout& layout);

}  // namespace ostrel::cpu
