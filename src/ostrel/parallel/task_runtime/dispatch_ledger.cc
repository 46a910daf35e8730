/*
 * Keeps a bounded, mutex-guarded list of dispatch records and the process-wide switch that decides
 * whether kernels add to it. A kernel's note passes the header's inline gate first, and only then
 * does record_f32_dispatch build a record and push it into the single static ledger. The switch
 * leaves 0 once and stays settled, so a later change to the environment has no effect.
 */
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"

#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/env.h"

namespace ostrel::cpu {

std::atomic<uint8_t> g_dispatch_ledger_switch{0};

void DispatchLedger::record(DispatchRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (records_.size() >= kCapacity) {
    ++dropped_;
    return;
  }
  records_.push_back(std::move(r));
}

std::vector<DispatchRecord> DispatchLedger::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

uint64_t DispatchLedger::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

DispatchLedger& dispatch_ledger() {
  static DispatchLedger ledger;
  return ledger;
}

bool settle_dispatch_ledger_switch(std::atomic<uint8_t>& state, bool wanted) {
  uint8_t expected = 0;
  const uint8_t value = wanted ? 2 : 1;
  // The byte guards no other data: relaxed ordering suffices.
  if (state.compare_exchange_strong(expected, value, std::memory_order_relaxed, std::memory_order_relaxed))
    return wanted;
  // The failed exchange has loaded the winner's byte into expected, so a thread that wanted off
  // but finds 2 returns true.
  return expected == 2;
}

bool dispatch_ledger_enabled() {
  const bool wanted = support::env_value("VELK_CPU_DISPATCH_LEDGER") == std::optional<std::string>("1");
  return settle_dispatch_ledger_switch(g_dispatch_ledger_switch, wanted);
}

void record_f32_dispatch(DispatchKind kind, uint64_t e0, uint64_t e1, uint64_t e2) {
  DispatchRecord r;
  r.label = "f32";
  r.threads = process_task_pool().thread_count();
  r.extents[0] = e0;
  r.extents[1] = e1;
  r.extents[2] = e2;
  r.codes[0] = static_cast<uint8_t>(kind);
  r.codes[1] = 3;
  r.codes[2] = 0;
  dispatch_ledger().record(std::move(r));
}

}  // namespace ostrel::cpu
