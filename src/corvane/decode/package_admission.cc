/*
 * Decides whether the ONNX graphs of a package fit the workflow that uses them, and explains the
 * first mismatch as an invalid-argument error. Each component's graph is first reduced to an
 * InspectedModel holding typed ports, initializers and the graph outputs that each source reaches.
 * The checks then run over those models and the workflow value: declared ports, interchangeable
 * components, the ports bound by each invocation and, if given, the speculative setup. Nothing
 * here creates a session. Later checks lean on earlier ones and on references into the workflow
 * and the model map, so both must stay unchanged while they run.
 */
#include "corvane/decode/package_admission.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/ort/text_model.h"
#include "support/debug_fmt.h"

namespace corvane::decode {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {

// ---- texts ----
constexpr const char* kWrapped =
    "package admission rejected component '{}': {} at model path '{}'. How to fix: regenerate the package with a "
    "valid ONNX graph and native sidecar for component '{}'";
// This text and the next already carry the component, the path and the remedy, so they are
// returned through invalid(). Passing them to wrapped() would add a second prefix and a second
// remedy.
constexpr const char* kUnnamedInput =
    "package admission rejected component '{}': an ONNX graph input is unnamed at model path '{}', so the pipeline "
    "cannot bind it. How to fix: regenerate the graph with explicit input names and a matching native sidecar";
constexpr const char* kUnnamedOutput =
    "package admission rejected component '{}': an ONNX graph output is unnamed at model path '{}', so dataflow "
    "cannot reference it. How to fix: regenerate the graph with explicit output names and a matching native sidecar";
constexpr const char* kNoInspected = "workflow ONNX component '{}' has no inspected model";
constexpr const char* kPortNotExposed = "workflow component '{}' declares {} port '{}', but the ONNX graph does not expose it";
constexpr const char* kUnsupportedDtype = "workflow component '{}' {} '{}' has unsupported dtype '{}'";
constexpr const char* kDtypeMismatch = "workflow component '{}' {} '{}' declares dtype {}, but the ONNX graph exposes {}";
constexpr const char* kRankMismatch =
    "workflow component '{}' {} port '{}' declares required shape {} (rank {}), but the ONNX graph exposes rank {}";
constexpr const char* kAxisMismatch =
    "workflow component '{}' {} port '{}' required shape {}, but axis {} declares {} and the ONNX graph exposes {}";
constexpr const char* kNoContract = "overridable component '{}' has no versioned contract";
constexpr const char* kOverridableNotOnnx = "overridable component '{}' has no inspected ONNX model";
constexpr const char* kLacksSemantic = "replacement component '{}' lacks semantic port '{}' required by '{}'";
constexpr const char* kNotExactlyOne = "component '{}' semantic port '{}' binds '{}', which is not exactly one ONNX input or output";
constexpr const char* kIncompatible = "replacement component '{}' semantic port '{}' is incompatible with '{}'";
constexpr const char* kUnknownComponent = "workflow invokes unknown component '{}'";
constexpr const char* kUnknownPort = "workflow invocation of '{}' binds unknown {} port '{}'";
constexpr const char* kMissingPort = "workflow invocation of '{}' is missing {} port '{}'";
constexpr const char* kSpecNoModel =
    "package admission rejected speculative {}: component '{}' has no inspected ONNX model, so initializer '{}' cannot "
    "be resolved. How to fix: name the speculative target ONNX component that owns the initializer";
constexpr const char* kSpecNotInitializer =
    "package admission rejected speculative {}: '{}' is not an initializer of target component '{}'. Shared "
    "speculative weights are immutable target relationships, not names the runtime may guess or duplicate. How to "
    "fix: emit the exact target initializer name (declared initializers: {})";
constexpr const char* kDFlashNoProposer = "DFlash proposer '{}' has no inspected ONNX graph";
constexpr const char* kDFlashNoTarget = "DFlash target '{}' has no inspected ONNX graph";
// The last placeholder is filled with either nothing or the name of the probability output, which
// lets one text serve both cases.
constexpr const char* kDFlashDisconnected =
    "package admission rejected DFlash {} port '{}' on proposer '{}': the ONNX graph does not connect this required "
    "semantic input to candidate output '{}'{}; decorative or unused DFlash inputs would make the declared block "
    "semantics false. Connect the input into the proposer computation that produces the declared "
    "candidates/probabilities.";
constexpr const char* kDFlashConditioning =
    "package admission rejected DFlash input_embedding.table initializer '{}' on target '{}': it does not reach "
    "declared conditioning output(s) [{}]. A shared token embedding must participate in the target features the "
    "proposer consumes, not exist only as decorative initializer metadata.";
constexpr const char* kDFlashVerifier =
    "package admission rejected DFlash output_projection.initializer '{}' on target '{}': it does not reach verifier "
    "output '{}'. The declared shared LM head must be consumed by both target verification and proposer projection "
    "dataflow.";

// The returned value converts to any Result or Status, so every check can return it whatever its
// success type is.
tl::unexpected<ort::OrtError> invalid(std::string text) { return ort::invalid_argument(std::move(text)); }

// The component is passed twice because the text names it both in the reason and in the remedy.
tl::unexpected<ort::OrtError> wrapped(const std::string& component, const fs::path& path, const std::string& detail) {
  return invalid(fmt::format(kWrapped, component, detail, path.string(), component));
}

// One ONNX element type with the spellings accepted for it in metadata. The canonical name is also
// among the spellings, so a name printed in an error can be written back as a declaration.
struct DtypeRow {
  int32_t type;
  std::string_view canonical;
  std::array<std::string_view, 4> spellings;  // unused slots empty
};

// Read in both directions: from spelling to number by admission_dtype, and from number to name by
// onnx_type_canonical_name. Spellings must be lower case, since the input is lowered before the
// comparison. The numbers run from 1 to 26 without a gap, and onnx_port_type tests that same
// range, so a new row needs its upper bound raised too.
constexpr DtypeRow kDtypeRows[] = {
    {1, "float32", {"f32", "fp32", "float", "float32"}},
    {2, "uint8", {"u8", "uint8"}},
    {3, "int8", {"i8", "int8"}},
    {4, "uint16", {"u16", "uint16"}},
    {5, "int16", {"i16", "int16"}},
    {6, "int32", {"i32", "int32"}},
    {7, "int64", {"i64", "int64"}},
    {8, "string", {"string"}},
    {9, "bool", {"bool", "boolean"}},
    {10, "float16", {"f16", "fp16", "float16"}},
    {11, "float64", {"f64", "fp64", "double", "float64"}},
    {12, "uint32", {"u32", "uint32"}},
    {13, "uint64", {"u64", "uint64"}},
    {14, "complex64", {"complex64"}},
    {15, "complex128", {"complex128"}},
    {16, "bfloat16", {"bf16", "bfloat16"}},
    {17, "float8_e4m3fn", {"fp8_e4m3fn", "float8_e4m3fn"}},
    {18, "float8_e4m3fnuz", {"fp8_e4m3fnuz", "float8_e4m3fnuz"}},
    {19, "float8_e5m2", {"fp8_e5m2", "float8_e5m2"}},
    {20, "float8_e5m2fnuz", {"fp8_e5m2fnuz", "float8_e5m2fnuz"}},
    {21, "uint4", {"u4", "uint4"}},
    {22, "int4", {"i4", "int4"}},
    {23, "float4_e2m1", {"fp4_e2m1", "float4_e2m1"}},
    {24, "float8_e8m0", {"fp8_e8m0", "float8_e8m0"}},
    {25, "uint2", {"u2", "uint2"}},
    {26, "int2", {"i2", "int2"}},
};

// "[Fixed(1), Symbol(\"seq\"), Any]"
std::string declared_shape_text(const Value& shape) {
  std::string out = "[";
  for (size_t k = 0; k < shape.items.size(); ++k) {
    const Value& d = shape.items[k];
    if (k) out += ", ";
    // Fixed and Symbol keep their value in the first item. Any other variant is printed without
    // touching its items, which may be empty.
    if (d.variant == sc::kDimFixed)
      out += fmt::format("Fixed({})", d.items[0].i);
    else if (d.variant == sc::kDimSymbol)
      out += fmt::format("Symbol({})", support::debug_str(d.items[0].s));
    else
      out += "Any";
  }
  return out + "]";
}

// The component's graph. A binary model is read through the load's mapped
// summary: one read per file and load, whatever asks about it, and its
// payloads are never copied. A text model is converted first.
ort::Result<std::shared_ptr<const ort::ModelGraphInfo>> read_component_graph(const std::string& component,
                                                                             const fs::path& path) {
  // An I/O error contributes its bare message, which reads well in the middle of the wrapping
  // sentence. Other errors fall back to their full text.
  auto io_text = [](const ort::OrtError& e) {
    const auto* io = e.as<ort::OrtError::Io>();
    return io ? io->message : e.message();
  };
  // A text component does not go through the shared summary, so each call reads, converts and
  // decodes it again. The three steps fail with different texts, which tells an unreadable file
  // from bad text and from an undecodable graph.
  if (has_extension_ci(path, "textproto")) {
    auto text = read_file_bytes(path, "model file");
    if (!text)
      return wrapped(component, path,
                     fmt::format("the ONNX textproto could not be read: {}", io_text(text.error())));
    auto binary = ort::model_proto_from_text(*text);
    if (!binary)
      return wrapped(component, path, fmt::format("the ONNX textproto could not be parsed: {}", binary.error()));
    auto graph = ort::decode_model_graph(*binary);
    if (!graph)
      return wrapped(component, path, fmt::format("the ONNX protobuf could not be decoded: {}", graph.error()));
    // The graph is moved into an allocation of its own, so callers hold it the same way as one
    // that lives inside a summary.
    return std::make_shared<const ort::ModelGraphInfo>(std::move(*graph));
  }
  // Failure has two levels here: the file could not be read at all, or it was read and only its
  // graph part failed to decode. The second is stored in the summary as text.
  auto summary = read_model_summary(path);
  if (!summary)
    return wrapped(component, path, fmt::format("the ONNX model could not be read: {}", io_text(summary.error())));
  if (!(*summary)->graph)
    return wrapped(component, path,
                   fmt::format("the ONNX protobuf could not be decoded: {}", (*summary)->graph.error()));
  // Shares the summary's lifetime: the graph lives inside it.
  return std::shared_ptr<const ort::ModelGraphInfo>(*summary, &*(*summary)->graph);
}

// The result is a map value whose keys and items run in parallel: keys[k] is the name of items[k].
// The loops below depend on that.
const Value& components_of(const Value& workflow) { return workflow.field(sc::kWorkflowComponents); }

bool is_onnx(const Value& component) {
  const Value& impl = component.field(sc::kComponentImplementation);
  return impl.kind == ValueKind::Variant && impl.variant == sc::kImplOnnx;
}

// Returns null when the component declares no contract. The pointer refers into the workflow value
// and must not outlive it.
const Value* contract_of(const Value& component) {
  const Value& c = component.field(sc::kComponentContractKey);
  return c.kind == ValueKind::Record ? &c : nullptr;
}

// A field that is absent or not a Bool counts as false, so a component has to opt in explicitly.
bool overridable(const Value& component) {
  const Value& o = component.field(sc::kApplicationOverridable);
  return o.kind == ValueKind::Bool && o.b;
}

// Both declare a contract with equal id and version (names are compared by the caller).
bool same_contract(const Value& a, const Value& b) {
  // Two components without a contract do not match each other: both pointers must be set before
  // the id and version are compared.
  const Value* ca = contract_of(a);
  const Value* cb = contract_of(b);
  return ca && cb && ca->field(sc::kContractId).s == cb->field(sc::kContractId).s &&
         ca->field(sc::kContractVersion).s == cb->field(sc::kContractVersion).s;
}

// Null covers both a missing key and a value that is not a string. Otherwise the pointer refers to
// the string inside the map.
const std::string* map_get(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->kind == ValueKind::String ? &v->s : nullptr;
}

// The port named `name` when it is exactly one of the model's inputs and outputs.
struct ResolvedBinding {
  bool input = false;
  // Borrowed from the model's port map, so a binding is valid only as long as that InspectedModel.
  const PortType* type = nullptr;
};
std::optional<ResolvedBinding> resolve_binding(const InspectedModel& m, const std::string& name) {
  auto in = m.inputs.find(name);
  auto out = m.outputs.find(name);
  // The two tests are equal when the name is on both sides or on neither, and either way it does
  // not identify one port. A name found only among the inputs gives true against false and goes
  // on.
  if ((in != m.inputs.end()) == (out != m.outputs.end())) return std::nullopt;
  if (in != m.inputs.end()) return ResolvedBinding{true, &in->second};
  return ResolvedBinding{false, &out->second};
}

// Two ports are interchangeable when they are on the same side and agree in element type, rank and
// every axis that both of them fix. Axes [any, 8] and [4, 8] pass, while [2, 8] and [4, 8] fail on
// the first axis. The ranks are compared first because the loop indexes both lists by one counter.
bool compatible(const ResolvedBinding& a, const ResolvedBinding& b) {
  if (a.input != b.input || a.type->element_type != b.type->element_type || a.type->dims.size() != b.type->dims.size())
    return false;
  for (size_t k = 0; k < a.type->dims.size(); ++k)
    if (a.type->dims[k] && b.type->dims[k] && *a.type->dims[k] != *b.type->dims[k]) return false;
  return true;
}

using Models = std::map<std::string, InspectedModel>;

// Checks in one direction: what the workflow declares must be in the graph with a matching type
// and shape. Graph ports that the workflow does not mention are not an error here.
ort::Status check_declared_ports(const Value& workflow, const Models& models) {
  const Value& comps = components_of(workflow);
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    const std::string& name = comps.keys[k];
    const Value& comp = comps.items[k];
    // Components implemented in other ways have no graph to compare with. An ONNX component
    // without an inspected model is an error and is not skipped.
    if (!is_onnx(comp)) continue;
    auto model = models.find(name);
    if (model == models.end()) return invalid(fmt::format(kNoInspected, name));
    const Value& ports = comp.field(sc::kComponentPortsKey);
    for (const auto& [slot, direction] : {std::pair{sc::kPortsInputs, "input"}, std::pair{sc::kPortsOutputs, "output"}}) {
      const Value& declared = ports.field(slot);
      // The slot picks the graph side to search, so a port declared as an input is not satisfied
      // by an output of the same name.
      const auto& graph = slot == sc::kPortsInputs ? model->second.inputs : model->second.outputs;
      for (size_t p = 0; p < declared.keys.size(); ++p) {
        const std::string& port = declared.keys[p];
        const Value& contract = declared.items[p];
        auto found = graph.find(port);
        if (found == graph.end()) return invalid(fmt::format(kPortNotExposed, name, direction, port));
        const std::string& dtype = contract.field(sc::kContractDtype).s;
        // Comparing numbers lets different spellings agree: a declared "fp16" matches a graph that
        // exposes float16, as both are type 10.
        const auto type = admission_dtype(dtype);
        if (!type) return invalid(fmt::format(kUnsupportedDtype, name, direction, port, dtype));
        if (*type != found->second.element_type)
          return invalid(fmt::format(kDtypeMismatch, name, direction, port, dtype,
                                     onnx_type_canonical_name(found->second.element_type)));
        const Value& shape = contract.field(sc::kContractShape);
        const auto& dims = found->second.dims;
        // This has to precede the axis loop, which uses the graph's rank to index the declared
        // shape. A graph port without any shape is stored with no dimensions, so only an empty
        // declared shape gets past this test.
        if (shape.items.size() != dims.size())
          return invalid(fmt::format(kRankMismatch, name, direction, port, declared_shape_text(shape),
                                     shape.items.size(), dims.size()));
        for (size_t a = 0; a < dims.size(); ++a) {
          const Value& d = shape.items[a];
          // An axis is compared only if both sides fix it. Declared [Fixed(1), Symbol("seq")]
          // accepts a graph shape of 1 by 128, and one whose first axis is open, but a first axis
          // of 2 is reported as axis 0.
          if (d.variant != sc::kDimFixed || !dims[a]) continue;
          if (d.items[0].i != *dims[a])
            return invalid(fmt::format(kAxisMismatch, name, direction, port, declared_shape_text(shape), a,
                                       d.items[0].i, *dims[a]));
        }
      }
    }
  }
  return {};
}

// Components that share `name`'s contract, in name order, with an inspected model.
std::vector<std::string> replacements_of(const Value& workflow, const std::string& name, const Models& models) {
  std::vector<std::string> out;
  const Value& comps = components_of(workflow);
  // The caller must pass a component that exists in the workflow, because this pointer is
  // dereferenced below without a test. Both callers take the name from the workflow or look it up
  // first.
  const Value* self = comps.find(name);
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    // The component itself is left out, as it trivially shares its own contract.
    if (comps.keys[k] == name || !same_contract(*self, comps.items[k])) continue;
    // Matches without an inspected model are dropped silently. Callers may therefore use
    // models.at() on every returned name.
    if (models.contains(comps.keys[k])) out.push_back(comps.keys[k]);
  }
  return out;
}

