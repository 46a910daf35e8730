/*
 * Wraps ONNX Runtime tensor values in OrtTensor, which pairs a runtime handle with whatever keeps
 * the handle's bytes alive. The host factories check the shape against the data, build a runtime
 * value directly over that memory, then move the memory into storage_. Aliases instead put a
 * second value over part of a shared owner's bytes, and values handed over by the runtime carry no
 * buffer of their own. Reads and writes ask the runtime for the data pointer at the time of the
 * call, and the copying accessors first check that the memory is reachable from the host.
 * Failures, including runtime functions that are unavailable, come back as error results. A handle
 * must be released before the storage it points into, and the destructor and move assignment keep
 * to that order.
 */
#include "corvane/ort/tensor.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/ort/row_scan.h"
#include "support/half.h"

namespace corvane::ort {
namespace {

// These three tables are indexed by the numeric value of ElementType, so their order must match
// the enum and each other. Entry 1, for example, is Float16 in all of them: 2 bytes, ONNX number
// 10. A new type needs an entry in each, plus a mask bit and a slot in the reverse table below.
constexpr std::array<size_t, 14> kSizes = {4, 2, 2, 1, 1, 1, 2, 4, 8, 1, 2, 4, 8, 1};
constexpr std::array<int32_t, 14> kOnnx = {1, 10, 16, 17, 19, 3, 5, 6, 7, 2, 4, 12, 13, 9};
constexpr std::array<const char*, 14> kNames = {"Float32", "Float16", "BFloat16", "Float8E4M3", "Float8E5M2",
                                                "Int8",    "Int16",   "Int32",    "Int64",      "Uint8",
                                                "Uint16",  "Uint32",  "Uint64",   "Bool"};
// ONNX number n-1 -> ElementType index (only where the mask bit is set).
constexpr uint32_t kValidMask = 0x59B7F;
constexpr std::array<uint8_t, 19> kFromOnnx = {0, 9, 5, 10, 6, 7, 8, 0xFF, 13, 1, 0xFF, 11, 12, 0xFF, 0xFF, 2, 3,
                                               0xFF, 4};

// RAII for a CPU memory description made for one call.
struct CpuInfo {
  capi::OrtMemoryInfo* info = nullptr;
  capi::ReleaseMemoryInfoFn release = nullptr;
  ~CpuInfo() {
    if (info && release) release(info);
  }
};

// The returned pointer is borrowed from holder, whose destructor releases it, so it must not be
// used after holder goes out of scope. The release function is stored before the create call so
// that the destructor can already clean up on any return after it.
Result<capi::OrtMemoryInfo*> make_cpu_info(const capi::Api& api, CpuInfo& holder) {
  auto create = require(api.CreateCpuMemoryInfo(), "CreateCpuMemoryInfo");
  if (!create) return tl::unexpected(create.error());
  holder.release = api.ReleaseMemoryInfo();
  auto st = ort_status_to_error((*create)(capi::kArenaAllocator, capi::kMemTypeDefault, &holder.info));
  if (!st) return tl::unexpected(st.error());
  if (!holder.info) return null_pointer();
  return holder.info;
}

// The runtime value refers to data without copying it, so the caller must keep those bytes alive
// and at the same address until the value is released. The caller also owns the returned handle;
// here that means passing it straight to an OrtTensor. The memory described by info must match
// where data really lives, which is why aliases pass their owner's description.
Result<capi::OrtValue*> create_over(const capi::OrtMemoryInfo* info, void* data, size_t bytes,
                                    const Shape& shape, ElementType type) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateTensorWithDataAsOrtValue(), "CreateTensorWithDataAsOrtValue");
  if (!create) return tl::unexpected(create.error());
  capi::OrtValue* value = nullptr;
  auto st = ort_status_to_error(
      (*create)(info, data, bytes, shape.data(), shape.size(), element_type_to_onnx(type), &value));
  if (!st) return tl::unexpected(st.error());
  if (!value) return null_pointer();
  return value;
}

// Describes the buffer as ordinary CPU memory. The description lives only for this call: holder
// releases it on return, after the value has been created or creation has failed.
Result<capi::OrtValue*> create_host_value(void* data, size_t bytes, const Shape& shape, ElementType type) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  CpuInfo holder;
  auto info = make_cpu_info(*api, holder);
  if (!info) return tl::unexpected(info.error());
  return create_over(*info, data, bytes, shape, type);
}

std::string device_message(const char* op) {
  return fmt::format(
      "{} needs to reach this tensor's bytes through a host pointer, but it lives on a device; copy it to the host "
      "first, or use the device-side helpers",
      op);
}

// src must hold count elements, but it need not be aligned for T, since the bytes are copied into
// a properly aligned vector first. Callers deal with empty tensors before getting here.
template <typename T>
std::vector<T> copy_elements(const void* src, uint64_t count) {
  std::vector<T> out(count);
  // memcpy never reads through a misaligned element pointer.
  std::memcpy(out.data(), src, count * sizeof(T));
  return out;
}

}  // namespace

