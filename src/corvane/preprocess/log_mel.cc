// The Whisper log-mel front end: 25 ms periodic Hann frames every 10 ms,
// centred with mirror padding, a 400-point power spectrum, Slaney-normalised
// mel filters up to 8 kHz, log10 with a floor, then the dynamic range
// clamped to 8 decades below the peak and scaled.
#include <algorithm>
#include <cmath>

#include "corvane/preprocess/audio.h"
#include "corvane/preprocess/media_messages.h"

namespace corvane::preprocess {

namespace {

constexpr std::size_t kBins = kWhisperFft / 2 + 1;  // 201

double mel_to_hz(double mel) {
  if (mel < 14.999999999999998) return mel * 66.66666666666667;
  return 1000.0 * std::exp((mel - 14.999999999999998) * 0.06875177742094912);
}

}  // namespace

MediaResult<MelFilterBank> build_whisper_mel_filters(std::uint64_t n_mels, std::uint32_t sample_rate) {
  if (n_mels != 80 && n_mels != 128)
    return media_error(MediaErrorKind::InvalidConfiguration, fmt::format(msg::kWhisperBins, n_mels));
  if (sample_rate != kWhisperSampleRate)
    return media_error(MediaErrorKind::InvalidConfiguration, fmt::format(msg::kWhisperRate, kWhisperSampleRate));
  MelFilterBank bank;
  bank.n_mels = n_mels;
  bank.sample_rate = sample_rate;
  bank.window.resize(kWhisperFft);
  // Dividing by 400 instead of 399 makes the window periodic: it is 0 at n = 0 and peaks at 1 at n
  // = 200, with no closing zero.
  for (std::size_t n = 0; n < kWhisperFft; ++n)
    bank.window[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * 6.2831855f) / 400.0f);
  // Filter m rises from point m to m + 1 and falls to m + 2, so n_mels filters need two extra
  // points and neighbours overlap.
  std::vector<double> hz(n_mels + 2);
  for (std::size_t i = 0; i < hz.size(); ++i)
    hz[i] = mel_to_hz(static_cast<double>(i) * 45.245640471924965 / static_cast<double>(n_mels + 1));
  std::vector<double> fk(kBins);
  for (std::size_t k = 0; k < 200; ++k) fk[k] = static_cast<double>(k) * 16000.0 / 400.0;
  fk[200] = 8000.0;
  bank.filters.assign(n_mels * kBins, 0.0f);
  bank.band_bins.resize(n_mels);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const double lo = hz[m], ce = hz[m + 1], hi = hz[m + 2];
    // A triangle of base hi - lo and height 2 / (hi - lo) has area 1, so wide high-frequency
    // filters do not outweigh narrow ones.
    const double enorm = 2.0 / (hi - lo);
    // Starts as an empty range; a filter with no nonzero weight keeps first >= last and is stored
    // as {0, 0}, which compute_log_mel sums to zero.
    std::uint32_t first = kBins, last = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      const double w = std::max(0.0, std::min((fk[k] - lo) / (ce - lo), (hi - fk[k]) / (hi - ce))) * enorm;
      bank.filters[m * kBins + k] = static_cast<float>(w);
      if (bank.filters[m * kBins + k] != 0.0f) {
        first = std::min<std::uint32_t>(first, k);
        last = static_cast<std::uint32_t>(k + 1);
      }
    }
    bank.band_bins[m] = first < last ? std::pair{first, last} : std::pair{0u, 0u};
  }
  bank.fft = std::make_shared<const FftPlan>(kWhisperFft / 2);
  return bank;
}

LogMel compute_log_mel(const MelFilterBank& bank, std::span<const float> samples) {
  LogMel out;
  const std::size_t N = samples.size();
  const std::size_t F = N / kWhisperHop;
  out.n_mels = bank.n_mels;
  out.frames = F;
  out.values.assign(bank.n_mels * F, 0.0f);
  // Must precede the code below: max_element on an empty matrix would return end(), and 2 * N - 2
  // would wrap for N = 0.
  if (F == 0) return out;
  const auto P = static_cast<std::int64_t>(2 * N - 2);
  const auto Ns = static_cast<std::int64_t>(N);
  // The 400 real samples of a frame go in as 200 complex values (even
  // samples real, odd imaginary); one 200-point transform and a split give
  // the 201 bins of the real 400-point transform.
  std::complex<float> z[kWhisperFft / 2], scratch[kWhisperFft / 2];
  float power[kBins];
  static const auto twiddle = [] {
    std::vector<std::complex<double>> w(kWhisperFft / 2 + 1);
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / 400.0);
    return w;
  }();
  float frame[kWhisperFft];
  const float floor = 1e-10f;
  for (std::size_t f = 0; f < F; ++f) {
    const std::int64_t s = static_cast<std::int64_t>(kWhisperHop * f) - 200;
    for (std::size_t k = 0; k < kWhisperFft; ++k) {
      const std::int64_t t = s + static_cast<std::int64_t>(k);
      std::int64_t idx;
      if (t >= 0 && t < Ns) {
        idx = t;
      } else {
        // Mirrors without repeating the edge sample. With N = 1000 and P = 1998, t = -1 gives r =
        // 1997 and index 1, while t = 1000 gives index 998.
        std::int64_t r = t % P;
        if (r < 0) r += P;
        idx = r < Ns ? r : P - r;
      }
      frame[k] = samples[static_cast<std::size_t>(idx)] * bank.window[k];
    }
    for (std::size_t k = 0; k < kWhisperFft / 2; ++k) z[k] = {frame[2 * k], frame[2 * k + 1]};
    bank.fft->forward(z, scratch);
    for (std::size_t k = 0; k <= kWhisperFft / 2; ++k) {
      // The modulo lets k = 0 and k = 200 both read z[0]; twiddle[200] is -1, so the last bin
      // becomes even - odd.
      const std::complex<double> zk = z[k % 200];
      const std::complex<double> zc = std::conj(std::complex<double>(z[(200 - k) % 200]));
      const std::complex<double> even = (zk + zc) * 0.5;
      const std::complex<double> odd = (zk - zc) * std::complex<double>(0.0, -0.5);
      const std::complex<double> x = even + twiddle[k] * odd;
      power[k] = static_cast<float>(x.real() * x.real() + x.imag() * x.imag());
    }
    for (std::size_t m = 0; m < bank.n_mels; ++m) {
      const float* w = &bank.filters[m * kBins];
      float e = 0.0f;
      for (std::uint32_t k = bank.band_bins[m].first; k < bank.band_bins[m].second; ++k) e += w[k] * power[k];
      // Rows are mel bins and columns are frames. The floor keeps log10 away from zero, so silence
      // gives -10.
      out.values[m * F + f] = std::log10(std::max(e, floor));
    }
  }
  const float mx = *std::max_element(out.values.begin(), out.values.end());
  // The peak covers the whole clip, so this pass has to wait for every frame. A peak of 0 maps to
  // 1 and anything at or below -8 maps to -1.
  for (float& v : out.values) v = (std::max(v, mx - 8.0f) + 4.0f) * 0.25f;
  return out;
}

}  // namespace corvane::preprocess
