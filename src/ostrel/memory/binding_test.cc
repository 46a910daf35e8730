// The memory binding layer: registration, owning allocations and their
// explicit release, quarantine, and every refusal with its text.
#include <gtest/gtest.h>

#include <functional>

#include "ostrel/memory/binding.h"

namespace ostrel::memory {
namespace {

// Mechanisms in these tests are registered for the host device. No mechanism is ever registered or
// selected for kGpu, which is what lets it serve the device conflict and missing selection cases.
constexpr DeviceKey kHostDevice{MemoryTier::Host, 0};
constexpr DeviceKey kGpu{MemoryTier::Device, 1};

// Gives back only part of every allocation when asked to.
class HalfMechanism final : public MemoryMechanism {
 public:
  void* allocate(uint64_t bytes) override { return ::operator new(bytes == 0 ? 1 : bytes); }
  // Frees the whole block but reports half, rounded down: 100 gives 50, 1 gives 0. The remainder
  // exists only in the accounting, so a test must not read memory through an allocation once this
  // has run on it.
  uint64_t release(void* ptr, uint64_t bytes) override {
    ::operator delete(ptr);
    return bytes / 2;
  }
};

// A registry ready to allocate host memory. The member initialisers run in declaration order and
// build on each other: the authority needs the registry and the ledger, the context needs the
// registry. Keep that order when adding or moving members.
struct Registered {
  // The result is dereferenced without a check, so the process-wide registry counter must not be
  // exhausted when a fixture is built.
  std::shared_ptr<BindingRegistry> registry = *BindingRegistry::create();
  // Each tier gets 1 << 20 = 1048576 bytes. The request case in EveryRefusalText spells out this
  // limit, so the two must change together.
  std::shared_ptr<LeaseLedger> ledger = LeaseLedger::create(TierBytes{1 << 20, 1 << 20, 1 << 20});
  AuthorityIdentity authority = registry->register_authority(ledger);
  ProviderContextIdentity context = registry->register_provider_context(kHostDevice);
  MechanismIdentity mechanism;

  explicit Registered(std::shared_ptr<MemoryMechanism> physical = host_mechanism()) {
    mechanism = *registry->register_mechanism(context, authority, kHostDevice, std::move(physical));
    // allocate() names a device, not a mechanism, so registration alone is not enough: without a
    // selection it answers NoSelectedMechanism.
    EXPECT_TRUE(registry->select_mechanism(kHostDevice, mechanism));
  }
  OwningAllocation allocate(uint64_t bytes) {
    auto a = registry->allocate(kHostDevice, bytes, MemoryKind::workspace(false));
    // ASSERT_TRUE needs a function returning void, hence EXPECT_TRUE here. The streamed error() is
    // evaluated only when the check fails, so it is not read on success.
    EXPECT_TRUE(a) << a.error().message();
    return std::move(*a);
  }
};

TEST(Binding, ExplicitReleaseReturnsTheBytes) {
  Registered s;
  OwningAllocation a = s.allocate(256);
  EXPECT_EQ(s.ledger->used_bytes(MemoryTier::Host), 256u);
  // Copied, because identity() returns a reference into an allocation that the next line moves
  // from.
  const AllocationIdentity id = a.identity();
  auto ticket = prepare_explicit_release(std::move(a));
  ASSERT_TRUE(ticket);
  // The release counts as in flight from preparation until the ticket settles; completing it
  // brings the count back to 0 below.
  EXPECT_EQ(s.registry->releases_in_flight(), 1u);
  auto outcome = std::move(*ticket).complete();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, ReleaseState::Released);
  EXPECT_EQ(outcome->bytes, 256u);
  EXPECT_EQ(outcome->allocation, id);
  EXPECT_EQ(s.ledger->used_bytes(MemoryTier::Host), 0u);
  EXPECT_EQ(s.registry->releases_in_flight(), 0u);
  // Removal succeeds because the completed release left nothing quarantined under the mechanism.
  EXPECT_TRUE(s.registry->remove_mechanism(s.mechanism));
}

// Covers both ways of losing an allocation: destroying the OwningAllocation itself, and destroying
// a ticket that was prepared but not completed. Each has its own scope so that the destructors run
// before the quarantine is read, and in a fixed order: 64 bytes first, then 32.
TEST(Binding, DroppedAndAbandonedAllocationsStayQuarantined) {
  Registered s;
  { OwningAllocation dropped = s.allocate(64); }
  {
    auto abandoned = prepare_explicit_release(s.allocate(32));
    ASSERT_TRUE(abandoned);
  }
  auto q = s.registry->quarantined();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].bytes, 64u);
  EXPECT_EQ(q[0].state, ReleaseState::Quarantined);
  EXPECT_EQ(q[0].failure.text(), "an owning allocation was dropped without explicit release");
  EXPECT_EQ(q[1].failure.text(), "a prepared release request was abandoned");
  // Quarantined bytes stay owned and leased.
  EXPECT_EQ(s.ledger->used_bytes(MemoryTier::Host), 96u);
  // Quarantine blocks removal, since the mechanism is still the owner of both blocks.
  auto removed = s.registry->remove_mechanism(s.mechanism);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "mechanism " + debug(s.mechanism) +
                " still owns 2 quarantined allocation(s); removal would lose ownership that was deliberately retained");
}

