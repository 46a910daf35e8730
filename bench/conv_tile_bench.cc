// The convolution micro-kernels and the pointwise layers, velk alone.
//
//   conv_tile_bench tiles [kc ...]     one output tile over operands held in
//                                      the first-level cache, GFLOP/s
//   conv_tile_bench tails [kc]         the last one to four columns of a
//                                      plane, channels as lanes, over one,
//                                      two and four row panels, GFLOP/s
//   conv_tile_bench lanes              one channel-lane 3x3 tile, GFLOP/s
//   conv_tile_bench layers [threads [copies [name]]]
//                                      the 1x1 (stride 1 and 2) and 3x3
//                                      layers of ResNet-50 and Inception
//                                      v2's 3x3 on 56, 28 and 14 (those
//                                      whose name holds `name`) through
//                                      conv_gemm_packed_split; a residual
//                                      layer writes over its residual
//                                      where a session lets it
//   conv_tile_bench winograd [threads [copies [name]]]
//                                      the 3x3 size-keeping layers in
//                                      Winograd's form and the direct one
//   conv_tile_bench stems [threads [name]]
//                                      the first layers of the networks
//                                      (few input channels), in the layout
//                                      the product picks and in the other
//                                      (channel lanes or pixel rows)
//
// The tasks run on the process task pool: set CORVANE_CPU_TASK_THREADS to
// the thread count asked for. The figures are for quick A/B runs of a
// kernel change (interleave the two builds, take the best of several
// runs); bench/conv_layers_vs_ort.py and bench/cnn_vs_ort.py compare with
// onnxruntime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace {

using namespace ostrel::cpu;
namespace detail = ostrel::cpu::conv_gemm_detail;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(float* p, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (size_t i = 0; i < n; ++i) p[i] = d(gen);
}

// Best of a few rounds of `reps` calls, seconds per call.
template <class F>
double best_time(F&& f, int reps, int rounds = 7) {
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) f();
    best = std::min(best, seconds_since(t0) / reps);
  }
  return best;
}

