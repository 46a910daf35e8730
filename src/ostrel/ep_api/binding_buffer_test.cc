// Buffers issued through the memory binding layer: explicit release, and
// what dropping one leaves in the registry, the ledger and the binding's
// account for each mechanism state.
#include "ostrel/ep_api/binding_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/internal_error.h"

namespace ostrel::ep {
namespace {

using memory::BindingAccount;
using memory::MechanismState;
using memory::ReleaseFailure;
using memory::ReleaseState;

constexpr memory::DeviceKey kHost{memory::MemoryTier::Host, 0};
constexpr ir::DeviceId kCpu{ir::DeviceType::Cpu, 0};

// Gives back half of every allocation.
class HalfMechanism final : public memory::MemoryMechanism {
 public:
  void* allocate(uint64_t bytes) override { return ::operator new(bytes); }
  // The memory really goes back in full; only the returned count is halved. The binding layer
  // learns what was freed from that count, so for 100 bytes it is told 50.
  uint64_t release(void* ptr, uint64_t bytes) override {
    ::operator delete(ptr);
    return bytes / 2;
  }
};

// One registry, ledger and account with a single host mechanism selected. Each test, and each row
// of a table, builds its own, so counts start at zero and can be compared with exact numbers.
struct Binding {
  std::shared_ptr<memory::BindingRegistry> registry = *memory::BindingRegistry::create();
  // Each of the three figures is 1,048,576 bytes, far above the largest request here (256), so no
  // allocation fails for lack of capacity.
  std::shared_ptr<memory::LeaseLedger> ledger = memory::LeaseLedger::create(memory::TierBytes{1 << 20, 1 << 20, 1 << 20});
  std::shared_ptr<BindingAccount> account = std::make_shared<BindingAccount>();
  memory::MechanismIdentity mechanism;

