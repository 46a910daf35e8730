/*
 * Hands out memory through registered mechanisms and takes it back in two steps.
 * BindingRegistry::allocate reserves a lease if the authority has a ledger, asks the device's
 * selected mechanism for memory and records the allocation as live. prepare_explicit_release
 * checks and retires that record and yields a ticket, which either gives the memory back or
 * quarantines it with its lease; dropping an allocation or a ticket does not free the memory. The
 * registry's mu_ guards its tables and each MechanismRecord's mu its own state. BindingBuffer and
 * BindingAccount sit on top and count bytes by how they ended.
 */
#include "ostrel/memory/binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/internal_error.h"

namespace ostrel::memory {

// The record every allocation of one mechanism shares.
struct MechanismRecord {
  // Guards state, lost_reason, live, quarantined and next_generation. Where it is held together
  // with the registry's mu_, that one is taken first.
  std::mutex mu;
  bool poisoned = false;
  // Set once at registration. Each allocation carries a copy in its identity, which release
  // compares with this one.
  BindingIdentity binding;
  MechanismState state = MechanismState::Active;
  std::optional<std::string> lost_reason;
  // Allocations not yet released, keyed by generation. An entry leaves when its release is
  // prepared, not when the memory goes back.
  std::map<uint64_t, AllocationIdentity> live;
  // Atomic because a ticket lowers it without holding mu.
  std::atomic<uint64_t> in_flight{0};
  // While this is above zero, remove_mechanism refuses to let the mechanism go.
  uint64_t quarantined = 0;
  uint64_t next_generation = 1;
  // Allocations share the record, so the mechanism outlives its registration for as long as one of
  // them needs it.
  std::shared_ptr<MemoryMechanism> physical;
};

namespace {

// The number becomes part of every identity a registry issues, which is how an identity from
// another registry is recognised.
std::atomic<uint64_t> g_next_registry{1};

// For type BindingId, registry 2 and serial 5 this gives "BindingId(opaque(2, 5))".
std::string opaque(std::string_view type, const OpaqueId& id) {
  return fmt::format("{}(opaque({}, {}))", type, id.registry, id.serial);
}

class HostMechanism final : public MemoryMechanism {
 public:
  // malloc(0) may return null, which BindingRegistry::allocate takes for failure, so an empty
  // request asks for one byte.
  void* allocate(uint64_t bytes) override { return std::malloc(bytes == 0 ? 1 : bytes); }
  uint64_t release(void* ptr, uint64_t bytes) override {
    std::free(ptr);
    // Reporting the full size tells ReleaseTicket::complete that nothing is left over.
    return bytes;
  }
};

// Lowers the counter but stops at zero, where a plain fetch_sub would wrap to the largest value. A
// failed exchange reloads cur, so the zero test is repeated on the fresh value.
void decrement_saturating(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load();
  while (cur > 0 && !counter.compare_exchange_weak(cur, cur - 1)) {
  }
}

}  // namespace

std::string debug(const BindingId& id) { return opaque("BindingId", id); }
std::string debug(const AuthorityIdentity& id) { return opaque("AuthorityIdentity", id); }
std::string debug(const MechanismIdentity& id) { return opaque("MechanismIdentity", id); }
std::string debug(const ProviderContextIdentity& id) { return opaque("ProviderContextIdentity", id); }

std::string debug(const BindingIdentity& id) {
  // Doubled braces in the format string print as single ones.
  return fmt::format(
      "BindingIdentity {{ id: {}, generation: BindingGeneration({}), device: {}, mechanism: {}, provider_context: {}, "
      "authority: {} }}",
      debug(id.id), id.generation, debug(id.device), debug(id.mechanism), debug(id.provider_context),
      debug(id.authority));
}

std::string debug(const AllocationIdentity& id) {
  return fmt::format("AllocationIdentity {{ binding: {}, generation: AllocationGeneration({}) }}", debug(id.binding),
                     id.generation);
}

std::string_view mechanism_state_name(MechanismState state) {
  switch (state) {
    case MechanismState::Active: return "Active";
    case MechanismState::Retired: return "Retired";
    case MechanismState::DeviceLost: return "DeviceLost";
    case MechanismState::Terminated: return "Terminated";
  }
  return "Active";
}

std::string_view release_state_name(ReleaseState state) {
  switch (state) {
    case ReleaseState::Live: return "live";
    case ReleaseState::Queued: return "queued";
    case ReleaseState::PartiallyUnmapped: return "partially unmapped";
    case ReleaseState::Released: return "released";
    case ReleaseState::DeviceLost: return "device lost";
    case ReleaseState::Quarantined: return "quarantined";
  }
  return "live";
}

std::string ReleaseFailure::text() const {
  switch (reason) {
    case Reason::Abandoned: return "a prepared release request was abandoned";
    case Reason::DroppedWithoutRelease: return "an owning allocation was dropped without explicit release";
    case Reason::QueueRefused: {
      const char* kind = queue == QueueKind::Closed   ? "closed"
                         : queue == QueueKind::Full   ? "full"
                         : queue == QueueKind::DeviceLost ? "device lost"
                                                          : "refused";
      return fmt::format("the deferred release queue refused the request ({})", kind);
    }
    case Reason::ContextLost: return "the device or provider context was lost";
    case Reason::MechanismTerminated: return "the mechanism was already terminated";
    case Reason::PartialRelease: return "the allocator released only part of the allocation";
    case Reason::RefusedAfterRetire: return "the allocator refused after the record was retired";
    case Reason::MechanismPoisoned: return "mechanism state was poisoned";
  }
  return {};
}

std::string BindingError::message() const {
  // One overload per alternative of the variant: std::visit does not compile if an alternative has
  // no overload that accepts it.
  struct Render {
    std::string operator()(const IdentitySpaceExhausted&) const { return "binding identity space is exhausted"; }
    std::string operator()(const ForeignIdentity& e) const {
      return fmt::format("the {} belongs to another binding registry", e.kind);
    }
    std::string operator()(const DeviceConflict& e) const {
      return fmt::format("cannot register {} for {}; its registered device is {}", e.what, debug(e.requested),
                         debug(e.registered));
    }
    std::string operator()(const ProviderContextNotRegistered& e) const {
      return fmt::format("provider context {} is not registered", debug(e.context));
    }
    std::string operator()(const ProviderContextHasMechanism& e) const {
      return fmt::format("provider context {} still has a registered mechanism", debug(e.context));
    }
    std::string operator()(const AuthorityNotRegistered& e) const {
      return fmt::format("authority {} is not registered", debug(e.authority));
    }
    std::string operator()(const AuthorityHasMechanism& e) const {
      return fmt::format("authority {} still has a registered mechanism", debug(e.authority));
    }
    std::string operator()(const MechanismNotRegistered& e) const {
      return fmt::format("mechanism {} is not registered", debug(e.mechanism));
    }
    std::string operator()(const NoSelectedMechanism& e) const {
      return fmt::format("device {} has no selected memory mechanism", debug(e.device));
    }
    std::string operator()(const MechanismStateForbids& e) const {
      return fmt::format("mechanism {} is {}; {} is not permitted", debug(e.mechanism), mechanism_state_name(e.state),
                         e.operation);
    }
    std::string operator()(const DeviceWasLost& e) const {
      return fmt::format("device {} was lost: {}", debug(e.device), e.reason);
    }
    std::string operator()(const BindingMismatch& e) const {
      return fmt::format("binding mismatch: expected {}, but metadata belongs to {}", debug(e.expected),
                         debug(e.found));
    }
    std::string operator()(const StaleMetadata& e) const {
      return fmt::format("allocation metadata {} is stale or was already explicitly released", debug(e.allocation));
    }
    std::string operator()(const OutstandingViews& e) const {
      return fmt::format(
          "allocation {} still has {} outstanding view(s); physical release is not permitted while a borrowed view "
          "or alias may still be used",
          debug(e.allocation), e.views);
    }
    std::string operator()(const ReleaseIncomplete& e) const {
      return fmt::format("release of allocation {} left {} byte(s) in the {} state: {}", debug(e.allocation), e.bytes,
                         release_state_name(e.state), e.failure.text());
    }
    std::string operator()(const QuarantineRetained& e) const {
      return fmt::format(
          "mechanism {} still owns {} quarantined allocation(s); removal would lose ownership that was deliberately "
          "retained",
          debug(e.mechanism), e.count);
    }
    std::string operator()(const ViewOutOfRange& e) const {
      return fmt::format("view range {}..{} exceeds allocation size {}", e.start, e.end, e.size);
    }
    std::string operator()(const LockPoisoned& e) const {
      return fmt::format("binding registry lock was poisoned while {}", e.operation);
    }
    std::string operator()(const ProviderContextBusy& e) const {
      return fmt::format("provider context {} still has {} active mechanism operation(s)", debug(e.context), e.count);
    }
    // Wraps a memory request error, such as a ledger's refusal, and passes its text on unchanged.
    std::string operator()(const Request& e) const { return e.error.message(); }
  };
  return std::visit(Render{}, v);
}

std::shared_ptr<MemoryMechanism> host_mechanism() { return std::make_shared<HostMechanism>(); }

// ---- OwningAllocation -------------------------------------------------------

OwningAllocation::OwningAllocation(OwningAllocation&& o) noexcept
    : ptr_(o.ptr_), size_(o.size_), identity_(o.identity_), mechanism_(std::move(o.mechanism_)),
      registry_(std::move(o.registry_)), lease_(std::move(o.lease_)), views_(std::move(o.views_)),
      consumed_(std::exchange(o.consumed_, true)) {}

// An allocation that was never released goes through the same checks as an explicit release and
// then into quarantine, not back to the mechanism.
OwningAllocation::~OwningAllocation() {
  if (consumed_) return;
  consumed_ = true;
  OwningAllocation self(std::move(*this));
  // The move copied the flag set two lines up, so self has to be marked as the owner again.
  self.consumed_ = false;
  // A refusal returns the allocation inside the error. It must be marked consumed there, or its
  // own destructor would come back here and be refused again without end.
  auto ticket = prepare_explicit_release(std::move(self));
  if (ticket) {
    (void)std::move(*ticket).complete_with_reason(ReleaseFailure{ReleaseFailure::Reason::DroppedWithoutRelease});
  } else {
    // Not releasable (stale, lost device): the bytes stay where they are.
    ticket.error().second.consumed_ = true;
  }
}

// Stops use after a move or a release, both of which leave consumed_ set.
void OwningAllocation::check_live() const {
  if (consumed_) throw support::InternalError("an owning allocation holds its allocation until it is consumed");
}

void* OwningAllocation::data() const {
  check_live();
  return ptr_;
}

uint64_t OwningAllocation::size() const {
  check_live();
  return size_;
}

const AllocationIdentity& OwningAllocation::identity() const {
  check_live();
  return identity_;
}

tl::expected<std::shared_ptr<const void>, BindingError> OwningAllocation::view(uint64_t start, uint64_t end) const {
  check_live();
  // The range is half open. With 16 bytes, 16..16 is a valid empty view and 8..17 is refused.
  // Testing start against end first also rules out a start beyond the allocation.
  if (start > end || end > size_) return tl::unexpected(BindingError::ViewOutOfRange{start, end, size_});
  views_->fetch_add(1);
  auto counter = views_;
  // The pointer does not own the memory; its deleter only lowers the count that holds up a
  // release. Copies of it share one deleter call, so a view counts once until its last copy is
  // gone. The captured counter stays valid even if the allocation object goes first.
  return std::shared_ptr<const void>(static_cast<const uint8_t*>(ptr_) + start,
                                     [counter](const void*) { counter->fetch_sub(1); });
}

// ---- Release ------------------------------------------------------------------

tl::expected<ReleaseTicket, std::pair<BindingError, OwningAllocation>> prepare_explicit_release(
    OwningAllocation allocation) {
  // Every refusal hands the allocation back with the error, so the caller still owns it and
  // decides what happens to it.
  auto refuse = [&](BindingError e) {
    return tl::unexpected(std::make_pair(std::move(e), std::move(allocation)));
  };
  // The reference outlives the move in refuse: the pointer to the record travels with the
  // allocation into the returned error, so the mutex still exists when the lock lets go.
  MechanismRecord& rec = *allocation.mechanism_;
  std::unique_lock lock(rec.mu);
  if (rec.poisoned) return refuse(BindingError::LockPoisoned{"preparing explicit release"});
  // Lost and terminated mechanisms refuse. A retired one passes: it no longer allocates but still
  // takes its memory back.
  if (rec.state == MechanismState::DeviceLost)
    return refuse(BindingError::DeviceWasLost{rec.binding.device,
                                              rec.lost_reason.value_or("provider did not supply a reason")});
  if (rec.state == MechanismState::Terminated)
    return refuse(BindingError::MechanismStateForbids{rec.binding.mechanism, MechanismState::Terminated,
                                                      "preparing explicit release"});
  const BindingIdentity& mine = allocation.identity_.binding;
  if (mine.mechanism != rec.binding.mechanism || !(mine == rec.binding))
    return refuse(BindingError::BindingMismatch{rec.binding.id, mine.id});
  // Generations are not reused within a mechanism, so an entry missing here means the allocation
  // was already retired. The whole identity is compared as well as the key.
  auto it = rec.live.find(allocation.identity_.generation);
  if (it == rec.live.end() || !(it->second == allocation.identity_))
    return refuse(BindingError::StaleMetadata{allocation.identity_});
  if (const uint64_t views = allocation.views_->load(); views > 0)
    return refuse(BindingError::OutstandingViews{allocation.identity_, views});
  // From here on the identity is stale and a second release of it is refused; the ticket alone
  // decides what becomes of the memory.
  rec.live.erase(it);
  rec.in_flight.fetch_add(1);
  // Must come before the ticket is built: its constructor takes the registry's mu_, while
  // remove_mechanism takes mu_ first and then this mutex. Holding both in the opposite order could
  // deadlock.
  lock.unlock();
  return ReleaseTicket(std::move(allocation));
}

// Takes over everything but the view counter, which is no longer needed because the preparation
// found no views left.
ReleaseTicket::ReleaseTicket(OwningAllocation&& a)
    : ptr_(a.ptr_), size_(a.size_), identity_(a.identity_), mechanism_(std::move(a.mechanism_)),
      registry_(std::move(a.registry_)), lease_(std::move(a.lease_)), done_(false) {
  // Keeps the source's destructor from releasing the same memory again.
  a.consumed_ = true;
  if (registry_) {
    std::lock_guard lock(registry_->mu_);
    // The mechanism's own count was raised during preparation; settle_in_flight lowers both.
    ++registry_->in_flight_;
  }
}

ReleaseTicket::ReleaseTicket(ReleaseTicket&& o) noexcept
    : ptr_(o.ptr_), size_(o.size_), identity_(o.identity_), mechanism_(std::move(o.mechanism_)),
      registry_(std::move(o.registry_)), lease_(std::move(o.lease_)), done_(std::exchange(o.done_, true)) {}

// A ticket that is neither completed nor moved from quarantines its memory as abandoned.
ReleaseTicket::~ReleaseTicket() {
  if (done_) return;
  ReleaseTicket self(std::move(*this));
  (void)std::move(self).complete_with_reason(ReleaseFailure{ReleaseFailure::Reason::Abandoned});
}

void ReleaseTicket::settle_in_flight() {
  decrement_saturating(mechanism_->in_flight);
  if (registry_) registry_->settle_release();
}

// Gives the memory back to the mechanism, which answers with the number of bytes it took. Anything
// short of the full size is an error, and the remainder goes into quarantine.
tl::expected<ReleaseOutcome, BindingError> ReleaseTicket::complete() && {
  ReleaseTicket self(std::move(*this));
  // Set at once, so that self's destructor does not treat the ticket as abandoned and quarantine
  // the memory as well.
  self.done_ = true;
  self.settle_in_flight();
  const uint64_t released = self.mechanism_->physical->release(self.ptr_, self.size_);
  if (released >= self.size_) {
    self.lease_.reset();  // the ledger gets the bytes back
    return ReleaseOutcome{self.identity_, self.size_, ReleaseState::Released, std::nullopt};
  }
  const uint64_t left = self.size_ - released;
  // The lease shrinks to what is still held. If 1024 of 4096 bytes come back, 3072 stay leased and
  // are quarantined.
  if (self.lease_) self.lease_->release_bytes(released);
  const ReleaseFailure failure{ReleaseFailure::Reason::PartialRelease};
  QuarantinedAllocation q{self.identity_, left, ReleaseState::PartiallyUnmapped, failure, self.ptr_, self.lease_};
  {
    // Held for the counter alone and dropped before record_quarantine takes the registry's lock,
    // so the two are not nested.
    std::lock_guard lock(self.mechanism_->mu);
    ++self.mechanism_->quarantined;
  }
  if (self.registry_) self.registry_->record_quarantine(q);
  return tl::unexpected(BindingError::ReleaseIncomplete{self.identity_, left, ReleaseState::PartiallyUnmapped, failure});
}

// Ends the release without calling the mechanism: the whole allocation is kept and listed as
// quarantined with the given reason.
ReleaseOutcome ReleaseTicket::complete_with_reason(ReleaseFailure failure) && {
  ReleaseTicket self(std::move(*this));
  self.done_ = true;
  self.settle_in_flight();
  // The entry shares the lease, so the bytes stay reserved after the ticket is gone.
  QuarantinedAllocation q{self.identity_, self.size_, ReleaseState::Quarantined, failure, self.ptr_, self.lease_};
  {
    std::lock_guard lock(self.mechanism_->mu);
    ++self.mechanism_->quarantined;
  }
  // The bytes stay owned (and leased) under the mechanism.
  if (self.registry_) self.registry_->record_quarantine(q);
  return ReleaseOutcome{self.identity_, self.size_, ReleaseState::Quarantined, failure};
}

// ---- Binding-issued buffers ----------------------------------------------------

void BindingAccount::issued(uint64_t bytes) {
  std::lock_guard lock(mu_);
  counts_.live_bytes += bytes;
}

void BindingAccount::report(const ReleaseOutcome& outcome) {
  std::lock_guard lock(mu_);
  // Clamped, so that a report larger than the live count leaves zero instead of wrapping.
  counts_.live_bytes -= std::min(counts_.live_bytes, outcome.bytes);
  switch (outcome.state) {
    case ReleaseState::Released:
      ++counts_.released;
      counts_.released_bytes += outcome.bytes;
      break;
    case ReleaseState::DeviceLost:
      ++counts_.device_lost;
      counts_.device_lost_bytes += outcome.bytes;
      break;
    // Partly released and otherwise retained memory both count as quarantined.
    default:
      ++counts_.quarantined;
      counts_.quarantined_bytes += outcome.bytes;
      break;
  }
}

BindingAccount::Counts BindingAccount::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

ReleaseOutcome drop_binding_allocation(OwningAllocation allocation, BindingAccount& account) {
  // A consumed allocation has nothing to give up, so it is answered with zero bytes and the
  // account is not touched.
  if (allocation.consumed_) return ReleaseOutcome{allocation.identity_, 0, ReleaseState::Released, std::nullopt};
  // Copied first, because the allocation is moved away below and the outcome still needs both.
  const AllocationIdentity identity = allocation.identity_;
  const uint64_t bytes = allocation.size_;
  ReleaseOutcome outcome;
  auto ticket = prepare_explicit_release(std::move(allocation));
  if (ticket) {
    outcome = std::move(*ticket).complete_with_reason(ReleaseFailure{ReleaseFailure::Reason::DroppedWithoutRelease});
  } else {
    // Refused: the memory stays where it is, and so does its ledger lease.
    OwningAllocation& back = ticket.error().second;
    // Without this, back's destructor would try the release once more.
    back.consumed_ = true;
    const bool lost = ticket.error().first.as<BindingError::DeviceWasLost>() != nullptr;
    outcome = lost ? ReleaseOutcome{identity, bytes, ReleaseState::DeviceLost,
                                    ReleaseFailure{ReleaseFailure::Reason::ContextLost}}
                   : ReleaseOutcome{identity, bytes, ReleaseState::Quarantined,
                                    ReleaseFailure{ReleaseFailure::Reason::DroppedWithoutRelease}};
    // back dies at the end of this branch and would take the lease with it, and the ledger would
    // then count occupied memory as free. The account keeps the lease instead. The lock ends with
    // this block because report takes the same mutex.
    if (back.lease_) {
      std::lock_guard lock(account.mu_);
      account.retained_.push_back(std::move(back.lease_));
    }
  }
  account.report(outcome);
  return outcome;
}

tl::expected<ReleaseOutcome, std::pair<BindingError, std::optional<OwningAllocation>>> release_binding_allocation(
    OwningAllocation allocation, BindingAccount* account) {
  // Read before the move; size() throws if the allocation was already consumed.
  const uint64_t bytes = allocation.size();
  auto ticket = prepare_explicit_release(std::move(allocation));
  // A refusal at this stage returns the allocation and leaves the account alone, since its bytes
  // are still live.
  if (!ticket) {
    auto& [error, back] = ticket.error();
    return tl::unexpected(std::make_pair(std::move(error), std::optional<OwningAllocation>(std::move(back))));
  }
  auto outcome = std::move(*ticket).complete();
  if (!outcome) {
    // Whatever the mechanism kept is quarantined under the registry.
    if (const auto* left = outcome.error().as<BindingError::ReleaseIncomplete>(); left && account)
      account->report(ReleaseOutcome{left->allocation, bytes, left->state, left->failure});
    // No allocation comes back here: the ticket had already taken it over, and the caller has
    // nothing to retry with.
    return tl::unexpected(std::make_pair(std::move(outcome.error()), std::optional<OwningAllocation>()));
  }
  if (account) account->report(*outcome);
  return *outcome;
}

BindingBuffer::BindingBuffer(OwningAllocation allocation, std::shared_ptr<BindingAccount> account)
    : account_(std::move(account)) {
  // Asked for before the move, after which size() would throw.
  const uint64_t bytes = allocation.size();
  allocation_.emplace(std::move(allocation));
  if (account_) account_->issued(bytes);
}

BindingBuffer::~BindingBuffer() {
  // An optional that was moved from still holds a value, so a consumed allocation has to be
  // recognised as well as an empty optional.
  if (!allocation_ || allocation_->consumed()) return;
  OwningAllocation a = std::move(*allocation_);
  allocation_.reset();
  // Without an account the allocation's own drop quarantines it.
  if (account_) (void)drop_binding_allocation(std::move(a), *account_);
}

// May be called again after a refusal, for instance once the last view is gone. After a success or
// a partial release the buffer is empty, and another call trips the invariant.
tl::expected<ReleaseOutcome, BindingError> BindingBuffer::release() {
  support::check_invariant(allocation_.has_value() && !allocation_->consumed(),
                           "BindingBuffer::release: the buffer was already released");
  OwningAllocation a = std::move(*allocation_);
  allocation_.reset();
  auto released = release_binding_allocation(std::move(a), account_.get());
  if (released) return *released;
  auto& [error, back] = released.error();
  // Only a refusal returns the allocation; putting it back makes the buffer its owner again.
  if (back) allocation_.emplace(std::move(*back));
  return tl::unexpected(std::move(error));
}

tl::expected<BindingBuffer, BindingError> BindingIssuer::issue(uint64_t bytes, MemoryKind role) const {
  auto a = registry->allocate(device, bytes, role);
  if (!a) return tl::unexpected(std::move(a.error()));
  // The buffer's constructor adds the bytes to the account, so a failed allocation is not counted.
  return BindingBuffer(std::move(*a), account);
}

// ---- Registry -----------------------------------------------------------------

tl::expected<std::shared_ptr<BindingRegistry>, BindingError> BindingRegistry::create() {
  uint64_t cur = g_next_registry.load();
  for (;;) {
    // The largest number is never handed out, so the counter cannot wrap and repeat an earlier
    // registry's number. A failed exchange reloads cur and goes through this test again.
    if (cur == std::numeric_limits<uint64_t>::max()) return tl::unexpected(BindingError::IdentitySpaceExhausted{});
    if (g_next_registry.compare_exchange_weak(cur, cur + 1)) break;
  }
  // allocate calls shared_from_this, which needs the registry to be owned by a shared_ptr.
  return std::shared_ptr<BindingRegistry>(new BindingRegistry(cur));
}

// Setting a number already handed out would make two registries accept each other's identities as
// their own.
void BindingRegistry::set_next_registry_number_for_tests(uint64_t next) { g_next_registry.store(next); }

// The ledger may be null; allocations under this authority then carry no lease.
AuthorityIdentity BindingRegistry::register_authority(std::shared_ptr<LeaseLedger> ledger) {
  std::lock_guard lock(mu_);
  // One serial counter serves all kinds of identity, so no two identities of a registry share a
  // serial.
  AuthorityIdentity id{{number_, next_serial_++}};
  authorities_.emplace(id, Authority{std::move(ledger)});
  return id;
}

ProviderContextIdentity BindingRegistry::register_provider_context(DeviceKey device) {
  std::lock_guard lock(mu_);
  ProviderContextIdentity id{{number_, next_serial_++}};
  contexts_.emplace(id, Context{device, 0});
  return id;
}

// Registering does not make the mechanism available to allocate; it must also be selected for its
// device. The context and authority must already be registered here, and the context must belong
// to the same device.
tl::expected<MechanismIdentity, BindingError> BindingRegistry::register_mechanism(
    ProviderContextIdentity context, AuthorityIdentity authority, DeviceKey device,
    std::shared_ptr<MemoryMechanism> mechanism) {
  std::lock_guard lock(mu_);
  if (context.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"provider context"});
  if (authority.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"authority"});
  auto ctx = contexts_.find(context);
  if (ctx == contexts_.end()) return tl::unexpected(BindingError::ProviderContextNotRegistered{context});
  if (!authorities_.contains(authority)) return tl::unexpected(BindingError::AuthorityNotRegistered{authority});
  if (!(ctx->second.device == device))
    return tl::unexpected(BindingError::DeviceConflict{"a mechanism", device, ctx->second.device});
  MechanismIdentity id{{number_, next_serial_++}};
  auto record = std::make_shared<MechanismRecord>();
  // The binding takes a serial of its own after the mechanism's: with 3 next, the mechanism gets 3
  // and its binding 4.
  record->binding = BindingIdentity{BindingId{{number_, next_serial_++}}, 0, device, id, context, authority};
  record->physical = std::move(mechanism);
  mechanisms_.emplace(id, Mechanism{context, authority, std::move(record)});
  return id;
}

