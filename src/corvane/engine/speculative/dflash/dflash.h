// DFlash flat-block speculation: a proposer conditioned on the target's
// hidden states fills a block of masked positions behind the anchor token;
// the target verifies the block in one pass, keeps the longest acceptable
// prefix plus one token of its own, and is run again over exactly the kept
// tokens. The whole generation is one turn; every block is a nested
// transaction over the rollback participants (the contract's
// `rollback_state`), so a failure or a cancellation restores the baseline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/decode/host_ops.h"
#include "corvane/decode/turns.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/sampling/sampler_rng.h"

namespace corvane::engine::dflash {

using decode::AbortReason;
using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;
using decode::TurnOutcome;
using decode::TurnTransaction;
using metadata::Value;
using ort::OrtTensor;
using pipeline::CancellationPoint;
using pipeline::ComponentInvocation;
using pipeline::GenerationControl;
using pipeline::PipelineRuntime;
using pipeline::Values;

// ---- plan ----

// The contract joined with the workflow's invocations of proposer and target.
// The record pointers point into the package, which outlives every call.
struct DFlashPlan {
  std::string prompt_port;
  const Value* contract = nullptr;
  std::string version;
  const Value* conditioning = nullptr;
  const Value* block = nullptr;
  const Value* outputs = nullptr;
  const Value* shared_weights = nullptr;
  const Value* accepted_prefix_state = nullptr;
  const Value* structure = nullptr;
  std::string proposer_name;
  std::string target_name;
  ComponentInvocation proposer;
  ComponentInvocation target;
};

// `contract` is a read `SpeculativeContract`, `workflow` the `WorkflowSpecWire`.
Boxed<DFlashPlan> resolve_dflash_plan(const Value& contract, const Value& workflow);

struct DFlashPlanSummary {
  std::string version;
  std::string proposer;
  std::string target;
  std::vector<std::string> conditioning_sources;  // "component::output"
  std::vector<std::string> rollback_state;
  std::vector<std::string> draft_private_state;
  std::string structure;  // "base" or "selector_convolution_v1"
  uint64_t max_proposal_width = 0;
  bool sampling_possible = false;
};
// Present exactly when the package's contract declares `dflash_flat_block`.
std::optional<DFlashPlanSummary> dflash_plan_summary(const PipelineRuntime& runtime);

// The plan of an admitted package with a contract (the checks every block
// operation starts with).
Boxed<DFlashPlan> admitted_dflash_plan(const PipelineRuntime& runtime);

// ---- shared output projection ----

// `projection` is a read `DFlashOutputProjection`; read once per runtime.
Boxed<OrtTensor> materialize_dflash_output_projection(PipelineRuntime& runtime, const Value& projection);

// ---- proposal ----

struct DFlashProposalRequest {
  std::optional<uint64_t> seed;  // sampling mode only
  std::vector<int64_t> eos_ids;
  int64_t anchor = 0;
  uint64_t width = 0;
  int64_t position = 0;
};

struct DFlashProbabilities {
  uint64_t rows = 0;
  uint64_t vocabulary = 0;
  std::vector<float> values;  // rows x vocabulary, row-major
};

struct ConditioningShape {
  std::string label;  // "component::output"
  std::vector<int64_t> dims;
};

struct DFlashProposal {
  std::vector<int64_t> candidates;
  std::vector<ConditioningShape> conditioning_shapes;
  std::optional<DFlashProbabilities> probabilities;
  std::map<std::string, OrtTensor> proposer_outputs;
  uint64_t acceptance_seed = 0;
};

// The conditioning sources are brought to the host, joined by scatters into
// one zeroed tensor, and the noise embeddings gathered, all through `ops`.
Boxed<DFlashProposal> propose_dflash_block(PipelineRuntime& runtime, const Values& values,
                                           const DFlashProposalRequest& request, const decode::DeviceTensorOps& ops);
// `outputs` is the read `DFlashOutputs`.
Boxed<std::optional<DFlashProbabilities>> read_dflash_proposal_probabilities(
    const Value& outputs, const std::map<std::string, OrtTensor>& proposer_outputs, uint64_t vocabulary);
BoxedStatus check_dflash_probability_rows(const std::vector<float>& values, uint64_t count, uint64_t rows,
                                          uint64_t vocabulary, const std::string& output);
Boxed<std::vector<float>> dflash_probability_row(const DFlashProbabilities& probabilities, uint64_t position);

// ---- verification ----

using Participants = std::map<std::string, OrtTensor>;

// Runs the target over `tokens` (the verifier or reconditioning pass), or
// over the bound prompt when there are none (prefill); its outputs replace
// their bound values.
BoxedStatus invoke_dflash_target(PipelineRuntime& runtime, const DFlashPlan& plan, Values& values,
                                 const Participants& participants, const std::vector<int64_t>* tokens);
// The tensor operations of a block: those of the place the target's logits
// live.
Boxed<const decode::DeviceTensorOps*> dflash_tensor_ops(const DFlashPlan& plan, const Values& values);
// A greedy anchor is the argmax of the logits' last position, taken through
// `ops`.
Boxed<int64_t> sample_dflash_anchor(const DFlashPlan& plan, const Values& values, bool greedy,
                                    sampling::SamplerRng& rng, float temperature, const decode::DeviceTensorOps& ops);

struct DFlashAcceptance {
  bool rejected = false;
  uint64_t accepted = 0;
  std::vector<int64_t> emitted;  // accepted candidates, then the target's own token
  uint64_t kept = 0;
};
// Greedy verification scores each verifier row through `ops`.
Boxed<DFlashAcceptance> verify_dflash_block(const PipelineRuntime& runtime, const Values& values,
                                            const DFlashProposal& proposal, bool sampling, float temperature,
                                            const decode::DeviceTensorOps& ops);

std::vector<float> dflash_temperature_softmax(const std::vector<float>& row, float temperature);
Boxed<uint64_t> sample_dflash_row(const std::vector<float>& row, float u);
uint64_t next_u64(sampling::SamplerRng& rng);

// ---- rollback participants ----

struct DFlashBlockTransaction {
  TurnTransaction transaction;
  Participants snapshot;
};

std::optional<std::string> find_rollback_state_port(const Value& workflow, const std::string& component,
                                                    const std::string& port);
std::optional<std::string> resolve_dflash_value_ref(const DFlashPlan& plan, const Value& ref);
Boxed<Participants> collect_dflash_rollback_participants(const DFlashPlan& plan, const Value& workflow,
                                                         const Values& values);
BoxedStatus bind_dflash_rollback_inputs(const DFlashPlan& plan, const Value& workflow, const Participants& participants,
                                        Values& values);
Boxed<DFlashBlockTransaction> admit_dflash_block(PipelineRuntime& runtime, const Participants& participants);
// Consults the control; a callback failure or a cancellation aborts the
// block (restoring the participants) and the turn.
BoxedStatus checkpoint_dflash_block(PipelineRuntime& runtime, GenerationControl& control, TurnTransaction& turn,
                                    CancellationPoint point, DFlashBlockTransaction& block, Participants& participants);
Boxed<TurnOutcome> abort_dflash_block(const PipelineRuntime& runtime, DFlashBlockTransaction& block,
                                      Participants& participants, AbortReason reason);
Boxed<TurnOutcome> commit_dflash_accepted_prefix(PipelineRuntime& runtime, DFlashBlockTransaction& block,
                                                 Participants& participants, const DFlashProposal& proposal,
                                                 const Values& values, const DFlashAcceptance& acceptance,
                                                 uint64_t committed);
// The prompt's prefill as a block of `committed` target-processed tokens:
// target-sourced states take the prefill pass's values, so the first
// verifier pass reads the prompt's state.
BoxedStatus commit_dflash_prefill(PipelineRuntime& runtime, Participants& participants, const Values& values,
                                  uint64_t committed);
BoxedStatus commit_dflash_session_states(PipelineRuntime& runtime, const std::optional<std::string>& session,
                                         const Participants& participants);

// "DFlash generation cancelled {}; the admitted turn aborted to its explicit
// committed baseline"
BoxedError dflash_generation_cancelled(const TurnOutcome& outcome, CancellationPoint point);

// ---- driver ----

// One request as one DFlash turn. `tools` is the request's tool-call
// decoder, `sink` receives the tokens after the semantic commit.
Boxed<pipeline::WorkflowGeneration> run_dflash(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                               pipeline::WorkflowExecution request,
                                               const text::LoadedTokenizer* tokenizer,
                                               pipeline::StagedToolDecoder* tools, const pipeline::TokenSink* sink);

}  // namespace corvane::engine::dflash
