// The compiled form of one graph node on one provider. A kernel is created
// once, configured once (set_constant_inputs and the few creation steps after
// it), and then executed any number of times, possibly from several threads
// at once: every execute operation is const and keeps per-call state on the
// stack or in the workspace. Every operation but as_any and execute has a
// default, which is what a kernel that does not override it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_api/weight_handle.h"

namespace ostrel::ep {

class ExecutionProvider;

// The kernel as a type-erased reference, for downcasting to its own type.
struct AnyRef {
  const void* ptr = nullptr;
  const std::type_info* type = nullptr;

  template <typename T>
  static AnyRef of(const T* self) {
    return AnyRef{self, &typeid(T)};
  }
  template <typename T>
  const T* get() const {
    return type != nullptr && *type == typeid(T) ? static_cast<const T*>(ptr) : nullptr;
  }
};

// One input on the lazy-input path: a resident view or a lazy weight.
class KernelInput {
 public:
  KernelInput(TensorView view) : v_(std::move(view)) {}      // NOLINT: implicit, an input is usually a view
  KernelInput(WeightHandle handle) : v_(std::move(handle)) {}  // NOLINT
  bool is_lazy() const { return std::holds_alternative<WeightHandle>(v_); }
  const TensorView* resident() const { return std::get_if<TensorView>(&v_); }
  const WeightHandle* lazy() const { return std::get_if<WeightHandle>(&v_); }

