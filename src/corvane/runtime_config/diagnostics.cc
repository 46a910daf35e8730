/*
 * Passes each event to one process-wide sink guarded by a mutex, or to standard error when none is
 * installed.
 */
#include "corvane/runtime_config/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace corvane::runtime_config {
namespace {

// Built on first use, so events can be emitted during static initialization.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

DiagnosticSink& sink_slot() {
  static DiagnosticSink sink;
  return sink;
}

// Fields follow the message as key=value: "[corvane-warning] slow load ms=40".
void default_sink(const DiagnosticEvent& e) {
  if (e.level == Level::Info || e.level == Level::Debug) return;
  std::string line = e.level == Level::Error ? "[corvane-error] " : "[corvane-warning] ";
  line += e.message;
  for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(sink_mutex());
  DiagnosticSink old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

bool diagnostic_sink_installed() {
  std::lock_guard lock(sink_mutex());
  return static_cast<bool>(sink_slot());
}

void emit(Level level, std::string_view target, std::string message,
          std::vector<std::pair<std::string, std::string>> fields) {
  DiagnosticEvent e{level, std::string(target), std::move(message), std::move(fields)};
  // Copied under the lock but called outside it, so a sink may itself emit or replace the sink
  // without deadlock. A replaced sink can still finish a call already under way.
  DiagnosticSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(e);
  } else {
    default_sink(e);
  }
}

}  // namespace corvane::runtime_config
