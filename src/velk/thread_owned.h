// A value that lives on a dedicated owner thread for its whole life. The
// value is built on that thread, every operation runs there as a job while
// the caller waits, and the value is dropped there. Callers are serialised by
// refusal: a second call while one runs fails at once as Busy.
//
// Nothing here touches Python; the module wraps `call` with the release and
// re-take of the interpreter lock.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "support/thread_name.h"

namespace velk::owner {

// An unbounded first-in first-out queue with one sending and one receiving
// end. A receive blocks until a message arrives, or fails once the sender is
// gone and the queue is empty; a send fails once the receiver is gone.
template <typename M>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<M> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }
    // Hands the message back when the receiver is gone.
    std::optional<M> send(M message) {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return std::optional<M>(std::move(message));
      state_->queue.push_back(std::move(message));
      state_->cv.notify_one();
      return std::nullopt;
    }
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->sender_alive = false;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }
    std::optional<M> recv() {
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
      if (state_->queue.empty()) return std::nullopt;
      M m = std::move(state_->queue.front());
      state_->queue.pop_front();
      return m;
    }
    void close() {
      if (!state_) return;
      std::deque<M> pending;
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        pending.swap(state_->queue);
      }
      state_.reset();
      // `pending` (undelivered messages) is dropped here, outside the lock.
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// The text of a caught failure when it carries one. Thread cancellation
// (forced unwinding) is never swallowed.
inline std::optional<std::string> current_panic_text() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// Why a call got no answer from its job.
struct OwnerCallError {
  // ForkedChild: the value was made in the parent of a fork(); its owner
  // thread does not exist in this process.
  enum class Kind { Busy, Unavailable, ForkedChild };
  Kind kind = Kind::Busy;
  std::optional<std::string> panic_message;  // Unavailable only
};

// A load's refusal: its text, and whether the load ran out of memory.
struct LoadFailure {
  std::string text;
  bool out_of_memory = false;
};

// Why the owner thread did not come up with a value.
struct StartError {
  enum class Kind { SpawnFailed, LoadFailed, LoadPanicked };
  Kind kind = Kind::SpawnFailed;
  // SpawnFailed: the system's error text; LoadFailed: the load error text;
  // LoadPanicked: the panic text, or none when it carried no text.
  std::optional<std::string> text;
  bool out_of_memory = false;  // LoadFailed only
};

inline constexpr const char* kExitedBeforeValue = "the owning thread exited before constructing the value";

template <typename T>
class ThreadOwned {
 public:
  // Runs on the owner thread: the value, or the load's refusal.
  using Loader = std::function<tl::expected<std::unique_ptr<T>, LoadFailure>()>;

  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // Spawns the owner thread, runs `loader` there and waits for its outcome.
  static tl::expected<std::unique_ptr<ThreadOwned>, StartError> start(Loader loader, std::string thread_name) {
    auto shared = std::make_shared<Shared>();
    auto [load_tx, load_rx] = Channel<LoadOutcome>::make();
    auto [job_tx, job_rx] = Channel<Job>::make();
    auto load_panic = std::make_shared<std::optional<LoadPanic>>();
    std::thread thread;
    try {
      thread = std::thread(owner_main, std::move(loader), std::move(thread_name), std::move(load_tx), std::move(job_rx),
                           shared, load_panic);
    } catch (const std::system_error& e) {
      return tl::unexpected(StartError{StartError::Kind::SpawnFailed, e.code().message()});
    }
    std::optional<LoadOutcome> outcome = load_rx.recv();
    if (outcome && outcome->ok) {
      return std::unique_ptr<ThreadOwned>(new ThreadOwned(std::move(shared), std::move(job_tx), std::move(thread)));
    }
    if (outcome) {
      // The thread is ending by itself; nobody needs to wait for it.
      thread.detach();
      return tl::unexpected(
          StartError{StartError::Kind::LoadFailed, std::move(outcome->error.text), outcome->error.out_of_memory});
    }
    thread.join();
    if (*load_panic) return tl::unexpected(StartError{StartError::Kind::LoadPanicked, (*load_panic)->text});
    return tl::unexpected(StartError{StartError::Kind::SpawnFailed, std::string(kExitedBeforeValue)});
  }

