// The caller of a workflow turn as the interpreter sees it: a decode core
// that executes the generation loop's runtime contracts itself, an observer
// of staged tool-call output, or nothing. The interpreter asks the host
// whether it takes over an invocation, calls its checkpoints, and hands it
// the turn's snapshot, its semantic commit and its outcome. Every operation
// defaults to "not mine" / nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/pipeline/publication.h"
#include "corvane/engine/pipeline/values.h"
#include "corvane/engine/sampling/generate_options.h"
#include "corvane/metadata/tool_calls/tool_protocol.h"

namespace corvane::engine::pipeline {

using Bindings = std::map<std::string, std::string>;  // port -> value name

// Where a host may cancel a turn.
enum class CancellationPoint : uint8_t {
  AfterLoopSetup,
  BeforeProposer,
  AfterProposer,
  AfterVerifier,
  AfterBranch,
  BeforeAcceptedPathCommit,
  BeforeAcceptedPrefixCommit,
  BeforeSemanticCommit,
  BeforeOutputPublication,
};
std::string_view display_text(CancellationPoint point);

// The frame a host executes a hosted invocation in.
struct HostedInvocation {
  std::string contract;  // empty when the component declares none
  std::string component;
  const Bindings& inputs;
  const Bindings& outputs;
  Values& values;
};
struct HostedResult {
  bool handled = false;
};

using ToolCalls = std::vector<metadata::ToolCall>;

class WorkflowHost {
 public:
  virtual ~WorkflowHost() = default;
  virtual std::vector<std::string> implemented_contracts() const { return {}; }
  virtual bool intercepts(const std::string& /*component*/, const Bindings& /*inputs*/,
                          const Bindings& /*outputs*/) const {
    return false;
  }
  // Right after the turn's journal is admitted.
  virtual BoxedStatus take_snapshot(const TurnTransaction& /*transaction*/) { return {}; }
  virtual BoxedStatus checkpoint(CancellationPoint /*point*/) { return {}; }
  // Before the turn's semantic state is staged.
  virtual BoxedStatus semantic_commit(const TurnTransaction& /*transaction*/) { return {}; }
  virtual bool supports_provisional_revisions() const { return false; }
  virtual BoxedStatus publish_provisional_revision(std::vector<JournalRecord> records);
  // The record of the turn's outcome; an error here never changes the outcome.
  virtual BoxedStatus accept_outcome(const JournalRecord& /*outcome*/) { return {}; }
  virtual void commit_snapshot(std::vector<JournalRecord> /*entries*/) {}
  virtual void restore_snapshot(std::vector<JournalRecord> /*entries*/) {}
  // Tool calls the staged output has completed; they end the generation loop.
  virtual std::optional<ToolCalls> pending_tool_calls() const { return std::nullopt; }
  virtual BoxedStatus observe_tokens(const std::vector<uint32_t>& /*ids*/) { return {}; }
  virtual Boxed<HostedResult> invoke_hosted(HostedInvocation& /*invocation*/) { return HostedResult{}; }
};

// What a generation turn reads of its decode core after the turn.
class GenerationHost : public WorkflowHost {
 public:
  virtual std::optional<sampling::FinishReason> finish_state() const = 0;
  virtual uint64_t prefix_cache_hit_len() const = 0;
  virtual std::vector<uint32_t> committed_tokens() const = 0;
  virtual bool has_live_sink() const = 0;
  virtual std::optional<ToolCalls> tool_call_outcome() const = 0;
};

// Hands the outcome's record to the host; a refusal is only reported as a
// warning, since the turn's semantic decision stands.
void deliver_turn_outcome(WorkflowHost* host, const TurnOutcome& outcome);

}  // namespace corvane::engine::pipeline
