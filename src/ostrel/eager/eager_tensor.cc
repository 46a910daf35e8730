/*
 * Creates, fills, reads and frees tensors that live outside a graph, builds the node for a
 * one-operator call, and renders eager errors as text. The factories compute a checked byte size,
 * allocate from the given provider and wrap the buffer in a Tensor before filling it, so a later
 * failure frees the buffer through the destructor. A tensor shares ownership of its provider,
 * which therefore outlives the buffer it must take back. Bad sizes come back as error values,
 * while broken internal assumptions throw InternalError.
 */
#include "ostrel/eager/eager_tensor.h"

#include <fmt/format.h>

#include <cstring>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ir/shape.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace ostrel::eager {
namespace {

constexpr uint64_t kAlignment = 64;

// Element count and byte size; a shape whose size leaves 64 bits is refused
// rather than wrapped.
ep::EpResult<uint64_t> byte_size_of(ir::DataType dtype, std::span<const uint64_t> shape) {
  // An Undefined dtype has no element size, so it counts as a caller bug and throws instead of
  // returning an error.
  if (dtype == ir::DataType::Undefined) throw support::InternalError("storage_bytes of an Undefined tensor");
  auto bytes = ir::checked_tensor_bytes(dtype, shape);
  if (!bytes) {
    return ep::kernel_failed(fmt::format("eager tensor of shape {} dtype {} overflows 64-bit byte counts",
                                         ir::debug_extents(shape), dtype));
  }
  return *bytes;
}

// A provider of its own, separate from the dispatch context's.
const ProviderHandle& eager_host_provider() {
  // The static is initialised once, even under concurrent first calls. Tensors copy the handle, so
  // the provider stays alive until the last of them has released its buffer.
  static const ProviderHandle provider = [] {
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    (void)cpu->init({});  // an init failure leaves a usable provider all the same
    return ProviderHandle(std::move(cpu));
  }();
  return provider;
}

}  // namespace

// Guards the direct memset and memcpy below and the view from host_bytes. Just the device type
// counts; the index is ignored.
bool is_host_device(ir::DeviceId device) {
  return device.device_type == ir::DeviceType::Cpu || device.device_type == ir::DeviceType::Mlx;
}

Tensor::Tensor(ep::DeviceBuffer buffer, std::vector<uint64_t> shape, ProviderHandle provider, ir::DataType dtype)
    : buffer_(std::move(buffer)), shape_(std::move(shape)), provider_(std::move(provider)), dtype_(dtype) {
  // Reads the member, not the parameter, which has already been moved from at this point.
  device_ = buffer_->device();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    // The old buffer must go back before provider_ is overwritten, because it has to be freed by
    // the provider that allocated it.
    release();
    buffer_ = std::move(other.buffer_);
    // Moving from an optional leaves it engaged with a moved-from value, so the source is emptied
    // explicitly.
    other.buffer_.reset();
    shape_ = std::move(other.shape_);
    provider_ = std::move(other.provider_);
    device_ = other.device_;
    dtype_ = other.dtype_;
  }
  return *this;
}

Tensor::~Tensor() { release(); }

void Tensor::release() noexcept {
  // The defaulted move constructor leaves the source's buffer_ engaged but its provider_ null.
  // Testing both keeps a moved-from tensor from deallocating memory that now belongs to another
  // tensor.
  if (buffer_ && provider_) {
    ep::DeviceBuffer buffer = std::move(*buffer_);
    buffer_.reset();
    // Both the destructor and the noexcept move assignment come through here, so an escaping
    // exception would end the process. buffer_ is already empty by now, so a failed call is not
    // repeated.
    try {
      (void)provider_->deallocate(std::move(buffer));  // dropping never fails
    } catch (...) {
    }
  }
  buffer_.reset();
}

ep::EpResult<Tensor> Tensor::from_host(ir::DataType dtype, std::vector<uint64_t> shape,
                                       std::span<const uint8_t> bytes) {
  return from_raw_in(eager_host_provider(), dtype, std::move(shape), bytes);
}

