// The route-first prefetch worker of QMoE: one thread that resolves the
// routed experts through the host cache one ahead of the kernel thread.
// Dropping the worker closes its request channel and joins the thread; a
// resolution in progress finishes first, queued requests are dropped. A job
// that unwinds (a broken invariant) ends the worker; `stop` re-raises it on
// the calling thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"

namespace ostrel::cpu {

class PrefetchWorker {
 public:
  using Result = ep::EpResult<QmoeHostCache::Handle>;
  using Job = std::function<Result(uint64_t)>;

  explicit PrefetchWorker(Job job);
  ~PrefetchWorker();
  PrefetchWorker(const PrefetchWorker&) = delete;
  PrefetchWorker& operator=(const PrefetchWorker&) = delete;

  // Queues request i; false when the worker can no longer take requests.
  bool request(uint64_t i);
  // Waits for the answer to request i; none when the worker stopped first.
  std::optional<Result> receive(uint64_t i);
  // Closes the channel and joins (also done on drop), then re-raises what
  // a job threw, if anything.
  void stop();

 private:
  void loop();
  void close_and_join();

  Job job_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> requests_;
  std::map<uint64_t, Result> answers_;
  bool closed_ = false;
  bool running_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace ostrel::cpu
