// A provider's registry from (domain, op type, since-version) to the factory
// that builds kernels. Filled once by its provider, then only read (from
// many threads at once). A lookup at opset N finds the registration with the
// greatest since-version not above N. "ai.onnx" and the empty domain are one
// domain.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ir/graph.h"

namespace ostrel::ep {

// The description of a graph node handed to kernel factories: a private copy
// of the node with its version resolved.
using KernelNodeInfo = ir::Node;

// Input shapes as the caller knows them, one list per input (possibly fewer
// lists than inputs, or empty ones).
using KnownInputShapes = std::span<const std::vector<uint64_t>>;

class KernelFactory {
 public:
  virtual ~KernelFactory() = default;
  virtual EpResult<std::unique_ptr<Kernel>> build(const KernelNodeInfo& node, KnownInputShapes input_shapes) const = 0;
};

class OpKernelTable {
 public:
  OpKernelTable() = default;
  OpKernelTable(OpKernelTable&&) noexcept = default;
  OpKernelTable& operator=(OpKernelTable&&) noexcept = default;

  // Adds a registration; the same key again replaces (and drops) the factory.
  void register_kernel(std::string_view op_type, std::string_view domain, uint64_t since_version,
                       std::unique_ptr<KernelFactory> factory);
  // The factory with the greatest since-version not above `opset`, or null.
  const KernelFactory* resolve(std::string_view op_type, std::string_view domain, uint64_t opset) const;
  // Whether some registered since-version is not above `opset`.
  bool supports(std::string_view op_type, std::string_view domain, uint64_t opset) const;
  // The smallest registered since-version, or nothing.
  std::optional<uint64_t> first_version(std::string_view op_type, std::string_view domain) const;

  // The registered since-versions of an operator, ascending.
  std::vector<uint64_t> versions(std::string_view op_type, std::string_view domain) const;

 private:
  // Sorted by since-version, one factory each.
  using Versions = std::vector<std::pair<uint64_t, std::unique_ptr<KernelFactory>>>;
  const Versions* find(std::string_view op_type, std::string_view domain) const;

  // Hashed, with lookups by string_view: every claim and every kernel
  // creation of a run looks its operator up here.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
  NameMap<NameMap<Versions>> by_domain_;
};

// "ai.onnx" is kept and looked up as the empty domain.
std::string_view normalize_op_domain(std::string_view domain);

}  // namespace ostrel::ep
