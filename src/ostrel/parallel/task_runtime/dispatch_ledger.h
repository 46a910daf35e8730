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

// The switch byte first; only an unsettled switch reads the environment.
inline bool dispatch_ledger_on() {
  const uint8_t s = g_dispatch_ledger_switch.load(std::memory_order_relaxed);
  return s == 2 || (s == 0 && dispatch_ledger_enabled());
}

// Notes one dispatch when the ledger is on; otherwise does nothing.
inline void dispatch_ledger_record(DispatchRecord r) {
  if (dispatch_ledger_on()) dispatch_ledger().record(std::move(r));
}

// Operation kinds of the f32 kernels' records (the first code byte).
enum class DispatchKind : uint8_t { MatMul = 0, Elementwise = 4, SoftmaxRows = 5 };

// Records {"f32", pool threads, e0, e1, e2, {kind, 3, 0}}: the matrix product
// notes m, n, k; the element bodies the element count, 1, 1; the softmax
// rows the row count, the row length and 1.
void record_f32_dispatch(DispatchKind kind, uint64_t e0, uint64_t e1, uint64_t e2);

inline void note_f32_dispatch(DispatchKind kind, uint64_t e0, uint64_t e1, uint64_t e2) {
  if (dispatch_ledger_on()) record_f32_dispatch(kind, e0, e1, e2);
}

}  // namespace ostrel::cpu
