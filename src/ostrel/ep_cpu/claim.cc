/*
 * Decides whether the CPU kernels take a node, and words the reason when they do not.
 * claim_node_with_table first asks the kernel table whether operator, domain and opset are
 * registered, then routes the node by domain and name to at most one check. A check returns an
 * empty ClaimVerdict to agree, or text for the first broken rule, so the order of its tests
 * decides which reason is reported. Missing metadata passes in some checks and is itself a reason
 * in others. An accepted node gets a default layout for each output and an estimate of its static
 * input bytes.
 */
#include "ostrel/ep_cpu/claim.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ostrel/ep_api/weight_consumers.h"
#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/frozen_abi.h"
#include "ostrel/ep_cpu/moe_attrs.h"
#include "ostrel/ep_cpu/sparse_attention.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/einsum.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using ir::Dim;

// The element types that TensorScatter and ScatterND share. Types outside the list, such as String
// and Undefined, fall to the default and are refused, so a new type must be added here on purpose.
bool in_scatter_data_set(DataType t) {
  switch (t) {
    case DataType::Float32: case DataType::Uint8: case DataType::Int8: case DataType::Uint16:
    case DataType::Int16: case DataType::Int32: case DataType::Int64: case DataType::Float16:
    case DataType::Float64: case DataType::Uint32: case DataType::Uint64: case DataType::BFloat16:
      return true;
    default:
      return false;
  }
}

bool is_int8_or_uint8(DataType t) { return t == DataType::Int8 || t == DataType::Uint8; }

// Both static with one extent, or both symbolic with one symbol.
bool provably_equal(const Dim& a, const Dim& b) { return a == b; }

// The sizes are compared first because this form of std::equal reads as many elements from b as a
// has and would run past a shorter b.
bool dims_equal(std::span<const Dim> a, std::span<const Dim> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Accepts a scalar or a single element known to be one. A one-dimensional symbolic shape does not
// qualify, since its extent might turn out larger.
bool is_per_tensor(std::span<const Dim> s) { return s.empty() || (s.size() == 1 && s[0] == Dim::Static(1)); }

// Used for message text only: the empty domain is an alias of ai.onnx, and routing still compares
// the domain as it stands on the node.
std::string opset_domain(std::string_view domain) { return domain.empty() ? std::string("ai.onnx") : std::string(domain); }

// An empty verdict means agreement and must stay empty; adding the operator name to it would turn
// acceptance into a refusal.
ClaimVerdict prefixed(std::string_view op, ClaimVerdict v) {
  if (!v) return v;
  return fmt::format("{}: {}", op, *v);
}

}  // namespace

// Checks dtypes only. A missing signal or frame_step counts as Undefined and is refused, so an
// empty list fails here, unlike in the scatter checks below.
ClaimVerdict stft_claim(std::span<const DataType> t) {
  DataType signal = t.empty() ? DataType::Undefined : t[0];
  if (!is_float_set(signal))
    return fmt::format("STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got {}",
                       signal);
  DataType step = t.size() < 2 ? DataType::Undefined : t[1];
  if (step != DataType::Int32 && step != DataType::Int64)
    return fmt::format("STFT frame_step must be int32 or int64, got {}", step);
  // Window and frame_length are optional, and Undefined marks a skipped one. This lets a node give
  // frame_length without a window.
  if (t.size() >= 3 && t[2] != DataType::Undefined && t[2] != signal)
    return fmt::format("STFT window dtype {} must match signal dtype {}", t[2], signal);
  if (t.size() >= 4 && t[3] != DataType::Undefined && t[3] != DataType::Int32 && t[3] != DataType::Int64)
    return fmt::format("STFT frame_length must be int32 or int64, got {}", t[3]);
  return std::nullopt;
}

