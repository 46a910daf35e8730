/*
 * Stores finished row-major results into strided output views and runs two-operand loops whose
 * result lands in the output itself or in a scratch buffer. run_same_type_binary passes its checks
 * first, then creates a ResultBuffer, fills it run by run and calls finish, which sends a buffered
 * result through write_bytes. Strides and run offsets count elements, so they are scaled by the
 * element width before they move a byte pointer.
 */
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/elementwise/loops.h"

namespace ostrel::cpu::ew {

EpResult<void> check_write_bytes(const Output& output, uint64_t byte_len) {
  if (output.invalid) return tl::unexpected(*output.invalid);
  auto width = element_byte_width(output.dtype);
  if (!width) return tl::unexpected(width.error());
  const uint64_t expected = element_count(output.shape) * *width;
  if (expected != byte_len) {
    return tl::unexpected(
        EpError::kernel_failed(fmt::format("output byte count {} does not match produced {}", expected, byte_len)));
  }
  return {};
}

EpResult<void> write_bytes(const Output& output, std::span<const std::byte> bytes) {
  if (auto ok = check_write_bytes(output, bytes.size()); !ok) return ok;
  // The sizes already agree here, so an empty span means an output without elements, and its data
  // pointer never has to reach memcpy.
  if (bytes.empty()) return {};
  const size_t width = ep::element_width(output.dtype);
  if (ep::is_contiguous_layout(output.shape, output.strides)) {
    std::memcpy(output.data, bytes.data(), bytes.size());
    return {};
  }
  const std::span<const int64_t> sources[1] = {output.strides};
  const RunPlan plan = plan_runs(output.shape, sources);
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    // The source is dense, so pos alone locates a run: with 4-byte elements, pos 6 starts at
    // source byte 24, while the output side follows off and inner.
    copy_elements(width, output.data + off[0] * static_cast<int64_t>(width), inner[0], bytes.data() + pos * width, 1,
                  n);
  });
  return {};
}

ResultBuffer::ResultBuffer(const Output& out, size_t width, std::span<const Operand> inputs) {
  const uint64_t n = element_count(out.shape);
  bool direct =
      ep::is_contiguous_layout(out.shape, out.strides) && reinterpret_cast<uintptr_t>(out.data) % width == 0;
  for (const Operand& in : inputs) {
    if (!direct) break;
    if (output_overlaps(out, width, in, std::max<uint64_t>(ep::element_width(in.dtype), 1))) direct = false;
  }
  if (direct) {
    data_ = out.data;
  } else {
    // 8-byte words keep every element type aligned.
    buffer_ = std::make_unique_for_overwrite<std::byte[]>((n * width + 7) / 8 * 8);
    data_ = buffer_.get();
  }
  // This is the exact count, not the rounded allocation: three 2-byte elements allocate 8 bytes
  // but record 6, the length write_bytes compares with the output.
  size_ = n * width;
}

EpResult<void> ResultBuffer::finish(const Output& out) const {
  if (buffer_ == nullptr) return {};
  return write_bytes(out, std::span<const std::byte>(data_, size_));
}

EpResult<void> run_same_type_binary(std::string_view op, std::span<const Operand> inputs, const Output& out,
                                    ir::DataType dtype, size_t width, SameTypeBinaryLoop fn) {
  for (const Operand& in : inputs) {
    if (auto ok = check_readable(in, dtype); !ok) return ok;
  }
  auto s0 = operand_strides(op, inputs[0], out.shape);
  if (!s0) return tl::unexpected(s0.error());
  auto s1 = operand_strides(op, inputs[1], out.shape);
  if (!s1) return tl::unexpected(s1.error());
  // This must come before the ResultBuffer, because a direct one lets the loop below write into
  // the output at once.
  if (auto ok = check_writable(out, dtype); !ok) return ok;

  ResultBuffer res(out, width, inputs);
  const std::span<const int64_t> sources[2] = {*s0, *s1};
  const RunPlan plan = plan_runs(out.shape, sources);
  const int64_t sw = static_cast<int64_t>(width);
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    fn(res.data() + pos * width, inputs[0].data + off[0] * sw, inner[0], inputs[1].data + off[1] * sw, inner[1], m);
  });
  return res.finish(out);
}

}  // namespace ostrel::cpu::ew
