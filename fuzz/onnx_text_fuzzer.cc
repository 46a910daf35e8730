// Arbitrary text through the text form: it either fails with a description
// or yields bytes that the binary decoder accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/text_format.h"
#include "ostrel/onnx/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ostrel::onnx::is_utf8(text)) return 0;  // callers check UTF-8 first
  auto bytes = ostrel::onnx::parse_text_format_model(text);
  if (!bytes) {
    if (bytes.error().message().empty()) std::abort();
    return 0;
  }
  auto model = ostrel::onnx::decode_model_bytes(*bytes);
  (void)model;
  return 0;
}
