// ONNX Runtime sessions: creation over an execution-provider chain with
// fallback, the model's input and output descriptions, and runs with named
// inputs or over an IO binding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/ort/memory.h"
#include "corvane/ort/session_config.h"
#include "corvane/ort/tensor.h"

namespace corvane::ort {

struct IoInfo {
  std::string name;
  Shape shape;
  ElementType element_type;
};

// The constructor takes only the two info lists, while the names are also held as plain string
// lists so that the session's input_names() and output_names() can hand out references to them.
struct IoMetadata {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
  IoMetadata(std::vector<IoInfo> in, std::vector<IoInfo> out);
};

enum class IoSide : uint8_t { Inputs, Outputs };

Result<std::vector<IoInfo>> query_io_infos(capi::OrtSession* session, IoSide side);
Result<IoInfo> query_io_info(capi::OrtSession* session, IoSide side, size_t index);
Result<std::pair<ElementType, Shape>> tensor_info_from_type_info(const capi::OrtTypeInfo* info);
bool has_rank_one_or_two(const IoInfo& info);

// One attempt at creating a session. For cuda with CPU fallback allowed, the plan is cuda without
// fallback, then cuda with it, then cpu alone.
struct ProviderAlternative {
  std::vector<ProviderSpec> providers;
  bool allow_cpu_fallback = false;
};

// A provider given up on the way to the finished session, with the text of the error that ruled it
// out.
struct ProviderFallback {
  std::string provider_name;
  std::string error_text;
};

// The span doesn't own its bytes, so the caller keeps the buffer alive while the session is being
// created from it.
struct ExternalInitializer {
  std::string file_name;
  std::span<const uint8_t> data;
};

std::vector<ProviderAlternative> plan_provider_alternatives(const SessionConfig& config);
// Keeps settings such as the thread count, but takes the providers and the fallback flag from the
// alternative. Entries that would contradict it are dropped: the CPU fallback key in any letter
// case, and `ep.context_enable` when the chain has no QNN provider.
SessionConfig config_for_alternative(const SessionConfig& base, const ProviderAlternative& alternative);
std::string provider_chain_names(const std::vector<ProviderSpec>& providers);
// Matches the extension without regard to case: `dir/m.TextProto` counts, while `m.textproto.bak`
// and a bare `textproto` don't.
bool is_textproto_path(const std::string& path);

enum class GraphRunOutcomeKind : uint8_t { NotRun, RunFailed, Completed };
// Read `kind` first. `error` is optional, so test it before using its message.
struct GraphRunOutcome {
  GraphRunOutcomeKind kind;
  std::optional<OrtError> error;
};

// Holds a raw session handle, so it can't be copied. The constructor is private, which leaves
// make() as the way in from outside the class.
class OrtSession {
 public:
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;
  ~OrtSession();

  const std::string& label() const { return label_; }
  const std::vector<std::string>& input_names() const { return io_.input_names; }
  const std::vector<std::string>& output_names() const { return io_.output_names; }
  const std::vector<IoInfo>& inputs() const { return io_.inputs; }
  const std::vector<IoInfo>& outputs() const { return io_.outputs; }
  const std::vector<ProviderSpec>& providers() const { return providers_; }
  const std::vector<ProviderFallback>& provider_fallbacks() const { return provider_fallbacks_; }
  bool graph_capture() const { return graph_capture_; }
  capi::OrtSession* handle() const { return handle_; }
  // Guards which thread may use the session. A plain CPU session is unchecked and allows
  // concurrent runs, while one made with graph capture refuses a second thread.
  OwnerThread& owner() const { return *owner_; }

  // Takes over the extents of `decls` (matched by name, equal rank) for the
  // axes the model leaves symbolic, where the package fixes them elsewhere
  // (KV head size and heads from the attention nodes or the config).
  void fill_symbolic_dims(const std::vector<IoInfo>& decls);

  std::optional<int32_t> cuda_device_id() const;
  Status synchronize() const;
  bool fixed_capacity_present_binding_enabled() const;

  // Results come back in the order of output_names(), whatever the order of the named inputs.
  Result<std::vector<OrtTensor>> run(const std::vector<std::pair<std::string, const OrtTensor*>>& inputs) const;
  // Returns only a status: the results are in the tensors bound as outputs, or are fetched from
  // the binding with output_values().
  Status run_with_binding(IoBinding& binding) const;
  GraphRunOutcome run_with_binding_graph(IoBinding& binding, int32_t graph_id) const;
  Status run_graph(IoBinding& binding, int32_t graph_id) const;

  std::optional<OrtAllocator> device_kv_allocator_for_binding() const;
  static std::optional<OrtAllocator> device_kv_allocator(std::shared_ptr<const OrtSession> session);

  // Construction after a successful create; releases the handle on failure.
  static Result<std::unique_ptr<OrtSession>> make(capi::OrtSession* handle, std::string label,
                                                  const SessionConfig& config, std::vector<ProviderFallback> fallbacks);

 private:
  OrtSession(std::string label, IoMetadata io, std::vector<ProviderSpec> providers,
             std::vector<ProviderFallback> fallbacks, bool unchecked, capi::OrtSession* handle, bool graph_capture);
  std::optional<OrtAllocator> device_kv_allocator_with(SessionRef ref) const;

  std::string label_;
  IoMetadata io_;
  // The chain the session was really created with. After cuda is given up for the CPU, this holds
  // cpu alone and the cuda entry is found in provider_fallbacks_.
  std::vector<ProviderSpec> providers_;
  std::vector<ProviderFallback> provider_fallbacks_;
  std::unique_ptr<OwnerThread> owner_;
  capi::OrtSession* handle_;
  bool graph_capture_;
};

void release_session_handle(capi::OrtSession* handle);

// Loads from a path. A missing file gives an IO error of kind NotFound, and a textproto model is
// converted first.
Result<std::unique_ptr<OrtSession>> create_session(const OrtEnv& env, const std::string& model_path,
                                                   SessionConfig config);
// Loads from bytes in memory, which have no directory beside them, so external weights are passed
// in by file name.
Result<std::unique_ptr<OrtSession>> create_session_with_provider_chain(const OrtEnv& env, std::string label,
                                                                       std::span<const uint8_t> model,
                                                                       const std::vector<ExternalInitializer>& externals,
                                                                       SessionConfig config);

}  // namespace corvane::ort
