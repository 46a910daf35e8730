// The audio program: compile the section's transforms into one fixed
// Whisper front end, and run it over WAV clips.
#include <cmath>
#include <cstring>

#include "corvane/preprocess/audio.h"
#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

// Fixed messages are passed as the argument of a "{}" format, so they are copied as they stand and
// not parsed for placeholders.
template <typename... Args>
tl::unexpected<MediaError> invalid(fmt::format_string<Args...> f, Args&&... args) {
  return media_error(MediaErrorKind::InvalidConfiguration, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
tl::unexpected<MediaError> wav_error(fmt::format_string<Args...> f, Args&&... args) {
  return media_error(MediaErrorKind::DecodeWav, fmt::format(f, std::forward<Args>(args)...));
}

// Reads byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
// caller must have checked that the bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct WavFormat {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
};

// `data` is a view into the caller's bytes, which must outlive it.
struct WavFile {
  WavFormat format;
  std::span<const std::uint8_t> data;
};

// RIFF/WAVE: the chunks are walked within the bytes that exist; a size that
// points past them is refused, never followed.
MediaResult<WavFile> read_wav(std::span<const std::uint8_t> bytes) {
  // The length test comes first because it guards both comparisons and keeps `bytes.size() - 8`
  // below from wrapping.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return wav_error("{}", msg::kWavNotRiff);
  const std::uint64_t riff = le32(bytes.data() + 4);
  // The RIFF size counts what follows the first 8 bytes, so a 100-byte file may declare at most
  // 92. If it declares less, the bytes after `end` are ignored.
  if (riff > bytes.size() - 8) return wav_error(msg::kWavRiffSize, riff, bytes.size() - 8);
  const std::uint64_t end = 8 + riff;
  std::uint64_t pos = 12;
  std::optional<WavFormat> format;
  // A chunk needs its full 8-byte header. Fewer bytes left over end the walk, and with no data
  // chunk found the file is refused.
  while (pos + 8 <= end) {
    const std::string id(reinterpret_cast<const char*>(bytes.data() + pos), 4);
    const std::uint64_t size = le32(bytes.data() + pos + 4);
    pos += 8;
    // `pos` is at most `end` here, so the subtraction cannot wrap, and comparing against the
    // remainder avoids adding an unchecked size to `pos`.
    if (size > end - pos) return wav_error(msg::kWavChunkSize, id, size, end - pos);
    const std::uint8_t* body = bytes.data() + pos;
    if (id == "fmt ") {
      if (size < 16) return wav_error(msg::kWavFmtSize, size);
      std::uint16_t tag = le16(body);
      // The sub-format field starts at byte 24 and its first two bytes hold the actual tag, hence
      // the minimum size of 26.
      if (tag == 0xfffe && size >= 26) tag = le16(body + 24);  // extensible: the sub-format's tag
      if (tag != 1 && tag != 3) return wav_error(msg::kWavFmtTag, tag);
      WavFormat f;
      f.is_float = tag == 3;
      f.channels = le16(body + 2);
      f.sample_rate = le32(body + 4);
      const std::uint16_t align = le16(body + 12);
      f.bits = le16(body + 14);
      // Bits are rounded up to whole bytes: 2 channels of 16 bits need an alignment of 4, and 2
      // channels of 12 bits also need 4.
      if (std::uint64_t{f.channels} * ((f.bits + 7) / 8) != align)
        return wav_error(msg::kWavBlockAlign, align, f.channels, f.bits);
      format = f;
    } else if (id == "data") {
      // Samples mean nothing without a format, so "fmt " must come before "data". The first data
      // chunk ends the walk, and if several formats precede it the last one counts.
      if (!format) return wav_error("{}", msg::kWavNoFmt);
      return WavFile{*format, bytes.subspan(pos, size)};
    }
    // Chunks are padded to an even length: a size of 5 advances by 6. The pad byte may carry `pos`
    // one past `end`, which the loop condition handles.
    pos += size + (size & 1);
  }
  return wav_error("{}", msg::kWavNoData);
}

}  // namespace

