/*
 * Builds the governor's error values and renders them as text. Each factory sets the kind and the
 * fields that case uses, and both text functions switch on the kind and read those same fields, so
 * a factory and its two branches have to change together. message() writes a sentence for people,
 * while debug() writes a compact struct-like form. MemoryDomain gets a debug form of the same
 * style.
 */
#include "corvane/engine/governor/governor_error.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"

namespace corvane::engine::governor {

using K = GovernorError::Kind;

// Both byte counts have the same type, so swapping them compiles and only shows up as a wrong
// message.
GovernorError GovernorError::cannot_satisfy_lowered_limit(uint64_t requested_bytes, uint64_t minimum_bytes,
                                                          std::string reason) {
  GovernorError e;
  e.kind = K::CannotSatisfyLoweredLimit;
  e.requested_bytes = requested_bytes;
  e.minimum_bytes = minimum_bytes;
  e.reason = std::move(reason);
  return e;
}
// Keeping the fraction as text lets the defaulted equality work even for a NaN, which as a float
// would not equal itself. It also makes equality literal: "3" and "3.0" are different errors.
GovernorError GovernorError::invalid_fraction(std::string tier, std::string fraction) {
  GovernorError e;
  e.kind = K::InvalidFraction;
  e.tier = std::move(tier);
  e.fraction = std::move(fraction);
  return e;
}
// A default-constructed error already has this kind and needs no fields, so changing the default
// of kind would change what this factory returns.
GovernorError GovernorError::missing_disk_capacity_provider() { return GovernorError{}; }
GovernorError GovernorError::unmeasured_capacity(std::string tier) {
  GovernorError e;
  e.kind = K::UnmeasuredCapacity;
  e.tier = std::move(tier);
  return e;
}
// Carries the one part of the geometry that is known; the byte size of a page is what could not be
// found.
GovernorError GovernorError::unknown_kv_geometry(uint64_t tokens_per_page) {
  GovernorError e;
  e.kind = K::UnknownKvGeometry;
  e.tokens_per_page = tokens_per_page;
  return e;
}
GovernorError GovernorError::budget_arithmetic_overflow(std::string operation, std::string reason) {
  GovernorError e;
  e.kind = K::BudgetArithmeticOverflow;
  e.operation = std::move(operation);
  e.reason = std::move(reason);
  return e;
}
GovernorError GovernorError::invalid_host_request(std::string reason) {
  GovernorError e;
  e.kind = K::InvalidHostRequest;
  e.reason = std::move(reason);
  return e;
}
// Reports the whole reclaimable budget, not what is free at the moment, since the message states
// that waiting for reclaim cannot help.
GovernorError GovernorError::host_quota_denied(uint64_t requested_bytes, uint64_t reclaimable_budget_bytes) {
  GovernorError e;
  e.kind = K::HostQuotaDenied;
  e.requested_bytes = requested_bytes;
  e.reclaimable_budget_bytes = reclaimable_budget_bytes;
  return e;
}
GovernorError GovernorError::host_mailbox_backpressure(uint64_t capacity) {
  GovernorError e;
  e.kind = K::HostMailboxBackpressure;
  e.capacity = capacity;
  return e;
}
GovernorError GovernorError::host_pressure_timeout(uint64_t request_id) {
  GovernorError e;
  e.kind = K::HostPressureTimeout;
  e.request_id = request_id;
  return e;
}
// The stale generation is the one the ticket was admitted under. Three arguments share a type, so
// their order needs care at the call.
GovernorError GovernorError::host_reconfiguration_invalidated(uint64_t request_id, uint64_t stale_generation,
                                                              uint64_t current_generation) {
  GovernorError e;
  e.kind = K::HostReconfigurationInvalidated;
  e.request_id = request_id;
  e.stale_generation = stale_generation;
  e.current_generation = current_generation;
  return e;
}
// Uses the same two text fields as budget_arithmetic_overflow(), so the kind alone tells the two
// errors apart.
GovernorError GovernorError::host_ledger_invariant(std::string operation, std::string reason) {
  GovernorError e;
  e.kind = K::HostLedgerInvariant;
  e.operation = std::move(operation);
  e.reason = std::move(reason);
  return e;
}

// The switch has no default, which lets compilers warn when a new kind lacks a branch. Arguments
// fill the placeholders by position.
std::string GovernorError::message() const {
  switch (kind) {
    case K::CannotSatisfyLoweredLimit:
      // minimum_bytes is passed twice because the sentence names it as the requirement and again
      // as the remedy: a request of 100 against a minimum of 300 says "at least 300 B" in both
      // places.
      return fmt::format(
          "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; {}; raise the "
          "limit to at least {} B or reduce the model's fixed memory/KV page requirements",
          requested_bytes, minimum_bytes, reason, minimum_bytes);
    case K::InvalidFraction:
      // With tier "vram" and fraction "3" the text starts "invalid vram resource fraction 3".
      return fmt::format(
          "invalid {} resource fraction {}: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
          "fraction, or ResourceLimit::Auto",
          tier, fraction);
    case K::MissingDiskCapacityProvider:
      return "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
             "provider or set disk_spill_limit to None";
    case K::UnmeasuredCapacity:
      // The tier is passed twice, once for the budget and once for the capacity behind it.
      return fmt::format(
          "cannot resolve the {} budget: it was requested as a fraction of capacity but the {} capacity could not "
          "be measured on this platform; set an explicit byte limit so the runtime is sized against a real number "
          "instead of a fabricated one",
          tier, tier);
    case K::UnknownKvGeometry:
      return fmt::format(
          "cannot derive the KV memory budget because per-layer KV page geometry is unknown ({} token(s) per page "
          "but no byte size); fix by declaring the decoder's KV ports at pipeline.workflow.serving.state_service."
          "groups so the runtime can inspect the model's real KV head geometry",
          tokens_per_page);
    case K::BudgetArithmeticOverflow:
      return fmt::format(
          "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the configured ceiling, "
          "fixed reservations, KV page size, or tokens per page",
          operation, reason);
    case K::InvalidHostRequest:
      return fmt::format(
          "host page request is invalid: {}; request a non-zero extent no larger than the reclaimable host budget",
          reason);
    case K::HostQuotaDenied:
      return fmt::format(
          "host quota denied: requested {} B but the machine-wide reclaimable host budget is only {} B; this "
          "request can never be satisfied even after full reclaim",
          requested_bytes, reclaimable_budget_bytes);
    case K::HostMailboxBackpressure:
      return fmt::format(
          "host pressure mailbox is full: all {} cancellation slots are reserved; retry after an outstanding ticket "
          "resolves",
          capacity);
    case K::HostPressureTimeout:
      return fmt::format("host pressure ticket {} timed out before it could be granted or claimed", request_id);
    case K::HostReconfigurationInvalidated:
      return fmt::format(
          "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted under generation {}, "
          "current generation {})",
          request_id, stale_generation, current_generation);
    case K::HostLedgerInvariant:
      return fmt::format(
          "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate physical identity, or "
          "a snapshot mismatch is a hard conformance failure",
          operation, reason);
  }
  // Reached only when kind holds a value outside the enumeration; the result is then an empty
  // string.
  return {};
}

// Doubled braces are fmt's escape for a single one, so a timeout of request 7 prints
// "HostPressureTimeout { request_id: 7 }". Strings go through debug_str, while numbers are printed
// bare.
std::string GovernorError::debug() const {
  using support::debug_str;
  switch (kind) {
    case K::CannotSatisfyLoweredLimit:
      return fmt::format("CannotSatisfyLoweredLimit {{ requested_bytes: {}, minimum_bytes: {}, reason: {} }}",
                         requested_bytes, minimum_bytes, debug_str(reason));
    case K::InvalidFraction:
      return fmt::format("InvalidFraction {{ tier: {}, fraction: {} }}", debug_str(tier), debug_str(fraction));
    case K::MissingDiskCapacityProvider:
      // This kind has no fields, so it prints as a bare name without braces.
      return "MissingDiskCapacityProvider";
    case K::UnmeasuredCapacity:
      return fmt::format("UnmeasuredCapacity {{ tier: {} }}", debug_str(tier));
    case K::UnknownKvGeometry:
      return fmt::format("UnknownKvGeometry {{ tokens_per_page: {} }}", tokens_per_page);
    case K::BudgetArithmeticOverflow:
      return fmt::format("BudgetArithmeticOverflow {{ operation: {}, reason: {} }}", debug_str(operation),
                         debug_str(reason));
    case K::InvalidHostRequest:
      return fmt::format("InvalidHostRequest {{ reason: {} }}", debug_str(reason));
    case K::HostQuotaDenied:
      return fmt::format("HostQuotaDenied {{ requested_bytes: {}, reclaimable_budget_bytes: {} }}", requested_bytes,
                         reclaimable_budget_bytes);
    case K::HostMailboxBackpressure:
      return fmt::format("HostMailboxBackpressure {{ capacity: {} }}", capacity);
    case K::HostPressureTimeout:
      return fmt::format("HostPressureTimeout {{ request_id: {} }}", request_id);
    case K::HostReconfigurationInvalidated:
      return fmt::format(
          "HostReconfigurationInvalidated {{ request_id: {}, stale_generation: {}, current_generation: {} }}",
          request_id, stale_generation, current_generation);
    case K::HostLedgerInvariant:
      return fmt::format("HostLedgerInvariant {{ operation: {}, reason: {} }}", debug_str(operation), debug_str(reason));
  }
  return {};
}

// Each kind prints its own index field: cuda(1) gives "Cuda(1)" from cuda_index, whereas an
// accelerator prints its backend and index. The field that belongs to the other kind is not shown.
std::string MemoryDomain::debug() const {
  switch (kind) {
    case Kind::Host:
      return "Host";
    case Kind::Cuda:
      return fmt::format("Cuda({})", cuda_index);
    case Kind::Accelerator:
      return fmt::format("Accelerator {{ backend: {}, index: {} }}", support::debug_str(backend), index);
  }
  return {};
}

}  // namespace corvane::engine::governor