// For each overridable component, every semantic port in its contract must be bound by each
// replacement to a compatible ONNX port. A replacement may bind further semantic names without
// being refused. When there are no replacements, only the presence of the contract and of the
// model is checked.
ort::Status check_overridable(const Value& workflow, const Models& models) {
  const Value& comps = components_of(workflow);
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    const std::string& a = comps.keys[k];
    const Value& comp = comps.items[k];
    if (!overridable(comp)) continue;
    const Value* contract = contract_of(comp);
    if (!contract) return invalid(fmt::format(kNoContract, a));
    auto am = models.find(a);
    if (am == models.end()) return invalid(fmt::format(kOverridableNotOnnx, a));
    const Value& bindings = contract->field(sc::kContractBindings);
    for (const std::string& b : replacements_of(workflow, a, models)) {
      // The contract pointer cannot be null here: replacements_of returns a component only if both
      // sides have a contract.
      const Value& b_bindings = contract_of(*comps.find(b))->field(sc::kContractBindings);
      const InspectedModel& bm = models.at(b);
      for (size_t s = 0; s < bindings.keys.size(); ++s) {
        const std::string& semantic = bindings.keys[s];
        const std::string* b_port = map_get(b_bindings, semantic);
        if (!b_port) return invalid(fmt::format(kLacksSemantic, b, semantic, a));
        const std::string& a_port = bindings.items[s].s;
        // Both names are resolved before they are compared, so an ambiguous or absent port is
        // blamed on the component that binds it and not reported as an incompatibility.
        auto ra = resolve_binding(am->second, a_port);
        if (!ra) return invalid(fmt::format(kNotExactlyOne, a, semantic, a_port));
        auto rb = resolve_binding(bm, *b_port);
        if (!rb) return invalid(fmt::format(kNotExactlyOne, b, semantic, *b_port));
        if (!compatible(*ra, *rb)) return invalid(fmt::format(kIncompatible, b, semantic, a));
      }
    }
  }
  return {};
}

