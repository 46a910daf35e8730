// Candidate-tree speculative generation under the authored workflow: one
// request is one atomic workflow turn whose proposer→target seam the
// `CandidateTreeHost` takes over. The host runs the proposer with the
// committed context, reads its tree, runs the target on the whole tree in
// one pass, verifies the tree (greedily, or by distribution-preserving
// sampling), recomputes the state of the accepted path, and publishes the
// accepted tokens into the accepted-path binding that the authored emit
// publishes. `run_candidate_tree` is the driver the workflow road calls for
// a package whose admission proved a candidate-tree plan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/speculative/candidate_tree_admission.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/engine/speculative/candidate_tree.h"

namespace corvane::engine::pipeline {

// What the proposer proposed, as the target needs it.
struct TreeProposal {
  speculative::CandidateTree tree;
  OrtTensor ancestor_mask;  // Bool [1, n, n]
  OrtTensor position_ids;   // Int64 [1, n], each node's depth
};

struct AcceptanceRecord {
  std::vector<uint32_t> candidates;
  std::vector<std::optional<size_t>> parents;
  std::vector<size_t> accepted_path;
  std::vector<uint32_t> committed;
};

using RollbackSnapshot = std::map<std::string, OrtTensor>;

// The rollback-relevant state ports of the workflow's state service groups.
// `spec` is a read `WorkflowSpecWire`; aliases come back as their records.
const metadata::Value* find_admitted_binding(const metadata::Value& spec, const std::string& component,
                                             const std::string& state);
std::optional<std::string> find_binding_port(const metadata::Value& spec, const std::string& component,
                                             const std::string& port);
Boxed<RollbackSnapshot> snapshot_candidate_tree_rollback(const CandidateTreeAdmission& plan, const metadata::Value& spec,
                                                         const Values& values);

// Reads `[1, rows, V]` verifier rows of Float32, Float16 or BFloat16.
Boxed<std::vector<std::vector<float>>> read_probability_rows(const OrtTensor& tensor, size_t expected,
                                                            const std::string& label, bool probabilities);

// The proposal rows `q` may put mass only on the children of each row's
// parent, and must give each of them some.
BoxedStatus check_proposal_frontier(const speculative::CandidateTree& tree, const std::vector<std::vector<float>>& q,
                                    size_t rows);
// The first index whose running sum exceeds `u`; the last positive one when
// rounding leaves the total at or below it.
Boxed<size_t> draw_from_row(const std::vector<float>& row, float u);

// The committed token ids of one output stream.
Boxed<std::vector<uint32_t>> read_canonical_tokens(const std::vector<JournalRecord>& records, const std::string& output);

class CandidateTreeHost final : public WorkflowHost {
 public:
  CandidateTreeHost(PipelineRuntime& runtime, const CandidateTreeAdmission& plan,
                    const sampling::GenerateOptions& options, const text::LoadedTokenizer* tokenizer,
                    GenerationControl& control, StagedToolDecoder* tools, uint64_t seed);

  bool intercepts(const std::string& component, const Bindings& inputs, const Bindings& outputs) const override;
  BoxedStatus take_snapshot(const TurnTransaction& transaction) override;
  BoxedStatus checkpoint(CancellationPoint point) override;
  BoxedStatus semantic_commit(const TurnTransaction& transaction) override;
  bool supports_provisional_revisions() const override { return false; }
  void commit_snapshot(std::vector<JournalRecord> entries) override;
  void restore_snapshot(std::vector<JournalRecord> entries) override;
  std::optional<ToolCalls> pending_tool_calls() const override { return tool_outcome_; }
  BoxedStatus observe_tokens(const std::vector<uint32_t>& ids) override;
  Boxed<HostedResult> invoke_hosted(HostedInvocation& invocation) override;