void tiles(const std::vector<size_t>& depths) {
  if (!conv_gemm_available()) {
    std::printf("no AVX-512 on this CPU\n");
    return;
  }
  std::printf("%-26s %6s %10s\n", "tile", "kc", "GFLOP/s");
  for (const size_t kc : depths) {
    AlignedFloats a(12 * kc), b(32 * kc), packed(32 * kc), c(12 * 32 + 16), x(32 * kc);
    fill(a.data(), 12 * kc, 1);
    fill(b.data(), 32 * kc, 2);
    fill(x.data(), 32 * kc, 3);
    const int reps = static_cast<int>(std::max<size_t>(1, 4'000'000 / kc));
    for (const uint32_t height : {12u, 8u, 4u}) {
      const double flops = 2.0 * height * 32 * kc;
      auto t = detail::conv_gemm_kernels().tile(height, false);
      const double s1 = best_time([&] { t(kc, a.data(), b.data(), c.data(), 32, height, 32, true, true, nullptr,
                                          false, nullptr, nullptr, 0); }, reps);
      auto p = detail::conv_gemm_kernels().packing_tile(height, false);
      const double s2 = best_time([&] { p(kc, a.data(), x.data(), 32, packed.data(), c.data(), 32, height, 32, true,
                                          true, nullptr, false, nullptr, nullptr, 0); }, reps);
      std::printf("tile %2ux32                 %6zu %10.1f\n", height, kc, flops / s1 * 1e-9);
      std::printf("tile_packing %2ux32         %6zu %10.1f\n", height, kc, flops / s2 * 1e-9);
      // The same reading rows of a 7 x 7 plane, 49 floats apart (unaligned).
      AlignedFloats x49(49 * kc + 64);
      fill(x49.data(), 49 * kc, 3);
      const double s2b = best_time([&] { p(kc, a.data(), x49.data(), 49, packed.data(), c.data(), 32, height, 32, true,
                                          true, nullptr, false, nullptr, nullptr, 0); }, reps);
      std::printf("tile_packing %2ux32 @49     %6zu %10.1f\n", height, kc, flops / s2b * 1e-9);
      // Narrow tiles (a 28 x 28 plane's last column panel; a 7 x 7 plane's
      // second, 16 columns and one more): about half the multiply-adds per
      // broadcast of the full tile.
      auto h = detail::conv_gemm_kernels().tile(height, true);
      const double s3 = best_time([&] { h(kc, a.data(), b.data(), c.data(), 32, height, 16, true, true, nullptr,
                                          false, nullptr, nullptr, 0); }, reps);
      std::printf("tile %2ux16                 %6zu %10.1f\n", height, kc, 2.0 * height * 16 * kc / s3 * 1e-9);
      if (auto n = detail::conv_gemm_kernels().narrow_tail_tile; n != nullptr) {
        auto nt = n(height, 1);
        const double s4 = best_time([&] { nt(kc, a.data(), b.data(), c.data(), 32, height, 17, true, true, nullptr,
                                             false, nullptr, nullptr, 0); }, reps);
        std::printf("tile %2ux(16+1)             %6zu %10.1f\n", height, kc, 2.0 * height * 17 * kc / s4 * 1e-9);
      }
    }
    // A 7 x 7 plane in one tile of eight rows, 48 + 1 columns (B: two
    // panels), and its packing form over the plane's rows.
    if (auto w = detail::conv_gemm_kernels().wide_tile; w != nullptr) {
      AlignedFloats b2(64 * kc), packed2(64 * kc), c2(12 * 64), x49(49 * kc + 64);
      fill(b2.data(), 64 * kc, 2);
      fill(x49.data(), 49 * kc, 3);
      auto wt = w(8, 1);
      auto wp = detail::conv_gemm_kernels().wide_packing_tile(8, 1);
      const double flops = 2.0 * 8 * 49 * kc;
      const double s1 = best_time([&] { wt(kc, a.data(), b2.data(), c2.data(), 64, 8, 49, true, true, nullptr, false,
                                           nullptr, nullptr, 0); }, reps);
      const double s2 = best_time([&] { wp(kc, a.data(), x49.data(), 49, packed2.data(), c2.data(), 64, 8, 49, true,
                                           true, nullptr, false, nullptr, nullptr, 0); }, reps);
      std::printf("tile  8x(48+1)             %6zu %10.1f\n", kc, flops / s1 * 1e-9);
      std::printf("tile_packing  8x(48+1) @49 %6zu %10.1f\n", kc, flops / s2 * 1e-9);
      // A 12-row panel over a plane's last 32 + 16 columns (8 + 4 rows).
      auto w12 = w(12, 0);
      const double s3 = best_time([&] { w12(kc, a.data(), b2.data(), c2.data(), 64, 12, 48, true, true, nullptr,
                                            false, nullptr, nullptr, 0); }, reps);
      std::printf("tile 12x48                 %6zu %10.1f\n", kc, 2.0 * 12 * 48 * kc / s3 * 1e-9);
    }
  }
}

// The lanes form of a plane's last one to four columns: four row panels of
// twelve channels, B read from image rows `ldb` floats apart.
void tails(size_t kc) {
  std::printf("%-26s %6s %10s\n", "tail", "ldb", "GFLOP/s");
  for (const size_t ldb : {4u, 196u}) {
    AlignedFloats a(4 * 12 * kc), x(ldb * kc + 64), c(48 * ldb + 64);
    fill(a.data(), a.size(), 1);
    fill(x.data(), x.size(), 2);
    detail::TailPanel panels[4];
    for (uint32_t g = 0; g < 4; ++g)
      panels[g] = {a.data() + g * 12 * kc, 12, 12, c.data() + g * 12 * ldb, nullptr, nullptr};
    for (const size_t count : {1u, 2u, 4u})
      for (size_t cols = 1; cols <= 4; ++cols) {
        const double flops = 2.0 * 12 * count * cols * kc;
        const double s = best_time([&] { detail::conv_gemm_kernels().tail(kc, panels, count, x.data(), ldb, cols, ldb,
                                                                       true, true, false); }, 20000);
        std::printf("tail %2zux%zu                  %6zu %10.1f\n", 12 * count, cols, ldb, flops / s * 1e-9);
      }
  }
}

