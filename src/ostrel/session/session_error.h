// SessionError: the one error of the runtime session. Session construction
// and execution return it; the errors of the components the session calls
// (loader, providers, IR, passes, shape inference) travel inside it
// unchanged and show their own messages.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ir/box.h"
#include "ostrel/ir/ids.h"
#include "ostrel/ir/ir_error.h"
#include "ostrel/onnx/load_error.h"
#include "ostrel/optimizer/graph_pass.h"
#include "ostrel/shape_inference/shape_inference_error.h"

namespace ostrel::ir {
struct Node;
}

namespace ostrel::session {

// The opset of an operator's domain as the model declares it.
class DeclaredOpset {
 public:
  static DeclaredOpset known(uint64_t version) { return DeclaredOpset(version); }
  static DeclaredOpset undeclared() { return DeclaredOpset(std::nullopt); }
  static DeclaredOpset from(std::optional<uint64_t> version) { return DeclaredOpset(version); }

  const std::optional<uint64_t>& version() const { return version_; }
  // "17" or "<undeclared>".
  std::string display() const;
  // "Known(17)" or "Undeclared".
  std::string debug() const;
  bool operator==(const DeclaredOpset&) const = default;

 private:
  explicit DeclaredOpset(std::optional<uint64_t> v) : version_(v) {}
  std::optional<uint64_t> version_;
};

class SessionError {
 public:
  struct NotInitialized {
    bool operator==(const NotInitialized&) const = default;
  };
  struct InputNotFound {
    std::string name;
    bool operator==(const InputNotFound&) const = default;
  };
  struct UnknownOption {
    std::string key;
    bool operator==(const UnknownOption&) const = default;
  };
  struct InvalidOption {
    std::string key;
    std::string value;
    std::string expected;
    bool operator==(const InvalidOption&) const = default;
  };
  struct NoModelSource {
    bool operator==(const NoModelSource&) const = default;
  };
  struct ExecutionProviderUnavailable {
    std::string text;
    bool operator==(const ExecutionProviderUnavailable&) const = default;
  };
  struct HeterogeneousPlacementRequired {
    std::string unsupported_nodes;
    bool operator==(const HeterogeneousPlacementRequired&) const = default;
  };
  struct HeterogeneousExecutionUnsupported {
    std::string placement_summary;
    bool operator==(const HeterogeneousExecutionUnsupported&) const = default;
  };
  struct UnsupportedOp {
    std::string op_type;
    std::string domain;
    std::string node;
    DeclaredOpset opset = DeclaredOpset::undeclared();
    std::string reason;
    std::string execution_providers;
    bool operator==(const UnsupportedOp&) const = default;
  };
  struct DynamicShape {
    std::string value;
    bool operator==(const DynamicShape&) const = default;
  };
  struct SymbolConflict {
    std::string symbol;
    uint64_t first = 0;
    uint64_t second = 0;
    bool operator==(const SymbolConflict&) const = default;
  };
  struct RankMismatch {
    std::string name;
    uint64_t expected = 0;
    uint64_t got = 0;
    bool operator==(const RankMismatch&) const = default;
  };
  struct UnresolvedShape {
    std::string value;
    std::string op;
    // Why inference could not size it, when a run-time inference said so.
    std::string reason = {};
    bool operator==(const UnresolvedShape&) const = default;
  };
  struct ExecutionProviderArtifactsPending {
    std::string provider;
    uint64_t executor = 0;
    uint64_t readiness_epoch = 0;
    std::string reason;
    bool operator==(const ExecutionProviderArtifactsPending&) const = default;
  };
  struct ExecutionProviderArtifactFinalizationFailed {
    std::string provider;
    uint64_t executor = 0;
    uint64_t readiness_epoch = 0;
    std::string reason;
    bool operator==(const ExecutionProviderArtifactFinalizationFailed&) const = default;
  };
  struct ExecutionProviderArtifactRollbackFailed {
    ir::Box<SessionError> build;
    ep::EpError rollback;
    bool operator==(const ExecutionProviderArtifactRollbackFailed&) const = default;
  };
  struct ShapeOverflow {
    std::string value;
    std::vector<uint64_t> dims;
    bool operator==(const ShapeOverflow&) const = default;
  };
  struct ExternalBuffer {
    std::string binding;
    std::string reason;
    bool operator==(const ExternalBuffer&) const = default;
  };
  struct OutputShapeCountMismatch {
    std::string op;
    uint64_t expected = 0;
    uint64_t got = 0;
    bool operator==(const OutputShapeCountMismatch&) const = default;
  };
  struct RuntimeBroadcastIncompatible {
    std::string node;
    std::string domain;
    std::string op_type;
    std::vector<std::vector<uint64_t>> input_shapes;
    bool operator==(const RuntimeBroadcastIncompatible&) const = default;
  };
  struct DtypeMismatch {
    std::string name;
    std::string expected;
    std::string got;
    bool operator==(const DtypeMismatch&) const = default;
  };
  struct ShapeMismatch {
    std::string name;
    std::vector<uint64_t> expected;
    std::vector<uint64_t> got;
    // The declared extents by name when some are symbolic (then `expected`
    // is empty); shown in place of `expected`.
    std::vector<std::string> declared{};
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct Internal {
    std::string text;
    bool operator==(const Internal&) const = default;
  };
  struct SequenceOp {
    std::string op;
    std::string reason;
    bool operator==(const SequenceOp&) const = default;
  };
  struct ControlFlow {
    std::string op;
    std::string reason;
    bool operator==(const ControlFlow&) const = default;
  };
  struct DanglingEpContext {
    std::optional<std::string> source_key;
    std::optional<std::string> partition_name;
    bool operator==(const DanglingEpContext&) const = default;
  };
  struct EpContextMixedNodeVersion {
    std::string op_type;
    std::string node;
    std::string domain;
    uint64_t node_version = 0;
    std::string graph_version;
    bool operator==(const EpContextMixedNodeVersion&) const = default;
  };

