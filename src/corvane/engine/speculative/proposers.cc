/*
 * Drafts tokens for speculative decoding in three ways: an MTP head, an EAGLE-3 head, and a search
 * of the tokens so far for a repeat of their ending. The two head proposers share a loop: the
 * proposal opens with the target's greedy token, then each pass embeds the latest token, runs the
 * head, takes the first highest logit and feeds the head's result to the next pass. MTP gets its
 * logits through project_lm_head, EAGLE-3 from the head itself. The rest builds and checks MTP
 * configurations and vocabulary maps.
 */
#include "corvane/engine/speculative/proposers.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::speculative {

using decode::boxed;
namespace sc = metadata::schema;
using metadata::Value;

// Ties keep the lowest index, so {2, 5, 5} gives 1. The negated test differs from a greater-than
// only for NaN, where it moves best to i. An empty row also gives 0, so the proposers rule that
// out first.
uint64_t first_argmax(std::span<const float> row) {
  uint64_t best = 0;
  for (uint64_t i = 1; i < row.size(); ++i)
    if (!(row[i] <= row[best])) best = i;
  return best;
}

BoxedStatus embed_token_row(const EmbeddingTable& table, uint32_t token, std::span<float> out) {
  if (token >= table.vocab) return boxed(fmt::format("token {} out of range for vocab {}", token, table.vocab));
  if (out.size() != table.hidden) return boxed(fmt::format("embed output length {} != hidden {}", out.size(), table.hidden));
  // Rows lie end to end: token 2 at width 4 starts at value 8. The copy relies on the table
  // holding vocab * hidden values.
  std::memcpy(out.data(), table.values.data() + static_cast<size_t>(token) * table.hidden, table.hidden * sizeof(float));
  return {};
}

namespace {
BoxedStatus embed(const MtpEmbedding& e, uint32_t token, std::span<float> out) {
  if (const auto* t = std::get_if<EmbeddingTable>(&e)) return embed_token_row(*t, token, out);
  return embed_token_from_target(std::get<TargetInitializer>(e), token, out);
}
}  // namespace

BoxedStatus project_lm_head(const LmHead& head, std::span<const float> h, std::span<float> logits) {
  const uint64_t hidden = std::visit([](const auto& x) { return x.hidden; }, head);
  const uint64_t vocab = std::visit([](const auto& x) { return x.vocab; }, head);
  if (h.size() != hidden) return boxed(fmt::format("lm-head input length {} != hidden {}", h.size(), hidden));
  if (logits.size() != vocab) return boxed(fmt::format("lm-head output length {} != vocab {}", logits.size(), vocab));
  if (vocab == 0) return {};
  if (const auto* m = std::get_if<LmHeadMatrix>(&head)) {
    // Row j of the matrix scales every logit by h[j]: one pass per j keeps
    // the per-logit order of accumulation (j = 0 .. H-1) and reads the
    // matrix contiguously.
    for (uint64_t i = 0; i < vocab; ++i) logits[i] = 0.0f;
    for (uint64_t j = 0; j < hidden; ++j) {
      const float hj = h[j];
      // With h = {1, 2} and rows {1, 0, 2} and {3, 1, 0}, the first pass leaves {1, 0, 2} and the
      // second adds {6, 2, 0}, for {7, 2, 2}.
      const float* row = m->values.data() + j * vocab;
      for (uint64_t i = 0; i < vocab; ++i) {
        const float product = hj * row[i];
        logits[i] = logits[i] + product;
      }
    }
    return {};
  }
  const auto& init = std::get<LmHeadInitializer>(head);
  for (uint64_t i = 0; i < vocab; ++i) {
    float acc = 0.0f;
    for (uint64_t j = 0; j < hidden; ++j) {
      // The first index is the stored row: the logit in a vocab-major head, the hidden position
      // otherwise.
      auto w = init.vocab_major ? target_initializer_value(init.view, i, j) : target_initializer_value(init.view, j, i);
      if (!w) return tl::unexpected(w.error());
      const float product = h[j] * *w;
      acc = acc + product;
    }
    logits[i] = acc;
  }
  return {};
}