 private:
  std::variant<TensorView, WeightHandle> v_;
};

// What a kernel asks for before each execution. The default (0 bytes,
// alignment 1, placement 1, flag 0) means no workspace at all.
struct WorkspaceRequirement {
  uint64_t bytes = 0;
  uint64_t alignment = 1;
  uint8_t placement = 1;
  uint8_t flags = 0;
  bool operator==(const WorkspaceRequirement&) const = default;
};

// Which form of kernel-sized output a kernel produces.
enum class KernelSizedOutputMode : uint8_t { HostOwned = 0, DeviceWorkspace = 1 };
std::string_view debug(KernelSizedOutputMode mode);

// What the caller knows of one input when it asks for a workspace.
struct InputDescription {
  std::vector<uint64_t> shape;
  ir::DataType dtype = ir::DataType::Undefined;
  bool has_data = false;
};

// A constant initializer input offered to `prepare` (absent for other inputs).
struct ConstantInput {
  std::span<const uint8_t> bytes;
  std::vector<uint64_t> shape;
  ir::DataType dtype = ir::DataType::Undefined;
  // Who owns the weight and which of its weights this is (0: unknown).
  // Prepared copies (transposes) are shared between kernels under this
  // identity; a buffer address is not an identity, since a later model can
  // reuse it for different bytes.
  uint64_t weight_owner = 0;
  uint64_t weight_key = 0;
  // The graph multiplies single rows by it at every step of a decode loop.
  bool single_rows = false;
  // Another weight of the same owner whose bytes are this matrix's
  // transpose, bit for bit, readable while the owner lives; empty when none.
  std::span<const uint8_t> transposed{};
};

// The declared extents of an operand (nullopt where a run decides one), or
// nullopt as a whole when not even its rank is known.
using DeclaredShape = std::optional<std::span<const std::optional<uint64_t>>>;

// An output whose shape the kernel decided, in host memory.
struct KernelSizedOutput {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;
};

// One output that reuses an input's data under another layout.
struct OutputViewDesc {
  size_t input_index = 0;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // in elements
  uint64_t byte_offset = 0;
  bool operator==(const OutputViewDesc&) const = default;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Every kernel type supplies it: `return AnyRef::of(this);`.
  virtual AnyRef as_any() const = 0;
  // One byte per node input, nonzero when that input is a constant.
  virtual void set_constant_inputs(std::span<const uint8_t> flags);
  // Called once at creation with the constant inputs and the provider.
  virtual EpResult<void> prepare(std::span<const std::optional<ConstantInput>> constant_inputs,
                                 const std::shared_ptr<ExecutionProvider>& provider);
  // State a later kernel of the same key may adopt.
  virtual std::shared_ptr<void> shared_state() const;
  // Offered such state; answers whether it was adopted.
  virtual EpResult<bool> adopt_shared_state(std::shared_ptr<void> state);
  // A replacement for the bound input at `input_index`, for this execution.
  virtual std::optional<TensorView> immutable_input_override(size_t input_index) const;
  // Input indices the kernel keeps a hold on.
  virtual std::vector<size_t> retained_inputs() const;
  // A session setting; the caller ignores the answer.
  virtual EpResult<bool> apply_kernel_setting(uint32_t value);
  // Hook before a run of the owning executor.
  virtual EpResult<void> on_run_begin() const;
  // The kernel's interface revision.
  virtual EpResult<uint64_t> interface_revision() const;
  // Hook after a run of the owning executor.
  virtual EpResult<void> on_run_end() const;
  // Whether the node's shapes were all static at creation.
  virtual void set_static_shapes(bool all_static);
  // Whether this object serves its node at any extents of the ranks it was
  // made for, its constant inputs unchanged: neither the provider's claim nor
  // the kernel's creation and preparation read an extent, and nothing it
  // answers depends on one but its size hint (which stays that of the
  // extents it was made for). A run whose inputs only grow (a decode loop's
  // past) then keeps it instead of claiming and creating a copy per length.
  virtual bool serves_any_extents() const;
  // Every kernel type supplies it: the computation over input and output views.
  virtual EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const = 0;
  // Whether the kernel decides its output shapes itself while it runs.
  virtual bool has_kernel_sized_outputs() const;
  // How such outputs are produced.
  virtual KernelSizedOutputMode kernel_sized_output_mode() const;
  // Runs a kernel that sizes its own outputs, in host memory: one flag per
  // output slot says whether the caller wants it, and the answer has one
  // entry per slot, empty for a slot not requested.
  virtual EpResult<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, std::span<const bool> requested) const;
  // The same with a device workspace.
  virtual EpResult<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized_with_device_workspace(
      std::span<const TensorView> inputs, std::span<const bool> requested, Workspace& workspace) const;
  // Fills a device workspace before its first use.
  virtual EpResult<void> materialize_device_workspace(Workspace& workspace) const;
  // The device workspace a run over these inputs needs.
  virtual EpResult<WorkspaceRequirement> device_workspace_requirement(
      std::span<const TensorView> inputs, std::span<const InputDescription> descriptions) const;
  // The host workspace a run over these inputs needs; asked before every execution.
  virtual EpResult<WorkspaceRequirement> workspace_requirement(std::span<const TensorView> inputs,
                                                               std::span<const InputDescription> descriptions) const;
  // Runs `execute`; the offered workspace is neither read nor kept.
  virtual EpResult<void> execute_with_workspace(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs,
                                                std::optional<std::span<std::byte>> workspace) const;
  // Runs `execute` over resident inputs; refuses any lazy weight handle
  // without running `execute`. A kernel that resolves lazy weights itself
  // overrides it.
  virtual EpResult<void> execute_with_inputs(std::span<const KernelInput> inputs,
                                             std::span<TensorViewMut> outputs) const;
  // A size fixed at creation (the largest input element count, say).
  virtual std::optional<uint64_t> size_hint() const;
  // Outputs that can be described as views of inputs, or none.
  virtual EpResult<std::optional<std::vector<OutputViewDesc>>> view_outputs(
      std::span<const TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const;
  // Whether an output may share bytes with an input.
  virtual bool may_alias_output() const;
  // Whether the output may be written into this input's buffer.
  virtual bool can_compute_in_place(size_t input_index) const;
  // Whether a strided view may be passed for this input unchanged.
  virtual bool accepts_strided_input(size_t input_index) const;
  // The thread count the kernel prefers, if any.
  virtual std::optional<uint64_t> preferred_thread_count() const;
  // Why the kernel must not be recorded into a device graph, if it must not.
  virtual std::optional<std::string> capture_blocker() const;
  // Whether several threads may run this kernel object at once.
  virtual bool is_reentrant() const;
};

// The refusal of the lazy-input wrapper, for kernels that reuse it.
inline constexpr std::string_view kLazyWeightRefusal =
    "kernel received a lazy WeightHandle without implementing execute_with_inputs";

}  // namespace ostrel::ep
