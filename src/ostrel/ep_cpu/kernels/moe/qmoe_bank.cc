#include "ostrel/ep_cpu/kernels/moe/qmoe_bank.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_dequant_avx2.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

constexpr uint64_t kIsizeMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// a × b, refused past 64 bits or isize::MAX with `name` in the message.
ep::EpResult<uint64_t> count(uint64_t a, uint64_t b, const std::string& name) {
  auto p = support::checked_mul(a, b);
  if (!p) return qmoe_kernel_fail(fmt::format("{} overflow", name));
  if (*p > kIsizeMax) return qmoe_kernel_fail(fmt::format("{} exceeds isize::MAX", name));
  return *p;
}

// Where a view's first byte lies in its mapped file, when it is a window of
// a mapped file the CPU can read in place.
std::optional<uint64_t> file_offset(const ep::TensorView& v) {
  if (!v.mapped || !ep::is_host_addressable(v.device)) return std::nullopt;
  return support::checked_add(v.mapped->offset, v.byte_offset);
}

loader::ExpertRegionCatalog catalog_of(const ep::TensorView& v, uint64_t experts, uint64_t rows, uint64_t row_elems,
                                       std::optional<loader::ExpertQuantization> q) {
  loader::ExpertTensorLayout layout;
  layout.quantization = q;
  layout.experts = experts;
  layout.expert_dims = {rows, row_elems};
  layout.non_contiguous = !v.is_contiguous();
  auto len = v.byte_len();
  return loader::expert_windows_for_tensor(v.dtype, v.shape, len ? *len : 0, layout, file_offset(v));
}

bool has_ranges(const loader::ExpertRegionCatalog& c) {
  return c.status.kind == loader::ExpertRegionStatus::Kind::Ranges;
}

}  // namespace

ep::EpResult<std::span<const uint8_t>> direct_u8_slice(const ep::TensorView& view) {
  if (auto ok = view.validate(); !ok) return tl::unexpected(std::move(ok.error()));
  if (view.dtype != ir::DataType::Uint8)
    return tl::unexpected(
        ep::EpError::invalid_view(fmt::format("{} requires {}, got {}", "u8 kernel input", ir::DataType::Uint8,
                                              view.dtype)));
  if (!ep::is_host_addressable(view.device) || !view.is_contiguous())
    return tl::unexpected(ep::EpError::invalid_view("direct u8 slice requires a contiguous host-accessible tensor"));
  auto n = view.checked_numel();
  if (!n) return tl::unexpected(ep::EpError::invalid_view("direct u8 slice element count overflow"));
  if (*n > kIsizeMax) return tl::unexpected(ep::EpError::invalid_view("direct u8 slice exceeds isize::MAX"));
  if (auto ok = view.check_access(); !ok) return tl::unexpected(std::move(ok.error()));
  return std::span<const uint8_t>(view.base_as<uint8_t>(), *n);
}

ep::EpResult<QmoeProjectionBank> build_projection_bank(std::string_view prefix, const ep::TensorView& w,
                                                       const ep::TensorView& s, const ep::TensorView* zp,
                                                       uint64_t experts, uint64_t rows, uint64_t cols, uint64_t bits,
                                                       uint64_t block, bool offload) {
  const std::string p(prefix);
  const uint64_t pack = 8 / bits;
  if (cols % pack != 0)
    return qmoe_kernel_fail(fmt::format("{} input features {} must be divisible by pack_size {}", p, cols, pack));
  if (cols % block != 0)
    return qmoe_kernel_fail(fmt::format("{} input features {} must be divisible by block_size {}", p, cols, block));
  QmoeProjectionBank bank;
  bank.experts = experts;
  bank.rows = rows;
  bank.cols = cols;
  bank.bits = bits;
  bank.block = block;
  bank.row_bytes = cols / pack;
  bank.blocks = cols / block;
  bank.zp_row_bytes = bank.blocks / pack + (bank.blocks % pack != 0 ? 1 : 0);
  auto expert_rows = count(experts, rows, p + " expert-row count");
  if (!expert_rows) return tl::unexpected(expert_rows.error());
  for (auto [row, name] : {std::pair{bank.row_bytes, " packed-weight element count"},
                           std::pair{bank.blocks, " scale element count"},
                           std::pair{bank.zp_row_bytes, " zero-point element count"}}) {
    auto c = count(*expert_rows, row, p + name);
    if (!c) return tl::unexpected(c.error());
  }
  auto scale_count = count(*expert_rows, bank.blocks, p + " scale element count");
  if (auto b = count(*scale_count, 4, p + " scale byte count"); !b) return tl::unexpected(b.error());
  auto check = [&](const ep::TensorView& v, std::string_view what, std::vector<uint64_t> want) -> ep::EpResult<void> {
    if (v.shape == want) return {};
    return qmoe_kernel_fail(
        fmt::format("{}_{} must have shape {}, got {}", p, what, shape_text(want), shape_text(v.shape)));
  };
  if (auto r = check(w, "experts_weights", {experts, rows, bank.row_bytes}); !r) return tl::unexpected(r.error());
  if (auto r = check(s, "scales", {experts, rows, bank.blocks}); !r) return tl::unexpected(r.error());
  if (zp)
    if (auto r = check(*zp, "zero_points", {experts, rows, bank.zp_row_bytes}); !r) return tl::unexpected(r.error());
  auto elements = count(rows, cols, p + " per-expert dequantized element count");
  if (!elements) return tl::unexpected(elements.error());
  if (auto b = count(*elements, 4, p + " per-expert dequantized byte count"); !b) return tl::unexpected(b.error());
  bank.expert_elements = *elements;

  bank.catalogs.push_back(catalog_of(w, experts, rows, bank.row_bytes,
                                     loader::ExpertQuantization{bits, block, bank.blocks}));
  bank.catalogs.push_back(catalog_of(s, experts, rows, bank.blocks, std::nullopt));
  if (zp) bank.catalogs.push_back(catalog_of(*zp, experts, rows, bank.zp_row_bytes, std::nullopt));
  bank.pageable = offload && std::all_of(bank.catalogs.begin(), bank.catalogs.end(), has_ranges);
  if (bank.pageable) {
    auto weights = direct_u8_slice(w);
    if (!weights) return tl::unexpected(weights.error());
    auto scales = kernel_input_f32(s);
    if (!scales) return tl::unexpected(scales.error());
    bank.weights = *weights;
    bank.scales = *scales;
    if (zp) {
      auto z = direct_u8_slice(*zp);
      if (!z) return tl::unexpected(z.error());
      bank.zero_points = *z;
    }
    for (const ep::TensorView* v : {&w, &s, zp}) {
      if (v == nullptr) continue;
      auto len = v->byte_len();
      bank.source_regions.emplace_back(v->mapped->region_id, *file_offset(*v), len ? *len : 0);
    }
    return bank;
  }
  // Held for this execution: borrowed when the tensor is one contiguous run
  // of host memory (it outlives the execution), copied otherwise.
  auto bytes_of = [](const ep::TensorView& v, std::vector<uint8_t>& owned) -> ep::EpResult<std::span<const uint8_t>> {
    auto b = input_bytes(v);
    if (!b) return tl::unexpected(b.error());
    owned = std::move(b->owned);  // a copy's storage moves with it
    return b->span;
  };
  auto weights = bytes_of(w, bank.owned_weights);
  if (!weights) return tl::unexpected(weights.error());
  bank.weights = *weights;
  if (s.is_contiguous()) {
    auto scales = kernel_input_f32(s);
    if (!scales) return tl::unexpected(scales.error());
    bank.scales = *scales;
  } else {
    auto scales = input_as_f32_vec(s);
    if (!scales) return tl::unexpected(scales.error());
    bank.owned_scales = std::move(*scales);
    bank.scales = bank.owned_scales;
  }
  if (zp) {
    auto z = bytes_of(*zp, bank.owned_zero_points);
    if (!z) return tl::unexpected(z.error());
    bank.zero_points = *z;
  }
  return bank;
}

