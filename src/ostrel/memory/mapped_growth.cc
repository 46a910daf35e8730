/*
 * Moves mapped-memory allowance between the holders of one ledger so that a growth request
 * succeeds in full or leaves no trace in the allowance counters. A request passes the growth gate,
 * is recorded on the ledger, and then fills its need from the requester's own free allowance, the
 * ledger's free allowance and finally other holders. What it took is kept in a reservation, which
 * holds the gate until commit or rollback. Each allowance guards its counters with its own mutex,
 * so one step is atomic, while the gate keeps the steps of two requests from interleaving.
 */
#include "ostrel/memory/mapped_growth.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/checked.h"
#include "support/saturating.h"

namespace ostrel::memory {

namespace {

MemoryRequestError device_invalid(uint64_t requested, std::string reason) {
  return invalid_request(MemoryTier::Device, requested, std::move(reason));
}

}  // namespace

// ---- MappedAllowance --------------------------------------------------------

MappedAllowance::~MappedAllowance() {
  // Returns the current figure, not the one first reserved. Moves between holders keep the sum
  // constant, so a holder reserved at 100 that borrowed 50 and took 140 from a victim gives back
  // 290.
  if (ledger_) ledger_->give_back_mapped_allowance(tier_, allowance_);
}

uint64_t MappedAllowance::allowance() const {
  std::lock_guard lock(mu_);
  return allowance_;
}

uint64_t MappedAllowance::mapped() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

uint64_t MappedAllowance::growth_reserved() const {
  std::lock_guard lock(mu_);
  return growth_reserved_;
}

uint64_t MappedAllowance::free_allowance() const {
  std::lock_guard lock(mu_);
  // Saturation matters here: a victim's allowance can be cut below what it has mapped, and the
  // answer must then be 0 instead of a wrapped huge number.
  return support::saturating_sub(allowance_, support::saturating_add(mapped_, growth_reserved_));
}

tl::expected<void, MemoryRequestError> MappedAllowance::reserve_growth(uint64_t n) {
  std::lock_guard lock(mu_);
  auto next = support::checked_add(growth_reserved_, n);
  if (!next) return tl::unexpected(invalid_request(tier_, n, "mapped growth reservation overflows its byte counter"));
  const uint64_t used = support::saturating_add(growth_reserved_, mapped_);
  // Mapped and reserved bytes share one allowance. With allowance 100 and 40 mapped, up to 60 can
  // be reserved; 61 is refused and the error reports 40 used and 60 free.
  if (allowance_ < support::saturating_add(*next, mapped_)) {
    return tl::unexpected(MemoryRequestError::TierExhausted{std::string(memory_tier_name(tier_)), n, used, allowance_,
                                                            support::saturating_sub(allowance_, used), role_});
  }
  growth_reserved_ = *next;
  return {};
}

// Releasing more than is reserved stops at 0. Rollback depends on this, because it releases the
// whole grant even when a request failed after reserving only part of it.
void MappedAllowance::release_growth(uint64_t n) {
  std::lock_guard lock(mu_);
  growth_reserved_ = support::saturating_sub(growth_reserved_, n);
}

tl::expected<void, MemoryRequestError> MappedAllowance::grow_allowance(uint64_t n) {
  std::lock_guard lock(mu_);
  auto next = support::checked_add(allowance_, n);
  if (!next)
    return tl::unexpected(invalid_request(tier_, n, "mapped allowance transfer overflows the requester limit"));
  allowance_ = *next;
  return {};
}

tl::expected<void, MemoryRequestError> MappedAllowance::shrink_allowance(uint64_t n) {
  std::lock_guard lock(mu_);
  // Checks only against the allowance itself, not against mapped or reserved bytes. A growth
  // request uses that to lower a victim first and have it reclaim the excess afterwards.
  if (allowance_ < n)
    return tl::unexpected(invalid_request(tier_, n, "mapped allowance transfer exceeds the victim limit"));
  allowance_ -= n;
  return {};
}

tl::expected<void, MemoryRequestError> MappedAllowance::commit_growth(uint64_t n) {
  std::lock_guard lock(mu_);
  // Both checks come before either write. The bytes merely change from reserved to mapped, so
  // their sum stays the same and the allowance needs no second check.
  if (growth_reserved_ < n)
    return tl::unexpected(invalid_request(tier_, n, "mapped growth commit exceeds its live reservation"));
  auto next = support::checked_add(mapped_, n);
  if (!next) return tl::unexpected(invalid_request(tier_, n, "mapped growth commit overflows mapped attribution"));
  growth_reserved_ -= n;
  mapped_ = *next;
  return {};
}

// ---- Gate -------------------------------------------------------------------

bool GrowthGate::acquire() {
  std::unique_lock lock(mu_);
  // The holder's id is compared under the lock and before a ticket is queued, so a refused thread
  // leaves no entry behind that would block later tickets.
  if (busy_ && holder_ == std::this_thread::get_id()) return false;
  // Taking the number and queueing it under the same lock makes queue order equal ticket order. A
  // newcomer that finds the gate idle still waits if an older ticket is at the front.
  const uint64_t ticket = next_ticket_.fetch_add(1);
  queue_.push_back(ticket);
  cv_.wait(lock, [&] { return !busy_ && queue_.front() == ticket; });
  queue_.pop_front();
  busy_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void GrowthGate::open() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    holder_.reset();
  }
  // Wakes every waiter because they share one condition variable but only the front ticket may
  // pass. Waking a single one could pick another ticket, which would sleep again and leave the
  // gate idle.
  cv_.notify_all();
}

