/*
 * Turns a directory path into the set of files an engine load needs. discover_directory checks
 * that the path is a directory, lets the manifest decide between the package form and the plain
 * form, and hands over to the matching function. The plain form picks a graph file by name; the
 * package form asks an opener for the component keys and then for one variant. Both forms require
 * a tokenizer.json and fill in the optional metadata and config paths. The opener is process-wide
 * state behind a mutex, so a replacement affects later package lookups on every thread.
 */
#include "corvane/decode/model_directory.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "corvane/decode/model_files.h"
#include "corvane/genai_config/model_package.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/text/loaded_tokenizer.h"

namespace corvane::decode {

namespace fs = std::filesystem;
using ort::invalid_argument;

namespace {

// Guards g_opener. Readers copy the function under the lock and call it after release, so a slow
// opener does not block others, and one that calls set_package_opener does not deadlock.
std::mutex g_opener_mu;
PackageOpener g_opener;

// A failed status query counts as "not a regular file" here; use probe_regular where the failure
// itself has to be reported.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether `p` is a regular file; a failure other than its absence (no
// permission, a loop of links) is an error naming the path, not a miss.
Result<bool> probe_regular(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Absence is left to the final test, which then yields false. A path component that is not a
  // directory counts as absence too.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return ort::fail(OrtError::Io{ort::IoKind::Other, fmt::format("cannot read {}: {}", p.string(), ec.message())});
  return fs::is_regular_file(st);
}

tl::unexpected<OrtError> not_found(std::string text) {
  return ort::fail(OrtError::Io{ort::IoKind::NotFound, std::move(text)});
}

std::string quoted_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    // Dumping through JSON adds the quotes and escapes. The replace handler substitutes bytes that
    // are not UTF-8, where the default handler would throw on such a file name.
    out += nlohmann::json(paths[i].string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// Reads manifest.json within its size cap; the reader's text on failure.
tl::expected<std::string, std::string> read_manifest(const fs::path& dir) {
  const fs::path manifest = dir / "manifest.json";
  auto text = text::read_file_capped(manifest, kManifestMaxBytes);
  if (!text) return tl::unexpected(fmt::format("failed to read {}: {}", manifest.string(), std::strerror(text.error())));
  return std::move(*text);
}

// The package reader: open, check every component, then choose on demand.
tl::expected<OpenedPackage, std::string> open_package(const fs::path& dir) {
  auto package = genai_config::ModelPackage::open(dir, false);
  if (!package) return tl::unexpected(package.error().message());
  if (auto ok = package->validate_components(); !ok) return tl::unexpected(ok.error().message());
  OpenedPackage out;
  for (const auto& entry : package->manifest().components) out.component_keys.push_back(entry.first);
  // The keys are copied out before the package is moved from. The lambda shares ownership of the
  // package, so select_variant stays usable after this function returns and when OpenedPackage is
  // copied.
  auto shared = std::make_shared<const genai_config::ModelPackage>(std::move(*package));
  out.select_variant = [shared](const std::string& component,
                                const VariantSelection& s) -> tl::expected<ResolvedVariantFiles, std::string> {
    auto r = shared->select_variant(component, genai_config::VariantSelection{s.variant, s.execution_provider, s.precision});
    if (!r) return tl::unexpected(r.error().message());
    return ResolvedVariantFiles{r->variant_dir, r->model_file, r->tokenizer_dir, r->inference_metadata, r->genai_config};
  };
  return out;
}

}  // namespace

void set_package_opener(PackageOpener opener) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(opener);
}

std::optional<fs::path> find_inference_metadata_file(const fs::path& dir) {
  return metadata::find_inference_metadata_file(dir);
}

Result<ModelDirectory> discover_model_directory(const fs::path& dir) {
  ModelDirectory out;
  out.directory = dir;
  // The tokenizer is probed before any graph file, so a directory that lacks both reports the
  // tokenizer.
  out.tokenizer_file = dir / "tokenizer.json";
  auto tokenizer = probe_regular(out.tokenizer_file);
  if (!tokenizer) return tl::unexpected(std::move(tokenizer.error()));
  if (!*tokenizer) return not_found(fmt::format("tokenizer.json not found in {}", dir.string()));
  // The fixed names win outright, in this order, however many other graphs lie beside them. The
  // directory is listed only when neither exists.
  if (is_regular(dir / "decoder.onnx")) {
    out.model_file = dir / "decoder.onnx";
  } else if (is_regular(dir / "decoder.onnx.textproto")) {
    out.model_file = dir / "decoder.onnx.textproto";
  } else {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ort::fail(OrtError::Io{ort::IoKind::Other, ec.message()});
    std::vector<fs::path> candidates;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      if (!is_regular(p)) continue;
      if (has_extension_ci(p, "onnx") || (has_extension_ci(p, "textproto") && has_extension_ci(p.stem(), "onnx")))
        candidates.push_back(p);
    }
    // Listing order is unspecified, so sorting keeps the file list in the error below stable.
    std::sort(candidates.begin(), candidates.end());
    std::set<fs::path> binaries;
    for (const auto& c : candidates)
      if (has_extension_ci(c, "onnx")) binaries.insert(c);
    // A text graph is dropped when its binary twin is present. Stripping the last extension turns
    // a.onnx.textproto into a.onnx; if that is in the set, one candidate remains instead of an
    // ambiguous two.
    std::erase_if(candidates, [&](const fs::path& c) {
      if (!has_extension_ci(c, "textproto")) return false;
      fs::path twin = c;
      twin.replace_extension();
      return binaries.contains(twin);
    });
    if (candidates.empty()) return not_found(fmt::format("no .onnx model found in {}", dir.string()));
    if (candidates.size() > 1)
      return invalid_argument(
          fmt::format("multiple .onnx files found in {}; expected decoder.onnx or exactly one .onnx file: {}",
                      dir.string(), quoted_list(candidates)));
    out.model_file = candidates[0];
  }
  out.inference_metadata = find_inference_metadata_file(dir);
  out.genai_config = genai_config::find_genai_config(dir);
  return out;
}

