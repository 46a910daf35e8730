// Use counts of workflow values, island members, and which invoke nodes may
// join an island on which device.
#include <fmt/format.h>

#include "corvane/engine/islands/islands.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/preprocess/program_spec.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::LoweredStep;
using metadata::Value;
using metadata::ValueKind;

namespace {

// operator[] starts an unseen name at zero, so the first read of a value leaves its count at 1.
void count(UseCounts& counts, const std::string& name) { ++counts[name]; }

using preprocess::BatchLayoutKind;
using preprocess::ContractDim;
using PortContract = preprocess::ContractSpec;
using PortMap = std::map<std::string, PortContract>;

// Pairs `keys` and `items` by index, so `items` must be at least as long as `keys`. Should a name
// repeat, emplace keeps the first entry.
PortMap ports_from_value(const Value& map) {
  PortMap out;
  for (size_t k = 0; k < map.keys.size(); ++k) out.emplace(map.keys[k], preprocess::contract_from_value(map.items[k]));
  return out;
}

// Compares kind, extent and symbol of every dimension, so two symbolic dimensions match only under
// the same symbol name. Dtype and layout are left to the caller.
bool same_shape(const std::vector<ContractDim>& a, const std::vector<ContractDim>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].kind != b[k].kind || a[k].extent != b[k].extent || a[k].symbol != b[k].symbol) return false;
  return true;
}

const char* onnx_dtype_name(ort::ElementType t) {
  switch (t) {
    case ort::ElementType::Float32: return "float32";
    case ort::ElementType::Float16: return "float16";
    case ort::ElementType::BFloat16: return "bfloat16";
    case ort::ElementType::Float8E4M3: return "float8_e4m3fn";
    case ort::ElementType::Float8E5M2: return "float8_e5m2";
    case ort::ElementType::Int8: return "int8";
    case ort::ElementType::Int16: return "int16";
    case ort::ElementType::Int32: return "int32";
    case ort::ElementType::Int64: return "int64";
    case ort::ElementType::Uint8: return "uint8";
    case ort::ElementType::Uint16: return "uint16";
    case ort::ElementType::Uint32: return "uint32";
    case ort::ElementType::Uint64: return "uint64";
    case ort::ElementType::Bool: return "bool";
  }
  return "float32";
}