size_t GrowthGate::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- Authority ----------------------------------------------------------------

std::string MappedGrowthMetrics::debug() const {
  return fmt::format(
      "MappedGrowthMetrics {{ attempts: {}, bytes_transferred: {}, failures: {}, rollbacks: {}, live_holders: {}, "
      "mapped_bytes: {}, total_allowance_bytes: {}, weight_mapped: {}, kv_mapped: {}, workspace_mapped: {}, "
      "total_owned: {} }}",
      attempts, bytes_transferred, failures, rollbacks, live_holders, mapped_bytes, total_allowance_bytes,
      weight_mapped, kv_mapped, workspace_mapped, total_owned);
}

// Gathers the figures one after another, each under its own lock or atomic load, so while requests
// are running they need not belong to the same instant. The two list mutexes are never held
// together here.
MappedGrowthMetrics MappedGrowthAuthority::metrics() {
  MappedGrowthMetrics m;
  m.attempts = attempts.load();
  m.bytes_transferred = bytes_transferred.load();
  m.failures = failures.load();
  m.rollbacks = rollbacks.load();
  {
    std::lock_guard lock(registry_mu);
    // Counts registered reclaimable objects, not allowances; an allowance nobody registered shows
    // up only in the byte totals below.
    for (const auto& [number, weak] : registry) m.live_holders += weak.expired() ? 0 : 1;
  }
  {
    std::lock_guard lock(holders_mu);
    std::erase_if(holders, [](const std::weak_ptr<MappedAllowance>& w) { return w.expired(); });
    for (const auto& weak : holders) {
      auto holder = weak.lock();
      if (!holder) continue;
      const uint64_t mapped = holder->mapped();
      m.mapped_bytes = support::saturating_add(m.mapped_bytes, mapped);
      m.total_allowance_bytes = support::saturating_add(m.total_allowance_bytes, holder->allowance());
      switch (holder->role().tag()) {
        case MemoryKind::Tag::Weights:
          m.weight_mapped = support::saturating_add(m.weight_mapped, mapped);
          break;
        case MemoryKind::Tag::KvCache:
          m.kv_mapped = support::saturating_add(m.kv_mapped, mapped);
          break;
        case MemoryKind::Tag::Workspace:
          m.workspace_mapped = support::saturating_add(m.workspace_mapped, mapped);
          break;
        // Activation memory has no figure of its own, so the three role figures can add up to less
        // than mapped_bytes.
        case MemoryKind::Tag::Activation:
          break;
      }
    }
  }
  m.total_owned = ledger->used_bytes(MemoryTier::Device);
  return m;
}

std::string MappedGrowthAuthority::debug() {
  return fmt::format("MappedGrowthAuthority {{ authority: {}, metrics: {} }}", ledger->debug(), metrics().debug());
}

// ---- Reservation --------------------------------------------------------------

MappedGrowthReservation::MappedGrowthReservation(std::shared_ptr<MappedGrowthAuthority> authority,
                                                 std::shared_ptr<MappedAllowance> requester, uint64_t grant)
    : ledger_part_(grant), authority_(std::move(authority)), requester_(std::move(requester)), grant_(grant),
      gate_held_(true), live_(true) {}