// Compares the ports bound by an invocation with those of one side of a graph. Unknown names are
// refused first, then, if every port is required, the unbound ones. `optional` lists ports that
// may stay unbound and may be null, meaning there are no exceptions. With graph inputs a, b and c,
// c optional and only a bound, b is reported as missing.
ort::Status check_invocation_ports(const std::string& component, std::string_view direction,
                                   const std::map<std::string, std::string>& bound,
                                   const std::map<std::string, PortType>& model_ports,
                                   const std::set<std::string>* optional, bool every_port_required) {
  for (const auto& [port, value] : bound)
    if (!model_ports.contains(port)) return invalid(fmt::format(kUnknownPort, component, direction, port));
  if (every_port_required)
    for (const auto& [port, type] : model_ports)
      if (!bound.contains(port) && !(optional && optional->contains(port)))
        return invalid(fmt::format(kMissingPort, component, direction, port));
  return {};
}

// The result is ordered by name, whatever the order in the workflow. If a key occurs twice, the
// first value stays.
std::map<std::string, std::string> string_map(const Value& map) {
  std::map<std::string, std::string> out;
  for (size_t k = 0; k < map.keys.size(); ++k) out.emplace(map.keys[k], map.items[k].s);
  return out;
}

// An invocation of an overridable component checked through its contract:
// every bound port must be covered, and every replacement must take the
// translated invocation.
ort::Status check_overridable_invocation(const Value& workflow, const std::string& c, const Value& comp,
                                         const std::map<std::string, std::string>& inputs,
                                         const std::map<std::string, std::string>& outputs, const Models& models) {
  const Value* contract = contract_of(comp);
  if (!contract) return invalid(fmt::format(kNoContract, c));
  // The contract read from the invocation's side: component port to semantic port.
  std::map<std::string, std::string> abi;
  const Value& bindings = contract->field(sc::kContractBindings);
  // Turns the contract round, so a binding of "tokens" to port "ids" becomes "ids" to "tokens". If
  // two semantic names bind the same port, the first one is kept, because emplace does not
  // overwrite.
  for (size_t s = 0; s < bindings.keys.size(); ++s) abi.emplace(bindings.items[s].s, bindings.keys[s]);
  // Inputs and outputs are pooled for this check, since coverage asks only whether the contract
  // binds a port and not on which side it is.
  std::vector<std::string> ports;
  for (const auto& [p, v] : inputs) ports.push_back(p);
  for (const auto& [p, v] : outputs) ports.push_back(p);
  // Coverage: the component standing in for itself fails only on a port
  // its contract does not bind.
  if (auto covered = ort::cover_overridable_ports(c, ports, abi, c, string_map(bindings)); !covered)
    return tl::unexpected(covered.error());
  const Value& comps = components_of(workflow);
  for (const std::string& b : replacements_of(workflow, c, models)) {
    auto b_ports = string_map(contract_of(*comps.find(b))->field(sc::kContractBindings));
    std::map<std::string, std::string> side_inputs, side_outputs;
    // The sides are translated separately so that each can be compared with the matching side of
    // the replacement's graph. If "ids" stands for "tokens" and the replacement binds "tokens" to
    // "input_ids", then a value bound to "ids" moves to "input_ids".
    for (auto* side : {&inputs, &outputs}) {
      std::vector<std::string> names;
      for (const auto& [p, v] : *side) names.push_back(p);
      auto covered = ort::cover_overridable_ports(c, names, abi, b, b_ports);
      if (!covered) return tl::unexpected(covered.error());
      auto& dest = side == &inputs ? side_inputs : side_outputs;
      // The translated names are matched up by position. This works because the names were
      // collected by walking the same ordered map in the same order; sorting or filtering the list
      // in between would give values to the wrong ports.
      size_t i = 0;
      for (const auto& [p, v] : *side) dest.emplace((*covered)[i++], v);
    }
    // The replacement is held to the same rules as a direct invocation. An input it needs that the
    // translated call does not supply is refused, unless an initializer backs it.
    const InspectedModel& bm = models.at(b);
    if (auto ok = check_invocation_ports(b, "input", side_inputs, bm.inputs, &bm.initializer_backed_inputs, true); !ok)
      return ok;
    if (auto ok = check_invocation_ports(b, "output", side_outputs, bm.outputs, nullptr, false); !ok) return ok;
  }
  return {};
}

