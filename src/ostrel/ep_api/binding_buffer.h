// Device buffers issued through the memory binding layer. Such a buffer
// carries its owning allocation (or a bound-owner record) together with the
// shared account of its binding; dropping the buffer drops the allocation
// through the registry, so its bytes are never freed behind the registry's
// back.
#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/memory/binding.h"

namespace ostrel::ep {

// The box a DeviceBuffer of the OwningAllocation form owns.
class OwningAllocationBox final : public BufferOwner {
 public:
  OwningAllocationBox(memory::OwningAllocation allocation, std::shared_ptr<memory::BindingAccount> account);
  ~OwningAllocationBox() override;

  const memory::OwningAllocation& allocation() const { return *allocation_; }
  const std::shared_ptr<memory::BindingAccount>& account() const { return account_; }
  // Hands the allocation over; the box then owns nothing.
  memory::OwningAllocation take();

 private:
  std::optional<memory::OwningAllocation> allocation_;
  std::shared_ptr<memory::BindingAccount> account_;
};

// The record a DeviceBuffer of the BoundOwner form owns: a binding
// registration with an optional allocation and the two shared handles of
// the binding layer it keeps alive.
class BoundOwnerRecord final : public BufferOwner {
 public:
  BoundOwnerRecord(std::optional<memory::OwningAllocation> allocation,
                   std::shared_ptr<memory::BindingRegistry> registry,
                   std::shared_ptr<memory::BindingAccount> account);
  ~BoundOwnerRecord() override;

  const memory::BindingRegistry* registry() const { return registry_.get(); }

 private:
  std::optional<memory::OwningAllocation> allocation_;
  std::shared_ptr<memory::BindingRegistry> registry_;
  std::shared_ptr<memory::BindingAccount> account_;
};

// Wraps a live allocation in a buffer of `device`; the account learns of
// its bytes. A consumed allocation is a broken caller invariant.
DeviceBuffer binding_buffer(memory::OwningAllocation allocation, ir::DeviceId device, uint64_t alignment,
                            std::shared_ptr<memory::BindingAccount> account);
DeviceBuffer bound_owner_buffer(memory::OwningAllocation allocation, ir::DeviceId device, uint64_t alignment,
                                std::shared_ptr<memory::BindingRegistry> registry,
                                std::shared_ptr<memory::BindingAccount> account);

// Allocates on the registry's selected mechanism for `key` and wraps the
// allocation as above.
tl::expected<DeviceBuffer, memory::BindingError> allocate_binding_buffer(
    memory::BindingRegistry& registry, memory::DeviceKey key, ir::DeviceId device, uint64_t bytes,
    uint64_t alignment, memory::MemoryKind role, std::shared_ptr<memory::BindingAccount> account);

// The explicit release of an OwningAllocation buffer: prepared under the
// mechanism's lock and completed through the mechanism, the outcome reported
// to the buffer's account. A refused preparation hands the buffer back
// with the error, still owning its allocation.
tl::expected<memory::ReleaseOutcome, std::pair<memory::BindingError, std::optional<DeviceBuffer>>>
release_binding_buffer(DeviceBuffer buffer);

}  // namespace ostrel::ep
