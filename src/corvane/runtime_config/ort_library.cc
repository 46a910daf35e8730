/*
 * Finds, opens and checks the ONNX Runtime shared library, once per process. Environment settings
 * and folders derived from this module and the build become an ordered list of candidates, and
 * each is probed until one loads and reports a matching API. A path or folder named explicitly is
 * final: if it fails, no other place is tried. Failures are collected as text so that the final
 * error lists every attempt. The accessors at the end share one cached outcome, and the first of
 * them to be called triggers the load.
 */
#include "corvane/runtime_config/ort_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace corvane::runtime_config {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBindingClause = "scripts/install-deps downloads ORT 1.29.0 into third_party/onnxruntime/lib";

// A path that cannot be examined, for instance for lack of permission, counts as missing instead
// of throwing and ending the search.
bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

void add_dir_candidates(const fs::path& dir, const std::string& source, std::vector<LibraryCandidate>& out) {
  for (const char* name : kOrtLibraryNames) {
    fs::path p = dir / name;
    if (exists_no_throw(p)) out.push_back({p.string(), source, true});
  }
}

// Looks in the prefix's lib folder first and then in the onnxruntime package of each python*
// folder below it, such as lib/python3.11/site-packages/onnxruntime/capi. If lib cannot be listed,
// it is still tried itself; folders without a library add nothing.
void add_python_prefix(const std::string& prefix, const std::string& source, std::vector<LibraryCandidate>& out) {
  fs::path lib = fs::path(prefix) / "lib";
  std::vector<fs::path> dirs{lib};
  std::error_code ec;
  fs::directory_iterator it(lib, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A failed step ends the walk but keeps the folders gathered so far.
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.starts_with("python")) dirs.push_back(it->path() / "site-packages" / "onnxruntime" / "capi");
    }
  }
  for (const auto& d : dirs) add_dir_candidates(d, source, out);
}

// dlerror clears the pending error as it returns it, so it is called once and its text is copied
// at once.
std::string dl_error_or(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// Puts the separator only between entries, because the message templates already write the "- "
// before the first one. Two attempts a and b give "a", a line break, then "- b".
std::string joined_attempts(const std::vector<std::string>& attempts) {
  std::string out;
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (i) out += "\n- ";
    out += attempts[i];
  }
  return out;
}

std::string explicit_failure(const std::vector<std::string>& attempts) {
  return fmt::format(
      "Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n- {}\nFix: set CORVANE_ORT_LIB to the "
      "full ONNX Runtime library file, set CORVANE_ORT_LIB_DIR to its containing directory, or unset them and ensure "
      "the library is discoverable through PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH.",
      joined_attempts(attempts));
}

// Accepts decimal digits with at most one leading plus; an empty text, a lone "+" or any other
// character gives nullopt.
std::optional<uint32_t> parse_u32_plus(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit accumulator cannot overflow however long the text
    // is. 4294967295 passes, while 4294967296 is rejected at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::vector<std::string> project_ort_library_dirs() {
#ifdef CORVANE_PROJECT_ORT_LIB_DIR
  return {CORVANE_PROJECT_ORT_LIB_DIR};
#else
  return {};
#endif
}

// Asks the loader which binary contains this very function, which gives the folder of the module,
// not of the host process that loaded it. Symbolic links are resolved where possible; otherwise
// the loader's own name for the file is used.
std::vector<std::string> module_dirs() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&module_dirs), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) file = info.dli_fname;
  if (!file.has_parent_path()) return {};
  return {file.parent_path().string()};
}

DiscoveryInputs discovery_inputs(const RuntimeEnv& env) {
  return DiscoveryInputs{env.ort_lib,      env.ort_lib_dir, env.conda_prefix, env.virtual_env,
                         module_dirs(), project_ort_library_dirs()};
}

