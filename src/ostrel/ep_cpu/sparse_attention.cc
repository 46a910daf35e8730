/*
 * Checks compressed sparse attention and packed varlen attention nodes against attribute, dtype
 * and shape rules, and computes the output shape of a sparse KV gather. For the compressed
 * operator, the claim parses the attributes first, then requires metadata for each positional
 * input, and only then runs the body that indexes this metadata. Claims return nullopt to accept
 * and a message to refuse, while the parser and the gather helpers return an EpError. Claim shapes
 * may be partly symbolic, and an axis with an unknown extent passes its rule.
 */
#include "ostrel/ep_cpu/sparse_attention.h"

#include <fmt/format.h>

#include <cmath>

#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"

#include "support/checked.h"
#include "support/debug_fmt.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using ir::Dim;

constexpr std::string_view kCsa = "CompressedSparseAttention";

// The position is the input index, so the order must stay in step with the rows of csa_rows.
// Entries 0 to 10 are required, 11 to 18 have rows only at ratio 4, and 19 is the optional bias.
constexpr std::array<std::string_view, 20> kCsaInputNames = {
    "query",          "current_kv",           "compressor_kv",       "compressor_gate",
    "compressor_ape", "compressor_norm",      "past_compressed_kv",  "past_compression_carry",
    "seqlens_k",      "total_sequence_length", "head_sink",          "index_query",
    "index_weight",   "index_compressor_kv",  "index_compressor_gate", "index_compressor_ape",
    "index_compressor_norm", "past_index_key", "past_index_carry",   "attention_bias",
};

// Returning a bare unexpected lets one helper serve functions whose EpResult value types differ.
tl::unexpected<EpError> csa_fail(std::string_view detail) {
  return tl::unexpected(compressed_sparse_attention_error(detail));
}
tl::unexpected<EpError> csa_unsupported(std::string_view detail) {
  return tl::unexpected(compressed_sparse_attention_error(fmt::format("Unsupported: {}", detail)));
}

