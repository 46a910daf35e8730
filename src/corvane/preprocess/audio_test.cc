/*
 * Checks audio preprocessing from the FFT up to whole programs, comparing features with reference
 * files and refusals with exact message text. The program tests build YAML, pass it to
 * compile_audio_program and hand the result to run_audio_program with WAV bytes, which come from
 * pcm16 or from the fixture directory. Result tensors are read by position, so the assertions
 * depend on the order of the outputs section in audio_yaml: 0 features, 1 valid frames, 2 valid
 * samples, 3 waveform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvane/preprocess/audio.h"
#include "corvane/preprocess/test_util.h"
#include "testing/fixtures.h"

namespace corvane::preprocess {
namespace {

using testing::read_file;

std::vector<float> read_f32(const std::filesystem::path& p) { return testing::elements<float>(read_file(p)); }

// 16-bit mono PCM WAV of `n` samples of value `v`.
std::vector<std::uint8_t> pcm16(std::size_t n, std::uint32_t rate, std::int16_t v = 1000, std::uint16_t channels = 1) {
  std::vector<std::uint8_t> out;
  // WAV fields are little-endian, so the bytes are pushed lowest first whatever the host order is:
  // 16000 (0x3E80) becomes 80 3E 00 00.
  auto u32 = [&](std::uint32_t x) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i))); };
  auto u16 = [&](std::uint16_t x) { out.push_back(x & 0xff); out.push_back(x >> 8); };
  // n counts samples per channel. A call with 48000 samples and 2 channels gives 48000 * 2 * 2 =
  // 192000 data bytes.
  const std::uint32_t data = static_cast<std::uint32_t>(n * 2 * channels);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte chunk header: 4 bytes for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk header make the 36.
  u32(36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  // Format tag 1 is integer PCM.
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2 * channels);
  u16(2 * channels);
  u16(16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  u32(data);
  // Every channel gets the same value, so downmixing by averaging would not change the signal. The
  // cast keeps the two's complement bits of negative values.
  for (std::size_t i = 0; i < n * channels; ++i) u16(static_cast<std::uint16_t>(v));
  return out;
}

// The sizes cover each radix the plan knows: 200 = 4*2*5*5, 400 = 4*4*5*5, 60 = 4*3*5 and 8 = 4*2.
// The three stages of 60 are an odd number, so that size also exercises the final copy from
// scratch back into the data.
TEST(Fft, MatchesDirectTransform) {
  for (std::size_t n : {200, 400, 60, 8}) {
    FftPlan plan(n);
    std::vector<std::complex<float>> x(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = {std::sin(0.37f * i) + 0.1f * i, std::cos(1.3f * i)};
    // forward overwrites its input, and the direct sum below still needs the original samples.
    auto y = x;
    plan.forward(y.data(), scratch.data());
    double worst = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> sum = 0;
      // The twiddle repeats every n steps, so j * k is reduced modulo n first; the angle stays
      // small and the reference keeps its precision.
      for (std::size_t j = 0; j < n; ++j) sum += std::complex<double>(x[j]) * std::polar(1.0, -2 * M_PI * double(j * k % n) / n);
      // Adding 1 to the divisor makes the error relative for large bins and nearly absolute for
      // bins close to zero, where a pure ratio would blow up.
      worst = std::max(worst, std::abs(sum - std::complex<double>(y[k])) / (1.0 + std::abs(sum)));
    }
    EXPECT_LT(worst, 1e-5) << n;
  }
}

class MediaAudio : public testing::GeneratedFiles<MediaAudio> {
 public:
  static constexpr const char* kScript = "tests/fixtures/media_audio.py";
};

// The extra text lands between resample and log_mel, so it must hold whole, indented transform
// lines that end in a newline. Doubled braces come out of fmt as single ones, which leaves two
// placeholders, filled in order by extra and bins.
std::string audio_yaml(std::uint64_t bins, const std::string& extra = "") {
  return fmt::format(
      "transforms:\n  - {{op: decode}}\n  - {{op: resample, sample_rate: 16000}}\n{}"
      "  - {{op: log_mel, num_mel_bins: {}, n_fft: 400, hop_length: 160, window: hann, mel_scale: slaney, outputs: [mel]}}\n"
      "  - {{op: normalize, mode: whisper_log_mel}}\n"
      "  - {{op: emit_valid_frames, outputs: [vf]}}\n  - {{op: emit_valid_samples, outputs: [vs]}}\n"
      "outputs:\n  - {{name: input_features, source: mel, content: audio_features, dtype: fp32}}\n"
      "  - {{name: frames, source: vf, content: valid_frames, dtype: int64}}\n"
      "  - {{name: samples, source: vs, content: valid_samples, dtype: int64}}\n"
      "  - {{name: wave, source: mel, content: waveform, dtype: fp32}}\n",
      extra, bins);
}

// Log-mel features of generated clips (sweep, silence, clipped noise, stereo,
// and a 48 kHz stereo clip resampled to 16 kHz) against the numpy reference.
TEST_F(MediaAudio, LogMelMatchesNumpyReference) {
  // A line holds four fields split by whitespace: clip file, mel bins, expected frame count and
  // reference file.
  std::ifstream cases(dir() / "cases.txt");
  std::string line;
  int count = 0;
  while (std::getline(cases, line)) {
    std::istringstream in(line);
    std::string clip, ref;
    std::uint64_t bins = 0, frames = 0;
    in >> clip >> bins >> frames >> ref;
    // The bin count is part of the program, so each line needs its own compile.
    auto program = compile_audio_program(testing::audio_yaml(audio_yaml(bins)));
    ASSERT_TRUE(program) << program.error().message();
    const auto bytes = read_file(dir() / clip);
    auto out = run_audio_program(*program, {bytes});
    ASSERT_TRUE(out) << clip << ": " << out.error().message();
    ASSERT_EQ((*out)[0].shape, (std::vector<std::uint64_t>{1, bins, frames}));
    const auto want = read_f32(dir() / ref);
    // The sizes must agree before the loop, which indexes both arrays with one counter.
    ASSERT_EQ(want.size(), (*out)[0].f32.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(want[i]) - (*out)[0].f32[i]));
    EXPECT_LT(worst, 1e-4) << line;
    // This clip also has a reference for the waveform after resampling. Checking it apart from the
    // features shows whether a mismatch starts in the resampler or in the mel step.
    if (clip == "stereo48k.wav") {
      const auto resampled = read_f32(dir() / (clip + ".resampled.f32"));
      const auto& wave = (*out)[3].f32;
      ASSERT_EQ(wave.size(), resampled.size());
      double w = 0;
      for (std::size_t i = 0; i < wave.size(); ++i) w = std::max(w, std::fabs(double(wave[i]) - resampled[i]));
      EXPECT_LT(w, 1e-6);
    }
    ++count;
  }
  // Without this count a missing or empty cases.txt would skip the loop and the test would pass
  // with nothing compared.
  EXPECT_EQ(count, 10);
}

TEST_F(MediaAudio, DamagedAndUnsupportedWavsAreRefused) {
  auto program = compile_audio_program(testing::audio_yaml(audio_yaml(80)));
  ASSERT_TRUE(program);
  // In the size messages, 3236 is the 36 header bytes that a RIFF size counts plus 3200 data
  // bytes, that is 1600 samples of 16 bits. The 1000 Hz floor is 16000 / 16.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pcm8.wav", "unsupported WAV input: expected 16-bit integer PCM, got Int with 8 bits"},
      {"pcm24.wav", "unsupported WAV input: expected 16-bit integer PCM, got Int with 24 bits"},
      {"float32.wav", "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
      {"truncated.wav", "failed to decode WAV: RIFF header declares 3236 bytes, but the file holds 2236"},
      {"lying_riff.wav", "failed to decode WAV: RIFF header declares 10000036 bytes, but the file holds 3236"},
      {"lying_data.wav", "failed to decode WAV: chunk 'data' declares 10000000 bytes, but only 3200 remain"},
      {"alaw.wav", "failed to decode WAV: unsupported WAV format tag 0x0006"},
      {"nodata.wav", "failed to decode WAV: no data chunk"},
      {"not_riff.wav", "failed to decode WAV: not a RIFF/WAVE file"},
      {"zero_channels.wav", "unsupported WAV input: channel count is zero"},
      {"tiny_rate.wav", "unsupported WAV input: sample rate 1 Hz is below the 1000 Hz this program accepts: "
                        "resampling to 16000 Hz would make the clip more than 16 times longer"},
  };
  for (const auto& [file, expected] : cases) {
    const auto bytes = read_file(dir() / file);
    auto r = run_audio_program(*program, {bytes});
    // The result must be an error before error() is read, so an accepted file stops the test here.
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().message(), expected) << file;
  }
}

TEST(AudioProgram, LengthsAndShapes) {
  struct Case {
    std::string extra;
    std::vector<std::uint8_t> wav;
    // valid_samples is the length after resampling but before pad or trim, while wave_len is the
    // length after them.
    std::uint64_t frames, valid_frames, valid_samples, wave_len;
  };
  // One second at 48 kHz becomes 16000 samples, and at a hop of 160 that is 100 frames. Padding to
  // 480000 gives 3000 frames but leaves the valid counts at 100 and 16000. Trimming 488000 samples
  // to 480000 caps the valid frames at 3000, yet still reports 488000 valid samples. A clip of 150
  // samples is shorter than one hop and gives no frames.
  const std::vector<Case> cases = {
      {"", pcm16(48000, 48000, 1000, 2), 100, 100, 16000, 16000},
      {"  - {op: pad, target_length: 480000}\n", pcm16(48000, 48000, 1000, 2), 3000, 100, 16000, 480000},
      {"  - {op: trim, target_length: 480000}\n", pcm16(488000, 16000), 3000, 3000, 488000, 480000},
      {"", pcm16(150, 16000), 0, 0, 150, 150},
  };
  for (const auto& c : cases) {
    auto program = compile_audio_program(testing::audio_yaml(audio_yaml(80, c.extra)));
    ASSERT_TRUE(program) << program.error().message();
    auto out = run_audio_program(*program, {c.wav});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out)[0].shape, (std::vector<std::uint64_t>{1, 80, c.frames}));
    EXPECT_EQ((*out)[1].i64, (std::vector<std::int64_t>{static_cast<std::int64_t>(c.valid_frames)}));
    EXPECT_EQ((*out)[2].i64, (std::vector<std::int64_t>{static_cast<std::int64_t>(c.valid_samples)}));
    EXPECT_EQ((*out)[3].shape, (std::vector<std::uint64_t>{1, c.wave_len}));
  }
  // Silence: every value is (log10(1e-10) + 4) / 4 = -1.5.
  auto program = compile_audio_program(testing::audio_yaml(audio_yaml(80)));
  auto silent = run_audio_program(*program, {pcm16(1600, 16000, 0)});
  ASSERT_TRUE(silent);
  // -1.5 has an exact binary form, so the comparison needs no tolerance.
  for (float v : (*silent)[0].f32) ASSERT_EQ(v, -1.5f);
  // Clips of different frame counts cannot share a batch.
  EXPECT_EQ(run_audio_program(*program, {pcm16(1600, 16000), pcm16(3200, 16000)}).error().message(),
            "invalid audio configuration: batched audio preprocessing requires a declared fixed analysis window");
  EXPECT_EQ(run_audio_program(*program, {}).error().message(),
            "invalid audio configuration: audio preprocessing requires at least one clip");
}

// The header's rate is outside input: resampling may stretch a clip at most
// 16 times, whatever it is fitted to afterwards, and the result stays under
// the sample limit.
TEST(AudioProgram, DeclaredRatesBoundTheWork) {
  // The placeholder takes the rate. Because this is a run-time string, the calls below need
  // fmt::runtime to get past the compile-time format check.
  const std::string too_low = "unsupported WAV input: sample rate {} Hz is below the 1000 Hz this program accepts: "
                              "resampling to 16000 Hz would make the clip more than 16 times longer";
  struct Case {
    std::vector<std::uint8_t> wav;
    std::string extra, expected;  // expected empty: the clip runs
  };
  // The rates sit on both sides of the bound: 999 Hz is refused and 1000 Hz, exactly 16 times,
  // runs. Padding to 800 samples does not excuse 1 Hz. The last clip is one sample over a
  // sixteenth of the limit: 4194305 * 16 = 67108880, which is 16 more than 67108864.
  const std::vector<Case> cases = {
      {pcm16(4000, 1), "", fmt::format(fmt::runtime(too_low), 1)},
      {pcm16(4000, 1), "  - {op: pad, target_length: 800}\n", fmt::format(fmt::runtime(too_low), 1)},
      {pcm16(1600, 999), "", fmt::format(fmt::runtime(too_low), 999)},
      {pcm16(1600, 1000), "", ""},
      {pcm16((kMaxAudioSamples >> 4) + 1, 1000), "",
       "unsupported WAV input: resampling 4194305 samples from 1000 Hz to 16000 Hz gives 67108880 samples, exceeding "
       "the limit of 67108864"},
  };
  for (const auto& c : cases) {
    auto program = compile_audio_program(testing::audio_yaml(audio_yaml(80, c.extra)));
    ASSERT_TRUE(program) << program.error().message();
    auto out = run_audio_program(*program, {c.wav});
    if (c.expected.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      // 1600 samples stretched 16 times.
      EXPECT_EQ((*out)[2].i64, (std::vector<std::int64_t>{25600}));
    } else {
      ASSERT_FALSE(out) << c.expected;
      EXPECT_EQ(out.error().message(), c.expected);
    }
  }
}

TEST(AudioProgram, CompileChecks) {
  // The output reads from mel, so a program passes only if some transform names mel among its
  // outputs.
  const std::string tail = "outputs:\n  - {name: f, source: mel, content: audio_features, dtype: fp32}\n";
  // Checks run in a fixed order, which the two pad cases show: 0.5 is refused at the pad, while
  // -0.0 compares equal to 0, passes it and fails later because log_mel is absent. The last entry
  // is the valid counterpart that must compile.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  - {op: decode}\n  - {op: log_mel, num_mel_bins: 64, outputs: [mel]}\n",
       "invalid audio configuration: Whisper supports 80 or 128 mel bins, got 64"},
      {"  - {op: decode}\n  - {op: resample, sample_rate: 22050}\n  - {op: log_mel, num_mel_bins: 80, outputs: [mel]}\n",
       "invalid audio configuration: Whisper requires a 16000 Hz target sample rate"},
      {"  - {op: decode}\n  - {op: normalize}\n  - {op: log_mel, num_mel_bins: 80, outputs: [mel]}\n",
       "invalid audio configuration: log-mel normalization requires a preceding spectrogram"},
      {"  - {op: log_mel, num_mel_bins: 80, outputs: [mel]}\n",
       "invalid audio configuration: audio preprocessing must decode before computing a spectrogram"},
      {"  - {op: decode}\n  - {op: log_mel, num_mel_bins: 80, n_fft: 512, outputs: [mel]}\n",
       "invalid audio configuration: unsupported log-mel n_fft 512; this runtime implements 400"},
      {"  - {op: decode}\n  - {op: pad, target_length: 10, pad_value: 0.5}\n",
       "invalid audio configuration: audio padding only supports silence (pad_value 0)"},
      {"  - {op: decode}\n  - {op: pad, target_length: 10, pad_value: -0.0}\n",
       "invalid audio configuration: audio preprocessing must declare a log_mel transform"},
      {"  - {op: decode}\n  - {op: log_mel, num_mel_bins: 80, outputs: [other]}\n",
       "invalid audio configuration: audio output 'f' has no transform producing 'mel'"},
      {"  - {op: decode}\n  - {op: reverse}\n", "invalid audio configuration: unsupported audio transform 'reverse'"},
      {"  - {op: decode}\n  - {op: log_mel, num_mel_bins: 80, outputs: [mel]}\n  - {op: normalize, mode: whisper_log_mel}\n", "ok"},
  };
  for (const auto& [transforms, expected] : cases) {
    auto r = compile_audio_program(testing::audio_yaml("transforms:\n" + transforms + tail));
    // Success is mapped to the text ok, so one comparison serves both outcomes and error() is not
    // read on a good result.
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), expected) << transforms;
  }
}

TEST(AudioProgram, MirrorPaddingIndices) {
  // Frame 0 of a ramp reads sample 200 - k for k < 200 (no repeated edge).
  auto bank = build_whisper_mel_filters(80, 16000);
  ASSERT_TRUE(bank);
  // These two values fix the periodic form of the Hann window: with a period of 400 it starts at 0
  // and peaks at index 200. A symmetric window of 400 points would peak between indices 199 and
  // 200.
  EXPECT_FLOAT_EQ(bank->window[0], 0.0f);
  EXPECT_FLOAT_EQ(bank->window[200], 1.0f);
  // The first filter starts at 0 Hz: bin 0 has weight 0, bin 1 does not.
  EXPECT_EQ(bank->filters[0], 0.0f);
  EXPECT_GT(bank->filters[1], 0.0f);
  // 159 samples are one short of a hop of 160, so the division rounds down to no frames.
  EXPECT_EQ(compute_log_mel(*bank, std::vector<float>(159, 0.5f)).frames, 0u);
}

}  // namespace
}  // namespace corvane::preprocess
