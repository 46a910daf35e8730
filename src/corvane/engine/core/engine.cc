#include "corvane/engine/core/engine.h"
#include "corvane/engine/speculative/dflash/dflash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "corvane/decode/decoder_io.h"
#include "corvane/decode/model_files.h"
#include "corvane/engine/core/decode_loop.h"
#include "corvane/engine/core/engine_state.h"
#include "corvane/engine/core/kv_pool.h"
#include "corvane/engine/workflow/engine_errors.h"
#include "corvane/engine/core/load_sequence.h"
#include "corvane/engine/core/logprobs.h"
#include "corvane/engine/core/speculative_round.h"
#include "corvane/engine/load/metadata_access.h"
#include "corvane/engine/speculative/drivers/candidate_tree_host.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/workflow/transaction.h"
#include "corvane/engine/sampling/grammar_constraint.h"
#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/sampling/processors.h"
#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/tool_calls/extension_registry.h"
#include "corvane/metadata/schema/schema_model.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/tool_calls/tool_protocol.h"
#include "corvane/ort/profile.h"
#include "corvane/ort/session_config.h"
#include "corvane/runtime_config/diagnostics.h"
#include "support/allocation_note.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/heap_trim.h"
#include "support/internal_error.h"
#include "support/saturating.h"

namespace corvane::engine {

namespace {
constexpr const char* kNoTokenizer = "this package declares no tokenizer, so it cannot tokenize or decode text";

tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }


GenerateRequest to_request(GenerateOptions options) {
  Prompt prompt = std::move(options.prompt);
  return GenerateRequest{std::move(static_cast<sampling::GenerateOptions&>(options)), std::move(prompt)};
}
}  // namespace

std::string finish_reason_name(const FinishReason& reason) {
  switch (reason.kind) {
    case FinishReason::Kind::MaxTokens: return "max_tokens";
    case FinishReason::Kind::EosToken: return "eos_token";
    case FinishReason::Kind::StopSequence: return "stop_sequence:" + reason.stop_text;
    case FinishReason::Kind::Length: return "length";
    case FinishReason::Kind::ToolCalls: return "tool_calls";
  }
  return "max_tokens";
}

Engine::Engine(std::unique_ptr<EngineState> state) : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

const std::string& Engine::load_report() const { return state_->load_report; }

// ---------------------------------------------------------------------------
// Load

namespace {
// Some load steps decode a whole model (its weights included) before ONNX
// Runtime builds its session. Freeing those large buffers would raise the C
// heap's dynamic mmap threshold, so the session's own large buffers would
// then land in heap arenas that never shrink: the load's peak grows by
// about the size of the weights. Hold the threshold at its default.
void hold_mmap_threshold() {
#if defined(__GLIBC__)
  static const bool held = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
  (void)held;
#endif
}

EngineResult<std::unique_ptr<EngineState>> load_state(const std::filesystem::path& dir, EngineConfig config) {
  hold_mmap_threshold();
  // The load's steps ask about the same model files; each is decoded once.
  decode::ModelSummaryScope model_summaries;
  auto single_decoder = inspect_model_directory(dir, config.decode_backend);
  if (!single_decoder) return tl::unexpected(single_decoder.error());
  return *single_decoder ? resolve_engine_load(dir, std::move(config), ort::resolve_env_session_config(), false)
                         : load_pipeline_engine(dir, std::move(config), ort::resolve_env_session_config());
}

// The load's temporaries (model bytes, decoded summaries, ONNX Runtime's
// parse buffers) are freed by now, but the C heap keeps freed pages resident
// until asked: give them back, so that the process holds what the engine
// uses (the KV pool itself takes memory only as pages are written).
void release_load_temporaries() { support::return_free_heap_pages(); }
}  // namespace

EngineResult<Engine> Engine::load_on_owner_thread(std::string_view model_dir, EngineConfig config) {
  // Out of memory is the caller's condition; the step that allocated names
  // itself in the text.
  auto st = [&]() -> EngineResult<std::unique_ptr<EngineState>> {
    try {
      return load_state(std::filesystem::path{std::string(model_dir)}, std::move(config));
    } catch (const std::bad_alloc& e) {
      return tl::unexpected(BoxedError::memory(support::out_of_memory_text(e)));
    }
  }();
  release_load_temporaries();
  if (!st) return tl::unexpected(st.error());
  return Engine(std::move(*st));
}

// ---------------------------------------------------------------------------
// Requests

EngineResult<GenerateResult> Engine::generate(GenerateOptions options) {
  return dispatch_generate(to_request(std::move(options)), ToolCallPolicy{}, nullptr, nullptr);
}

EngineResult<GenerateResult> Engine::generate_stream(GenerateOptions options, const StreamCallback& callback) {
  return dispatch_generate(to_request(std::move(options)), ToolCallPolicy{}, nullptr, &callback);
}

EngineResult<std::vector<uint32_t>> Engine::tokenize(std::string_view text) {
  // A decoder engine's own tokenizer, else the workflow pipeline's.
  const bool model = state_->tokenizer.has_value();
  const text::LoadedTokenizer* tokenizer =
      model ? &*state_->tokenizer
            : state_->workflow && state_->workflow->pipeline ? state_->workflow->pipeline->tokenizer("") : nullptr;
  if (!tokenizer) return fail("no tokenizer available for this workflow package");
  auto ids = tokenizer->encode(text);
  if (!ids)
    return fail(fmt::format(
        "failed to tokenize input text with the {} tokenizer: {}; verify the model directory contains a valid "
        "tokenizer.json",
        model ? "model's" : "pipeline's", ids.error().message()));
  return std::move(*ids);
}

namespace {

EngineResult<std::optional<ToolCallDecoder>> check_tool_call_policy(const EngineState& st,
                                                                    const ToolCallPolicy& policy) {
  if (policy.kind == ToolCallPolicyKind::Off) return std::nullopt;
  if (policy.kind == ToolCallPolicyKind::Function && policy.function.empty())
    return fail("specific tool-call policy requires a non-empty function name");
  const metadata::Value* package = load::present(st.metadata, metadata::schema::kPackageKey);
  const metadata::Value* declared =
      package ? load::present(*package, metadata::schema::kToolProtocolKey) : nullptr;
  if (!declared)
    return fail(
        "tool-call generation was requested, but package.tool_protocol is absent; declare one exact supported "
        "identity/version pair or disable tool-call observation");
  auto protocol = metadata::check_supplied_tool_protocol(declared->field(0).s, declared->field(1).s);
  if (!protocol) return fail(protocol.error());
  return ToolCallDecoder(policy, *protocol);
}

// The request's tool-call decoder as the workflow's hosts drive it.
class StagedToolCalls final : public pipeline::StagedToolDecoder {
 public:
  StagedToolCalls(ToolCallDecoder& decoder, const text::LoadedTokenizer* tokenizer)
      : decoder_(decoder), tokenizer_(tokenizer) {}
  decode::BoxedStatus observe(std::span<const uint32_t> ids) override {
    if (!tokenizer_) return fail(kNoTokenizer);
    if (auto observed = decoder_.observe_tokens(*tokenizer_, ids); !observed) return fail(observed.error().message());
    return {};
  }
  decode::Boxed<std::optional<pipeline::ToolCalls>> finish(std::string_view label) override {
    auto finished = decoder_.finish(label);
    if (!finished) return fail(finished.error().message());
    return std::move(*finished);
  }
  std::optional<pipeline::ToolCalls> parsed_calls() const override { return decoder_.parsed_calls(); }
  void store_checkpoint() override { decoder_.store_checkpoint(); }
  void restore_checkpoint() override { decoder_.restore_checkpoint(); }
  void discard_checkpoint() override { decoder_.discard_checkpoint(); }