// ---------------------------------------------------------------------------
// MTP

Boxed<Proposal> mtp_proposer_step(MtpProposer& p, const ProposalRequest& request) {
  if (!request.hidden) return boxed("MTP proposer requires the target model's last hidden state");
  if (!request.greedy_token) return boxed("MTP proposer requires the target model's greedy next token");
  uint64_t width = 0;
  if (__builtin_mul_overflow(p.hidden_size, p.hc_mult, &width)) return boxed("MTP HC state width overflow");
  if (request.hidden->size() != width)
    return boxed(fmt::format("target_hidden length {} != hc_mult {} * hidden {}", request.hidden->size(), p.hc_mult,
                             p.hidden_size));
  // Without a kept cache each proposal starts from a reset head. With one, the head carries on
  // from earlier calls, and a pending correction is refused.
  if (!p.keep_head_cache) {
    p.head.reset();
  } else if (request.pending_correction != 0) {
    return boxed(
        "MTP accepted_prefix KV reuse is not enabled: the frozen Tarsel contract does not define correction-token/cache "
        "alignment");
  }
  // The greedy token counts towards n, so a request for 4 runs the head three times, and 0 or 1
  // returns that token alone without a head step.
  const uint64_t n = std::max<uint64_t>(request.requested, 1);
  Proposal proposal{*request.greedy_token};
  uint32_t current = *request.greedy_token;
  std::vector<float> state = *request.hidden;
  std::vector<float> embedding(p.hidden_size);
  const uint64_t vocab = std::visit([](const auto& x) { return x.vocab; }, *p.lm_head);
  std::vector<float> logits(vocab);
  for (uint64_t i = 0; proposal.size() < n; ++i) {
    if (auto st = embed(*p.embedding, current, embedding); !st) return tl::unexpected(st.error());
    // With 10 tokens in the request the first head step is at position 10, the next at 11.
    const uint64_t position = request.tokens.size() + i;
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed("MTP position exceeds i64");
    auto out = decode::mtp_head_step(p.head, embedding, state, position);
    if (!out) return boxed(fmt::format(fmt::runtime(failure_text::kMTPProposalStepFailed), out.error().message()));
    // Has to come before first_argmax, which would answer 0 for an empty row and so propose token
    // 0.
    if (vocab == 0) return boxed("lm-head produced empty logits");
    if (auto st = project_lm_head(*p.lm_head, out->hidden, logits); !st) return tl::unexpected(st.error());
    current = static_cast<uint32_t>(first_argmax(logits));
    proposal.push_back(current);
    state = std::move(out->state);
  }
  return proposal;
}

// Trims the head's history after a proposal. The count handed on is one less than kept, so 3
// becomes 2, and 0 is held at 0 since the unsigned subtraction would wrap. A head that keeps no
// cache or is history-free is reset whole instead.
BoxedStatus rewind_mtp_proposal(MtpProposer& p, uint64_t kept) {
  if (!p.keep_head_cache || p.history_free) {
    p.head.reset();
    return {};
  }
  if (auto st = p.head.rewind(kept == 0 ? 0 : kept - 1); !st)
    return boxed(fmt::format(fmt::runtime(failure_text::kFailedRewindMTPProposal), st.error().message()));
  return {};
}

// Fills in fixed settings for a head whose weights come from plain files named by the inner
// config. An hc_mult of 1, the Bsh layout and no state output belong together:
// check_mtp_weights_nonempty refuses a larger hc_mult with either of the other two.
engine::load::MtpConfig load_mtp_hidden_declaration(engine::load::MtpConfig config) {
  using Source = engine::load::MtpWeightSource;
  config.embedding = Source{Source::Kind::File, config.config.embedding_weights};
  config.lm_head = Source{Source::Kind::File, config.config.lm_head_weights};
  config.mtp_hidden_output = "mtp_hidden";
  config.mtp_state_output.reset();
  config.hc_mult = 1;
  config.target_hidden_layout = engine::load::HiddenLayout::Bsh;
  config.kv_mode = engine::load::MtpKvMode::ProposalLocal;
  return config;
}

