/*
 * Keeps KV payloads by chunk request, backed by pages that sit hot on GPU 0, move to the CPU under
 * pressure and may have their payload spilled to disk once all are cold. The lookup, store, fetch,
 * pin and remove futures run their bodies in with_state, which holds the mutex; helpers taking a
 * State expect that lock to be held. A new store takes pages, records the entry, spills, then
 * trims to the page budget; a fetch finds the payload first and then brings pages back.
 */
#include "corvane/kv/local_tiered.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::kv {

namespace {
const char* kPoisoned = "connector mutex poisoned";
uint64_t effective_page_size(uint64_t page_size) { return std::max<uint64_t>(page_size, 1); }
}  // namespace

// Flattens the request into one key for the prefix cache. The leading 0 or 1 keeps session and
// shared domains apart, and 256 lies above any byte value, so it can mark where text ends: "ab"
// with "c" and "a" with "bc" give different paths.
std::vector<uint32_t> LocalTiered::namespace_path(const ChunkRequest& r) {
  std::vector<uint32_t> path;
  if (r.isolation.kind == IsolationDomain::Kind::Session) {
    path = {0, static_cast<uint32_t>(r.isolation.session >> 32), static_cast<uint32_t>(r.isolation.session)};
  } else {
    path.push_back(1);
    for (unsigned char c : r.isolation.shared) path.push_back(c);
  }
  path.push_back(256);
  for (unsigned char c : r.model_id) path.push_back(c);
  path.push_back(256);
  path.insert(path.end(), {static_cast<uint32_t>(r.layer_start), static_cast<uint32_t>(r.layer_count),
                           r.chunk_index, static_cast<uint32_t>(r.prefix_hash >> 32),
                           static_cast<uint32_t>(r.prefix_hash), r.token_count});
  return path;
}

tl::expected<std::shared_ptr<LocalTiered>, ConnectorError> LocalTiered::create(LocalTieredConfig config) {
  if (config.compression == 2) return tl::unexpected(ConnectorError::unsupported("CacheGen compression"));
  if (config.compression >= 3) return tl::unexpected(ConnectorError::unsupported("Zstd compression"));
  State state{PageTable::new_ungoverned(effective_page_size(config.page_size), config.hot_capacity_pages),
              PrefixCache(), {}, {}, std::nullopt};
  if (config.disk_path) {
    auto disk = KvSpillStore::create(*config.disk_path);
    if (!disk) {
      return tl::unexpected(ConnectorError::backend(fmt::format("cannot initialize lossless F32 disk tier at '{}': {}",
                                                                config.disk_path->string(), disk.error())));
    }
    state.disk.emplace(std::move(*disk));
  }
  return std::shared_ptr<LocalTiered>(new LocalTiered(std::move(config), std::move(state)));
}

LocalTiered::LocalTiered(LocalTieredConfig config, State state)
    : config_(std::move(config)), state_(std::move(state)) {}

