// AVX2 bodies of the transforms: the direct transform's sums over a
// sample-major table of cosines and sines, several signals and bins at a
// time, and the radix-2 transform's butterflies.
#pragma once

#include <cstdint>

namespace ostrel::cpu::signal_detail {

// For signals i < count (samples at re + i n, im + i n) and bins k < bins,
// with c and s the entries of bin k and sample j at (k / 8 n + j) 8 + k % 8
// of the tables: sums of re[j] c - s im[j] and re[j] s + c im[j] from +0
// over j in order, each product and sum rounded on its own, scaled by
// `scale` when `scaled`, into out_re + i bins + k and out_im + i bins + k.
// Bins run as vector lanes; the tables hold whole blocks of eight bins
// (bins <= n). False where this CPU lacks the instructions (the caller then
// runs its own loop).
bool direct_sums_avx2(const float* cos, const float* sin, uint64_t n, const float* re, const float* im, uint64_t count,
                      uint64_t bins, bool scaled, float scale, float* out_re, float* out_im);

// One radix-2 stage over n values (re, im) in place: for every group of
// g = 2 h values and w < h, with c = cos[w], s = sin[w], u = b + w and
// v = u + h: t = (c re[v] - s im[v], s re[v] + c im[v]), then v takes u - t
// and u takes u + t, each product and sum rounded on its own. h is a
// multiple of eight. False where this CPU lacks the instructions.
bool radix2_stage_avx2(float* re, float* im, uint64_t n, uint64_t h, const float* cos, const float* sin);

}  // namespace ostrel::cpu::signal_detail
