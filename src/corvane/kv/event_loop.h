// A small single-threaded asynchronous runtime: futures that are polled on
// the calling thread, and wakers that other threads may call to say that a
// pending future can make progress.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/internal_error.h"

namespace corvane::kv {

// Shared wake state of one loop; a waker may outlive the poll that got it.
class WakeState {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Waker {
 public:
  explicit Waker(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
  void wake() const { state_->wake(); }

 private:
  std::shared_ptr<WakeState> state_;
};

template <typename T>
class Future {
 public:
  virtual ~Future() = default;
  // The value when ready; otherwise the future keeps `waker` and calls it
  // once it can make progress.
  virtual std::optional<T> poll(const Waker& waker) = 0;
};

template <typename T>
using BoxFuture = std::unique_ptr<Future<T>>;

template <typename T>
class ReadyFuture final : public Future<T> {
 public:
  explicit ReadyFuture(T value) : value_(std::move(value)) {}
  std::optional<T> poll(const Waker&) override {
    support::check_invariant(value_.has_value(), "future polled after completion");
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
};

template <typename T>
BoxFuture<T> ready_future(T value) {
  return std::make_unique<ReadyFuture<T>>(std::move(value));
}

// Runs its body on the first poll, on the polling thread.
template <typename T, typename F>
class LazyFuture final : public Future<T> {
 public:
  explicit LazyFuture(F body) : body_(std::move(body)) {}
  std::optional<T> poll(const Waker&) override {
    support::check_invariant(body_.has_value(), "future polled after completion");
    F body = std::move(*body_);
    body_.reset();
    return std::optional<T>(body());
  }

 private:
  std::optional<F> body_;
};

template <typename T, typename F>
BoxFuture<T> lazy_future(F body) {
  return std::make_unique<LazyFuture<T, F>>(std::move(body));
}

// Drives futures to completion on the thread that made the loop.
class EventLoop {
 public:
  EventLoop() : owner_(std::this_thread::get_id()), wake_(std::make_shared<WakeState>()) {}

  template <typename T>
  T block_on(Future<T>& future) {
    support::check_invariant(std::this_thread::get_id() == owner_,
                             "the KV connector runtime is driven only by the thread that built it");
    wake_->reset();
    Waker waker(wake_);
    while (true) {
      if (std::optional<T> v = future.poll(waker)) return std::move(*v);
      wake_->wait();
    }
  }

  template <typename T>
  T block_on(BoxFuture<T> future) {
    return block_on(*future);
  }

 private:
  std::thread::id owner_;
  std::shared_ptr<WakeState> wake_;
};

}  // namespace corvane::kv