// An empty list means the dtypes are unknown and passes. Otherwise the cache type must be
// supported, and the update must repeat it exactly.
ClaimVerdict tensor_scatter_claim(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (t.size() == 1 || t.size() >= 4) return fmt::format("TensorScatter requires 2 or 3 inputs, got {}", t.size());
  if (!in_scatter_data_set(t[0]))
    return fmt::format("TensorScatter: cache dtype {} is not implemented by the CPU kernel", t[0]);
  if (t[1] != t[0]) return fmt::format("TensorScatter: update dtype {} must match past_cache dtype {}", t[1], t[0]);
  // A listed third input must be Int64, so an Undefined entry is refused; two entries are the form
  // without write_indices.
  if (t.size() == 3 && t[2] != DataType::Int64)
    return fmt::format("TensorScatter: write_indices must have Int64 dtype, got {}", t[2]);
  return std::nullopt;
}

// As with TensorScatter, an empty list passes, but here all three inputs are required. The data
// type is tested before the updates, so an unsupported type shared by both is reported as a data
// problem.
ClaimVerdict scatter_nd_claim(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (t.size() != 3) return fmt::format("ScatterND requires 3 inputs, got {}", t.size());
  if (!in_scatter_data_set(t[0]))
    return fmt::format("ScatterND: data dtype {} is not implemented by the CPU kernel", t[0]);
  if (t[1] != DataType::Int64) return fmt::format("ScatterND: indices must have Int64 dtype, got {}", t[1]);
  if (t[2] != t[0]) return fmt::format("ScatterND: updates dtype {} must match data dtype {}", t[2], t[0]);
  return std::nullopt;
}

// Accepts per-tensor, per-row (for a) or per-column (for b) quantization. The two shapes are
// proved equal first, so the later tests look at scale alone. For a of [2, 3] a scale of [2]
// passes, and for b of [3, 4] a scale of [4].
ClaimVerdict qlinear_check_scale_zero_point(std::string_view letter, std::span<const Dim> scale,
                                            std::span<const Dim> zero_point, std::span<const Dim> operand, bool is_a) {
  if (!dims_equal(scale, zero_point))
    return fmt::format("QLinearMatMul: {}_scale and {}_zero_point shapes must match", letter, letter);
  if (is_per_tensor(scale)) return std::nullopt;
  const size_t r = operand.size();
  if (r == 2 && scale.size() == 1 && scale[0] == operand[is_a ? 0 : 1]) return std::nullopt;
  // From rank 3 on, the scale must repeat the batch dimensions and hold 1 on the contracted axis:
  // a of [5, 2, 3] takes [5, 2, 1], and b of [5, 3, 4] takes [5, 1, 4]. Equal rank also keeps the
  // end() - 2 range valid. A plain vector is not accepted here.
  if (r >= 3 && scale.size() == r) {
    bool ok = std::equal(scale.begin(), scale.end() - 2, operand.begin());
    if (is_a) ok = ok && scale[r - 2] == operand[r - 2] && scale[r - 1] == Dim::Static(1);
    else ok = ok && scale[r - 2] == Dim::Static(1) && scale[r - 1] == operand[r - 1];
    if (ok) return std::nullopt;
  }
  return fmt::format("QLinearMatMul: invalid {} scale/zero-point shape", letter);
}

