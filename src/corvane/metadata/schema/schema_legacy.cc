/*
 * Sorts the free text of a proposal type into a fixed set of kinds and prints it for messages.
 * Printing classifies first, so all accepted spellings of a kind print alike, and only text that
 * fits no kind is echoed.
 */
#include "corvane/metadata/schema/schema_legacy.h"

#include "corvane/metadata/document/messages.h"

namespace corvane::metadata::schema {

SpeculatorProposalKind classify_proposal_type(std::string_view text) {
  std::string lower(text);
  // Only A to Z are changed, so the result does not depend on the locale and multi-byte characters
  // stay intact.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "eagle" || lower == "eagle3" || lower == "eagle-3") return SpeculatorProposalKind::Eagle3;
  if (lower == "peagle" || lower == "p-eagle") return SpeculatorProposalKind::PEagle;
  if (lower == "mtp") return SpeculatorProposalKind::Mtp;
  if (lower == "dflash" || lower == "d-flash") return SpeculatorProposalKind::DFlash;
  if (lower == "shared_kv" || lower == "shared-kv") return SpeculatorProposalKind::SharedKv;
  return SpeculatorProposalKind::Unknown;
}

std::string fmt_proposal_type(std::string_view text) {
  switch (classify_proposal_type(text)) {
    case SpeculatorProposalKind::Eagle3: return "Eagle3";
    case SpeculatorProposalKind::PEagle: return "PEagle";
    case SpeculatorProposalKind::Mtp: return "Mtp";
    case SpeculatorProposalKind::DFlash: return "DFlash";
    case SpeculatorProposalKind::SharedKv: return "SharedKv";
    // Unmatched text keeps its own case: Foo prints as Unknown("Foo").
    case SpeculatorProposalKind::Unknown: break;
  }
  // The text as a quoted, escaped debug string.
  return "Unknown(" + describe_string(text).substr(std::string_view("string ").size()) + ")";
}

}  // namespace corvane::metadata::schema
