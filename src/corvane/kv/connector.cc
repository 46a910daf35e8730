/*
 * Cuts token sequences into chunks whose hashes chain over the prefix, hashes chunk requests for
 * use as container keys, checks and measures KV payloads, and supplies the connector defaults. A
 * chunk key's prefix hash and index are what a request carries to identify a chunk. The default
 * operations complete immediately through ready futures: lookups miss, stores and removals succeed
 * without keeping anything, and a fetch reports not found.
 */
#include "corvane/kv/connector.h"

#include <fmt/format.h>

#include "support/checked.h"
#include "support/internal_error.h"

namespace corvane::kv {

// The hash is never reset between chunks. Ten tokens with a chunk size of 4 give runs of 4, 4 and
// 2 with indexes 0, 1 and 2, and the last hash covers all ten tokens. Empty input gives no keys.
std::vector<ChunkKey> chunk_key_hashes(std::span<const uint32_t> tokens, uint64_t chunk_size) {
  support::check_invariant(chunk_size >= 1, "chunk_size must be greater than zero");
  std::vector<ChunkKey> keys;
  if (tokens.empty()) return keys;
  uint64_t hash = 0xcbf29ce484222325ull;
  uint32_t index = 0;
  // The step is capped at the tokens left, so a very large chunk size ends the loop instead of
  // overflowing `start`.
  for (size_t start = 0; start < tokens.size(); start += std::min<uint64_t>(chunk_size, tokens.size() - start)) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_size, tokens.size() - start));
    ChunkKey key;
    key.tokens.assign(tokens.begin() + static_cast<ptrdiff_t>(start),
                      tokens.begin() + static_cast<ptrdiff_t>(start + n));
    for (uint32_t t : key.tokens) {
      // Bytes are fed lowest first by shifting, so the hash does not depend on the host's byte
      // order.
      for (int b = 0; b < 4; ++b) {
        hash ^= (t >> (8 * b)) & 0xFF;
        hash *= 0x100000001b3ull;
      }
    }
    key.prefix_hash = hash;
    key.chunk_index = index++;
    keys.push_back(std::move(key));
  }
  return keys;
}

size_t ChunkRequestHash::operator()(const ChunkRequest& r) const {
  auto mix = [](uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  };
  uint64_t h = std::hash<std::string>()(r.model_id);
  h = mix(h, static_cast<uint64_t>(r.isolation.kind));
  // Only the field that is active for the isolation kind is mixed in. IsolationDomain equality
  // ignores the other one, and equal requests must hash alike.
  h = mix(h, r.isolation.kind == IsolationDomain::Kind::Session ? r.isolation.session
                                                                 : std::hash<std::string>()(r.isolation.shared));
  h = mix(h, r.layer_start);
  h = mix(h, r.layer_count);
  h = mix(h, r.prefix_hash);
  h = mix(h, r.chunk_index);
  h = mix(h, r.token_count);
  return static_cast<size_t>(h);
}

bool KvPayload::consistent() const {
  if (layers.size() != num_layers) return false;
  auto n = support::checked_product<uint64_t>({tokens, num_kv_heads, head_dim});
  if (!n) return false;
  for (const LayerKv& l : layers) {
    if (l.key.size() != *n || l.value.size() != *n) return false;
  }
  return true;
}

uint64_t KvPayload::byte_size() const {
  uint64_t total = 0;
  for (const LayerKv& l : layers) {
    // Once the total reaches UINT64_MAX, a further non-zero length overflows again and leaves it
    // there.
    total = support::checked_add<uint64_t>(total, l.key.size()).value_or(UINT64_MAX);
    total = support::checked_add<uint64_t>(total, l.value.size()).value_or(UINT64_MAX);
  }
  return support::checked_mul<uint64_t>(total, 4).value_or(UINT64_MAX);
}

std::string ConnectorError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "KV not found for the requested key";
    case Kind::Backend:
      return fmt::format("connector backend error: {}", text);
    case Kind::Unsupported:
      return fmt::format("operation not supported by this connector: {}", text);
  }
  return "?";
}

ConnectorFuture<std::optional<ChunkLocation>> KvConnector::lookup(const ChunkRequest&) {
  return ready_future(ConnectorResult<std::optional<ChunkLocation>>(std::nullopt));
}

ConnectorFuture<std::vector<std::optional<ChunkLocation>>> KvConnector::lookup_batch(
    std::span<const ChunkRequest> requests) {
  // One empty slot per request keeps answers aligned with requests by position.
  return ready_future(
      ConnectorResult<std::vector<std::optional<ChunkLocation>>>(std::vector<std::optional<ChunkLocation>>(requests.size())));
}

ConnectorFuture<void> KvConnector::store(ChunkRequest, KvPayload, StoreOptions) {
  return ready_future(ConnectorResult<void>());
}

ConnectorFuture<FetchedChunk> KvConnector::fetch(const ChunkRequest&, FetchMode) {
  // Unlike a lookup, where a miss is a successful empty answer, a fetch without data is an error.
  return ready_future(ConnectorResult<FetchedChunk>(tl::unexpected(ConnectorError::not_found())));
}

void KvConnector::prefetch(const ChunkRequest&, bool) {}

ConnectorFuture<void> KvConnector::pin(const ChunkRequest&) { return ready_future(ConnectorResult<void>()); }
ConnectorFuture<void> KvConnector::unpin(const ChunkRequest&) { return ready_future(ConnectorResult<void>()); }
ConnectorFuture<void> KvConnector::remove(const ChunkRequest&) { return ready_future(ConnectorResult<void>()); }

BoxFuture<HealthStatus> KvConnector::health_check() { return ready_future(HealthStatus{}); }

ConnectorCapabilities KvConnector::capabilities() const { return ConnectorCapabilities{}; }

}  // namespace corvane::kv