// Dtypes and shapes are checked independently, and either list may be empty when unknown. The
// eight inputs are a, b and y in turn, where a and b are tensor, scale and zero point, and y has
// only scale and zero point.
ClaimVerdict qlinear_matmul_claim(const ClaimMetadata& meta) {
  const auto& t = meta.dtypes;
  if (!t.empty()) {
    if (t.size() != 8) return fmt::format("QLinearMatMul requires 8 inputs, got {}", t.size());
    // The output has no input tensor to compare with, so its zero point is checked directly. The
    // zero points of a and b are covered by matching their operands, and a may be Uint8 while b is
    // Int8.
    for (auto [idx, name] : {std::pair<size_t, std::string_view>{0, "A"}, {3, "B"}, {7, "y_zero_point"}})
      if (!is_int8_or_uint8(t[idx]))
        return fmt::format("QLinearMatMul: {} must have Int8 or Uint8 dtype, got {}", name, t[idx]);
    if (t[2] != t[0])
      return fmt::format("QLinearMatMul: {} dtype {} must match input dtype {}", "a_zero_point", t[2], t[0]);
    if (t[5] != t[3])
      return fmt::format("QLinearMatMul: {} dtype {} must match input dtype {}", "b_zero_point", t[5], t[3]);
    for (size_t idx : {1, 4, 6})
      if (t[idx] != DataType::Float32)
        return fmt::format("QLinearMatMul: scale input {} must be Float32, got {}", idx, t[idx]);
  }
  const auto& s = meta.shapes;
  if (s.empty()) return std::nullopt;
  if (s.size() != 8) return fmt::format("QLinearMatMul requires 8 input shapes, got {}", s.size());
  const auto& a = s[0];
  const auto& b = s[3];
  // Scalars have to be turned away before back() and the index b.size() - 2 are used.
  if (a.empty() || b.empty()) return std::string("QLinearMatMul: operands must be at least 1-D");
  // A one-dimensional b contracts over its only dimension, any other over the second to last: [2,
  // 3] times [3, 4] compares 3 with 3.
  const Dim& contraction = b.size() == 1 ? b[0] : b[b.size() - 2];
  if (!provably_equal(a.back(), contraction)) return std::string("QLinearMatMul: inner dimensions are not provably equal");
  // Batch dimensions are those before the last two. The size test keeps the unsigned subtraction
  // from wrapping for a vector.
  const size_t a_batch = a.size() >= 2 ? a.size() - 2 : 0, b_batch = b.size() >= 2 ? b.size() - 2 : 0;
  // Walks the batch dimensions from the right, filling the shorter side with 1. For [5, 1, 2, 3]
  // and [7, 3, 4] it compares 1 with 7, then 5 with the filler 1, and both broadcast.
  for (size_t k = 0; k < std::max(a_batch, b_batch); ++k) {
    Dim x = k < a_batch ? a[a_batch - 1 - k] : Dim::Static(1);
    Dim y = k < b_batch ? b[b_batch - 1 - k] : Dim::Static(1);
    bool ok;
    // Two symbols must be the same one. A symbol against a number passes only if the number is 1:
    // 4 against an unknown N is refused, since N could be neither 1 nor 4.
    if (x.is_symbolic() && y.is_symbolic()) ok = x == y;
    else if (x.is_static() && y.is_static())
      ok = x == y || x == Dim::Static(1) || y == Dim::Static(1);
    else ok = (x.is_static() ? x : y) == Dim::Static(1);
    if (!ok) return std::string("QLinearMatMul: batch dimensions are not provably broadcastable");
  }
  if (auto v = qlinear_check_scale_zero_point("a", s[1], s[2], a, true)) return v;
  if (auto v = qlinear_check_scale_zero_point("b", s[4], s[5], b, false)) return v;
  if (!dims_equal(s[6], s[7])) return std::string("QLinearMatMul: y_scale and y_zero_point shapes must match");
  if (!is_per_tensor(s[6])) return std::string("QLinearMatMul: output scale and zero point must be scalar");
  return std::nullopt;
}

// The inner lambda returns bare reasons so that the operator name is added in a single place.
ClaimVerdict varlen_attention_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto body = [&]() -> ClaimVerdict {
    const size_t n = node.input_count();
    if ((n != 5 && n != 6) || node.output_count != 1)
      return fmt::format("expected 5 or 6 inputs and 1 output, got {} inputs and {} outputs", n, node.output_count);
    // Metadata has to reach the last input that is really present. With six slots and the sixth
    // left empty, five entries are enough; with it filled, six are needed.
    size_t needed = 5;
    for (size_t i = 5; i < n; ++i)
      if (node.has_input(i)) needed = i + 1;
    if (meta.shapes.size() < needed || meta.dtypes.size() < needed)
      return std::string("missing input shape or dtype metadata");
    for (size_t i = 0; i < 3; ++i) {
      if (!is_float_set(meta.dtypes[i]))
        return fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i, meta.dtypes[i]);
      if (i > 0 && meta.dtypes[i] != meta.dtypes[0]) return std::string("Q, K, and V must use the same floating dtype");
      if (meta.shapes[i].size() != 3)
        return fmt::format("input {} must be rank 3 [tokens,heads,dim], got rank {}", i, meta.shapes[i].size());
    }
    for (size_t i = 3; i < n; ++i) {
      // Only the sixth input may be left out. Inputs 3 and 4 are always checked, whatever
      // has_input would say.
      if (i >= 5 && !node.has_input(i)) continue;
      if (meta.dtypes[i] != DataType::Int32 && meta.dtypes[i] != DataType::Int64)
        return fmt::format("input {} must be Int32 or Int64, got {}", i, meta.dtypes[i]);
      if (meta.shapes[i].size() != 1) return fmt::format("input {} must be rank 1", i);
    }
    return std::nullopt;
  };
  return prefixed("VarlenAttention", body());
}

