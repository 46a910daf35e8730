/*
 * Tests the image path at two levels: whole program runs, from YAML text and encoded or synthetic
 * images to output tensors, and direct calls to decoding, resizing, tiling and normalisation.
 * Expected values come from generated fixture files or are small enough to work out by hand. A
 * typical test resolves a program, runs it on one or two images, then reads the tensor bytes back
 * as numbers. Several tests edit fields of a resolved program between runs, so their statements
 * depend on the order they stand in. Error texts are compared in full in most places, which makes
 * a reworded message a test failure.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvane/preprocess/image_batch.h"
#include "corvane/preprocess/resample_rows.h"
#include "corvane/preprocess/test_util.h"
#include "testing/fixtures.h"

namespace corvane::preprocess {
namespace {

using testing::as_floats;
using testing::as_i64;
using testing::read_file;

// Byte i is (7 * i) mod 251, so neighbouring channels differ and a swapped or shifted channel
// shows up. Zeros do occur, at multiples of 251. A zero width gives an empty buffer, which the
// degenerate-size check relies on.
DecodedImage gradient(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
  return img;
}

class MediaImages : public testing::GeneratedFiles<MediaImages> {
 public:
  static constexpr const char* kScript = "tests/fixtures/media_images.py";
};

// Decode, resize and normalise each fixture through a whole program run and
// compare with the numpy resampler (within 1 step of the 8-bit scale: it
// rounds once, we round after each pass) and with Pillow (exact).
TEST_F(MediaImages, ResizeAndNormaliseMatchReferences) {
  // One case per line: image, mode, interpolation, width, height, numpy reference, Pillow
  // reference.
  std::ifstream cases(dir() / "cases.txt");
  std::string line;
  int count = 0;
  while (std::getline(cases, line)) {
    std::istringstream in(line);
    std::string image, mode, interp, numpy_ref, pillow_ref;
    std::uint32_t w = 0, h = 0;
    in >> image >> mode >> interp >> w >> h >> numpy_ref >> pillow_ref;
    // Doubled braces are literal braces to fmt. The scale is 1/255, so a byte of 0 ends at -1 and
    // one of 255 at 1.
    const std::string yaml = fmt::format(
        "transforms:\n  - {{op: decode, outputs: [img]}}\n"
        "  - {{op: resize, mode: {}, interpolation: {}, size: {{width: {}, height: {}}}, outputs: [r]}}\n"
        "  - {{op: rescale, scale: 0.00392156862745098, outputs: [s]}}\n"
        "  - {{op: normalize, mean: [0.5, 0.5, 0.5], std: [0.5, 0.5, 0.5], outputs: [n]}}\n"
        "outputs:\n  - {{source: n, name: pixel_values, content: pixels, dtype: fp32}}\n",
        mode, interp, w, h);
    // The open height and width let one declared shape serve the sizes of the different cases.
    auto program = resolve_vision_input_metadata({1, 3, -1, -1}, testing::vision_yaml(yaml), {});
    ASSERT_TRUE(program) << program.error().message();
    const auto bytes = read_file(dir() / image);
    auto bundle = decode_image_batch(*program, {std::span<const std::uint8_t>(bytes)});
    ASSERT_TRUE(bundle) << line << ": " << bundle.error().alternate();
    ASSERT_EQ(bundle->tensors.size(), 1u);
    EXPECT_EQ(bundle->tensors[0].shape, (std::vector<std::uint64_t>{1, 3, h, w}));
    const auto got = as_floats(bundle->tensors[0]);
    // The second number is the tolerance in 8-bit steps: numpy may differ by one step, about
    // 0.0078, and Pillow by no more than the 1e-6 of float noise.
    for (const auto& [ref, steps] : {std::pair{numpy_ref, 1.0}, std::pair{pillow_ref, 0.0}}) {
      // A dash means that there is no reference of this kind for the case.
      if (ref == "-") continue;
      const auto want = testing::elements<float>(read_file(dir() / ref));
      ASSERT_EQ(want.size(), got.size()) << ref;
      double worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
      // One 8-bit step is 2/255 after (x/255 - 0.5)/0.5.
      EXPECT_LE(worst, steps * 2.0 / 255.0 + 1e-6) << line << " against " << ref;
    }
    ++count;
  }
  // Without a minimum, a missing or empty cases.txt would skip the loop and the test would pass
  // having compared nothing.
  EXPECT_GE(count, 12);
}

TEST_F(MediaImages, DamagedAndHostileFilesAreRefused) {
  // ru_maxrss is a high-water mark, in KiB on Linux, so the difference at the end shows how far
  // the peak rose during this test.
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  const ImageProgram program = *resolve_vision_input_metadata({1, 3, 32, 32}, {}, {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated.jpg", "failed to decode image 1: invalid JPEG: "},
      {"truncated.png", "failed to decode image 1: invalid PNG: "},
      {"magic.bin", "failed to decode image 1: unrecognised image format: expected PNG or JPEG content"},
      {"bomb.png", "failed to decode image 1: image dimensions 100000x100000 contain 10000000000 pixels, exceeding "
                   "the decoder limit of 16777216; resize the image before preprocessing"},
      {"bomb.jpg", "failed to decode image 1: image dimensions 60000x60000 contain 3600000000 pixels, exceeding the "
                   "decoder limit of 16777216; resize the image before preprocessing"},
  };
  // The good image goes first, so the 1 in the messages proves that the index is zero-based and
  // names the failing image.
  const auto good = read_file(dir() / "photo.png");
  for (const auto& [file, expected] : cases) {
    const auto bad = read_file(dir() / file);
    // Two images do not fit the declared batch of one, yet the decode error is expected: decoding
    // comes before the output shape check.
    auto r = decode_image_batch(program, {std::span<const std::uint8_t>(good), std::span<const std::uint8_t>(bad)});
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().message(), "failed to decode image 1") << file;
    // Compares a prefix, since for the truncated files the rest is the library's own wording.
    // message() holds the outer text and alternate() adds the cause.
    EXPECT_EQ(r.error().alternate().substr(0, expected.size()), expected) << file << ": " << r.error().alternate();
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  // The limit is 64 MiB. The 60000x60000 image would need 10.8 GB as RGB, so allocating and
  // filling its buffer from the header would show here.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak RSS grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
}

TEST_F(MediaImages, CorruptedBytesAreErrorsOrImages) {
  // Damaged files end as an error or a well-formed image, never a crash.
  std::uint32_t seed = 7;
  // A fixed seed and wrapping unsigned arithmetic give the same damage on each run, so a failure
  // can be repeated.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (const char* file : {"photo.jpg", "photo.png", "palette.png", "gray.jpg"}) {
    const auto good = read_file(dir() / file);
    for (int round = 0; round < 150; ++round) {
      auto bytes = good;
      // Makes one to eight changes. The XOR value lies in 1..255, so a change cannot leave its
      // byte as it was.
      for (int flips = 1 + next() % 8; flips > 0; --flips) bytes[next() % bytes.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
      // Every third round also changes the length. At least 8 bytes remain, enough for the PNG
      // signature, and the new length can exceed the old by up to 7.
      if (round % 3 == 0) bytes.resize(8 + next() % bytes.size());
      auto image = decode_image(bytes);
      // An error is an accepted outcome; an image that does come back must have a buffer matching
      // its dimensions.
      if (image) {
        EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 3) << file;
      }
    }
  }
}

TEST_F(MediaImages, BatchLimit) {
  const auto png = read_file(dir() / "gray.png");
  // The batch axis is open, so the declared shape does not get in the way of the image limit.
  const ImageProgram program = *resolve_vision_input_metadata({-1, 3, 8, 8}, {}, {});
  // The 1024 spans view the same PNG bytes. At 8x8 the output has 196608 values, far below the
  // element limit, so the image count is what gets tested.
  std::vector<std::span<const std::uint8_t>> batch(1024, std::span<const std::uint8_t>(png));
  auto ok = decode_image_batch(program, batch);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->tensors[0].shape, (std::vector<std::uint64_t>{1024, 3, 8, 8}));
  batch.push_back(png);
  EXPECT_EQ(decode_image_batch(program, batch).error().message(),
            "image batch contains more than the supported limit of 1024 images; split the request into smaller batches");
}

TEST_F(MediaImages, DecodedFormatsAgree) {
  // Grey, palette and alpha PNGs decode to the RGB that Pillow's convert gives.
  auto photo = decode_image(read_file(dir() / "photo.png"));
  auto rgba = decode_image(read_file(dir() / "rgba.png"));
  auto gray = decode_image(read_file(dir() / "gray.png"));
  ASSERT_TRUE(photo && rgba && gray);
  EXPECT_EQ(photo->width, 131u);
  EXPECT_EQ(photo->height, 89u);
  EXPECT_EQ(rgba->pixels, photo->pixels);  // alpha dropped, not composited
  // gray.png is expected to hold the photo's green plane. Red and blue of the grey image are
  // compared with the photo's green at 3 * i + 1.
  for (std::size_t i = 0; i < std::size_t{131} * 89; ++i) {
    ASSERT_EQ(gray->pixels[3 * i], photo->pixels[3 * i + 1]);
    ASSERT_EQ(gray->pixels[3 * i + 2], photo->pixels[3 * i + 1]);
  }
}

TEST(ImageResize, ModeGeometry) {
  // 640x480 into 224x224 scales by 0.35 to 224x168, leaving 56 rows that are split into 28 above
  // and 28 below.
  const DecodedImage src = gradient(640, 480);
  ResizeSettings s{224, 224, ImageInterpolation::Bilinear, ImageResizeMode::Pad};
  auto pad = resize_with_mode(src, s, 224, 224);
  ASSERT_TRUE(pad);
  // 224x168 placed at y = 28 on black.
  EXPECT_EQ(pad->pixels[(27 * 224 + 100) * 3], 0);
  // The image covers rows 28 to 195, so 196 is the first row of the lower padding, as 27 is the
  // last of the upper.
  EXPECT_EQ(pad->pixels[(196 * 224 + 100) * 3], 0);
  // Combines two neighbouring pixels, because the gradient contains zeros and a single byte could
  // be black by chance.
  EXPECT_NE(pad->pixels[(28 * 224 + 100) * 3] | pad->pixels[(28 * 224 + 101) * 3], 0);

  struct Case {
    std::uint32_t w, h;
    DynamicResizeSettings dyn;
    std::uint32_t want_w, want_h;
  };
  // In the first case 1000/28 = 35.7 and 500/28 = 17.9 round to 36 and 18 units of 28. The second
  // has a budget of 200704 pixels and ends at 22x11 units, 189728 pixels. The third gives 18x12
  // patches of 14, 216 out of 256, with both sides multiples of 28. The last two pin ties to even:
  // rounding 2.5 up would give a height of 84.
  const std::vector<Case> cases = {
      {1000, 500, {DynamicResizeKind::PixelArea, 1, 1 << 22, 28}, 1008, 504},
      {1000, 500, {DynamicResizeKind::PixelArea, 1, 256 * 28 * 28, 28}, 616, 308},
      {640, 480, {DynamicResizeKind::AspectRatioPatchBudget, 14, 256, 2}, 252, 168},
      {100, 42, {DynamicResizeKind::PixelArea, 1, 1 << 22, 28}, 112, 56},  // 42/28 = 1.5 rounds to 2
      {100, 70, {DynamicResizeKind::PixelArea, 1, 1 << 22, 28}, 112, 56},  // 2.5 rounds to 2
  };
  for (const auto& c : cases) {
    // Width and height stay zero because the budget settings determine the target size here.
    ResizeSettings stretch{0, 0, ImageInterpolation::Bilinear, ImageResizeMode::Stretch};
    auto r = resize_image_with_budget(gradient(c.w, c.h), stretch, c.dyn);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, c.want_w);
    EXPECT_EQ(r->height, c.want_h);
  }
  // 4000/10 is a ratio of 400, twice the permitted 200, so an error is expected instead of an
  // image.
  auto wide = resize_image_with_budget(gradient(4000, 10), {0, 0, ImageInterpolation::Bilinear, ImageResizeMode::Stretch},
                                       {DynamicResizeKind::PixelArea, 1, 1 << 22, 28});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "pixel_area resize requires absolute aspect ratio <= 200, got 400");
}

TEST(ImageResize, IsaBodiesAgree) {
  // Calling the AVX2 body on a CPU without it would stop the process with an illegal instruction.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  // Narrow and wide kernels (the split-weight path and the 32-bit one),
  // odd tap counts, negative lobes, saturating values.
  for (auto [in_w, out_w] : {std::pair{1024u, 336u}, {97u, 13u}, {50u, 131u}, {3000u, 7u}, {5u, 4u}}) {
    for (auto f : {ImageInterpolation::Bicubic, ImageInterpolation::Bilinear, ImageInterpolation::Lanczos3}) {
      DecodedImage src = gradient(in_w, 3);
      // Sets every fifth byte to 0 or 255 in turn. These hard edges make the cubic and Lanczos
      // filters overshoot, so clamping is tested; 5 shares no factor with 3, so the three channels
      // are all hit.
      for (std::size_t i = 0; i < src.pixels.size(); i += 5) src.pixels[i] = (i / 5) % 2 ? 255 : 0;
      const auto sse = internal::resample_width(src, out_w, f, internal::resample_rows_sse41);
      const auto avx2 = internal::resample_width(src, out_w, f, internal::resample_rows_avx2);
      // The results must be identical byte for byte, or the output would depend on the CPU.
      EXPECT_EQ(sse.pixels, avx2.pixels) << in_w << " -> " << out_w;
    }
  }
}

TEST(ImageResize, NormalizedTile) {
  PixelOp mul{PixelOp::Kind::Multiply, 1.0f / 255.0f, {}, {}};
  PixelOp norm{PixelOp::Kind::Normalize, 0, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}};
  // Two pixels, (255, 0, 255) and (0, 255, 0). 255 becomes (1 - 0.5) / 0.5 = 1 and 0 becomes -1,
  // so the red plane is 1, -1, green -1, 1 and blue 1, -1.
  const std::uint8_t px[6] = {255, 0, 255, 0, 255, 0};
  auto v = normalized_image_tile(px, 2, 1, {mul, norm});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1, -1, -1, 1, 1, -1}));  // planar R, G, B
}

// EXPECT does not stop the test: when resolving fails, the message is recorded and the caller goes
// on with an empty program.
ImageProgram program_from(const std::string& yaml, std::vector<std::int64_t> shape = {-1, -1}) {
  auto p = resolve_vision_input_metadata(shape, testing::vision_yaml(yaml), {});
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : ImageProgram{};
}

TEST(ImageTiling, GridChoice) {
  auto anyres = program_from(
      "transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 336, outputs: [r]}\n"
      "  - {op: tile, tile_size: 336, max_tiles: 4, outputs: [t]}\n"
      "outputs:\n  - {source: t, name: p, content: pixels, dtype: fp32}\n");
  // 800x600 has a ratio of 1.33, nearer to 1 than to 2. Of the square grids within four tiles the
  // result is 2x2, not 1x1.
  auto t = tile_image(gradient(800, 600), anyres);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tile_grid, (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
  EXPECT_EQ(t->tiles.size(), 4u);
  // Even a single tile exceeds a maximum of zero, so there is no grid to choose.
  anyres.tiling.max_tiles = 0;
  EXPECT_EQ(tile_image(gradient(800, 600), anyres).error().message(), "no image tiling aspect ratio fits max_tiles");

  auto hd = program_from(
      "transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 448, outputs: [r]}\n"
      "  - {op: tile, mode: dynamic_hd, tile_size: 448, max_tiles: 12, mask_patch_size: 14, canvas_pad_value: 0,"
      " include_thumbnail: true, thumbnail_order: append, outputs: [t]}\n"
      "outputs:\n  - {source: t, name: p, content: pixels, dtype: fp32}\n");
  // 1000/448 and 500/448 round up to 3 and 2, and six tiles fit the maximum of 12. The image
  // scales to 1344x672 on a 1344x896 canvas, so 672/14 = 48 mask rows have content. The thumbnail
  // makes the seventh mask.
  t = tile_image(gradient(1000, 500), hd);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tile_grid, (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
  EXPECT_EQ(t->transformed_size, (std::pair<std::uint32_t, std::uint32_t>{1344, 896}));
  ASSERT_EQ(t->masks->size(), 7u);
  // Rows 48..63 of the 64-row mask grid are padding: the second tile row
  // (mask rows 32..63) has its last 16 rows zero.
  const auto& m = (*t->masks)[3];
  // Row 15 of this tile is row 47 of the whole mask, the last with content; row 16 is the first
  // padded one.
  EXPECT_EQ(m[15 * 32], 1);
  EXPECT_EQ(m[16 * 32], 0);
  EXPECT_EQ((*t->masks)[0][31 * 32], 1);
  EXPECT_EQ((*t->masks)[6], std::vector<std::uint8_t>(32 * 32, 1));  // the appended thumbnail

  hd.tiling.max_tiles = 4;
  // Rounding up would ask for 7x2 tiles, over the new maximum of 4, so the grid follows the aspect
  // ratio instead: 4x1 is the closest to 6:1.
  t = tile_image(gradient(3000, 500), hd);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tile_grid, (std::pair<std::uint32_t, std::uint32_t>{4, 1}));
  // With a single tile, 4000x20 scales to 448 wide and 448 * 20 / 4000 = 2.24, so 2 high.
  hd.tiling.max_tiles = 1;
  EXPECT_EQ(tile_image(gradient(4000, 20), hd).error().message(),
            "dynamic_hd resize produced extreme dimensions 448x2; provide a less extreme source image");

  auto fixed = program_from(
      "transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 4, outputs: [r]}\n"
      "  - {op: tile, mode: fixed_grid, tile_size: 4, include_thumbnail: true, thumbnail_order: prepend, outputs: [t]}\n"
      "outputs:\n  - {source: t, name: p, content: pixels, dtype: fp32}\n");
  // 64 * 65 = 4160 tiles, and the thumbnail makes 4161, so the limit counts the thumbnail as well.
  fixed.tiling.aspect_ratios = {{64, 65}};
  EXPECT_EQ(tile_image(gradient(100, 100), fixed).error().message(),
            "image tiling produces 4161 tiles, exceeding the supported limit of 4097; reduce max_tiles or the configured grid");
}

// Format template: the arguments are size, patch size, merge size and patch order, in that order.
// There is no rescale step, so pixel values arrive as plain 0..255 floats.
const char* kPatchProgram =
    "transforms:\n  - {{op: decode, outputs: [i]}}\n  - {{op: resize, size: {}, outputs: [r]}}\n"
    "  - {{op: patchify, patch_size: {}, merge_size: {}, patch_order: {}, outputs: [p]}}\n"
    "  - {{op: emit_patch_coordinates, outputs: [c]}}\n"
    "outputs:\n  - {{source: p, name: pixel_values, content: pixels, dtype: fp32}}\n"
    "  - {{source: c, name: coords, content: patch_coordinates, dtype: int64}}\n";

TEST(PackedImageOutputs, PatchOrderAndCoordinates) {
  for (const char* order : {"merge_groups", "raster"}) {
    // 448/14 gives 32x32 = 1024 patches per image, 2048 for the two, with 3 * 14 * 14 = 588 values
    // each.
    auto program = program_from(fmt::format(fmt::runtime(kPatchProgram), 448, 14, 2, order), {-1, 588});
    auto b = run_image_program(program, {gradient(500, 500), gradient(500, 500)});
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(b->tensors.size(), 2u);
    EXPECT_EQ(b->tensors[0].shape, (std::vector<std::uint64_t>{2048, 588}));
    EXPECT_EQ(b->tensors[1].shape, (std::vector<std::uint64_t>{2048, 2}));
    const auto c = as_i64(b->tensors[1]);
    // Raster order walks along the first row of patches; merge_groups finishes a 2x2 block before
    // moving to the next.
    const std::vector<std::int64_t> first = std::string(order) == "raster"
                                                ? std::vector<std::int64_t>{0, 0, 0, 1, 0, 2, 0, 3}
                                                : std::vector<std::int64_t>{0, 0, 0, 1, 1, 0, 1, 1};
    EXPECT_EQ(std::vector<std::int64_t>(c.begin(), c.begin() + 8), first);
    EXPECT_EQ(b->expansion_summaries[1].offset, 1024u);
  }
  // A 4x4 tile, 2x2 patches, channels first: a patch is its red rows, then
  // green, then blue.
  auto small = program_from(fmt::format(fmt::runtime(kPatchProgram), 4, 2, 1, "raster"), {-1, 12});
  DecodedImage img;
  img.width = img.height = 4;
  // Red is the pixel index, green adds 100 and blue adds 200, so a value tells its channel and
  // position.
  for (int i = 0; i < 16; ++i) img.pixels.insert(img.pixels.end(), {std::uint8_t(i), std::uint8_t(100 + i), std::uint8_t(200 + i)});
  auto b = run_image_program(small, {img});
  ASSERT_TRUE(b);
  const auto px = as_floats(b->tensors[0]);
  // The first patch covers columns 0 and 1 of rows 0 and 1, which are pixels 0, 1, 4 and 5.
  EXPECT_EQ(std::vector<float>(px.begin(), px.begin() + 12),
            (std::vector<float>{0, 1, 4, 5, 100, 101, 104, 105, 200, 201, 204, 205}));
  EXPECT_EQ(std::vector<float>(px.begin() + 12, px.begin() + 16), (std::vector<float>{2, 3, 6, 7}));

  auto bad = program_from(fmt::format(fmt::runtime(kPatchProgram), 448, 14, 4, "merge_groups"), {-1, 588});
  // Changing the height after resolving gives 420/14 = 30 rows of patches, which 4 does not
  // divide; the 32 columns would pass.
  bad.resize.height = 420;
  EXPECT_EQ(run_image_program(bad, {gradient(50, 50)}).error().message(),
            "image patch grid 32x30 is not divisible by merge_size 4");
}

TEST(PackedImageOutputs, PaddedOutputsAndSummaries) {
  const char* yaml =
      "transforms:\n  - {op: decode, outputs: [i]}\n"
      "  - {op: resize, mode: aspect_ratio_patch_budget, patch_size: 2, max_patches: 16, pooling_kernel_size: 1, outputs: [r]}\n"
      "  - {op: patchify, patch_size: 2, outputs: [p]}\n  - {op: emit_patch_coordinates, outputs: [c]}\n"
      "  - {op: pad, inputs: [p, c], pad_value: 2.0, target_length: 20, outputs: [pp, pc]}\n"
      "  - {op: emit_original_size, inputs: [i], outputs: [os]}\n"
      "outputs:\n  - {source: pp, name: pixels, content: pixels, dtype: fp32, pad_value: 0.5}\n"
      "  - {source: pc, name: coords, content: patch_coordinates, dtype: int64}\n"
      "  - {source: os, name: size, content: original_size, dtype: int32}\n";
  auto program = program_from(yaml, {-1, -1, 12});
  // 8x8 -> 4x4 patch budget: 16 patches; 16x4 -> 16x4 area 64: 16 patches too;
  // 8x2 -> 8x2: 4 patches.
  auto b = run_image_program(program, {gradient(8, 8), gradient(16, 4)});
  ASSERT_TRUE(b) << b.error().message();
  // Two images, padded to 20 patches, with 3 * 2 * 2 = 12 values per patch.
  EXPECT_EQ(b->tensors[0].shape, (std::vector<std::uint64_t>{2, 20, 12}));
  const auto px = as_floats(b->tensors[0]);
  // Index 19 * 12 is the start of the first image's last slot; its 16 real patches fill slots 0 to
  // 15.
  EXPECT_EQ(px[19 * 12], 0.5f);  // the binding's pad value beats the program's
  const auto coords = as_i64(b->tensors[1]);
  EXPECT_EQ(coords.back(), -1);  // coordinates pad with -1
  // Two images times 20 slots times two coordinates.
  EXPECT_EQ(as_i64(b->tensors[1]).size(), 80u);
  EXPECT_EQ(b->tensors[2].dtype, ImageOutputDtype::Int32);
  std::vector<std::int32_t> sizes(4);
  std::memcpy(sizes.data(), b->tensors[2].data.data(), 16);
  // gradient takes the width first, while this output puts the height first, so the 16x4 image
  // reads 4, 16.
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{8, 8, 4, 16}));  // height, width per image
  ASSERT_EQ(b->expansion_summaries.size(), 2u);
  // The offset counts padded slots, so the second image starts at 20, although unit_count reports
  // 16 real patches.
  EXPECT_EQ(b->expansion_summaries[1].offset, 20u);
  EXPECT_EQ(b->expansion_summaries[1].expansion_length, 20u);
  EXPECT_EQ(b->expansion_summaries[0].unit_count, 16u);

  // A target below the patch count must fail; cutting off patches would lose image content
  // silently.
  program.pad->target_length = 10;
  EXPECT_EQ(run_image_program(program, {gradient(8, 8)}).error().message(),
            "image pad target_length 10 is smaller than the produced patch count 16");
}

TEST(PackedImageOutputs, BindingChecksAndShapes) {
  auto program = *resolve_vision_input_metadata({1, 3, 8, 8}, {}, {});
  auto ok = run_image_program(program, {gradient(20, 10)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tensors[0].shape, (std::vector<std::uint64_t>{1, 3, 8, 8}));
  // Two images give a batch axis of 2, which the fixed 1 in the declared shape refuses.
  EXPECT_EQ(run_image_program(program, {gradient(20, 10), gradient(5, 5)}).error().message(),
            "image pixel output 'pixels' produced shape [2, 3, 8, 8], but the model declares [1, 3, 8, 8]; axis 0 "
            "expected 1, got 2");
  // From here on the second binding is broken in one way at a time; each step repairs the previous
  // fault so that the next check is reached.
  program.outputs.push_back(program.outputs[0]);
  EXPECT_EQ(run_image_program(program, {gradient(20, 10)}).error().message(),
            "image output binding name 'pixels' is duplicated");
  program.outputs[1].name = "extra";
  program.outputs[1].content = "pixels";
  program.outputs[1].dtype = ImageOutputDtype::Int64;
  EXPECT_EQ(run_image_program(program, {gradient(20, 10)}).error().message(),
            "pixel output 'extra' must declare fp32, fp16, or bf16, not Int64");
  // This program makes no patch grid. The binding is marked optional, so it is dropped and the run
  // still succeeds with one tensor.
  program.outputs[1] = ImageOutputSpec{std::nullopt, "grid", "grid_dimensions", true, ImageOutputDtype::Int64, {}};
  auto optional = run_image_program(program, {gradient(20, 10)});
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->tensors.size(), 1u);
  EXPECT_EQ(run_image_program(program, {gradient(0, 10)}).error().message(),
            "source image 0 has degenerate dimensions 0x10; provide an image with nonzero width and height");
  // One column more than 4096x4096, the largest square that passes.
  EXPECT_EQ(run_image_program(program, {gradient(4097, 4096)}).error().message(),
            "source image 0 dimensions 4097x4096 contain 16781312 pixels, exceeding the safety limit of 16777216; "
            "resize the image before preprocessing");
}

TEST(ImageProgramRun, NamedBranchesConcatenateInOutputOrder) {
  // normalize names r as its input, so it branches off the resized image and does not continue
  // from the rescaled one.
  const char* yaml =
      "transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 4, outputs: [r]}\n"
      "  - {op: rescale, scale: 0.5, outputs: [half]}\n"
      "  - {op: normalize, inputs: [r], mean: [1, 1, 1], std: [2, 2, 2], outputs: [n]}\n"
      "outputs:\n  - {source: n, name: a, content: pixels, dtype: fp32}\n"
      "  - {source: half, name: b, content: pixels, dtype: fp16}\n";
  auto program = program_from(yaml, {1, 3, -1, -1});
  DecodedImage img;
  img.width = img.height = 4;
  // A uniform 4x4 image is unchanged by the resize to 4, which keeps the expected values simple.
  img.pixels.assign(48, 9);
  auto b = run_image_program(program, {img});
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->tensors.size(), 2u);
  // Tensors follow the outputs list: n comes first there, although its step runs after the one for
  // half.
  EXPECT_EQ(b->tensors[0].name, "a");
  // (9 - 1) / 2 = 4. Had normalize taken the rescaled 4.5, the result would be 1.75.
  EXPECT_EQ(as_floats(b->tensors[0])[0], 4.0f);
  EXPECT_EQ(b->tensors[1].dtype, ImageOutputDtype::Fp16);
  // 9 * 0.5 = 4.5, rebuilt here from the low byte followed by the high byte.
  EXPECT_EQ(b->tensors[1].data[0] | (b->tensors[1].data[1] << 8), 0x4480);  // 4.5
}

}  // namespace
}  // namespace corvane::preprocess
