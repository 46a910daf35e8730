/*
 * Turns the raw bytes of an integer tensor into uint64_t values. read_integer_control walks the
 * host bytes one element width at a time, read_integer_control_element cuts out one element and
 * wraps it as a rank-0 tensor, and read_workflow_scalar does the type and sign checks on that. A
 * control with many elements thus fails with the same messages as a lone scalar.
 * collect_present_key_decls stands apart and copies declarations out in layer order.
 */
#include "corvane/decode/controls.h"

#include <fmt/format.h>

#include <cstring>

namespace corvane::decode {

namespace {
// The checks of one workflow scalar: integer types only, signed ones not
// negative.
Boxed<uint64_t> read_workflow_scalar(const std::string& name, const OrtTensor& t) {
  auto bytes = t.host_bytes();
  if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
  auto read = [&](auto sample) {
    decltype(sample) v{};
    // memcpy works whatever the alignment of the bytes; it reads sizeof v of them, so the tensor
    // must hold at least one element.
    std::memcpy(&v, bytes->data(), sizeof v);
    return v;
  };
  auto non_negative = [&](int64_t v) -> Boxed<uint64_t> {
    if (v < 0) return boxed(fmt::format("workflow scalar '{}' must be non-negative", name));
    return static_cast<uint64_t>(v);
  };
  switch (t.element_type()) {
    case ElementType::Int8:
      return non_negative(read(int8_t{}));
    case ElementType::Int16:
      return non_negative(read(int16_t{}));
    case ElementType::Int32:
      return non_negative(read(int32_t{}));
    case ElementType::Int64:
      return non_negative(read(int64_t{}));
    case ElementType::Uint8:
      return uint64_t{read(uint8_t{})};
    case ElementType::Uint16:
      return uint64_t{read(uint16_t{})};
    case ElementType::Uint32:
      return uint64_t{read(uint32_t{})};
    case ElementType::Uint64:
      return read(uint64_t{});
    default:
      return boxed(fmt::format("workflow scalar '{}' must have an integer dtype, got {}", name,
                               ort::element_type_name(t.element_type())));
  }
}
}  // namespace

Boxed<uint64_t> read_integer_control_element(const std::string& name, ElementType type, size_t element_size,
                                             std::span<const uint8_t> bytes, size_t index) {
  // The caller keeps index in range: index 2 of a 4-byte type copies bytes 8 up to 12.
  std::vector<uint8_t> element(bytes.begin() + static_cast<ptrdiff_t>(index * element_size),
                               bytes.begin() + static_cast<ptrdiff_t>((index + 1) * element_size));
  auto t = OrtTensor::from_raw_bytes(std::move(element), {}, type);
  if (!t) return tl::unexpected(BoxedError::from(t.error()));
  return read_workflow_scalar(name, *t);
}

Boxed<std::vector<uint64_t>> read_integer_control(const std::string& name, const OrtTensor& control) {
  auto bytes = control.to_raw_bytes();
  if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
  const size_t size = ort::element_type_size(control.element_type());
  std::vector<uint64_t> out;
  // A 12-byte Int32 control stops after i = 2, as (3 + 1) * 4 = 16 exceeds 12. A zero element size
  // ends the loop at once.
  for (size_t i = 0; size > 0 && (i + 1) * size <= bytes->size(); ++i) {
    auto v = read_integer_control_element(name, control.element_type(), size, *bytes, i);
    if (!v) return tl::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

std::vector<TensorDecl> collect_present_key_decls(const std::vector<KvLayerPorts>& layers) {
  std::vector<TensorDecl> out;
  out.reserve(layers.size());
  for (const auto& l : layers) out.push_back(l.present_key_decl);
  return out;
}

}  // namespace corvane::decode
