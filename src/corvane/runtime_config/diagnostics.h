// Diagnostic events of the generation half: a level, a target naming the
// module that speaks, a message and optional named fields. Warnings and
// errors go to standard error by default; a test or a host may install its
// own sink to record everything.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::runtime_config {

// Debug events reach an installed sink only; the default sink drops them.
enum class Level : uint8_t { Error, Warning, Info, Debug };

struct DiagnosticEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using DiagnosticSink = std::function<void(const DiagnosticEvent&)>;

// Replaces the process-wide sink (an empty function restores the default)
// and returns the previous one.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

// Whether a sink other than the default one is installed (so that events the
// default sink drops are worth building).
bool diagnostic_sink_installed();

void emit(Level level, std::string_view target, std::string message,
          std::vector<std::pair<std::string, std::string>> fields = {});

inline void warn(std::string_view target, std::string message,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit(Level::Warning, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void error(std::string_view target, std::string message,
                  std::vector<std::pair<std::string, std::string>> fields = {}) {
  emit(Level::Error, target, std::move(message), std::move(fields));
}

}  // namespace corvane::runtime_config
