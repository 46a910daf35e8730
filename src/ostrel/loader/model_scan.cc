#include "ostrel/loader/model_scan.h"

#include <span>
#include <string_view>

#include "ostrel/loader/mapped_file.h"
#include "ostrel/loader/path_policy.h"
#include "ostrel/loader/pipeline.h"

namespace ostrel::loader {

namespace {

tl::expected<onnx::ScanModelProto, onnx::LoadError> scan_bytes(std::span<const std::uint8_t> bytes) {
  auto scan = onnx::ScanModelProto::decode(bytes);
  if (!scan) return tl::unexpected(onnx::LoadError(onnx::LoadError::ProtobufParse{scan.error().message()}));
  return std::move(*scan);
}

}  // namespace

tl::expected<onnx::ScanModelProto, onnx::LoadError> scan_model_file(const std::string& path) {
  if (!has_textproto_extension(path)) {
    // The mapping lives only for the decode; the tree owns its texts.
    if (auto mapped = MappedFile::map(path, /*take_id=*/false)) {
      return scan_bytes(std::span<const std::uint8_t>((*mapped)->data(), (*mapped)->size()));
    }
    // The reader names the reason (missing file, not a regular file, ...).
  }
  auto bytes = read_model_binary(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return scan_bytes(*bytes);
}

bool has_main_graph_control_flow(const onnx::ScanModelProto& model) {
  if (!model.graph) return false;
  for (const onnx::ScanNodeProto& node : model.graph->node) {
    if (node.domain != "" && node.domain != "ai.onnx") continue;
    if (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan") return true;
  }
  return false;
}

bool check_capture_control_flow(const std::string& path) {
  auto scan = scan_model_file(path);
  return scan && has_main_graph_control_flow(*scan);
}

}  // namespace ostrel::loader
