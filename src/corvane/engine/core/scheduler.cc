/*
 * Holds requests in a waiting queue and moves them, one per call and in arrival order, into a
 * running list while the batch limit and the byte budget allow. Admission reserves bytes for
 * prompt and output tokens, possibly lowering the output limit to fit, and the running entry
 * remembers what it reserved. Finishing or removing a request gives exactly that amount back, so
 * the two sides must stay in balance.
 */
#include "corvane/engine/core/scheduler.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/checked.h"

namespace corvane::engine {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Both helpers stop at the maximum instead of wrapping, since a huge max_tokens would otherwise
// turn into a tiny reservation.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
}  // namespace

// ---- scheduler ----

uint64_t Scheduler::enqueue(uint64_t session_id, uint64_t prompt_tokens, uint64_t max_tokens, bool admission_flag) {
  const uint64_t id = next_request_id_++;
  ++arrivals_;
  waiting_.push_back({id, session_id, prompt_tokens, max_tokens, arrivals_, admission_flag});
  return id;
}

// An empty optional means nothing is waiting. A full batch is reported first, even when the queue
// is empty, and leaves the queue untouched.
tl::expected<std::optional<KvAdmission>, SchedulerAdmissionError> Scheduler::admit_next() {
  if (running_.size() >= config_.max_batch_size)
    return tl::unexpected(SchedulerAdmissionError::batch_full(running_.size(), config_.max_batch_size));
  if (waiting_.empty()) return std::optional<KvAdmission>{};
  // Copied, since the entry is popped at once and a refusal has to put it back.
  WaitingRequest w = waiting_.front();
  waiting_.pop_front();
  const uint64_t p = w.prompt_tokens, m = w.max_tokens;
  const uint64_t b = config_.bytes_per_token.value_or(0);
  const uint64_t full = config_.bytes_per_token ? sat_mul(sat_add(p, m), b) : 0;
  RunningRequest run{std::nullopt, w.session_id, w.request_id, p, 0, m, w.arrival, full, w.admission_flag};
  if (budget_ && b != 0) {
    // The least worth admitting is the prompt plus one generated token.
    const uint64_t minimum = sat_mul(sat_add(p, 1), b);
    auto refuse = [&](const KvByteBudget::Refusal& r) {
      SchedulerAdmissionError::ByteBudgetFields f;
      f.request_id = w.request_id;
      f.seq_id = w.session_id;
      f.prompt_tokens = p;
      f.max_tokens = m;
      f.bytes_per_token = b;
      f.requested = full;
      f.minimum_required = minimum;
      f.used = r.used;
      f.limit = r.limit;
      f.available = r.available;
      f.shortfall = minimum > r.available ? minimum - r.available : 0;
      f.running = running_.size();
      f.max_batch_size = config_.max_batch_size;
      // Back at the front, so a refused request keeps its turn and those behind it wait too.
      waiting_.push_front(w);
      return tl::unexpected(SchedulerAdmissionError::byte_budget(f));
    };
    const uint64_t available = budget_->snapshot().available;
    auto grant = budget_->reserve_range(full, minimum, b);
    if (!grant) return refuse(grant.error());
    if (*grant < full) {
      // With a prompt of 10, a limit of 20 and 4 bytes per token, `full` is 120. A grant of 80
      // covers 20 tokens, so the output limit drops to 10; a grant covering no more than the
      // prompt is released and refused.
      const uint64_t t = *grant / b;
      if (p < t) {
        run.granted_max_tokens = std::min(m, t - p);
        run.reserved_bytes = *grant;
        run.budget_lowering = BudgetLowering{m, run.granted_max_tokens, full, *grant, available};
      } else {
        budget_->release(*grant);
        const auto s = budget_->snapshot();
        return refuse(KvByteBudget::Refusal{s.used, s.effective_limit, available, 0});
      }
    }
  } else if (budget_) {
    run.reserved_bytes = 0;
    (void)budget_->reserve_exact(0);
  } else {
    // Recorded for the entry only; without a budget, `give_back` ignores it.
    run.reserved_bytes = full;
  }
  running_.push_back(run);
  return std::optional<KvAdmission>{KvAdmission{run.budget_lowering, run.request_id, run.session_id, run.granted_max_tokens}};
}

void Scheduler::give_back(uint64_t bytes) {
  if (budget_) budget_->release(bytes);
}

// Ends at most one running entry of the session and does not touch its waiting requests. The bytes
// are returned before the erase, which invalidates `it`.
void Scheduler::finish(uint64_t session_id) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.session_id == session_id; });
  if (it != running_.end()) {
    give_back(it->reserved_bytes);
    running_.erase(it);
  }
  std::erase_if(third_, [&](const auto& r) { return r.session_id == session_id; });
}

void Scheduler::remove_request(uint64_t request_id) {
  // A waiting request has reserved nothing, so dropping it returns no bytes.
  std::erase_if(waiting_, [&](const auto& w) { return w.request_id == request_id; });
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.request_id == request_id; });
  if (it != running_.end()) {
    give_back(it->reserved_bytes);
    running_.erase(it);
  }
  std::erase_if(third_, [&](const auto& r) { return r.request_id == request_id; });
}

void Scheduler::note_generated_token(uint64_t session_id) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.session_id == session_id; });
  if (it != running_.end()) ++it->generated_tokens;
}

}  // namespace corvane::engine