void dequantize_expert_rows(const QmoeProjectionBank& b, uint64_t expert, std::span<float> out, uint64_t row_begin,
                            uint64_t row_end, bool vector) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const uint64_t pack = 8 / b.bits;
  const uint32_t mask = (1u << b.bits) - 1;
  const float default_zp = static_cast<float>(1u << (b.bits - 1));
  for (uint64_t r = row_begin; r < row_end; ++r) {
    const uint64_t gr = expert * b.rows + r;
    const uint8_t* q = b.weights.data() + gr * b.row_bytes;
    const float* sc = b.scales.data() + gr * b.blocks;
    const uint8_t* zp = b.zero_points ? b.zero_points->data() + gr * b.zp_row_bytes : nullptr;
    float* o = out.data() + r * b.cols;
    if (vector && avx2) {
      qmoe_dequantize_row_avx2(q, sc, zp, b.bits, b.blocks, b.block, o);
      continue;
    }
    for (uint64_t blk = 0; blk < b.blocks; ++blk) {
      const float s = sc[blk];
      const float z = zp ? static_cast<float>((zp[blk / pack] >> ((blk % pack) * b.bits)) & mask) : default_zp;
      const uint64_t c0 = blk * b.block;
      for (uint64_t c = c0; c < c0 + b.block; ++c)
        o[c] = s * (static_cast<float>((q[c / pack] >> ((c % pack) * b.bits)) & mask) - z);
    }
  }
}

ep::EpResult<std::shared_ptr<DequantizedExpert>> dequantize_selected_expert(uint64_t expert,
                                                                            const QmoeProjectionBank& fc1,
                                                                            const QmoeProjectionBank& fc2,
                                                                            const QmoeProjectionBank* fc3,
                                                                            bool parallel) {
  if (expert >= fc1.experts)
    return qmoe_kernel_fail(fmt::format("routed expert {} is out of range for {} experts", expert, fc1.experts));
  auto d = std::make_shared<DequantizedExpert>();
  auto one = [&](const QmoeProjectionBank& bank, ExpertMatrix& dst) {
    dst.resize(bank.expert_elements);
    if (!parallel) {
      dequantize_expert_rows(bank, expert, dst, 0, bank.rows);
      return;
    }
    parallel_for(bank.rows, 64, [&](uint64_t first, uint64_t end) {
      dequantize_expert_rows(bank, expert, dst, first * 64, std::min(bank.rows, end * 64));
    });
  };
  one(fc1, d->fc1);
  one(fc2, d->fc2);
  if (fc3) one(*fc3, d->fc3);
  return d;
}

ep::EpResult<uint64_t> expert_source_bytes(uint64_t expert, std::span<const QmoeProjectionBank* const> banks) {
  uint64_t total = 0;
  for (const QmoeProjectionBank* bank : banks) {
    for (const auto& catalog : bank->catalogs) {
      const auto& ranges = catalog.status.ranges;
      if (expert >= ranges.size() || ranges[expert].expert != expert)
        return qmoe_kernel_fail(fmt::format("missing catalog range for expert {}", expert));
      auto sum = support::checked_add(total, ranges[expert].length);
      if (!sum) return qmoe_kernel_fail("per-expert source byte count overflow");
      total = *sum;
    }
  }
  return total;
}

}  // namespace ostrel::cpu
