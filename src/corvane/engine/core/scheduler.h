// Admission of generations: first in, first out against the running-batch
// limit and a KV byte budget shared with the resource governor.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/core/engine.h"

namespace corvane::engine {

struct SchedulerAdmissionError {
  enum class Kind : uint8_t { BatchFull, ByteBudget };
  Kind kind = Kind::BatchFull;
  uint64_t request_id = 0;
  uint64_t seq_id = 0;
  uint64_t prompt_tokens = 0;
  uint64_t max_tokens = 0;
  uint64_t bytes_per_token = 0;
  uint64_t requested = 0;
  uint64_t minimum_required = 0;
  uint64_t used = 0;
  uint64_t limit = 0;
  uint64_t available = 0;
  uint64_t shortfall = 0;
  size_t running = 0;
  uint64_t max_batch_size = 0;

  std::string message() const;
};

// What admission may still commit beyond the byte limit (the governor's
// ledger view).
class AdmissionCeiling {
 public:
  virtual ~AdmissionCeiling() = default;
  virtual uint64_t ceiling_bytes() const = 0;
};

struct BudgetSnapshot {
  uint64_t effective_limit = 0;
  uint64_t used = 0;
  uint64_t available = 0;
};

struct ReserveRefusal {
  uint64_t used = 0;
  uint64_t limit = 0;
  uint64_t available = 0;
  uint64_t shortfall = 0;
};

class KvByteBudget {
 public:
  explicit KvByteBudget(uint64_t limit) : limit_(limit) {}
  tl::expected<void, ReserveRefusal> reserve_exact(uint64_t bytes);
  // Reserves `full` when it fits, else the largest multiple of `step` that
  // fits; refuses when that is below `minimum`. Returns the bytes reserved.
  tl::expected<uint64_t, ReserveRefusal> reserve_range(uint64_t full, uint64_t minimum, uint64_t step);
  void give_back(uint64_t bytes);
  uint64_t effective_limit() const;
  BudgetSnapshot snapshot() const;
  void set_admission_ceiling(std::shared_ptr<const AdmissionCeiling> ceiling);

 private:
  std::optional<uint64_t> ceiling_value() const;
  BudgetSnapshot snapshot_locked(std::optional<uint64_t> ceiling) const;
  mutable std::mutex mu_;
  uint64_t limit_;
  uint64_t used_ = 0;
  std::shared_ptr<const AdmissionCeiling> ceiling_;
};

struct KvAdmission {
  std::optional<BudgetLowering> budget_lowering;
  uint64_t request_id = 0;
  uint64_t session_id = 0;
  uint64_t granted_max_tokens = 0;
};

class Scheduler {
 public:
  Scheduler(SchedulerConfig config, std::shared_ptr<KvByteBudget> budget)
      : config_(config), budget_(std::move(budget)) {}

  uint64_t enqueue(uint64_t session_id, uint64_t prompt_tokens, uint64_t max_tokens, bool admission_flag);
  tl::expected<std::optional<KvAdmission>, SchedulerAdmissionError> admit_next();
  void finish(uint64_t session_id);
  void remove_request(uint64_t request_id);
  void note_generated_token(uint64_t session_id);

  const SchedulerConfig& config() const { return config_; }
  size_t waiting_count() const { return waiting_.size(); }
  size_t running_count() const { return running_.size(); }
  const std::shared_ptr<KvByteBudget>& budget() const { return budget_; }

 private:
  struct WaitingRequest {
    uint64_t request_id = 0, session_id = 0, prompt_tokens = 0, max_tokens = 0, arrival = 0;
    bool admission_flag = false;
  };
  struct RunningRequest {
    std::optional<BudgetLowering> budget_lowering;
    uint64_t session_id = 0, request_id = 0, prompt_tokens = 0, generated_tokens = 0, granted_max_tokens = 0,
             arrival = 0, reserved_bytes = 0;
    bool admission_flag = false;
  };
  void give_back(uint64_t bytes);

  SchedulerConfig config_;
  std::shared_ptr<KvByteBudget> budget_;
  uint64_t next_request_id_ = 0;
  uint64_t arrivals_ = 0;
  std::deque<WaitingRequest> waiting_;
  std::vector<RunningRequest> running_;
  std::vector<RunningRequest> third_;  // purged by finish and removal; nothing adds to it yet
};

}  // namespace corvane::engine
