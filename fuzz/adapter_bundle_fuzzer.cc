// A portable adapter bundle, as a package ships it beside its metadata,
// through the load a request's adapter selection triggers: the path checks,
// the capped chunked read, the JSON read of the factors, their shapes
// against the declared target, and then the overlay applied to one row.
// The first byte picks the adapter (alpha-over-rank or baked scale); the
// rest is the bundle file. Either an overlay or an error with a message;
// never a crash, a hang or memory out of proportion to the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "corvane/engine/adapters/adapters.h"
#include "corvane/engine/adapters/request_adapters.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_adapters.h"
#include "fuzz_bounds.h"

// The workflow adapters' frame operations live with the executors, which
// need the engine's whole runtime; the bundle road never reads a contract
// binding, so the target stands in for them rather than link that runtime.
namespace corvane::engine::pipeline {
Boxed<std::string> contract_binding(const metadata::Value&, std::string_view) { std::abort(); }
Boxed<std::string> contract_string_parameter(const metadata::Value&, std::string_view) { std::abort(); }
}  // namespace corvane::engine::pipeline

namespace {

namespace ep = corvane::engine::pipeline;
namespace md = corvane::metadata;

constexpr const char* kService = R"(
target_manifest:
  targets:
    - {id: t, component: base, initializer: weight, node_name: n, output_name: o, activation_dtype: float32,
       input_features: 2, output_features: 3}
selection: {segments: seg, adapter_counts: cnt, scales: scl, max_adapters: 2}
application_capability: corvane.adapters@1
portable_fallback: true
cache: {max_entries: 2}
artifacts:
  a: {index: 0, identity: acme/a, version: "1", rank: 1, alpha: 2.0, dtype: float32,
      weights: [{location: adapters/a/w.json, loader_capability: corvane.adapters.json@1, scale_encoding: alpha_over_rank}],
      bindings: [{target: t, weight_key: k}]}
  b: {index: 1, identity: acme/b, version: "1", rank: 2, alpha: 2.0, dtype: fp32,
      weights: [{location: adapters/b/w.json, loader_capability: corvane.adapters.json@1, scale_encoding: baked}],
      bindings: [{target: t, weight_key: k, rank: 2}]}
)";

const md::Value& service() {
  static const md::Value v = [] {
    auto r = md::read_yaml_text(kService, md::schema::kAdapterService);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string name = (data[0] & 1) ? "b" : "a";
  const std::filesystem::path root = fuzz::scratch_dir();
  std::filesystem::create_directories(root / "adapters" / name);
  fuzz::write_file(root / "adapters" / name / "w.json", std::span<const std::uint8_t>(data + 1, size - 1));
  fuzz::AllocationBound bound(size, 4096, 16 * fuzz::kMiB);
  ep::AdapterCache cache;
  auto context = ep::apply_adapter_overlays(cache, root, service(), ep::AdapterSelection{{{{name, 0.5f}}}}, {1});
  fuzz::require_message(context.has_value(), context ? std::string() : context.error().render());
  if (context) {
    auto y = ep::apply_parameter_overlay(cache, *context, "base", "weight", {1.0f, -2.0f}, 1, 2);
    fuzz::require_message(y.has_value(), y ? std::string() : y.error().render());
  }
  return 0;
}