  explicit Binding(std::shared_ptr<memory::MemoryMechanism> physical = memory::host_mechanism()) {
    // The order is fixed by the arguments: registering the mechanism takes both the context and
    // the authority, and selecting it takes the identity that registration returns. The authority
    // is tied to this ledger, which is why host_used() sees the allocations.
    auto authority = registry->register_authority(ledger);
    auto context = registry->register_provider_context(kHost);
    mechanism = *registry->register_mechanism(context, authority, kHost, std::move(physical));
    EXPECT_TRUE(registry->select_mechanism(kHost, mechanism));
  }
  // Passes the shared account along, so every buffer made here shows up in account->counts().
  DeviceBuffer buffer(uint64_t bytes) {
    auto b = allocate_binding_buffer(*registry, kHost, kCpu, bytes, 64, memory::MemoryKind::workspace(false), account);
    EXPECT_TRUE(b) << b.error().message();
    return std::move(*b);
  }
  uint64_t host_used() const { return ledger->used_bytes(memory::MemoryTier::Host); }
};

TEST(BindingBuffer, ExplicitReleaseFreesAndAccounts) {
  Binding s;
  DeviceBuffer b = s.buffer(256);
  EXPECT_EQ(b.form(), DeviceBuffer::Form::OwningAllocation);
  EXPECT_EQ(b.len(), 256u);
  EXPECT_EQ(s.account->counts().live_bytes, 256u);
  EXPECT_EQ(s.host_used(), 256u);

  auto outcome = release_binding_buffer(std::move(b));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, ReleaseState::Released);
  EXPECT_EQ(outcome->bytes, 256u);
  const auto c = s.account->counts();
  EXPECT_EQ(c.live_bytes, 0u);
  EXPECT_EQ(c.released, 1u);
  EXPECT_EQ(c.released_bytes, 256u);
  EXPECT_EQ(c.quarantined, 0u);
  EXPECT_EQ(s.host_used(), 0u);
  EXPECT_TRUE(s.registry->quarantined().empty());
  EXPECT_EQ(s.registry->releases_in_flight(), 0u);
  // Removal succeeds because nothing was quarantined; the drop test below shows the same call
  // refused when one record remains.
  EXPECT_TRUE(s.registry->remove_mechanism(s.mechanism));
}

// Dropping the buffer, by the state its mechanism is in when it goes.
TEST(BindingBuffer, DropQuarantinesOrMarksDeviceLost) {
  // One row of the table. `reason` is compared only when the registry holds a record, so in the
  // two rows with a count of 0 it is never checked.
  struct Case {
    MechanismState state;
    ReleaseState left;
    ReleaseFailure::Reason reason;
    size_t registry_quarantined;  // recorded by a completed ticket only
  };
  const Case cases[] = {
      {MechanismState::Active, ReleaseState::Quarantined, ReleaseFailure::Reason::DroppedWithoutRelease, 1},
      {MechanismState::Retired, ReleaseState::Quarantined, ReleaseFailure::Reason::DroppedWithoutRelease, 1},
      {MechanismState::DeviceLost, ReleaseState::DeviceLost, ReleaseFailure::Reason::ContextLost, 0},
      {MechanismState::Terminated, ReleaseState::Quarantined, ReleaseFailure::Reason::DroppedWithoutRelease, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(memory::mechanism_state_name(c.state)));
    Binding s;
    {
      // The buffer is issued first and the state changed while it is live, so the closing brace
      // drops it under c.state.
      DeviceBuffer b = s.buffer(128);
      ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, c.state));
    }
    const auto counts = s.account->counts();
    EXPECT_EQ(counts.live_bytes, 0u);
    EXPECT_EQ(counts.released, 0u);
    // The account keeps lost and quarantined allocations in separate counters. It counts the drop
    // in every row, even where the registry lists nothing: Terminated gives one quarantined in the
    // account and none in the registry.
    if (c.left == ReleaseState::DeviceLost) {
      EXPECT_EQ(counts.device_lost, 1u);
      EXPECT_EQ(counts.device_lost_bytes, 128u);
    } else {
      EXPECT_EQ(counts.quarantined, 1u);
      EXPECT_EQ(counts.quarantined_bytes, 128u);
    }
    // Nothing was freed, so the bytes stay leased.
    EXPECT_EQ(s.host_used(), 128u);
    EXPECT_EQ(s.registry->releases_in_flight(), 0u);
    const auto q = s.registry->quarantined();
    // Must be fatal, since the checks on q[0] rely on the size. Only the Active and Retired rows
    // enter the block below.
    ASSERT_EQ(q.size(), c.registry_quarantined);
    if (!q.empty()) {
      EXPECT_EQ(q[0].state, c.left);
      EXPECT_EQ(q[0].failure.reason, c.reason);
      EXPECT_EQ(q[0].failure.text(), "an owning allocation was dropped without explicit release");
      EXPECT_EQ(q[0].bytes, 128u);
      auto removed = s.registry->remove_mechanism(s.mechanism);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(),
                "mechanism " + memory::debug(s.mechanism) +
                    " still owns 1 quarantined allocation(s); removal would lose ownership that was deliberately "
                    "retained");
    }
  }
}

