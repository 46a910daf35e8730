/*
 * Runs ThreadOwned against real threads: which thread builds and drops the value, how overlapping
 * calls are refused, what a throwing job leaves behind, how failed loads are reported, and whether
 * a job that never ran is released. Most tests go through `start_probe`, whose loader builds a
 * Probe that records thread ids. Checks on the drop come after `owned.reset()`, because the join
 * in the destructor is what guarantees the value is gone by then.
 */
#include "velk/thread_owned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace velk::owner {
namespace {

using Kind = OwnerCallError::Kind;

// Records the threads it was made and dropped on.
struct Probe {
  std::thread::id made_on = std::this_thread::get_id();
  // Written by the destructor on the owner thread, so the target must outlive that thread; the
  // tests declare the atomic before `owned` for this reason. Null switches the recording off.
  std::atomic<std::thread::id>* dropped_on = nullptr;
  int calls = 0;
  ~Probe() {
    if (dropped_on != nullptr) dropped_on->store(std::this_thread::get_id());
  }
};

std::unique_ptr<ThreadOwned<Probe>> start_probe(std::atomic<std::thread::id>* dropped_on = nullptr) {
  auto started = ThreadOwned<Probe>::start(
      [dropped_on]() -> tl::expected<std::unique_ptr<Probe>, LoadFailure> {
        // Built inside the loader, so `made_on` picks up the owner thread's id and not the test's.
        auto p = std::make_unique<Probe>();
        p->dropped_on = dropped_on;
        return p;
      },
      "velk-genai");
  EXPECT_TRUE(started.has_value());
  return started ? std::move(*started) : nullptr;
}

TEST(ThreadOwned, ValueLivesAndDiesOnItsNamedOwnerThread) {
  std::atomic<std::thread::id> dropped_on{};
  auto owned = start_probe(&dropped_on);
  std::thread::id made_on;
  for (int i = 1; i <= 2; ++i) {
    auto r = owned->call([&](Probe& p) {
      EXPECT_EQ(support::current_thread_name(), "velk-genai");
      // Writing to a local of the test works because `call` blocks until the job has replied.
      made_on = p.made_on;
      EXPECT_EQ(std::this_thread::get_id(), p.made_on);
      // The count is kept in the value, so results of 1 and then 2 show that both calls reached
      // the same Probe.
      return ++p.calls;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
  EXPECT_NE(made_on, std::this_thread::get_id());
  owned.reset();  // joins: the value is gone once this returns
  EXPECT_EQ(dropped_on.load(), made_on);
}

TEST(ThreadOwned, SecondCallWhileOneRunsIsRefusedAtOnce) {
  auto owned = start_probe();
  std::promise<void> entered, release;
  auto release_future = release.get_future();
  auto first = std::async(std::launch::async, [&] {
    return owned->call([&](Probe&) {
      entered.set_value();
      release_future.wait();
      return 1;
    });
  });
  // Once the job has signalled, the first call is known to hold the call lock, so the second must
  // find it taken.
  entered.get_future().wait();
  auto second = owned->call([](Probe&) { return 2; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::Busy);
  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  // `first.get()` returns only after the first call has given up the lock, so this one is
  // accepted.
  auto third = owned->call([](Probe&) { return 3; });
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, 3);
}

TEST(ThreadOwned, PanickingJobEndsTheOwnerAndEveryLaterCallIsUnavailable) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"text", [] () -> int { throw std::runtime_error("kv invariant broken"); }, "kv invariant broken"},
      {"no text", [] () -> int { throw 42; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::thread::id> dropped_on{};
    auto owned = start_probe(&dropped_on);
    auto r = owned->call([&](Probe&) { return c.body(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Unavailable);
    EXPECT_EQ(r.error().panic_message, c.message);
    // This job may be refused at the send or queued and then dropped. Either way the owner stored
    // the panic text before closing its end, so the same message comes back.
    auto again = owned->call([](Probe&) { return 0; });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, Kind::Unavailable);
    EXPECT_EQ(again.error().panic_message, c.message);
    owned.reset();
    // The atomic starts as the default id, so another value proves the destructor ran even after a
    // panic.
    EXPECT_NE(dropped_on.load(), std::thread::id{});
  }
}

TEST(ThreadOwned, StartFailuresAreReportedByKind) {
  auto failed = ThreadOwned<Probe>::start(
      []() -> tl::expected<std::unique_ptr<Probe>, LoadFailure> {
        return tl::unexpected(LoadFailure{"no model", true});
      },
      "velk-genai");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StartError::Kind::LoadFailed);
  EXPECT_EQ(failed.error().text, "no model");
  EXPECT_TRUE(failed.error().out_of_memory);

  auto panicked = ThreadOwned<Probe>::start(
      []() -> tl::expected<std::unique_ptr<Probe>, LoadFailure> { throw std::logic_error("bad metadata state"); },
      "velk-genai");
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().kind, StartError::Kind::LoadPanicked);
  EXPECT_EQ(panicked.error().text, "bad metadata state");

  // An int carries no text, yet the panic record is still filled in, which keeps this apart from
  // SpawnFailed.
  auto silent = ThreadOwned<Probe>::start(
      []() -> tl::expected<std::unique_ptr<Probe>, LoadFailure> { throw 7; }, "velk-genai");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, StartError::Kind::LoadPanicked);
  EXPECT_EQ(silent.error().text, std::nullopt);
}

TEST(ThreadOwned, UndeliveredJobIsDroppedNotLeaked) {
  // A job whose work holds a resource: when the owner has ended, the call
  // fails and the job (with its resource) is released.
  auto owned = start_probe();
  ASSERT_FALSE(owned->call([](Probe&) -> int { throw std::runtime_error("x"); }).has_value());
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // Moving the token in leaves the job as its sole owner, so `watch` expires only if the job was
  // destroyed.
  auto r = owned->call([t = std::move(token)](Probe&) { return *t; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velk::owner
