/*
 * Refuses a graph whose Einsum nodes cannot be planned from what is known about their operands.
 * The graph walk settles the effective opset of each node, hands the node to a check that returns
 * either a complaint or nothing, and wraps a complaint in a load error naming the node. The walk
 * then descends into subgraphs and stops at the first error. Unknown shapes and dtypes are not
 * errors in themselves: the check then falls back to whatever can still be verified. The graph is
 * only read.
 */
#include "ostrel/loader/einsum_check.h"

#include <fmt/format.h>

#include "ostrel/ir/einsum.h"
#include "ostrel/loader/pipeline.h"

namespace ostrel::loader {

namespace {

// Length of the longest valid UTF-8 prefix of `s`.
size_t valid_utf8_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // The lead byte fixes the sequence length. 0xC0 and 0xC1 could only start overlong forms, and
    // bytes above 0xF4 lie past U+10FFFF, so they get length 0 like stray continuation bytes.
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // Returning i reports the start of the bad sequence, also when the string ends in the middle
    // of it: "ij" followed by 0xFF gives 2.
    if (len == 0 || i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return i;
    // The fallback to i keeps the read in range when a one-byte character ends the string. The
    // value matters only for the multi-byte leads below, whose second byte is known to exist by
    // now.
    auto b1 = static_cast<uint8_t>(s[i + 1 < s.size() ? i + 1 : i]);
    // These second bytes would make an overlong form (E0, F0), a surrogate (ED) or a code point
    // past U+10FFFF (F4).
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
      return i;
    i += len;
  }
  return i;
}

// Returns the text of the first problem, or nothing when the node passes. Order matters: the
// equation is validated as UTF-8 before later messages quote it, and the output is resolved before
// its dtype is compared.
std::optional<std::string> check_node(const ir::Graph& graph, const ir::Node& node, uint64_t opset) {
  const auto* attr = node.attribute("equation");
  const auto* text = attr ? attr->as<ir::AttributeValue::String>() : nullptr;
  // An attribute of another kind leaves text null too, so it is reported as missing.
  if (text == nullptr) return std::string("missing required STRING attribute `equation`");
  const std::string& eq = text->value;
  if (size_t ok = valid_utf8_prefix(eq); ok != eq.size())
    return fmt::format("attribute `equation` is not valid UTF-8 at byte offset {}", ok);
  if (node.outputs.size() != 1)
    return fmt::format("equation `{}` requires exactly 1 output, but the node declares {} outputs", eq,
                       node.outputs.size());
  const ir::Value* out = graph.try_value(node.outputs[0]);
  if (out == nullptr)
    return fmt::format("equation `{}` declares 1 output, but output #0 references missing value {}", eq,
                       ir::debug(node.outputs[0]));
  if (!out->name || out->name->empty())
    return fmt::format("equation `{}` declares 1 output, but required output #0 has an empty or omitted name", eq);
  std::vector<ir::EinsumNodeInput> inputs;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    if (!node.inputs[i]) return fmt::format("input #{} is omitted from a variadic required operand", i);
    const ir::Value* v = graph.try_value(*node.inputs[i]);
    if (v == nullptr) return fmt::format("input #{} references missing value {}", i, ir::debug(*node.inputs[i]));
    ir::EinsumNodeInput in;
    // An unknown shape or dtype stays empty, because the value's own fields hold something even
    // when the graph marks them unknown.
    if (graph.is_shape_known(v->id)) in.shape = v->shape;
    if (graph.is_type_known(v->id)) in.dtype = v->dtype;
    inputs.push_back(std::move(in));
  }
  std::optional<ir::DataType> homogeneous;
  auto validated = ir::validate_einsum_node(eq, inputs, opset);
  if (validated) {
    homogeneous = validated->dtype;
  } else {
    auto kind = validated.error().error.kind;
    // Missing metadata is tolerated, but an opset that is too old is refused whatever the error
    // kind says.
    bool missing = !validated.error().opset_too_old &&
                   (kind == ir::EinsumErrorKind::MissingDtype || kind == ir::EinsumErrorKind::MissingShape);
    if (!missing) return validated.error().message();
    bool all_shapes = std::all_of(inputs.begin(), inputs.end(), [](const auto& i) { return i.shape.has_value(); });
    // With all shapes known and only dtypes missing, the shape plan still finds faults such as a
    // label `j` bound to both 3 and 5.
    if (all_shapes) {
      std::vector<ir::Shape> shapes;
      for (const auto& i : inputs) shapes.push_back(*i.shape);
      if (auto p = ir::plan_einsum_from_shapes(eq, shapes, opset); !p) return p.error().message();
    }
    // The first known dtype stands for all inputs. If none is known, homogeneous stays empty and
    // the comparison with the output is skipped.
    for (const auto& i : inputs)
      if (i.dtype) {
        homogeneous = i.dtype;
        break;
      }
  }
  if (graph.is_type_known(out->id)) {
    const bool bf16 = opset >= 28;
    if (!ir::einsum_admits(out->dtype, bf16))
      return fmt::format(
          "output dtype {} is not admitted by {}; cast the output and every operand to one homogeneous "
          "schema-supported dtype",
          out->dtype, bf16 ? "Einsum-28" : "Einsum-12");
    if (homogeneous && *homogeneous != out->dtype)
      return fmt::format("output dtype {} does not match known homogeneous input dtype {}", out->dtype, *homogeneous);
  }
  return std::nullopt;
}

}  // namespace

tl::expected<void, onnx::LoadError> check_einsum_nodes(const ir::Graph& graph,
                                                       const std::map<std::string, uint64_t, std::less<>>& opsets) {
  for (const auto& node : graph.nodes) {
    if (!node.domain.empty() || node.op_type != "Einsum") continue;
    // The node's own version wins when it lies in 1..1000, then the model's import, then 1. The
    // range test comes before the cast, since a negative version would wrap to a huge opset.
    uint64_t opset = 1;
    if (node.version && *node.version >= 1 && *node.version <= 1000) {
      opset = static_cast<uint64_t>(*node.version);
    } else if (auto it = opsets.find(""); it != opsets.end()) {
      opset = it->second;
    }
    if (auto detail = check_node(graph, node, opset))
      return tl::unexpected(onnx::LoadError(onnx::LoadError::InvalidEinsum{node_display_name(node), *detail}));
  }
  // Subgraphs are checked against the same opsets table as the outer graph; null entries are
  // skipped.
  for (const auto& [key, sub] : graph.subgraphs)
    if (sub)
      if (auto r = check_einsum_nodes(*sub, opsets); !r) return r;
  return {};
}

}  // namespace ostrel::loader
