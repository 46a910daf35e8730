/*
 * Validates the attributes and input metadata of three operators against a fixed contract, and
 * turns any breach into a readable message. Each parse function checks attribute names first, then
 * values, and looks at shapes and dtypes only when it is given metadata. The claim functions at
 * the end run the same parse and keep just the failure text, so a node is refused at claim time
 * for the reason parse would give. In the helpers an empty verdict means acceptance, and an extent
 * that is not statically known passes the comparison instead of failing it.
 */
#include "ostrel/ep_cpu/frozen_abi.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <initializer_list>

#include "ostrel/ir/graph.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using ir::Dim;

using ErrorFn = EpError (*)(std::string_view);

// Detail-level failure: the caller's builder adds the operator prefix.
using Detail = tl::expected<void, std::string>;
tl::unexpected<std::string> detail(std::string text) { return tl::unexpected(std::move(text)); }

// Returns the first attribute name outside the allowed list, or nothing when all names are known.
// The allowed set is closed, so a misspelt optional attribute is refused instead of silently
// falling back to its default. A view without an underlying node has nothing to scan and passes.
ClaimVerdict first_unknown_attribute(const NodeView& node, std::initializer_list<std::string_view> allowed) {
  if (node.node == nullptr) return std::nullopt;
  for (const auto& [name, value] : node.node->attributes) {
    bool known = false;
    for (auto a : allowed) known = known || a == name;
    if (!known) return std::string(name);
  }
  return std::nullopt;
}

// Rejects zero and negative values as well as missing or mistyped ones, so callers may divide by
// the result or cast it to unsigned without a further check.
tl::expected<int64_t, std::string> required_int(const NodeView& node, std::string_view name) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return detail(fmt::format("missing required integer attribute '{}'", name));
  auto v = attr_int(a);
  if (!v) return detail(fmt::format("attribute '{}' must be an integer", name));
  if (*v <= 0) return detail(fmt::format("attribute '{}' must be > 0", name));
  return *v;
}

// Checks presence and type only; the range is left to the caller, which applies finite_positive to
// the result.
tl::expected<float, std::string> required_float(const NodeView& node, std::string_view name) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return detail(fmt::format("missing required float attribute '{}'", name));
  auto v = attr_float(a);
  if (!v) return detail(fmt::format("attribute '{}' must be a float", name));
  return *v;
}

tl::expected<std::string_view, std::string> required_string(const NodeView& node, std::string_view name) {
  AttrPtr a = node.attribute(name);
  if (a == nullptr) return detail(fmt::format("missing required string attribute '{}'", name));
  auto v = attr_str(a);
  if (!v) return detail(fmt::format("attribute '{}' must be a UTF-8 string", name));
  return *v;
}

// The finiteness test is needed beside the comparison because positive infinity is also greater
// than zero; NaN fails both.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Gives the static extent of one axis. An input index past the list, an axis past the rank and a
// symbolic extent all yield nothing, so the comparisons built on this skip them. A wrong rank
// therefore goes unnoticed here and has to be caught by an explicit rank check.
std::optional<uint64_t> axis(std::span<const std::vector<Dim>> shapes, size_t input, size_t ax) {
  if (input >= shapes.size() || ax >= shapes[input].size()) return std::nullopt;
  return shapes[input][ax].static_extent();
}

// "{} must be {}, got {}" on a static axis 1 that differs.
ClaimVerdict dim1_equals(std::span<const std::vector<Dim>> shapes, size_t input, uint64_t expected,
                         std::string_view label) {
  auto v = axis(shapes, input, 1);
  if (v && *v != expected) return fmt::format("{} must be {}, got {}", label, expected, *v);
  return std::nullopt;
}

