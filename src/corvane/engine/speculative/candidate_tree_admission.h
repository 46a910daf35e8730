// Admission of candidate-tree speculation against the authored workflow,
// once per package load: the two components, their protocol ports and the
// single invocations that bind them, the values the driver supplies, the
// accepted-path binding, the control-flow proofs (proposer immediately
// followed by target on one control path; exactly one canonical emit of the
// accepted path after the target) and the rollback participants. The
// proved record is everything the candidate-tree driver needs; it never
// reads the contract again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/metadata/document/value.h"

namespace corvane::engine::pipeline {

// ---- control-flow proofs ----

struct ControlEdge {
  enum class Kind : uint8_t { LoopSetup, LoopBody, BranchCase, BranchDefault };
  Kind kind = Kind::LoopSetup;
  std::string path;
  std::string key;  // BranchCase only
  bool operator==(const ControlEdge&) const = default;
  auto operator<=>(const ControlEdge&) const = default;
};
using ControlProvenance = std::vector<ControlEdge>;
// `[LoopBody { path: "pipeline.workflow.steps[0]" }]`
std::string provenance_debug(const ControlProvenance& provenance);

struct CandidateTreeSeam {
  std::string proposer_location;
  std::string target_location;
  ControlProvenance provenance;
  size_t proposer_position = 0;
  size_t target_position = 0;
  bool in_loop_body = false;
};

struct CanonicalTokenOutput {
  std::string output;
  std::string emit_location;
  size_t emit_position = 0;
  std::string value;
};

// Each proof returns its record or the refusal text. `workflow` is a read
// `WorkflowSpecWire`.
std::variant<CandidateTreeSeam, std::string> prove_proposer_target_seam(const metadata::Value& workflow,
                                                                       const std::string& proposer,
                                                                       const std::string& target);
std::variant<CanonicalTokenOutput, std::string> prove_canonical_token_output(const metadata::Value& workflow,
                                                                            const std::string& output,
                                                                            const std::string& binding,
                                                                            const CandidateTreeSeam& seam);

// ---- the admitted plan ----

struct RollbackParticipant {
  std::string state;
  std::string final_writer;  // the writing binding as the invocation index records it
};

struct CandidateTreeAdmission {
  enum class Topology : uint8_t { ParentIndices, AncestorMask };
  Topology topology = Topology::ParentIndices;
  std::string topology_output;  // the proposer's output port
  std::string version;
  std::string proposer;
  std::string target;
  std::string proposer_location;
  std::string target_location;
  std::string accepted_path_binding;
  // Role ports.
  std::string proposer_context_port;
  std::string target_context_port;
  std::string target_candidate_port;
  std::string target_mask_port;
  std::string target_positions_port;
  std::string target_accepted_port;
  // Values of the invocations.
  std::string candidate_tokens_value;
  std::string topology_value;
  std::string verifier_value;
  std::optional<std::string> proposal_probabilities_value;
  std::optional<std::string> target_probabilities_value;
  CanonicalTokenOutput canonical;
  std::map<std::string, std::string> proposer_inputs;
  std::map<std::string, std::string> proposer_outputs;
  std::map<std::string, std::string> target_inputs;
  std::map<std::string, std::string> target_outputs;
  std::vector<std::string> rollback_state;
  std::vector<RollbackParticipant> rollback_participants;
  uint64_t max_proposal_width = 0;
  bool in_loop_body = false;
  bool distribution_preserving = false;
};

// Admits a read `SpeculativeContract` whose proposal execution is a
// candidate tree against `workflow` (nullptr: none); the refusal reason
// otherwise. The backend and version checks come before this.
std::variant<CandidateTreeAdmission, std::string> admit_candidate_tree(const metadata::Value& contract,
                                                                       const metadata::Value* workflow);

}  // namespace corvane::engine::pipeline
