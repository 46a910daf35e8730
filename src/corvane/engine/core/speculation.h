// What a decoder engine loads for speculative decoding: the draft model with
// its own KV page pool, and the MTP or EAGLE-3 head its method names, each
// checked against the target before the engine exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_state.h"
#include "corvane/decode/model_directory.h"
#include "corvane/decode/page_mirror.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/load/setup.h"
#include "corvane/engine/speculative/proposers.h"
#include "corvane/kv/page_table.h"
#include "corvane/ort/env.h"
#include "corvane/ort/session.h"

namespace corvane::engine {

struct EngineConfig;

// Kept on the engine; saved with an atomic turn's baseline and restored with
// it when the turn aborts.
struct SpeculationCounters {
  uint64_t rounds = 0;
  uint64_t proposed = 0;
  uint64_t accepted = 0;
  uint64_t multi_token_rounds = 0;
};

// A second decoder that proposes for DraftModel speculation.
struct DraftModel {
  decode::ModelDirectory directory;
  std::shared_ptr<const ort::OrtSession> session;
  decode::DecoderAbi abi;
  bool abi_declared = false;  // the draft's metadata declares its io block
  std::optional<decode::PageMirror> mirror;
  kv::PageTable cache;
};

struct LoadedMtpHead {
  load::MtpConfig config;
  std::shared_ptr<const ort::OrtSession> session;
  std::shared_ptr<const speculative::MtpEmbedding> embedding;
  std::shared_ptr<const speculative::LmHead> lm_head;
  uint64_t hidden = 0;  // the head's hidden width
};

struct LoadedEagle3Head {
  load::Eagle3Config config;
  std::shared_ptr<const ort::OrtSession> session;
  decode::Eagle3HeadFacts facts;
  std::shared_ptr<const speculative::EmbeddingTable> embedding;
  std::optional<std::vector<uint32_t>> token_map;
};

// The draft model named by the configuration, with its own KV pool leased
// beside the target's; nothing when none is configured.
tl::expected<std::optional<DraftModel>, decode::BoxedError> allocate_draft_kv_pool(
    const EngineConfig& config, uint64_t token_limit, const ort::OrtEnv& env, const ort::SessionConfig& session_config,
    const governor::EngineMemorySetup& memory);

// The heads of the method; nothing when the method names none.
tl::expected<std::optional<LoadedMtpHead>, decode::BoxedError> load_mtp_head(
    const load::SpeculationMethod& method, const ort::OrtSession& target, const ort::OrtEnv& env,
    const ort::SessionConfig& session_config, const std::filesystem::path& target_model);
tl::expected<std::optional<LoadedEagle3Head>, decode::BoxedError> load_eagle3_head(
    const load::SpeculationMethod& method, const ort::OrtSession& target, const ort::OrtEnv& env,
    const ort::SessionConfig& session_config);

// The services the speculation decision asks for MTP.
load::MtpServices mtp_services();

}  // namespace corvane::engine
