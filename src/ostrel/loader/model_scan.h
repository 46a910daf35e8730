// Reading a model file's structure without loading it: the file is mapped,
// decoded into the structure-only view and released at once. Tensor data,
// inline or external, is never read; external-data locations are not even
// looked at, so a model cannot make the scan open anything but itself.
#pragma once

#include <tl/expected.hpp>

#include <string>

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

}  // namespace ostrel::loader
