// Arbitrary bytes through the binary ModelProto decoder: no crash, no
// sanitizer report, and a failure always renders a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel/onnx/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto model = ostrel::onnx::decode_model(bytes);
  if (!model && model.error().description.empty()) std::abort();
  // Copies are deep and independent of the decoded original.
  if (model) {
    ostrel::onnx::ModelProto copy = *model;
    *model = ostrel::onnx::ModelProto{};
    (void)copy;
  }
  // Nested message types decode by the same rules on their own.
  (void)ostrel::onnx::decode_message<ostrel::onnx::GraphProto>(bytes);
  (void)ostrel::onnx::decode_message<ostrel::onnx::TypeProto>(bytes);
  return 0;
}
