// The error of the provider interface and the small error types it wraps.
// Every run-time failure of a provider or kernel operation travels as an
// EpError; broken caller invariants throw support::InternalError instead.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/ir/ir_error.h"
#include "ostrel/memory/memory_request.h"

namespace ostrel::ep {

// A provider's number in one session's provider list.
struct EpId {
  uint32_t value = 0;
  constexpr auto operator<=>(const EpId&) const = default;
};

// Debug form: EpId(3).
std::string debug(EpId id);

// Failure of creating or resolving a lazy weight handle.
class WeightHandleError {
 public:
  enum class Kind : uint8_t { InvalidResident, MissingRegions, Unsupported, DeviceBinding };

  static WeightHandleError invalid_resident(std::string message) {
    return WeightHandleError(Kind::InvalidResident, std::move(message));
  }
  static WeightHandleError missing_regions() { return WeightHandleError(Kind::MissingRegions, {}); }
  static WeightHandleError unsupported(std::string message) {
    return WeightHandleError(Kind::Unsupported, std::move(message));
  }
  static WeightHandleError device_binding(std::string message) {
    return WeightHandleError(Kind::DeviceBinding, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The variant's own message field (empty for MissingRegions).
  const std::string& detail() const { return detail_; }
  std::string message() const;
  std::string debug() const;

  bool operator==(const WeightHandleError&) const = default;

 private:
  WeightHandleError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Memory tier of a ledger lease: the memory layer's own vocabulary.
using MemoryTier = memory::MemoryTier;

// A failed memory request of the memory layer. Kept here, below the memory
// layer, so that EpError can carry it unchanged.
class MemoryRequestError {
 public:
  enum class Kind : uint8_t { Allocate, Reserve, MakeAvailable };

  // "cannot allocate {} bytes of {} memory: {}"
  static MemoryRequestError allocate(uint64_t bytes, MemoryTier tier, std::string reason) {
    return MemoryRequestError(Kind::Allocate, bytes, tier, 0, std::move(reason), {});
  }
  // "cannot reserve {} bytes of {} memory: {}"
  static MemoryRequestError reserve(uint64_t bytes, MemoryTier tier, std::string reason) {
    return MemoryRequestError(Kind::Reserve, bytes, tier, 0, std::move(reason), {});
  }
  // "cannot make {} bytes of {} capacity available for {}: only {} bytes became available; {}"
  static MemoryRequestError make_available(uint64_t bytes, MemoryTier tier, std::string requester,
                                           uint64_t available, std::string reason) {
    return MemoryRequestError(Kind::MakeAvailable, bytes, tier, available, std::move(reason),
                              std::move(requester));
  }

  Kind kind() const { return kind_; }
  uint64_t bytes() const { return bytes_; }
  MemoryTier tier() const { return tier_; }
  uint64_t available() const { return available_; }
  const std::string& reason() const { return reason_; }
  const std::string& requester() const { return requester_; }

  std::string message() const;
  bool operator==(const MemoryRequestError&) const = default;

 private:
  MemoryRequestError(Kind kind, uint64_t bytes, MemoryTier tier, uint64_t available, std::string reason,
                     std::string requester)
      : kind_(kind),
        bytes_(bytes),
        tier_(tier),
        available_(available),
        reason_(std::move(reason)),
        requester_(std::move(requester)) {}
  Kind kind_;
  uint64_t bytes_;
  MemoryTier tier_;
  uint64_t available_;
  std::string reason_;
  std::string requester_;
};

class EpError {
 public:
  struct NoEpForOp {
    std::string domain;
    std::string op_type;
    uint64_t opset = 0;
    bool operator==(const NoEpForOp&) const = default;
  };
  struct KernelFailed {
    std::string message;
    bool operator==(const KernelFailed&) const = default;
  };
  struct EpPanicked {
    bool operator==(const EpPanicked&) const = default;
  };
  struct EpLoadFailed {
    std::string path;  // the path's bytes, as the file system gave them
    std::string reason;
    bool operator==(const EpLoadFailed&) const = default;
  };
  struct OutOfMemory {
    uint64_t requested = 0;
    uint64_t available = 0;
    bool operator==(const OutOfMemory&) const = default;
  };
  struct AlignmentError {
    bool operator==(const AlignmentError&) const = default;
  };
  struct InvalidTensorView {
    std::string reason;
    bool operator==(const InvalidTensorView&) const = default;
  };
  struct NotInitialized {
    bool operator==(const NotInitialized&) const = default;
  };
  struct NoEpForContext {
    std::optional<std::string> source_key;
    bool operator==(const NoEpForContext&) const = default;
  };
  struct UnsupportedContext {
    std::string ep;
    bool operator==(const UnsupportedContext&) const = default;
  };
  struct DuplicateContextSource {
    std::string source_key;
    EpId existing;
    EpId new_id;
    bool operator==(const DuplicateContextSource&) const = default;
  };

  using Variant = std::variant<NoEpForOp, KernelFailed, EpPanicked, EpLoadFailed, OutOfMemory, AlignmentError,
                               InvalidTensorView, NotInitialized, NoEpForContext, UnsupportedContext,
                               DuplicateContextSource, ir::IrError, WeightHandleError, MemoryRequestError>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  EpError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct or a wrapped error

  static EpError kernel_failed(std::string message) { return EpError(KernelFailed{std::move(message)}); }
  static EpError invalid_view(std::string reason) { return EpError(InvalidTensorView{std::move(reason)}); }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  // The display text, e.g. "kernel execution failed: {}".
  std::string message() const;
  // Variant and field names: KernelFailed("..."), NoEpForOp { domain: "x", ... }.
  std::string debug() const;

  bool operator==(const EpError&) const = default;

  Variant v;
};

template <typename T>
using EpResult = tl::expected<T, EpError>;

// A KernelFailed error as an unexpected value, for `return fail(...)`.
inline tl::unexpected<EpError> kernel_failed(std::string message) {
  return tl::unexpected(EpError::kernel_failed(std::move(message)));
}
inline tl::unexpected<EpError> invalid_view(std::string reason) {
  return tl::unexpected(EpError::invalid_view(std::move(reason)));
}

}  // namespace ostrel::ep

template <>
struct fmt::formatter<ostrel::ep::EpId> : fmt::formatter<std::string_view> {
  auto format(ostrel::ep::EpId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ep::debug(id), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::ep::EpError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::ep::EpError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
