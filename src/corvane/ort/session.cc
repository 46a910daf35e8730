/*
 * Creates ONNX Runtime sessions from a list of execution providers and runs them. The configured
 * providers become an ordered plan of alternatives; the creation loop builds options for one
 * alternative at a time, drops providers that can't be appended, and moves on when creation fails.
 * The first handle created goes to OrtSession::make, which reads the input and output descriptions
 * and wraps the handle in an object that releases it on destruction. Each run enters the session's
 * OwnerThread guard before touching the handle, and bound runs enter the binding's guard as well.
 * Failures of runtime calls travel back as Result or Status values.
 */
#include "corvane/ort/session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvane/ort/text_model.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;
namespace fs = std::filesystem;

// ---- model input and output descriptions ----

IoMetadata::IoMetadata(std::vector<IoInfo> in, std::vector<IoInfo> out) : inputs(std::move(in)), outputs(std::move(out)) {
  // Reads the members, because the constructor parameters have been moved from by now. Entry i of
  // a name list belongs to entry i of the matching info list.
  for (const auto& i : inputs) input_names.push_back(i.name);
  for (const auto& o : outputs) output_names.push_back(o.name);
}

bool has_rank_one_or_two(const IoInfo& info) { return info.shape.size() == 1 || info.shape.size() == 2; }

// The tensor info obtained by the cast is a view into type_info and is not released here, so the
// caller keeps type_info alive until this returns.
Result<std::pair<ElementType, Shape>> tensor_info_from_type_info(const capi::OrtTypeInfo* type_info) {
  if (!type_info) return null_pointer();
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto cast = api->CastTypeInfoToTensorInfo();
  auto get_type = api->GetTensorElementType();
  auto get_count = api->GetDimensionsCount();
  auto get_dims = api->GetDimensions();
  if (!cast) return api_unavailable("CastTypeInfoToTensorInfo");
  if (!get_type) return api_unavailable("GetTensorElementType");
  if (!get_count) return api_unavailable("GetDimensionsCount");
  if (!get_dims) return api_unavailable("GetDimensions");
  const capi::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto st = ort_status_to_error(cast(type_info, &info)); !st) return tl::unexpected(st.error());
  // The cast can succeed and still give null, which is how the runtime reports a value that is not
  // a tensor, such as a sequence or map.
  if (!info) return invalid_argument("model input/output is not a tensor");
  int onnx = 0;
  if (auto st = ort_status_to_error(get_type(info, &onnx)); !st) return tl::unexpected(st.error());
  auto type = element_type_from_onnx(onnx);
  if (!type) return tl::unexpected(type.error());
  // The rank is fetched first so that dims has room for exactly n values. A scalar has rank 0 and
  // gives an empty shape; symbolic dimensions arrive as negative numbers, which fill_symbolic_dims
  // can replace later.
  size_t n = 0;
  if (auto st = ort_status_to_error(get_count(info, &n)); !st) return tl::unexpected(st.error());
  Shape dims(n);
  if (auto st = ort_status_to_error(get_dims(info, dims.data(), n)); !st) return tl::unexpected(st.error());
  return std::make_pair(*type, std::move(dims));
}