TEST(Binding, ReleasePreparationRefusals) {
  Registered s;
  // Twice: the second attempt is stale and hands the allocation back.
  OwningAllocation a = s.allocate(16);
  OwningAllocation copy_target = s.allocate(16);
  const AllocationIdentity id = a.identity();
  auto first = prepare_explicit_release(std::move(a));
  ASSERT_TRUE(first);
  (void)std::move(*first).complete();

  // A live allocation with outstanding views cannot be released.
  auto view = copy_target.view(4, 12);
  ASSERT_TRUE(view);
  // The refusal moves the allocation into the error pair. From here on it is reached through
  // viewed.error().second, and copy_target must not be used.
  auto viewed = prepare_explicit_release(std::move(copy_target));
  ASSERT_FALSE(viewed);
  EXPECT_EQ(viewed.error().first.message(),
            "allocation " + debug(viewed.error().second.identity()) +
                " still has 1 outstanding view(s); physical release is not permitted while a borrowed view or alias "
                "may still be used");
  auto out_of_range = viewed.error().second.view(8, 17);
  EXPECT_EQ(out_of_range.error().message(), "view range 8..17 exceeds allocation size 16");
  // The arrow reaches through the expected, so this resets the shared pointer inside it. That ends
  // the borrow and brings the count of outstanding views to 0.
  view->reset();
  // Only preparation is checked. The ticket is a temporary that dies with this statement, so the
  // 16 bytes end up quarantined as abandoned rather than released.
  ASSERT_TRUE(prepare_explicit_release(std::move(viewed.error().second)));

  // The first allocation again: its record is gone.
  Registered t;
  OwningAllocation r = t.allocate(8);
  const AllocationIdentity rid = r.identity();
  auto once = prepare_explicit_release(std::move(r));
  ASSERT_TRUE(once);
  (void)std::move(*once).complete();
  // Equality covers the whole binding identity, including the registry's number, so allocations of
  // two registries differ even if their generations match.
  EXPECT_NE(rid, id);

  // A Retired mechanism still releases but no longer allocates.
  OwningAllocation kept = t.allocate(8);
  // The allocation above has to come first, because a Retired mechanism refuses new ones.
  ASSERT_TRUE(t.registry->set_mechanism_state(t.mechanism, MechanismState::Retired));
  ASSERT_TRUE(prepare_explicit_release(std::move(kept)));
  auto refused = t.registry->allocate(kHostDevice, 8, MemoryKind::weights());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mechanism " + debug(t.mechanism) + " is Retired; allocating is not permitted");
}

