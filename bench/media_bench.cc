// Media preprocessing throughput, as the workflow adapters run it:
//   image FILE N : decode a JPEG/PNG, resize to 336x336 (bicubic stretch),
//                  rescale and normalise (CLIP mean/std) into a [1,3,336,336]
//                  fp32 tensor; prints images per second for N runs
//   audio FILE N : a 16-bit WAV through the Whisper front end (80 mel bins);
//                  prints seconds of audio per second of compute for N runs
// bench/media_vs_pillow.py makes the inputs and compares with Pillow + numpy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/preprocess/audio.h"
#include "corvane/preprocess/grouped.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

constexpr const char* kImageSection = R"(transforms:
  - {op: decode, outputs: [img]}
  - {op: resize, mode: stretch, interpolation: bicubic, size: 336, outputs: [r]}
  - {op: rescale, scale: 0.00392156862745098, outputs: [s]}
  - {op: normalize, mean: [0.48145466, 0.4578275, 0.40821073], std: [0.26862954, 0.26130258, 0.27577711], outputs: [n]}
outputs:
  - {source: n, name: pixel_values, content: pixels, dtype: fp32, contract: {dtype: fp32, shape: [1, 3, 336, 336]}}
)";

constexpr const char* kAudioSection = R"(transforms:
  - {op: decode}
  - {op: log_mel, num_mel_bins: 80, outputs: [mel]}
outputs:
  - {name: input_features, source: mel, content: audio_features, dtype: fp32}
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: media_bench image|audio FILE N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto bytes = read(argv[2]);
  const int n = std::atoi(argv[3]);
  double checksum = 0;
  const auto start = Clock::now();
  if (mode == "image") {
    auto v = metadata::read_yaml_text(kImageSection, metadata::schema::kVisionProgram);
    if (!v) return 1;
    const auto section = preprocess::vision_program_from_value(*v);
    for (int i = 0; i < n; ++i) {
      auto out = preprocess::run_image_preprocessing("vision", section, bytes);
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().alternate().c_str());
        return 1;
      }
      checksum += out->bundle.tensors[0].data[1000];
    }
  } else {
    auto v = metadata::read_yaml_text(kAudioSection, metadata::schema::kAudioProgram);
    if (!v) return 1;
    const auto section = preprocess::audio_program_from_value(*v);
    for (int i = 0; i < n; ++i) {
      auto out = preprocess::run_audio_preprocessing(section, bytes);
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().message().c_str());
        return 1;
      }
      checksum += (*out)[0].f32[1000];
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (mode == "image") {
    std::printf("images_per_second %.3f\n", n / seconds);
  } else {
    const double audio_seconds = static_cast<double>(bytes.size() - 44) / 2 / 16000;
    std::printf("audio_seconds_per_second %.3f\n", audio_seconds * n / seconds);
  }
  std::printf("checksum %g\n", checksum);
  return 0;
}