// The range test comes first because it keeps both the shift and the table index within bounds.
// For n = 16, bit 15 of the mask is set and slot 15 holds 2, which is BFloat16; for n = 8, bit 7
// is clear, so the number is rejected before its 0xFF slot can be read.
Result<ElementType> element_type_from_onnx(int32_t n) {
  if (n < 1 || n > 19 || !((kValidMask >> (n - 1)) & 1u))
    return invalid_argument(fmt::format("unsupported ONNX tensor element data type: {}", n));
  return static_cast<ElementType>(kFromOnnx[static_cast<size_t>(n - 1)]);
}
int32_t element_type_to_onnx(ElementType t) { return kOnnx[static_cast<size_t>(t)]; }
size_t element_type_size(ElementType t) { return kSizes[static_cast<size_t>(t)]; }
const char* element_type_name(ElementType t) { return kNames[static_cast<size_t>(t)]; }

std::string render_shape(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Plain product with no checks: a negative dimension would turn into a huge unsigned factor and
// overflow would wrap. Use validate_shape for dimensions that come from a caller. An empty shape
// is a scalar and gives 1.
uint64_t shape_element_count(std::span<const int64_t> shape) {
  uint64_t n = 1;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d);
  return n;
}

// Returns the element count once the shape is known to be usable. Zero dimensions are allowed, so
// {2, 0, 3} gives 0, and an empty shape gives 1. The product is checked at each step from left to
// right, so dimensions that overflow before a later 0 is reached are still refused.
Result<uint64_t> validate_shape(std::span<const int64_t> shape) {
  uint64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return invalid_argument(fmt::format("tensor shape contains negative dimension: {}", render_shape(shape)));
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n))
      return invalid_argument(fmt::format("tensor shape too large: {}", render_shape(shape)));
  }
  return n;
}

// Keeps the upper half of the float's bits and rounds to nearest, with ties going to the even
// result. The increment may carry into the exponent, which is intended: the largest finite float,
// 0x7F7FFFFF, becomes 0x7F80, infinity.
uint16_t f32_to_bf16_bits(float value) {
  uint32_t b = std::bit_cast<uint32_t>(value);
  // A NaN whose payload sits only in the low 16 bits would turn into infinity when shifted:
  // 0x7F800001 gives 0x7F80. Setting bit 6 keeps it a NaN, here 0x7FC0.
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((b >> 16) | 0x0040u);
  uint32_t r = b >> 16;
  // Bit 15 is worth half of the last kept bit. Round up if anything below it is set, or on an
  // exact tie if the kept value is odd: 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
  if ((b & 0x8000u) && ((b & 0x7FFFu) || (b & 0x10000u))) r += 1;
  return static_cast<uint16_t>(r);
}

