#include "corvane/engine/governor/governor_error.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"

namespace corvane::engine::governor {

using K = GovernorError::Kind;

namespace {

GovernorError make(K kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, std::string t1 = {},
                   std::string t2 = {}) {
  GovernorError e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.c = c;
  e.text1 = std::move(t1);
  e.text2 = std::move(t2);
  return e;
}

}  // namespace

GovernorError GovernorError::cannot_satisfy_lowered_limit(uint64_t requested_bytes, uint64_t minimum_bytes,
                                                          std::string reason) {
  return make(K::CannotSatisfyLoweredLimit, requested_bytes, minimum_bytes, 0, std::move(reason));
}
GovernorError GovernorError::invalid_fraction(std::string tier, std::string fraction) {
  return make(K::InvalidFraction, 0, 0, 0, std::move(tier), std::move(fraction));
}
GovernorError GovernorError::missing_disk_capacity_provider() { return make(K::MissingDiskCapacityProvider); }
GovernorError GovernorError::unmeasured_capacity(std::string tier) {
  return make(K::UnmeasuredCapacity, 0, 0, 0, std::move(tier));
}
GovernorError GovernorError::unknown_kv_geometry(uint64_t tokens_per_page) {
  return make(K::UnknownKvGeometry, tokens_per_page);
}
GovernorError GovernorError::budget_arithmetic_overflow(std::string operation, std::string reason) {
  return make(K::BudgetArithmeticOverflow, 0, 0, 0, std::move(operation), std::move(reason));
}
GovernorError GovernorError::invalid_host_request(std::string reason) {
  return make(K::InvalidHostRequest, 0, 0, 0, std::move(reason));
}
GovernorError GovernorError::host_quota_denied(uint64_t requested_bytes, uint64_t reclaimable_budget_bytes) {
  return make(K::HostQuotaDenied, requested_bytes, reclaimable_budget_bytes);
}
GovernorError GovernorError::host_mailbox_backpressure(uint64_t capacity) {
  return make(K::HostMailboxBackpressure, capacity);
}
GovernorError GovernorError::host_pressure_timeout(uint64_t request_id) {
  return make(K::HostPressureTimeout, request_id);
}
GovernorError GovernorError::host_reconfiguration_invalidated(uint64_t request_id, uint64_t stale_generation,
                                                              uint64_t current_generation) {
  return make(K::HostReconfigurationInvalidated, request_id, stale_generation, current_generation);
}
GovernorError GovernorError::host_ledger_invariant(std::string operation, std::string reason) {
  return make(K::HostLedgerInvariant, 0, 0, 0, std::move(operation), std::move(reason));
}

std::string GovernorError::message() const {
  switch (kind) {
    case K::CannotSatisfyLoweredLimit:
      return fmt::format(
          "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; {}; raise the "
          "limit to at least {} B or reduce the model's fixed memory/KV page requirements",
          a, b, text1, b);
    case K::InvalidFraction:
      return fmt::format(
          "invalid {} resource fraction {}: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
          "fraction, or ResourceLimit::Auto",
          text1, text2);
    case K::MissingDiskCapacityProvider:
      return "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
             "provider or set disk_spill_limit to None";
    case K::UnmeasuredCapacity:
      return fmt::format(
          "cannot resolve the {} budget: it was requested as a fraction of capacity but the {} capacity could not "
          "be measured on this platform; set an explicit byte limit so the runtime is sized against a real number "
          "instead of a fabricated one",
          text1, text1);
    case K::UnknownKvGeometry:
      return fmt::format(
          "cannot derive the KV memory budget because per-layer KV page geometry is unknown ({} token(s) per page "
          "but no byte size); fix by declaring the decoder's KV ports at pipeline.workflow.serving.state_service."
          "groups so the runtime can inspect the model's real KV head geometry",
          a);
    case K::BudgetArithmeticOverflow:
      return fmt::format(
          "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the configured ceiling, "
          "fixed reservations, KV page size, or tokens per page",
          text1, text2);
    case K::InvalidHostRequest:
      return fmt::format(
          "host page request is invalid: {}; request a non-zero extent no larger than the reclaimable host budget",
          text1);
    case K::HostQuotaDenied:
      return fmt::format(
          "host quota denied: requested {} B but the machine-wide reclaimable host budget is only {} B; this "
          "request can never be satisfied even after full reclaim",
          a, b);
    case K::HostMailboxBackpressure:
      return fmt::format(
          "host pressure mailbox is full: all {} cancellation slots are reserved; retry after an outstanding ticket "
          "resolves",
          a);
    case K::HostPressureTimeout:
      return fmt::format("host pressure ticket {} timed out before it could be granted or claimed", a);
    case K::HostReconfigurationInvalidated:
      return fmt::format(
          "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted under generation {}, "
          "current generation {})",
          a, b, c);
    case K::HostLedgerInvariant:
      return fmt::format(
          "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate physical identity, or "
          "a snapshot mismatch is a hard conformance failure",
          text1, text2);
  }
  return {};
}

std::string GovernorError::debug() const {
  using support::debug_str;
  switch (kind) {
    case K::CannotSatisfyLoweredLimit:
      return fmt::format("CannotSatisfyLoweredLimit {{ requested_bytes: {}, minimum_bytes: {}, reason: {} }}", a, b,
                         debug_str(text1));
    case K::InvalidFraction:
      return fmt::format("InvalidFraction {{ tier: {}, fraction: {} }}", debug_str(text1), debug_str(text2));
    case K::MissingDiskCapacityProvider:
      return "MissingDiskCapacityProvider";
    case K::UnmeasuredCapacity:
      return fmt::format("UnmeasuredCapacity {{ tier: {} }}", debug_str(text1));
    case K::UnknownKvGeometry:
      return fmt::format("UnknownKvGeometry {{ tokens_per_page: {} }}", a);
    case K::BudgetArithmeticOverflow:
      return fmt::format("BudgetArithmeticOverflow {{ operation: {}, reason: {} }}", debug_str(text1),
                         debug_str(text2));
    case K::InvalidHostRequest:
      return fmt::format("InvalidHostRequest {{ reason: {} }}", debug_str(text1));
    case K::HostQuotaDenied:
      return fmt::format("HostQuotaDenied {{ requested_bytes: {}, reclaimable_budget_bytes: {} }}", a, b);
    case K::HostMailboxBackpressure:
      return fmt::format("HostMailboxBackpressure {{ capacity: {} }}", a);
    case K::HostPressureTimeout:
      return fmt::format("HostPressureTimeout {{ request_id: {} }}", a);
    case K::HostReconfigurationInvalidated:
      return fmt::format(
          "HostReconfigurationInvalidated {{ request_id: {}, stale_generation: {}, current_generation: {} }}", a, b,
          c);
    case K::HostLedgerInvariant:
      return fmt::format("HostLedgerInvariant {{ operation: {}, reason: {} }}", debug_str(text1), debug_str(text2));
  }
  return {};
}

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

std::string GovernorSetupError::cause_message() const {
  if (const auto* g = std::get_if<GovernorError>(&cause)) return g->message();
  return std::get<std::string>(cause);
}

std::string GovernorSetupError::message() const {
  if (context) return *context;
  if (operation) return *operation;
  return cause_message();
}

std::string GovernorSetupError::full_message() const {
  std::string out;
  if (context) out += *context + ": ";
  if (operation) out += *operation + ": ";
  return out + cause_message();
}

}  // namespace corvane::engine::governor
