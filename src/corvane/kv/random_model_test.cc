// Many sequences sharing prompt prefixes through the prefix cache, with
// random appends, rewinds, sliding windows and drops, checked against a
// plain model of what every sequence and cached prompt must hold.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "corvane/kv/page_table.h"
#include "corvane/kv/prefix_cache.h"
#include "corvane/kv/test_support.h"

namespace corvane::kv {
namespace {

using Tokens = std::vector<uint32_t>;
// Small enough that prompts of 4 to 10 tokens end both on and inside page boundaries.
constexpr uint64_t kPageSize = 4;

// The KV a position holds depends on the token and the position only, so
// equal prefixes hold equal KV.
float key_of(uint32_t token, uint64_t pos) { return static_cast<float>(token * 1000 + pos); }
// Keys and values stay small enough for float to hold them exactly, halves included, so check()
// can compare with plain equality.
float value_of(uint32_t token, uint64_t pos) { return -key_of(token, pos) - 0.5f; }

struct ModelSequence {
  Tokens tokens;  // every position ever appended, up to the length
  // Leading positions evicted by the window. It grows by whole pages only, so the first held
  // position always starts a page; tokens still includes the evicted ones, which lets it be
  // indexed by absolute position.
  uint64_t retained = 0;
};

class RandomModel {
 public:
  explicit RandomModel(uint32_t seed) : rng_(seed) {
    auto t = PageTable::build(kPageSize, KvStorageType::F32, {{2, 2}}, 24, testing::make_ledger(UINT64_MAX), testing::kDevice, 1);
    // ASSERT_TRUE cannot be used in a constructor because it returns a value-less statement, hence
    // the EXPECT.
    EXPECT_TRUE(t.has_value());
    table_.emplace(std::move(*t));
    // Prompts of a few families that share their beginnings.
    for (uint32_t family = 0; family < 3; ++family) {
      Tokens base;
      for (int i = 0; i < 9; ++i) base.push_back(family * 100 + static_cast<uint32_t>(i));
      for (int variant = 0; variant < 4; ++variant) {
        // Lengths come to 4, 6, 8 and 10; family 1, variant 1 gives {100,101,102,103,104,901}. The
        // closing token differs per variant, so no prompt is a prefix of another and a lookup in
        // start() finds the whole prompt or nothing.
        Tokens p(base.begin(), base.begin() + 3 + variant * 2);
        p.push_back(900 + static_cast<uint32_t>(variant));
        prompts_.push_back(p);
      }
    }
  }

  void step() {
    int op = pick(0, 9);
    // With no live sequence the step must start one, since random_live() would otherwise ask for a
    // range ending at -1.
    if (live_.empty() || op <= 1) return start();
    uint64_t s = random_live();
    if (op <= 4) return append(s, static_cast<uint64_t>(pick(1, 6)));
    if (op <= 6) return rewind(s);
    if (op == 7) return window(s);
    drop(s);
  }

  // Rebuilds the expected holder count of each page from the model, one per appearance in a
  // sequence's list or a cached prompt's list, and compares it with the table. Contents are
  // checked along the way, so a write that leaked into a shared page shows up too.
  void check() {
    PageTable& t = *table_;
    std::map<uint32_t, uint32_t> holders;
    for (const auto& [s, m] : live_) {
      const auto& list = *t.page_list(s);
      uint64_t held = m.tokens.size() - m.retained;
      // Rounds up to whole pages: 10 tokens with 4 retained leave 6 held, which need 2 pages.
      ASSERT_EQ(list.size(), (held + kPageSize - 1) / kPageSize) << "sequence " << s;
      for (uint32_t p : list) holders[p] += 1;
      ASSERT_EQ(*t.length(s), m.tokens.size());
      auto kv = t.materialize_all(s);
      ASSERT_TRUE(kv.has_value()) << kv.error().message();
      ASSERT_EQ(kv->tokens, held);
      for (uint64_t r = 0; r < held; ++r) {
        uint64_t pos = m.retained + r;
        for (uint64_t h = 0; h < 2; ++h) {
          for (uint64_t d = 0; d < 2; ++d) {
            // The element index d runs fastest, then the row r, then h. With 6 rows held, h=1,
            // r=1, d=0 lands at 2 * (1 + 6) = 14.
            ASSERT_EQ(kv->layers[0].first[d + 2 * (r + h * held)], key_of(m.tokens[pos], pos)) << s << "@" << pos;
            ASSERT_EQ(kv->layers[0].second[d + 2 * (r + h * held)], value_of(m.tokens[pos], pos));
          }
        }
      }
    }
    for (const Tokens& prompt : cached_) {
      PrefixHit hit = cache_.match_prefix(prompt);
      // Nothing here takes a prompt out of the cache, so each one must still match in full.
      ASSERT_EQ(hit.length, prompt.size());
      for (uint32_t p : hit.pages) holders[p] += 1;
      for (uint64_t pos = 0; pos < prompt.size(); ++pos) {
        // Position 5 is slot 1 of the second page. Reading the page directly checks prompts whose
        // sequences are long gone.
        uint32_t page = hit.pages[pos / kPageSize];
        ASSERT_EQ(*t.read_element(page, kPageSize, 2, 0, 1, pos % kPageSize, 1), key_of(prompt[pos], pos));
      }
    }
    // A multiset, so that a page listed as free twice counts 2 and fails below.
    std::multiset<uint32_t> free;
    for (Residency r : {Residency::gpu(0), Residency::cpu()}) {
      for (uint32_t p : t.free_list(r)) free.insert(p);
    }
    for (uint32_t id : t.page_ids()) {
      uint32_t want = holders.count(id) ? holders[id] : 0;
      ASSERT_EQ(t.page(id)->ref_count, want) << "page " << id;
      ASSERT_EQ(free.count(id), want == 0 ? 1u : 0u) << "page " << id;
    }
  }