// Widening is exact, since bfloat16 is the upper half of a float32 with the low bits zero. The one
// change is that NaNs get their quiet bit set, matching the other direction.
float bf16_bits_to_f32(uint16_t h) {
  if ((h & 0x7FFFu) > 0x7F80u) h |= 0x0040u;
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

OrtTensor::OrtTensor(OrtTensor&& o) noexcept
    : storage_(std::move(o.storage_)), shape_(std::move(o.shape_)), value_(o.value_), type_(o.type_) {
  // Clearing the source handle leaves one owner, so the value is released once.
  o.value_ = nullptr;
}

OrtTensor& OrtTensor::operator=(OrtTensor&& o) noexcept {
  if (this != &o) {
    // The old value must go before storage_ is replaced below, because it may point into the
    // buffer that the assignment frees.
    if (value_)
      if (auto api = ort_api())
        if (auto release = api->ReleaseValue()) release(value_);
    value_ = o.value_;
    o.value_ = nullptr;
    shape_ = std::move(o.shape_);
    storage_ = std::move(o.storage_);
    type_ = o.type_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the runtime value is released while the bytes
// under it still exist. A moved-from tensor has a null handle and skips this.
OrtTensor::~OrtTensor() {
  if (value_) {
    if (auto api = ort_api())
      if (auto release = api->ReleaseValue()) release(value_);
    value_ = nullptr;
  }
}

// Shared path for the typed factories. The vector's length must equal the product of the
// dimensions, so {2, 3} needs exactly 6 elements, while a scalar's empty shape needs 1. T supplies
// the width in bytes and type the label given to the runtime, so the two must agree in size.
template <typename T>
Result<OrtTensor> OrtTensor::from_host_vec(std::vector<T> data, Shape shape, ElementType type) {
  auto count = validate_shape(shape);
  if (!count) return tl::unexpected(count.error());
  if (data.size() != *count)
    return invalid_argument(fmt::format("data length {} doesn't match shape {} (expected {})", data.size(),
                                        render_shape(shape), *count));
  // An empty vector may return null from data(), so a zero-element tensor gets a non-null,
  // suitably aligned address instead. It is never read, because the byte length passed with it is
  // 0.
  void* addr = data.empty() ? reinterpret_cast<void*>(alignof(T)) : static_cast<void*>(data.data());
  auto value = create_host_value(addr, data.size() * sizeof(T), shape, type);
  if (!value) return tl::unexpected(value.error());
  // The value already points at the vector's heap buffer. Moving a vector hands over that buffer
  // without relocating it, so the address stays valid; copying the vector here would leave the
  // value dangling.
  return OrtTensor(std::move(shape), Storage(std::move(data)), *value, type);
}

Result<OrtTensor> OrtTensor::from_vec_f32(std::vector<float> data, Shape shape) {
  return from_host_vec(std::move(data), std::move(shape), ElementType::Float32);
}
Result<OrtTensor> OrtTensor::from_vec_i64(std::vector<int64_t> data, Shape shape) {
  return from_host_vec(std::move(data), std::move(shape), ElementType::Int64);
}
// The elements are raw 16-bit patterns, not integers to convert. Only the element type tells this
// apart from from_vec_bf16_bits, so passing bits in the wrong format would go unnoticed here.
Result<OrtTensor> OrtTensor::from_vec_f16_bits(std::vector<uint16_t> data, Shape shape) {
  return from_host_vec(std::move(data), std::move(shape), ElementType::Float16);
}
Result<OrtTensor> OrtTensor::from_vec_bf16_bits(std::vector<uint16_t> data, Shape shape) {
  return from_host_vec(std::move(data), std::move(shape), ElementType::BFloat16);
}
// Copies the span because the tensor must own its bytes; the caller's memory may go away
// afterwards.
Result<OrtTensor> OrtTensor::from_f32_slice(std::span<const float> data, Shape shape) {
  return from_vec_f32(std::vector<float>(data.begin(), data.end()), std::move(shape));
}
Result<OrtTensor> OrtTensor::from_i64_slice(std::span<const int64_t> data, Shape shape) {
  return from_vec_i64(std::vector<int64_t>(data.begin(), data.end()), std::move(shape));
}

// Stores float input in the requested floating-point width, converting one element at a time for
// the 16-bit types. Integer, bool and 8-bit float targets are refused. The length is compared with
// the shape only later, in the factory each case hands over to.
Result<OrtTensor> OrtTensor::from_f32_as(std::span<const float> data, Shape shape, ElementType type) {
  switch (type) {
    case ElementType::Float32:
      return from_f32_slice(data, std::move(shape));
    case ElementType::Float16: {
      std::vector<uint16_t> bits(data.size());
      for (size_t i = 0; i < data.size(); ++i) bits[i] = support::f32_to_f16_bits(data[i]);
      return from_vec_f16_bits(std::move(bits), std::move(shape));
    }
    case ElementType::BFloat16: {
      std::vector<uint16_t> bits(data.size());
      for (size_t i = 0; i < data.size(); ++i) bits[i] = f32_to_bf16_bits(data[i]);
      return from_vec_bf16_bits(std::move(bits), std::move(shape));
    }
    default:
      return invalid_argument(fmt::format("cannot build a {} tensor from f32 data", element_type_name(type)));
  }
}

// Takes bytes in the tensor's native in-memory layout. The length must match exactly: a Float16
// tensor of shape {2, 3} needs 12 bytes. The multiplication is checked separately because a count
// that fits in 64 bits can still overflow once scaled by the element size.
Result<OrtTensor> OrtTensor::from_raw_bytes(std::vector<uint8_t> bytes, Shape shape, ElementType type) {
  auto count = validate_shape(shape);
  if (!count) return tl::unexpected(count.error());
  uint64_t expected = 0;
  if (__builtin_mul_overflow(*count, element_type_size(type), &expected))
    return invalid_argument(fmt::format("tensor shape too large: {}", render_shape(shape)));
  if (bytes.size() != expected)
    return invalid_argument(fmt::format("raw tensor byte length {} does not match a {} tensor of shape {} (expected {} bytes)",
                                        bytes.size(), element_type_name(type), render_shape(shape), expected));
  AlignedBytes buf;
  // The logical length is kept apart because the word buffer below can be longer than the tensor.
  buf.length = expected;
  if (expected == 0) {
    // Even an empty tensor gets one word, so there is real storage behind it.
    buf.words.assign(1, 0);
  } else if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0) {
    // Element types here are up to 8 bytes wide, so a buffer that does not start on an 8-byte
    // boundary is copied into words. The extra word makes sure the tail fits: 12 bytes take 2
    // words and 16 bytes take 3. An aligned buffer is moved in without copying.
    buf.words.assign(expected / 8 + 1, 0);
    std::memcpy(buf.words.data(), bytes.data(), bytes.size());
  } else {
    buf.bytes = std::move(bytes);
  }
  auto value = create_host_value(buf.data(), expected, shape, type);
  if (!value) return tl::unexpected(value.error());
  return OrtTensor(std::move(shape), Storage(std::move(buf)), *value, type);
}

// Adopts a value the runtime produced. Ownership passes to the returned tensor only on success; on
// an error the value is not released here and still belongs to the caller. Type and shape are read
// once and cached in the tensor.
Result<OrtTensor> OrtTensor::from_ort_value(capi::OrtValue* value) {
  if (!value) return null_pointer();
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get_info = api->GetTensorTypeAndShape();
  auto get_type = api->GetTensorElementType();
  auto get_count = api->GetDimensionsCount();
  auto get_dims = api->GetDimensions();
  auto release = api->ReleaseTensorTypeAndShapeInfo();
  // All functions, the release one included, are checked before info is created, so there is no
  // path that obtains info without a way to free it.
  if (!get_info) return api_unavailable("GetTensorTypeAndShape");
  if (!get_type) return api_unavailable("GetTensorElementType");
  if (!get_count) return api_unavailable("GetDimensionsCount");
  if (!get_dims) return api_unavailable("GetDimensions");
  if (!release) return api_unavailable("ReleaseTensorTypeAndShapeInfo");
  capi::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto st = ort_status_to_error(get_info(value, &info)); !st) return tl::unexpected(st.error());
  if (!info) return null_pointer();
  // Reading inside a lambda lets the early error returns land back here, so release(info) runs
  // exactly once whether or not the read succeeded.
  auto read = [&]() -> Result<std::pair<ElementType, Shape>> {
    int onnx = 0;
    if (auto st = ort_status_to_error(get_type(info, &onnx)); !st) return tl::unexpected(st.error());
    auto type = element_type_from_onnx(onnx);
    if (!type) return tl::unexpected(type.error());
    size_t n = 0;
    if (auto st = ort_status_to_error(get_count(info, &n)); !st) return tl::unexpected(st.error());
    Shape dims(n);
    if (auto st = ort_status_to_error(get_dims(info, dims.data(), n)); !st) return tl::unexpected(st.error());
    return std::make_pair(*type, std::move(dims));
  };
  auto r = read();
  release(info);
  if (!r) return tl::unexpected(r.error());
  return OrtTensor(std::move(r->second), Storage(OrtOwned{}), value, r->first);
}

// Builds a tensor over part of owner's memory without copying. offset counts elements, not bytes,
// and owner must not be null. With an owner of shape {4, 3}, offset 3 and shape {2, 3} cover
// elements 3 to 8; the end, 9, is within 12, and for Float32 the address is 12 bytes past the
// owner's base. Writes through either tensor are visible in the other.
Result<OrtTensor> OrtTensor::alias_at(std::shared_ptr<OrtTensor> owner, uint64_t offset, Shape shape) {
  auto count = validate_shape(shape);
  if (!count) return tl::unexpected(count.error());
  uint64_t end = 0;
  // Without this check a huge offset could wrap around to a small end and pass the bounds test
  // below.
  if (__builtin_add_overflow(offset, *count, &end))
    return invalid_argument(fmt::format("alias offset {} plus {} elements overflows", offset, *count));
  uint64_t owner_count = owner->element_count();
  if (end > owner_count)
    return invalid_argument(fmt::format(
        "alias shape {} at element offset {} needs {} elements, past the end of owner shape {} with {} elements",
        render_shape(shape), offset, end, render_shape(owner->shape_), owner_count));
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  // The alias reuses the owner's memory description, so an alias of a device tensor is reported as
  // living on that device too. The description is borrowed from the owner's value and is not
  // released here.
  auto get_mem = require(api->GetTensorMemoryInfo(), "GetTensorMemoryInfo");
  if (!get_mem) return tl::unexpected(get_mem.error());
  const capi::OrtMemoryInfo* info = nullptr;
  if (auto st = ort_status_to_error((*get_mem)(owner->value_, &info)); !st) return tl::unexpected(st.error());
  if (!info) return null_pointer();
  size_t esize = element_type_size(owner->type_);
  // Non-null placeholder for an empty alias, which skips asking the owner for its data pointer.
  void* addr = reinterpret_cast<void*>(esize);
  if (*count > 0) {
    auto base = owner->data_ptr();
    if (!base) return tl::unexpected(base.error());
    addr = static_cast<uint8_t*>(*base) + offset * esize;
  }
  auto value = create_over(info, addr, *count * esize, shape, owner->type_);
  if (!value) return tl::unexpected(value.error());
  // Read the type before owner is moved into the storage: the order in which call arguments are
  // evaluated is not fixed, so reading it through owner in the return statement could hit an
  // emptied pointer.
  ElementType type = owner->type_;
  return OrtTensor(std::move(shape), Storage(Alias{std::move(owner), offset}), *value, type);
}

// The new shape may hold fewer elements than the owner, in which case it covers the leading ones:
// an owner of {2, 6} can be seen as {3, 4} or as {6}, but not as {13}.
Result<OrtTensor> OrtTensor::alias_with_shape(std::shared_ptr<OrtTensor> owner, Shape shape) {
  return alias_at(std::move(owner), 0, std::move(shape));
}

// Consumes the tensor and makes the view its only holder. If the shape does not fit, the moved-in
// tensor is destroyed along with the failed attempt.
Result<OrtTensor> OrtTensor::view(OrtTensor tensor, Shape shape) {
  return alias_at(std::make_shared<OrtTensor>(std::move(tensor)), 0, std::move(shape));
}

// Only an alias has a shared owner that a second tensor can hold on to, so other storage kinds
// give nullopt, which is not an error. The inner result reports a failure to create the alias. The
// new tensor refers to the same owner and offset, so sharing repeatedly does not build a chain.
std::optional<Result<OrtTensor>> OrtTensor::try_share() const {
  const auto* alias = std::get_if<Alias>(&storage_);
  if (!alias) return std::nullopt;
  return alias_at(alias->owner, alias->offset, shape_);
}

// Does not check where the memory is: for a device tensor this may be a device address, so callers
// that dereference it need host_check first. The pointer is writable although the method is const.
// Null counts as an error, and so read_host and to_raw_bytes return early for empty tensors.
Result<void*> OrtTensor::data_ptr() const {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get = require(api->GetTensorMutableData(), "GetTensorMutableData");
  if (!get) return tl::unexpected(get.error());
  void* data = nullptr;
  if (auto st = ort_status_to_error((*get)(value_, &data)); !st) return tl::unexpected(st.error());
  if (!data) return null_pointer();
  return data;
}

Result<int32_t> OrtTensor::device_id() const {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get_mem = require(api->GetTensorMemoryInfo(), "GetTensorMemoryInfo");
  if (!get_mem) return tl::unexpected(get_mem.error());
  auto get_id = require(api->MemoryInfoGetId(), "MemoryInfoGetId");
  if (!get_id) return tl::unexpected(get_id.error());
  const capi::OrtMemoryInfo* info = nullptr;
  if (auto st = ort_status_to_error((*get_mem)(value_, &info)); !st) return tl::unexpected(st.error());
  if (!info) return null_pointer();
  int id = 0;
  if (auto st = ort_status_to_error((*get_id)(info, &id)); !st) return tl::unexpected(st.error());
  return id;
}

// Answers whether the CPU may dereference the data pointer. The device type alone is not enough:
// after it says CPU, the allocator name is compared too and three device allocators are ruled out.
// The match is on the whole name, so a name that merely starts with "Cuda" still counts as host
// memory.
Result<bool> OrtTensor::is_host_accessible() const {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get_mem = api->GetTensorMemoryInfo();
  auto get_type = api->MemoryInfoGetDeviceType();
  auto get_name = api->MemoryInfoGetName();
  if (!get_mem) return api_unavailable("GetTensorMemoryInfo");
  if (!get_type) return api_unavailable("MemoryInfoGetDeviceType");
  if (!get_name) return api_unavailable("MemoryInfoGetName");
  const capi::OrtMemoryInfo* info = nullptr;
  if (auto st = ort_status_to_error(get_mem(value_, &info)); !st) return tl::unexpected(st.error());
  if (!info) return null_pointer();
  int device = 0;
  get_type(info, &device);
  if (device != capi::kDeviceTypeCpu) return false;
  const char* name = nullptr;
  if (auto st = ort_status_to_error(get_name(info, &name)); !st) return tl::unexpected(st.error());
  if (!name) return null_pointer();
  std::string_view n(name);
  return !(n == "Cuda" || n == "DML" || n == "WebGPU_Buffer");
}

// Turns the yes/no answer into an error naming the operation. A failed query is passed on
// unchanged, so it is not mistaken for a device tensor.
Status OrtTensor::host_check(const char* operation) const {
  auto host = is_host_accessible();
  if (!host) return tl::unexpected(host.error());
  if (!*host) return invalid_argument(device_message(operation));
  return {};
}

namespace {
// Common path of the typed readers: location, then element type, then the empty case, then the
// pointer. The type must match exactly and nothing is converted. T must have the same size as
// want, because the copy length is computed from T.
template <typename T>
Result<std::vector<T>> read_host(const OrtTensor& t, const char* op, ElementType want, const char* want_label) {
  auto host = t.is_host_accessible();
  if (!host) return tl::unexpected(host.error());
  if (!*host) return invalid_argument(device_message(op));
  if (t.element_type() != want)
    return invalid_argument(fmt::format("requested {} data from {} tensor", want_label, element_type_name(t.element_type())));
  uint64_t count = t.element_count();
  if (count == 0) return std::vector<T>{};
  auto data = t.data_ptr();
  if (!data) return tl::unexpected(data.error());
  return copy_elements<T>(*data, count);
}
}  // namespace

Result<std::vector<float>> OrtTensor::to_vec_f32() const {
  return read_host<float>(*this, "to_vec_f32", ElementType::Float32, "f32");
}
Result<std::vector<int64_t>> OrtTensor::to_vec_i64() const {
  return read_host<int64_t>(*this, "to_vec_i64", ElementType::Int64, "i64");
}
// Read as bytes first because std::vector<bool> packs its elements into bits and cannot be the
// target of a memcpy. Any non-zero byte counts as true.
Result<std::vector<bool>> OrtTensor::to_vec_bool() const {
  auto bytes = read_host<uint8_t>(*this, "to_vec_bool", ElementType::Bool, "Bool");
  if (!bytes) return tl::unexpected(bytes.error());
  std::vector<bool> out(bytes->size());
  for (size_t i = 0; i < bytes->size(); ++i) out[i] = (*bytes)[i] != 0;
  return out;
}
Result<std::vector<uint16_t>> OrtTensor::to_vec_f16_bits() const {
  return read_host<uint16_t>(*this, "to_vec_f16_bits", ElementType::Float16, "Float16");
}
Result<std::vector<uint16_t>> OrtTensor::to_vec_bf16_bits() const {
  return read_host<uint16_t>(*this, "to_vec_bf16_bits", ElementType::BFloat16, "BFloat16");
}

// Float32 is copied as it is, and the two 16-bit formats are widened element by element. Other
// types are refused rather than cast. Checking the host up front makes the error name this method
// instead of the reader it delegates to.
Result<std::vector<float>> OrtTensor::to_vec_f32_lossy() const {
  if (auto st = host_check("to_vec_f32_lossy"); !st) return tl::unexpected(st.error());
  switch (type_) {
    case ElementType::Float32:
      return to_vec_f32();
    case ElementType::Float16: {
      uint64_t count = element_count();
      if (count == 0) return std::vector<float>{};
      auto data = data_ptr();
      if (!data) return tl::unexpected(data.error());
      auto bits = copy_elements<uint16_t>(*data, count);
      std::vector<float> out(count);
      for (size_t i = 0; i < count; ++i) out[i] = support::f16_bits_to_f32(bits[i]);
      return out;
    }
    case ElementType::BFloat16: {
      auto bits = to_vec_bf16_bits();
      if (!bits) return tl::unexpected(bits.error());
      std::vector<float> out(bits->size());
      for (size_t i = 0; i < bits->size(); ++i) out[i] = bf16_bits_to_f32((*bits)[i]);
      return out;
    }
    default:
      return invalid_argument(fmt::format("cannot widen {} tensor to f32", element_type_name(type_)));
  }
}

Result<std::vector<uint8_t>> OrtTensor::to_raw_bytes() const {
  if (auto st = host_check("to_raw_bytes"); !st) return tl::unexpected(st.error());
  uint64_t bytes = element_count() * element_type_size(type_);
  if (bytes == 0) return std::vector<uint8_t>{};
  auto data = data_ptr();
  if (!data) return tl::unexpected(data.error());
  return copy_elements<uint8_t>(*data, bytes);
}

// Borrows instead of copying: the span is valid only while the tensor's memory lives, and later
// writes to the tensor show through it. An empty tensor gives an empty span with a null pointer.
// Use to_raw_bytes for an independent copy.
Result<std::span<const uint8_t>> OrtTensor::host_bytes() const {
  auto host = is_host_accessible();
  if (!host) return tl::unexpected(host.error());
  if (!*host) return invalid_argument("cannot borrow bytes of a device-resident tensor; copy it to host first");
  uint64_t bytes = element_count() * element_type_size(type_);
  if (bytes == 0) return std::span<const uint8_t>{};
  auto data = data_ptr();
  if (!data) return tl::unexpected(data.error());
  return std::span<const uint8_t>(static_cast<const uint8_t*>(*data), bytes);
}

namespace {
// The fill loop stores through an int64_t pointer, which needs 8-byte alignment. Readers can work
// around misalignment with a temporary copy, but a write has to reach the original memory, so here
// it is an error.
Result<int64_t*> i64_write_address(const OrtTensor& t) {
  auto data = t.data_ptr();
  if (!data) return tl::unexpected(data.error());
  auto addr = reinterpret_cast<uintptr_t>(*data);
  if (addr % 8 != 0)
    return invalid_argument(fmt::format(
        "tensor data pointer {:#x} is not aligned to {} bytes as {} elements require, so it cannot be written in place",
        addr, 8, "Int64"));
  return static_cast<int64_t*>(*data);
}
}  // namespace

// Sets the half-open range from start up to start + len. With start 2 and len 3, elements 2, 3 and
// 4 change and the tensor needs at least 5. Bounds are checked before the empty case, so a
// zero-length fill that starts past the end still fails.
Status OrtTensor::fill_i64_range(uint64_t start, uint64_t len, int64_t value) {
  if (auto st = host_check("fill_i64_range"); !st) return st;
  if (type_ != ElementType::Int64)
    return invalid_argument(fmt::format("fill_i64_range requires an Int64 tensor, got {}", element_type_name(type_)));
  uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return invalid_argument("fill_i64_range range overflows usize");
  uint64_t count = element_count();
  if (end > count) return invalid_argument(fmt::format("fill_i64_range end {} exceeds tensor capacity {}", end, count));
  if (len == 0) return {};
  auto p = i64_write_address(*this);
  if (!p) return tl::unexpected(p.error());
  for (uint64_t i = start; i < end; ++i) (*p)[i] = value;
  return {};
}

// Overwrites the leading elements and leaves the rest untouched. values must not overlap the
// tensor's own memory, since memcpy does not allow it.
Status OrtTensor::write_i64_prefix(std::span<const int64_t> values) {
  if (auto st = host_check("write_i64_prefix"); !st) return st;
  if (type_ != ElementType::Int64)
    return invalid_argument(fmt::format("write_i64_prefix requires an Int64 tensor, got {}", element_type_name(type_)));
  uint64_t count = element_count();
  if (values.size() > count)
    return invalid_argument(fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), count));
  if (values.empty()) return {};
  auto p = i64_write_address(*this);
  if (!p) return tl::unexpected(p.error());
  std::memcpy(*p, values.data(), values.size_bytes());
  return {};
}

