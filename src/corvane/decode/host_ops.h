// Tensor operations of speculative decoding, run where a value lives: this
// build has the host implementation only, which refuses device-resident
// values with a message naming the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace corvane::decode {

// The default describes the host. The device field has meaning only while cuda is true.
struct ValueLocation {
  bool cuda = false;
  uint32_t device = 0;
  std::string to_string() const;
};

// Interface that lets callers work on a value without knowing where it lives. Methods that take a
// shared_ptr may return a view sharing the input's memory, so writing to such a result can change
// the input. Methods that take a plain reference do not hand back a view of it.
class DeviceTensorOps {
 public:
  virtual ~DeviceTensorOps() = default;
  virtual uint32_t device_kind() const = 0;
  virtual Boxed<OrtTensor> materialize_on_host(const std::shared_ptr<OrtTensor>& value) const = 0;
  virtual Boxed<OrtTensor> allocate_zeroed_host_tensor(const Shape& shape, ElementType type) const = 0;
  virtual Boxed<OrtTensor> host_slice(const std::shared_ptr<OrtTensor>& value, size_t axis, uint64_t start,
                                      uint64_t length) const = 0;
  virtual Boxed<OrtTensor> gather_rows(const OrtTensor& table, const std::vector<uint64_t>& indices) const = 0;
  // Modifies the destination in place. The offset counts elements along the last axis, not bytes
  // or rows.
  virtual BoxedStatus scatter_rows(OrtTensor& destination, uint64_t offset, const OrtTensor& source) const = 0;
  virtual Boxed<std::vector<uint32_t>> argmax_row(const OrtTensor& value, uint64_t rows) const = 0;
  virtual Boxed<OrtTensor> take_last_position(const std::shared_ptr<OrtTensor>& value, size_t axis) const = 0;
  virtual Boxed<OrtTensor> truncate_axis(const std::shared_ptr<OrtTensor>& value, size_t axis,
                                         uint64_t positions) const = 0;
};

// Carries no data members, so one shared object serves every caller; obtain it through instance()
// or device_tensor_ops_for.
class HostTensorOps final : public DeviceTensorOps {
 public:
  static const HostTensorOps& instance();
  uint32_t device_kind() const override { return 0; }
  Boxed<OrtTensor> materialize_on_host(const std::shared_ptr<OrtTensor>& value) const override;
  Boxed<OrtTensor> allocate_zeroed_host_tensor(const Shape& shape, ElementType type) const override;
  Boxed<OrtTensor> host_slice(const std::shared_ptr<OrtTensor>& value, size_t axis, uint64_t start,
                              uint64_t length) const override;
  Boxed<OrtTensor> gather_rows(const OrtTensor& table, const std::vector<uint64_t>& indices) const override;
  BoxedStatus scatter_rows(OrtTensor& destination, uint64_t offset, const OrtTensor& source) const override;
  Boxed<std::vector<uint32_t>> argmax_row(const OrtTensor& value, uint64_t rows) const override;
  Boxed<OrtTensor> take_last_position(const std::shared_ptr<OrtTensor>& value, size_t axis) const override;
  Boxed<OrtTensor> truncate_axis(const std::shared_ptr<OrtTensor>& value, size_t axis, uint64_t positions) const override;
};

// On success the pointer refers to a static object that the caller does not own. Check the result
// first, since a device-resident value yields an error and no operations.
Boxed<const DeviceTensorOps*> device_tensor_ops_for(const OrtTensor& value);
BoxedStatus require_host_value(const OrtTensor& value, const char* role);

}  // namespace corvane::decode
