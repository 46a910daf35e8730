/*
 * Runs Python generator scripts for tests and reports the outcome as data instead of throwing when
 * the interpreter is missing or the script fails. run_fixture_generator takes the interpreter from
 * project_python and the script from source_dir, then waits for the command to end. TempDir
 * provides a fresh folder and removes it on destruction.
 */
#include "testing/fixtures.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sys/wait.h>

namespace velk::testing {

namespace fs = std::filesystem;

fs::path source_dir() {
  if (const char* src = std::getenv("VELK_SOURCE_DIR")) return src;
  return VELK_TEST_SOURCE_DIR;
}

std::optional<fs::path> project_python() {
  // A VELK_PYTHON that names no existing file falls through to the .venv.
  if (const char* py = std::getenv("VELK_PYTHON"); py != nullptr && fs::exists(py)) return fs::path(py);
  fs::path venv = source_dir() / ".venv" / "bin" / "python";
  if (fs::exists(venv)) return venv;
  return std::nullopt;
}

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / fmt::format("{}_{}_{:08x}", prefix, ::getpid(), rd());
    std::error_code ec;
    // False also when the folder already exists, so only one created here is adopted.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing from the destructor.
  fs::remove_all(path_, ec);
}

namespace {
std::string quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens:
  // it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

FixtureRun run_fixture_generator(const std::string& script, const fs::path& dir,
                                 const std::vector<std::string>& extra_args) {
  FixtureRun run;
  run.dir = dir;
  auto python = project_python();
  if (!python) {
    run.python_missing = true;
    return run;
  }
  const fs::path path = source_dir() / script;
  std::string cmd = quoted(python->string()) + " " + quoted(path.string()) + " " + quoted(dir.string());
  for (const auto& a : extra_args) cmd += " " + quoted(a);
  const int status = std::system(cmd.c_str());
  if (status != 0) {
    run.failure = fmt::format("fixture generator {} failed (exit status {}): {}", script,
                              WIFEXITED(status) ? WEXITSTATUS(status) : status, cmd);
  }
  return run;
}

}  // namespace velk::testing