// offset is in elements while the payload is in bytes, which must make up whole elements. For
// Float16, offset 3 with 4 bytes writes elements 3 and 4, at bytes 6 to 9. Copying bytewise means
// there is no alignment requirement, but the source must not overlap the destination.
Status OrtTensor::write_raw_bytes_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto st = host_check("write_raw_bytes_at"); !st) return st;
  size_t esize = element_type_size(type_);
  if (bytes.size() % esize != 0)
    return invalid_argument(fmt::format("write_raw_bytes_at got {} bytes, which is not a whole number of {} elements ({} bytes each)",
                                        bytes.size(), element_type_name(type_), esize));
  uint64_t n = bytes.size() / esize;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, n, &end)) return invalid_argument("write_raw_bytes_at range overflows usize");
  uint64_t count = element_count();
  if (end > count)
    return invalid_argument(fmt::format("write_raw_bytes_at would write elements {}..{} of a tensor with {} elements (shape {})",
                                        offset, end, count, render_shape(shape_)));
  if (bytes.empty()) return {};
  auto data = data_ptr();
  if (!data) return tl::unexpected(data.error());
  std::memcpy(static_cast<uint8_t*>(*data) + offset * esize, bytes.data(), bytes.size());
  return {};
}

// Type and shape must both match, not just the byte size, so a {2, 3} tensor cannot be copied into
// a {3, 2} one. Only a pair that is host-accessible on both sides gets copied; any device memory
// leads to an error.
Status OrtTensor::copy_from(OrtTensor& dst, const OrtTensor& src) {
  if (dst.type_ != src.type_ || dst.shape_ != src.shape_)
    return invalid_argument(fmt::format("CUDA tensor copy requires identical tensors, destination {} {}, source {} {}",
                                        element_type_name(dst.type_), render_shape(dst.shape_),
                                        element_type_name(src.type_), render_shape(src.shape_)));
  auto dh = dst.is_host_accessible();
  if (!dh) return tl::unexpected(dh.error());
  auto sh = src.is_host_accessible();
  if (!sh) return tl::unexpected(sh.error());
  if (*dh && *sh) return copy_from_host(dst, src);
  return invalid_argument("tensor copy involves CUDA memory but this build has no CUDA support");
}