namespace {
// Gives null for a value that is not a record, a slot past its end or an absent field, so callers
// test one pointer for all three.
const Value* present(const Value& record, size_t slot) {
  if (record.kind != metadata::ValueKind::Record || slot >= record.items.size()) return nullptr;
  return record.items[slot].absent() ? nullptr : &record.items[slot];
}
}  // namespace

// Builds the MTP configuration from package metadata, checking the path to the proposer from the
// outside in. Required fields are read by index, so md has to be a complete record.
Boxed<engine::load::MtpConfig> load_mtp_declaration(const Value& md, const std::filesystem::path& package_dir,
                                            uint64_t vocab_size, uint64_t requested) {
  const Value* spec = present(md, sc::kSpeculativeKey);
  if (!spec) return boxed("MTP loading requires a workflow-native speculative declaration");
  const Value* pe = present(*spec, sc::kProposalExecutionKey);
  if (!pe || pe->variant != sc::kMtpKind)
    return boxed(
        "this package's canonical speculative declaration is not an MTP proposer; select its declared proposal executor "
        "rather than supplying a legacy MTP sidecar");
  const Value* pipeline = present(md, sc::kPipelineKey);
  const Value* workflow = pipeline ? present(*pipeline, 0) : nullptr;
  if (!workflow) return boxed("MTP loading requires pipeline.workflow");
  const std::string& proposer = spec->items[sc::kSpecProposer].s;
  const Value* component = metadata::component(*workflow, proposer);
  if (!component) return boxed(fmt::format("canonical MTP proposer '{}' is not a workflow component", proposer));
  const Value& impl = component->items[sc::kComponentImplementation];
  if (impl.variant != sc::kImplOnnx) return boxed(fmt::format("canonical MTP proposer '{}' must name an ONNX artifact", proposer));
  const uint64_t max_width = spec->items[sc::kMaxProposalWidth].u;
  // One position of the width belongs to the target's own token, so 1 would leave no room for a
  // draft; refusing both values also keeps max_width - 1 below from wrapping.
  if (max_width == 0) return boxed("canonical MTP max_proposal_width must reserve one target-guaranteed position");
  if (max_width == 1)
    return boxed("canonical MTP max_proposal_width must be at least 2 (one guaranteed target token plus one draft)");
  const Value& m = pe->items[0];
  const Value& weights = m.items[sc::kMtpWeights];
  const std::string& embedding = weights.items[sc::kMtpEmbedding].items[1].s;
  const std::string& lm_head = weights.items[sc::kMtpLmHead].items[1].s;
  const std::filesystem::path artifact(impl.items[0].items[0].s);
  const bool accepted_prefix = m.items[sc::kMtpStateKey].variant == 1;
  using Source = engine::load::MtpWeightSource;
  engine::load::MtpConfig c;
  c.config.head_model = artifact.is_absolute() ? artifact.string() : (package_dir / artifact).string();
  c.config.target_hidden_output = m.items[sc::kTargetHidden].items[1].s;
  c.config.embedding_weights = embedding;
  c.config.lm_head_weights = lm_head;
  c.config.vocab_size = vocab_size;
  c.config.hidden_size = m.items[sc::kMtpHiddenSize].u;
  // A width of 5 with 8 requested gives min(4, 8) = 4; a request of 0 is raised to 1.
  c.config.num_speculative_tokens = std::max<uint64_t>(1, std::min(max_width - 1, requested));
  c.history_free = !accepted_prefix;
  c.embedding = Source{Source::Kind::TargetInitializer, embedding};
  c.lm_head = Source{Source::Kind::TargetInitializer, lm_head};
  c.mtp_hidden_output = m.items[sc::kMtpHiddenOutput].s;
  if (const Value* s = present(m, sc::kMtpStateOutput)) c.mtp_state_output = s->s;
  c.hc_mult = m.items[sc::kMtpHcMult].u;
  c.target_hidden_layout = m.items[sc::kMtpHiddenLayout].variant == 1 ? engine::load::HiddenLayout::Bshc : engine::load::HiddenLayout::Bsh;
  c.kv_mode = accepted_prefix ? engine::load::MtpKvMode::AcceptedPrefix : engine::load::MtpKvMode::ProposalLocal;
  return c;
}