Result<IoInfo> query_io_info(capi::OrtSession* session, IoSide side, size_t index) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto alloc = OrtAllocator::default_cpu();
  if (!alloc) return tl::unexpected(alloc.error());
  bool in = side == IoSide::Inputs;
  auto get_name = in ? api->SessionGetInputName() : api->SessionGetOutputName();
  if (!get_name) return api_unavailable(in ? "SessionGetInputName" : "SessionGetOutputName");
  char* raw = nullptr;
  if (auto st = ort_status_to_error(get_name(session, index, alloc->handle(), &raw)); !st)
    return tl::unexpected(st.error());
  if (!raw) return null_pointer();
  // The name is copied before raw goes back to the allocator that produced it; raw is not valid
  // after the free below.
  std::string name = rc::lossy_utf8(raw);
  auto free_fn = require(api->AllocatorFree(), "AllocatorFree");
  if (!free_fn) return tl::unexpected(free_fn.error());
  if (auto st = ort_status_to_error((*free_fn)(alloc->handle(), raw)); !st) return tl::unexpected(st.error());
  auto get_type = in ? api->SessionGetInputTypeInfo() : api->SessionGetOutputTypeInfo();
  if (!get_type) return api_unavailable(in ? "SessionGetInputTypeInfo" : "SessionGetOutputTypeInfo");
  capi::OrtTypeInfo* type_info = nullptr;
  if (auto st = ort_status_to_error(get_type(session, index, &type_info)); !st) return tl::unexpected(st.error());
  // The result is checked only after type_info has been released, so a failed conversion doesn't
  // leak it. The shape was copied into a vector and does not depend on type_info.
  auto info = tensor_info_from_type_info(type_info);
  if (type_info)
    if (auto release = api->ReleaseTypeInfo()) release(type_info);
  if (!info) return tl::unexpected(info.error());
  return IoInfo{std::move(name), std::move(info->second), info->first};
}

