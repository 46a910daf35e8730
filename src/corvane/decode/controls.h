// Workflow integer controls read element by element with the checks of a
// single workflow scalar, and the present-key declarations of the KV layers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace corvane::decode {

Boxed<uint64_t> read_integer_control_element(const std::string& name, ElementType type, size_t element_size,
                                             std::span<const uint8_t> bytes, size_t index);
// Every element of a rank-0 or rank-1 control, in order; the first failure ends it.
Boxed<std::vector<uint64_t>> read_integer_control(const std::string& name, const OrtTensor& control);

struct KvLayerPorts {
  std::string past_key;
  std::string present_key;
  std::string past_value;
  std::string present_value;
  TensorDecl present_key_decl;
  TensorDecl past_key_decl;
  TensorDecl past_value_decl;
  TensorDecl present_value_decl;
};
std::vector<TensorDecl> collect_present_key_decls(const std::vector<KvLayerPorts>& layers);

}  // namespace corvane::decode