// Takes over the duty to roll back and to open the gate. The source is left not live, without gate
// or ledger part, so its destructor has nothing to undo.
MappedGrowthReservation::MappedGrowthReservation(MappedGrowthReservation&& o) noexcept
    : victims_(std::move(o.victims_)), ledger_part_(std::exchange(o.ledger_part_, 0)),
      authority_(std::move(o.authority_)), requester_(std::move(o.requester_)), grant_(o.grant_),
      borrowed_(std::exchange(o.borrowed_, 0)), transferred_(std::exchange(o.transferred_, 0)),
      gate_held_(std::exchange(o.gate_held_, false)), live_(std::exchange(o.live_, false)) {}

MappedGrowthReservation::~MappedGrowthReservation() {
  if (live_) {
    roll_back();
    return;
  }
  release_ledger_part();
  if (gate_held_ && authority_) {
    gate_held_ = false;
    authority_->gate.open();
  }
}

// Clears the amount after removing it, so commit, rollback and the destructor can each call this
// without taking the same bytes off the ledger twice.
void MappedGrowthReservation::release_ledger_part() {
  if (ledger_part_ != 0 && authority_) authority_->ledger->remove_mapped_growth(MemoryTier::Device, ledger_part_);
  ledger_part_ = 0;
}

void MappedGrowthReservation::roll_back() {
  if (!authority_) return;
  // After a request that failed midway, less than the grant may be reserved; the release then
  // stops at 0.
  requester_->release_growth(grant_);
  // The requester gives up the moved bytes before the victims get them back, so no byte counts
  // towards two allowances at once. Memory a victim has already released is not mapped again; only
  // its allowance returns.
  if (transferred_ > 0) (void)requester_->shrink_allowance(transferred_);
  while (!victims_.empty()) {
    auto [victim, bytes] = std::move(victims_.back());
    victims_.pop_back();
    (void)victim->grow_allowance(bytes);
  }
  transferred_ = 0;
  if (borrowed_ > 0) {
    (void)requester_->shrink_allowance(borrowed_);
    authority_->ledger->give_back_mapped_allowance(MemoryTier::Device, borrowed_);
    borrowed_ = 0;
  }
  release_ledger_part();
  authority_->rollbacks.fetch_add(1);
  authority_->failures.fetch_add(1);
  live_ = false;
  // The gate opens last, so the next request in line starts from the restored counters.
  if (gate_held_) {
    gate_held_ = false;
    authority_->gate.open();
  }
}

tl::expected<void, MemoryRequestError> MappedGrowthReservation::commit(uint64_t n) && {
  // Any refusal below drops `self` while live, which rolls it back.
  MappedGrowthReservation self(std::move(*this));
  if (n > self.grant_)
    return tl::unexpected(device_invalid(n, "allocator committed more mapped bytes than the live growth grant"));
  // The unused part of the grant. With a grant of 310 made of 60 own, 50 borrowed and 200 moved, a
  // commit of 250 leaves d = 60: the victim gets all 60 and the 50 borrowed stay with the
  // requester.
  uint64_t d = self.grant_ - n;
  self.requester_->release_growth(d);
  while (d > 0 && !self.victims_.empty()) {
    auto& [victim, bytes] = self.victims_.back();
    const uint64_t k = std::min(bytes, d);
    if (auto r = self.requester_->shrink_allowance(k); !r) return r;
    (void)victim->grow_allowance(k);
    // The totals and the victim's entry shrink with each step, so a refusal later in this method
    // rolls back only what has not been handed back yet.
    self.transferred_ -= k;
    bytes -= k;
    d -= k;
    if (bytes == 0) self.victims_.pop_back();
  }
  // Whatever d remains beyond the borrowed bytes came from the requester's own allowance and only
  // needed its reservation released.
  const uint64_t k = std::min(self.borrowed_, d);
  if (k > 0) {
    if (auto r = self.requester_->shrink_allowance(k); !r) return r;
    self.authority_->ledger->give_back_mapped_allowance(MemoryTier::Device, k);
    self.borrowed_ -= k;
  }
  // The unused part is already released, so if the next step refuses, rollback must release n and
  // not the old grant.
  self.grant_ = n;
  if (auto r = self.requester_->commit_growth(n); !r) return r;
  self.release_ledger_part();
  self.authority_->bytes_transferred.fetch_add(self.transferred_);
  // Clearing both flags keeps the destructor of self from rolling back the finished growth or
  // opening the gate a second time, when the next request may already hold it.
  self.live_ = false;
  self.gate_held_ = false;
  self.authority_->gate.open();
  return {};
}

