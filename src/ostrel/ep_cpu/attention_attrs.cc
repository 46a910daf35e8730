/*
 * Turns node attributes into the plain records the attention kernels use, refusing values they do
 * not support. Each parser that can fail returns at its first failure, so the order of its checks
 * decides which message a node with several faults gets. The claim checks run the same parsers,
 * drop the record and keep the error text alone; an empty result means the node is accepted. Scale
 * handling differs between parsers: some treat a non-positive value as absent, others keep
 * whatever is given.
 */
#include "ostrel/ep_cpu/attention_attrs.h"

#include <fmt/format.h>

#include <cmath>

#include "ostrel/ep_cpu/sparse_attention.h"

namespace ostrel::cpu {
namespace {

// A positive Float scale is taken; zero, negative or absent leaves it unset.
void read_positive_scale(const NodeView& node, bool& has_scale, float& scale) {
  auto s = float_attr(node, "scale");
  // NaN compares false with 0, so it is left unset too, while positive infinity passes.
  has_scale = s && *s > 0.0f;
  scale = has_scale ? *s : 0.0f;
}

std::optional<std::string> verdict(const EpError* error) {
  if (error == nullptr) return std::nullopt;
  return error->message();
}

template <typename T>
std::optional<std::string> verdict_of(const EpResult<T>& r) {
  // error() may be read only when r holds no value, so success is decided first.
  return r ? std::nullopt : verdict(&r.error());
}

}  // namespace

EpResult<MsftAttentionAttrs> MsftAttentionAttrs::parse(const NodeView& node) {
  MsftAttentionAttrs a;
  auto heads = int_attr(node, "num_heads");
  if (!heads) return ep::kernel_failed("Attention: missing required `num_heads` attribute");
  if (*heads < 1) return ep::kernel_failed(fmt::format("Attention: num_heads must be > 0, got {}", *heads));
  a.num_heads = *heads;
  // Only a value of exactly 1 is refused; an absent attribute gives an empty optional, which does
  // not equal 1.
  if (int_attr(node, "do_rotary") == 1)
    return ep::kernel_failed(
        "Attention: `do_rotary` is not supported (fuse MHA + RotaryEmbedding instead, as ORT's CPU kernel requires)");
  if (int_attr(node, "past_present_share_buffer") == 1)
    return ep::kernel_failed(
        "Attention: `past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported");
  read_positive_scale(node, a.has_scale, a.scale);
  a.mask_filter_value = float_attr(node, "mask_filter_value").value_or(-10000.0f);
  a.unidirectional = int_attr(node, "unidirectional") == 1;
  if (const auto* sizes = attr_ints(node.attribute("qkv_hidden_sizes"))) {
    if (sizes->size() != 3)
      return ep::kernel_failed(fmt::format("Attention: qkv_hidden_sizes must have 3 elements, got {}", sizes->size()));
    for (int64_t v : *sizes) {
      // num_heads is already known to be at least 1, so the modulo cannot divide by zero. With 8
      // heads, 512 passes (64 per head) and 100 is refused (remainder 4).
      if (v <= 0 || v % a.num_heads != 0)
        return ep::kernel_failed(fmt::format(
            "Attention: qkv_hidden_sizes element {} must be > 0 and divisible by num_heads {}", v, a.num_heads));
    }
    // Queries and keys meet in a dot product, so their widths must agree; the value width is free
    // to differ, as in {512, 512, 256}.
    if ((*sizes)[0] != (*sizes)[1])
      return ep::kernel_failed("Attention: qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)");
    a.has_qkv_hidden_sizes = true;
    a.q_hidden = a.k_hidden = (*sizes)[0];
    a.v_hidden = (*sizes)[2];
  }
  return a;
}

EpResult<MhaAttrs> MhaAttrs::parse(const NodeView& node) {
  MhaAttrs a;
  auto heads = int_attr(node, "num_heads");
  if (!heads) return ep::kernel_failed("MultiHeadAttention: missing required `num_heads` attribute");
  if (*heads < 1) return ep::kernel_failed(fmt::format("MultiHeadAttention: num_heads must be > 0, got {}", *heads));
  a.num_heads = *heads;
  read_positive_scale(node, a.has_scale, a.scale);
  a.mask_filter_value = float_attr(node, "mask_filter_value").value_or(-10000.0f);
  a.unidirectional = int_attr(node, "unidirectional") == 1;
  return a;
}

EpResult<GqaAttrs> GqaAttrs::parse(const NodeView& node) {
  GqaAttrs a;
  // Both counts are checked to be at least 1 before the modulo below divides by kv_num_heads.
  for (const char* name : {"num_heads", "kv_num_heads"}) {
    auto v = int_attr(node, name);
    if (!v) return ep::kernel_failed(fmt::format("GroupQueryAttention: missing required `{}` attribute", name));
    if (*v < 1) return ep::kernel_failed(fmt::format("GroupQueryAttention: `{}` must be > 0", name));
    (std::string_view(name) == "num_heads" ? a.num_heads : a.kv_num_heads) = *v;
  }
  // 8 heads over 2 key-value heads gives 4 query heads to each; 8 over 3 leaves a remainder and is
  // refused.
  if (a.num_heads % a.kv_num_heads != 0)
    return ep::kernel_failed(fmt::format("GroupQueryAttention: num_heads {} must be a multiple of kv_num_heads {}",
                                         a.num_heads, a.kv_num_heads));
  for (const char* name : {"k_quant_type", "v_quant_type"}) {
    AttrPtr q = node.attribute(name);
    // An absent attribute passes. One that is present but yields no string is refused along with
    // other texts, because an empty optional differs from the one holding NONE.
    if (q != nullptr && attr_str(q) != std::optional<std::string_view>("NONE"))
      return ep::kernel_failed(
          fmt::format("GroupQueryAttention: `{}` other than NONE is not yet supported by the f32 CPU kernel", name));
  }
  // Absent and an explicit 0 both pass; here and for qk_output any other value is refused,
  // negative ones included.
  if (int_attr(node, "kv_cache_bit_width").value_or(0) != 0)
    return ep::kernel_failed("GroupQueryAttention: quantized KV cache is not yet supported");
  if (int_attr(node, "qk_output").value_or(0) != 0)
    return ep::kernel_failed("GroupQueryAttention: qk_output is not yet supported");
  if (int_attr(node, "smooth_softmax") == 1)
    return ep::kernel_failed("GroupQueryAttention: smooth_softmax is not yet supported");
  a.softcap = float_attr(node, "softcap").value_or(0.0f);
  if (a.softcap < 0.0f) return ep::kernel_failed("GroupQueryAttention: softcap must be non-negative");
  read_positive_scale(node, a.has_scale, a.scale);
  a.do_rotary = flag_attr(node, "do_rotary");
  a.rotary_interleaved = flag_attr(node, "rotary_interleaved");
  a.local_window_size = int_attr(node, "local_window_size").value_or(-1);
  return a;
}

EpResult<PackedMhaAttrs> PackedMhaAttrs::parse(const NodeView& node) {
  PackedMhaAttrs a;
  auto heads = int_attr(node, "num_heads");
  if (!heads) return tl::unexpected(packed_mha_error("missing required int attribute 'num_heads'"));
  if (*heads < 1) return tl::unexpected(packed_mha_error(fmt::format("num_heads must be positive, got {}", *heads)));
  a.num_heads = *heads;
  AttrPtr s = node.attribute("scale");
  // This parser is stricter than the shared helper: a scale of the wrong type or a non-finite one
  // is an error, not an unset value. The test must come before read_positive_scale, which would
  // accept positive infinity. A finite -2 gets through here and is then left unset.
  if (s != nullptr) {
    auto v = attr_float(s);
    if (!v) return tl::unexpected(packed_mha_error("scale attribute must be a float"));
    if (!std::isfinite(*v)) return tl::unexpected(packed_mha_error("scale must be finite"));
  }
  read_positive_scale(node, a.has_scale, a.scale);
  return a;
}

EpResult<AttentionAttrs> AttentionAttrs::parse(const NodeView& node, uint32_t opset) {
  AttentionAttrs a;
  read_positive_scale(node, a.has_scale, a.scale);
  a.is_causal = flag_attr(node, "is_causal");
  // The comma keeps both assignments under the if, so the flag and the count are set together. The
  // flag lets a reader tell an absent count from a given one; the value is stored as read.
  if (auto q = int_attr(node, "q_num_heads")) a.has_q_num_heads = true, a.q_num_heads = *q;
  if (auto kv = int_attr(node, "kv_num_heads")) a.has_kv_num_heads = true, a.kv_num_heads = *kv;
  a.qk_matmul_output_mode = int_attr(node, "qk_matmul_output_mode").value_or(0);
  if (a.qk_matmul_output_mode < 0 || a.qk_matmul_output_mode > 3)
    return ep::kernel_failed(
        fmt::format("Attention: qk_matmul_output_mode {} is not supported (only 0, 1, 2, 3 are implemented)",
                    a.qk_matmul_output_mode));
  a.softcap = float_attr(node, "softcap").value_or(0.0f);
  a.opset = opset;
  return a;
}

EpResult<VarlenAttentionAttrs> VarlenAttentionAttrs::parse(const NodeView& node) {
  VarlenAttentionAttrs a;
  a.softcap = float_attr(node, "softcap").value_or(0.0f);
  if (a.softcap < 0.0f) return tl::unexpected(op_error("VarlenAttention", "softcap must be non-negative"));
  // An absent softcap and an explicit 0 look the same afterwards: value 0 and has_softcap false.
  a.has_softcap = a.softcap != 0.0f;
  // Unlike read_positive_scale, this keeps a given zero or negative scale and marks it as present.
  if (auto s = float_attr(node, "scale")) a.has_scale = true, a.scale = *s;
  a.is_causal = flag_attr(node, "is_causal");
  return a;
}

EpResult<PackedVarlenAttentionAttrs> PackedVarlenAttentionAttrs::parse(const NodeView& node) {
  PackedVarlenAttentionAttrs a;
  auto heads = int_attr(node, "num_heads");
  if (!heads) return tl::unexpected(packed_varlen_error("missing required int attribute 'num_heads'"));
  if (*heads < 1)
    return tl::unexpected(packed_varlen_error(fmt::format("num_heads must be positive, got {}", *heads)));
  a.num_heads = *heads;
  // The count is optional here, in contrast to GqaAttrs, but a given one must be at least 1.
  if (auto kv = int_attr(node, "kv_num_heads")) {
    if (*kv < 1)
      return tl::unexpected(packed_varlen_error(fmt::format("kv_num_heads must be positive, got {}", *kv)));
    a.has_kv_num_heads = true;
    a.kv_num_heads = *kv;
  }
  a.softcap = float_attr(node, "softcap").value_or(0.0f);
  a.has_softcap = a.softcap != 0.0f;
  if (auto s = float_attr(node, "scale")) a.has_scale = true, a.scale = *s;
  a.is_causal = flag_attr(node, "is_causal");
  return a;
}

EpResult<FusedAttentionAttrs> FusedAttentionAttrs::parse(const NodeView& node) {
  FusedAttentionAttrs a;
  // Here the scale is mandatory and its sign is not tested: 0 and negative values are stored as
  // given.
  auto s = float_attr(node, "scale");
  if (!s) return ep::kernel_failed("FusedAttention: missing f32 `scale` attribute");
  a.scale = *s;
  a.k_transposed = flag_attr(node, "k_transposed");
  return a;
}

EpResult<void> check_sparse_kv_gather_node(const NodeView& node,
                                           std::span<const std::vector<uint64_t>> input_shapes) {
  if (auto v = int_attr(node, "index_layout_version"); v && *v != 1)
    return tl::unexpected(sparse_kv_gather_error(fmt::format("index_layout_version must be {}, got {}", 1, *v)));
  if (AttrPtr oor = node.attribute("out_of_range")) {
    auto text = attr_str(oor);
    if (!text) return tl::unexpected(sparse_kv_gather_error("attribute out_of_range must be a UTF-8 string"));
    if (*text != "error")
      return tl::unexpected(sparse_kv_gather_error(
          fmt::format("Unsupported: out_of_range='{}' is unsupported; v1 requires 'error'", *text)));
  }
  // With fewer than two shapes the attribute checks alone decide. The computed output shape is
  // thrown away; only a failure to compute it matters.
  if (input_shapes.size() >= 2) {
    auto shape = sparse_kv_gather_output_shape(input_shapes[0], input_shapes[1]);
    if (!shape) return tl::unexpected(shape.error());
  }
  return {};
}

std::optional<std::string> claim_check_msft_attention(const NodeView& node) {
  return verdict_of(MsftAttentionAttrs::parse(node));
}
std::optional<std::string> claim_check_mha(const NodeView& node) { return verdict_of(MhaAttrs::parse(node)); }
std::optional<std::string> claim_check_attention(const NodeView& node) {
  // The opset only fills the record; claim needs the verdict.
  return verdict_of(AttentionAttrs::parse(node, 26));
}
std::optional<std::string> claim_check_gqa(const NodeView& node) { return verdict_of(GqaAttrs::parse(node)); }

}  // namespace ostrel::cpu
