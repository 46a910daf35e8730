// Fixtures shared by the KV tests.
#pragma once

#include <memory>

#include "corvane/kv/lease.h"
#include "corvane/kv/page_table.h"

namespace corvane::kv::testing {

inline std::shared_ptr<LeaseLedger> make_ledger(uint64_t device_limit) {
  return std::make_shared<LeaseLedger>(AuthorityId{1, 2}, std::array<uint64_t, kTierCount>{UINT64_MAX, device_limit, 0});
}

// A ledger whose authority identity can be made to change, so that a lease
// taken before the change no longer belongs to the same owner.
class ShiftingAuthority final : public LeaseAccounting {
 public:
  explicit ShiftingAuthority(uint64_t limit) : inner_(make_ledger(limit)) {}
  // From now on every query answers a new identity.
  void arm() { armed_ = true; }

  AuthorityId authority_id() const override { return AuthorityId{7, armed_ ? serial_++ : 0}; }
  tl::expected<void, MemoryRequestError> reserve(uint8_t t, uint64_t b, MemoryKind k, uint64_t g) override {
    return inner_->reserve(t, b, k, g);
  }
  tl::expected<void, MemoryRequestError> reserve_mapped_allowance(uint8_t t, uint64_t b) override {
    return inner_->reserve_mapped_allowance(t, b);
  }
  uint64_t reclaim(uint64_t b) override { return inner_->reclaim(b); }
  tl::expected<void, MemoryRequestError> request_mapped_growth(uint8_t t, uint64_t b) override {
    return inner_->request_mapped_growth(t, b);
  }
  MappedGrowthMetrics metrics_snapshot() const override { return inner_->metrics_snapshot(); }
  tl::expected<void, MemoryRequestError> reserve_for_speculation(uint8_t t, uint64_t b, MemoryKind k,
                                                                 uint64_t g) override {
    return inner_->reserve_for_speculation(t, b, k, g);
  }
  uint64_t available_bytes(uint8_t t) const override { return inner_->available_bytes(t); }
  uint64_t overcommit_bytes(uint8_t t) const override { return inner_->overcommit_bytes(t); }
  uint64_t used_bytes(uint8_t t) const override { return inner_->used_bytes(t); }
  void release(uint8_t t, uint64_t b) override { inner_->release(t, b); }

 private:
  std::shared_ptr<LeaseLedger> inner_;
  bool armed_ = false;
  mutable uint64_t serial_ = 1;
};

}  // namespace corvane::kv::testing