// Declared ahead because steps contain lists of steps: this function and check_step call each
// other.
ort::Status check_workflow_invocations(const Value& steps, const Value& workflow, const Models& models);

// Walks the step tree depth first and stops at the first failure. Only invocations are checked
// themselves; sequences, loops and branches just lead to the steps inside them, and other kinds
// pass.
ort::Status check_step(const Value& step, const Value& workflow, const Models& models) {
  const Value& p = metadata::step_payload(step);
  switch (step.variant) {
    case sc::kStepSequence: return check_workflow_invocations(p.field(0), workflow, models);
    case sc::kStepLoop:
      // Setup steps are checked before the body, so when both have a mismatch the setup one is
      // reported.
      if (auto ok = check_workflow_invocations(p.field(sc::kLoopSetup), workflow, models); !ok) return ok;
      return check_workflow_invocations(p.field(sc::kLoopSteps), workflow, models);
    case sc::kStepBranch: {
      const Value& cases = p.field(sc::kBranchCases);
      // Each case is handed over as a step in itself, not as a list of steps. All cases are
      // visited, since any of them could be taken at run time.
      for (const Value& c : cases.items)
        if (auto ok = check_step(c, workflow, models); !ok) return ok;
      const Value& def = p.field(sc::kBranchDefault);
      // The default is optional, and only a variant value is treated as a step.
      if (def.kind == ValueKind::Variant) return check_step(def, workflow, models);
      return {};
    }
    case sc::kStepInvoke: {
      const std::string& c = p.field(sc::kInvokeComponent).s;
      // This lookup must succeed before the overridable check, which relies on the component being
      // present in the workflow.
      const Value* comp = components_of(workflow).find(c);
      if (!comp) return invalid(fmt::format(kUnknownComponent, c));
      const auto inputs = string_map(p.field(sc::kInvokeInputs));
      const auto outputs = string_map(p.field(sc::kInvokeOutputs));
      // Passing the contract check does not replace the component's own check. If it is an ONNX
      // component, the invocation is still compared with its graph below.
      if (overridable(*comp))
        if (auto ok = check_overridable_invocation(workflow, c, *comp, inputs, outputs, models); !ok) return ok;
      // Without a graph there are no ports to compare, so only the component's existence and any
      // contract have been checked.
      if (!is_onnx(*comp)) return {};
      auto m = models.find(c);
      if (m == models.end()) return invalid(fmt::format(kNoInspected, c));
      // Every graph input must be bound unless an initializer gives it a value. Outputs are only
      // checked for unknown names, because a workflow may ignore a result.
      if (auto ok = check_invocation_ports(c, "input", inputs, m->second.inputs, &m->second.initializer_backed_inputs,
                                           true);
          !ok)
        return ok;
      return check_invocation_ports(c, "output", outputs, m->second.outputs, nullptr, false);
    }
    default: return {};
  }
}

