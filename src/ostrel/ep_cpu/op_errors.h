// Shared operator message builders, the block-quantisation format names and
// small selection filters used by claims, factories, pools and caches.
//
// Every builder puts the operator's name (and for some operators its domain)
// in front of the message and wraps the text as KernelFailed, so that claim
// and kernel creation refuse with the same words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"

namespace ostrel::cpu {

using ep::EpError;
template <typename T>
using EpResult = ep::EpResult<T>;

// "{op}: {message}" as a KernelFailed error.
EpError op_error(std::string_view op, std::string_view message);
// "{domain}::{op}: {message}" as a KernelFailed error.
EpError domain_op_error(std::string_view domain, std::string_view op, std::string_view message);

EpError dsa_index_select_error(std::string_view message);
EpError index_share_error(std::string_view message);
EpError sparse_kv_gather_error(std::string_view message);
EpError packed_varlen_error(std::string message);
EpError pkg_op_error_str(std::string_view fixed_text);
EpError packed_mha_error(std::string_view message);
EpError block_quantized_moe_error(std::string_view message);
EpError compressed_sparse_attention_error(std::string_view message);
// The PackedVarlenAttention claim prefix, as plain text (claims answer text).
std::string packed_varlen_claim_message(std::string message);

// ConvTranspose `output_shape`: exactly `expected` non-negative values.
EpResult<std::vector<uint64_t>> conv_transpose_output_shape(size_t expected, const std::vector<int64_t>& values);

// Block-quantisation formats of BlockQuantizedMatMul and BlockQuantizedMoE
// (BlockFormat itself lives with the dequantisers).

// The attribute spelling ("q8_0") and the name messages print ("Q8_0").
std::string_view block_format_name(BlockFormat format);
std::string_view block_format_display(BlockFormat format);
// Elements and bytes of one block of the format.
uint64_t block_format_elements(BlockFormat format);
uint64_t block_format_bytes(BlockFormat format);
// Exact, case-sensitive match of the format names ("q8_0", not "Q8_0").
EpResult<BlockFormat> parse_block_format(std::string_view name);

// Per group, the CPUs of `groups` that `allowed` contains, in the group's own
// order; groups left empty are skipped. Iterates in ascending group order.
class FilterGroupCpus {
 public:
  FilterGroupCpus(const std::map<uint64_t, std::vector<uint64_t>>& groups, const std::set<uint64_t>& allowed)
      : it_(groups.begin()), end_(groups.end()), allowed_(&allowed) {}
  std::optional<std::pair<uint64_t, std::vector<uint64_t>>> next();

 private:
  std::map<uint64_t, std::vector<uint64_t>>::const_iterator it_, end_;
  const std::set<uint64_t>* allowed_;
};

inline FilterGroupCpus filter_group_cpus(const std::map<uint64_t, std::vector<uint64_t>>& groups,
                                         const std::set<uint64_t>& allowed) {
  return FilterGroupCpus(groups, allowed);
}
// The iterator borrows both containers; temporaries would dangle.
FilterGroupCpus filter_group_cpus(std::map<uint64_t, std::vector<uint64_t>>&&, const std::set<uint64_t>&) = delete;
FilterGroupCpus filter_group_cpus(const std::map<uint64_t, std::vector<uint64_t>>&, std::set<uint64_t>&&) = delete;

// The name of the operator-fusion graph pass.
struct OpFusion {
  static constexpr std::string_view name() { return "OpFusion"; }
};

}  // namespace ostrel::cpu