// Mixes the channels of each frame down to their mean, scaled to the range -1 up to just under 1.
MediaResult<WavSamples> decode_wav_pcm16(std::span<const std::uint8_t> bytes) {
  auto wav = read_wav(bytes);
  if (!wav) return tl::unexpected(wav.error());
  const WavFormat& f = wav->format;
  if (f.is_float || f.bits != 16)
    return media_error(MediaErrorKind::UnsupportedWav, fmt::format(msg::kWavFormat, f.is_float ? "Float" : "Int", f.bits));
  if (f.channels == 0) return media_error(MediaErrorKind::UnsupportedWav, std::string(msg::kWavNoChannels));
  // Integer division drops an incomplete tail: 11 bytes of stereo give 5 samples and 2 frames. The
  // channel check above keeps the next division from dividing by zero.
  const std::size_t samples = wav->data.size() / 2;
  const std::size_t frames = samples / f.channels;
  WavSamples out;
  out.sample_rate = f.sample_rate;
  out.mono.resize(frames);
  const float channels = static_cast<float>(f.channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // Negative zero is the exact identity of float addition, so the start value alters no sum.
    float sum = -0.0f;
    for (std::size_t c = 0; c < f.channels; ++c)
      sum += static_cast<float>(static_cast<std::int16_t>(le16(wav->data.data() + 2 * (i * f.channels + c))));
    // A stereo frame of 16384 and 0 averages to 8192 and becomes 0.25.
    out.mono[i] = sum / channels * (1.0f / 32768.0f);
  }
  return out;
}

// Windowed-sinc resampling: output i sits at input position i * a / b and is a weighted mean of up
// to 32 input samples around it.
MediaResult<std::vector<float>> resample_audio(std::span<const float> x, std::uint32_t a, std::uint32_t b,
                                               std::optional<std::uint64_t> keep) {
  if (a == 0 || b == 0) return media_error(MediaErrorKind::ZeroSampleRate, {});
  // The input may be cut only when the rates are equal. Otherwise the samples past the cut still
  // feed the filter for the last kept outputs, so `keep` limits the output count M instead.
  if (keep && x.size() > *keep && a == b) x = x.first(static_cast<std::size_t>(*keep));
  if (x.empty() || a == b) return std::vector<float>(x.begin(), x.end());
  const double N = static_cast<double>(x.size());
  auto M = static_cast<std::size_t>(std::round(N * b / a));
  if (keep) M = static_cast<std::size_t>(std::min<std::uint64_t>(M, *keep));
  // When the rate goes down, the cutoff drops with it to hold back aliasing: 48000 to 16000 gives
  // 1/3. When it goes up, the factor stays 1.
  const double f = std::min(static_cast<double>(b) / a, 1.0);
  const double eps = std::ldexp(1.0, -52);
  std::vector<float> out(M);
  const auto n = static_cast<std::int64_t>(x.size());
  for (std::size_t i = 0; i < M; ++i) {
    const double g = static_cast<double>(a) / b * static_cast<double>(i);
    const auto base = static_cast<std::int64_t>(std::floor(g));
    double wsum = 0.0, acc = 0.0;
    // The taps run from base - 15 to base + 16, clipped to the samples that exist. Near the ends
    // fewer take part, which is why the sum is divided by `wsum`: a constant signal keeps its
    // level there.
    for (std::int64_t j = std::max<std::int64_t>(base - 15, 0); j <= std::min(base + 16, n - 1); ++j) {
      const double d = g - static_cast<double>(j);
      // At distance zero the formula is 0 / 0, so its limit of 1 is used; the window on the next
      // line needs the same.
      const double s = std::fabs(f * d) < eps ? 1.0 : std::sin(M_PI * f * d) / (M_PI * f * d);
      const double w = std::fabs(d / 16.0) < eps ? 1.0 : std::sin(M_PI * d / 16.0) / (M_PI * d / 16.0);
      const double weight = f * s * w;
      wsum += weight;
      acc += weight * static_cast<double>(x[static_cast<std::size_t>(j)]);
    }
    // Weights that all but cancel would blow up the quotient, so such a sample becomes silence.
    out[i] = std::fabs(wsum) <= eps ? 0.0f : static_cast<float>(acc / wsum);
  }
  return out;
}

