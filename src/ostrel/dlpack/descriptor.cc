/*
 * Maps element types and devices between the runtime and DLPack, builds managed tensors for export
 * and decides whether a foreign tensor can be borrowed without a copy. Both dtype directions scan
 * one table, so they cannot drift apart. On export, a heap record holds the shape, strides and
 * data owner, and the managed tensor embedded in it points back at that record for its deleter. On
 * import, a producer's tensor is first read into a view; the check on that view then yields a
 * descriptor, an empty result that asks for a copy, or an error.
 */
#include "ostrel/dlpack/descriptor.h"

#include <fmt/format.h>

#include <limits>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::dlpack {
namespace {

using ir::DataType;

struct DtypeRow {
  DataType dtype;
  uint8_t code;
  uint8_t bits;
};

// Each type and each (code, bits) pair occurs once, which keeps the reverse lookup unambiguous:
// Bool and Uint8 are both 8 bits wide but differ in code, as do Float16 and BFloat16. Widths are
// whole bytes, and the import check divides by the byte size it derives from them.
constexpr DtypeRow kDtypes[] = {
    {DataType::Float32, kDLFloat, 32}, {DataType::Uint8, kDLUInt, 8},    {DataType::Int8, kDLInt, 8},
    {DataType::Uint16, kDLUInt, 16},   {DataType::Int16, kDLInt, 16},    {DataType::Int32, kDLInt, 32},
    {DataType::Int64, kDLInt, 64},     {DataType::Bool, kDLBool, 8},     {DataType::Float16, kDLFloat, 16},
    {DataType::Float64, kDLFloat, 64}, {DataType::Uint32, kDLUInt, 32},  {DataType::Uint64, kDLUInt, 64},
    {DataType::BFloat16, kDLBfloat, 16},
};

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

template <typename Managed>
void context_deleter(Managed* managed) noexcept {
  if (managed == nullptr || managed->manager_ctx == nullptr) return;
  // The record owns the managed tensor, so deleting it ends `managed` too.
  delete static_cast<DlpackContext<Managed>*>(managed->manager_ctx);
}

void check_export_fields(const ExportFields& f) {
  if (f.shape.size() > static_cast<size_t>(kI32Max)) {
    throw support::InternalError(fmt::format("DLPack ndim exceeds i32::MAX: {}", f.shape.size()));
  }
  // Empty strides pass for any rank, since they stand for compact row-major.
  if (!f.strides.empty() && f.strides.size() != f.shape.size()) {
    throw support::InternalError(fmt::format("DLPack strides length ({}) must equal shape length ({})",
                                             f.strides.size(), f.shape.size()));
  }
}

template <typename Managed>
std::unique_ptr<DlpackContext<Managed>> new_context(ExportFields& f) {
  // Runs before anything is moved out of `f`, and bounds the rank so that the cast to ndim below
  // cannot truncate.
  check_export_fields(f);
  auto ctx = std::make_unique<DlpackContext<Managed>>();
  ctx->shape = std::move(f.shape);
  ctx->strides = std::move(f.strides);
  ctx->owner = std::move(f.owner);
  DLTensor& t = ctx->managed.dl_tensor;
  t.data = f.data;
  t.device = f.device;
  t.ndim = static_cast<int32_t>(ctx->shape.size());
  t.dtype = f.dtype;
  // Taken only after the vectors have moved into the heap record. They must not be resized later,
  // or the exported pointers would dangle.
  t.shape = ctx->shape.data();
  t.strides = ctx->strides.empty() ? nullptr : ctx->strides.data();
  t.byte_offset = f.byte_offset;
  ctx->managed.manager_ctx = ctx.get();
  // The deleter casts manager_ctx back to DlpackContext<Managed>, so both must be instantiated for
  // the same `Managed`.
  ctx->managed.deleter = &context_deleter<Managed>;
  return ctx;
}

}  // namespace

std::optional<DLDataType> dlpack_dtype_of(DataType dtype) {
  for (const auto& row : kDtypes)
    if (row.dtype == dtype) return DLDataType{row.code, row.bits, 1};
  return std::nullopt;
}

std::optional<DataType> data_type_of_dlpack(uint8_t code, uint8_t bits) {
  for (const auto& row : kDtypes)
    if (row.code == code && row.bits == bits) return row.dtype;
  return std::nullopt;
}

std::string DeviceRefusal::message() const {
  if (kind == Kind::CudaOrdinalTooLarge) {
    return fmt::format("CUDA device ordinal {} does not fit DLPack's i32 device_id", device.index);
  }
  return fmt::format(
      "velk output lives on device {}, which has no DLPack export path yet. Use `.numpy()` to obtain a host copy.",
      ir::debug(device.device_type));
}

tl::expected<DevicePair, DeviceRefusal> dlpack_device_of(ir::DeviceId device) {
  using Kind = ir::DeviceType::Kind;
  switch (device.device_type.kind()) {
    // The ordinal is dropped here: Mlx device 3 becomes (kDLCPU, 0).
    case Kind::Cpu:
    case Kind::Mlx:
      return DevicePair{kDLCPU, 0};
    case Kind::Cuda:
      // The ordinal is unsigned while DLPack's device_id is a signed 32-bit field: 2147483647
      // still fits, 2147483648 is refused.
      if (device.index > static_cast<uint32_t>(kI32Max)) {
        return tl::unexpected(DeviceRefusal{DeviceRefusal::Kind::CudaOrdinalTooLarge, device});
      }
      return DevicePair{kDLCUDA, static_cast<int64_t>(device.index)};
    default:
      return tl::unexpected(DeviceRefusal{DeviceRefusal::Kind::NoExportPath, device});
  }
}

