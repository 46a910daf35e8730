// Finding and loading the ONNX Runtime shared library at run time. The load
// runs once per process, at the first request for the API table; its
// outcome (the library or the failure text) stays for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/runtime_config/runtime_env.h"

namespace corvane::runtime_config {

inline constexpr uint32_t kOrtApiVersion = 29;

// The library's published entry structure: two function pointers.
struct OrtApiBaseEntry {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBaseEntry* (*)();

// File names tried, in order, wherever a directory is searched.
inline constexpr const char* kOrtLibraryNames[] = {"libonnxruntime.so.1", "libonnxruntime.so.1.29.0",
                                                   "libonnxruntime.so"};

struct LibraryCandidate {
  std::string path;
  std::string source;
  bool announce = false;
};

struct OrtLibrary {
  std::string path;
  std::string source;
  std::string version;
  std::optional<uint32_t> api_version;
  GetApiBaseFn get_api_base = nullptr;
  void* handle = nullptr;
  bool announce = false;
};

// Everything the search looks at; taken from the snapshot plus the
// project's own ONNX Runtime directory.
struct DiscoveryInputs {
  std::optional<std::string> ort_lib;
  std::optional<std::string> ort_lib_dir;
  std::optional<std::string> conda_prefix;
  std::optional<std::string> virtual_env;
  // Folders that hold this module: the onnxruntime package installed
  // beside it (its onnxruntime/capi folder) is a candidate.
  std::vector<std::string> module_dirs;
  std::vector<std::string> project_lib_dirs;
};

// The source label of the onnxruntime package beside the module.
inline constexpr const char* kBesideModuleSource = "onnxruntime Python package installed beside the velk module";

// The folder of the library file that holds this code (empty when the
// loader cannot say).
std::vector<std::string> module_dirs();

// The source label of the project's own library directory.
inline constexpr const char* kProjectLibrarySource =
    "ONNX Runtime downloaded by scripts/install-deps into the project's third_party/onnxruntime/lib";

// The project's library directory fixed at build time (empty when unknown).
std::vector<std::string> project_ort_library_dirs();

DiscoveryInputs discovery_inputs(const RuntimeEnv& env);

tl::expected<OrtLibrary, std::string> probe_ort_library(const LibraryCandidate& candidate);
tl::expected<OrtLibrary, std::string> load_ort_library(const DiscoveryInputs& inputs);
void announce_ort_library(const OrtLibrary& library);

// The candidates that an automatic search would probe, in order (without
// the loader's bare names).
std::vector<LibraryCandidate> search_candidates(const DiscoveryInputs& inputs);

// The process-wide record; every call fills it first when empty.
namespace ort_library {
const OrtApiBaseEntry* api_base();
std::optional<std::string> load_error_text();
std::optional<std::string> path_bytes();
std::optional<std::string> source_label();
std::optional<std::string> version_string();
std::optional<uint32_t> api_version();
}  // namespace ort_library

}  // namespace corvane::runtime_config
