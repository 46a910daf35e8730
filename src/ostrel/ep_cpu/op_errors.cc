/*
 * Builds the operator-prefixed errors shared by claims and kernels, maps block formats to their
 * names and sizes, and filters CPU groups by an allowed set. The format functions index parallel
 * tables with the numeric value of BlockFormat, and parsing goes the other way by turning a table
 * position back into the enum. The tables and the enum must therefore keep the same order.
 */
#include "ostrel/ep_cpu/op_errors.h"

#include <fmt/format.h>

#include <array>

namespace ostrel::cpu {
namespace {

// A list shorter than kBlockFormatCount would still compile and leave empty names at the end, so a
// new format needs an entry here, in the display names and in the byte sizes.
constexpr std::array<std::string_view, kBlockFormatCount> kBlockFormatNames = {
    "mxfp4", "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_s", "iq2_xs", "iq2_xxs",
    "iq1_s", "iq1_m",  "q2_k",   "q3_k",  "q5_k",    "q6_k",  "q8_0",
};

constexpr std::array<std::string_view, kBlockFormatCount> kBlockFormatDisplay = {
    "Mxfp4", "Iq4Nl", "Iq4Xs", "Iq3S", "Iq3Xxs", "Iq2S", "Iq2Xs", "Iq2Xxs",
    "Iq1S",  "Iq1M",  "Q2K",   "Q3K",  "Q5K",    "Q6K",  "Q8_0",
};

constexpr std::array<uint16_t, kBlockFormatCount> kBlockBytes = {17, 18, 136, 110, 98, 82, 74, 66,
                                                                 50, 56, 84,  110, 176, 210, 34};

}  // namespace

EpError op_error(std::string_view op, std::string_view message) {
  return EpError::kernel_failed(fmt::format("{}: {}", op, message));
}

EpError domain_op_error(std::string_view domain, std::string_view op, std::string_view message) {
  return EpError::kernel_failed(fmt::format("{}::{}: {}", domain, op, message));
}

EpError dsa_index_select_error(std::string_view message) { return op_error("DsaIndexSelect", message); }
EpError index_share_error(std::string_view message) { return op_error("IndexShare", message); }
EpError sparse_kv_gather_error(std::string_view message) { return op_error("SparseKvGather", message); }
EpError packed_varlen_error(std::string message) {
  return domain_op_error("pkg.velk", "PackedVarlenAttention", message);
}
EpError pkg_op_error_str(std::string_view fixed_text) {
  return domain_op_error("pkg.velk", "PackedVarlenAttention", fixed_text);
}
EpError packed_mha_error(std::string_view message) {
  return domain_op_error("com.microsoft", "PackedMultiHeadAttention", message);
}
EpError block_quantized_moe_error(std::string_view message) { return op_error("BlockQuantizedMoE", message); }
EpError compressed_sparse_attention_error(std::string_view message) {
  return op_error("CompressedSparseAttention", message);
}
std::string packed_varlen_claim_message(std::string message) {
  return fmt::format("PackedVarlenAttention: {}", message);
}

// Signs are checked before the conversion to unsigned, which would turn -1 into 2^64 - 1. With two
// values expected, {5, 7} passes while {5, -1} and {5} are refused.
EpResult<std::vector<uint64_t>> conv_transpose_output_shape(size_t expected, const std::vector<int64_t>& values) {
  bool ok = values.size() == expected;
  for (int64_t v : values) ok = ok && v >= 0;
  if (!ok)
    return ep::kernel_failed(fmt::format("ConvTranspose: output_shape must contain {} non-negative values", expected));
  return std::vector<uint64_t>(values.begin(), values.end());
}

std::string_view block_format_name(BlockFormat format) { return kBlockFormatNames[static_cast<size_t>(format)]; }

std::string_view block_format_display(BlockFormat format) {
  return kBlockFormatDisplay[static_cast<size_t>(format)];
}

// A format added to the enum gets 256 unless it is listed here. Read together with
// block_format_bytes: Q8_0 stores 32 elements in 34 bytes.
uint64_t block_format_elements(BlockFormat format) {
  switch (format) {
    case BlockFormat::Mxfp4:
    case BlockFormat::Iq4Nl:
    case BlockFormat::Q8_0:
      return 32;
    default:
      return 256;
  }
}

uint64_t block_format_bytes(BlockFormat format) { return kBlockBytes[static_cast<size_t>(format)]; }

EpResult<BlockFormat> parse_block_format(std::string_view name) {
  for (size_t i = 0; i < kBlockFormatNames.size(); ++i)
    if (kBlockFormatNames[i] == name) return static_cast<BlockFormat>(i);
  // The names in this message are written out by hand and do not follow the table by themselves.
  return ep::kernel_failed(fmt::format(
      "pkg.velk::BlockQuantizedMatMul: unsupported format '{}'; supported formats are mxfp4, iq4_nl, iq4_xs, "
      "iq3_s, iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0",
      name));
}

// Steps past each group before filtering it, so the next call resumes behind it. With groups {0:
// [0, 1], 1: [2, 3]} and allowed {1}, the first call returns group 0 with [1]; the second skips
// group 1 and returns nullopt, as do later calls.
std::optional<std::pair<uint64_t, std::vector<uint64_t>>> FilterGroupCpus::next() {
  while (it_ != end_) {
    const auto& [group, cpus] = *it_;
    ++it_;
    std::vector<uint64_t> kept;
    kept.reserve(4);
    for (uint64_t cpu : cpus)
      if (allowed_->count(cpu)) kept.push_back(cpu);
    if (!kept.empty()) return std::make_pair(group, std::move(kept));
  }
  return std::nullopt;
}

}  // namespace ostrel::cpu