struct Layer {
  const char* name;
  uint64_t c, hw, m;
  bool residual;  // the block's last layer: + the block's input, then ReLU
  uint64_t k = 1, stride = 1;
};

constexpr Layer kLayers[] = {
    {"64@56->64", 64, 56, 64, false},       {"64@56->256+z", 64, 56, 256, true},
    {"256@56->64", 256, 56, 64, false},     {"256@56->128", 256, 56, 128, false},
    {"128@28->512+z", 128, 28, 512, true},  {"512@28->128", 512, 28, 128, false},
    {"256@14->1024+z", 256, 14, 1024, true}, {"1024@14->256", 1024, 14, 256, false},
    {"64@56->64 3x3", 64, 56, 64, false, 3},     {"128@56->128 3x3/2", 128, 56, 128, false, 3, 2},
    {"128@28->128 3x3", 128, 28, 128, false, 3}, {"256@28->256 3x3/2", 256, 28, 256, false, 3, 2},
    {"256@14->256 3x3", 256, 14, 256, false, 3}, {"512@14->512 3x3/2", 512, 14, 512, false, 3, 2},
    {"512@7->512 3x3", 512, 7, 512, false, 3},   {"64@56->192 3x3", 64, 56, 192, false, 3},
    {"256@56->512 /2", 256, 56, 512, false, 1, 2}, {"512@28->1024 /2", 512, 28, 1024, false, 1, 2},
    {"1024@14->2048 /2", 1024, 14, 2048, false, 1, 2},
    {"512@7->2048+z", 512, 7, 2048, true},  {"2048@7->512", 2048, 7, 512, false},
    {"1024@7->352", 1024, 7, 352, false},  {"1056@7->192", 1056, 7, 192, false},
    {"64@28->96 3x3", 64, 28, 96, false, 3}, {"96@28->96 3x3", 96, 28, 96, false, 3},
    {"128@14->160 3x3", 128, 14, 160, false, 3}, {"128@28->160 3x3/2", 128, 28, 160, false, 3, 2},
    {"96@28->96 3x3/2", 96, 28, 96, false, 3, 2},
};