  void finish() {
    for (auto it = live_.begin(); it != live_.end();) {
      table_->drop_sequence(it->first);
      it = live_.erase(it);
    }
    // With the sequences gone, only the references of cached prompts may remain.
    check();
  }

  uint64_t demotions() const { return table_->counters().demotions; }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  uint64_t random_live() {
    auto it = live_.begin();
    std::advance(it, pick(0, static_cast<int>(live_.size()) - 1));
    return it->first;
  }

  void write(uint64_t s, uint32_t token) {
    ModelSequence& m = live_[s];
    uint64_t pos = m.tokens.size();
    // All four elements of a position carry the same number, which is why check() expects one
    // value for every h and d.
    std::vector<float> k(4, key_of(token, pos)), v(4, value_of(token, pos));
    std::vector<std::pair<std::span<const float>, std::span<const float>>> layers{{k, v}};
    auto r = table_->write_layer_kv(s, layers);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(*r, pos);
    // Recorded only after the table accepted the write at the expected position, so the model
    // never runs ahead of it.
    m.tokens.push_back(token);
  }

  // A new sequence for a prompt, reusing its longest cached prefix the way
  // the engine does, then cached itself when its own node holds no pages.
  void start() {
    const Tokens& prompt = prompts_[static_cast<size_t>(pick(0, static_cast<int>(prompts_.size()) - 1))];
    PageTable& t = *table_;
    uint64_t s = t.new_sequence();
    live_[s] = ModelSequence{};
    PrefixHit hit = prefix_cache_lookup(cache_, prompt, t);
    // At least one token is left to write even on a full hit. A cached prompt of 6 reuses 5 tokens
    // and attaches 2 pages, then writes position 5 into the second, still shared page.
    uint64_t reuse = std::min<uint64_t>(hit.length, prompt.size() - 1);
    for (uint64_t i = 0; i < (reuse + kPageSize - 1) / kPageSize; ++i) {
      // This reference belongs to the sequence; the one from the lookup is given back by release()
      // below, so each attached page gains exactly one holder.
      ASSERT_TRUE(t.retain_page(hit.pages[i]));
      t.attach_page(s, hit.pages[i]);
    }
    t.set_length(s, reuse);
    cache_.release(prompt, hit.length, t);
    live_[s].tokens.assign(prompt.begin(), prompt.begin() + static_cast<ptrdiff_t>(reuse));
    for (uint64_t p = reuse; p < prompt.size(); ++p) write(s, prompt[p]);
    // Caching a prompt once keeps each cached_ entry equal to one reference per page in check().
    if (cache_.match_prefix(prompt).length != prompt.size()) {
      const auto& list = *t.page_list(s);
      std::vector<uint32_t> pages(list.begin(), list.begin() + static_cast<ptrdiff_t>((prompt.size() + kPageSize - 1) / kPageSize));
      cache_.insert(prompt, pages, t);
      cached_.push_back(prompt);
    }
  }

  void append(uint64_t s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) write(s, static_cast<uint32_t>(pick(500, 520)));
  }

  void rewind(uint64_t s) {
    ModelSequence& m = live_[s];
    uint64_t to = static_cast<uint64_t>(pick(0, static_cast<int>(m.tokens.size())));
    auto r = table_->rewind(s, to);
    // Evicted positions cannot be restored, so the call must fail and the model stays as it was.
    // Rewinding exactly to retained is allowed and leaves nothing held.
    if (to < m.retained) {
      ASSERT_FALSE(r.has_value());
      ASSERT_EQ(r.error(), KvError::position_evicted(to, m.retained));
      return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    m.tokens.resize(to);
  }

  void window(uint64_t s) {
    ModelSequence& m = live_[s];
    uint64_t w = static_cast<uint64_t>(pick(1, 12));
    auto k = table_->apply_sliding_window(s, w, 0);
    ASSERT_TRUE(k.has_value());
    uint64_t len = m.tokens.size();
    // Both subtractions are guarded because the operands are unsigned. With length 15, window 6
    // and 4 retained, the excess is 9 and 5 more positions could go, but only one whole page does,
    // so retained becomes 8.
    uint64_t excess = len > w ? len - w : 0;
    uint64_t drop = excess > m.retained ? excess - m.retained : 0;
    uint64_t want = drop < kPageSize ? 0 : drop / kPageSize;
    ASSERT_EQ(*k, want);
    m.retained += want * kPageSize;
  }

  void drop(uint64_t s) {
    table_->drop_sequence(s);
    live_.erase(s);
  }

  std::mt19937 rng_;
  std::optional<PageTable> table_;
  PrefixCache cache_;
  std::vector<Tokens> prompts_;
  std::vector<Tokens> cached_;
  // Ordered by sequence id, so random_live() depends on the ids and the seed, not on hash order.
  std::map<uint64_t, ModelSequence> live_;
};

TEST(RandomizedAgainstModel, SharedPrefixesAdvancesRewindsAndReleases) {
  uint64_t demotions = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    RandomModel model(seed);
    for (int i = 0; i < 4000; ++i) {
      model.step();
      // A failed ASSERT only leaves the function it is in, so the loop has to ask for it. The
      // leading :: reaches the gtest namespace, as plain testing names corvane::kv::testing here.
      if (::testing::Test::HasFatalFailure()) return;
      if (i % 100 == 99) {
        model.check();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    model.finish();
    demotions += model.demotions();
  }
  // Summed over all seeds, so a single run without a demotion is accepted.
  EXPECT_GT(demotions, 0u) << "the pool was meant to be small enough to demote";
}

}  // namespace
}  // namespace corvane::kv
