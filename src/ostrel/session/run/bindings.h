// Persistent device bindings: caller-owned memory bound to graph inputs and
// outputs that stays bound from run to run, so that a decode loop reads its
// state from and writes its results into the same buffers every step.
//
// A binding is made once (`prepare_device_binding`), checked against the
// executor's graph and device at every run (`run_with_device_bindings`), and
// handed back when dropped; the drop never fails (problems go to stderr).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/session/run/run.h"

namespace ostrel::session {

// What a caller asks to bind.
struct DeviceBindingRequest {
  // The graph input the buffer feeds (may be empty for an output-only binding).
  std::string input_name;
  // The extent the graph sees now, and the extent the buffer can hold.
  std::vector<uint64_t> logical_shape;
  std::vector<uint64_t> physical_shape;
  // The graph output written into the buffer.
  std::optional<std::string> output_name;
  uint64_t address = 0;
  uint64_t size = 0;
  bool binds_input = false;
  ir::DataType dtype = ir::DataType::Undefined;
};

// One binding over caller memory. Move-only; the drop hands the memory back
// (or quarantines it when the device could not be settled) and reports every
// problem on stderr.
class DeviceIoBinding {
 public:
  DeviceIoBinding() = default;
  DeviceIoBinding(DeviceIoBinding&&) = default;
  DeviceIoBinding& operator=(DeviceIoBinding&&) = delete;
  DeviceIoBinding(const DeviceIoBinding&) = delete;
  DeviceIoBinding& operator=(const DeviceIoBinding&) = delete;
  ~DeviceIoBinding();

  // The provider's receipt of this output binding's validation (set by
  // each bound run).
  mutable std::optional<ep::BindingReceipt> receipt;
  // Set by a run that deferred the validation of this binding.
  std::optional<std::array<uint64_t, 2>> deferred_validation;
  std::optional<ep::DeviceBuffer> buffer;
  std::string name;
  // Storage extents, and what runs see of a bound input when
  // `use_logical_shape` is set.
  std::vector<uint64_t> shape;
  std::vector<uint64_t> logical_shape;
  std::optional<std::string> output_name;
  // A captured device graph that refers to the binding.
  std::optional<uint64_t> captured_graph;
  std::shared_ptr<ep::ExecutionProvider> provider;
  std::optional<ep::ValidationRegistration> validation_registration;
  bool binds_input = false;
  bool use_logical_shape = false;
  bool decode_freeze_safe = false;
  ir::DataType dtype = ir::DataType::Undefined;
};

// Checks the caller's memory against the shapes and builds the binding.
SessionResult<DeviceIoBinding> check_device_binding_capacity(std::shared_ptr<ep::ExecutionProvider> provider,
                                                             const DeviceBindingRequest& request,
                                                             bool exact_shape, bool decode_freeze_safe);

// Refuses requests that cannot work, decides from the graph whether the
// value may be held with spare capacity, and builds the binding.
SessionResult<DeviceIoBinding> prepare_device_binding(const SessionExecutor& ex, const DeviceBindingRequest& request);

// Whether an input-only binding of `value` may be held at its capacity.
bool mask_capacity_aware(const SessionExecutor& ex, ir::ValueId value);

// Merges the bindings into the executor's two persistent maps (consumed).
SessionResult<std::pair<BoundValueMap, BoundValueMap>> sync_device_bindings(
    const SessionExecutor& ex, BoundValueMap inputs, BoundValueMap outputs,
    std::span<const DeviceIoBinding* const> bindings);

// The validation of a bound run's device memory. Released while still armed
// (the run did not reach its end), it asks the provider to recover and
// reports on stderr; it never fails.
class DeferredDeviceValidation {
 public:
  DeferredDeviceValidation(std::shared_ptr<ep::ExecutionProvider> provider, ep::ValidationScopeToken scope)
      : provider_(std::move(provider)), scope_(scope) {}
  DeferredDeviceValidation(DeferredDeviceValidation&& other) noexcept
      : provider_(std::move(other.provider_)), scope_(other.scope_), armed_(std::exchange(other.armed_, false)) {}
  DeferredDeviceValidation& operator=(DeferredDeviceValidation&&) = delete;
  ~DeferredDeviceValidation();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<ep::ExecutionProvider> provider_;
  ep::ValidationScopeToken scope_;
  bool armed_ = true;
};

// Opens the provider's validation of the bindings' memory, registers every
// output binding and leaves the scope pending on the executor.
SessionResult<DeferredDeviceValidation> arm_binding_validation(SessionExecutor& ex,
                                                               std::span<const DeviceIoBinding* const> bindings);

// A run that reads bound inputs from, and writes bound outputs into, the
// bindings' memory; those outputs come back as `BoundOutput`.
SessionResult<RunOutputs> run_with_device_bindings(SessionExecutor& ex, std::span<const RunInput> inputs,
                                                   std::span<const DeviceIoBinding* const> bindings);

}  // namespace ostrel::session