 private:
  ToolCallDecoder& decoder_;
  const text::LoadedTokenizer* tokenizer_;
};

EngineResult<uint64_t> open_request_session(EngineState& st) {
  if (!st.session) return fail("ORT decoder session is unavailable");
  // The io block of a package that declares one; without it the roles come
  // from the graph's shapes.
  const bool declared = st.package_abi && metadata::lazy_package_entry(*st.package_abi);
  auto state = decode::build_decoder_state_for_path(st.session, target_decode_path(st), declared ? &st.abi : nullptr,
                                                    std::nullopt, UINT64_MAX, std::exchange(st.spare_kv, nullptr));
  if (!state) return tl::unexpected(state.error());
  SessionRecord record;
  record.participants.target.state = std::move(*state);
  if (auto draft = open_draft_participant(st, record); !draft) return tl::unexpected(draft.error());
  record.sequence = st.cache->new_sequence();
  const uint64_t id = record.sequence;
  st.sessions.emplace(id, std::move(record));
  return id;
}

// Removes a sequence and gives back its pages; an unknown sequence or a page
// that cannot be given back is reported (after the others are released).
tl::expected<void, kv::KvError> remove_kv_sequence(kv::PageTable& cache, uint64_t sequence) {
  if (!cache.page_list(sequence)) return tl::unexpected(kv::KvError::sequence_not_found(sequence));
  tl::expected<void, kv::KvError> first;
  for (uint32_t page : cache.remove_sequence(sequence))
    if (auto released = cache.release_page(page); !released && first) first = tl::unexpected(released.error());
  return first;
}

EngineResult<void> end_request_session(EngineState& st, uint64_t id) {
  st.scheduler->finish(id);
  auto node = st.sessions.extract(id);
  if (node.empty()) return fail(fmt::format("session {} not found", id));
  SessionRecord& record = node.mapped();
  if (auto* runner = std::get_if<decode::DynamicRunner>(&record.participants.target.state.runner); runner && *runner)
    if (auto spare = decode::take_shared_kv(**runner))
      st.spare_kv = std::make_shared<const decode::SpareSharedKv>(std::move(*spare));
  if (auto removed = remove_kv_sequence(*st.cache, record.sequence); !removed)
    return fail(fmt::format("Failed to remove KV sequence {}: {}", record.sequence, removed.error().message()));
  if (st.draft && record.participants.draft)
    if (auto removed = remove_kv_sequence(st.draft->cache, record.draft_sequence); !removed)
      return fail(fmt::format("Failed to remove draft KV sequence: {}", removed.error().message()));
  return {};
}

uint64_t session_page_count(const EngineState& st, uint64_t id) {
  auto it = st.sessions.find(id);
  if (it == st.sessions.end()) return 0;
  const auto* pages = st.cache->page_list(it->second.sequence);
  return pages ? pages->size() : 0;
}

// A pool page takes physical memory when first written, and on a fresh
// prompt that first write is the prefix-cache publication, ahead of the
// turn's first token. Once a turn has delivered its tokens, the free pages
// that the next turn of the same size takes first are backed already, so
// its first token does not wait for the kernel to supply them.
// Within the pool's mapped allowance: memory the governor took back for
// others is not taken again ahead of need.
void prefault_next_turn_pages(EngineState& st, uint64_t pages) {
  constexpr uint64_t kMaxPrefaultBytes = uint64_t{64} << 20;
  if (pages == 0) return;
  uint64_t room = kMaxPrefaultBytes;
  // An allowance that covers the whole pool leaves room for every page
  // without a walk over the pool to count what is resident.
  const auto* lease = st.cache->pool_lease();
  if (st.pool_mapping && lease && st.pool_mapping->holder()->allowance() < lease->bytes()) {
    const uint64_t allowance = st.pool_mapping->holder()->allowance();
    const uint64_t resident = st.cache->resident_bytes();
    room = std::min(room, allowance > resident ? allowance - resident : 0);
  }
  (void)st.cache->prefault_free_pages(kv::Residency::gpu(0), pages, room);
}

EngineResult<KvAdmission> admit_request(EngineState& st, uint64_t session, uint64_t prompt_tokens, uint64_t max_tokens,
                                        bool flag) {
  auto& sched = *st.scheduler;
  const uint64_t r = sched.enqueue(session, prompt_tokens, max_tokens, flag);
  auto admitted = sched.admit_next();
  if (!admitted) {
    sched.remove_request(r);
    return fail(admitted.error().message());
  }
  if (!*admitted) {
    sched.remove_request(r);
    return fail(fmt::format("scheduler had no waiting request after enqueueing request {} for session {}", r, session));
  }
  const auto& a = **admitted;
  if (a.request_id != r || a.session_id != session) {
    if (a.request_id != r) sched.remove_request(a.request_id);
    sched.remove_request(r);
    return fail(fmt::format("scheduler admitted request {} for session {}, expected request {} for session {}",
                            a.request_id, a.session_id, r, session));
  }
  return a;
}

// The package's declared end-of-sequence ids; without them, documents
// before schema v1.2 fall back on the tokenizer's ids and later ones have
// none (their packages say what ends a sequence).
EngineResult<std::vector<uint32_t>> resolve_eos_token_ids(const EngineState& st,
                                                          const text::LoadedTokenizer* tokenizer) {
  if (!st.eos_token_ids.empty()) return st.eos_token_ids;
  const metadata::Value* declared = load::present(st.metadata, metadata::schema::kSchemaVersionKey);
  std::optional<std::string_view> text;
  if (declared && declared->kind == metadata::ValueKind::String) text = declared->s;
  auto version = metadata::parse_schema_version(text);
  if (!version) return fail(version.error());
  const bool before_1_2 = version->major < 1 || (version->major == 1 && version->minor < 2);
  if (before_1_2 && tokenizer) return tokenizer->eos_token_ids;
  return std::vector<uint32_t>{};
}

// The prompt's ids, each within the model's vocabulary: an id without an
// embedding row would otherwise fail inside the model's Gather.
EngineResult<std::vector<uint32_t>> encode_decoder_prompt(const EngineState& st, const Prompt& prompt) {
  std::vector<uint32_t> ids;
  switch (prompt.kind) {
    case Prompt::Kind::Tokens:
      ids = prompt.tokens;
      break;
    case Prompt::Kind::Rows: return fail("multi-row prompts are supported only by workflow pipelines");
    case Prompt::Kind::Text: {
      if (!st.tokenizer) return fail(kNoTokenizer);
      auto encoded = st.tokenizer->encode(prompt.text);
      if (!encoded) return fail(fmt::format("Failed to tokenize prompt: {}", encoded.error().message()));
      ids = std::move(*encoded);
      break;
    }
  }
  if (st.model_vocab_size) {
    for (uint32_t id : ids)
      if (id >= *st.model_vocab_size)
        return fail(fmt::format(
            "prompt token id {} is outside the model's vocabulary of {} tokens; the tokenizer and the model do not "
            "match",
            id, *st.model_vocab_size));
  }
  return ids;
}

// The turn's context limit and what sets it.
struct ContextLimit {
  uint64_t tokens = 0;
  std::string_view source;
};

std::optional<ContextLimit> context_limit_of(const EngineState& st, const sampling::GenerateOptions& o) {
  // A request may stop short of the package's context, never go past it.
  std::optional<ContextLimit> limit;
  auto cap = [&](const std::optional<uint64_t>& tokens, std::string_view source) {
    if (tokens && (!limit || *tokens < limit->tokens)) limit = ContextLimit{*tokens, source};
  };
  cap(st.context_length, "the model's context");
  cap(o.max_context, "the request's max_context");
  if (st.binding.path.kind == decode::DecodePathKind::StaticCache)
    cap(st.binding.path.max_len, "the decoder's static KV cache");
  return limit;
}

// A prompt that fills the context leaves no position for a generated
// token: it is refused before the turn takes anything, rather than
// answered with nothing.
EngineResult<void> check_prompt_fits_context(const std::optional<ContextLimit>& limit, uint64_t prompt_tokens) {
  if (!limit || prompt_tokens < limit->tokens) return {};
  return fail(fmt::format(
      "the prompt has {} tokens, which fills {} of {} tokens and leaves no room to generate; shorten the prompt to at "
      "most {} tokens",
      prompt_tokens, limit->source, limit->tokens, limit->tokens == 0 ? 0 : limit->tokens - 1));
}

// Every road that admits a prompt asks here, before it changes anything:
// the turn's context limit when the prompt leaves room under it, else the
// refusal.
EngineResult<std::optional<ContextLimit>> prompt_context_limit(const EngineState& st, const sampling::GenerateOptions& o,
                                                               uint64_t prompt_tokens) {
  const auto limit = context_limit_of(st, o);
  if (auto fits = check_prompt_fits_context(limit, prompt_tokens); !fits) return tl::unexpected(fits.error());
  return limit;
}

bool runner_is_dynamic(const decode::DecoderState& s) { return std::holds_alternative<decode::DynamicRunner>(s.runner); }

void record_published_prompt(EngineState& st, std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  for (const auto& p : st.published_prompts)
    if (std::equal(p.begin(), p.end(), ids.begin(), ids.end())) return;
  st.published_prompts.emplace_back(ids.begin(), ids.end());
}

// Chunks of the prompt that the KV connector holds, imported as the
// decoder's past KV; returns the tokens imported. The last prompt token is
// always left to compute, so that the step yields logits.
EngineResult<uint64_t> reuse_connector_prefix(EngineState& st, uint64_t session, SessionRecord& rec,
                                              const std::vector<uint32_t>& prompt) {
  if (!st.connector.enabled() || prompt.size() < 2) return uint64_t{0};
  auto extension =
      st.connector.extend_prefix_from_connector(session, prompt, prompt.size(), 0, prompt.size() - 1, kv::FetchMode{1, 0});
  if (extension.tokens == 0) return uint64_t{0};
  auto& p = rec.participants.target;
  const ostrel::memory::BindingIssuer* staging =
      st.memory && st.memory->host_buffers ? &*st.memory->host_buffers : nullptr;
  auto inputs = decode::fetch_connector_kv_into_inputs(*st.bridge, extension.chunks, extension.tokens, staging);
  if (!inputs) return tl::unexpected(inputs.error());
  if (!*inputs) {
    // The host budget has no room to stage the chunks: compute the prompt.
    runtime_config::emit(runtime_config::Level::Debug, load::kTargetEngine,
                         "KV connector import skipped; no host memory to stage it",
                         {{"tokens", std::to_string(extension.tokens)}});
    return uint64_t{0};
  }
  if (auto r = decode::import_kv_zero_copy(p.state, extension.tokens, std::move(**inputs)); !r)
    return tl::unexpected(r.error());
  // The pages follow the decoder; publication mirrors the imported rows.
  if (auto r = st.cache->advance(rec.sequence, extension.tokens); !r)
    return tl::unexpected(decode::kv_advance_error(rec.sequence, r.error()));
  p.fed_tokens = extension.tokens;
  rec.mirrored = 0;
  return extension.tokens;
}

// Free pages a sequence still takes to hold `tokens` tokens: the pages past
// its list, and a copy of its last page when the next token goes into a
// page that a cached prefix shares with it.
uint64_t pages_still_needed(const kv::PageTable& cache, uint64_t sequence, uint64_t tokens) {
  const uint64_t page_size = std::max<uint64_t>(cache.page_size(), 1);
  const auto* pages = cache.page_list(sequence);
  const uint64_t held = pages ? pages->size() : 0;
  const uint64_t total = ceil_div(tokens, page_size);
  uint64_t needed = total > held ? total - held : 0;
  const uint64_t length = cache.length(sequence).value_or(0);
  if (held > 0 && length % page_size != 0 && tokens > length) {
    const kv::Page* last = cache.page(pages->back());
    if (last && last->ref_count >= 2) needed += 1;
  }
  return needed;
}

// Gives back the pages of the oldest published prefixes until the pool's
// free pages cover what the turn's sequence still takes to reach `tokens`
// tokens, or nothing is left to give back. Admission holds a turn to the
// pool's tokens, and the pages the sequence took from a prefix-cache hit
// are its own, so giving every prefix back always leaves room: a hit is
// kept on a pool that one turn fills, and no turn has to make a page
// beyond the pool.
void reclaim_prefix_pages(EngineState& st, uint64_t sequence, uint64_t tokens) {
  const auto residency = kv::Residency::gpu(0);
  while (st.cache->free_page_count(residency) < pages_still_needed(*st.cache, sequence, tokens) &&
         drop_oldest_prefix(st)) {
  }
}

// Prefix reuse before the first step; returns the hit length.
EngineResult<uint64_t> attach_cached_prefix(EngineState& st, uint64_t session, SessionRecord& rec,
                                            const std::vector<uint32_t>& prompt, uint64_t turn_tokens) {
  auto& p = rec.participants.target;
  auto append_prompt = [&] { p.context_tokens.insert(p.context_tokens.end(), prompt.begin(), prompt.end()); };
  if (!p.context_tokens.empty()) {
    append_prompt();
    return std::min<uint64_t>(p.fed_tokens, p.context_tokens.size());
  }
  const auto* runner = std::get_if<decode::DynamicRunner>(&p.state.runner);
  if (!st.bridge || !st.cache || !runner) {
    append_prompt();
    uint64_t best = 0;
    for (const auto& pub : st.published_prompts) {
      const auto m = std::mismatch(pub.begin(), pub.end(), prompt.begin(), prompt.end());
      best = std::max<uint64_t>(best, static_cast<uint64_t>(m.first - pub.begin()));
    }
    return best;
  }
  // Device-resident shared buffers cannot take KV from pages: nothing reused.
  if ((*runner)->kv_mode == decode::DecodeKvMode::SharedBuffer && (*runner)->kv_allocator) {
    append_prompt();
    return uint64_t{0};
  }
  // Recurrent state of a fixed extent cannot be rebuilt from KV pages.
  for (const auto& pair : st.abi.state_pairs) {
    const auto& inputs = st.session->inputs();
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) { return d.name == pair.input; });
    if (it != inputs.end() && it->shape.size() >= 2 && it->shape[it->shape.size() - 2] >= 0) {
      append_prompt();
      return uint64_t{0};
    }
  }
  auto hit = kv::prefix_cache_lookup(st.prefix_cache, prompt, *st.cache);
  const uint64_t h = hit.length;
  if (h == 0) {
    st.prefix_cache.release(prompt, 0, *st.cache);
    // The import writes pages already.
    reclaim_prefix_pages(st, rec.sequence, turn_tokens);
    auto imported = reuse_connector_prefix(st, session, rec, prompt);
    // Nothing imported: the connector is only measured (the probe is a
    // debug event, never KV).
    if (imported && *imported == 0) (void)st.connector.probe_connector_prefix(session, prompt, prompt.size(), 0);
    append_prompt();
    return imported;
  }
  // How far the connector could extend the local hit; its chunks are not
  // materialised over pages the prefix cache already supplies.
  (void)st.connector.probe_connector_prefix(session, prompt, prompt.size(), h);
  // The last prompt token is always recomputed so that the step yields logits.
  const uint64_t reused = h == prompt.size() ? h - 1 : h;
  const uint64_t keep_pages = ceil_div(reused, st.page_size);
  for (uint64_t i = 0; i < keep_pages && i < hit.pages.size(); ++i) st.cache->retain_page(hit.pages[i]);
  st.prefix_cache.release(prompt, h, *st.cache);
  const auto kept = std::span<const uint32_t>(hit.pages).first(std::min<size_t>(keep_pages, hit.pages.size()));
  if (auto r = attach_prefix_pages(*st.cache, rec.sequence, kept, reused); !r) return tl::unexpected(r.error());
  if (reused > 0) {
    if (auto r = load_prefix_kv_tensors(*st.bridge, p.state, *st.cache, rec.sequence, reused); !r)
      return tl::unexpected(r.error());
  }
  p.fed_tokens = reused;
  rec.mirrored = reused;
  append_prompt();
  return h;
}

