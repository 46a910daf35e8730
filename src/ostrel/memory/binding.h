// The memory binding layer: every allocation a provider's memory mechanism
// hands out is tied to the registry that issued it, its accounting
// authority, its provider context, its mechanism and its device. Such an
// allocation is an OwningAllocation: it holds its memory until it is
// consumed, normally by an explicit release that first checks its metadata
// under the mechanism's lock. Nothing is freed behind the registry's back: a
// dropped allocation or an abandoned release stays owned by its mechanism,
// quarantined with the reason, and teardown reports outcomes instead of
// raising them.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/memory/lease_ledger.h"
#include "ostrel/memory/memory_request.h"

namespace ostrel::memory {

// Two numbers issued by one registry: the registry's number and a serial.
struct OpaqueId {
  uint64_t registry = 0;
  uint64_t serial = 0;
  auto operator<=>(const OpaqueId&) const = default;
};
struct BindingId : OpaqueId {};
struct AuthorityIdentity : OpaqueId {};
struct MechanismIdentity : OpaqueId {};
struct ProviderContextIdentity : OpaqueId {};
std::string debug(const BindingId& id);
std::string debug(const AuthorityIdentity& id);
std::string debug(const MechanismIdentity& id);
std::string debug(const ProviderContextIdentity& id);

struct BindingIdentity {
  BindingId id;
  uint64_t generation = 0;
  DeviceKey device;
  MechanismIdentity mechanism;
  ProviderContextIdentity provider_context;
  AuthorityIdentity authority;
  bool operator==(const BindingIdentity&) const = default;
};
std::string debug(const BindingIdentity& id);

struct AllocationIdentity {
  BindingIdentity binding;
  uint64_t generation = 0;
  bool operator==(const AllocationIdentity&) const = default;
  bool operator<(const AllocationIdentity& o) const { return generation < o.generation; }
};
std::string debug(const AllocationIdentity& id);

enum class MechanismState : uint8_t { Active, Retired, DeviceLost, Terminated };
std::string_view mechanism_state_name(MechanismState state);

enum class ReleaseState : uint8_t { Live, Queued, PartiallyUnmapped, Released, DeviceLost, Quarantined };
// "live", "queued", "partially unmapped", "released", "device lost", "quarantined".
std::string_view release_state_name(ReleaseState state);

struct ReleaseFailure {
  enum class Reason : uint8_t {
    Abandoned,
    DroppedWithoutRelease,
    QueueRefused,
    ContextLost,
    MechanismTerminated,
    PartialRelease,
    RefusedAfterRetire,
    MechanismPoisoned
  };
  enum class QueueKind : uint8_t { Closed, Full, DeviceLost, Refused };
  Reason reason = Reason::Abandoned;
  QueueKind queue = QueueKind::Refused;  // QueueRefused only
  std::string text() const;
  bool operator==(const ReleaseFailure&) const = default;
};

class BindingError {
 public:
  struct IdentitySpaceExhausted {};
  struct ForeignIdentity { std::string kind; };
  struct DeviceConflict { std::string what; DeviceKey requested; DeviceKey registered; };
  struct ProviderContextNotRegistered { ProviderContextIdentity context; };
  struct ProviderContextHasMechanism { ProviderContextIdentity context; };
  struct AuthorityNotRegistered { AuthorityIdentity authority; };
  struct AuthorityHasMechanism { AuthorityIdentity authority; };
  struct MechanismNotRegistered { MechanismIdentity mechanism; };
  struct NoSelectedMechanism { DeviceKey device; };
  struct MechanismStateForbids { MechanismIdentity mechanism; MechanismState state; std::string operation; };
  struct DeviceWasLost { DeviceKey device; std::string reason; };
  struct BindingMismatch { BindingId expected; BindingId found; };
  struct StaleMetadata { AllocationIdentity allocation; };
  struct OutstandingViews { AllocationIdentity allocation; uint64_t views = 0; };
  struct ReleaseIncomplete { AllocationIdentity allocation; uint64_t bytes = 0; ReleaseState state; ReleaseFailure failure; };
  struct QuarantineRetained { MechanismIdentity mechanism; uint64_t count = 0; };
  struct ViewOutOfRange { uint64_t start = 0; uint64_t end = 0; uint64_t size = 0; };
  struct LockPoisoned { std::string operation; };
  struct ProviderContextBusy { ProviderContextIdentity context; uint64_t count = 0; };
  struct Request { MemoryRequestError error; };

  using Variant = std::variant<IdentitySpaceExhausted, ForeignIdentity, DeviceConflict, ProviderContextNotRegistered,
                               ProviderContextHasMechanism, AuthorityNotRegistered, AuthorityHasMechanism,
                               MechanismNotRegistered, NoSelectedMechanism, MechanismStateForbids, DeviceWasLost,
                               BindingMismatch, StaleMetadata, OutstandingViews, ReleaseIncomplete,
                               QuarantineRetained, ViewOutOfRange, LockPoisoned, ProviderContextBusy, Request>;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  BindingError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct
  BindingError(MemoryRequestError e) : v(Request{std::move(e)}) {}  // NOLINT: a refused request converts

  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }
  std::string message() const;

