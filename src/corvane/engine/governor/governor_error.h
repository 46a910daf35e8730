// Errors of the engine's resource governor and the records its diagnostics
// print: budget, limit and host-ledger refusals as values that own their
// texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/memory/memory_request.h"

namespace corvane::engine::governor {

// One plain value covers every refusal: kind selects the case and decides which fields carry
// meaning. Building errors through the factories keeps the remaining fields at their defaults,
// which matters because equality compares them too.
class GovernorError {
 public:
  // A new enumerator needs a branch in both message() and debug(); without one they return an
  // empty string.
  enum class Kind : uint8_t {
    CannotSatisfyLoweredLimit,
    InvalidFraction,
    MissingDiskCapacityProvider,
    UnmeasuredCapacity,
    UnknownKvGeometry,
    BudgetArithmeticOverflow,
    InvalidHostRequest,
    HostQuotaDenied,
    HostMailboxBackpressure,
    HostPressureTimeout,
    HostReconfigurationInvalidated,
    HostLedgerInvariant,
  };

  static GovernorError cannot_satisfy_lowered_limit(uint64_t requested_bytes, uint64_t minimum_bytes,
                                                    std::string reason);
  static GovernorError invalid_fraction(std::string tier, std::string fraction);
  static GovernorError missing_disk_capacity_provider();
  static GovernorError unmeasured_capacity(std::string tier);
  static GovernorError unknown_kv_geometry(uint64_t tokens_per_page);
  static GovernorError budget_arithmetic_overflow(std::string operation, std::string reason);
  static GovernorError invalid_host_request(std::string reason);
  static GovernorError host_quota_denied(uint64_t requested_bytes, uint64_t reclaimable_budget_bytes);
  static GovernorError host_mailbox_backpressure(uint64_t capacity);
  static GovernorError host_pressure_timeout(uint64_t request_id);
  static GovernorError host_reconfiguration_invalidated(uint64_t request_id, uint64_t stale_generation,
                                                        uint64_t current_generation);
  static GovernorError host_ledger_invariant(std::string operation, std::string reason);

  std::string message() const;
  std::string debug() const;
  // Compares free text such as reason as well, so two errors of one kind with different wording
  // are unequal.
  bool operator==(const GovernorError&) const = default;

  Kind kind = Kind::MissingDiskCapacityProvider;
  // The fields of the case; the others stay empty.
  uint64_t requested_bytes = 0;  // CannotSatisfyLoweredLimit, HostQuotaDenied
  // CannotSatisfyLoweredLimit
  uint64_t minimum_bytes = 0;
  // HostQuotaDenied
  uint64_t reclaimable_budget_bytes = 0;
  // UnknownKvGeometry
  uint64_t tokens_per_page = 0;
  // HostMailboxBackpressure
  uint64_t capacity = 0;
  // HostPressureTimeout, HostReconfigurationInvalidated
  uint64_t request_id = 0;
  uint64_t stale_generation = 0;
  uint64_t current_generation = 0;
  // InvalidFraction, UnmeasuredCapacity
  std::string tier;
  std::string fraction;
  // BudgetArithmeticOverflow, HostLedgerInvariant
  std::string operation;
  // CannotSatisfyLoweredLimit, BudgetArithmeticOverflow, InvalidHostRequest, HostLedgerInvariant
  std::string reason;
};

// Where a device memory authority keeps its bytes.
struct MemoryDomain {
  enum class Kind : uint8_t { Host, Cuda, Accelerator };
  Kind kind = Kind::Host;
  uint32_t cuda_index = 0;
  std::string backend;
  uint64_t index = 0;

  static MemoryDomain host() { return {}; }
  // Aggregate initialisation follows declaration order, so reordering the fields would break this
  // factory and accelerator().
  static MemoryDomain cuda(uint32_t index) { return {Kind::Cuda, index, {}, 0}; }
  static MemoryDomain accelerator(std::string backend, uint64_t index) {
    return {Kind::Accelerator, 0, std::move(backend), index};
  }
  std::string debug() const;
  bool operator==(const MemoryDomain&) const = default;
};

// The tiers of a memory ledger, numbered as the ledger numbers them.
enum class LedgerTier : uint8_t {
  // Taking the values from MemoryTier is what lets memory_tier() convert by a cast instead of a
  // table.
  Device = static_cast<uint8_t>(ostrel::memory::MemoryTier::Device),
  Host = static_cast<uint8_t>(ostrel::memory::MemoryTier::Host),
  Disk = static_cast<uint8_t>(ostrel::memory::MemoryTier::Disk),
};
// Correct only while each LedgerTier is defined from the MemoryTier of the same meaning.
inline ostrel::memory::MemoryTier memory_tier(LedgerTier tier) {
  return static_cast<ostrel::memory::MemoryTier>(static_cast<uint8_t>(tier));
}

}  // namespace corvane::engine::governor