void LocalTiered::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point LocalTiered::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Runs body with the mutex held and passes on its result. A returned error leaves the connector
// usable, but an exception may have stopped a change halfway, so it marks the state poisoned and
// later calls through here get a backend error.
template <typename T, typename F>
ConnectorResult<T> LocalTiered::with_state(F&& body) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return tl::unexpected(ConnectorError::backend(kPoisoned));
  try {
    return body(state_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

bool LocalTiered::is_hot(const State& s, uint32_t page) const {
  const Page* p = s.page_table.page(page);
  return p != nullptr && p->ref_count > 0 && p->store->residency().is_gpu();
}

uint64_t LocalTiered::hot_count(const State& s) const { return s.page_table.in_use_gpu_count(); }

void LocalTiered::remove_entry(State& s, const ChunkRequest& request) {
  auto it = s.entries.find(request);
  if (it == s.entries.end()) return;
  // Path and pages are needed after the erase, so the entry is moved out first. The request is
  // also still used below, so callers must not pass a reference to the map's own key.
  TieredEntry entry = std::move(it->second);
  s.entries.erase(it);
  s.pinned.erase(request);
  (void)s.prefix.take(entry.path);
  if (s.disk) s.disk->remove(request);
  for (uint32_t p : entry.pages) (void)s.page_table.release_page(p);
}

// Called from lookup, lookup_batch and fetch, so an entry nobody asks for can outstay its ttl. The
// bound is inclusive: stored at 100 s with a ttl of 10 s, it goes at 110 s, pinned or not.
void LocalTiered::expire(State& s, const ChunkRequest& request) {
  auto it = s.entries.find(request);
  if (it == s.entries.end() || !it->second.ttl) return;
  if (now() - it->second.stored_at >= *it->second.ttl) remove_entry(s, request);
}

// One cold page is enough to lose the hot answer. Two cold pages at 1.5 each cost 3.0, and whether
// the payload is still in memory decides between host and disk.
ChunkLocation LocalTiered::location_of(const State& s, const TieredEntry& entry) const {
  uint64_t cold = 0;
  for (uint32_t p : entry.pages) cold += is_hot(s, p) ? 0 : 1;
  if (cold == 0) return ChunkLocation::hot(entry.pages);
  double cost = config_.cost_per_cold_page * static_cast<double>(cold);
  return entry.payload ? ChunkLocation::host(cost, entry.bytes) : ChunkLocation::disk(cost, entry.bytes);
}

// Moves at most one hot page to the CPU. Among pages of class threshold or higher that no pinned
// entry uses, the highest class goes first and the lowest last_used breaks ties: with threshold 1,
// classes 0, 2, 2 and last_used 3, 9, 4 pick the third.
ConnectorResult<void> LocalTiered::make_room(State& s, uint8_t threshold) {
  std::unordered_set<uint32_t> protected_pages;
  for (const ChunkRequest& r : s.pinned) {
    if (auto it = s.entries.find(r); it != s.entries.end()) protected_pages.insert(it->second.pages.begin(), it->second.pages.end());
  }
  std::unordered_map<uint32_t, uint8_t> classes;
  for (const auto& [r, e] : s.entries) {
    for (uint32_t p : e.pages) classes[p] = e.eviction_class;
  }
  std::optional<uint32_t> victim;
  uint8_t victim_class = 0;
  uint64_t victim_used = 0;
  for (const auto& [page, cls] : classes) {
    if (cls < threshold || protected_pages.count(page) != 0 || !is_hot(s, page)) continue;
    uint64_t used = s.page_table.page(page)->last_used;
    if (!victim || cls > victim_class || (cls == victim_class && used < victim_used)) {
      victim = page;
      victim_class = cls;
      victim_used = used;
    }
  }
  // Finding nothing to move is still success, so a caller that depends on the room must count
  // again.
  if (!victim) return {};
  if (auto m = s.page_table.migrate_page(*victim, Residency::cpu()); !m) {
    return tl::unexpected(ConnectorError::backend(m.error().message()));
  }
  return {};
}

// Spills whole entries, never single pages: one hot page keeps the payload in memory, as do a
// missing disk tier and a cleared spillable flag.
tl::expected<void, std::string> LocalTiered::spill_pass(State& s) {
  if (!s.disk) return {};
  for (auto& [request, entry] : s.entries) {
    if (!entry.spillable || !entry.payload) continue;
    bool any_hot = std::any_of(entry.pages.begin(), entry.pages.end(), [&](uint32_t p) { return is_hot(s, p); });
    if (any_hot) continue;
    // The memory copy is dropped only after the write succeeds. A failed store ends the pass, and
    // entries already spilled stay spilled.
    if (auto r = s.disk->store(request, *entry.payload); !r) return r;
    entry.payload.reset();
  }
  return {};
}

// Removes whole entries until the pages they list fit the budget or the rest are pinned or not
// evictable. The highest class goes first, then the oldest stored_at. With a budget of 4 and three
// evictable entries of 2 pages, one removal brings 6 down to 4.
void LocalTiered::enforce_budget(State& s) {
  while (true) {
    uint64_t held = 0;
    for (const auto& [r, e] : s.entries) held += e.pages.size();
    if (held <= config_.page_budget) return;
    const ChunkRequest* victim = nullptr;
    const TieredEntry* best = nullptr;
    for (const auto& [r, e] : s.entries) {
      if (!e.evictable || s.pinned.count(r) != 0) continue;
      if (best == nullptr || e.eviction_class > best->eviction_class ||
          (e.eviction_class == best->eviction_class && e.stored_at < best->stored_at)) {
        victim = &r;
        best = &e;
      }
    }
    if (victim == nullptr) return;
    // The victim pointer refers to the map's own key, which remove_entry erases while still using
    // the request; hence the copy.
    ChunkRequest copy = *victim;
    remove_entry(s, copy);
  }
}

ConnectorFuture<std::optional<ChunkLocation>> LocalTiered::lookup(const ChunkRequest& request) {
  // The request is copied because the body may run after the caller's reference is gone. The
  // connector is held by bare pointer and must outlive the future. A missing or expired entry is
  // an empty result, not an error.
  return lazy_future<ConnectorResult<std::optional<ChunkLocation>>>([this, request] {
    return with_state<std::optional<ChunkLocation>>([&](State& s) -> ConnectorResult<std::optional<ChunkLocation>> {
      expire(s, request);
      auto it = s.entries.find(request);
      if (it == s.entries.end()) return std::optional<ChunkLocation>();
      return std::optional<ChunkLocation>(location_of(s, it->second));
    });
  });
}

ConnectorFuture<std::vector<std::optional<ChunkLocation>>> LocalTiered::lookup_batch(
    std::span<const ChunkRequest> requests) {
  std::vector<ChunkRequest> copies(requests.begin(), requests.end());
  using Result = std::vector<std::optional<ChunkLocation>>;
  return lazy_future<ConnectorResult<Result>>([this, copies = std::move(copies)] {
    return with_state<Result>([&](State& s) -> ConnectorResult<Result> {
      for (const ChunkRequest& r : copies) expire(s, r);
      Result out;
      out.reserve(copies.size());
      for (const ChunkRequest& r : copies) {
        auto it = s.entries.find(r);
        out.push_back(it == s.entries.end() ? std::nullopt : std::optional<ChunkLocation>(location_of(s, it->second)));
      }
      return out;
    });
  });
}

ConnectorFuture<void> LocalTiered::store(ChunkRequest request, KvPayload payload, StoreOptions options) {
  return lazy_future<ConnectorResult<void>>([this, request = std::move(request), payload = std::move(payload),
                                             options]() mutable -> ConnectorResult<void> {
    if (!payload.consistent()) {
      return tl::unexpected(ConnectorError::backend("KV payload dimensions are inconsistent with its buffers"));
    }
    uint64_t ps = effective_page_size(config_.page_size);
    // Rounds up: 100 tokens on 32-token pages give (100 + 31) / 32 = 4, and zero tokens still take
    // one page. Widening token_count first keeps the addition from wrapping at 32 bits.
    uint64_t pages_needed = std::max<uint64_t>((uint64_t{request.token_count} + ps - 1) / ps, 1);
    uint64_t bytes = payload.byte_size();
    std::vector<uint32_t> path = namespace_path(request);
    return with_state<void>([&](State& s) -> ConnectorResult<void> {
      auto stamp = now();
      // Storing a request again drops the new payload and refreshes the ttl, class and stamp. The
      // two flags are joined with &&, so they can be turned off this way but not back on.
      if (auto it = s.entries.find(request); it != s.entries.end()) {
        TieredEntry& e = it->second;
        e.ttl = options.ttl;
        e.eviction_class = options.eviction_class;
        e.stored_at = stamp;
        e.spillable = e.spillable && options.spillable;
        e.evictable = e.evictable && options.evictable;
        return {};
      }
      std::vector<uint32_t> pages;
      PrefixHit match = s.prefix.match_prefix(path);
      // Pages are reused only when the whole path matches, as a shorter match could come from
      // another request. Each gets a further reference, which remove_entry later releases.
      if (match.length == path.size() && !match.pages.empty()) {
        for (uint32_t p : match.pages) s.page_table.retain_page(p);
        pages = std::move(match.pages);
      } else {
        for (uint64_t i = 0; i < pages_needed; ++i) {
          if (hot_count(s) + 1 > config_.hot_capacity_pages) {
            if (auto r = make_room(s, options.eviction_class); !r) {
              // Pages gathered so far belong to no entry yet, so they must be released here or
              // nothing would give them back.
              for (uint32_t p : pages) (void)s.page_table.release_page(p);
              return r;
            }
          }
          auto [ok, id] = s.page_table.allocate_page(Residency::gpu(0));
          if (!ok) {
            for (uint32_t p : pages) (void)s.page_table.release_page(p);
            return tl::unexpected(ConnectorError::backend("hot-tier allocation failed"));
          }
          pages.push_back(id);
        }
        s.prefix.insert_unretained(path, pages);
      }
      TieredEntry entry;
      entry.pages = std::move(pages);
      entry.path = std::move(path);
      entry.payload = std::move(payload);
      entry.stored_at = stamp;
      entry.ttl = options.ttl;
      entry.bytes = bytes;
      entry.spillable = options.spillable;
      entry.evictable = options.evictable;
      entry.eviction_class = options.eviction_class;
      s.entries.emplace(request, std::move(entry));
      if (auto r = spill_pass(s); !r) return tl::unexpected(ConnectorError::backend(r.error()));
      enforce_budget(s);
      return {};
    });
  });
}

ConnectorFuture<FetchedChunk> LocalTiered::fetch(const ChunkRequest& request, FetchMode mode) {
  return lazy_future<ConnectorResult<FetchedChunk>>([this, request, mode] {
    auto start = std::chrono::steady_clock::now();
    return with_state<FetchedChunk>([&](State& s) -> ConnectorResult<FetchedChunk> {
      expire(s, request);
      auto it = s.entries.find(request);
      if (it == s.entries.end()) return tl::unexpected(ConnectorError::not_found());
      KvPayload payload;
      // The payload is secured before any page moves, so a failed load leaves the pages as they
      // were. A payload read from disk is not put back into the entry.
      if (it->second.payload) {
        payload = *it->second.payload;
      } else if (s.disk) {
        auto loaded = s.disk->load(request);
        if (!loaded) return tl::unexpected(ConnectorError::backend(loaded.error()));
        payload = std::move(*loaded);
      } else {
        return tl::unexpected(ConnectorError::backend("cold payload has no backing store"));
      }
      if (mode.leave_pages == 0) {
        uint8_t cls = it->second.eviction_class;
        std::vector<uint32_t> pages = it->second.pages;
        for (uint32_t p : pages) {
          if (is_hot(s, p)) {
            s.page_table.touch_page(p);
            continue;
          }
          if (hot_count(s) + 1 > config_.hot_capacity_pages) {
            if (auto r = make_room(s, cls); !r) return tl::unexpected(r.error());
          }
          if (auto m = s.page_table.migrate_page(p, Residency::gpu(0)); !m) {
            return tl::unexpected(ConnectorError::backend(m.error().message()));
          }
          s.page_table.touch_page(p);
        }
      }
      FetchedChunk out;
      out.request = request;
      out.pages = s.entries.find(request)->second.pages;
      out.payload = std::move(payload);
      out.elapsed = std::chrono::steady_clock::now() - start;
      return out;
    });
  });
}

// Works at once rather than through a future and is best effort: it gives up when another caller
// holds the mutex instead of waiting. That rules out with_state, so the poisoning is repeated by
// hand below.
void LocalTiered::prefetch(const ChunkRequest& request, bool skip) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_ || skip) return;
  State& s = state_;
  auto it = s.entries.find(request);
  if (it == s.entries.end()) return;
  try {
    uint8_t cls = it->second.eviction_class;
    for (uint32_t p : it->second.pages) {
      if (is_hot(s, p)) continue;
      if (hot_count(s) + 1 > config_.hot_capacity_pages) {
        if (!make_room(s, cls)) break;
        // make_room also succeeds when it moved nothing, so the count is checked again before a
        // page is brought in.
        if (hot_count(s) + 1 > config_.hot_capacity_pages) break;
      }
      (void)s.page_table.migrate_page(p, Residency::gpu(0));
    }
    (void)spill_pass(s);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

ConnectorFuture<void> LocalTiered::pin(const ChunkRequest& request) {
  return lazy_future<ConnectorResult<void>>([this, request] {
    return with_state<void>([&](State& s) -> ConnectorResult<void> {
      if (s.entries.count(request) == 0) return tl::unexpected(ConnectorError::not_found());
      // A pin shields the entry from enforce_budget and its pages from make_room, but not from
      // remove or expiry. Pins are not counted, so one unpin undoes several.
      s.pinned.insert(request);
      return {};
    });
  });
}

ConnectorFuture<void> LocalTiered::unpin(const ChunkRequest& request) {
  return lazy_future<ConnectorResult<void>>([this, request] {
    return with_state<void>([&](State& s) -> ConnectorResult<void> {
      if (s.entries.count(request) == 0) return tl::unexpected(ConnectorError::not_found());
      s.pinned.erase(request);
      return {};
    });
  });
}

ConnectorFuture<void> LocalTiered::remove(const ChunkRequest& request) {
  return lazy_future<ConnectorResult<void>>([this, request] {
    return with_state<void>([&](State& s) -> ConnectorResult<void> {
      if (s.entries.count(request) == 0) return tl::unexpected(ConnectorError::not_found());
      remove_entry(s, request);
      return {};
    });
  });
}

BoxFuture<HealthStatus> LocalTiered::health_check() {
  return lazy_future<HealthStatus>([this]() -> HealthStatus {
    // Reads only the configuration, so it takes no lock and ignores poisoning. An empty result
    // means healthy, and the error_code overload reports a failed check without throwing.
    if (config_.disk_path) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*config_.disk_path, ec)) {
        return fmt::format("disk tier configured at {} but unavailable", config_.disk_path->string());
      }
    }
    return std::nullopt;
  });
}

