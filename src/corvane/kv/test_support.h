// Fixtures shared by the KV tests.
#pragma once

#include <memory>

#include "corvane/kv/page_table.h"
#include "ostrel/memory/lease_ledger.h"

namespace corvane::kv::testing {

// A ledger whose Device tier holds `device_limit` bytes.
inline std::shared_ptr<ostrel::memory::LeaseLedger> make_ledger(uint64_t device_limit) {
  return ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{device_limit, UINT64_MAX, 0});
}

inline constexpr MemoryTier kDevice = MemoryTier::Device;

}  // namespace corvane::kv::testing
