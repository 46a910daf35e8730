/*
 * Turns the attributes of a mixture-of-experts node into plain structs, filling in defaults for
 * absent attributes and returning an error for a wrong kind or a value out of range. The float and
 * the quantised parser both run MoeAttrs::parse first and then treat block_size in opposite ways:
 * one refuses anything but zero, the other demands a power of two. The claim checks run these same
 * parsers, throw the parsed values away and return just the error text, or nullopt when parsing
 * succeeded.
 */
#include "ostrel/ep_cpu/moe_attrs.h"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::cpu {
namespace {

tl::unexpected<EpError> moe_fail(std::string_view m) { return tl::unexpected(moe_error(m)); }
tl::unexpected<EpError> qmoe_fail(std::string_view m) { return tl::unexpected(qmoe_error(m)); }

// The fallback applies to an absent attribute alone; one that is present with another kind is an
// error. The function pointer picks which operator name the message starts with.
EpResult<int64_t> int_attr_with(const NodeView& node, std::string_view name, int64_t fallback,
                                EpError (*err)(std::string_view)) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return fallback;
  if (auto v = attr_int(a)) return *v;
  return tl::unexpected(err(fmt::format("attribute {} must be an integer", name)));
}

// The activation name must match exactly, in lower case. The numeric settings are checked whatever
// the activation is, so even a relu node with a NaN activation_alpha is refused.
EpResult<MoeActivation> resolve_moe_activation(std::string_view text, int64_t swiglu_fusion, float alpha, float beta,
                                               float limit) {
  MoeActivation act;
  if (text == "relu") act.kind = MoeActivationKind::Relu;
  else if (text == "gelu") act.kind = MoeActivationKind::Gelu;
  else if (text == "silu") act.kind = MoeActivationKind::Silu;
  else if (text == "swiglu") act.kind = MoeActivationKind::SwiGlu;
  else if (text == "identity") act.kind = MoeActivationKind::Identity;
  else
    return moe_fail(
        fmt::format("unsupported activation_type '{}' (supported: relu, gelu, silu, swiglu, identity)", text));
  // Negative values are outside 0..2 as well.
  if (swiglu_fusion < 0 || swiglu_fusion > 2)
    return moe_fail(fmt::format("swiglu_fusion must be 0, 1, or 2, got {}", swiglu_fusion));
  // Reached with a value already known to be 0, 1 or 2; relu with swiglu_fusion=1 stops here.
  if (act.kind != MoeActivationKind::SwiGlu && swiglu_fusion != 0)
    return moe_fail("swiglu_fusion is only valid when activation_type='swiglu'");
  if (!std::isfinite(alpha)) return moe_fail(fmt::format("attribute {} must be finite, got {}", "activation_alpha", alpha));
  if (!std::isfinite(beta)) return moe_fail(fmt::format("attribute {} must be finite, got {}", "activation_beta", beta));
  // Written as a negated comparison so that NaN fails as well: NaN > 0 is false, and the negation
  // makes it an error.
  if (!(limit > 0.0f) || !std::isfinite(limit))
    return moe_fail(fmt::format("attribute swiglu_limit must be positive and finite, got {}", limit));
  // The cast to unsigned keeps the value because the range test above has excluded negatives.
  act.swiglu_fusion = static_cast<uint64_t>(swiglu_fusion);
  act.activation_alpha = alpha;
  act.activation_beta = beta;
  act.swiglu_limit = limit;
  return act;
}

}  // namespace

EpError moe_error(std::string_view message) { return op_error("MoE", message); }
EpError qmoe_error(std::string_view message) { return op_error("QMoE", message); }

EpResult<int64_t> moe_int_attr(const NodeView& node, std::string_view name, int64_t fallback) {
  return int_attr_with(node, name, fallback, &moe_error);
}

EpResult<int64_t> qmoe_int_attr(const NodeView& node, std::string_view name, int64_t fallback) {
  return int_attr_with(node, name, fallback, &qmoe_error);
}

EpResult<float> moe_float_attr(const NodeView& node, std::string_view name, float fallback) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return fallback;
  if (auto v = attr_float(a)) return *v;
  return moe_fail(fmt::format("attribute {} must be a float", name));
}

// Stricter than a plain non-zero test: an absent attribute is false, 0 and 1 are taken, and 2 or
// -1 is an error.
EpResult<bool> moe_bool_attr(const NodeView& node, std::string_view name) {
  auto v = moe_int_attr(node, name, 0);
  if (!v) return tl::unexpected(v.error());
  if (*v != 0 && *v != 1) return moe_fail(fmt::format("attribute {} must be 0 or 1, got {}", name, *v));
  return *v == 1;
}

