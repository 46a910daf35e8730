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

// The fixture folder, or empty when Python is unavailable (tests then
// skip); a failing generator is reported by `generated`.
struct Fixtures {
  fs::path dir;
  bool generated = false;
  std::unique_ptr<TempDir> temp;

  static Fixtures& get() {
    static Fixtures f;
    static std::once_flag once;
    std::call_once(once, [] {
      const char* src = std::getenv("VELK_SOURCE_DIR");
      if (!src) return;
      const fs::path python = fs::path(src) / ".venv/bin/python";
      if (!fs::exists(python)) return;
      f.temp = std::make_unique<TempDir>("fixtures");
      f.dir = f.temp->path;
      const std::string cmd = fmt::format("'{}' '{}' '{}'", python.string(),
                                          (fs::path(src) / "tests/fixtures/tokenizers_gen.py").string(),
                                          f.dir.string());
      f.generated = std::system(cmd.c_str()) == 0;
    });
    return f;
  }
};

// Skips the test without fixtures; fails it when the generator failed.
#define CORVANE_TEXT_REQUIRE_FIXTURES()                                                          \
  do {                                                                                           \
    auto& fx_ = ::corvane::text::testing_support::Fixtures::get();                               \
    if (!std::getenv("VELK_SOURCE_DIR")) GTEST_SKIP() << "VELK_SOURCE_DIR not set (run through ctest)"; \
    if (fx_.dir.empty()) GTEST_SKIP() << "no .venv python to generate fixtures";                 \
    ASSERT_TRUE(fx_.generated) << "tests/fixtures/tokenizers_gen.py failed";                     \
  } while (0)

inline fs::path fixture(const std::string& kind) { return Fixtures::get().dir / kind; }

}  // namespace corvane::text::testing_support
