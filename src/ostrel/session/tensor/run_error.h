// The failures that the run's value, arithmetic and kernel-dispatch code
// reports: the element-count overflow of a named value, an internal executor
// error, and a provider error carried unchanged. They are the variants of the
// session's own error that this layer can raise; the session converts each
// into its variant of the same name, and the texts match it byte for byte.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::session {

class RunError {
 public:
  // "shape element count overflows usize for value {} (dims {})"
  struct ShapeOverflow {
    std::string value;
    std::vector<uint64_t> dims;
    bool operator==(const ShapeOverflow&) const = default;
  };
  // "internal executor error: {}"
  struct Internal {
    std::string message;
    bool operator==(const Internal&) const = default;
  };
  // A provider error, displayed as its own message.
  using Variant = std::variant<ShapeOverflow, Internal, ep::EpError>;

  static RunError shape_overflow(std::string value, std::span<const uint64_t> dims) {
    return RunError(ShapeOverflow{std::move(value), std::vector<uint64_t>(dims.begin(), dims.end())});
  }
  static RunError internal(std::string message) { return RunError(Internal{std::move(message)}); }

  RunError(ep::EpError error) : v(std::move(error)) {}  // NOLINT: provider errors propagate unchanged
  RunError(ShapeOverflow e) : v(std::move(e)) {}        // NOLINT
  RunError(Internal e) : v(std::move(e)) {}             // NOLINT

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  std::string message() const;
  // Structural form: ShapeOverflow { value: "x", dims: [2, 3] }, Internal("..."), Ep(...).
  std::string debug() const;

  bool operator==(const RunError&) const = default;

  Variant v;
};

template <typename T>
using RunResult = tl::expected<T, RunError>;

inline tl::unexpected<RunError> internal_error(std::string message) {
  return tl::unexpected(RunError::internal(std::move(message)));
}

}  // namespace ostrel::session

template <>
struct fmt::formatter<ostrel::session::RunError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::session::RunError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
