#include "corvane/engine/core/scheduler.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/checked.h"

namespace corvane::engine {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
}  // namespace

std::string SchedulerAdmissionError::message() const {
  if (kind == Kind::BatchFull)
    return fmt::format(
        "scheduler admission failed: running batch is full (running {} sequences, max_batch_size {}); wait for a "
        "running request to finish or raise SchedulerConfig::max_batch_size",
        running, max_batch_size);
  return fmt::format(
      "scheduler admission failed: KV byte budget cannot reserve even one generated token for request {} on sequence "
      "{}: requested {} B for the full ceiling ({} prompt + {} max_new_tokens at {} B/token), minimum required {} B "
      "({} prompt + 1 generated token), but only {} B free (used {} B of {} B limit, shortfall {} B; running {}/{} "
      "sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or lower --max-new-tokens",
      request_id, seq_id, requested, prompt_tokens, max_tokens, bytes_per_token, minimum_required, prompt_tokens,
      available, used, limit, shortfall, running, max_batch_size);
}

// ---- KV byte budget ----

std::optional<uint64_t> KvByteBudget::ceiling_value() const {
  std::shared_ptr<const AdmissionCeiling> c;
  {
    std::lock_guard lock(mu_);
    c = ceiling_;
  }
  if (!c) return std::nullopt;
  return c->ceiling_bytes();
}

BudgetSnapshot KvByteBudget::snapshot_locked(std::optional<uint64_t> ceiling) const {
  const uint64_t effective = ceiling ? std::min(limit_, *ceiling) : limit_;
  return {effective, used_, effective > used_ ? effective - used_ : 0};
}

tl::expected<void, ReserveRefusal> KvByteBudget::reserve_exact(uint64_t bytes) {
  const auto ceiling = ceiling_value();
  std::lock_guard lock(mu_);
  const auto s = snapshot_locked(ceiling);
  if (s.available < bytes) return tl::unexpected(ReserveRefusal{s.used, s.effective_limit, s.available, bytes - s.available});
  used_ += bytes;
  return {};
}

tl::expected<uint64_t, ReserveRefusal> KvByteBudget::reserve_range(uint64_t full, uint64_t minimum, uint64_t step) {
  const auto ceiling = ceiling_value();
  std::lock_guard lock(mu_);
  const auto s = snapshot_locked(ceiling);
  const uint64_t grant = s.available >= full ? full : (step == 0 ? 0 : s.available / step * step);
  if (grant < minimum)
    return tl::unexpected(
        ReserveRefusal{s.used, s.effective_limit, s.available, minimum > s.available ? minimum - s.available : 0});
  used_ = sat_add(used_, grant);
  return grant;
}

void KvByteBudget::give_back(uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ = used_ > bytes ? used_ - bytes : 0;
}

uint64_t KvByteBudget::effective_limit() const { return snapshot().effective_limit; }

BudgetSnapshot KvByteBudget::snapshot() const {
  const auto ceiling = ceiling_value();
  std::lock_guard lock(mu_);
  return snapshot_locked(ceiling);
}

void KvByteBudget::set_admission_ceiling(std::shared_ptr<const AdmissionCeiling> ceiling) {
  std::lock_guard lock(mu_);
  ceiling_ = std::move(ceiling);
}

// ---- scheduler ----

uint64_t Scheduler::enqueue(uint64_t session_id, uint64_t prompt_tokens, uint64_t max_tokens, bool admission_flag) {
  const uint64_t id = next_request_id_++;
  ++arrivals_;
  waiting_.push_back({id, session_id, prompt_tokens, max_tokens, arrivals_, admission_flag});
  return id;
}

tl::expected<std::optional<KvAdmission>, SchedulerAdmissionError> Scheduler::admit_next() {
  if (running_.size() >= config_.max_batch_size) {
    SchedulerAdmissionError e;
    e.kind = SchedulerAdmissionError::Kind::BatchFull;
    e.running = running_.size();
    e.max_batch_size = config_.max_batch_size;
    return tl::unexpected(e);
  }
  if (waiting_.empty()) return std::optional<KvAdmission>{};
  WaitingRequest w = waiting_.front();
  waiting_.pop_front();
  const uint64_t p = w.prompt_tokens, m = w.max_tokens;
  const uint64_t b = config_.bytes_per_token.value_or(0);
  const uint64_t full = config_.bytes_per_token ? sat_mul(sat_add(p, m), b) : 0;
  RunningRequest run{std::nullopt, w.session_id, w.request_id, p, 0, m, w.arrival, full, w.admission_flag};
  if (budget_ && b != 0) {
    const uint64_t minimum = sat_mul(sat_add(p, 1), b);
    auto refuse = [&](const ReserveRefusal& r) {
      SchedulerAdmissionError e;
      e.kind = SchedulerAdmissionError::Kind::ByteBudget;
      e.request_id = w.request_id;
      e.seq_id = w.session_id;
      e.prompt_tokens = p;
      e.max_tokens = m;
      e.bytes_per_token = b;
      e.requested = full;
      e.minimum_required = minimum;
      e.used = r.used;
      e.limit = r.limit;
      e.available = r.available;
      e.shortfall = minimum > r.available ? minimum - r.available : 0;
      e.running = running_.size();
      e.max_batch_size = config_.max_batch_size;
      waiting_.push_front(w);
      return tl::unexpected(e);
    };
    const uint64_t available = budget_->snapshot().available;
    auto grant = budget_->reserve_range(full, minimum, b);
    if (!grant) return refuse(grant.error());
    if (*grant < full) {
      const uint64_t t = *grant / b;
      if (p < t) {
        run.granted_max_tokens = std::min(m, t - p);
        run.reserved_bytes = *grant;
        run.budget_lowering = BudgetLowering{m, run.granted_max_tokens, full, *grant, available};
      } else {
        budget_->give_back(*grant);
        const auto s = budget_->snapshot();
        return refuse(ReserveRefusal{s.used, s.effective_limit, available, 0});
      }
    }
  } else if (budget_) {
    run.reserved_bytes = 0;
    (void)budget_->reserve_exact(0);
  } else {
    run.reserved_bytes = full;
  }
  running_.push_back(run);
  return std::optional<KvAdmission>{KvAdmission{run.budget_lowering, run.request_id, run.session_id, run.granted_max_tokens}};
}

void Scheduler::give_back(uint64_t bytes) {
  if (budget_) budget_->give_back(bytes);
}

void Scheduler::finish(uint64_t session_id) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.session_id == session_id; });
  if (it != running_.end()) {
    give_back(it->reserved_bytes);
    running_.erase(it);
  }
  std::erase_if(third_, [&](const auto& r) { return r.session_id == session_id; });
}

void Scheduler::remove_request(uint64_t request_id) {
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