// Repeats the host and shape checks because it can also be called without going through copy_from.
Status OrtTensor::copy_from_host(OrtTensor& dst, const OrtTensor& src) {
  if (auto st = dst.host_check("copy_from_host destination"); !st) return st;
  if (auto st = src.host_check("copy_from_host source"); !st) return st;
  if (dst.type_ != src.type_ || dst.shape_ != src.shape_)
    return invalid_argument(fmt::format("copy_from_host requires identical tensors, destination {} {}, source {} {}",
                                        element_type_name(dst.type_), render_shape(dst.shape_),
                                        element_type_name(src.type_), render_shape(src.shape_)));
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(dst.element_count(), element_type_size(dst.type_), &bytes))
    return invalid_argument("copy_from_host tensor byte size overflows");
  auto d = dst.data_ptr();
  if (!d) return tl::unexpected(d.error());
  auto s = src.data_ptr();
  if (!s) return tl::unexpected(s.error());
  // memmove rather than memcpy, because both tensors may be aliases of one owner with overlapping
  // ranges.
  if (bytes) std::memmove(*d, *s, bytes);
  return {};
}

// No data is moved here; the checks decide which error the caller receives. Mismatched tensors are
// reported first, then host memory on either side, and finally the lack of the feature itself.
Status OrtTensor::copy_from_async(OrtTensor& dst, const OrtTensor& src, void*) {
  if (dst.type_ != src.type_ || dst.shape_ != src.shape_)
    return invalid_argument(fmt::format(
        "asynchronous CUDA tensor copy requires identical tensors, destination {} {}, source {} {}",
        element_type_name(dst.type_), render_shape(dst.shape_), element_type_name(src.type_), render_shape(src.shape_)));
  auto dh = dst.is_host_accessible();
  if (!dh) return tl::unexpected(dh.error());
  if (*dh) return invalid_argument("asynchronous CUDA tensor copy requires device-resident tensors");
  auto sh = src.is_host_accessible();
  if (!sh) return tl::unexpected(sh.error());
  if (*sh) return invalid_argument("asynchronous CUDA tensor copy requires device-resident tensors");
  return invalid_argument("asynchronous CUDA copy requires the cuda feature");
}

