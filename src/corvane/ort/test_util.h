// Test helpers: the models written by testdata_gen.py (with onnxruntime's
// own outputs for them), raw tensor files and diagnostic capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/runtime_config/diagnostics.h"
#include "testing/fixtures.h"

namespace corvane::ort::testing {

inline std::filesystem::path source_dir() { return velk::testing::source_dir(); }

// The generator's output folder; a generator that fails fails the test.
inline const std::filesystem::path& models() {
  // The statics make the generator run once per process, on the first call; later calls reuse its
  // folder. `dir` has to come before `run`, whose initializer takes its path.
  static velk::testing::TempDir dir("corvane_ort_models");
  static const velk::testing::FixtureRun run =
      velk::testing::run_fixture_generator("src/corvane/ort/testdata_gen.py", dir.path());
  // These checks sit outside the static initializer, so each test that calls this records the
  // failure, not just the first. ADD_FAILURE does not stop the caller, which still gets `run.dir`.
  if (run.python_missing) ADD_FAILURE() << "no Python interpreter for the fixture generators";
  if (!run.failure.empty()) ADD_FAILURE() << run.failure;
  return run.dir;
}

template <typename T>
std::vector<T> read_bin(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops trailing bytes that do not fill a T: 10 bytes read as float give 2 values.
  // A file that cannot be opened gives an empty vector.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) { return read_bin<uint8_t>(p); }

// Captures diagnostics for its own lifetime. The sink holds `this`, so the object must stay where
// it was built, and nested captures must end in reverse order for the right sink to come back.
struct CapturedDiagnostics {
  std::vector<runtime_config::DiagnosticEvent> events;
  std::mutex mu;
  runtime_config::DiagnosticSink old;
  CapturedDiagnostics() {
    old = runtime_config::set_diagnostic_sink([this](const runtime_config::DiagnosticEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  ~CapturedDiagnostics() { runtime_config::set_diagnostic_sink(old); }
  std::vector<std::string> messages(runtime_config::Level level) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.level == level) out.push_back(e.message);
    return out;
  }
};

}  // namespace corvane::ort::testing