BoxedStatus check_mtp_weights_nonempty(const engine::load::MtpConfig& c) {
  const auto& k = c.config;
  if (k.head_model.empty()) return boxed("MTP head_model must not be empty");
  if (k.target_hidden_output.empty()) return boxed("MTP target_hidden_output must not be empty");
  if (k.embedding_weights.empty() || k.lm_head_weights.empty())
    return boxed("MTP embedding_weights and lm_head_weights must not be empty");
  if (k.vocab_size == 0 || k.hidden_size == 0) return boxed("MTP vocab_size and hidden_size must be greater than zero");
  if (k.num_speculative_tokens == 0) return boxed("MTP num_speculative_tokens must be greater than zero");
  if (c.mtp_hidden_output.empty()) return boxed("MTP mtp_hidden_output must not be empty");
  if (c.mtp_state_output && c.mtp_state_output->empty()) return boxed("MTP mtp_state_output must not be empty when provided");
  if (c.hc_mult == 0) return boxed("MTP hc_mult must be greater than zero");
  // Together these two rules mean that hc_mult 2 needs both the Bshc layout and a state output,
  // while 1 works with either layout and without a state.
  if (c.hc_mult != 1 && c.target_hidden_layout == engine::load::HiddenLayout::Bsh)
    return boxed("MTP BSH target_hidden_layout requires hc_mult == 1");
  if (!c.mtp_state_output && c.hc_mult != 1) return boxed("MTP hc_mult > 1 requires mtp_state_output");
  if (c.embedding.name.empty()) return boxed("MTP embedding_weights must not be empty");
  if (c.lm_head.name.empty()) return boxed("MTP lm_head_weights must not be empty");
  return {};
}

// ---------------------------------------------------------------------------
// EAGLE-3

Boxed<Proposal> eagle3_proposer_step(Eagle3Proposer& p, const ProposalRequest& request) {
  if (!request.target_hidden_states) return boxed("EAGLE-3 proposer requires low/middle/high target hidden states");
  if (!request.greedy_token) return boxed("EAGLE-3 proposer requires the target model's greedy next token");
  const auto& states = *request.target_hidden_states;
  bool three = states.size() == 3;
  for (const auto& s : states) three = three && s.size() == p.hidden_size;
  if (!three) return boxed(fmt::format("EAGLE-3 requires exactly three target hidden states of width {}", p.hidden_size));
  std::vector<float> fused;
  fused.reserve(3 * p.hidden_size);
  // Joined in the order given, so three states of width 4 make 12 values. The head's fused width
  // is a separate field and can still disagree.
  for (const auto& s : states) fused.insert(fused.end(), s.begin(), s.end());
  if (fused.size() != p.fused_hidden_size)
    return boxed(fmt::format("fused target hidden length {} != EAGLE-3 head fused hidden {}", fused.size(),
                             p.fused_hidden_size));
  // The request's own hidden state wins; without one the last of the three seeds the first step.
  std::vector<float> recycled = request.hidden ? *request.hidden : states[2];
  if (recycled.size() != p.hidden_size)
    return boxed(fmt::format("EAGLE-3 recycled target hidden length {} != hidden {}", recycled.size(), p.hidden_size));
  p.head.reset();
  const uint64_t n = std::max<uint64_t>(request.requested, 1);
  Proposal proposal{*request.greedy_token};
  uint32_t current = *request.greedy_token;
  std::vector<float> embedding(p.hidden_size);
  for (uint64_t j = 0; proposal.size() < n; ++j) {
    if (auto st = embed_token_row(*p.embedding, current, embedding); !st) return tl::unexpected(st.error());
    const uint64_t position = request.tokens.size() + j;
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed("EAGLE-3 position exceeds i64");
    // fused stays the same for the whole proposal; the embedding, the recycled state and the
    // position change with each step.
    auto out = decode::eagle3_head_step(p.head, embedding, fused, recycled, position);
    if (!out) return boxed(fmt::format(fmt::runtime(failure_text::kEAGLE3ProposalStepFailed), out.error().message()));
    if (out->logits.empty()) return boxed("EAGLE-3 head produced empty draft logits");
    const uint64_t draft = first_argmax(out->logits);
    // Draft ids index the map and target ids come out, and the target id is what gets proposed and
    // embedded next. Without a map the draft id is used as it is.
    if (p.token_map) {
      if (draft >= p.token_map->size()) return boxed("proposer token id is absent from the declared vocabulary map");
      current = (*p.token_map)[draft];
    } else {
      if (draft > std::numeric_limits<uint32_t>::max()) return boxed("EAGLE-3 token id exceeds u32 range");
      current = static_cast<uint32_t>(draft);
    }
    proposal.push_back(current);
    recycled = std::move(out->next_hidden);
  }
  return proposal;
}