Result<std::vector<IoInfo>> query_io_infos(capi::OrtSession* session, IoSide side) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  bool in = side == IoSide::Inputs;
  auto get_count = in ? api->SessionGetInputCount() : api->SessionGetOutputCount();
  if (!get_count) return api_unavailable(in ? "SessionGetInputCount" : "SessionGetOutputCount");
  size_t count = 0;
  if (auto st = ort_status_to_error(get_count(session, &count)); !st) return tl::unexpected(st.error());
  std::vector<IoInfo> out;
  // Entries are queried in index order, and the first failure discards those already gathered, so
  // a caller gets the full list or an error.
  for (size_t i = 0; i < count; ++i) {
    auto info = query_io_info(session, side, i);
    if (!info) return tl::unexpected(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

// ---- provider alternatives ----

std::vector<ProviderAlternative> plan_provider_alternatives(const SessionConfig& config) {
  // Lays out the attempts from most to least preferred. k is the index of the first CPU provider,
  // or n when there is none. Each start s below k gives the run [s, k), first with CPU fallback
  // off and then, if relaxed, with it on. For A, B, CPU, k is 2 and the plan is {A, B} strict, {A,
  // B} relaxed, {B} strict, {B} relaxed, {CPU}.
  const auto& p = config.providers;
  if (p.empty()) return {ProviderAlternative{{cpu_provider_spec()}, false}};
  size_t n = p.size(), k = n;
  // The search stops at the first CPU provider, so providers listed after it never enter the plan.
  for (size_t i = 0; i < n; ++i)
    if (p[i].descriptor.device_class == kDeviceCpu) {
      k = i;
      break;
    }
  bool unusable = false;
  for (const auto& s : p) unusable = unusable || s.unusable();
  // Listing a CPU provider permits relaxed attempts by itself. Otherwise allow_cpu_fallback must
  // be set, and a single unusable provider in the list turns both the relaxed attempts and the
  // final CPU entry off.
  bool relaxed = k < n || (config.allow_cpu_fallback && !unusable);
  std::vector<ProviderAlternative> plan;
  for (size_t s = 0; s < k; ++s) {
    std::vector<ProviderSpec> run(p.begin() + static_cast<std::ptrdiff_t>(s), p.begin() + static_cast<std::ptrdiff_t>(k));
    plan.push_back({run, false});
    if (relaxed) plan.push_back({run, true});
  }
  // At most one closing CPU entry is added: the spec from the list if there was one, else a
  // default spec. When the CPU provider is listed first, k is 0, the loop above adds nothing and
  // this is the whole plan.
  if (k < n) {
    plan.push_back({{p[k]}, false});
  } else if (config.allow_cpu_fallback && !unusable) {
    plan.push_back({{cpu_provider_spec()}, false});
  }
  return plan;
}

namespace {
bool has_qnn(const std::vector<ProviderSpec>& providers) {
  for (const auto& p : providers)
    if (rc::ascii_iequals(p.descriptor.id, "qnn")) return true;
  return false;
}
}  // namespace

SessionConfig config_for_alternative(const SessionConfig& base, const ProviderAlternative& alternative) {
  SessionConfig c;
  c.providers = alternative.providers;
  // The filter is told to keep everything only if qnn is in both the requested list and this
  // alternative. Once the plan has moved past qnn, the entries go through the ordinary filter.
  bool keep_all = has_qnn(base.providers) && has_qnn(alternative.providers);
  for (const auto& e : base.config_entries)
    if (keep_session_config_entry(keep_all, e.first)) c.config_entries.push_back(e);
  c.cuda_attention = base.cuda_attention;
  c.graph_optimization_level = base.graph_optimization_level;
  c.intra_op_threads = base.intra_op_threads;
  c.inter_op_threads = base.inter_op_threads;
  // These two flags start out false instead of being copied from base. Postprocessing comes last
  // so that it works on the alternative's own providers and fallback setting, not on those first
  // requested.
  c.graph_capture = false;
  c.disable_webgpu_validation = false;
  c.allow_cpu_fallback = alternative.allow_cpu_fallback;
  postprocess_session_config(c, rc::runtime_env());
  return c;
}

std::string provider_chain_names(const std::vector<ProviderSpec>& providers) {
  std::string out;
  for (size_t i = 0; i < providers.size(); ++i) {
    if (i) out += ", ";
    out += providers[i].request.name;
  }
  return out;
}

bool is_textproto_path(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 9 && rc::ascii_iequals(ext, "textproto");
}

// ---- the session ----

void release_session_handle(capi::OrtSession* handle) {
  if (!handle) return;
  if (auto api = ort_api())
    if (auto release = api->ReleaseSession()) release(handle);
}

OrtSession::OrtSession(std::string label, IoMetadata io, std::vector<ProviderSpec> providers,
                       std::vector<ProviderFallback> fallbacks, bool unchecked, capi::OrtSession* handle,
                       bool graph_capture)
    : label_(std::move(label)), io_(std::move(io)), providers_(std::move(providers)),
      provider_fallbacks_(std::move(fallbacks)), owner_(std::make_unique<OwnerThread>("Session", unchecked)),
      handle_(handle), graph_capture_(graph_capture) {}

OrtSession::~OrtSession() { release_session_handle(handle_); }

// Owns handle from the moment of the call: it is released here if either query fails, and by the
// session's destructor otherwise. Callers must not release it themselves after passing it in.
Result<std::unique_ptr<OrtSession>> OrtSession::make(capi::OrtSession* handle, std::string label,
                                                     const SessionConfig& config,
                                                     std::vector<ProviderFallback> fallbacks) {
  if (!handle) return null_pointer();
  auto inputs = query_io_infos(handle, IoSide::Inputs);
  if (!inputs) {
    release_session_handle(handle);
    return tl::unexpected(inputs.error());
  }
  auto outputs = query_io_infos(handle, IoSide::Outputs);
  if (!outputs) {
    release_session_handle(handle);
    return tl::unexpected(outputs.error());
  }
  // Becomes the unchecked argument of the session's OwnerThread. Graph capture, an empty provider
  // list, or one provider without concurrent_run is enough to clear it.
  bool concurrent = !config.graph_capture && !config.providers.empty();
  for (const auto& p : config.providers) concurrent = concurrent && p.descriptor.has("concurrent_run");
  return std::unique_ptr<OrtSession>(new OrtSession(std::move(label), IoMetadata(std::move(*inputs), std::move(*outputs)),
                                                    config.providers, std::move(fallbacks), concurrent, handle,
                                                    config.graph_capture));
}

// Fills unknown dimensions from declarations that match by name and rank. Only negative entries
// are replaced, and only by known ones: [-1, -1, 64] declared as [1, -1, 32] becomes [1, -1, 64].
// If a name is declared twice, the first known value for a dimension wins, since the entry is no
// longer negative.
void OrtSession::fill_symbolic_dims(const std::vector<IoInfo>& decls) {
  for (auto* side : {&io_.inputs, &io_.outputs})
    for (IoInfo& info : *side)
      for (const IoInfo& d : decls) {
        if (d.name != info.name || d.shape.size() != info.shape.size()) continue;
        for (size_t i = 0; i < info.shape.size(); ++i)
          if (info.shape[i] < 0 && d.shape[i] >= 0) info.shape[i] = d.shape[i];
      }
}

std::optional<int32_t> OrtSession::cuda_device_id() const {
  // An NVIDIA GPU provider without a device id is passed over, so the result may come from a later
  // one.
  for (const auto& p : providers_)
    if (p.is_nvidia() && p.descriptor.device_class == kDeviceGpu && p.descriptor.device_id) return p.descriptor.device_id;
  return std::nullopt;
}

Status OrtSession::synchronize() const {
  // Sessions with no NVIDIA GPU provider succeed without doing anything.
  for (const auto& p : providers_)
    if (p.is_nvidia() && p.descriptor.device_class == kDeviceGpu)
      return invalid_argument("CUDA session synchronization requested from a build without CUDA support");
  return {};
}

bool OrtSession::fixed_capacity_present_binding_enabled() const {
  if (rc::runtime_env().shared_kv_present_binding) return true;
  // Without this test an empty list would fall through the loop and report true. The runtime
  // setting above overrides the provider check altogether.
  if (providers_.empty()) return false;
  for (const auto& p : providers_)
    if (!p.descriptor.has("fixed_capacity_present_binding")) return false;
  return true;
}

// Runs with unbound inputs and returns one tensor per entry of io_.output_names, in that order.
// Names and values are passed as parallel arrays, so in_names and in_values must grow together.
// The tensors behind inputs stay the caller's and must live until the run returns.
Result<std::vector<OrtTensor>> OrtSession::run(const std::vector<std::pair<std::string, const OrtTensor*>>& inputs) const {
  auto guard = owner_->enter("run");
  if (!guard) return tl::unexpected(guard.error());
  std::vector<std::string> in_names;
  std::vector<const char*> in_ptrs;
  std::vector<const capi::OrtValue*> in_values;
  for (const auto& [name, tensor] : inputs) {
    auto c = c_string(name);
    if (!c) return invalid_argument(fmt::format("input name contains NUL: {}", name));
    in_names.push_back(std::move(*c));
    in_values.push_back(tensor->value());
  }
  // Pointers are taken only once in_names is complete. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so a c_str() taken earlier could dangle.
  // The output names below follow the same order.
  for (const auto& n : in_names) in_ptrs.push_back(n.c_str());
  std::vector<std::string> out_names;
  std::vector<const char*> out_ptrs;
  for (const auto& name : io_.output_names) {
    auto c = c_string(name);
    if (!c) return invalid_argument(fmt::format("output name contains NUL: {}", name));
    out_names.push_back(std::move(*c));
  }
  for (const auto& n : out_names) out_ptrs.push_back(n.c_str());
  // A null slot asks ONNX Runtime to allocate that output itself.
  std::vector<capi::OrtValue*> outputs(out_ptrs.size(), nullptr);
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto run_fn = require(api->Run(), "Run");
  if (!run_fn) return tl::unexpected(run_fn.error());
  if (auto st = ort_status_to_error((*run_fn)(handle_, nullptr, in_ptrs.data(), in_values.data(), in_values.size(),
                                              out_ptrs.data(), out_ptrs.size(), outputs.data()));
      !st)
    return tl::unexpected(st.error());
  std::vector<OrtTensor> out;
  // Tensors converted before index i already belong to out, so the cleanup starts at i. If the
  // second of three outputs fails, slots 1 and 2 are released here and slot 0 goes with out.
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto t = OrtTensor::from_ort_value(outputs[i]);
    if (!t) {
      // Values not taken over are released rather than leaked.
      if (auto release = api->ReleaseValue())
        for (size_t k = i; k < outputs.size(); ++k)
          if (outputs[k]) release(outputs[k]);
      return tl::unexpected(t.error());
    }
    out.push_back(std::move(*t));
  }
  return out;
}

Status OrtSession::run_with_binding(IoBinding& binding) const {
  // The session guard is entered before the binding guard, the same order as in
  // run_with_binding_graph. Both are named locals so that they last until the native run has
  // returned.
  auto session_guard = owner_->enter("run_with_binding");
  if (!session_guard) return tl::unexpected(session_guard.error());
  auto binding_guard = binding.owner().enter("run_with_binding");
  if (!binding_guard) return tl::unexpected(binding_guard.error());
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto run_fn = require(api->RunWithBinding(), "RunWithBinding");
  if (!run_fn) return tl::unexpected(run_fn.error());
  return ort_status_to_error((*run_fn)(handle_, nullptr, binding.handle()));
}

// Tells apart a run that never started from one that started and failed. NotRun covers everything
// up to and including setting the run options; RunFailed means RunWithBinding was called and
// reported an error.
GraphRunOutcome OrtSession::run_with_binding_graph(IoBinding& binding, int32_t graph_id) const {
  auto not_run = [](OrtError e) { return GraphRunOutcome{GraphRunOutcomeKind::NotRun, std::move(e)}; };
  auto session_guard = owner_->enter("run_with_binding_graph");
  if (!session_guard) return not_run(session_guard.error());
  auto binding_guard = binding.owner().enter("run_with_binding_graph");
  if (!binding_guard) return not_run(binding_guard.error());
  auto api = ort_api();
  if (!api) return not_run(api.error());
  auto run_fn = api->RunWithBinding();
  auto create = api->CreateRunOptions();
  auto add = api->AddRunConfigEntry();
  // All four entry points are checked before any options are created, so once create succeeds
  // there is known to be a function to release them with.
  auto release = api->ReleaseRunOptions();
  if (!run_fn) return not_run(OrtError{OrtError::ApiUnavailable{"RunWithBinding"}});
  if (!create) return not_run(OrtError{OrtError::ApiUnavailable{"CreateRunOptions"}});
  if (!add) return not_run(OrtError{OrtError::ApiUnavailable{"AddRunConfigEntry"}});
  if (!release) return not_run(OrtError{OrtError::ApiUnavailable{"ReleaseRunOptions"}});
  capi::OrtRunOptions* options = nullptr;
  if (auto st = ort_status_to_error(create(&options)); !st) return not_run(st.error());
  if (!options) return not_run(OrtError{OrtError::NullPointer{}});
  GraphRunOutcome outcome{GraphRunOutcomeKind::Completed, std::nullopt};
  std::string id = std::to_string(graph_id);
  // The graph id is passed as decimal text, so 3 becomes "3". Neither failure returns from here:
  // both set outcome and fall through to the release below.
  if (auto st = ort_status_to_error(add(options, "gpu_graph_id", id.c_str())); !st) {
    outcome = not_run(st.error());
  } else if (auto run = ort_status_to_error(run_fn(handle_, options, binding.handle())); !run) {
    outcome = GraphRunOutcome{GraphRunOutcomeKind::RunFailed, run.error()};
  }
  release(options);
  return outcome;
}

Status OrtSession::run_graph(IoBinding& binding, int32_t graph_id) const {
  auto outcome = run_with_binding_graph(binding, graph_id);
  if (outcome.kind == GraphRunOutcomeKind::Completed) return {};
  // Each outcome built above with a kind other than Completed carries an error, which is what
  // makes this dereference valid.
  return tl::unexpected(*outcome.error);
}

// Gives an allocator only if some provider has device_kv and the runtime setting is on. Failures
// while building it are logged and become an empty result instead of an error, so callers must be
// ready to use CPU buffers. The ref is handed on to the allocator, which works with this session's
// handle.
std::optional<OrtAllocator> OrtSession::device_kv_allocator_with(SessionRef ref) const {
  const ProviderSpec* chosen = nullptr;
  for (const auto& p : providers_)
    if (p.descriptor.has("device_kv")) {
      chosen = &p;
      break;
    }
  if (!chosen) return std::nullopt;
  if (!rc::runtime_env().device_kv) return std::nullopt;
  auto info = OrtMemoryInfo::webgpu_buffer();
  if (!info) {
    rc::warn(kTargetSession,
             fmt::format("WebGPU device memory info unavailable ({}); using CPU KV buffers", info.error().message()));
    return std::nullopt;
  }
  auto alloc = OrtAllocator::session_device(handle_, std::move(*info), std::move(ref));
  if (!alloc) {
    rc::warn(kTargetSession, fmt::format("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
                                         alloc.error().message()));
    return std::nullopt;
  }
  rc::warn(kTargetSession,
           "CORVANE_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 WebGPU "
           "may segfault during multi-step decode)");
  return std::move(*alloc);
}

std::optional<OrtAllocator> OrtSession::device_kv_allocator_for_binding() const {
  // Only a reference to this session is available here, so the caller keeps the session alive
  // while the allocator is in use.
  return device_kv_allocator_with(SessionRef::borrow(*this));
}

std::optional<OrtAllocator> OrtSession::device_kv_allocator(std::shared_ptr<const OrtSession> session) {
  // Requires a non-null session. The raw pointer is taken first because the shared pointer is
  // given away in the call; the reference built from it keeps the session alive meanwhile.
  const OrtSession* s = session.get();
  return s->device_kv_allocator_with(SessionRef::share(std::move(session)));
}

// ---- creation ----

namespace {

// Says where the model comes from. use_bytes picks between bytes and path when the session is
// created, while in_memory only changes the log message: a converted textproto file sets the first
// and not the second. The span and the externals pointer own nothing, so what they refer to must
// outlive the creation loop.
struct ModelSource {
  std::string label;
  bool in_memory = false;
  bool use_bytes = false;
  std::string path;                       // binary model file
  std::span<const uint8_t> bytes;         // converted or in-memory model
  const std::vector<ExternalInitializer>* externals = nullptr;
};

Status add_external_initializers(capi::OrtSessionOptions* options, const std::vector<ExternalInitializer>& externals) {
  std::vector<std::string> names;
  for (const auto& e : externals) {
    auto c = c_string(e.file_name);
    if (!c) return invalid_argument(fmt::format("external initializer file name contains NUL: {}", e.file_name));
    names.push_back(std::move(*c));
  }
  // Built after names is complete, so the pointers stay valid. Index i in the three arrays
  // describes the same initializer, and its data is passed by pointer, so it must remain in place
  // until session creation has finished.
  std::vector<const char*> name_ptrs;
  std::vector<char*> data_ptrs;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < externals.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    // ONNX Runtime takes the buffers as char* but only reads them.
    data_ptrs.push_back(reinterpret_cast<char*>(const_cast<uint8_t*>(externals[i].data.data())));
    lengths.push_back(externals[i].data.size());
  }
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto add = require(api->AddExternalInitializersFromFilesInMemory(), "AddExternalInitializersFromFilesInMemory");
  if (!add) return tl::unexpected(add.error());
  return ort_status_to_error((*add)(options, name_ptrs.data(), data_ptrs.data(), lengths.data(), externals.size()));
}

// Makes a single attempt with options that are already complete. The caller receives an owning raw
// handle, which creation_loop passes straight to OrtSession::make.
Result<capi::OrtSession*> create_one(const OrtEnv& env, const ModelSource& src, const SessionOptions& options) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  capi::OrtSession* handle = nullptr;
  if (!src.use_bytes) {
    auto create = require(api->CreateSession(), "CreateSession");
    if (!create) return tl::unexpected(create.error());
    if (auto st = ort_status_to_error((*create)(env.handle(), src.path.c_str(), options.get(), &handle)); !st)
      return tl::unexpected(st.error());
  } else {
    auto create = require(api->CreateSessionFromArray(), "CreateSessionFromArray");
    if (!create) return tl::unexpected(create.error());
    if (auto st = ort_status_to_error(
            (*create)(env.handle(), src.bytes.data(), src.bytes.size(), options.get(), &handle));
        !st)
      return tl::unexpected(st.error());
  }
  return handle;
}

