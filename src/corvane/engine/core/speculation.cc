/*
 * Loads the extra models that speculative decoding needs beside the target: a separate draft
 * decoder, an MTP head or an EAGLE-3 head. Each loader returns an empty optional when its method
 * is not configured, and an error when it is configured but does not fit. The head loaders check
 * the configuration and the target's hidden-state outputs before opening a session, then compare
 * the opened head with the same configuration and read the weight tables last. A result is handed
 * out only when every check has passed, so callers never see a partly filled head.
 */
#include "corvane/engine/core/speculation.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/engine/core/engine.h"
#include "corvane/engine/core/kv_bridge.h"
#include "corvane/engine/core/kv_pool.h"
#include "corvane/engine/load/package_abi.h"
#include "corvane/metadata/derived/decoder_abi_lazy.h"

namespace corvane::engine {

namespace fs = std::filesystem;
using decode::boxed;
using decode::BoxedError;

namespace {

const char* layout_name(load::HiddenLayout l) { return l == load::HiddenLayout::Bsh ? "Bsh" : "Bshc"; }

bool is_float_activation(ort::ElementType t) {
  return t == ort::ElementType::Float32 || t == ort::ElementType::Float16 || t == ort::ElementType::BFloat16;
}

// Matches the name exactly; null leaves the wording of the error to the caller.
const ort::IoInfo* target_output(const ort::OrtSession& target, const std::string& name) {
  for (const auto& o : target.outputs())
    if (o.name == name) return &o;
  return nullptr;
}

tl::expected<std::shared_ptr<const ort::OrtSession>, BoxedError> open_head_session(const ort::OrtEnv& env,
                                                                                   const std::string& path,
                                                                                   const ort::SessionConfig& config,
                                                                                   const char* failure,
                                                                                   const KvBridge* bridge = nullptr) {
  auto session = ort::create_session(env, path, config);
  // `failure` is a format string chosen at run time, so it must contain exactly the one
  // placeholder that the session's message fills.
  if (!session) return boxed(fmt::format(fmt::runtime(failure), session.error().message()));
  // Has to happen while the session is still mutable, as it is shared as const from the next line
  // on. Only the draft decoder passes a bridge; the heads are opened without one.
  if (bridge) (*session)->fill_symbolic_dims(resolved_kv_decls(*bridge));
  return std::shared_ptr<const ort::OrtSession>(std::move(*session));
}

constexpr const char* kAcceptedPrefix =
    "MTP kv_mode accepted_prefix is declared but not executable: the frozen Tarsel contract does not define "
    "correction-token/cache alignment";

}  // namespace

// Despite its name this loads the whole draft decoder: directory, interface, session, KV port
// pairs and the cache that passed the budget check. No configured draft model is a success with an
// empty optional.
tl::expected<std::optional<DraftModel>, BoxedError> allocate_draft_kv_pool(const EngineConfig& config,
                                                                           uint64_t token_limit,
                                                                           const ort::OrtEnv& env,
                                                                           const ort::SessionConfig& session_config,
                                                                           const governor::EngineMemorySetup& memory) {
  if (!config.draft_model) return std::optional<DraftModel>();
  const fs::path& dir = *config.draft_model;
  std::error_code ec;
  // The overload taking an error code does not throw, so a path that cannot be examined is
  // reported like a missing directory.
  if (!fs::is_directory(dir, ec))
    return boxed(fmt::format("Failed to resolve draft model directory: {}",
                             decode::model_directory_missing_error(dir).message()));
  auto resolved = load::resolve_decoder_directory(dir, session_config);
  if (!resolved) return boxed(fmt::format("Failed to resolve draft model directory: {}", resolved.error().render()));
  // The draft's decoder interface: its metadata document, or the import of
  // its genai_config.json.
  auto md = load::load_inference_metadata(*resolved);
  if (!md) return tl::unexpected(md.error());
  metadata::PackageDecoderAbi package_abi = metadata::PackageDecoderAbi::from_document(*md);
  decode::DecoderAbi abi;
  // Null when the package yields no decoder interface; `abi` then keeps its defaults, and the
  // returned model records the difference in its `derived != nullptr` field.
  const metadata::DerivedDecoderAbi* derived = metadata::lazy_package_entry(package_abi);
  if (derived) abi = load::to_decode_abi(derived->abi);
  auto io = decode::map_kv_io(resolved->model_file, abi.kv_inputs.value_or(std::vector<std::string>{}),
                              abi.kv_outputs.value_or(std::vector<std::string>{}));
  // When the graph could not be read, this is a successful result holding no bridge, so the
  // session is still opened, without dimension hints. The failure of `io` is reported only
  // afterwards, which gives a session error precedence over a graph or pairing error.
  auto bridge = io ? kv_port_pairs(*io, abi.kv_inputs, abi.kv_outputs) : EngineResult<std::optional<KvBridge>>{};
  auto session = open_head_session(env, resolved->model_file.string(), session_config,
                                   "Failed to load draft ORT session: {}", bridge && *bridge ? &**bridge : nullptr);
  if (!session) return tl::unexpected(session.error());
  if (!io) return boxed(fmt::format("Failed to read decoder graph I/O for KV geometry: {}", io.error().message()));
  if (!bridge) return tl::unexpected(bridge.error());
  // Comes after the session is open and before the bridge is moved into the result, since the
  // check reads it. A refusal here drops the session again.
  auto cache = check_draft_kv_pool_fits_budget(config, token_limit, *bridge, memory);
  if (!cache) return tl::unexpected(cache.error());
  return DraftModel{std::move(*resolved), std::move(*session), std::move(abi), derived != nullptr, std::move(*bridge),
                    std::move(*cache)};
}

// Checks run from configuration to target output to head to weights, so most misconfigurations are
// reported before any large file is read.
tl::expected<std::optional<LoadedMtpHead>, BoxedError> load_mtp_head(const load::SpeculationMethod& method,
                                                                     const ort::OrtSession& target,
                                                                     const ort::OrtEnv& env,
                                                                     const ort::SessionConfig& session_config,
                                                                     const fs::path& target_model) {
  const auto* m = std::get_if<load::MtpSpeculation>(&method);
  if (!m) return std::optional<LoadedMtpHead>();
  const load::MtpConfig& c = m->config;
  if (auto st = speculative::check_mtp_weights_nonempty(c); !st) return tl::unexpected(st.error());
  // Refused up front, before the target is inspected or the head opened.
  if (c.kv_mode == load::MtpKvMode::AcceptedPrefix) return boxed(kAcceptedPrefix);
  const std::string& name = c.config.target_hidden_output;
  const ort::IoInfo* out = target_output(target, name);
  if (!out) return boxed(fmt::format("MTP target model must expose hidden-state output '{}'", name));
  if (!is_float_activation(out->element_type))
    return boxed(fmt::format("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}", name,
                             ort::element_type_name(out->element_type)));
  const auto hidden = static_cast<int64_t>(c.config.hidden_size);
  // Bsh expects three dimensions with the hidden size last; the other layout expects four, with
  // hc_mult in front of the hidden size. With hidden size 1024 and hc_mult 4, the accepted shapes
  // are [b, s, 1024] and [b, s, 4, 1024]. The first two dimensions are not checked.
  const bool shape_ok = c.target_hidden_layout == load::HiddenLayout::Bsh
                            ? out->shape.size() == 3 && out->shape[2] == hidden && hidden > 0
                            : out->shape.size() == 4 && out->shape[2] == static_cast<int64_t>(c.hc_mult) &&
                                  out->shape[3] == hidden;
  if (!shape_ok)
    return boxed(fmt::format(
        "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and hidden size {}",
        name, ort::render_shape(out->shape), layout_name(c.target_hidden_layout), c.hc_mult, c.config.hidden_size));
  // Opening the head.
  auto session = open_head_session(env, c.config.head_model, session_config, "Failed to load MTP head: {}");
  if (!session) return tl::unexpected(session.error());
  // The head is given the same layout the target was checked against, so a change to one has to
  // reach the other.
  auto head = decode::MtpHead::create_shared(
      *session, decode::MtpHeadConfig{c.mtp_hidden_output, c.mtp_state_output, 1, c.hc_mult, c.history_free,
                                      c.target_hidden_layout == load::HiddenLayout::Bshc});
  if (!head) return boxed(fmt::format("Failed to inspect MTP head: {}", head.error().message()));
  // The width found in the head itself must equal the configured one, which the target output has
  // already matched; this ties both models to one hidden size.
  if (head->hidden != c.config.hidden_size)
    return boxed(fmt::format("MTP head hidden size {} does not match configured target hidden size {}", head->hidden,
                             c.config.hidden_size));
  using Kind = load::MtpWeightSource::Kind;
  // The branch below looks at the embedding's kind alone, so a mixed pair would have its LM head
  // looked up in the wrong place.
  if (c.embedding.kind != c.lm_head.kind)
    return boxed("MTP embedding_weights and lm_head_weights must both use files or both use target initializers");
  // The two null members are the embedding and LM head; each branch below must fill both before
  // the result is returned.
  LoadedMtpHead loaded{c, *session, nullptr, nullptr, head->hidden};
  const uint64_t vocab = c.config.vocab_size;
  if (c.embedding.kind == Kind::File) {
    auto e = speculative::read_f32_weight_file(c.embedding.name);
    if (!e) return tl::unexpected(e.error());
    // The dimensions swap between the two tables: the embedding is vocabulary by hidden size, the
    // LM head hidden size by vocabulary. Both have the same number of values, so the argument
    // order has to be kept with care.
    auto table = speculative::check_embedder_weight(std::move(*e), vocab, c.config.hidden_size);
    if (!table) return boxed(fmt::format("Invalid MTP embedding weights: {}", table.error().render()));
    auto l = speculative::read_f32_weight_file(c.lm_head.name);
    if (!l) return tl::unexpected(l.error());
    auto matrix = speculative::check_lm_head_weight(std::move(*l), c.config.hidden_size, vocab);
    if (!matrix) return boxed(fmt::format("Invalid MTP LM-head weights: {}", matrix.error().render()));
    loaded.embedding = std::make_shared<const speculative::MtpEmbedding>(
        speculative::EmbeddingTable{std::move(*table), vocab, c.config.hidden_size});
    loaded.lm_head = std::make_shared<const speculative::LmHead>(
        speculative::LmHeadMatrix{std::move(*matrix), c.config.hidden_size, vocab});
  } else {
    // Here the weights come out of the target model's own file. The vocabulary is found there
    // instead of assumed, hence the comparison with the configured one.
    auto w = speculative::load_target_initializers(target_model, c.embedding.name, c.lm_head.name, head->hidden);
    if (!w) return tl::unexpected(w.error());
    if (w->vocab != vocab)
      return boxed(fmt::format("MTP target initializer vocabulary {} does not match configured vocabulary {}", w->vocab,
                               vocab));
    loaded.embedding = std::make_shared<const speculative::MtpEmbedding>(w->embedding);
    // `vocab_major` travels with the matrix, as its orientation depends on the target and is not
    // fixed as it is for a weight file.
    loaded.lm_head = std::make_shared<const speculative::LmHead>(
        speculative::LmHeadInitializer{w->lm_head, w->hidden, w->vocab, w->vocab_major});
  }
  return std::optional<LoadedMtpHead>(std::move(loaded));
}

// Follows the same course as the MTP loader, but with three target outputs that must agree with
// each other as well as with the head.
tl::expected<std::optional<LoadedEagle3Head>, BoxedError> load_eagle3_head(const load::SpeculationMethod& method,
                                                                           const ort::OrtSession& target,
                                                                           const ort::OrtEnv& env,
                                                                           const ort::SessionConfig& session_config) {
  const auto* e = std::get_if<load::Eagle3Speculation>(&method);
  if (!e) return std::optional<LoadedEagle3Head>();
  const load::Eagle3Config& c = e->config;
  // The count matters beyond the message: the loop below indexes entries 0 to 2, and the fused
  // width is checked against three times the hidden size.
  bool three = c.target_hidden_outputs.size() == 3;
  for (const auto& n : c.target_hidden_outputs) three = three && !n.empty();
  if (!three)
    return boxed("EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names");
  if (c.vocab_size == 0 || c.hidden_size == 0) return boxed("EAGLE-3 vocab_size and hidden_size must be greater than zero");
  if (c.num_speculative_tokens == 0) return boxed("EAGLE-3 num_speculative_tokens must be greater than zero");
  ort::ElementType context_type = ort::ElementType::Float32;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& name = c.target_hidden_outputs[i];
    const ort::IoInfo* out = target_output(target, name);
    if (!out) return boxed(fmt::format("EAGLE-3 target model must expose hidden-state output '{}'", name));
    if (!is_float_activation(out->element_type))
      return boxed(fmt::format("chained proposer target context '{}' must be Float32, Float16, or BFloat16, got {}", name,
                               ort::element_type_name(out->element_type)));
    // The first output sets the type and the other two must match it, so Float16 followed by
    // Float32 is refused. The initial Float32 is only a placeholder until then.
    if (i == 0) context_type = out->element_type;
    if (out->element_type != context_type)
      return boxed(fmt::format("chained proposer target context outputs must share one dtype; '{}' is {}, expected {}",
                               name, ort::element_type_name(out->element_type), ort::element_type_name(context_type)));
    // Only the last dimension is compared. The sign test comes before the cast, because -1 would
    // become a huge unsigned number.
    if (out->shape.empty() || out->shape.back() <= 0 || static_cast<uint64_t>(out->shape.back()) != c.hidden_size)
      return boxed(fmt::format("EAGLE-3 target hidden-state output '{}' shape {} does not end in configured hidden size {}",
                               name, ort::render_shape(out->shape), c.hidden_size));
  }
  auto session = open_head_session(env, c.head_model.string(), session_config, "Failed to load EAGLE-3 head: {}");
  if (!session) return tl::unexpected(session.error());
  // Three outcomes: an error when inspection fails, an empty value when the model is not such a
  // head, and otherwise its facts.
  auto facts = decode::probe_eagle3_head((*session)->inputs(), (*session)->outputs());
  if (!facts) return boxed(fmt::format("Failed to inspect EAGLE-3 head: {}", facts.error().message()));
  if (!*facts) return boxed("configured EAGLE-3 head model does not expose EAGLE-3 head I/O");
  const decode::Eagle3HeadFacts& f = **facts;
  if (f.hidden != c.hidden_size)
    return boxed(fmt::format("EAGLE-3 head hidden size {} does not match configured target hidden size {}", f.hidden,
                             c.hidden_size));
  // A differing type is refused here, not converted.
  if (f.activation != context_type)
    return boxed(fmt::format("chained proposer activation dtype {} does not match target context dtype {}",
                             ort::element_type_name(f.activation), ort::element_type_name(context_type)));
  // The head takes the three target layers joined: a hidden size of 1024 needs a fused width of
  // 3072.
  if (f.fused_width != 3 * c.hidden_size)
    return boxed(fmt::format("EAGLE-3 head fused hidden size {} does not match three target layers totaling {}",
                             f.fused_width, 3 * c.hidden_size));
  // A draft vocabulary smaller than or equal to the target's is accepted.
  if (f.vocab > c.vocab_size)
    return boxed(fmt::format("EAGLE-3 draft vocabulary {} exceeds target embedding vocabulary {}", f.vocab, c.vocab_size));
  auto values = speculative::read_f32_weight_file(c.embedding_weights);
  if (!values) return tl::unexpected(values.error());
  std::optional<std::vector<uint32_t>> map;
  if (c.proposer_vocabulary_map) {
    auto read = speculative::read_proposer_vocabulary_map(*c.proposer_vocabulary_map);
    if (!read) return tl::unexpected(read.error());
    // Extra entries are tolerated, too few are not: a draft vocabulary of 32000 needs at least
    // 32000 entries. Without a configured file, `map` stays empty.
    if (read->size() < f.vocab) return boxed("proposer vocabulary map has fewer entries than the draft vocabulary");
    map = std::move(*read);
  }
  // Sized by the target vocabulary, not the draft's, so a smaller draft vocabulary does not shrink
  // the table.
  auto table = speculative::check_embedder_weight(std::move(*values), c.vocab_size, c.hidden_size);
  if (!table) return boxed(fmt::format("Invalid EAGLE-3 embedding weights: {}", table.error().render()));
  return std::optional<LoadedEagle3Head>(LoadedEagle3Head{
      c, std::move(*session), f,
      std::make_shared<const speculative::EmbeddingTable>(
          speculative::EmbeddingTable{std::move(*table), c.vocab_size, c.hidden_size}),
      std::move(map)});
}

// Hands the package loading code its two MTP declaration readers as callbacks. The lambdas capture
// nothing, so the returned object depends on no local state and can be kept as long as needed.
load::MtpServices mtp_services() {
  load::MtpServices s;
  s.load_declaration = [](const metadata::Value& md, const fs::path& dir, uint64_t vocab, uint64_t width) {
    return speculative::load_mtp_declaration(md, dir, vocab, width);
  };
  s.load_hidden_declaration = [](load::MtpConfig c) -> decode::Boxed<load::MtpConfig> {
    return speculative::load_mtp_hidden_declaration(std::move(c));
  };
  return s;
}

}  // namespace corvane::engine