// Required positive integer of the factory block.
EpResult<int64_t> required_positive(const NodeView& node, std::string_view name) {
  auto v = int_attr(node, name);
  if (!v) return csa_fail(fmt::format("missing required integer attribute {}", name));
  if (*v < 1) return csa_fail(fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

// Non-negative integer; absent means 0.
EpResult<int64_t> non_negative(const NodeView& node, std::string_view name) {
  // Looking the attribute up first separates absence, which yields 0, from a present value that is
  // not an integer, which is an error.
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return 0;
  auto v = attr_int(a);
  if (!v) return csa_fail(fmt::format("attribute {} must be an integer", name));
  if (*v < 0) return csa_fail(fmt::format("{} must be non-negative, got {}", name, *v));
  return *v;
}

// Absence is accepted as if the value were 1.
EpResult<void> must_equal_one(const NodeView& node, std::string_view name) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return {};
  auto v = attr_int(a);
  if (!v) return csa_fail(fmt::format("attribute {} must be an integer", name));
  if (*v != 1) return csa_fail(fmt::format("{} must be {}, got {}", name, 1, *v));
  return {};
}

// An absent attribute reads as f32, so a ratio-4 node that omits it is refused in the claim body,
// which demands fp8_e4m3_block64.
std::string_view csa_cache_format_text(const NodeView& node) {
  // The factory has refused a present non-text value already.
  return str_attr(node, "cache_format").value_or("f32");
}

// Used while building messages, where a missing input or axis must give "?" and not an
// out-of-range read.
std::string dim_text(std::span<const std::vector<Dim>> shapes, size_t input, size_t axis) {
  if (input < shapes.size() && axis < shapes[input].size()) return ir::debug(shapes[input][axis]);
  return "?";
}

// The row's index in the table is the input index, and the number of rules is also the exact rank
// required; an empty list means a scalar.
struct CsaRow {
  DataType dtype;
  std::vector<AxisRule> rules;
};

// The fixed input table of one compression ratio.
std::vector<CsaRow> csa_rows(int64_t ratio, bool f32_cache, uint64_t num_heads, uint64_t index_num_heads) {
  // B and Sq tie an axis to axes 0 and 1 of the query. The query's own row uses any and non-zero
  // there, since it is the reference.
  const AxisRule B = AxisRule::same_as(0, 0), Sq = AxisRule::same_as(0, 1), any = AxisRule::any();
  auto X = [](uint64_t n) { return AxisRule::exact(n); };
  const DataType F = DataType::Float32;
  std::vector<CsaRow> rows;
  if (ratio == 128) {
    // These rows cover inputs 0 to 10. Row 6 is the one that depends on the cache format: Float32
    // with a last axis of 512 for f32, otherwise Uint8 with 583.
    rows = {
        {F, {any, AxisRule::non_zero(), X(num_heads), X(512)}},
        {F, {B, any, X(512)}},
        {F, {B, Sq, X(512)}},
        {F, {B, Sq, X(512)}},
        {F, {X(128), X(512)}},
        {F, {X(512)}},
        {f32_cache ? F : DataType::Uint8, {B, any, X(f32_cache ? 512 : 583)}},
        {F, {B, X(128), X(2), X(512)}},
        {DataType::Int32, {B}},
        {DataType::Int64, {}},
        {F, {X(num_heads)}},
    };
  } else {
    // Rows 11 to 18 add the index inputs. The f32_cache flag is not consulted here, because the
    // claim body has already insisted on the fp8 format for this ratio.
    rows = {
        {F, {any, AxisRule::non_zero(), X(num_heads), X(512)}},
        {F, {B, any, X(512)}},
        {F, {B, Sq, X(1024)}},
        {F, {B, Sq, X(1024)}},
        {F, {X(4), X(1024)}},
        {F, {X(512)}},
        {DataType::Uint8, {B, any, X(583)}},
        {F, {B, X(8), X(2), X(1024)}},
        {DataType::Int32, {B}},
        {DataType::Int64, {}},
        {F, {X(num_heads)}},
        {F, {B, Sq, X(index_num_heads), X(128)}},
        {F, {B, Sq, X(index_num_heads)}},
        {F, {B, Sq, X(256)}},
        {F, {B, Sq, X(256)}},
        {F, {X(4), X(256)}},
        {F, {X(128)}},
        {DataType::Uint8, {B, any, X(68)}},
        {F, {B, X(8), X(2), X(256)}},
    };
  }
  return rows;
}

// Head-dimension check of both ratios (detail text without prefix).
ClaimVerdict check_head_dims(const NodeView& node, int64_t ratio) {
  auto head_dim = claim_int_attribute(node, "head_dim");
  if (!head_dim) return head_dim.error();
  if (*head_dim != 512) return fmt::format("ratio-{} requires head_dim=512", ratio);
  AttrPtr rope = node.attribute("qk_rope_head_dim");
  // The parser turns an absent value into 0 and lets it through, so the claim has to refuse
  // absence itself.
  if (rope == nullptr) return fmt::format("ratio-{} requires qk_rope_head_dim=64", ratio);
  auto v = attr_int(rope);
  if (!v) return std::string("qk_rope_head_dim must be an integer");
  if (*v != 64) return fmt::format("ratio-{} requires qk_rope_head_dim=64", ratio);
  return std::nullopt;
}

// Returns the first refusal without the operator name, which the caller puts in front. The node
// must have passed the parser, and meta.dtypes needs at least one entry per table row (11 or 19),
// because the dtype loop indexes it without a bounds check.
ClaimVerdict csa_claim_body(const NodeView& node, const ClaimMetadata& meta, int64_t ratio) {
  std::string_view format = csa_cache_format_text(node);
  if (ratio == 4) {
    // An empty optional is unequal to 128, so a missing attribute is refused too. The parser
    // accepts other positive values, such as 64, and this line narrows them.
    if (int_attr(node, "index_head_dim") != 128) return std::string("ratio-4 requires index_head_dim=128");
    if (format != "fp8_e4m3_block64")
      return fmt::format("ratio-4 requires cache_format='fp8_e4m3_block64', got '{}'", format);
  } else if (format == "fp4_e2m1_block32") {
    // The parser admits three format names, so this refusal leaves f32 and fp8_e4m3_block64 for
    // ratio 128.
    return std::string("ratio-128 attention-compressor state uses f32 or hybrid FP8/BF16 records, not FP4");
  }
  if (auto v = check_head_dims(node, ratio)) return v;

  // Element types come before the attribute reads that size the shape rules.
  auto type_rows = csa_rows(ratio, format == "f32", 0, 0);
  // The zero head counts in this first table do not matter because only its dtypes are read; the
  // table built further down carries the real counts.
  for (size_t i = 0; i < type_rows.size(); ++i) {
    if (meta.dtypes[i] != type_rows[i].dtype)
      return fmt::format("input {} ('{}') dtype {} unsupported; expected {}", i, kCsaInputNames[i], meta.dtypes[i],
                         type_rows[i].dtype);
  }
  auto heads = claim_int_attribute(node, "num_heads");
  if (!heads) return heads.error();
  uint64_t index_heads = 0;
  if (ratio == 4) {
    auto ih = claim_int_attribute(node, "index_num_heads");
    if (!ih) return ih.error();
    // The cast cannot wrap, since claim_int_attribute has refused negative values.
    index_heads = static_cast<uint64_t>(*ih);
  }
  auto rows = csa_rows(ratio, format == "f32", static_cast<uint64_t>(*heads), index_heads);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto v = check_input_shape(meta.shapes, i, kCsaInputNames[i], rows[i].rules)) return v;
  }

  // Optional attention bias.
  if (meta.dtypes.size() >= 20 && node.has_input(19)) {
    if (meta.dtypes[19] != DataType::Float32)
      return fmt::format("input {} ('{}') dtype {} unsupported; expected {}", 19, "attention_bias", meta.dtypes[19],
                         DataType::Float32);
    // Index 19 is in range: the enclosing test saw at least 20 dtypes, and the caller requires as
    // many shapes as dtypes.
    const auto& bias = meta.shapes[19];
    if (bias.size() > 4)
      return fmt::format("input 19 ('attention_bias') rank {} unsupported; expected rank <= 4", bias.size());
    // The size is checked only when static_dims yields extents. As an example, 2^61 Float32
    // elements need 2^63 bytes, one more than INT64_MAX, and are refused.
    if (auto extents = ir::static_dims(bias)) {
      auto count = ir::checked_element_count(*extents);
      auto bytes = count ? support::checked_mul<uint64_t>(*count, 4) : std::nullopt;
      if (!bytes || *bytes > static_cast<uint64_t>(INT64_MAX))
        return fmt::format("input 19 ('attention_bias') byte count overflow or exceeds isize::MAX for shape {}",
                           ir::debug_extents(*extents));
    }
    auto h = claim_int_attribute(node, "num_heads");
    if (!h) return h.error();
    const auto& query = meta.shapes[0];
    // Target axes [B, num_heads, Sq, any], aligned from the right.
    for (size_t k = 0; k < bias.size(); ++k) {
      // The rank limit above keeps this subtraction from wrapping. A rank-2 bias maps its axes 0
      // and 1 to targets 2 and 3, so only its first axis is compared, with Sq.
      size_t target_axis = 4 - bias.size() + k;
      const Dim& d = bias[k];
      // A symbolic extent cannot be compared, an extent of 1 broadcasts, and the last target axis
      // is left open, shown as "?" in the message.
      if (d.is_symbolic() || d == Dim::Static(1) || target_axis == 3) continue;
      std::optional<uint64_t> target;
      if (target_axis == 1) {
        target = static_cast<uint64_t>(*h);
      } else {
        // Target 0 reads query axis 0 and target 2 reads query axis 1; targets 1 and 3 have been
        // dealt with before this point.
        size_t q_axis = target_axis == 0 ? 0 : 1;
        if (q_axis < query.size()) target = query[q_axis].static_extent();
      }
      // An unknown query extent leaves target empty and the axis passes. With num_heads 64, a bias
      // of [1, 32, 1, 100] fails at axis 1, because 32 is neither 1 nor 64.
      if (target && *target != *d.static_extent())
        return fmt::format("input 19 ('attention_bias') shape {} is not broadcastable to attention scores [{}, {}, {}, ?]",
                           ir::debug_shape(bias), dim_text(meta.shapes, 0, 0), *h, dim_text(meta.shapes, 0, 1));
    }
  }
  return std::nullopt;
}

}  // namespace

