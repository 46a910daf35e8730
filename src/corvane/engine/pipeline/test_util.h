// What the pipeline tests share: schema values read from YAML and small host
// tensors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "corvane/engine/pipeline/values.h"
#include "corvane/metadata/document/reader.h"

namespace corvane::engine::pipeline::testing {

// Throws instead of returning an error, so a broken fixture stops the test where it is read.
inline metadata::Value read(std::string_view yaml, const metadata::TypeDesc& type) {
  auto v = metadata::read_yaml_text(yaml, type);
  if (!v) throw std::runtime_error("fixture does not read: " + v.error().text());
  return std::move(*v);
}

// The result is dereferenced unchecked, so the values must fill the shape: {2, 3} needs six of
// them.
inline OrtTensor i64(std::vector<int64_t> v, Shape s) {
  return std::move(*OrtTensor::from_vec_i64(std::move(v), std::move(s)));
}
inline OrtTensor f32(std::vector<float> v, Shape s) {
  return std::move(*OrtTensor::from_vec_f32(std::move(v), std::move(s)));
}
// Takes bytes, not elements: shape {2} of Int32 needs eight. The result is unchecked here too.
inline OrtTensor raw(std::vector<uint8_t> v, Shape s, ElementType t) {
  return std::move(*OrtTensor::from_raw_bytes(std::move(v), std::move(s), t));
}

}  // namespace corvane::engine::pipeline::testing