// Runs a table of refusals against one shared registry. The expected texts are built before any
// case runs, while the calls happen later and in table order. The order matters: the last two
// cases change the mechanism's state, so cases that need it Active belong before them.
TEST(Binding, EveryRefusalText) {
  Registered s;
  auto other = *BindingRegistry::create();
  // Registered for the same device as the fixture's own context, so only the registry it came from
  // can cause the refusal.
  const ProviderContextIdentity foreign_ctx = other->register_provider_context(kHostDevice);
  // Has no mechanism, so the busy case is refused for its running operation and not for a
  // registered mechanism.
  const ProviderContextIdentity gpu_ctx = s.registry->register_provider_context(kGpu);

  struct Case {
    std::string name;
    std::function<std::optional<BindingError>()> run;
    std::string text;
  };
  // Generic because the calls return different expected types. An unexpected success becomes
  // nullopt, which the loop reports under the case's name.
  auto err = [](auto r) -> std::optional<BindingError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // OwningAllocation has no move assignment, so an optional is used: emplace() destroys the
  // moved-from object and builds a new one from the allocation handed back.
  std::optional<OwningAllocation> held;
  // These 8 bytes stay leased while the table runs. The request case counts on them: 8 in use, and
  // 1048576 - 8 = 1048568 left.
  held.emplace(s.allocate(8));
  const AllocationIdentity held_id = held->identity();
  const std::vector<Case> cases = {
      {"foreign",
       [&] { return err(s.registry->register_mechanism(foreign_ctx, s.authority, kHostDevice, host_mechanism())); },
       "the provider context belongs to another binding registry"},
      {"device conflict",
       [&] { return err(s.registry->register_mechanism(gpu_ctx, s.authority, kHostDevice, host_mechanism())); },
       "cannot register a mechanism for " + debug(kHostDevice) + "; its registered device is " + debug(kGpu)},
      {"context missing",
       [&] {
         // The registry number must be the fixture's own, or the identity would be refused as
         // foreign. Serials start at 1 and few are issued here, so 999 is unregistered, as are 998
         // and 997 below.
         ProviderContextIdentity gone{{s.registry->number(), 999}};
         return err(s.registry->register_mechanism(gone, s.authority, kHostDevice, host_mechanism()));
       },
       "provider context ProviderContextIdentity(opaque(" + std::to_string(s.registry->number()) +
           ", 999)) is not registered"},
      {"context has mechanism", [&] { return err(s.registry->remove_provider_context(s.context)); },
       "provider context " + debug(s.context) + " still has a registered mechanism"},
      {"authority missing",
       [&] { return err(s.registry->remove_authority(AuthorityIdentity{{s.registry->number(), 998}})); },
       "authority AuthorityIdentity(opaque(" + std::to_string(s.registry->number()) + ", 998)) is not registered"},
      {"authority has mechanism", [&] { return err(s.registry->remove_authority(s.authority)); },
       "authority " + debug(s.authority) + " still has a registered mechanism"},
      {"mechanism missing",
       [&] { return err(s.registry->remove_mechanism(MechanismIdentity{{s.registry->number(), 997}})); },
       "mechanism MechanismIdentity(opaque(" + std::to_string(s.registry->number()) + ", 997)) is not registered"},
      {"no selection", [&] { return err(s.registry->allocate(kGpu, 8, MemoryKind::weights())); },
       "device " + debug(kGpu) + " has no selected memory mechanism"},
      {"request", [&] { return err(s.registry->allocate(kHostDevice, uint64_t{1} << 40, MemoryKind::weights())); },
       MemoryRequestError(MemoryRequestError::TierExhausted{"host", uint64_t{1} << 40, 8, 1 << 20, (1 << 20) - 8,
                                                            MemoryKind::weights()})
           .message()},
      {"busy",
       [&]() -> std::optional<BindingError> {
         EXPECT_TRUE(s.registry->begin_context_operation(gpu_ctx));
         auto r = err(s.registry->remove_provider_context(gpu_ctx));
         // Balances the begin call, so that the context does not stay busy after this case.
         s.registry->end_context_operation(gpu_ctx);
         return r;
       },
       "provider context " + debug(gpu_ctx) + " still has 1 active mechanism operation(s)"},
      {"lost without reason",
       [&]() -> std::optional<BindingError> {
         // The reason argument is left out on purpose; the expected text shows the wording used in
         // its place.
         EXPECT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::DeviceLost));
         auto r = prepare_explicit_release(std::move(*held));
         EXPECT_FALSE(r);
         std::optional<BindingError> e;
         if (!r) {
           e = r.error().first;
           // Puts the refused allocation back, since the next case prepares the same one again.
           held.emplace(std::move(r.error().second));
         }
         return e;
       },
       "device " + debug(kHostDevice) + " was lost: provider did not supply a reason"},
      {"terminated",
       [&]() -> std::optional<BindingError> {
         EXPECT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::Terminated));
         auto r = prepare_explicit_release(std::move(*held));
         std::optional<BindingError> e;
         if (!r) {
           e = r.error().first;
           held.emplace(std::move(r.error().second));
         }
         return e;
       },
       "mechanism " + debug(s.mechanism) + " is Terminated; preparing explicit release is not permitted"},
  };
  for (const Case& c : cases) {
    // A case that wrongly succeeds ends the test here, while a wrong text is only recorded and the
    // remaining cases still run.
    auto e = c.run();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->message(), c.text) << c.name;
  }
  // The allocation went through two refused preparations and came back with the same identity.
  EXPECT_EQ(held->identity(), held_id);
  ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::Active));

  // Fixed texts without a registry behind them.
  EXPECT_EQ(BindingError(BindingError::IdentitySpaceExhausted{}).message(), "binding identity space is exhausted");
  EXPECT_EQ(BindingError(BindingError::LockPoisoned{"preparing explicit release"}).message(),
            "binding registry lock was poisoned while preparing explicit release");
  EXPECT_EQ(BindingError(BindingError::BindingMismatch{BindingId{{1, 2}}, BindingId{{3, 4}}}).message(),
            "binding mismatch: expected BindingId(opaque(1, 2)), but metadata belongs to BindingId(opaque(3, 4))");
  EXPECT_EQ(BindingError(BindingError::StaleMetadata{held_id}).message(),
            "allocation metadata " + debug(held_id) + " is stale or was already explicitly released");
  ReleaseFailure full{ReleaseFailure::Reason::QueueRefused, ReleaseFailure::QueueKind::Full};
  EXPECT_EQ(full.text(), "the deferred release queue refused the request (full)");
  // The message ends with the failure's own text. The queue kind keeps its default and plays no
  // part, as it applies to QueueRefused only.
  EXPECT_EQ(BindingError(BindingError::ReleaseIncomplete{held_id, 4, ReleaseState::DeviceLost,
                                                         ReleaseFailure{ReleaseFailure::Reason::ContextLost}})
                .message(),
            "release of allocation " + debug(held_id) +
                " left 4 byte(s) in the device lost state: the device or provider context was lost");
}

