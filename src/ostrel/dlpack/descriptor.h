// Element-type and device tables between the runtime and DLPack, the
// managed-tensor records this runtime exports, and the checks that decide
// whether a producer's tensor can be borrowed in place.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/dlpack/dlpack.h"
#include "ostrel/ir/device.h"
#include "ostrel/ir/dtype.h"

namespace ostrel::dlpack {

// (code, bits, lanes) of an element type; none for types DLPack cannot carry
// here (strings, complex, 8- and 4-bit floats, sub-byte integers).
std::optional<DLDataType> dlpack_dtype_of(ir::DataType dtype);
// The inverse, for lanes 1 only.
std::optional<ir::DataType> data_type_of_dlpack(uint8_t code, uint8_t bits);

// A DLPack (device_type, device_id) pair.
struct DevicePair {
  int64_t device_type = 0;
  int64_t device_id = 0;
  bool operator==(const DevicePair&) const = default;
};

// Why a device has no DLPack pair.
struct DeviceRefusal {
  enum class Kind : uint8_t { CudaOrdinalTooLarge, NoExportPath };
  Kind kind;
  ir::DeviceId device;
  std::string message() const;
};

tl::expected<DevicePair, DeviceRefusal> dlpack_device_of(ir::DeviceId device);

// ---- Export -----------------------------------------------------------------

// The heap record behind one exported managed tensor: the shape and strides
// arrays the tensor points into, and whatever keeps the data alive.
template <typename Managed>
struct DlpackContext {
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  std::shared_ptr<const void> owner;
  Managed managed{};
};

struct ExportFields {
  void* data = nullptr;
  DLDevice device{};
  DLDataType dtype{};
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;  // empty: compact row-major
  uint64_t byte_offset = 0;
  std::shared_ptr<const void> owner;
};

// A new managed tensor inside a new DlpackContext; its deleter frees the
// record (and drops the owner). A rank beyond 32 bits or strides of another
// length than the shape are broken invariants (support::InternalError).
DLManagedTensor* build_dlpack_tensor(ExportFields fields);
DLManagedTensorVersioned* build_dlpack_tensor_versioned(ExportFields fields, uint64_t flags);

// ---- Import -----------------------------------------------------------------

// A producer's DLTensor read in place: shape and strides copied out, the rest
// carried over. Absent strides mean compact row-major.
struct BorrowedDlpackView {
  void* data = nullptr;
  DevicePair device;
  int32_t ndim = 0;
  DLDataType dtype{};
  std::vector<int64_t> shape;
  std::optional<std::vector<int64_t>> strides;
  uint64_t byte_offset = 0;
};

BorrowedDlpackView read_dlpack_tensor(const DLTensor& tensor);

// What an accepted tensor gives the runtime.
struct ImportedTensorDesc {
  std::vector<uint64_t> shape;
  DevicePair device;
  void* data = nullptr;  // byte_offset already added
  uint64_t byte_len = 0;
  uint64_t alignment = 0;  // the element size
  ir::DataType dtype = ir::DataType::Undefined;
};

// A producer tensor that no importer could accept (malformed for us, as
// opposed to merely not borrowable).
struct DlpackImportError {
  enum class Kind : uint8_t { Lanes, Dtype };
  Kind kind;
  DLDataType dtype;
  std::string message() const;
};

// The descriptor when it can be borrowed in place; none when it cannot (the
// caller copies instead); an error for lanes or types nobody can import.
tl::expected<std::optional<ImportedTensorDesc>, DlpackImportError> check_dlpack_descriptor(
    const BorrowedDlpackView& view);

// The error text when the producer's advertised device differs from the
// device of the tensor it handed over; none when they agree.
std::optional<std::string> check_advertised_device(DevicePair advertised, DevicePair actual);

}  // namespace ostrel::dlpack