ep::EpResult<Tensor> Tensor::from_raw_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                         std::span<const uint8_t> bytes) {
  auto size = byte_size_of(dtype, shape);
  if (!size) return tl::unexpected(size.error());
  // The count must match exactly, not just fit: Float32 with shape [1] needs 4 bytes, so 3 or 5
  // are refused before anything is allocated.
  if (bytes.size() != *size) {
    return ep::kernel_failed(fmt::format("Tensor::from_raw_in: {} bytes for shape {} dtype {}, expected {}",
                                         bytes.size(), ir::debug_extents(shape), dtype, *size));
  }
  // A shape such as {2, 0} has size 0 but still requests one byte, so an empty tensor owns a
  // buffer like the others.
  auto buffer = provider->allocate(std::max<uint64_t>(*size, 1), kAlignment);
  if (!buffer) return tl::unexpected(buffer.error());
  Tensor t(std::move(*buffer), std::move(shape), std::move(provider), dtype);
  // The tensor already owns the buffer, so returning the error here also deallocates it.
  if (auto w = t.write_host(bytes); !w) return tl::unexpected(w.error());
  return t;
}

ep::EpResult<Tensor> Tensor::zeros_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape) {
  auto size = byte_size_of(dtype, shape);
  if (!size) return tl::unexpected(size.error());
  auto buffer = provider->allocate(std::max<uint64_t>(*size, 1), kAlignment);
  if (!buffer) return tl::unexpected(buffer.error());
  Tensor t(std::move(*buffer), std::move(shape), std::move(provider), dtype);
  // Checked after the tensor is built, so that the throw unwinds through its destructor and
  // returns the buffer to the provider.
  if (!is_host_device(t.device_)) {
    throw support::InternalError(fmt::format("zeros_in on non-host device {}", ir::debug(t.device_)));
  }
  if (*size != 0) std::memset(t.buffer_->ptr(), 0, *size);
  return t;
}

ep::EpResult<void> Tensor::write_host(std::span<const uint8_t> bytes) {
  if (!buffer_) throw support::InternalError("Tensor buffer taken only in Drop");
  if (!is_host_device(buffer_->device())) {
    throw support::InternalError(fmt::format("write_host on non-host device {}", ir::debug(buffer_->device())));
  }
  // Only the upper bound is checked. A shorter source overwrites the front of the buffer and
  // leaves the rest as it was.
  if (bytes.size() > buffer_->len()) {
    return ep::kernel_failed(
        fmt::format("write_host: source {} bytes exceeds buffer {} bytes", bytes.size(), buffer_->len()));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer_->ptr(), bytes.data(), bytes.size());
  return {};
}

uint64_t Tensor::byte_size() const {
  auto size = byte_size_of(dtype_, shape_);
  // The factories refused overflowing shapes before building the tensor, so an error at this point
  // is an internal fault rather than bad input.
  if (!size) throw support::InternalError(size.error().message());
  return *size;
}

std::span<const uint8_t> Tensor::host_bytes() const {
  const uint64_t size = byte_size();
  if (!buffer_) throw support::InternalError("Tensor buffer taken only in Drop");
  if (!is_host_device(buffer_->device())) {
    throw support::InternalError(fmt::format("host_bytes on non-host device {}", ir::debug(buffer_->device())));
  }
  if (size > buffer_->len()) {
    throw support::InternalError(fmt::format("range end index {} out of range for slice of length {}", size,
                                             buffer_->len()));
  }
  // The buffer of an empty tensor was requested with one byte; that byte is not part of the value
  // and is not exposed.
  if (size == 0) return {};
  return {static_cast<const uint8_t*>(buffer_->ptr()), static_cast<size_t>(size)};
}

// Does no device check, unlike host_bytes, so the caller must consult is_host_device before
// dereferencing the pointer.
void* Tensor::data() const {
  if (!buffer_) throw support::InternalError("Tensor buffer taken only in Drop");
  return buffer_->ptr();
}