// A session port as a contract; nothing for a port whose leading dimension
// cannot be read as a batch of one request.
std::optional<PortContract> tensor_contract_from_port(const ort::IoInfo& info) {
  PortContract p;
  p.dtype = onnx_dtype_name(info.element_type);
  if (!info.shape.empty()) {
    const int64_t first = info.shape[0];
    // A negative dimension is a dynamic one. With [-1, 8] the port becomes RequestAligned, and
    // island_placement later refuses that layout.
    if (first < 0) {
      p.layout = BatchLayoutKind::RequestAligned;
    } else if (first <= 1) {
      // With a leading 0 or 1 the rest must be static too: [1, 8] is accepted and keeps the
      // default layout, while [1, -1] yields nothing. A leading 2 or more falls to the branch
      // below and also yields nothing.
      for (int64_t d : info.shape)
        if (d < 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  for (size_t k = 0; k < info.shape.size(); ++k) {
    ContractDim d;
    d.kind = ContractDim::Kind::Any;
    if (info.shape[k] >= 0) {
      d.kind = ContractDim::Kind::Fixed;
      d.extent = info.shape[k];
    } else if (k == 0) {
      // Only a dynamic leading dimension gets the symbol, spelled exactly as batch_led expects it.
      // Later dynamic dimensions stay Any, so [-1, -1, 32] becomes batch, Any, Fixed 32.
      d.kind = ContractDim::Kind::Symbol;
      d.symbol = "batch";
    }
    p.shape.push_back(std::move(d));
  }
  return p;
}

// One unreadable port voids the whole map, so a caller never decides on a partial set of ports.
std::optional<PortMap> collect_port_specs(const std::vector<ort::IoInfo>& infos) {
  PortMap out;
  for (const ort::IoInfo& info : infos) {
    auto p = tensor_contract_from_port(info);
    if (!p) return std::nullopt;
    out.emplace(info.name, std::move(*p));
  }
  return out;
}

// ---- the three per-row contracts ----

struct PerRowContract {
  // Port names here are the contract's own names. A component may call its ports something else;
  // the contract's bindings translate from one to the other.
  std::string_view id;
  std::vector<std::string_view> inputs;
  std::vector<std::string_view> outputs;
};
// Built once, on the first call. A port name added to this table also needs a rule in port_rule,
// which rejects names it does not know, and then no component with that contract would qualify.
const std::vector<PerRowContract>& per_row_contracts() {
  static const std::vector<PerRowContract> k{
      {"corvane.state-update", {"current", "update", "active", "done"}, {"next"}},
      {"corvane.termination-predicate",
       {"tokens", "active", "eos_ids", "eos_lengths", "iteration", "max_iterations"},
       {"done", "next_active", "continue"}},
      {"corvane.token-sampler",
       {"logits", "temperature", "top_k", "top_p", "min_p", "active", "done", "seed", "counter"},
       {"token", "next_counter"}},
  };
  return k;
}

bool is_integer(const std::string& dtype) {
  return dtype.starts_with("int") || (dtype.size() >= 4 && dtype.starts_with("uint"));
}
bool is_float(const std::string& dtype) { return dtype == "float32" || dtype == "float16" || dtype == "bfloat16"; }
bool batch_led(const PortContract& p) {
  return !p.shape.empty() && p.shape[0].kind == ContractDim::Kind::Symbol && p.shape[0].symbol == "batch";
}
// Means the fixed shape [1]. A rank-0 scalar does not pass, and neither does a symbolic dimension.
bool exactly_one(const PortContract& p) {
  return p.shape.size() == 1 && p.shape[0].kind == ContractDim::Kind::Fixed && p.shape[0].extent == 1;
}

// Checks a component port against the dtype and shape its contract role demands. Per-row roles
// need a leading batch dimension, while `iteration` and `continue` are single values shared by the
// batch. For `logits`, both [batch, N] and [batch, M, N] pass.
bool port_rule(std::string_view port, const PortContract& p) {
  const size_t rank = p.shape.size();
  if (port == "iteration") return is_integer(p.dtype) && exactly_one(p);
  if (port == "continue") return p.dtype == "bool" && exactly_one(p);
  if (port == "done" || port == "active" || port == "next_active") return batch_led(p) && p.dtype == "bool" && rank == 1;
  for (std::string_view n : {"seed", "top_k", "token", "tokens", "counter", "next_counter", "eos_lengths",
                             "max_iterations"})
    if (port == n) return batch_led(p) && is_integer(p.dtype) && rank == 1;
  if (port == "temperature" || port == "top_p" || port == "min_p") return batch_led(p) && is_float(p.dtype) && rank == 1;
  if (port == "logits") return batch_led(p) && is_float(p.dtype) && (rank == 2 || rank == 3);
  if (port == "eos_ids") return batch_led(p) && is_integer(p.dtype) && rank == 2;
  // Only the leading dimension is checked for these three; check_state_update_shapes adds the
  // dtype, the rank and their mutual agreement.
  if (port == "current" || port == "update" || port == "next") return batch_led(p);
  return false;
}

// Resolves a contract port through the bindings to the component's port name, looks that name up
// on the input or output side, and applies port_rule. A missing binding or an undeclared port
// fails.
bool check_batching_port(const PortMap& inputs, const PortMap& outputs, const Value& bindings,
                         std::string_view contract_port, bool is_input, std::set<std::string>& seen) {
  const Value* bound = bindings.find(contract_port);
  if (!bound) return false;
  // `seen` is shared by the calls for inputs and outputs of one contract, so no component port
  // name can fill two roles, not even one as input and one as output.
  if (!seen.insert(bound->s).second) return false;
  const PortMap& side = is_input ? inputs : outputs;
  auto it = side.find(bound->s);
  return it != side.end() && port_rule(contract_port, it->second);
}

// Adds what port_rule cannot see from one port alone: the three state tensors must agree with each
// other. Other contract ids pass untouched.
bool check_state_update_shapes(const PortMap& inputs, const PortMap& outputs, const Value& contract) {
  if (contract.field(sc::kContractId).s != "corvane.state-update") return true;
  const Value& bindings = contract.field(sc::kContractBindings);
  // These point into the map nodes of `inputs` and `outputs`, which stay put because neither map
  // changes here.
  const PortContract* ports[3] = {};
  const char* names[3] = {"current", "update", "next"};
  for (int k = 0; k < 3; ++k) {
    const Value* bound = bindings.find(names[k]);
    if (!bound) return false;
    const PortMap& side = k < 2 ? inputs : outputs;
    auto it = side.find(bound->s);
    if (it == side.end()) return false;
    ports[k] = &it->second;
    if (ports[k]->dtype != "int64" || ports[k]->shape.size() != 2) return false;
  }
  // Two comparisons cover all three pairs. With `current` and `update` at [batch, 8] and `next` at
  // [batch, 9], the second one fails.
  return same_shape(ports[0]->shape, ports[1]->shape) && same_shape(ports[1]->shape, ports[2]->shape);
}

// Null covers both an absent key and a value that is not text, so callers need one test for either
// case. The text itself is the variant's first item.
const Value* text_parameter(const Value& parameters, std::string_view key) {
  const Value* v = parameters.find(key);
  if (!v || v->kind != ValueKind::Variant || v->variant != sc::kScalarText) return nullptr;
  return &v->items[0];
}

// Holds a component that declares one of the known per-row contracts to its full terms: version,
// bindings, port rules, parameters and state shapes. Any single mismatch disqualifies it.
bool per_row_contract_qualifies(const PortMap& inputs, const PortMap& outputs, const Value& contract) {
  const std::string& id = contract.field(sc::kContractId).s;
  const PerRowContract* known = nullptr;
  for (const auto& c : per_row_contracts())
    if (c.id == id) known = &c;
  // An id outside the table sets no per-row terms, so it is no obstacle here; island_placement
  // still applies its other conditions.
  if (!known) return true;
  if (contract.field(sc::kContractVersion).s != "2") return false;
  const Value& bindings = contract.field(sc::kContractBindings);
  // Together with the lookups below this rules out extra bindings: corvane.state-update needs
  // exactly 4 + 1 = 5, and corvane.token-sampler 9 + 2 = 11.
  if (bindings.keys.size() != known->inputs.size() + known->outputs.size()) return false;
  std::set<std::string> seen;
  for (std::string_view p : known->inputs)
    if (!check_batching_port(inputs, outputs, bindings, p, true, seen)) return false;
  for (std::string_view p : known->outputs)
    if (!check_batching_port(inputs, outputs, bindings, p, false, seen)) return false;
  const Value& parameters = contract.field(sc::kContractParameters);
  const Value* batching = text_parameter(parameters, "batching");
  const Value* inactive = text_parameter(parameters, "inactive_rows");
  if (!batching || batching->s != "per_row" || !inactive || inactive->s != "preserve") return false;
  return check_state_update_shapes(inputs, outputs, contract);
}

// True when a state group updated by indexed scatter lists the component as a key of its
// write-indices ports. Groups with another kind of update are passed over.
bool is_state_scatter_writer(const Value& spec, const std::string& component) {
  const Value* groups = metadata::state_groups(spec);
  if (!groups) return false;
  for (const Value& group : groups->items) {
    const Value& update = group.field(sc::kGroupUpdate);
    if (update.kind != ValueKind::Variant || update.variant != sc::kUpdateIndexedScatter) continue;
    if (update.items[0].field(sc::kWriteIndicesPorts).find(component)) return true;
  }
  return false;
}

}  // namespace

// Walks the step tree and counts reads, not definitions. Every occurrence counts, so an invoke
// that takes one value on two ports adds 2. Counts accumulate in `counts`, which is not cleared,
// and a step kind without a branch here adds nothing.
void count_value_uses(const LoweredStep& node, UseCounts& counts) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, metadata::LoweredSequence>) {
          for (const LoweredStep& child : n.nodes) count_value_uses(child, counts);
        } else if constexpr (std::is_same_v<T, metadata::LoweredInvoke>) {
          for (const auto& [port, value] : n.inputs) count(counts, value);
        } else if constexpr (std::is_same_v<T, metadata::LoweredLoop>) {
          count(counts, n.continue_when);
          count(counts, n.max_iterations);
          // Both ends of a carried value count as reads: the current value, and the body output
          // that feeds the next iteration.
          for (const auto& c : n.carried) {
            count(counts, c.current);
            count(counts, c.body_output);
          }
          count_value_uses(*n.setup, counts);
          count_value_uses(*n.body, counts);
        } else if constexpr (std::is_same_v<T, metadata::LoweredBranch>) {
          count(counts, n.predicate);
          for (const auto& [name, out] : n.outputs) {
            // The value an arm hands to a branch output is read by the branch itself, in addition
            // to any reads inside the arm, which the recursion below counts.
            for (const auto& [c, v] : out.cases) count(counts, v);
            if (out.default_value) count(counts, *out.default_value);
          }
          for (const auto& [key, arm] : n.cases) count_value_uses(*arm, counts);
          if (n.default_step) count_value_uses(*n.default_step, counts);
        } else if constexpr (std::is_same_v<T, metadata::LoweredEmit>) {
          count(counts, n.value);
          if (n.when) count(counts, *n.when);
          if (n.valid_length) count(counts, *n.valid_length);
        } else if constexpr (std::is_same_v<T, metadata::LoweredTransfer>) {
          count(counts, n.input);
        }
      },
      node.node);
}

