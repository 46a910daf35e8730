// PNG and JPEG decoding through libpng and libjpeg-turbo. Both libraries
// report fatal errors by longjmp; every object whose destructor matters is
// created outside the setjmp frame so nothing leaks when they jump.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/preprocess/image_pixels.h"
#include "corvane/preprocess/media_messages.h"

namespace corvane::preprocess {

namespace {

// Both decoders call this between reading the header and sizing the pixel buffer, so a tiny file
// that claims 100000x100000 pixels costs no more than its header.
MediaStatus check_header_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return program_error(msg::kDecoderZeroSize, width, height);
  const std::uint64_t pixels = width * height;  // both below 2^32
  // The limit itself passes: 4096x4096 is exactly 16777216 pixels, while 4097x4096 is refused.
  if (pixels > kMaxImagePixels) return program_error(msg::kDecoderPixelLimit, width, height, pixels, kMaxImagePixels);
  return {};
}

// ---- PNG ----

struct PngReader {
  std::span<const std::uint8_t> bytes;
  // Stays at or below bytes.size(), which keeps the subtraction in png_read_from_memory from
  // wrapping.
  std::size_t offset = 0;
  std::string error;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // Compares with the remaining bytes, because offset + n could overflow for a huge n. png_error
  // does not return, so the copy below runs with enough input.
  if (n > r->bytes.size() - r->offset) png_error(png, "file is truncated");
  std::memcpy(out, r->bytes.data() + r->offset, n);
  r->offset += n;
}

// Copies the text into the reader, then jumps to the setjmp in decode_png. Returning to libpng
// from an error handler is not allowed.
void png_on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  r->error = message;
  png_longjmp(png, 1);
}

// Passing an empty handler keeps libpng from printing its warnings to stderr, which it does when
// none is given.
void png_on_warning(png_structp, png_const_charp) {}

MediaResult<DecodedImage> decode_png(std::span<const std::uint8_t> bytes) {
  PngReader reader{bytes, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_on_error, png_on_warning);
  if (png == nullptr) return program_error(msg::kPngError, "out of memory");
  png_infop info = png_create_info_struct(png);
  // Everything the jump may cross lives behind a pointer set before setjmp.
  struct State {
    DecodedImage image;
    std::vector<png_bytep> rows;
    MediaStatus status;
  };
  // Plain locals changed after setjmp have indeterminate values once a jump returns. The
  // references below are bound before it and reach heap objects, so those stay readable and are
  // destroyed normally.
  auto state = std::make_unique<State>();
  DecodedImage& image = state->image;
  std::vector<png_bytep>& rows = state->rows;
  MediaStatus& status = state->status;
  // A null info skips setjmp and takes the same else branch as a jump, there with no error text
  // stored.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, png_read_from_memory);
    // Ancillary chunks may not make libpng allocate without bound.
    png_set_chunk_malloc_max(png, 8u << 20);
    // Both limits must be set before png_read_info, which already reads the chunks that precede
    // the pixel data.
    png_set_chunk_cache_max(png, 1024);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
    status = check_header_size(width, height);
    if (status) {
      // These conversions bring the accepted colour types and depths to 8-bit RGB. Low-depth grey
      // is scaled, not just widened: a 1-bit 1 becomes 255.
      if (depth == 16) png_set_strip_16(png);
      if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
      if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
      // Transparency is dropped, not composited.
      png_set_strip_alpha(png);
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
      // The row size reflects the conversions once png_read_update_info has run. A row longer than
      // width * 3 would make libpng write past its slot in the buffer, so a mismatch ends in the
      // error branch.
      if (png_get_rowbytes(png, info) != std::size_t{width} * 3) png_error(png, "unexpected row layout");
      image.width = width;
      image.height = height;
      image.pixels.resize(std::size_t{width} * height * 3);
      rows.resize(height);
      // The row pointers refer into image.pixels, which must not be resized again before the read
      // ends.
      for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * width * 3;
      png_read_image(png, rows.data());
      // Reads on to the end chunk, so a file cut off after its pixel data is still refused.
      png_read_end(png, nullptr);
    }
  } else {
    status = program_error(msg::kPngError, reader.error.empty() ? "out of memory" : reader.error);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!status) return tl::unexpected(status.error());
  // image is a reference, so without std::move the pixels would be copied.
  return std::move(image);
}

// ---- JPEG ----

struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_on_error casts it to
  // the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// Corrupt-data warnings (a truncated stream, bad Huffman codes) would leave
// grey or garbage pixels behind; a damaged image is refused instead.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for warnings and zero or more for trace messages.
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      jpeg_on_error(cinfo);
      break;
    default:
      break;  // benign: extraneous bytes, odd but decodable streams
  }
}

MediaResult<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  // Installs the defaults, so the two overrides have to follow it. The error manager must also be
  // in place before jpeg_create_decompress, which can itself report an error.
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_on_error;
  errors.mgr.emit_message = jpeg_on_message;
  errors.text[0] = '\0';
  struct State {
    DecodedImage image;
    MediaStatus status;
  };
  auto state = std::make_unique<State>();
  DecodedImage& image = state->image;
  MediaStatus& status = state->status;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    status = check_header_size(cinfo.image_width, cinfo.image_height);
    if (status) {
      // libjpeg has no conversion from these spaces to RGB; testing here gives a message of its
      // own before decompression starts.
      if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        status = program_error(msg::kJpegColorSpace, cinfo.num_components);
      } else {
        // Has to be set between the header and jpeg_start_decompress. The default for a grey file
        // is one byte per pixel, which would not fill rows of width * 3.
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        image.width = cinfo.output_width;
        image.height = cinfo.output_height;
        image.pixels.resize(std::size_t{image.width} * image.height * 3);
        while (cinfo.output_scanline < cinfo.output_height) {
          JSAMPROW row = image.pixels.data() + std::size_t{cinfo.output_scanline} * image.width * 3;
          jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
      }
    }
  } else {
    status = program_error(msg::kJpegError, errors.text);
  }
  jpeg_destroy_decompress(&cinfo);
  if (!status) return tl::unexpected(status.error());
  return std::move(image);
}

}  // namespace

// Checks the length before looking at the bytes, so empty or very short input falls through to the
// unknown-format error.
MediaResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic, 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return decode_jpeg(bytes);
  return program_error(std::string(msg::kUnknownImageFormat));
}

}  // namespace corvane::preprocess
