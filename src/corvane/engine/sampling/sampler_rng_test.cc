/*
 * Pins the random stream to fixed answers at three levels: the raw block function, the words a key
 * or seed produces, and the floats made from those words. chacha_input builds a block state and
 * keystream_bytes serialises a result, so blocks can be compared with byte vectors. The SamplerRng
 * tests then read the same keystream through the buffered interface, including across a refill.
 * Entropy-backed generators have no fixed answer, so they are only checked for differing from each
 * other.
 */
#include "corvane/engine/sampling/sampler_rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::sampling {
namespace {

// Words 0 to 3 are the ChaCha constants, 4 to 11 the key and 12 to 15 the caller's. Leaving the
// last four open lets one helper serve both a 32-bit counter with a 96-bit nonce and a 64-bit
// counter with a 64-bit stream number.
std::array<uint32_t, 16> chacha_input(const std::array<uint32_t, 8>& key, uint32_t w12, uint32_t w13, uint32_t w14,
                                      uint32_t w15) {
  std::array<uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = w12;
  in[13] = w13;
  in[14] = w14;
  in[15] = w15;
  return in;
}

// Serialises words low byte first, so 0x6a9af49b becomes 9b f4 9a 6a. `n` may be at most 64, the
// bytes in one block.
std::vector<uint8_t> keystream_bytes(const std::array<uint32_t, 16>& block, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(block[i / 4] >> (8 * (i % 4))));
  return out;
}

TEST(ChaCha, KnownAnswerBlocks) {
  // 20 rounds: the block-function vector of the IETF ChaCha20 document
  // (key 00..1f, counter 1, nonce 00000009 0000004a 00000000).
  std::array<uint32_t, 8> key{};
  // Packs four consecutive key bytes little-endian: i = 1 covers bytes 04 05 06 07 and gives
  // 0x07060504.
  for (uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  std::array<uint32_t, 16> out{};
  // The nonce is read little-endian too, so its bytes 00 00 00 09 arrive as 0x09000000.
  chacha_block(chacha_input(key, 1, 0x09000000, 0x4a000000, 0), 20, out);
  const std::array<uint32_t, 16> expected20{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                            0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                            0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected20);

  // All-zero 256-bit key and IV, 8 and 12 rounds: first 32 keystream bytes.
  const auto zero = chacha_input({}, 0, 0, 0, 0);
  chacha_block(zero, 12, out);
  EXPECT_EQ(keystream_bytes(out, 32),
            (std::vector<uint8_t>{0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce,
                                  0x12, 0x5f, 0x26, 0x83, 0xd5, 0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0,
                                  0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f}));
  chacha_block(zero, 8, out);
  EXPECT_EQ(keystream_bytes(out, 32),
            (std::vector<uint8_t>{0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8,
                                  0xe8, 0x1f, 0x09, 0xa5, 0xa1, 0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a,
                                  0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e}));
}

// Ties the class to the block function: these words are the first eight bytes of the 12-round
// vector above, 9b f4 9a 6a and 07 55 f9 53, read little-endian.
TEST(SamplerRng, ZeroKeyStreamIsTheChaCha12Keystream) {
  SamplerRng rng(std::array<uint8_t, 32>{});
  EXPECT_EQ(rng.next_u32(), 0x6a9af49bu);
  EXPECT_EQ(rng.next_u32(), 0x53f95507u);
}

TEST(SamplerRng, SeedExpansionAndStreamAcrossBufferRefills) {
  struct Case {
    uint64_t seed;
    std::array<uint8_t, 4> key_head;
    std::array<uint32_t, 4> first;
    std::array<uint32_t, 3> words_63_to_65;  // the last word of one refill and the first two of the next
  };
  const Case cases[] = {
      {0, {0xec, 0xf2, 0x73, 0xf9}, {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94}, {0xfa202be2, 0x4c0bcc72, 0xeadd98ee}},
      {42, {0xa4, 0x8f, 0xa1, 0x7b}, {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13}, {0xe373bd00, 0xee66b7a9, 0xec0619b0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto key = expand_seed(c.seed);
    EXPECT_TRUE(std::equal(c.key_head.begin(), c.key_head.end(), key.begin()));
    SamplerRng rng = SamplerRng::from_seed(c.seed);
    std::vector<uint32_t> words;
    // Indices 0 to 65 are needed: the buffer holds 64 words, so index 64 triggers the second
    // refill. A block counter that failed to advance would repeat word 0 there.
    for (int i = 0; i < 66; ++i) words.push_back(rng.next_u32());
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), words.begin()));
    EXPECT_TRUE(std::equal(c.words_63_to_65.begin(), c.words_63_to_65.end(), words.begin() + 63));
  }
}

TEST(SamplerRng, UniformIsTopTwentyFourBits) {
  SamplerRng rng = SamplerRng::from_seed(42);
  // 0x222724a2 >> 8 = 0x222724
  EXPECT_EQ(rng.next_uniform(), static_cast<float>(0x222724) * 0x1p-24f);
  SamplerRng a = SamplerRng::from_seed(7), b = SamplerRng::from_seed(7), c = SamplerRng::from_seed(8);
  bool differs = false;
  // 200 draws span four fills of the 64-word buffer.
  for (int i = 0; i < 200; ++i) {
    const float ua = a.next_uniform();
    EXPECT_EQ(ua, b.next_uniform());
    EXPECT_GE(ua, 0.0f);
    EXPECT_LT(ua, 1.0f);
    // The compound assignment does not short-circuit, so `c` advances on each pass and stays in
    // step with `a` and `b`.
    differs |= ua != c.next_uniform();
  }
  EXPECT_TRUE(differs);
}

TEST(SamplerRng, EntropySeedsDifferAndSeedBytesCounterIsZero) {
  SamplerRng a = SamplerRng::from_entropy(), b = SamplerRng::from_entropy();
  // Comparing two words from each generator makes an accidental match about one in 2^64.
  EXPECT_NE(std::make_pair(a.next_u32(), a.next_u32()), std::make_pair(b.next_u32(), b.next_u32()));
  const SeedBytes s1 = random_seed_bytes(), s2 = random_seed_bytes();
  EXPECT_EQ(s1.counter, 0u);
  EXPECT_NE(s1.bytes, s2.bytes);
}

}  // namespace
}  // namespace corvane::sampling
