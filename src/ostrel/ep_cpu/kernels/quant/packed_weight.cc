/*
 * Turns the packed bytes of a block-quantized weight into dense float rows and reuses the result
 * while the bound storage stays the same. A request for one expert first has its sizes checked,
 * then its storage identity is looked up in the slot, and the record that comes back serves as the
 * key into the dense cache. Bytes read for a new record travel on to the cache, so a first build
 * reads them once. The slot and the cache each guard their state with their own mutex, and both
 * run the caller's callbacks while holding it. Without a slot the weight is built directly and
 * neither is touched.
 */
#include "ostrel/ep_cpu/kernels/quant/packed_weight.h"

#include <fmt/format.h>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Texts of the packed-weight identity and the dense caches. The identity and
// cache texts name BlockQuantizedMatMul whoever calls them; the bank layout
// texts name BlockQuantizedMoE.
constexpr std::string_view kSealed = "provider-sealed device weights cannot be admitted by the CPU kernel";
constexpr std::string_view kExternalOffsetOverflow = "external packed weight byte offset overflow";
constexpr std::string_view kByteLengthOverflow = "packed weight byte length overflow";
constexpr std::string_view kGenerationOverflow = "constant packed weight identity generation overflow";
constexpr std::string_view kAggregateOverflow = "cached dense weight aggregate byte count overflow";
// The braces are filled through fmt::runtime, which gives up the compile-time check, so
// placeholders and arguments must be kept in step by hand.
constexpr std::string_view kDtypeUnsupported = "packed weight dtype {} unsupported; expected Uint8";
constexpr std::string_view kRowStrideOverflow = "packed row byte stride overflow";
constexpr std::string_view kExpertStrideOverflow = "packed expert byte stride overflow";
constexpr std::string_view kProjectionOverflow = "packed projection byte count overflow";
constexpr std::string_view kProjectionSize = "packed projection contains {} bytes, expected {}";
constexpr std::string_view kExpertRange = "expert byte range exceeds packed projection";

tl::unexpected<ep::EpError> matmul_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("{}::{}: {}", "pkg.velk", "BlockQuantizedMatMul", msg));
}

tl::unexpected<ep::EpError> moe_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("{}: {}", "BlockQuantizedMoE", msg));
}

// rows × K, one row per output channel.
std::vector<float> dequantize_rows(std::span<const uint8_t> bytes, BlockFormat format, uint64_t rows, uint64_t k) {
  // The caller must supply rows × blocks × bb bytes, since nothing here compares the span with
  // that size. Each row starts on a fresh block: with k = 100 and 32 values per block, a row takes
  // (100 + 31) / 32 = 4 blocks.
  const uint64_t b = blockq::values_per_block(format), bb = blockq::block_bytes(format);
  const uint64_t blocks = (k + b - 1) / b;
  const auto decode = blockq::fast_dequantizer(format);
  std::vector<float> w(rows * k);
  constexpr uint64_t kRowsPerChunk = 16;
  // The lambda receives chunk indices, not rows. For 40 rows, chunk 2 starts at row 32 and its
  // end, 48, is clipped to 40. Each row belongs to one chunk, so the writes into w need no lock.
  parallel_for(rows, kRowsPerChunk, [&](uint64_t first, uint64_t end) {
    // A block is decoded whole into this buffer, so a format may hold at most 256 values per
    // block.
    alignas(64) float block[256];
    for (uint64_t o = first * kRowsPerChunk; o < std::min(rows, end * kRowsPerChunk); ++o) {
      for (uint64_t j = 0; j < blocks; ++j) {
        decode(bytes.data() + (o * blocks + j) * bb, block);
        // The last block may be padded. With k = 100 and b = 32, block 3 starts at value 96 and n
        // = 4; copying all 32 would spill into the next row or past the end of w.
        const uint64_t k0 = j * b, n = std::min(b, k - k0);
        std::copy_n(block, n, w.data() + o * k + k0);
      }
    }
  });
  return w;
}

}  // namespace

ep::EpResult<PackedWeightIdentity> packed_weight_identity(const ep::TensorView& view) {
  if (!ep::is_host_addressable(view.device)) return matmul_fail(kSealed);
  auto len = view.byte_len();
  if (!len) return matmul_fail(kByteLengthOverflow);
  if (view.mapped) {
    // Both offsets are added so that two views of one region at different places compare unequal.
    // A wrapped sum could make distinct places look the same, hence the checked addition.
    auto offset = support::checked_add(view.byte_offset, view.mapped->offset);
    if (!offset) return matmul_fail(kExternalOffsetOverflow);
    return PackedWeightIdentity{false, view.mapped->region_id, *offset, view.mapped->len, *len};
  }
  // The true flag keeps an address apart from a region id that happens to have the same number.
  // Host memory has no window, so the extent repeats the byte length.
  return PackedWeightIdentity{true, reinterpret_cast<uintptr_t>(view.data), view.byte_offset, *len, *len};
}

