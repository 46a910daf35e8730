// Files the engine reads itself before ONNX Runtime is involved: the
// package tokenizer with its end-of-sequence ids, and ONNX model files
// (binary or protobuf text form) read for inspection.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/decode/model_files.h"
#include "corvane/ort/error.h"
#include "corvane/ort/ports.h"
#include "corvane/text/loaded_tokenizer.h"
#include "ostrel/onnx/scan_proto.h"

namespace corvane::engine::load {

// Binary ModelProto bytes of a model file (text form converted).
using decode::read_model_binary;

// Whether the path's extension is "textproto" in any ASCII case.
bool has_textproto_extension(const std::filesystem::path& path);

// A model read for inspection: its scan form, its declared graph inputs and
// outputs, the default-domain operator producing each top-level value, and
// the directory its external weight files resolve against.
struct LoadedOnnxModel {
  ostrel::onnx::ScanModelProto scan;
  std::vector<ort::GraphValueInfo> inputs;
  std::vector<ort::GraphValueInfo> outputs;
  std::map<std::string, std::string> producers;
  std::filesystem::path base_dir;
};

// Reads the model (text form converted) and decodes it; a read failure is
// returned without decoding. External weights resolve against the model's
// parent directory, "." for a bare file name.
ort::Result<LoadedOnnxModel> load_onnx_model_file(const std::filesystem::path& path);

// The tokenizer at `path` with its end-of-sequence ids (from
// generation_config.json and tokenizer_config.json beside it). Read and
// parse failures are Tokenizer errors.
ort::Result<text::LoadedTokenizer> load_tokenizer_with_eos(const std::filesystem::path& path);

// The engine load's tokenizer step: "Failed to load tokenizer: {}" on error.
decode::Boxed<text::LoadedTokenizer> load_engine_tokenizer(const std::filesystem::path& path);

// The invalid-argument error carrying an error's display text.
ort::OrtError load_error_from_display(std::string display);
ort::OrtError multiple_tokenizer_files_error();

// The tokenizer file of a package: with declared artifacts, each is opened
// inside the package (in order, the first failure ends it), then the first
// whose file name is exactly "tokenizer.json" is taken, else the only one;
// several without a "tokenizer.json" are refused. Without artifacts,
// "tokenizer.json" of the package directory when it exists.
ort::Result<std::optional<std::filesystem::path>> select_package_tokenizer(
    const std::filesystem::path& package_dir, const std::vector<std::string>& artifacts);

}  // namespace corvane::engine::load
