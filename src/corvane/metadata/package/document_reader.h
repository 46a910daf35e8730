// The entry for loading a package's inference-metadata document: finding it,
// reading it (one open, a size cap), the package-level checks (retired keys
// and schema-version gates) over a generic tree of the text, and the typed
// read into `InferenceMetadata`. Also the guard for opening files a package
// names.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/document/document.h"
#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// The schema versions this build reads.
inline constexpr SupportedSchemaVersions kSupportedSchemaVersions{{1, 0}, {1, 8}};

// Features that a schema version introduces.
enum class GatedFeature : std::uint8_t { OutputFamilies = 0, PublicationMode = 1, CompressedAttention = 2 };

// The first of "inference_metadata.yaml", ".yml", ".json" in `dir` that is a
// regular file (links followed); nothing when none is.
std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir);

// Reads the document at `path` into `InferenceMetadata`. The file is opened
// once and read from that descriptor; a file larger than kMaxDocumentBytes is
// refused without reading it all.
tl::expected<Value, MetadataReadError> load_metadata_document(const std::filesystem::path& path);

// The whole file as UTF-8 text, opened once and read from that descriptor,
// refused beyond kMaxDocumentBytes (Parse) and when not UTF-8 (Io).
tl::expected<std::string, MetadataReadError> read_document_text(const std::filesystem::path& path);

// Finds and loads the document of a package directory. A package without one
// is an Io error (no such file).
tl::expected<Value, MetadataReadError> read_metadata(const std::filesystem::path& package_dir);

// Package checks, then the typed read chosen by the extension ("yaml"/"yml":
// YAML, "json": JSON, other or none: YAML, then JSON when YAML fails).
tl::expected<Value, MetadataReadError> parse_metadata_document(std::string_view text,
                                                               std::optional<std::string_view> extension);
tl::expected<Value, MetadataReadError> parse_metadata_yaml(std::string_view text);
tl::expected<Value, MetadataReadError> parse_metadata_json(std::string_view text);

// The package checks over a generic tree of the document; the first refusal.
std::optional<MetadataReadError> read_package_metadata(const Document& tree);

// The `schema_version` text (nothing: absent or null, which is v1.0).
tl::expected<SchemaVersion, std::string> parse_schema_version(std::optional<std::string_view> text);

// Nothing when `authored` admits `feature`, else the refusal naming `path`.
std::optional<std::string> schema_version_gate_error(SchemaVersion authored, GatedFeature feature,
                                                     std::string_view path);
// The refusal of a document at `authored` that leaves out `path`, which
// `feature` made required; `remedy` says what to declare.
std::string schema_version_required_error(SchemaVersion authored, GatedFeature feature, std::string_view path,
                                          std::string_view remedy);

// The canonical path of `relative` inside the package `root`, refused when it
// does not exist, escapes the root, or is not a regular file. `label` names
// the artifact's role in messages ("package tokenizer").
tl::expected<std::filesystem::path, MetadataReadError> open_package_artifact(const std::filesystem::path& root,
                                                                             const std::filesystem::path& relative,
                                                                             std::string_view label);

}  // namespace corvane::metadata
