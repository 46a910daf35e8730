// The JSON documents of a model package: the manifest, component documents,
// variants and executor descriptions, read by the metadata reader through
// their descriptors. Unknown keys are kept in `extra` and interpreted by
// nothing; the maps of components, variants, executor entries and
// free-form metadata keep document order, the string maps key order.
#pragma once

#include <tl/expected.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


#include "corvane/metadata/document/json_value.h"
#include "corvane/metadata/document/reader.h"

namespace corvane::genai_config {

using JsonValue = metadata::JsonValue;

// Entries in document order (a repeated key kept once, at its first place).
template <class V>
using OrderedEntries = std::vector<std::pair<std::string, V>>;

template <class V>
const V* find_entry(const OrderedEntries<V>& entries, std::string_view key) {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

enum class PackageLayout : std::uint8_t { Portable, Installed };

struct ExecutorInfo {
  std::optional<std::string> schema_version;
  std::string model_file;
  std::optional<std::string> genai_config;
  std::optional<std::string> inference_metadata;
  std::optional<std::string> tokenizer;
  std::map<std::string, std::string> session_options;
  std::map<std::string, std::string> provider_options;
  OrderedEntries<JsonValue> extra;
};

struct Variant {
  std::string variant_directory;
  std::optional<std::string> ep;
  std::optional<std::string> device;
  std::optional<std::string> compatibility_string;
  OrderedEntries<JsonValue> executor_info;  // "velk" / "ort": an inline description or a reference
  OrderedEntries<JsonValue> additional_metadata;
  OrderedEntries<JsonValue> extra;
};

struct Component {
  std::string component_name;
  OrderedEntries<Variant> variants;
  OrderedEntries<JsonValue> additional_metadata;
  OrderedEntries<JsonValue> extra;
};

// A component written inline, or a package reference to its document.
using ComponentReference = std::variant<Component, std::string>;

struct Manifest {
  std::string schema_version;
  std::optional<std::string> package_name;
  std::optional<std::string> package_version;
  std::optional<std::string> description;
  PackageLayout layout = PackageLayout::Portable;
  OrderedEntries<ComponentReference> components;
  std::map<std::string, std::string> shared_assets;
  OrderedEntries<JsonValue> additional_metadata;
  OrderedEntries<JsonValue> extra;
};

// From JSON text (trailing text other than whitespace is an error). The
// error is the reader's message with its position.
tl::expected<Manifest, metadata::ReadError> read_manifest_text(std::string_view text);
tl::expected<Component, metadata::ReadError> read_component_text(std::string_view text);
tl::expected<ExecutorInfo, metadata::ReadError> read_executor_info_text(std::string_view text);

// From an already parsed value (an inline entry).
tl::expected<Component, metadata::ReadError> read_component_value(const JsonValue& value);
tl::expected<ExecutorInfo, metadata::ReadError> read_executor_info_value(const JsonValue& value);

}  // namespace corvane::genai_config
