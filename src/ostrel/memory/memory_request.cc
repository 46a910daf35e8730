/*
 * Renders the memory vocabulary as text in two forms: lower-case tier names and sentences for
 * messages, and a struct-like form with field names for debugging. The debug overloads nest, so an
 * authority id prints its device key, which prints its tier. An error is rendered by visiting its
 * variant with a local functor that has one overload per alternative; a new alternative without an
 * overload does not compile.
 */
#include "ostrel/memory/memory_request.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"

namespace ostrel::memory {

std::string_view memory_tier_name(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::Device:
      return "device";
    case MemoryTier::Host:
      return "host";
    case MemoryTier::Disk:
      return "disk";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, so a compiler can warn when a new tier is left out.
  return "?";
}

std::string_view memory_tier_debug(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::Device:
      return "Device";
    case MemoryTier::Host:
      return "Host";
    case MemoryTier::Disk:
      return "Disk";
  }
  return "?";
}

std::string debug(MemoryKind kind) {
  switch (kind.tag()) {
    case MemoryKind::Tag::KvCache:
      return "KvCache";
    case MemoryKind::Tag::Workspace:
      // Doubled braces are fmt's escape for one literal brace. The flag is printed for this tag
      // alone, as equality ignores it for the others.
      return fmt::format("Workspace {{ step_scoped: {} }}", kind.step_scoped());
    case MemoryKind::Tag::Weights:
      return "Weights";
    case MemoryKind::Tag::Activation:
      return "Activation";
  }
  return "?";
}

std::string debug(const DeviceKey& key) {
  return fmt::format("DeviceKey {{ tier: {}, index: {} }}", memory_tier_debug(key.tier), key.index);
}

std::string debug(const MemoryAuthorityId& id) {
  return fmt::format("MemoryAuthorityId {{ device: {}, serial: {} }}", memory::debug(id.device), id.serial);
}

std::string MemoryRequestError::message() const {
  // Inside a member function a plain debug(...) would find MemoryRequestError::debug and hide the
  // namespace overloads, hence the qualified memory::debug calls.
  struct Render {
    std::string operator()(const TierExhausted& e) const {
      return fmt::format(
          "cannot reserve {} bytes of {} memory for {}: {} of {} bytes are already leased, leaving {}; free memory "
          "by closing sessions, lower the demand, or raise the {} limit",
          e.requested, e.tier, memory::debug(e.role), e.used, e.limit, e.available, e.tier);
    }
    std::string operator()(const InvalidRequest& e) const {
      return fmt::format("cannot reserve {} bytes of {} memory: {}", e.requested, e.tier, e.reason);
    }
    std::string operator()(const AllocationFailed& e) const {
      return fmt::format("cannot allocate {} bytes of {} memory: {}", e.requested, e.tier, e.reason);
    }
    std::string operator()(const CapacityUnavailable& e) const {
      return fmt::format("cannot make {} bytes of {} capacity available for {}: only {} bytes became available; {}",
                         e.requested, e.tier, memory::debug(e.role), e.available, e.detail);
    }
  };
  return std::visit(Render{}, v);
}

std::string MemoryRequestError::debug() const {
  using support::debug_str;
  struct Render {
    std::string operator()(const TierExhausted& e) const {
      // Strings go through debug_str and come out quoted, as in tier: "device", while numbers and
      // the role stay bare.
      return fmt::format(
          "TierExhausted {{ tier: {}, requested: {}, used: {}, limit: {}, available: {}, role: {} }}",
          debug_str(e.tier), e.requested, e.used, e.limit, e.available, memory::debug(e.role));
    }
    std::string operator()(const InvalidRequest& e) const {
      return fmt::format("InvalidRequest {{ tier: {}, requested: {}, reason: {} }}", debug_str(e.tier), e.requested,
                         debug_str(e.reason));
    }
    std::string operator()(const AllocationFailed& e) const {
      return fmt::format("AllocationFailed {{ tier: {}, requested: {}, reason: {} }}", debug_str(e.tier),
                         e.requested, debug_str(e.reason));
    }
    std::string operator()(const CapacityUnavailable& e) const {
      return fmt::format(
          "CapacityUnavailable {{ tier: {}, requested: {}, available: {}, role: {}, detail: {}, source: {} }}",
          debug_str(e.tier), e.requested, e.available, memory::debug(e.role), debug_str(e.detail),
          support::debug_option_str(e.source));
    }
  };
  return std::visit(Render{}, v);
}

MemoryRequestError invalid_request(MemoryTier tier, uint64_t requested, std::string reason) {
  // The tier is stored as its message name, not its debug name, because message() prints the
  // string unchanged.
  return MemoryRequestError::InvalidRequest{std::string(memory_tier_name(tier)), requested, std::move(reason)};
}

}  // namespace ostrel::memory
