// The row body of Trilu: each row of every matrix keeps one run of columns
// and is zero elsewhere, written straight into the output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ostrel::cpu {

struct TriluRows {
  uint64_t batch = 0;  // matrices
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t width = 0;  // element bytes
  int64_t k = 0;
  bool upper = true;
};

// Bytes [from, to) of row r keep the input: columns c with c - r >= k
// (upper) or c - r <= k, taken in 128 bits so extents near 2^63 cannot wrap
// the diagonal.
struct KeptBytes {
  uint64_t from;
  uint64_t to;
};
inline KeptBytes trilu_kept_bytes(const TriluRows& s, uint64_t r) {
  const __int128 edge = static_cast<__int128>(r) + s.k + (s.upper ? 0 : 1);
  const uint64_t c = static_cast<uint64_t>(std::clamp<__int128>(edge, 0, s.cols)) * s.width;
  return s.upper ? KeptBytes{c, s.cols * s.width} : KeptBytes{0, c};
}

// Outputs at least this large are written past the caches: they cannot stay
// there for the next reader, and a streamed store skips reading each line in
// before it is overwritten.
constexpr uint64_t kTriluStreamBytes = uint64_t{32} << 20;

// Writes the whole result; `stream` asks for stores past the caches where
// the CPU has them. dst and src must not overlap.
void trilu_rows(const std::byte* src, std::byte* dst, const TriluRows& s, bool stream);

// The AVX-512 body (BW); the same bytes as the baseline one.
void trilu_rows_avx512(const std::byte* src, std::byte* dst, const TriluRows& s, bool stream);
// The baseline body: a copy and zero fills per row.
void trilu_rows_baseline(const std::byte* src, std::byte* dst, const TriluRows& s);

}  // namespace ostrel::cpu