// Zero passes, while an empty result and a negative value share one message, so callers may cast
// the result to unsigned.
tl::expected<int64_t, std::string> claim_int_attribute(const NodeView& node, std::string_view name) {
  auto v = int_attr(node, name);
  if (!v || *v < 0) return tl::unexpected(fmt::format("missing or invalid integer attribute '{}'", name));
  return *v;
}

// Reports the first axis that breaks its rule. An index beyond the metadata is reported as rank 0.
ClaimVerdict check_input_shape(std::span<const std::vector<Dim>> shapes, size_t index, std::string_view name,
                               const std::vector<AxisRule>& rules) {
  if (index >= shapes.size())
    return fmt::format("input {} ('{}') rank {} unsupported; expected {}", index, name, 0, rules.size());
  const auto& shape = shapes[index];
  // Equal sizes are needed before the loop, which uses one axis number for both the shape and the
  // rules.
  if (shape.size() != rules.size())
    return fmt::format("input {} ('{}') rank {} unsupported; expected {}", index, name, shape.size(), rules.size());
  for (size_t axis = 0; axis < rules.size(); ++axis) {
    auto extent = shape[axis].static_extent();
    // A symbolic extent satisfies whichever rule applies, even NonZero, since nothing can be
    // disproved yet.
    if (!extent) continue;
    const AxisRule& r = rules[axis];
    std::optional<std::string> detail;
    switch (r.kind) {
      case AxisRule::Kind::Any:
        break;
      case AxisRule::Kind::NonZero:
        if (*extent == 0) detail = "must be nonzero";
        break;
      case AxisRule::Kind::Exact:
        if (*extent != r.extent) detail = fmt::format("is {}; expected {}", *extent, r.extent);
        break;
      case AxisRule::Kind::SameAs:
        // A reference to an absent or symbolic axis passes. With a query of [2, 16, 64, 512], an
        // input 2 of [2, 8, 512] at ratio 128 fails on axis 1 with "is 8; expected 16".
        if (r.input < shapes.size() && r.axis < shapes[r.input].size()) {
          auto other = shapes[r.input][r.axis].static_extent();
          if (other && *other != *extent) detail = fmt::format("is {}; expected {}", *extent, *other);
        }
        break;
    }
    if (detail) return fmt::format("input {} ('{}') axis {} {}", index, name, axis, *detail);
  }
  return std::nullopt;
}

