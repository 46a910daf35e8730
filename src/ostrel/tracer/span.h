// Tracer spans: named, timed regions with builder-style fields. A span is
// opened only while a tracer is installed and enabled; otherwise every call
// site gets a disabled span whose operations do nothing, so traced work runs
// the same with or without a tracer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::ir {
struct Node;
}

namespace ostrel::tracer {

// A JSON-like field value: null, text, boolean, unsigned, signed or float.
using FieldValue = std::variant<std::monostate, std::string, bool, uint64_t, int64_t, double>;

// Insertion-ordered field map. Setting a key that is present replaces its
// value in place, so the key keeps its position.
class SpanFields {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  SpanFields() = default;

  SpanFields& with_str(std::string_view key, std::string_view value) & { return set(key, std::string(value)); }
  SpanFields& with_string(std::string_view key, std::string value) & { return set(key, std::move(value)); }
  SpanFields& with_bool(std::string_view key, bool value) & { return set(key, value); }
  SpanFields& with_u64(std::string_view key, uint64_t value) & { return set(key, value); }
  SpanFields& with_i64(std::string_view key, int64_t value) & { return set(key, value); }
  // NaN and infinities have no JSON number form and are stored as null.
  SpanFields& with_f64(std::string_view key, double value) &;

  SpanFields with_str(std::string_view key, std::string_view value) && { return std::move(with_str(key, value)); }
  SpanFields with_string(std::string_view key, std::string value) && { return std::move(with_string(key, std::move(value))); }
  SpanFields with_bool(std::string_view key, bool value) && { return std::move(with_bool(key, value)); }
  SpanFields with_u64(std::string_view key, uint64_t value) && { return std::move(with_u64(key, value)); }
  SpanFields with_i64(std::string_view key, int64_t value) && { return std::move(with_i64(key, value)); }
  SpanFields with_f64(std::string_view key, double value) && { return std::move(with_f64(key, value)); }

  SpanFields& set(std::string_view key, FieldValue value);
  // Sets every entry of `other` in its order.
  void merge(const SpanFields& other);

  const FieldValue* get(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// One closed span as the tracer receives it.
struct SpanEvent {
  std::string name;
  std::string target;
  SpanFields fields;
  uint64_t start_us = 0;     // monotonic clock, microseconds
  uint64_t duration_us = 0;
  uint64_t thread_id = 0;    // small per-process number of the closing thread
};

// A tracer: an enabled flag and an event sink. Without a sink callback the
// closed spans are kept in memory until taken.
class Tracer {
 public:
  using Sink = std::function<void(SpanEvent)>;

  explicit Tracer(bool enabled = true) : enabled_(enabled) {}
  explicit Tracer(Sink sink, bool enabled = true) : enabled_(enabled), sink_(std::move(sink)) {}

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_release); }

  // Hands a closed span to the sink (or the in-memory list).
  void emit(SpanEvent event);
  // The spans kept in memory so far, oldest first; the list is emptied.
  std::vector<SpanEvent> take_events();

 private:
  std::atomic<bool> enabled_;
  Sink sink_;
  std::mutex mu_;
  std::vector<SpanEvent> events_;
};

// Installs `tracer` process-wide (nullptr uninstalls) and returns the one it
// replaces.
std::shared_ptr<Tracer> install_tracer(std::shared_ptr<Tracer> tracer);
// The installed tracer, or nullptr; one atomic flag test when none is.
std::shared_ptr<Tracer> installed_tracer();

struct CallSite {
  std::string file;
  uint32_t line = 0;
};

// Where a span was opened, as a repository-relative file and a line.
CallSite call_site(const std::source_location& loc);

namespace internal {
struct SpanNode;
}

// An open span, or a disabled one on which every operation does nothing.
// Closing happens at end() or when the handle is destroyed.
class TraceSpan {
 public:
  TraceSpan() = default;
  TraceSpan(TraceSpan&& other) noexcept;
  TraceSpan& operator=(TraceSpan&& other) noexcept;
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;
  ~TraceSpan();

  // Opens a span on the installed tracer when it is enabled; else disabled.
  static TraceSpan start(std::string_view name, std::string_view target,
                         const std::source_location& loc = std::source_location::current());

  bool active() const { return state_ != nullptr; }
  // Replaces the span's fields with `fields`.
  void record(SpanFields fields);
  // Closes the span and hands it to its tracer; later calls do nothing.
  void end();
  void finish() { end(); }

 private:
  friend std::optional<TraceSpan> record_trace_span_b(const std::shared_ptr<Tracer>&, std::string,
                                                      std::string_view, std::optional<CallSite>);
  struct State;
  std::unique_ptr<State> state_;
};

// Same as TraceSpan::start.
inline TraceSpan start_trace_span(std::string_view name, std::string_view target,
                                  const std::source_location& loc = std::source_location::current()) {
  return TraceSpan::start(name, target, loc);
}

// Opens a span on `tracer` (nullopt when it is disabled); the texts are copied.
std::optional<TraceSpan> record_trace_span(const std::shared_ptr<Tracer>& tracer, std::string_view name,
                                           std::string_view target, std::optional<CallSite> site);
std::optional<TraceSpan> record_trace_span_b(const std::shared_ptr<Tracer>& tracer, std::string name,
                                             std::string_view target, std::optional<CallSite> site);

// Opens a span on the installed tracer when there is one and it is enabled.
// Every span opened here carries the same fixed call site.
std::optional<TraceSpan> trace_span_if_enabled_b(std::string_view name, std::string_view target);

// Adds a node's fields to the innermost open span of the calling thread:
// "node_id", then "node", "domain" and "device" when present and non-empty.
void node_span_fields(uint64_t node_id, std::string_view node_name, std::string_view domain,
                      std::optional<std::string_view> device_label);
// The same for a graph node (its device shown by its lower-case label).
void node_span_fields(const ir::Node& node);

// The tracer an executor keeps: the installed tracer at creation time,
// shared with the executors nested in it.
class TracerContext {
 public:
  static std::shared_ptr<TracerContext> create();
  const std::shared_ptr<Tracer>& tracer() const { return tracer_; }
  bool enabled() const { return tracer_ != nullptr && tracer_->enabled(); }

 private:
  std::shared_ptr<Tracer> tracer_;
};

}  // namespace ostrel::tracer