// copies > 1: the calls rotate over that many inputs and outputs, so that
// each call finds its operands in the last-level cache rather than the
// core's own, as a layer inside a network mostly does.
void layers(uint64_t threads, uint64_t copies, const std::string& only) {
  if (!conv_gemm_available()) {
    std::printf("no AVX-512 on this CPU\n");
    return;
  }
  std::printf("%-18s %10s %10s\n", "layer", "ms", "GFLOP/s");
  for (const Layer& l : kLayers) {
    if (!only.empty() && std::string(l.name).find(only) == std::string::npos) continue;
    Conv2dShape s{};
    const uint64_t pad = l.k / 2, out = (l.hw + 2 * pad - l.k) / l.stride + 1;
    s.n = 1, s.c = l.c, s.h = s.w = l.hw, s.m = l.m, s.kh = s.kw = l.k, s.oh = s.ow = out;
    s.sh = s.sw = l.stride, s.dh = s.dw = 1, s.group = 1, s.pad_top = s.pad_left = pad;
    std::vector<float> w(l.m * l.c * l.k * l.k), bias(l.m);
    const uint64_t xs = l.c * l.hw * l.hw, ys = l.m * out * out;
    // A session gives the output the residual's buffer where the product
    // allows it and the residual dies there, as a residual block's input
    // does at its join: the same lines then serve the residual's read and
    // the output's store (with a buffer of its own the layer moves about
    // 40% more bytes: 64@56->256 at one thread took 1.3 times as long).
    const bool in_place = l.residual && conv_gemm_output_may_overwrite_residual(conv_weight_layout(s));
    AlignedFloats x(xs * copies), y(ys * copies), z(l.residual && !in_place ? ys * copies : 1);
    fill(w.data(), w.size(), 4);
    fill(bias.data(), bias.size(), 5);
    fill(x.data(), xs * copies, 6);
    // Every copy's output pages mapped before the timing: a large layer
    // runs fewer times than there are copies, and each first touch of a page
    // would count as the layer's time.
    std::fill_n(y.data(), ys * copies, 0.0f);
    if (l.residual) fill(in_place ? y.data() : z.data(), ys * copies, 7);
    float* const residual = in_place ? y.data() : z.data();
    uint64_t turn = 0;
    // A packed copy of the weights per copy of the operands too: in a
    // network a layer's weights have left the caches by its next run.
    std::vector<std::shared_ptr<const ConvPackedWeights>> pw(copies);
    for (auto& packed : pw) packed = conv_pack_weights(conv_weight_layout(s), w.data());
    const double flops = 2.0 * double(l.c * l.k * l.k) * double(l.m) * double(out * out);
    const int reps = static_cast<int>(std::max(1.0, 2e9 / flops));
    auto call = [&] {
      const uint64_t i = turn++ % copies;
      conv_gemm_packed_split(s, *pw[i], x.data() + i * xs, bias.data(), true, y.data() + i * ys,
                             l.residual ? residual + i * ys : nullptr, threads);
    };
    const double t = best_time(call, reps);
    std::printf("%-18s %10.3f %10.1f\n", l.name, t * 1e3, flops / t * 1e-9);
  }
}


// The first layers of the benchmark networks (few input channels, large
// images) through conv_gemm_packed_split, in the layout the product picks
// and, where it picks another, in channel lanes.
void stems(uint64_t threads, const std::string& only) {
  if (!conv_gemm_available()) {
    std::printf("no AVX-512 on this CPU\n");
    return;
  }
  struct Stem {
    const char* name;
    uint64_t c, hw, m, k, stride, pad;
  };
  constexpr Stem kStems[] = {{"3@224->64 7x7/2", 3, 224, 64, 7, 2, 3}, {"3@224->24 3x3/2", 3, 224, 24, 3, 2, 1},
                             {"3@224->64 3x3/1", 3, 224, 64, 3, 1, 1}};
  std::printf("%-18s %-8s %10s %10s\n", "layer", "layout", "ms", "GFLOP/s");
  for (const Stem& l : kStems) {
    if (!only.empty() && std::string(l.name).find(only) == std::string::npos) continue;
    Conv2dShape s{};
    s.n = 1, s.c = l.c, s.h = s.w = l.hw, s.m = l.m, s.kh = s.kw = l.k;
    s.sh = s.sw = l.stride, s.dh = s.dw = 1, s.pad_top = s.pad_left = l.pad, s.group = 1;
    s.oh = s.ow = (l.hw + 2 * l.pad - l.k) / l.stride + 1;
    std::vector<float> w(l.m * l.c * l.k * l.k), bias(l.m);
    AlignedFloats x(l.c * l.hw * l.hw), y(l.m * s.oh * s.ow);
    fill(w.data(), w.size(), 4);
    fill(bias.data(), bias.size(), 5);
    fill(x.data(), l.c * l.hw * l.hw, 6);
    const double flops = 2.0 * double(l.m * l.c * l.k * l.k) * double(s.oh * s.ow);
    const int reps = static_cast<int>(std::max(1.0, 2e9 / flops));
    // Both layouts alternate, so that the host's load falls on each alike;
    // the best of the alternations counts.
    const ConvWeightLayout layout = conv_weight_layout(s);
    ConvWeightLayout other = layout;
    other.channel_lanes = !layout.channel_lanes;
    const auto picked = conv_pack_weights(layout, w.data());
    const auto lanes = conv_pack_weights(other, w.data());
    double best[2] = {1e30, 1e30};
    for (int turn = 0; turn < 9; ++turn)
      for (int i = 0; i < (lanes ? 2 : 1); ++i) {
        const ConvPackedWeights& pw = i == 0 ? *picked : *lanes;
        best[i] = std::min(best[i], best_time([&] {
          conv_gemm_packed_split(s, pw, x.data(), bias.data(), true, y.data(), nullptr, threads);
        }, reps, 2));
      }
    for (int i = 0; i < (lanes ? 2 : 1); ++i)
      std::printf("%-18s %-8s %10.3f %10.1f\n", l.name, (i == 0) == layout.channel_lanes ? "lanes" : "rows",
                  best[i] * 1e3, flops / best[i] * 1e-9);
  }
}