tl::expected<void, BindingError> BindingRegistry::select_mechanism(DeviceKey device, MechanismIdentity mechanism) {
  std::lock_guard lock(mu_);
  if (mechanism.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"mechanism"});
  auto it = mechanisms_.find(mechanism);
  if (it == mechanisms_.end()) return tl::unexpected(BindingError::MechanismNotRegistered{mechanism});
  const DeviceKey registered = it->second.record->binding.device;
  if (!(registered == device)) return tl::unexpected(BindingError::DeviceConflict{"a mechanism", device, registered});
  // Replaces an earlier selection for the device. Allocations made before keep the record of the
  // mechanism they came from.
  selected_[{static_cast<uint8_t>(device.tier), device.index}] = mechanism;
  return {};
}

tl::expected<void, BindingError> BindingRegistry::set_mechanism_state(MechanismIdentity mechanism,
                                                                      MechanismState state,
                                                                      std::optional<std::string> lost_reason) {
  // The record is copied out under mu_ and locked only after mu_ is free, so the two locks are not
  // held together. The shared pointer keeps it alive if the mechanism is removed in between.
  std::shared_ptr<MechanismRecord> record;
  {
    std::lock_guard lock(mu_);
    if (mechanism.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"mechanism"});
    auto it = mechanisms_.find(mechanism);
    if (it == mechanisms_.end()) return tl::unexpected(BindingError::MechanismNotRegistered{mechanism});
    record = it->second.record;
  }
  std::lock_guard lock(record->mu);
  record->state = state;
  // Overwritten on every change, so a call without a reason clears an earlier one; release then
  // falls back to its standard text.
  record->lost_reason = std::move(lost_reason);
  return {};
}

