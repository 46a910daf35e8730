// The files of a model read without a session: graph files in binary or
// text form, their declared inputs and outputs (optionally only the KV
// ports), the weight bytes a model brings into memory, and model-relative
// paths resolved inside the model directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/genai_config/genai_import.h"
#include "corvane/ort/text_model.h"
#include "ostrel/onnx/scan_proto.h"

namespace corvane::decode {

inline constexpr std::string_view kTargetLoader = "corvane_ort::loader";

// The bytes of a whole file; a failure reads "failed to read {what} {path}:
// {OS text} (os error {n})".
Result<std::string> read_file_bytes(const std::filesystem::path& path, const char* what);

// Binary ModelProto bytes of a model file; files whose last extension is
// "textproto" (any ASCII case) are parsed from the ONNX text format.
Result<std::string> read_model_binary(const std::filesystem::path& path);

// What the load path reads of a model file without a session, decoded once:
// a model file can carry gigabytes of weights, and several load steps ask
// about the same file. Each part holds its decode failure as text.
struct ModelFileSummary {
  tl::expected<ort::ModelGraphInfo, std::string> graph;
  tl::expected<ort::WeightGraph, std::string> weights;
  tl::expected<ostrel::onnx::ScanModelProto, std::string> scan;
};
// Binary files are mapped and decoded from the mapping instead of being read
// into memory. Fails only where the file cannot be read (as
// read_model_binary fails).
Result<std::shared_ptr<const ModelFileSummary>> read_model_summary(const std::filesystem::path& path);

// While a scope lives on this thread (an engine load), read_model_summary
// keeps what it decodes and hands the same summary to later asks about the
// same file as long as its identity (device, inode, size, modification
// time) is unchanged. Without a scope every call decodes. Nested scopes
// share the outermost one.
class ModelSummaryScope {
 public:
  ModelSummaryScope();
  ~ModelSummaryScope();
  ModelSummaryScope(const ModelSummaryScope&) = delete;
  ModelSummaryScope& operator=(const ModelSummaryScope&) = delete;
  struct Entries;

 private:
  std::unique_ptr<Entries> entries_;
};

struct KvSelection {
  std::set<std::string> inputs;
  std::set<std::string> outputs;
  // KV output name -> its KV input name.
  std::map<std::string, std::string> pairs;
};

Result<GraphIo> read_graph_io(const std::filesystem::path& path, const std::optional<KvSelection>& selection);
inline Result<GraphIo> read_graph_io_all(const std::filesystem::path& path) { return read_graph_io(path, std::nullopt); }
Result<GraphIo> map_kv_io(const std::filesystem::path& path, const std::vector<std::string>& kv_inputs,
                          const std::vector<std::string>& kv_outputs);

uint64_t estimate_model_weight_bytes(const std::filesystem::path& path);

OrtError model_directory_missing_error(const std::filesystem::path& dir);
// `relative` must stay inside `dir`: no absolute path, no "..", and the
// opened file itself must lie inside the directory (symbolic links included).
Result<std::filesystem::path> resolve_model_relative_file(const std::filesystem::path& dir, const std::string& relative,
                                                          const std::string& label);

// Whether a path's last extension equals `ext`, ignoring ASCII case.
bool has_extension_ci(const std::filesystem::path& path, std::string_view ext);

}  // namespace corvane::decode