// The 3 x 3 size-keeping layers of the benchmark networks in Winograd's
// form and in the direct one, alternated, over `copies` sets of operands:
// where Winograd pays for itself on this host at this thread count ("*":
// the form the product picks).
void winograd_vs_direct(uint64_t threads, uint64_t copies, const std::string& only) {
  if (!conv_gemm_available()) {
    std::printf("no AVX-512 on this CPU\n");
    return;
  }
  struct Shape {
    uint64_t c, hw, m;
  };
  constexpr Shape kShapes[] = {{64, 56, 64},   {64, 56, 192},  {64, 28, 64},   {64, 28, 96},   {96, 28, 96},
                               {128, 28, 128}, {64, 14, 96},   {96, 14, 128},  {128, 14, 128}, {128, 14, 160},
                               {160, 14, 160}, {128, 14, 192}, {160, 14, 192}, {192, 14, 192}, {192, 14, 256},
                               {256, 14, 256}, {128, 56, 32},  {128, 28, 32},  {128, 14, 32},  {128, 7, 32},   {192, 7, 320},  {160, 7, 224},  {224, 7, 224},  {512, 7, 512}};
  std::printf("%-18s %10s %10s %8s\n", "layer", "winograd", "direct", "ratio");
  for (const Shape& l : kShapes) {
    const std::string name = std::to_string(l.c) + "@" + std::to_string(l.hw) + "->" + std::to_string(l.m);
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    Conv2dShape s{};
    s.n = 1, s.c = l.c, s.h = s.w = s.oh = s.ow = l.hw, s.m = l.m, s.kh = s.kw = 3;
    s.sh = s.sw = s.dh = s.dw = 1, s.group = 1, s.pad_top = s.pad_left = 1;
    std::vector<float> w(l.m * l.c * 9), bias(l.m);
    const uint64_t xs = l.c * l.hw * l.hw, ys = l.m * l.hw * l.hw;
    AlignedFloats x(xs * copies), y(ys * copies);
    fill(w.data(), w.size(), 4);
    fill(bias.data(), bias.size(), 5);
    fill(x.data(), xs * copies, 6);
    std::fill_n(y.data(), ys * copies, 0.0f);
    const ConvWeightLayout direct = conv_weight_layout(s, false);
    ConvWeightLayout wino{};
    wino.m = s.m, wino.group = 1, wino.taps = 9, wino.k = s.c * 9, wino.winograd = true;
    std::vector<std::shared_ptr<const ConvPackedWeights>> pw[2];
    for (uint64_t i = 0; i < copies; ++i) {
      pw[0].push_back(conv_pack_weights(wino, w.data()));
      pw[1].push_back(conv_pack_weights(direct, w.data()));
    }
    const double flops = 2.0 * double(l.c * 9) * double(l.m) * double(l.hw * l.hw);
    const int reps = static_cast<int>(std::max(1.0, 1e9 / flops));
    double best[2] = {1e30, 1e30};
    uint64_t turn = 0;
    for (int round = 0; round < 9; ++round)
      for (int i = 0; i < 2; ++i)
        best[i] = std::min(best[i], best_time([&] {
          const uint64_t k = turn++ % copies;
          conv_gemm_packed_split(s, *pw[i][k], x.data() + k * xs, bias.data(), true, y.data() + k * ys, nullptr,
                                 threads);
        }, reps, 2));
    const bool picked = conv_weight_layout(s).winograd;
    std::printf("%-18s %9.3f%s %9.3f%s %8.2f\n", name.c_str(), best[0] * 1e3, picked ? "*" : " ", best[1] * 1e3,
                picked ? " " : "*", best[1] / best[0]);
  }
}

