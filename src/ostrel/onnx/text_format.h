// The protobuf text form of ONNX models: parsed by reflection against the
// schema's embedded descriptor set and re-encoded into the binary form,
// which callers then decode with decode_model_bytes.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/onnx/load_error.h"

namespace ostrel::onnx {

// The loader's entry: the binary encoding of the ModelProto that `text`
// describes, or LoadError::TextProtoParse with the parser's description.
// `text` is UTF-8 (callers check that).
tl::expected<std::string, LoadError> parse_text_format_model(std::string_view text);

// The schema binding's error.
struct ModelFileError {
  struct TextProto {
    std::string text;
    bool operator==(const TextProto&) const = default;
  };
  TextProto v;

  // "ONNX TextProto error: {}"
  std::string message() const;
  bool operator==(const ModelFileError&) const = default;
};

// The same parse for the schema binding, with its own descriptor pool.
tl::expected<std::string, ModelFileError> model_proto_from_text(std::string_view text);

// The serialised FileDescriptorSet of onnx.proto3 (one file, with its
// comments), as embedded in the library.
std::span<const std::uint8_t> onnx_descriptor_set();

}  // namespace ostrel::onnx