Result<ModelDirectory> discover_package_directory(const fs::path& dir, const VariantSelection& selection) {
  PackageOpener opener;
  {
    std::lock_guard lock(g_opener_mu);
    opener = g_opener;
  }
  // An empty opener, the initial state and the one set by nullptr, selects the built-in reader.
  tl::expected<OpenedPackage, std::string> package = opener ? opener(dir) : open_package(dir);
  if (!package) return invalid_argument(package.error());
  const auto& keys = package->component_keys;
  std::string component;
  // A component named exactly "model" wins; otherwise a sole component is taken whatever its name.
  // No components at all ends in the same error as several without "model".
  if (std::find(keys.begin(), keys.end(), "model") != keys.end()) {
    component = "model";
  } else if (keys.size() == 1) {
    component = keys[0];
  } else {
    return invalid_argument("model package must contain a 'model' component when multiple components exist");
  }
  auto variant = package->select_variant(component, selection);
  if (!variant) return invalid_argument(variant.error());
  // A variant may keep its tokenizer in another directory; without one declared, its own directory
  // is searched.
  const fs::path tokenizer_dir = variant->tokenizer_directory.value_or(variant->directory);
  ModelDirectory out;
  out.tokenizer_file = tokenizer_dir / "tokenizer.json";
  auto tokenizer = probe_regular(out.tokenizer_file);
  if (!tokenizer) return tl::unexpected(std::move(tokenizer.error()));
  if (!*tokenizer)
    return not_found(fmt::format("tokenizer.json not found in resolved tokenizer directory {}", tokenizer_dir.string()));
  // A path the variant declares takes precedence, and its directory is searched only when none is
  // declared. The config on the next statement follows the same rule.
  out.inference_metadata =
      variant->inference_metadata ? variant->inference_metadata : find_inference_metadata_file(variant->directory);
  out.genai_config = variant->genai_config ? variant->genai_config : genai_config::find_genai_config(variant->directory);
  out.directory = variant->directory;
  out.model_file = variant->model_file;
  return out;
}

bool read_package_manifest_components(const fs::path& dir) {
  // A missing, unreadable or oversized manifest answers false before the extension is looked at,
  // so a package-like name alone does not make a package.
  auto text = read_manifest(dir);
  if (!text) return false;
  // With exceptions off, bad JSON comes back as a discarded value, which falls through to the
  // extension test. Only the presence of the two keys counts, so null values pass.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object() && doc.contains("schema_version") && doc.contains("components"))
    return true;
  return has_extension_ci(dir, "velkpackage") || has_extension_ci(dir, "ortpackage");
}

Result<ModelDirectory> discover_directory(const fs::path& path) {
  std::error_code ec;
  // is_directory follows symbolic links, so a link to a directory is accepted. A regular file gets
  // the same error as a missing path.
  if (!fs::is_directory(path, ec)) return tl::unexpected(model_directory_missing_error(path));
  if (read_package_manifest_components(path)) return discover_package_directory(path, VariantSelection{});
  return discover_model_directory(path);
}

}  // namespace corvane::decode
