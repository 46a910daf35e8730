/*
 * Wraps the tokenizer and model readers of other modules so that the engine load sees one error
 * type. Model files pass through decode::read_model_summary, and either of its two decode faults
 * becomes an invalid-argument error naming the path. Tokenizer errors are mapped kind by kind,
 * then flattened to text for the engine's own load step. Choosing a package's tokenizer file is
 * separate and only yields a path, which the caller passes on to a loader.
 */
#include "corvane/engine/load/model_load.h"

#include <fmt/format.h>

#include <span>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/ort/profile.h"
#include "corvane/ort/text_model.h"

namespace corvane::engine::load {

namespace fs = std::filesystem;
using ort::OrtError;

namespace {

// The three named kinds keep their bare text. Any other kind is folded into InvalidArgument, so
// its full message is used there.
OrtError from_text_error(const text::TextError& e) {
  switch (e.kind()) {
    case text::TextError::Kind::Tokenizer:
      return OrtError{OrtError::Tokenizer{e.text()}};
    case text::TextError::Kind::InvalidArgument:
      return OrtError{OrtError::InvalidArgument{e.text()}};
    case text::TextError::Kind::Io:
      return OrtError{OrtError::Io{ort::IoKind::Other, e.text()}};
    default:
      return OrtError{OrtError::InvalidArgument{e.full_message()}};
  }
}

}  // namespace

bool has_textproto_extension(const fs::path& path) { return decode::has_extension_ci(path, "textproto"); }

ort::Result<LoadedOnnxModel> load_onnx_model_file(const fs::path& path) {
  auto summary = decode::read_model_summary(path);
  if (!summary) return tl::unexpected(summary.error());
  // A summary that was read can still hold a failed scan or graph, so both are tested before use.
  // The fields are copied below because s is const.
  const auto& s = **summary;
  if (!s.scan) return ort::invalid_argument(fmt::format("failed to decode ONNX model {}: {}", path.string(), s.scan.error()));
  if (!s.graph)
    return ort::invalid_argument(fmt::format("failed to decode ONNX model {}: {}", path.string(), s.graph.error()));
  LoadedOnnxModel out;
  out.scan = *s.scan;
  out.inputs = s.graph->inputs;
  out.outputs = s.graph->outputs;
  out.producers = s.graph->producers;
  out.base_dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return out;
}

ort::Result<text::LoadedTokenizer> load_tokenizer_with_eos(const fs::path& path) {
  // The text:: qualifier is required: without it this function would call itself.
  auto loaded = text::load_tokenizer_with_eos(path);
  if (!loaded) return tl::unexpected(from_text_error(loaded.error()));
  return std::move(*loaded);
}

decode::Boxed<text::LoadedTokenizer> load_engine_tokenizer(const fs::path& path) {
  CORVANE_PROFILE_SPAN(span, "engine.tokenizer_load");
  // This is the wrapper above, so the message already carries the OrtError wording.
  auto loaded = load_tokenizer_with_eos(path);
  if (!loaded) return decode::boxed(fmt::format("Failed to load tokenizer: {}", loaded.error().message()));
  return std::move(*loaded);
}

OrtError load_error_from_display(std::string display) { return OrtError{OrtError::InvalidArgument{std::move(display)}}; }

OrtError multiple_tokenizer_files_error() {
  return load_error_from_display(
      "package.tokenizer.artifacts must identify one canonical tokenizer.json artifact when multiple tokenizer files "
      "are declared");
}

ort::Result<std::optional<fs::path>> select_package_tokenizer(const fs::path& package_dir,
                                                             const std::vector<std::string>& artifacts) {
  if (artifacts.empty()) {
    std::error_code ec;
    const fs::path candidate = package_dir / "tokenizer.json";
    // The error_code overload does not throw; a path that cannot be examined counts as having no
    // tokenizer.
    if (fs::is_regular_file(candidate, ec)) return std::optional<fs::path>(candidate);
    return std::optional<fs::path>();
  }
  std::vector<fs::path> opened;
  // Every artifact is resolved before one is chosen, so a bad entry listed after tokenizer.json
  // still fails the selection.
  for (const std::string& artifact : artifacts) {
    auto resolved = metadata::open_package_artifact(package_dir, artifact, "package tokenizer");
    if (!resolved) return tl::unexpected(load_error_from_display(resolved.error().message()));
    opened.push_back(std::move(*resolved));
  }
  for (const fs::path& p : opened)
    if (p.filename() == "tokenizer.json") return std::optional<fs::path>(p);
  if (opened.size() == 1) return std::optional<fs::path>(opened.front());
  return tl::unexpected(multiple_tokenizer_files_error());
}

}  // namespace corvane::engine::load
