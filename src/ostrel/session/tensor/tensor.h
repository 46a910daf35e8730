// The runtime's value of one dense tensor and the storage record behind it.
//
// A storage record (BufferRecord) is one provider buffer, the provider that
// releases it, and an optional release hook that keeps borrowed memory alive
// until the buffer has been handed back. Releasing a record never fails: the
// provider's deallocation error is discarded. A Tensor owns its record
// exclusively; a SharedTensorBuffer shares one record by reference count, so
// that views (sequence elements, aliases) keep the bytes alive and the owner
// can tell whether anyone else still reads them before it reuses the memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/layout.h"
#include "ostrel/session/tensor/run_error.h"
#include "ostrel/session/tensor/sequence_error.h"

namespace ostrel::session {

using ProviderHandle = std::shared_ptr<ep::ExecutionProvider>;

// Anything that must outlive a borrowed buffer (the producer's tensor of a
// DLPack import, say). Released after the buffer has been handed back.
class ReleaseHook {
 public:
  virtual ~ReleaseHook() = default;
};

template <typename T>
std::unique_ptr<ReleaseHook> make_release_hook(T value) {
  struct Holder final : ReleaseHook {
    explicit Holder(T v) : held(std::move(v)) {}
    T held;
  };
  return std::make_unique<Holder>(std::move(value));
}

class BufferRecord {
 public:
  BufferRecord() = default;
  // `provider` releases the buffer (of borrowed memory it releases only the
  // owner record); a record without one frees nothing.
  BufferRecord(ep::DeviceBuffer buffer, ProviderHandle provider, std::unique_ptr<ReleaseHook> hook = nullptr)
      : buffer_(std::move(buffer)), provider_(std::move(provider)), hook_(std::move(hook)) {}
  static BufferRecord borrowed(ep::DeviceBuffer buffer) { return BufferRecord(std::move(buffer), nullptr); }

  BufferRecord(BufferRecord&& other) noexcept
      : buffer_(std::move(other.buffer_)), provider_(std::move(other.provider_)), hook_(std::move(other.hook_)) {
    other.buffer_.reset();  // a moved-from optional stays engaged; it must not release the memory again
  }
  BufferRecord& operator=(BufferRecord&& other) noexcept;
  BufferRecord(const BufferRecord&) = delete;
  BufferRecord& operator=(const BufferRecord&) = delete;
  ~BufferRecord() { release(); }

  bool has_buffer() const { return buffer_.has_value(); }
  // The buffer; its absence is a broken invariant ("Tensor buffer taken only in Drop").
  const ep::DeviceBuffer& buffer() const;
  const ProviderHandle& provider() const { return provider_; }
  bool owns_memory() const { return provider_ != nullptr; }

  // The buffer itself, handed back without being released (the record is
  // left empty); its absence is a broken invariant.
  ep::DeviceBuffer into_buffer() &&;

  // Deallocates the buffer through the provider (errors discarded), then
  // drops the release hook, then the provider reference. Never throws.
  void release() noexcept;

 private:
  std::optional<ep::DeviceBuffer> buffer_;
  ProviderHandle provider_;
  std::unique_ptr<ReleaseHook> hook_;
};

// A storage record shared by reference count.
class SharedTensorBuffer {
 public:
  explicit SharedTensorBuffer(BufferRecord record) : record_(std::make_shared<BufferRecord>(std::move(record))) {}

  const ep::DeviceBuffer& buffer() const { return record_->buffer(); }
  ir::DeviceId device() const { return record_->buffer().device(); }
  const ProviderHandle& provider() const { return record_->provider(); }
  // A non-owning buffer over the same memory; dropping it frees nothing.
  ep::DeviceBuffer borrow_buffer() const;
  // Holders of this record, this one included.
  long use_count() const { return record_.use_count(); }
  // The record back when this is its last holder; otherwise none and this
  // handle is left unchanged.
  std::optional<BufferRecord> try_into_record() &&;

 private:
  std::shared_ptr<BufferRecord> record_;
};

class Tensor {
 public:
  // A view of host bytes that from_host_fill copies in row-major order.
  struct FillSource {
    std::span<const uint8_t> bytes;
    std::span<const uint64_t> shape;
    std::span<const int64_t> strides;  // in elements
    uint64_t byte_offset = 0;
    uint64_t element_size = 0;
  };

  // A copy of `bytes` in a buffer that `provider` allocates.
  static RunResult<Tensor> from_raw_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                       std::span<const uint8_t> bytes);
  // The same through the session host provider.
  static RunResult<Tensor> from_host_data(ir::DataType dtype, std::vector<uint64_t> shape,
                                          std::span<const uint8_t> bytes);
  // A dense host copy of a strided view of host bytes.
  static RunResult<Tensor> from_host_fill(ir::DataType dtype, std::vector<uint64_t> shape, const FillSource& source);
  // The same in a buffer that `provider`, a host provider, allocates.
  static RunResult<Tensor> from_host_fill_in(ProviderHandle provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                             const FillSource& source);
  // Host storage for the type and shape; the contents are unspecified.
  static RunResult<Tensor> allocate_cpu(ir::DataType dtype, std::vector<uint64_t> shape);
  // A tensor over an existing storage record, which must have a provider and
  // hold the tensor's bytes. Used for executor outputs and borrowed memory.
  static RunResult<Tensor> from_record(BufferRecord record, ir::DataType dtype, std::vector<uint64_t> shape);

  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() = default;

  ir::DataType dtype() const { return dtype_; }
  std::span<const uint64_t> shape() const { return shape_; }
  ir::DeviceId device() const { return device_; }
  const ir::TensorLayout& layout() const { return layout_; }
  const ProviderHandle& provider() const { return storage_.provider(); }
  const ep::DeviceBuffer& buffer() const { return storage_.buffer(); }
  // Product of the extents (1 for a scalar); checked when the tensor was built.
  uint64_t element_count() const;
  // Bytes of the elements (0 for String).
  uint64_t byte_size() const;
  bool is_host() const { return ep::is_host_addressable(device_); }

  // Replaces the contents; the byte count must be the tensor's exactly. The
  // tensor is unchanged on failure.
  RunResult<void> overwrite_bytes(std::span<const uint8_t> bytes);
  // An independent copy in a new buffer of the same provider. Host tensors only.
  SequenceResult<Tensor> try_clone() const;
  // The elements' bytes; calling it for a tensor off the host is a broken
  // invariant (callers check is_host first).
  std::span<const uint8_t> host_bytes() const;
  // Address of the first byte; null for an empty tensor.
  const void* data_ptr() const;
  // Waits for the provider's outstanding work.
  RunResult<void> synchronize() const;

  // Gives the storage record up to be shared (as a sequence element).
  SharedTensorBuffer into_shared() &&;

 private:
  Tensor(BufferRecord storage, std::vector<uint64_t> shape, ir::DataType dtype);

  ir::TensorLayout layout_;
  BufferRecord storage_;
  std::vector<uint64_t> shape_;
  ir::DeviceId device_;
  ir::DataType dtype_;
};

// The process-wide CPU provider of host tensors, built once on first use.
ProviderHandle session_host_provider();

// A new host tensor with a copy of a device output's bytes. The source's
// allocation length must equal the host tensor's.
RunResult<Tensor> check_device_output_download(const ProviderHandle& provider, const ep::DeviceBuffer& source,
                                               ir::DataType dtype, std::vector<uint64_t> shape);

}  // namespace ostrel::session