// Prefix reuse before the first step, then room in the pool for the rest
// of the turn's `turn_tokens` tokens; returns the hit length. The room is
// made once the hit holds its pages, so that no prefix the hit uses is
// given back before it is taken.
EngineResult<uint64_t> reuse_cached_prefix(EngineState& st, uint64_t session, SessionRecord& rec,
                                           const std::vector<uint32_t>& prompt, uint64_t turn_tokens) {
  auto hit = attach_cached_prefix(st, session, rec, prompt, turn_tokens);
  if (hit && st.cache) reclaim_prefix_pages(st, rec.sequence, turn_tokens);
  return hit;
}

EngineResult<void> cache_prefix_pages(EngineState& st, const SessionRecord& rec, std::span<const uint32_t> ids) {
  const uint64_t n = ids.size();
  if (n == 0) return {};
  if (st.prefix_cache.match_prefix(ids).length == n) return {};
  const auto* pages = st.cache->page_list(rec.sequence);
  if (!pages) return fail(fmt::format("sequence {} not found", rec.sequence));
  const uint64_t need = ceil_div(n, st.page_size);
  if (pages->size() < need)
    return fail(fmt::format(
        "prefix publication needs {} KV pages for {} tokens, but sequence {} holds only {}; publish only the mirrored "
        "prefix or raise the KV page budget",
        need, n, rec.sequence, pages->size()));
  st.prefix_cache.insert(ids, std::span<const uint32_t>(pages->data(), need), *st.cache);
  st.prefix_order.emplace_back(ids.begin(), ids.end());
  return {};
}

