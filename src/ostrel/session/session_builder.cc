#include "ostrel/session/session_builder.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "ostrel/parallel/task_runtime/task_pool.h"
#include "ostrel/loader/ep_context.h"
#include "ostrel/loader/mapped_file.h"
#include "ostrel/loader/mapping_guard.h"
#include "ostrel/loader/pipeline.h"
#include "ostrel/loader/weights.h"
#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/text_format.h"
#include "ostrel/onnx/wire.h"
#include "ostrel/optimizer/constant_folding.h"
#include "ostrel/optimizer/dead_node_elimination.h"
#include "ostrel/optimizer/optimization_option.h"
#include "ostrel/session/captured_names.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/fp16_decode.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/tensor/tensor.h"
#include "ostrel/shape_inference/graph_walk.h"
#include "ostrel/tracer/span.h"
#include "support/debug_fmt.h"
#include "support/env.h"
#include "support/heap_trim.h"

namespace ostrel::session {

namespace {
// Heap pages left resident for the first run (see the end of the build):
// up to 16 MiB of the room below the build's peak, or 8 MiB, less than a
// decoder of SmolLM2's size takes in its first run, where the build leaves
// less room than that.
constexpr uint64_t kFirstRunHeapBytes = uint64_t{8} << 20, kFirstRunHeapMost = uint64_t{16} << 20;

using tracer::SpanFields;

std::optional<tracer::TraceSpan> builder_span(std::string_view name, std::string_view target = "session") {
  return tracer::trace_span_if_enabled_b(name, target);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The loader's last stage: whole-graph inference with the built-in handlers.
loader::ShapeInferenceCheck model_shape_inference() {
  return [](ir::Graph& graph, const std::map<std::string, uint64_t, std::less<>>&) -> tl::expected<void, onnx::ErrorCause> {
    if (auto r = shape_inference::infer_model_shapes(graph); !r) return tl::unexpected(onnx::ErrorCause::of(r.error()));
    return {};
  };
}

bool is_textproto_path(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() != 10) return false;  // the dot and nine letters
  return ascii_lower(ext.substr(1)) == "textproto";
}

SessionResult<std::shared_ptr<ep::ExecutionProvider>> choose_provider(
    const std::shared_ptr<ep::ExecutionProvider>& shared, const DeviceRequest& device) {
  if (shared) return shared;
  if (std::holds_alternative<std::monostate>(device)) return create_cpu_provider();
  if (const auto* cuda = std::get_if<CudaRequest>(&device))
    return fail(SessionError::ExecutionProviderUnavailable{fmt::format(
        "CUDA:{} requested, but ostrel-session was built without the `cuda` feature", cuda->ordinal.value_or(0))});
  const ir::DeviceId id = std::get<ir::DeviceId>(device);
  if (id.device_type == ir::DeviceType::Cpu && id.index == 0) return create_cpu_provider();
  if (id.device_type == ir::DeviceType::Cuda)
    return fail(SessionError::ExecutionProviderUnavailable{
        fmt::format("CUDA:{} requested, but ostrel-session was built without the `cuda` feature", id.index)});
  return fail(SessionError::ExecutionProviderUnavailable{
      fmt::format("{}:{} is not implemented by ostrel-session", ir::debug(id.device_type), id.index)});
}

bool device_gpu(const DeviceRequest& device) {
  if (std::holds_alternative<CudaRequest>(device)) return true;
  if (const auto* id = std::get_if<ir::DeviceId>(&device))
    return id->device_type != ir::DeviceType::Cpu && id->device_type != ir::DeviceType::Mlx;
  return false;
}

}  // namespace

RtSession::~RtSession() {
  executor.reset();
  secondary.reset();
  tertiary.reset();
}

SessionBuilder&& SessionBuilder::model_path(std::string path) && {
  model_path_ = std::move(path);
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::model_bytes(std::vector<uint8_t> bytes) && {
  model_bytes_ = std::move(bytes);
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::attach_shared_handle(std::shared_ptr<ep::ExecutionProvider> provider) && {
  shared_provider_ = std::move(provider);
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::option(std::string key, std::string value) && {
  options_[std::move(key)] = std::move(value);
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::device(DeviceRequest request) && {
  device_ = request;
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::fp16_decode(bool on) && {
  fp16_decode_ = on;
  return std::move(*this);
}
SessionBuilder&& SessionBuilder::warmup_shapes(std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes) && {
  warmup_shapes_ = std::move(shapes);
  return std::move(*this);
}

SessionResult<ParsedOptions> parse_session_options(const std::map<std::string, std::string>& options) {
  ParsedOptions parsed;
  for (const auto& [key, value] : options) {
    const std::string_view trimmed = support::trim_unicode_space(value);
    auto invalid = [&](std::string_view expected) {
      return fail(SessionError::InvalidOption{key, value, std::string(expected)});
    };
    if (key == "optimization") {
      auto level = optimizer::parse_optimization_option(value);
      if (!level) return invalid(optimizer::kOptimizationAcceptedValues);
      switch (*level) {
        case optimizer::OptimizationLevel::None: parsed.optimization = OptimizationLevel::None; break;
        case optimizer::OptimizationLevel::Basic: parsed.optimization = OptimizationLevel::Basic; break;
        case optimizer::OptimizationLevel::All: parsed.optimization = OptimizationLevel::All; break;
      }
    } else if (key == "ep.context_enable") {
      const std::string word = ascii_lower(trimmed);
      if (word == "1" || word == "true") {
        parsed.ep_context.enable = true;
      } else if (word == "0" || word == "false") {
        parsed.ep_context.enable = false;
      } else {
        return invalid("0, 1, true, false");
      }
    } else if (key == "ep.context_file_path") {
      if (trimmed.empty()) {
        parsed.ep_context.file_path.reset();
      } else {
        parsed.ep_context.file_path = value;
      }
    } else if (key == "ep.context_embed_mode") {
      if (trimmed == "0") {
        parsed.ep_context.embed_mode = 0;
      } else if (trimmed == "1") {
        parsed.ep_context.embed_mode = 1;
      } else {
        return invalid("0, 1");
      }
    } else {
      return fail(SessionError::UnknownOption{key});
    }
  }
  return parsed;
}

std::string model_dir_of(const std::string& path) {
  const std::filesystem::path p(path);
  if (p.empty() || !p.has_relative_path()) return ".";
  return p.parent_path().string();
}

namespace {

void append_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The model's top-level fields with each graph cut down to its name fields,
// so that reading the metadata does not decode (and copy) every weight. None
// when the bytes do not scan; the full decode then reports the fault.
std::optional<std::vector<uint8_t>> model_without_graph_body(std::span<const uint8_t> bytes) {
  constexpr uint32_t kModelGraph = 7, kGraphName = 2;
  std::vector<uint8_t> out;
  onnx::WireReader r(bytes);
  while (!r.at_end()) {
    const size_t start = bytes.size() - r.remaining();
    uint32_t field = 0;
    onnx::WireType wt = onnx::WireType::Varint;
    if (!r.read_key(field, wt)) return std::nullopt;
    if (field == kModelGraph && wt == onnx::WireType::LengthDelimited) {
      std::span<const uint8_t> graph;
      if (!r.read_length_delimited(graph)) return std::nullopt;
      std::vector<uint8_t> names;
      onnx::WireReader g(graph);
      while (!g.at_end()) {
        const size_t gs = graph.size() - g.remaining();
        uint32_t gf = 0;
        onnx::WireType gwt = onnx::WireType::Varint;
        if (!g.read_key(gf, gwt) || !g.skip_field(gf, gwt, onnx::kRecursionLimit)) return std::nullopt;
        if (gf == kGraphName) {
          const size_t ge = graph.size() - g.remaining();
          names.insert(names.end(), graph.begin() + static_cast<ptrdiff_t>(gs), graph.begin() + static_cast<ptrdiff_t>(ge));
        }
      }
      out.push_back(static_cast<uint8_t>(kModelGraph << 3 | 2));
      append_varint(out, names.size());
      out.insert(out.end(), names.begin(), names.end());
      continue;
    }
    if (!r.skip_field(field, wt, onnx::kRecursionLimit)) return std::nullopt;
    const size_t end = bytes.size() - r.remaining();
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

}  // namespace

SessionResult<ModelMetadata> read_model_metadata(std::span<const uint8_t> bytes) {
  const auto reduced = model_without_graph_body(bytes);
  auto model = reduced ? onnx::decode_model_bytes(std::span<const uint8_t>(*reduced)) : onnx::decode_model_bytes(bytes);
  if (!model) return fail(model.error());
  ModelMetadata meta;
  meta.producer_name = model->producer_name;
  meta.producer_version = model->producer_version;
  meta.domain = model->domain;
  if (model->graph) meta.graph_name = model->graph->name;
  if (!model->doc_string.empty()) meta.description = model->doc_string;
  meta.model_version = model->model_version;
  meta.ir_version = model->ir_version;
  for (const auto& entry : model->metadata_props) meta.metadata_props.emplace_back(entry.key, entry.value);
  return meta;
}

std::vector<ValueIoMeta> describe_value_io(const ir::Graph& graph, std::span<const ir::ValueId> ids) {
  std::vector<ValueIoMeta> out;
  out.reserve(ids.size());
  for (ir::ValueId id : ids) {
    const ir::Value& v = graph.value(id);
    out.push_back(ValueIoMeta{v.name.value_or(std::string()), v.dtype, v.shape, v.is_sequence});
  }
  return out;
}

SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    const ir::Graph& graph, const std::string& model_dir,
    std::span<const std::pair<ep::EpId, std::shared_ptr<ep::ExecutionProvider>>> providers) {
  std::vector<loader::EpContextInfo> records;
  for (const ir::Node& node : graph.nodes)
    if (auto info = loader::read_ep_context_node(node)) records.push_back(std::move(*info));
  std::vector<ir::NodeId> accepted;
  if (records.empty()) return accepted;

  auto registry = ep::EpContextSourceRegistry::build(providers);
  if (!registry) return fail(registry.error());
  auto resolve = [&](const loader::EpContextInfo& info) -> SessionResult<std::shared_ptr<ep::ExecutionProvider>> {
    auto id = registry->provider_for(info.source);
    if (!id) return fail(id.error());
    for (const auto& [ep_id, provider] : providers)
      if (ep_id == *id) return provider;
    return fail_internal(fmt::format("EPContext registry returned unknown Ep id {} for source {}", ep::debug(*id),
                                     support::debug_option_str(info.source)));
  };

  std::set<std::pair<std::optional<std::string>, std::vector<uint8_t>>> restored;
  std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> primaries;
  for (const auto& info : records) {
    if (!info.main_context) continue;
    auto provider = resolve(info);
    if (!provider) return tl::unexpected(provider.error());
    auto cache = loader::load_ep_cache_context(model_dir, info);
    if (!cache) return fail(cache.error());
    auto bytes = cache->bytes();
    if (restored.emplace(info.source, std::vector<uint8_t>(bytes.begin(), bytes.end())).second) {
      if (auto r = (*provider)->load_epcontext_node(info, 0); !r) return fail(r.error());
    }
    primaries.emplace(info.source, info.partition_name);
    accepted.push_back(info.node_id);
  }
  for (const auto& info : records) {
    if (info.main_context) continue;
    auto provider = resolve(info);
    if (!provider) return tl::unexpected(provider.error());
    if (!primaries.contains({info.source, info.partition_name}))
      return fail(SessionError::DanglingEpContext{info.source, info.partition_name});
    accepted.push_back(info.node_id);
  }
  return accepted;
}

SessionResult<RtSession> normalize_validate(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                            const std::string& model_dir, EpContextSettings ep_context,
                                            ModelMetadata metadata, std::shared_ptr<ep::ExecutionProvider> provider) {
  RtSession session;
  {
    auto span = builder_span("session.normalize_validate");
    graph.normalize_default_domain();
    if (auto r = loader::check_loaded_graph(graph); !r) return fail(r.error());
    if (span) span->record(SpanFields().with_u64("nodes", graph.nodes.len()).with_u64("values", graph.values.len()));
  }
  {
    auto span = builder_span("session.io_meta");
    std::vector<ir::ValueId> required, overridable;
    for (ir::ValueId id : graph.inputs) (graph.input_defaults.contains(id) ? overridable : required).push_back(id);
    session.inputs = describe_value_io(graph, required);
    session.overridable_inputs = describe_value_io(graph, overridable);
    session.outputs = describe_value_io(graph, graph.outputs);
    if (span)
      span->record(SpanFields().with_u64("inputs", session.inputs.size()).with_u64("outputs", session.outputs.size()));
  }
  {
    auto span = builder_span("session.epcontext_restore");
    const std::pair<ep::EpId, std::shared_ptr<ep::ExecutionProvider>> entries[] = {{ep::EpId{0}, provider}};
    if (auto r = restore_ep_contexts(graph, model_dir, entries); !r) return tl::unexpected(r.error());
    if (span) span->record(SpanFields().with_string("provider", provider->name()).with_string("model_dir", model_dir));
  }
  {
    auto span = builder_span("session.executor_build");
    auto executor = build_session_executor(std::move(graph), std::move(weights), std::move(provider));
    if (!executor) return tl::unexpected(executor.error());
    session.executor = std::move(*executor);
    if (span) span->record(SpanFields().with_u64("cache_entries", session.executor->kernel_cache.size()));
  }
  session.metadata = std::move(metadata);
  session.ep_context = std::move(ep_context);
  return session;
}

namespace {

SessionResult<std::shared_ptr<ep::ExecutionProvider>> select_provider(
    const std::shared_ptr<ep::ExecutionProvider>& shared, const DeviceRequest& device) {
  auto span = builder_span("session.select_execution_provider");
  auto chosen = choose_provider(shared, device);
  if (!chosen) return tl::unexpected(chosen.error());
  if (span)
    span->record(SpanFields()
                     .with_string("provider", (*chosen)->name())
                     .with_string("device", (*chosen)->device().device_type.label())
                     .with_u64("device_index", (*chosen)->device().index));
  return chosen;
}

// Run inputs and outputs live in the process's shared host provider. Its
// first use builds a whole kernel table; doing that here keeps it out of
// the first run. So is the CPU task pool: its workers start while the
// session is built instead of inside the first run that splits a kernel,
// which would otherwise wait for their threads to start.
void start_process_pools(bool on_cpu) {
  (void)session_host_provider();
  if (on_cpu) (void)cpu::process_task_pool();
}

// The model's bytes as the load reads them, and what holds them: a mapping
// of a binary file, a text model's binary form, or bytes read or given.
struct ModelSource {
  std::vector<uint8_t> bytes;
  std::string text_model_binary;  // a text model's binary form, decoded in place
  std::unique_ptr<loader::MappedFile> mapped;
  std::string model_dir;
  // Another process may truncate the file while it is mapped.
  std::optional<loader::MappingGuard> guard;

  std::span<const uint8_t> view() const {
    if (mapped) return {mapped->data(), mapped->size()};
    if (!text_model_binary.empty())
      return {reinterpret_cast<const uint8_t*>(text_model_binary.data()), text_model_binary.size()};
    return bytes;
  }
  // Once the graph is loaded nothing reads them.
  void release() {
    bytes = {};
    text_model_binary = {};
    guard.reset();
    mapped.reset();
  }
};

// A binary model file is mapped rather than read: its pages come from the
// page cache, without a zero-filled heap copy of the whole file. Anything
// the mapping refuses (a FIFO, an empty file, one past the protobuf limit,
// an I/O error) is left to read_model_source, which reports it.
void map_binary_model(const std::string& path, ModelSource& source) {
  if (is_textproto_path(path)) return;
  auto m = loader::MappedFile::map(path, /*take_id=*/false);
  if (!m || (*m)->size() == 0 || (*m)->size() > (uint64_t{1} << 31)) return;
  source.mapped = std::move(*m);
  source.model_dir = model_dir_of(path);
  if (auto span = builder_span("load.read_model_binary", "load"))
    span->record(
        SpanFields().with_u64("bytes", source.mapped->size()).with_bool("textproto", false).with_string("path", path));
}

// Reads a model file that was not mapped; a text model is converted to its
// binary form.
SessionResult<void> read_model_file_source(const std::string& path, ModelSource& source) {
  source.model_dir = model_dir_of(path);
  auto span = builder_span("load.read_model_binary", "load");
  auto raw = loader::read_model_file(path, !is_textproto_path(path));
  if (!raw) return fail(raw.error());
  if (!is_textproto_path(path)) {
    source.bytes = std::move(*raw);
    if (span)
      span->record(
          SpanFields().with_u64("bytes", source.bytes.size()).with_bool("textproto", false).with_string("path", path));
    return {};
  }
  if (auto bad = loader::utf8_error_text(*raw))
    return fail(onnx::LoadError(onnx::LoadError::TextProtoParse{fmt::format("model is not valid UTF-8: {}", *bad)}));
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto binary = onnx::parse_text_format_model(text);
  if (!binary) return fail(binary.error());
  source.text_model_binary = std::move(*binary);
  if (span)
    span->record(SpanFields()
                     .with_u64("bytes", source.text_model_binary.size())
                     .with_u64("raw_bytes", raw->size())
                     .with_bool("textproto", true)
                     .with_string("path", path));
  return {};
}

SessionResult<void> read_model_source(const std::optional<std::string>& path,
                                      std::optional<std::vector<uint8_t>>& given, ModelSource& source) {
  if (path) map_binary_model(*path, source);
  if (source.mapped) {
    // The model's bytes are the mapping.
  } else if (path) {
    if (auto r = read_model_file_source(*path, source); !r) return r;
  } else {
    source.model_dir = ".";
    source.bytes = std::move(*given);
  }
  given.reset();
  if (source.mapped) source.guard.emplace(source.mapped->data(), source.mapped->size());
  return {};
}

SessionResult<ModelMetadata> read_metadata(std::span<const uint8_t> model_bytes) {
  auto span = builder_span("load.model_metadata", "load");
  auto meta = read_model_metadata(model_bytes);
  if (!meta) return tl::unexpected(meta.error());
  if (span)
    span->record(SpanFields().with_u64("bytes", model_bytes.size()).with_u64("metadata_props", meta->metadata_props.size()));
  return meta;
}

// The loader's pipeline over the source, with model-local functions kept
// whole where the provider claims their calls.
SessionResult<loader::LoadedModel> load_graph(const ModelSource& source, const std::optional<std::string>& path,
                                              const std::shared_ptr<ep::ExecutionProvider>& provider) {
  loader::FunctionPredicate claims = [provider](const ir::Node& probe, uint64_t opset, std::span<const uint8_t>) {
    auto outcome = provider->claim_node(probe, opset, {}, {}, {});
    return outcome && outcome->is_accepted();
  };
  auto loaded = loader::load_model(source.view(), source.model_dir, claims, model_shape_inference(),
                                   source.mapped != nullptr);
  // A file cut short under the mapping read as zeros: whatever came of
  // them, the read failed.
  if (source.guard && source.guard->faulted())
    return fail(onnx::LoadError(onnx::LoadError::Io{*path, std::make_error_code(std::errc::io_error)}));
  if (!loaded) return fail(loaded.error());
  return std::move(*loaded);
}

SessionResult<void> decode_half_weights(ir::Graph& graph, const loader::ExternalWeights* weights, bool fp16_decode,
                                        const DeviceRequest& device) {
  auto span = builder_span("session.fp16_decode");
  const uint64_t nodes = graph.nodes.len();
  auto decoded = decode_fp16_weights(graph, weights, fp16_decode, device_gpu(device));
  if (!decoded) return tl::unexpected(decoded.error());
  if (span)
    span->record(SpanFields()
                     .with_u64("nodes_before", nodes)
                     .with_u64("nodes_after", graph.nodes.len())
                     .with_bool("device_gpu", device_gpu(device)));
  return {};
}

// The optimiser's passes (constant folding, dead nodes) and a second shape
// inference over what they left.
SessionResult<void> run_optimizer_passes(ir::Graph& graph) {
  {
    auto span = builder_span("session.optimize_graph");
    const uint64_t before = graph.nodes.len();
    optimizer::PassList passes;
    passes.push_back(std::make_unique<optimizer::ConstantFolding>());
    passes.push_back(std::make_unique<optimizer::DeadNodeElimination>());
    if (auto r = optimizer::run_graph_passes(graph, passes, nullptr); !r) return fail(r.error());
    if (span)
      span->record(SpanFields()
                       .with_u64("passes", passes.size())
                       .with_u64("nodes_before", before)
                       .with_u64("nodes_after_passes", graph.nodes.len()));
  }
  auto span = builder_span("session.optimize_shape_inference");
  if (auto r = shape_inference::infer_model_shapes(graph); !r) return fail(r.error());
  if (span)
    span->record(SpanFields().with_u64("nodes", graph.nodes.len()).with_u64("opset_domains", graph.opset_imports.size()));
  return {};
}

// Without the optimiser the session folds the Constant nodes (its list
// does that itself) and the Transposes of initializers.
SessionResult<void> fold_or_optimize(ir::Graph& graph, OptimizationLevel level,
                                     const std::shared_ptr<const loader::ExternalWeights>& weights) {
  if (level != OptimizationLevel::None) return run_optimizer_passes(graph);
  optimizer::fold_constant_nodes(graph);
  auto span = builder_span("session.fold_initializer_transposes");
  const uint64_t folded = optimizer::fold_initializer_transposes(graph, weight_bytes_source(weights));
  if (span) span->record(SpanFields().with_u64("folded", folded));
  return {};
}

void hold_captured(ir::Graph& graph, loader::ExternalWeights& store) {
  auto span = builder_span("session.hold_captured_weights");
  const uint64_t held = hold_captured_weights(graph, store);
  if (span) span->record(SpanFields().with_u64("bytes", held));
}

// Every warm-up name must be an input; the kernels of a static graph are
// then compiled ahead of the first run.
SessionResult<void> warm_up(RtSession& session,
                            const std::vector<std::pair<std::string, std::vector<uint64_t>>>& shapes) {
  if (shapes.empty()) return {};
  auto span = builder_span("session.warmup");
  for (const auto& [name, dims] : shapes) {
    bool found = false;
    for (const ValueIoMeta& in : session.inputs) found = found || in.name == name;
    for (const ValueIoMeta& in : session.overridable_inputs) found = found || in.name == name;
    if (!found) return fail(SessionError::InputNotFound{name});
  }
  if (auto r = precompile_kernels(*session.executor); !r) return tl::unexpected(r.error());
  if (span) span->record(SpanFields().with_u64("shape_count", shapes.size()));
  return {};
}

// The build's temporaries (decoded tensors, folded and packed weights'
// sources) leave free pages all over the C heap, which keeps them resident
// until asked: give them back before the runs add their own. The first
// run's allocations (its buffers, kernels and records) would otherwise
// fault fresh heap pages in one at a time, each fault a trip into the
// kernel; they find these resident instead. Not with a single
// thread: there a fresh block of 2 MiB or more takes huge pages, which
// resident small pages would displace.
void settle_heap_for_first_run(bool on_cpu) {
  support::return_free_heap_pages();
  if (on_cpu && cpu::process_task_pool().thread_count() > 1)
    (void)support::leave_resident_heap_room(kFirstRunHeapBytes, kFirstRunHeapMost);
}

}  // namespace

SessionResult<RtSession> load_session(SessionBuilder builder) {
  auto options = parse_session_options(builder.options_);
  if (!options) return tl::unexpected(options.error());
  auto provider = select_provider(builder.shared_provider_, builder.device_);
  if (!provider) return tl::unexpected(provider.error());
  if (!builder.model_path_ && !builder.model_bytes_) return fail(SessionError::NoModelSource{});
  const bool on_cpu = (*provider)->device().device_type == ir::DeviceType::Cpu;
  start_process_pools(on_cpu);

  ModelSource source;
  if (auto r = read_model_source(builder.model_path_, builder.model_bytes_, source); !r) return tl::unexpected(r.error());
  auto metadata = read_metadata(source.view());
  if (!metadata) return tl::unexpected(metadata.error());
  auto loaded = load_graph(source, builder.model_path_, *provider);
  if (!loaded) return tl::unexpected(loaded.error());
  source.release();
  ir::Graph graph = std::move(loaded->graph);
  std::shared_ptr<loader::ExternalWeights> store = std::move(loaded->weights);
  std::shared_ptr<const loader::ExternalWeights> weights = store;

  if (auto r = decode_half_weights(graph, weights.get(), builder.fp16_decode_, builder.device_); !r)
    return tl::unexpected(r.error());
  if (auto r = fold_or_optimize(graph, options->optimization, weights); !r) return tl::unexpected(r.error());
  if (store) hold_captured(graph, *store);
  store.reset();
  auto session = normalize_validate(std::move(graph), std::move(weights), source.model_dir, options->ep_context,
                                    std::move(*metadata), std::move(*provider));
  if (!session) return tl::unexpected(session.error());
  // Work a first run would do, done while the caller waits for the session.
  prepare_branch_executors(*session->executor);
  if (auto r = warm_up(*session, builder.warmup_shapes_); !r) return tl::unexpected(r.error());
  settle_heap_for_first_run(on_cpu);
  return session;
}

}  // namespace ostrel::session
