/*
 * Ties device buffers to allocations of the memory binding layer, so that dropping a buffer also
 * settles its allocation. Allocating wraps the allocation and its account in an owner object that
 * the DeviceBuffer carries. From there it ends in one of two ways: the owner's destructor drops
 * it, or release_binding_buffer takes it out and releases it explicitly, with errors reported. An
 * allocation sits in an optional that is emptied when it is handed on, so the two ways cannot both
 * act on it.
 */
#include "ostrel/ep_api/binding_buffer.h"

#include "support/internal_error.h"

namespace ostrel::ep {

namespace {
void drop_into(std::optional<memory::OwningAllocation>& allocation,
               const std::shared_ptr<memory::BindingAccount>& account) {
  // Empty after take(), or when a record was built without an allocation; there is nothing to drop
  // then.
  if (!allocation) return;
  memory::OwningAllocation a = std::move(*allocation);
  allocation.reset();
  if (account) {
    (void)memory::drop_binding_allocation(std::move(a), *account);
  }
  // Without an account the allocation's own drop quarantines it.
}
}  // namespace

OwningAllocationBox::OwningAllocationBox(memory::OwningAllocation allocation,
                                         std::shared_ptr<memory::BindingAccount> account)
    : account_(std::move(account)) {
  allocation_.emplace(std::move(allocation));
}

OwningAllocationBox::~OwningAllocationBox() { drop_into(allocation_, account_); }

memory::OwningAllocation OwningAllocationBox::take() {
  // An allocation can be taken once. The account stays in the box, so a caller that needs it must
  // copy it before the box goes.
  support::check_invariant(allocation_.has_value(), "OwningAllocationBox::take: the allocation was already taken");
  memory::OwningAllocation a = std::move(*allocation_);
  allocation_.reset();
  return a;
}

BoundOwnerRecord::BoundOwnerRecord(std::optional<memory::OwningAllocation> allocation,
                                   std::shared_ptr<memory::BindingRegistry> registry,
                                   std::shared_ptr<memory::BindingAccount> account)
    : allocation_(std::move(allocation)), registry_(std::move(registry)), account_(std::move(account)) {}

// The destructor body runs before the members are destroyed, so the registry handle is still held
// while the allocation is dropped.
BoundOwnerRecord::~BoundOwnerRecord() { drop_into(allocation_, account_); }

DeviceBuffer binding_buffer(memory::OwningAllocation allocation, ir::DeviceId device, uint64_t alignment,
                            std::shared_ptr<memory::BindingAccount> account) {
  // Pointer and length are read before the allocation is moved into its owner; reading them inside
  // the call below would depend on argument evaluation order.
  void* ptr = allocation.data();
  const uint64_t len = allocation.size();
  if (account) account->issued(len);
  return DeviceBuffer::from_owning_allocation(
      ptr, device, len, alignment, std::make_unique<OwningAllocationBox>(std::move(allocation), std::move(account)));
}

DeviceBuffer bound_owner_buffer(memory::OwningAllocation allocation, ir::DeviceId device, uint64_t alignment,
                                std::shared_ptr<memory::BindingRegistry> registry,
                                std::shared_ptr<memory::BindingAccount> account) {
  void* ptr = allocation.data();
  const uint64_t len = allocation.size();
  if (account) account->issued(len);
  // This owner is a BoundOwnerRecord, so release_binding_buffer does not accept the buffer; its
  // allocation goes when the buffer is dropped.
  return DeviceBuffer::from_bound_owner(
      ptr, device, len, alignment,
      std::make_unique<BoundOwnerRecord>(std::move(allocation), std::move(registry), std::move(account)));
}

tl::expected<DeviceBuffer, memory::BindingError> allocate_binding_buffer(
    memory::BindingRegistry& registry, memory::DeviceKey key, ir::DeviceId device, uint64_t bytes,
    uint64_t alignment, memory::MemoryKind role, std::shared_ptr<memory::BindingAccount> account) {
  auto a = registry.allocate(key, bytes, role);
  // On failure no buffer exists and the account has not been told of any bytes.
  if (!a) return tl::unexpected(std::move(a.error()));
  return binding_buffer(std::move(*a), device, alignment, std::move(account));
}

tl::expected<memory::ReleaseOutcome, std::pair<memory::BindingError, std::optional<DeviceBuffer>>>
release_binding_buffer(DeviceBuffer buffer) {
  // Device and alignment are saved first because unwrapping consumes the buffer, and both are
  // needed to rebuild it after a refusal.
  const ir::DeviceId device = buffer.device();
  const uint64_t alignment = buffer.alignment();
  auto [ptr, owner] = std::move(buffer).into_raw_with_owner();
  (void)ptr;
  auto* box = dynamic_cast<OwningAllocationBox*>(owner.get());
  support::check_invariant(box != nullptr, "release_binding_buffer: the buffer's owner is not an owning allocation");
  // A copy of the shared handle, since the box and its own handle are destroyed two lines further
  // on.
  std::shared_ptr<memory::BindingAccount> account = box->account();
  memory::OwningAllocation allocation = box->take();
  // The box is already empty, so destroying it does not drop the allocation a second time.
  owner.reset();
  const uint64_t bytes = allocation.size();

  auto released = memory::release_binding_allocation(std::move(allocation), account.get());
  if (released) return *released;
  auto& [error, back] = released.error();
  // Without a returned allocation there is nothing to wrap again, so the caller gets the error
  // alone.
  if (!back) return tl::unexpected(std::make_pair(std::move(error), std::optional<DeviceBuffer>()));
  // Still owned: the buffer comes back whole, its account unchanged.
  void* p = back->data();
  // Built directly rather than through binding_buffer, which would call issued() again for bytes
  // the account already knows.
  std::optional<DeviceBuffer> again(DeviceBuffer::from_owning_allocation(
      p, device, bytes, alignment, std::make_unique<OwningAllocationBox>(std::move(*back), account)));
  return tl::unexpected(std::make_pair(std::move(error), std::move(again)));
}

}  // namespace ostrel::ep
