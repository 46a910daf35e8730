/*
 * These tests drive the image program compiler from the outside: they build a program spec in
 * memory or from YAML, compile it, and compare either the resulting settings or the exact error
 * text. The helpers below make a minimal spec and reduce a compile to one string, so a table of
 * cases can hold accepted and rejected programs side by side. The later tests go one level up, to
 * the step that combines a program with the model's declared input shape, and then down to the
 * conversion of output values into typed bytes. Messages are compared in full, so rewording an
 * error, or checking rules in another order, shows up here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvane/preprocess/image_program.h"
#include "corvane/preprocess/test_util.h"

namespace corvane::preprocess {
namespace {

using testing::op;
using testing::output;

// Always a square target, since both members of the size pair get the same number.
VisionTransformSpec resize_to(std::uint32_t n) {
  auto t = op("resize");
  t.size = std::pair{n, n};
  return t;
}

// Wraps the transforms with a single pixel output that names no source, so the spec stays outside
// the explicitly named form that NamedValues covers. Tests that need other outputs overwrite the
// list afterwards.
VisionProgramSpec linear(std::vector<VisionTransformSpec> transforms) {
  VisionProgramSpec p;
  p.transforms = std::move(transforms);
  p.outputs = {output("pixel_values", "pixels")};
  return p;
}

// Success is folded into the string "ok", which lets one comparison cover both results. The
// default 448 by 448 stands for a model with fixed dimensions, so programs without a resize still
// find a target size; passing -1 makes a dimension dynamic and removes that fallback.
std::string compile_error(const VisionProgramSpec& p, std::int64_t w = 448, std::int64_t h = 448) {
  auto r = compile_image_program(p, w, h);
  return r ? std::string("ok") : r.error().message();
}

TEST(ImageProgramCompile, LimitsAndOrdering) {
  auto normalize = op("normalize");
  normalize.mean = {0.5f, 0.5f, 0.5f};
  normalize.std = {0.5f, 0.5f, 0.5f};
  auto patchify = op("patchify");
  patchify.patch_size = 14;
  auto pad = op("pad");
  pad.target_length = 1024;
  auto tile = op("tile");
  tile.tile_size = 336;

  // The limit is inclusive: 64 entries compile and the 65th is refused. The repeated operation is
  // one that may occur many times, so the count is the only thing that can fail.
  std::vector<VisionTransformSpec> many(64, op("emit_original_size"));
  EXPECT_EQ(compile_error(linear(many)), "ok");
  many.push_back(op("emit_original_size"));
  EXPECT_EQ(compile_error(linear(many)),
            "preprocessing.image.transforms contains 65 entries, exceeding the supported limit of 64");
  // The 65 outputs are copies with the same name, yet the expected complaint is about their
  // number.
  VisionProgramSpec outs = linear({op("decode")});
  outs.outputs.assign(65, output("o", "original_size", "int64"));
  EXPECT_EQ(compile_error(outs), "preprocessing.image.outputs contains 65 entries, exceeding the supported limit of 64");

  struct Case {
    std::vector<VisionTransformSpec> transforms;
    std::string expected;
  };
  // Each row breaks one ordering rule, apart from the two expected to pass. Note the asymmetry
  // that the rows pin down: a tile listed before decode compiles, while a resize listed before
  // decode does not.
  const std::vector<Case> cases = {
      {{op("decode"), resize_to(336), normalize, patchify, pad}, "ok"},
      {{op("decode"), patchify, normalize}, "normalize must occur before patchify or pad"},
      {{op("decode"), resize_to(336), resize_to(224)},
       "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
      {{op("decode"), tile, resize_to(336)},
       "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
      {{tile, op("decode")}, "ok"},
      {{resize_to(336), op("decode")}, "decode_rgb must be the first image transform"},
      {{op("convert_rgb")}, "convert_rgb must follow decode and precede image transforms"},
      {{op("decode"), pad}, "image pad transform requires a preceding patchify transform"},
      {{op("decode"), op("sharpen")},
       "unsupported required image transform 'sharpen'; supported operations are decode, decode_rgb, convert_rgb, "
       "resize, rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, "
       "emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(linear(c.transforms)), c.expected);

  // With flatten=false the patches still need a later flatten step. The first program ends without
  // one and fails; the second adds it, and the pad that follows is then accepted.
  auto unflat = patchify;
  unflat.flatten = false;
  EXPECT_EQ(compile_error(linear({op("decode"), unflat})),
            "image patchify flatten=false requires a following flatten transform before packed output");
  EXPECT_EQ(compile_error(linear({op("decode"), unflat, op("flatten"), pad})), "ok");
}

TEST(ImageProgramCompile, ParameterChecks) {
  using Mutate = std::function<void(VisionTransformSpec&)>;
  // The mutation gets a freshly made transform, so a row lists just the fields that matter to it
  // and inherits nothing from the row before.
  struct Case {
    std::string op;
    Mutate mutate;
    std::string expected;
  };
  // Limits are tested on both sides where that matters: max_tiles 4096 passes and 4097 fails. The
  // 5000 row shows that the size multiple alone can exceed the pixel limit, as a single 5000 by
  // 5000 square is already 25,000,000 pixels. A mask patch of 14 divides 448 into 32, while 15
  // leaves a remainder of 13. The scale 1e39 is a finite double but lies beyond the fp32 maximum
  // of about 3.4e38. Mode and interpolation names are case-sensitive.
  const std::vector<Case> cases = {
      {"resize", [](auto& t) { t.mode = "pixel_area"; t.min_pixels = 1; t.max_pixels = 10; t.size_multiple = 28; t.size = std::pair{336u, 336u}; },
       "pixel_area resize computes its target from the source image and must not declare size"},
      {"resize", [](auto& t) { t.mode = "pixel_area"; t.min_pixels = 1; t.max_pixels = 10; t.size_multiple = 5000; },
       "image resize dimensions 5000x5000 require 25000000 pixels, exceeding the safety limit of 16777216; reduce "
       "the configured image size"},
      {"resize", [](auto& t) { t.mode = "pixel_area"; t.max_pixels = 10; }, "pixel_area resize requires min_pixels metadata"},
      {"resize", [](auto& t) { t.mode = "Stretch"; },
       "unsupported image resize transform mode 'Stretch'; expected stretch, crop, pad, pixel_area, or aspect_ratio_patch_budget"},
      {"resize", [](auto& t) { t.size = std::pair{336u, 336u}; t.interpolation = "Bicubic"; }, "unsupported image interpolation 'Bicubic'"},
      {"resize", [](auto& t) { t.mode = "aspect_ratio_patch_budget"; t.patch_size = 14; t.max_patches = 0; t.pooling_kernel_size = 2; },
       "aspect_ratio_patch_budget resize parameters must be greater than zero"},
      {"tile", [](auto& t) { t.tile_size = 336; t.max_tiles = 4096; }, "ok"},
      {"tile", [](auto& t) { t.tile_size = 336; t.max_tiles = 4097; },
       "image tile transform max_tiles 4097 exceeds the supported limit of 4096; reduce max_tiles"},
      {"tile", [](auto& t) { t.tile_size = 336; t.max_tiles = 0; }, "image tile transform max_tiles must be greater than zero"},
      {"tile", [](auto& t) { t.tile_size = 336; t.thumbnail_order = "prepend"; },
       "image tile include_thumbnail=false conflicts with thumbnail_order=Prepend"},
      {"tile", [](auto& t) { t.tile_size = 336; t.include_thumbnail = true; },
       "image tile include_thumbnail=true conflicts with thumbnail_order=None"},
      {"tile", [](auto& t) { t.tile_size = 448; t.mode = "dynamic_hd"; t.mask_patch_size = 14; t.canvas_pad_value = 255; }, "ok"},
      {"tile", [](auto& t) { t.tile_size = 448; t.mode = "dynamic_hd"; t.mask_patch_size = 15; t.canvas_pad_value = 0; },
       "dynamic_hd mask_patch_size must be greater than zero and divide tile_size"},
      {"tile", [](auto& t) { t.tile_size = 448; t.mode = "dynamic_hd"; t.mask_patch_size = 14; t.canvas_pad_value = 255.5; },
       "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 255.5"},
      {"tile", [](auto& t) { t.tile_size = 448; t.mode = "dynamic_hd"; t.mask_patch_size = 14; t.canvas_pad_value = -1; },
       "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got -1"},
      {"rescale", [](auto& t) { t.scale = 1e39; }, "image rescale scale must be finite and representable as fp32"},
      {"normalize", [](auto& t) { t.mean = {0.5f, 0.5f}; t.std = {1, 1, 1}; },
       "image normalize transform mean must contain 3 RGB values, got 2"},
      {"normalize", [](auto& t) { t.mean = {0, 0, 0}; t.std = {1, 0, 1}; },
       "image normalization mean/std values must be finite and std must be greater than zero"},
      {"patchify", [](auto& t) { t.patch_size = 14; t.coordinate_order = "y"; },
       "unsupported image patchify coordinate_order 'y'; expected yx or xy"},
  };
  // A decode goes in front of the transform under test so that ordering rules stay satisfied and
  // the message comes from the parameter check. The operation name is printed on failure because
  // the rows have no other label.
  for (const auto& c : cases) {
    auto t = op(c.op);
    c.mutate(t);
    EXPECT_EQ(compile_error(linear({op("decode"), t})), c.expected) << c.op;
  }
}

// Covers where the target size comes from when no fixed size is authored: first the model's
// declared dimensions, then a multiple derived from the patch budget settings.
TEST(ImageProgramCompile, TargetSize) {
  auto p = compile_image_program(linear({op("decode")}), 448, 448);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->resize.width, 448u);
  EXPECT_EQ(p->resize.mode, ImageResizeMode::Stretch);
  EXPECT_EQ(p->tiling.mode, TilingMode::Untiled);
  EXPECT_EQ(p->tiling.tile_size, 448u);
  // Same program as above, but with a dynamic width and no resize there is nothing left to take
  // the size from.
  EXPECT_EQ(compile_error(linear({op("decode")}), -1, 448),
            "dynamic vision input width requires preprocessing.image.resize.size metadata");

  // The budget mode picks the real size per image, so the compiled size is just the side multiple:
  // patch size 14 times pooling kernel 2 gives 28. This compiles even though both declared
  // dimensions are dynamic.
  auto budget = op("resize");
  budget.mode = "aspect_ratio_patch_budget";
  budget.patch_size = 14;
  budget.max_patches = 256;
  budget.pooling_kernel_size = 2;
  p = compile_image_program(linear({op("decode"), budget}), -1, -1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->resize.width, 28u);
  // An explicit size_multiple takes precedence over the derived product, so the side becomes 32
  // and not 28.
  budget.size_multiple = 32;
  p = compile_image_program(linear({op("decode"), budget}), -1, -1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->resize.height, 32u);
}

TEST(ImageProgramCompile, NamedValues) {
  // Shared prefix of three transforms, numbered 0 to 2. Anything a case appends therefore starts
  // at index 3, which is the number its expected message must carry.
  const std::string base = R"(transforms:
  - {op: decode, outputs: [img]}
  - {op: resize, size: 336, outputs: [r]}
  - {op: normalize, mean: [0.5, 0.5, 0.5], std: [0.5, 0.5, 0.5], outputs: [n]}
)";
  auto ok = testing::vision_yaml(base + "outputs:\n  - {source: n, name: pixel_values, content: pixels, dtype: fp32}\n");
  auto p = compile_image_program(ok, -1, -1);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->value_branches);
  // A value's branch holds the pixel operations applied on the way to it. The normalized value has
  // one, while the resized value taken before it has an empty list but is still present in the
  // map.
  EXPECT_EQ(p->value_branches->at("n").size(), 1u);
  EXPECT_EQ(p->value_branches->at("r").size(), 0u);

  struct Case {
    std::string yaml;
    std::string expected;
  };
  // The first case is treated as a named program because its output selects a source, which is why
  // an unnamed decode is an error there. The raw case normalizes the decoded image directly and so
  // bypasses the resize on the main path. In the pad case two inputs require two outputs. The last
  // case writes no inputs, yet its expected error is about inputs; a decode placed after other
  // steps falls under that rule.
  const std::vector<Case> cases = {
      {"transforms:\n  - {op: decode}\noutputs:\n  - {source: x, name: p, content: pixels, dtype: fp32}\n",
       "image transform 0 ('decode') must declare outputs in an explicitly named preprocessing program"},
      {base + "  - {op: normalize, inputs: [img], mean: [0, 0, 0], std: [1, 1, 1], outputs: [raw]}\n"
              "outputs:\n  - {source: raw, name: p, content: pixels, dtype: fp32}\n",
       "image output 'p' selects source 'raw' from a structural branch that the current packer cannot execute "
       "independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path"},
      {base + "  - {op: patchify, patch_size: 14, outputs: [pt]}\n"
              "outputs:\n  - {source: img, name: p, content: pixels, dtype: fp32}\n",
       "image output 'p' declares content 'pixels' but source 'img' carries Raster; bind the output to a "
       "compatible transform value"},
      {base + "  - {op: resize, size: 10, outputs: [n]}\noutputs:\n  - {source: n, name: p, content: pixels, dtype: fp32}\n",
       "image transform 3 ('resize') redefines value 'n'; transform output names must be unique"},
      {base + "  - {op: patchify, patch_size: 14, outputs: [pt]}\n  - {op: emit_patch_coordinates, outputs: [c]}\n"
              "  - {op: pad, inputs: [pt, c], target_length: 64, outputs: [pp]}\n"
              "outputs:\n  - {source: pp, name: p, content: pixels, dtype: fp32}\n",
       "image transform 5 ('pad') declares 1 outputs, but this operation produces 2; fix "
       "preprocessing.image.transforms[5].outputs"},
      {base + "  - {op: emit_original_size, inputs: [img], outputs: [os]}\n  - {op: tile, tile_size: 336, inputs: [n], outputs: [t]}\n"
              "outputs:\n  - {source: os, name: s, content: original_size, dtype: int64}\n"
              "  - {source: t, name: p, content: pixels, dtype: fp32}\n",
       "ok"},
      {base + "  - {op: decode, outputs: [again]}\noutputs:\n  - {source: n, name: p, content: pixels, dtype: fp32}\n",
       "image transform 3 ('decode') must not declare inputs"},
  };
  for (const auto& c : cases) {
    auto r = compile_image_program(testing::vision_yaml(c.yaml), -1, -1);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.yaml;
  }
}

// The first half passes an empty spec and checks the built-in program: crop resize, one divide,
// and one output called pixels. The position of the 3 in the declared shape decides the layout, so
// {1, 448, 448, 3} is read as channels last.
TEST(VisionInputResolution, DefaultAndAuthoredPrograms) {
  const VisionProgramSpec none;
  auto p = resolve_vision_input_metadata({1, 3, 448, 448}, none, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->resize.mode, ImageResizeMode::Crop);
  ASSERT_EQ(p->pixel_ops.size(), 1u);
  EXPECT_EQ(p->pixel_ops[0].kind, PixelOp::Kind::Divide);
  EXPECT_FALSE(p->channels_last);
  ASSERT_EQ(p->outputs.size(), 1u);
  EXPECT_EQ(p->outputs[0].name, "pixels");
  p = resolve_vision_input_metadata({1, 448, 448, 3}, none, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->channels_last);

  // Counterpart of compile_error for this entry point, with no structural output names.
  auto err = [&](std::vector<std::int64_t> shape, const VisionProgramSpec& prog) {
    auto r = resolve_vision_input_metadata(shape, prog, {});
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err({1, 3, -1, 448}, none), "dynamic vision input height requires preprocessing.image.resize.size metadata");
  EXPECT_EQ(err({1, 4, 448, 448}, none), "vision input must declare an RGB channel dimension, but the model declares [1, 4, 448, 448]");
  EXPECT_EQ(err({1, 3, 0, 448}, none), "vision pixel input shape contains an invalid dimension: [1, 3, 0, 448]");
  // The same rank-2 shape gives two different errors. Without an authored program the rank itself
  // is refused; with one, the rank is accepted and the missing size is what fails. The channel
  // check behaves alike: 4 channels are refused above but pass below once a program is authored.
  EXPECT_EQ(err({-1, 1176}, none),
            "legacy image preprocessing requires a rank-4 vision input, but the model declares [-1, 1176]; packed "
            "inputs require preprocessing.image.transforms and outputs");
  EXPECT_EQ(err({-1, 1176}, linear({op("decode")})),
            "dynamic vision input width requires preprocessing.image.resize.size metadata");
  EXPECT_EQ(err({1, 4, 448, 448}, linear({op("decode")})), "ok");

  // The resize target replaces the declared 448 in the final input shape, so the shape reflects
  // what preprocessing will produce.
  p = resolve_vision_input_metadata({1, 3, 448, 448}, linear({op("decode"), resize_to(336)}), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixel_input_shape, (std::vector<std::int64_t>{1, 3, 336, 336}));
  // A pixel-area resize computes its size from each image, so the height and width must remain -1
  // in the input shape instead of becoming the multiple 28.
  auto area = op("resize");
  area.mode = "pixel_area";
  area.min_pixels = 1;
  area.max_pixels = 1 << 20;
  area.size_multiple = 28;
  p = resolve_vision_input_metadata({1, 3, -1, -1}, linear({op("decode"), area}), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixel_input_shape, (std::vector<std::int64_t>{1, 3, -1, -1}));

  // Structural outputs alone do not make a program authored.
  VisionProgramSpec structural;
  // The only output is listed as structural and is left out, so the spec counts as empty and the
  // default crop program applies.
  structural.outputs = {output("offsets", "pack_offsets", "int64")};
  p = resolve_vision_input_metadata({1, 3, 448, 448}, structural, {"offsets"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->resize.mode, ImageResizeMode::Crop);
}

TEST(ImageOutputDtype, ParseAndConvert) {
  EXPECT_EQ(*parse_image_output_dtype("half"), ImageOutputDtype::Fp16);
  // The accepted names are case-sensitive: fp16 is valid but FP16 is not.
  for (const char* bad : {"FP16", "float64"})
    EXPECT_EQ(parse_image_output_dtype(bad).error().message(),
              std::string("image output declares unsupported dtype '") + bad +
                  "'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, uint8, and bool");
  // The first value fits and the second does not, so the check has to cover the whole list. The
  // largest int8 is 127.
  EXPECT_EQ(write_typed_image_output({1, 128}, ImageOutputDtype::Int8, "m").error().message(),
            "image output 'm' value 128 does not fit declared int8");
  EXPECT_EQ(write_typed_image_output({-1}, ImageOutputDtype::Bool, "m").error().message(),
            "image output 'm' value -1 cannot be represented as bool; expected 0 or 1");
  std::vector<std::uint8_t> half;
  // 65504 is the largest finite half-precision value. 65520 lies exactly halfway between it and
  // 65536, and rounding the tie to even overflows to infinity. Each value takes two bytes, low
  // byte first, which is how the checks below reassemble them.
  const float values[] = {65520.0f, 65504.0f};
  append_pixel_values(half, ImageOutputDtype::Fp16, values, 2);
  EXPECT_EQ(half[0] | (half[1] << 8), 0x7c00);  // +infinity
  EXPECT_EQ(half[2] | (half[3] << 8), 0x7bff);  // 65504
}

}  // namespace
}  // namespace corvane::preprocess
