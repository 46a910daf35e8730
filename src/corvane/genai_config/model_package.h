// The model package reader: opens a package directory, resolves every
// package reference to a canonical path inside the package root, loads
// components (inline or from their own files) and turns a chosen variant
// into the files the engine loads. Reads the file system, never writes.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "corvane/genai_config/package_records.h"

namespace corvane::genai_config {

// Every package JSON file larger than this is refused unread.
inline constexpr std::uint64_t kMaxPackageJsonBytes = 4194304;

class ModelPackageError {
 public:
  struct Io {
    std::string path;
    std::error_code error;
  };
  struct Json {
    std::string where;  // the file, or a location label for an inline value
    std::string message;
  };
  struct Invalid {
    std::string message;
  };
  struct ComponentNotFound {
    std::string component;
  };
  struct VariantNotFound {
    std::string component;
    std::string variant;
  };
  struct NoMatchingVariant {
    std::string component;
    std::string request;
  };
  using Kind = std::variant<Io, Json, Invalid, ComponentNotFound, VariantNotFound, NoMatchingVariant>;

  ModelPackageError(Kind k) : kind_(std::move(k)) {}  // NOLINT: implicit from a kind
  static ModelPackageError invalid(std::string message) { return ModelPackageError(Invalid{std::move(message)}); }

  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

template <class T>
using PackageResult = tl::expected<T, ModelPackageError>;

struct VariantSelection {
  std::optional<std::string> variant;
  std::optional<std::string> ep;
  std::optional<std::string> precision;
};

struct ResolvedVariant {
  std::string component_name;
  std::string variant_name;
  std::filesystem::path variant_dir;
  std::filesystem::path model_file;
  std::optional<std::filesystem::path> genai_config;
  std::optional<std::filesystem::path> inference_metadata;
  std::optional<std::filesystem::path> tokenizer_dir;
};

class ModelPackage {
 public:
  static PackageResult<ModelPackage> open(const std::filesystem::path& directory, bool allow_installed_layout);

  PackageResult<void> validate_components() const;
  PackageResult<Component> load_component(std::string_view name) const;
  PackageResult<ResolvedVariant> select_variant(std::string_view component, const VariantSelection& selection) const;

  const std::filesystem::path& root() const { return root_; }
  const Manifest& manifest() const { return manifest_; }
  bool allow_installed_layout() const { return allow_installed_layout_; }
  // Opened with the installed layout allowed and declaring it: references
  // are neither held to the portable rule nor to the root.
  bool installed() const { return allow_installed_layout_ && manifest_.layout == PackageLayout::Installed; }

 private:
  std::filesystem::path root_;
  Manifest manifest_;
  bool allow_installed_layout_ = false;
};

PackageResult<ResolvedVariant> resolve_variant_executor(const ModelPackage& package, std::string_view component,
                                                        std::string_view variant_name, const Variant& variant);
PackageResult<std::filesystem::path> resolve_package_reference(const ModelPackage& package,
                                                               const std::filesystem::path& base,
                                                               std::string_view reference);
PackageResult<std::filesystem::path> resolve_package_path(const ModelPackage& package,
                                                          const std::filesystem::path& path);
PackageResult<std::optional<std::filesystem::path>> require_file(const ModelPackage& package,
                                                                 const std::filesystem::path& base,
                                                                 const std::optional<std::string>& reference,
                                                                 std::string_view label);
// `kind` is "package" or "executor".
PackageResult<void> check_package_schema_version(std::string_view version, std::string_view kind);
bool has_package_extension(const std::filesystem::path& path);

}  // namespace corvane::genai_config
