// Reading a model file's structure without loading it: the file is mapped,
// decoded into the structure-only view and released at once. Tensor data,
// inline or external, is never read; external-data locations are not even
// looked at, so a model cannot make the scan open anything but itself.
#pragma once

#include <tl/expected.hpp>

#include <string>

#include <vector>

#include "ostrel/loader/metadata_hints.h"
#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/scan_proto.h"

namespace ostrel::loader {

// A ".textproto" path (any case) is read as the text form; any other path
// is memory-mapped and decoded in place. A decode failure is
// LoadError::ProtobufParse; a file that cannot be read fails as the model
// reader does.
tl::expected<onnx::ScanModelProto, onnx::LoadError> scan_model_file(const std::string& path);

// Whether the main graph (not its subgraphs) holds an If, Loop or Scan of
// the default domain. A file that cannot be read or decoded counts as one
// without control flow.
bool check_capture_control_flow(const std::string& path);
bool has_main_graph_control_flow(const onnx::ScanModelProto& model);

// The model's metadata entries, then depth first in wire order each graph's
// own entries and, node by node, the node's entries followed by those of
// the graphs in its attributes. Every entry has precedence 0.
std::vector<RawHintEntry> collect_metadata_hint_entries(const onnx::ScanModelProto& model);

// Scans the file and parses its hints. A decode failure is
// LoadError::MetadataHintsDecode; a file that cannot be read fails as the
// model reader does.
tl::expected<MetadataHints, onnx::LoadError> scan_model_metadata_hints(const std::string& path);

}  // namespace ostrel::loader