tl::expected<void, BindingError> BindingRegistry::remove_mechanism(MechanismIdentity mechanism) {
  std::lock_guard lock(mu_);
  if (mechanism.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"mechanism"});
  auto it = mechanisms_.find(mechanism);
  if (it == mechanisms_.end()) return tl::unexpected(BindingError::MechanismNotRegistered{mechanism});
  {
    // Takes the record's lock while holding mu_. Code that holds a record's lock must therefore
    // not wait for mu_.
    std::lock_guard rec(it->second.record->mu);
    if (it->second.record->quarantined > 0)
      return tl::unexpected(BindingError::QuarantineRetained{mechanism, it->second.record->quarantined});
  }
  // A selection left behind would make allocate look up a mechanism that is gone, and at() would
  // throw.
  std::erase_if(selected_, [&](const auto& entry) { return entry.second == mechanism; });
  mechanisms_.erase(it);
  return {};
}

tl::expected<void, BindingError> BindingRegistry::remove_authority(AuthorityIdentity authority) {
  std::lock_guard lock(mu_);
  if (authority.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"authority"});
  if (!authorities_.contains(authority)) return tl::unexpected(BindingError::AuthorityNotRegistered{authority});
  // allocate fetches the authority of the selected mechanism with at(), so an authority has to
  // stay for as long as a mechanism names it.
  for (const auto& [id, m] : mechanisms_)
    if (m.authority == authority) return tl::unexpected(BindingError::AuthorityHasMechanism{authority});
  authorities_.erase(authority);
  return {};
}

