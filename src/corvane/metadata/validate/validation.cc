// The validation entry: the fixed order of the document's check groups, and
// the two renderings of the report.
#include "corvane/metadata/validate/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/debug_fmt.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

void check_tool_protocol(const Value& doc, Violations& out) {
  const Value& package = doc.field(kPackageKey);
  if (package.absent() || package.field(kToolProtocolKey).absent()) return;
  const Value& tp = package.field(kToolProtocolKey);
  if (support::trim_unicode_space(tp.field(0).s).empty())
    out.push_back(
        "package.tool_protocol.identity must name one exact non-empty protocol identity; omit tool_protocol when the "
        "package does not support tools");
  if (support::trim_unicode_space(tp.field(1).s).empty())
    out.push_back(
        "package.tool_protocol.version must name one exact non-empty protocol version; specify the version whose "
        "rendering and envelope semantics the package uses");
}

std::optional<std::string_view> schema_version_text(const Value& doc) {
  const Value& v = doc.field(kSchemaVersionKey);
  if (v.absent()) return std::nullopt;
  return std::string_view(v.s);
}

bool newer_than_readable(SchemaVersion v) {
  return v.major > kNewestSchemaVersion.major ||
         (v.major == kNewestSchemaVersion.major && v.minor > kNewestSchemaVersion.minor);
}

}  // namespace

Violations validate_inference_metadata(const Value& doc) {
  Violations out;
  check_tool_protocol(doc, out);

  // The workflow is checked at the declared version, or at 1.0 when it does
  // not read; the version's own message comes after the workflow's.
  const std::optional<std::string_view> declared_text = schema_version_text(doc);
  const tl::expected<SchemaVersion, std::string> declared = parse_schema_version(declared_text);
  const SchemaVersion workflow_version = declared ? *declared : kDefaultSchemaVersion;

  const Value& pipeline = doc.field(kPipelineKey);
  const Value* workflow = pipeline.absent() ? nullptr : &pipeline.field(0);
  if (workflow != nullptr)
    validate_pipeline_workflow(*workflow, workflow_version, out, candidate_tree_driver_placeholders(doc));
  if (!doc.field(kAdaptersKey).absent()) validate_adapter_service(doc.field(kAdaptersKey), workflow, out);

  if (!declared) {
    out.push_back(declared.error());
  } else if (newer_than_readable(*declared)) {
    out.push_back(fmt::format("this package declares inference-metadata schema version {}, and this build reads up to {}",
                              fmt_schema_version(*declared), fmt_schema_version(kNewestSchemaVersion)));
  } else {
    check_schema_version_gates(doc, *declared, declared_text ? *declared_text : "<absent>", out);
  }
  check_preprocessing_adapters(doc, out);
  check_eos_facts(doc, workflow_version, out);
  check_generation_and_profiles(doc, out);
  validate_speculative_contract(doc, out);
  return out;
}

std::string invalid_metadata_message(const Violations& violations) {
  return fmt::format("Invalid inference metadata: {}", fmt::join(violations, "; "));
}

std::string invalid_metadata_list_message(const Violations& violations) {
  std::string list = "[";
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i) list += ", ";
    list += support::debug_str(violations[i]);
  }
  list += "]";
  return fmt::format("Invalid inference metadata: {}", list);
}

}  // namespace corvane::metadata