// Hands the complete chunks of the session's decoded tokens to the KV
// connector. Optional: a failure is a debug event, never the turn's.
void store_session_chunks(EngineState& st, uint64_t session, const SessionRecord& rec) {
  const auto& part = rec.participants.target;
  if (!st.connector.enabled() || !st.bridge || !runner_is_dynamic(part.state)) return;
  const uint64_t fed = part.fed_tokens;
  if (fed < st.connector.chunk_tokens()) return;
  auto skip = [](const BoxedError& e) {
    runtime_config::emit(runtime_config::Level::Debug, load::kTargetEngine, "runner KV export failed; not storing to connector",
                         {{"error", e.render()}});
  };
  auto exported = decode::export_kv_zero_copy(part.state);
  if (!exported) return skip(exported.error());
  auto source = map_present_kv_outputs(*st.bridge, std::move(*exported));
  if (!source) return skip(source.error());
  st.connector.store_chunks_to_connector(session, part.context_tokens, part.context_tokens.size(), fed, *source);
}

EngineResult<void> publish_prefix_cache_state(EngineState& st, uint64_t session, SessionRecord& rec, uint64_t p) {
  store_session_chunks(st, session, rec);
  auto& part = rec.participants.target;
  const auto& tokens = part.context_tokens;
  const uint64_t f = part.fed_tokens;
  if (!st.bridge || !st.cache || !runner_is_dynamic(part.state)) {
    if (p > 0 && f >= p) record_published_prompt(st, std::span(tokens).first(p));
    if (f == tokens.size()) record_published_prompt(st, tokens);
    return {};
  }
  if (f == 0) return {};
  // Device-resident shared buffers cannot take KV back from pages, so pages
  // published from them would never be read.
  const auto& runner = std::get<decode::DynamicRunner>(part.state.runner);
  if (runner->kv_mode == decode::DecodeKvMode::SharedBuffer && runner->kv_allocator) return {};
  // The decoder holds the KV; copy what the pages do not have yet.
  if (rec.mirrored < f) {
    if (auto r = mirror_session_kv_into_pages(*st.bridge, part.state, *st.cache, rec.sequence, rec.mirrored, f); !r)
      return r;
    rec.mirrored = f;
  }
  if (p <= f)
    if (auto r = cache_prefix_pages(st, rec, std::span(tokens).first(p)); !r) return r;
  if (f == tokens.size())
    if (auto r = cache_prefix_pages(st, rec, tokens); !r) return r;
  return {};
}

// The tokenizer's vocabulary as constrained decoding reads it.
class VocabularyView final : public sampling::TokenizerVocabulary {
 public:
  explicit VocabularyView(const text::Tokenizer& t) : t_(t) {}
  std::vector<uint32_t> vocabulary_ids() const override {
    std::vector<uint32_t> ids;
    for (uint64_t id = 0; id <= t_.max_token_id(); ++id)
      if (t_.id_to_token(static_cast<uint32_t>(id))) ids.push_back(static_cast<uint32_t>(id));
    return ids;
  }
  std::optional<std::string> decode_single(uint32_t id) const override {
    const uint32_t one[1] = {id};
    auto text = t_.decode(one, true);
    if (!text) return std::nullopt;
    return std::move(*text);
  }

 private:
  const text::Tokenizer& t_;
};

