// Tensor operations on attention state: zero-filled and empty KV buffers,
// host copies for export, static-cache buffers, and row-preserving growth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/tensor.h"

namespace corvane::decode {

using ort::OrtTensor;

// One cache port of a static-cache decoder: its buffer, bound as both the
// cache input and the cache output, and the second buffer of handle-swap mode.
struct StaticCacheEntry {
  std::string input_name;
  std::string output_name;
  std::shared_ptr<OrtTensor> primary;
  std::shared_ptr<OrtTensor> alternate;
};

Result<OrtTensor> allocate_zeroed_tensor(const Shape& dims, ElementType type);
Result<OrtTensor> empty_kv_input_tensor(const TensorDecl& decl);
Result<OrtTensor> clone_kv_to_host(const OrtTensor& tensor);
Result<std::vector<StaticCacheEntry>> allocate_static_cache_entries(int64_t batch,
                                                                    const std::vector<StaticCacheLayer>& layers);
Result<OrtTensor> grow_kv_tensor_host(const OrtTensor& old, const Shape& new_dims, size_t axis, uint64_t keep,
                                      bool device_resident, const ort::OrtAllocator* device_allocator);

}  // namespace corvane::decode