ep::EpResult<std::pair<uint64_t, uint64_t>> packed_strides(uint64_t k, uint64_t rows, uint64_t experts,
                                                           BlockFormat format) {
  (void)experts;
  const uint64_t b = blockq::values_per_block(format);
  // Rounds up without forming k + b - 1, which could wrap for a huge k: 100 values in blocks of 32
  // give 3 + 1 = 4 blocks.
  const auto row = support::checked_mul(k / b + (k % b != 0 ? 1 : 0), blockq::block_bytes(format));
  if (!row) return moe_fail(kRowStrideOverflow);
  const auto expert = support::checked_mul(rows, *row);
  if (!expert) return moe_fail(kExpertStrideOverflow);
  return std::pair{*row, *expert};
}

ep::EpResult<PackedBytes> packed_weight_bytes(const ep::TensorView& view) {
  if (view.dtype != ir::DataType::Uint8) return matmul_fail(fmt::format(fmt::runtime(kDtypeUnsupported), view.dtype));
  return input_bytes(view);
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t PackedIdentitySlot::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool PackedIdentitySlot::matches(const ep::TensorView& view, BlockFormat format,
                                 const PackedWeightIdentity& identity) const {
  // Before the first lookup identity_ is empty, so the result is false and the slot gets filled.
  // Shapes and strides are compared by value, so a new view object over the same storage still
  // matches.
  return identity_ && view.dtype == dtype_ && format == format_ && dims_ && *dims_ == view.shape && strides_ &&
         *strides_ == view.strides && identity.byte_len == byte_len_ && identity == *identity_;
}

ep::EpResult<PackedIdentitySlot::Lookup> PackedIdentitySlot::lookup(const ep::TensorView& view, BlockFormat format,
                                                                    const PackedWeightIdentity& identity,
                                                                    std::optional<uint64_t> expert, uint64_t k,
                                                                    uint64_t rows, uint8_t projection,
                                                                    const PackedReader& read) {
  std::lock_guard lock(mu_);
  if (!matches(view, format, identity)) {
    // Checked before anything is changed, so on failure the slot keeps its previous identity and
    // records.
    if (generation_ == UINT64_MAX) return matmul_fail(kGenerationOverflow);
    ++generation_;
    identity_ = identity;
    dtype_ = view.dtype;
    format_ = format;
    dims_ = std::make_shared<const std::vector<uint64_t>>(view.shape);
    strides_ = std::make_shared<const std::vector<int64_t>>(view.strides);
    byte_len_ = identity.byte_len;
    // Drops the slot's own references only; a record still held elsewhere, for example as a dense
    // cache key, stays alive.
    records_.clear();
  }
  const auto key = std::make_tuple(expert, k, rows);
  if (auto it = records_.find(key); it != records_.end()) return Lookup{it->second, std::nullopt};
  // Runs under mu_, which is not recursive, so the reader must not call back into this slot. If it
  // fails, the new identity stays but no record is stored, and the next lookup reads again under
  // the same generation.
  auto bytes = read();
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  support::check_invariant(identity_.has_value(), "constant packed weight metadata was just initialized");
  auto record = std::make_shared<const PackedSliceRecord>(PackedSliceRecord{*identity_, expert, generation_, k, rows,
                                                                            bytes->span.size(), fnv1a64(bytes->span),
                                                                            format, dtype_, projection});
  records_.emplace(key, record);
  return Lookup{std::move(record), std::move(*bytes)};
}

uint64_t DenseWeightCache::cached_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t DenseWeightCache::entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t DenseWeightCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

ep::EpResult<std::pair<DenseWeight, DenseStatus>> DenseWeightCache::get(const PackedRecord& record,
                                                                        std::optional<PackedBytes> pending,
                                                                        const PackedReader& read,
                                                                        const Dequantize& dequantize) {
  std::lock_guard lock(mu_);
  // Advances on each call, so entry ticks are distinct and the smallest marks the least recently
  // used entry.
  const uint64_t tick = ++tick_;
  // Records are compared by pointer, not by content. The map owns its keys, so a stale record's
  // address cannot be reused by a new record and hit the wrong weight.
  if (auto it = entries_.find(record); it != entries_.end()) {
    it->second.tick = tick;
    return std::pair{it->second.dense, DenseStatus::Found};
  }
  // Nothing is pending when the slot already knew the record but its dense weight was evicted or
  // never kept; the bytes are then read again.
  if (!pending) {
    auto bytes = read();
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    pending = std::move(*bytes);
  }
  auto values = dequantize(pending->span);
  if (!values) return tl::unexpected(std::move(values.error()));
  // Releases any owned copy of the packed bytes before the cache is adjusted; the dense values no
  // longer need it.
  pending.reset();
  ++builds_;
  const auto bytes = support::checked_mul<uint64_t>(values->size(), 4);
  DenseWeight dense = std::make_shared<const std::vector<float>>(std::move(*values));
  // Tested before eviction, so a weight too large for the whole budget does not empty the cache
  // for nothing. It is still returned and counted in builds_.
  if (budget_ == 0 || !bytes || *bytes > budget_) return std::pair{std::move(dense), DenseStatus::BuiltUncached};
  // The sum is checked: budgets near 2^64 must not wrap into "fits".
  auto over = [&] {
    const auto sum = support::checked_add(bytes_, *bytes);
    return !sum || *sum > budget_;
  };
  // With a budget of 100 and entries of 40 (tick 1) and 40 (tick 2), a new 40 makes 120, so tick 1
  // goes and 40 + 40 = 80 fits. The loop ends at the latest with an empty cache, as the new weight
  // alone is within budget. Callers holding an evicted weight keep it alive.
  while (over() && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.tick < oldest->second.tick) oldest = it;
    support::check_invariant(oldest != entries_.end(), "oldest dense cache entry must still exist");
    support::check_invariant(oldest->second.bytes <= bytes_, "dense cache byte accounting underflow");
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  const auto sum = support::checked_add(bytes_, *bytes);
  if (!sum) return matmul_fail(kAggregateOverflow);
  bytes_ = *sum;
  entries_.emplace(record, Entry{dense, *bytes, tick});
  return std::pair{std::move(dense), DenseStatus::BuiltCached};
}

ep::EpResult<DenseWeight> block_quantized_packed_projection(DenseWeightCache& cache, PackedIdentitySlot* slot,
                                                            uint8_t projection, const ep::TensorView& bank,
                                                            uint64_t expert, uint64_t rows, uint64_t k,
                                                            uint64_t experts, BlockFormat format) {
  auto strides = packed_strides(k, rows, experts, format);
  if (!strides) return tl::unexpected(std::move(strides.error()));
  const uint64_t expert_bytes = strides->second;
  const auto total = support::checked_mul(expert_bytes, experts);
  if (!total) return moe_fail(kProjectionOverflow);
  auto len = bank.byte_len();
  // An exact match is required, because the slice offsets below rely on it. A length that
  // overflowed is reported as 0 bytes.
  if (!len || *len != *total)
    return moe_fail(fmt::format(fmt::runtime(kProjectionSize), len ? *len : 0, *total));
  if (expert >= experts) return moe_fail(kExpertRange);
  std::optional<PackedWeightIdentity> identity;
  if (slot != nullptr) {
    auto id = packed_weight_identity(bank);
    if (!id) return tl::unexpected(std::move(id.error()));
    identity = *id;
  }
  // The expert's bytes: a borrowed run of a contiguous bank, else copied.
  const PackedReader read = [&]() -> ep::EpResult<PackedBytes> {
    // Reached only when bytes are actually read. On a record hit the slot has already matched the
    // element type against a weight whose read passed this check.
    if (bank.dtype != ir::DataType::Uint8)
      return matmul_fail(fmt::format(fmt::runtime(kDtypeUnsupported), bank.dtype));
    if (bank.is_contiguous()) {
      auto s = contiguous_input_span(bank);
      if (!s) return tl::unexpected(std::move(s.error()));
      PackedBytes p;
      // In bounds because expert < experts and the bank holds exactly experts × expert_bytes. With
      // 640 bytes per expert, expert 3 covers bytes 1920 to 2559.
      p.span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()) + expert * expert_bytes,
                                        expert_bytes);
      return p;
    }
    auto all = packed_weight_bytes(bank);
    if (!all) return tl::unexpected(std::move(all.error()));
    PackedBytes p;
    // The full row-major copy dies with this call, so the expert's part is copied out, and the
    // span is set afterwards to view that owned buffer.
    p.owned.assign(all->span.begin() + expert * expert_bytes, all->span.begin() + (expert + 1) * expert_bytes);
    p.span = p.owned;
    return p;
  };
  const DenseWeightCache::Dequantize dequantize = [&](std::span<const uint8_t> bytes) -> ep::EpResult<std::vector<float>> {
    return dequantize_rows(bytes, format, rows, k);
  };
  if (slot == nullptr) {
    auto bytes = read();
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return std::make_shared<const std::vector<float>>(dequantize_rows(bytes->span, format, rows, k));
  }
  auto found = slot->lookup(bank, format, *identity, expert, k, rows, projection, read);
  if (!found) return tl::unexpected(std::move(found.error()));
  // The reader goes along as well, for the case where the lookup hit and brought no bytes.
  auto dense = cache.get(found->record, std::move(found->bytes), read, dequantize);
  if (!dense) return tl::unexpected(std::move(dense.error()));
  return std::move(dense->first);
}

}  // namespace ostrel::cpu
