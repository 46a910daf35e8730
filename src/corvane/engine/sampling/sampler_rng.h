// SamplerRng: the ChaCha12 keystream (32-byte key, 64-bit block counter from
// 0, stream 0) read as little-endian 32-bit words, four blocks at a time.
// The same seed gives the same words on every machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::sampling {

// One ChaCha block: `rounds` rounds (two per double round) over the sixteen
// input words, plus the feed-forward of the input.
void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output);

// The 32-byte key that a 64-bit seed expands to (eight PCG32 outputs).
std::array<uint8_t, 32> expand_seed(uint64_t seed);

class SamplerRng {
 public:
  explicit SamplerRng(const std::array<uint8_t, 32>& key);

  static SamplerRng from_seed(uint64_t seed) { return SamplerRng(expand_seed(seed)); }
  // 32 bytes of operating-system entropy; throws support::InternalError when
  // the entropy source fails (there is no retry).
  static SamplerRng from_entropy();
  // The request rule: the seed when there is one, else entropy.
  static SamplerRng from_optional_seed(std::optional<uint64_t> seed) {
    return seed ? from_seed(*seed) : from_entropy();
  }

  uint32_t next_u32() {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  // The top 24 bits of the next word as a value in [0, 1).
  float next_uniform() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }

 private:
  static constexpr int kBufferWords = 64;
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;  // next block number
  std::array<uint32_t, kBufferWords> buffer_{};
  int index_ = kBufferWords;
};

// Fills `out` with operating-system entropy; false when the source fails.
bool os_entropy(uint8_t* out, size_t len);

// The process's per-thread ChaCha12 generator, reseeded from entropy after
// every 64 KiB of output.
uint32_t thread_rng_next_u32();

struct SeedBytes {
  std::array<uint8_t, 32> bytes{};
  uint64_t counter = 0;
};

// 32 bytes from the per-thread generator, the low byte of one output each.
SeedBytes random_seed_bytes();

}  // namespace corvane::sampling