// Opens one candidate and accepts it only if it exports the entry point, returns a non-null base
// and passes the API check. Every failure after the open closes the handle; on success the handle
// stays open and passes to the result, since get_api_base points into the library.
tl::expected<OrtLibrary, std::string> probe_ort_library(const LibraryCandidate& c) {
  // Builds of ONNX Runtime with usage telemetry start it as the library
  // comes up, writing a log and a session file to the temporary folder and
  // a device id and event store under the user's cache folder; disabling
  // the events on the environment later is too late for those. The engine
  // never asks for telemetry; a caller who sets the switch keeps it.
  setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  // Drops any stale error, so that the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(c.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    return tl::unexpected(
        fmt::format("{} ({})", c.path, dl_error_or("dlopen failed, but system did not report the error")));
  dlerror();
  void* sym = dlsym(handle, "OrtGetApiBase");
  if (!sym) {
    // The text is taken before dlclose, which may replace the loader's error state.
    std::string err = dl_error_or("dlsym failed, but system did not report the error");
    dlclose(handle);
    return tl::unexpected(fmt::format("{} is not an ONNX Runtime library ({})", c.path, err));
  }
  auto get_api_base = reinterpret_cast<GetApiBaseFn>(sym);
  const OrtApiBaseEntry* base = get_api_base();
  if (!base) {
    dlclose(handle);
    return tl::unexpected(fmt::format("{} returned a null OrtApiBase", c.path));
  }
  std::string version = "unknown";
  if (base->GetVersionString) {
    if (const char* v = base->GetVersionString()) version = lossy_utf8(v);
  }
  bool pass = false;
  std::string reported_api = "unknown";
  if (base->GetApi) {
    if (base->GetApi(kOrtApiVersion) != nullptr) {
      pass = true;
      reported_api = std::to_string(kOrtApiVersion);
    } else {
      // When the library gives no table for the wanted API, the version text decides: the minor
      // number of a 1.x version is taken as its API number. "1.29.0" leaves "29.0" after the first
      // dot, and cutting at the next dot gives 29. Without a second dot the whole rest is parsed.
      std::string_view v = version;
      size_t dot = v.find('.');
      if (dot != std::string_view::npos && v.substr(0, dot) == "1") {
        std::string_view rest = v.substr(dot + 1);
        size_t dot2 = rest.find('.');
        if (auto api = parse_u32_plus(rest.substr(0, dot2))) {
          reported_api = std::to_string(*api);
          pass = *api == kOrtApiVersion;
        }
      }
    }
  }
  fs::path p(c.path);
  std::string resolved = c.path;
  // A path with a folder part names a file that can be resolved directly. A bare file name was
  // found by the loader's search, so only the loader knows which file it opened, and the symbol's
  // address is used to ask it. This must happen before the handle is closed.
  if (p.is_absolute() || std::distance(p.begin(), p.end()) > 1) {
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    if (!ec) resolved = canon.string();
  } else {
    Dl_info info{};
    if (dladdr(sym, &info) != 0 && info.dli_fname) resolved = info.dli_fname;
  }
  if (!pass) {
    dlclose(handle);
    return tl::unexpected(fmt::format(
        "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; corvane was built against API {} "
        "(ORT 1.29.x). Fix: set CORVANE_ORT_LIB to the full path of an ORT 1.29 library, set CORVANE_ORT_LIB_DIR to "
        "its containing directory, activate the conda environment that contains ORT 1.29 and put its library "
        "directory first on PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH, or rebuild so {}.",
        resolved, c.source, version, reported_api, kOrtApiVersion, kBindingClause));
  }
  return OrtLibrary{resolved, c.source, version, kOrtApiVersion, get_api_base, handle, c.announce};
}

void announce_ort_library(const OrtLibrary& lib) {
  if (!lib.announce) return;
  std::string line = fmt::format(
      "corvane: loaded ONNX Runtime support library {} (API {}) from {} ({}); this does not select the decode "
      "backend\n",
      lib.version, lib.api_version ? std::to_string(*lib.api_version) : std::string("unknown"), lib.path, lib.source);
  std::fputs(line.c_str(), stderr);
}

