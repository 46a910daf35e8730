// The proposers of linear speculative decoding: the MTP head chained from
// the target's last hidden state, the EAGLE-3 head over three fused target
// hidden states, and prompt lookup (the continuation of the latest earlier
// occurrence of the context's last n-gram). The draft model lives in
// draft_model.h. Also the MTP declaration a package's speculative contract
// (or a legacy sidecar) yields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "corvane/decode/draft_heads.h"
#include "corvane/engine/load/setup.h"
#include "corvane/engine/speculative/head_weights.h"
#include "corvane/metadata/document/value.h"

namespace corvane::speculative {

// What the speculative drive hands a proposer.
struct ProposalRequest {
  std::optional<uint32_t> greedy_token;
  std::span<const uint32_t> tokens;  // committed history; its length is the next position
  uint64_t requested = 0;            // proposal size, greedy token included; 0 counts as 1
  uint64_t pending_correction = 0;
  std::optional<std::vector<float>> hidden;  // MTP: target hidden; EAGLE-3: recycled hidden
  std::optional<std::vector<std::vector<float>>> target_hidden_states;  // EAGLE-3: low, middle, high
};
using Proposal = std::vector<uint32_t>;

// A [vocab, hidden] f32 table; row = token.
struct EmbeddingTable {
  std::vector<float> values;
  uint64_t vocab = 0;
  uint64_t hidden = 0;
};
BoxedStatus embed_token_row(const EmbeddingTable& table, uint32_t token, std::span<float> out);

// LM head as a [hidden, vocab] f32 matrix (element j * vocab + i).
struct LmHeadMatrix {
  std::vector<float> values;
  uint64_t hidden = 0;
  uint64_t vocab = 0;
};
struct LmHeadInitializer {
  TargetInitializer view;
  uint64_t hidden = 0;
  uint64_t vocab = 0;
  bool vocab_major = false;
};
using LmHead = std::variant<LmHeadMatrix, LmHeadInitializer>;
using MtpEmbedding = std::variant<EmbeddingTable, TargetInitializer>;

// logits[i] = sum_j h[j] * W(i, j), in order, each product rounded.
BoxedStatus project_lm_head(const LmHead& head, std::span<const float> hidden, std::span<float> logits);

// ---- MTP -------------------------------------------------------------------

struct MtpProposer {
  decode::MtpHead head;
  uint64_t hidden_size = 0;
  uint64_t hc_mult = 1;
  std::shared_ptr<const MtpEmbedding> embedding;
  std::shared_ptr<const LmHead> lm_head;
  bool keep_head_cache = false;
  bool history_free = true;
};
Boxed<Proposal> mtp_proposer_step(MtpProposer& proposer, const ProposalRequest& request);
// After verification: `kept` proposal tokens stayed.
BoxedStatus rewind_mtp_proposal(MtpProposer& proposer, uint64_t kept);

// The legacy sidecar's declaration: file weights, "mtp_hidden", hc_mult 1, BSH.
engine::load::MtpConfig load_mtp_hidden_declaration(engine::load::MtpConfig config);
// The package's canonical MTP declaration (speculative.proposal_execution
// kind mtp); `requested` bounds the draft tokens per round.
Boxed<engine::load::MtpConfig> load_mtp_declaration(const metadata::Value& metadata, const std::filesystem::path& package_dir,
                                            uint64_t vocab_size, uint64_t requested);
BoxedStatus check_mtp_weights_nonempty(const engine::load::MtpConfig& config);

// ---- EAGLE-3 ---------------------------------------------------------------

struct Eagle3Proposer {
  decode::Eagle3Head head;
  uint64_t hidden_size = 0;
  uint64_t fused_hidden_size = 0;
  std::shared_ptr<const EmbeddingTable> embedding;
  std::optional<std::vector<uint32_t>> token_map;  // draft id -> target id
};
Boxed<Proposal> eagle3_proposer_step(Eagle3Proposer& proposer, const ProposalRequest& request);
Boxed<std::vector<uint32_t>> read_proposer_vocabulary_map(const std::filesystem::path& path);
BoxedStatus check_proposer_token_map(Eagle3Proposer& proposer, std::vector<uint32_t> map, uint64_t target_vocab);

// ---- prompt lookup ---------------------------------------------------------

// Looked-up tokens only (no greedy token). `ngram` and `max_tokens` are above
// zero: the engine's load and its request validation refuse zeros.
Proposal propose_prompt_lookup(uint64_t ngram, uint64_t max_tokens, const ProposalRequest& request);

// First maximum in index order; a NaN on either side replaces the best.
uint64_t first_argmax(std::span<const float> row);

}  // namespace corvane::speculative