// One pass over the transforms in their declared order. Decode must precede log_mel, and log_mel
// must precede normalize; pad, trim and resample may stand anywhere, since they only set values
// that run_audio_program applies in its own fixed order.
MediaResult<AudioProgram> compile_audio_program(const AudioProgramSpec& spec) {
  AudioProgram program;
  bool decoded = false, log_mel = false;
  std::optional<std::uint64_t> bins;
  std::optional<std::uint32_t> rate;
  std::vector<std::string> produced;
  for (const auto& t : spec.transforms) {
    if (t.op == "pad" || t.op == "trim") {
      if (!t.target_length) return invalid(msg::kAudioNeedsTarget, t.op);
      // run_audio_program resizes each clip to this length, so the limit has to hold before any
      // buffer is made.
      if (*t.target_length > kMaxAudioSamples)
        return invalid(msg::kAudioTargetLimit, t.op, *t.target_length, kMaxAudioSamples);
      // Padding is done with zeros only, so another pad value is refused, not ignored.
      if (t.pad_value && *t.pad_value != 0.0) return invalid("{}", msg::kAudioSilence);
      // Pad and trim share this one field: clips are both cut and filled to it, and the last
      // transform to set it wins.
      program.target_length = t.target_length;
    } else if (t.op == "decode") {
      decoded = true;
    } else if (t.op == "log_mel") {
      if (!decoded) return invalid("{}", msg::kAudioDecodeFirst);
      // The front end is fixed. These parameters may be left out, but a value that is given must
      // match what the code computes.
      if (t.n_fft && *t.n_fft != kWhisperFft) return invalid(msg::kAudioNfft, *t.n_fft, kWhisperFft);
      if (t.hop_length && *t.hop_length != kWhisperHop) return invalid(msg::kAudioHop, *t.hop_length, kWhisperHop);
      if (t.window && *t.window != "hann") return invalid(msg::kAudioWindow, *t.window);
      if (t.mel_scale && *t.mel_scale != "slaney") return invalid(msg::kAudioMelScale, *t.mel_scale);
      if (!t.num_mel_bins) return invalid("{}", msg::kAudioMelBins);
      // Shares `rate` with resample, so whichever comes later decides; with neither, the Whisper
      // rate applies.
      if (t.sample_rate) rate = t.sample_rate;
      log_mel = true;
      bins = t.num_mel_bins;
    } else if (t.op == "resample") {
      if (!t.sample_rate) return invalid("{}", msg::kAudioResampleRate);
      rate = t.sample_rate;
    } else if (t.op == "normalize") {
      const std::string mode = t.mode.value_or("whisper_log_mel");
      if (mode != "whisper_log_mel") return invalid(msg::kAudioNormalizeMode, mode);
      if (!log_mel) return invalid("{}", msg::kAudioNormalizeOrder);
    } else if (t.op == "spectrogram" || t.op == "emit_valid_frames" || t.op == "emit_valid_samples") {
    } else {
      return invalid(msg::kAudioUnsupported, t.op);
    }
    // Names count as produced for every accepted transform, including those that do nothing else
    // here, such as spectrogram.
    if (t.outputs) produced.insert(produced.end(), t.outputs->begin(), t.outputs->end());
  }
  if (!decoded) return invalid("{}", msg::kAudioNoDecode);
  if (!log_mel) return invalid("{}", msg::kAudioNoLogMel);
  for (const auto& o : spec.outputs) {
    // Only the source name is checked here. An unknown `content` passes and is refused by
    // run_audio_program.
    if (std::find(produced.begin(), produced.end(), o.source) == produced.end())
      return invalid(msg::kAudioNoProducer, o.name, o.source);
    program.outputs.emplace_back(o.name, o.content);
  }
  // `bins` is set whenever `log_mel` is, so the check above makes this dereference valid.
  if (*bins > static_cast<std::uint64_t>(INT64_MAX)) return invalid("{}", msg::kAudioIntRange);
  auto bank = build_whisper_mel_filters(*bins, rate.value_or(kWhisperSampleRate));
  if (!bank) return tl::unexpected(bank.error());
  program.mel = std::move(*bank);
  program.hop_length = kWhisperHop;
  program.sample_rate = rate.value_or(kWhisperSampleRate);
  return program;
}

