// The request adapters a pipeline runtime keeps: the engine's cache of
// loaded low-rank adapters and the selection active for the current turn.
// The runtime record holds both; the adapters that fill them sit above it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane::engine::pipeline {

// The rows of a selection: (adapter name, scale) of each used slot, in slot
// order.
using AdapterRows = std::vector<std::vector<std::pair<std::string, float>>>;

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

}  // namespace corvane::engine::pipeline
