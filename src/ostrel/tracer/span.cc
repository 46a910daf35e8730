/*
 * Opens timed spans, collects their fields and hands each closed span to its tracer. Opening a
 * span creates a shared node and pushes a weak reference to it on a thread-local stack, through
 * which node_span_fields finds the innermost span without being given a handle. Ending a span pops
 * the node, takes its fields and emits an event if the tracer is still enabled. The installed
 * tracer sits in a process-wide slot behind a mutex, with an atomic flag as the quick test.
 */
#include "ostrel/tracer/span.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrel::tracer {

SpanFields& SpanFields::set(std::string_view key, FieldValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
  return *this;
}

SpanFields& SpanFields::with_f64(std::string_view key, double value) & {
  if (std::isfinite(value)) return set(key, value);
  return set(key, std::monostate{});
}

void SpanFields::merge(const SpanFields& other) {
  for (const auto& [key, value] : other.entries_) set(key, value);
}

// Returns nullptr only for an absent key; a key stored as null gives a pointer to a monostate. The
// pointer is into the entry vector, so adding a field can invalidate it.
const FieldValue* SpanFields::get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void Tracer::emit(SpanEvent event) {
  // The sink runs outside the mutex, so spans closing on several threads can call it at the same
  // time. With a sink set, the in-memory list stays empty.
  if (sink_) {
    sink_(std::move(event));
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<SpanEvent> Tracer::take_events() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(events_, {});
}

namespace {

// The flag lets call sites skip the slot lock entirely when nothing is
// installed, which is the common case.
std::atomic<bool> g_installed{false};

std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}

// Read or replace the slot only while holding slot_mutex().
std::shared_ptr<Tracer>& slot() {
  static std::shared_ptr<Tracer> tracer;
  return tracer;
}

uint64_t this_thread_number() {
  static std::atomic<uint64_t> next{1};
  // Numbers start at 1 and are given out on a thread's first call. Relaxed order is enough because
  // only uniqueness matters.
  thread_local uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

std::shared_ptr<Tracer> install_tracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard<std::mutex> lock(slot_mutex());
  bool installed = tracer != nullptr;
  auto previous = std::exchange(slot(), std::move(tracer));
  // Stored under the lock, so concurrent installs cannot leave the flag disagreeing with the slot.
  g_installed.store(installed, std::memory_order_release);
  return previous;
}

std::shared_ptr<Tracer> installed_tracer() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(slot_mutex());
  // The slot may have been emptied since the flag test, so this can still be nullptr.
  return slot();
}

CallSite call_site(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // Compilers record absolute paths; keep the part from the source root on.
  auto pos = file.rfind("/src/");
  // The last "/src/" wins and its leading slash is dropped: "/work/src/ostrel/a.cc" becomes
  // "src/ostrel/a.cc". Other paths stay whole.
  if (pos != std::string_view::npos) file.remove_prefix(pos + 1);
  return CallSite{std::string(file), static_cast<uint32_t>(loc.line())};
}

namespace internal {

// Owned by the span's State; the mutex is needed because the handle may be used on a different
// thread from the one whose stack refers to the node.
struct SpanNode {
  std::mutex mu;
  SpanFields fields;
};

}  // namespace internal

namespace {

// Open spans of this thread, innermost last.
std::vector<std::weak_ptr<internal::SpanNode>>& open_spans() {
  // Weak references let a span end on another thread: its entry here merely expires and is removed
  // by a later pop_span.
  thread_local std::vector<std::weak_ptr<internal::SpanNode>> stack;
  return stack;
}

void pop_span(const std::shared_ptr<internal::SpanNode>& node) {
  auto& stack = open_spans();
  // Walks inward to outward, dropping expired entries until node is found. With A, B and an
  // expired C on the stack, ending A removes C and A but keeps B, which is still open. Going down
  // by index keeps the remaining positions valid after an erase.
  for (size_t i = stack.size(); i-- > 0;) {
    auto live = stack[i].lock();
    if (!live || live == node) stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
    if (live == node) break;
  }
}

}  // namespace

struct TraceSpan::State {
  std::string name;
  std::string target;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<internal::SpanNode> node;
  std::optional<CallSite> site;
};

// Defined here, where State is complete, as unique_ptr needs. The moved-from handle is left
// disabled, so its destructor emits nothing.
TraceSpan::TraceSpan(TraceSpan&& other) noexcept = default;

TraceSpan::~TraceSpan() { end(); }