DLManagedTensor* build_dlpack_tensor(ExportFields fields) {
  // After release() no smart pointer owns the record; whoever holds the tensor must call its
  // deleter to free it.
  return &new_context<DLManagedTensor>(fields).release()->managed;
}

DLManagedTensorVersioned* build_dlpack_tensor_versioned(ExportFields fields, uint64_t flags) {
  auto ctx = new_context<DLManagedTensorVersioned>(fields);
  ctx->managed.version = DLPackVersion{1, 0};
  ctx->managed.flags = flags;
  return &ctx.release()->managed;
}

BorrowedDlpackView read_dlpack_tensor(const DLTensor& t) {
  BorrowedDlpackView v;
  v.data = t.data;
  v.device = DevicePair{t.device.device_type, t.device.device_id};
  v.ndim = t.ndim;
  v.dtype = t.dtype;
  v.byte_offset = t.byte_offset;
  // A zero or negative ndim reads as rank 0, so neither array is touched.
  const size_t n = t.ndim > 0 ? static_cast<size_t>(t.ndim) : 0;
  if (n > 0 && t.shape != nullptr) v.shape.assign(t.shape, t.shape + n);
  if (n > 0 && t.strides != nullptr) v.strides.emplace(t.strides, t.strides + n);
  return v;
}

std::string DlpackImportError::message() const {
  if (kind == Kind::Lanes) {
    return fmt::format(
        "DLPack input has {} SIMD lanes; velk only imports scalar (lanes=1) tensors zero-copy. Provide a "
        "de-interleaved array or use a copy.",
        dtype.lanes);
  }
  return fmt::format(
      "DLPack input has dtype (code={}, bits={}), which velk cannot represent for a zero-copy import (supported: "
      "bool, int8/16/32/64, uint8/16/32/64, float16/32/64, bfloat16). sub-byte (int4/uint4), float8 and complex "
      "types are not importable; cast the array to a supported dtype.",
      dtype.code, dtype.bits);
}

tl::expected<std::optional<ImportedTensorDesc>, DlpackImportError> check_dlpack_descriptor(
    const BorrowedDlpackView& v) {
  const std::optional<ImportedTensorDesc> declined;
  // Tested before lanes and dtype, so a tensor on another device is declined even if its type
  // would be an error.
  if (v.device.device_type != kDLCPU && v.device.device_type != kDLCUDAHost) return declined;
  if (v.dtype.lanes != 1) return tl::unexpected(DlpackImportError{DlpackImportError::Kind::Lanes, v.dtype});
  auto dtype = data_type_of_dlpack(v.dtype.code, v.dtype.bits);
  if (!dtype) return tl::unexpected(DlpackImportError{DlpackImportError::Kind::Dtype, v.dtype});

  if (v.strides) {
    if (v.strides->size() != v.shape.size()) return declined;
    // Row-major check; axes of extent 0 or 1 may carry any stride.
    int64_t expected = 1;
    // Walks from the innermost axis outwards. For shape {2, 3}, axis 1 must have stride 1, then
    // `expected` becomes 3 for axis 0; strides {1, 2} fail at once because 2 is not 1.
    for (size_t i = v.shape.size(); i-- > 0;) {
      const int64_t extent = v.shape[i];
      if (extent > 1 && (*v.strides)[i] != expected) return declined;
      if (extent > 1) {
        auto next = support::checked_mul(expected, extent);
        // Saturates on overflow rather than wrapping to a small or negative value that an outer
        // stride could match.
        expected = next ? *next : std::numeric_limits<int64_t>::max();
      }
    }
  }
  std::vector<uint64_t> shape;
  shape.reserve(v.shape.size());
  for (int64_t e : v.shape) {
    // Must precede the cast, which would turn -1 into a huge unsigned extent.
    if (e < 0) return declined;
    shape.push_back(static_cast<uint64_t>(e));
  }
  uint64_t count = 1;
  for (uint64_t e : shape) {
    auto next = support::checked_mul(count, e);
    if (!next) return declined;
    count = *next;
  }
  // Rank 0 leaves the count at 1 and goes on; an extent of 0 ends here.
  if (count == 0 || v.data == nullptr) return declined;
  const uint64_t esize = v.dtype.bits / 8;
  auto byte_len = support::checked_mul(count, esize);
  if (!byte_len) return declined;
  const auto base = reinterpret_cast<uintptr_t>(v.data);
  auto addr = support::checked_add<uint64_t>(base, v.byte_offset);
  // The final address, not just the base, must be a multiple of the element size: float32 data on
  // a 64-byte boundary with byte_offset 2 leaves remainder 2 and is declined.
  if (!addr || *addr % esize != 0) return declined;

  ImportedTensorDesc desc;
  desc.shape = std::move(shape);
  desc.device = v.device;
  desc.data = reinterpret_cast<void*>(static_cast<uintptr_t>(*addr));
  desc.byte_len = *byte_len;
  desc.alignment = esize;
  desc.dtype = *dtype;
  return desc;
}

std::optional<std::string> check_advertised_device(DevicePair advertised, DevicePair actual) {
  // Type and ordinal must both agree, so CPU (1, 0) against CUDA host memory (3, 0) is reported as
  // a mismatch.
  if (advertised == actual) return std::nullopt;
  return fmt::format(
      "DLPack producer advertised device (device_type={}, device_id={}) via __dlpack_device__ but the capsule "
      "tensor is on (device_type={}, device_id={}); refusing import to avoid an unsynchronized device mismatch",
      advertised.device_type, advertised.device_id, actual.device_type, actual.device_id);
}

}  // namespace ostrel::dlpack
