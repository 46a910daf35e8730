// The errors of the graph IR: GraphError, one structural fault of a graph,
// and IrError, what IR operations and their callers report.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ir/ids.h"

namespace ostrel::ir {

// Holds exactly one fault as a variant of small structs, so callers can test for a kind and read
// its ids instead of parsing text.
class GraphError {
 public:
  struct DanglingValue {
    ValueId value;
    bool operator==(const DanglingValue&) const = default;
  };
  struct DanglingNode {
    NodeId node;
    bool operator==(const DanglingNode&) const = default;
  };
  // Carries no ids: it tells that a cycle exists, not which nodes form it.
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct MissingProducer {
    ValueId value;
    bool operator==(const MissingProducer&) const = default;
  };
  struct DuplicateOutput {
    ValueId value;
    bool operator==(const DuplicateOutput&) const = default;
  };
  struct InputHasProducer {
    ValueId value;
    bool operator==(const InputHasProducer&) const = default;
  };
  struct ProducerLinkMismatch {
    ValueId value;
    bool operator==(const ProducerLinkMismatch&) const = default;
  };
  struct ConsumerLinkMismatch {
    ValueId value;
    bool operator==(const ConsumerLinkMismatch&) const = default;
  };
  // Holds strings and numbers rather than an id, as the fault lies in the graph's opset table and
  // not in a node or value.
  struct InvalidOpsetImport {
    std::string domain;
    uint64_t version = 0;
    bool operator==(const InvalidOpsetImport&) const = default;
  };

  using Variant = std::variant<DanglingValue, DanglingNode, CycleDetected, MissingProducer, DuplicateOutput,
                               InputHasProducer, ProducerLinkMismatch, ConsumerLinkMismatch, InvalidOpsetImport>;

  // Lets a fault struct convert straight to the error. The constraint keeps this template out when
  // the argument is itself a GraphError; otherwise it would be preferred to the copy constructor
  // for a non-const object.
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  GraphError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  // T must be one of the alternatives, or the call does not compile.
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  // Null when another alternative is held. The pointer refers into this object, so it must not
  // outlive the error or an assignment to it.
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  // "dangling value id ValueId(7)", "cycle detected in graph", ...
  std::string message() const;
  // DanglingValue(ValueId(3)), CycleDetected, InvalidOpsetImport { domain: "x", version: 0 }
  std::string debug() const;

  // Equal means the same alternative with equal fields: DanglingValue and MissingProducer of the
  // same value differ.
  bool operator==(const GraphError&) const = default;

  Variant v;
};

class IrError {
 public:
  // Carries a list of faults, so one result can report several; the message prints them in the
  // order stored here.
  struct GraphInvalid {
    std::vector<GraphError> errors;
    bool operator==(const GraphInvalid&) const = default;
  };
  // A separate type from GraphError::CycleDetected, although both give the same message; asking an
  // IrError for the other one does not compile.
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct UnknownValue {
    ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct UnknownNode {
    NodeId node;
    bool operator==(const UnknownNode&) const = default;
  };
  struct ShapeMismatch {
    std::vector<uint64_t> expected;
    std::vector<uint64_t> actual;
    bool operator==(const ShapeMismatch&) const = default;
  };
  // The two complete shapes in argument order, not just the axis that clashed. For [2, 3] and [4,
  // 3] the last axes agree, but 2 against 4 fails because neither is 1.
  struct BroadcastIncompatible {
    std::vector<uint64_t> a;
    std::vector<uint64_t> b;
    bool operator==(const BroadcastIncompatible&) const = default;
  };
  struct UnsupportedOpset {
    std::string domain;
    uint64_t version = 0;
    bool operator==(const UnsupportedOpset&) const = default;
  };

  using Variant = std::variant<GraphInvalid, CycleDetected, UnknownValue, UnknownNode, ShapeMismatch,
                               BroadcastIncompatible, UnsupportedOpset>;

  // Constrained like the constructor of GraphError, for the same reason. The conversion also lets
  // a function that returns tl::expected with IrError pass a bare struct to make_unexpected.
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  IrError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  // "graph validation failed: [DanglingValue(ValueId(3)), CycleDetected]",
  // "broadcast incompatible: [2, 3] vs [4, 3]", ...
  std::string message() const;

  // Compares a GraphInvalid fault by fault, so the order of its list counts.
  bool operator==(const IrError&) const = default;

  Variant v;
};

}  // namespace ostrel::ir

// Displaying an error renders its message.
template <>
struct fmt::formatter<ostrel::ir::GraphError> : fmt::formatter<std::string_view> {
  // Prints the sentence, not the debug form; a caller that wants the compact text has to call
  // debug() itself.
  auto format(const ostrel::ir::GraphError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::ir::IrError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::ir::IrError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