// Adds one use per name, however often the host reads it, so a value no step consumes still has a
// nonzero count.
void add_external_uses(const std::set<std::string>& host_reads, UseCounts& counts) {
  for (const std::string& name : host_reads) count(counts, name);
}

Boxed<IslandMember> island_member_from_step(const LoweredStep& node) {
  const auto* invoke = std::get_if<metadata::LoweredInvoke>(&node.node);
  if (!invoke) return decode::boxed("execution island contains a non-invoke node");
  return IslandMember{invoke->component, invoke->inputs, invoke->outputs};
}

LoweredStep island_member_to_invoke(const IslandMember& member) {
  // The effects are left empty. island_placement refuses invokes that have any, so a member taken
  // from a placed node loses nothing in the round trip.
  return LoweredStep{metadata::LoweredInvoke{member.component, member.inputs, member.outputs, {}}};
}

// Counts one use per input port, just as count_value_uses does for an invoke. The tallies are
// therefore comparable: a workflow total above the members' total means the value is also read
// elsewhere.
void count_member_input_uses(const IslandMember& member, UseCounts& counts) {
  for (const auto& [port, value] : member.inputs) count(counts, value);
}

// Appends to `out` without clearing it, so a caller can build a prefix first. The mapping is not
// unique: "a.b" and "a_b" both give "a_b".
void sanitize_identifier(std::string_view name, std::string& out) {
  for (size_t k = 0; k < name.size();) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // miss the lead-byte tests below.
    const unsigned char c = static_cast<unsigned char>(name[k]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++k;
      continue;
    }
    out += '_';
    // One underscore per character, however many bytes it takes.
    size_t len = 1;
    // The lead byte gives the length: 0xC3 0xA9 is two bytes and yields one underscore. A stray
    // continuation byte counts as a character of its own.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // Clamped so that a sequence cut off at the end of the name cannot carry `k` past it. The step
    // is at least 1, so the loop always advances.
    k += std::min(len, name.size() - k);
  }
}