  const std::vector<uint32_t>& generated() const { return generated_; }
  const std::vector<uint32_t>& observed() const { return observed_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& pieces() const { return pieces_; }
  const sampling::FinishReason& finish() const { return finish_; }
  uint64_t speculation_steps() const { return speculation_steps_; }
  const std::vector<AcceptanceRecord>& acceptance_history() const { return history_; }

 private:
  struct Pending {
    std::vector<int64_t> context;
    TreeProposal proposal;
  };
  enum class Terminal : uint8_t { MaxTokens, Eos, Length, ToolCalls };

  BoxedStatus enter_proposer(std::vector<int64_t> context, Values& values);
  Boxed<std::vector<int64_t>> complete_target(Values& values);
  BoxedStatus observe_terminal_tool_calls(std::string_view label);
  BoxedStatus invoke_tree_component(const std::string& component, const OrtTensor& context,
                                    const TreeProposal* proposal, const OrtTensor& accepted,
                                    const RollbackSnapshot& snapshot, Values& values);
  struct StateBinding {
    std::string state;
    std::string binding;
    OrtTensor tensor;
  };
  Boxed<std::vector<StateBinding>> collect_state_bindings(const std::string& component, const Values& values) const;
  BoxedStatus recompute_accepted_path(const std::vector<int64_t>& context, const std::vector<uint32_t>& committed,
                                      const TreeProposal& proposal, Values& values);
  Boxed<TreeProposal> read_candidate_tree_proposal(const Values& values) const;
  // The target's vocabulary as its ports declare it, known before it runs:
  // the last extent of its verifier output, and the rows of the table its
  // candidate input embeds; the smaller when both are known.
  std::optional<uint64_t> declared_target_vocabulary() const;
  Boxed<std::vector<std::vector<float>>> read_target_logits_rows(size_t nodes, const Values& values) const;
  Boxed<speculative::TreeVerification> verify_candidate_tree_greedy(const TreeProposal& proposal, const Values& values) const;
  Boxed<speculative::TreeVerification> sample_candidate_tree_acceptance(const TreeProposal& proposal, const Values& values);
  BoxedError cancelled(CancellationPoint point) const;

  PipelineRuntime& runtime_;
  const CandidateTreeAdmission& plan_;
  const sampling::GenerateOptions& options_;
  const text::LoadedTokenizer* tokenizer_;
  GenerationControl& control_;
  StagedToolDecoder* tools_;
  sampling::SamplerRng rng_;
  bool admitted_ = false;
  uint64_t turn_id_ = 0;
  sampling::FinishReason finish_{};
  std::vector<uint32_t> generated_;
  std::vector<uint32_t> observed_;
  std::vector<AcceptanceRecord> history_;
  std::string text_;
  std::vector<std::string> pieces_;
  std::optional<Pending> pending_;
  std::optional<Terminal> terminal_;
  std::optional<ToolCalls> tool_outcome_;
  std::optional<RollbackSnapshot> snapshot_;
  uint64_t speculation_steps_ = 0;
  bool commit_began_ = false;
  bool tool_observation_done_ = false;
};

// What the admitted candidate-tree plan of a package selects; nothing when
// the package has none. The workflow road routes a request to
// `run_candidate_tree` exactly when there is a selection.
struct CandidateTreeSelection {
  std::string version;
  std::string proposer;
  std::string target;
  std::vector<std::string> rollback_participants;
  std::string topology;  // "parent_indices" or "ancestor_mask"
  uint64_t max_proposal_width = 0;
  bool distribution_preserving = false;
  bool declares_probabilities = false;
};
std::optional<CandidateTreeSelection> candidate_tree_selection(const PipelineRuntime& runtime);

// A generation that ends at a boundary before any token: the tool-call
// decoder's protocol is finished there (a required call that never came is
// its error).
Boxed<WorkflowGeneration> finish_without_tokens(StagedToolDecoder* tools, std::string_view label,
                                                sampling::FinishReason finish);

// One request of a candidate-tree package: admitted, run as one turn under a
// `CandidateTreeHost`, checked against its committed canonical output and
// delivered to `sink` after the commit.
Boxed<WorkflowGeneration> run_candidate_tree(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                             WorkflowExecution request, const text::LoadedTokenizer* tokenizer,
                                             StagedToolDecoder* tools, const TokenSink* sink);

}  // namespace corvane::engine::pipeline