// Returns at the first failure, so the order of the checks decides which error is reported. The
// count limits come first because the later loops index kCsaInputNames and shift mask bits by
// input position.
EpResult<CompressedSparseAttentionAttrs> CompressedSparseAttentionAttrs::parse(const NodeView& node) {
  const size_t inputs = node.input_count(), outputs = node.output_count;
  if (inputs < 11 || inputs > 20)
    return csa_fail(fmt::format("frozen v1 requires {}..={} positional inputs, got {}", 11, 20, inputs));
  if (outputs < 3 || outputs > 6)
    return csa_fail(fmt::format("frozen v1 requires {}..={} outputs, got {}", 3, 6, outputs));
  for (size_t i = 0; i < 11; ++i)
    if (!node.has_input(i))
      return csa_fail(fmt::format("required frozen-v1 input {} ('{}') is omitted", i, kCsaInputNames[i]));
  CompressedSparseAttentionAttrs a;
  auto heads = required_positive(node, "num_heads");
  if (!heads) return tl::unexpected(heads.error());
  a.num_heads = *heads;
  auto head_dim = required_positive(node, "head_dim");
  if (!head_dim) return tl::unexpected(head_dim.error());
  a.head_dim = *head_dim;
  auto rope = non_negative(node, "qk_rope_head_dim");
  if (!rope) return tl::unexpected(rope.error());
  a.qk_rope_head_dim = *rope;
  if (a.head_dim < a.qk_rope_head_dim)
    return csa_fail(fmt::format("qk_rope_head_dim {} exceeds head_dim {}", a.qk_rope_head_dim, a.head_dim));
  auto ratio = required_positive(node, "compression_ratio");
  if (!ratio) return tl::unexpected(ratio.error());
  if (*ratio != 4 && *ratio != 128)
    return csa_fail(fmt::format("compression_ratio must be exactly 4 or 128, got {}", *ratio));
  a.compression_ratio = *ratio;
  // Bit i records that input i is present; the limit of 20 inputs keeps the shift inside 32 bits.
  // The 11 required inputs alone give 0x7FF.
  uint32_t present = 0;
  for (size_t i = 0; i < inputs; ++i)
    if (node.has_input(i)) present |= uint32_t{1} << i;
  if (auto r = compressed_sparse_attention_io_counts(a.compression_ratio, inputs, present, outputs); !r)
    return tl::unexpected(r.error());
  // The two arrays are parallel and must keep the same order. Absent attributes become 0, which
  // ratio 128 requires and ratio 4 refuses in the checks after the loop.
  int64_t* index_fields[] = {&a.index_num_heads, &a.index_head_dim, &a.index_topk};
  const char* index_names[] = {"index_num_heads", "index_head_dim", "index_topk"};
  for (int k = 0; k < 3; ++k) {
    auto v = non_negative(node, index_names[k]);
    if (!v) return tl::unexpected(v.error());
    *index_fields[k] = *v;
  }
  if (a.compression_ratio == 128 && (a.index_num_heads != 0 || a.index_head_dim != 0 || a.index_topk != 0))
    return csa_fail("ratio-128 requires index_num_heads=index_head_dim=index_topk=0");
  if (a.compression_ratio == 4 && (a.index_num_heads == 0 || a.index_head_dim == 0 || a.index_topk == 0))
    return csa_fail("ratio-4 requires positive index_num_heads, index_head_dim, and index_topk");
  for (const char* name : {"causal", "cache_layout_version", "index_layout_version"}) {
    auto r = must_equal_one(node, name);
    if (!r) return tl::unexpected(r.error());
  }
  // An absent sink_mode is accepted without a check; a present one has a single legal value.
  if (AttrPtr sink = node.attribute("sink_mode")) {
    auto text = attr_str(sink);
    if (!text) return csa_fail("attribute sink_mode must be a UTF-8 string");
    if (*text != "logit_only")
      return csa_unsupported(fmt::format(
          "sink_mode='{}' is unsupported for the learned per-head logit input `head_sink`; v1 requires "
          "'logit_only'. Metadata `sink_tokens` configures retained prefix tokens and is unrelated",
          *text));
  }
  if (AttrPtr cf = node.attribute("cache_format")) {
    auto text = attr_str(cf);
    if (!text) return csa_fail("attribute cache_format must be a UTF-8 string");
    if (*text == "f32") a.cache_format = CsaCacheFormat::F32;
    else if (*text == "fp8_e4m3_block64") a.cache_format = CsaCacheFormat::Fp8E4m3Block64;
    else if (*text == "fp4_e2m1_block32") a.cache_format = CsaCacheFormat::Fp4E2m1Block32;
    else
      return csa_unsupported(fmt::format(
          "cache_format='{}' is unsupported; expected f32, fp8_e4m3_block64, or fp4_e2m1_block32", *text));
  }
  // NaN is not less than zero, so the finite test is what refuses it. Without a value, the field
  // keeps its default.
  if (auto s = float_attr(node, "scale")) {
    if (!std::isfinite(*s) || *s < 0.0f) return csa_fail("scale must be finite and non-negative");
    a.scale = *s;
  }
  return a;
}