// ---- Governor -----------------------------------------------------------------

namespace {
// The live registered holders, lowest priority first, registration order
// among equals; those of `skip_owner` left out. Drops the registrations
// whose objects have gone.
std::vector<std::shared_ptr<MappedReclaim>> reclaim_candidates(MappedGrowthAuthority& auth,
                                                               std::optional<uint64_t> skip_owner) {
  // Strong references are collected under the registry lock and used after it is dropped, so the
  // objects stay alive and their reclaim calls run without that lock.
  std::vector<std::shared_ptr<MappedReclaim>> candidates;
  {
    std::lock_guard lock(auth.registry_mu);
    std::erase_if(auth.registry, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [number, weak] : auth.registry) {
      auto object = weak.lock();
      if (!object) continue;
      auto holder = object->holder();
      // An empty skip_owner differs from every owner, so nobody is left out in that case.
      if (holder && holder->owner() != skip_owner) candidates.push_back(std::move(object));
    }
  }
  // The registry map is ordered by registration number and the sort is stable, which keeps that
  // order among equal priorities. A holder's priority must not change while the sort runs.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x->priority() < y->priority(); });
  return candidates;
}
}  // namespace

tl::expected<uint64_t, MemoryRequestError> LedgerGovernor::reclaim(uint64_t target) const {
  uint64_t released = 0;
  for (const auto& candidate : reclaim_candidates(*mapped_growth_, std::nullopt)) {
    if (released >= target) break;
    const uint64_t ask = std::min(target - released, candidate->mapped_bytes());
    if (ask == 0) continue;
    auto r = candidate->reclaim(ask);
    if (!r) return tl::unexpected(r.error());
    // Counts no more than was asked, even if a holder answers with a larger number. An error from
    // a later holder ends the call, but memory released before it stays released.
    released = support::saturating_add(released, std::min(*r, ask));
  }
  return released;
}

// The authority is built from the member, since the parameter has been moved from by then. This
// needs ledger_ to be declared before mapped_growth_.
LedgerGovernor::LedgerGovernor(std::shared_ptr<LeaseLedger> ledger)
    : ledger_(std::move(ledger)), mapped_growth_(std::make_shared<MappedGrowthAuthority>(ledger_)) {}

tl::expected<std::shared_ptr<MappedAllowance>, MemoryRequestError> LedgerGovernor::reserve_mapped_allowance(
    MemoryTier tier, uint64_t bytes, MemoryKind role, uint64_t owner) const {
  if (auto r = ledger_->reserve_mapped_allowance(tier, bytes, role); !r) return tl::unexpected(r.error());
  auto allowance = std::make_shared<MappedAllowance>(ledger_, bytes, owner, role, tier);
  std::lock_guard lock(mapped_growth_->holders_mu);
  // Only a weak reference is kept, so this list does not delay the return of the allowance to the
  // ledger.
  mapped_growth_->holders.push_back(allowance);
  return allowance;
}

tl::expected<ReclaimRegistration, MemoryRequestError> LedgerGovernor::register_reclaimable(
    const std::shared_ptr<MappedReclaim>& object) const {
  auto holder = object->holder();
  if (!holder || holder->authority_id() != ledger_->authority_id()) {
    return tl::unexpected(device_invalid(holder ? holder->allowance() : 0,
                                         "reclaimable mapped holder belongs to a different memory authority"));
  }
  // Numbers only grow, which is what makes the registry's order the registration order. An entry
  // ends when its object expires; dropping the returned registration does not remove it.
  const uint64_t number = mapped_growth_->next_registration.fetch_add(1);
  std::lock_guard lock(mapped_growth_->registry_mu);
  mapped_growth_->registry.emplace(number, object);
  return ReclaimRegistration{mapped_growth_, number};
}