bool holds_name(const std::vector<ProviderFallback>& f, const std::string& name) {
  for (const auto& e : f)
    if (e.provider_name == name) return true;
  return false;
}

// Walks the plan until a handle is created. An append failure names its provider, which is removed
// before the same entry is retried; any other failure moves on to the next entry. With the plan
// {A, B}, {B}, if A can't be appended the plan becomes {B}, {B} and entry 0 is tried again with B
// alone.
Result<std::unique_ptr<OrtSession>> creation_loop(const OrtEnv& env, const ModelSource& src, const SessionConfig& base) {
  auto plan = plan_provider_alternatives(base);
  std::vector<ProviderFallback> fallbacks;
  std::optional<OrtError> last;
  bool tried = false;
  size_t i = 0;
  while (i < plan.size()) {
    // An earlier append failure may have emptied this entry.
    if (plan[i].providers.empty()) {
      ++i;
      continue;
    }
    tried = true;
    SessionConfig config = config_for_alternative(base, plan[i]);
    std::optional<ProviderAppendFailure> append_failure;
    // Placeholder error; each branch below assigns the real result.
    Result<capi::OrtSession*> created = null_pointer();
    {
      auto options = build_session_options(env, config);
      if (options) {
        Status externals_ok;
        if (src.externals && !src.externals->empty()) externals_ok = add_external_initializers(options->get(), *src.externals);
        created = externals_ok ? create_one(env, src, *options) : Result<capi::OrtSession*>(tl::unexpected(externals_ok.error()));
      } else if (auto* e = std::get_if<OrtError>(&options.error())) {
        created = tl::unexpected(*e);
      } else {
        append_failure = std::get<ProviderAppendFailure>(options.error());
        created = tl::unexpected(append_failure->error);
      }
    }  // options released here, whatever the outcome
    if (created) {
      rc::info(kTargetSession, src.in_memory ? fmt::format("Loading in-memory model: {}", src.label)
                                             : fmt::format("Loading model: {}", src.label));
      // The session gets the alternative's config, so its providers are those it was created with,
      // not those requested. An error from make is returned as is, without trying further
      // alternatives.
      return OrtSession::make(*created, src.label, config, std::move(fallbacks));
    }
    OrtError x = created.error();
    std::string rendered = x.message();
    bool unusable = false;
    // An alternative containing an unusable provider ends the search with its own error. This
    // comes before the append handling, so such a provider is not quietly dropped and replaced by
    // another.
    for (const auto& p : plan[i].providers) unusable = unusable || p.unusable();
    if (unusable) return tl::unexpected(x);
    if (append_failure) {
      rc::warn(kTargetSession,
               fmt::format("ORT session creation failed while appending execution provider {} (position {}) in "
                           "requested chain {}; removing only that provider and retrying the remaining explicitly "
                           "requested alternatives: {}",
                           append_failure->provider_name, append_failure->position + 1,
                           provider_chain_names(plan[i].providers), rendered));
      // One record per provider name, so the first reason is the one kept.
      if (!holds_name(fallbacks, append_failure->provider_name))
        fallbacks.push_back({append_failure->provider_name, rendered});
      // Later entries are suffixes of the same list and may name the provider too, so it is
      // removed from them as well and isn't appended again.
      for (size_t j = i; j < plan.size(); ++j)
        std::erase_if(plan[j].providers,
                      [&](const ProviderSpec& p) { return p.request.name == append_failure->provider_name; });
      last = x;
      // i advances only when nothing is left in this entry; otherwise the shortened entry is tried
      // again.
      if (plan[i].providers.empty()) ++i;
      continue;
    }
    // Looks past emptied entries, so that the warning is logged only when there really is another
    // alternative to try.
    size_t next = i + 1;
    while (next < plan.size() && plan[next].providers.empty()) ++next;
    if (next >= plan.size()) {
      last = x;
      break;
    }
    rc::warn(kTargetSession,
             fmt::format("ORT session creation failed for requested execution provider chain {}; trying the next "
                         "explicitly requested provider alternative: {}",
                         provider_chain_names(plan[i].providers), rendered));
    // A provider counts as passed over only when the next alternative starts with a different one.
    // Going from {A, B} strict to {A, B} relaxed records nothing; going from there to {B} records
    // A.
    const std::string& first = plan[i].providers.front().request.name;
    if (first != plan[next].providers.front().request.name && !holds_name(fallbacks, first))
      fallbacks.push_back({first, rendered});
    last = x;
    ++i;
  }
  // Each failed attempt that doesn't return sets last, so the message below is reached only when
  // no entry had a provider to try.
  if (last) return tl::unexpected(*last);
  (void)tried;
  return invalid_argument("no execution provider was available to try");
}

}  // namespace

