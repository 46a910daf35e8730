// The layout of a tensor value: optional explicit strides, a format and the
// buffer alignment it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::ir {

class LayoutFormat {
 public:
  enum class Kind : uint8_t { Contiguous, ChannelsLast, Blocked, Custom };

  static const LayoutFormat Contiguous;
  static const LayoutFormat ChannelsLast;
  static const LayoutFormat Custom;
  static constexpr LayoutFormat Blocked(uint64_t block_size) { return LayoutFormat(Kind::Blocked, block_size); }

  constexpr Kind kind() const { return kind_; }
  // The block size of a Blocked format, else nothing.
  constexpr std::optional<uint64_t> block_size() const {
    if (kind_ != Kind::Blocked) return std::nullopt;
    return block_size_;
  }
  constexpr bool operator==(const LayoutFormat&) const = default;

 private:
  constexpr LayoutFormat(Kind kind, uint64_t block_size) : kind_(kind), block_size_(block_size) {}
  Kind kind_;
  uint64_t block_size_;
};

inline constexpr LayoutFormat LayoutFormat::Contiguous{LayoutFormat::Kind::Contiguous, 0};
inline constexpr LayoutFormat LayoutFormat::ChannelsLast{LayoutFormat::Kind::ChannelsLast, 0};
inline constexpr LayoutFormat LayoutFormat::Custom{LayoutFormat::Kind::Custom, 0};

inline constexpr uint64_t kDefaultAlignment = 64;

struct TensorLayout {
  // In elements, one per axis; absent when the layout carries no explicit strides.
  std::optional<std::vector<int64_t>> strides;
  LayoutFormat format = LayoutFormat::Contiguous;
  // Bytes; a buffer of the value must honour it.
  uint64_t alignment = kDefaultAlignment;

  bool operator==(const TensorLayout&) const = default;
};

}  // namespace ostrel::ir
