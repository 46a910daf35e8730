// Named timing spans. With CORVANE_PROFILE on, closed spans add to per-name
// totals; with CORVANE_TRACE set, they also become trace events. With both
// off a span costs one clock read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::ort {

struct SourceLocation {
  const char* file;
  uint32_t line;
  uint32_t column;
};

struct TraceEvent {
  // (key, JSON text) pairs, "source" last.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string name;
  uint64_t thread = 0;
  uint64_t start_us = 0;
  uint64_t duration_us = 0;
};

struct ProfileTotals {
  unsigned __int128 total_ns = 0;
  uint64_t count = 0;
};

inline constexpr size_t kTraceCapacity = 1'000'000;

class ProfileSpan {
 public:
  static ProfileSpan enter(const char* name, SourceLocation source);
  // For tests and callers that pass the switches themselves.
  ProfileSpan(const char* name, SourceLocation source, bool profiling, bool tracing);
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;
  ProfileSpan(ProfileSpan&& o) noexcept;
  ~ProfileSpan();

  bool tracing() const { return tracing_; }
  void add_attribute(std::string key, std::string json_value) { attributes_.emplace_back(std::move(key), std::move(json_value)); }

 private:
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::chrono::steady_clock::time_point start_;
  const char* name_;
  SourceLocation source_;
  bool profiling_;
  bool tracing_;
  bool live_ = true;
};

// Snapshots of the process-wide records.
std::map<std::string, ProfileTotals> profile_stats();
size_t trace_event_count();
std::vector<TraceEvent> trace_events_tail(size_t n);

#define CORVANE_PROFILE_SPAN(var, name) \
  auto var = ::corvane::ort::ProfileSpan::enter(name, ::corvane::ort::SourceLocation{__FILE__, __LINE__, 0})

}  // namespace corvane::ort
