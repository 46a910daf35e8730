// Loading a pipeline package before any ONNX Runtime session exists: the
// metadata document (read, validated, its execution mode admitted), the
// files its workflow names, the tokenizer, and the component ports checked
// against the component models. Also the admission of a package's
// speculative execution mode, kept with the package and asked by every
// entry that would execute it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "corvane/engine/load/backend.h"
#include "corvane/metadata/document/value.h"
#include "corvane/ort/error.h"

namespace corvane::engine::pipeline {

// Why a workflow cannot execute, raised before any component, session, state
// or output changes: the package's execution mode cannot run on this engine,
// a session cannot continue, or a raw entry would bypass a speculative
// driver.
struct NoSessionState {};
struct ConversationOverBound {
  std::string cell;
  uint64_t requested = 0;
  uint64_t bound = 0;
};
struct ExclusiveLeaseConflict {
  std::string session;
};
struct CandidateTreeExecutionUnavailable {
  std::string version;
  std::string reason;
};
struct CandidateTreeRawWorkflowApi {
  std::string operation;
};
struct DFlashExecutionUnavailable {
  std::string version;
};
struct DFlashRawWorkflowApi {
  std::string operation;
};
using ExecutionRefusal =
    std::variant<NoSessionState, ConversationOverBound, ExclusiveLeaseConflict, CandidateTreeExecutionUnavailable,
                 CandidateTreeRawWorkflowApi, DFlashExecutionUnavailable, DFlashRawWorkflowApi>;
std::string refusal_message(const ExecutionRefusal& refusal);

struct CandidateTreeAdmission;

// The admission of the package's speculative mode.
struct ExecutionAdmission {
  std::optional<ExecutionRefusal> refused;  // nothing: admitted or not required
  // The proved plan of an admitted candidate-tree contract.
  std::shared_ptr<const CandidateTreeAdmission> candidate_tree;
  std::optional<ExecutionRefusal> refusal() const { return refused; }
};

// `speculative` is the document's section and `workflow` its
// `pipeline.workflow`, or nullptr.
ExecutionAdmission admit_candidate_tree_execution(const metadata::Value* speculative, const metadata::Value* workflow,
                                                  load::EngineDecodeBackend backend);

struct LoadedPipelinePackage {
  metadata::Value metadata;
  std::filesystem::path metadata_path;
  metadata::Value workflow;
  std::optional<metadata::Value> adapters;
  std::optional<metadata::Value> preprocessing;
  std::map<std::string, std::filesystem::path> component_artifacts;
  std::optional<std::filesystem::path> tokenizer_path;
  std::filesystem::path package_dir;
};

// The engine-load form: a refusal of the execution admission is also left
// in `refusal_slot`.
ort::Result<LoadedPipelinePackage> load_pipeline_package_metadata(const std::filesystem::path& package_dir,
                                                                  load::EngineDecodeBackend backend,
                                                                  std::optional<ExecutionRefusal>& refusal_slot);

}  // namespace corvane::engine::pipeline