  Variant v;
};

// The physical side of a mechanism: how its bytes are obtained and given
// back. Release answers the bytes actually released.
class MemoryMechanism {
 public:
  virtual ~MemoryMechanism() = default;
  virtual void* allocate(uint64_t bytes) = 0;
  virtual uint64_t release(void* ptr, uint64_t bytes) = 0;
};
// Host memory from the C heap.
std::shared_ptr<MemoryMechanism> host_mechanism();

class BindingRegistry;
class BindingAccount;
struct MechanismRecord;

struct QuarantinedAllocation {
  AllocationIdentity allocation;
  uint64_t bytes = 0;
  ReleaseState state = ReleaseState::Quarantined;
  ReleaseFailure failure;
  // The memory and its lease stay held while quarantined.
  void* ptr = nullptr;
  std::shared_ptr<PoolLease> lease;
};

// What a completed release left.
struct ReleaseOutcome {
  AllocationIdentity allocation;
  uint64_t bytes = 0;
  ReleaseState state = ReleaseState::Released;
  std::optional<ReleaseFailure> failure;
};

class OwningAllocation {
 public:
  OwningAllocation(OwningAllocation&& o) noexcept;
  OwningAllocation& operator=(OwningAllocation&&) = delete;
  OwningAllocation(const OwningAllocation&) = delete;
  ~OwningAllocation();

  void* data() const;
  uint64_t size() const;
  const AllocationIdentity& identity() const;
  bool consumed() const { return consumed_; }

  // A borrowed view of [start, end); the allocation cannot be released
  // while one is alive.
  tl::expected<std::shared_ptr<const void>, BindingError> view(uint64_t start, uint64_t end) const;

 private:
  friend class BindingRegistry;
  friend class ReleaseTicket;
  friend tl::expected<class ReleaseTicket, std::pair<BindingError, OwningAllocation>> prepare_explicit_release(
      OwningAllocation allocation);
  friend ReleaseOutcome drop_binding_allocation(OwningAllocation allocation, BindingAccount& account);
  OwningAllocation() = default;
  void check_live() const;

  void* ptr_ = nullptr;
  uint64_t size_ = 0;
  AllocationIdentity identity_;
  std::shared_ptr<MechanismRecord> mechanism_;
  std::shared_ptr<BindingRegistry> registry_;
  std::shared_ptr<PoolLease> lease_;
  std::shared_ptr<std::atomic<uint64_t>> views_;
  bool consumed_ = true;
};

// A prepared release: owns the allocation until completed or dropped
// (dropped: quarantined as abandoned).
class ReleaseTicket {
 public:
  ReleaseTicket(ReleaseTicket&& o) noexcept;
  ReleaseTicket& operator=(ReleaseTicket&&) = delete;
  ~ReleaseTicket();

  // Releases the bytes through the mechanism; a partial release is
  // ReleaseIncomplete with the bytes left and their state.
  tl::expected<ReleaseOutcome, BindingError> complete() &&;
  // Keeps the bytes owned by the mechanism, quarantined with `failure`.
  ReleaseOutcome complete_with_reason(ReleaseFailure failure) &&;

 private:
  friend tl::expected<ReleaseTicket, std::pair<BindingError, OwningAllocation>> prepare_explicit_release(
      OwningAllocation allocation);
  explicit ReleaseTicket(OwningAllocation&& a);
  void settle_in_flight();

  void* ptr_ = nullptr;
  uint64_t size_ = 0;
  AllocationIdentity identity_;
  std::shared_ptr<MechanismRecord> mechanism_;
  std::shared_ptr<BindingRegistry> registry_;
  std::shared_ptr<PoolLease> lease_;
  bool done_ = true;
};

// Checks the allocation's metadata under its mechanism's lock and takes its
// record out; on refusal the allocation comes back with the error.
tl::expected<ReleaseTicket, std::pair<BindingError, OwningAllocation>> prepare_explicit_release(
    OwningAllocation allocation);

// The shared record of one binding's issued buffers: the bytes they hold and
// what their releases and drops left, by state. Bytes that stay held
// (quarantined, or on a lost device) keep their ledger leases here.
class BindingAccount {
 public:
  struct Counts {
    uint64_t live_bytes = 0;
    uint64_t released = 0;
    uint64_t released_bytes = 0;
    uint64_t quarantined = 0;
    uint64_t quarantined_bytes = 0;
    uint64_t device_lost = 0;
    uint64_t device_lost_bytes = 0;
  };
  void issued(uint64_t bytes);
  void report(const ReleaseOutcome& outcome);
  Counts counts() const;

 private:
  friend ReleaseOutcome drop_binding_allocation(OwningAllocation allocation, BindingAccount& account);
  mutable std::mutex mu_;
  Counts counts_;
  std::vector<std::shared_ptr<PoolLease>> retained_;
};

