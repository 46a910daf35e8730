// The one-way import of an ONNX Runtime GenAI `genai_config.json` into
// inference metadata: the file is read once, every key it carries is
// accounted for, and a single-decoder package is synthesized as an
// inference-metadata document and read back through the metadata value path.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/genai_config/genai_records.h"
#include "corvane/metadata/document/document.h"
#include "corvane/metadata/document/json_value.h"
#include "corvane/metadata/document/value.h"

namespace corvane::genai_config {

// A genai_config.json larger than this is refused unread; real ones are a few
// kilobytes.
inline constexpr std::uint64_t kMaxGenAiConfigBytes = 4194304;

// One dimension of a declared graph port: a fixed extent, or dynamic
// (symbolic or unknown; nothing about it is compared).
struct GraphDim {
  std::optional<std::int64_t> fixed;
  static GraphDim of(std::int64_t extent) { return GraphDim{extent}; }
  static GraphDim dynamic() { return GraphDim{}; }
};

struct GraphPort {
  std::string name;
  std::string element_type;  // compared only for equality
  std::vector<GraphDim> dims;
};

// What the caller knows of the decoder graph's declared ports, in graph order.
struct DecoderGraphPorts {
  std::vector<GraphPort> inputs;
  std::vector<GraphPort> outputs;
};

struct GenAiImport {
  metadata::Value metadata;               // InferenceMetadata
  std::vector<std::string> dropped_keys;  // dotted key paths, sorted by bytes, without repeats
};

class GenAiImportError {
 public:
  struct Read {
    std::string error;
  };
  struct Parse {
    std::string error;
  };
  struct UnrepresentedKeys {
    std::string keys;
  };
  struct MissingSemantics {
    std::string what;
  };
  using Kind = std::variant<Read, Parse, UnrepresentedKeys, MissingSemantics>;

  GenAiImportError(Kind k) : kind_(std::move(k)) {}  // NOLINT: implicit from a kind
  static GenAiImportError missing(std::string what) { return GenAiImportError(MissingSemantics{std::move(what)}); }
  static GenAiImportError parse(std::string error) { return GenAiImportError(Parse{std::move(error)}); }

  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

template <class T>
using ImportResult = tl::expected<T, GenAiImportError>;

// ---- token ids ----

// Each id must lie in 0..4294967295; the first that does not fails naming
// `key` and the id. Order and repeats are kept.
ImportResult<std::vector<std::uint32_t>> check_eos_token_ids(const std::vector<std::int64_t>& ids,
                                                             std::string_view key = "eos_token_id");

// ---- indexed KV tensor-name patterns ----

struct IndexedPattern {
  std::string prefix;
  std::string suffix;
};

using PatternMatch = std::map<std::uint64_t, GraphPort>;

struct KvFacts {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  metadata::JsonValue state_pairs = metadata::JsonValue::array();
  std::string element_type;
};

// Failures are MissingSemantics texts.
tl::expected<IndexedPattern, std::string> parse_indexed_tensor_pattern(std::string_view pattern);
tl::expected<PatternMatch, std::string> match_pattern_tensors(const std::vector<GraphPort>& ports,
                                                              std::string_view pattern);
tl::expected<std::vector<std::uint64_t>, std::string> check_pattern_layer_indices(
    const std::vector<const PatternMatch*>& matches, std::string_view label);
tl::expected<void, std::string> check_pattern_dtypes(const GraphPort& a, const GraphPort& b, std::string_view label);
tl::expected<std::string, std::string> check_pattern_state_prefix(std::string_view key_pattern,
                                                                  std::string_view value_pattern);
tl::expected<std::map<std::string, GraphPort>, std::string> check_pattern_suffixes(
    const std::vector<GraphPort>& ports, std::string_view prefix, const std::vector<std::string>& kv_names,
    std::string_view label);
tl::expected<KvFacts, std::string> check_kv_cache_tensors(const DecoderGraphPorts& graph, std::string_view past_key,
                                                          std::string_view past_value, std::string_view present_key,
                                                          std::string_view present_value);

// Names for layers 0..layers-1; none when `layers` is absent or 0.
std::optional<std::vector<std::string>> expand_layer_kv_names(const OptText& combined, const OptText& key,
                                                              const OptText& value, std::string_view default_key,
                                                              std::string_view default_value, OptSize layers);
std::vector<std::string> expand_indexed_pattern(std::string_view pattern, std::uint64_t n);

// ---- synthesis ----

ImportResult<metadata::Value> synthesize_inference_metadata(const GenAiConfig& config,
                                                            const std::optional<DecoderGraphPorts>& graph);

// ---- entry points and key accounting ----

// `dir`/genai_config.json when that is a regular file (links followed).
std::optional<std::filesystem::path> find_genai_config(const std::filesystem::path& dir);

// Nothing when the directory has no genai_config.json.
std::optional<ImportResult<GenAiImport>> import_genai_config_in_dir(const std::filesystem::path& dir,
                                                                     const std::optional<DecoderGraphPorts>& graph,
                                                                     bool allow_lossy);
ImportResult<GenAiImport> import_genai_config_file(const std::filesystem::path& path,
                                                   const std::optional<DecoderGraphPorts>& graph, bool allow_lossy);
// `document` is the same file loaded as a generic tree.
ImportResult<GenAiImport> import_genai_config(const GenAiConfig& config, const metadata::Document& document,
                                              const std::optional<DecoderGraphPorts>& graph, bool allow_lossy);

std::vector<std::string> collect_unrepresented_genai_keys(const metadata::Document& document);
std::optional<std::string_view> unrepresented_key_reason(std::string_view key);
std::vector<std::string> report_unrepresented_genai_keys(const std::vector<std::string>& keys);

}  // namespace corvane::genai_config
