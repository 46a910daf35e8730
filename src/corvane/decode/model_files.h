// The files of a model read without a session: graph files in binary or
// text form, their declared inputs and outputs (optionally only the KV
// ports), the weight bytes a model brings into memory, and model-relative
// paths resolved inside the model directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/genai_config/genai_import.h"

namespace corvane::decode {

inline constexpr std::string_view kTargetLoader = "corvane_ort::loader";

// Binary ModelProto bytes of a model file; files whose last extension is
// "textproto" (any ASCII case) are parsed from the ONNX text format.
Result<std::string> read_model_binary(const std::filesystem::path& path);

struct KvSelection {
  std::set<std::string> inputs;
  std::set<std::string> outputs;
  // KV output name -> its KV input name.
  std::map<std::string, std::string> pairs;
};

Result<GraphIo> read_graph_io(const std::filesystem::path& path, const std::optional<KvSelection>& selection);
inline Result<GraphIo> read_graph_io_all(const std::filesystem::path& path) { return read_graph_io(path, std::nullopt); }
// The declared ports of a decoder graph as the genai_config import checks
// its KV name patterns against them (element types by their lower-case
// names, negative extents as dynamic), read from the file without a session.
Result<genai_config::DecoderGraphPorts> read_decoder_graph_ports(const std::filesystem::path& path);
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