// Tests the input slots first, then dtypes and ranks, then dimensions, and attributes last. Later
// steps dereference what earlier ones have established, so the order matters.
ClaimVerdict packed_multi_head_attention_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto body = [&]() -> ClaimVerdict {
    const size_t n = node.input_count();
    if ((n != 6 && n != 7) || node.output_count != 1)
      return fmt::format("expected 6 or 7 inputs and 1 output, got {} inputs and {} outputs", n, node.output_count);
    // The two bias slots may exist but must be empty, and for that reason slot 3 is missing from
    // the required list below.
    if (node.has_input(3)) return std::string("input 3 Q/K/V bias is unsupported");
    if (n == 7 && node.has_input(6)) return std::string("input 6 attention_bias is unsupported");
    for (size_t i : {0, 1, 2, 4, 5})
      if (!node.has_input(i)) return std::string("Q, K, V, token_offset, and cumulative_sequence_length are required");
    // Six entries are needed although slot 3 is empty, because the metadata is indexed by input
    // position up to 5.
    if (meta.shapes.size() < 6 || meta.dtypes.size() < 6) return std::string("missing input shape or dtype metadata");
    const auto& t = meta.dtypes;
    const auto& s = meta.shapes;
    if (!is_float_set(t[0])) return fmt::format("Q/K/V must be Float32, Float16, or BFloat16, got {}", t[0]);
    for (size_t i = 0; i < 3; ++i) {
      if (i > 0 && t[i] != t[0]) return std::string("Q, K, and V must use the same floating dtype");
      if (s[i].size() != 2) return fmt::format("input {} must be rank 2 [tokens,hidden]", i);
    }
    if (t[4] != DataType::Int32 || s[4].size() != 2) return std::string("token_offset must be rank-2 Int32");
    if (t[5] != DataType::Int32 || s[5].size() != 1) return std::string("cumulative_sequence_length must be rank-1 Int32");
    auto heads = int_attr(node, "num_heads");
    if (!heads) return std::string("missing required int attribute 'num_heads'");
    if (*heads < 1) return fmt::format("num_heads must be positive, got {}", *heads);
    // The cast comes after the test for at least 1, so it cannot wrap, and the remainder below
    // never divides by zero.
    const uint64_t h = static_cast<uint64_t>(*heads);
    constexpr std::array<std::string_view, 3> kNames = {"query", "key", "value"};
    for (size_t i = 0; i < 3; ++i) {
      // A symbolic hidden size is refused because divisibility could not be shown. With 8 heads,
      // 64 passes and 60 leaves 4. Zero needs its own test, as it divides evenly.
      auto hidden = s[i][1].static_extent();
      if (!hidden) return fmt::format("{} hidden dimension must be static", kNames[i]);
      if (*hidden == 0 || *hidden % h != 0)
        return fmt::format("{} hidden dimension {} must be positive and divisible by num_heads {}", kNames[i], *hidden,
                           h);
    }
    // Both extents were proved static in the loop above, so they can be dereferenced. The value
    // size may differ from the other two.
    if (*s[0][1].static_extent() != *s[1][1].static_extent())
      return fmt::format("query hidden dimension {} must equal key hidden dimension {}", *s[0][1].static_extent(),
                         *s[1][1].static_extent());
    for (size_t i : {1, 2}) {
      // Token counts are compared only when both are static; a symbolic count is not a reason to
      // refuse.
      auto q = s[0][0].static_extent(), o = s[i][0].static_extent();
      if (q && o && *q != *o) return fmt::format("Q/K/V token dimensions must match, got {} and {}", *q, *o);
    }
    // The cumulative lengths hold one boundary more than there are sequences, so a batch of 4
    // needs 5 entries.
    auto cu = s[5][0].static_extent(), batch = s[4][0].static_extent();
    if (cu && batch && *cu != *batch + 1)
      return fmt::format("cumulative_sequence_length length {} must equal token_offset batch {} + 1", *cu, *batch);
    return std::nullopt;
  };
  if (auto v = body()) return fmt::format("PackedMultiHeadAttention: {}", *v);
  auto attrs = PackedMhaAttrs::parse(node);
  if (!attrs) return fmt::format("PackedMultiHeadAttention: {}", attrs.error().message());
  return std::nullopt;
}