// Built on the first constrained request and shared by the later ones.
std::shared_ptr<const sampling::DecodedTokenTable> decoded_token_table(EngineState& st) {
  if (!st.token_table && st.tokenizer) st.token_table = sampling::build_decoded_token_table(VocabularyView(st.tokenizer->tokenizer));
  return st.token_table;
}

// One decoder forward pass: a device token on the greedy fast path, else
// the host logits row.
struct NextLogits {
  std::optional<uint32_t> token;
  std::vector<float> logits;
};

EngineResult<NextLogits> decode_next_logits(EngineState& st, SessionRecord& rec, const sampling::GenerateOptions& o,
                                            const sampling::ProcessorList& processors) {
  CORVANE_PROFILE_SPAN(span, "loop.next_logits");
  auto& p = rec.participants.target;
  // No external sampler and no device sampling here; a dynamic runner can
  // give the device argmax.
  const sampling::SamplingRoute route = sampling::choose_sampling_route(processors, o, /*has_external_sampler=*/false,
                                                                        runner_is_dynamic(p.state),
                                                                        /*device_sampling_available=*/false);
  if (route == sampling::SamplingRoute::DeviceArgmax) {
    auto t = decode::greedy_decode_step(*st.session, st.bridge ? &*st.bridge : nullptr, *st.cache, rec.sequence, p);
    if (!t) return tl::unexpected(t.error());
    if (!*t) return fail("greedy fast path unexpectedly returned no token");
    return NextLogits{**t, {}};
  }
  auto row = decode::decode_session_forward(*st.session, st.bridge ? &*st.bridge : nullptr, *st.cache, rec.sequence, p);
  if (!row) return tl::unexpected(row.error());
  return NextLogits{std::nullopt, std::move(*row)};
}

EngineResult<CommitResult> decode_commit_token(EngineState& st, SessionRecord& rec, LoopState& loop,
                                               const sampling::GenerateOptions& o,
                                               const sampling::ProcessorList& processors, sampling::SamplerRng& rng,
                                               NextLogits next) {
  auto& p = rec.participants.target;
  uint32_t token = 0;
  if (next.token) {
    token = *next.token;
  } else {
    if (next.logits.empty()) return fail("a forward pass produced neither a device token nor host logits");
    sampling::SamplingContext ctx;
    if (!processors.empty()) {
      const size_t prompt_len = p.context_tokens.size() - loop.generated.size();
      ctx.prompt_tokens.assign(p.context_tokens.begin(), p.context_tokens.begin() + static_cast<ptrdiff_t>(prompt_len));
      ctx.generated_tokens = loop.generated;
      ctx.generated_text = loop.text;
    }
    {
      CORVANE_PROFILE_SPAN(span, "loop.sampling");
      auto t = sampling::sample_token(next.logits, ctx, o, processors, rng);
      if (!t) return fail(t.error().message());
      token = *t;
    }
    if (o.top_logprobs) loop.logprobs.push_back(token_logprobs(next.logits, token, *o.top_logprobs));
  }
  return commit_selected_token(st, rec, loop, o, processors, token, true);
}

}  // namespace

EngineResult<CommitResult> commit_selected_token(EngineState& st, SessionRecord& rec, LoopState& loop,
                                                 const sampling::GenerateOptions& o,
                                                 const sampling::ProcessorList& processors, uint32_t token,
                                                 bool append) {
  auto& p = rec.participants.target;
  {
    CORVANE_PROFILE_SPAN(span, "loop.commit_token");
    if (span.tracing()) span.add_attribute("token_id", std::to_string(token));
    if (append) {
      p.context_tokens.push_back(token);
      rec.awaiting_forward = true;
    }
    st.scheduler->note_generated_token(rec.sequence);
  }

  // Stop tests: end-of-sequence first, then the stop entries.
  CORVANE_PROFILE_SPAN(selected, "loop.commit_selected");
  if (selected.tracing()) selected.add_attribute("token_id", std::to_string(token));
  loop.generated.push_back(token);
  CommitResult out{token, Finish::Continue, 0};
  if (!processors.empty()) {
    // The bytes this token adds: a character split over tokens arrives with
    // the token that completes it, so a stop text never matches half of one.
    const size_t fresh_from = loop.text.size();
    {
      CORVANE_PROFILE_SPAN(span, "loop.detokenize");
      if (!loop.stream) loop.stream.emplace(*st.tokenizer);
      auto piece = loop.stream->push(token);
      if (!piece) return fail(fmt::format("Failed to detokenize token {}: {}", token, piece.error().message()));
      loop.text += *piece;
    }
    if (sampling::is_eos_token(o, token)) {
      out.finish = Finish::Eos;
    } else {
      sampling::SamplingContext ctx;
      ctx.prompt_tokens = p.context_tokens;
      ctx.generated_tokens = loop.generated;
      ctx.generated_text = loop.text;
      if (auto m = sampling::stop_match_for_request(processors, o, ctx, fresh_from)) {
        out.finish = Finish::StopSequence;
        out.value = m->index;
        loop.stop_text_end = m->text_end;
      }
    }
  } else if (sampling::is_eos_token(o, token)) {
    out.finish = Finish::Eos;
  }
  ++loop.committed;
  return out;
}

FinishReason finish_reason_of(const sampling::GenerateOptions& o, const CommitResult& c) {
  if (c.finish == Finish::Eos) return {FinishReason::Kind::EosToken, 0, {}};
  if (c.finish == Finish::StopSequence) return {FinishReason::Kind::StopSequence, c.value, o.stop[c.value].text};
  return {FinishReason::Kind::MaxTokens, 0, {}};
}

std::string turn_text(const LoopState& loop, const FinishReason& reason, std::string decoded) {
  if (reason.kind != FinishReason::Kind::StopSequence || !loop.stop_text_end) return decoded;
  return loop.text.substr(0, std::min(*loop.stop_text_end, loop.text.size()));
}

EngineResult<GenerateResult> build_generate_result(const EngineState& st, const LoopState& loop, FinishReason reason,
                                                   bool with_logprobs) {
  if (!st.tokenizer) return fail(kNoTokenizer);
  auto text = st.tokenizer->decode_tokens(loop.generated);
  if (!text) return fail(fmt::format("Failed to detokenize generated tokens: {}", text.error().message()));
  GenerateResult r;
  r.text = turn_text(loop, reason, std::move(*text));
  r.finish_reason = std::move(reason);
  r.token_ids = loop.generated;
  r.prefix_cache_hit_len = loop.hit;
  if (with_logprobs) r.top_logprobs = loop.logprobs;
  return r;
}

namespace {

// The decoder turn's decode core as the workflow's token-policy host drives
// it: a forward pass, then the commit of one token from its scores.
class TurnDecodeCore final : public pipeline::DecodeCore {
 public:
  TurnDecodeCore(EngineState& st, SessionRecord& rec, LoopState& loop, const sampling::GenerateOptions& o,
                 const sampling::ProcessorList& processors, sampling::SamplerRng& rng)
      : st_(st), rec_(rec), loop_(loop), o_(o), processors_(processors), rng_(rng) {}

