// Decoded images and the pixel operations on them: PNG and JPEG decoding into
// 8-bit RGB (images are outside input: the header's dimensions are checked
// before any pixel buffer exists, and a corrupt file is an error), separable
// resampling, the resize modes of an image program, and the normalisation of
// one tile into planar f32 values.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "corvane/preprocess/image_program.h"
#include "corvane/preprocess/media_error.h"

namespace corvane::preprocess {

// Bytes that are written before they are read: growing the buffer leaves
// them uninitialised instead of zeroing megabytes that the decoder or the
// resampler overwrite at once.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// 8-bit RGB, row-major, three bytes per pixel.
struct DecodedImage {
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// PNG or JPEG, recognised from the content. Images of more than
// `kMaxImagePixels` pixels are refused from their header.
MediaResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes);

// Separable resampling with the interpolation's filter (Catmull-Rom cubic,
// triangle, Lanczos-3, nearest); the filter widens when downscaling so every
// source pixel contributes. The target must be checked by the caller.
DecodedImage resample_image(const DecodedImage& src, std::uint32_t width, std::uint32_t height,
                            ImageInterpolation interpolation);

MediaResult<DecodedImage> resize_to_exact_size(const DecodedImage& src, std::uint32_t width, std::uint32_t height,
                                               ImageInterpolation interpolation);
MediaResult<DecodedImage> resize_with_mode(const DecodedImage& src, const ResizeSettings& settings, std::uint32_t width,
                                           std::uint32_t height);
MediaResult<DecodedImage> resize_image_with_budget(const DecodedImage& src, const ResizeSettings& settings,
                                                   const DynamicResizeSettings& dynamic);

namespace internal {
struct ResampleRows;
using ResampleRowsBody = void (*)(const ResampleRows&);
// The horizontal pass alone through one given body (the ISA bodies are
// checked against each other).
DecodedImage resample_width(const DecodedImage& src, std::uint32_t width, ImageInterpolation interpolation,
                            ResampleRowsBody body);
}  // namespace internal

// The w x h region at (x, y); the region lies inside the image.
DecodedImage crop_region(const DecodedImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                         std::uint32_t height);

// 3 * width * height values: the red plane, then green, then blue, each
// row-major, with the pixel operations applied in order.
MediaResult<std::vector<float>> normalized_image_tile(const std::uint8_t* tile, std::uint32_t width,
                                                      std::uint32_t height, const std::vector<PixelOp>& ops);

}  // namespace corvane::preprocess
