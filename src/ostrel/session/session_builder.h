// The front door of the runtime session: SessionBuilder collects the model
// source and the settings, load_session turns them into a built RtSession
// (options, provider choice, model read and load, optional graph passes,
// normalisation, validation, EP-context restore, executor build, warm-up).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/executor/executor.h"
#include "ostrel/session/session_error.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

struct CudaRequest {
  std::optional<uint32_t> ordinal;
};

// No device, a device id, or a CUDA request.
using DeviceRequest = std::variant<std::monostate, ir::DeviceId, CudaRequest>;

struct EpContextSettings {
  bool enable = false;
  std::optional<std::string> file_path;
  uint8_t embed_mode = 1;
  bool operator==(const EpContextSettings&) const = default;
};

enum class OptimizationLevel : uint8_t { None, Basic, All };

// The model header the Python ModelMetadata shows, plus the producer version
// and the IR version.
struct ModelMetadata {
  std::string producer_name;
  std::string producer_version;
  std::string domain;
  std::string graph_name;
  std::optional<std::string> description;
  int64_t model_version = 0;
  int64_t ir_version = 0;
  std::vector<std::pair<std::string, std::string>> metadata_props;
};

// Name, element type and declared dimensions of a graph input or output.
struct ValueIoMeta {
  std::string name;
  ir::DataType dtype = ir::DataType::Undefined;
  ir::Shape dims;
  // A sequence of tensors of `dtype`.
  bool sequence = false;
};

struct RtSession {
  std::unique_ptr<SessionExecutor> executor;
  // Further executors; empty after load.
  std::unique_ptr<SessionExecutor> secondary;
  std::unique_ptr<SessionExecutor> tertiary;
  // The inputs a caller must feed, in graph order.
  std::vector<ValueIoMeta> inputs;
  // The inputs a caller may feed or leave to their default (initializers
  // the model lets callers override), in graph order.
  std::vector<ValueIoMeta> overridable_inputs;
  std::vector<ValueIoMeta> outputs;
  ModelMetadata metadata;
  EpContextSettings ep_context;

  RtSession() = default;
  RtSession(RtSession&&) = default;
  RtSession& operator=(RtSession&&) = default;
  ~RtSession();
};

class SessionBuilder {
 public:
  SessionBuilder() = default;

  // Each setter replaces what was set before. A path wins over bytes.
  SessionBuilder&& model_path(std::string path) &&;
  SessionBuilder&& model_bytes(std::vector<uint8_t> bytes) &&;
  SessionBuilder&& attach_shared_handle(std::shared_ptr<ep::ExecutionProvider> provider) &&;
  SessionBuilder&& option(std::string key, std::string value) &&;
  SessionBuilder&& device(DeviceRequest request) &&;
  SessionBuilder&& fp16_decode(bool on) &&;
  SessionBuilder&& warmup_shapes(std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes) &&;

 private:
  friend SessionResult<RtSession> load_session(SessionBuilder builder);

  std::optional<std::string> model_path_;
  std::optional<std::vector<uint8_t>> model_bytes_;
  // Ordered by key, so that the first bad option reported is always the same.
  std::map<std::string, std::string> options_;
  std::shared_ptr<ep::ExecutionProvider> shared_provider_;
  DeviceRequest device_;
  bool fp16_decode_ = false;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> warmup_shapes_;
};

struct ParsedOptions {
  OptimizationLevel optimization = OptimizationLevel::None;
  EpContextSettings ep_context;
};

// The session options: "optimization", "ep.context_enable",
// "ep.context_file_path", "ep.context_embed_mode".
SessionResult<ParsedOptions> parse_session_options(const std::map<std::string, std::string>& options);

SessionResult<RtSession> load_session(SessionBuilder builder);

SessionResult<ModelMetadata> read_model_metadata(std::span<const uint8_t> bytes);

// The directory a model path's external files resolve against.
std::string model_dir_of(const std::string& path);

// Normalises and checks the loaded graph, restores its EP-context nodes and
// builds the executor.
SessionResult<RtSession> normalize_validate(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                            const std::string& model_dir, EpContextSettings ep_context,
                                            ModelMetadata metadata, std::shared_ptr<ep::ExecutionProvider> provider);

// The accepted EPContext node ids (primaries, then references).
SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    const ir::Graph& graph, const std::string& model_dir,
    std::span<const std::pair<ep::EpId, std::shared_ptr<ep::ExecutionProvider>>> providers);

std::vector<ValueIoMeta> describe_value_io(const ir::Graph& graph, std::span<const ir::ValueId> ids);

}  // namespace ostrel::session