  decode::BoxedStatus next_logits() override {
    auto next = decode_next_logits(st_, rec_, o_, processors_);
    if (!next) return tl::unexpected(next.error());
    next_ = std::move(*next);
    return {};
  }
  decode::Boxed<Committed> commit_token() override {
    auto c = decode_commit_token(st_, rec_, loop_, o_, processors_, rng_, std::move(next_));
    if (!c) return tl::unexpected(c.error());
    Committed out{c->token, std::nullopt};
    if (c->finish == Finish::Eos) out.finish = FinishReason{FinishReason::Kind::EosToken, 0, {}};
    if (c->finish == Finish::StopSequence)
      out.finish = FinishReason{FinishReason::Kind::StopSequence, c->value, o_.stop[c->value].text};
    return out;
  }
  uint64_t sequence_length() const override { return rec_.participants.target.context_tokens.size(); }
  const std::vector<uint32_t>& committed_tokens() const override { return loop_.generated; }
  uint64_t prefix_cache_hit_len() const override { return loop_.hit; }

 private:
  EngineState& st_;
  SessionRecord& rec_;
  LoopState& loop_;
  const sampling::GenerateOptions& o_;
  const sampling::ProcessorList& processors_;
  sampling::SamplerRng& rng_;
  NextLogits next_;
};

// The request's ordered logits processors with its constraint state, built
// before admission so that a constraint that cannot compile is refused
// before the request takes a place in the scheduler.
EngineResult<sampling::ProcessorList> setup_constrained_decoding(EngineState& st, const sampling::GenerateOptions& o) {
  std::shared_ptr<const sampling::DecodedTokenTable> table;
  std::optional<sampling::TokenizerGrammarBuilder> grammar;
  if (o.constraint) {
    if (!st.tokenizer) return fail("constrained decoding requires a tokenizer");
    table = decoded_token_table(st);
    grammar.emplace(st.tokenizer->tokenizer);
  }
  auto processors = sampling::build_logits_processors(o, table, false, grammar ? &*grammar : nullptr);
  if (!processors) return fail(processors.error().message());
  return std::move(*processors);
}

EngineResult<GenerateResult> decode_turn(EngineState& st, uint64_t session, SessionRecord& rec,
                                         const std::vector<uint32_t>& prompt,
                                         const sampling::GenerateOptions& o, std::optional<uint64_t> context_limit,
                                         std::optional<ToolCallDecoder>& tools,
                                         const sampling::ProcessorList& processors) {
  // Every token the turn's sequence may hold: what it holds already, the
  // prompt and the granted budget.
  const uint64_t turn_tokens = support::saturating_add(
      support::saturating_add(rec.participants.target.context_tokens.size(), prompt.size()), o.max_new_tokens);
  auto hit = reuse_cached_prefix(st, session, rec, prompt, turn_tokens);
  if (!hit) return tl::unexpected(hit.error());
  std::optional<sampling::SamplerRng> rng;
  try {
    rng.emplace(sampling::SamplerRng::from_optional_seed(o.seed));
  } catch (const support::InternalError& e) {
    return fail(fmt::format("cannot seed the sampling generator: {}", e.what()));
  }
  LoopState loop;
  loop.hit = *hit;
  if (!tools && speculation_available_for_request(st, o))
    return run_speculative_drive(st, rec, std::move(loop), o, context_limit, processors, *rng);
  if (!st.tokenizer) return fail("this package declares no tokenizer, so it cannot decode text");
  if (!st.session) return fail("ORT backend must own a decoder session");

  // The package's generation loop orders the steps: the decode core runs
  // its forward passes and samples, the tool-call decoder observes what the
  // loop emits and is finished at the turn's semantic commit.
  TurnDecodeCore core(st, rec, loop, o, processors, *rng);
  std::optional<StagedToolCalls> staged;
  if (tools) staged.emplace(*tools, &*st.tokenizer);
  auto generated = pipeline::run_policy_hosted_generation(*st.decoder_workflow, core, prompt, context_limit, o,
                                                          &*st.tokenizer, staged ? &*staged : nullptr, nullptr);
  if (!generated) return tl::unexpected(generated.error());
  GenerateResult r;
  r.text = turn_text(loop, generated->finish_reason, std::move(generated->text));
  r.finish_reason = std::move(generated->finish_reason);
  r.token_ids = loop.generated;
  r.tool_calls = std::move(generated->tool_calls);
  r.prefix_cache_hit_len = loop.hit;
  if (o.top_logprobs) r.top_logprobs = std::move(loop.logprobs);
  return r;
}

EngineResult<GenerateResult> flush_pending_forward(EngineState& st, SessionRecord& rec,
                                                   std::optional<uint64_t> context_limit, GenerateResult result,
                                                   const std::optional<BudgetLowering>& lowering) {
  auto& p = rec.participants.target;
  if (!(context_limit && p.context_tokens.size() > *context_limit)) {
    if (rec.awaiting_forward && p.fed_tokens < p.context_tokens.size()) {
      if (!st.session) return fail("ORT backend must own a decoder session");
      // The pass only feeds the tokens; its logits are not read. A runner
      // that can pick the token itself spares copying them out.
      const decode::PageMirror* mirror = st.bridge ? &*st.bridge : nullptr;
      auto fed = decode::greedy_decode_step(*st.session, mirror, *st.cache, rec.sequence, p);
      if (!fed) return tl::unexpected(fed.error());
      if (!*fed) {
        auto row = decode::decode_session_forward(*st.session, mirror, *st.cache, rec.sequence, p);
        if (!row) return tl::unexpected(row.error());
      }
    }
    rec.awaiting_forward = false;
  }
  result.budget_lowering = lowering;
  return result;
}

EngineResult<GenerateResult> replay_stream_events(const EngineState& st, GenerateResult result,
                                                  const StreamCallback* callback) {
  if (!st.tokenizer) return fail(kNoTokenizer);
  if (!callback || !*callback) return result;
  text::TextStream stream(*st.tokenizer);
  // A stop entry can end the text inside the last token: the events carry
  // the returned text and no more.
  size_t room = result.text.size();
  for (size_t i = 0; i < result.token_ids.size(); ++i) {
    const bool last = i + 1 == result.token_ids.size();
    auto piece = stream.next(result.token_ids[i], last);
    if (!piece) return fail(piece.error().message());
    if (result.finish_reason.kind == FinishReason::Kind::StopSequence) {
      if (piece->size() > room) piece->resize(room);
      room -= piece->size();
    }
    TokenEvent ev{std::move(*piece), result.token_ids[i], std::nullopt};
    if (last) ev.finish_reason = result.finish_reason;
    if (auto r = (*callback)(ev); !r) return tl::unexpected(r.error());
  }
  return result;
}

EngineResult<GenerateResult> run_decoder_turn(EngineState& st, uint64_t session, GenerateRequest request,
                                              bool admission_flag, const ToolCallPolicy& policy,
                                              const AdmissionHook* admission_hook, const StreamCallback* callback) {
  auto tools = check_tool_call_policy(st, policy);
  if (!tools) return tl::unexpected(tools.error());
  if (auto v = sampling::validate_generation_options(request.options); !v) return fail(v.error().message());
  sampling::GenerateOptions options = request.options;
  auto eos = resolve_eos_token_ids(st, st.tokenizer ? &*st.tokenizer : nullptr);
  if (!eos) return tl::unexpected(eos.error());
  sampling::merge_request_eos_ids(options, *eos);
  auto prompt = encode_decoder_prompt(st, request.prompt);
  if (!prompt) return tl::unexpected(prompt.error());
  if (prompt->empty()) return fail("prompt must contain at least one token");
  if (!st.sessions.contains(session)) return fail(fmt::format("session {} not found", session));
  const auto limit = prompt_context_limit(st, options, prompt->size());
  if (!limit) return tl::unexpected(limit.error());
  const auto context_limit = *limit ? std::optional<uint64_t>((*limit)->tokens) : std::nullopt;
  if (!st.tokenizer) return fail(kNoTokenizer);
  auto processors = setup_constrained_decoding(st, options);
  if (!processors) return tl::unexpected(processors.error());

  auto admission = admit_request(st, session, prompt->size(), options.max_new_tokens, admission_flag);
  if (!admission) return tl::unexpected(admission.error());
  options.max_new_tokens = admission->granted_max_tokens;
  if (admission_hook && *admission_hook) (*admission_hook)();

  auto node = st.sessions.extract(session);
  if (node.empty()) {
    st.scheduler->finish(session);
    return fail(fmt::format("session {} not found", session));
  }
  SessionRecord& rec = node.mapped();
  auto put_back = [&] {
    st.sessions.insert(std::move(node));
    st.scheduler->finish(session);
  };
  st.turn_counter = st.turn_counter == UINT64_MAX ? UINT64_MAX : st.turn_counter + 1;
  auto baseline = decode::admit_atomic_decoder_turn(st.turn_counter, rec.participants);
  if (!baseline) {
    put_back();
    return tl::unexpected(baseline.error());
  }
  const uint64_t mirrored_before = rec.mirrored;
  const SpeculationCounters counters_before = st.speculation_counters;
  const uint64_t length_before = st.cache->length(rec.sequence).value_or(0);

  auto result = decode_turn(st, session, rec, *prompt, options, context_limit, *tools, *processors);
  if (result) result = flush_pending_forward(st, rec, context_limit, std::move(*result), admission->budget_lowering);
  if (!result) {
    decode::ParticipantCache target{&*st.cache, rec.sequence, st.bridge ? &*st.bridge : nullptr, &rec.mirrored};
    std::optional<decode::ParticipantCache> draft;
    if (st.draft && rec.participants.draft)
      draft = decode::ParticipantCache{&st.draft->cache, rec.draft_sequence,
                                       st.draft->mirror ? &*st.draft->mirror : nullptr, &rec.draft_mirrored};
    st.speculation_counters = counters_before;
    auto restored = decode::restore_decoder_baseline(std::move(*baseline), rec.participants, target, draft,
                                                     rec.participants.draft.has_value());
    BoxedError error = result.error();
    if (!restored) {
      error = result.error().context(fmt::format("atomic decoder turn failed and its baseline restoration also failed: {}",
                                                 restored.error().render()));
    } else {
      ++st.baseline_restorations;
      const auto& target_state = rec.participants.target;
      st.last_restored = EngineState::RestoredBaseline{st.cache->length(rec.sequence).value_or(UINT64_MAX),
                                                       decode::runner_cursor(target_state.state.runner),
                                                       target_state.context_tokens.size()};
      rec.mirrored = std::min(mirrored_before, length_before);
      rec.awaiting_forward = false;
    }
    put_back();
    return tl::unexpected(error);
  }

  // The turn's effects stand once its transaction commits.
  if (auto committed = decode::commit_turn(baseline->transaction); !committed) {
    put_back();
    return tl::unexpected(committed.error().context("commit runtime participant"));
  }
  if (!(context_limit && rec.participants.target.context_tokens.size() > *context_limit)) {
    // Publication is optional: a failure leaves the turn committed.
    if (auto published = publish_prefix_cache_state(st, session, rec, prompt->size()); !published)
      runtime_config::emit(runtime_config::Level::Debug, load::kTargetEngine,
                           "committed decoder turn could not publish optional prefix-cache state",
                           {{"error", published.error().render()}});
  }
  put_back();
  return replay_stream_events(st, std::move(*result), callback);
}

// The session of the engine's that a workflow execution names (decimal, one
// optional leading '+'), if any.
std::optional<uint64_t> named_workflow_session(const EngineState& st, const std::optional<std::string>& named) {
  if (!named) return std::nullopt;
  std::string_view digits = *named;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && st.workflow_sessions.contains(id))
    return id;
  return std::nullopt;
}

}  // namespace

