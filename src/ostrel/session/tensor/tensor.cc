/*
 * Builds tensors over provider buffers and governs when those buffers go back. Each factory that
 * allocates checks the sizes, puts the new buffer into a record at once, fills it where there is
 * data to copy, and moves the record into the private constructor. An early return therefore
 * destroys the record, which releases the buffer through its provider. Later size queries
 * recompute from shape and type and rely on the factories' checks. Ownership passes between
 * tensor, record and shared handle by moves that leave the source without a buffer, so one record
 * at a time releases it.
 */
#include "ostrel/session/tensor/tensor.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"
#include "ostrel/session/tensor/geometry.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

constexpr uint64_t kTensorAlignment = 64;
constexpr char kBufferTaken[] = "Tensor buffer taken only in Drop";

// A fresh buffer of at least one byte, so that even an empty tensor has a
// real allocation.
RunResult<BufferRecord> allocate_record(const ProviderHandle& provider, uint64_t bytes) {
  auto buffer = provider->allocate(std::max<uint64_t>(bytes, 1), kTensorAlignment);
  if (!buffer) return tl::unexpected(RunError(buffer.error()));
  return BufferRecord(std::move(*buffer), provider);
}

}  // namespace

// The old buffer must go back through the old provider before either member is overwritten. The
// self-assignment test keeps `release` from giving away the very buffer that is to be kept.
// Afterwards `other` has no buffer, provider or hook, and its destructor has nothing to do.
BufferRecord& BufferRecord::operator=(BufferRecord&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    other.buffer_.reset();
    provider_ = std::move(other.provider_);
    hook_ = std::move(other.hook_);
  }
  return *this;
}

const ep::DeviceBuffer& BufferRecord::buffer() const {
  if (!buffer_) throw support::InternalError(kBufferTaken);
  return *buffer_;
}

// The caller takes over the duty to deallocate. The record drops its provider reference as well,
// so the caller needs a provider handle of its own for that.
ep::DeviceBuffer BufferRecord::into_buffer() && {
  if (!buffer_) throw support::InternalError("SharedTensorBuffer buffer taken only by into_buffer or Drop");
  ep::DeviceBuffer out = std::move(*buffer_);
  buffer_.reset();
  hook_.reset();
  provider_.reset();
  return out;
}

// The result does not add to `use_count`, so the caller must hold a handle to the record for as
// long as it uses the borrowed buffer.
ep::DeviceBuffer SharedTensorBuffer::borrow_buffer() const {
  const ep::DeviceBuffer& b = record_->buffer();
  return ep::DeviceBuffer::from_borrowed_parts(b.ptr(), b.device(), b.len(), b.alignment());
}

// The buffer is taken out of the member first, so a second call finds nothing to deallocate. The
// hook goes only after the deallocation, because it may keep alive the memory that the provider is
// still handling. Exceptions are swallowed since one leaving a `noexcept` function would end the
// process.
void BufferRecord::release() noexcept {
  std::optional<ep::DeviceBuffer> buffer = std::move(buffer_);
  buffer_.reset();
  if (buffer && provider_) {
    try {
      (void)provider_->deallocate(std::move(*buffer));  // release never fails; the error has no one to go to
    } catch (...) {
    }
  }
  hook_.reset();
  provider_.reset();
}

std::optional<BufferRecord> SharedTensorBuffer::try_into_record() && {
  // A handle that was already moved from has count 0 and also gives none.
  if (record_.use_count() != 1) return std::nullopt;
  // The move empties the shared record, so the reset below destroys it without releasing the
  // buffer.
  BufferRecord out = std::move(*record_);
  record_.reset();
  return out;
}

// `device_` reads the member `storage_`, as the parameter has been moved from by then. This
// depends on `storage_` being declared before `device_`. A record without a buffer makes
// `buffer()` throw here, so the factories must pass a filled one.
Tensor::Tensor(BufferRecord storage, std::vector<uint64_t> shape, ir::DataType dtype)
    : storage_(std::move(storage)), shape_(std::move(shape)), device_(storage_.buffer().device()), dtype_(dtype) {}

RunResult<Tensor> Tensor::from_raw_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                      std::span<const uint8_t> bytes) {
  support::check_invariant(provider != nullptr, "Tensor::from_raw_in: no provider");
  auto expected = ir::checked_tensor_bytes(dtype, shape);
  if (!expected) return tl::unexpected(RunError::shape_overflow("Tensor::from_raw_in", shape));
  if (bytes.size() != *expected) {
    return internal_error(fmt::format("Tensor::from_raw_in: {} bytes for shape {} dtype {}, expected {}",
                                      bytes.size(), ir::debug_extents(shape), dtype, *expected));
  }
  auto record = allocate_record(provider, *expected);
  if (!record) return tl::unexpected(std::move(record.error()));
  // The upload is given the tensor's byte count and not the buffer's length, which differ for an
  // empty tensor: 0 bytes go into an allocation of at least 1.
  if (auto up = provider->upload(bytes, *expected, record->buffer()); !up) {
    return tl::unexpected(RunError(up.error()));
  }
  return Tensor(std::move(*record), std::move(shape), dtype);
}

