// Request adapters: the low-rank adapters a package declares in its
// `adapters` section, selected per request row through three workflow
// inputs and applied on the host by the parameter overlay adapter. Weights
// come only from the portable JSON bundles inside the package; an engine
// keeps the loaded ones in an LRU cache that outlives its requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

// The rows of a selection: (adapter name, scale) of each used slot, in slot
// order.
using AdapterRows = std::vector<std::vector<std::pair<std::string, float>>>;

struct AdapterSelection {
  AdapterRows rows;
};

// The turn's active adapters: a row that is not active has none.
struct RequestAdapterContext {
  AdapterRows rows;
};

struct LoadedAdapterTarget {
  std::vector<float> a;  // [rank, input_features]
  std::vector<float> b;  // [output_features, rank]
  uint64_t input_features = 0;
  uint64_t output_features = 0;
  uint64_t rank = 0;
  float factor = 1.0f;
};

struct LoadedAdapter {
  std::string name;
  std::map<std::pair<std::string, std::string>, LoadedAdapterTarget> targets;  // (component, initializer)
};

// One per engine. The counters and keys are bookkeeping for capture
// planning and statistics.
struct AdapterCache {
  std::list<std::string> recency;  // least recently used first
  std::map<std::string, LoadedAdapter> loaded;
  uint64_t hits = 0;
  uint64_t loads = 0;
  uint64_t evictions = 0;
  std::set<std::string> ever_loaded;
  uint64_t distinct_loads = 0;
  uint64_t capture_invalidations = 0;
  std::set<std::string> adapter_set_keys;
  uint64_t new_keys = 0;
  std::string last_key;
  std::string capability;
  bool portable = false;
};

// A portable bundle larger than this is refused before it is read: the
// JSON document reader's own limit.
uint64_t max_adapter_bundle_bytes();

// `contract` is the `AdapterServiceContract`; `rows` the batch, taken from
// the counts input.
Boxed<AdapterSelection> read_adapter_segments(const metadata::Value& contract, const Values& values, uint64_t rows);
// `active` holds one byte per selection row (its low bit marks the row
// active). Loads what the cache lacks from the package's bundles.
Boxed<RequestAdapterContext> apply_adapter_overlays(AdapterCache& cache, const std::filesystem::path& package_root,
                                                    const metadata::Value& contract, const AdapterSelection& selection,
                                                    const std::vector<uint8_t>& active);

// y[r] = x[r] (when the target keeps the width) + each active adapter's
// scale * factor * B (A x[r]), for the target (component, parameter).
// `x` is [rows, features] row-major; the result is [rows, J].
Boxed<std::pair<std::vector<float>, uint64_t>> apply_parameter_overlay(const AdapterCache& cache,
                                                                        const RequestAdapterContext& context,
                                                                        const std::string& component,
                                                                        const std::string& parameter,
                                                                        const std::vector<float>& x, uint64_t rows,
                                                                        uint64_t features);

}  // namespace corvane::engine::pipeline
