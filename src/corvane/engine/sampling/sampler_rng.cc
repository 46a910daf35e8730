/*
 * Produces random words for sampling from a ChaCha keystream, and seeds from a separate generator
 * per thread. A key comes either from a 64-bit seed, which makes the sequence repeatable, or from
 * operating-system entropy. refill turns the key and a running block counter into buffered words.
 */
#include "corvane/engine/sampling/sampler_rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/internal_error.h"

namespace corvane::sampling {
namespace {

// n must be 1 to 31, because a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output) {
  std::array<uint32_t, 16> x = input;
  // Each pass does two rounds, one over columns and one over diagonals, so 12 rounds take six
  // passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back keeps the mixing from being run in reverse; the sums wrap on purpose.
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

// Steps a 64-bit state eight times and writes each 32-bit output in little-endian order, so a seed
// gives the same key on any host.
std::array<uint8_t, 32> expand_seed(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  std::array<uint8_t, 32> key{};
  uint64_t state = seed;
  for (int w = 0; w < 8; ++w) {
    state = state * kMul + kInc;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const uint32_t rot = static_cast<uint32_t>(state >> 59);
    // The mask handles rot = 0, where a plain 32 - rot would shift by the full width.
    const uint32_t out = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    for (int b = 0; b < 4; ++b) key[w * 4 + b] = static_cast<uint8_t>(out >> (8 * b));
  }
  return key;
}

SamplerRng::SamplerRng(const std::array<uint8_t, 32>& key) {
  for (int i = 0; i < 8; ++i) key_[i] = load_le32(key.data() + 4 * i);
}

SamplerRng SamplerRng::from_entropy() {
  std::array<uint8_t, 32> key{};
  if (!os_entropy(key.data(), key.size())) {
    throw support::InternalError(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
  }
  return SamplerRng(key);
}

void SamplerRng::refill() {
  std::array<uint32_t, 16> in{};
  in[0] = 0x61707865;  // "expand 32-byte k"
  in[1] = 0x3320646e;
  in[2] = 0x79622d32;
  in[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
  in[14] = 0;  // stream 0
  in[15] = 0;
  std::array<uint32_t, 16> block{};
  for (int b = 0; b < kBufferWords / 16; ++b) {
    // The 64-bit counter is split over two words and advances per block. It carries on across
    // refills, so blocks do not repeat under one key.
    in[12] = static_cast<uint32_t>(counter_);
    in[13] = static_cast<uint32_t>(counter_ >> 32);
    chacha_block(in, 12, block);
    std::memcpy(buffer_.data() + 16 * b, block.data(), sizeof(block));
    ++counter_;
  }
  index_ = 0;
}

bool os_entropy(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done.
    const ssize_t got = getrandom(out + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

namespace {

struct ThreadRng {
  // 16384 words, which is 64 KiB of output between fresh keys.
  static constexpr uint64_t kReseedWords = 64 * 1024 / 4;
  std::optional<SamplerRng> rng;
  uint64_t words = 0;

  uint32_t next() {
    // Also true on a thread's first call, so entropy is read only when a number is needed.
    if (!rng || words >= kReseedWords) {
      rng.emplace(SamplerRng::from_entropy());
      words = 0;
    }
    ++words;
    return rng->next_u32();
  }
};

}  // namespace

uint32_t thread_rng_next_u32() {
  // Each thread has its own generator, so no lock is needed.
  thread_local ThreadRng generator;
  return generator.next();
}

SeedBytes random_seed_bytes() {
  SeedBytes out;
  // Spends one whole draw per byte and keeps its low eight bits.
  for (auto& b : out.bytes) b = static_cast<uint8_t>(thread_rng_next_u32());
  out.counter = 0;
  return out;
}

}  // namespace corvane::sampling
