#include "corvane/engine/core/load_sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/engine/core/engine_state.h"
#include "corvane/engine/core/kv_pool.h"
#include "corvane/engine/governor/engine_memory_plan.h"
#include "corvane/engine/load/metadata_access.h"
#include "corvane/engine/load/model_load.h"
#include "corvane/engine/load/package_abi.h"
#include "corvane/engine/load/placement.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_model.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validation.h"
#include "corvane/ort/profile.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/text/tokenizer_config.h"
#include "support/allocation_note.h"
#include "support/checked.h"

namespace corvane::engine {

namespace fs = std::filesystem;
namespace sc = metadata::schema;

namespace {

tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// The package's longest sequence.
std::optional<uint64_t> declared_context_length(const metadata::Value& md) {
  return load::present_u64(load::present(md, sc::kModelKey), sc::kMaxSequenceLength);
}

// The KV geometry the package's attention record declares.
DeclaredKvGeometry declared_kv_geometry(const metadata::Value& md) {
  const metadata::Value* model = load::present(md, sc::kModelKey);
  const metadata::Value* attention = model ? load::present(*model, sc::kAttentionKey) : nullptr;
  return {load::present_u64(attention, sc::kHeadDim), load::present_u64(attention, sc::kNumKvHeads)};
}

std::optional<std::vector<governor::KvLayerConfig>> kv_layers(const std::optional<KvBridge>& bridge) {
  if (!bridge) return std::nullopt;
  return std::vector<governor::KvLayerConfig>(
      bridge->layers.size(), governor::KvLayerConfig{static_cast<int64_t>(bridge->heads), bridge->head_dim});
}

// The model's vocabulary size: the fixed last extent of its logits output,
// else the package's declared `model.vocab_size`; none when neither says.
std::optional<uint64_t> model_vocab_size(const ort::OrtSession& session, const decode::DecoderAbi& abi,
                                         const metadata::Value& md) {
  auto logits = decode::resolve_logits_output(session.outputs(), abi.logits_output, "logits_output", {});
  if (logits && *logits) {
    for (const auto& port : session.outputs())
      if (port.name == (*logits)->name && !port.shape.empty() && port.shape.back() > 0)
        return static_cast<uint64_t>(port.shape.back());
  }
  return load::present_u64(load::present(md, sc::kModelKey), sc::kModelVocabSize);
}

// KV page geometry: from the bridge's layers when `full` (none: KV required
// but of unknown size), else the page size alone.
EngineResult<governor::KvPageGeometry> page_accounting(const std::optional<KvBridge>& bridge, bool full,
                                                       const EngineConfig& config) {
  if (!full) return load::page_size_only_accounting(config.page_size);
  auto g = governor::kv_page_accounting(kv_layers(bridge), config.page_size, config.kv_quantized);
  if (!g) return fail(g.error());
  return *g;
}

// The inspection of the directory: its metadata, and whether it is a single
// autoregressive decoder. Without a metadata document any failure to derive
// a workflow is the migration notice.
EngineResult<metadata::Value> inspect_metadata(const fs::path& dir, const decode::ModelDirectory& resolved) {
  const std::string name = dir.string();
  // A link in the document's place that leads nowhere is a broken document,
  // not a package without one.
  if (!resolved.inference_metadata) {
    for (const char* file : {"inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json"}) {
      std::error_code ec;
      if (!fs::is_symlink(resolved.directory / file, ec)) continue;
      auto text = metadata::read_document_text(resolved.directory / file);
      if (!text) return fail(text.error().message());
    }
  }
  auto md = load::load_inference_metadata(resolved);
  if (!md) {
    if (resolved.inference_metadata) return tl::unexpected(md.error());
    // The notice alone would hide why nothing was derived (a broken
    // genai_config.json, say): its cause follows it.
    return fail(fmt::format("{}\nNo workflow could be derived from the package: {}", load::migration_notice(name),
                            md.error().render()));
  }
  if (!load::present(*md, sc::kPipelineKey)) return fail(load::migration_notice(name));
  return std::move(*md);
}

std::string device_text(const load::EngineDevice& d) {
  switch (d.kind) {
    case load::EngineDevice::Kind::Cpu: return "cpu";
    case load::EngineDevice::Kind::Cuda: return fmt::format("cuda:{}", d.index);
    case load::EngineDevice::Kind::Other: break;
  }
  return fmt::format("{}:{}", d.provider, d.index);
}

std::string speculation_text(const load::SpeculationMethod& m) {
  static constexpr const char* kNames[] = {"none", "draft_model", "prompt_lookup", "mtp", "eagle3"};
  return kNames[m.index()];
}

// Why the decoder's KV is or is not written into a shared buffer.
std::string binding_reason(const decode::DecodePath& path, const load::FixedCapacityBinding& binding,
                           std::optional<decode::StateAliasing> aliasing) {
  if (path.shared_buffer)
    return fmt::format("present KV is written in place into shared buffers of {} tokens", path.max_len.value_or(0));
  if (path.kind != decode::DecodePathKind::PastPresent) return "the decoder keeps no KV between steps";
  if (!binding.reason.empty()) return binding.reason;
  if (path.sliding_window) return "a sliding attention window moves the KV instead of filling a buffer";
  if (!aliasing || *aliasing == decode::StateAliasing::Forbidden)
    return "the package does not let present KV alias past KV";
  if (!binding.enabled) return "the session's execution providers cannot bind present KV to a fixed-capacity buffer";
  return "no maximum sequence length bounds a shared KV buffer";
}

// Admission's ceiling held to the KV pool allocated at load: a request that
// the pool cannot hold is refused or lowered before its turn, not failed
// during it.
class PoolBoundCeiling final : public governor::AdmissionCeiling {
 public:
  PoolBoundCeiling(std::shared_ptr<const governor::AdmissionCeiling> inner, uint64_t pool_bytes)
      : inner_(std::move(inner)), pool_bytes_(pool_bytes) {}
  uint64_t ceiling_bytes() const override {
    return inner_ ? std::min(inner_->ceiling_bytes(), pool_bytes_) : pool_bytes_;
  }
  std::string debug() const override {
    return fmt::format("PoolBoundCeiling {{ inner: {}, pool_bytes: {} }}", inner_ ? inner_->debug() : "None",
                       pool_bytes_);
  }

