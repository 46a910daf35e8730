// The built-in workflow adapters: components whose implementation is an
// adapter ABI run in-process instead of on an ONNX Runtime session. Here:
// the registry that picks an executor by (ABI id, version), the four frame
// operations every executor reads its contract, inputs and outputs through,
// and the executors themselves (grammar guidance, telemetry, the media
// preprocessing adapters, the parameter overlay and the text-assembly
// refusal). Also the proof a state service group runs before a component
// writes its state in place.
#pragma once

#include <string>
#include <string_view>

#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

using Bindings = std::map<std::string, std::string>;  // port -> value name

// An executor keeps no state: everything it needs arrives as arguments.
// `frame` is the symbol table the invocation's inputs were bound with.
using AdapterExecutor = BoxedStatus (*)(PipelineRuntime& runtime, const std::string& component,
                                        const Bindings& inputs, const Bindings& outputs,
                                        const metadata::Value& declaration, Values& values,
                                        const SymbolTable& turn_symbols, const SymbolTable& frame);

// The executor registered for (abi, version), compared as exact texts;
// nullptr when none is.
const AdapterExecutor* find_adapter(std::string_view abi, std::string_view version);

// ---- the invocation frame ----

// The live value bound to `port`.
Boxed<const OrtTensor*> adapter_input_value(const std::string& component, const std::string& port,
                                            const Bindings& inputs, const Values& values);
// The port the contract binds `role` to; `contract` is a `ComponentContract`.
Boxed<std::string> contract_binding(const metadata::Value& contract, std::string_view role);
Boxed<std::string> contract_string_parameter(const metadata::Value& contract, std::string_view parameter);
// Checks `tensor` against the declared output port and stores it under the
// value bound to `port` (replacing an earlier value of that name).
BoxedStatus bind_adapter_output(const std::string& component, const std::string& port, OrtTensor tensor,
                                const Bindings& outputs, const metadata::Value& declaration, Values& values,
                                SymbolTable& frame);

// ---- executors ----
BoxedStatus run_grammar_guidance_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                         const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);
BoxedStatus run_telemetry_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                  const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);
BoxedStatus run_image_preprocess_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                         const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);
BoxedStatus run_audio_preprocess_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                         const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);
BoxedStatus run_video_preprocess_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                         const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);
BoxedStatus run_parameter_overlay_adapter(PipelineRuntime&, const std::string&, const Bindings&, const Bindings&,
                                          const metadata::Value&, Values&, const SymbolTable&, const SymbolTable&);

// ---- request adapters of a turn ----

// Reads the selection the request supplied, activates it in the engine's
// adapter cache and keeps it as the turn's context. Nothing happens when the
// package declares no adapters.
BoxedStatus activate_request_adapters(PipelineRuntime& runtime, const Values& values);
// Whether the package declares request adapters (an adapter service).
bool declares_adapter_service(const PipelineRuntime& runtime);

// ---- state service groups ----

// Proves, before `component` runs, that every indexed-scatter state group it
// writes has state tensors of the declared capacity and write positions and
// logical lengths inside it. `spec` is the `WorkflowSpecWire`.
BoxedStatus check_state_service_groups(const metadata::Value& spec, const std::string& component,
                                       const Bindings& inputs, const Values& values);

}  // namespace corvane::engine::pipeline
