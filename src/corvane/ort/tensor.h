// Tensors on the ONNX Runtime side: an OrtValue handle with its shape,
// element type and whatever keeps its bytes alive. Host data is handed to
// ONNX Runtime without copying; views of a larger tensor share its memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/ort/error.h"

namespace corvane::ort {

enum class ElementType : uint8_t {
  Float32,
  Float16,
  BFloat16,
  Float8E4M3,
  Float8E5M2,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Bool,
};

Result<ElementType> element_type_from_onnx(int32_t onnx);
int32_t element_type_to_onnx(ElementType t);
size_t element_type_size(ElementType t);
const char* element_type_name(ElementType t);

using Shape = std::vector<int64_t>;

// "[2, -1, 8]"
std::string render_shape(std::span<const int64_t> shape);
// Product of the dimensions (1 for a scalar), unchecked.
uint64_t shape_element_count(std::span<const int64_t> shape);

class OrtAllocator;

class OrtTensor {
 public:
  struct AlignedBytes {
    std::vector<uint8_t> bytes;   // the caller's buffer, when it was usable as is
    std::vector<uint64_t> words;  // otherwise an aligned copy
    size_t length = 0;
    void* data() { return words.empty() ? static_cast<void*>(bytes.data()) : static_cast<void*>(words.data()); }
  };
  struct Alias {
    std::shared_ptr<OrtTensor> owner;
    uint64_t offset = 0;
  };
  struct OrtOwned {};
  using Storage = std::variant<std::vector<float>, std::vector<uint16_t>, std::vector<int64_t>, AlignedBytes, Alias,
                               OrtOwned>;

  OrtTensor(OrtTensor&& other) noexcept;
  OrtTensor& operator=(OrtTensor&& other) noexcept;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;
  ~OrtTensor();

  static Result<OrtTensor> from_vec_f32(std::vector<float> data, Shape shape);
  static Result<OrtTensor> from_vec_i64(std::vector<int64_t> data, Shape shape);
  static Result<OrtTensor> from_vec_f16_bits(std::vector<uint16_t> data, Shape shape);
  static Result<OrtTensor> from_vec_bf16_bits(std::vector<uint16_t> data, Shape shape);
  static Result<OrtTensor> from_f32_slice(std::span<const float> data, Shape shape);
  static Result<OrtTensor> from_i64_slice(std::span<const int64_t> data, Shape shape);
  static Result<OrtTensor> from_f32_as(std::span<const float> data, Shape shape, ElementType type);
  static Result<OrtTensor> from_raw_bytes(std::vector<uint8_t> bytes, Shape shape, ElementType type);
  // Takes over a value ONNX Runtime produced; on failure it stays with the caller.
  static Result<OrtTensor> from_ort_value(capi::OrtValue* value);
  static Result<OrtTensor> allocate(Shape shape, ElementType type, OrtAllocator& allocator);
  static Result<OrtTensor> allocate_cpu(Shape shape, ElementType type);

  static Result<OrtTensor> alias_at(std::shared_ptr<OrtTensor> owner, uint64_t offset, Shape shape);
  static Result<OrtTensor> alias_with_shape(std::shared_ptr<OrtTensor> owner, Shape shape);
  static Result<OrtTensor> view(OrtTensor tensor, Shape shape);
  // Another view for an alias; nothing for other storage kinds.
  std::optional<Result<OrtTensor>> try_share() const;

  ElementType element_type() const { return type_; }
  const Shape& shape() const { return shape_; }
  capi::OrtValue* value() const { return value_; }
  const Storage& storage() const { return storage_; }
  uint64_t element_count() const { return shape_element_count(shape_); }

  Result<void*> data_ptr() const;
  Result<int32_t> device_id() const;
  Result<bool> is_host_accessible() const;

  // Host access and copies.
  Result<std::vector<float>> to_vec_f32() const;
  Result<std::vector<int64_t>> to_vec_i64() const;
  Result<std::vector<bool>> to_vec_bool() const;
  Result<std::vector<uint16_t>> to_vec_f16_bits() const;
  Result<std::vector<uint16_t>> to_vec_bf16_bits() const;
  Result<std::vector<float>> to_vec_f32_lossy() const;
  Result<std::vector<uint8_t>> to_raw_bytes() const;
  Result<std::span<const uint8_t>> host_bytes() const;

  Status fill_i64_range(uint64_t start, uint64_t len, int64_t value);
  Status write_i64_prefix(std::span<const int64_t> values);
  Status write_raw_bytes_at(uint64_t offset, std::span<const uint8_t> bytes);

  static Status copy_from(OrtTensor& destination, const OrtTensor& source);
  static Status copy_from_host(OrtTensor& destination, const OrtTensor& source);
  static Status copy_from_async(OrtTensor& destination, const OrtTensor& source, void* stream);
  Result<OrtTensor> clone_to_host() const;
  Result<OrtTensor> to_host() const;

  Result<uint32_t> argmax_last_row() const;

 private:
  OrtTensor(Shape shape, Storage storage, capi::OrtValue* value, ElementType type)
      : storage_(std::move(storage)), shape_(std::move(shape)), value_(value), type_(type) {}
  template <typename T>
  static Result<OrtTensor> from_host_vec(std::vector<T> data, Shape shape, ElementType type);
  Status host_check(const char* operation) const;
  Result<void*> host_data(const char* operation) const;

  // Declared so that the shape is freed before the storage; the value is
  // released first, in the destructor.
  Storage storage_;
  Shape shape_;
  capi::OrtValue* value_ = nullptr;
  ElementType type_ = ElementType::Float32;
};

// Validates dimensions (negative, overflow) and returns the element count.
Result<uint64_t> validate_shape(std::span<const int64_t> shape);

// Half and bfloat16 conversions as the backend defines them.
uint16_t f32_to_bf16_bits(float value);
float bf16_bits_to_f32(uint16_t bits);

}  // namespace corvane::ort
