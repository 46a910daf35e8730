// Records the diagnostic events emitted while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "corvane/runtime_config/diagnostics.h"

namespace corvane::engine::governor::testing {

class EventRecorder {
 public:
  EventRecorder() {
    // The sink captures this, so the recorder must stay at one address while installed. The sink
    // it displaces is kept for the destructor.
    previous_ = runtime_config::set_diagnostic_sink([this](const runtime_config::DiagnosticEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while mutex_ and events_ still
  // exist. Nested recorders must end in reverse order to restore the right sink.
  ~EventRecorder() { runtime_config::set_diagnostic_sink(std::move(previous_)); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<runtime_config::DiagnosticEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<runtime_config::DiagnosticEvent> at(runtime_config::Level level) const {
    std::vector<runtime_config::DiagnosticEvent> out;
    // Filters a copy taken under the lock, so recording is not held up meanwhile.
    for (const auto& e : events())
      if (e.level == level) out.push_back(e);
    return out;
  }

 private:
  runtime_config::DiagnosticSink previous_;
  mutable std::mutex mutex_;
  std::vector<runtime_config::DiagnosticEvent> events_;
};

// The first match wins; an absent name gives a marker distinct from an empty value.
inline std::string field(const runtime_config::DiagnosticEvent& e, const std::string& name) {
  for (const auto& [k, v] : e.fields)
    if (k == name) return v;
  return "<missing>";
}

}  // namespace corvane::engine::governor::testing
