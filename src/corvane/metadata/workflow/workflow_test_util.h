// Small workflow documents for the workflow-analysis tests, written in YAML
// flow style. "$C" stands for a float32 [b, s] tensor contract and "$H" for
// the same shape in float16.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata::workflow_test {

inline std::string expand(std::string_view yaml) {
  std::string out;
  for (std::size_t k = 0; k < yaml.size(); ++k) {
    if (yaml[k] == '$' && k + 1 < yaml.size() && (yaml[k + 1] == 'C' || yaml[k + 1] == 'H')) {
      out += yaml[k + 1] == 'C' ? "{dtype: float32, shape: [b, s]}" : "{dtype: float16, shape: [b, s]}";
      ++k;
    } else {
      out += yaml[k];
    }
  }
  return out;
}

// A read `WorkflowSpecWire`; a document that does not read fails the test.
// The fixture may leave out `manifest`.
inline Value workflow(std::string_view yaml) {
  std::string text = expand(yaml);
  if (text.find("manifest:") == std::string::npos) text = "manifest: {}\n" + text;
  auto r = read_yaml_text(text, schema::kWorkflow);
  if (!r) throw std::runtime_error("workflow fixture does not read: " + r.error().text());
  return std::move(*r);
}

// A state cell declaration: `cell("kv", "initializer: package.kv, service_group: attn")`.
inline std::string cell(std::string_view name, std::string_view extra = {}) {
  std::string out = std::string(name) + ": {contract: $C, scope: session, recurrence: {kind: invariant}";
  if (!extra.empty()) out += ", " + std::string(extra);
  return out + "}";
}

}  // namespace corvane::metadata::workflow_test
