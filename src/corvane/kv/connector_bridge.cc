/*
 * Connects a sequence's token prefix to an external KV store. Tokens are cut into chained chunk
 * keys, each key becomes a request scoped by model, layers and isolation, and only full chunks are
 * looked up, fetched or stored. Every connector call is run to completion on the bridge's own
 * event loop, so callers block until it finishes. Connector failures are not returned to the
 * caller: they go to the event sink, and the operation ends with what it has or moves on. The
 * page-table source supplies the payloads to store by slicing rows out of a sequence's
 * materialized cache.
 */
#include "corvane/kv/connector_bridge.h"

#include <fmt/format.h>

#include <cmath>

#include "support/checked.h"
#include "support/internal_error.h"

namespace corvane::kv {

namespace {
constexpr const char* kTarget = "corvane_engine::connector_bridge";
}

// An empty shared domain is a configuration error and is returned as text, while a null connector
// is a broken invariant. Both are checked before the bridge is assembled.
tl::expected<KvConnectorBridge, std::string> build_connector_bridge(std::shared_ptr<KvConnector> connector,
                                                                    std::string model_id,
                                                                    std::optional<std::string> isolation_domain,
                                                                    uint64_t chunk_tokens, uint64_t layer_start,
                                                                    uint64_t layer_count, uint8_t store_hint,
                                                                    double max_cost_per_token) {
  if (isolation_domain && isolation_domain->empty()) {
    return tl::unexpected(std::string(
        "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
        "tenancy/reuse domain"));
  }
  support::check_invariant(connector != nullptr, "connector bridge without a connector");
  KvConnectorBridge b;
  b.runtime_ = std::make_unique<EventLoop>();
  b.model_id_ = std::move(model_id);
  b.isolation_domain_ = std::move(isolation_domain);
  b.connector_ = std::move(connector);
  // At least 1, because later code divides by this value and takes remainders with it.
  b.chunk_tokens_ = std::max<uint64_t>(chunk_tokens, 1);
  b.layer_start_ = layer_start;
  b.layer_count_ = layer_count;
  // NaN and negative limits become 0, under which a hit with a positive reload cost is refused.
  b.max_cost_per_token_ = std::isnan(max_cost_per_token) ? 0.0 : std::max(max_cost_per_token, 0.0);
  b.enabled_ = true;
  b.store_hint_ = store_hint;
  return b;
}

KvConnectorBridge KvConnectorBridge::disabled() { return KvConnectorBridge(); }

// Operations test `enabled_` before they get here; the builder sets the flag and the loop
// together.
EventLoop& KvConnectorBridge::loop() const {
  support::check_invariant(runtime_ != nullptr, "active connector bridge always has a runtime");
  return *runtime_;
}

// Without a sink the event is dropped, so reporting is optional and does not affect the result.
void KvConnectorBridge::emit(std::string message, std::vector<std::pair<std::string, std::string>> fields) const {
  if (sink_) sink_(BridgeEvent{kTarget, std::move(message), std::move(fields)});
}

ChunkRequest KvConnectorBridge::request_for(uint64_t session, const ChunkKey& key) const {
  ChunkRequest r;
  r.model_id = model_id_;
  // With a shared domain the session is left out of the request, so different sessions can reuse
  // the same chunks. Otherwise the session id keeps their chunks apart.
  r.isolation = isolation_domain_ ? IsolationDomain::shared_domain(*isolation_domain_)
                                  : IsolationDomain::session_id(session);
  r.layer_start = layer_start_;
  r.layer_count = layer_count_;
  r.prefix_hash = key.prefix_hash;
  r.chunk_index = key.chunk_index;
  r.token_count = static_cast<uint32_t>(key.tokens.size());
  return r;
}

// Hashing has to start at token 0 even when `first` is larger, since each hash depends on all
// tokens before it; the leading keys are then skipped. With 10 tokens, chunks of 4 and first = 1,
// only chunk 1 is returned: chunk 2 has just 2 tokens.
std::vector<ChunkKey> KvConnectorBridge::complete_keys(std::span<const uint32_t> tokens, uint64_t first) const {
  std::vector<ChunkKey> keys = chunk_key_hashes(tokens, chunk_tokens_);
  std::vector<ChunkKey> kept;
  for (uint64_t i = first; i < keys.size(); ++i) {
    if (keys[i].tokens.size() != chunk_tokens_) break;
    kept.push_back(std::move(keys[i]));
  }
  return kept;
}

// The limit scales with chunk length and is inclusive: 0.5 per token over 4 tokens accepts a cost
// of 2.0. Hot chunks count as free, and a NaN cost is refused.
bool KvConnectorBridge::accepted(const std::optional<ChunkLocation>& hit, uint64_t tokens) const {
  if (!hit) return false;
  double cost = hit->kind == ChunkLocation::Kind::Hot ? 0.0 : hit->reload_cost;
  if (std::isnan(cost)) return false;
  return max_cost_per_token_ * static_cast<double>(tokens) >= cost;
}

// Looks up all full chunks from `start` in one batch, then fetches them one at a time in order. It
// stops at the first gap, because a prefix is usable only if it is contiguous. Chunks gathered
// before a stop are still returned.
PrefixExtension KvConnectorBridge::extend_prefix_from_connector(uint64_t session, std::span<const uint32_t> tokens,
                                                                uint64_t token_count, uint64_t start,
                                                                uint64_t max_tokens, FetchMode mode) {
  PrefixExtension out;
  // `start` must lie on a chunk boundary, otherwise no stored chunk begins there.
  if (!enabled_ || start >= token_count || start % chunk_tokens_ != 0) return out;
  // The count is clamped to the span, since taking more elements than it holds is undefined.
  std::span<const uint32_t> prompt = tokens.first(std::min<uint64_t>(token_count, tokens.size()));
  uint64_t first = start / chunk_tokens_;
  std::vector<ChunkKey> keys = complete_keys(prompt, first);
  if (keys.empty()) return out;
  std::vector<ChunkRequest> requests;
  requests.reserve(keys.size());
  for (const ChunkKey& k : keys) requests.push_back(request_for(session, k));
  // The local shared pointer keeps the connector alive through all the blocking calls below.
  std::shared_ptr<KvConnector> connector = connector_;
  auto found = loop().block_on(connector->lookup_batch(requests));
  if (!found) {
    emit("KV connector lookup_batch failed; not extending prefix", {{"error", found.error().message()}});
    return out;
  }
  uint64_t p = start;
  // Bounded by both sizes, because a connector may answer with a different number of entries than
  // it was asked for.
  for (size_t i = 0; i < std::min(found->size(), keys.size()); ++i) {
    uint64_t n = keys[i].tokens.size();
    // Chunks are not split to fit the budget: with max_tokens 10 and chunks of 4, two are taken
    // and 8 tokens are reported.
    if (out.tokens + n > max_tokens) break;
    if (!accepted((*found)[i], n)) break;
    auto fetched = loop().block_on(connector->fetch(requests[i], mode));
    if (!fetched) {
      emit("KV connector fetch failed; ending prefix extension", {{"error", fetched.error().message()}});
      break;
    }
    // The block sizes must agree with the payload's own header, and its token count with the
    // requested chunk, before the data is handed on.
    if (!fetched->payload.consistent() || fetched->payload.tokens != n) {
      emit("KV connector fetch returned mismatched payload; ending prefix extension", {});
      break;
    }
    out.chunks.push_back(FetchedPrefixChunk{std::move(fetched->payload), p, n});
    out.chunk_count += 1;
    out.tokens += n;
    p += n;
  }
  return out;
}

// Applies the same lookup and cost rule as the extension but fetches nothing. It has no token
// budget and sees no payloads, so its count can exceed what an extension would deliver.
ProbeResult KvConnectorBridge::probe_connector_prefix(uint64_t session, std::span<const uint32_t> tokens,
                                                      uint64_t token_count, uint64_t start) {
  ProbeResult out;
  if (!enabled_ || start >= token_count || start % chunk_tokens_ != 0) return out;
  std::span<const uint32_t> prompt = tokens.first(std::min<uint64_t>(token_count, tokens.size()));
  std::vector<ChunkKey> keys = complete_keys(prompt, start / chunk_tokens_);
  if (keys.empty()) return out;
  std::vector<ChunkRequest> requests;
  requests.reserve(keys.size());
  for (const ChunkKey& k : keys) requests.push_back(request_for(session, k));
  std::shared_ptr<KvConnector> connector = connector_;
  auto found = loop().block_on(connector->lookup_batch(requests));
  if (!found) {
    emit("KV connector lookup_batch failed; recomputing prefix", {{"error", found.error().message()}});
    return ProbeResult{};
  }
  for (size_t i = 0; i < std::min(found->size(), keys.size()); ++i) {
    uint64_t n = keys[i].tokens.size();
    if (!accepted((*found)[i], n)) break;
    out.chunk_hits += 1;
    out.would_extend_tokens += n;
  }
  if (out.would_extend_tokens > 0) {
    emit("KV connector could extend prefix reuse (materialization deferred in K3)",
         {{"chunk_hits", fmt::format("{}", out.chunk_hits)},
          {"would_extend_tokens", fmt::format("{}", out.would_extend_tokens)}});
  }
  return out;
}

// Offers each full chunk of the usable prefix to the connector. A chunk that fails to extract or
// store is reported and skipped, and later ones are still tried, since each is stored under its
// own key.
void KvConnectorBridge::store_chunks_to_connector(uint64_t session, std::span<const uint32_t> tokens,
                                                  uint64_t token_count, uint64_t limit,
                                                  const KvChunkSource& source) {
  if (!enabled_) return;
  uint64_t n = std::min({token_count, limit, static_cast<uint64_t>(tokens.size())});
  if (n < chunk_tokens_) return;
  std::shared_ptr<KvConnector> connector = connector_;
  uint64_t o = 0;
  for (const ChunkKey& key : chunk_key_hashes(tokens.first(n), chunk_tokens_)) {
    uint64_t len = key.tokens.size();
    // A short tail is not stored because lookups ask only for full chunks: 10 tokens with chunks
    // of 4 store those at 0 and 4.
    if (len == chunk_tokens_) {
      auto payload = source.extract(o, len);
      if (!payload) {
        emit("KV connector extract failed; chunk not cached externally",
             {{"error", payload.error()}, {"chunk_start", fmt::format("{}", o)}, {"num_tokens", fmt::format("{}", len)}});
      } else {
        StoreOptions options;
        options.spillable = true;
        options.evictable = true;
        options.eviction_class = store_hint_;
        auto stored = loop().block_on(connector->store(request_for(session, key), std::move(*payload), options));
        if (!stored) emit("KV connector store failed; chunk not cached externally", {{"error", stored.error().message()}});
      }
    }
    // Advances even after a failure, so the offset stays in step with the key.
    o += len;
  }
}

tl::expected<KvPayload, std::string> PageTableChunkSource::extract(uint64_t start, uint64_t count) const {
  const auto& config = table_.tensor_config();
  if (!config) return tl::unexpected(KvError::tensor_storage_not_configured().message());
  auto retained = table_.retained_start(seq_);
  auto sinks = table_.sink_len(seq_);
  if (!retained || !sinks) return tl::unexpected(KvError::sequence_not_found(seq_).message());
  // Slicing below treats a token position as a row index, which holds only while no leading rows
  // are dropped and no sink rows are kept.
  if (*retained != 0 || *sinks != 0) {
    return tl::unexpected(std::string("the sequence no longer holds every row: a sliding window dropped some"));
  }
  auto end = support::checked_add(start, count);
  if (!end) return tl::unexpected(KvError::invalid_position(UINT64_MAX, start).message());
  // Materializes everything up to the end of the chunk, though only the last `count` rows are
  // copied out.
  auto kv = table_.materialize(seq_, *end);
  if (!kv) return tl::unexpected(kv.error().message());
  KvPayload out;
  out.tokens = count;
  out.num_layers = config->num_layers;
  out.num_kv_heads = config->num_kv_heads;
  out.head_dim = config->head_dim;
  const uint64_t heads = config->num_kv_heads, dim = config->head_dim, total = kv->tokens;
  for (const auto& [key, value] : kv->layers) {
    LayerKv layer;
    layer.key.reserve(heads * count * dim);
    layer.value.reserve(heads * count * dim);
    for (uint64_t h = 0; h < heads; ++h) {
      // Blocks are laid out by head, then token, then dimension, so each head's rows sit `total`
      // rows apart. With start 4, count 4, dim 2 and total 8, head 1 begins at 2 * (4 + 8) = 24
      // and 8 floats are copied.
      const uint64_t from = dim * (start + h * total);
      layer.key.insert(layer.key.end(), key.begin() + static_cast<ptrdiff_t>(from),
                       key.begin() + static_cast<ptrdiff_t>(from + count * dim));
      layer.value.insert(layer.value.end(), value.begin() + static_cast<ptrdiff_t>(from),
                         value.begin() + static_cast<ptrdiff_t>(from + count * dim));
    }
    out.layers.push_back(std::move(layer));
  }
  return out;
}

}  // namespace corvane::kv
