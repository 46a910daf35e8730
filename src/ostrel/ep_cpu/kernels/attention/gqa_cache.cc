/*
 * Moves key and value rows between cache storage and the f32 blocks that attention reads, one
 * block per batch entry and key/value head. A call either assembles a fresh present cache from
 * past rows, new rows and zero fill, or appends the new rows to a cache shared between past and
 * present. Half-precision caches are stored narrow and widened to f32 for use. Block i belongs to
 * batch entry i / kv_heads, whose past length gives the row where new data starts, so the lengths
 * must be settled before these calls.
 */
#include "ostrel/ep_cpu/kernels/attention/gqa_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/attention/attention_pools.h"
#include "support/internal_error.h"

namespace ostrel::cpu::attn {
namespace {

// Parallel block writes pay off from 512 KiB per thread.
bool blocks_worth_parallel(uint64_t items, uint64_t block_floats) {
  const uint64_t threads = attention_threads();
  if (items <= 1 || threads <= 1) return false;
  // Blocks the busiest thread gets, rounded up. With 16 items on 8 threads that is 2, so a block
  // needs 65,536 floats (2 * 65,536 * 4 = 524,288 bytes) before the pool is used.
  const uint64_t per = (items + std::min(items, threads) - 1) / std::min(items, threads);
  return per * block_floats * 4 >= 524288;
}

template <class Body>
void for_blocks(uint64_t items, uint64_t block_floats, const Body& body) {
  if (blocks_worth_parallel(items, block_floats)) {
    run_items(items, body);
  } else {
    for (uint64_t i = 0; i < items; ++i) body(i);
  }
}

}  // namespace

float widen_bf16(uint16_t bits) {
  // Above 0x7F80 without the sign means NaN; setting the top mantissa bit makes it quiet before
  // the shift.
  if ((bits & 0x7FFF) > 0x7F80) bits |= 0x0040;
  return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

uint16_t narrow_bf16(float x) {
  const uint32_t u = std::bit_cast<uint32_t>(x);
  // The NaN payload may sit wholly in the dropped low half, and plain truncation would then yield
  // infinity; the forced bit keeps it a NaN.
  if ((u & 0x7FFFFFFF) > 0x7F800000) return static_cast<uint16_t>((u >> 16) | 0x0040);
  uint32_t upper = u >> 16;
  // Rounds up above the halfway point, or on a tie when the kept part is odd: 0x3F808000 stays
  // 0x3F80, 0x3F818000 becomes 0x3F82. The carry may run into the exponent, so 0x7F7FFFFF becomes
  // infinity, 0x7F80.
  if ((u & 0x8000) != 0 && ((u & 0x7FFF) != 0 || (u & 0x10000) != 0)) upper += 1;
  return static_cast<uint16_t>(upper);
}

void PastKv::widen_rows(uint64_t block, uint64_t rows, float* dst) const {
  const uint64_t n = rows * head;
  if (n == 0) return;
  support::check_invariant(rows <= capacity, "past rows beyond the past cache capacity");
  // Blocks are spaced by the past capacity, not by the rows in use, so a past cache may have a
  // different capacity from the present one.
  const uint64_t at = block * capacity * head;
  switch (kind) {
    case Kind::Owned:
      support::check_invariant(at + n <= owned.size(), "past cache block outside the cache");
      std::memcpy(dst, owned.data() + at, n * sizeof(float));
      break;
    case Kind::F32:
      std::memcpy(dst, static_cast<const float*>(data) + at, n * sizeof(float));
      break;
    case Kind::F16:
      ep::convert_f16_to_f32(static_cast<const uint16_t*>(data) + at, dst, n);
      break;
    case Kind::BF16: {
      const uint16_t* src = static_cast<const uint16_t*>(data) + at;
      for (uint64_t i = 0; i < n; ++i) dst[i] = widen_bf16(src[i]);
      break;
    }
  }
}

void build_present(float* dst, const PastKv* past, const RowSource& fresh, const SeqLengths& len,
                   uint64_t batch, uint64_t kv_heads, uint64_t present_len, uint64_t s_kv, uint64_t head) {
  const uint64_t block = present_len * head;
  // Each block is written by one task only. With a present length of 8, 3 past rows and 2 new
  // ones, rows 0-2 are past, 3-4 new and 5-7 zero.
  for_blocks(batch * kv_heads, block, [&](uint64_t i) {
    const uint64_t b = i / kv_heads;
    const uint64_t pb = len.past[b];
    // Never past the block: total_b is at most the present length.
    support::check_invariant(pb + s_kv <= present_len, "present cache rows beyond its capacity");
    float* out = dst + i * block;
    if (pb > 0) {
      support::check_invariant(past != nullptr, "a nonzero past length implies a past cache");
      past->widen_rows(i, pb, out);
    }
    for (uint64_t s = 0; s < s_kv; ++s)
      std::memcpy(out + (pb + s) * head, fresh.row(b, i % kv_heads, s), head * sizeof(float));
    std::fill(out + (pb + s_kv) * head, out + block, 0.0f);
  });
}

// Touches only the s_kv rows from the past length on; earlier rows stay as they are and later ones
// are not cleared.
void append_in_place_f32(float* cache, const RowSource& fresh, const SeqLengths& len, uint64_t batch,
                         uint64_t kv_heads, uint64_t capacity, uint64_t s_kv, uint64_t head) {
  for (uint64_t i = 0; i < batch * kv_heads; ++i) {
    const uint64_t pb = len.past[i / kv_heads];
    support::check_invariant(pb + s_kv <= capacity, "key/value append beyond the cache capacity");
    for (uint64_t s = 0; s < s_kv; ++s)
      std::memcpy(cache + (i * capacity + pb + s) * head, fresh.row(i / kv_heads, i % kv_heads, s), head * sizeof(float));
  }
}

void append_in_place_half(bool bf16, uint16_t* cache, const RowSource& fresh, float* widened,
                          const SeqLengths& len, uint64_t batch, uint64_t kv_heads, uint64_t capacity, uint64_t s_kv,
                          uint64_t head) {
  const uint64_t items = batch * kv_heads;
  for (uint64_t i = 0; i < items; ++i) {
    const uint64_t pb = len.past[i / kv_heads];
    support::check_invariant(pb + s_kv <= capacity, "key/value append beyond the cache capacity");
    for (uint64_t s = 0; s < s_kv; ++s) {
      uint16_t* dst = cache + (i * capacity + pb + s) * head;
      const float* src = fresh.row(i / kv_heads, i % kv_heads, s);
      if (bf16) {
        for (uint64_t j = 0; j < head; ++j) dst[j] = narrow_bf16(src[j]);
      } else {
        ep::convert_f32_to_f16(src, dst, head);
      }
    }
  }
  const uint64_t block = capacity * head;
  // Widening starts only after every new row is narrowed, so attention sees the new rows with the
  // same rounding as the stored cache.
  for_blocks(items, block, [&](uint64_t i) {
    const uint64_t rows = len.total[i / kv_heads];
    const uint16_t* src = cache + i * block;
    float* out = widened + i * block;
    if (bf16) {
      for (uint64_t j = 0; j < rows * head; ++j) out[j] = widen_bf16(src[j]);
    } else {
      ep::convert_f16_to_f32(src, out, rows * head);
    }
    std::fill(out + rows * head, out + block, 0.0f);
  });
}

}  // namespace ostrel::cpu::attn