// Goes as far as building the evaluation plan, so an equation that cannot be planned for these
// shapes is turned down at placement and not at run time.
ClaimVerdict einsum_claim(const NodeView& node, uint64_t opset, const ClaimMetadata& meta) {
  AttrPtr eq = node.attribute("equation");
  if (eq == nullptr)
    return ep::EpError::kernel_failed(
               "Einsum: missing required string attribute `equation`. HOW: export the node with its ONNX equation "
               "attribute.")
        .message();
  auto text = attr_str(eq);
  if (!text)
    return ep::EpError::kernel_failed(
               "Einsum: attribute `equation` must be valid UTF-8 STRING data. HOW: encode an ASCII einsum equation "
               "such as `ik,kj->ij`.")
        .message();
  const std::string equation(*text);
  // The parser below counts inputs by shapes and the dtype loops by dtypes, so the two lists have
  // to agree first.
  if (meta.shapes.size() != meta.dtypes.size())
    return fmt::format(
        "Einsum `{}` received {} input shape(s) but {} input dtype(s); HOW: finish graph type/shape inference before "
        "EP placement",
        equation, meta.shapes.size(), meta.dtypes.size());
  // Only the space character is dropped: "ik, kj -> ij" becomes "ik,kj->ij". Refusals quote both
  // forms, the original and the normalized one.
  std::string normalized;
  for (char c : equation)
    if (c != ' ') normalized.push_back(c);
  auto wrap = [&](std::string rule) {
    return fmt::format("Einsum canonical planning rejected `{}`: Einsum equation `{}`: {}", equation, normalized, rule);
  };
  if (opset < 12)
    return fmt::format("Einsum canonical planning rejected `{}`: Einsum equation `{}`: effective ai.onnx opset {} "
                       "predates Einsum-12; HOW: export this node with ai.onnx opset >= 12",
                       equation, normalized, opset);
  auto parsed = ir::EinsumEquation::parse(normalized, meta.shapes.size());
  if (!parsed) return wrap(parsed.error().detail);
  const auto& t = meta.dtypes;
  // The shape list has the same length, so this also covers a node without inputs, and t[0] may be
  // used below.
  if (t.empty()) return wrap("expected at least one input, found none");
  // BFloat16 is admitted from opset 28 on. The same flag goes to the plan so that both apply one
  // rule.
  const bool bf16 = opset >= 28;
  for (size_t i = 0; i < t.size(); ++i)
    if (!ir::einsum_admits(t[i], bf16)) return wrap(ir::einsum_not_admitted_text(i, t[i], bf16));
  // Each dtype was admitted on its own above, so a mismatch here is between two supported types.
  for (size_t i = 1; i < t.size(); ++i)
    if (t[i] != t[0])
      return wrap(fmt::format("input #{} has dtype {}, but another known input established homogeneous dtype {}", i,
                              t[i], t[0]));
  std::vector<ir::Shape> shapes(meta.shapes.begin(), meta.shapes.end());
  // The plan is dropped at once; only whether it can be built matters here.
  auto plan = ir::EinsumPlan::build(normalized, *parsed, shapes, bf16);
  if (!plan) return wrap(plan.error().detail);
  return std::nullopt;
}

