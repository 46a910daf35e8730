/*
 * Loads ONNX models into the runtime's graph form and describes their ports by name, element type
 * name and shape. read_decoder_graph_ports loads a model with load_onnx_model_file, passes its
 * ports through derive_port_metadata and repacks the results for the genai_config import. A model
 * that fails to load gives an empty result there, while a port of unknown shape gives an error, so
 * callers have two different outcomes to handle.
 */
#include "corvane/decode/port_metadata.h"

#include <tuple>

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "ostrel/loader/mapped_file.h"

namespace corvane::decode {

namespace {

// Indexed by the ONNX element type number minus one, so the order of the entries carries meaning:
// 1 is float32, 7 is int64 and 22 is int4.
constexpr const char* kOnnxTypeNames[] = {"float32", "uint8",  "int8",     "uint16",       "int16",
                                          "int32",   "int64",  "string",   "bool",         "float16",
                                          "float64", "uint32", "uint64",   "complex64",    "complex128",
                                          "bfloat16", "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2",
                                          "float8_e5m2fnuz", "uint4", "int4"};

// The upper bound must follow the length of the table. Number 0 and anything above 22 give
// "undefined" instead of an index outside the array.
std::string onnx_type_name(int32_t number) {
  if (number < 1 || number > 22) return "undefined";
  return kOnnxTypeNames[number - 1];
}

}  // namespace

tl::expected<std::optional<PortMetadata>, std::string> derive_port_metadata(const ostrel::ir::Graph& graph,
                                                                             std::string_view model_label,
                                                                             std::string_view direction,
                                                                             ostrel::ir::ValueId value_id) {
  const ostrel::ir::Value& value = graph.value(value_id);
  // The name is tested before the shape, so an unnamed value of unknown shape is skipped and not
  // refused; the refusal text also needs the name.
  if (!value.name) return std::optional<PortMetadata>();
  if (!graph.is_shape_known(value_id))
    return tl::unexpected(fmt::format(
        "Cannot derive portable metadata from ONNX model '{}': graph {} port '{}' has unknown rank/shape. Portable "
        "metadata requires an explicit shape/rank; `shape: []` is reserved for a known scalar.",
        model_label, direction, *value.name));
  // The cast relies on the runtime's element type enum using the ONNX numbers that the name table
  // is indexed by.
  PortMetadata out{*value.name, onnx_type_name(static_cast<int32_t>(value.dtype)), {}};
  for (const ostrel::ir::Dim& d : value.shape) out.shape.push_back(d.static_extent());
  return std::optional<PortMetadata>(std::move(out));
}

tl::expected<ostrel::loader::LoadedModel, std::string> load_onnx_model_file(const std::filesystem::path& path) {
  // A bare file name such as model.onnx has no parent path, so the loader is given the current
  // directory as its base.
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  if (has_extension_ci(path, "textproto")) {
    auto bytes = read_model_binary(path);
    if (!bytes) return tl::unexpected(bytes.error().message());
    auto loaded = ostrel::loader::load_model({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, dir);
    if (!loaded) return tl::unexpected(loaded.error().message());
    return std::move(*loaded);
  }
  auto mapped = ostrel::loader::MappedFile::map(path.string(), false);
  if (!mapped) return tl::unexpected(fmt::format("failed to read model file {}: {}", path.string(), mapped.error().text));
  auto loaded = ostrel::loader::load_model({(*mapped)->data(), static_cast<size_t>((*mapped)->size())}, dir, {}, {}, true);
  if (!loaded) return tl::unexpected(loaded.error().message());
  return std::move(*loaded);
}

tl::expected<std::optional<genai_config::DecoderGraphPorts>, std::string> read_decoder_graph_ports(
    const std::filesystem::path& path) {
  auto loaded = load_onnx_model_file(path);
  if (!loaded) return std::optional<genai_config::DecoderGraphPorts>();
  const ostrel::ir::Graph& graph = loaded->graph;
  genai_config::DecoderGraphPorts out;
  const std::string label = path.string();
  // One loop serves both directions; comparing side with the input list keeps the initializer test
  // away from outputs.
  for (auto [ids, direction, side] : {std::tuple{&graph.inputs, "input", &out.inputs},
                                      std::tuple{&graph.outputs, "output", &out.outputs}})
    for (ostrel::ir::ValueId id : *ids) {
      // An input with an initializer is a default, not a port.
      if (side == &out.inputs && graph.initializers.contains(id)) continue;
      auto port = derive_port_metadata(graph, label, direction, id);
      if (!port) return tl::unexpected(std::move(port.error()));
      if (!*port) continue;
      genai_config::GraphPort p{std::move((*port)->name), std::move((*port)->dtype), {}};
      // An absent extent becomes a dynamic dimension and is not dropped, so the rank survives:
      // (none, 2, none, 4) stays four dimensions, two of them dynamic.
      for (const auto& d : (*port)->shape)
        p.dims.push_back(d ? genai_config::GraphDim::of(static_cast<int64_t>(*d)) : genai_config::GraphDim::dynamic());
      side->push_back(std::move(p));
    }
  return std::optional<genai_config::DecoderGraphPorts>(std::move(out));
}

}  // namespace corvane::decode