// Every condition must hold for a node to get a placement; the first that fails returns nothing.
// Two nodes can share an island only if the returned strings are equal, so the device id is part
// of the string.
std::optional<std::string> island_placement(const LoweredStep& node, const Value& spec,
                                            const decode::OrtPipeline& pipeline) {
  const auto* invoke = std::get_if<metadata::LoweredInvoke>(&node.node);
  // Effects are checked twice: here those on the invoke step, further down those the component
  // declares.
  if (!invoke || !invoke->effects.empty()) return std::nullopt;
  const Value* component = metadata::component(spec, invoke->component);
  const ort::OrtSession* session = pipeline.session(invoke->component);
  if (!component || !session) return std::nullopt;
  const Value& ports = component->field(sc::kComponentPortsKey);
  PortMap inputs = ports_from_value(ports.field(sc::kPortsInputs));
  PortMap outputs = ports_from_value(ports.field(sc::kPortsOutputs));
  // The session's own ports stand in only when the component declares neither side. If it declares
  // just one, the declarations are used as they are and the other side stays empty.
  if (inputs.empty() && outputs.empty()) {
    auto in = collect_port_specs(session->inputs());
    if (!in) return std::nullopt;
    auto out = collect_port_specs(session->outputs());
    if (!out) return std::nullopt;
    inputs = std::move(*in);
    outputs = std::move(*out);
  }
  if (!component->field(sc::kComponentEffects).items.empty()) return std::nullopt;
  if (component->field(sc::kComponentImplementation).variant != sc::kImplOnnx) return std::nullopt;
  const Value& contract = component->field(sc::kComponentContractKey);
  if (contract.kind == ValueKind::Record && !per_row_contract_qualifies(inputs, outputs, contract)) return std::nullopt;
  // A declared batch capacity keeps the component out, whatever its value.
  if (!component->field(sc::kComponentBatchCapacity).absent()) return std::nullopt;
  // One port with any of these layouts on either side is enough to refuse the node. That includes
  // ports read from the session whose leading dimension is dynamic.
  for (const PortMap* side : {&inputs, &outputs})
    for (const auto& [name, p] : *side)
      if (p.layout == BatchLayoutKind::RequestAligned || p.layout == BatchLayoutKind::RequestExpanded ||
          p.layout == BatchLayoutKind::TokenPacked)
        return std::nullopt;
  if (is_state_scatter_writer(spec, invoke->component)) return std::nullopt;
  if (auto device = session->cuda_device_id()) return fmt::format("cuda:{}", *device);
  return std::string("cpu");
}

