// A genai_config.json, as a model directory ships it, through the import
// the engine runs when a package has no inference-metadata document: the
// file read with its size cap, the typed read, the key accounting and the
// synthesis of the metadata, with or without the decoder graph's declared
// ports to match the KV-cache patterns against. The first byte picks the
// graph and whether lossy imports are allowed; the rest is the file. Either
// an import or an error with a message; never a crash, a hang or memory out
// of proportion to the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvane/genai_config/genai_import.h"
#include "fuzz_bounds.h"

namespace {

namespace gc = corvane::genai_config;

// Two layers of float16 KV cache with the usual names.
gc::DecoderGraphPorts decoder_graph() {
  const auto dyn = gc::GraphDim::dynamic();
  const std::vector<gc::GraphDim> kv = {dyn, gc::GraphDim::of(4), dyn, gc::GraphDim::of(16)};
  gc::DecoderGraphPorts g;
  g.inputs = {{"input_ids", "int64", {dyn, dyn}}, {"attention_mask", "int64", {dyn, dyn}},
              {"position_ids", "int64", {dyn, dyn}}};
  g.outputs = {{"logits", "float16", {dyn, dyn, gc::GraphDim::of(32)}}};
  for (int layer = 0; layer < 2; ++layer) {
    const std::string n = std::to_string(layer);
    g.inputs.push_back({"past_key_values." + n + ".key", "float16", kv});
    g.inputs.push_back({"past_key_values." + n + ".value", "float16", kv});
    g.outputs.push_back({"present." + n + ".key", "float16", kv});
    g.outputs.push_back({"present." + n + ".value", "float16", kv});
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const gc::DecoderGraphPorts graph = decoder_graph();
  const std::filesystem::path file = fuzz::scratch_dir() / "genai_config.json";
  fuzz::write_file(file, std::span<const std::uint8_t>(data + 1, size - 1));
  const std::optional<gc::DecoderGraphPorts> ports = (data[0] & 1) ? std::optional(graph) : std::nullopt;
  const bool lossy = (data[0] & 2) != 0;
  fuzz::AllocationBound bound(size, 4096, 16 * fuzz::kMiB);
  auto imported = gc::import_genai_config_file(file, ports, lossy);
  fuzz::require_message(imported.has_value(), imported ? std::string() : imported.error().message());
  return 0;
}
