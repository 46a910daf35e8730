/*
 * Turns the `speculator_config` block of a model directory's config.json into a
 * LegacySpeculatorSidecar. migrate_legacy_speculator reads and parses the file, classifies the
 * proposal type and picks a disposition from it; MTP also goes through mtp_head, which returns
 * either a filled head or a reason. A file that cannot be read or parsed leaves as an error, while
 * a proposal type or MTP value that is refused is still a successful result, with Unsupported as
 * its disposition.
 */
#include "corvane/metadata/package/legacy_speculator.h"

#include <fmt/format.h>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/document/reader.h"

namespace corvane::metadata {
namespace fs = std::filesystem;
using schema::SpeculatorProposalKind;

// Unknown breaks out of the switch to the folded text, so "Medusa" is named "medusa". With no
// default label, a compiler that warns on switches can point out an enumerator added later.
std::string LegacyProposalType::name() const {
  switch (kind) {
    case SpeculatorProposalKind::Eagle3: return "Eagle3";
    case SpeculatorProposalKind::PEagle: return "PEagle";
    case SpeculatorProposalKind::Mtp: return "Mtp";
    case SpeculatorProposalKind::DFlash: return "DFlash";
    case SpeculatorProposalKind::SharedKv: return "SharedKv";
    case SpeculatorProposalKind::Unknown: break;
  }
  return folded;
}

namespace {

// `k` is a position from the schema's key enums and must belong to the record type that `record`
// was read as: kInitializerName fits the embedding and lm_head values, not the block around them.
const Value& slot(const Value& record, std::size_t k) { return record.field(k); }

std::string missing(std::string_view key) { return fmt::format("mtp metadata is missing `{}`", key); }

// The string alternative is the refusal reason. The first failing check decides it, so reordering
// the checks changes which gap is reported; the tests pin this order.
std::variant<MtpDraftHead, std::string> mtp_head(const fs::path& dir, const Value& c) {
  using namespace schema;
  const Value& model = slot(c, kSpeculatorModel);
  // An empty name counts as missing, because joined with `dir` it would name the directory itself.
  if (model.absent() || model.s.empty()) return missing("model");
  const Value& hidden = slot(c, kTargetHiddenSize);
  if (hidden.absent() || hidden.u == 0) return missing("target_hidden_size");
  const Value& hc = slot(c, kSpeculatorHcMult);
  if (hc.absent() || hc.u == 0) return missing("hc_mult");
  const Value& emb = slot(c, kSpeculatorEmbedding);
  // The block is tested before its name, so an absent block and an empty name get different
  // messages.
  if (emb.absent()) return missing("embedding");
  if (slot(emb, kInitializerName).s.empty()) return std::string("mtp metadata `embedding.name` must not be empty");
  const Value& head = slot(c, kSpeculatorLmHead);
  if (head.absent()) return missing("lm_head");
  if (slot(head, kInitializerName).s.empty()) return std::string("mtp metadata `lm_head.name` must not be empty");
  const Value& n = slot(c, kNumSpeculativeTokens);
  if (n.u == 0) return std::string("mtp metadata `num_speculative_tokens` must be greater than zero");

  MtpDraftHead h;
  h.model = dir / model.s;
  // Optional keys overwrite only when present; otherwise the struct's defaults stay, such as
  // "hidden_states", and the std::optional members remain empty.
  if (const Value& v = slot(c, kTargetHiddenOutput); !v.absent()) h.target_hidden_output = v.s;
  if (const Value& v = slot(c, kMtpHiddenOutputKey); !v.absent()) h.mtp_hidden_output = v.s;
  if (const Value& v = slot(c, kMtpStateOutputKey); !v.absent()) h.state_output = v.s;
  // The cast takes the variant's position in the schema, so the enumerators here must keep the
  // schema's order.
  if (const Value& v = slot(c, kTargetHiddenLayoutKey); !v.absent())
    h.hidden_layout = static_cast<TargetHiddenLayout>(v.variant);
  if (const Value& v = slot(c, kSpeculatorKvModeKey); !v.absent()) h.kv_mode = static_cast<SpeculatorKvMode>(v.variant);
  h.embedding = slot(emb, kInitializerName).s;
  h.lm_head = slot(head, kInitializerName).s;
  h.num_speculative_tokens = n.u;
  h.target_hidden_size = hidden.u;
  h.hc_mult = hc.u;
  return h;
}

}  // namespace

tl::expected<std::optional<LegacySpeculatorSidecar>, MetadataReadError> migrate_legacy_speculator(
    const fs::path& model_dir) {
  const fs::path config = model_dir / "config.json";
  std::error_code ec;
  // With the error_code overload a failed status query does not throw; it gives nullopt, as does a
  // directory named config.json.
  if (!fs::is_regular_file(config, ec)) return std::nullopt;
  auto text = read_document_text(config);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto read = read_json_text(*text, schema::kHuggingFaceModelConfig);
  // The parser saw just the text, so the path is added here to tell the user which file failed.
  if (!read)
    return tl::unexpected(MetadataReadError::parse(fmt::format(
        "legacy config '{}' cannot be read for speculative migration: {}", config.string(), read.error().text())));
  const Value& c = read->field(0);
  if (c.absent()) return std::nullopt;

  LegacySpeculatorSidecar out;
  out.model_dir = model_dir;
  const std::string& written = slot(c, schema::kProposalType).s;
  out.proposal_type.kind = schema::classify_proposal_type(written);
  out.proposal_type.folded = written;
  // Folds ASCII alone, whatever the locale: 'M' becomes 'm', while hyphens and non-ASCII bytes
  // stay. Classification above already used the text as written.
  for (char& ch : out.proposal_type.folded)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  using Unsupported = LegacySpeculatorSidecar::Unsupported;
  switch (out.proposal_type.kind) {
    case SpeculatorProposalKind::Eagle3:
    case SpeculatorProposalKind::PEagle: out.disposition = LegacySpeculatorSidecar::Plain{}; break;
    case SpeculatorProposalKind::DFlash:
      out.disposition = Unsupported{
          "legacy `proposal_type: dflash` is not an executable authority. Re-export one canonical "
          "`speculative.proposal_execution: { kind: dflash_flat_block, version: \"1\" | \"2\", ... }` contract with "
          "explicit target-hidden provenance, block layout, probabilities, shared initializers, verifier outputs, and "
          "accepted-prefix state participants"};
      break;
    case SpeculatorProposalKind::SharedKv:
      out.disposition = Unsupported{
          "shared_kv speculators are declared by the package's `speculative.proposal_execution: {kind: chained}` "
          "workflow contract, not by a `proposal_type: shared_kv` block"};
      break;
    // Here the reason is the bare folded type, not a sentence, so whoever shows it must supply the
    // wording.
    case SpeculatorProposalKind::Unknown: out.disposition = Unsupported{out.proposal_type.folded}; break;
    case SpeculatorProposalKind::Mtp: {
      auto head = mtp_head(model_dir, c);
      if (auto* h = std::get_if<MtpDraftHead>(&head))
        out.disposition = std::move(*h);
      else
        out.disposition = Unsupported{std::get<std::string>(head)};
      break;
    }
  }
  return out;
}

}  // namespace corvane::metadata