// Drops a binding-issued buffer's allocation: its explicit release is
// prepared and completed with the drop reason (quarantined); a lost device
// leaves the bytes "device lost", any other refusal leaves them quarantined.
// Nothing is freed behind the registry's back and nothing is raised; the
// outcome is reported to `account` and returned.
ReleaseOutcome drop_binding_allocation(OwningAllocation allocation, BindingAccount& account);

// The explicit release of a binding-issued buffer's allocation: prepared
// under its mechanism's lock, completed through the mechanism, and the
// outcome (a partial release's remainder too) reported to `account` when one
// is given. A refused preparation hands the allocation back with the error,
// still owned and unreported.
tl::expected<ReleaseOutcome, std::pair<BindingError, std::optional<OwningAllocation>>> release_binding_allocation(
    OwningAllocation allocation, BindingAccount* account);

// A host buffer issued through a binding: its owning allocation and the
// shared account of its binding. It is given back by `release`; one dropped
// unreleased stays quarantined under its mechanism (drop_binding_allocation).
class BindingBuffer {
 public:
  // The account learns of the bytes. A consumed allocation is a broken
  // caller invariant.
  BindingBuffer(OwningAllocation allocation, std::shared_ptr<BindingAccount> account);
  BindingBuffer(BindingBuffer&&) noexcept = default;
  BindingBuffer& operator=(BindingBuffer&&) = delete;
  ~BindingBuffer();

  void* data() const { return allocation_->data(); }
  uint64_t size() const { return allocation_->size(); }
  const AllocationIdentity& identity() const { return allocation_->identity(); }
  // Explicit release. On a refused preparation the buffer keeps its
  // allocation; otherwise it holds nothing afterwards.
  tl::expected<ReleaseOutcome, BindingError> release();

 private:
  std::optional<OwningAllocation> allocation_;
  std::shared_ptr<BindingAccount> account_;
};

// Where a holder takes binding-issued buffers from: the selected mechanism
// of `device` in `registry`, every buffer reporting to `account`.
struct BindingIssuer {
  std::shared_ptr<BindingRegistry> registry;
  DeviceKey device;
  std::shared_ptr<BindingAccount> account;

  tl::expected<BindingBuffer, BindingError> issue(uint64_t bytes, MemoryKind role) const;
};

class BindingRegistry : public std::enable_shared_from_this<BindingRegistry> {
 public:
  static tl::expected<std::shared_ptr<BindingRegistry>, BindingError> create();
  // Tests only: where the process-wide registry counter stands.
  static void set_next_registry_number_for_tests(uint64_t next);

  uint64_t number() const { return number_; }

  AuthorityIdentity register_authority(std::shared_ptr<LeaseLedger> ledger);
  ProviderContextIdentity register_provider_context(DeviceKey device);
  tl::expected<MechanismIdentity, BindingError> register_mechanism(ProviderContextIdentity context,
                                                                   AuthorityIdentity authority, DeviceKey device,
                                                                   std::shared_ptr<MemoryMechanism> mechanism);
  tl::expected<void, BindingError> select_mechanism(DeviceKey device, MechanismIdentity mechanism);
  tl::expected<void, BindingError> set_mechanism_state(MechanismIdentity mechanism, MechanismState state,
                                                       std::optional<std::string> lost_reason = std::nullopt);
  tl::expected<void, BindingError> remove_mechanism(MechanismIdentity mechanism);
  tl::expected<void, BindingError> remove_authority(AuthorityIdentity authority);
  tl::expected<void, BindingError> remove_provider_context(ProviderContextIdentity context);
  // Mechanism operations in flight under a context (a busy context cannot go).
  tl::expected<void, BindingError> begin_context_operation(ProviderContextIdentity context);
  void end_context_operation(ProviderContextIdentity context);

  tl::expected<OwningAllocation, BindingError> allocate(DeviceKey device, uint64_t bytes, MemoryKind role);

  std::vector<QuarantinedAllocation> quarantined() const;
  uint64_t releases_in_flight() const;

 private:
  friend class ReleaseTicket;
  explicit BindingRegistry(uint64_t number) : number_(number) {}
  void record_quarantine(const QuarantinedAllocation& q);
  void settle_release();

  struct Authority {
    std::shared_ptr<LeaseLedger> ledger;
  };
  struct Context {
    DeviceKey device;
    uint64_t busy = 0;
  };
  struct Mechanism {
    ProviderContextIdentity context;
    AuthorityIdentity authority;
    std::shared_ptr<MechanismRecord> record;
  };

  const uint64_t number_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  uint64_t next_serial_ = 1;
  uint64_t in_flight_ = 0;
  std::map<OpaqueId, Authority> authorities_;
  std::map<OpaqueId, Context> contexts_;
  std::map<OpaqueId, Mechanism> mechanisms_;
  std::map<std::pair<uint8_t, uint32_t>, MechanismIdentity> selected_;
  std::vector<QuarantinedAllocation> quarantine_;
};

}  // namespace ostrel::memory