// Gives a tensor with its own buffer, so cloning an alias detaches it from the owner. The source
// must already be host-accessible, since each route goes through a reader that refuses device
// memory. Types without a dedicated vector factory here travel as raw bytes.
Result<OrtTensor> OrtTensor::clone_to_host() const {
  switch (type_) {
    case ElementType::Float32: {
      auto v = to_vec_f32();
      if (!v) return tl::unexpected(v.error());
      return from_vec_f32(std::move(*v), shape_);
    }
    case ElementType::Float16: {
      auto v = to_vec_f16_bits();
      if (!v) return tl::unexpected(v.error());
      return from_vec_f16_bits(std::move(*v), shape_);
    }
    case ElementType::BFloat16: {
      auto v = to_vec_bf16_bits();
      if (!v) return tl::unexpected(v.error());
      return from_vec_bf16_bits(std::move(*v), shape_);
    }
    case ElementType::Int64: {
      auto v = to_vec_i64();
      if (!v) return tl::unexpected(v.error());
      return from_vec_i64(std::move(*v), shape_);
    }
    default: {
      auto b = host_bytes();
      if (!b) return tl::unexpected(b.error());
      return from_raw_bytes(std::vector<uint8_t>(b->begin(), b->end()), shape_, type_);
    }
  }
}

