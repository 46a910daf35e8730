// Paged KV cache figures: page allocation and release throughput, and the
// prefix-cache lookup of a 4k-token prompt against 1,000 cached prefixes.
// Prints one line per figure; best of several rounds.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "corvane/kv/page_table.h"
#include "corvane/kv/prefix_cache.h"
#include "ostrel/memory/lease_ledger.h"

using namespace corvane::kv;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double best_seconds(int rounds, F&& body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// `written`: one row of every page is written before its release, so the
// release has to clear the page's store.
void pool_throughput(const std::string& name, PageTable& t, uint64_t pages, int cycles, bool written) {
  std::vector<uint32_t> held;
  held.reserve(pages);
  const uint64_t dim = t.layer_configs().empty() ? 0 : t.layer_configs()[0].head_dim;
  std::vector<float> row(dim, 0.5f);
  double s = best_seconds(5, [&] {
    for (int c = 0; c < cycles; ++c) {
      for (uint64_t i = 0; i < pages; ++i) held.push_back(t.allocate_page(Residency::gpu(0)).second);
      if (written) {
        for (uint32_t p : held) (void)t.write_row(p, t.page_size(), dim, 0, 0, 0, row);
      }
      for (uint32_t p : held) (void)t.release_page(p);
      held.clear();
    }
  });
  double ops = static_cast<double>(pages) * cycles;
  fmt::print("kv_pool 1024-page pool, {:<36} {:>12.0f} pages allocated+released/s ({:.1f} ns per pair)\n", name, ops / s,
             s / ops * 1e9);
}

}  // namespace

int main() {
  // Page pool: a bookkeeping-only pool, and pools with tensor storage whose
  // stores are cleared on every allocation and release.
  {
    PageTable t = PageTable::new_ungoverned(16, 1024);
    pool_throughput("bookkeeping-only", t, 1024, 200, false);
  }
  auto ledger = ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{UINT64_MAX, UINT64_MAX, 0});
  for (KvStorageType st : {KvStorageType::F32, KvStorageType::Int8}) {
    // 2 layers x 4 KV heads x head_dim 64, 16 tokens per page.
    auto t = PageTable::build(16, st, {{4, 64}, {4, 64}}, 1024, ledger, MemoryTier::Device, 1);
    if (!t) {
      fmt::print("kv_pool build failed: {}\n", t.error().message());
      return 1;
    }
    uint64_t bytes = t->page(0)->store->byte_size();
    std::string name = fmt::format("{} pages of {} KiB", storage_type_name(st), bytes / 1024);
    pool_throughput(name + ", unwritten", *t, 1024, 200, false);
    pool_throughput(name + ", one row written", *t, 1024, 20, true);
  }

  // Prefix cache: 1,000 cached prompts of 16 to 4,096 tokens, each the
  // beginning of one of 10 documents (chat histories sharing system prompts),
  // and a 4,096-token query that follows one document for 3,000 tokens.
  constexpr uint64_t kPageSize = 16, kDocs = 10, kDocTokens = 4096, kPrefixes = 1000;
  std::mt19937 rng(42);
  std::vector<std::vector<uint32_t>> docs(kDocs);
  for (auto& d : docs) {
    for (uint64_t i = 0; i < kDocTokens; ++i) d.push_back(std::uniform_int_distribution<uint32_t>(0, 150000)(rng));
  }
  PageTable table = PageTable::new_ungoverned(kPageSize, kDocs * kDocTokens / kPageSize);
  std::vector<std::vector<uint32_t>> doc_pages(kDocs);
  for (auto& pages : doc_pages) {
    for (uint64_t i = 0; i < kDocTokens / kPageSize; ++i) pages.push_back(table.allocate_page(Residency::gpu(0)).second);
  }
  PrefixCache cache;
  for (uint64_t i = 0; i < kPrefixes; ++i) {
    uint64_t doc = i % kDocs;
    uint64_t len = std::uniform_int_distribution<uint64_t>(16, kDocTokens)(rng);
    std::span<const uint32_t> prompt(docs[doc].data(), len);
    std::span<const uint32_t> pages(doc_pages[doc].data(), (len + kPageSize - 1) / kPageSize);
    if (cache.match_prefix(prompt).length != len) cache.insert(prompt, pages, table);
  }
  std::vector<uint32_t> query(docs[3].begin(), docs[3].begin() + 3000);
  while (query.size() < 4096) query.push_back(999999);
  const int kLookups = 2000;
  uint64_t hit = 0;
  double s = best_seconds(5, [&] {
    for (int i = 0; i < kLookups; ++i) {
      PrefixHit h = prefix_cache_lookup(cache, query, table);
      hit = h.length;
      cache.release(query, h.length, table);
    }
  });
  fmt::print("kv_prefix lookup+release, 4096-token prompt vs {} cached prefixes: {:.2f} us per lookup (hit {} tokens)\n",
             kPrefixes, s / kLookups * 1e6, hit);
  double m = best_seconds(5, [&] {
    for (int i = 0; i < kLookups; ++i) hit = cache.match_prefix(query).length;
  });
  fmt::print("kv_prefix match_prefix,   4096-token prompt vs {} cached prefixes: {:.2f} us per lookup (hit {} tokens)\n",
             kPrefixes, m / kLookups * 1e6, hit);
  return 0;
}