tl::expected<void, BindingError> BindingRegistry::remove_provider_context(ProviderContextIdentity context) {
  std::lock_guard lock(mu_);
  if (context.registry != number_) return tl::unexpected(BindingError::ForeignIdentity{"provider context"});
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return tl::unexpected(BindingError::ProviderContextNotRegistered{context});
  // Operations begun but not yet ended keep the context in place, as does a mechanism registered
  // on it.
  if (it->second.busy > 0) return tl::unexpected(BindingError::ProviderContextBusy{context, it->second.busy});
  for (const auto& [id, m] : mechanisms_)
    if (m.context == context) return tl::unexpected(BindingError::ProviderContextHasMechanism{context});
  contexts_.erase(it);
  return {};
}

// Each successful call needs a matching end_context_operation, or the context can no longer be
// removed.
tl::expected<void, BindingError> BindingRegistry::begin_context_operation(ProviderContextIdentity context) {
  std::lock_guard lock(mu_);
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return tl::unexpected(BindingError::ProviderContextNotRegistered{context});
  ++it->second.busy;
  return {};
}

void BindingRegistry::end_context_operation(ProviderContextIdentity context) {
  std::lock_guard lock(mu_);
  // An unknown context or a surplus call is ignored, so the unsigned count cannot wrap below zero.
  if (auto it = contexts_.find(context); it != contexts_.end() && it->second.busy > 0) --it->second.busy;
}

