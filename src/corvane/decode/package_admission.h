// Package admission: before any session exists, every ONNX component of a
// workflow package is read once and checked against what the package says
// of it (its declared ports, the contracts that make components
// interchangeable, the ports its invocations bind, and the speculative
// weights and dataflow it declares). Admission only reads; the first
// violation ends it.
//
//   if (auto ok = check_component_ports(workflow, component_paths, speculative); !ok) return fail(ok.error());
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/value.h"
#include "corvane/ort/error.h"
#include "corvane/ort/ports.h"

namespace corvane::decode {

// One graph input or output as admission sees it: each dimension static
// (a size) or dynamic (absent); the ONNX element type number.
struct PortType {
  std::vector<std::optional<int64_t>> dims;
  int32_t element_type = 0;
};

// One ONNX component's graph, read once.
struct InspectedModel {
  std::map<std::string, PortType> inputs;
  std::map<std::string, PortType> outputs;
  std::set<std::string> initializer_backed_inputs;
  std::set<std::string> initializers;
  // Every graph input and initializer to the graph outputs it reaches.
  std::map<std::string, std::set<std::string>> reachability;
};

// The ONNX element type a declared dtype spelling means (trimmed, ASCII
// lower-cased); nothing for an unknown spelling.
std::optional<int32_t> admission_dtype(std::string_view declared);
// "float32", "int64", ...; "undefined" outside 1..26.
std::string_view onnx_type_canonical_name(int32_t type);

ort::Result<PortType> onnx_port_type(const std::string& component, const std::filesystem::path& path,
                                     std::string_view direction, const ort::GraphValueInfo& value);
ort::Result<InspectedModel> admit_package_component(const std::string& component, const std::filesystem::path& path);
// The component's graph inputs that index rows of an initializer table, with
// the table's first extent (`ModelGraphInfo::indexed_rows`), read through
// the load's summary of the file.
ort::Result<std::map<std::string, uint64_t>> component_indexed_rows(const std::string& component,
                                                                    const std::filesystem::path& path);

// `workflow` is a read `WorkflowSpecWire`; `speculative` a read
// `SpeculativeContract` or nullptr.
ort::Status check_component_ports(const metadata::Value& workflow,
                                  const std::map<std::string, std::filesystem::path>& component_paths,
                                  const metadata::Value* speculative);

}  // namespace corvane::decode
