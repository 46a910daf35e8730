// One encoded image (PNG or JPEG, as a request sends it) through decoding,
// with the decoder's pixel limit, and then through a whole image program:
// resize, tiling, pixel operations, patching, padding and the typed outputs.
// The first byte picks one of a few programs; the rest is the image.
// Either output tensors or an error with a message; never a crash, a hang or
// memory beyond what the decoder's pixel limit allows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/preprocess/image_batch.h"
#include "fuzz_bounds.h"

namespace {

namespace pp = corvane::preprocess;

struct Program {
  const char* yaml;  // empty: the default program of the declared shape
  std::vector<std::int64_t> shape;
};

const Program kPrograms[] = {
    {"", {1, 3, 32, 32}},
    {"transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 56, outputs: [r]}\n"
     "  - {op: tile, tile_size: 56, max_tiles: 4, include_thumbnail: true, thumbnail_order: prepend, outputs: [t]}\n"
     "  - {op: normalize, inputs: [t], mean: [0.5, 0.5, 0.5], std: [0.5, 0.5, 0.5], outputs: [n]}\n"
     "outputs:\n  - {source: n, name: p, content: pixels, dtype: fp32}\n",
     {-1, -1}},
    {"transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 56, outputs: [r]}\n"
     "  - {op: tile, mode: dynamic_hd, tile_size: 56, max_tiles: 6, mask_patch_size: 14, canvas_pad_value: 0,"
     " include_thumbnail: true, thumbnail_order: append, outputs: [t]}\n"
     "outputs:\n  - {source: t, name: p, content: pixels, dtype: fp32}\n",
     {-1, -1}},
    {"transforms:\n  - {op: decode, outputs: [i]}\n"
     "  - {op: resize, mode: aspect_ratio_patch_budget, patch_size: 2, max_patches: 16, pooling_kernel_size: 1, "
     "outputs: [r]}\n"
     "  - {op: patchify, patch_size: 2, outputs: [p]}\n  - {op: emit_patch_coordinates, outputs: [c]}\n"
     "  - {op: pad, inputs: [p, c], pad_value: 2.0, target_length: 20, outputs: [pp, pc]}\n"
     "  - {op: emit_original_size, inputs: [i], outputs: [os]}\n"
     "outputs:\n  - {source: pp, name: pixels, content: pixels, dtype: fp32, pad_value: 0.5}\n"
     "  - {source: pc, name: coords, content: patch_coordinates, dtype: int64}\n"
     "  - {source: os, name: size, content: original_size, dtype: int32}\n",
     {-1, -1, 12}},
    {"transforms:\n  - {op: decode, outputs: [i]}\n"
     "  - {op: resize, mode: pixel_area, min_pixels: 16, max_pixels: 3136, size_multiple: 28, outputs: [r]}\n"
     "  - {op: patchify, patch_size: 14, merge_size: 2, patch_order: merge_groups, outputs: [p]}\n"
     "  - {op: emit_patch_coordinates, outputs: [c]}\n"
     "outputs:\n  - {source: p, name: pixel_values, content: pixels, dtype: fp32}\n"
     "  - {source: c, name: coords, content: patch_coordinates, dtype: int64}\n",
     {-1, 588}},
};
constexpr std::size_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);

const std::vector<pp::ImageProgram>& programs() {
  static const std::vector<pp::ImageProgram> compiled = [] {
    std::vector<pp::ImageProgram> out;
    for (const Program& p : kPrograms) {
      pp::VisionProgramSpec spec;
      if (*p.yaml != '\0') {
        auto v = corvane::metadata::read_yaml_text(p.yaml, corvane::metadata::schema::kVisionProgram);
        if (!v) std::abort();
        spec = pp::vision_program_from_value(*v);
      }
      auto program = pp::resolve_vision_input_metadata(p.shape, spec, {});
      if (!program) std::abort();
      out.push_back(std::move(*program));
    }
    return out;
  }();
  return compiled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pp::ImageProgram& program = programs()[data[0] % kProgramCount];
  // The decoder may hold one image of its pixel limit (three bytes a pixel)
  // and the resampler a copy of it.
  fuzz::AllocationBound bound(size, 64, 2 * 3 * pp::kMaxImagePixels + 64 * fuzz::kMiB);
  auto out = pp::decode_image_batch(program, {std::span<const std::uint8_t>(data + 1, size - 1)});
  fuzz::require_message(out.has_value(), out ? std::string() : out.error().message());
  return 0;
}