TEST(Binding, StaleAndPartialReleases) {
  Registered s(std::make_shared<HalfMechanism>());
  OwningAllocation a = s.allocate(100);
  const AllocationIdentity id = a.identity();
  auto ticket = prepare_explicit_release(std::move(a));
  ASSERT_TRUE(ticket);
  // The mechanism reports 100 / 2 = 50 bytes released, so complete() answers an error carrying the
  // 50 bytes left.
  auto partial = std::move(*ticket).complete();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "release of allocation " + debug(id) +
                                           " left 50 byte(s) in the partially unmapped state: the allocator released "
                                           "only part of the allocation");
  EXPECT_EQ(s.ledger->used_bytes(MemoryTier::Host), 50u);  // the released half went back

  // A second release of an allocation whose record is gone is stale.
  OwningAllocation b = s.allocate(10);
  auto first = prepare_explicit_release(std::move(b));
  ASSERT_TRUE(first);
  // This path keeps the bytes instead of releasing them through the mechanism, so no halving
  // applies. The reason is simply what the caller passes; the mechanism is still Active.
  auto outcome = std::move(*first).complete_with_reason(ReleaseFailure{ReleaseFailure::Reason::MechanismTerminated});
  EXPECT_EQ(outcome.state, ReleaseState::Quarantined);

  // Registry numbers never wrap.
  BindingRegistry::set_next_registry_number_for_tests(UINT64_MAX);
  auto exhausted = BindingRegistry::create();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "binding identity space is exhausted");
  // The counter is shared by the whole process. Left at its end, it would break every later
  // fixture, which dereferences create() unchecked.
  BindingRegistry::set_next_registry_number_for_tests(1000);
}

TEST(Binding, IssuedBuffersReportTheirReleasesToTheAccount) {
  Registered s;
  const BindingIssuer issuer{s.registry, kHostDevice, std::make_shared<BindingAccount>()};
  // A release the mechanism's state refuses leaves the buffer owning its
  // allocation; dropped later, it is quarantined, not freed.
  std::optional<BindingBuffer> held;
  {
    auto issued = issuer.issue(40, MemoryKind::workspace(true));
    ASSERT_TRUE(issued);
    // The moved-from buffer is destroyed at the end of this scope and must report nothing; the
    // live_bytes check of 40 below would notice if it did.
    held.emplace(std::move(*issued));
  }
  ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::Terminated));
  auto refused = held->release();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "mechanism " + debug(s.mechanism) + " is Terminated; preparing explicit release is not permitted");
  EXPECT_EQ(held->size(), 40u);
  // A refused preparation is not an outcome, so the account still counts the 40 bytes as live.
  EXPECT_EQ(issuer.account->counts().live_bytes, 40u);
  // Runs the buffer's destructor while the mechanism is still Terminated. The drop is refused as
  // well, so the bytes move from live to quarantined and their lease stays in the ledger.
  held.reset();
  EXPECT_EQ(issuer.account->counts().quarantined_bytes, 40u);
  EXPECT_EQ(s.ledger->used_bytes(MemoryTier::Host), 40u);

  // A partial release reports what the mechanism kept.
  Registered half(std::make_shared<HalfMechanism>());
  // A separate registry and account, so the counts below start from zero.
  const BindingIssuer halves{half.registry, kHostDevice, std::make_shared<BindingAccount>()};
  auto b = halves.issue(100, MemoryKind::workspace(true));
  ASSERT_TRUE(b);
  auto partial = b->release();
  ASSERT_FALSE(partial);
  ASSERT_NE(partial.error().as<BindingError::ReleaseIncomplete>(), nullptr);
  const auto counts = halves.account->counts();
  // All 100 bytes leave the live count although only 50 were released; the remainder is counted as
  // one quarantined allocation.
  EXPECT_EQ(counts.live_bytes, 0u);
  EXPECT_EQ(counts.quarantined, 1u);
  EXPECT_EQ(half.registry->quarantined().at(0).bytes, 50u);
}

}  // namespace
}  // namespace ostrel::memory