// A workflow engine's generation: the request becomes one workflow turn,
// admitted like any other generation.
EngineResult<GenerateResult> Engine::generate_with_pipeline_callbacks(pipeline::WorkflowExecution execution,
                                                                      const ToolCallPolicy& policy,
                                                                      const AdmissionHook* admission_hook,
                                                                      const StreamCallback* callback) {
  EngineState& st = *state_;
  if (!st.workflow) return fail("this engine runs a decoder, not a workflow pipeline");
  pipeline::PipelineRuntime& rt = *st.workflow;
  if (auto refusal = rt.workflow->admission.refusal()) return fail(pipeline::refusal_message(*refusal));
  if (auto r = check_tool_call_policy(st, policy); !r) return tl::unexpected(r.error());
  // Only the speculative drivers (DFlash, candidate tree) honour a
  // cancellation signal.
  const bool dflash_road = dflash::dflash_plan_summary(rt).has_value();
  const bool candidate_tree = !dflash_road && pipeline::candidate_tree_selection(rt).has_value();
  if (execution.generation_control && !dflash_road && !candidate_tree)
    return fail(GenerationControlUnsupported{"Engine::generate_with_pipeline_callbacks",
                                             "a workflow without a specialized speculative driver"}
                    .message());
  if (auto v = sampling::validate_generation_options(execution.options); !v) return fail(v.error().message());
  const text::LoadedTokenizer* tokenizer = rt.pipeline ? rt.pipeline->tokenizer("") : nullptr;
  // The prompt's length (a row's, for a prompt of rows) and the admission
  // size: every row's tokens.
  uint64_t prompt_length = 0, prompt_size = 0;
  switch (execution.prompt.kind) {
    case pipeline::WorkflowPrompt::Kind::Text: {
      if (!tokenizer)
        return fail(
            "this package declares a prompt_tokens input but ships no tokenizer, so a text prompt cannot be encoded for "
            "it; supply token ids instead");
      auto ids = tokenizer->encode(execution.prompt.text);
      if (!ids) return fail(fmt::format("Failed to tokenize prompt: {}", ids.error().message()));
      prompt_length = prompt_size = ids->size();
      break;
    }
    case pipeline::WorkflowPrompt::Kind::Tokens: prompt_length = prompt_size = execution.prompt.tokens.size(); break;
    case pipeline::WorkflowPrompt::Kind::Rows: {
      for (const auto& row : execution.prompt.rows) prompt_length = std::max<uint64_t>(prompt_length, row.size());
      if (__builtin_mul_overflow(execution.prompt.rows.size(), prompt_length, &prompt_size))
        return fail("workflow prompt rows overflow the admission size");
      break;
    }
  }
  // The conversation a named session holds is replayed ahead of the prompt,
  // so it counts against the context and is admitted with it.
  const std::optional<uint64_t> named = named_workflow_session(st, execution.session_id);
  const uint64_t held = named ? pipeline::session_conversation_length(rt, std::to_string(*named)) : 0;
  uint64_t context_tokens = 0;
  if (__builtin_add_overflow(prompt_size, held, &prompt_size) ||
      __builtin_add_overflow(prompt_length, held, &context_tokens))
    return fail("workflow session size overflows the admission size");
  if (auto fits = prompt_context_limit(st, execution.options, context_tokens); !fits)
    return tl::unexpected(fits.error());
  // The named session, else a fresh one from the counter.
  const uint64_t session = named ? *named : st.session_counter.fetch_add(1) + 1;
  // Only a workflow with session-scoped state has a session to continue.
  const auto& cells = rt.workflow->plan.index.state_cells;
  if (std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.second.session; }))
    st.workflow_sessions.try_emplace(session, 0);
  execution.session_id = std::to_string(session);
  auto admission = admit_request(st, session, prompt_size, execution.options.max_new_tokens, true);
  if (!admission) return tl::unexpected(admission.error());
  auto generated = [&]() -> EngineResult<pipeline::WorkflowGeneration> {
    auto eos = resolve_eos_token_ids(st, tokenizer);
    if (!eos) return tl::unexpected(eos.error());
    sampling::merge_request_eos_ids(execution.options, *eos);
    if (admission_hook && *admission_hook) (*admission_hook)();
    if (execution.prompt.kind == pipeline::WorkflowPrompt::Kind::Text) {
      auto ids = tokenizer->encode(execution.prompt.text);
      if (!ids) return fail(fmt::format("failed to encode the prompt: {}", ids.error().message()));
      execution.prompt = pipeline::WorkflowPrompt{pipeline::WorkflowPrompt::Kind::Tokens, {}, std::move(*ids), {}};
    }
    auto decoder = check_tool_call_policy(st, policy);
    if (!decoder) return tl::unexpected(decoder.error());
    std::optional<StagedToolCalls> staged;
    if (*decoder) staged.emplace(**decoder, tokenizer);
    pipeline::TokenSink sink;
    if (callback && *callback)
      sink = [&](const std::string& text, uint32_t token, const sampling::FinishReason* finish) -> decode::BoxedStatus {
        TokenEvent ev{text, token, finish ? std::optional<FinishReason>(*finish) : std::nullopt};
        return (*callback)(ev);
      };
    const sampling::GenerateOptions options = execution.options;
    if (dflash_road)
      return dflash::run_dflash(rt, options, std::move(execution), tokenizer, staged ? &*staged : nullptr,
                                sink ? &sink : nullptr);
    if (candidate_tree)
      return pipeline::run_candidate_tree(rt, options, std::move(execution), tokenizer, staged ? &*staged : nullptr,
                                          sink ? &sink : nullptr);
    return pipeline::run_workflow_generation(rt, options, tokenizer, std::move(execution), nullptr,
                                             staged ? &*staged : nullptr, sink ? &sink : nullptr);
  }();
  st.scheduler->finish(session);
  if (!generated) return tl::unexpected(generated.error());
  GenerateResult result;
  result.budget_lowering = admission->budget_lowering;
  result.finish_reason = std::move(generated->finish_reason);
  result.text = std::move(generated->text);
  result.token_ids = std::move(generated->token_ids);
  result.tool_calls = std::move(generated->tool_calls);
  result.prefix_cache_hit_len = generated->prefix_cache_hit_len;
  return result;
}