TEST(BindingBuffer, RefusedReleaseHandsTheBufferBack) {
  Binding s;
  DeviceBuffer b = s.buffer(64);
  // Saved before the move, to prove later that the very same allocation came back.
  void* const ptr = b.ptr();
  ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::Terminated));
  // A refusal carries a pair: the error, and the buffer when it is still whole. The one buffer
  // passes through three attempts here: refused under Terminated, refused under DeviceLost,
  // released under Retired.
  auto refused = release_binding_buffer(std::move(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().first.message(),
            "mechanism " + memory::debug(s.mechanism) + " is Terminated; preparing explicit release is not permitted");
  ASSERT_TRUE(refused.error().second.has_value());
  DeviceBuffer back = std::move(*refused.error().second);
  EXPECT_EQ(back.ptr(), ptr);
  EXPECT_EQ(back.len(), 64u);
  // The refusal changed no accounting; all 64 bytes still count as live.
  EXPECT_EQ(s.account->counts().live_bytes, 64u);

  ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::DeviceLost));
  auto lost = release_binding_buffer(std::move(back));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().first.message(),
            "device " + memory::debug(kHost) + " was lost: provider did not supply a reason");

  // Retired still permits an explicit release, so the buffer taken out of the second refusal can
  // be freed at last.
  ASSERT_TRUE(s.registry->set_mechanism_state(s.mechanism, MechanismState::Retired));
  auto done = release_binding_buffer(std::move(*lost.error().second));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, ReleaseState::Released);
  EXPECT_EQ(s.host_used(), 0u);
  EXPECT_EQ(s.account->counts().released_bytes, 64u);
}

// Of 100 bytes the mechanism reports 50 freed. The other 50 stay leased and quarantined, while
// live bytes drop to 0 because the buffer is gone. Unlike a refusal, the error holds no buffer to
// try again with.
TEST(BindingBuffer, PartialReleaseIsReportedAndQuarantined) {
  Binding s(std::make_shared<HalfMechanism>());
  DeviceBuffer b = s.buffer(100);
  auto partial = release_binding_buffer(std::move(b));
  ASSERT_FALSE(partial);
  EXPECT_FALSE(partial.error().second.has_value());
  EXPECT_NE(partial.error().first.message().find("left 50 byte(s) in the partially unmapped state: the allocator "
                                                 "released only part of the allocation"),
            std::string::npos);
  EXPECT_EQ(s.host_used(), 50u);
  EXPECT_EQ(s.account->counts().quarantined, 1u);
  EXPECT_EQ(s.account->counts().live_bytes, 0u);
  ASSERT_EQ(s.registry->quarantined().size(), 1u);
  EXPECT_EQ(s.registry->quarantined()[0].state, ReleaseState::PartiallyUnmapped);
}

TEST(BindingBuffer, BoundOwnerAndRawPointerRules) {
  Binding s;
  {
    auto a = s.registry->allocate(kHost, 32, memory::MemoryKind::workspace(false));
    ASSERT_TRUE(a);
    // The buffer spans 16 bytes of a 32-byte allocation. The later checks expect 32, since
    // accounting follows the owner's allocation and not the buffer's length.
    DeviceBuffer b = bound_owner_buffer(std::move(*a), kCpu, 16, s.registry, s.account);
    EXPECT_EQ(b.form(), DeviceBuffer::Form::BoundOwner);
    try {
      (void)std::move(b).into_raw();
      ADD_FAILURE() << "into_raw gave up a binding-issued pointer";
    } catch (const support::InternalError& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with this text.
      EXPECT_EQ(std::string(e.what()).rfind("DeviceBuffer::into_raw: this buffer carries a binding-issued owning "
                                            "allocation",
                                            0),
                0u);
    }
  }
  // The refused buffer was dropped with its owner: quarantined, not freed.
  EXPECT_EQ(s.account->counts().quarantined_bytes, 32u);
  EXPECT_EQ(s.registry->quarantined().size(), 1u);
  EXPECT_EQ(s.host_used(), 32u);

  // The owner travels intact with the pointer; dropping it is the drop path.
  DeviceBuffer b = s.buffer(16);
  // The owner leaves b here, so b's own destruction at the end of the test does nothing more, and
  // owner.reset() is the single drop.
  auto [ptr, owner] = std::move(b).into_raw_with_owner();
  EXPECT_NE(ptr, nullptr);
  owner.reset();
  // Two in total: the refused buffer from the block above and this one.
  EXPECT_EQ(s.account->counts().quarantined, 2u);
  EXPECT_EQ(s.registry->quarantined().size(), 2u);
}

}  // namespace
}  // namespace ostrel::ep