// Brings each clip to the program's rate and length, then stacks them all into one batch. The
// first clip that fails ends the run with its error and no partial output.
MediaResult<std::vector<AudioOutputTensor>> run_audio_program(const AudioProgram& program,
                                                              const std::vector<std::span<const std::uint8_t>>& clips) {
  if (clips.empty()) return invalid("{}", msg::kAudioNoClips);
  std::vector<std::vector<float>> fitted;
  std::vector<std::uint64_t> valid;
  for (const auto& clip : clips) {
    auto wav = decode_wav_pcm16(clip);
    if (!wav) return tl::unexpected(wav.error());
    // The header's rate is outside input: a tiny rate would make resampling
    // allocate without bound, so the work stays a fixed multiple of the clip.
    if (wav->sample_rate != 0 &&
        std::uint64_t{wav->sample_rate} * kMaxAudioUpsampling < std::uint64_t{program.sample_rate}) {
      // Division rounded up, to name the lowest accepted rate: (16000 + 15) / 16 = 1000. A rate of
      // 999 gives 15984, below 16000, and is refused.
      const std::uint32_t lowest = (program.sample_rate + kMaxAudioUpsampling - 1) / kMaxAudioUpsampling;
      return media_error(MediaErrorKind::UnsupportedWav, fmt::format(msg::kWavRateTooLow, wav->sample_rate, lowest,
                                                                     program.sample_rate, kMaxAudioUpsampling));
    }
    // A rate of zero skips both checks and is refused by resample_audio.
    if (wav->sample_rate != 0) {
      // The length is estimated in double before anything is allocated, and for the whole clip,
      // even if the target length would cut it.
      const double resampled = std::round(static_cast<double>(wav->mono.size()) * program.sample_rate / wav->sample_rate);
      if (resampled > static_cast<double>(kMaxAudioSamples))
        return media_error(MediaErrorKind::UnsupportedWav,
                           fmt::format(msg::kWavResampleLimit, wav->mono.size(), wav->sample_rate, program.sample_rate,
                                       resampled, kMaxAudioSamples));
    }
    // Samples past the program's target length are cut right after, so only
    // the kept ones are computed: a clip declared at a tiny rate costs what
    // the program keeps, not what its header claims.
    const std::uint64_t full =
        wav->sample_rate == 0 || wav->sample_rate == program.sample_rate
            ? wav->mono.size()
            : static_cast<std::uint64_t>(
                  std::round(static_cast<double>(wav->mono.size()) * program.sample_rate / wav->sample_rate));
    auto samples = resample_audio(wav->mono, wav->sample_rate, program.sample_rate, program.target_length);
    if (!samples) return tl::unexpected(samples.error());
    valid.push_back(full);
    // The samples are already cut to the target, so this only fills a short clip with silence.
    if (program.target_length) samples->resize(*program.target_length, 0.0f);
    fitted.push_back(std::move(*samples));
  }
  // Whole hops only: 480000 samples give 3000 frames. Features of all clips go into one tensor, so
  // their frame counts must agree, which is not a given when no target length is set.
  const std::uint64_t frames = fitted[0].size() / kWhisperHop;
  for (const auto& f : fitted)
    if (f.size() / kWhisperHop != frames) return invalid("{}", msg::kAudioWindowMismatch);
  const std::uint64_t n = fitted.size();
  const std::uint64_t n_mels = program.mel.n_mels;
  std::vector<float> features;
  features.reserve(n * n_mels * frames);
  for (const auto& f : fitted) {
    LogMel mel = compute_log_mel(program.mel, f);
    // Appending clip after clip gives the row-major order of the shape {n, n_mels, frames}.
    features.insert(features.end(), mel.values.begin(), mel.values.end());
  }
  std::vector<std::int64_t> valid_frames, valid_samples;
  for (std::uint64_t v : valid) {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return invalid("{}", msg::kAudioIntRange);
    valid_samples.push_back(static_cast<std::int64_t>(v));
    // A partly filled frame counts as valid: 1700 samples give (1700 + 159) / 160 = 11. The
    // minimum keeps the count within the frames the tensor has.
    valid_frames.push_back(static_cast<std::int64_t>(std::min(frames, (v + kWhisperHop - 1) / kWhisperHop)));
  }
  std::uint64_t total = 0;
  for (const auto& f : fitted) total += f.size();
  std::vector<AudioOutputTensor> out;
  for (const auto& [name, content] : program.outputs) {
    AudioOutputTensor t;
    t.name = name;
    if (content == "audio_features") {
      t.shape = {n, n_mels, frames};
      // Copied, not moved, because several outputs may ask for the same content.
      t.f32 = features;
    } else if (content == "waveform") {
      t.shape = {n, total / n};
      t.f32.reserve(total);
      for (const auto& f : fitted) t.f32.insert(t.f32.end(), f.begin(), f.end());
    } else if (content == "valid_frames") {
      t.element_type = AudioOutputTensor::ElementType::Int64;
      t.shape = {n};
      t.i64 = valid_frames;
    } else if (content == "valid_samples") {
      t.element_type = AudioOutputTensor::ElementType::Int64;
      t.shape = {n};
      t.i64 = valid_samples;
    } else {
      return invalid(msg::kAudioContent, content);
    }
    out.push_back(std::move(t));
  }
  return out;
}

MediaResult<std::vector<AudioOutputTensor>> run_audio_preprocessing(const AudioProgramSpec& section,
                                                                    std::span<const std::uint8_t> encoded) {
  // Compiles anew on each call, filter bank included; for many clips, one compiled program can be
  // passed to run_audio_program repeatedly.
  auto program = compile_audio_program(section);
  if (!program) return tl::unexpected(program.error());
  return run_audio_program(*program, {encoded});
}

}  // namespace corvane::preprocess
