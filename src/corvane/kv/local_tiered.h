// LocalTiered: the in-process KV connector. Chunk payloads live in host
// memory and, when a disk path is configured, cold ones are spilled to f32
// files; a bookkeeping-only page table tracks which chunk pages are hot.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "corvane/kv/connector.h"
#include "corvane/kv/page_table.h"
#include "corvane/kv/prefix_cache.h"
#include "corvane/kv/spill_store.h"

namespace corvane::kv {

struct LocalTieredConfig {
  std::optional<std::filesystem::path> disk_path;
  uint64_t chunk_limit = 0;
  uint64_t page_size = 1;
  uint64_t hot_capacity_pages = 0;
  uint64_t page_budget = 0;
  double cost_per_cold_page = 0.0;
  uint8_t compression = 0;
};

class LocalTiered final : public KvConnector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static tl::expected<std::shared_ptr<LocalTiered>, ConnectorError> create(LocalTieredConfig config);

  ConnectorFuture<std::optional<ChunkLocation>> lookup(const ChunkRequest& request) override;
  ConnectorFuture<std::vector<std::optional<ChunkLocation>>> lookup_batch(
      std::span<const ChunkRequest> requests) override;
  ConnectorFuture<void> store(ChunkRequest request, KvPayload payload, StoreOptions options) override;
  ConnectorFuture<FetchedChunk> fetch(const ChunkRequest& request, FetchMode mode) override;
  void prefetch(const ChunkRequest& request, bool skip) override;
  ConnectorFuture<void> pin(const ChunkRequest& request) override;
  ConnectorFuture<void> unpin(const ChunkRequest& request) override;
  ConnectorFuture<void> remove(const ChunkRequest& request) override;
  BoxFuture<HealthStatus> health_check() override;
  ConnectorCapabilities capabilities() const override;

  // The monotonic clock used for expiry (replaceable for tests).
  void set_clock(Clock clock);

  // Inspection, under the lock.
  size_t entry_count() const;
  std::optional<std::vector<uint32_t>> entry_pages(const ChunkRequest& request) const;
  bool entry_evictable(const ChunkRequest& request) const;
  bool entry_on_disk(const ChunkRequest& request) const;
  std::optional<Residency> page_residency(uint32_t page) const;
  std::optional<uint64_t> page_last_used(uint32_t page) const;
  std::optional<std::filesystem::path> spill_directory() const;
  std::optional<std::filesystem::path> spill_file(const ChunkRequest& request) const;

  // The namespace path of a request in the hot-tier prefix cache.
  static std::vector<uint32_t> namespace_path(const ChunkRequest& request);

 private:
  struct TieredEntry {
    std::vector<uint32_t> pages;
    std::vector<uint32_t> path;
    std::optional<KvPayload> payload;
    std::chrono::steady_clock::time_point stored_at;
    std::optional<std::chrono::nanoseconds> ttl;
    uint64_t bytes = 0;
    bool spillable = false;
    bool evictable = false;
    uint8_t eviction_class = 0;
  };

  struct State {
    PageTable page_table;
    PrefixCache prefix;
    std::unordered_map<ChunkRequest, TieredEntry, ChunkRequestHash> entries;
    std::unordered_set<ChunkRequest, ChunkRequestHash> pinned;
    std::optional<KvSpillStore> disk;
  };

  LocalTiered(LocalTieredConfig config, State state);

  // Runs `body` under the lock; a poisoned lock answers with the poisoned
  // error, and an exception that escapes poisons it for good.
  template <typename T, typename F>
  ConnectorResult<T> with_state(F&& body);

  std::chrono::steady_clock::time_point now() const;
  bool is_hot(const State& s, uint32_t page) const;
  uint64_t hot_count(const State& s) const;
  void expire(State& s, const ChunkRequest& request);
  void remove_entry(State& s, const ChunkRequest& request);
  ChunkLocation location_of(const State& s, const TieredEntry& entry) const;
  ConnectorResult<void> make_room(State& s, uint8_t threshold);
  tl::expected<void, std::string> spill_pass(State& s);
  void enforce_budget(State& s);

  LocalTieredConfig config_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  State state_;
  Clock clock_;
};

}  // namespace corvane::kv
