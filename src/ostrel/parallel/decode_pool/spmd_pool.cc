/*
 * Keeps long-lived worker threads that wait on a sequence counter per group and run one published
 * job at a time, with an optional last tile for the calling thread. The environment is turned into
 * a configuration once per process, and usable_spmd_pool decides which threads may reach the
 * resulting pool. A dispatch takes the busy flag in begin_dispatch, wakes the groups in
 * publish_job, may run its share in run_own_tile and collects the workers in finish_dispatch, in
 * that order. Pool and workers share one SpmdShared block, whose pending counters say when a job
 * is over and whose panicked word records a failed worker.
 */
#include "ostrel/parallel/decode_pool/spmd_pool.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <variant>

#include "ostrel/parallel/decode_pool/budget.h"
#include "ostrel/parallel/task_runtime/task_budget.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/env.h"
#include "support/internal_error.h"
#include "support/thread_name.h"

namespace ostrel::cpu::decode {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower_trim(std::string_view s) {
  s = support::trim_unicode_space(s);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The view points into the optional's own string. Passing a temporary is fine inside one call
// expression, but storing the result of such a call would leave it dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Counts from the first call in the process, so the values only mean something as differences or
// against each other.
uint64_t now_ns() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count());
}

thread_local bool t_decode_thread = false;
// Set while a thread runs pool work. usable_spmd_pool then returns null, which keeps a job from
// dispatching to the pool it is running on.
thread_local bool t_in_pool_job = false;
thread_local uint32_t t_dispatches = 0;
thread_local bool t_dispatcher_pinned = false;
// The mask to give back in restore_dispatcher_affinity; meaningful only while t_dispatcher_pinned
// is set.
thread_local CpuList t_saved_cpus;

std::once_flag g_debug_once, g_shutdown_notice_once;

uint64_t env_u64(const char* name, uint64_t fallback) {
  return support::parse_u64(view_of(support::env_value(name)), true).value_or(fallback);
}

}  // namespace

// The once flag is shared by all callers, so a process prints just the first message that arrives
// with the variable set; later, different texts are dropped.
void spmd_debug_log(const std::string& text) {
  if (!support::env_value("VELK_CALIB_DEBUG")) return;
  std::call_once(g_debug_once,
                 [&] { std::fprintf(stderr, "corvane: persistent SPMD decode pool: %s\n", text.c_str()); });
}

// Anything not recognised selects the persistent pool: " AUTO " gives Adaptive and "0" gives Flat,
// but "off" or an empty value gives PersistentPool, the same as an unset variable.
DecodePathMode decode_path_mode_for(std::optional<std::string_view> value) {
  if (!value) return DecodePathMode::PersistentPool;
  const std::string v(support::trim_unicode_space(*value));
  if (v.size() == 4 && lower_trim(v) == "auto") return DecodePathMode::Adaptive;
  if (v == "0") return DecodePathMode::Flat;
  return DecodePathMode::PersistentPool;
}

DecodePathMode decode_path_mode() { return decode_path_mode_for(view_of(support::env_value(kPersistentPoolVar))); }

ChunkPermutation parse_chunk_permutation(std::optional<std::string_view> value) {
  if (!value) return {};
  const std::string_view v = support::trim_unicode_space(*value);
  auto number = [](std::string_view rest) {
    return support::parse_u64(std::optional<std::string_view>(rest), true);
  };
  // The prefix must be all lower or all upper case: "rotate:3" yields Rotate with 3, while
  // "Rotate:3" falls through to the default permutation, as does a number that does not parse.
  if (v.starts_with("rotate:") || v.starts_with("ROTATE:")) {
    if (auto n = number(v.substr(7))) return {ChunkPermutation::Kind::Rotate, *n};
    return {};
  }
  if (v.starts_with("seed:") || v.starts_with("SEED:")) {
    if (auto n = number(v.substr(5))) return {ChunkPermutation::Kind::Seed, *n};
  }
  return {};
}

bool parse_work_stealing(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = lower_trim(*value);
  return v == "work-stealing" || v == "steal";
}