Boxed<std::vector<uint32_t>> read_proposer_vocabulary_map(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno can be 0 when the path opened but is not a regular file, and ENOENT then stands in.
  if (!in || !std::filesystem::is_regular_file(path))
    return tl::unexpected(BoxedError::text(std::strerror(errno ? errno : ENOENT))
                              .context(fmt::format("Failed to read proposer vocabulary map '{}'", path.string())));
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() % 8 != 0)
    return boxed(fmt::format("proposer vocabulary map '{}' has byte length {}, which is not divisible by 8",
                             path.string(), bytes.size()));
  std::vector<uint32_t> map;
  map.reserve(bytes.size() / 8);
  for (size_t i = 0; i < bytes.size(); i += 8) {
    int64_t v;
    std::memcpy(&v, bytes.data() + i, 8);
    // Entries are stored as signed 64-bit numbers but kept in 32 bits: 4294967295 passes,
    // 4294967296 and -1 do not. The target's real vocabulary size is left to
    // check_proposer_token_map.
    if (v < 0 || v > std::numeric_limits<uint32_t>::max())
      return boxed(fmt::format("mapped proposer token id {} is outside the target range", v));
    map.push_back(static_cast<uint32_t>(v));
  }
  return map;
}

// Every entry is checked, including those past the ids the head can emit, because a longer map is
// allowed. The map is stored only after the whole check, so a refusal leaves the proposer as it
// was.
BoxedStatus check_proposer_token_map(Eagle3Proposer& p, std::vector<uint32_t> map, uint64_t target_vocab) {
  const uint64_t ids = p.head.facts.vocab;
  if (map.size() < ids) return boxed(fmt::format("proposer token map has {} entries but logits expose {} ids", map.size(), ids));
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i] >= target_vocab)
      return boxed(fmt::format(
          "proposer token map entry {} maps to target id {}, but the target/embedder vocabulary has only {} ids; every "
          "mapped id must be a valid target token",
          i, map[i], target_vocab));
  p.token_map = std::move(map);
  return {};
}

// ---------------------------------------------------------------------------
// Prompt lookup

Proposal propose_prompt_lookup(uint64_t ngram, uint64_t max_tokens, const ProposalRequest& request) {
  const auto& t = request.tokens;
  const uint64_t l = t.size(), n = ngram;
  // The last n tokens need an earlier place to match; this return also keeps l - n from wrapping.
  if (l <= n) return {};
  const auto key = t.subspan(l - n, n);
  // d counts back from the end, so the most recent match wins. For {7, 8, 9, 7, 8} and n = 2, d =
  // 1 and 2 compare {9, 7} and {8, 9}, and d = 3 finds {7, 8} at the start.
  for (uint64_t d = 1; d <= l - n; ++d) {
    if (!std::equal(key.begin(), key.end(), t.begin() + static_cast<ptrdiff_t>(l - n - d))) continue;
    const uint64_t e = l - d;
    // Exactly d tokens follow the match, which caps the copy: in that example e is 2 and at most
    // 9, 7, 8 is proposed.
    const uint64_t c = std::min({d, max_tokens, request.requested});
    return Proposal(t.begin() + static_cast<ptrdiff_t>(e), t.begin() + static_cast<ptrdiff_t>(e + c));
  }
  return {};
}

}  // namespace corvane::speculative
