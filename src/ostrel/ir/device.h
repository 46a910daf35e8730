// Device identity: the kind of device and its index.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::ir {

// A kind plus an id. The constructor is private, so new combinations come only from the constants
// below or Custom(). Built-in kinds keep the id at 0, so comparing both fields is the same as
// comparing kinds for them.
class DeviceType {
 public:
  enum class Kind : uint8_t { Cpu, Cuda, Rocm, CoreMl, Mlx, WebGpu, Qnn, OpenVino, Custom };

  // Only declared here, since the class is still incomplete at this point; the definitions follow
  // it.
  static const DeviceType Cpu;
  static const DeviceType Cuda;
  static const DeviceType Rocm;
  static const DeviceType CoreMl;
  static const DeviceType Mlx;
  static const DeviceType WebGpu;
  static const DeviceType Qnn;
  static const DeviceType OpenVino;
  static constexpr DeviceType Custom(uint32_t id) { return DeviceType(Kind::Custom, id); }

  constexpr Kind kind() const { return kind_; }
  // The id of a Custom device kind, else nothing.
  constexpr std::optional<uint32_t> custom_id() const {
    if (kind_ != Kind::Custom) return std::nullopt;
    return custom_id_;
  }

  // Lower-case name: "cpu", "cuda", ..., "custom:7".
  std::string label() const;

  constexpr bool operator==(const DeviceType&) const = default;
  // Compares kind_ first and then custom_id_, so built-in kinds sort before each Custom one and
  // Custom(1) before Custom(2). Reordering the fields or the enumerators changes this order.
  constexpr auto operator<=>(const DeviceType&) const = default;

 private:
  constexpr DeviceType(Kind kind, uint32_t custom_id) : kind_(kind), custom_id_(custom_id) {}
  Kind kind_;
  uint32_t custom_id_;
};

inline constexpr DeviceType DeviceType::Cpu{DeviceType::Kind::Cpu, 0};
inline constexpr DeviceType DeviceType::Cuda{DeviceType::Kind::Cuda, 0};
inline constexpr DeviceType DeviceType::Rocm{DeviceType::Kind::Rocm, 0};
inline constexpr DeviceType DeviceType::CoreMl{DeviceType::Kind::CoreMl, 0};
inline constexpr DeviceType DeviceType::Mlx{DeviceType::Kind::Mlx, 0};
inline constexpr DeviceType DeviceType::WebGpu{DeviceType::Kind::WebGpu, 0};
inline constexpr DeviceType DeviceType::Qnn{DeviceType::Kind::Qnn, 0};
inline constexpr DeviceType DeviceType::OpenVino{DeviceType::Kind::OpenVino, 0};

struct DeviceId {
  DeviceType device_type = DeviceType::Cpu;
  uint32_t index = 0;

  constexpr bool operator==(const DeviceId&) const = default;
  // Device type decides before index, so Cuda with index 5 sorts before Rocm with index 0.
  constexpr auto operator<=>(const DeviceId&) const = default;
};

// Debug forms: Cpu, Custom(7), DeviceId { device_type: Cpu, index: 0 }.
std::string debug(DeviceType type);
std::string debug(DeviceId id);

}  // namespace ostrel::ir

template <>
struct std::hash<ostrel::ir::DeviceType> {
  size_t operator()(ostrel::ir::DeviceType t) const noexcept {
    // The kind fills the upper 32 bits and the id the lower, so distinct types give distinct keys:
    // Custom(7) becomes (8 << 32) | 7, and Cpu becomes 0.
    return std::hash<uint64_t>()((uint64_t(t.kind()) << 32) | t.custom_id().value_or(0));
  }
};
template <>
struct std::hash<ostrel::ir::DeviceId> {
  size_t operator()(ostrel::ir::DeviceId d) const noexcept {
    // Unsigned arithmetic may wrap here, which is harmless: equal ids still hash alike, and
    // equality settles collisions.
    return std::hash<ostrel::ir::DeviceType>()(d.device_type) * 31 + d.index;
  }
};

template <>
struct fmt::formatter<ostrel::ir::DeviceType> : fmt::formatter<std::string_view> {
  // The temporary string from debug() lives until the base format call returns, so the view of it
  // stays valid.
  auto format(ostrel::ir::DeviceType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(t), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::ir::DeviceId> : fmt::formatter<std::string_view> {
  auto format(ostrel::ir::DeviceId d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(d), ctx);
  }
};
