// ONNX models in protobuf text format, converted to the binary encoding
// that ONNX Runtime reads.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::ort {

// The binary encoding of the ModelProto that the text describes, or the
// parser's message.
tl::expected<std::string, std::string> model_proto_from_text(std::string_view text);

}  // namespace corvane::ort