// `begin` must be a valid index, as it is used unchecked. A run may consist of a single node, so
// callers that want to fuse must check its length.
std::optional<PlacementRun> placement_run(const std::vector<LoweredStep>& nodes, size_t begin, const Value& spec,
                                          const decode::OrtPipeline& pipeline) {
  auto placement = island_placement(nodes[begin], spec, pipeline);
  if (!placement) return std::nullopt;
  // `end` is exclusive. Placements cuda:0, cuda:0, cpu from index 0 give end 2. A node without a
  // placement also stops the run, because an empty optional never equals the engaged one.
  size_t end = begin + 1;
  while (end < nodes.size() && island_placement(nodes[end], spec, pipeline) == placement) ++end;
  return PlacementRun{std::move(*placement), end};
}

// Covers the half-open range from `begin` to `end`, and the first step that is not an invoke fails
// the whole call. Ranges from placement_run hold only invokes, since island_placement gives
// nothing else a placement.
Boxed<std::vector<IslandMember>> run_members(const std::vector<LoweredStep>& nodes, size_t begin, size_t end) {
  std::vector<IslandMember> members;
  for (size_t k = begin; k < end; ++k) {
    auto m = island_member_from_step(nodes[k]);
    if (!m) return tl::unexpected(m.error());
    members.push_back(std::move(*m));
  }
  return members;
}

}  // namespace corvane::engine::pipeline
