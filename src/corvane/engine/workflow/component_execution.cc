// Checked execution of one ONNX component outside an invocation step: the
// speculative drivers run their proposer and target through it, so every
// input and output meets the component's declared ports and request rows
// exactly as an interpreted invocation would.
#include <fmt/format.h>

#include "corvane/engine/workflow/batching.h"
#include "corvane/engine/workflow/interpreter.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;

// Inputs are checked and admitted before the component runs and outputs after it, so a refused
// input costs no execution and a refused output does not reach the caller.
Boxed<std::vector<std::pair<std::string, OrtTensor>>> run_stable_onnx_component(
    PipelineRuntime& runtime, const std::string& name, const std::vector<std::pair<std::string, const OrtTensor*>>& inputs,
    const Bindings& outputs, const SymbolTable& symbols, uint64_t request_rows) {
  const metadata::Value* component = metadata::component(runtime.workflow->spec, name);
  if (!component) return decode::boxed(fmt::format("workflow component '{}' is undeclared", name));
  if (component->field(sc::kComponentImplementation).variant != sc::kImplOnnx)
    return decode::boxed(fmt::format("workflow component '{}' is not an ONNX component", name));
  // Input and output checks share this one copy, so a symbol bound by an input also constrains the
  // outputs, while the caller's table stays as it was.
  SymbolTable bound = symbols;
  const DynamicSymbols none;
  const metadata::Value& ports = component->field(sc::kComponentPortsKey);
  // An input whose port the component does not declare skips this check, but is still handed to
  // admission and execution.
  for (const auto& [port, tensor] : inputs)
    if (const metadata::Value* decl = ports.field(sc::kPortsInputs).find(port))
      if (auto ok = check_workflow_value(port, *tensor, *decl, bound, none); !ok) return tl::unexpected(ok.error());
  const ValueTable no_companions;
  // The admitted count is kept because the outputs are held to it after the run.
  auto rows = admit_component_inputs(name, *component, inputs, no_companions, true, true, request_rows, bound);
  if (!rows) return decode::boxed(rows.error().message());
  auto produced = execute_onnx_component(runtime, name, name, *component, bound, inputs, outputs);
  if (!produced) return produced;
  PortTensors declared;
  for (const auto& [port, tensor] : *produced)
    if (const metadata::Value* decl = ports.field(sc::kPortsOutputs).find(port)) {
      if (auto ok = check_workflow_value(port, tensor, *decl, bound, none); !ok) return tl::unexpected(ok.error());
      // The list borrows pointers into `produced`, so that must not be moved or resized before the
      // count check below. Undeclared outputs stay out of the list but are still returned.
      declared.emplace_back(port, &tensor);
    }
  if (auto ok = check_output_request_count(name, *component, no_companions, declared, *rows); !ok)
    return decode::boxed(ok.error().message());
  return produced;
}

}  // namespace corvane::engine::pipeline
