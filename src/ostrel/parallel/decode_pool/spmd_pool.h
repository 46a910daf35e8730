// The persistent SPMD decode pool: a fixed set of worker threads, alive for
// the whole process, each spinning briefly and then sleeping on its group's
// wake word. A dispatching thread hands every worker one job (the same
// function on its own tile) with a few atomic operations and no allocation,
// optionally runs a tile itself, and waits for all groups to finish.
//
// The pool is built at the first dispatch from a thread marked for decode
// work (DecodeThreadScope); unmarked threads never build or use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/parallel/decode_pool/topology.h"

namespace ostrel::cpu::decode {

inline constexpr const char* kPersistentPoolVar = "CORVANE_CPU_DECODE_PERSISTENT_POOL";
inline constexpr const char* kDispatcherPinVar = "CORVANE_CPU_DECODE_DISPATCHER_PIN";
inline constexpr const char* kDispatcherYieldsVar = "CORVANE_CPU_DECODE_DISPATCHER_YIELDS";
inline constexpr char kStrictPinMessage[] =
    "the exact 2-core/4-thread compact default could not pin its dispatcher to cpu {}; refusing to run a "
    "shared-host policy that may occupy both physical cores";
inline constexpr char kPoisonedMessage[] =
    "persistent SPMD decode worker {} panicked while executing a decode op; the pool is poisoned and cannot "
    "continue. Disable CORVANE_CPU_DECODE_PERSISTENT_POOL or restart the process";

// (job data, tile index).
using SpmdJobFn = void (*)(void* data, uint64_t tile);

enum class DecodePathMode : uint8_t { Flat, PersistentPool, Adaptive };
DecodePathMode decode_path_mode_for(std::optional<std::string_view> value);
DecodePathMode decode_path_mode();

struct ChunkPermutation {
  enum class Kind : uint8_t { Identity, Rotate, Seed };
  Kind kind = Kind::Identity;
  uint64_t param = 0;
  bool operator==(const ChunkPermutation&) const = default;
};
ChunkPermutation parse_chunk_permutation(std::optional<std::string_view> value);
// "work-stealing" or "steal" in any letter case.
bool parse_work_stealing(std::optional<std::string_view> value);

struct alignas(128) PaddedU64 {
  std::atomic<uint64_t> v{0};
};
struct alignas(128) GroupSlot {
  std::atomic<uint64_t> publish_ns{0};
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> epoch{0};
};
struct alignas(128) WorkerStats {
  std::atomic<uint64_t> spin_wakes{0}, park_wakes{0}, spurious{0}, group_completions{0}, jobs{0}, wake_latency_ns{0},
      run_ns{0};
};

// The state shared by the handle and every worker; each polled word on its
// own line.
struct alignas(128) SpmdShared {
  alignas(128) std::atomic<uint8_t> busy{0};
  PaddedU64 dispatches, busy_fallbacks, after_shutdown, dispatcher_waits;
  alignas(128) std::atomic<uint32_t> completion{0};
  alignas(128) std::atomic<uint8_t> dispatcher_parked{0};
  alignas(128) std::atomic<SpmdJobFn> job{nullptr};
  std::atomic<void*> job_data{nullptr};
  PaddedU64 ready, panicked, exited;
  std::unique_ptr<GroupSlot[]> slots;
  std::unique_ptr<PaddedU64[]> pending;
  std::vector<uint32_t> worker_group;
  std::unique_ptr<WorkerStats[]> stats;
  size_t groups = 0;
  alignas(128) std::atomic<uint8_t> shutdown{0};
  uint8_t profile = 0;
  uint64_t blocktime_us = 500;
};

struct SpmdPoolConfig {
  std::vector<DecodeGroup> groups;
  bool dispatcher_tile = false;
  std::optional<uint64_t> dispatcher_cpu;
  ChunkPermutation permutation;
  bool work_stealing = false;
  bool profile = false;
  uint64_t blocktime_us = 500;
  // The exact 2-core/4-thread compact default: its dispatcher must stay on
  // the reserved CPU. No configuration built here sets it.
  bool strict_dispatcher_pin = false;
};

// Pins the calling (dispatching) thread to `cpu`, saving its CPU mask first
// so that restore_dispatcher_affinity can give it back. True when pinned.
bool pin_dispatcher_to_reserved_cpu(uint64_t cpu);
// Restores the mask saved by a successful pin of this thread (no-op
// otherwise).
void restore_dispatcher_affinity();

class SpmdPool {
 public:
  // Starts the workers and waits until all are ready (120 s at most).
  explicit SpmdPool(SpmdPoolConfig config);
  ~SpmdPool();
  SpmdPool(const SpmdPool&) = delete;
  SpmdPool& operator=(const SpmdPool&) = delete;

