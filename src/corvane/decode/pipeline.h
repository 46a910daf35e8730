// The ONNX Runtime side of a workflow package: one session per model
// component on one shared environment, the package's tokenizers, and the
// session configuration kept for sessions made later.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/ort/env.h"
#include "corvane/ort/session.h"
#include "corvane/ort/session_config.h"
#include "corvane/text/loaded_tokenizer.h"

namespace corvane::decode {

using text::LoadedTokenizer;

struct PipelinePackage {
  std::map<std::string, std::filesystem::path> component_model_files;
  std::optional<std::filesystem::path> tokenizer_file;
  std::map<std::string, std::filesystem::path> named_tokenizer_files;
};

// A tokenizer file, with tokenizer failures as the backend's Tokenizer error.
Result<LoadedTokenizer> load_tokenizer_file(const std::filesystem::path& path);

class OrtPipeline {
 public:
  static Result<std::unique_ptr<OrtPipeline>> build(PipelinePackage package, ort::SessionConfig component_session_config,
                                                    ort::SessionConfig island_session_config);
  // The pipeline without sessions: tokenizers, and the graph ports of every
  // component read from its file.
  static Result<std::unique_ptr<OrtPipeline>> assemble_without_sessions(PipelinePackage package,
                                                                        ort::SessionConfig island_session_config);

  const LoadedTokenizer* tokenizer(const std::string& name) const;
  const ort::OrtSession* session(const std::string& component) const;
  std::shared_ptr<const ort::OrtSession> shared_session(const std::string& component) const;
  Result<std::shared_ptr<ort::OrtEnv>> environment();
  std::shared_ptr<ort::OrtEnv> environment_if_created() const;
  ort::SessionConfig session_config() const { return island_session_config_; }
  const std::map<std::string, GraphIo>& component_ports() const { return component_ports_; }
  const PipelinePackage& package() const { return package_; }

 private:
  OrtPipeline() = default;
  // Declared first so that it is released after every session made on it.
  mutable std::mutex env_mu_;
  std::shared_ptr<ort::OrtEnv> environment_;
  std::optional<LoadedTokenizer> tokenizer_;
  PipelinePackage package_;
  ort::SessionConfig island_session_config_;
  std::map<std::string, std::shared_ptr<const ort::OrtSession>> sessions_;
  std::map<std::string, GraphIo> component_ports_;
  std::map<std::string, LoadedTokenizer> named_tokenizers_;
};

}  // namespace corvane::decode
