// An inference-metadata document, as a package ships it, through the whole
// read the engine does: the YAML or JSON text reader, the package checks over
// the generic tree, the descriptor-driven typed read and the whole-document
// validator. The first byte picks the route (by the ".yaml" or ".json"
// extension, or none: YAML, then JSON); the rest is the document. Either a
// document and its violations or an error with a message; never a crash, a
// hang or memory out of proportion to the document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/validate/validation.h"
#include "fuzz_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::optional<std::string_view> kRoutes[] = {"yaml", "json", std::nullopt};
  const auto route = kRoutes[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::AllocationBound bound(size, 4096, 16 * fuzz::kMiB);
  auto doc = corvane::metadata::parse_metadata_document(text, route);
  fuzz::require_message(doc.has_value(), doc ? std::string() : doc.error().message());
  if (doc) {
    const auto violations = corvane::metadata::validate_inference_metadata(*doc);
    if (!violations.empty()) {
      const std::string message = corvane::metadata::invalid_metadata_message(violations);
      fuzz::require_message(false, message);
    }
  }
  return 0;
}