// Registration comes first, so the specific checks run only for operators the table supports at
// this opset.
ep::ClaimOutcome claim_node_with_table(const ep::OpKernelTable& table, const ir::Node& node, uint64_t opset,
                                       std::span<const ir::Shape> input_shapes,
                                       std::span<const ir::DataType> input_dtypes) {
  if (!table.supports(node.op_type, node.domain, opset)) {
    std::string domain = opset_domain(node.domain);
    // Tells an operator registered at some other opset from one that is not registered at all, and
    // names its first version in the former case.
    if (auto first = table.first_version(node.op_type, node.domain))
      return ep::ClaimOutcome::declined(fmt::format(
          "no handler for {}::{} at opset {} \u2014 this EP registers {} since opset {} (or: add a claim+handler)",
          domain, node.op_type, opset, node.op_type, *first));
    return ep::ClaimOutcome::declined(
        fmt::format("no handler for {}::{} at opset {} \u2014 add a claim+handler", domain, node.op_type, opset));
  }
  const NodeView view = view_of(node);
  const ClaimMetadata meta{input_shapes, input_dtypes};
  const std::string_view op = node.op_type, domain = node.domain;
  // QLinearMatMul and ScatterND are checked under either spelling of the ONNX domain.
  const bool onnx_any = domain.empty() || domain == "ai.onnx";
  // Starts out empty, so an operator that matches no branch below is accepted on its registration
  // alone.
  ClaimVerdict verdict;
  if (domain == "pkg.velk") {
    if (op == "CompressedSparseAttention") verdict = compressed_sparse_attention_claim(view, meta);
    else if (op == "PackedVarlenAttention") verdict = packed_varlen_attention_claim(view, meta);
    else if (op == "IndexShare") verdict = index_share_claim(view, meta);
    else if (op == "DsaIndexSelect") verdict = dsa_index_select_claim(view, meta);
    else if (op == "BlockQuantizedMoE") verdict = block_quantized_moe_claim_check(view, meta);
    else if (op == "VarlenAttention") verdict = varlen_attention_claim(view, meta);
  } else if (domain == "com.microsoft") {
    if (op == "PackedMultiHeadAttention") verdict = packed_multi_head_attention_claim(view, meta);
    else if (op == "MoE") verdict = claim_check_moe(view);
    else if (op == "QMoE") verdict = claim_check_qmoe(view);
    else if (op == "Attention") verdict = claim_check_msft_attention(view);
    else if (op == "MultiHeadAttention") verdict = claim_check_mha(view);
    else if (op == "GroupQueryAttention") verdict = claim_check_gqa(view);
  } else if (domain.empty() && op == "Einsum") {
    verdict = einsum_claim(view, opset, meta);
  } else if (domain.empty() && op == "STFT") {
    verdict = stft_claim(input_dtypes);
  } else if (domain.empty() && op == "TensorScatter") {
    verdict = tensor_scatter_claim(input_dtypes);
  } else if (onnx_any && op == "QLinearMatMul") {
    verdict = qlinear_matmul_claim(meta);
  } else if (onnx_any && op == "ScatterND") {
    verdict = scatter_nd_claim(input_dtypes);
  } else if (domain == "ai.onnx" && op == "Attention") {
    verdict = claim_check_attention(view);
  }
  if (verdict) return ep::ClaimOutcome::declined(std::move(*verdict));
  ep::NodeClaim claim;
  // One default layout for each output slot, keeping the list the same length as node.outputs.
  claim.output_layouts.assign(node.outputs.size(), ir::TensorLayout{});
  claim.estimated_input_bytes = ep::estimate_static_input_bytes(input_shapes, input_dtypes);
  return ep::ClaimOutcome::accepted(std::move(claim));
}

}  // namespace ostrel::cpu
