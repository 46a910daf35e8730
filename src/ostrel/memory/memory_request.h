// The vocabulary shared by every memory service: the tier memory comes
// from, the role it plays, the device and authority identities that account
// for it, and the one error of a refused memory request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel::memory {

// Also an index into per-tier arrays, in this order.
enum class MemoryTier : uint8_t { Device = 0, Host = 1, Disk = 2 };
inline constexpr size_t kMemoryTierCount = 3;

// "device", "host", "disk": the form messages use.
std::string_view memory_tier_name(MemoryTier tier);
// "Device", "Host", "Disk": the debug form.
std::string_view memory_tier_debug(MemoryTier tier);

// The role of a piece of memory. A workspace is either step-scoped (given
// back at the end of one step) or kept for the session.
class MemoryKind {
 public:
  enum class Tag : uint8_t { KvCache, Workspace, Weights, Activation };

  static constexpr MemoryKind kv_cache() { return MemoryKind(Tag::KvCache, false); }
  static constexpr MemoryKind workspace(bool step_scoped) { return MemoryKind(Tag::Workspace, step_scoped); }
  static constexpr MemoryKind weights() { return MemoryKind(Tag::Weights, false); }
  static constexpr MemoryKind activation() { return MemoryKind(Tag::Activation, false); }

  constexpr Tag tag() const { return tag_; }
  // Meaningful only for a workspace.
  constexpr bool step_scoped() const { return step_scoped_; }

  friend constexpr bool operator==(MemoryKind a, MemoryKind b) {
    return a.tag_ == b.tag_ && (a.tag_ != Tag::Workspace || a.step_scoped_ == b.step_scoped_);
  }

 private:
  constexpr MemoryKind(Tag tag, bool step_scoped) : tag_(tag), step_scoped_(step_scoped) {}
  Tag tag_;
  bool step_scoped_;
};

// KvCache, Weights, Activation, Workspace { step_scoped: true }.
std::string debug(MemoryKind kind);

struct DeviceKey {
  MemoryTier tier = MemoryTier::Host;
  uint32_t index = 0;
  bool operator==(const DeviceKey&) const = default;
};

std::string debug(const DeviceKey& key);

// One accounting authority (one lease ledger); the serial tells apart
// ledgers on the same device.
struct MemoryAuthorityId {
  DeviceKey device;
  uint64_t serial = 0;
  bool operator==(const MemoryAuthorityId&) const = default;
};

std::string debug(const MemoryAuthorityId& id);

// The error of every refused memory request. `tier` holds the tier's
// message name.
class MemoryRequestError {
 public:
  struct TierExhausted {
    std::string tier;
    uint64_t requested = 0;
    uint64_t used = 0;
    uint64_t limit = 0;
    uint64_t available = 0;
    MemoryKind role = MemoryKind::activation();
    bool operator==(const TierExhausted&) const = default;
  };
  struct InvalidRequest {
    std::string tier;
    uint64_t requested = 0;
    std::string reason;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct AllocationFailed {
    std::string tier;
    uint64_t requested = 0;
    std::string reason;
    bool operator==(const AllocationFailed&) const = default;
  };
  struct CapacityUnavailable {
    std::string tier;
    uint64_t requested = 0;
    uint64_t available = 0;
    MemoryKind role = MemoryKind::activation();
    std::string detail;
    // The message of the underlying error, kept for diagnosis; not shown.
    std::optional<std::string> source;
    bool operator==(const CapacityUnavailable&) const = default;
  };

  using Variant = std::variant<TierExhausted, InvalidRequest, AllocationFailed, CapacityUnavailable>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  MemoryRequestError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  std::string message() const;
  // Variant name, then the fields by name: InvalidRequest { tier: "host", ... }.
  std::string debug() const;

  bool operator==(const MemoryRequestError&) const = default;

  Variant v;
};

// A request refused for what it asks, not for a lack of memory.
MemoryRequestError invalid_request(MemoryTier tier, uint64_t requested, std::string reason);

}  // namespace ostrel::memory