  using Variant =
      std::variant<NotInitialized, InputNotFound, UnknownOption, InvalidOption, NoModelSource,
                   ExecutionProviderUnavailable, HeterogeneousPlacementRequired, HeterogeneousExecutionUnsupported,
                   UnsupportedOp, DynamicShape, SymbolConflict, RankMismatch, UnresolvedShape,
                   ExecutionProviderArtifactsPending, ExecutionProviderArtifactFinalizationFailed,
                   ExecutionProviderArtifactRollbackFailed, ShapeOverflow, ExternalBuffer, OutputShapeCountMismatch,
                   RuntimeBroadcastIncompatible, DtypeMismatch, ShapeMismatch, Internal, SequenceOp, ControlFlow,
                   DanglingEpContext, EpContextMixedNodeVersion, onnx::LoadError, ep::EpError, ir::IrError,
                   ir::GraphError, optimizer::PassError, shape_inference::ShapeInferenceError>;

  // Implicit from a variant struct and from each wrapped error, so that
  // session code propagates component errors unchanged.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SessionError>) && std::is_constructible_v<Variant, T&&>
  SessionError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT

  static SessionError internal(std::string text) { return SessionError(Internal{std::move(text)}); }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  // The display text; wrapped errors show their own message unchanged.
  std::string message() const;
  // Structural form: UnsupportedOp { op_type: "X", ... }, Internal("...").
  std::string debug() const;
  // The failure is running out of memory, whatever its text says.
  bool is_out_of_memory() const;

  bool operator==(const SessionError&) const = default;

  Variant v;
};

template <typename T>
using SessionResult = tl::expected<T, SessionError>;

inline tl::unexpected<SessionError> fail(SessionError e) { return tl::unexpected(std::move(e)); }
inline tl::unexpected<SessionError> fail_internal(std::string text) {
  return tl::unexpected(SessionError::internal(std::move(text)));
}

// "ai.onnx" for the empty (default) domain.
std::string domain_label(std::string_view domain);
// The node's name, or "<unnamed node #{}>" with its id.
std::string node_label(const ir::Node& node, ir::NodeId id);

// The unsupported-operator error for a node refused by `providers`.
SessionError unsupported_op_for_node(const ir::Node& node, ir::NodeId id, std::optional<uint64_t> opset,
                                     std::string providers, std::string reason);

// The error for a node that reached a check needing its opset while its
// graph imports none for its domain.
SessionError missing_opset_invariant(const ir::Node& node, ir::NodeId id);

}  // namespace ostrel::session

template <>
struct fmt::formatter<ostrel::session::SessionError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::session::SessionError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