 private:
  std::shared_ptr<const governor::AdmissionCeiling> inner_;
  uint64_t pool_bytes_;
};

// A fingerprint of the model's files: the directory's resolved path and,
// for every entry in it, its name, size, inode and modification time. Two
// directories, or one directory whose files were replaced, never share it.
std::string model_fingerprint(const fs::path& dir) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  auto mix_text = [&](const std::string& text) {
    mix(text.data(), text.size());
    mix("", 1);
  };
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(dir, ec);
  mix_text((ec ? dir : resolved).string());
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) {
    mix_text(name.filename().string());
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    const int64_t facts[] = {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_ino),
                             static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    mix(facts, sizeof facts);
  }
  return fmt::format("{:016x}", h);
}

// The identifier chunks are stored under when the configuration names none:
// the directory's last name, with the fingerprint of its files after it, so
// a connector never serves one model's KV to another of the same name.
std::string default_model_id(const fs::path& dir) {
  fs::path p = dir;
  if (p.filename().empty()) p = p.parent_path();  // a trailing separator
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") name = "corvane-model";
  return fmt::format("{}@{}", name, model_fingerprint(dir));
}

}  // namespace

std::vector<uint32_t> declared_eos_ids(const metadata::Value& md) {
  const metadata::Value* package = load::present(md, sc::kPackageKey);
  const metadata::Value* tokenizer = package ? load::present(*package, sc::kTokenizerKey) : nullptr;
  const metadata::Value* special = tokenizer ? load::present(*tokenizer, sc::kSpecialTokens) : nullptr;
  const metadata::Value* eos = special ? load::present(*special, sc::kEosTokenId) : nullptr;
  std::vector<uint32_t> ids;
  if (eos && eos->kind == metadata::ValueKind::List)
    for (const metadata::Value& v : eos->items)
      if (v.kind == metadata::ValueKind::UInt && v.u <= std::numeric_limits<uint32_t>::max())
        ids.push_back(static_cast<uint32_t>(v.u));
  return ids;
}


