// Request adapters: the low-rank adapters a package declares in its
// `adapters` section, selected per request row through three workflow
// inputs and applied on the host by the parameter overlay adapter. Weights
// come only from the portable JSON bundles inside the package; an engine
// keeps the loaded ones in an LRU cache that outlives its requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/engine/pipeline/adapter_cache.h"
#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

struct AdapterSelection {
  AdapterRows rows;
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
