// Writing ONNX records back to the binary protobuf form. The encoding is
// canonical: fields in ascending number order (a type's alternative before
// its denotation), number lists packed, zero scalars and empty texts left
// out, present messages always written. Equal records give identical bytes,
// so encodings can be compared to decide whether two functions are the
// same, and decoding the bytes gives back an equal record.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/onnx/model_proto.h"

namespace ostrel::onnx {

// The output is sized by a length pass and allocated once; nothing is
// written before the allocation succeeds.
std::vector<std::uint8_t> encode_linked_model(const ModelProto& model);
std::vector<std::uint8_t> encode_function_proto(const FunctionProto& function);

}  // namespace ostrel::onnx
