// Graph passes: the GraphPass interface, its error PassError, the PassContext
// handle to external weight bytes, and run_graph_passes, the driver that runs
// an ordered list of passes once each (no fixed-point iteration).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ir/graph.h"
#include "ostrel/ir/ir_error.h"

namespace ostrel::optimizer {

class PassError {
 public:
  struct InvariantViolated {
    std::string pass;
    std::vector<ir::GraphError> errors;
    bool operator==(const InvariantViolated&) const = default;
  };
  struct Ir {
    ir::IrError error;
    bool operator==(const Ir&) const = default;
  };
  struct FusionNotApplied {
    std::string fusion;
    bool operator==(const FusionNotApplied&) const = default;
  };

  using Variant = std::variant<InvariantViolated, Ir, FusionNotApplied>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  PassError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  std::string message() const;
  bool operator==(const PassError&) const = default;

  Variant v;
};

// Reads the bytes of initializers that live in external files (the session's
// store of mapped weight files). Shared by reference count; passes only read.
class PassContext {
 public:
  virtual ~PassContext() = default;
  // The bytes of the external window holding the initializer, or nothing
  // when the store has no such window.
  virtual std::optional<std::span<const uint8_t>> tensor_bytes(const ir::InitializerData& data) const = 0;
};

// Null when the caller gives no context.
using PassContextRef = std::shared_ptr<const PassContext>;

// Inline bytes directly; external bytes only through a context.
std::optional<std::span<const uint8_t>> initializer_bytes(const PassContextRef& context,
                                                          const ir::InitializerData& data);

using PassResult = tl::expected<void, PassError>;

class GraphPass {
 public:
  virtual ~GraphPass() = default;
  virtual std::string_view name() const = 0;
  // A pass with nothing to do succeeds without touching the graph.
  virtual PassResult run(ir::Graph& graph, const PassContextRef& context) = 0;
  // Structural check of the whole graph; InvariantViolated names this pass.
  virtual PassResult verify(const ir::Graph& graph) const;
};

using PassList = std::vector<std::unique_ptr<GraphPass>>;

// Runs each pass once, in order, with one "optimize.{name}" span per pass
// while a tracer is installed; stops at and returns the first error as the
// pass gave it. Passes that must leave a valid graph check it themselves.
PassResult run_graph_passes(ir::Graph& graph, std::span<const std::unique_ptr<GraphPass>> passes,
                            const PassContextRef& context);

}  // namespace ostrel::optimizer
