// Checks of a component graph's inputs and outputs against the ports a
// package declares: typed port resolution, KV outputs without type
// information, overridable-component coverage and in-order admission.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/ort/error.h"
#include "corvane/ort/tensor.h"

namespace corvane::ort {

// A graph input or output as read from the model.
struct GraphTensorType {
  int32_t elem_type = 0;
  // Absent when the shape is absent; each dimension has a value or not.
  std::optional<std::vector<std::optional<int64_t>>> shape;
};
struct GraphValueType {
  // Absent when the type has no value case; otherwise whether it is a tensor.
  std::optional<std::optional<GraphTensorType>> value_case;
};
struct GraphValueInfo {
  std::string name;
  std::optional<GraphValueType> type;
};

struct ResolvedPort {
  std::string name;
  ElementType element_type;
  std::vector<int64_t> dims;
  bool operator==(const ResolvedPort&) const = default;
};

Result<ResolvedPort> resolve_graph_io_element_type(const GraphValueInfo& value);

Result<std::vector<ResolvedPort>> resolve_graph_inputs(const std::vector<GraphValueInfo>& inputs,
                                                       const std::set<std::string>& initializers,
                                                       const std::optional<std::set<std::string>>& wanted);
Result<std::vector<ResolvedPort>> resolve_graph_outputs(const std::vector<GraphValueInfo>& outputs,
                                                        const std::optional<std::set<std::string>>& wanted,
                                                        const std::optional<std::map<std::string, std::string>>& kv_pairs,
                                                        const std::vector<ResolvedPort>& inputs);
Result<std::vector<std::string>> cover_overridable_ports(const std::string& overridable,
                                                         const std::vector<std::string>& invocation_ports,
                                                         const std::map<std::string, std::string>& contract_abi,
                                                         const std::string& replacement,
                                                         const std::map<std::string, std::string>& replacement_ports);

bool claimed_and_predicate_filter(const std::set<std::string>& claimed, const ResolvedPort& port,
                                  const std::function<bool(const ResolvedPort&)>& predicate);
bool low_rank_filter(const std::set<std::string>& claimed, const ResolvedPort& port);

template <typename Component, typename Admission>
Result<std::vector<Admission>> admit_components(
    const std::vector<Component>& components,
    const std::function<Result<Admission>(const Component&)>& admit_package_component) {
  std::vector<Admission> out;
  for (const auto& c : components) {
    auto a = admit_package_component(c);
    if (!a) return tl::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace corvane::ort
