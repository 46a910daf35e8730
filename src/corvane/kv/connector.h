// The interface of an external store of KV chunks, the records that cross
// it, its error type, and the chained chunk keys of a token sequence.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/kv/event_loop.h"

namespace corvane::kv {

// One chunk of a token sequence; its hash covers the whole prefix up to the
// chunk's end.
struct ChunkKey {
  std::vector<uint32_t> tokens;
  uint64_t prefix_hash = 0;
  uint32_t chunk_index = 0;
  bool operator==(const ChunkKey&) const = default;
};

// Cuts `tokens` into runs of `chunk_size` (the last may be shorter), hashing
// the prefix with FNV-1a 64 as it goes. A zero chunk size is a caller error.
std::vector<ChunkKey> chunk_key_hashes(std::span<const uint32_t> tokens, uint64_t chunk_size);

struct IsolationDomain {
  enum class Kind : uint8_t { Session, Shared };
  Kind kind = Kind::Session;
  uint64_t session = 0;
  std::string shared;

  static IsolationDomain session_id(uint64_t id) { return IsolationDomain{Kind::Session, id, {}}; }
  static IsolationDomain shared_domain(std::string name) { return IsolationDomain{Kind::Shared, 0, std::move(name)}; }
  bool operator==(const IsolationDomain& o) const {
    return kind == o.kind && (kind == Kind::Session ? session == o.session : shared == o.shared);
  }
};

struct ChunkRequest {
  std::string model_id;
  IsolationDomain isolation;
  uint64_t layer_start = 0;
  uint64_t layer_count = 0;
  uint64_t prefix_hash = 0;
  uint32_t chunk_index = 0;
  uint32_t token_count = 0;
  bool operator==(const ChunkRequest&) const = default;
};

struct ChunkRequestHash {
  size_t operator()(const ChunkRequest& r) const;
};

// Key and value blocks of one layer, each heads x tokens x head_dim.
struct LayerKv {
  std::vector<float> key;
  std::vector<float> value;
  bool operator==(const LayerKv&) const = default;
};

struct KvPayload {
  std::vector<LayerKv> layers;
  uint64_t tokens = 0;
  uint64_t num_layers = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  bool operator==(const KvPayload&) const = default;

  // num_layers records, every block tokens x heads x head_dim long (a
  // product that overflows never matches).
  bool consistent() const;
  // 4 x the total length of all blocks, saturating.
  uint64_t byte_size() const;
};

struct StoreOptions {
  std::optional<std::chrono::nanoseconds> ttl;
  bool spillable = false;
  bool evictable = false;
  uint8_t eviction_class = 0;
};

struct ChunkLocation {
  enum class Kind : uint8_t { Hot, Host, Disk, Remote };
  Kind kind = Kind::Hot;
  std::vector<uint32_t> pages;  // Hot
  double reload_cost = 0.0;     // Host, Disk, Remote
  uint64_t bytes = 0;           // Host, Disk; the extra word of Remote
  std::string location;         // Remote

  static ChunkLocation hot(std::vector<uint32_t> pages) { return ChunkLocation{Kind::Hot, std::move(pages), 0, 0, {}}; }
  static ChunkLocation host(double cost, uint64_t bytes) { return ChunkLocation{Kind::Host, {}, cost, bytes, {}}; }
  static ChunkLocation disk(double cost, uint64_t bytes) { return ChunkLocation{Kind::Disk, {}, cost, bytes, {}}; }
  static ChunkLocation remote(std::string where, double cost, uint64_t extra) {
    return ChunkLocation{Kind::Remote, {}, cost, extra, std::move(where)};
  }
  bool operator==(const ChunkLocation&) const = default;
};

struct FetchedChunk {
  ChunkRequest request;
  std::vector<uint32_t> pages;
  KvPayload payload;
  std::chrono::nanoseconds elapsed{0};
};

// First word non-zero: leave the chunk's pages where they are.
struct FetchMode {
  uint64_t leave_pages = 1;
  uint64_t reserved = 0;
};

struct ConnectorCapabilities {
  std::vector<uint8_t> compression{0};
  uint64_t chunk_limit = UINT64_MAX;
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  bool operator==(const ConnectorCapabilities&) const = default;
};

class ConnectorError {
 public:
  enum class Kind : uint8_t { NotFound, Backend, Unsupported };
  static ConnectorError not_found() { return ConnectorError{Kind::NotFound, {}}; }
  static ConnectorError backend(std::string text) { return ConnectorError{Kind::Backend, std::move(text)}; }
  static ConnectorError unsupported(std::string what) { return ConnectorError{Kind::Unsupported, std::move(what)}; }
  std::string message() const;
  bool operator==(const ConnectorError&) const = default;

  Kind kind = Kind::NotFound;
  std::string text;
};

template <typename T>
using ConnectorResult = tl::expected<T, ConnectorError>;
template <typename T>
using ConnectorFuture = BoxFuture<ConnectorResult<T>>;

// Healthy, or the text of a problem.
using HealthStatus = std::optional<std::string>;

// An external KV-chunk store. Every default is the behaviour of a connector
// that holds nothing. Implementations guard their own state: they may be
// called from any thread.
class KvConnector {
 public:
  virtual ~KvConnector() = default;
  virtual ConnectorFuture<std::optional<ChunkLocation>> lookup(const ChunkRequest& request);
  virtual ConnectorFuture<std::vector<std::optional<ChunkLocation>>> lookup_batch(
      std::span<const ChunkRequest> requests);
  virtual ConnectorFuture<void> store(ChunkRequest request, KvPayload payload, StoreOptions options);
  virtual ConnectorFuture<FetchedChunk> fetch(const ChunkRequest& request, FetchMode mode);
  virtual void prefetch(const ChunkRequest& request, bool skip);
  virtual ConnectorFuture<void> pin(const ChunkRequest& request);
  virtual ConnectorFuture<void> unpin(const ChunkRequest& request);
  virtual ConnectorFuture<void> remove(const ChunkRequest& request);
  virtual BoxFuture<HealthStatus> health_check();
  virtual ConnectorCapabilities capabilities() const;
};

// The connector of an engine whose configuration enables none.
class DisabledConnector final : public KvConnector {};

}  // namespace corvane::kv
