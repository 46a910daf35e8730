// KvConnectorBridge: the engine's blocking view of a KvConnector. Every
// connector call is driven to completion on the bridge's own event loop on
// the calling thread; connector failures never fail a generation, they are
// reported as debug events and the engine recomputes or skips.
#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/kv/connector.h"
#include "corvane/kv/page_table.h"

namespace corvane::kv {

// A debug event on the target "corvane_engine::connector_bridge".
struct BridgeEvent {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Receives the bridge's debug events; events are dropped when none is set.
using BridgeEventSink = std::function<void(const BridgeEvent&)>;

// Where the KV rows of stored chunks come from: rows [start, start + count)
// of every layer, packed as a connector payload.
class KvChunkSource {
 public:
  virtual ~KvChunkSource() = default;
  virtual tl::expected<KvPayload, std::string> extract(uint64_t start, uint64_t count) const = 0;
};

// The rows of one sequence of a page table.
class PageTableChunkSource final : public KvChunkSource {
 public:
  PageTableChunkSource(const PageTable& table, uint64_t seq) : table_(table), seq_(seq) {}
  tl::expected<KvPayload, std::string> extract(uint64_t start, uint64_t count) const override;

 private:
  const PageTable& table_;
  uint64_t seq_;
};

struct FetchedPrefixChunk {
  KvPayload payload;
  uint64_t start = 0;
  uint64_t tokens = 0;
};

struct PrefixExtension {
  std::vector<FetchedPrefixChunk> chunks;
  uint64_t chunk_count = 0;
  uint64_t tokens = 0;
};

struct ProbeResult {
  uint64_t chunk_hits = 0;
  uint64_t would_extend_tokens = 0;
  bool operator==(const ProbeResult&) const = default;
};

class KvConnectorBridge {
 public:
  // A bridge whose every operation returns at once.
  static KvConnectorBridge disabled();

  KvConnectorBridge(KvConnectorBridge&&) noexcept = default;
  KvConnectorBridge& operator=(KvConnectorBridge&&) noexcept = default;

  PrefixExtension extend_prefix_from_connector(uint64_t session, std::span<const uint32_t> tokens,
                                               uint64_t token_count, uint64_t start, uint64_t max_tokens,
                                               FetchMode mode);
  ProbeResult probe_connector_prefix(uint64_t session, std::span<const uint32_t> tokens, uint64_t token_count,
                                     uint64_t start);
  void store_chunks_to_connector(uint64_t session, std::span<const uint32_t> tokens, uint64_t token_count,
                                 uint64_t limit, const KvChunkSource& source);

  void set_event_sink(BridgeEventSink sink) { sink_ = std::move(sink); }
  bool enabled() const { return enabled_; }
  uint64_t chunk_tokens() const { return chunk_tokens_; }
  const std::string& model_id() const { return model_id_; }
  double max_cost_per_token() const { return max_cost_per_token_; }

 private:
  friend tl::expected<KvConnectorBridge, std::string> build_connector_bridge(
      std::shared_ptr<KvConnector>, std::string, std::optional<std::string>, uint64_t, uint64_t, uint64_t, uint8_t,
      double);
  KvConnectorBridge() = default;

  ChunkRequest request_for(uint64_t session, const ChunkKey& key) const;
  // Complete keys from chunk `first` on; `stop_at_partial` ends at the first
  // incomplete one.
  std::vector<ChunkKey> complete_keys(std::span<const uint32_t> tokens, uint64_t first) const;
  bool accepted(const std::optional<ChunkLocation>& hit, uint64_t tokens) const;
  void emit(std::string message, std::vector<std::pair<std::string, std::string>> fields) const;
  EventLoop& loop() const;

  std::unique_ptr<EventLoop> runtime_;
  std::string model_id_;
  std::optional<std::string> isolation_domain_;
  std::shared_ptr<KvConnector> connector_;
  uint64_t chunk_tokens_ = 1;
  uint64_t layer_start_ = 0;
  uint64_t layer_count_ = 1;
  double max_cost_per_token_ = 0.0;
  bool enabled_ = false;
  uint8_t store_hint_ = 0;
  BridgeEventSink sink_;
};

tl::expected<KvConnectorBridge, std::string> build_connector_bridge(std::shared_ptr<KvConnector> connector,
                                                                    std::string model_id,
                                                                    std::optional<std::string> isolation_domain,
                                                                    uint64_t chunk_tokens, uint64_t layer_start,
                                                                    uint64_t layer_count, uint8_t store_hint,
                                                                    double max_cost_per_token);

}  // namespace corvane::kv