RunResult<Tensor> Tensor::from_host_data(ir::DataType dtype, std::vector<uint64_t> shape,
                                         std::span<const uint8_t> bytes) {
  return from_raw_in(session_host_provider(), dtype, std::move(shape), bytes);
}

RunResult<Tensor> Tensor::from_host_fill(ir::DataType dtype, std::vector<uint64_t> shape, const FillSource& source) {
  return from_host_fill_in(session_host_provider(), dtype, std::move(shape), source);
}

RunResult<Tensor> Tensor::from_host_fill_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                            const FillSource& source) {
  auto bytes = ir::checked_tensor_bytes(dtype, shape);
  if (!bytes) return tl::unexpected(RunError::shape_overflow("Tensor::from_host_fill", shape));
  // The view must hold exactly this tensor's elements, of this type's width,
  // inside the source bytes: a mismatch would leave the buffer part-filled or
  // read past the source.
  if (*bytes > 0) {
    auto width = whole_byte_width(dtype);
    auto count = ir::checked_element_count(source.shape);
    auto view_bytes = count ? ir::checked_tensor_bytes(dtype, source.shape) : std::nullopt;
    // Byte counts are compared, not shapes: with 4-byte elements a view of shape [6] may fill [2,
    // 3], both being 24 bytes. A type without a whole-byte width is refused, since the copy works
    // in units of `element_size`.
    if (!width || *width != source.element_size || !view_bytes || *view_bytes != *bytes) {
      return internal_error(fmt::format(
          "Tensor::from_host_fill: a view of shape {} with {}-byte elements cannot fill shape {} dtype {}",
          ir::debug_extents(source.shape), source.element_size, ir::debug_extents(shape), dtype));
    }
    if (auto in_range = check_view_geometry(source.shape, source.strides, source.byte_offset, dtype,
                                            source.bytes.size());
        !in_range) {
      return tl::unexpected(std::move(in_range.error()));
    }
  }
  auto record = allocate_record(provider, *bytes);
  if (!record) return tl::unexpected(std::move(record.error()));
  const ep::DeviceBuffer& buffer = record->buffer();
  // The copy below writes through the raw pointer, so the memory must be reachable from the host.
  // The throw still releases the new buffer as the record unwinds.
  if (!ep::is_host_addressable(buffer.device())) {
    throw support::InternalError(fmt::format("from_host_fill on non-host device {}", ir::debug(buffer.device())));
  }
  if (*bytes > 0) {
    std::span<uint8_t> dst(static_cast<uint8_t*>(buffer.ptr()), *bytes);
    copy_strided_to_contiguous(dst, source.bytes, source.shape, source.strides, source.byte_offset,
                               source.element_size);
  }
  return Tensor(std::move(*record), std::move(shape), dtype);
}

RunResult<Tensor> Tensor::allocate_cpu(ir::DataType dtype, std::vector<uint64_t> shape) {
  // Elements and bytes are checked in two steps so that the message tells which of the two
  // overflowed.
  auto count = ir::checked_element_count(shape);
  if (!count) {
    return internal_error(
        fmt::format("Tensor::allocate_cpu: element count overflows for shape {}", ir::debug_extents(shape)));
  }
  auto bytes = ir::storage_bytes(dtype, *count);
  if (!bytes) {
    return internal_error(fmt::format("Tensor::allocate_cpu: byte count overflows for shape {} dtype {}",
                                      ir::debug_extents(shape), dtype));
  }
  auto record = allocate_record(session_host_provider(), *bytes);
  if (!record) return tl::unexpected(std::move(record.error()));
  return Tensor(std::move(*record), std::move(shape), dtype);
}

RunResult<Tensor> Tensor::from_record(BufferRecord record, ir::DataType dtype, std::vector<uint64_t> shape) {
  auto bytes = ir::checked_tensor_bytes(dtype, shape);
  if (!bytes) return tl::unexpected(RunError::shape_overflow("Tensor::from_record", shape));
  if (!record.owns_memory()) return internal_error("Tensor::from_record: the storage record has no provider");
  // `has_buffer` comes first because `buffer()` throws without one. A longer buffer is accepted,
  // but even an empty tensor needs one byte. On failure the record, taken by value, is destroyed
  // here and its buffer is released.
  if (!record.has_buffer() || record.buffer().len() < std::max<uint64_t>(*bytes, 1)) {
    return internal_error(fmt::format("Tensor::from_record: a buffer of {} bytes cannot hold shape {} dtype {} ({} bytes)",
                                      record.has_buffer() ? record.buffer().len() : 0, ir::debug_extents(shape),
                                      dtype, *bytes));
  }
  return Tensor(std::move(record), std::move(shape), dtype);
}