// Parser messages are returned unchanged, whereas those made below get the operator name in front.
ClaimVerdict compressed_sparse_attention_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto attrs = CompressedSparseAttentionAttrs::parse(node);
  if (!attrs) return attrs.error().message();
  const size_t inputs = node.input_count();
  // The counts must match exactly, so that a metadata index in the body means the same as a
  // positional input index.
  if (meta.shapes.size() != inputs || meta.dtypes.size() != inputs)
    return fmt::format("{}: claim metadata must cover all {} positional inputs (got {} shapes and {} dtypes)", kCsa,
                       inputs, meta.shapes.size(), meta.dtypes.size());
  if (auto v = csa_claim_body(node, meta, attrs->compression_ratio)) return fmt::format("{}: {}", kCsa, *v);
  return std::nullopt;
}

// Looks at counts, dtypes and ranks but compares no extents. Each refusal goes through the local
// fail helper, which gives the messages their common form.
ClaimVerdict packed_varlen_attention_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto fail = [](std::string m) { return ClaimVerdict(packed_varlen_claim_message(std::move(m))); };
  if (node.input_count() != 5 || node.output_count != 1)
    return fail(fmt::format("expected 5 inputs and 1 output, got {} inputs and {} outputs", node.input_count(),
                            node.output_count));
  if (meta.shapes.size() < 5 || meta.dtypes.size() < 5) return fail("missing input shape or dtype metadata");
  if (!int_attr(node, "num_heads")) return fail("missing required int attribute 'num_heads'");
  for (size_t i = 0; i < 3; ++i) {
    if (!is_float_set(meta.dtypes[i]))
      return fail(fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i, meta.dtypes[i]));
    // Input 0 has passed the float test by now and serves as the reference: Float16 Q with Float32
    // K is refused although both types are allowed.
    if (i > 0 && meta.dtypes[i] != meta.dtypes[0]) return fail("Q, K, and V must use the same floating dtype");
    size_t rank = meta.shapes[i].size();
    if (rank != 2 && rank != 3) return fail(fmt::format("input {} must be rank 2 or 3", i));
  }
  for (size_t i = 3; i < 5; ++i) {
    if (meta.dtypes[i] != DataType::Int32)
      return fail(fmt::format("cu_seqlens input {} must be Int32, got {}", i, meta.dtypes[i]));
    if (meta.shapes[i].size() != 1) return fail(fmt::format("cu_seqlens input {} must be rank 1", i));
  }
  return std::nullopt;
}