TraceSpan& TraceSpan::operator=(TraceSpan&& other) noexcept {
  if (this != &other) {
    // The span held so far must be closed before it is overwritten; the self-check above keeps a
    // self-move from ending it.
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

TraceSpan TraceSpan::start(std::string_view name, std::string_view target, const std::source_location& loc) {
  auto tracer = installed_tracer();
  if (!tracer || !tracer->enabled()) return TraceSpan();
  auto span = record_trace_span(tracer, name, target, call_site(loc));
  // The tracer may be disabled between the two checks, so an empty result becomes a disabled span.
  return span ? std::move(*span) : TraceSpan();
}

void TraceSpan::record(SpanFields fields) {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->node->mu);
  // This also discards fields that node_span_fields added earlier.
  state_->node->fields = std::move(fields);
}

void TraceSpan::end() {
  if (!state_) return;
  // Taking the state first makes a second end(), or the destructor after end(), do nothing.
  std::unique_ptr<State> state = std::move(state_);
  pop_span(state->node);
  auto now = std::chrono::steady_clock::now();
  auto duration = std::chrono::duration_cast<std::chrono::microseconds>(now - state->start).count();
  SpanFields fields;
  {
    std::lock_guard<std::mutex> lock(state->node->mu);
    fields = std::move(state->node->fields);
  }
  if (state->site) fields.with_string("source", fmt::format("{}:{}", state->site->file, state->site->line));
  // Checked after the pop, so a span whose tracer was disabled meanwhile is dropped but still
  // leaves the stack.
  if (!state->tracer->enabled()) return;
  auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  SpanEvent event;
  event.name = std::move(state->name);
  event.target = std::move(state->target);
  event.fields = std::move(fields);
  event.duration_us = duration > 0 ? static_cast<uint64_t>(duration) : 0;
  // The start is worked back from the end: an end at 1000 us with a duration of 250 gives 750.
  // Both values are clamped at 0 before becoming unsigned.
  event.start_us = now_us > duration ? static_cast<uint64_t>(now_us - duration) : 0;
  event.thread_id = this_thread_number();
  state->tracer->emit(std::move(event));
}

std::optional<TraceSpan> record_trace_span(const std::shared_ptr<Tracer>& tracer, std::string_view name,
                                           std::string_view target, std::optional<CallSite> site) {
  return record_trace_span_b(tracer, std::string(name), target, std::move(site));
}

std::optional<TraceSpan> record_trace_span_b(const std::shared_ptr<Tracer>& tracer, std::string name,
                                             std::string_view target, std::optional<CallSite> site) {
  if (!tracer || !tracer->enabled()) return std::nullopt;
  auto state = std::make_unique<TraceSpan::State>();
  state->node = std::make_shared<internal::SpanNode>();
  open_spans().push_back(state->node);
  state->name = std::move(name);
  state->target = std::string(target);
  // Read after the strings are copied, so that work is not counted in the span.
  state->start = std::chrono::steady_clock::now();
  state->tracer = tracer;
  state->site = std::move(site);
  TraceSpan span;
  span.state_ = std::move(state);
  return span;
}

std::optional<TraceSpan> trace_span_if_enabled_b(std::string_view name, std::string_view target) {
  static const CallSite kSite = call_site(std::source_location::current());
  auto tracer = installed_tracer();
  if (!tracer || !tracer->enabled()) return std::nullopt;
  return record_trace_span(tracer, name, target, kSite);
}

void node_span_fields(uint64_t node_id, std::string_view node_name, std::string_view domain,
                      std::optional<std::string_view> device_label) {
  auto& stack = open_spans();
  std::shared_ptr<internal::SpanNode> node;
  // Skips expired entries, and the shared_ptr keeps the chosen node alive until the merge is done.
  for (size_t i = stack.size(); i-- > 0 && !node;) node = stack[i].lock();
  if (!node) return;
  SpanFields fields;
  fields.with_u64("node_id", node_id);
  if (!node_name.empty()) fields.with_str("node", node_name);
  if (!domain.empty()) fields.with_str("domain", domain);
  if (device_label) fields.with_str("device", *device_label);
  std::lock_guard<std::mutex> lock(node->mu);
  node->fields.merge(fields);
}

std::shared_ptr<TracerContext> TracerContext::create() {
  auto context = std::make_shared<TracerContext>();
  // Captured once: a tracer installed or removed later does not change this context.
  context->tracer_ = installed_tracer();
  return context;
}

}  // namespace ostrel::tracer