uint64_t Tensor::element_count() const {
  auto n = ir::checked_element_count(shape_);
  support::check_invariant(n.has_value(), "Tensor element count checked at construction");
  return *n;
}

// Derived from shape and type rather than from the buffer, whose length may be larger.
uint64_t Tensor::byte_size() const {
  auto bytes = ir::storage_bytes(dtype_, element_count());
  support::check_invariant(bytes.has_value(), "Tensor byte size checked at construction");
  return *bytes;
}

RunResult<void> Tensor::overwrite_bytes(std::span<const uint8_t> bytes) {
  const uint64_t expected = byte_size();
  if (bytes.size() != expected) {
    return internal_error(fmt::format("Tensor::overwrite_bytes: got {} bytes for shape {} dtype {}, expected {}",
                                      bytes.size(), ir::debug_extents(shape_), dtype_, expected));
  }
  if (auto up = provider()->upload(bytes, expected, buffer()); !up) return tl::unexpected(RunError(up.error()));
  return {};
}

SequenceResult<Tensor> Tensor::try_clone() const {
  constexpr std::string_view kOp = "Tensor::try_clone";
  // Copied through the checked helper so that a failed allocation becomes an error, not an
  // exception.
  auto shape = checked_shape_copy(kOp, shape_);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  // Checked here so that an overflow is reported as such and not wrapped in a TensorCreation
  // error.
  if (!ir::checked_tensor_bytes(dtype_, shape_)) {
    return tl::unexpected(SequenceError(SequenceError::ShapeOverflow{kOp, "tensor byte count", *shape}));
  }
  auto copy = from_raw_in(provider(), dtype_, std::move(*shape), host_bytes());
  if (!copy) return tl::unexpected(SequenceError(SequenceError::TensorCreation{kOp, std::move(copy.error())}));
  return std::move(*copy);
}

std::span<const uint8_t> Tensor::host_bytes() const {
  const uint64_t n = byte_size();
  const ep::DeviceBuffer& b = buffer();
  if (!ep::is_host_addressable(b.device())) {
    throw support::InternalError(fmt::format("host_bytes on non-host device {}", ir::debug(b.device())));
  }
  support::check_invariant(b.len() >= n, "Tensor buffer shorter than its byte size");
  // An empty tensor still has an allocation, but its address is not exposed.
  if (n == 0) return {};
  return {static_cast<const uint8_t*>(b.ptr()), n};
}

// Unlike `host_bytes` this has no host check, so for a device tensor the address may not be
// readable by the host.
const void* Tensor::data_ptr() const {
  if (element_count() == 0) return nullptr;
  return buffer().ptr();
}

RunResult<void> Tensor::synchronize() const {
  if (auto r = provider()->synchronize(); !r) return tl::unexpected(RunError(r.error()));
  return {};
}

// The handle carries neither shape nor type, so a caller that needs them must save them first.
// Afterwards `buffer()` on this tensor throws.
SharedTensorBuffer Tensor::into_shared() && { return SharedTensorBuffer(std::move(storage_)); }

ProviderHandle session_host_provider() {
  // A local static is initialised once even when several threads arrive together; callers receive
  // their own reference to the same provider.
  static const ProviderHandle provider = cpu::shared_host_provider();
  return provider;
}

RunResult<Tensor> check_device_output_download(const ProviderHandle& provider, const ep::DeviceBuffer& source,
                                               ir::DataType dtype, std::vector<uint64_t> shape) {
  auto host = Tensor::allocate_cpu(dtype, std::move(shape));
  if (!host) return host;
  const ep::DeviceBuffer& dst = host->buffer();
  // Whole allocations are compared and copied, not element bytes, so a source with extra length is
  // refused even if the tensor's data would fit.
  if (source.len() != dst.len()) {
    return internal_error(
        fmt::format("device output has {} bytes but its host tensor allocation has {}", source.len(), dst.len()));
  }
  std::span<uint8_t> out(static_cast<uint8_t*>(dst.ptr()), dst.len());
  // `provider` serves only the download; the destination was allocated by the session host
  // provider. If the download fails, the new host tensor is released on return.
  if (auto r = provider->download(source, out, source.len()); !r) return tl::unexpected(RunError(r.error()));
  return host;
}

}  // namespace ostrel::session
