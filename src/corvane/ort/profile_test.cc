/*
 * Builds spans with explicit switches, so the environment plays no part, and reads the
 * process-wide stores back after each scope closes.
 */
#include "corvane/ort/profile.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::ort {
namespace {

TEST(ProfileSpans, TotalsPerNameAndTraceEvents) {
  { ProfileSpan a("test.twice", {"f.cc", 10, 1}, true, false); }
  {
    ProfileSpan b("test.twice", {"f.cc", 11, 1}, true, false);
  }
  auto stats = profile_stats();
  ASSERT_TRUE(stats.contains("test.twice"));
  EXPECT_EQ(stats["test.twice"].count, 2u);

  // The event store is shared by the whole process, so the test compares against a starting count.
  size_t before = trace_event_count();
  {
    ProfileSpan t("test.traced", {"dir/g.cc", 42, 7}, false, true);
    if (t.tracing()) t.add_attribute("token_id", "5");
  }
  ASSERT_EQ(trace_event_count(), before + 1);
  auto ev = trace_events_tail(1).at(0);
  EXPECT_EQ(ev.name, "test.traced");
  EXPECT_EQ(ev.attributes, (std::vector<std::pair<std::string, std::string>>{{"token_id", "5"}, {"source", "\"dir/g.cc:42\""}}));
  // Tracing alone adds nothing to the totals.
  EXPECT_FALSE(profile_stats().contains("test.traced"));

  // Spans that record nothing leave no trace.
  { ProfileSpan off("test.off", {"f.cc", 1, 1}, false, false); }
  EXPECT_FALSE(profile_stats().contains("test.off"));
  EXPECT_EQ(trace_event_count(), before + 1);
}

TEST(ProfileSpans, ThreadNumbersAreGivenInOrderOfFirstEvent) {
  uint64_t first = 0, second = 0;
  std::thread a([&] {
    { ProfileSpan s("test.thread", {"f.cc", 1, 1}, false, true); }
    first = trace_events_tail(1).at(0).thread;
  });
  // Joining before the second thread starts keeps the newest event its own and makes the two
  // numbers consecutive.
  a.join();
  std::thread b([&] {
    { ProfileSpan s("test.thread", {"f.cc", 1, 1}, false, true); }
    second = trace_events_tail(1).at(0).thread;
  });
  b.join();
  EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace corvane::ort
