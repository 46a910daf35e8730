// Test-only: the tokenizer fixtures written by tests/fixtures/tokenizers_gen.py
// (generated once per test run into a temporary folder), and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/fixtures.h"

namespace corvane::text::testing_support {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A temporary folder removed when the object goes.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag) {
    static int counter = 0;
    path = fs::temp_directory_path() / fmt::format("corvane_text_{}_{}_{}", tag, ::getpid(), counter++);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The fixtures, generated once per test process.
inline const velk::testing::FixtureRun& fixtures() {
  static velk::testing::TempDir dir("corvane_text_fixtures");
  static const velk::testing::FixtureRun run =
      velk::testing::run_fixture_generator("tests/fixtures/tokenizers_gen.py", dir.path());
  return run;
}

// Skips the test without Python; fails it when the generator failed.
#define CORVANE_TEXT_REQUIRE_FIXTURES() VELK_REQUIRE_FIXTURES(::corvane::text::testing_support::fixtures())

inline fs::path fixture(const std::string& kind) { return fixtures().dir / kind; }

}  // namespace corvane::text::testing_support