ConnectorCapabilities LocalTiered::capabilities() const {
  return ConnectorCapabilities{{0, 1}, config_.chunk_limit, false, true, true};
}

// ---- inspection ----

size_t LocalTiered::entry_count() const {
  // The inspection methods take the lock but neither test poisoned_ nor expire entries, so they
  // still answer after a failure and may show an entry past its ttl.
  std::lock_guard lock(mutex_);
  return state_.entries.size();
}

std::optional<std::vector<uint32_t>> LocalTiered::entry_pages(const ChunkRequest& request) const {
  std::lock_guard lock(mutex_);
  auto it = state_.entries.find(request);
  if (it == state_.entries.end()) return std::nullopt;
  return it->second.pages;
}

bool LocalTiered::entry_evictable(const ChunkRequest& request) const {
  std::lock_guard lock(mutex_);
  auto it = state_.entries.find(request);
  return it != state_.entries.end() && it->second.evictable;
}

bool LocalTiered::entry_on_disk(const ChunkRequest& request) const {
  std::lock_guard lock(mutex_);
  auto it = state_.entries.find(request);
  // Only spill_pass clears a stored payload, and it does so after the write, so a missing one
  // means it went to disk.
  return it != state_.entries.end() && !it->second.payload;
}

std::optional<Residency> LocalTiered::page_residency(uint32_t page) const {
  std::lock_guard lock(mutex_);
  const Page* p = state_.page_table.page(page);
  if (p == nullptr) return std::nullopt;
  return p->store->residency();
}

std::optional<uint64_t> LocalTiered::page_last_used(uint32_t page) const {
  std::lock_guard lock(mutex_);
  const Page* p = state_.page_table.page(page);
  if (p == nullptr) return std::nullopt;
  return p->last_used;
}

std::optional<std::filesystem::path> LocalTiered::spill_directory() const {
  std::lock_guard lock(mutex_);
  if (!state_.disk) return std::nullopt;
  return state_.disk->directory();
}

std::optional<std::filesystem::path> LocalTiered::spill_file(const ChunkRequest& request) const {
  std::lock_guard lock(mutex_);
  if (!state_.disk) return std::nullopt;
  return state_.disk->path_of(request);
}

}  // namespace corvane::kv
