// Model directory discovery: a plain directory (tokenizer.json beside one
// decoder graph file) or a model package yields the files an engine load
// needs. Discovery reads no graph and opens no session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/ort/error.h"

namespace corvane::decode {

using ort::OrtError;
using ort::Result;

struct ModelDirectory {
  std::filesystem::path directory;
  std::filesystem::path model_file;
  std::filesystem::path tokenizer_file;
  std::optional<std::filesystem::path> inference_metadata;
  std::optional<std::filesystem::path> genai_config;
};

struct VariantSelection {
  std::optional<std::string> variant;
  std::optional<std::string> execution_provider;
  std::optional<std::string> precision;
};

// The files of one package variant as the package reader resolves them.
struct ResolvedVariantFiles {
  std::filesystem::path directory;
  std::filesystem::path model_file;
  std::optional<std::filesystem::path> tokenizer_directory;
  std::optional<std::filesystem::path> inference_metadata;
  std::optional<std::filesystem::path> genai_config;
};

// An opened, component-checked package: its component keys and the variant
// choice of one component. Errors carry the package reader's own text.
struct OpenedPackage {
  std::vector<std::string> component_keys;
  std::function<tl::expected<ResolvedVariantFiles, std::string>(const std::string& component,
                                                               const VariantSelection& selection)>
      select_variant;
};
using PackageOpener = std::function<tl::expected<OpenedPackage, std::string>(const std::filesystem::path& dir)>;

// Replaces the package reader (tests); nullptr restores it.
void set_package_opener(PackageOpener opener);

Result<ModelDirectory> discover_model_directory(const std::filesystem::path& dir);
Result<ModelDirectory> discover_package_directory(const std::filesystem::path& dir, const VariantSelection& selection);
Result<ModelDirectory> discover_directory(const std::filesystem::path& path);

// Whether `dir` is a model package: its manifest.json holds an object with
// "schema_version" and "components", or, when the manifest is readable but
// not such an object, the directory's extension names a package.
bool read_package_manifest_components(const std::filesystem::path& dir);

std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir);
// The backend's entry for finding the metadata document of a directory.
inline std::optional<std::filesystem::path> locate_inference_metadata(const std::filesystem::path& dir) {
  return find_inference_metadata_file(dir);
}

inline constexpr size_t kManifestMaxBytes = 4194304;

}  // namespace corvane::decode
