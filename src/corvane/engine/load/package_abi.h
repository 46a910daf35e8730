// The decoder interface of a loaded package as the decode loop binds it. The
// metadata component derives the interface from the package's workflow (once
// per package); this converts its `DecoderAbi` record into the decode loop's
// flat form and answers the load's questions about the workflow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/metadata/derived/decoder_abi_lazy.h"
#include "corvane/metadata/document/value.h"

namespace corvane::engine::load {

inline constexpr std::string_view kAutoregressiveDecodeContract = "corvane.autoregressive-decode";

// The decode loop's form of a `DecoderAbi` record.
decode::DecoderAbi to_decode_abi(const metadata::Value& abi);

// The record's combined present-onto-past aliasing; absent when no KV group
// declares one.
std::optional<decode::StateAliasing> abi_aliasing(const metadata::Value& abi);

// Whether a read inference-metadata document is one autoregressive decoder:
// its workflow's unique decoder candidate declares the autoregressive decode
// contract, or, with an MTP speculative section, the one candidate left once
// the proposer is set aside is the section's target.
bool is_single_decoder_package(const metadata::Value& metadata);

// "{dir}: this package declares no pipeline.workflow. ..." with the
// conversion hint.
std::string migration_notice(const std::string& dir);

}  // namespace corvane::engine::load
