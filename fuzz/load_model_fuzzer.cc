// Arbitrary bytes through the whole model load: either a validated graph or
// a LoadError with a message; never a crash, a hang or a sanitizer report.
// External data is resolved against an empty directory, so every location
// must be refused by the path policy or found missing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <unistd.h>

#include "ostrel/loader/pipeline.h"
#include "ostrel/shape_inference/graph_walk.h"

namespace {

const std::string& empty_model_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/velk-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shape inference runs as the session runs it, as the load's last stage.
  static const ostrel::loader::ShapeInferenceCheck infer =
      [](ostrel::ir::Graph& graph, const auto&) -> tl::expected<void, ostrel::onnx::ErrorCause> {
    if (auto r = ostrel::shape_inference::infer_model_shapes(graph); !r) {
      return tl::unexpected(ostrel::onnx::ErrorCause::of(r.error()));
    }
    return {};
  };
  auto loaded =
      ostrel::loader::load_model(std::span<const std::uint8_t>(data, size), empty_model_dir(), nullptr, infer);
  if (!loaded && loaded.error().message().empty()) std::abort();
  return 0;
}
