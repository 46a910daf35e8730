/*
 * Checks how prefix chunks are keyed, spilled to disk, tiered and reused by the engine. The tests
 * climb from chunk hashes to spill files, then to the tiered connector, and end with the bridge,
 * first over a scripted connector and then over a real page table and disk tier. Futures returned
 * by connectors go through a small blocking helper, while the bridge blocks by itself. Payloads
 * are numbered fills, so misplaced or stale rows show up as wrong values. Spill tests work in a
 * temporary directory declared before the store or connector, so it is destroyed after them.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "corvane/kv/connector.h"
#include "corvane/kv/connector_bridge.h"
#include "corvane/kv/local_tiered.h"
#include "corvane/kv/spill_store.h"
#include "corvane/kv/test_support.h"

namespace corvane::kv {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<uint32_t>;

// Blocks until the future finishes. The loop is created for this one call, so nothing scheduled on
// it carries over to the next, and the future is moved in because it is consumed.
template <typename T>
T run(BoxFuture<T> f) {
  EventLoop loop;
  return loop.block_on(std::move(f));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-kv-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. It also
    // covers tests that have already deleted the directory themselves.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Fills each layer with tokens * heads * dim consecutive floats, offset by 1000 per layer, and
// stores the negated number as the value. With 3 tokens, 2 heads, dim 4 and base 0.5, a buffer has
// 24 floats, and layer 1 starts at key 1000.5 and value -1000.5. Layers therefore differ as long
// as a buffer stays under 1000 elements.
KvPayload make_payload(uint64_t tokens, uint64_t layers, uint64_t heads, uint64_t dim, float base = 0) {
  KvPayload p{{}, tokens, layers, heads, dim};
  for (uint64_t l = 0; l < layers; ++l) {
    LayerKv kv;
    for (uint64_t i = 0; i < tokens * heads * dim; ++i) {
      kv.key.push_back(base + static_cast<float>(l * 1000 + i));
      kv.value.push_back(-base - static_cast<float>(l * 1000 + i));
    }
    p.layers.push_back(std::move(kv));
  }
  return p;
}

// The hash is made up from the index, not computed from tokens, so different indexes give
// different requests. The token count takes part in request equality, so a chunk stored under
// another count must be asked for with that same count.
ChunkRequest request(uint32_t index, uint32_t tokens = 4, uint64_t session = 1) {
  return ChunkRequest{"m", IsolationDomain::session_id(session), 0, 1, 0x1234 + index, index, tokens};
}

// ---- chunk keys and defaults ----

TEST(ChunkKeys, HashesChainOverTheWholePrefix) {
  // Each constant is named after the tokens it covers, counted from the start of the prompt, not
  // after the chunk that carries it.
  const uint64_t h12 = 0xc9c28939c99668c6ull, h1234 = 0x84c39a079fc08121ull, h12345 = 0x1916ceffaf539564ull,
                 h123 = 0xfd1f0f4381eb0395ull;
  struct Case {
    Tokens tokens;
    uint64_t size;
    std::vector<ChunkKey> want;
  };
  // The hash depends on the prefix and not on where chunks are cut: tokens 1 to 5 give h12345 with
  // chunk sizes 2, 5 and 9. At size 2 the chunk holding only 3 and 4 carries h1234, and the
  // leftover token 5 still gets a key of its own, which callers must filter out if they want
  // complete chunks.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {{{1, 2}, h12, 0}, {{3, 4}, h1234, 1}, {{5}, h12345, 2}}},
      {{1, 2, 3, 4, 5}, 5, {{{1, 2, 3, 4, 5}, h12345, 0}}},
      {{1, 2, 3, 4, 5}, 9, {{{1, 2, 3, 4, 5}, h12345, 0}}},
      {{1, 2, 3}, 2, {{{1, 2}, h12, 0}, {{3}, h123, 1}}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_key_hashes(c.tokens, c.size), c.want);
  // A chunk size of zero cannot divide a prompt, so it is raised as an internal error and not
  // returned as an empty list.
  EXPECT_THROW(chunk_key_hashes(Tokens{1}, 0), support::InternalError);
}

TEST(ConnectorRecords, RequestsCompareEveryFieldAndDefaultsHoldNothing) {
  ChunkRequest a = request(0), b = request(0);
  b.token_count = 5;
  EXPECT_NE(a, b);
  // The kind of isolation is part of the identity, so session 7 and a shared domain named "7"
  // cannot see each other's chunks.
  EXPECT_NE(IsolationDomain::session_id(7), IsolationDomain::shared_domain("7"));
  DisabledConnector none;
  std::vector<ChunkRequest> three{request(0), request(1), request(2)};
  auto batch = run(none.lookup_batch(three));
  ASSERT_TRUE(batch.has_value());
  // A batch answer keeps one slot per request even when there are no hits, so callers can match
  // answers to requests by position.
  EXPECT_EQ(batch->size(), 3u);
  for (const auto& loc : *batch) EXPECT_FALSE(loc.has_value());
  EXPECT_EQ(run(none.fetch(a, FetchMode{})).error().message(), "KV not found for the requested key");
  // Storing into the disabled connector reports success although a fetch finds nothing. Callers
  // need no special case for it.
  EXPECT_TRUE(run(none.store(a, make_payload(1, 1, 1, 1), StoreOptions{})).has_value());
  EXPECT_EQ(ConnectorError::unsupported("Zstd compression").message(),
            "operation not supported by this connector: Zstd compression");
  EXPECT_EQ(none.capabilities(), ConnectorCapabilities{});
  // The health check yields a complaint when there is one, so having no value is the good outcome.
  EXPECT_FALSE(run(none.health_check()).has_value());
}

// ---- spill files ----

std::vector<char> read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty vector, so a missing file surfaces in the
  // checks that follow and not here.
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::vector<char>& bytes) {
  // Truncation matters for the damage cases that shorten a file: without it the old tail could
  // remain and the file would keep its length.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SpillStore, WritesReadsAndCleansUp) {
  TempDir tmp;
  fs::path dir;
  {
    // Neither path component exists yet, so this also shows that missing parents are created. The
    // store then works in a directory of its own whose name starts with the process id prefix
    // checked below.
    auto store = KvSpillStore::create(tmp.path() / "base" / "nested");
    ASSERT_TRUE(store.has_value()) << store.error();
    dir = store->directory();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << "private directory";
    // rfind with position 0 can only match at the beginning, which makes this a prefix test. The
    // rest of the name is left open.
    EXPECT_EQ(dir.filename().string().rfind(fmt::format("corvane-kv-{}-", ::getpid()), 0), 0u);

    KvPayload p = make_payload(3, 2, 2, 4, 0.5f);
    ASSERT_TRUE(store->store(request(0), p).has_value());
    EXPECT_EQ(*store->load(request(0)), p);
    EXPECT_EQ(store->path_of(request(0))->filename(), "0.kv");
    // The header takes 41 bytes: 8 of magic, four 8-byte dimensions and 1 dtype byte. The data is
    // 2 layers of 24 keys and 24 values at 4 bytes each, 384 bytes, so the file has 425.
    EXPECT_EQ(fs::file_size(*store->path_of(request(0))), 41u + 2 * 8 * 24);
    auto bytes = read_file(*store->path_of(request(0)));
    EXPECT_EQ(std::string(bytes.data(), 8), "CVKV0001");

    // A rewrite keeps the name and counts again; the number advances once.
    ASSERT_TRUE(store->store(request(0), p).has_value());
    // With no layers there is nothing after the header, yet the dimensions 5, 3 and 7 must still
    // survive the round trip.
    KvPayload empty = make_payload(5, 0, 3, 7);
    ASSERT_TRUE(store->store(request(1), empty).has_value());
    EXPECT_EQ(store->path_of(request(1))->filename(), "1.kv");
    EXPECT_EQ(store->stored_count(), 3u);
    EXPECT_EQ(fs::file_size(*store->path_of(request(1))), 41u);
    EXPECT_EQ(*store->load(request(1)), empty);

    KvPayload bad = p;
    // Leaves 23 values where the dimensions call for 24. The store has to refuse this before
    // writing, because a reader sizes the blocks from the header alone.
    bad.layers[1].value.pop_back();
    EXPECT_EQ(store->store(request(2), bad).error(), "refusing to spill malformed KV payload");
    EXPECT_EQ(store->load(request(9)).error(), "cold payload not found");
    store->remove(request(0));
    EXPECT_EQ(store->load(request(0)).error(), "cold payload not found");
    fs::remove(*store->path_of(request(1)));
    store->remove(request(1));  // already deleted by someone else: silent
    // Leaves one live file behind, so the check after the scope covers removal of a directory that
    // is not empty.
    ASSERT_TRUE(store->store(request(3), p).has_value());
  }
  EXPECT_FALSE(fs::exists(dir)) << "dropping the store removes its directory with its files";
}

TEST(SpillStore, DamagedFilesAreMissesNeverWrongData) {
  TempDir tmp;
  auto store = KvSpillStore::create(tmp.path());
  ASSERT_TRUE(store.has_value());
  const KvPayload p = make_payload(2, 1, 1, 2);
  // Overwrites a header field in little-endian order, the layout the spill file uses. The offsets
  // used below are 8 for tokens, 16 for layers and 24 for heads, with the dtype byte at 40.
  auto u64_at = [](std::vector<char>& b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    std::string error;
  };
  // The undamaged file is 73 bytes: the 41-byte header, then 4 keys and 4 values. Each case breaks
  // a different check in the loader, and the exact message tells which one caught it. The flipped
  // bit at byte 50 lies inside the third key, so every size still adds up and only a comparison
  // with what was written can notice it.
  const Case cases[] = {
      {"bad magic", [](auto& b) { b[3] = 'X'; }, "invalid KV spill file header"},
      {"shorter than the magic", [](auto& b) { b.resize(5); }, "failed to fill whole buffer"},
      {"dtype 1", [](auto& b) { b[40] = 1; }, "unsupported KV spill dtype"},
      {"dimensions overflow",
       [&](auto& b) {
         // 2^32 tokens times 2^32 heads is 2^64, which wraps to 0 in 64 bits. Unchecked, the
         // product would look like a small valid size.
         u64_at(b, 8, 1ull << 32);
         u64_at(b, 24, 1ull << 32);
       },
       "KV spill dimensions overflow"},
      {"more layers than the file holds", [&](auto& b) { u64_at(b, 16, 1ull << 40); }, "failed to fill whole buffer"},
      {"empty blocks and more layers than memory holds",
       [&](auto& b) {
         // With 0 tokens each block is empty, so reading would not run out of bytes however many
         // layers the header claims. The loader must reject the count without trying to build 2^40
         // layers.
         u64_at(b, 8, 0);
         u64_at(b, 16, 1ull << 40);
       },
       "KV spill file does not match what was written"},
      {"trailing byte", [](auto& b) { b.push_back(0); }, "KV spill file has trailing bytes"},
      {"one byte missing", [](auto& b) { b.pop_back(); }, "failed to fill whole buffer"},
      {"flipped value bit", [](auto& b) { b[50] ^= 0x10; }, "KV spill file does not match what was written"},
  };
  for (const Case& c : cases) {
    // Storing again before each case rewrites the file, so damage from the previous case does not
    // carry over.
    ASSERT_TRUE(store->store(request(0), p).has_value());
    fs::path file = *store->path_of(request(0));
    auto bytes = read_file(file);
    c.damage(bytes);
    write_file(file, bytes);
    auto loaded = store->load(request(0));
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
  ASSERT_TRUE(store->store(request(0), p).has_value());
  EXPECT_EQ(*store->load(request(0)), p) << "a rewrite repairs the file";
}

// ---- local tiered connector ----

LocalTieredConfig tiered_config(uint64_t hot, uint64_t budget, std::optional<fs::path> disk = std::nullopt) {
  LocalTieredConfig c;
  c.disk_path = std::move(disk);
  c.chunk_limit = 64;
  c.page_size = 4;
  c.hot_capacity_pages = hot;
  c.page_budget = budget;
  c.cost_per_cold_page = 2.5;
  return c;
}

// A higher class is given up earlier. The time to live stays unset, so entries stored with these
// options do not expire.
StoreOptions opts(uint8_t cls, bool evictable = true, bool spillable = true) {
  StoreOptions o;
  o.spillable = spillable;
  o.evictable = evictable;
  o.eviction_class = cls;
  return o;
}

TEST(LocalTiered, ConstructionRefusals) {
  struct Case {
    uint8_t compression;
    std::string message;
  };
  // Code 3 and the larger code 9 give the same Zstd refusal, so an unknown high code is turned
  // down and not treated as uncompressed.
  const Case cases[] = {{2, "operation not supported by this connector: CacheGen compression"},
                        {3, "operation not supported by this connector: Zstd compression"},
                        {9, "operation not supported by this connector: Zstd compression"}};
  for (const Case& c : cases) {
    LocalTieredConfig cfg = tiered_config(2, 8);
    cfg.compression = c.compression;
    EXPECT_EQ(LocalTiered::create(cfg).error().message(), c.message);
  }
  TempDir tmp;
  // A regular file stands where the disk tier needs a directory, which makes creation fail at
  // construction and not at the first spill.
  write_file(tmp.path() / "file", {'x'});
  auto bad = LocalTiered::create(tiered_config(2, 8, tmp.path() / "file"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("connector backend error: cannot initialize lossless F32 disk tier at '", 0),
            0u);
  auto ok = LocalTiered::create(tiered_config(2, 8));
  EXPECT_EQ((*ok)->capabilities(), (ConnectorCapabilities{{0, 1}, 64, false, true, true}));
}

TEST(LocalTiered, StoreRefreshesFlagsAndTakesPages) {
  auto c = *LocalTiered::create(tiered_config(8, 100));
  // The same chunk is stored as evictable, then not evictable, then evictable again. The entry
  // ends up not evictable: once a store has protected it, a later one does not lift that. It also
  // still holds one page, so a repeated store does not take more.
  ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 2), opts(0, true))).has_value());
  ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 2), opts(0, false))).has_value());
  ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 2), opts(0, true))).has_value());
  EXPECT_FALSE(c->entry_evictable(request(0)));
  EXPECT_EQ(c->entry_pages(request(0))->size(), 1u);
  ASSERT_TRUE(run(c->store(request(1, 0), make_payload(0, 1, 1, 2), opts(0))).has_value());
  EXPECT_EQ(c->entry_pages(request(1, 0))->size(), 1u) << "a chunk of 0 tokens still takes one page";
  // 9 tokens in pages of 4 round up to 3 pages.
  ASSERT_TRUE(run(c->store(request(2, 9), make_payload(9, 1, 1, 2), opts(0))).has_value());
  EXPECT_EQ(c->entry_pages(request(2, 9))->size(), 3u);
  KvPayload bad = make_payload(4, 1, 1, 2);
  // Claims two layers while only one is present. The refused chunk must leave no entry behind,
  // which the final count of 3 confirms.
  bad.num_layers = 2;
  EXPECT_EQ(run(c->store(request(3), bad, opts(0))).error().message(),
            "connector backend error: KV payload dimensions are inconsistent with its buffers");
  EXPECT_EQ(c->entry_count(), 3u);
}

TEST(LocalTiered, DemotionFollowsEvictionClassesThenRecency) {
  // Hot tier of 2 pages; chunks in classes 0, 1, 0: the class-1 page goes.
  {
    auto c = *LocalTiered::create(tiered_config(2, 100));
    // Chunk 0 is the oldest, so plain recency would demote it when chunk 2 arrives. The higher
    // class of chunk 1 outweighs age.
    for (auto [i, cls] : {std::pair{0u, 0}, {1u, 1}, {2u, 0}}) {
      ASSERT_TRUE(run(c->store(request(i), make_payload(4, 1, 1, 1), opts(static_cast<uint8_t>(cls)))).has_value());
    }
    EXPECT_EQ(c->page_residency(c->entry_pages(request(1))->at(0)), Residency::cpu());
    EXPECT_EQ(c->page_residency(c->entry_pages(request(0))->at(0)), Residency::gpu(0));
    // The cost is one cold page at 2.5, and the size is 4 tokens times key and value times 4
    // bytes, 32 in all.
    EXPECT_EQ(run(c->lookup(request(1)))->value(), ChunkLocation::host(2.5, 4 * 2 * 4));
    EXPECT_EQ(run(c->lookup(request(2)))->value(), ChunkLocation::hot(*c->entry_pages(request(2))));
  }
  // A class-1 store over class-0 pages demotes nothing itself; the page
  // table's own least-recently-used demotion makes room.
  {
    auto c = *LocalTiered::create(tiered_config(2, 100));
    ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 1), opts(0))).has_value());
    ASSERT_TRUE(run(c->store(request(1), make_payload(4, 1, 1, 1), opts(0))).has_value());
    ASSERT_TRUE(run(c->store(request(2), make_payload(4, 1, 1, 1), opts(1))).has_value());
    EXPECT_EQ(c->page_residency(c->entry_pages(request(0))->at(0)), Residency::cpu());
    EXPECT_EQ(c->page_residency(c->entry_pages(request(1))->at(0)), Residency::gpu(0));
  }
  // Pinned chunks are never chosen.
  {
    auto c = *LocalTiered::create(tiered_config(2, 100));
    // Class 5 would make this chunk the first to go, and it is also the oldest, so only the pin
    // can explain why it stays hot.
    ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 1), opts(5))).has_value());
    ASSERT_TRUE(run(c->pin(request(0))).has_value());
    ASSERT_TRUE(run(c->store(request(1), make_payload(4, 1, 1, 1), opts(1))).has_value());
    ASSERT_TRUE(run(c->store(request(2), make_payload(4, 1, 1, 1), opts(0))).has_value());
    EXPECT_EQ(c->page_residency(c->entry_pages(request(0))->at(0)), Residency::gpu(0));
    EXPECT_EQ(c->page_residency(c->entry_pages(request(1))->at(0)), Residency::cpu());
  }
}

TEST(LocalTiered, ColdChunksSpillToDiskAndReadBackEveryTime) {
  TempDir tmp;
  auto c = *LocalTiered::create(tiered_config(1, 100, tmp.path()));
  KvPayload first = make_payload(4, 2, 1, 2, 1.0f);
  ASSERT_TRUE(run(c->store(request(0), first, opts(0))).has_value());
  // The second store demotes chunk 0's only page, and its spill pass writes it.
  ASSERT_TRUE(run(c->store(request(1), make_payload(4, 2, 1, 2), opts(0))).has_value());
  EXPECT_TRUE(c->entry_on_disk(request(0)));
  EXPECT_EQ(run(c->lookup(request(0)))->value(), ChunkLocation::disk(2.5, first.byte_size()));
  // The second round shows that a fetch in mode 1 does not promote the chunk or use up its file:
  // the same data can be read from disk again.
  for (int i = 0; i < 2; ++i) {
    auto f = run(c->fetch(request(0), FetchMode{1, 0}));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->payload, first);
    EXPECT_EQ(f->request, request(0));
  }
  EXPECT_EQ(c->page_residency(c->entry_pages(request(0))->at(0)), Residency::cpu()) << "fetch mode 1 leaves pages";

  // A damaged spill file is a miss, not wrong data.
  fs::path file = *c->spill_file(request(0));
  auto bytes = read_file(file);
  // Byte 45 is just past the 41-byte header, in the second key. The file keeps a valid shape and
  // only its content is wrong.
  bytes[45] ^= 1;
  write_file(file, bytes);
  EXPECT_EQ(run(c->fetch(request(0), FetchMode{1, 0})).error().message(),
            "connector backend error: KV spill file does not match what was written");

  // Removing the entry removes its file; dropping the connector its directory.
  fs::path dir = *c->spill_directory();
  // The file path had to be taken before this call, since it is looked up through the entry being
  // removed.
  ASSERT_TRUE(run(c->remove(request(0))).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run(c->remove(request(0))).error(), ConnectorError::not_found());
  // Pulling the disk tier away under a live connector must show up as a health message, not as a
  // crash.
  fs::remove_all(tmp.path());
  EXPECT_EQ(*run(c->health_check()), fmt::format("disk tier configured at {} but unavailable", tmp.path().string()));
  c.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(LocalTiered, HigherClassesLeaveEveryTierFirst) {
  // Hot tier of one page, budget of two pages, a disk tier: each store moves
  // the chunk of the highest class down one tier, and the budget drops it.
  TempDir tmp;
  auto c = *LocalTiered::create(tiered_config(1, 2, tmp.path()));
  // Turns a lookup into a word so that each step can be compared as a row. An empty answer means
  // the chunk has left every tier.
  auto where = [&](uint32_t i) -> std::string {
    auto loc = run(c->lookup(request(i)));
    if (!loc->has_value()) return "gone";
    switch ((*loc)->kind) {
      case ChunkLocation::Kind::Hot: return "hot";
      case ChunkLocation::Kind::Host: return "host";
      case ChunkLocation::Kind::Disk: return "disk";
      case ChunkLocation::Kind::Remote: return "remote";
    }
    return "?";
  };
  struct Step {
    uint32_t chunk;
    uint8_t cls;
    std::vector<std::string> want;  // locations of chunks 0, 1, 2
  };
  // Storing chunk 1 pushes chunk 0 out of the single hot page and onto disk. Storing chunk 2
  // brings the total to three pages against a budget of two: chunk 0 has the highest class and is
  // dropped, while chunk 1 moves to disk.
  const Step steps[] = {
      {0, 2, {"hot", "gone", "gone"}},
      {1, 0, {"disk", "hot", "gone"}},
      {2, 0, {"gone", "disk", "hot"}},
  };
  for (const Step& st : steps) {
    // The chunk number is the fill base, so the final fetch can tell chunk 1's rows from those of
    // its neighbours.
    ASSERT_TRUE(run(c->store(request(st.chunk), make_payload(4, 1, 1, 1, float(st.chunk)), opts(st.cls))).has_value());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(where(i), st.want[i]) << "after storing chunk " << st.chunk << ", chunk " << i;
  }
  EXPECT_EQ(run(c->fetch(request(1), FetchMode{1, 0}))->payload, make_payload(4, 1, 1, 1, 1.0f));
}

TEST(LocalTiered, WithoutDiskColdChunksStayInHostMemory) {
  auto c = *LocalTiered::create(tiered_config(1, 100));
  KvPayload first = make_payload(4, 1, 1, 2, 3.0f);
  ASSERT_TRUE(run(c->store(request(0), first, opts(0))).has_value());
  ASSERT_TRUE(run(c->store(request(1), make_payload(4, 1, 1, 2), opts(0))).has_value());
  EXPECT_EQ(run(c->lookup(request(0)))->value().kind, ChunkLocation::Kind::Host);
  uint32_t page = c->entry_pages(request(0))->at(0);
  // Read before the fetch, because the fetch is expected to advance the page's last use.
  uint64_t before = *c->page_last_used(page);
  auto f = run(c->fetch(request(0), FetchMode{0, 0}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload, first);
  EXPECT_EQ(c->page_residency(page), Residency::gpu(0)) << "fetch mode 0 promotes";
  EXPECT_GT(*c->page_last_used(page), before);
  // The hot tier has one page, so promoting chunk 0 has to push chunk 1 out.
  EXPECT_EQ(c->page_residency(c->entry_pages(request(1))->at(0)), Residency::cpu());
}

TEST(LocalTiered, ExpiryBudgetAndPins) {
  auto c = *LocalTiered::create(tiered_config(8, 1));
  auto t0 = std::chrono::steady_clock::now();
  auto clock = t0;
  // The lambda captures the variable by reference, so assigning to it moves the connector's time
  // and the test needs no sleeping.
  c->set_clock([&] { return clock; });
  // The entry is marked not evictable on purpose: expiry must remove it even though the budget may
  // not.
  StoreOptions ttl = opts(0, false);
  ttl.ttl = std::chrono::seconds(1);
  ASSERT_TRUE(run(c->store(request(0), make_payload(4, 1, 1, 1), ttl)).has_value());
  clock = t0 + std::chrono::seconds(2);
  EXPECT_FALSE(run(c->lookup(request(0)))->has_value());
  EXPECT_EQ(run(c->fetch(request(0), FetchMode{})).error(), ConnectorError::not_found());
  EXPECT_EQ(c->entry_count(), 0u);

  // Budget 1: the older of two evictable equal-class chunks goes.
  ASSERT_TRUE(run(c->store(request(1), make_payload(4, 1, 1, 1), opts(0))).has_value());
  // Separates the two stores in time, so chunk 1 is clearly the older one.
  clock += std::chrono::seconds(1);
  ASSERT_TRUE(run(c->store(request(2), make_payload(4, 1, 1, 1), opts(0))).has_value());
  EXPECT_FALSE(c->entry_pages(request(1)).has_value());
  EXPECT_TRUE(c->entry_pages(request(2)).has_value());
  // A pinned chunk stays even over budget.
  ASSERT_TRUE(run(c->pin(request(2))).has_value());
  // Chunk 2 is pinned and chunk 3 is not evictable, so nothing may be dropped and two pages stay
  // against a budget of one. The budget yields to protection, and the store still succeeds.
  ASSERT_TRUE(run(c->store(request(3), make_payload(4, 1, 1, 1), opts(0, false))).has_value());
  EXPECT_EQ(c->entry_count(), 2u);
  EXPECT_TRUE(run(c->unpin(request(3))).has_value()) << "unpin of an unpinned entry succeeds";
  EXPECT_EQ(run(c->pin(request(7))).error(), ConnectorError::not_found());
  EXPECT_EQ(run(c->unpin(request(7))).error(), ConnectorError::not_found());
}

// ---- bridge ----

// A connector with scripted answers that records what it is asked.
class ScriptedConnector final : public KvConnector {
 public:
  // Answers go by position in the batch, not by chunk index. For a walk that starts at chunk 1,
  // the first entry here answers for chunk 1.
  std::vector<std::optional<ChunkLocation>> locations;
  std::optional<ConnectorError> lookup_error;
  std::map<uint32_t, KvPayload> payloads;  // by chunk index
  // These logs grow over the connector's whole life, so a test that calls the bridge repeatedly
  // clears them or allows for earlier entries.
  std::vector<ChunkRequest> looked_up, fetched, stored;
  std::vector<KvPayload> stored_payloads;

  ConnectorFuture<std::vector<std::optional<ChunkLocation>>> lookup_batch(
      std::span<const ChunkRequest> requests) override {
    // Recorded before the scripted error is considered, so a failing lookup still shows what was
    // asked.
    looked_up.insert(looked_up.end(), requests.begin(), requests.end());
    if (lookup_error) return ready_future(ConnectorResult<std::vector<std::optional<ChunkLocation>>>(tl::unexpected(*lookup_error)));
    // Cuts the script to the number of requests. A script shorter than the batch gives a shorter
    // answer, and the bridge must then treat the chunks without an answer as the end of the walk.
    std::vector<std::optional<ChunkLocation>> out(locations.begin(),
                                                  locations.begin() + std::min(locations.size(), requests.size()));
    return ready_future(ConnectorResult<std::vector<std::optional<ChunkLocation>>>(out));
  }
  ConnectorFuture<FetchedChunk> fetch(const ChunkRequest& r, FetchMode) override {
    fetched.push_back(r);
    // A chunk without a scripted payload fails with not found. That is how a test sets up a
    // location that promises a hit and a fetch that does not deliver.
    auto it = payloads.find(r.chunk_index);
    if (it == payloads.end()) return ready_future(ConnectorResult<FetchedChunk>(tl::unexpected(ConnectorError::not_found())));
    return ready_future(ConnectorResult<FetchedChunk>(FetchedChunk{r, {}, it->second, {}}));
  }
  ConnectorFuture<void> store(ChunkRequest r, KvPayload p, StoreOptions o) override {
    // The bridge is expected to store chunks as spillable, evictable and without expiry, whichever
    // test drives it.
    EXPECT_TRUE(o.spillable && o.evictable && !o.ttl);
    stored.push_back(std::move(r));
    stored_payloads.push_back(std::move(p));
    return ready_future(ConnectorResult<void>());
  }
};

class FixedSource final : public KvChunkSource {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  tl::expected<KvPayload, std::string> extract(uint64_t start, uint64_t count) const override {
    // The interface makes extraction const, but the test needs a log of the calls. The cast is
    // valid because the sources in these tests are not const objects.
    const_cast<FixedSource*>(this)->asked.emplace_back(start, count);
    if (start == 999) return tl::unexpected(std::string("no rows"));
    // The start row becomes the fill base, so the first key of a stored payload tells which row
    // the chunk began at.
    return make_payload(count, 1, 1, 1, static_cast<float>(start));
  }
};

// Builds a bridge for layer 0 alone with store hint 3. The event vector is held by pointer, so it
// must outlive the bridge; tests that pass one declare it first.
KvConnectorBridge bridge_for(std::shared_ptr<KvConnector> c, uint64_t chunk, double max_cost,
                             std::vector<BridgeEvent>* events = nullptr,
                             std::optional<std::string> domain = std::nullopt) {
  auto b = build_connector_bridge(std::move(c), "model-a", std::move(domain), chunk, 0, 1, 3, max_cost);
  EXPECT_TRUE(b.has_value());
  if (events != nullptr) b->set_event_sink([events](const BridgeEvent& e) { events->push_back(e); });
  // The bridge owns its event loop through a unique_ptr and can only be moved out.
  return std::move(*b);
}

TEST(ConnectorBridge, ExtensionWalksAcceptedHitsFromTheStart) {
  // 13 tokens in chunks of 4 give three complete chunks and a tail of one token.
  const Tokens prompt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct Case {
    const char* name;
    std::vector<std::optional<ChunkLocation>> locations;
    double max_cost;
    uint64_t start, max_tokens;
    bool mismatched_second;
    uint64_t want_chunks;
    size_t want_fetches;
    std::string event;
  };
  auto hot = ChunkLocation::hot({});
  // The walk stops at the first chunk it cannot use, since a prefix may not have gaps, so a hit
  // after a miss is worthless. Cost is judged per token: 4.0 over 4 tokens is exactly the limit of
  // 1.0 and passes, while 4.1 gives 1.025 and ends the walk. With max_tokens 11 two chunks make 8
  // tokens and a third would make 12. The mismatched payload is fetched but not kept, hence two
  // fetches for one chunk.
  const Case cases[] = {
      {"hit miss hit", {hot, std::nullopt, hot}, 1.0, 0, 100, false, 1, 1, ""},
      {"all hits bounded by max_tokens", {hot, hot, hot}, 1.0, 0, 12, false, 3, 3, ""},
      {"max_tokens one short", {hot, hot, hot}, 1.0, 0, 11, false, 2, 2, ""},
      {"cost within budget", {ChunkLocation::host(4.0, 1), ChunkLocation::disk(4.1, 1)}, 1.0, 0, 100, false, 1, 1, ""},
      {"zero budget takes only free hits", {hot, ChunkLocation::host(0.0, 1), ChunkLocation::host(0.5, 1)}, 0.0, 0,
       100, false, 2, 2, ""},
      {"NaN cost ends the walk", {ChunkLocation::remote("r", NAN, 0)}, 1.0, 0, 100, false, 0, 0, ""},
      {"mismatched payload", {hot, hot, hot}, 1.0, 0, 100, true, 1, 2,
       "KV connector fetch returned mismatched payload; ending prefix extension"},
      {"start at the second chunk", {hot, hot}, 1.0, 4, 100, false, 2, 2, ""},
  };
  for (const Case& c : cases) {
    auto conn = std::make_shared<ScriptedConnector>();
    conn->locations = c.locations;
    uint32_t first = static_cast<uint32_t>(c.start / 4);
    for (uint32_t i = first; i < 3; ++i) {
      // In the mismatch case the second chunk of the walk holds 3 tokens instead of 4. It is
      // consistent in itself and wrong only against the request.
      conn->payloads[i] = make_payload(c.mismatched_second && i == first + 1 ? 3 : 4, 1, 1, 1, float(i));
    }
    std::vector<BridgeEvent> events;
    KvConnectorBridge b = bridge_for(conn, 4, c.max_cost, &events);
    PrefixExtension ext = b.extend_prefix_from_connector(5, prompt, prompt.size(), c.start, c.max_tokens, FetchMode{1, 0});
    EXPECT_EQ(ext.chunk_count, c.want_chunks) << c.name;
    EXPECT_EQ(ext.tokens, 4 * c.want_chunks) << c.name;
    EXPECT_EQ(conn->fetched.size(), c.want_fetches) << c.name;
    for (size_t i = 0; i < ext.chunks.size(); ++i) {
      EXPECT_EQ(ext.chunks[i].start, c.start + 4 * i) << c.name;
      EXPECT_EQ(ext.chunks[i].payload, conn->payloads[first + static_cast<uint32_t>(i)]) << c.name;
    }
    if (!c.event.empty()) {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, c.event);
      EXPECT_EQ(events[0].target, "corvane_engine::connector_bridge");
    }
    // Requests carry the session isolation and the chained key.
    ASSERT_FALSE(conn->looked_up.empty()) << c.name;
    EXPECT_EQ(conn->looked_up[0].isolation, IsolationDomain::session_id(5));
    EXPECT_EQ(conn->looked_up[0].model_id, "model-a");
    EXPECT_EQ(conn->looked_up[0].chunk_index, first);
    // The count is the same in cases that stop early or are capped by max_tokens: the complete
    // chunks from the start on are looked up, and the limits apply when the answers are walked.
    EXPECT_EQ(conn->looked_up.size(), 3u - first) << "the 1-token tail is never asked for";
  }
}

TEST(ConnectorBridge, RefusalsAndFailuresNeverReachTheCaller) {
  const Tokens prompt{1, 2, 3, 4, 5, 6, 7, 8};
  auto conn = std::make_shared<ScriptedConnector>();
  // Locations are scripted but payloads are not, so lookups succeed and fetches fail.
  conn->locations = {ChunkLocation::hot({}), ChunkLocation::hot({})};
  std::vector<BridgeEvent> events;
  KvConnectorBridge b = bridge_for(conn, 4, 1.0, &events);
  // Starts off the chunk grid, or at the end, call nothing.
  EXPECT_EQ(b.extend_prefix_from_connector(1, prompt, 8, 2, 8, FetchMode{}).chunk_count, 0u);
  EXPECT_EQ(b.probe_connector_prefix(1, prompt, 8, 3), ProbeResult{});
  EXPECT_EQ(b.extend_prefix_from_connector(1, prompt, 8, 8, 8, FetchMode{}).chunk_count, 0u);
  EXPECT_TRUE(conn->looked_up.empty());

  // Fetch failure (no payload scripted) ends the extension quietly.
  EXPECT_EQ(b.extend_prefix_from_connector(1, prompt, 8, 0, 8, FetchMode{}).chunk_count, 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "KV connector fetch failed; ending prefix extension");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"error", "KV not found for the requested key"}}));

  // Probing works from locations alone, so it reports 2 chunks and 8 tokens here even though
  // fetching them would fail.
  EXPECT_EQ(b.probe_connector_prefix(1, prompt, 8, 0), (ProbeResult{2, 8}));
  EXPECT_EQ(events.back().message, "KV connector could extend prefix reuse (materialization deferred in K3)");
  conn->lookup_error = ConnectorError::backend("down");
  // A failed lookup gives a probe the same result as a miss. Only the event tells them apart, and
  // its message differs between probing and extending.
  EXPECT_EQ(b.probe_connector_prefix(1, prompt, 8, 0), ProbeResult{});
  EXPECT_EQ(events.back().message, "KV connector lookup_batch failed; recomputing prefix");
  EXPECT_EQ(b.extend_prefix_from_connector(1, prompt, 8, 0, 8, FetchMode{}).chunk_count, 0u);
  EXPECT_EQ(events.back().message, "KV connector lookup_batch failed; not extending prefix");
  EXPECT_EQ(events.back().fields[0].second, "connector backend error: down");

  // Construction: an empty shared domain is refused; a named one scopes requests.
  EXPECT_EQ(build_connector_bridge(conn, "m", std::string(), 4, 0, 1, 0, 1.0).error(),
            "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
            "tenancy/reuse domain");
  // Unusable settings are replaced, not refused: chunk size 0 becomes 1, and a NaN cost limit
  // becomes 0.0, which admits only free hits.
  auto shared = bridge_for(conn, 0, NAN, nullptr, std::string("tenant"));
  EXPECT_EQ(shared.chunk_tokens(), 1u);
  EXPECT_EQ(shared.max_cost_per_token(), 0.0);
  conn->lookup_error.reset();
  // Earlier calls left session-scoped requests in the log, so it is emptied to make the first
  // entry the one sent by the shared bridge.
  conn->looked_up.clear();
  // Session 9 is passed in, yet the request carries the shared domain: a configured domain
  // replaces session isolation.
  shared.probe_connector_prefix(9, prompt, 2, 0);
  EXPECT_EQ(conn->looked_up.at(0).isolation, IsolationDomain::shared_domain("tenant"));

  // A disabled bridge does nothing at all.
  KvConnectorBridge off = KvConnectorBridge::disabled();
  FixedSource src;
  off.store_chunks_to_connector(1, prompt, 8, 8, src);
  EXPECT_EQ(off.extend_prefix_from_connector(1, prompt, 8, 0, 8, FetchMode{}).chunk_count, 0u);
  EXPECT_EQ(off.probe_connector_prefix(1, prompt, 8, 0), ProbeResult{});
  // The source is not even asked, so a disabled bridge does not pay for extracting rows.
  EXPECT_TRUE(src.asked.empty());
}

TEST(ConnectorBridge, StoresCompleteChunksAndSkipsTheTail) {
  const Tokens prompt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto conn = std::make_shared<ScriptedConnector>();
  KvConnectorBridge b = bridge_for(conn, 4, 1.0);
  FixedSource src;
  b.store_chunks_to_connector(2, prompt, 10, 10, src);
  // Tokens 9 and 10 do not fill a chunk, so no rows are extracted for them.
  EXPECT_EQ(src.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {4, 4}}));
  ASSERT_EQ(conn->stored.size(), 2u);
  EXPECT_EQ(conn->stored[1].chunk_index, 1u);
  // The stored key must equal the one computed from the prompt alone, or a later lookup could not
  // find the chunk. It covers all 8 tokens up to the end of chunk 1.
  EXPECT_EQ(conn->stored[1].prefix_hash, chunk_key_hashes(prompt, 4)[1].prefix_hash);
  EXPECT_EQ(conn->stored_payloads[1].layers[0].key[0], 4.0f);
  // The limit caps what the source holds.
  conn->stored.clear();
  // Chunk 1 ends at token 8, past the limit of 7, so only chunk 0 is stored. With the limit at 3
  // not even chunk 0 fits, and the count stays at 1.
  b.store_chunks_to_connector(2, prompt, 10, 7, src);
  EXPECT_EQ(conn->stored.size(), 1u);
  b.store_chunks_to_connector(2, prompt, 10, 3, src);
  EXPECT_EQ(conn->stored.size(), 1u);
}

TEST(ConnectorBridge, RoundTripThroughTheLocalTieredConnector) {
  // KV of a prompt written into a page table is stored through the bridge,
  // and a later prompt with the same beginning gets those rows back.
  auto ledger = testing::make_ledger(UINT64_MAX);
  // Two layers, each with 2 heads of dimension 3, so every token brings 6 keys and 6 values per
  // layer.
  auto table = PageTable::build(4, KvStorageType::F32, {{2, 3}, {2, 3}}, 16, ledger, testing::kDevice, 1);
  ASSERT_TRUE(table.has_value());
  uint64_t seq = table->new_sequence();
  const Tokens prompt{5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (size_t p = 0; p < prompt.size(); ++p) {
    std::vector<float> k(6), v(6);
    for (int i = 0; i < 6; ++i) {
      k[i] = static_cast<float>(p * 10 + i);
      v[i] = -k[i];
    }
    // The second layer gets keys and values swapped, so mixing up layers or the two buffers
    // changes the numbers.
    std::vector<std::pair<std::span<const float>, std::span<const float>>> layers{{k, v}, {v, k}};
    ASSERT_TRUE(table->write_layer_kv(seq, layers).has_value());
  }
  TempDir tmp;
  // With one hot page, storing the second chunk sends the first to disk, so the extension below
  // reads back through a spill file.
  auto conn = *LocalTiered::create(tiered_config(1, 100, tmp.path()));
  std::vector<BridgeEvent> events;
  KvConnectorBridge b = bridge_for(conn, 4, 10.0, &events);
  // The temporary source lives until the end of this statement, which is enough because the bridge
  // blocks until its stores are done.
  b.store_chunks_to_connector(3, prompt, prompt.size(), prompt.size(), PageTableChunkSource(*table, seq));
  EXPECT_EQ(conn->entry_count(), 2u);

  // Shares the first 8 tokens with the stored prompt, which is two full chunks, and differs after
  // that.
  const Tokens next{5, 6, 7, 8, 9, 10, 11, 12, 99, 100};
  PrefixExtension ext = b.extend_prefix_from_connector(3, next, next.size(), 0, next.size() - 1, FetchMode{1, 0});
  ASSERT_EQ(ext.chunk_count, 2u);
  auto full = table->materialize(seq, 8);
  for (size_t c = 0; c < 2; ++c) {
    const KvPayload& pl = ext.chunks[c].payload;
    for (uint64_t h = 0; h < 2; ++h) {
      for (uint64_t t = 0; t < 4; ++t) {
        for (uint64_t d = 0; d < 3; ++d) {
          // Both sides are ordered by head, token and dimension, but a chunk has 4 tokens per head
          // and the materialized prefix has 8. For chunk 1, head 1, token 2, dimension 0 the
          // payload index is 12 + 6 = 18 and the table index is 3 * (4 + 2 + 8) = 42.
          EXPECT_EQ(pl.layers[1].key[h * 12 + t * 3 + d], full->layers[1].first[d + 3 * (c * 4 + t + h * 8)]);
        }
      }
    }
  }
  // Another session does not see session-scoped chunks.
  EXPECT_EQ(b.extend_prefix_from_connector(4, next, next.size(), 0, 9, FetchMode{1, 0}).chunk_count, 0u);

  // The first chunk was spilled (hot tier of one page); damage its file: the
  // extension now stops before it, and nothing wrong is returned.
  ChunkRequest first{"model-a", IsolationDomain::session_id(3), 0, 1, chunk_key_hashes(next, 4)[0].prefix_hash, 0, 4};
  ASSERT_TRUE(conn->entry_on_disk(first));
  fs::path file = *conn->spill_file(first);
  auto bytes = read_file(file);
  // Cuts off the last float, so the loader runs out of bytes.
  bytes.resize(bytes.size() - 4);
  write_file(file, bytes);
  // The second chunk is still intact, but without the first it cannot extend the prefix, so the
  // result is empty.
  EXPECT_EQ(b.extend_prefix_from_connector(3, next, next.size(), 0, 9, FetchMode{1, 0}).chunk_count, 0u);
  EXPECT_EQ(events.back().message, "KV connector fetch failed; ending prefix extension");
}

}  // namespace
}  // namespace corvane::kv
