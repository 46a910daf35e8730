// Decoding the binary protobuf form of ONNX messages into the records of
// model_proto.h. Decoding checks the wire format only, never the meaning
// of the model, and reads no external data.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/model_proto.h"
#include "ostrel/onnx/scan_proto.h"
#include "ostrel/onnx/wire.h"

namespace ostrel::onnx {

// Decodes one message of type `M` spanning all of `bytes`. Instantiated for
// every message record of the schema.
template <typename M>
tl::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes);

inline tl::expected<ModelProto, DecodeError> decode_model(std::span<const std::uint8_t> bytes) {
  return decode_message<ModelProto>(bytes);
}

// A complete model, for callers that link models together; the same
// decode as decode_model.
inline tl::expected<ModelProto, DecodeError> decode_linked_model_proto(std::span<const std::uint8_t> bytes) {
  return decode_message<ModelProto>(bytes);
}

// The loader's entry: a decode failure becomes LoadError::ProtobufParse
// carrying the decode error's text.
tl::expected<ModelProto, LoadError> decode_model_bytes(std::span<const std::uint8_t> bytes);
tl::expected<ModelProto, LoadError> decode_model_bytes(std::string_view bytes);
// The same over a read-only file mapping of the model, whose pages
// are dropped from the resident set as their large bytes fields are copied.
tl::expected<ModelProto, LoadError> decode_mapped_model_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::onnx