EngineResult<kv::KvConnectorBridge> build_kv_connector(const KvConnectorConfig& config, const fs::path& model_dir,
                                                       uint64_t kv_layers) {
  if (!config.local_tier) return kv::KvConnectorBridge::disabled();
  // One connector per loaded model: each engine counts its sessions from 0,
  // so chunks of two engines in one connector could answer each other.
  auto connector = kv::LocalTiered::create(*config.local_tier);
  if (!connector)
    return fail(fmt::format("failed to build LocalTiered KV connector: {}", connector.error().message()));
  auto bridge = kv::build_connector_bridge(std::move(*connector), config.model_id.value_or(default_model_id(model_dir)),
                                           config.isolation_domain,
                                           config.chunk_tokens == 0 ? uint64_t{256} : config.chunk_tokens, 0,
                                           std::max<uint64_t>(kv_layers, 1), config.bridge_flag ? 1 : 0,
                                           config.bridge_fraction);
  if (!bridge) return fail(bridge.error());
  bridge->set_event_sink([](const kv::BridgeEvent& e) {
    runtime_config::emit(runtime_config::Level::Debug, e.target, e.message, e.fields);
  });
  return std::move(*bridge);
}

bool declares_fixed_state_without_kv(const decode::DecoderAbi* abi) {
  if (!abi) return false;
  if (abi->kv_inputs && !abi->kv_inputs->empty()) return false;
  return !abi->state_pairs.empty() && (!abi->kv_outputs || abi->kv_outputs->empty());
}

