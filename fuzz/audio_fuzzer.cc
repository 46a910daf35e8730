// One WAV clip, as a request sends it, through the audio adapter's media
// step: RIFF reading, resampling to 16 kHz and Whisper log-mel features.
// The first byte picks the program (an open-ended clip, or one trimmed and
// padded to a fixed window); the rest is the clip. Either the features or
// an error with a message; never a crash, a hang or memory beyond the
// sample limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/preprocess/audio.h"
#include "fuzz_bounds.h"

namespace {

namespace pp = corvane::preprocess;

const char* const kPrograms[] = {
    "transforms:\n  - {op: decode}\n  - {op: resample, sample_rate: 16000}\n"
    "  - {op: log_mel, num_mel_bins: 80, n_fft: 400, hop_length: 160, window: hann, mel_scale: slaney, outputs: [mel]}\n"
    "  - {op: normalize, mode: whisper_log_mel}\n"
    "  - {op: emit_valid_frames, outputs: [vf]}\n  - {op: emit_valid_samples, outputs: [vs]}\n"
    "outputs:\n  - {name: input_features, source: mel, content: audio_features, dtype: fp32}\n"
    "  - {name: frames, source: vf, content: valid_frames, dtype: int64}\n"
    "  - {name: samples, source: vs, content: valid_samples, dtype: int64}\n"
    "  - {name: wave, source: mel, content: waveform, dtype: fp32}\n",
    "transforms:\n  - {op: decode}\n  - {op: resample, sample_rate: 16000}\n"
    "  - {op: trim, target_length: 48000}\n  - {op: pad, target_length: 48000}\n"
    "  - {op: log_mel, num_mel_bins: 128, n_fft: 400, hop_length: 160, window: hann, mel_scale: slaney, "
    "outputs: [mel]}\n"
    "  - {op: normalize, mode: whisper_log_mel}\n"
    "outputs:\n  - {name: input_features, source: mel, content: audio_features, dtype: fp32}\n",
};
constexpr std::size_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);

const std::vector<pp::AudioProgramSpec>& programs() {
  static const std::vector<pp::AudioProgramSpec> specs = [] {
    std::vector<pp::AudioProgramSpec> out;
    for (const char* yaml : kPrograms) {
      auto v = corvane::metadata::read_yaml_text(yaml, corvane::metadata::schema::kAudioProgram);
      if (!v) std::abort();
      out.push_back(pp::audio_program_from_value(*v));
    }
    return out;
  }();
  return specs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pp::AudioProgramSpec& spec = programs()[data[0] % kProgramCount];
  // Upsampling may take a clip up to the sample limit; the resampled clip,
  // the waveform output and the features each stay within it.
  fuzz::AllocationBound bound(size, 64, 3 * sizeof(float) * pp::kMaxAudioSamples + 64 * fuzz::kMiB);
  auto out = pp::run_audio_preprocessing(spec, std::span<const std::uint8_t>(data + 1, size - 1));
  fuzz::require_message(out.has_value(), out ? std::string() : out.error().message());
  return 0;
}