ort::Status check_workflow_invocations(const Value& steps, const Value& workflow, const Models& models) {
  for (const Value& step : steps.items)
    if (auto ok = check_step(step, workflow, models); !ok) return ok;
  return {};
}

// Keeps the error readable for models with many initializers: at most eight names are listed, in
// sorted order. With ten names the text is the first eight followed by ", ... (10 total)"; with
// exactly eight there is no suffix.
std::string initializer_list_text(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  size_t n = 0;
  for (const std::string& name : names) {
    if (n == 8) break;
    out += (n++ ? ", " : "") + name;
  }
  if (names.size() > 8) out += fmt::format(", ... ({} total)", names.size());
  return out;
}

const std::set<std::string>& reach_of(const InspectedModel& m, const std::string& source) {
  // Static so that a reference to it can be returned. An unknown source is treated as reaching no
  // output, which makes the callers refuse it instead of failing on the lookup.
  static const std::set<std::string> kNone;
  auto it = m.reachability.find(source);
  return it == m.reachability.end() ? kNone : it->second;
}

// Checks a speculative setup in two stages. Each shared weight must first be an initializer of the
// component it names. For DFlash, the graphs must then show that the named inputs and weights
// really feed the outputs they are declared for. Other execution kinds stop after the first stage.
ort::Status check_speculative(const Value& spec, const Models& models) {
  const Value& execution = spec.field(sc::kProposalExecutionKey);
  if (execution.kind != ValueKind::Variant) return {};
  // A weight reference gathered from the metadata. The label only says in error texts which
  // setting it came from.
  struct Ref {
    std::string label, component, initializer;
  };
  std::vector<Ref> refs;
  // Stays null for the other execution kinds and so also serves as the flag for the DFlash stage
  // below.
  const Value* dflash = nullptr;
  if (execution.variant == sc::kDFlashFlatBlockKind) {
    dflash = &execution.items[0];
    const Value& shared = dflash->field(sc::kDFlashSharedWeightsKey);
    const Value& embed = shared.field(sc::kInputEmbedding);
    const Value& proj = shared.field(sc::kOutputProjection);
    refs.push_back({"DFlash input_embedding.table", embed.field(sc::kEmbeddingComponent).s,
                    embed.field(sc::kEmbeddingTable).s});
    refs.push_back({"DFlash output_projection.initializer", proj.field(sc::kProjectionComponent).s,
                    proj.field(sc::kProjectionInitializer).s});
  } else if (execution.variant == sc::kChainedKind) {
    const Value& te = execution.items[0].field(sc::kChainedTokenEmbedding);
    // The token embedding is optional for this kind. When it is absent the list stays empty and
    // nothing is refused.
    if (te.kind == ValueKind::Record)
      refs.push_back({"token_embedding.table", te.field(sc::kEmbeddingComponent).s, te.field(sc::kEmbeddingTable).s});
  }
  // Settling the references first means that an unknown initializer gets a message listing the
  // declared ones, and not a later complaint that it reaches nothing.
  for (const Ref& r : refs) {
    auto m = models.find(r.component);
    if (m == models.end()) return invalid(fmt::format(kSpecNoModel, r.label, r.component, r.initializer));
    if (!m->second.initializers.contains(r.initializer))
      return invalid(fmt::format(kSpecNotInitializer, r.label, r.initializer, r.component,
                                 initializer_list_text(m->second.initializers)));
  }
  if (!dflash) return {};
  const std::string& proposer = spec.field(sc::kSpecProposer).s;
  const std::string& target = spec.field(sc::kSpecTarget).s;
  auto pm = models.find(proposer);
  if (pm == models.end()) return invalid(fmt::format(kDFlashNoProposer, proposer));
  auto tm = models.find(target);
  if (tm == models.end()) return invalid(fmt::format(kDFlashNoTarget, target));
  const Value& outs = dflash->field(sc::kDFlashOutputsKey);
  const std::string& candidates = outs.field(sc::kDFlashCandidateTokens).s;
  const Value& probs = outs.field(sc::kProposalProbabilities);
  std::set<std::string> wanted{candidates};
  // The probability output is optional. When declared, it becomes a second output through which a
  // proposer input can prove its use.
  if (probs.kind == ValueKind::String) wanted.insert(probs.s);
  const Value& cond = dflash->field(sc::kDFlashConditioningKey);
  const Value& block = dflash->field(sc::kDFlashBlock);
  const Value& proj = dflash->field(sc::kDFlashSharedWeightsKey).field(sc::kOutputProjection);
  // The pointers refer to strings inside the speculative value, so the table copies no names and
  // must not outlive it.
  const std::pair<const char*, const std::string*> semantic[] = {
      {"conditioning.proposer_input", &cond.field(sc::kConditioningProposerInput).s},
      {"block.noise_embeddings_input", &block.field(sc::kNoiseEmbeddingsInput).s},
      {"block.masked_positions_input", &block.field(sc::kMaskedPositionsInput).s},
      {"block.position_ids_input", &block.field(sc::kPositionIdsInput).s},
      {"block.attention_mask_input", &block.field(sc::kAttentionMaskInput).s},
      {"shared_weights.output_projection.proposer_input", &proj.field(sc::kProjectionProposerInput).s},
  };
  for (const auto& [label, port] : semantic) {
    const auto& reached = reach_of(pm->second, *port);
    // Reaching one of the wanted outputs is enough: an input that feeds only the probabilities
    // passes when that output is declared.
    const bool connected = std::any_of(wanted.begin(), wanted.end(), [&](const auto& o) { return reached.contains(o); });
    if (!connected)
      return invalid(fmt::format(kDFlashDisconnected, label, *port, proposer, candidates,
                                 probs.kind == ValueKind::String
                                     ? fmt::format(" or probability output '{}'", probs.s)
                                     : std::string()));
  }
  const std::string& table =
      dflash->field(sc::kDFlashSharedWeightsKey).field(sc::kInputEmbedding).field(sc::kEmbeddingTable).s;
  const auto& from_table = reach_of(tm->second, table);
  // Unlike the proposer inputs above, every conditioning source must be reached. Misses are
  // gathered first so that one error names them all, sorted and without repeats.
  std::set<std::string> missing;
  for (const Value& source : cond.field(sc::kConditioningSources).items) {
    const std::string& out = source.field(sc::kValueRefOutput).s;
    if (!from_table.contains(out)) missing.insert(out);
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    return invalid(fmt::format(kDFlashConditioning, table, target, list));
  }
  const std::string& head = proj.field(sc::kProjectionInitializer).s;
  const std::string& verifier = spec.field(sc::kVerificationKey).field(sc::kTargetOutput).field(sc::kValueRefOutput).s;
  // The projection weight has to reach this one output. Reaching some other output of the target
  // does not count.
  if (!reach_of(tm->second, head).contains(verifier))
    return invalid(fmt::format(kDFlashVerifier, head, target, verifier));
  return {};
}

}  // namespace

