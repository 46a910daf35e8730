/*
 * Times named spans and keeps the results in two process-wide stores, one of totals per name and
 * one of trace events. A span reads the clock when built, and its destructor does the recording,
 * so scope decides what is measured. Each store has its own mutex, and the readers return copies
 * taken under it.
 */
#include "corvane/ort/profile.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "corvane/ort/error.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/debug_fmt.h"

namespace corvane::ort {
namespace {

struct Stats {
  PoisonMutex mu;
  std::map<std::string, ProfileTotals> totals;
};
struct Trace {
  PoisonMutex mu;
  std::vector<TraceEvent> events;
};
Stats& stats() {
  static Stats s;
  return s;
}
Trace& trace() {
  static Trace t;
  return t;
}

// A thread gets its number on its first traced span, counting from 0, and keeps it for life.
uint64_t thread_number() {
  static std::atomic<uint64_t> next{0};
  thread_local uint64_t mine = next.fetch_add(1);
  return mine;
}

// Rounds toward zero, so 1999 ns gives 1, and turns a negative duration into 0.
uint64_t micros(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

ProfileSpan ProfileSpan::enter(const char* name, SourceLocation source) {
  const auto& env = runtime_config::runtime_env();
  return ProfileSpan(name, source, env.profile, env.trace.has_value());
}

ProfileSpan::ProfileSpan(const char* name, SourceLocation source, bool profiling, bool tracing)
    : start_(std::chrono::steady_clock::now()), name_(name), source_(source), profiling_(profiling), tracing_(tracing) {}

ProfileSpan::ProfileSpan(ProfileSpan&& o) noexcept
    : attributes_(std::move(o.attributes_)), start_(o.start_), name_(o.name_), source_(o.source_),
      profiling_(o.profiling_), tracing_(o.tracing_) {
  // The moved-from span must go quiet, or one span would be recorded twice.
  o.live_ = false;
}

ProfileSpan::~ProfileSpan() {
  if (!live_ || (!profiling_ && !tracing_)) return;
  // Taken before any locking, so waiting for a store does not lengthen the span.
  auto elapsed = std::chrono::steady_clock::now() - start_;
  if (profiling_) {
    Stats& s = stats();
    auto g = s.mu.lock();
    if (!s.mu.poisoned()) {
      auto& e = s.totals[name_];
      e.total_ns += static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      e.count += 1;
    }
  }
  if (tracing_) {
    // Added at close, which keeps "source" behind the caller's attributes.
    attributes_.emplace_back("source", support::debug_str(fmt::format("{}:{}", source_.file, source_.line)));
    auto now = std::chrono::steady_clock::now();
    uint64_t now_us = micros(now.time_since_epoch());
    uint64_t since_us = micros(now - start_);
    // The start is worked back from the present: now 5000 and 120 since the start give 4880.
    TraceEvent ev{std::move(attributes_), name_, thread_number(), now_us >= since_us ? now_us - since_us : 0,
                  micros(elapsed)};
    Trace& t = trace();
    auto g = t.mu.lock();
    // Once the store is full, new events are dropped and the old ones stay.
    if (!t.mu.poisoned() && t.events.size() < kTraceCapacity) t.events.push_back(std::move(ev));
  }
}

std::map<std::string, ProfileTotals> profile_stats() {
  auto g = stats().mu.lock();
  return stats().totals;
}

size_t trace_event_count() {
  auto g = trace().mu.lock();
  return trace().events.size();
}

std::vector<TraceEvent> trace_events_tail(size_t n) {
  auto g = trace().mu.lock();
  const auto& ev = trace().events;
  // Asking for more events than exist returns them all.
  size_t from = ev.size() > n ? ev.size() - n : 0;
  return std::vector<TraceEvent>(ev.begin() + static_cast<std::ptrdiff_t>(from), ev.end());
}

}  // namespace corvane::ort
