/*
 * Turns graph input and output metadata into ports with a name, an element type and dimensions,
 * and offers helpers that match or filter such ports. Inputs are resolved first, because an output
 * lacking type metadata can borrow its type from the resolved input it is paired with. The first
 * port that can't be resolved fails the whole call, so callers never receive a partial list.
 */
#include "corvane/ort/ports.h"

#include <fmt/format.h>

namespace corvane::ort {

Result<ResolvedPort> resolve_graph_io_element_type(const GraphValueInfo& value) {
  // The outer value_case is empty when no type was recorded, and the inner one when the type isn't
  // a dense tensor. Both are rejected here.
  if (!value.type || !value.type->value_case || !*value.type->value_case)
    return invalid_argument(fmt::format("graph I/O '{}' is not a dense tensor type", value.name));
  const GraphTensorType& t = **value.type->value_case;
  auto type = element_type_from_onnx(t.elem_type);
  if (!type)
    return invalid_argument(
        fmt::format("graph I/O '{}' uses unsupported ONNX tensor element type {}", value.name, t.elem_type));
  // Unknown dimensions become -1, so {2, unknown, 8} gives {2, -1, 8}. A missing shape leaves dims
  // empty, just as a rank-zero shape does.
  std::vector<int64_t> dims;
  if (t.shape)
    for (const auto& d : *t.shape) dims.push_back(d.value_or(-1));
  return ResolvedPort{value.name, *type, std::move(dims)};
}

Result<std::vector<ResolvedPort>> resolve_graph_inputs(const std::vector<GraphValueInfo>& inputs,
                                                       const std::set<std::string>& initializers,
                                                       const std::optional<std::set<std::string>>& wanted) {
  std::vector<ResolvedPort> out;
  for (const auto& in : inputs) {
    // Both filters run before resolution, so a skipped input with an unsupported type causes no
    // error. An absent `wanted` keeps everything, while an empty set keeps nothing.
    if (initializers.contains(in.name)) continue;
    if (wanted && !wanted->contains(in.name)) continue;
    auto port = resolve_graph_io_element_type(in);
    if (!port) return tl::unexpected(port.error());
    out.push_back(std::move(*port));
  }
  return out;
}

Result<std::vector<ResolvedPort>> resolve_graph_outputs(const std::vector<GraphValueInfo>& outputs,
                                                        const std::optional<std::set<std::string>>& wanted,
                                                        const std::optional<std::map<std::string, std::string>>& kv_pairs,
                                                        const std::vector<ResolvedPort>& inputs) {
  std::vector<ResolvedPort> out;
  for (const auto& o : outputs) {
    if (wanted && !wanted->contains(o.name)) continue;
    // Only a wholly missing type counts as untyped. A recorded non-tensor type goes on to the
    // resolver and fails there, even for a paired output.
    bool untyped = !o.type || !o.type->value_case;
    if (untyped && kv_pairs && kv_pairs->contains(o.name)) {
      const std::string& paired = kv_pairs->at(o.name);
      const ResolvedPort* found = nullptr;
      // There is no early exit, so with duplicate names the last input wins.
      for (const auto& p : inputs)
        if (p.name == paired) found = &p;
      if (!found)
        return invalid_argument(fmt::format(
            "declared KV output '{}' has no type metadata and its paired input '{}' is unavailable", o.name, paired));
      // Takes the name from the output but the element type and dims from the paired input,
      // including any -1 entries.
      out.push_back(ResolvedPort{o.name, found->element_type, found->dims});
      continue;
    }
    auto port = resolve_graph_io_element_type(o);
    if (!port) return tl::unexpected(port.error());
    out.push_back(std::move(*port));
  }
  return out;
}

// Maps each invocation port to the replacement's port in two lookups: port to semantic name
// through the contract, then semantic name to replacement port. With contract {"x": "tokens"} and
// replacement {"tokens": "ids"}, "x" yields "ids". Results follow the order of `invocation_ports`,
// so the two lists can be walked by index.
Result<std::vector<std::string>> cover_overridable_ports(const std::string& overridable,
                                                         const std::vector<std::string>& invocation_ports,
                                                         const std::map<std::string, std::string>& contract_abi,
                                                         const std::string& replacement,
                                                         const std::map<std::string, std::string>& replacement_ports) {
  std::vector<std::string> out;
  for (const auto& port : invocation_ports) {
    auto sem = contract_abi.find(port);
    if (sem == contract_abi.end())
      return invalid_argument(fmt::format(
          "overridable component '{}' invocation port '{}' is not covered by its semantic contract ABI", overridable,
          port));
    auto rep = replacement_ports.find(sem->second);
    if (rep == replacement_ports.end())
      return invalid_argument(fmt::format("replacement component '{}' lacks semantic port '{}' required by '{}'",
                                          replacement, sem->second, overridable));
    out.push_back(rep->second);
  }
  return out;
}

// A claimed port is refused before the predicate is called.
bool claimed_and_predicate_filter(const std::set<std::string>& claimed, const ResolvedPort& port,
                                  const std::function<bool(const ResolvedPort&)>& predicate) {
  if (!claimed.empty() && claimed.contains(port.name)) return false;
  return predicate(port);
}

bool low_rank_filter(const std::set<std::string>& claimed, const ResolvedPort& port) {
  if (!claimed.empty() && claimed.contains(port.name)) return false;
  size_t rank = port.dims.size();
  // The rank test must come first, since back() on empty dims is undefined. A last dimension of -1
  // passes: {2, -1} is accepted, {4, 0} is not.
  return rank >= 1 && rank <= 3 && port.dims.back() != 0;
}

}  // namespace corvane::ort