  // Runs `work` on the owner thread with exclusive access to the value and
  // returns its result; Busy when another call is running, Unavailable when
  // the owner thread cannot run it (ended, or a job panicked).
  template <typename F, typename R = std::invoke_result_t<F&, T&>>
  tl::expected<R, OwnerCallError> call(F work) {
    // Checked first: a lock another parent thread held at the fork stays held.
    if (::getpid() != owner_pid_) return tl::unexpected(OwnerCallError{OwnerCallError::Kind::ForkedChild, {}});
    std::unique_lock lock(call_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return tl::unexpected(OwnerCallError{OwnerCallError::Kind::Busy, {}});
    if (call_poisoned_) return unavailable();
    // Anything thrown from here until the reply is in leaves the lock poisoned.
    struct PoisonOnUnwind {
      bool& flag;
      int uncaught = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > uncaught) flag = true;
      }
    } poison{call_poisoned_};
    if (!jobs_) return unavailable();
    auto [reply_tx, reply_rx] = Channel<Reply<R>>::make();
    Job job = std::make_unique<WorkJob<F, R>>(std::move(work), std::move(reply_tx));
    if (jobs_.send(std::move(job))) return unavailable();
    std::optional<Reply<R>> reply = reply_rx.recv();
    if (!reply) return unavailable();
    if (!reply->value) return tl::unexpected(OwnerCallError{OwnerCallError::Kind::Unavailable, reply->panic});
    return std::move(*reply->value);
  }

  // Closes the job channel and waits for the owner thread to drop the value.
  // No call can be running here: a running call keeps its owner alive.
  // In the child of a fork() there is no owner thread to wait for, and the
  // channel's lock may have been copied while held: the handles are leaked.
  ~ThreadOwned() {
    if (::getpid() != owner_pid_) {
      (void)new typename Channel<Job>::Sender(std::move(jobs_));
      (void)new std::thread(std::move(thread_));
      return;
    }
    jobs_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<std::string> panic_message;
  };
  struct LoadOutcome {
    bool ok = false;
    LoadFailure error;
  };
  struct LoadPanic {
    std::optional<std::string> text;
  };
  struct JobEnd {
    bool stop = false;
    std::optional<std::string> panic_message;
  };
  template <typename R>
  struct Reply {
    std::optional<R> value;  // none: the job panicked
    std::optional<std::string> panic;
  };
  // One-shot job: its work (inside a panic barrier) and its reply end.
  struct JobBase {
    virtual ~JobBase() = default;
    virtual JobEnd run(T& value) = 0;
  };
  using Job = std::unique_ptr<JobBase>;
  template <typename F, typename R>
  struct WorkJob final : JobBase {
    WorkJob(F w, typename Channel<Reply<R>>::Sender tx) : reply(std::move(tx)), work(std::move(w)) {}
    JobEnd run(T& value) override {
      std::optional<R> result;
      std::optional<std::string> panic;
      bool panicked = false;
      try {
        result.emplace(work(value));
      } catch (...) {
        panicked = true;
        panic = current_panic_text();
      }
      // A failed send (the caller is gone) is ignored.
      if (panicked) {
        reply.send(Reply<R>{std::nullopt, panic});
        return JobEnd{true, std::move(panic)};
      }
      reply.send(Reply<R>{std::move(result), std::nullopt});
      return JobEnd{false, std::nullopt};
    }
    // `work` is declared last so that it is destroyed first: a caller that
    // sees the reply channel close knows the job's captures are released.
    typename Channel<Reply<R>>::Sender reply;
    F work;
  };

  ThreadOwned(std::shared_ptr<Shared> shared, typename Channel<Job>::Sender jobs, std::thread thread)
      : shared_(std::move(shared)), jobs_(std::move(jobs)), thread_(std::move(thread)) {}

  OwnerCallError unavailable_error() const {
    std::lock_guard lock(shared_->mu);
    return OwnerCallError{OwnerCallError::Kind::Unavailable, shared_->panic_message};
  }
  tl::unexpected<OwnerCallError> unavailable() const { return tl::unexpected(unavailable_error()); }

  static void owner_main(Loader loader, std::string thread_name, typename Channel<LoadOutcome>::Sender load_tx,
                         typename Channel<Job>::Receiver job_rx, std::shared_ptr<Shared> shared,
                         std::shared_ptr<std::optional<LoadPanic>> load_panic) {
    support::set_current_thread_name(thread_name);
    std::unique_ptr<T> value;
    try {
      auto loaded = loader();
      if (!loaded) {
        load_tx.send(LoadOutcome{false, std::move(loaded.error())});
        return;
      }
      value = std::move(*loaded);
    } catch (...) {
      // The caller sees the closed channel, joins and reads this.
      load_panic->emplace(LoadPanic{current_panic_text()});
      return;
    }
    loader = nullptr;
    if (load_tx.send(LoadOutcome{true, {}})) return;  // nobody waits any more
    while (auto job = job_rx.recv()) {
      JobEnd end = (*job)->run(*value);
      job.reset();
      if (end.stop) {
        std::lock_guard lock(shared->mu);
        shared->panic_message = std::move(end.panic_message);
        break;
      }
    }
    // Drop the value here, on its own thread, before the thread ends.
    value.reset();
  }

  std::shared_ptr<Shared> shared_;
  std::mutex call_mu_;
  bool call_poisoned_ = false;
  typename Channel<Job>::Sender jobs_;
  std::thread thread_;
  pid_t owner_pid_ = ::getpid();
};

}  // namespace velk::owner