// Lists existing files in order of preference: conda, virtual environment, beside the module, then
// the project's folder. The order matters, because the loader takes the first one that passes.
std::vector<LibraryCandidate> search_candidates(const DiscoveryInputs& in) {
  std::vector<LibraryCandidate> all;
  if (in.conda_prefix) add_python_prefix(*in.conda_prefix, "active conda environment from CONDA_PREFIX", all);
  if (in.virtual_env) add_python_prefix(*in.virtual_env, "active Python virtual environment from VIRTUAL_ENV", all);
  // An installed wheel depends on the onnxruntime package, which lands in
  // the same site-packages folder as the module.
  for (const auto& dir : in.module_dirs) add_dir_candidates(fs::path(dir) / "onnxruntime" / "capi", kBesideModuleSource, all);
  // Only the project's own download directory: never the working directory
  // or its ancestors, which a user did not choose as a library location.
  for (const auto& dir : in.project_lib_dirs) add_dir_candidates(dir, kProjectLibrarySource, all);
  std::vector<LibraryCandidate> out;
  std::set<std::string> seen;
  for (auto& c : all) {
    std::error_code ec;
    fs::path canon = fs::canonical(c.path, ec);
    std::string key = ec ? c.path : canon.string();
    // Names that resolve to the same file, such as a link and its target, are probed once, and the
    // earliest entry keeps its source label. If a path cannot be resolved, its plain text is the
    // key.
    if (seen.insert(key).second) out.push_back(std::move(c));
  }
  return out;
}

// Tries the explicit file, then the explicit folder, then the discovered candidates, then the
// system loader's search path. When both explicit settings are present, only the file is used,
// even if it fails.
tl::expected<OrtLibrary, std::string> load_ort_library(const DiscoveryInputs& in) {
  std::vector<std::string> attempts;
  if (in.ort_lib) {
    auto lib = probe_ort_library({*in.ort_lib, "CORVANE_ORT_LIB", true});
    if (lib) {
      announce_ort_library(*lib);
      return lib;
    }
    attempts.push_back("CORVANE_ORT_LIB: " + lib.error());
    return tl::unexpected(explicit_failure(attempts));
  }
  if (in.ort_lib_dir) {
    for (const char* name : kOrtLibraryNames) {
      auto lib = probe_ort_library({(fs::path(*in.ort_lib_dir) / name).string(), "CORVANE_ORT_LIB_DIR", true});
      if (lib) {
        announce_ort_library(*lib);
        return lib;
      }
      attempts.push_back("CORVANE_ORT_LIB_DIR: " + lib.error());
    }
    return tl::unexpected(explicit_failure(attempts));
  }
  for (const auto& c : search_candidates(in)) {
    auto lib = probe_ort_library(c);
    if (lib) {
      announce_ort_library(*lib);
      return lib;
    }
    attempts.push_back(c.source + ": " + lib.error());
  }
  for (const char* name : kOrtLibraryNames) {
    // A bare name makes dlopen search its default locations. The false flag means that a library
    // found this way is not announced.
    LibraryCandidate c{name, "dynamic loader default search path", false};
    auto lib = probe_ort_library(c);
    if (lib) return lib;
    attempts.push_back(c.source + ": " + lib.error());
  }
  return tl::unexpected(fmt::format(
      "Failed to load ONNX Runtime.\nAttempted:\n- {}\nFix: set CORVANE_ORT_LIB to the full library path, set "
      "CORVANE_ORT_LIB_DIR to a directory containing {}, activate the conda environment that contains ONNX Runtime, "
      "or rebuild so {}.",
      joined_attempts(attempts), kOrtLibraryNames[0], kBindingClause));
}

namespace ort_library {
namespace {
// The static is initialized once, even when several threads arrive together. A failure is cached
// like a success, so changing the environment afterwards has no effect, and the handle stays open
// for the life of the process.
const tl::expected<OrtLibrary, std::string>& cell() {
  static const tl::expected<OrtLibrary, std::string> outcome = load_ort_library(discovery_inputs(runtime_env()));
  return outcome;
}
}  // namespace

// Gives null when loading failed; load_error_text then holds the reason. The other accessors
// return nullopt in that case.
const OrtApiBaseEntry* api_base() {
  const auto& c = cell();
  if (!c) return nullptr;
  return c->get_api_base();
}
std::optional<std::string> load_error_text() {
  const auto& c = cell();
  if (c) return std::nullopt;
  return c.error();
}
std::optional<std::string> path_bytes() {
  const auto& c = cell();
  if (!c) return std::nullopt;
  return c->path;
}
std::optional<std::string> source_label() {
  const auto& c = cell();
  if (!c) return std::nullopt;
  return c->source;
}
std::optional<std::string> version_string() {
  const auto& c = cell();
  if (!c) return std::nullopt;
  return c->version;
}
std::optional<uint32_t> api_version() {
  const auto& c = cell();
  if (!c) return std::nullopt;
  return c->api_version;
}
}  // namespace ort_library

}  // namespace corvane::runtime_config
