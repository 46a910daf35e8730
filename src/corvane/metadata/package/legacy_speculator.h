// The draft-model description that older model directories keep in their
// config.json (`speculator_config`). It is importer input only: it is read
// and classified here so that the engine can refuse the package by name.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/schema/schema_legacy.h"

namespace corvane::metadata {

struct LegacyProposalType {
  schema::SpeculatorProposalKind kind = schema::SpeculatorProposalKind::Unknown;
  std::string folded;  // the text with ASCII capitals folded (what `Unknown` holds)
  // "Eagle3", "PEagle", "Mtp", "DFlash", "SharedKv", or the folded text.
  std::string name() const;
};

enum class TargetHiddenLayout : std::uint8_t { Bsh, Bshc };
enum class SpeculatorKvMode : std::uint8_t { ProposalLocal, AcceptedPrefix };

struct MtpDraftHead {
  std::filesystem::path model;  // the model directory joined with `model`
  std::string target_hidden_output = "hidden_states";
  std::string mtp_hidden_output = "mtp_hidden";
  std::optional<std::string> state_output;
  std::optional<TargetHiddenLayout> hidden_layout;
  std::optional<SpeculatorKvMode> kv_mode;
  std::string embedding;  // initializer names in the target model
  std::string lm_head;
  std::uint64_t num_speculative_tokens = 0;
  std::uint64_t target_hidden_size = 0;
  std::uint64_t hc_mult = 0;
};

struct LegacySpeculatorSidecar {
  struct Plain {};
  struct Unsupported {
    std::string reason;
  };
  std::filesystem::path model_dir;
  LegacyProposalType proposal_type;
  std::variant<Plain, MtpDraftHead, Unsupported> disposition;
};

// Nothing when the directory has no config.json or it has no
// `speculator_config`; an error only when config.json cannot be read.
tl::expected<std::optional<LegacySpeculatorSidecar>, MetadataReadError> migrate_legacy_speculator(
    const std::filesystem::path& model_dir);

}  // namespace corvane::metadata