// Accepts the spellings of the table regardless of ASCII case and surrounding whitespace. For "
// FP16 " the first and last kept characters are at 1 and 4, so four characters are taken, lowered
// to "fp16" and matched to type 10. An unknown spelling gives no value, and the caller words the
// error.
std::optional<int32_t> admission_dtype(std::string_view declared) {
  const size_t b = declared.find_first_not_of(" \t\n\r\f\v");
  // Empty or blank text stops here, as there is no last character to compute a length from.
  if (b == std::string_view::npos) return std::nullopt;
  const size_t e = declared.find_last_not_of(" \t\n\r\f\v");
  std::string key(declared.substr(b, e - b + 1));
  // Lowered by hand for A to Z alone, so the result does not depend on the process locale.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const DtypeRow& row : kDtypeRows)
    for (std::string_view s : row.spellings)
      if (!s.empty() && s == key) return row.type;
  return std::nullopt;
}

// Numbers outside the table, 0 included, read as "undefined", so the function can be used in error
// texts without a check beforehand.
std::string_view onnx_type_canonical_name(int32_t type) {
  for (const DtypeRow& row : kDtypeRows)
    if (row.type == type) return row.canonical;
  return "undefined";
}

ort::Result<PortType> onnx_port_type(const std::string& component, const fs::path& path, std::string_view direction,
                                     const ort::GraphValueInfo& value) {
  const ort::GraphTensorType* tensor = nullptr;
  // The type, its case and the tensor inside it can each be missing. The pointer is taken only
  // after all three tests and otherwise stays null, which gives the error below.
  if (value.type && value.type->value_case && *value.type->value_case) tensor = &**value.type->value_case;
  if (!tensor)
    return wrapped(component, path,
                   fmt::format("ONNX graph {} '{}' does not declare a tensor type", direction, value.name));
  // The bounds match the first and last row of the dtype table, so each accepted type has a
  // canonical name. Type 0, undefined in ONNX, is refused.
  if (tensor->elem_type < 1 || tensor->elem_type > 26)
    return wrapped(component, path,
                   fmt::format("ONNX graph {} '{}' declares unsupported tensor dtype {}", direction, value.name,
                               tensor->elem_type));
  PortType out;
  out.element_type = tensor->elem_type;
  // A tensor without a declared shape keeps an empty list, the same as a scalar. Callers that
  // compare ranks see rank 0 for both.
  if (tensor->shape) out.dims = *tensor->shape;
  return out;
}