Result<std::unique_ptr<OrtSession>> create_session(const OrtEnv& env, const std::string& model_path,
                                                   SessionConfig config) {
  std::string shown = rc::lossy_utf8(model_path);
  std::error_code ec;
  bool exists = fs::exists(model_path, ec);
  // A path that can't be examined is reported as not found, the same as one that doesn't exist.
  if (ec || !exists)
    return fail(OrtError::Io{IoKind::NotFound, fmt::format("Model file not found: {}", shown)});
  ModelSource src;
  src.label = shown;
  // Declared at function scope because src.bytes points into it and is read for each alternative
  // that creation_loop tries.
  std::string converted;
  if (is_textproto_path(model_path)) {
    std::ifstream in(model_path, std::ios::binary);
    std::stringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad())
      return fail(OrtError::Io{IoKind::Other, std::strerror(errno)});
    auto bytes = model_proto_from_text(buf.str());
    if (!bytes) return invalid_argument(fmt::format("failed to convert textproto model {}: {}", shown, bytes.error()));
    // Moved into its final place before the span is taken, since moving a string afterwards could
    // leave the span pointing at the wrong storage.
    converted = std::move(*bytes);
    src.bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(converted.data()), converted.size());
    src.use_bytes = true;
  }
  auto cpath = c_string(model_path);
  if (!cpath) return invalid_argument("model path contains NUL");
  src.path = std::move(*cpath);
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto session = creation_loop(env, src, config);
  return session;
}

Result<std::unique_ptr<OrtSession>> create_session_with_provider_chain(const OrtEnv& env, std::string label,
                                                                       std::span<const uint8_t> model,
                                                                       const std::vector<ExternalInitializer>& externals,
                                                                       SessionConfig config) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  // The model bytes and externals are referenced, not copied, and may be read once per attempted
  // alternative, so the caller keeps them unchanged until this returns.
  ModelSource src;
  src.label = std::move(label);
  src.in_memory = true;
  src.use_bytes = true;
  src.bytes = model;
  src.externals = &externals;
  return creation_loop(env, src, config);
}

}  // namespace corvane::ort
