/*
 * Supplies the answers of a kernel that overrides nothing optional. Hooks succeed without doing
 * anything, queries report no special ability or need, and the entry points for kernel-sized
 * outputs and device workspaces fail. The two wrapper entry points, with a workspace or with
 * possibly lazy inputs, both end in the kernel's own execute.
 */
#include "ostrel/ep_api/kernel.h"

namespace ostrel::ep {

std::string_view debug(KernelSizedOutputMode mode) {
  return mode == KernelSizedOutputMode::HostOwned ? "HostOwned" : "DeviceWorkspace";
}

void Kernel::set_constant_inputs(std::span<const uint8_t>) {}

EpResult<void> Kernel::prepare(std::span<const std::optional<ConstantInput>>,
                               const std::shared_ptr<ExecutionProvider>&) {
  return {};
}

std::shared_ptr<void> Kernel::shared_state() const { return nullptr; }

// Drops the offered reference before answering, so a kernel that declines does not prolong the
// state's life through this argument.
EpResult<bool> Kernel::adopt_shared_state(std::shared_ptr<void> state) {
  state.reset();
  return false;
}

std::optional<TensorView> Kernel::immutable_input_override(size_t) const { return std::nullopt; }
std::vector<size_t> Kernel::retained_inputs() const { return {}; }
EpResult<bool> Kernel::apply_kernel_setting(uint32_t) { return false; }
EpResult<void> Kernel::on_run_begin() const { return {}; }
EpResult<uint64_t> Kernel::interface_revision() const { return uint64_t{2}; }
EpResult<void> Kernel::on_run_end() const { return {}; }
void Kernel::set_static_shapes(bool) {}
bool Kernel::serves_any_extents() const { return false; }
// A kernel that answers true here must also override the execute function matching its mode, since
// both defaults below return an error.
bool Kernel::has_kernel_sized_outputs() const { return false; }
KernelSizedOutputMode Kernel::kernel_sized_output_mode() const { return KernelSizedOutputMode::HostOwned; }

EpResult<std::vector<std::optional<KernelSizedOutput>>> Kernel::execute_kernel_sized(std::span<const TensorView>,
                                                                                     std::span<const bool>) const {
  return kernel_failed("kernel does not implement kernel-sized outputs");
}

EpResult<std::vector<std::optional<KernelSizedOutput>>> Kernel::execute_kernel_sized_with_device_workspace(
    std::span<const TensorView>, std::span<const bool>, Workspace&) const {
  return kernel_failed("kernel does not implement device-workspace kernel-sized outputs");
}

EpResult<void> Kernel::materialize_device_workspace(Workspace&) const {
  return kernel_failed("kernel does not implement device-workspace materialization");
}

EpResult<WorkspaceRequirement> Kernel::device_workspace_requirement(std::span<const TensorView>,
                                                                    std::span<const InputDescription>) const {
  return WorkspaceRequirement{};
}

// Zero bytes means no workspace. A kernel that raises this must also override
// execute_with_workspace, whose default drops the buffer.
EpResult<WorkspaceRequirement> Kernel::workspace_requirement(std::span<const TensorView>,
                                                             std::span<const InputDescription>) const {
  return WorkspaceRequirement{};
}

EpResult<void> Kernel::execute_with_workspace(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs,
                                              std::optional<std::span<std::byte>>) const {
  return execute(inputs, outputs);
}

// Unwraps the inputs into a contiguous array of views, in the same order, because execute takes a
// span of views. The array is local, so the span that execute receives is valid only until it
// returns.
EpResult<void> Kernel::execute_with_inputs(std::span<const KernelInput> inputs,
                                           std::span<TensorViewMut> outputs) const {
  if (inputs.empty()) return execute({}, outputs);
  // Check every input before copying any view record, so a lazy handle at
  // any position costs no allocation and `execute` never starts.
  for (const KernelInput& in : inputs) {
    if (in.is_lazy()) return kernel_failed(std::string(kLazyWeightRefusal));
  }
  std::vector<TensorView> views;
  views.reserve(inputs.size());
  // The dereference relies on the loop above: an input that is not lazy holds a view, so
  // resident() is not null here.
  for (const KernelInput& in : inputs) views.push_back(*in.resident());
  return execute(views, outputs);
}

std::optional<uint64_t> Kernel::size_hint() const { return std::nullopt; }

EpResult<std::optional<std::vector<OutputViewDesc>>> Kernel::view_outputs(
    std::span<const TensorView>, std::span<const std::vector<uint64_t>>) const {
  // A successful result holding an empty optional: having no views to offer is not an error, and
  // callers must test both layers.
  return std::optional<std::vector<OutputViewDesc>>();
}

// Sharing memory is opt-in: unless a kernel overrides these two, its outputs are not to overlap
// its inputs.
bool Kernel::may_alias_output() const { return false; }
bool Kernel::can_compute_in_place(size_t) const { return false; }
// This default is permissive, so a kernel that assumes densely packed elements must override it.
bool Kernel::accepts_strided_input(size_t) const { return true; }
std::optional<uint64_t> Kernel::preferred_thread_count() const { return std::nullopt; }
std::optional<std::string> Kernel::capture_blocker() const { return std::nullopt; }
// Also permissive: a kernel whose const operations change shared members without synchronisation
// must answer false.
bool Kernel::is_reentrant() const { return true; }

}  // namespace ostrel::ep
