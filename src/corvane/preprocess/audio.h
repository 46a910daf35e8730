// The audio program: WAV clips (outside input: every header field is checked
// against the bytes that are there) become Whisper log-mel features, the
// padded waveform and the valid lengths that a speech encoder expects, as
// the package's `preprocessing.audio` section declares.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/preprocess/media_error.h"
#include "corvane/preprocess/program_spec.h"

namespace corvane::preprocess {

inline constexpr std::uint32_t kWhisperSampleRate = 16000;
inline constexpr std::uint64_t kWhisperFft = 400;
inline constexpr std::uint64_t kWhisperHop = 160;
// The media element limit, applied to a clip after resampling.
inline constexpr std::uint64_t kMaxAudioSamples = std::uint64_t{1} << 26;
// How many times longer resampling may make a clip: a declared rate below
// 1/16 of the program's (1000 Hz for Whisper's 16 kHz) is no recording's,
// and would turn a few bytes of input into millions of computed samples.
inline constexpr std::uint32_t kMaxAudioUpsampling = 16;

// A forward complex FFT of one fixed length (any product of 2, 3, 4 and 5),
// planned once.
class FftPlan {
 public:
  explicit FftPlan(std::size_t n);
  std::size_t size() const { return n_; }
  // In place, no scaling; `scratch` holds at least size() values.
  void forward(std::complex<float>* data, std::complex<float>* scratch) const;

 private:
  struct Stage {
    std::size_t radix, stride;  // butterflies span `stride` groups of `n / (radix * stride)`
    std::size_t twiddle;        // offset into twiddles_
  };
  std::size_t n_;
  std::vector<Stage> stages_;
  std::vector<std::complex<float>> twiddles_;
  std::complex<float> roots3_[3];  // exp(-2 pi i t / 3)
  std::complex<float> roots5_[5];
};

struct MelFilterBank {
  std::vector<float> window;   // 400, periodic Hann
  std::vector<float> filters;  // n_mels x 201, row-major by band
  std::shared_ptr<const FftPlan> fft;
  std::uint64_t n_mels = 0;
  std::uint32_t sample_rate = kWhisperSampleRate;
  // The non-zero bins of each band, [first, last): zero weights add nothing.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> band_bins;
};

MediaResult<MelFilterBank> build_whisper_mel_filters(std::uint64_t n_mels, std::uint32_t sample_rate);

struct LogMel {
  std::vector<float> values;  // n_mels x frames, mel-major
  std::uint64_t n_mels = 0;
  std::uint64_t frames = 0;
};
LogMel compute_log_mel(const MelFilterBank& bank, std::span<const float> samples);

struct WavSamples {
  std::vector<float> mono;
  std::uint32_t sample_rate = 0;
};
MediaResult<WavSamples> decode_wav_pcm16(std::span<const std::uint8_t> bytes);
// At most `keep` leading samples of the result are computed (all when absent).
MediaResult<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t from, std::uint32_t to,
                                               std::optional<std::uint64_t> keep = std::nullopt);

struct AudioProgram {
  std::optional<std::uint64_t> target_length;
  MelFilterBank mel;
  std::vector<std::pair<std::string, std::string>> outputs;  // name, content
  std::uint64_t hop_length = kWhisperHop;
  std::uint32_t sample_rate = kWhisperSampleRate;
};

struct AudioOutputTensor {
  enum class ElementType : std::uint8_t { Float32, Int64 };
  std::string name;
  ElementType element_type = ElementType::Float32;
  std::vector<std::uint64_t> shape;
  std::vector<float> f32;
  std::vector<std::int64_t> i64;
};

MediaResult<AudioProgram> compile_audio_program(const AudioProgramSpec& spec);
MediaResult<std::vector<AudioOutputTensor>> run_audio_program(const AudioProgram& program,
                                                              const std::vector<std::span<const std::uint8_t>>& clips);

// The audio adapter's media step: compile the section, run it on one clip.
MediaResult<std::vector<AudioOutputTensor>> run_audio_preprocessing(const AudioProgramSpec& section,
                                                                    std::span<const std::uint8_t> encoded);

}  // namespace corvane::preprocess
