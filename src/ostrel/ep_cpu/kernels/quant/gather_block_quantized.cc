/*
 * Picks rows out of a table of packed low-bit integers and turns them into floats in one pass,
 * without expanding the rest of the table. execute resolves the axes, derives the block geometry,
 * checks that data, scales and zero points are long enough, and then computes (q - z) * scale for
 * each value of each requested row. The element loop relies on those length checks, since it
 * indexes the inputs directly.
 */
#include "ostrel/ep_cpu/kernels/quant/gather_block_quantized.h"

#include <fmt/format.h>

#include <vector>

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;

constexpr std::string_view kGatherBqOp = "GatherBlockQuantized";

}  // namespace

EpResult<void> GatherBlockQuantizedKernel::execute(std::span<const TensorView> inputs,
                                                   std::span<ep::TensorViewMut> outputs) const {
  if (auto ok = check_arity(kGatherBqOp, Arity{3, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView& data = inputs[0];
  const int64_t rank = static_cast<int64_t>(data.shape.size());
  if (rank < 2)
    return ep::kernel_failed(
        fmt::format("GatherBlockQuantized: data must be rank >= 2, got shape {}", shape_text(data.shape)));
  int64_t axes[2] = {gather_axis_, quantize_axis_};
  for (int64_t& a : axes) {
    // Keeps the attribute as supplied for the error text, since a is rewritten in place; at rank
    // 3, -1 becomes 2.
    const int64_t given = a;
    if (a < 0) a += rank;
    if (a < 0 || a >= rank)
      return ep::kernel_failed(fmt::format("GatherBlockQuantized: axis {} out of range for rank {}", given, rank));
  }
  if (axes[0] != 0 || axes[1] != rank - 1) {
    return ep::kernel_failed(fmt::format(
        "GatherBlockQuantized: uint8 data requires gather_axis=0 and quantize_axis=last, got gather_axis={}, "
        "quantize_axis={} (rank {})",
        axes[0], axes[1], rank));
  }
  // Shapes count bytes while the arithmetic below counts values. For 4-bit data of shape [3, 16]
  // with block size 16, per = 2, k = 32, g = 2 blocks per row and slice = 32 values per index.
  const uint64_t per = 8 / bits_;
  const uint64_t k = data.shape.back() * per;
  const uint64_t bs = static_cast<uint64_t>(block_size_);
  const uint64_t g = (k + bs - 1) / bs;
  uint64_t slice = per;
  for (size_t d = 1; d < data.shape.size(); ++d) slice *= data.shape[d];
  const uint64_t rows = data.shape[0];
  auto indices = ep::index_tensor_to_i64(inputs[1]);
  if (!indices) return tl::unexpected(std::move(indices.error()));
  auto db = input_bytes(data);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto scales = inputs[2].to_f32_values(kGatherBqOp);
  if (!scales) return tl::unexpected(std::move(scales.error()));
  const TensorView* zpv = optional_input(inputs, 3);
  // Declared outside the branch so the bytes stay available to the element loop.
  InputBytes zb;
  if (zpv) {
    auto z = input_bytes(*zpv);
    if (!z) return tl::unexpected(std::move(z.error()));
    zb = std::move(*z);
  }
  // The table's lengths must cover every position the gather reads; a short
  // input is refused by name rather than read past its end.
  const uint64_t need_data = rows * slice / per;
  if (db->span.size() < need_data) {
    return ep::kernel_failed(
        fmt::format("GatherBlockQuantized: data holds {} bytes, expected {}", db->span.size(), need_data));
  }
  // The guard avoids dividing by zero when the last dimension is 0. In the [3, 16] example this
  // needs 96 / 32 * 2 = 6 scales.
  const uint64_t need_scales = k == 0 ? 0 : (rows * slice / k) * g;
  if (scales->size() < need_scales) {
    return ep::kernel_failed(
        fmt::format("GatherBlockQuantized: scales holds {} values, expected {}", scales->size(), need_scales));
  }
  // Zero points are packed too, but each row starts on a fresh byte: three 4-bit entries take 2
  // bytes, not 1.5.
  const uint64_t zp_row = (g * bits_ + 7) / 8;
  const uint64_t need_zp = k == 0 ? 0 : (rows * slice / k) * zp_row;
  if (zpv && zb.span.size() < need_zp) {
    return ep::kernel_failed(
        fmt::format("GatherBlockQuantized: zero_points holds {} bytes, expected {}", zb.span.size(), need_zp));
  }
  std::vector<float> out(indices->size() * slice, 0.0f);
  const uint32_t mask = (1u << bits_) - 1;
  for (size_t i = 0; i < indices->size(); ++i) {
    const int64_t given = (*indices)[i];
    // Negative indices count from the end, so -1 of 3 rows is row 2; below -3 is refused.
    const int64_t row = given < 0 ? given + static_cast<int64_t>(rows) : given;
    if (row < 0 || static_cast<uint64_t>(row) >= rows) {
      return ep::kernel_failed(
          fmt::format("GatherBlockQuantized: index {} out of bounds for gather axis dim {}", given, rows));
    }
    // Placed after the bounds check, so a bad index is still reported for an empty table.
    if (k == 0) continue;
    const uint64_t base = slice * static_cast<uint64_t>(row);
    for (uint64_t pos = base; pos < base + slice; ++pos) {
      // Lower bits hold the earlier value: in 4-bit data, position 50 is the low nibble of byte
      // 25.
      const uint32_t q = (db->span[pos / per] >> (bits_ * (pos % per))) & mask;
      // Continuing that example, position 50 is in row 1 at offset 18, so it uses scale 1 * 2 + 18
      // / 16 = 3.
      const uint64_t s = (pos / k) * g + (pos % k) / bs;
      // Without a zero-point input the midpoint applies: 8 for 4 bits, mapping 0..15 to -8..7.
      int32_t z = 1 << (bits_ - 1);
      if (zpv) {
        const uint64_t col = s % g;
        const uint8_t byte = zb.span[(s / g) * zp_row + col * bits_ / 8];
        z = static_cast<int32_t>((byte >> (bits_ * (col % per))) & mask);
      }
      out[i * slice + (pos - base)] = (*scales)[s] * static_cast<float>(static_cast<int32_t>(q) - z);
    }
  }
  return outputs[0].write_from_f32(kGatherBqOp, out);
}

}  // namespace ostrel::cpu
