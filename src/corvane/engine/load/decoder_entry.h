// The decoder's interface in the flat form the decode loop binds by: derived
// from a package's workflow, where the decoder is one component whose ports
// carry roles and whose KV travels through state service groups.
#pragma once

#include <optional>
#include <string>

#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/metadata/value.h"

namespace corvane::engine::load {

inline constexpr std::string_view kAutoregressiveDecodeContract = "corvane.autoregressive-decode";

// What a workflow tells about its decoder component.
struct UniqueEntry {
  std::optional<std::string> first_implemented;
  size_t implemented = 0;
  std::optional<std::string> decoder;  // exactly one decoder candidate
  // Exactly one implemented component, and its contract is the
  // autoregressive decode contract.
  bool only_implemented_is_autoregressive = false;
  // The decoder candidate's contract is the autoregressive decode contract.
  bool decoder_is_autoregressive = false;
};

// `workflow` is a read workflow specification.
UniqueEntry lookup_unique_entry(const metadata::Value& workflow);

struct PackageEntry {
  decode::DecoderAbi abi;
  // The combined present-onto-past aliasing of the KV groups; absent when
  // no group declares one.
  std::optional<decode::StateAliasing> aliasing;
};

// The named component's interface; nothing when there is no such component.
std::optional<PackageEntry> resolve_package_entries(const metadata::Value& workflow, const std::string& component);

// The decoder's interface of a read inference-metadata document; nothing when
// it has no workflow or no unique decoder component.
std::optional<PackageEntry> package_decoder_entry(const metadata::Value& metadata);

// Whether the document's workflow is one autoregressive decoder.
bool is_single_decoder_package(const metadata::Value& metadata);

// "{dir}: this package declares no pipeline.workflow. ..." with the
// conversion hint.
std::string migration_notice(const std::string& dir);

}  // namespace corvane::engine::load