// Returns the position of the largest value within the last row, counted from the start of that
// row. For shape {1, 3, 4} there are 12 elements, so the scan starts at element 8 and the result
// lies between 0 and 3. The row is read directly, so the tensor must be in host memory.
Result<uint32_t> OrtTensor::argmax_last_row() const {
  if (shape_.empty() || shape_.back() < 1)
    return invalid_argument(fmt::format("argmax_last_row requires a positive trailing dim, got shape {}", render_shape(shape_)));
  uint64_t row = static_cast<uint64_t>(shape_.back());
  uint64_t total = element_count();
  // With a positive last dimension this happens when another dimension is 0, as in {0, 4}; it also
  // keeps the subtraction below from wrapping.
  if (total < row) return invalid_argument(fmt::format("argmax_last_row row size {} exceeds tensor length {}", row, total));
  auto data = data_ptr();
  if (!data) return tl::unexpected(data.error());
  size_t esize = element_type_size(type_);
  const uint8_t* start = static_cast<const uint8_t*>(*data) + (total - row) * esize;
  if (type_ == ElementType::Float32) {
    std::vector<float> copy;
    const float* v = reinterpret_cast<const float*>(start);
    if (reinterpret_cast<uintptr_t>(start) % 4 != 0) {
      copy = copy_elements<float>(start, row);
      v = copy.data();
    }
    // The first index holding the largest non-NaN value; 0 when every entry is NaN.
    const auto& scan = row_scan();
    const uint64_t at = scan.first_equal(v, row, scan.max_ignoring_nan(v, row));
    // A result equal to row means that no entry matched.
    return static_cast<uint32_t>(at == row ? 0 : at);
  }
  if (type_ != ElementType::Float16 && type_ != ElementType::BFloat16)
    return invalid_argument(fmt::format("argmax_last_row does not support {} logits", element_type_name(type_)));
  std::vector<uint16_t> copy;
  const uint16_t* h = reinterpret_cast<const uint16_t*>(start);
  if (reinterpret_cast<uintptr_t>(start) % 2 != 0) {
    copy = copy_elements<uint16_t>(start, row);
    h = copy.data();
  }
  // Half-precision rows are widened piece by piece into a fixed stack buffer, which avoids
  // allocating a float copy of the whole row. A row of 5000 is handled as 4096 and then 904
  // entries.
  constexpr uint64_t kChunk = 4096;
  float buf[kChunk];
  std::optional<uint64_t> best_index;
  float best = 0;
  bool half = type_ == ElementType::Float16;
  for (uint64_t base = 0; base < row; base += kChunk) {
    uint64_t n = std::min(kChunk, row - base);
    for (uint64_t i = 0; i < n; ++i) buf[i] = half ? support::f16_bits_to_f32(h[base + i]) : bf16_bits_to_f32(h[base + i]);
    const auto& scan = row_scan();
    const float m = scan.max_ignoring_nan(buf, n);
    const uint64_t at = scan.first_equal(buf, n, m);
    if (at == n) continue;  // every entry NaN
    // best_index, not best, records whether anything has been found, so a row of only negative
    // values still works although best starts at 0. The strict comparison keeps the earlier chunk
    // on a tie, so the first maximum wins. A hit at 10 in the second chunk becomes 4106.
    if (!best_index || m > best) {
      best_index = base + at;
      best = m;
    }
  }
  return static_cast<uint32_t>(best_index.value_or(0));
}

}  // namespace corvane::ort
