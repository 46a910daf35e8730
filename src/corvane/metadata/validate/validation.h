// Whole-document validation of a read `InferenceMetadata`: every rule the
// record types alone cannot express (cross-references, version gates,
// workflow soundness). Validation never stops early: every check appends its
// messages, in a fixed order, to one list; an empty list means valid. Each
// message names its subject inside the text (a document path such as
// pipeline.workflow.steps[2].setup[0], or a description such as "workflow
// input 'x'"); the wording and the order are shown verbatim to users.
//
//   std::vector<std::string> v = validate_inference_metadata(doc);
//   if (!v.empty()) return fail(invalid_metadata_message(v));
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

using Violations = std::vector<std::string>;

// Every violation of the document, in discovery order; empty when valid.
// A pure function of the document.
Violations validate_inference_metadata(const Value& document);

// "Invalid inference metadata: a; b" (the load path's refusal).
std::string invalid_metadata_message(const Violations& violations);
// "Invalid inference metadata: [\"a\", \"b\"]": each message as an escaped,
// double-quoted literal (the decode path's refusal).
std::string invalid_metadata_list_message(const Violations& violations);

// ---- checks shared by the workflow phases ----

// Expansion factor and dtype name of one contract, reported under `subject`
// ("workflow input 'ids'").
void check_tensor_contract_basics(std::string_view subject, const Value& contract, Violations& out);

// Emit steps of `steps` (a list of workflow steps at `path`) against the
// outputs of `workflow`: stream, payload, mode and family rules.
void check_emit_steps(const Value& steps, const Value& workflow, SchemaVersion version, std::string_view path,
                      Violations& out);

// The emit-step version gates (stream, retract/finalize) of `steps` at `path`.
void check_emit_step_gates(const Value& steps, SchemaVersion version, std::string_view path, Violations& out);

// The `pipeline.workflow` section, at the document's schema version (1.0 when
// it does not read). `driver_placeholders` are the inputs a speculative
// driver fills each turn, which may be optional without a default.
void validate_pipeline_workflow(const Value& workflow, SchemaVersion version, Violations& out,
                                const std::set<std::string>& driver_placeholders = {});

// The schema-version gates of the typed document at the declared version `v`
// (never newer than the newest readable one); `declared` is `schema_version`
// as written, or "<absent>".
void check_schema_version_gates(const Value& document, SchemaVersion v, std::string_view declared, Violations& out);

}  // namespace corvane::metadata
