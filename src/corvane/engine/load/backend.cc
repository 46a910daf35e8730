/*
 * Settles how a decoder will run: which backend, whether present KV outputs may share one
 * fixed-capacity buffer, and which decode path applies. An explicitly configured backend wins over
 * the environment, and a Native result is refused where ONNX Runtime is required. The buffer
 * decision combines the session's setting with the metadata and, when both allow it, a scan of the
 * model graph. Its FixedCapacityBinding then feeds detect_decode_path, which turns away metadata
 * the bare decoder cannot honour before it chooses a path.
 */
#include "corvane/engine/load/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "corvane/engine/load/metadata_access.h"
#include "corvane/engine/load/model_load.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validation.h"
#include "corvane/ort/profile.h"
#include "corvane/ort/session.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/env.h"

namespace corvane::engine::load {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

using runtime_config::ascii_lower;

std::string_view backend_name(EngineDecodeBackend backend) {
  switch (backend) {
    case EngineDecodeBackend::Auto:
      return "Auto";
    case EngineDecodeBackend::Ort:
      return "Ort";
    case EngineDecodeBackend::Native:
      return "Native";
  }
  // Reached only by a value outside the enumerators.
  return "Auto";
}

// The environment is consulted only when the configured value is Auto, and an unset variable
// leaves it Auto. Surrounding space and case do not matter: " ORT " selects Ort. A variable that
// is set but blank matches no word and is an error.
Boxed<EngineDecodeBackend> resolve_backend_from_env(EngineDecodeBackend configured) {
  if (configured != EngineDecodeBackend::Auto) return configured;
  const char* raw = std::getenv("CORVANE_BACKEND");
  if (!raw) return EngineDecodeBackend::Auto;
  const std::string_view value(raw);
  if (!support::is_valid_utf8(value))
    return boxed("failed to read CORVANE_BACKEND: environment variable was not valid unicode");
  const std::string word = ascii_lower(support::trim_unicode_space(value));
  if (word == "auto") return EngineDecodeBackend::Auto;
  if (word == "ort") return EngineDecodeBackend::Ort;
  if (word == "native") return EngineDecodeBackend::Native;
  return boxed(fmt::format("invalid CORVANE_BACKEND={}; expected one of: auto, ort, native", value));
}

BoxedError native_backend_refusal() {
  return BoxedError::text(
      "native decoder backend was requested, but this binary was not built with native decoder support. Rebuild "
      "with the `native-backend` feature for the native CPU backend path (or `native-cuda` for the native CUDA "
      "execution provider), or run on ONNX Runtime instead: pass `--backend ort`, set `decode_backend = "
      "EngineDecodeBackend::Ort`, or set `CORVANE_BACKEND=ort`.");
}

// Success means Auto or Ort; Auto is passed on unresolved, so callers must handle both.
Boxed<EngineDecodeBackend> require_ort_backend(EngineDecodeBackend configured) {
  CORVANE_PROFILE_SPAN(span, "engine.resolve_decode_backend");
  auto backend = resolve_backend_from_env(configured);
  if (!backend) return backend;
  if (*backend == EngineDecodeBackend::Native) return tl::unexpected(native_backend_refusal());
  return backend;
}

FixedCapacityBinding decide_fixed_capacity_present_binding(bool session_enables, const Value& metadata,
                                                           const fs::path& model_path,
                                                           const std::vector<std::string>& kv_outputs) {
  const Value* model = present(metadata, sc::kModelKey);
  // Without a model section there is no capacity to report, and the session's setting stands.
  if (!model) return FixedCapacityBinding{std::nullopt, session_enables};
  const auto max_len = present_u64(model, sc::kMaxSequenceLength);
  // Returns before the model file is loaded, as no graph could turn the binding back on. The
  // capacity is still reported.
  if (!session_enables) return FixedCapacityBinding{max_len, false};
  if (!max_len) return FixedCapacityBinding{std::nullopt, true};
  auto loaded = load_onnx_model_file(model_path);
  // A model file that cannot be loaded is no error here: the session's setting stands without the
  // graph checks.
  if (!loaded) return FixedCapacityBinding{max_len, true};
  // A scan without a graph counts as not using the standard op, so the checks below still run.
  const bool standard_attention = loaded->scan.graph && !decode::lacks_onnx_attention(*loaded->scan.graph);
  if (standard_attention) {
    std::string reason =
        "decoder graph uses the standard opset Attention op, which cross-checks the attention mask against the past "
        "KV extent; declining the shared KV buffer for this deployment";
    runtime_config::info(kTargetEngine, reason);
    return FixedCapacityBinding{max_len, false, std::move(reason)};
  }
  // A present KV made by Concat is past plus the new rows: written into the
  // shared buffer it would outgrow the capacity at the first step.
  for (const std::string& out : kv_outputs) {
    auto producer = loaded->producers.find(out);
    // An output with no known producer is passed over. A single Concat among the outputs declines
    // the buffer for all of them.
    if (producer == loaded->producers.end() || producer->second != "Concat") continue;
    std::string reason = fmt::format(
        "decoder graph produces present KV output '{}' with Concat, which appends to the past instead of writing "
        "in place; declining the shared KV buffer for this deployment",
        out);
    runtime_config::info(kTargetEngine, reason, {{"output", out}});
    return FixedCapacityBinding{max_len, false, std::move(reason)};
  }
  // Affects only the log line; the binding returned is the same either way.
  const bool explicit_kv_length =
      loaded->scan.graph && decode::any_graph_node(*loaded->scan.graph, [](const ostrel::onnx::ScanNodeProto& n) {
        return n.op_type == "GroupQueryAttention" || n.op_type == "PagedAttention" || n.op_type == "SparseAttention";
      });
  if (explicit_kv_length)
    runtime_config::info(kTargetEngine,
                         "decoder graph uses attention with an explicit valid KV length; fixed-capacity present "
                         "binding is graph-compatible");
  return FixedCapacityBinding{max_len, true};
}

FixedCapacityBinding decide_fixed_capacity_present_binding(const ort::OrtSession& session, const Value& metadata,
                                                           const fs::path& model_path,
                                                           const std::vector<std::string>& kv_outputs) {
  // Takes just the flag from the session, so the overload above can decide without a live one.
  return decide_fixed_capacity_present_binding(session.fixed_capacity_present_binding_enabled(), metadata,
                                               model_path, kv_outputs);
}

bool decode_path_keeps_kv(const decode::DecodePath& path) { return path.kind == decode::DecodePathKind::PastPresent; }

// Checks run from broad to narrow: metadata validation, unsupported extensions, the sliding
// window, then the path. `metadata` is taken by value and moved into the result, so the pointers
// into it must not be used after the return expression is built.
Boxed<DetectedDecodePath> detect_decode_path(Value metadata, const FixedCapacityBinding& binding,
                                             bool graph_capture_requested, const DecodePathInputs& inputs) {
  // The validator is optional; without one this step is skipped.
  if (inputs.validate) {
    const auto violations = inputs.validate(metadata);
    if (!violations.empty()) return boxed(metadata::invalid_metadata_list_message(violations));
  }
  constexpr std::string_view kBareDecoder =
      "the bare decoder cannot execute required semantic extension {}; decoding would silently emit base-model "
      "output instead of the package semantics. Use the workflow runtime that admits this exact extension.";
  // Any adapters section is refused, even one without a capability, in which case the message
  // names a blank extension.
  if (const Value* adapters = present(metadata, sc::kAdaptersKey)) {
    const Value* capability = present(*adapters, sc::kApplicationCapability);
    return boxed(fmt::format(fmt::runtime(kBareDecoder), capability ? capability->s : std::string()));
  }
  if (const Value* pipeline = present(metadata, sc::kPipelineKey)) {
    const Value* workflow = present(*pipeline, 0);
    const Value* components = workflow ? present(*workflow, sc::kWorkflowComponents) : nullptr;
    if (components && components->kind == ValueKind::Map) {
      // Map keys are held in name order.
      for (const Value& component : components->items) {
        const Value* impl = present(component, sc::kComponentImplementation);
        if (!impl || impl->kind != ValueKind::Variant || impl->variant != sc::kImplAdapter || impl->items.empty())
          continue;
        const Value& adapter = impl->items[0];
        const Value* abi = present(adapter, 0);
        const Value* version = present(adapter, 1);
        return boxed(fmt::format(fmt::runtime(kBareDecoder),
                                 fmt::format("{}@{}", abi ? abi->s : "", version ? version->s : "")));
      }
    }
  }
  const Value* model = present(metadata, sc::kModelKey);
  const Value* attention = model ? present(*model, sc::kAttentionKey) : nullptr;
  const auto window = present_u64(attention, sc::kSlidingWindow);
  const auto sinks = present_u64(attention, sc::kSinkTokens);
  // An absent window means no window; an explicit zero is refused before it reaches the path
  // resolver.
  if (window && *window == 0) return boxed("model.attention.sliding_window must be greater than zero");

  decode::DecodePath path;
  {
    CORVANE_PROFILE_SPAN(span, "engine.detect_decode_path");
    const auto max_len = present_u64(model, sc::kMaxSequenceLength);
    // A static cache needs both the flag and a maximum length to size it. With the flag alone, the
    // resolver in the other branch decides. Window and sink tokens play no part in this branch.
    if (inputs.abi && inputs.abi->static_cache && max_len) {
      path.kind = decode::DecodePathKind::StaticCache;
      path.max_len = max_len;
    } else {
      // The earlier buffer decision enters here as the provider's facts; absent sink tokens count
      // as zero.
      auto resolved = decode::resolve_past_present_path(inputs.abi, inputs.aliasing, window, sinks.value_or(0),
                                                        decode::ProviderKvFacts{binding.capacity, binding.enabled});
      if (!resolved) return tl::unexpected(resolved.error());
      path = std::move(*resolved);
    }
  }
  const std::string described = path.to_string();
  // The capture request is only reported; it has no influence on the path.
  runtime_config::info(kTargetEngine, "resolved decode path",
                       {{"decode_path", described},
                        {"graph_capture_requested", graph_capture_requested ? "true" : "false"}});
  std::fprintf(stderr, "decode_path: %s graph_capture_requested=%s\n", described.c_str(),
               graph_capture_requested ? "true" : "false");
  return DetectedDecodePath{std::move(metadata), std::move(path)};
}

}  // namespace corvane::engine::load