// Builds the model that the later checks use. Names are validated first, then reachability is
// worked out, and port types come last, so a port without a tensor type is reported only once all
// ports are known to be named.
ort::Result<InspectedModel> admit_package_component(const std::string& component, const fs::path& path) {
  auto read = read_component_graph(component, path);
  if (!read) return tl::unexpected(read.error());
  const ort::ModelGraphInfo* graph = read->get();
  if (!graph->has_graph) return wrapped(component, path, "the retained ONNX protobuf has no graph");
  // Must come before anything keyed by name. Several unnamed ports would share one map entry, and
  // ONNX also writes an omitted node input as an empty name, so an unnamed source would seem to
  // feed those nodes.
  for (const auto& v : graph->inputs)
    if (v.name.empty()) return invalid(fmt::format(kUnnamedInput, component, path.string()));
  for (const auto& v : graph->outputs)
    if (v.name.empty()) return invalid(fmt::format(kUnnamedOutput, component, path.string()));
  InspectedModel m;
  m.initializers = graph->initializers;
  std::set<std::string> graph_outputs;
  for (const auto& v : graph->outputs) graph_outputs.insert(v.name);
  // Which graph outputs each source reaches through the top-level nodes.
  auto reach = [&](const std::string& source) {
    // The source belongs to its own set, so an input or initializer that is also a graph output
    // reaches itself.
    std::set<std::string> r{source};
    // Repeats until a pass adds no name, so the order of the nodes does not matter. If y to z is
    // listed before x to y, starting from x the first pass adds y, the second adds z and the third
    // ends the loop. It must end, as the set only grows and the graph has finitely many names.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& node : graph->nodes) {
        // One reached input is enough to count all outputs of the node as reached. This follows
        // the wiring only and does not look at what the operator does with the input.
        if (std::none_of(node.inputs.begin(), node.inputs.end(), [&](const auto& i) { return r.contains(i); }))
          continue;
        // Empty names stand for omitted outputs. Adding one would link the source to every node
        // that omits an input.
        for (const std::string& o : node.outputs)
          if (!o.empty() && r.insert(o).second) grew = true;
      }
    }
    std::set<std::string> out;
    // Intermediate names are dropped, so the stored sets answer only which graph outputs a source
    // reaches.
    for (const std::string& n : r)
      if (graph_outputs.contains(n)) out.insert(n);
    return out;
  };
  for (const auto& v : graph->inputs) m.reachability[v.name] = reach(v.name);
  // A name that is both an input and an initializer is worked out twice with the same result, so
  // overwriting the entry changes nothing.
  for (const std::string& init : graph->initializers) m.reachability[init] = reach(init);
  for (const auto& v : graph->inputs) {
    // An initializer with an input's name acts as its default value, so an invocation may leave
    // that input unbound. The input still needs a valid tensor type to be admitted.
    if (graph->initializers.contains(v.name)) m.initializer_backed_inputs.insert(v.name);
    auto t = onnx_port_type(component, path, "input", v);
    if (!t) return tl::unexpected(t.error());
    m.inputs[v.name] = std::move(*t);
  }
  for (const auto& v : graph->outputs) {
    auto t = onnx_port_type(component, path, "output", v);
    if (!t) return tl::unexpected(t.error());
    m.outputs[v.name] = std::move(*t);
  }
  return m;
}

