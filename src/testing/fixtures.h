// Fixture generators: Python scripts that write small models into a
// temporary folder for the C++ tests. A generator that fails fails the
// test; only a missing interpreter skips it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

// The source tree: VELK_SOURCE_DIR (set by ctest), else the build's.
std::filesystem::path source_dir();

// The interpreter with the fixture packages: VELK_PYTHON (set by ctest),
// else the project's .venv; none when neither exists.
std::optional<std::filesystem::path> project_python();

// A folder removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk_test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The outcome of running one generator once.
struct FixtureRun {
  bool python_missing = false;
  std::string failure;  // empty on success
  std::filesystem::path dir;
};

// Runs `script` (relative to the source tree) with `dir` and `extra_args`.
FixtureRun run_fixture_generator(const std::string& script, const std::filesystem::path& dir,
                                 const std::vector<std::string>& extra_args = {});

// For SetUp(): skips when Python is absent, fails when the generator failed.
#define VELK_REQUIRE_FIXTURES(run)                                              \
  do {                                                                          \
    if ((run).python_missing) GTEST_SKIP() << "no Python interpreter for the fixture generators"; \
    ASSERT_TRUE((run).failure.empty()) << (run).failure;                        \
  } while (0)

}  // namespace velk::testing
