// Eager tensors and errors: the values and the failures of single-operator
// dispatch without a graph. An eager tensor is a data type, a shape, a
// device and one 64-byte aligned buffer that an execution provider allocated
// and that the same provider frees when the tensor goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/ir/ir_error.h"
#include "ostrel/shape_inference/shape_inference_error.h"

namespace ostrel::eager {

using ProviderHandle = std::shared_ptr<const ep::ExecutionProvider>;

class Tensor {
 public:
  // A host tensor holding a copy of `bytes`, allocated by the process-wide
  // eager host provider.
  static ep::EpResult<Tensor> from_host(ir::DataType dtype, std::vector<uint64_t> shape,
                                        std::span<const uint8_t> bytes);
  static ep::EpResult<Tensor> from_raw_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                          std::span<const uint8_t> bytes);
  // A zero-filled host tensor allocated by `provider`.
  static ep::EpResult<Tensor> zeros_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape);

  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  ep::EpResult<void> write_host(std::span<const uint8_t> bytes);
  // Exactly the tensor's byte size, from the start of its buffer.
  std::span<const uint8_t> host_bytes() const;

  ir::DataType dtype() const { return dtype_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  ir::DeviceId device() const { return device_; }
  uint64_t byte_size() const;
  // Buffer start and length, for views.
  void* data() const;
  uint64_t buffer_len() const;

 private:
  Tensor(ep::DeviceBuffer buffer, std::vector<uint64_t> shape, ProviderHandle provider, ir::DataType dtype);
  void release() noexcept;

  std::optional<ep::DeviceBuffer> buffer_;
  std::vector<uint64_t> shape_;
  ProviderHandle provider_;
  ir::DeviceId device_;
  ir::DataType dtype_ = ir::DataType::Undefined;
};

// Only Cpu and Mlx memory is host-addressable.
bool is_host_device(ir::DeviceId device);

// The single graph-free node of an eager call: inputs are values 0..n_in-1,
// outputs n_in..n_in+n_out-1, no opset of its own.
ir::Node build_eager_node(std::string_view op_type, std::string_view domain, const ir::AttributeMap& attributes,
                          size_t n_in, size_t n_out);

class EagerError {
 public:
  struct NoKernel {
    std::string op_type;
    std::string domain;
    ir::DeviceId device;
  };
  struct MixedDeviceInputs {
    std::vector<ir::DeviceId> devices;
    std::string hint;
  };
  struct NoEpForDevice {
    ir::DeviceId device;
  };
  struct InvalidOutputCount {};
  struct ShapeInference {
    std::string op_type;
    std::string domain;
    std::string reason;
  };
  struct Kernel {
    ep::EpError error;
  };
  struct ShapeInferEngine {
    shape_inference::ShapeInferenceError error;
  };
  struct Ir {
    ir::IrError error;
  };
  using Variant = std::variant<NoKernel, MixedDeviceInputs, NoEpForDevice, InvalidOutputCount, ShapeInference, Kernel,
                               ShapeInferEngine, Ir>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  EagerError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }
  std::string message() const;
  std::string debug() const;

  Variant v;
};

template <typename T>
using EagerResult = tl::expected<T, EagerError>;

}  // namespace ostrel::eager
