// Selection routines written as cursors: the SiLU node finder of the
// projection-fusion pass and the victim scan of the QMoE host cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "ostrel/ir/ids.h"

namespace ostrel::ir {
class Graph;
}

namespace ostrel::cpu {

// Yields, in slot order, the ids of SiLU nodes with exactly one input entry
// and one output: "Swish" of the empty domain with no "alpha" or a Float
// "alpha" of exactly 1.0, or "Silu" of "com.microsoft". The graph must not
// change while the cursor is in use.
class FindSiluNode {
 public:
  explicit FindSiluNode(const ir::Graph& graph) : graph_(&graph) {}
  std::optional<ir::NodeId> next();

 private:
  const ir::Graph* graph_;
  uint32_t slot_ = 0;
};

inline FindSiluNode find_silu_node(const ir::Graph& graph) { return FindSiluNode(graph); }

// What the victim scan reads of one QMoE host-cache entry.
struct QmoeCacheEntryStats {
  // The cached weights; the cache holds one reference itself.
  std::shared_ptr<const void> weights;
  uint64_t bytes = 0;
  uint64_t hits = 0;
  uint64_t last_access = 0;
  uint64_t protected_until = 0;
};

template <typename Key>
struct QmoeVictim {
  Key key;
  uint64_t hits = 0;
  uint64_t last_access = 0;
  uint64_t bytes = 0;
  bool operator==(const QmoeVictim&) const = default;
};

// Walks the cache in key order and yields the entries that may be evicted
// for an incoming expert: held by nobody but the cache, no longer protected
// at tick `now`, and hit less often than the incoming expert.
template <typename Key>
class QmoeVictimScan {
 public:
  using Map = std::map<Key, QmoeCacheEntryStats>;
  QmoeVictimScan(const Map& entries, uint64_t now, uint64_t incoming_hits)
      : it_(entries.begin()), end_(entries.end()), now_(now), incoming_hits_(incoming_hits) {}

  std::optional<QmoeVictim<Key>> next() {
    while (it_ != end_) {
      const auto& [key, e] = *it_;
      ++it_;
      if (e.weights.use_count() != 1 || e.protected_until >= now_ || e.hits >= incoming_hits_) continue;
      return QmoeVictim<Key>{key, e.hits, e.last_access, e.bytes};
    }
    return std::nullopt;
  }

 private:
  typename Map::const_iterator it_, end_;
  uint64_t now_;
  uint64_t incoming_hits_;
};

}  // namespace ostrel::cpu