// Starts the threads and returns only once each has announced itself, so the first dispatch finds
// them all past their pinning step.
SpmdPool::SpmdPool(SpmdPoolConfig config) : config_(std::move(config)), shared_(std::make_shared<SpmdShared>()) {
  const size_t groups = config_.groups.size();
  for (const DecodeGroup& g : config_.groups) {
    counts_.push_back(g.workers);
    weights_.push_back(g.workers);
    workers_ += g.workers;
  }
  // The caller's tile raises the last group's weight but not its count. One group of 7 workers
  // gets weight 8 and 8 tiles, while counts_ stays 7, because the pending counter must cover only
  // threads that will decrement it.
  if (config_.dispatcher_tile && !weights_.empty()) weights_.back() += 1;
  tiles_ = workers_ + (config_.dispatcher_tile ? 1 : 0);
  SpmdShared& s = *shared_;
  s.groups = groups;
  s.slots = std::make_unique<GroupSlot[]>(groups);
  s.pending = std::make_unique<PaddedU64[]>(groups);
  s.stats = std::make_unique<WorkerStats[]>(workers_);
  s.profile = config_.profile;
  s.blocktime_us = config_.blocktime_us;
  // Sized before any thread starts: each worker keeps a pointer to its element, so growing the
  // vector later would leave those pointers dangling.
  placements_.resize(workers_);
  uint64_t w = 0;
  for (size_t g = 0; g < groups; ++g)
    for (uint64_t k = 0; k < config_.groups[g].workers; ++k, ++w) s.worker_group.push_back(static_cast<uint32_t>(g));
  w = 0;
  for (size_t g = 0; g < groups; ++g) {
    const CpuList& cpus = config_.groups[g].cpus;
    for (uint64_t k = 0; k < config_.groups[g].workers; ++k, ++w) {
      std::optional<uint64_t> cpu;
      // Wraps when a group has more workers than CPUs: 4 workers on 2 CPUs take entries 0, 1, 0,
      // 1. An empty list leaves the worker unpinned.
      if (!cpus.empty()) cpu = cpus[k % cpus.size()];
      placements_[w].worker = w;
      placements_[w].requested_cpu = cpu;
      try {
        threads_.emplace_back(&SpmdPool::worker_main, shared_, w, static_cast<uint32_t>(g), cpu, &placements_[w]);
      } catch (const std::exception& e) {
        throw support::InternalError(fmt::format("spawn persistent SPMD decode worker: {}", e.what()));
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Pauses for the first 4095 polls, since workers usually arrive soon, then yields and starts
  // checking the clock.
  for (uint64_t polls = 0; s.ready.v.load(std::memory_order_acquire) < workers_; ++polls) {
    if (polls < 4095) {
      _mm_pause();
      continue;
    }
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(119)) {
      const uint64_t ready = s.ready.v.load();
      shut_down();
      throw support::InternalError(fmt::format(
          "persistent SPMD decode pool never became ready: {} of {} workers announced within {}. A worker most "
          "likely panicked before entering its loop; failing here rather than spinning on a condition that can no "
          "longer be satisfied.",
          ready, workers_, "120s"));
    }
  }
  // Reading the records is race-free here, because every worker finished writing its own before
  // the increment of ready that the loop above acquired. The verdict only feeds a debug message;
  // the pool is kept whatever it says.
  const PlacementVerdict verdict = observe_worker_placement(placements_, process_topology());
  if (verdict != PlacementVerdict::OneWorkerPerPhysicalCore && verdict != PlacementVerdict::Unpinned &&
      support::env_value("VELK_CALIB_DEBUG")) {
    std::string list;
    for (const auto& p : placements_)
      list += fmt::format("{}worker {} cpu {}", list.empty() ? "" : ", ", p.worker,
                          p.requested_cpu ? fmt::format("{}", *p.requested_cpu) : "none");
    std::fprintf(stderr, "corvane: decode pool placement is %s: workers observed on [%s]\n",
                 debug_text(verdict).c_str(), list.c_str());
  }
}

SpmdPool::~SpmdPool() { shut_down(); }

// Can be called more than once: a second call finds no threads left to join.
void SpmdPool::shut_down() {
  SpmdShared& s = *shared_;
  // The flag goes up before the sequence values move, so a worker woken by the new value sees the
  // shutdown and does not take it for a job.
  s.shutdown.store(1, std::memory_order_release);
  for (size_t g = 0; g < s.groups; ++g) {
    s.slots[g].seq.fetch_add(1, std::memory_order_release);
    s.slots[g].seq.notify_all();
  }
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void SpmdPool::worker_main(std::shared_ptr<SpmdShared> shared, uint64_t w, uint32_t g, std::optional<uint64_t> cpu,
                           WorkerPlacementRecord* record) {
  support::set_current_thread_name(fmt::format("corvane-spmd-n{}-{}", g, w));
  SpmdShared& s = *shared;
  if (cpu) {
    // A failed pin is recorded but not fatal; the worker goes on and runs wherever the scheduler
    // puts it.
    if (auto err = pin_current_thread(*cpu)) {
      record->pin = PinState::PinFailed;
      record->observation = {AffinityObservation::Kind::QueryFailed, {}, *err};
      spmd_debug_log(fmt::format("worker {} could not pin to cpu {}: {}", w, *cpu, *err));
    } else {
      record->pin = PinState::Pinned;
      record->observation = observe_current_thread();
    }
  }
  // Must follow the writes to the record, which the constructor reads as soon as the count is
  // complete.
  s.ready.v.fetch_add(1, std::memory_order_acq_rel);
  t_in_pool_job = true;  // nested dispatches from a job run inline
  GroupSlot& slot = s.slots[g];
  WorkerStats& st = s.stats[w];
  // Matches a counter that has not moved yet, so a job published before the worker's first look
  // already differs and is not missed.
  uint32_t last_seq = 0;
  while (true) {
    // Wait for a new sequence value: spin, then yield, then park.
    uint32_t seq = slot.seq.load(std::memory_order_acquire);
    if (s.shutdown.load(std::memory_order_acquire)) break;
    if (seq == last_seq) {
      const auto start = std::chrono::steady_clock::now();
      auto next_yield = start;
      for (uint64_t polls = 1;; ++polls) {
        _mm_pause();
        seq = slot.seq.load(std::memory_order_acquire);
        if (seq != last_seq) break;
        // The clock is read only from poll 4096 on and then every 64th poll, which keeps the fast
        // part of the spin cheap. With a block time of 500 microseconds the worker then yields at
        // most once per 50 microseconds, and parks at the first clock reading at or past 500.
        if (polls < 4096 || polls % 64 != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= std::chrono::microseconds(s.blocktime_us)) {
          // A wait can return without a new value, so the loop checks again and counts that as
          // spurious. The wait compares against last_seq, so a value published just before it
          // makes it return at once.
          while (seq == last_seq && !s.shutdown.load(std::memory_order_acquire)) {
            slot.seq.wait(last_seq, std::memory_order_acquire);
            seq = slot.seq.load(std::memory_order_acquire);
            if (seq == last_seq) st.spurious.fetch_add(1, std::memory_order_relaxed);
          }
          if (seq != last_seq) st.park_wakes.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        if (now >= next_yield) {
          std::this_thread::yield();
          next_yield = now + std::chrono::microseconds(50);
        }
      }
      // Shutdown moves the sequence value without publishing a job, so this test has to come
      // before the job is loaded.
      if (s.shutdown.load(std::memory_order_acquire)) break;
    } else {
      // Counts jobs that were already there when the worker came back. A job that arrives during
      // the spin above is added to neither this counter nor park_wakes.
      st.spin_wakes.fetch_add(1, std::memory_order_relaxed);
    }
    last_seq = seq;
    (void)slot.epoch.load(std::memory_order_acquire);
    if (s.profile) {
      const uint64_t now = now_ns(), at = slot.publish_ns.load(std::memory_order_relaxed);
      // Clamped to zero, so that an unsigned subtraction cannot wrap into a huge latency.
      st.wake_latency_ns.fetch_add(now > at ? now - at : 0, std::memory_order_relaxed);
    }
    const uint64_t t0 = s.profile ? now_ns() : 0;
    SpmdJobFn job = s.job.load(std::memory_order_acquire);
    try {
      if (job == nullptr) throw support::InternalError("published SPMD job");
      job(s.job_data.load(std::memory_order_acquire), w);
    } catch (...) {
      uint64_t expected = 0;
      // Stores the worker index plus one, because 0 means no failure, and only the first failure
      // is kept. The exception ends here; the dispatching thread reports it from finish_dispatch,
      // and begin_dispatch refuses later work while the word is set.
      s.panicked.v.compare_exchange_strong(expected, w + 1);
    }
    if (s.profile) {
      st.run_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
      st.jobs.fetch_add(1, std::memory_order_relaxed);
    }
    // Runs after a failed job too, otherwise the dispatcher would wait forever on this group.
    // Whoever takes the counter from 1 to 0 is the last of its group and checks the others.
    if (s.pending[g].v.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      st.group_completions.fetch_add(1, std::memory_order_relaxed);
      // Two groups can finish at the same moment. Without a full fence between its own decrement
      // and the reads of the other counters, each last worker could still see the other group as
      // pending, and nobody would signal completion. Both may signal instead, which does no harm
      // because the dispatcher checks the counters again after waking.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      bool all = true;
      for (size_t i = 0; i < s.groups && all; ++i) all = s.pending[i].v.load(std::memory_order_acquire) == 0;
      if (all) {
        s.completion.fetch_add(1, std::memory_order_acq_rel);
        if (s.dispatcher_parked.load(std::memory_order_acquire)) s.completion.notify_all();
      }
    }
  }
  s.exited.v.fetch_add(1, std::memory_order_acq_rel);
}

// Returns false with the affinity unchanged when the current mask cannot be read, since there
// would be nothing to restore from.
bool pin_dispatcher_to_reserved_cpu(uint64_t cpu) {
  const AffinityObservation mask = observe_current_thread();
  if (mask.kind != AffinityObservation::Kind::Cpus) {
    if (support::env_value("VELK_CALIB_DEBUG")) {
      static std::once_flag once;
      std::call_once(once, [&] {
        std::fprintf(stderr, "corvane: %s\n",
                     fmt::format("dispatcher affinity requested, but this thread's affinity mask could not be read "
                                 "({}), so the reserved cpu {} could not be given back later; dispatcher left unpinned",
                                 mask.error, cpu)
                         .c_str());
      });
    }
    return false;
  }
  // The call returns an error when it fails, so a value here means the thread was not pinned.
  if (pin_current_thread(cpu)) return false;
  // A second pin without a restore in between must not save the mask again, as it would then hold
  // just the reserved CPU.
  if (!t_dispatcher_pinned) t_saved_cpus = mask.cpus;
  t_dispatcher_pinned = true;
  return true;
}

void restore_dispatcher_affinity() {
  if (!t_dispatcher_pinned) return;
  // Cleared before the attempt, so a failed restore is reported but not tried again.
  t_dispatcher_pinned = false;
  if (auto err = set_current_thread_cpus(t_saved_cpus); err && support::env_value("VELK_CALIB_DEBUG")) {
    static std::once_flag once;
    std::call_once(once, [&] {
      std::fprintf(stderr, "corvane: %s\n",
                   fmt::format("dispatcher affinity was active, but restoring this thread's affinity failed: {}; it "
                               "stays on the reserved cpu",
                               *err)
                       .c_str());
    });
  }
}

// True means the busy flag is held and must be released through finish_dispatch, or by
// run_own_tile when it throws. False means nothing was claimed and the caller has to do the work
// itself.
bool SpmdPool::begin_dispatch() const {
  SpmdShared& s = *shared_;
  if (const uint64_t p = s.panicked.v.load(std::memory_order_acquire))
    throw support::InternalError(fmt::format(kPoisonedMessage, p - 1));
  // With a single tile there is nothing to share out.
  if (tiles_ < 2) return false;
  static const bool pin_switch = support::parse_opt_in_yes(view_of(support::env_value(kDispatcherPinVar)));
  const bool strict = config_.strict_dispatcher_pin;
  // The counter belongs to the thread, so the pin is tried on a thread's first dispatch. It comes
  // before the busy flag is taken, so a strict failure throws with nothing held.
  if (++t_dispatches == 1 && config_.dispatcher_cpu && (strict || pin_switch)) {
    if (!pin_dispatcher_to_reserved_cpu(*config_.dispatcher_cpu) && strict)
      throw support::InternalError(fmt::format(kStrictPinMessage, *config_.dispatcher_cpu));
  }
  uint8_t expected = 0;
  // The job, data and pending fields hold one job at a time. A second thread does not queue behind
  // the first; it is told to run its work serially.
  if (!s.busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    s.busy_fallbacks.v.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Checked while holding the flag, which is given back on refusal. With the workers joined, a
  // published job would never complete.
  if (s.shutdown.load(std::memory_order_acquire)) {
    s.busy.store(0, std::memory_order_release);
    s.after_shutdown.v.fetch_add(1, std::memory_order_relaxed);
    std::call_once(g_shutdown_notice_once, [] {
      std::fprintf(stderr,
                   "corvane: persistent SPMD decode pool: received a dispatch after shutdown joined its workers; "
                   "every decode op from here runs serially on the calling thread. This is a lifecycle bug in the "
                   "embedder: shutdown_pools() is teardown-only and the pool cannot be rebuilt in the same "
                   "process\n");
    });
    return false;
  }
  s.dispatches.v.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SpmdPool::publish_job(SpmdJobFn job, void* data) const {
  SpmdShared& s = *shared_;
  // Relaxed stores are enough for the job and its data: the release increment of seq below makes
  // them visible to a worker that acquires the new value.
  s.job.store(job, std::memory_order_relaxed);
  s.job_data.store(data, std::memory_order_relaxed);
  // All counters are set before any group is woken. If group 0 were woken first and finished
  // quickly, it could read group 1's counter as still 0 and signal completion before group 1 had
  // started.
  for (size_t g = 0; g < s.groups; ++g) s.pending[g].v.store(counts_[g], std::memory_order_release);
  for (size_t g = 0; g < s.groups; ++g) {
    // An empty group has a pending count of 0 already and no thread to wake.
    if (counts_[g] == 0) continue;
    if (s.profile) s.slots[g].publish_ns.store(now_ns(), std::memory_order_relaxed);
    s.slots[g].epoch.fetch_add(1, std::memory_order_release);
    s.slots[g].seq.fetch_add(1, std::memory_order_release);
    s.slots[g].seq.notify_all();
  }
}

// The caller takes index workers_, the one after the workers' own 0 to workers_ - 1. The flag is
// saved and put back, so the thread can dispatch again afterwards.
void SpmdPool::run_own_tile(SpmdJobFn job, void* data) const {
  const bool saved = t_in_pool_job;
  t_in_pool_job = true;
  try {
    job(data, workers_);
  } catch (...) {
    t_in_pool_job = saved;
    // The workers may still be using data, so the exception must not unwind the caller's frame
    // before they are done. The busy flag is released here as well, so finish_dispatch must not
    // follow a throw: it could clear a flag another thread has taken since.
    wait_for_workers();
    shared_->busy.store(0, std::memory_order_release);
    throw;
  }
  t_in_pool_job = saved;
}

void SpmdPool::wait_for_workers() const {
  SpmdShared& s = *shared_;
  auto done = [&] {
    for (size_t g = 0; g < s.groups; ++g)
      if (s.pending[g].v.load(std::memory_order_acquire) != 0) return false;
    return true;
  };
  uint64_t limit = 0;
  auto spin_pass = [&] {
    // The first pass polls 4096 times. After that limit is 4096 and next is 4097, so each later
    // pass polls once and checks once more; the long spin is paid for only once per wait.
    const uint64_t next = std::max<uint64_t>(limit + 1, 4096);
    for (uint64_t i = limit; i < next; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    limit = next;
    return done();
  };
  // Read once per process. A value of 0 skips the yielding phase and goes straight to the loop
  // that parks.
  static const uint64_t yields = env_u64(kDispatcherYieldsVar, 128);
  bool counted = false;
  for (uint64_t y = 0; y < yields; ++y) {
    if (spin_pass()) return;
    if (!counted) {
      s.dispatcher_waits.v.fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
    std::this_thread::yield();
  }
  while (true) {
    if (spin_pass()) return;
    // The word is read before the parked flag is raised and compared again after it. A completion
    // in between changes the word, so the wait is skipped or returns at once.
    const uint32_t word = s.completion.load(std::memory_order_acquire);
    s.dispatcher_parked.store(1, std::memory_order_release);
    if (!done() && s.completion.load(std::memory_order_acquire) == word) {
      if (!counted) {
        s.dispatcher_waits.v.fetch_add(1, std::memory_order_relaxed);
        counted = true;
      }
      s.completion.wait(word, std::memory_order_acquire);
    }
    s.dispatcher_parked.store(0, std::memory_order_release);
  }
}

// Does only the affinity part of finish_dispatch and leaves the busy flag alone, so it suits a
// caller that never got it. In strict mode the thread stays pinned.
void SpmdPool::end_serial() const {
  if (!config_.strict_dispatcher_pin) restore_dispatcher_affinity();
}

void SpmdPool::finish_dispatch() const {
  // Must come before the busy flag is released, or another thread could overwrite the job and the
  // pending counters while workers still use them.
  wait_for_workers();
  SpmdShared& s = *shared_;
  s.busy.store(0, std::memory_order_release);
  if (!config_.strict_dispatcher_pin) restore_dispatcher_affinity();
  // Thrown after the flag and the affinity are given back, so a failed job does not leave the pool
  // claimed.
  if (const uint64_t p = s.panicked.v.load(std::memory_order_acquire))
    throw support::InternalError(fmt::format(kPoisonedMessage, p - 1));
}

// An empty result means no pool: flat mode, adaptive mode with an affinity setting, an unbounded
// or zero worker count, or a process confined to one CPU. Settings that fail to parse throw
// instead.
std::optional<SpmdPoolConfig> configure_decode_pool(bool bounded, uint64_t workers,
                                                    const std::optional<CpuList>& allowed) {
  const DecodePathMode mode = decode_path_mode();
  const auto affinity_raw = support::env_value(kAffinityVar);
  const bool selector = affinity_raw && !support::trim_unicode_space(*affinity_raw).empty();
  if (mode == DecodePathMode::Flat) return std::nullopt;
  if (mode == DecodePathMode::Adaptive && selector) return std::nullopt;
  if (!bounded) {
    spmd_debug_log(
        "CORVANE_CPU_DECODE_THREADS=0 opts out of the bounded pool; the persistent SPMD pool needs a bounded worker "
        "count -- leaving the decode path unchanged");
    return std::nullopt;
  }
  if (workers == 0) return std::nullopt;
  if (allowed && allowed->size() == 1) {
    spmd_debug_log(
        "the process is confined to a single CPU (cpuset/taskset), which leaves no core for the inline dispatcher "
        "alongside a spinning worker -- leaving decode on the flat path instead of starving the persistent SPMD pool");
    return std::nullopt;
  }
  if (support::env_value("VELK_CALIB_DEBUG")) {
    static std::once_flag once;
    std::call_once(once, [&] {
      std::fputs(mode == DecodePathMode::Adaptive
                     ? "VELK_CALIB: decode path = adaptive (CORVANE_CPU_DECODE_PERSISTENT_POOL=auto); the initial "
                       "decode steps are timed both ways and the faster path is kept permanently. Set =1 or unset for "
                       "the deterministic pool, =0 for flat\n"
                     : "VELK_CALIB: decode path = persistent SPMD pool (default). Set "
                       "CORVANE_CPU_DECODE_PERSISTENT_POOL=auto for load-adaptive selection, =0 for the flat legacy "
                       "path\n",
                 stderr);
    });
  }
  const uint64_t host = std::thread::hardware_concurrency();
  auto invalid = [](const std::string& e) {
    return support::InternalError(fmt::format("invalid CPU scheduler configuration: {}", e));
  };
  DecodeAffinity affinity;
  if (selector) {
    auto parsed = parse_decode_affinity(std::string_view(*affinity_raw));
    if (auto* e = std::get_if<std::string>(&parsed)) throw invalid(*e);
    affinity = std::get<DecodeAffinity>(parsed);
  }
  const auto& topo = process_topology();
  SpmdPoolConfig config;
  std::optional<CpuList> cpus = allowed;
  if (selector && affinity.kind == DecodeAffinity::Kind::Off) {
    // Chooses the count so that the caller keeps a CPU where possible. With a = 16 and p = 8, a
    // request for 8 workers becomes 7, and a request for 4 stays 4. With a = 8 and p = 4, a
    // request for 6 stays 6, and one for 8 becomes 7. At least one worker remains, and without a
    // list of allowed CPUs a is 0 and the request stands.
    const uint64_t a = allowed ? (host ? std::min<uint64_t>(host, allowed->size()) : allowed->size()) : 0;
    const uint64_t p = topo && allowed ? std::min<uint64_t>(a, primary_cpus_per_core(*topo, *allowed).size()) : 0;
    uint64_t w = workers;
    if (a != 0) {
      if (p >= workers) {
        w = std::max<uint64_t>(1, std::min(p > 0 ? p - 1 : 0, workers));
      } else {
        w = workers < a ? workers : std::max<uint64_t>(1, a - 1);
      }
    }
    config.groups.push_back(DecodeGroup{{}, 0, w});
  } else {
    if (selector && (affinity.kind == DecodeAffinity::Kind::Compact || affinity.kind == DecodeAffinity::Kind::Node)) {
      auto policy = resolve_affinity_policy();
      if (auto* e = std::get_if<std::string>(&policy)) throw invalid(*e);
      if (auto& list = std::get<AffinityPolicy>(policy).cpus) cpus = list;
    }
    auto placement = decode_placement_env();
    if (auto* e = std::get_if<std::string>(&placement)) throw invalid(*e);
    PlacementResult r = build_decode_placement(cpus, workers, topo, host, 1);
    for (DecodeGroup& g : r.groups)
      g.cpus = select_decode_cpus(g.cpus, topo, std::get<DecodePlacement>(placement) == DecodePlacement::Spread);
    // Only an explicit pinning selector pins workers; otherwise they float.
    if (!(selector && (affinity.kind == DecodeAffinity::Kind::Compact || affinity.kind == DecodeAffinity::Kind::Node)))
      for (DecodeGroup& g : r.groups) g.cpus.clear();
    config.groups = std::move(r.groups);
  }
  // A single group smaller than the request leaves room for the calling thread, which takes the
  // missing share: 8 requested and 7 workers make 8 tiles. Workers use list entries 0 to 6, so
  // entry 7, if there is one, is reserved for the dispatcher.
  if (config.groups.size() == 1 && config.groups[0].workers < workers) {
    config.dispatcher_tile = true;
    const CpuList& list = config.groups[0].cpus;
    if (list.size() > config.groups[0].workers) config.dispatcher_cpu = list[config.groups[0].workers];
  }
  config.work_stealing = parse_work_stealing(view_of(support::env_value("CORVANE_CPU_DECODE_SCHEDULE")));
  config.profile = support::parse_exact_on(view_of(support::env_value("CORVANE_CPU_DECODE_WORKER_PROFILE"))) ||
                   support::env_value("CORVANE_CPU_DECODE_WORKER_PROFILE").value_or("") == "On" ||
                   support::env_value("CORVANE_CPU_DECODE_WORKER_PROFILE").value_or("") == "TRUE" ||
                   support::env_value("CORVANE_CPU_DECODE_WORKER_PROFILE").value_or("") == "True";
  config.blocktime_us = env_u64("CORVANE_CPU_DECODE_BLOCKTIME_US", 500);
  config.permutation = parse_chunk_permutation(view_of(support::env_value("CORVANE_CPU_DECODE_CHUNK_PERMUTATION")));
  return config;
}

namespace {

// An empty pool without an error means the configuration chose to have none.
struct PoolCell {
  std::unique_ptr<SpmdPool> pool;
  std::optional<std::string> error;
};

PoolCell& pool_cell() {
  // Built by the first caller and kept for the process. The exception is caught and stored because
  // a static whose initializer throws is initialized again on the next call; this way the setup
  // runs once and each later call reports the same error.
  static PoolCell cell = [] {
    PoolCell c;
    try {
      // The CPUs this process may run on: a budget of all of them keeps one
      // for the dispatching thread (its own tile), and a process confined
      // to one CPU stays on the flat path, instead of more spinning threads
      // than CPUs, which would wait on each other every step.
      const auto budget = decode_pool_budget(std::nullopt);
      if (auto config = configure_decode_pool(budget.has_value(), budget.value_or(0), allowed_cpus()))
        c.pool = std::make_unique<SpmdPool>(std::move(*config));
    } catch (const std::exception& e) {
      c.error = e.what();
    }
    return c;
  }();
  return cell;
}

}  // namespace

SpmdPool* process_spmd_pool() {
  PoolCell& cell = pool_cell();
  if (cell.error) throw support::InternalError(*cell.error);
  return cell.pool.get();
}

// Saves the previous mark, so nested scopes on one thread end in the right state.
DecodeThreadScope::DecodeThreadScope() : saved_(t_decode_thread) { t_decode_thread = true; }
DecodeThreadScope::~DecodeThreadScope() { t_decode_thread = saved_; }
bool current_thread_marked_for_decode() { return t_decode_thread; }

SpmdPool* usable_spmd_pool() {
  // The thread's own state is tested first, so a thread that may not use the pool does not cause
  // it to be built and does not meet its stored error.
  if (!t_decode_thread || t_in_pool_job || in_task_body()) return nullptr;
  return process_spmd_pool();
}

// Can build the pool, or throw its stored error, when called on a thread marked for decode.
uint64_t decode_pool_threads() {
  if (SpmdPool* pool = usable_spmd_pool()) return pool->workers();
  if (in_task_body()) return 1;
  return process_task_pool().thread_count();
}

}  // namespace ostrel::cpu::decode
