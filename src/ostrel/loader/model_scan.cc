/*
 * Turns a model file into a structure-only tree and answers two questions from it: whether the
 * main graph holds control flow, and which runtime hints the metadata carries. Both file-level
 * calls go through scan_model_file, which chooses between mapping the file and using the model
 * reader, and reports failure as a LoadError. For hints, the tree is walked depth first into a
 * flat list of entries, each tagged with its scope, and that list goes to MetadataHints::parse. No
 * state is kept between calls.
 */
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
  // Moved because *scan is an lvalue, and returning it plainly would copy the whole tree.
  return std::move(*scan);
}

}  // namespace

tl::expected<onnx::ScanModelProto, onnx::LoadError> scan_model_file(const std::string& path) {
  if (!has_textproto_extension(path)) {
    // The mapping lives only for the decode; the tree owns its texts.
    if (auto mapped = MappedFile::map(path, /*take_id=*/false)) {
      // A decode failure returns from here as well; only a failed mapping falls through to the
      // reader.
      return scan_bytes(std::span<const std::uint8_t>((*mapped)->data(), (*mapped)->size()));
    }
    // The reader names the reason (missing file, not a regular file, ...).
  }
  // Text paths come straight here, and the reader's error is passed on unchanged.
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
  // The tree is read only after the scan is known to have succeeded.
  return scan && has_main_graph_control_flow(*scan);
}

namespace {

void add_entries(std::vector<RawHintEntry>& out, const std::vector<onnx::ScanStringEntryProto>& props,
                 const decltype(RawHintEntry::scope)& scope) {
  for (const onnx::ScanStringEntryProto& p : props) out.push_back({scope, p.key, p.value, 0});
}

// `parent` is the path of the node whose attribute holds this graph, with
// the attribute component already appended; null for the main graph.
void walk_graph(std::vector<RawHintEntry>& out, const onnx::ScanGraphProto& graph, const NodePath* parent) {
  add_entries(out, graph.metadata_props, RawHintEntry::Graph{graph.name});
  for (std::size_t i = 0; i < graph.node.size(); ++i) {
    const onnx::ScanNodeProto& node = graph.node[i];
    NodePath path = parent ? *parent : NodePath();
    if (parent) {
      path.push_node(node.name, i);
    } else {
      path = NodePath::root(node.name, i);
    }
    add_entries(out, node.metadata_props, RawHintEntry::Node{path});
    for (std::size_t a = 0; a < node.attribute.size(); ++a) {
      const onnx::ScanAttributeProto& attr = node.attribute[a];
      if (attr.g) {
        // Each subgraph extends its own copy, so path still ends at the node when the next
        // attribute or list item is handled.
        NodePath sub = path;
        sub.push_attribute(attr.name, a);
        walk_graph(out, *attr.g, &sub);
      }
      for (std::size_t k = 0; k < attr.graphs.size(); ++k) {
        NodePath sub = path;
        // Item 1 of attribute "branches" in node "loop" gives loop/branches[1].
        sub.push_attribute(attr.name, a, k);
        walk_graph(out, attr.graphs[k], &sub);
      }
    }
  }
}

}  // namespace

std::vector<RawHintEntry> collect_metadata_hint_entries(const onnx::ScanModelProto& model) {
  std::vector<RawHintEntry> out;
  add_entries(out, model.metadata_props, RawHintEntry::Model{});
  if (model.graph) walk_graph(out, *model.graph, nullptr);
  return out;
}

tl::expected<MetadataHints, onnx::LoadError> scan_model_metadata_hints(const std::string& path) {
  auto scan = scan_model_file(path);
  if (!scan) {
    // Only the kind of a decode error changes and its text is kept; other failures pass through as
    // they are.
    if (const auto* parse = scan.error().as<onnx::LoadError::ProtobufParse>()) {
      return tl::unexpected(onnx::LoadError(onnx::LoadError::MetadataHintsDecode{parse->text}));
    }
    return tl::unexpected(scan.error());
  }
  return MetadataHints::parse(collect_metadata_hint_entries(*scan));
}

}  // namespace ostrel::loader