// "{} dimensions differ: {} vs {}" when both axes are static and differ.
ClaimVerdict dims_equal(std::span<const std::vector<Dim>> shapes, size_t a, size_t ax_a, size_t b, size_t ax_b,
                        std::string_view label) {
  auto x = axis(shapes, a, ax_a), y = axis(shapes, b, ax_b);
  if (x && y && *x != *y) return fmt::format("{} dimensions differ: {} vs {}", label, *x, *y);
  return std::nullopt;
}

// Indexed by input position, so the order must match the operator's positional inputs; the
// messages below look names up by that index.
constexpr std::array<std::string_view, 7> kIndexShareNames = {"query",      "key",           "value",
                                                              "past_key",   "past_value",    "selected_indices",
                                                              "attention_bias"};

// Checks run from counts to presence, dtypes, ranks and finally extents. The order matters: the
// metadata sizes must equal the input count before anything indexes shapes or dtypes by position,
// and ranks must be settled before an axis number has a fixed meaning.
ClaimVerdict index_share_metadata(const NodeView& node, const ClaimMetadata& meta, const IndexShareAttrs& a) {
  const size_t n = node.input_count();
  if (n != 6 && n != 7) return fmt::format("expected 6 or 7 positional inputs, got {}", n);
  if (node.output_count != 1 && node.output_count != 3)
    return fmt::format("expected 1 output or 3 outputs, got {}", node.output_count);
  if (meta.shapes.size() != n || meta.dtypes.size() != n)
    return fmt::format("claim metadata must cover all {} positional inputs", n);
  for (size_t i : {0, 1, 2, 5})
    if (!node.has_input(i)) return fmt::format("required input {} ('{}') is omitted", i, kIndexShareNames[i]);
  // Inputs 3 and 4 form one cache, so having just one of them is an error; after this test `past`
  // speaks for both.
  const bool past = node.has_input(3);
  if (past != node.has_input(4)) return std::string("past_key and past_value must be provided together");
  // A present input needs a supported float dtype, while an omitted one must be marked Undefined.
  // Metadata that gives a dtype to an empty slot contradicts the node and is refused.
  auto check_float_input = [&](size_t i) -> ClaimVerdict {
    if (node.has_input(i)) {
      if (!is_float_set(meta.dtypes[i]))
        return fmt::format("input {} ('{}') dtype {} unsupported", i, kIndexShareNames[i], meta.dtypes[i]);
    } else if (meta.dtypes[i] != DataType::Undefined) {
      return fmt::format("omitted input {} ('{}') must use dtype Undefined", i, kIndexShareNames[i]);
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < 5; ++i)
    if (auto v = check_float_input(i)) return v;
  if (meta.dtypes[5] != DataType::Int32 && meta.dtypes[5] != DataType::Int64)
    return fmt::format("input {} ('{}') dtype {} unsupported", 5, kIndexShareNames[5], meta.dtypes[5]);
  if (n == 7)
    if (auto v = check_float_input(6)) return v;
  // The listing order decides which bad rank is reported first: required inputs come before the
  // optional cache pair. Only the cache inputs can be skipped here, since the others were already
  // found present.
  for (size_t i : {0, 1, 2, 5, 3, 4}) {
    if (!node.has_input(i)) continue;
    if (meta.shapes[i].size() != 4)
      return fmt::format("input {} ('{}') rank {} unsupported; expected 4", i, kIndexShareNames[i], meta.shapes[i].size());
  }
  const bool bias = n == 7 && node.has_input(6);
  if (bias && meta.shapes[6].size() > 4)
    return fmt::format("input 6 ('attention_bias') rank {} unsupported; expected at most 4", meta.shapes[6].size());
  const auto& s = meta.shapes;
  const uint64_t heads = static_cast<uint64_t>(a.num_heads), kv = static_cast<uint64_t>(a.kv_num_heads);
  // All of these verdicts are computed before the loop starts, and the first failure in list order
  // is returned. Query, key and value are read as [batch, heads, sequence, head size], with key
  // and value using the kv head count.
  for (auto v : {dim1_equals(s, 0, heads, "query num_heads"), dim1_equals(s, 1, kv, "key kv_num_heads"),
                 dim1_equals(s, 2, kv, "value kv_num_heads"), dims_equal(s, 0, 0, 1, 0, "query/key batch"),
                 dims_equal(s, 0, 0, 2, 0, "query/value batch"), dims_equal(s, 1, 2, 2, 2, "key/value sequence"),
                 dims_equal(s, 0, 3, 1, 3, "query/key head size"), dims_equal(s, 0, 3, 2, 3, "query/value head size"),
                 dims_equal(s, 0, 0, 5, 0, "query/index batch"), dims_equal(s, 0, 2, 5, 2, "query/index sequence")})
    if (v) return v;
  // One index set may serve all heads (extent 1), or each query head has its own. With 8 query
  // heads, 1 and 8 pass while 2 is refused, even if kv_num_heads is 2.
  if (auto h = axis(s, 5, 1); h && *h != 1 && *h != heads)
    return fmt::format("selected_indices head dimension must be 1 or {}, got {}", heads, *h);
  if (auto k = axis(s, 5, 3); k && *k == 0) return std::string("selected_indices K dimension must be nonzero");
  if (past) {
    for (size_t p : {3, 4})
      for (auto v : {dim1_equals(s, p, kv, "past kv_num_heads"), dims_equal(s, 0, 0, p, 0, "query/past batch"),
                     dims_equal(s, 0, 3, p, 3, "query/past head size")})
        if (v) return v;
    if (auto v = dims_equal(s, 3, 2, 4, 2, "past key/value sequence")) return v;
  }
  if (bias) {
    // The shape the bias must broadcast to: batch, query heads, query sequence, key sequence.
    std::array<std::optional<uint64_t>, 4> target = {axis(s, 0, 0), axis(s, 0, 1), axis(s, 0, 2), axis(s, 1, 2)};
    // Cached keys lengthen the last target axis: 10 past positions and 1 new key give 11. If the
    // past length is symbolic the total is unknown too, and that axis is no longer compared.
    if (past && target[3]) {
      auto p = axis(s, 3, 2);
      target[3] = p ? support::checked_add<uint64_t>(*target[3], *p) : std::nullopt;
    }
    const auto& b = s[6];
    for (size_t k = 0; k < b.size(); ++k) {
      // Aligns the bias to the right, as broadcasting does: a rank-2 bias maps its axes to targets
      // 2 and 3. The rank limit of 4 above keeps this subtraction from wrapping around, and a
      // rank-0 bias never enters the loop.
      size_t t = 4 - b.size() + k;
      auto e = b[k].static_extent();
      // Only the bias may stretch. An extent of 1 fits any target, but a bias extent of 4 against
      // a target of 1 is refused.
      if (!e || *e == 1 || !target[t]) continue;
      if (*e != *target[t])
        return fmt::format("attention_bias dimension {} is not broadcastable to target axis {} size {}", *e, t,
                           *target[t]);
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kDsaNames = {"query", "key", "weights", "attention_bias"};

// All four inputs are mandatory, so presence and dtype are checked in one loop and there is no
// omitted-input case. The metadata sizes are compared first because the later steps index both
// lists up to position 3.
ClaimVerdict dsa_metadata(const NodeView& node, const ClaimMetadata& meta) {
  if (node.input_count() != 4) return fmt::format("expected 4 positional inputs, got {}", node.input_count());
  if (node.output_count != 1) return fmt::format("expected 1 output, got {}", node.output_count);
  if (meta.shapes.size() != 4 || meta.dtypes.size() != 4)
    return fmt::format("claim metadata must cover all {} positional inputs", 4);
  for (size_t i = 0; i < 4; ++i) {
    if (!node.has_input(i)) return fmt::format("required input {} ('{}') is omitted", i, kDsaNames[i]);
    if (!is_float_set(meta.dtypes[i]))
      return fmt::format("input {} ('{}') dtype {} unsupported; expected Float32, Float16, or BFloat16", i,
                         kDsaNames[i], meta.dtypes[i]);
  }
  // Key and weights must share the query's dtype, whichever float type that is, whereas the bias
  // must be Float32 even beside a Float16 query.
  for (size_t i : {1, 2})
    if (meta.dtypes[i] != meta.dtypes[0])
      return fmt::format("input {} ('{}') dtype {} must match query dtype {}", i, kDsaNames[i], meta.dtypes[i],
                         meta.dtypes[0]);
  if (meta.dtypes[3] != DataType::Float32)
    return fmt::format("input 3 ('attention_bias') dtype {} unsupported; expected Float32", meta.dtypes[3]);
  constexpr std::array<size_t, 4> ranks = {4, 3, 3, 4};
  for (size_t i = 0; i < 4; ++i)
    if (meta.shapes[i].size() != ranks[i])
      return fmt::format("input {} ('{}') rank {} unsupported; expected {}", i, kDsaNames[i], meta.shapes[i].size(),
                         ranks[i]);
  const auto& s = meta.shapes;
  // These comparisons tie the four layouts together. For example, query [2, 5, 8, 64], key [2, 40,
  // 64], weights [2, 5, 8] and bias [2, 1, 5, 40] agree on batch 2, sequence 5, 8 heads, head size
  // 64 and key length 40.
  for (auto v : {dims_equal(s, 0, 0, 1, 0, "query/key batch"), dims_equal(s, 0, 0, 2, 0, "query/weights batch"),
                 dims_equal(s, 0, 0, 3, 0, "query/bias batch"), dims_equal(s, 0, 1, 2, 1, "query/weights seq"),
                 dims_equal(s, 0, 2, 2, 2, "query/weights heads"), dims_equal(s, 0, 3, 1, 2, "query/key head_dim"),
                 dims_equal(s, 0, 1, 3, 2, "query/bias seq"), dims_equal(s, 1, 1, 3, 3, "key/bias seq")})
    if (v) return v;
  // The bias has a single head axis entry that all heads share, so a separate bias for each head
  // is refused.
  return dim1_equals(s, 3, 1, "attention_bias head-broadcast");
}

constexpr std::array<std::string_view, 9> kBqMoeNames = {
    "input",           "router_logits",      "fc1_experts_weights", "fc1_experts_bias", "fc2_experts_weights",
    "fc2_experts_bias", "fc3_experts_weights", "fc3_experts_bias",   "router_weights"};
// Parallel to kBqMoeNames: entry i is the exact dtype input i must have when present. The packed
// expert weights are raw bytes, the rest Float32.
constexpr std::array<DataType, 9> kBqMoeTypes = {DataType::Float32, DataType::Float32, DataType::Uint8,
                                                 DataType::Float32, DataType::Uint8,   DataType::Float32,
                                                 DataType::Uint8,   DataType::Float32, DataType::Float32};

// An extent that may be unknown (symbolic); comparisons pass when either is.
using Known = std::optional<uint64_t>;

ClaimVerdict expect_dim(size_t pos, Known actual, Known expected, std::string_view label) {
  if (actual && expected && *actual != *expected)
    return fmt::format("input {} ('{}') {} {} must equal {}", pos, kBqMoeNames[pos], label, *actual, *expected);
  return std::nullopt;
}

// Checks a packed weight laid out as [experts, output width, blocks, bytes per block]. The input
// width does not appear as an axis; it is implied by the block count, so it must divide evenly. If
// a format held 32 elements per block, a width of 128 would need 4 blocks and a width of 100 would
// be refused.
ClaimVerdict packed_weight_check(const ClaimMetadata& meta, size_t pos, Known in, Known out, Known experts,
                                 BlockFormat f) {
  const uint64_t b = block_format_elements(f);
  if (in && *in % b != 0)
    return fmt::format("input {} ('{}') input width {} has a partial {} block tail; full blocks of {} elements are required",
                       pos, kBqMoeNames[pos], *in, block_format_display(f), b);
  const auto& s = meta.shapes;
  // With an unknown input width the expected block count is unknown as well, so axis 2 goes
  // unchecked while the other three are still compared.
  Known blocks = in ? Known(*in / b) : std::nullopt;
  for (auto v : {expect_dim(pos, axis(s, pos, 0), experts, "expert count"),
                 expect_dim(pos, axis(s, pos, 1), out, "output width"),
                 expect_dim(pos, axis(s, pos, 2), blocks, "block count"),
                 expect_dim(pos, axis(s, pos, 3), block_format_bytes(f), "block byte width")})
    if (v) return v;
  return std::nullopt;
}

// Checks a rank-2 optional input against two expected extents; an omitted input passes. The rank
// itself is verified earlier by the caller.
ClaimVerdict bias_check(const NodeView& node, const ClaimMetadata& meta, size_t pos, Known d0, Known d1) {
  if (!node.has_input(pos)) return std::nullopt;
  if (auto v = expect_dim(pos, axis(meta.shapes, pos, 0), d0, "dimension 0")) return v;
  return expect_dim(pos, axis(meta.shapes, pos, 1), d1, "dimension 1");
}

}  // namespace

// Without metadata only the attributes are checked. An absent `scale` is no error and leaves the
// struct's own default in place.
EpResult<IndexShareAttrs> IndexShareAttrs::parse(const NodeView& node, const ClaimMetadata* meta) {
  auto fail = [](std::string m) { return tl::unexpected(index_share_error(m)); };
  if (auto name = first_unknown_attribute(node, {"scale", "num_heads", "kv_num_heads"}))
    return fail(fmt::format("attribute '{}' is not part of the frozen v1 ABI", *name));
  IndexShareAttrs a;
  auto heads = required_int(node, "num_heads");
  if (!heads) return fail(heads.error());
  a.num_heads = *heads;
  // The default must be set before the optional override: without kv_num_heads, each query head
  // has its own key/value head.
  a.kv_num_heads = a.num_heads;
  if (node.attribute("kv_num_heads") != nullptr) {
    auto kv = required_int(node, "kv_num_heads");
    if (!kv) return fail(kv.error());
    a.kv_num_heads = *kv;
  }
  // Each key/value head serves a whole number of query heads: 8 with 2 passes, 8 with 3 fails.
  // More kv heads than query heads also fails, since 4 % 8 is 4. The divisor cannot be zero
  // because required_int refuses it.
  if (a.num_heads % a.kv_num_heads != 0)
    return fail(fmt::format("num_heads {} must be a multiple of kv_num_heads {}", a.num_heads, a.kv_num_heads));
  if (AttrPtr s = node.attribute("scale")) {
    auto v = attr_float(s);
    if (!v) return fail("attribute 'scale' must be a float");
    if (!finite_positive(*v)) return fail("attribute 'scale' must be finite and > 0");
    a.scale = *v;
  }
  // Runs last because the shape checks compare against the head counts parsed above.
  if (meta != nullptr)
    if (auto v = index_share_metadata(node, *meta, a)) return fail(*v);
  return a;
}

// `top_k` and `scale` are mandatory; `weights_scale` may be absent, and then keeps the struct's
// default.
EpResult<DsaIndexSelectAttrs> DsaIndexSelectAttrs::parse(const NodeView& node, const ClaimMetadata* meta) {
  auto fail = [](std::string m) { return tl::unexpected(dsa_index_select_error(m)); };
  if (auto name = first_unknown_attribute(node, {"top_k", "scale", "weights_scale"}))
    return fail(fmt::format("attribute '{}' is not part of the frozen v1 ABI", *name));
  DsaIndexSelectAttrs a;
  auto top_k = required_int(node, "top_k");
  if (!top_k) return fail(top_k.error());
  a.top_k = *top_k;
  auto scale = required_float(node, "scale");
  if (!scale) return fail(scale.error());
  if (!finite_positive(*scale)) return fail(fmt::format("attribute '{}' must be finite and > 0", "scale"));
  a.scale = *scale;
  if (AttrPtr w = node.attribute("weights_scale")) {
    auto v = attr_float(w);
    if (!v) return fail("attribute 'weights_scale' must be a float");
    if (!finite_positive(*v)) return fail("attribute 'weights_scale' must be finite and > 0");
    a.weights_scale = *v;
  }
  // The metadata check does not receive the parsed attributes, so `top_k` is not compared with the
  // key length here.
  if (meta != nullptr)
    if (auto v = dsa_metadata(node, *meta)) return fail(*v);
  return a;
}

EpResult<BlockQuantizedMoeAttrs> BlockQuantizedMoeAttrs::parse(const NodeView& node, const ClaimMetadata* meta) {
  auto fail = [](std::string m) { return tl::unexpected(block_quantized_moe_error(m)); };
  if (auto name = first_unknown_attribute(
          node, {"k", "fc1_format", "fc2_format", "fc3_format", "swiglu_limit", "swiglu_fusion", "activation_type",
                 "activation_beta", "activation_alpha", "block_layout_version", "normalize_routing_weights"}))
    return fail(fmt::format("attribute '{}' is not part of the BlockQuantizedMoE ABI", *name));
  BlockQuantizedMoeAttrs a;
  // The attributes shared with the plain MoE operator are parsed by its own code, and its error is
  // passed on as it is, without going through `fail`.
  auto moe = MoeAttrs::parse(node, /*check_sparse_mixer=*/false);
  if (!moe) return tl::unexpected(moe.error());
  a.moe = *moe;
  // An absent version is accepted just like an explicit 1; any other value is refused, as the
  // block layout could not be assumed.
  if (AttrPtr v = node.attribute("block_layout_version")) {
    auto n = attr_int(v);
    if (!n) return fail("attribute 'block_layout_version' must be an integer");
    if (*n != 1) return fail(fmt::format("block_layout_version must be {}, got {}", 1, *n));
  }
  for (const char* name : {"fc1_format", "fc2_format"}) {
    auto text = required_string(node, name);
    if (!text) return fail(text.error());
    auto f = parse_block_format(*text);
    if (!f) return tl::unexpected(f.error());
    (std::string_view(name) == "fc1_format" ? a.fc1_format : a.fc2_format) = *f;
  }
  // The count is tested first, so a node with fewer than seven inputs counts as having no fc3
  // weights.
  const bool fc3_wired = node.input_count() >= 7 && node.has_input(6);
  AttrPtr fc3 = node.attribute("fc3_format");
  if (fc3 == nullptr) {
    if (fc3_wired) return fail("fc3_experts_weights is wired but the required fc3_format attribute is missing");
  } else {
    // The text is parsed before the wiring test, so a malformed format is reported even when the
    // fc3 weights are absent. From here on, format and weights are either both given or both
    // missing.
    auto text = attr_str(fc3);
    if (!text) return fail("attribute 'fc3_format' must be a UTF-8 string");
    auto f = parse_block_format(*text);
    if (!f) return tl::unexpected(f.error());
    if (!fc3_wired) return fail("fc3_format is only valid when fc3_experts_weights is wired");
    a.fc3_format = *f;
  }
  if (meta != nullptr)
    if (auto v = block_quantized_moe_claim(node, *meta, a)) return fail(*v);
  return a;
}

// Takes attributes that are already parsed and checks them against the inputs. Structural checks
// come first, then the extents, which are derived step by step from the input, the router logits
// and the fc1 weights.
ClaimVerdict block_quantized_moe_claim(const NodeView& node, const ClaimMetadata& meta,
                                       const BlockQuantizedMoeAttrs& attrs) {
  const size_t n = node.input_count();
  if (n < 5 || n > 9) return fmt::format("expected 5 to 9 positional inputs, got {}", n);
  if (node.output_count != 1) return fmt::format("expected exactly 1 output, got {}", node.output_count);
  if (meta.shapes.size() != n || meta.dtypes.size() != n)
    return fmt::format("claim metadata must cover all {} positional inputs (got {} shapes and {} dtypes)", n,
                       meta.shapes.size(), meta.dtypes.size());
  // The biases at 3 and 5 and everything from 6 on are optional, so they are not listed.
  for (size_t i : {0, 1, 2, 4})
    if (!node.has_input(i)) return fmt::format("required input {} ('{}') is omitted", i, kBqMoeNames[i]);
  for (size_t i = 0; i < n; ++i) {
    if (node.has_input(i)) {
      if (meta.dtypes[i] != kBqMoeTypes[i])
        return fmt::format("input {} ('{}') dtype {} unsupported; expected {}", i, kBqMoeNames[i], meta.dtypes[i],
                           kBqMoeTypes[i]);
    } else if (meta.dtypes[i] != DataType::Undefined) {
      return fmt::format("omitted input {} ('{}') must use dtype Undefined", i, kBqMoeNames[i]);
    }
  }
  const auto& s = meta.shapes;
  auto rank = [&](size_t i) { return s[i].size(); };
  if (rank(0) != 2 && rank(0) != 3) return fmt::format("input 0 ('input') rank {} unsupported; expected 2 or 3", rank(0));
  if (rank(1) != 2) return fmt::format("input 1 ('router_logits') rank {} unsupported; expected 2", rank(1));
  for (size_t i : {2, 4})
    if (rank(i) != 4) return fmt::format("input {} ('{}') rank {} unsupported; expected 4", i, kBqMoeNames[i], rank(i));
  // The `i < n` test must come first, because the shape list has only n entries and trailing
  // optional inputs may not be there at all.
  for (size_t i : {3, 5, 7, 8})
    if (i < n && node.has_input(i) && rank(i) != 2)
      return fmt::format("input {} ('{}') rank {} unsupported; expected 2", i, kBqMoeNames[i], rank(i));
  if (n > 6 && node.has_input(6) && rank(6) != 4)
    return fmt::format("input 6 ('fc3_experts_weights') rank {} unsupported; expected 4", rank(6));

  // Static geometry; every comparison needs both sides known.
  Known H = s[0].back().static_extent();
  // The router logits are [rows, experts], so their last axis sets the expert count that the
  // weights and biases are compared with.
  Known E = axis(s, 1, 1);
  Known R = 1;
  // Multiplies all axes but the last into the row count: an input of [2, 5, 64] gives 10 rows, and
  // one of [10, 64] gives the same. A symbolic axis makes the count unknown and ends the loop,
  // whereas an overflow refuses the node.
  for (size_t i = 0; i + 1 < s[0].size(); ++i) {
    auto d = s[0][i].static_extent();
    if (!d) {
      R = std::nullopt;
      break;
    }
    R = support::checked_mul<uint64_t>(*R, *d);
    if (!R) return std::string("input row count overflow");
  }
  if (E && static_cast<uint64_t>(attrs.moe.k) > *E) return fmt::format("k={} exceeds num_experts={}", attrs.moe.k, *E);
  if (auto v = expect_dim(1, axis(s, 1, 0), R, "router_logits rows")) return v;
  // Some extents tested from here to the fc2 block width are compared again by
  // packed_weight_check; testing them here first gives the shorter, layer-specific message.
  for (auto [pos, label] : {std::pair<size_t, std::string_view>{2, "fc1 expert count"}, {4, "fc2 expert count"}}) {
    auto d = axis(s, pos, 0);
    if (d && E && *d != *E) return fmt::format("{} {} must equal {}", label, *d, *E);
  }
  if (auto d = axis(s, 4, 1); d && H && *d != *H)
    return fmt::format("fc2 output width {} must equal hidden size {}", *d, *H);
  if (auto d = axis(s, 2, 3); d && *d != block_format_bytes(attrs.fc1_format))
    return fmt::format("fc1 block byte width {} must equal {}", *d, block_format_bytes(attrs.fc1_format));
  if (auto d = axis(s, 4, 3); d && *d != block_format_bytes(attrs.fc2_format))
    return fmt::format("fc2 block byte width {} must equal {}", *d, block_format_bytes(attrs.fc2_format));
  Known F1 = axis(s, 2, 1), I;
  if (F1) {
    if (attrs.moe.activation.swiglu_fusion != 0) {
      if (*F1 % 2 != 0) return std::string("fused SwiGLU fc1_out must be even");
      I = *F1 / 2;
    } else {
      I = F1;
    }
    if (*I == 0) return std::string("inferred inter dimension must be non-zero");
  }
  if (auto v = packed_weight_check(meta, 2, H, F1, E, attrs.fc1_format)) return v;
  if (auto v = packed_weight_check(meta, 4, I, H, E, attrs.fc2_format)) return v;
  if (auto v = bias_check(node, meta, 3, E, F1)) return v;
  if (auto v = bias_check(node, meta, 5, E, H)) return v;
  const bool fc3 = node.has_input(6);
  const auto kind = attrs.moe.activation.kind;
  // Only these kinds can use a separate fc3 layer. SwiGLU in a fused mode already carries its gate
  // inside the fc1 output.
  const bool gated = kind == MoeActivationKind::Silu ||
                     (kind == MoeActivationKind::SwiGlu && attrs.moe.activation.swiglu_fusion == 0);
  const std::string fc3_only = "fc3 inputs are only valid for unfused swiglu or silu gated-GLU";
  if (gated && fc3) {
    // Parse has already ensured this for its own calls, but the function also accepts attributes
    // from elsewhere, and the next line dereferences the format.
    if (!attrs.fc3_format) return std::string("fc3_experts_weights requires the fc3_format attribute");
    if (auto v = packed_weight_check(meta, 6, H, I, E, *attrs.fc3_format)) return v;
    if (auto v = bias_check(node, meta, 7, E, I)) return v;
  } else if (kind == MoeActivationKind::SwiGlu && attrs.moe.activation.swiglu_fusion == 0) {
    // Reached only when the fc3 weights are missing, since the branch above takes the wired case.
    // Unfused SwiGLU cannot do without them, while Silu can and then runs on to the next test.
    return std::string("unfused swiglu requires fc3_experts_weights");
  } else if (fc3 || node.has_input(7)) {
    // Covers fc3 weights under an activation that cannot use them, and also a lone fc3 bias, which
    // is refused even for Silu.
    return fc3_only;
  }
  // The optional router weights must match the router logits' shape, one value per row and expert.
  if (auto v = bias_check(node, meta, 8, R, E)) return v;
  return std::nullopt;
}

// Discards the parsed attributes and keeps only the error message; an empty verdict means the node
// can be claimed.
ClaimVerdict index_share_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto r = IndexShareAttrs::parse(node, &meta);
  return r ? std::nullopt : ClaimVerdict(r.error().message());
}

ClaimVerdict dsa_index_select_claim(const NodeView& node, const ClaimMetadata& meta) {
  auto r = DsaIndexSelectAttrs::parse(node, &meta);
  return r ? std::nullopt : ClaimVerdict(r.error().message());
}

// Besides the shape checks, the verdict can carry errors from the MoE attribute parser or the
// block format parser, since parse forwards both.
ClaimVerdict block_quantized_moe_claim_check(const NodeView& node, const ClaimMetadata& meta) {
  auto r = BlockQuantizedMoeAttrs::parse(node, &meta);
  return r ? std::nullopt : ClaimVerdict(r.error().message());
}

}  // namespace ostrel::cpu
