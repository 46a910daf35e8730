// Test helpers: small files and ONNX models written in protobuf text form.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/metadata/schema/schema_root.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::engine::load::test {

// Creates missing parent directories and replaces an existing file, so a test can rewrite the same
// path between steps. Binary mode keeps newlines exactly as given.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A node in text form: `node { ... }`.
inline std::string node(const std::string& op, const std::string& name, const std::string& extra = "") {
  // Doubled braces print as single ones. `extra` lands inside the node, which is where the text
  // from `body` or `props` can go.
  return fmt::format("node {{ op_type: \"{}\" name: \"{}\" {} }}", op, name, extra);
}

// Keys and values are inserted as they are, so they must not contain quotes or backslashes. The
// trailing space keeps entries apart.
inline std::string props(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) out += fmt::format("metadata_props {{ key: \"{}\" value: \"{}\" }} ", k, v);
  return out;
}

// A graph attribute holding `body_nodes`.
inline std::string body(const std::string& body_nodes) {
  return fmt::format("attribute {{ name: \"body\" type: GRAPH g {{ name: \"body\" {} }} }}", body_nodes);
}

// A model with one float input "x" and one output "y".
inline std::string model_text(const std::string& nodes, const std::string& model_props = "",
                              const std::string& extra_inputs = "") {
  // `model_props` goes at model level, before the graph. `extra_inputs` follows `x`, so `x`
  // remains the first input.
  return fmt::format(
      "ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\n{}\ngraph {{ name: \"g\" {}\n"
      "input {{ name: \"x\" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 1 }} }} }} }} }}\n{}\n"
      "output {{ name: \"y\" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 1 }} }} }} }} }}\n}}\n",
      model_props, nodes, extra_inputs);
}

// Throws on a document that does not read, so a mistake in a test's own JSON ends that test
// instead of passing on as a result.
inline metadata::Value read_metadata_json(const std::string& json) {
  auto doc = metadata::schema::read_inference_metadata(json, false);
  if (!doc) throw std::runtime_error(doc.error().text());
  return std::move(*doc);
}

// Records every diagnostic event for the scope.
class EventRecorder {
 public:
  EventRecorder() {
    // Keeps the sink it replaces, so nested recorders unwind in reverse order. The new sink holds
    // `this`, which is why copying is deleted.
    previous_ = runtime_config::set_diagnostic_sink(
        [this](const runtime_config::DiagnosticEvent& e) { events.push_back(e); });
  }
  ~EventRecorder() { runtime_config::set_diagnostic_sink(previous_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Matches the whole message; for a prefix, search `events` directly.
  bool has(runtime_config::Level level, const std::string& message) const {
    for (const auto& e : events)
      if (e.level == level && e.message == message) return true;
    return false;
  }
  std::vector<runtime_config::DiagnosticEvent> events;

 private:
  runtime_config::DiagnosticSink previous_;
};

}  // namespace corvane::engine::load::test