  uint64_t workers() const { return workers_; }
  // Participants: the workers plus the dispatcher's tile when it takes one.
  uint64_t tile_count() const { return tiles_; }
  bool has_dispatcher_tile() const { return config_.dispatcher_tile; }
  const std::vector<uint64_t>& group_weights() const { return weights_; }
  const ChunkPermutation& permutation() const { return config_.permutation; }
  bool work_stealing() const { return config_.work_stealing; }
  const std::vector<WorkerPlacementRecord>& placements() const { return placements_; }
  SpmdShared& shared() const { return *shared_; }

  // The dispatch protocol around one job. `serial` runs the whole job on the
  // calling thread (a busy pool, a pool after shutdown). Throws
  // support::InternalError with the poisoned message when a worker's job
  // failed, and with kStrictPinMessage when the strict default cannot pin
  // its dispatcher.
  template <class Serial>
  void dispatch(SpmdJobFn job, void* data, const Serial& serial) const {
    if (!begin_dispatch()) {
      serial();
      return end_serial();
    }
    publish_job(job, data);
    if (config_.dispatcher_tile) run_own_tile(job, data);
    finish_dispatch();
  }

  // Sets the shutdown flag, wakes and joins the workers (teardown only).
  void shut_down();

 private:
  bool begin_dispatch() const;
  void end_serial() const;
  void publish_job(SpmdJobFn job, void* data) const;
  void run_own_tile(SpmdJobFn job, void* data) const;
  void finish_dispatch() const;
  void wait_for_workers() const;
  static void worker_main(std::shared_ptr<SpmdShared> shared, uint64_t worker, uint32_t group,
                          std::optional<uint64_t> cpu, WorkerPlacementRecord* record);

  SpmdPoolConfig config_;
  std::shared_ptr<SpmdShared> shared_;
  std::vector<uint64_t> weights_, counts_;
  std::vector<WorkerPlacementRecord> placements_;
  std::vector<std::thread> threads_;
  uint64_t workers_ = 0, tiles_ = 0;
};

// The pool configuration from the budget and placement rules; none when the
// pool is not to be built (flat mode, an opted-out or zero budget, a single
// allowed CPU). Throws support::InternalError "invalid CPU scheduler
// configuration: {}" on a bad selector.
std::optional<SpmdPoolConfig> configure_decode_pool(bool bounded, uint64_t workers,
                                                    const std::optional<CpuList>& allowed);

// The process-wide pool, built at the first call (none when not built).
SpmdPool* process_spmd_pool();

// Marks the calling thread as a decode thread for the scope's lifetime:
// attention and matmul decode paths may then use the persistent pool.
class DecodeThreadScope {
 public:
  DecodeThreadScope();
  ~DecodeThreadScope();
  DecodeThreadScope(const DecodeThreadScope&) = delete;
  DecodeThreadScope& operator=(const DecodeThreadScope&) = delete;

 private:
  bool saved_;
};
bool current_thread_marked_for_decode();

// The pool when the calling thread may use it (marked, not inside a pool
// job, pool built); null otherwise.
SpmdPool* usable_spmd_pool();

// Threads of the calling thread's decode scope: the pool's worker count
// when it may use the pool, else the task pool's thread count.
uint64_t decode_pool_threads();

void spmd_debug_log(const std::string& text);

}  // namespace ostrel::cpu::decode
