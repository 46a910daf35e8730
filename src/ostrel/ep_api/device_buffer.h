// Provider memory as one record (DeviceBuffer), the process-wide identities
// of device-validation owners, and the quarantine of workspace leases whose
// release could not be proven.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ir/device.h"

namespace ostrel::ep {

// A lease of bytes on one tier of the memory ledger. The memory layer
// implements it; destroying the lease returns its bytes to the ledger.
class PoolLease {
 public:
  virtual ~PoolLease() = default;
  virtual uint64_t bytes() const = 0;
  virtual MemoryTier tier() const = 0;
};

// What a binding-issued buffer owns: an owning allocation or a bound-owner
// record of the memory-binding layer. Destroying it releases the memory
// through that layer.
class BufferOwner {
 public:
  virtual ~BufferOwner() = default;
};

// Memory is host-addressable when the CPU can read and write it directly.
constexpr bool is_host_addressable(ir::DeviceType type) {
  return type.kind() == ir::DeviceType::Kind::Cpu || type.kind() == ir::DeviceType::Kind::Mlx;
}
constexpr bool is_host_addressable(ir::DeviceId device) { return is_host_addressable(device.device_type); }

class DeviceBuffer {
 public:
  enum class Form : uint8_t { Raw, OwningAllocation, BoundOwner, Borrowed };

  // Memory the provider allocated and the buffer owns; freed only by the
  // provider's deallocate. A null pointer is a broken caller invariant.
  static DeviceBuffer from_raw_parts(void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment);
  // Memory owned by someone else; `extra` is stored and returned unchanged.
  static DeviceBuffer from_borrowed_parts(void* ptr, ir::DeviceId device, uint64_t len, uint64_t extra);
  // Memory issued through the memory-binding layer, released by `owner`.
  static DeviceBuffer from_owning_allocation(void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment,
                                             std::unique_ptr<BufferOwner> owner);
  static DeviceBuffer from_bound_owner(void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment,
                                       std::unique_ptr<BufferOwner> owner);

  DeviceBuffer(DeviceBuffer&&) noexcept = default;
  DeviceBuffer& operator=(DeviceBuffer&&) noexcept = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() = default;

  Form form() const { return form_; }
  void* ptr() const { return ptr_; }
  uint64_t len() const { return len_; }
  uint64_t alignment() const { return alignment_; }
  ir::DeviceId device() const { return device_; }
  const BufferOwner* owner() const { return owner_.get(); }

  // Gives up a Raw or Borrowed buffer; the caller becomes responsible for the
  // memory. A binding-issued buffer is refused (throws InternalError): its
  // owner must travel with the pointer.
  void* into_raw() &&;
  // Hands over the pointer with the owner of an OwningAllocation buffer, or
  // of a BoundOwner buffer. Any other form is a broken caller invariant.
  std::pair<void*, std::unique_ptr<BufferOwner>> into_raw_with_owner() &&;
  std::pair<void*, std::unique_ptr<BufferOwner>> into_bound_owner() &&;

 private:
  DeviceBuffer(Form form, void* ptr, ir::DeviceId device, uint64_t len, uint64_t alignment,
               std::unique_ptr<BufferOwner> owner)
      : form_(form), owner_(std::move(owner)), ptr_(ptr), len_(len), alignment_(alignment), device_(device) {}

  Form form_;
  std::unique_ptr<BufferOwner> owner_;
  void* ptr_;
  uint64_t len_;
  uint64_t alignment_;
  ir::DeviceId device_;
};

// What must happen once an owned buffer is given back: `released` after the
// memory was freed or given up on the host side, `failed` (with the
// provider's error) when freeing it failed. Either may be empty.
struct BufferReleaseRecord {
  std::function<void()> released;
  std::function<void(const EpError&)> failed;
};

// A buffer an executor holds on a provider's behalf, with the record that
// completes its release.
struct OwnedDeviceBuffer {
  DeviceBuffer buffer;
  BufferReleaseRecord record;
};

// A provider buffer handed to a kernel or executor as scratch, with the
// ledger lease that accounts for it when there is one.
struct Workspace {
  DeviceBuffer buffer;
  std::unique_ptr<PoolLease> lease;
};

// Same device: equal type (custom id included) and index.
inline bool same_device(const DeviceBuffer& a, const DeviceBuffer& b) { return a.device() == b.device(); }

// Draws from two independent process-wide counters that start at 1 and stop
// (InternalError) rather than wrap at the largest value.
uint64_t next_executor_owner_id();
uint64_t next_validation_owner_id();
// Owners of constant weights, under whose identity prepared copies are kept.
uint64_t next_weight_owner_id();
// The drawing step over any counter (exposed so the exhaustion rule is testable).
uint64_t draw_owner_id(std::atomic<uint64_t>& counter);

// Keeps a workspace lease alive for the rest of the process: its bytes are
// never returned, because the memory behind it may still be in use.
void quarantine_workspace_lease(std::unique_ptr<PoolLease> lease);

}  // namespace ostrel::ep