// Copying into a fixed array lets callers use indices 0 to 3 without further checks; name only
// labels the error.
EpResult<std::array<uint64_t, 4>> expect_rank4(std::string_view name, std::span<const uint64_t> shape) {
  if (shape.size() != 4)
    return tl::unexpected(
        sparse_kv_gather_error(fmt::format("{} must be rank 4, got shape {}", name, ir::debug_extents(shape))));
  return std::array<uint64_t, 4>{shape[0], shape[1], shape[2], shape[3]};
}

EpResult<std::vector<uint64_t>> sparse_kv_gather_output_shape(std::span<const uint64_t> cache,
                                                              std::span<const uint64_t> indices) {
  auto c = expect_rank4("cache", cache);
  if (!c) return tl::unexpected(c.error());
  auto i = expect_rank4("indices", indices);
  if (!i) return tl::unexpected(i.error());
  // The output takes its first two axes from the cache, so the indices must agree with it there
  // before the shape is built.
  if ((*c)[0] != (*i)[0] || (*c)[1] != (*i)[1]) {
    std::array<uint64_t, 2> a{(*c)[0], (*c)[1]}, b{(*i)[0], (*i)[1]};
    return tl::unexpected(sparse_kv_gather_error(fmt::format(
        "cache and indices batch/group dimensions must match, got {} and {}", ir::debug_extents(a), ir::debug_extents(b))));
  }
  // Cache axis 2 is replaced by the last two axes of the indices. For example, cache [2, 8, 1024,
  // 64] with indices [2, 8, 16, 4] gives [2, 8, 16, 4, 64], which is 65536 elements or 262144
  // bytes.
  std::vector<uint64_t> out = {(*c)[0], (*c)[1], (*i)[2], (*i)[3], (*c)[3]};
  auto count = ir::checked_element_count(out);
  if (!count)
    return tl::unexpected(sparse_kv_gather_error(
        fmt::format("{} overflow for shape {}", "selected element count", ir::debug_extents(out))));
  // At 4 bytes per element, a count that fits in 64 bits can still exceed the signed byte limit,
  // hence the second check and its own message.
  auto bytes = support::checked_mul<uint64_t>(*count, 4);
  if (!bytes || *bytes > static_cast<uint64_t>(INT64_MAX))
    return tl::unexpected(sparse_kv_gather_error(fmt::format(
        "{} byte count overflow or exceeds isize::MAX for shape {}", "selected", ir::debug_extents(out))));
  return out;
}

}  // namespace ostrel::cpu
