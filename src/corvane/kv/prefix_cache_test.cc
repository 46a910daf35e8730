#include <gtest/gtest.h>

#include <vector>

#include "corvane/kv/page_table.h"
#include "corvane/kv/prefix_cache.h"

namespace corvane::kv {
namespace {

using Tokens = std::vector<uint32_t>;
using Pages = std::vector<uint32_t>;

// A table whose pages 0..n-1 each have one holder (a sequence) already.
PageTable table_with_held_pages(uint64_t n) {
  PageTable t = PageTable::new_ungoverned(2, n);
  for (uint64_t i = 0; i < n; ++i) t.allocate_page(Residency::gpu(0));
  return t;
}

TEST(PrefixCache, LookupFindsTheDeepestInsertedPrompt) {
  PageTable t = table_with_held_pages(8);
  PrefixCache c;
  c.insert(Tokens{1, 2, 3}, Pages{7}, t);
  c.insert(Tokens{4, 5}, Pages{5}, t);
  c.insert(Tokens{4, 5, 6, 7}, Pages{5, 6}, t);
  struct Case {
    Tokens tokens;
    PrefixHit want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {{7}, 3}},   {{1, 2}, {{}, 0}},       {{4, 5, 6, 7, 9}, {{5, 6}, 4}},
      {{4, 5, 6, 9}, {{5}, 2}},   {{}, {{}, 0}},           {{9}, {{}, 0}},
      {{1, 2, 3}, {{7}, 3}},
  };
  for (const Case& c2 : cases) {
    EXPECT_EQ(c.match_prefix(c2.tokens), c2.want);
    PrefixHit hit = prefix_cache_lookup(c, c2.tokens, t);
    EXPECT_EQ(hit, c2.want);
    EXPECT_EQ(c.release(c2.tokens, hit.length, t), hit.pages);
  }
  // Every lookup was released: the cache's own references remain.
  EXPECT_EQ(t.page(7)->ref_count, 2u);
  EXPECT_EQ(t.page(5)->ref_count, 3u);
  EXPECT_EQ(t.page(6)->ref_count, 2u);
}

TEST(PrefixCache, ReferencesAreTakenAndGivenBackOnce) {
  PageTable t = table_with_held_pages(4);
  PrefixCache c;
  PrefixHit inserted = c.insert(Tokens{1, 2, 3}, Pages{2, 3}, t);
  EXPECT_EQ(inserted, (PrefixHit{{2, 3}, 3}));
  EXPECT_EQ(t.page(2)->ref_count, 2u);

  PrefixHit hit = prefix_cache_lookup(c, Tokens{1, 2, 3, 4}, t);
  EXPECT_EQ(c.node(Tokens{1, 2, 3})->refs, 1u);
  EXPECT_EQ(t.page(2)->ref_count, 3u);
  // match_prefix changes no count.
  c.match_prefix(Tokens{1, 2, 3});
  EXPECT_EQ(t.page(2)->ref_count, 3u);

  c.release(Tokens{1, 2, 3, 4}, hit.length, t);
  EXPECT_EQ(c.node(Tokens{1, 2, 3})->refs, 0u);
  EXPECT_EQ(t.page(2)->ref_count, 2u);
  c.release(Tokens{1, 2, 3, 4}, hit.length, t);  // a second release finds refs 0
  EXPECT_EQ(t.page(2)->ref_count, 2u);
  EXPECT_TRUE(c.release(Tokens{1, 2}, 5, t).empty());
  EXPECT_TRUE(c.release(Tokens{9, 9}, 2, t).empty());

  // take empties the node but keeps it; a later lookup passes through.
  EXPECT_TRUE(c.take(Tokens{8}).empty());
  EXPECT_EQ(c.take(Tokens{1, 2, 3}), (Pages{2, 3}));
  ASSERT_NE(c.node(Tokens{1, 2, 3}), nullptr);
  EXPECT_EQ(prefix_cache_lookup(c, Tokens{1, 2, 3}, t), (PrefixHit{}));
}

TEST(PrefixCache, ASequenceSharesTheCachedPagesAndCopiesOnWrite) {
  PageTable t = PageTable::new_ungoverned(2, 8);
  PrefixCache c;
  const Tokens prompt{10, 11, 12, 13};
  uint64_t first = t.new_sequence();
  ASSERT_TRUE(t.advance(first, 4).has_value());
  c.insert(prompt, *t.page_list(first), t);
  t.drop_sequence(first);
  // The cache keeps both pages in use after the sequence ends.
  for (uint32_t p : c.match_prefix(prompt).pages) EXPECT_EQ(t.page(p)->ref_count, 1u);

  // A new prompt reuses three tokens: both pages are attached, the partial
  // one is written and therefore copied.
  const Tokens next{10, 11, 12, 13, 14};
  PrefixHit hit = prefix_cache_lookup(c, next, t);
  ASSERT_EQ(hit.length, 4u);
  uint64_t reuse = 3;
  uint64_t s = t.new_sequence();
  for (uint64_t i = 0; i < (reuse + 1) / 2; ++i) {
    ASSERT_TRUE(t.retain_page(hit.pages[i]));
    t.attach_page(s, hit.pages[i]);
  }
  t.set_length(s, reuse);
  c.release(next, hit.length, t);
  ASSERT_TRUE(t.advance(s, 2).has_value());
  const Pages& list = *t.page_list(s);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], hit.pages[0]);
  EXPECT_NE(list[1], hit.pages[1]) << "the shared page was written";
  EXPECT_EQ(t.page(hit.pages[0])->ref_count, 2u);
  EXPECT_EQ(t.page(hit.pages[1])->ref_count, 1u);
}

}  // namespace
}  // namespace corvane::kv
