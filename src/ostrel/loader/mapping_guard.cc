/*
 * Lets a read of a mapped range survive SIGBUS by putting a zero page where the fault struck. Each
 * guard claims an entry of a fixed table, the signal handler searches that table for the faulting
 * address, and a flag in the entry carries the result back to the guard. The handler goes in with
 * the first non-empty guard and stays installed; faults outside the guarded ranges go on to the
 * action it replaced.
 */
#include "ostrel/loader/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace ostrel::loader {

namespace {

constexpr int kSlots = 32;

// A begin of 0 marks a range the handler must skip. The fields are atomics because a signal
// handler cannot wait for a lock.
struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
  std::atomic<bool> used{false};
};

Slot g_slots[kSlots];
struct sigaction g_previous;
std::once_flag g_installed;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= s.end.load(std::memory_order_acquire)) continue;
    // Replace the unreadable page with zeros and let the read go on.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to the page start, as MAP_FIXED needs an aligned address: with 4096-byte pages,
    // 0x5234 becomes 0x5000.
    void* base = reinterpret_cast<void*>(addr / page * page);
    if (::mmap(base, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      s.faulted.store(true, std::memory_order_release);
      // Returning reruns the faulting read, which now finds zeros.
      return;
    }
    break;
  }
  // Not ours: hand it to whoever handled it before, or die as it would have.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_sigbus;
  // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the final raise acts at once.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

MappingGuard::MappingGuard(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) return;
  std::call_once(g_installed, install);
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
    g_slots[i].faulted.store(false);
    g_slots[i].end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
    // Stored last: once the handler sees a non-zero begin, the matching end is in place.
    g_slots[i].begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    slot_ = i;
    return;
  }
  // Every slot taken: this range is read unguarded, as before.
}

MappingGuard::~MappingGuard() {
  if (slot_ < 0) return;
  g_slots[slot_].begin.store(0, std::memory_order_release);
  g_slots[slot_].end.store(0, std::memory_order_release);
  // Released last, so a new owner's range cannot be wiped by the two stores above.
  g_slots[slot_].used.store(false, std::memory_order_release);
}

bool MappingGuard::faulted() const { return slot_ >= 0 && g_slots[slot_].faulted.load(std::memory_order_acquire); }

}  // namespace ostrel::loader