tl::expected<MappedGrowthReservation, MemoryRequestError> LedgerGovernor::request_mapped_growth(
    const std::shared_ptr<MappedAllowance>& requester, uint64_t a) const {
  MappedGrowthAuthority& auth = *mapped_growth_;
  auth.attempts.fetch_add(1);
  if (requester->authority_id() != ledger_->authority_id()) {
    auth.failures.fetch_add(1);
    return tl::unexpected(device_invalid(a, "mapped growth requester belongs to a different memory authority"));
  }
  if (!auth.gate.acquire()) {
    auth.failures.fetch_add(1);
    return tl::unexpected(device_invalid(
        a, "mapped growth requested by the thread that holds this authority's live growth reservation"));
  }
  if (auto r = ledger_->add_mapped_growth(MemoryTier::Device, a); !r) {
    auth.failures.fetch_add(1);
    // No reservation exists yet to open the gate, so this path must do it itself.
    auth.gate.open();
    return tl::unexpected(r.error());
  }
  // From here on res owns the gate and the ledger entry, and every failure goes through fail,
  // which undoes what res has recorded and counts the failure.
  MappedGrowthReservation res(mapped_growth_, requester, a);
  auto fail = [&](MemoryRequestError e) -> tl::expected<MappedGrowthReservation, MemoryRequestError> {
    res.roll_back();
    return tl::unexpected(std::move(e));
  };

  const uint64_t own = std::min(requester->free_allowance(), a);
  if (auto r = requester->reserve_growth(own); !r) return fail(r.error());
  uint64_t need = a - own;
  if (need == 0) return res;

  const uint64_t b = ledger_->take_free_mapped_allowance(MemoryTier::Device, need);
  if (b > 0) {
    if (auto r = requester->grow_allowance(b); !r) {
      ledger_->give_back_mapped_allowance(MemoryTier::Device, b);
      return fail(r.error());
    }
    // The loan is not yet recorded in res, so rollback would not know of it; it has to be undone
    // here before failing.
    if (auto r = requester->reserve_growth(b); !r) {
      (void)requester->shrink_allowance(b);
      ledger_->give_back_mapped_allowance(MemoryTier::Device, b);
      return fail(r.error());
    }
    res.borrowed_ = b;
    need -= b;
    if (need == 0) return res;
  }

  std::vector<std::shared_ptr<MappedReclaim>> candidates = reclaim_candidates(auth, requester->owner());
  for (const auto& candidate : candidates) {
    if (need == 0) break;
    auto victim = candidate->holder();
    if (!victim || victim->authority_id() != requester->authority_id()) continue;
    const uint64_t victim_allowance = victim->allowance();
    if (victim_allowance == 0) continue;
    // Takes as much as this victim's whole allowance, if needed. The move is tentative until the
    // victim's mapped memory fits what is left to it.
    const uint64_t t = std::min(victim_allowance, need);
    if (auto r = victim->shrink_allowance(t); !r) return fail(r.error());
    if (auto r = requester->grow_allowance(t); !r) {
      (void)victim->grow_allowance(t);
      return fail(r.error());
    }
    if (auto r = requester->reserve_growth(t); !r) {
      (void)requester->shrink_allowance(t);
      (void)victim->grow_allowance(t);
      return fail(r.error());
    }
    auto give_back = [&] {
      requester->release_growth(t);
      (void)requester->shrink_allowance(t);
      (void)victim->grow_allowance(t);
    };
    const uint64_t left = victim->allowance();
    const uint64_t mapped = candidate->mapped_bytes();
    // A victim cut from 300 to 100 with 280 mapped must release 180; one that already fits its new
    // allowance is not asked to release anything.
    if (left < mapped) {
      const uint64_t excess = mapped - left;
      auto released = candidate->reclaim(excess);
      if (!released) {
        give_back();
        return fail(released.error());
      }
      if (*released < excess) {
        give_back();
        return fail(MemoryRequestError::CapacityUnavailable{
            "device", excess, *released, requester->role(),
            "mapped holder could not reach its tentative reclaim target", std::nullopt});
      }
    }
    // Recorded only once the victim fits, and from this point rollback and commit take care of
    // returning the bytes.
    res.transferred_ = support::saturating_add(res.transferred_, t);
    res.victims_.emplace_back(victim, t);
    need -= t;
  }
  // The candidates ran out first. A partial grant is not handed out, so everything gathered so far
  // goes back.
  if (need > 0) {
    return fail(MemoryRequestError::TierExhausted{"device", a, a - need, a, a - need, requester->role()});
  }
  return res;
}

}  // namespace ostrel::memory
