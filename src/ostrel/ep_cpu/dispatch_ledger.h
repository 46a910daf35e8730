// The CPU dispatch ledger: a process-wide, bounded list of kernel dispatches
// (label, pool threads, three extents, three code bytes) that kernels note
// while VELK_CPU_DISPATCH_LEDGER is "1". Nothing in the runtime reads it
// back; it is there for a debugger or a test harness to inspect.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::cpu {

struct DispatchRecord {
  std::string label;
  uint64_t threads = 0;
  uint64_t extents[3] = {0, 0, 0};
  uint8_t codes[3] = {0, 0, 0};
};

class DispatchLedger {
 public:
  static constexpr size_t kCapacity = 65536;
  // Past the capacity a record is only counted as dropped.
  void record(DispatchRecord r);
  std::vector<DispatchRecord> records() const;
  uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::vector<DispatchRecord> records_;
  uint64_t dropped_ = 0;
};

DispatchLedger& dispatch_ledger();

// 0 not yet read, 1 off, 2 on; set once per process.
extern std::atomic<uint8_t> g_dispatch_ledger_switch;

// Reads VELK_CPU_DISPATCH_LEDGER ("1" exactly turns it on) the first time;
// the first thread to settle the switch decides for the whole process.
bool dispatch_ledger_enabled();

// Settles `state` from 0 to the wanted state unless another thread did
// first, and returns whether the settled state is on.
bool settle_dispatch_ledger_switch(std::atomic<uint8_t>& state, bool wanted);

// Notes one dispatch when the ledger is on; otherwise does nothing.
inline void dispatch_ledger_record(DispatchRecord r) {
  const uint8_t s = g_dispatch_ledger_switch.load(std::memory_order_relaxed);
  if (s == 1 || (s == 0 && !dispatch_ledger_enabled())) return;
  dispatch_ledger().record(std::move(r));
}

}  // namespace ostrel::cpu
