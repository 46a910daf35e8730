// Signal operators of the default domain: DFT, STFT and the Hann, Hamming
// and Blackman windows. Transforms run in single precision: an in-place
// radix-2 transform for power-of-two lengths, direct sums otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

enum class WindowKind : uint8_t { Hann = 0, Hamming = 1, Blackman = 2 };

std::unique_ptr<ep::KernelFactory> hann_window_kernel_factory();
std::unique_ptr<ep::KernelFactory> hamming_window_kernel_factory();
std::unique_ptr<ep::KernelFactory> blackman_window_kernel_factory();

// DFT with its parsed attributes (`axis` meaningful with `has_axis`;
// `default_axis` applies otherwise).
std::unique_ptr<ep::Kernel> build_dft_kernel(bool has_axis, int64_t axis, int64_t default_axis, bool inverse,
                                             bool onesided);
std::unique_ptr<ep::Kernel> build_stft_kernel(bool onesided);

// The transform of one length and direction, with its cosines and sines
// computed once: per radix-2 stage for power-of-two lengths, per (bin,
// sample) pair for direct sums up to a table of kMaxDirectTable entries
// (longer direct transforms compute each angle as they go). A table entry
// holds the bits the transform would compute afresh, so results do not
// depend on whether a table is used.
class DftPlan {
 public:
  static constexpr uint64_t kMaxDirectTable = uint64_t{1} << 22;
  // Bins per block of the direct sums' table.
  static constexpr uint64_t kBinBlock = 8;
  DftPlan(uint64_t n, bool inverse);
  void execute(std::span<const float> re, std::span<const float> im, std::span<float> out_re,
               std::span<float> out_im) const;
  // Bins [0, bins) of the transforms of `count` signals: signal i's samples
  // at re + i n and im + i n, its bins at out_re + i bins and out_im + i
  // bins. The same bits as `execute` signal by signal; direct sums read
  // each table line once for several signals.
  void execute_many(const float* re, const float* im, uint64_t count, uint64_t bins, float* out_re,
                    float* out_im) const;

 private:
  uint64_t n_;
  bool inverse_;
  std::vector<float> cos_, sin_;
  std::vector<uint64_t> rev_;
};

// The N-point transform of (re, im) into (out_re, out_im), every span of
// length N: X[k] = sum x[n] e^(-+2 pi i k n / N), the inverse scaled by 1/N.
void dft_execute(uint64_t n, bool inverse, std::span<const float> re, std::span<const float> im,
                 std::span<float> out_re, std::span<float> out_im);

// N window values; D is N when periodic, N - 1 otherwise.
std::vector<float> window_values(WindowKind kind, uint64_t n, bool periodic);
std::vector<double> window_values_f64(WindowKind kind, uint64_t n, bool periodic);

}  // namespace ostrel::cpu