// This is the length of the allocation, which can exceed byte_size(), for example for an empty
// tensor.
uint64_t Tensor::buffer_len() const {
  if (!buffer_) throw support::InternalError("Tensor buffer taken only in Drop");
  return buffer_->len();
}

ir::Node build_eager_node(std::string_view op_type, std::string_view domain, const ir::AttributeMap& attributes,
                          size_t n_in, size_t n_out) {
  ir::Node node;
  node.id = ir::NodeId{0};
  node.op_type = std::string(op_type);
  node.domain = std::string(domain);
  node.attributes = attributes;
  for (size_t i = 0; i < n_in; ++i) node.inputs.emplace_back(ir::ValueId{static_cast<uint32_t>(i)});
  // Outputs are numbered on from the inputs so that ids do not collide: with two inputs and one
  // output, the inputs are 0 and 1 and the output is 2.
  for (size_t i = 0; i < n_out; ++i) node.outputs.push_back(ir::ValueId{static_cast<uint32_t>(n_in + i)});
  return node;
}

std::string EagerError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoKernel>) {
          return fmt::format("no kernel for op '{}' (domain {}) on device {}", e.op_type, support::debug_str(e.domain),
                             ir::debug(e.device));
        } else if constexpr (std::is_same_v<T, MixedDeviceInputs>) {
          return fmt::format("mixed-device inputs {}: {}",
                             support::debug_list(e.devices, [](ir::DeviceId d) { return ir::debug(d); }), e.hint);
        } else if constexpr (std::is_same_v<T, NoEpForDevice>) {
          return fmt::format("no execution provider registered for device {}", ir::debug(e.device));
        } else if constexpr (std::is_same_v<T, InvalidOutputCount>) {
          return "eager dispatch requires at least one requested output";
        } else if constexpr (std::is_same_v<T, ShapeInference>) {
          return fmt::format("shape inference failed for op '{}' (domain {}): {}", e.op_type,
                             support::debug_str(e.domain), e.reason);
        } else if constexpr (std::is_same_v<T, Kernel>) {
          return fmt::format("execution provider error: {}", e.error.message());
        } else if constexpr (std::is_same_v<T, ShapeInferEngine>) {
          return fmt::format("shape-inference engine error: {}", e.error.message());
        } else {
          // The final branch stands for Ir. A new variant alternative needs its own branch above,
          // or it lands here and either fails to compile or is reported as an ir error.
          return fmt::format("ir error: {}", e.error.message());
        }
      },
      v);
}

// Gives the structured form with type and field names, with strings passed through debug_str. The
// doubled braces are fmt's escape for literal ones. Branches must be kept in step with message().
std::string EagerError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoKernel>) {
          return fmt::format("NoKernel {{ op_type: {}, domain: {}, device: {} }}", support::debug_str(e.op_type),
                             support::debug_str(e.domain), ir::debug(e.device));
        } else if constexpr (std::is_same_v<T, MixedDeviceInputs>) {
          return fmt::format("MixedDeviceInputs {{ devices: {}, hint: {} }}",
                             support::debug_list(e.devices, [](ir::DeviceId d) { return ir::debug(d); }),
                             support::debug_str(e.hint));
        } else if constexpr (std::is_same_v<T, NoEpForDevice>) {
          return fmt::format("NoEpForDevice({})", ir::debug(e.device));
        } else if constexpr (std::is_same_v<T, InvalidOutputCount>) {
          return "InvalidOutputCount";
        } else if constexpr (std::is_same_v<T, ShapeInference>) {
          return fmt::format("ShapeInference {{ op_type: {}, domain: {}, reason: {} }}", support::debug_str(e.op_type),
                             support::debug_str(e.domain), support::debug_str(e.reason));
        } else if constexpr (std::is_same_v<T, Kernel>) {
          return fmt::format("Kernel({})", e.error.debug());
        } else if constexpr (std::is_same_v<T, ShapeInferEngine>) {
          return fmt::format("ShapeInferEngine({})", e.error.debug());
        } else {
          return fmt::format("Ir({})", support::debug_str(e.error.message()));
        }
      },
      v);
}

}  // namespace ostrel::eager