EngineResult<GenerateResult> Engine::run_in_workflow_session(uint64_t session, pipeline::WorkflowExecution execution,
                                                             const ToolCallPolicy& policy,
                                                             const AdmissionHook* admission_hook,
                                                             const StreamCallback* stream_callback) {
  EngineState& st = *state_;
  if (!st.workflow) return fail("this engine runs a decoder, not a workflow pipeline");
  // A package whose sessions carry nothing cannot have one to continue,
  // whatever the id.
  const metadata::Value& spec = st.workflow->workflow->spec;
  if (pipeline::find_tokens_output(spec) && !pipeline::has_carried_session_state(st.workflow->workflow->plan.index))
    return fail(pipeline::refusal_message(pipeline::NoSessionState{}));
  auto known = st.workflow_sessions.find(session);
  if (known == st.workflow_sessions.end()) return fail(fmt::format("session {} not found", session));
  execution.session_id = std::to_string(session);
  auto result = generate_with_pipeline_callbacks(std::move(execution), policy, admission_hook, stream_callback);
  // The session's token count follows what the pipeline holds for it.
  auto tokens = pipeline::session_conversation_tokens(*st.workflow, std::to_string(session));
  uint64_t& count = known->second;
  if (result && tokens) {
    count = tokens->size();
  } else if (result) {
    count = support::checked_add<uint64_t>(count, result->token_ids.size()).value_or(UINT64_MAX);
  }
  return result;
}

EngineResult<GenerateResult> Engine::dispatch_generate(GenerateRequest request, const ToolCallPolicy& policy,
                                                       const AdmissionHook* admission_hook,
                                                       const StreamCallback* stream_callback) {
  auto& st = *state_;
  if (st.workflow) {
    if (auto refusal = st.workflow->workflow->admission.refusal()) return fail(pipeline::refusal_message(*refusal));
    if (auto r = check_tool_call_policy(st, policy); !r) return tl::unexpected(r.error());
    pipeline::WorkflowExecution execution;
    execution.options = std::move(request.options);
    static_assert(static_cast<int>(Prompt::Kind::Rows) == static_cast<int>(pipeline::WorkflowPrompt::Kind::Rows) &&
                  static_cast<int>(Prompt::Kind::Tokens) == static_cast<int>(pipeline::WorkflowPrompt::Kind::Tokens));
    execution.prompt.kind = static_cast<pipeline::WorkflowPrompt::Kind>(request.prompt.kind);
    execution.prompt.text = std::move(request.prompt.text);
    execution.prompt.tokens = std::move(request.prompt.tokens);
    execution.prompt.rows = std::move(request.prompt.rows);
    const uint64_t before = st.session_counter.load();
    auto result = generate_with_pipeline_callbacks(std::move(execution), policy, admission_hook, stream_callback);
    // A plain generation names no session and learns none, so no later call
    // can continue the one it ran in: what it committed goes with it instead
    // of accumulating for the engine's lifetime.
    if (st.session_counter.load() != before) {
      const uint64_t session = before + 1;
      pipeline::close_session_state(*st.workflow, std::to_string(session));
      st.workflow_sessions.erase(session);
    }
    return result;
  }
  if (auto r = check_tool_call_policy(st, policy); !r) return tl::unexpected(r.error());
  auto session = open_request_session(st);
  if (!session) return tl::unexpected(session.error());
  auto result = run_decoder_turn(st, *session, std::move(request), true, policy, admission_hook, stream_callback);
  const uint64_t turn_pages = session_page_count(st, *session);
  auto ended = end_request_session(st, *session);
  if (!result) return result;
  if (!ended) return tl::unexpected(ended.error());
  prefault_next_turn_pages(st, turn_pages);
  return result;
}

}  // namespace corvane::engine