// Works in three stages: look up the selected mechanism and its ledger under mu_, reserve the
// bytes with the ledger, then allocate under the record's lock. Failing at a later stage drops the
// local lease, which gives the reservation back.
tl::expected<OwningAllocation, BindingError> BindingRegistry::allocate(DeviceKey device, uint64_t bytes,
                                                                       MemoryKind role) {
  std::shared_ptr<MechanismRecord> record;
  std::shared_ptr<LeaseLedger> ledger;
  {
    std::lock_guard lock(mu_);
    auto sel = selected_.find({static_cast<uint8_t>(device.tier), device.index});
    if (sel == selected_.end()) return tl::unexpected(BindingError::NoSelectedMechanism{device});
    // at() finds both entries because remove_mechanism clears selections and remove_authority
    // refuses while a mechanism uses it.
    const Mechanism& m = mechanisms_.at(sel->second);
    record = m.record;
    ledger = authorities_.at(m.authority).ledger;
  }
  std::shared_ptr<PoolLease> lease;
  if (ledger) {
    // Reserved before the mechanism is asked, so a request the ledger turns down takes no memory.
    auto l = ledger->reserve(device.tier, bytes, role, number_);
    if (!l) return tl::unexpected(BindingError(std::move(l.error())));
    lease = std::make_shared<PoolLease>(std::move(*l));
  }
  // Held from the state check until the live entry exists, so set_mechanism_state cannot change
  // the state in between. Releases do not take this lock, so a mechanism can be asked to allocate
  // and release at the same time.
  std::unique_lock lock(record->mu);
  if (record->state != MechanismState::Active)
    return tl::unexpected(BindingError::MechanismStateForbids{record->binding.mechanism, record->state, "allocating"});
  void* ptr = record->physical->allocate(bytes);
  // Null means failure whatever the size, so a mechanism must return a real pointer even for zero
  // bytes.
  if (ptr == nullptr) {
    return tl::unexpected(BindingError(MemoryRequestError::AllocationFailed{
        std::string(memory_tier_name(device.tier)), bytes, "the mechanism had no memory"}));
  }
  OwningAllocation a;
  a.ptr_ = ptr;
  a.size_ = bytes;
  // The generation is drawn under the record's lock, which makes it unique within the mechanism
  // and fit to be the key in live.
  a.identity_ = AllocationIdentity{record->binding, record->next_generation++};
  record->live.emplace(a.identity_.generation, a.identity_);
  lock.unlock();
  a.mechanism_ = std::move(record);
  // The allocation keeps the registry alive, so that a late release can still settle its count and
  // record a quarantine there.
  a.registry_ = shared_from_this();
  a.lease_ = std::move(lease);
  a.views_ = std::make_shared<std::atomic<uint64_t>>(0);
  a.consumed_ = false;
  return a;
}

void BindingRegistry::record_quarantine(const QuarantinedAllocation& q) {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  quarantine_.push_back(q);
}

void BindingRegistry::settle_release() {
  std::lock_guard lock(mu_);
  // Stops at zero, like the mechanism's own counter.
  if (in_flight_ > 0) --in_flight_;
}

std::vector<QuarantinedAllocation> BindingRegistry::quarantined() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while further entries arrive.
  return quarantine_;
}

uint64_t BindingRegistry::releases_in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace ostrel::memory
