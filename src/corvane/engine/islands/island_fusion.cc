// Linking the ONNX models of an island's members into one model. Every name
// of member C's graph moves into the private name space "island{I}_c{C}_";
// a member input bound to a value an earlier member produced reads that
// member's output directly; values read from outside become the island's
// inputs, and only values read outside the island become its outputs.
#include <unordered_map>

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/engine/islands/islands.h"
#include "corvane/runtime_config/diagnostics.h"
#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/encode.h"
#include "support/checked.h"

namespace corvane::engine::pipeline {

namespace onnx = ostrel::onnx;
namespace fs = std::filesystem;
namespace rc = runtime_config;

inline constexpr std::string_view kTargetIslands = "corvane_engine::pipeline::islands";

namespace {

// Formats a message into an error that can be returned from a function with any Boxed result type;
// the format string is checked against its arguments at compile time.
template <typename... Args>
tl::unexpected<BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

// Identifies a model-local function. The defaulted comparison orders by domain, then name, then
// overload, which is what lets it serve as a map key.
struct FunctionKey {
  std::string domain, name, overload;
  auto operator<=>(const FunctionKey&) const = default;
};
using FunctionRenames = std::map<FunctionKey, std::string>;

// Redirects calls to renamed model-local functions, including calls in nested graphs. Each node is
// looked up once under its original op_type, so a new name is not itself looked up again. Ops that
// are not in the map keep their type.
void rename_function_calls(std::vector<onnx::NodeProto>& nodes, const FunctionRenames& renames) {
  for (auto& node : nodes) {
    auto it = renames.find(FunctionKey{node.domain, node.op_type, node.overload});
    if (it != renames.end()) node.op_type = it->second;
    for (auto& a : node.attribute) {
      if (a.g) rename_function_calls(a.g->node, renames);
      for (auto& g : a.graphs) rename_function_calls(g.node, renames);
    }
  }
}

// Looks at the top-level nodes only, which is enough to detect nesting: a deeper graph must hang
// from an attribute of one of them.
bool has_graph_attribute(const onnx::GraphProto& graph) {
  for (const auto& node : graph.node)
    for (const auto& a : node.attribute)
      if (a.g || !a.graphs.empty()) return true;
  return false;
}

// Makes symbolic dimensions private to a member. Two members may both call a dimension "batch" and
// mean different sizes; in island 3, member 1's becomes "island3_c1_dim__batch". The dims map is
// shared over all types of one member, so equal names within it stay equal. Numeric dimensions are
// left alone.
void rename_dims(onnx::TypeProto& type, const std::string& prefix, std::unordered_map<std::string, std::string>& dims) {
  auto shape = [&](onnx::Boxed<onnx::TensorShapeProto>& s) {
    if (!s) return;
    for (auto& d : s->dim)
      if (auto* p = std::get_if<std::string>(&d.value)) {
        auto [it, fresh] = dims.try_emplace(*p);
        if (fresh) it->second = fmt::format("{}dim__{}", prefix, *p);
        *p = it->second;
      }
  };
  std::visit(
      [&](auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, onnx::TypeProto::Tensor> || std::is_same_v<T, onnx::TypeProto::SparseTensor>) {
          shape(alt.shape);
        } else if constexpr (std::is_same_v<T, onnx::TypeProto::Sequence> ||
                             std::is_same_v<T, onnx::TypeProto::Optional>) {
          // Sequence, optional and map types carry their shapes in an inner type, so the renaming
          // descends until it reaches a tensor.
          if (alt.elem_type) rename_dims(*alt.elem_type, prefix, dims);
        } else if constexpr (std::is_same_v<T, onnx::TypeProto::Map>) {
          if (alt.value_type) rename_dims(*alt.value_type, prefix, dims);
        }
      },
      type.value);
}

// Bytes per element for sizing inline weights. Strings have no fixed width and count as 0. The
// default of 1 is exact for 8-bit types and rounds up for packed 4-bit ones.
uint64_t element_bytes(int32_t data_type) {
  switch (data_type) {
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::COMPLEX64: return 8;
    case onnx::TensorProto::COMPLEX128: return 16;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16: return 2;
    case onnx::TensorProto::STRING:
    case onnx::TensorProto::UNDEFINED: return 0;
    default: return 1;
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// (inline bytes, external bytes) of a model's initializers; both saturate.
std::pair<uint64_t, uint64_t> model_weight_bytes(const onnx::ModelProto& model) {
  uint64_t inline_bytes = 0, external = 0;
  if (!model.graph) return {0, 0};
  for (const auto& t : model.graph->initializer) {
    // External tensors are sized by their "length" entry, not by their dimensions. An entry that
    // is missing, empty or not purely decimal adds nothing to the total.
    if (t.data_location == onnx::TensorProto::EXTERNAL) {
      for (const auto& e : t.external_data)
        if (e.key == "length") {
          uint64_t v = 0;
          bool ok = !e.value.empty();
          for (char c : e.value) {
            if (c < '0' || c > '9') ok = false;
            if (ok) v = saturating_add(saturating_mul(v, 10), static_cast<uint64_t>(c - '0'));
          }
          if (ok) external = saturating_add(external, v);
        }
      continue;
    }
    // Starting at 1 makes a scalar, which has no dimensions, count as one element. A 512x768 FLOAT
    // tensor gives 393216 elements and 1572864 bytes. A negative dimension is taken as 0 and makes
    // the whole tensor count as empty.
    uint64_t count = 1;
    for (int64_t d : t.dims) count = saturating_mul(count, d < 0 ? 0 : static_cast<uint64_t>(d));
    inline_bytes = saturating_add(inline_bytes, saturating_mul(count, element_bytes(t.data_type)));
  }
  return {inline_bytes, external};
}

const char* const kAllocationOps[] = {"If",      "Loop",     "Scan",          "Unique",          "NonZero",
                                      "Compress", "SequenceErase", "SequenceInsert", "SequenceConstruct"};
const char* const kRngOps[] = {"Multinomial", "RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike"};

// Records reasons against graph capture without failing the fusion. Op names are compared exactly,
// and each matching node adds its own entry, so the same message can appear more than once.
void screen_capture(const std::string& component, const std::string& op, std::vector<std::string>& blockers) {
  for (const char* o : kAllocationOps)
    if (op == o) blockers.push_back(fmt::format("{} contains host/data-dependent allocation or control op {}", component, op));
  for (const char* o : kRngOps)
    if (op == o) blockers.push_back(fmt::format("{} uses implicit ONNX RNG op {}; use explicit counter RNG tensor state", component, op));
}

}  // namespace

// Merges the members one after another into a single graph. They must come in execution order,
// since a member can read directly only from outputs that earlier members have registered in
// island_values. Any member that cannot be linked fails the whole island.
Boxed<LinkedIslandModel> fuse_execution_island(uint64_t island_id, const std::vector<IslandMember>& members,
                                               const decode::OrtPipeline& pipeline,
                                               const std::set<std::string>& externally_used) {
  onnx::ModelProto linked;
  // This is the lowest IR version the linked model can have; a member with a newer one raises it
  // below.
  linked.ir_version = 8;
  linked.producer_name = "corvane-execution-island";
  onnx::GraphProto& graph = linked.graph.emplace();
  graph.name = "workflow_execution_island";

  LinkedIslandModel result;
  std::map<std::string, int64_t> opsets;
  std::unordered_map<std::string, std::string> island_values;  // workflow value -> linked producer output
  std::unordered_map<std::string, std::string> inputs_by_value;
  // Ordered by name, which fixes the order of the linked graph's inputs: "in__10_" sorts before
  // "in__2_". Inputs must therefore be matched by name and not by the order in which they were
  // found.
  std::map<std::string, onnx::ValueInfoProto> inputs_by_name;
  std::map<fs::path, std::string> file_by_source;
  std::map<std::string, std::pair<fs::path, uint64_t>> files;
  const auto& model_files = pipeline.package().component_model_files;

  for (size_t c = 0; c < members.size(); ++c) {
    const IslandMember& member = members[c];
    auto path_it = model_files.find(member.component);
    if (path_it == model_files.end()) return failf("component '{}' has no model path", member.component);
    const fs::path& model_path = path_it->second;
    auto bytes = decode::read_model_binary(model_path);
    if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
    auto decoded = onnx::decode_linked_model_proto(
        {reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!decoded) return decode::boxed(decoded.error().message());
    onnx::ModelProto model = std::move(*decoded);

    // Model-local functions: identical ones are shared, clashing ones renamed.
    FunctionRenames renames;
    std::vector<onnx::FunctionProto> kept;
    for (auto& f : model.functions) {
      const onnx::FunctionProto* existing = nullptr;
      // Only functions of earlier members are in linked.functions here. This member's own are held
      // in kept and added later, which also keeps the existing pointer valid during the loop.
      for (const auto& g : linked.functions)
        if (g.domain == f.domain && g.name == f.name && g.overload == f.overload) existing = &g;
      FunctionKey key{f.domain, f.name, f.overload};
      if (!existing) {
        renames[key] = f.name;
        kept.push_back(std::move(f));
      } else if (onnx::encode_function_proto(*existing) == onnx::encode_function_proto(f)) {
        renames[key] = f.name;
      } else {
        // In island 3, a clashing function "Gelu" of member 1 becomes "island3_component1__Gelu".
        // The key still holds the old name, so this member's calls can be found and redirected.
        std::string renamed = fmt::format("island{}_component{}__{}", island_id, c, f.name);
        renames[key] = renamed;
        f.name = std::move(renamed);
        kept.push_back(std::move(f));
      }
    }
    // Calls are renamed in this member's graph and in the functions it adds, and before those
    // functions join the linked list. Functions of earlier members must not be touched, as their
    // calls refer to their own definitions.
    if (!model.functions.empty()) {
      if (model.graph) rename_function_calls(model.graph->node, renames);
      for (auto& f : kept) rename_function_calls(f.node, renames);
    }
    for (auto& f : kept) linked.functions.push_back(std::move(f));

    linked.ir_version = std::max(linked.ir_version, model.ir_version);
    for (const auto& o : model.opset_import) {
      // A model has one version per opset domain, so the first member to import a domain sets the
      // version and all later members have to agree with it.
      auto [it, fresh] = opsets.try_emplace(o.domain, o.version);
      if (!fresh && it->second != o.version)
        return failf(
            "component '{}' imports opset domain '{}' at version {}, but the island already uses version {}; convert "
            "artifacts to one opset before fusion",
            member.component, o.domain, o.version, it->second);
    }
    if (!model.graph) return failf("component '{}' has no graph", member.component);
    onnx::GraphProto& g = *model.graph;
    // The renaming below walks a flat list of nodes and dense initializers. Names inside a nested
    // graph or a sparse initializer would keep their old spelling and no longer match, so such
    // models are refused.
    if (!g.sparse_initializer.empty() || has_graph_attribute(g))
      return failf("component '{}' uses sparse initializers or nested graph attributes", member.component);

    const std::string prefix = fmt::format("island{}_c{}_", island_id, c);
    std::unordered_map<std::string, std::string> dims;
    for (auto* list : {&g.input, &g.output, &g.value_info})
      for (auto& vi : *list)
        if (vi.type) rename_dims(*vi.type, prefix, dims);

    // External weights are referred to by a name of the island's own; the
    // member's location must stay inside its model's directory.
    const fs::path model_dir = model_path.parent_path().empty() ? fs::path(".") : model_path.parent_path();
    for (size_t k = 0; k < g.initializer.size(); ++k) {
      auto& init = g.initializer[k];
      if (init.data_location != onnx::TensorProto::EXTERNAL) continue;
      onnx::StringStringEntryProto* location = nullptr;
      for (auto& e : init.external_data)
        if (e.key == "location") location = &e;
      if (!location) return failf("external initializer '{}' has no location", init.name);
      // The location comes from the model file, so it is resolved against the model's directory
      // before the file is used.
      auto source = decode::resolve_model_relative_file(model_dir, location->value, "external weights");
      if (!source)
        return tl::unexpected(BoxedError::from(source.error())
                                  .context(fmt::format("failed to resolve external weights {}",
                                                       (model_dir / location->value).string())));
      std::error_code ec;
      // The canonical path makes different spellings of one file, including symbolic links,
      // compare equal. Initializers that share a weights file, even across members, then share one
      // entry in files.
      fs::path canonical = fs::canonical(*source, ec);
      if (ec)
        return tl::unexpected(BoxedError::text(ec.message()).context(
            fmt::format("failed to resolve external weights {}", (model_dir / location->value).string())));
      auto known = file_by_source.find(canonical);
      std::string file_name;
      if (known != file_by_source.end()) {
        file_name = known->second;
      } else {
        // For example, "island3_c1_external_0" when initializer 0 of member 1 is the first to use
        // the file. The size recorded is that of the whole file, not of the one tensor.
        file_name = fmt::format("{}external_{}", prefix, k);
        const uint64_t size = fs::file_size(canonical, ec);
        if (ec) return decode::boxed(fmt::format("failed to read the size of {}: {}", canonical.string(), ec.message()));
        file_by_source.emplace(canonical, file_name);
        files.emplace(file_name, std::make_pair(canonical, size));
      }
      // Only the location changes. Offset and length entries still apply, because the new name
      // stands for the same file.
      location->value = file_name;
    }

    // Maps each name in this member's graph to its name in the linked graph. Inputs are entered
    // first, and the later additions do not replace existing entries, so a connection made here
    // wins over the private prefix.
    std::unordered_map<std::string, std::string> rename;
    std::set<std::string> initializer_names;
    for (const auto& init : g.initializer) initializer_names.insert(init.name);
    for (const auto& in : g.input) {
      auto bound = member.inputs.find(in.name);
      if (bound != member.inputs.end()) {
        const std::string& value = bound->second;
        if (auto produced = island_values.find(value); produced != island_values.end()) {
          // The value was produced inside the island, so the consumer is wired to the producer's
          // output and no island input is created.
          rename[in.name] = produced->second;
        } else if (auto shared = inputs_by_value.find(value); shared != inputs_by_value.end()) {
          // Members that read the same outside value share one island input.
          rename[in.name] = shared->second;
        } else {
          // The running number keeps input names distinct even if two workflow values look alike
          // after sanitizing. The first outside value gets a name starting with "in__0_".
          std::string name = fmt::format("in__{}_", inputs_by_value.size());
          sanitize_identifier(value, name);
          inputs_by_value.emplace(value, name);
          // The first member to read a value supplies the type and shape declared for the shared
          // input.
          onnx::ValueInfoProto vi = in;
          vi.name = name;
          inputs_by_name.emplace(name, std::move(vi));
          result.inputs.emplace(name, value);
          rename[in.name] = std::move(name);
        }
      } else if (initializer_names.contains(in.name)) {
        // An unbound input with an initializer of the same name has a default value. It stays
        // internal to the member and does not become an island input.
        rename[in.name] = prefix + in.name;
      } else {
        return failf("component '{}' required input '{}' is not bound by the workflow invoke", member.component,
                     in.name);
      }
    }
    // Leaves existing entries alone, so names already tied to an island input or to another
    // member's output keep that link. Empty names mark omitted optional outputs and must stay
    // empty.
    auto add = [&](const std::string& name) {
      if (!name.empty()) rename.try_emplace(name, prefix + name);
    };
    for (const auto& init : g.initializer) add(init.name);
    for (const auto& node : g.node)
      for (const auto& out : node.output) add(out);
    // Usually already entered as a node output; this makes sure that each named graph output has
    // an entry for the lookups further down.
    for (const auto& out : g.output) add(out.name);

    for (auto& init : g.initializer) init.name = rename.at(init.name);
    for (auto& vi : g.value_info)
      if (auto it = rename.find(vi.name); it != rename.end()) vi.name = it->second;
    for (size_t n = 0; n < g.node.size(); ++n) {
      auto& node = g.node[n];
      screen_capture(member.component, node.op_type, result.capture_blockers);
      // Turns a node "Add" at index 12 of member 1 in island 3 into "island3_c1_n12_Add".
      // declared_island_node_names parses this form to recover the component and the node, so the
      // two must change together.
      node.name = fmt::format("{}n{}_{}", prefix, n, node.name);
      for (auto& in : node.input) {
        if (in.empty()) continue;
        // A name without an entry still gets the prefix, so that it cannot match a tensor of
        // another member by accident.
        auto it = rename.find(in);
        in = it != rename.end() ? it->second : prefix + in;
      }
      for (auto& out : node.output)
        if (!out.empty()) out = rename.at(out);
    }

    // Every port the workflow reads must exist in the graph. Without this check a misspelt port
    // would simply be passed over by the loop below, which walks the graph's outputs.
    for (const auto& [port, value] : member.outputs) {
      bool found = false;
      for (const auto& out : g.output) found = found || out.name == port;
      if (!found) return failf("component '{}' workflow output port '{}' is not a graph output", member.component, port);
    }
    for (const auto& out : g.output) {
      auto bound = member.outputs.find(out.name);
      if (bound == member.outputs.end()) continue;
      const std::string& linked_name = rename.at(out.name);
      // Registered after this member's inputs were resolved, so a member that reads and replaces
      // the same workflow value reads the earlier one. Later members see this output.
      island_values[bound->second] = linked_name;
      // A value read only by other members stays an internal tensor and is not handed back to the
      // workflow.
      if (externally_used.contains(bound->second)) {
        onnx::ValueInfoProto vi = out;
        vi.name = linked_name;
        graph.output.push_back(std::move(vi));
        result.outputs.emplace(linked_name, bound->second);
      }
    }

    for (auto& node : g.node) graph.node.push_back(std::move(node));
    for (auto& init : g.initializer) graph.initializer.push_back(std::move(init));
    for (auto& vi : g.value_info) graph.value_info.push_back(std::move(vi));
  }

  // Inputs are added once all members are done, because any member can introduce a new one.
  for (auto& [name, vi] : inputs_by_name) graph.input.push_back(std::move(vi));
  // Runs on the complete graph, before the node count is taken below, so linked_node_count
  // includes whatever this step changes.
  const auto [tiled, direct] = build_tiled_arg_reduce(graph, true);
  if (tiled || direct)
    rc::emit(rc::Level::Debug, kTargetIslands, "planned degenerate last-axis arg-reductions inside execution island",
             {{"island", std::to_string(island_id)},
              {"lowering", "Tiled"},
              {"tiled", std::to_string(tiled)},
              {"direct", std::to_string(direct)}});
  for (const auto& [domain, version] : opsets) linked.opset_import.push_back(onnx::OperatorSetIdProto{domain, version});
  if (graph.output.empty()) return decode::boxed("execution island has no externally used outputs");
  const auto [inline_bytes, external_bytes] = model_weight_bytes(linked);
  // If either part has saturated at UINT64_MAX, adding any nonzero amount from the other fails
  // here rather than wrapping.
  auto total = support::checked_add(inline_bytes, external_bytes);
  if (!total) return decode::boxed("linked execution-island initializer size overflow");
  result.initializer_bytes = *total;
  result.linked_node_count = graph.node.size();
  for (auto& [file_name, source] : files)
    result.external_initializers.push_back(LinkedExternalInitializer{file_name, source.first, source.second});
  result.model = onnx::encode_linked_model(linked);
  return result;
}

// Works out which member outputs are needed outside the run, fuses the members and then checks
// whether the placement supports file-backed weights. The counts must cover the whole workflow,
// not just this run.
Boxed<LinkedIslandModel> link_island_members(uint64_t island_id, const std::string& placement,
                                             const std::vector<IslandMember>& members,
                                             const decode::OrtPipeline& pipeline, const UseCounts& counts) {
  UseCounts inner;
  for (const IslandMember& m : members) count_member_input_uses(m, inner);
  std::set<std::string> externally_used;
  for (const IslandMember& m : members)
    for (const auto& [port, value] : m.outputs) {
      // A value leaves the island when it has more uses in total than inside the run. With three
      // uses overall and two by members, one reader remains outside and the value becomes an
      // output; with two and two it stays internal. A value missing from a map has no uses there.
      auto all = counts.find(value);
      auto in = inner.find(value);
      if ((all == counts.end() ? 0 : all->second) > (in == inner.end() ? 0 : in->second)) externally_used.insert(value);
    }
  auto linked = fuse_execution_island(island_id, members, pipeline, externally_used);
  if (!linked) return linked;
  const bool cuda = placement.size() >= 5 && placement.starts_with("cuda:");
  // Weights kept in external files are accepted only on a CUDA placement with graph capture
  // enabled. An island with all its weights inline passes on any placement.
  if (!linked->external_initializers.empty() && !(cuda && pipeline.session_config().graph_capture))
    return decode::boxed("file-backed external-data fusion requires ORT-managed CUDA graph capture");
  return linked;
}

namespace {

// Adds up the initializer bytes of the islands that could be formed below one step. Children are
// handled before the runs of their parent sequence, and next_id is shared through the whole
// recursion, so ids depend on this order of traversal. When keep is given, the linked models are
// stored there for reuse.
Boxed<uint64_t> account_node(const metadata::LoweredStep& node, const metadata::Value& spec,
                             const decode::OrtPipeline& pipeline, const UseCounts& counts, uint64_t& next_id,
                             LinkedRuns* keep) {
  uint64_t total = 0;
  auto add = [&](uint64_t v) -> BoxedStatus {
    auto sum = support::checked_add(total, v);
    if (!sum) return decode::boxed("workflow execution-island initializer size overflow");
    total = *sum;
    return {};
  };
  auto sub = [&](const metadata::LoweredStep& child) -> BoxedStatus {
    auto v = account_node(child, spec, pipeline, counts, next_id, keep);
    if (!v) return tl::unexpected(v.error());
    return add(*v);
  };
  if (const auto* s = std::get_if<metadata::LoweredSequence>(&node.node)) {
    for (const auto& child : s->nodes)
      if (auto ok = sub(child); !ok) return tl::unexpected(ok.error());
    // Looks for maximal runs from left to right. If a run starts at 1 and ends at 4, members 1 to
    // 3 form an island and the search resumes at 4, so runs do not overlap.
    for (size_t i = 0; i < s->nodes.size();) {
      auto run = placement_run(s->nodes, i, spec, pipeline);
      if (!run) {
        ++i;
        continue;
      }
      // A single step gains nothing from fusion, so it is skipped and uses no id.
      if (run->end - i >= 2) {
        // Unlike a failed link, an error in collecting the members ends the accounting.
        auto members = run_members(s->nodes, i, run->end);
        if (!members) return tl::unexpected(members.error());
        // A run that does not link only lowers the prediction.
        if (auto linked = link_island_members(next_id, run->placement, *members, pipeline, counts)) {
          if (auto ok = add(linked->initializer_bytes); !ok) return tl::unexpected(ok.error());
          if (keep) keep->insert_or_assign(linked_run_key(next_id, run->placement, *members), std::move(*linked));
          // The id advances only when linking succeeds, so successful islands are numbered without
          // gaps.
          ++next_id;
        }
      }
      i = run->end;
    }
  } else if (const auto* l = std::get_if<metadata::LoweredLoop>(&node.node)) {
    // Setup and body are each counted once, however often the loop runs, since the weights do not
    // grow with the iterations.
    if (auto ok = sub(*l->setup); !ok) return tl::unexpected(ok.error());
    if (auto ok = sub(*l->body); !ok) return tl::unexpected(ok.error());
  } else if (const auto* b = std::get_if<metadata::LoweredBranch>(&node.node)) {
    // All arms are added together, including the default, rather than only the largest.
    for (const auto& [key, arm] : b->cases)
      if (auto ok = sub(*arm); !ok) return tl::unexpected(ok.error());
    if (b->default_step)
      if (auto ok = sub(*b->default_step); !ok) return tl::unexpected(ok.error());
  }
  return total;
}

}  // namespace

// Builds the key under which a linked model is kept. The island id is part of it because the id is
// written into the model's tensor and node names, so a model linked under another id cannot stand
// in.
std::string linked_run_key(uint64_t island_id, const std::string& placement, const std::vector<IslandMember>& members) {
  std::string key = fmt::format("{}|{}", island_id, placement);
  auto bindings = [&](const IslandBindings& b) {
    for (const auto& [port, value] : b) key += fmt::format("|{}={}", port, value);
  };
  for (const IslandMember& m : members) {
    // The length in front of the component name shows where the name ends, even if it contains the
    // separator. A member "enc" reading a on port x and writing b on port y adds
    // "|3|enc|x=a|>|y=b".
    key += fmt::format("|{}|{}", m.component.size(), m.component);
    bindings(m.inputs);
    key += "|>";
    bindings(m.outputs);
  }
  return key;
}

// Predicts the weight bytes for a whole workflow, starting with id 0. Values read by the host are
// added to the use counts first; otherwise a value that only the host reads from outside would
// look internal and be left out of the island's outputs.
Boxed<uint64_t> account_island_initializers(const metadata::LoweredStep& root, const metadata::Value& spec,
                                            const decode::OrtPipeline& pipeline,
                                            const std::set<std::string>& host_reads, LinkedRuns* keep) {
  UseCounts counts;
  count_value_uses(root, counts);
  add_external_uses(host_reads, counts);
  uint64_t next_id = 0;
  return account_node(root, spec, pipeline, counts, next_id, keep);
}

// Sums the sizes recorded in islands that already exist, without linking anything. An empty list
// gives 0, and overflow is an error instead of a wrapped total.
Boxed<uint64_t> island_initializer_bytes(const IslandList& islands) {
  uint64_t total = 0;
  for (const auto& island : islands) {
    auto sum = support::checked_add(total, island->initializer_bytes);
    if (!sum) return decode::boxed("workflow execution-island initializer size overflow");
    total = *sum;
  }
  return total;
}

}  // namespace corvane::engine::pipeline
