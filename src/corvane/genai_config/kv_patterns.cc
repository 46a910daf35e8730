// Indexed KV tensor-name patterns ("past_key_values.%d.key"): matched against
// the decoder graph's declared ports and checked, or written out per layer.
#include <fmt/format.h>

#include <set>

#include "corvane/genai_config/genai_import.h"

namespace corvane::genai_config {
namespace {

// This is searched for as two literal characters and never passed to a formatter, so "%02d" does
// not count as a placeholder.
constexpr std::string_view kIndex = "%d";

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// An optional "+" then one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  // Only one sign is dropped, so "+7" gives 7 while "++7" fails on the second "+". Leading zeros
  // are accepted, which means different spellings can give the same number.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication because unsigned arithmetic would wrap silently.
    // With v = 1844674407370955161, a digit of 5 gives exactly 2^64 - 1 and passes, while for 6
    // the limit drops to 1844674407370955160 and the text is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The length test stops prefix and suffix from sharing characters: with "a." and ".b", the name
// "a.b" satisfies both ends but has 3 characters, not 4. match_pattern_tensors relies on this when
// it subtracts both lengths. An empty index still matches here and is refused later by
// parse_index.
bool matches(std::string_view name, const IndexedPattern& p) {
  return name.size() >= p.prefix.size() + p.suffix.size() && name.starts_with(p.prefix) && name.ends_with(p.suffix);
}

bool same_shape(const GraphPort& a, const GraphPort& b) {
  // Equal rank is required first, which also keeps k in range for both ports in the loop.
  if (a.dims.size() != b.dims.size()) return false;
  for (std::size_t k = 0; k < a.dims.size(); ++k)
    if (a.dims[k].fixed != b.dims[k].fixed) return false;  // equal extents, or both dynamic
  return true;
}

std::string quoted_list(const std::map<std::string, GraphPort>& m) {
  std::string out = "[";
  for (const auto& [suffix, port] : m) {
    // A size above 1 means something already follows the opening bracket, so the first entry gets
    // no comma. An empty map prints as "[]".
    if (out.size() > 1) out += ", ";
    out += nlohmann::json(suffix).dump();
  }
  return out + "]";
}

// Replaces each placeholder, not just one, and returns a pattern without any unchanged. For
// example, "h.%d.key" with 3 becomes "h.3.key".
std::string replace_index(std::string_view pattern, std::uint64_t i) {
  std::string out;
  const std::string n = std::to_string(i);
  std::size_t pos = 0;
  for (std::size_t at; (at = pattern.find(kIndex, pos)) != std::string_view::npos; pos = at + kIndex.size()) {
    out.append(pattern.substr(pos, at - pos));
    out += n;
  }
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace

// Splits the pattern around its single placeholder: "past_key_values.%d.key" gives prefix
// "past_key_values." and suffix ".key". Either part may be empty.
tl::expected<IndexedPattern, std::string> parse_indexed_tensor_pattern(std::string_view pattern) {
  std::size_t at = pattern.find(kIndex);
  if (at == std::string_view::npos) return fail(fmt::format("indexed tensor pattern '{}' must contain %d", pattern));
  if (pattern.find(kIndex, at + kIndex.size()) != std::string_view::npos)
    return fail(fmt::format("indexed tensor pattern '{}' must contain exactly one %d", pattern));
  return IndexedPattern{std::string(pattern.substr(0, at)), std::string(pattern.substr(at + kIndex.size()))};
}

// Ports that do not fit the pattern are skipped, but one that fits around a non-numeric index
// fails the whole match, so a malformed name is reported instead of silently losing a layer.
tl::expected<PatternMatch, std::string> match_pattern_tensors(const std::vector<GraphPort>& ports,
                                                              std::string_view pattern) {
  auto p = parse_indexed_tensor_pattern(pattern);
  if (!p) return fail(std::move(p.error()));
  PatternMatch out;
  for (const GraphPort& port : ports) {
    if (!matches(port.name, *p)) continue;
    // What lies between prefix and suffix is the index. In "past_key_values.12.key", 22 - 16 - 4
    // leaves 2 characters, "12".
    std::string_view index = std::string_view(port.name).substr(
        p->prefix.size(), port.name.size() - p->prefix.size() - p->suffix.size());
    auto i = parse_index(index);
    if (!i)
      return fail(fmt::format("ONNX tensor '{}' matches pattern '{}' but has a non-numeric index", port.name, pattern));
    // Distinct names can collide here, since "1", "01" and "+1" all parse to 1. emplace reports
    // the collision instead of replacing the earlier port.
    if (!out.emplace(*i, port).second)
      return fail(fmt::format("ONNX graph has duplicate tensors for pattern '{}' index {}", pattern, *i));
  }
  return out;
}

// Returns the indices shared by all the maps. Gaps are fine, so 0, 2, 5 passes as long as every
// map has the same three. The pointers are dereferenced unchecked and must not be null.
tl::expected<std::vector<std::uint64_t>, std::string> check_pattern_layer_indices(
    const std::vector<const PatternMatch*>& matches, std::string_view label) {
  std::vector<std::uint64_t> indices;
  if (matches.empty()) return indices;
  for (const auto& [i, port] : *matches.front()) indices.push_back(i);
  for (const PatternMatch* m : matches) {
    // Comparing sizes first keeps k inside indices during the walk.
    bool same = m->size() == indices.size();
    std::size_t k = 0;
    for (auto it = m->begin(); same && it != m->end(); ++it) same = it->first == indices[k++];
    if (!same) return fail(fmt::format("{} do not have identical layer indices", label));
  }
  return indices;
}

tl::expected<void, std::string> check_pattern_dtypes(const GraphPort& a, const GraphPort& b, std::string_view label) {
  if (a.element_type == b.element_type) return {};
  return fail(fmt::format("{} dtype agreement: '{}' is {}, but '{}' is {}", label, a.name, a.element_type, b.name,
                          b.element_type));
}

// Returns the common text before the placeholder, which check_kv_cache_tensors then uses to find
// the remaining state ports: "past.%d.key" and "past.%d.value" give "past.".
tl::expected<std::string, std::string> check_pattern_state_prefix(std::string_view key_pattern,
                                                                  std::string_view value_pattern) {
  auto k = parse_indexed_tensor_pattern(key_pattern);
  if (!k) return fail(std::move(k.error()));
  auto v = parse_indexed_tensor_pattern(value_pattern);
  if (!v) return fail(std::move(v.error()));
  if (k->prefix != v->prefix)
    return fail(fmt::format("key/value patterns '{}' and '{}' must share the same state prefix", key_pattern,
                            value_pattern));
  return std::move(k->prefix);
}

// Collects the ports that share the state prefix but are not key/value tensors, keyed by the rest
// of their name. With prefix "past.", a port "past.2.conv" is stored under "2.conv". An empty
// prefix takes in every port not listed in kv_names.
tl::expected<std::map<std::string, GraphPort>, std::string> check_pattern_suffixes(
    const std::vector<GraphPort>& ports, std::string_view prefix, const std::vector<std::string>& kv_names,
    std::string_view label) {
  // The set holds views into kv_names, so that vector must stay alive and unchanged while the set
  // is used.
  const std::set<std::string_view> kv(kv_names.begin(), kv_names.end());
  std::map<std::string, GraphPort> out;
  for (const GraphPort& port : ports) {
    if (kv.count(port.name) != 0 || !std::string_view(port.name).starts_with(prefix)) continue;
    std::string suffix = port.name.substr(prefix.size());
    if (suffix.empty()) return fail(fmt::format("{} contains an empty suffix for '{}'", label, port.name));
    if (out.count(suffix) != 0) return fail(fmt::format("{} contains duplicate suffix '{}'", label, suffix));
    out.emplace(std::move(suffix), port);
  }
  return out;
}

// Matches past tensors against graph inputs and present tensors against outputs, checks them layer
// by layer, then pairs whatever else carries the same prefixes as fixed state. The first failure
// ends the check.
tl::expected<KvFacts, std::string> check_kv_cache_tensors(const DecoderGraphPorts& graph, std::string_view past_key,
                                                          std::string_view past_value, std::string_view present_key,
                                                          std::string_view present_value) {
  auto pk = match_pattern_tensors(graph.inputs, past_key);
  if (!pk) return fail(std::move(pk.error()));
  auto pv = match_pattern_tensors(graph.inputs, past_value);
  if (!pv) return fail(std::move(pv.error()));
  auto nk = match_pattern_tensors(graph.outputs, present_key);
  if (!nk) return fail(std::move(nk.error()));
  auto nv = match_pattern_tensors(graph.outputs, present_value);
  if (!nv) return fail(std::move(nv.error()));
  auto indices = check_pattern_layer_indices({&*pk, &*pv, &*nk, &*nv}, "actual sparse key/value graph ports");
  if (!indices) return fail(std::move(indices.error()));
  // Four patterns that match nothing agree with each other, so the index check alone would let a
  // graph without a cache through.
  if (indices->empty()) return fail("at least one actual decoder key/value graph-port pair");

  KvFacts facts;
  for (std::uint64_t i : *indices) {
    // The index check above guarantees that each map holds i, so these lookups cannot throw.
    const GraphPort& k = pk->at(i);
    const GraphPort& v = pv->at(i);
    const GraphPort& k2 = nk->at(i);
    const GraphPort& v2 = nv->at(i);
    // Three comparisons are enough to tie four tensors together: key to its output, value to its
    // output, and key to value.
    for (auto [a, b, label] : {std::tuple{&k, &k2, "key cache input/output"},
                               std::tuple{&v, &v2, "value cache input/output"}, std::tuple{&k, &v, "key/value cache"}})
      if (auto ok = check_pattern_dtypes(*a, *b, label); !ok) return fail(std::move(ok.error()));
    // The name list is empty only in the first round, which sets the reference type. Later layers
    // need just their key compared, because the loop above already tied the other three tensors to
    // it.
    if (facts.input_names.empty()) {
      facts.element_type = k.element_type;
    } else if (k.element_type != facts.element_type) {
      return fail(fmt::format(
          "all decoder key/value cache tensors must use one dtype: canonical dtype is {}, but '{}' is {}",
          facts.element_type, k.name, k.element_type));
    }
    // Inputs and outputs are appended in the same key, value order, so equal positions in the two
    // lists belong together.
    facts.input_names.push_back(k.name);
    facts.input_names.push_back(v.name);
    facts.output_names.push_back(k2.name);
    facts.output_names.push_back(v2.name);
  }

  // This has to follow the layer loop, because the suffix scan needs the finished name lists to
  // leave the key/value ports out.
  auto in_prefix = check_pattern_state_prefix(past_key, past_value);
  if (!in_prefix) return fail(std::move(in_prefix.error()));
  auto out_prefix = check_pattern_state_prefix(present_key, present_value);
  if (!out_prefix) return fail(std::move(out_prefix.error()));
  auto ins = check_pattern_suffixes(graph.inputs, *in_prefix, facts.input_names, "fixed-state inputs");
  if (!ins) return fail(std::move(ins.error()));
  auto outs = check_pattern_suffixes(graph.outputs, *out_prefix, facts.output_names, "fixed-state outputs");
  if (!outs) return fail(std::move(outs.error()));
  bool paired = ins->size() == outs->size();
  // Both maps are sorted by suffix, so a parallel walk finds any difference. The size comparison
  // before it keeps b from running past its end.
  for (auto a = ins->begin(), b = outs->begin(); paired && a != ins->end(); ++a, ++b) paired = a->first == b->first;
  if (!paired)
    return fail(fmt::format("fixed-state input/output suffixes do not pair exactly (inputs: {}, outputs: {})",
                            quoted_list(*ins), quoted_list(*outs)));
  for (const auto& [suffix, in] : *ins) {
    const GraphPort& out = outs->at(suffix);
    if (auto ok = check_pattern_dtypes(in, out, "fixed-state input/output"); !ok) return fail(std::move(ok.error()));
    if (!same_shape(in, out))
      return fail(fmt::format("fixed-state pair '{}'/'{}' has different ONNX shapes", in.name, out.name));
    metadata::JsonValue pair;
    pair["input"] = in.name;
    pair["output"] = out.name;
    pair["init"] = "zeros";
    pair["update"] = "replace";
    facts.state_pairs.push_back(std::move(pair));
  }
  return facts;
}

// Gives no result when the layer count is absent or zero. A combined pattern takes precedence and
// yields one name per layer. Otherwise two layers yield key 0, value 0, key 1, value 1, with each
// missing pattern replaced by its own default.
std::optional<std::vector<std::string>> expand_layer_kv_names(const OptText& combined, const OptText& key,
                                                              const OptText& value, std::string_view default_key,
                                                              std::string_view default_value, OptSize layers) {
  if (!layers || *layers == 0) return std::nullopt;
  if (combined) return expand_indexed_pattern(*combined, *layers);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < *layers; ++i) {
    out.push_back(replace_index(key ? std::string_view(*key) : default_key, i));
    out.push_back(replace_index(value ? std::string_view(*value) : default_value, i));
  }
  return out;
}

// The pattern is not checked for a placeholder: without one, the result is n identical names.
std::vector<std::string> expand_indexed_pattern(std::string_view pattern, std::uint64_t n) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(replace_index(pattern, i));
  return out;
}

}  // namespace corvane::genai_config
