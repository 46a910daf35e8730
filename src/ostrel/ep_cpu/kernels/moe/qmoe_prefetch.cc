/*
 * Runs a job on one background thread and hands its results back by index. A call to request
 * queues an index, loop runs the job on it with the mutex released, and receive waits until that
 * answer is stored or the thread has ended. One condition variable carries both kinds of news, so
 * each notify wakes all waiters.
 */
#include "ostrel/ep_cpu/kernels/moe/qmoe_prefetch.h"

#include <optional>
#include <system_error>
#include <utility>

namespace ostrel::cpu {

PrefetchWorker::PrefetchWorker(Job job) : job_(std::move(job)) {
  try {
    // Set before the thread starts: a later write could overwrite the false that loop stores when
    // it ends.
    running_ = true;
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    running_ = false;
    closed_ = true;
  }
}

PrefetchWorker::~PrefetchWorker() { close_and_join(); }

void PrefetchWorker::close_and_join() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    requests_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefetchWorker::stop() {
  close_and_join();
  // The join has ended the only writer of failure_, so no lock is needed here.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool PrefetchWorker::request(uint64_t i) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !running_) return false;
    requests_.push_back(i);
  }
  cv_.notify_all();
  return true;
}

std::optional<PrefetchWorker::Result> PrefetchWorker::receive(uint64_t i) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return answers_.count(i) != 0 || !running_; });
  auto it = answers_.find(i);
  if (it == answers_.end()) return std::nullopt;
  Result r = std::move(it->second);
  answers_.erase(it);
  return r;
}

void PrefetchWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !requests_.empty(); });
    if (closed_) break;
    const uint64_t i = requests_.front();
    requests_.pop_front();
    lock.unlock();
    std::optional<Result> r;
    try {
      r.emplace(job_(i));
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      break;
    }
    lock.lock();
    answers_.emplace(i, std::move(*r));
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

}  // namespace ostrel::cpu
