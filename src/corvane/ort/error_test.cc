/*
 * Checks the error texts, the conversion of a real ONNX Runtime status, the filter on session
 * configuration entries, and the thread and poison guards. The status test needs a loadable
 * runtime library; the others work on plain objects and threads. The threaded tests fix their
 * interleaving with promises and joins rather than sleeps, so their outcome does not depend on
 * timing.
 */
#include "corvane/ort/error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "corvane/ort/test_util.h"
#include "support/internal_error.h"
#include "support/thread_name.h"

namespace corvane::ort {
namespace {

using runtime_config::Level;

// The ThreadAffinity text is not in this table because it needs thread identities;
// SecondThreadIsRefusedWithBothThreadsNamed compares it in full.
TEST(OrtErrorMessages, EachVariantRendersItsText) {
  struct Case {
    OrtError error;
    std::string text;
  };
  const Case cases[] = {
      {{OrtError::Runtime{"bad input", 2}}, "ORT error: bad input (code: 2)"},
      {{OrtError::NullPointer{}}, "Null pointer returned from ORT API"},
      {{OrtError::ApiUnavailable{"CreateEnv"}}, "ORT API function unavailable: CreateEnv"},
      {{OrtError::RuntimeLibrary{"lib text"}}, "lib text"},
      {{OrtError::ApiVersionMismatch{"mismatch"}}, "mismatch"},
      {{OrtError::InvalidArgument{"x"}}, "Invalid argument: x"},
      {{OrtError::SessionCreation{"y"}}, "Session creation failed: y"},
      {{OrtError::Tokenizer{"z"}}, "Tokenizer error: z"},
      {{OrtError::Io{IoKind::NotFound, "Model file not found: m"}}, "IO error: Model file not found: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// A status from a real failure becomes Runtime with the library's own
// message and code.
TEST(StatusMapping, FailureStatusBecomesRuntimeAndSuccessIsNull) {
  auto api = ort_api();
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_TRUE(ort_status_to_error(nullptr));
  capi::OrtSessionOptions* options = nullptr;
  ASSERT_TRUE(ort_status_to_error(api->CreateSessionOptions()(&options)));
  auto st = ort_status_to_error(api->AddSessionConfigEntry()(options, "", "1"));
  // Released before the assertions, because a failing ASSERT returns from the test at once and
  // would leak the options. The error in `st` holds its own copy of the message, so it stays
  // readable.
  api->ReleaseSessionOptions()(options);
  ASSERT_FALSE(st);
  const auto* rt = st.error().as<OrtError::Runtime>();
  ASSERT_NE(rt, nullptr) << st.error().message();
  EXPECT_EQ(rt->code, 2);  // ORT_INVALID_ARGUMENT
  // The wording of the message is the library's own, so the test checks only the frame around it
  // and, below, that it is not empty.
  EXPECT_EQ(st.error().message(), "ORT error: " + rt->message + " (code: 2)");
  EXPECT_FALSE(rt->message.empty());
}

TEST(KeepSessionConfigEntry, DropsFallbackAndContextEntriesUnlessKeepingAll) {
  struct Case {
    const char* key;
    bool kept;
  };
  // The odd capitals check that case is ignored, and the "_extra" key checks that the fallback
  // entry is matched whole, not as a prefix.
  for (const Case& c : {Case{"SESSION.DISABLE_CPU_EP_FALLBACK", false}, Case{"Ep.Context_file_path", false},
                        Case{"session.disable_cpu_ep_fallback_extra", true}, Case{"", true},
                        Case{"session.use_env_allocators", true}}) {
    EXPECT_EQ(keep_session_config_entry(false, c.key), c.kept) << c.key;
    EXPECT_TRUE(keep_session_config_entry(true, c.key));
  }
}

TEST(OwnerThread, NestedUsesOnOneThreadFreeOnlyAfterTheLast) {
  OwnerThread res("IoBinding", false);
  {
    auto a = res.enter("bind_input");
    ASSERT_TRUE(a);
    auto b = res.enter("bind_output");
    ASSERT_TRUE(b);
    // Each successful enter on the holding thread adds one level, so two live guards give 2.
    EXPECT_EQ(res.depth(), 2u);
    { auto drop = std::move(*b); }
    // Moving `b` into the inner scope ended its use there and took the depth from 2 to 1, so `a`
    // still holds the resource. The emptied `b` releases nothing when the outer scope closes.
    EXPECT_EQ(res.owner(), &current_thread_identity());
  }
  EXPECT_EQ(res.owner(), nullptr);
  EXPECT_EQ(res.depth(), 0u);
}

TEST(OwnerThread, SecondThreadIsRefusedWithBothThreadsNamed) {
  OwnerThread res("IoBinding", false);
  std::promise<void> held, done;
  const ThreadIdentity* holder = nullptr;
  std::thread a([&] {
    // The name has to be set before the first call to current_thread_identity, which captures it
    // once for the thread's lifetime.
    support::set_current_thread_name("holder-a");
    holder = &current_thread_identity();
    auto g = res.enter("output_values");
    held.set_value();
    done.get_future().wait();
  });
  // Waits until the first thread is inside the resource, so the second thread is certain to meet a
  // holder.
  held.get_future().wait();
  std::string message;
  const ThreadIdentity* offender = nullptr;
  std::thread b([&] {
    offender = &current_thread_identity();
    auto r = res.enter("bind_input");
    if (!r) message = r.error().message();
  });
  b.join();
  // Read while the first thread still holds its guard: the refused attempt must not have added a
  // level.
  EXPECT_EQ(res.depth(), 1u);
  done.set_value();
  a.join();
  // The thread has ended by now, but its identity is never freed, so the pointer can still be
  // read.
  ASSERT_TRUE(holder->name);
  EXPECT_EQ(*holder->name, "holder-a");
  // This thread set no name and inherited the process's, which does not count as its own, hence
  // "<unnamed>" in the text below.
  EXPECT_FALSE(offender->name);
  EXPECT_EQ(message, fmt::format("IoBinding is in use by thread 'holder-a' (ThreadId({})) and cannot be used by thread "
                                 "<unnamed> (ThreadId({})) at the same time (operation `bind_input`; the resource was "
                                 "created on thread 'main' (ThreadId({}))). ORT io bindings, session-derived "
                                 "allocators, and the values bound to them are not thread-safe, so one thread must own "
                                 "the resource for a whole run. Fix: give each worker thread its own session-derived "
                                 "resources, or serialize the workers so only one is inside this resource at a time.",
                                 holder->id, offender->id, current_thread_identity().id));
  EXPECT_EQ(res.owner(), nullptr);
}

TEST(OwnerThread, ReleaseOnAnotherThreadOnlyWritesADiagnostic) {
  testing::CapturedDiagnostics diag;
  OwnerThread res("Session", false);
  auto g = res.enter("run");
  ASSERT_TRUE(g);
  // The guard is moved into the new thread and destroyed there, so release finds the main thread
  // as holder and a different thread calling. The guards left behind by the moves are empty and
  // stay silent, which is why exactly one error is expected.
  std::thread t([guard = std::move(*g)]() mutable { ThreadAccess drop = std::move(guard); });
  t.join();
  // The foreign release changed nothing: the main thread is still the holder, at depth 1.
  EXPECT_EQ(res.owner(), &current_thread_identity());
  EXPECT_EQ(res.depth(), 1u);
  auto errors = diag.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("(operation `release`;"), std::string::npos) << errors[0];
  // Take the remaining use back on this thread so the record ends free.
  auto again = res.enter("run");
  { auto a = std::move(*again); }
}

TEST(OwnerThread, UncheckedResourcesAreSharedFreely) {
  OwnerThread res("Allocator(default CPU)", true);
  auto g = res.enter("allocate tensor");
  std::thread t([&] { EXPECT_TRUE(res.enter("allocate tensor")); });
  t.join();
  // Null although `g` is still alive, because entering an unchecked resource never records a
  // holder.
  EXPECT_EQ(res.owner(), nullptr);
}

TEST(PoisonMutex, UnwindingThroughTheLockPoisonsIt) {
  PoisonMutex m;
  EXPECT_FALSE(m.poisoned());
  try {
    // The guard notes the number of exceptions in flight when it is made, here 0. During the
    // unwinding its destructor sees 1, which is more, so it sets the flag and then unlocks.
    auto g = m.lock();
    throw support::InternalError("broken");
  } catch (const support::InternalError&) {
  }
  // The flag stays set, but it does not block locking; a caller that cares has to ask poisoned()
  // itself.
  EXPECT_TRUE(m.poisoned());
  auto g = m.lock();  // still usable
}

}  // namespace
}  // namespace corvane::ort
