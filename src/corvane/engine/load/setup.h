// Decoder-package settings derived at load: the inference metadata (the
// package's document, a genai_config.json imported on the fly, or
// defaults), the device the engine reports, the KV page accounting that
// sizes admission, and the speculation method.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/decode/model_directory.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/sampling/generate_options.h"
#include "corvane/metadata/document/value.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine::load {

using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;

// The load's first step: a model package is opened with the preferred
// provider of the session configuration as its variant choice, any other
// directory as a plain model directory.
Boxed<decode::ModelDirectory> resolve_decoder_directory(const std::filesystem::path& dir,
                                                        const ort::SessionConfig& config);

// The metadata document when the directory names one; otherwise a legacy
// speculator description is refused, and the genai_config.json import
// (checked against the decoder graph's ports when the graph reads) or the
// all-absent default document takes its place.
Boxed<metadata::Value> load_inference_metadata(const decode::ModelDirectory& dir);

// A document with every section absent.
metadata::Value default_inference_metadata();

// Cpu, Cuda with its index, or Other with the provider name in ASCII lower
// case and its index.
using EngineDevice = governor::SelectedDevice;

// The first provider whose device class is not CPU decides.
Boxed<EngineDevice> select_engine_device(const ort::SessionConfig& config);

// KV page geometry as admission sees it: the bytes of one page when known,
// the tokens per page, and whether KV is required though no page size is.
using PageAccounting = governor::KvPageGeometry;

// Whether the full page accounting runs: a KV bridge exists or the decode
// path keeps KV.
bool needs_kv_page_accounting(bool has_kv_bridge, const decode::DecodePath& path);
// The accounting without KV geometry: the page size alone.
Boxed<PageAccounting> page_size_only_accounting(uint64_t page_size);
// The scheduler's bytes per token: the configured value, else derived from
// the page bytes (rounded up), else absent unless KV is required.
Boxed<std::optional<uint64_t>> derive_bytes_per_token(std::optional<uint64_t> configured,
                                                      const PageAccounting& accounting);
// "Failed to initialize Resource Governor: {}".
BoxedError governor_init_failure(const BoxedError& cause);

// Speculation.
enum class HiddenLayout : uint8_t { Bsh, Bshc };
enum class MtpKvMode : uint8_t { ProposalLocal, AcceptedPrefix };
// A weight the MTP head shares with the target: a raw f32 file, or an
// initializer of the target model by name.
struct MtpWeightSource {
  enum class Kind : uint8_t { File, TargetInitializer };
  Kind kind = Kind::File;
  std::string name;
  bool operator==(const MtpWeightSource&) const = default;
};
// The engine's MTP setting: the configuration of the head and the
// declaration of its outputs and weights.
struct MtpConfig {
  sampling::MtpConfig config;
  bool history_free = false;  // the head keeps no history between proposals
  MtpWeightSource embedding;
  MtpWeightSource lm_head;
  std::string mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  uint64_t hc_mult = 1;
  HiddenLayout target_hidden_layout = HiddenLayout::Bsh;
  MtpKvMode kv_mode = MtpKvMode::ProposalLocal;
  bool operator==(const MtpConfig&) const = default;
};
struct Eagle3Config {
  std::filesystem::path head_model;
  std::vector<std::string> target_hidden_outputs;  // low, middle, high
  std::filesystem::path embedding_weights;
  std::optional<std::filesystem::path> proposer_vocabulary_map;
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_speculative_tokens = 0;
  bool stateless = false;  // handed to the head of each round
  bool operator==(const Eagle3Config&) const = default;
};
struct NoSpeculation {
  bool operator==(const NoSpeculation&) const = default;
};
struct DraftModelSpeculation {
  bool operator==(const DraftModelSpeculation&) const = default;
};
struct PromptLookup {
  uint64_t ngram = 0;
  uint64_t max_tokens = 0;
  bool operator==(const PromptLookup&) const = default;
};
struct MtpSpeculation {
  MtpConfig config;
  bool operator==(const MtpSpeculation&) const = default;
};
struct Eagle3Speculation {
  Eagle3Config config;
  bool operator==(const Eagle3Speculation&) const = default;
};
using SpeculationMethod =
    std::variant<NoSpeculation, DraftModelSpeculation, PromptLookup, MtpSpeculation, Eagle3Speculation>;

// The MTP services of the speculative heads: loading the package's MTP
// declaration (metadata, model directory, vocabulary size, draft tokens
// per round) and reading the hidden-state declaration of configured MTP
// settings.
struct MtpServices {
  std::function<Boxed<MtpConfig>(const metadata::Value&, const std::filesystem::path&, uint64_t, uint64_t)>
      load_declaration;
  std::function<Boxed<MtpConfig>(MtpConfig)> load_hidden_declaration;
};

Boxed<SpeculationMethod> resolve_speculation_method(SpeculationMethod configured, bool draft_model_loaded,
                                                    const MtpServices& mtp);

// The engine's method from the configured one and the package's speculative
// contract.
Boxed<SpeculationMethod> decide_speculation(const SpeculationMethod& configured, const metadata::Value& metadata,
                                            const std::filesystem::path& model_dir, bool draft_model_loaded,
                                            uint64_t speculative_width, const MtpServices& mtp);

}  // namespace corvane::engine::load