// Reads the graph through the same path as admission. Within a summary scope, a binary file that
// was already admitted is not decoded again.
ort::Result<std::map<std::string, uint64_t>> component_indexed_rows(const std::string& component, const fs::path& path) {
  auto read = read_component_graph(component, path);
  if (!read) return tl::unexpected(read.error());
  return (*read)->indexed_rows;
}

ort::Status check_component_ports(const Value& workflow, const std::map<std::string, fs::path>& component_paths,
                                  const Value* speculative) {
  using Entry = std::pair<std::string, fs::path>;
  // The map is copied into a list so that each result can be matched to its component by index.
  // Components are thus handed over in name order.
  const std::vector<Entry> entries(component_paths.begin(), component_paths.end());
  auto admitted = ort::admit_components<Entry, InspectedModel>(
      entries, [](const Entry& e) { return admit_package_component(e.first, e.second); });
  if (!admitted) return tl::unexpected(admitted.error());
  Models models;
  // Relies on the results having the order of the entries. Each model is moved out, so the
  // admitted list must not be used after this loop.
  for (size_t k = 0; k < entries.size(); ++k) models.emplace(entries[k].first, std::move((*admitted)[k]));
  // Declarations are compared before invocations, so a graph that disagrees with its own component
  // is reported there and not at some step that uses it.
  if (auto ok = check_declared_ports(workflow, models); !ok) return ok;
  if (auto ok = check_overridable(workflow, models); !ok) return ok;
  if (auto ok = check_workflow_invocations(workflow.field(sc::kWorkflowSteps), workflow, models); !ok) return ok;
  // A null pointer means that the package has no speculative setup, and the workflow checks alone
  // decide.
  if (speculative) return check_speculative(*speculative, models);
  return {};
}

}  // namespace corvane::decode