// One channel-lane 3 x 3 tile (32 output channels, stride 1, every kernel
// row inside the image, no edges) over `channels` input channels, image
// rows and weights held in the first-level cache as far as they fit.
void lanes(size_t channels, uint32_t pixels, uint32_t rows) {
  constexpr size_t kRow = 48, kRows = 4;  // each channel: 4 rows of 48
  AlignedFloats x(channels * kRow * kRows + 64), w(channels * 9 * 32), y(32 * 64);
  fill(x.data(), x.size(), 1);
  fill(w.data(), w.size(), 2);
  int64_t offset[9];
  for (int kh = 0; kh < 3; ++kh)
    for (int kw = 0; kw < 3; ++kw) offset[kh * 3 + kw] = kh * int64_t{kRow} + kw;
  const float* panels[1] = {w.data()};
  const uint64_t block_channels[1] = {channels};
  detail::LanesTile t{};
  t.x = x.data() + 1;
  t.channel_stride = kRow * kRows;
  t.row_step = kRow;
  t.tap_offset = offset;
  t.taps = 9;
  t.weights = panels;
  t.block_channels = block_channels;
  t.blocks = 1;
  t.y = y.data();
  t.ldy = 64;
  t.channels = 32;
  t.rows_inside[0] = t.rows_inside[1] = 7;
  const detail::LanesTileFn fn = detail::conv_gemm_kernels().lanes_tile(pixels, 1, rows, 3, 3);
  const double flops = 2.0 * pixels * 32 * 9 * double(channels);
  const double s1 = best_time([&] { fn(t); }, static_cast<int>(200000 / channels));
  std::printf("lanes %2u pixels x %u rows %6zu %10.1f\n", pixels, rows, channels, flops / s1 * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "tiles";
  if (mode == "tiles") {
    std::vector<size_t> depths;
    for (int i = 2; i < argc; ++i) depths.push_back(std::strtoul(argv[i], nullptr, 10));
    if (depths.empty()) depths = {64, 256};
    tiles(depths);
  } else if (mode == "tails") {
    tails(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256);
  } else if (mode == "lanes") {
    if (!conv_gemm_available()) {
      std::printf("no AVX-512 on this CPU\n");
      return 0;
    }
    std::printf("%-26s %6s %10s\n", "tile", "ch", "GFLOP/s");
    for (const size_t channels : {16, 64}) lanes(channels, 14, 1), lanes(channels, 14, 2);
  } else if (mode == "layers") {
    layers(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1,
           std::max<uint64_t>(1, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1), argc > 4 ? argv[4] : "");
  } else if (mode == "winograd") {
    winograd_vs_direct(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1,
                       std::max<uint64_t>(1, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1), argc > 4 ? argv[4] : "");
  } else if (mode == "stems") {
    stems(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1, argc > 3 ? argv[3] : "");
  } else {
    std::fprintf(stderr,
                 "usage: conv_tile_bench tiles [kc ...] | lanes | layers [threads [copies [name]]] | winograd [threads [copies [name]]] | stems [threads [name]]\n");
    return 2;
  }
  return 0;
}