EngineResult<std::unique_ptr<EngineState>> resolve_engine_load(const fs::path& dir, EngineConfig config,
                                                               ort::SessionConfig session_config,
                                                               bool programmatic_providers,
                                                               std::shared_ptr<const EngineLoadObserver> observer) {
  auto st = std::make_unique<EngineState>();

  // 1. Model directory, with the preferred provider's package variant.
  auto resolved = load::resolve_decoder_directory(dir, session_config);
  if (!resolved) return tl::unexpected(resolved.error());
  st->directory = std::move(*resolved);
  auto inspected = inspect_metadata(dir, st->directory);
  if (!inspected) return tl::unexpected(inspected.error());
  const fs::path& model_file = st->directory.model_file;

  // 2. Placement and arena hints of the decoder model.
  if (auto hints = load::apply_model_metadata_hints(model_file, config.gpu_limit, config.host_limit, session_config,
                                                    programmatic_providers, observer != nullptr);
      !hints)
    return tl::unexpected(hints.error());

  // 3. Decode backend: ONNX Runtime only.
  auto backend = load::require_ort_backend(config.decode_backend);
  if (!backend) return tl::unexpected(backend.error());

  // 4. Device.
  auto device = load::select_engine_device(session_config);
  if (!device) return tl::unexpected(device.error());
  st->device = *device;

  // 5. The caller's observer.
  if (observer)
    if (auto told = (*observer)(st->device, config.gpu_limit); !told) return tl::unexpected(told.error());

  // 6. Metadata: the inspection's document, and the decoder interface its
  // workflow declares.
  st->metadata = std::move(*inspected);
  st->package_abi.emplace(metadata::PackageDecoderAbi::from_document(st->metadata));
  const metadata::DerivedDecoderAbi* derived = metadata::lazy_package_entry(*st->package_abi);
  if (derived) st->abi = load::to_decode_abi(derived->abi);
  st->eos_token_ids = declared_eos_ids(st->metadata);
  st->context_length = declared_context_length(st->metadata);
  // A page longer than the context only wastes memory, and a huge one would
  // size a pool nothing can use: the default page fits itself to a short
  // context, a chosen one is refused.
  if (st->context_length && *st->context_length > 0 && config.page_size > *st->context_length &&
      !config.page_size_chosen)
    config.page_size = *st->context_length;
  if (st->context_length && config.page_size > *st->context_length)
    return fail(fmt::format(
        "page_size {} exceeds the model's context length of {} tokens; choose a page_size from 1 to {}",
        config.page_size, *st->context_length, *st->context_length));

  // 7. KV geometry: the declared KV ports paired with the graph's.
  const auto& abi = st->abi;
  auto io = decode::map_kv_io(model_file, abi.kv_inputs.value_or(std::vector<std::string>{}),
                              abi.kv_outputs.value_or(std::vector<std::string>{}));
  if (!io) return fail(fmt::format("Failed to read decoder graph I/O for KV geometry: {}", io.error().message()));
  auto bridge = kv_port_pairs(*io, abi.kv_inputs, abi.kv_outputs, declared_kv_geometry(st->metadata));
  if (!bridge) return tl::unexpected(bridge.error());
  st->bridge = std::move(*bridge);

  // 8. KV page accounting for the memory strategy.
  auto geometry = page_accounting(st->bridge, st->bridge || !declares_fixed_state_without_kv(&abi), config);
  if (!geometry) return tl::unexpected(geometry.error());

  // 9-10. Memory strategy over the on-disk weights and the budgets.
  const uint64_t weight_bytes = decode::estimate_model_weight_bytes(model_file);
  governor::SingleModelMemoryInputs memory_inputs;
  memory_inputs.model_file = model_file;
  memory_inputs.gpu_limit = config.gpu_limit;
  memory_inputs.host_limit = config.host_limit;
  memory_inputs.device_policy = config.device_policy;
  memory_inputs.geometry = *geometry;
  memory_inputs.on_disk_weight_bytes = weight_bytes;
  auto plan = governor::plan_single_model_memory(memory_inputs);
  if (!plan) return fail(plan.error().message());
  st->memory_plan = std::move(*plan);
  if (auto fits = load::check_weights_fit_device_limit(st->memory_plan, load::has_accelerator_provider(session_config));
      !fits)
    return tl::unexpected(fits.error());

  // 11. CUDA graph capture over control flow.
  load::warn_cuda_graph_control_flow(session_config, model_file);

  // 12. ONNX Runtime environment.
  {
    CORVANE_PROFILE_SPAN(span, "engine.ort_environment");
    auto env = ort::OrtEnv::acquire("corvane-engine");
    if (!env) return fail(fmt::format("Failed to create ORT environment: {}", env.error().message()));
    st->env = std::make_shared<ort::OrtEnv>(std::move(*env));
  }

  // 13. The decoder session.
  {
    CORVANE_PROFILE_SPAN(span, "engine.ort_session_load");
    auto session = ort::create_session(*st->env, model_file.string(), session_config);
    // ONNX Runtime reports running out of memory as a failed status.
    if (!session && session.error().is_out_of_memory())
      return tl::unexpected(BoxedError::memory(
          support::OutOfMemory(fmt::format("the ONNX Runtime session of {} and its weights", model_file.string()),
                               weight_bytes, fmt::format("ONNX Runtime reported: {}", session.error().message()))
              .what()));
    if (!session)
      return tl::unexpected(
          BoxedError::text(fmt::format("Failed to load ORT session: {}", session.error().message()))
              .context("ONNX Runtime could not load this model; if it requires native execution, set "
                       "decode_backend = EngineDecodeBackend::Native (or CORVANE_BACKEND=native)"));
    if (st->bridge) (*session)->fill_symbolic_dims(resolved_kv_decls(*st->bridge));
    st->session = std::shared_ptr<const ort::OrtSession>(std::move(*session));
  }
  st->model_vocab_size = model_vocab_size(*st->session, abi, st->metadata);

  // 14. KV binding and decode path.
  auto binding = load::decide_fixed_capacity_present_binding(*st->session, st->metadata, model_file,
                                                             abi.kv_outputs.value_or(std::vector<std::string>{}));
  const std::optional<decode::StateAliasing> aliasing = derived ? load::abi_aliasing(derived->abi) : std::nullopt;
  load::DecodePathInputs path_inputs;
  path_inputs.abi = derived ? &st->abi : nullptr;
  path_inputs.aliasing = aliasing;
  path_inputs.validate = [](const metadata::Value& md) { return metadata::validate_inference_metadata(md); };
  auto detected = load::detect_decode_path(st->metadata, binding, session_config.graph_capture, path_inputs);
  if (!detected) return tl::unexpected(detected.error());
  st->binding.path = std::move(detected->path);
  st->binding.reason = binding_reason(st->binding.path, binding, aliasing);
  st->binding.fixed_capacity = std::move(binding);

  // 15. Tokenizer and its configuration.
  auto tokenizer = load::load_engine_tokenizer(st->directory.tokenizer_file);
  if (!tokenizer) return tl::unexpected(tokenizer.error());
  st->tokenizer = std::move(*tokenizer);
  auto fim = text::read_tokenizer_config(st->directory.directory);
  if (!fim) return fail(fim.error().message());
  st->fim_markers = std::move(*fim);
  st->seed_bytes = sampling::random_seed_bytes();
  if (st->model_vocab_size && st->tokenizer->tokenizer.max_token_id() >= *st->model_vocab_size)
    runtime_config::warn(load::kTargetEngine,
                         fmt::format("the tokenizer's ids reach {}, beyond the model's vocabulary of {} tokens; prompts holding "
                         "such ids are refused",
                         st->tokenizer->tokenizer.max_token_id(), *st->model_vocab_size));

  // 16. Resource governor, admission scheduler and the KV page pool.
  auto page_geometry =
      page_accounting(st->bridge, load::needs_kv_page_accounting(st->bridge.has_value(), st->binding.path), config);
  if (!page_geometry) return tl::unexpected(page_geometry.error());
  const load::PageAccounting& accounting = *page_geometry;
  {
    CORVANE_PROFILE_SPAN(span, "engine.resource_governor");
    governor::EngineMemoryInputs in;
    in.gpu_limit = config.gpu_limit;
    in.host_limit = config.host_limit;
    in.disk_spill_limit = config.disk_spill_limit;
    in.governor_flag = config.governor_flag;
    const auto& tier = config.kv_connector.local_tier;
    in.providers = governor::capacity_providers(config.disk_spill_limit.has_value(),
                                                tier ? tier->disk_path : std::nullopt);
    in.geometry = accounting;
    in.model_weight_bytes = weight_bytes;
    in.weight_bytes_to_charge = weight_bytes;
    in.device = *device;
    auto memory = governor::init_engine_memory_governor(std::move(in));
    if (!memory) return tl::unexpected(load::governor_init_failure(memory.error()));
    st->memory = std::move(*memory);
  }
  auto weights_mapping = map_model_weights(weight_bytes, *st->memory);
  if (!weights_mapping) return tl::unexpected(weights_mapping.error());
  st->weights_mapping = std::move(*weights_mapping);
  SchedulerConfig scheduler = config.scheduler;
  auto bytes_per_token = load::derive_bytes_per_token(scheduler.bytes_per_token, accounting);
  if (!bytes_per_token) return tl::unexpected(bytes_per_token.error());
  scheduler.bytes_per_token = *bytes_per_token;
  governor::KvByteBudget budget = st->memory->model_memory_plan();

  st->page_size = config.page_size;
  {
    // The draft model and its own pages come before the target's pool.
    auto draft = allocate_draft_kv_pool(config, scheduler.token_budget, *st->env, session_config, *st->memory);
    if (!draft) return tl::unexpected(draft.error());
    st->draft = std::move(*draft);
  }
  auto pool = check_kv_pool_fits_budget(config, scheduler.token_budget, st->bridge, *st->memory);
  if (!pool) return tl::unexpected(pool.error());
  st->cache.emplace(std::move(pool->table));
  if (pool->holder) {
    auto mapping = register_kv_pool_mapping(*st, std::move(pool->holder), *st->memory);
    if (!mapping) return tl::unexpected(mapping.error());
    st->pool_mapping = std::move(*mapping);
  }
  if (st->bridge && scheduler.bytes_per_token) {
    // Admission never grants more than the pool can hold, nor more than a
    // draft model's own governed pool: the draft's sequence follows the
    // target's.
    uint64_t pages = st->cache->page_count();
    if (st->draft && st->draft->cache.pool_lease()) pages = std::min<uint64_t>(pages, st->draft->cache.page_count());
    const auto tokens = support::checked_mul<uint64_t>(pages, st->page_size);
    const uint64_t capacity =
        tokens ? support::checked_mul(*tokens, *scheduler.bytes_per_token).value_or(UINT64_MAX) : UINT64_MAX;
    budget.set_admission_ceiling(std::make_shared<PoolBoundCeiling>(budget.admission_ceiling(), capacity));
  }
  st->scheduler = std::make_unique<Scheduler>(scheduler, std::move(budget));

  // 17. Speculation: the method, then the heads it names.
  auto method = load::decide_speculation(config.speculation, st->metadata, st->directory.directory,
                                         st->draft.has_value(), config.speculative_width, mtp_services());
  if (!method) return tl::unexpected(method.error());
  st->speculation = std::move(*method);
  auto mtp = load_mtp_head(st->speculation, *st->session, *st->env, session_config, model_file);
  if (!mtp) return tl::unexpected(mtp.error());
  st->mtp_head = std::move(*mtp);
  auto eagle3 = load_eagle3_head(st->speculation, *st->session, *st->env, session_config);
  if (!eagle3) return tl::unexpected(eagle3.error());
  st->eagle3_head = std::move(*eagle3);
  st->speculation_width = std::max<uint64_t>(config.speculative_width, 1);

  // 18. The KV connector.
  {
    CORVANE_PROFILE_SPAN(span, "engine.connector_bridge");
    auto connector = build_kv_connector(config.kv_connector, dir, st->bridge ? st->bridge->layers.size() : 0);
    if (!connector) return tl::unexpected(connector.error());
    st->connector = std::move(*connector);
  }

  // 19. The workflow, validated as the generation loop the decoder turn runs.
  auto workflow = prepare_workflow(st->metadata, *backend);
  if (!workflow) return tl::unexpected(workflow.error());
  st->decoder_workflow = std::move(*workflow);

  const auto& path = st->binding.path;
  const auto& budget_record = st->memory->governor->budget();
  st->load_report = fmt::format(
      "decode_path: {} kv_binding={} ({}) backend={} device={} memory_strategy={} kv_budget_bytes={} kv_pages={} "
      "bytes_per_token={} speculation={}",
      path.to_string(), path.shared_buffer ? "shared_buffer" : "zero_copy_rebind", st->binding.reason,
      load::backend_name(*backend), device_text(st->device), governor::name_of(st->memory_plan.strategy),
      budget_record.available_bytes, st->cache->page_count(),
      scheduler.bytes_per_token ? std::to_string(*scheduler.bytes_per_token) : std::string("none"),
      speculation_text(st->speculation));
  return st;
}

}  // namespace corvane::engine
