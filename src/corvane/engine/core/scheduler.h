// Admission of generations: first in, first out against the running-batch
// limit and a KV byte budget shared with the resource governor.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/core/engine.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/governor/scheduler_error.h"

namespace corvane::engine {

using governor::KvByteBudget;
using governor::SchedulerAdmissionError;

struct KvAdmission {
  std::optional<BudgetLowering> budget_lowering;
  uint64_t request_id = 0;
  uint64_t session_id = 0;
  uint64_t granted_max_tokens = 0;
};

class Scheduler {
 public:
  // Without a budget every request fits the bytes; the running-batch limit
  // still holds.
  Scheduler(SchedulerConfig config, std::optional<KvByteBudget> budget)
      : config_(config), budget_(std::move(budget)) {}

  uint64_t enqueue(uint64_t session_id, uint64_t prompt_tokens, uint64_t max_tokens, bool admission_flag);
  tl::expected<std::optional<KvAdmission>, SchedulerAdmissionError> admit_next();
  void finish(uint64_t session_id);
  void remove_request(uint64_t request_id);
  void note_generated_token(uint64_t session_id);

  const SchedulerConfig& config() const { return config_; }
  size_t waiting_count() const { return waiting_.size(); }
  size_t running_count() const { return running_.size(); }
  const std::optional<KvByteBudget>& budget() const { return budget_; }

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
  std::optional<KvByteBudget> budget_;
  uint64_t next_request_id_ = 0;
  uint64_t arrivals_ = 0;
  std::deque<WaitingRequest> waiting_;
  std::vector<RunningRequest> running_;
  std::vector<RunningRequest> third_;  // purged by finish and removal; nothing adds to it yet
};

}  // namespace corvane::engine