EpResult<MoeAttrs> MoeAttrs::parse(const NodeView& node, bool check_sparse_mixer) {
  MoeAttrs a;
  auto k = moe_int_attr(node, "k", 1);
  if (!k) return tl::unexpected(k.error());
  if (*k < 1) return moe_fail(fmt::format("k must be > 0, got {}", *k));
  a.k = *k;
  // Only a view of the node's text. It is consumed by resolve_moe_activation before this function
  // returns, so nothing in the result borrows from the node.
  std::string_view activation = "relu";
  if (AttrPtr t = node.attribute("activation_type")) {
    auto text = attr_str(t);
    if (!text) return moe_fail("attribute activation_type must be a string");
    activation = *text;
  }
  auto normalize = moe_bool_attr(node, "normalize_routing_weights");
  if (!normalize) return tl::unexpected(normalize.error());
  a.normalize_routing_weights = *normalize;
  if (check_sparse_mixer) {
    auto sparse = moe_bool_attr(node, "use_sparse_mixer");
    if (!sparse) return tl::unexpected(sparse.error());
    if (*sparse) return moe_fail("use_sparse_mixer=1 is unsupported by the Phase-1 CPU reference kernel");
  }
  auto fusion = moe_int_attr(node, "swiglu_fusion", 0);
  if (!fusion) return tl::unexpected(fusion.error());
  auto alpha = moe_float_attr(node, "activation_alpha", 1.0f);
  if (!alpha) return tl::unexpected(alpha.error());
  auto beta = moe_float_attr(node, "activation_beta", 0.0f);
  if (!beta) return tl::unexpected(beta.error());
  // The default is the largest finite float, in effect no limit; infinity would fail the finite
  // test in resolve_moe_activation.
  auto limit = moe_float_attr(node, "swiglu_limit", 3.4028235e38f);
  if (!limit) return tl::unexpected(limit.error());
  auto act = resolve_moe_activation(activation, *fusion, *alpha, *beta, *limit);
  if (!act) return tl::unexpected(act.error());
  a.activation = *act;
  return a;
}

EpResult<QmoeAttrs> QmoeAttrs::parse(const NodeView& node) {
  QmoeAttrs q;
  // Errors in the shared attributes therefore start with "MoE", even for a QMoE node; those found
  // below start with "QMoE".
  auto moe = MoeAttrs::parse(node, true);
  if (!moe) return tl::unexpected(moe.error());
  q.moe = *moe;
  auto bits = qmoe_int_attr(node, "expert_weight_bits", 4);
  if (!bits) return tl::unexpected(bits.error());
  // The doubled braces in the format string print as single ones.
  if (*bits != 1 && *bits != 2 && *bits != 4 && *bits != 8)
    return qmoe_fail(fmt::format("expert_weight_bits must be one of {{1, 2, 4, 8}}, got {}", *bits));
  q.expert_weight_bits = *bits;
  auto block = qmoe_int_attr(node, "block_size", 0);
  if (!block) return tl::unexpected(block.error());
  // The default of 0 fails the first test, so the attribute is in effect required. A power of two
  // shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32 and is refused. Testing
  // the size first also keeps negative values away from the subtraction.
  if (*block < 16 || (*block & (*block - 1)) != 0)
    return qmoe_fail(fmt::format("block_size must be a power of two and at least 16, got {}", *block));
  q.block_size = *block;
  // An absent quant_type is accepted and means the same as "int".
  if (AttrPtr t = node.attribute("quant_type")) {
    auto text = attr_str(t);
    if (!text) return qmoe_fail("attribute quant_type must be a string");
    if (*text != "int")
      return qmoe_fail(
          fmt::format("quant_type='{}' is unsupported; this kernel implements integer affine QMoE only", *text));
  }
  return q;
}

EpResult<MoeAttrs> parse_float_moe(const NodeView& node) {
  auto moe = MoeAttrs::parse(node, true);
  if (!moe) return moe;
  // With 0 as the fallback, an explicit block_size of 0 passes just like an absent one.
  auto block = moe_int_attr(node, "block_size", 0);
  if (!block) return tl::unexpected(block.error());
  if (*block != 0) return moe_fail("block_size is a QMoE quantization attribute and is unsupported by float MoE");
  return moe;
}

ClaimVerdict claim_check_moe(const NodeView& node) {
  auto r = parse_float_moe(node);
  if (r) return std::nullopt;
  return r.error().message();
}

ClaimVerdict claim_check_qmoe(const NodeView& node) {
  auto r = QmoeAttrs::parse(node);
  if (r) return std::nullopt;
  return r.error().message();
}

}  // namespace ostrel::cpu
