#include "ostrel/ep_cpu/kernels/quant/packed_weight.h"

#include <fmt/format.h>

#include "ostrel/ep_api/device_buffer.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

tl::unexpected<ep::EpError> matmul_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("{}::{}: {}", "pkg.velk", "BlockQuantizedMatMul", msg));
}

tl::unexpected<ep::EpError> moe_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("{}: {}", "BlockQuantizedMoE", msg));
}

std::vector<float> dequantize_rows(std::span<const uint8_t> bytes, BlockFormat format, uint64_t rows, uint64_t k) {
  const uint64_t b = blockq::values_per_block(format), bb = blockq::block_bytes(format);
  const uint64_t blocks = (k + b - 1) / b;
  const auto decode = blockq::kBlockDequantizers[static_cast<size_t>(format)];
  support::check_invariant(decode != nullptr, "block format without a dequantizer reached the projection");
  std::vector<float> w(rows * k);
  std::vector<float> block(b);
  for (uint64_t o = 0; o < rows; ++o) {
    for (uint64_t j = 0; j < blocks; ++j) {
      decode(bytes.data() + (o * blocks + j) * bb, block.data());
      const uint64_t k0 = j * b, n = std::min(b, k - k0);
      std::copy_n(block.data(), n, w.data() + o * k + k0);
    }
  }
  return w;
}

}  // namespace

ep::EpResult<PackedWeightIdentity> packed_weight_identity(const ep::TensorView& view) {
  if (!ep::is_host_addressable(view.device))
    return matmul_fail("provider-sealed device weights cannot be admitted by the CPU kernel");
  auto len = view.byte_len();
  if (!len) return matmul_fail("packed weight byte length overflow");
  return PackedWeightIdentity{true, view.data, view.byte_offset, *len, *len};
}

ep::EpResult<std::pair<uint64_t, uint64_t>> packed_strides(uint64_t k, uint64_t rows, uint64_t experts,
                                                           BlockFormat format) {
  (void)experts;
  const uint64_t b = blockq::values_per_block(format);
  const auto row = support::checked_mul(k / b + (k % b != 0 ? 1 : 0), blockq::block_bytes(format));
  if (!row) return moe_fail("packed row byte stride overflow");
  const auto expert = support::checked_mul(rows, *row);
  if (!expert) return moe_fail("packed expert byte stride overflow");
  return std::pair{*row, *expert};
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
  auto len = view.byte_len();
  return identity_ && view.dtype == dtype_ && format == format_ && dims_ && *dims_ == view.shape && strides_ &&
         *strides_ == view.strides && len && *len == byte_len_ && identity == *identity_;
}

uint64_t DenseWeightCache::cached_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t DenseWeightCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

ep::EpResult<std::shared_ptr<const std::vector<float>>> block_quantized_packed_projection(
    DenseWeightCache& cache, PackedIdentitySlot* slot, uint8_t projection, const ep::TensorView& bank,
    uint64_t expert, uint64_t rows, uint64_t k, uint64_t experts, BlockFormat format) {
  auto strides = packed_strides(k, rows, experts, format);
  if (!strides) return tl::unexpected(std::move(strides.error()));
  const auto [row_bytes, expert_bytes] = *strides;
  const auto total = support::checked_mul(expert_bytes, experts);
  if (!total) return moe_fail("packed projection byte count overflow");
  auto len = bank.byte_len();
  if (!len || *len != *total)
    return moe_fail(fmt::format("packed projection contains {} bytes, expected {}", len ? *len : 0, *total));
  if (expert >= experts) return moe_fail("expert byte range exceeds packed projection");
  std::optional<PackedWeightIdentity> identity;
  if (slot != nullptr) {
    auto id = packed_weight_identity(bank);
    if (!id) return tl::unexpected(std::move(id.error()));
    identity = *id;
  }
  auto access = bank.check_access();
  if (!access) return tl::unexpected(std::move(access.error()));
  const std::span<const uint8_t> slice(reinterpret_cast<const uint8_t*>(bank.base()) + expert * expert_bytes,
                                       expert_bytes);
  if (slot == nullptr) return std::make_shared<const std::vector<float>>(dequantize_rows(slice, format, rows, k));

  std::shared_ptr<const PackedSliceRecord> record;
  {
    std::lock_guard lock(slot->mu_);
    if (!slot->matches(bank, format, *identity)) {
      if (slot->generation_ == UINT64_MAX) return matmul_fail("constant packed weight identity generation overflow");
      ++slot->generation_;
      slot->identity_ = *identity;
      slot->dtype_ = bank.dtype;
      slot->format_ = format;
      slot->dims_ = std::make_shared<const std::vector<uint64_t>>(bank.shape);
      slot->strides_ = std::make_shared<const std::vector<int64_t>>(bank.strides);
      slot->byte_len_ = *len;
      slot->records_.clear();
    }
    auto& r = slot->records_[{expert, k, rows}];
    if (!r) {
      r = std::make_shared<const PackedSliceRecord>(PackedSliceRecord{
          *identity, slot->generation_, k, rows, expert_bytes, fnv1a64(slice), format, bank.dtype, projection});
    }
    record = r;
  }

  std::lock_guard lock(cache.mu_);
  const uint64_t tick = ++cache.tick_;
  if (auto it = cache.entries_.find(record); it != cache.entries_.end()) {
    it->second.tick = tick;
    return it->second.dense;
  }
  auto dense = std::make_shared<const std::vector<float>>(dequantize_rows(slice, format, rows, k));
  ++cache.builds_;
  const auto bytes = support::checked_mul<uint64_t>(dense->size(), 4);
  if (cache.budget_ == 0 || !bytes || cache.budget_ < *bytes) return dense;
  while (cache.bytes_ + *bytes > cache.budget_) {
    auto oldest = cache.entries_.end();
    for (auto it = cache.entries_.begin(); it != cache.entries_.end(); ++it)
      if (oldest == cache.entries_.end() || it->second.tick < oldest->second.tick) oldest = it;
    support::check_invariant(oldest != cache.entries_.end(), "oldest dense cache entry must still exist");
    const uint64_t freed = oldest->second.dense->size() * 4;
    support::check_invariant(freed <= cache.bytes_, "dense cache byte accounting underflow");
    cache.bytes_ -= freed;
    cache.entries_.erase(oldest);
  }
  cache.entries_.emplace(record, DenseWeightCache::Entry{dense, tick});
  const auto sum = support::checked_add(cache.bytes_, *bytes);
  support::check_invariant(sum.has_value(), "cached dense weight aggregate byte count overflow");
  cache.bytes_ = *sum;
  return dense;
}

}  // namespace ostrel::cpu
