// Graph ports in a portable form: a name, the ONNX element type name and a
// shape whose dimensions are fixed extents or unknown. Derived from a model
// read into the runtime's own graph form; a port whose shape is unknown is
// refused, because portable metadata always states a rank (an empty shape
// is a known scalar).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/genai_config/genai_import.h"
#include "ostrel/ir/graph.h"
#include "ostrel/loader/pipeline.h"

namespace corvane::decode {

struct PortMetadata {
  std::string name;
  std::string dtype;
  std::vector<std::optional<uint64_t>> shape;  // nothing: a symbolic dimension
};

// Nothing for an unnamed value; the refusal text for a value whose shape
// the graph does not know. `direction` is "input" or "output".
tl::expected<std::optional<PortMetadata>, std::string> derive_port_metadata(const ostrel::ir::Graph& graph,
                                                                             std::string_view model_label,
                                                                             std::string_view direction,
                                                                             ostrel::ir::ValueId value_id);

// The model file read into the runtime's graph form (text form converted,
// binary files mapped), or the read or load failure's text.
tl::expected<ostrel::loader::LoadedModel, std::string> load_onnx_model_file(const std::filesystem::path& path);

// The declared ports of a decoder graph as the genai_config import checks
// its KV name patterns against them, derived from the model in the graph
// form: nothing when the model cannot be read into it, the refusal text when
// a port's shape is unknown.
tl::expected<std::optional<genai_config::DecoderGraphPorts>, std::string> read_decoder_graph_ports(
    const std::filesystem::path& path);

}  // namespace corvane::decode
