// Execution islands and batched invocations on the packages of
// tests/fixtures/island_packages.py, against the ONNX Runtime references it
// writes; the ownership chain and batching plan on hand-made contracts; the
// tiled arg-reduce rewrite on hand-made graphs.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "corvane/decode/model_files.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/governor/test_util.h"
#include "corvane/engine/workflow/batching.h"
#include "corvane/engine/workflow/interpreter.h"
#include "corvane/engine/islands/islands.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/engine/workflow/package_load.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_test_util.h"
#include "corvane/ort/session_config.h"
#include "corvane/runtime_config/diagnostics.h"
#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/encode.h"
#include "ostrel/onnx/model_proto.h"
#include "testing/fixtures.h"
#include "testing/scoped_env.h"

namespace corvane::engine::pipeline {
namespace {

namespace fs = std::filesystem;
namespace rc = runtime_config;
namespace sc = metadata::schema;
namespace onnx = ostrel::onnx;
using namespace testing;

// The fields of the first recorded event with this message.
std::optional<std::map<std::string, std::string>> find_event(const governor::testing::EventRecorder& log,
                                                             std::string_view message) {
  // Returns a copy in a map of its own, so callers can use at() after the log has moved on. A
  // matching event without fields yields an engaged empty map, which differs from nullopt, the
  // answer when nothing matched.
  for (const auto& e : log.events())
    if (e.message == message) return std::map<std::string, std::string>(e.fields.begin(), e.fields.end());
  return std::nullopt;
}

// Runs the Python generator once for the whole suite and shares its directory and parsed
// references through static pointers. SetUp checks the generator's outcome before each test body,
// which matters because the helpers below dereference ref_ and it stays null unless the generator
// succeeded.
class IslandPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velk::testing::TempDir("corvane_islands");
    run_ = new velk::testing::FixtureRun(
        velk::testing::run_fixture_generator("tests/fixtures/island_packages.py", dir_->path()));
    // The reference file is opened only after a clean generator run; otherwise ref_ keeps its null
    // value and parse() is not reached.
    if (run_->failure.empty() && !run_->python_missing) {
      std::ifstream in(dir_->path() / "reference.json");
      ref_ = new nlohmann::json(nlohmann::json::parse(in));
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null ref_ does nothing, so teardown also works after a generator run that
    // produced no references. The directory goes last because the other two objects were made from
    // its contents.
    delete ref_;
    delete run_;
    delete dir_;
  }
  void SetUp() override { VELK_REQUIRE_FIXTURES(*run_); }

  static ort::SessionConfig session_config() {
    ort::SessionConfig session;
    // The CPU provider alone and one thread are what later expectations rest on: the "cpu"
    // placements and the fallback reason about CUDA follow from this choice.
    session.providers = {ort::cpu_provider_spec()};
    session.intra_op_threads = 1;
    return session;
  }
  static Boxed<LoadedWorkflowPipeline> load(const std::string& name) {
    return load_workflow_pipeline(dir_->path() / name, PipelineLoadConfig{}, session_config());
  }
  // Plays one complete turn: prepare, then execute, which consumes the prepared turn. The null
  // last argument means no host takes part, so islands may run fused. A preparation error comes
  // back through the same result as an execution error.
  static Boxed<Values> turn(PipelineRuntime& rt, OrtTensor x) {
    WorkflowExecution ex;
    ex.application_inputs.emplace("x", std::move(x));
    auto prepared = prepare_workflow_turn(rt, std::move(ex), {});
    if (!prepared) return tl::unexpected(prepared.error());
    return execute_workflow_turn(rt, std::move(*prepared), nullptr);
  }
  static std::vector<float> floats(const char* key) { return ref_->at(key).get<std::vector<float>>(); }
  static OrtTensor reference_x() { return f32(floats("x"), {1, 8}); }
  // Compares y within a tolerance that grows with the expected value: 1e-4 for 0, about 0.0101 for
  // 100. The index of best must match exactly. An ASSERT here ends this helper, not the test that
  // called it.
  static void expect_reference(const Values& values) {
    const auto y = *values.at("y").to_vec_f32();
    const auto want = floats("y");
    ASSERT_EQ(y.size(), want.size());
    for (size_t k = 0; k < y.size(); ++k) ASSERT_NEAR(y[k], want[k], 1e-4 * (1 + std::abs(want[k]))) << k;
    EXPECT_EQ(*values.at("best").to_vec_i64(), (std::vector<int64_t>{ref_->at("best").get<int64_t>()}));
  }
  static fs::path dir() { return dir_->path(); }
  // The batched rows and each row's output when run alone.
  static std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> ref_rows() {
    // Both lists are indexed by request, so second[r] is what row first[r] gives when it is run by
    // itself.
    return {ref_->at("rows").get<std::vector<std::vector<float>>>(),
            ref_->at("rows_alone").get<std::vector<std::vector<float>>>()};
  }

 private:
  // Static because the suite shares one generated directory across its tests; TearDownTestSuite
  // releases all three.
  static inline velk::testing::TempDir* dir_ = nullptr;
  static inline velk::testing::FixtureRun* run_ = nullptr;
  static inline nlohmann::json* ref_ = nullptr;
};

// Node names inside a fused model have the form island<id>_c<member>_n<node>_<name>. The rewrite
// turns them back into declared names, so a message from the run points at a component its reader
// knows.
TEST(IslandRunFailures, NameTheDeclaredComponentAndNode) {
  ExecutionIsland island;
  island.id = 3;
  // The number after _c indexes this list: c0 is decoder and c1 is policy, while c2 has no entry.
  island.member_components = {"decoder", "policy"};
  struct Case {
    std::string text, named;
  };
  // A node with a name is reported by that name and its index is dropped, as in n12_embed/Gather;
  // a node with an empty name falls back to its index, "#0". An empty `named` means the text must
  // come back unchanged.
  for (const Case& c : std::vector<Case>{
           {"Gather node. Name:'island3_c1_n0_' Status Message: indices out of range",
            "Gather node. Name:'component 'policy' node #0' Status Message: indices out of range"},
           {"node island3_c0_n12_embed/Gather failed; island3_c1_n2_argmax too",
            "node component 'decoder' node 'embed/Gather' failed; component 'policy' node 'argmax' too"},
           // Another island's names, a member past the island's, and text that only looks similar stay.
           {"Name:'island4_c0_n1_x' island3_c2_n0_y island3_c0_x island3_c", ""},
       }) {
    EXPECT_EQ(declared_island_node_names(island, c.text), c.named.empty() ? c.text : c.named) << c.text;
  }
}

TEST_F(IslandPackages, ConsecutiveComponentsFuseIntoOneIslandThatMatchesTheOracle) {
  // The recorder has to exist before load(), because the planning event looked up further down is
  // emitted while the package loads.
  governor::testing::EventRecorder log;
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  PipelineRuntime& rt = *loaded->runtime;
  ASSERT_EQ(rt.islands.size(), 1u);
  const ExecutionIsland& island = *rt.islands[0];
  EXPECT_EQ(island.member_components, (std::vector<std::string>{"embed", "head"}));
  // Maps the fused graph's input name to the workflow value that feeds it. The boundary outputs
  // use the same direction, with names built from island id, member index and port:
  // island0_c1_best is port best of member 1, head.
  EXPECT_EQ(island.inputs, (std::map<std::string, std::string>{{"in__0_x", "x"}}));
  // Only values read outside the island leave it.
  EXPECT_EQ(island.boundary_outputs, (std::map<std::string, std::string>{{"island0_c1_best", "best_value"},
                                                                          {"island0_c1_y", "y_value"}}));
  // The island is fused and runs; this reason only accounts for capture_eligible being false under
  // the CPU session config.
  EXPECT_EQ(island.fallback_reason, "island is not placed on CUDA");
  EXPECT_EQ(island.session->label(), "workflow-island-0");  // from bytes: no cache entry
  EXPECT_FALSE(island.capture_eligible);
  auto planned = find_event(log, "planned workflow execution island");
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->at("components"), "[embed, head]");
  EXPECT_EQ(planned->at("island"), "0");

  // Three turns on one runtime with the same input shape. The first builds the binding and counts
  // as the eager run, the other two hit it, so the counters must end at 1 eager run, 2 hits and 3
  // session runs.
  for (int call = 0; call < 3; ++call) {
    auto values = turn(rt, reference_x());
    ASSERT_TRUE(values) << values.error().render();
    expect_reference(*values);
    EXPECT_FALSE(values->contains("unused"));
    // h passes from embed to head inside the fused graph, so it does not appear among the turn's
    // values.
    EXPECT_FALSE(values->contains("h"));
  }
  const IslandStats& s = island.stats;
  EXPECT_EQ(s.executions, 3u);
  EXPECT_EQ(s.binding_hits, 2u);
  EXPECT_EQ(s.eager_runs, 1u);  // the first call builds the binding
  EXPECT_EQ(s.session_runs, 3u);
  EXPECT_EQ(island.bindings.size(), 1u);
  EXPECT_EQ(rt.last_turn_stats.calls_by_label.count("island:0"), 1u);
}

// A host that executes "head" itself, by running its session.
class HeadHost : public WorkflowHost {
 public:
  // Keeps a reference, so the pipeline must outlive the host. The test below passes the runtime's
  // own pipeline, which lives in `loaded`.
  explicit HeadHost(const decode::OrtPipeline& pipeline) : pipeline_(pipeline) {}
  // Decides by component name and ignores both binding maps, so embed stays with the interpreter.
  bool intercepts(const std::string& component, const Bindings&, const Bindings&) const override {
    return component == "head";
  }
  // Translates in both directions: call.inputs and call.outputs map port names to workflow value
  // names, and the tensors themselves live in call.values. Results are taken by position, y first
  // and best second, so this depends on the output order of head's session.
  Boxed<HostedResult> invoke_hosted(HostedInvocation& call) override {
    ++calls;
    const OrtTensor& h = call.values.at(call.inputs.at("h"));
    auto outs = pipeline_.session("head")->run({{"h", &h}});
    if (!outs) return tl::unexpected(BoxedError::from(outs.error()));
    // insert_or_assign lets a repeated invocation replace an older value of the same name, where a
    // plain insert would keep the old one.
    call.values.insert_or_assign(call.outputs.at("y"), std::move((*outs)[0]));
    call.values.insert_or_assign(call.outputs.at("best"), std::move((*outs)[1]));
    return HostedResult{true};
  }
  int calls = 0;

 private:
  const decode::OrtPipeline& pipeline_;
};

// Fusing would swallow head before the host could see it. One intercepted member is therefore
// enough to send the whole island down the unfused path: the host is called once, the island
// counts no execution, and the outputs still match the reference.
TEST_F(IslandPackages, AMemberTheHostExecutesSendsTheIslandUnfused) {
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  PipelineRuntime& rt = *loaded->runtime;
  HeadHost host(*rt.pipeline);
  // The turn is spelled out here because the fixture's turn() passes a null host.
  WorkflowExecution ex;
  ex.application_inputs.emplace("x", reference_x());
  auto prepared = prepare_workflow_turn(rt, std::move(ex), {});
  ASSERT_TRUE(prepared) << prepared.error().render();
  auto values = execute_workflow_turn(rt, std::move(*prepared), &host);
  ASSERT_TRUE(values) << values.error().render();
  expect_reference(*values);
  EXPECT_EQ(host.calls, 1);
  EXPECT_EQ(rt.islands[0]->stats.executions, 0u);
}

// The pair's workflow with component "embed" replaced by `yaml`.
metadata::Value with_embed(const metadata::Value& spec, std::string_view yaml) {
  // Works on a copy, so the loaded runtime's spec stays as it was and each case starts from the
  // same base. Keys and items are parallel arrays; the component's position and name are kept and
  // its definition alone is swapped.
  metadata::Value out = spec;
  metadata::Value& comps = out.items[sc::kWorkflowComponents];
  for (size_t k = 0; k < comps.keys.size(); ++k)
    if (comps.keys[k] == "embed") comps.items[k] = read(yaml, sc::kWorkflowComponent);
  return out;
}

// island_placement answers with the provider a step may be fused on, or nullopt when the step has
// to stay outside islands. Each case changes one aspect of component embed and asks again for the
// same step.
TEST_F(IslandPackages, OnlyPlainOnnxComponentsWithoutRequestLayoutsArePlaced) {
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  const metadata::Value& spec = loaded->runtime->workflow->spec;
  const decode::OrtPipeline& pipeline = *loaded->runtime->pipeline;
  const std::string onnx = "implementation: {kind: onnx, artifact: embed.onnx}";
  const std::string ports = "ports: {inputs: {x: {dtype: fp32, shape: [1, 8]}}, outputs: {h: {dtype: fp32, shape: [1, 16]}}}";
  // The port names deliberately differ from the roles in the sampler contract (t for temperature,
  // c2 for next_counter); the bindings below connect the two.
  const std::string sampler_ports =
      "ports: {inputs: {logits: {dtype: float32, shape: [batch, 16]}, t: {dtype: float32, shape: [batch]}, k: {dtype: "
      "int64, shape: [batch]}, p: {dtype: float32, shape: [batch]}, m: {dtype: float32, shape: [batch]}, a: {dtype: "
      "bool, shape: [batch]}, d: {dtype: bool, shape: [batch]}, s: {dtype: int64, shape: [batch]}, c: {dtype: int64, "
      "shape: [batch]}}, outputs: {tok: {dtype: int64, shape: [batch]}, c2: {dtype: int64, shape: [batch]}}}";
  const std::string sampler_bindings =
      "bindings: {logits: logits, temperature: t, top_k: k, top_p: p, min_p: m, active: a, done: d, seed: s, counter: "
      "c, token: tok, next_counter: c2}";
  struct Case {
    std::string component;
    std::optional<std::string> placement;
  };
  // What keeps a component out here: declared effects, an adapter implementation, a
  // batch_capacity, a request_aligned input, and a token-sampler contract that is version 1 or
  // whose inactive_rows is not preserve. An unrelated contract such as acme.other does not matter,
  // and neither does leaving the ports undeclared.
  const std::vector<Case> cases = {
      {"{" + onnx + ", " + ports + "}", "cpu"},
      {"{" + onnx + "}", "cpu"},  // ports from the session: static leading 1
      {"{" + onnx + ", " + ports + ", effects: [io]}", std::nullopt},
      {"{implementation: {kind: adapter, abi: acme.x, version: '1'}, " + ports + "}", std::nullopt},
      {"{" + onnx + ", " + ports + ", batch_capacity: {uniform_dimensions: []}}", std::nullopt},
      {"{" + onnx + ", ports: {inputs: {x: {dtype: fp32, shape: [1, 8], batch_layout: {kind: request_aligned, axis: "
                    "0}}}}}",
       std::nullopt},
      {"{" + onnx + ", " + ports + ", contract: {id: acme.other, version: '1'}}", "cpu"},
      {"{" + onnx + ", " + sampler_ports + ", contract: {id: corvane.token-sampler, version: '2', " + sampler_bindings +
           ", parameters: {batching: per_row, inactive_rows: preserve}}}",
       "cpu"},
      {"{" + onnx + ", " + sampler_ports + ", contract: {id: corvane.token-sampler, version: '1', " + sampler_bindings +
           ", parameters: {batching: per_row, inactive_rows: preserve}}}",
       std::nullopt},
      {"{" + onnx + ", " + sampler_ports + ", contract: {id: corvane.token-sampler, version: '2', " + sampler_bindings +
           ", parameters: {batching: per_row, inactive_rows: reset}}}",
       std::nullopt},
  };
  // The last field holds the step's effects. It is empty here, so each result in the loop depends
  // on the component definition alone.
  const metadata::LoweredStep node{metadata::LoweredInvoke{"embed", {{"x", "x"}}, {{"h", "h"}}, {}}};
  for (const Case& c : cases)
    EXPECT_EQ(island_placement(node, with_embed(spec, c.component), pipeline), c.placement) << c.component;
  // The same invoke with one effect on the step itself. The component is the unmodified one, which
  // the line after accepts for the plain step, so the effect on the step is enough to refuse
  // placement.
  const metadata::LoweredStep with_effects{
      metadata::LoweredInvoke{"embed", {{"x", "x"}}, {{"h", "h"}}, {{"io", {"io.0", "io.1"}}}}};
  EXPECT_EQ(island_placement(with_effects, spec, pipeline), std::nullopt);
  EXPECT_EQ(island_placement(node, spec, pipeline), "cpu");
}

TEST_F(IslandPackages, SharedKvPairsJoinAStateInputToItsNextStateOutput) {
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  metadata::Value spec = loaded->runtime->workflow->spec;
  // Replaces the serving section of the local spec copy, and build() reads whichever section was
  // set last, so each serving() call must come before the build it is meant for. Doubled braces
  // are literal braces to fmt; the single {} takes the ports.
  auto serving = [&](std::string_view ports) {
    spec.items[sc::kWorkflowServing] = read(fmt::format("{{active: a, done: d, state_service: {{groups: {{kv: {{kind: "
                                                        "full_attention, layout: bhsd, aliasing: permitted, ports: {}}}}}}}}}",
                                                        ports),
                                            sc::kServing);
  };
  // Port and value names differ on purpose: embed's port unused feeds the workflow value
  // state_next, so the results show which of the two names is used where.
  const std::vector<IslandMember> members = {{"embed", {{"x", "x"}}, {{"h", "h"}, {"unused", "state_next"}}},
                                             {"head", {{"h", "h"}}, {{"y", "y_value"}, {"best", "best_value"}}}};
  // Use counts decide what leaves the island. The single use of h is head's own read, so h stays
  // internal, while state_next and y_value have a use that no member accounts for. best_value has
  // no entry and therefore no outside reader.
  UseCounts counts{{"x", 1}, {"h", 1}, {"state_next", 1}, {"y_value", 1}};
  auto build = [&] {
    return build_execution_island(0, "cpu", members, spec, *loaded->runtime->pipeline, counts, {});
  };
  // Two groups of ports at once: embed's state joins x to its next-state output, while head's pair
  // is read_only and must add nothing to the shared outputs, although its input h is internal to
  // the island.
  serving("{embed: {state: {input: x, output: unused}}, head: {ro: {input: h, output: y, access: read_only}}}");
  auto island = build();
  ASSERT_TRUE(island) << island.error().render();
  // Both sides are names in the fused graph: the key is the graph input that carries x, the value
  // is the graph output made from embed's port unused.
  EXPECT_EQ((*island)->shared_outputs,
            (std::unordered_map<std::string, std::string>{{"in__0_x", "island0_c0_unused"}}));
  // Without read_only the same pair is refused: h is produced by embed inside the island, so there
  // is no island input to bind a buffer to.
  serving("{head: {state: {input: h, output: y}}}");
  EXPECT_EQ(build().error().render(), "execution island 0 cannot bind shared KV input 'head.h'");
  // The mirror case: x is an island input, but h has no reader outside and is not a graph output,
  // so the next state has nowhere to go.
  serving("{embed: {state: {input: x, output: h}}}");
  EXPECT_EQ(build().error().render(), "execution island 0 cannot bind shared KV output 'embed.h'");
}

// Calls the fusion step directly, without the planner, so island id, members and externally used
// values can be chosen freely.
TEST_F(IslandPackages, FusionSharesIdenticalFunctionsAndTilesWideArgMax) {
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  const std::vector<IslandMember> members = {{"embed", {{"x", "x"}}, {{"h", "h"}, {"unused", "unused"}}},
                                             {"head", {{"h", "h"}}, {{"y", "y_value"}, {"best", "best_value"}}}};
  // The last argument names the workflow values read outside. best_value is left out, so best does
  // not become a graph output even though head binds it.
  auto linked = fuse_execution_island(3, members, *loaded->runtime->pipeline, {"y_value", "unused"});
  ASSERT_TRUE(linked) << linked.error().render();
  auto model = onnx::decode_linked_model_proto(linked->model);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->producer_name, "corvane-execution-island");
  EXPECT_EQ(model->graph->name, "workflow_execution_island");
  ASSERT_EQ(model->functions.size(), 1u);  // both members carry the same Gelu
  EXPECT_EQ(model->functions[0].name, "Gelu");
  std::vector<std::string> outputs;
  for (const auto& o : model->graph->output) outputs.push_back(o.name);
  // Outputs follow member order, not the order in which the used values were passed, and they
  // carry port names: value y_value comes out as island3_c1_y.
  EXPECT_EQ(outputs, (std::vector<std::string>{"island3_c0_unused", "island3_c1_y"}));
  // ArgMax over the 4096-wide row became the ten-node tiled reduction.
  size_t tiled = 0;
  for (const auto& n : model->graph->node) tiled += n.name.find("tiled_") != std::string::npos;
  // Nine is the node count of a reduction that keeps its reduced axis; TiledArgReduce below shows
  // a tenth node, a squeeze, when keepdims is 0.
  EXPECT_EQ(tiled, 9u);
  EXPECT_EQ(linked->linked_node_count, model->graph->node.size());
  // The float weights are 128 + 16 + 65536 = 65680 values of 4 bytes, 262720 in all. The tiling
  // adds 3 + 2 + 1 int64 shape values, 48 bytes, which makes 262768.
  EXPECT_EQ(linked->initializer_bytes, (8 * 16 + 16 + 16 * 4096) * 4u + (3 + 2 + 1) * 8u);  // with the tiling shapes
  EXPECT_TRUE(linked->external_initializers.empty());

  // An island that nothing reads from would have no graph outputs, so fusion reports an error
  // instead of linking a model without any.
  auto nothing = fuse_execution_island(0, members, *loaded->runtime->pipeline, {});
  EXPECT_EQ(nothing.error().render(), "execution island has no externally used outputs");
  // A single member is enough to reach the input check: embed needs x, and its input bindings are
  // empty.
  auto unbound = fuse_execution_island(0, {{"embed", {}, {{"h", "h"}}}}, *loaded->runtime->pipeline, {"h"});
  EXPECT_EQ(unbound.error().render(), "component 'embed' required input 'x' is not bound by the workflow invoke");
}

// Declining fusion is not a load failure. Each package must load with an empty island list, log
// the exact reason with the components concerned, and still give the reference results through its
// separate sessions.
TEST_F(IslandPackages, DeclinedFusionIsLoggedAndRunsUnfused) {
  struct Case {
    const char* package;
    const char* reason;
  };
  for (const Case& c : {Case{"pair_external", "file-backed external-data fusion requires ORT-managed CUDA graph capture"},
                        Case{"opset_clash", "component 'head' imports opset domain '' at version 18, but the island "
                                            "already uses version 17; convert artifacts to one opset before fusion"}}) {
    // A fresh recorder for each package, because find_event returns the first match and must not
    // see events of the previous load.
    governor::testing::EventRecorder log;
    auto loaded = load(c.package);
    ASSERT_TRUE(loaded) << c.package << ": " << loaded.error().render();
    EXPECT_TRUE(loaded->runtime->islands.empty()) << c.package;
    auto declined = find_event(log, fmt::format("workflow execution-island fusion declined: {}", c.reason));
    ASSERT_TRUE(declined) << c.package;
    EXPECT_EQ(declined->at("components"), "[embed, head]");
    auto values = turn(*loaded->runtime, reference_x());
    ASSERT_TRUE(values) << c.package << ": " << values.error().render();
    expect_reference(*values);
  }
}

TEST_F(IslandPackages, AnInputRewrittenInPlaceWithinATurnIsCopiedAgain) {
  auto loaded = load("pair");
  ASSERT_TRUE(loaded) << loaded.error().render();
  ExecutionIsland& island = *loaded->runtime->islands[0];
  // The test calls execute_island itself and so sets the generation by hand. Both calls below run
  // under the same value, which makes them two runs within one turn.
  island.generation = 7;
  IslandValues values;
  values.emplace("x", reference_x());
  ASSERT_TRUE(execute_island(island, values, {}));
  // Read out into a vector before the second run, which produces y_value again.
  const auto first = *values.at("y_value").to_vec_f32();
  // Same tensor, same address, new contents: the binding must not reuse the
  // copy it made of the old contents.
  std::vector<float> zeros(8, 0.0f);
  // Eight floats, 32 bytes from offset 0, cover the whole tensor. The value keeps its shape and
  // storage, so neither could reveal the change.
  ASSERT_TRUE(values.at("x").write_raw_bytes_at(
      0, {reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size() * sizeof(float)}));
  ASSERT_TRUE(execute_island(island, values, {}));
  // The hit shows that the second run reused the binding; the changed output shows that the input
  // contents were refreshed all the same.
  EXPECT_EQ(island.stats.binding_hits, 1u);
  EXPECT_NE(*values.at("y_value").to_vec_f32(), first);

  // The message gives both names, the graph input in__0_x and the workflow value x behind it,
  // since the empty table lacks the latter.
  IslandValues missing;
  EXPECT_EQ(execute_island(island, missing, {}).error().render(),
            "execution island 0 input 'in__0_x' references unavailable workflow value 'x'");
  // execute_island refuses overridden members instead of falling back by itself.
  // island_has_overridden_component is the question a caller can ask beforehand, and with no
  // overrides its answer is false.
  EXPECT_EQ(execute_island(island, values, {"head"}).error().render(),
            "execution island 0 contains an application-overridden component; the caller must execute its unfused "
            "fallback");
  EXPECT_FALSE(island_has_overridden_component(island, {}));
}

// A value that grows every step meets a new input signature every step; the
// island keeps only the most recently used bindings.
TEST_F(IslandPackages, GrowingInputsKeepABoundedBindingTable) {
  auto loaded = load("grow");
  ASSERT_TRUE(loaded) << loaded.error().render();
  ASSERT_EQ(loaded->runtime->islands.size(), 1u);
  ExecutionIsland& island = *loaded->runtime->islands[0];
  // Runs the island on a fresh row 0..n-1 of shape {1, n}. A failed run returns {-1}, which cannot
  // pass for a result: for n = 1 the expected value is 2, and for a larger n the size check fails
  // first.
  auto run = [&](int64_t n) -> std::vector<float> {
    IslandValues values;
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) x[static_cast<size_t>(k)] = static_cast<float>(k);
    values.emplace("x", f32(x, {1, n}));
    if (auto ok = execute_island(island, values, {}); !ok) return {-1.0f};
    return *values.at("z_value").to_vec_f32();
  };
  // The model computes 2 * (x + 1), so element k = 3 must give 8. These small integers are exact
  // in float, which permits equality instead of a tolerance. The table size is checked after each
  // step, not just at the end.
  for (int64_t n = 1; n <= 40; ++n) {
    const auto z = run(n);
    ASSERT_EQ(z.size(), static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) ASSERT_EQ(z[static_cast<size_t>(k)], 2.0f * static_cast<float>(k + 1)) << n;
    EXPECT_LE(island.bindings.size(), kMaxStableBindings);
  }
  // All forty lengths were new signatures, so none of the runs could hit. This baseline gives the
  // next two checks their meaning.
  EXPECT_EQ(island.stats.binding_hits, 0u);
  run(40);  // the latest signature is still bound
  EXPECT_EQ(island.stats.binding_hits, 1u);
  // Length 1 was the least recently used entry and has been evicted, so the hit count stays at 1.
  // This holds only while kMaxStableBindings is below 40.
  run(1);  // the first was released long ago
  EXPECT_EQ(island.stats.binding_hits, 1u);
}

// A fused island counts its members and proves their indexed-scatter state
// groups, as their unfused invocations would.
TEST_F(IslandPackages, FusedMembersKeepTheirStateGroupProofAndInvocationCount) {
  auto loaded = load("grow");
  ASSERT_TRUE(loaded) << loaded.error().render();
  PipelineRuntime& rt = *loaded->runtime;
  ASSERT_EQ(rt.islands.size(), 1u);
  // Like turn(), but with the input that suits this package: three values in shape {1, 3}.
  auto run = [&]() -> Boxed<Values> {
    WorkflowExecution ex;
    ex.application_inputs.emplace("x", f32({1, 2, 3}, {1, 3}));
    auto prepared = prepare_workflow_turn(rt, std::move(ex), {});
    if (!prepared) return tl::unexpected(prepared.error());
    return execute_workflow_turn(rt, std::move(*prepared), nullptr);
  };
  auto values = run();
  ASSERT_TRUE(values) << values.error().render();
  // 2 * (x + 1) for 1, 2, 3 gives 4, 6, 8.
  EXPECT_EQ(*values->at("z").to_vec_f32(), (std::vector<float>{4, 6, 8}));
  EXPECT_EQ(rt.islands[0]->stats.executions, 1u);
  // One fused call counts as two invocations, one for each member, while the label statistics
  // record the island as a single entry.
  EXPECT_EQ(rt.last_turn_stats.invocations, 2u);
  EXPECT_EQ(rt.last_turn_stats.calls_by_label.count("island:0"), 1u);

  // "inc" writing through an indexed-scatter group: the capacity proof runs
  // before the fused model, and refuses here since the turn has no capacity.
  const metadata::Value grouped = metadata::workflow_test::workflow(R"(
inputs: {}
outputs: {}
components: {}
steps: []
serving:
  active: active
  done: done
  state_service:
    groups:
      attn:
        kind: full_attention
        layout: paged
        sequence_axis: 1
        update: {kind: indexed_scatter, write_indices: x, capacity: cap, write_indices_ports: {inc: x}}
        ports: {}
)");
  // The prepared workflow is the runtime's own; the test edits it in place.
  auto& spec = const_cast<metadata::Value&>(rt.workflow->spec);
  // Only the serving section is taken over. The components and the island already built stay the
  // same, so the second turn differs from the first by the new state group alone.
  spec.items[sc::kWorkflowServing] = grouped.items[sc::kWorkflowServing];
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "state service group 'attn' capacity 'cap': workflow scalar value 'cap' is unavailable");
  // Still 1 from the first turn: the refusal came before the island ran, so nothing could have
  // been written through the group.
  EXPECT_EQ(rt.islands[0]->stats.executions, 1u);
}

// The initializers fused islands keep a second time are reserved in the
// engine's model memory plan for the load, and only what the planned islands
// hold stays reserved; a plan that refuses them leaves the workflow unfused.
TEST_F(IslandPackages, IslandInitializersAreReservedThroughTheModelMemoryPlan) {
  const uint64_t weights = decode::estimate_model_weight_bytes(dir() / "pair" / "embed.onnx") +
                           decode::estimate_model_weight_bytes(dir() / "pair" / "head.onnx");
  // Computes what a load would lease for weights if no island existed, by resolving a separate
  // budget with the same limits and device. Comparing against this baseline isolates the island's
  // share. It uses EXPECT because ASSERT cannot be used in a lambda that returns a value.
  auto weights_lease = [&](const PipelineLoadConfig& config, const load::EngineDevice& device) {
    governor::FixedStateConfig fixed{config.gpu_limit, config.host_limit, std::nullopt, config.page_size, false, false};
    auto alone = governor::resolve_fixed_state_budget(fixed, std::nullopt, weights, weights, nullptr, device);
    EXPECT_TRUE(alone) << alone.error().render();
    return alone->leases->leased_bytes(governor::kWeightsLeaseKind);
  };
  auto fits = load("pair");
  ASSERT_TRUE(fits) << fits.error().render();
  ASSERT_EQ(fits->runtime->islands.size(), 1u);
  ASSERT_TRUE(fits->memory);
  // The second copy of the initializers, as counted over the planned islands. It must be positive,
  // or the equality below would prove nothing about them.
  const uint64_t held = *island_initializer_bytes(fits->runtime->islands);
  ASSERT_GT(held, 0u);
  EXPECT_EQ(fits->memory->leases->leased_bytes(governor::kWeightsLeaseKind),
            weights_lease(PipelineLoadConfig{}, fits->device) + held);

  PipelineLoadConfig tight;
  // Leaves room for the weights but for only half of the duplicate. With weights of 100 and a
  // duplicate of 40 the limit is 120, while the island would need 140.
  tight.host_limit = governor::ResourceLimit::of_bytes(weights + held / 2);
  governor::testing::EventRecorder log;
  auto refused = load_workflow_pipeline(dir() / "pair", tight, session_config());
  // The load itself must succeed; only the island is given up.
  ASSERT_TRUE(refused) << refused.error().render();
  EXPECT_TRUE(refused->runtime->islands.empty());
  auto declined =
      find_event(log, "workflow execution-island fusion declined because duplicate initializer residency was not admitted");
  ASSERT_TRUE(declined);
  // The event reports the full amount that was asked for, not the part that would still have
  // fitted.
  EXPECT_EQ(declined->at("additional_initializer_reservation"), std::to_string(held));
  EXPECT_FALSE(declined->at("error").empty());
  // Equal to the baseline, so the refused reservation left nothing behind in the lease.
  EXPECT_EQ(refused->memory->leases->leased_bytes(governor::kWeightsLeaseKind), weights_lease(tight, refused->device));
  EXPECT_TRUE(refused->runtime->workflow->stable_components.empty());
  auto values = turn(*refused->runtime, reference_x());
  ASSERT_TRUE(values) << values.error().render();
  expect_reference(*values);
}

TEST_F(IslandPackages, LinkedModelCacheReusesVerifiedEntriesAndRebuildsDamagedOnes) {
  velk::testing::TempDir cache("corvane_linked_cache");
  // Points the cache at a fresh directory, so the entry found below is one this test published,
  // and the count of directory entries at the end is exact.
  velk::testing::ScopedEnv env("CORVANE_LINKED_MODEL_CACHE", cache.path().c_str());
  auto loaded = load("pair_external");
  ASSERT_TRUE(loaded) << loaded.error().render();
  // Embed's output unused is not bound here; a member may leave out outputs that the workflow does
  // not take.
  const std::vector<IslandMember> members = {{"embed", {{"x", "x"}}, {{"h", "h"}}},
                                             {"head", {{"h", "h"}}, {{"y", "y_value"}, {"best", "best_value"}}}};
  auto linked = fuse_execution_island(0, members, *loaded->runtime->pipeline, {"y_value", "best_value"});
  ASSERT_TRUE(linked) << linked.error().render();
  // One external tensor per member. Its file name joins island id, member index and a counter, so
  // files of two members cannot collide in the shared entry directory.
  ASSERT_EQ(linked->external_initializers.size(), 2u);
  EXPECT_EQ(linked->external_initializers[0].file_name, "island0_c0_external_0");
  EXPECT_EQ(linked->external_initializers[1].file_name, "island0_c1_external_0");
  // 16 * 4096 floats of 4 bytes each, 262144 bytes.
  EXPECT_EQ(linked->external_initializers[1].length, 16u * 4096 * 4);

  // The counters are cumulative, so the checks compare against a snapshot instead of fixed totals.
  const auto before = linked_model_cache_counts();
  auto path = resolve_linked_model_entry(*linked);
  ASSERT_TRUE(path) << path.error().render();
  // An entry is one directory directly under the cache root, with a 16-character name, and the
  // returned path is the model file within it.
  EXPECT_EQ(path->parent_path().parent_path(), cache.path());
  EXPECT_EQ(path->parent_path().filename().string().size(), 16u);
  EXPECT_EQ(linked_model_cache_counts().published, before.published + 1);
  // Resolving the same linked model again must find the published entry: same path, reused up by
  // one, nothing written anew.
  auto again = resolve_linked_model_entry(*linked);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(linked_model_cache_counts().reused, before.reused + 1);

  // The entry loads in ONNX Runtime and gives the oracle's outputs.
  auto env_handle = loaded->runtime->pipeline->environment();
  ASSERT_TRUE(env_handle);
  auto session = ort::create_session(**env_handle, path->string(), session_config());
  ASSERT_TRUE(session) << session.error().message();
  OrtTensor x = reference_x();
  // Session inputs go by their fused name, while outputs come back by position, y before best.
  // They are stored under the plain names because expect_reference looks them up that way.
  auto outs = (*session)->run({{"in__0_x", &x}});
  ASSERT_TRUE(outs) << outs.error().message();
  Values produced;
  produced.emplace("y", std::move((*outs)[0]));
  produced.emplace("best", std::move((*outs)[1]));
  expect_reference(produced);

  // Damage of every kind is found; the entry is rebuilt, never loaded.
  const fs::path entry = path->parent_path();
  // Swaps a file of the entry for one filled with 'x'. Removing it first makes the write create a
  // new file instead of overwriting the existing one in place.
  auto damage = [&](const std::string& file, size_t size) {
    fs::remove(entry / file);
    std::ofstream(entry / file, std::ios::binary) << std::string(size, 'x');
  };
  // The first two replacements have exactly the length of the real file, so a size comparison
  // alone would pass them and the contents must be checked. The third is 3 bytes long and covers
  // the truncated case.
  for (auto [file, size] : {std::pair<std::string, size_t>{"model.onnx", linked->model.size()},
                            {"island0_c1_external_0", 16u * 4096 * 4},
                            {"island0_c0_external_0", 3}}) {
    damage(file, size);
    EXPECT_FALSE(check_linked_model_cache_entry(*linked, entry)) << file;
    // Taken anew for each kind of damage, so each must cause exactly one rebuild. The path stays
    // the same, because the repair happens under the same entry name.
    const uint64_t rebuilt = linked_model_cache_counts().rebuilt;
    auto repaired = resolve_linked_model_entry(*linked);
    ASSERT_TRUE(repaired) << file << ": " << repaired.error().render();
    EXPECT_EQ(*repaired, *path);
    EXPECT_EQ(linked_model_cache_counts().rebuilt, rebuilt + 1) << file;
    EXPECT_TRUE(check_linked_model_cache_entry(*linked, entry)) << file;
  }
  // A find() result of 0 means the message starts with this text: an absent entry is reported as a
  // read failure.
  EXPECT_EQ(check_linked_model_cache_entry(*linked, cache.path() / "absent").error().render().find("failed to read"),
            0u);
  // No staging directory is left behind.
  size_t entries = 0;
  // Names with a leading dot are not counted. One entry remains after a publish and three
  // rebuilds, since each rebuild replaced the same directory.
  for (const auto& e : fs::directory_iterator(cache.path())) entries += !e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 1u);
  for (const auto& e : fs::directory_iterator(cache.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".staging")) << e.path();
}

// A member whose external weights would be read from outside its model's
// directory is not fused.
TEST(IslandFusion, ExternalWeightsOutsideTheModelDirectoryAreRefused) {
  velk::testing::TempDir dir("corvane_island_escape");
  fs::create_directories(dir.path() / "pkg");
  // The file exists and has the 16 bytes the tensor declares, four floats, so the refusal cannot
  // be blamed on a missing or short file. Its location is the one thing at issue.
  std::ofstream(dir.path() / "outside.bin", std::ios::binary) << std::string(16, '\0');
  // A minimal valid model, y = x + w, with w as its only initializer and stored externally.
  onnx::ModelProto m;
  m.ir_version = 9;
  m.opset_import.push_back({"", 17});
  onnx::GraphProto& g = m.graph.emplace();
  onnx::TensorProto w;
  w.name = "w";
  w.data_type = onnx::TensorProto::FLOAT;
  w.dims = {4};
  w.data_location = onnx::TensorProto::EXTERNAL;
  // The location is relative to the directory of the model file, so from pkg/ it leads one level
  // up to the file written above.
  w.external_data = {{"location", "../outside.bin"}, {"offset", "0"}, {"length", "16"}};
  g.initializer.push_back(w);
  // Describes a float tensor of rank 1 and extent 4, matching w, for use as either graph input or
  // output.
  auto port = [](const char* name) {
    onnx::ValueInfoProto vi;
    vi.name = name;
    auto& t = vi.type.get_or_insert().value.emplace<onnx::TypeProto::Tensor>();
    t.elem_type = onnx::TensorProto::FLOAT;
    t.shape.get_or_insert().dim.resize(1);
    t.shape->dim[0].value = int64_t{4};
    return vi;
  };
  g.input.push_back(port("x"));
  g.output.push_back(port("y"));
  onnx::NodeProto add;
  add.op_type = "Add";
  add.input = {"x", "w"};
  add.output = {"y"};
  g.node.push_back(add);
  const auto bytes = onnx::encode_linked_model(m);
  // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
  // before the pipeline reads the model.
  std::ofstream(dir.path() / "pkg" / "m.onnx", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Without sessions ONNX Runtime does not open the model first, so the error checked below must
  // come from the fusion step.
  auto pipeline = decode::OrtPipeline::assemble_without_sessions(
      decode::PipelinePackage{{{"m", dir.path() / "pkg" / "m.onnx"}}, std::nullopt, {}}, ort::SessionConfig{});
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  auto linked = fuse_execution_island(0, {{"m", {{"x", "x"}}, {{"y", "y"}}}}, **pipeline, {"y"});
  ASSERT_FALSE(linked);
  // The path in the message keeps its ".." as written, joined to the model's directory and not
  // normalised.
  EXPECT_EQ(linked.error().message, fmt::format("failed to resolve external weights {}",
                                                (dir.path() / "pkg" / "../outside.bin").string()));
}

// Checks the fallback order for the cache location: with neither the dedicated variable nor
// XDG_CACHE_HOME set, HOME decides and .cache/corvane-linked beneath it is used.
TEST_F(IslandPackages, WithoutTheVariableTheCacheLivesInTheUsersCacheDirectory) {
  velk::testing::TempDir home("corvane_home");
  velk::testing::ScopedEnv unset("CORVANE_LINKED_MODEL_CACHE", nullptr);
  // Unset as well, since a value inherited from the surrounding environment could otherwise lead
  // the cache away from the temporary home.
  velk::testing::ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  velk::testing::ScopedEnv h("HOME", home.path().c_str());
  auto loaded = load("pair_external");
  ASSERT_TRUE(loaded) << loaded.error().render();
  auto linked = fuse_execution_island(1, {{"embed", {{"x", "x"}}, {{"h", "h"}}}}, *loaded->runtime->pipeline, {"h"});
  ASSERT_TRUE(linked) << linked.error().render();
  auto path = resolve_linked_model_entry(*linked);
  ASSERT_TRUE(path) << path.error().render();
  EXPECT_EQ(path->parent_path().parent_path(), home.path() / ".cache" / "corvane-linked");
}

// Runs three requests in one batch and compares each with its own stand-alone result, so values
// mixed between rows would show. The rest covers both limits: a batch over the declared budget,
// and any batch at all for a component without one.
TEST_F(IslandPackages, BatchedRequestsEachGetTheirOwnResult) {
  const auto rows = ref_rows();
  auto batched = load("batched");
  ASSERT_TRUE(batched) << batched.error().render();
  // Rows are laid end to end, so value k of request r sits at r * 4 + k: request 2, value 1 is
  // element 9. The output is read back with the same formula.
  std::vector<float> flat;
  for (const auto& r : rows.first) flat.insert(flat.end(), r.begin(), r.end());
  auto values = turn(*batched->runtime, f32(flat, {3, 4}));
  ASSERT_TRUE(values) << values.error().render();
  const auto y = *values->at("y").to_vec_f32();
  for (size_t r = 0; r < 3; ++r)
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(y[r * 4 + k], rows.second[r][k], 1e-5) << r << " " << k;
  // Five requests exceed the declared budget of four.
  auto over = turn(*batched->runtime, f32(std::vector<float>(20, 1.0f), {5, 4}));
  ASSERT_FALSE(over);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // tail of the message is left open, and `over` is printed in full on a mismatch.
  EXPECT_EQ(over.error().render().rfind("component 'scale' batch admission failed before backend enqueue: ", 0), 0u)
      << over.error().render();

  auto unbatched = load("unbatched");
  ASSERT_TRUE(unbatched) << unbatched.error().render();
  // Row 1 goes in alone with shape {1, 4}, so it is compared with entry 1 of the stand-alone
  // results.
  auto one = turn(*unbatched->runtime, f32(rows.first[1], {1, 4}));
  ASSERT_TRUE(one) << one.error().render();
  const auto alone = *one->at("y").to_vec_f32();
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(alone[k], rows.second[1][k], 1e-5);
  auto three = turn(*unbatched->runtime, f32(flat, {3, 4}));
  EXPECT_EQ(three.error().render(),
            "component 'scale' carries 3 requests but declares no batch_capacity; absence permits exactly one request "
            "per invocation");
}

}  // namespace
}  // namespace corvane::engine::pipeline

namespace corvane::engine::pipeline {
namespace {

using namespace testing;
namespace sc = metadata::schema;

// Puts success and failure into one string: the number of request spans, or the error message.
// Each level is a pair of offsets and owners; `extent` is the number of packed items at the
// innermost level, and `expected` optionally fixes the final span count.
std::string chain_error(uint64_t extent, std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> levels,
                        std::optional<uint64_t> expected = std::nullopt) {
  auto r = validate_ownership_chain("enc", "tokens", extent, levels, expected);
  return r ? std::to_string(*r) : r.error().message();
}

TEST(OwnershipChains, SpansAndEveryViolation) {
  // Offsets 0, 2, 2, 5 cut five items into spans of 2, 0 and 3. The middle request is empty, so
  // owner 1 does not appear, yet it still counts and the result is 3.
  EXPECT_EQ(chain_error(5, {{{0, 2, 2, 5}, {0, 0, 2, 2, 2}}}), "3");
  // The first level groups four items under two parents, and these two are the units of the second
  // level, which puts both under one request. The result is the span count of the last level.
  EXPECT_EQ(chain_error(4, {{{0, 1, 4}, {0, 1, 1, 1}}, {{0, 2}, {0, 0}}}), "1");  // two levels
  EXPECT_EQ(chain_error(5, {{{1, 5}, {0, 0, 0, 0, 0}}}),
            "enc value 'tokens' ownership level 0 offset 0 is 1; offsets must be non-negative, start at zero, and be "
            "monotonically non-decreasing");
  // With no offsets at all there is no offset 0 to show; the message reports it as -1.
  EXPECT_EQ(chain_error(5, {{{}, {}}}),
            "enc value 'tokens' ownership level 0 offset 0 is -1; offsets must be non-negative, start at zero, and be "
            "monotonically non-decreasing");
  // The last offset must equal the number of units, or items would be left without an owner.
  EXPECT_EQ(chain_error(5, {{{0, 3}, {0, 0, 0}}}),
            "enc value 'tokens' ownership level 0 terminal offset is 3, expected 5 from the level's unit extent");
  EXPECT_EQ(chain_error(3, {{{0, 2, 3}, {0, 0}}}), "enc value 'tokens' ownership level 0 owner extent is 2, expected 3");
  // Offsets 0, 2, 3 give units 0 and 1 to owner 0. Unit 1 names owner 1, which exists but
  // contradicts the spans, so the two descriptions are checked against each other.
  EXPECT_EQ(chain_error(3, {{{0, 2, 3}, {0, 1, 0}}}),
            "enc value 'tokens' ownership level 0 unit 1 names owner 1, but the offset spans require owner 0; owners "
            "must preserve contiguous item order");
  // A single span means a single parent, so 0 is the one valid owner. The range check comes with
  // its own message, distinct from the span mismatch above.
  EXPECT_EQ(chain_error(2, {{{0, 2}, {0, -1}}}),
            "enc value 'tokens' ownership level 0 unit 1 names owner -1, but this level has 1 parents");
  EXPECT_EQ(chain_error(2, {{{0, 2}, {0, 0}}}, 2), "enc value 'tokens' ownership chain ends in 1 request spans, expected 2");
  // An empty chain is refused too: there must be one or two levels.
  EXPECT_EQ(chain_error(2, {}), "enc value 'tokens' has ownership depth 0; supported depth is 1..=2");
}

metadata::Value inputs_of(std::string_view yaml) { return read(yaml, sc::kWorkflowInputMap); }
metadata::Value component_of(std::string_view yaml) { return read(yaml, sc::kWorkflowComponent); }

// Gives the count or the error message as one string, like chain_error, for a whole workflow input
// map.
std::string workflow_count(std::string_view yaml, const ValueTable& values) {
  auto r = workflow_request_count(inputs_of(yaml), values);
  return r ? std::to_string(*r) : r.error().message();
}

// Stops in the middle of the mapping, right after "contract: ". Whatever is appended must supply
// the contract and close the braces, including the one opened here.
constexpr const char* kInput = "{role: {kind: opaque}, source: {kind: request}, contract: ";

TEST(RequestCounts, PortsAgreeOrTheSetIsRefused) {
  ValueTable v;
  v.emplace("a", f32(std::vector<float>(8), {2, 4}));
  v.emplace("b", f32(std::vector<float>(12), {3, 4}));
  v.emplace("x", f32(std::vector<float>(12), {12}));
  v.emplace("odd", f32(std::vector<float>(10), {10}));
  // Closes the layout, the contract and the input, but not the outer map, so another input may
  // follow. `expanded` below has one brace more and ends the map as well.
  const std::string aligned = "batch_layout: {kind: request_aligned, axis: 0}}}";
  // Without a batch_layout the leading 2 is just a dimension, and the input counts as one request.
  EXPECT_EQ(workflow_count(std::string("{a: ") + kInput + "{dtype: fp32, shape: [2, 4]}}}", v), "1");
  EXPECT_EQ(workflow_count(std::string("{a: ") + kInput + "{dtype: fp32, shape: [n, 4], " + aligned + ", b: " + kInput +
                               "{dtype: fp32, shape: [m, 4], " + aligned + "}",
                           v),
            "component '<workflow>' inputs disagree on logical request count: 'a' carries 2, while 'b' carries 3; "
            "refusing a batch that could leak one request's values into another");
  const std::string expanded = "batch_layout: {kind: request_expanded, axis: 0, factor: 4}}}}";
  // Twelve elements at four per request make 3 requests.
  EXPECT_EQ(workflow_count(std::string("{x: ") + kInput + "{dtype: fp32, shape: [n], " + expanded, v), "3");
  // Ten is not divisible by 4. The count is refused instead of being rounded down to 2, and the
  // message names the quotient that could not be formed.
  EXPECT_EQ(workflow_count(std::string("{odd: ") + kInput + "{dtype: fp32, shape: [n], " + expanded, v),
            "component '<workflow>' capacity references shape symbol 'odd[axis 0] / expansion 4', but no typed input "
            "dimension resolves it for runtime admission");
  // The tensor has rank 2, so axis 3 does not exist and no count can be read from it.
  EXPECT_EQ(workflow_count(std::string("{a: ") + kInput +
                               "{dtype: fp32, shape: [n, 4], batch_layout: {kind: request_aligned, axis: 3}}}}",
                           v),
            "component '<workflow>' capacity references shape symbol 'a[axis 3]', but no typed input dimension "
            "resolves it for runtime admission");
}

TEST(RequestCounts, PackedValuesReadTheirCompanions) {
  // Five packed tokens for two requests: offsets 0, 2, 5 give the first two tokens and the second
  // three, and `own` says the same token by token. own32 has the right length, 20 bytes for five
  // values, but the wrong element type.
  ValueTable v;
  v.emplace("p", f32(std::vector<float>(5), {5}));
  v.emplace("off", i64({0, 2, 5}, {3}));
  v.emplace("own", i64({0, 0, 1, 1, 1}, {5}));
  v.emplace("own32", raw(std::vector<uint8_t>(20), {5}, ElementType::Int32));
  // Varies the packed axis and the owner companion, the two things the cases differ in; the
  // offsets companion is `off` throughout. Doubled braces come out of fmt as single ones.
  auto packed = [](const char* axis, const char* owner) {
    return fmt::format("{{p: {}{{dtype: fp32, shape: [n], batch_layout: {{kind: token_packed, axis: {}, levels: "
                       "[{{offsets: off, owner: {}}}]}}}}}}}}",
                       kInput, axis, owner);
  };
  EXPECT_EQ(workflow_count(packed("0", "own"), v), "2");
  // The owner named here is missing as well, yet the error is about the axis: the axis is checked
  // before any companion is looked up.
  EXPECT_EQ(workflow_count(packed("1", "absent"), v),
            "<workflow> value 'p' declares packed axis 1; this runtime only accepts axis zero so every request span is "
            "one contiguous no-copy window");
  EXPECT_EQ(workflow_count(packed("0", "own32"), v),
            "<workflow> value 'p' ownership level 0 owner companion 'own32' must be a host-resident rank-1 Int64 "
            "tensor: got Int32 shape [5]");
  EXPECT_EQ(workflow_count(packed("0", "absent"), v),
            "<workflow> value 'p' ownership level 0 references missing owner companion 'absent'");
  // A produced value must end in as many spans as its invocation's inputs.
  const metadata::Value comp = component_of(
      "{implementation: {kind: onnx, artifact: a.onnx}, ports: {outputs: {p: {dtype: fp32, shape: [n], batch_layout: "
      "{kind: token_packed, axis: 0, levels: [{offsets: off, owner: own}]}}}}}");
  // Holds a pointer into the value table, so the table must stay alive and keep this entry while
  // the checks run.
  const PortTensors produced = {{"p", &v.at("p")}};
  EXPECT_TRUE(check_output_request_count("enc", comp, v, produced, 2));
  // The same value and companions, but an invocation that took in one request must not give out
  // two.
  EXPECT_EQ(check_output_request_count("enc", comp, v, produced, 1).error().message(),
            "enc value 'p' ownership chain ends in 2 request spans, expected 1");
}

// Lists the planned symbols in the plan's own order, each followed by a space, so expected strings
// end in a blank. An empty string means that the plan holds no symbols.
std::string plan_of(std::string_view yaml) {
  auto plan = component_batching_plan("c", component_of(yaml));
  if (!plan) return plan.error().message();
  std::string out;
  for (const auto& [symbol, padded] : plan->symbols) out += symbol + (padded ? "=padded " : "=count ");
  return out;
}

// Only symbols that batch_capacity mentions enter the plan. Each is either a count, which adds up
// over requests, or a padded extent, which the requests share.
TEST(BatchingPlans, CapacitySymbolsAreCountsOrPaddedExtents) {
  const std::string head = "{implementation: {kind: onnx, artifact: a.onnx}, ";
  const std::string aligned = "batch_layout: {kind: request_aligned, axis: 0}";
  // b is the extent of the request axis and therefore a count; s lies on another axis and is a
  // padded extent.
  EXPECT_EQ(plan_of(head + "ports: {inputs: {x: {dtype: fp32, shape: [b, s], " + aligned +
                    "}}}, batch_capacity: {uniform_dimensions: [s], budgets: [{dimensions: [b], max_total: 8}]}}"),
            "b=count s=padded ");
  // In x the symbol b sits on the request axis, in y on axis 1, where s has taken the request
  // axis. The two readings conflict, so the plan is refused.
  EXPECT_EQ(plan_of(head + "ports: {inputs: {x: {dtype: fp32, shape: [b, s], " + aligned +
                    "}, y: {dtype: fp32, shape: [s, b], " + aligned + "}}}, batch_capacity: {uniform_dimensions: [b]}}"),
            "component 'c' shape symbol 'b' has incompatible materialization modes across typed inputs; do not use one "
            "symbol for both a packed/request count and a padded or invariant extent");
  EXPECT_EQ(plan_of(head + "ports: {inputs: {x: {dtype: fp32, shape: [b], " + aligned +
                    "}}}, batch_capacity: {uniform_dimensions: [t]}}"),
            "component 'c' capacity references shape symbol 't', but no typed input dimension resolves it for runtime "
            "admission");
  // The first dimension of an owner companion port counts requests.
  EXPECT_EQ(plan_of(head + "ports: {inputs: {p: {dtype: fp32, shape: [n], batch_layout: {kind: token_packed, axis: 0, "
                           "levels: [{offsets: off, owner: own}]}}, own: {dtype: int64, shape: [u]}, off: {dtype: "
                           "int64, shape: [r]}}}, batch_capacity: {uniform_dimensions: [u]}}"),
            "u=count ");
  // Without a batch_capacity nothing needs resolving and the plan is empty, although b is a
  // dimension of the input.
  EXPECT_EQ(plan_of(head + "ports: {inputs: {x: {dtype: fp32, shape: [b]}}}}"), "");
}

TEST(BatchingPlans, MissingInputsAndAdmission) {
  const std::string head = "{implementation: {kind: onnx, artifact: a.onnx}, ports: {inputs: {x: {dtype: fp32, shape: "
                           "[b], batch_layout: {kind: ";
  ValueTable none;
  // Runs admission with an empty value table. `symbols` holds the extents the capacity is checked
  // against and is passed in by hand, so each case must keep it in line with its tensors.
  auto admit = [&](const std::string& yaml, const PortTensors& inputs, std::map<std::string, int64_t> symbols = {}) {
    auto r = admit_component_inputs("c", component_of(yaml), inputs, none, false, false, 1, symbols);
    return r ? std::to_string(*r) : r.error().message();
  };
  // A missing request_aligned input is tolerated when there is no batch_capacity, and the
  // invocation counts as one request. The expanded layout after it, like the aligned one under a
  // capacity, needs the tensor and is refused.
  EXPECT_EQ(admit(head + "request_aligned, axis: 0}}}}}", {}), "1");
  EXPECT_EQ(admit(head + "request_expanded, axis: 0, factor: 2}}}}}", {}),
            "component 'c' cannot validate batching before dispatch because required batched input port 'x' is "
            "unavailable; expose the port to the generic runtime or execute this component without a batching "
            "contract");
  const std::string capped = head + "request_aligned, axis: 0}}}}, batch_capacity: {budgets: [{dimensions: [b], "
                                    "max_total: 2}]}}";
  // The first 40 characters, up to the "b" of "before", are enough to recognise the message
  // spelled out above.
  EXPECT_EQ(admit(capped, {}).substr(0, 40), "component 'c' cannot validate batching b");
  const OrtTensor two = f32({1, 2}, {2}), three = f32({1, 2, 3}, {3});
  // A total equal to max_total is admitted, so the limit is inclusive; three requests against a
  // limit of 2 are the first to fail.
  EXPECT_EQ(admit(capped, {{"x", &two}}, {{"b", 2}}), "2");
  EXPECT_EQ(admit(capped, {{"x", &three}}, {{"b", 3}}).rfind("component 'c' batch admission failed before backend "
                                                              "enqueue: ", 0),
            0u);
}

// ---- tiled arg-reduce ----

onnx::GraphProto arg_graph(std::vector<std::variant<int64_t, std::string>> dims, std::optional<int64_t> axis,
                           int64_t keepdims = 1, std::string name = "") {
  // Builds a graph with one ArgMax from x to y. An integer dimension is static and a string is
  // symbolic, which is how the cases produce a width that is unknown ahead of time.
  onnx::GraphProto g;
  onnx::ValueInfoProto x;
  x.name = "x";
  auto& t = x.type.get_or_insert().value.emplace<onnx::TypeProto::Tensor>();
  t.elem_type = 1;
  auto& shape = t.shape.get_or_insert();
  for (const auto& d : dims) {
    onnx::TensorShapeProto::Dimension dim;
    if (auto* v = std::get_if<int64_t>(&d)) dim.value = *v;
    else dim.value = std::get<std::string>(d);
    shape.dim.push_back(dim);
  }
  g.input.push_back(x);
  onnx::NodeProto n;
  n.op_type = "ArgMax";
  n.name = std::move(name);
  n.input = {"x"};
  n.output = {"y"};
  // The attribute is left out when no axis is given, so the reduction falls under ONNX's default,
  // axis 0, and not the last axis.
  if (axis) {
    onnx::AttributeProto a;
    a.name = "axis";
    a.i = *axis;
    n.attribute.push_back(a);
  }
  onnx::AttributeProto k;
  k.name = "keepdims";
  k.i = keepdims;
  n.attribute.push_back(k);
  g.node.push_back(n);
  return g;
}

TEST(TiledArgReduce, OnlyWideStaticLastAxisReductionsAreRewritten) {
  struct Case {
    std::vector<std::variant<int64_t, std::string>> dims;
    std::optional<int64_t> axis;
    uint64_t eligible;
  };
  // Eligible means rank 2, the last axis, and a static width of at least 4096 that splits into
  // usable tiles: 32000 = 160 * 200, 4096 = 64 * 64. 4099 is prime and 8198 is 2 * 4099, so
  // neither has a balanced split. Axis -1 counts as the last axis, and a missing axis means 0.
  for (const Case& c : {Case{{1, 32000}, 1, 1}, Case{{2, 4096}, -1, 1}, Case{{1, 4099}, 1, 0}, Case{{1, 8198}, 1, 0},
                        Case{{1, 4095}, 1, 0}, Case{{1, std::string("vocab")}, 1, 0}, Case{{1, 32000}, 0, 0},
                        Case{{1, 32000}, std::nullopt, 0}, Case{{1, 2, 32000}, 2, 0}}) {
    onnx::GraphProto g = arg_graph(c.dims, c.axis);
    const onnx::GraphProto before = g;
    // The pair is (rewritten, eligible but left alone). With the flag false the function only
    // counts, and the graph must compare equal to its copy afterwards; with true the same node
    // moves from the second number to the first.
    EXPECT_EQ(build_tiled_arg_reduce(g, false), (std::pair<uint64_t, uint64_t>{0, c.eligible}));
    EXPECT_EQ(g, before);
  }
  onnx::GraphProto g = arg_graph({1, 32000}, 1);
  EXPECT_EQ(build_tiled_arg_reduce(g, true), (std::pair<uint64_t, uint64_t>{1, 0}));
  ASSERT_EQ(g.node.size(), 9u);
  // The node had no name, so its op type and output name stand in for it.
  EXPECT_EQ(g.node[0].name, "tiled_ArgMax_y_reshape");
  // In a Reshape target 0 keeps the input's own dimension, so the batch size is carried over, and
  // 160 * 200 gives back the width of 32000.
  EXPECT_EQ(g.initializer[0].int64_data, (std::vector<int64_t>{0, 160, 200}));
  // The last node still writes y, so consumers of the original ArgMax need no change.
  EXPECT_EQ(g.node.back().output[0], "y");
  // The other variant: a named node, axis -1, a batch of 4 and keepdims 0. Dropping the reduced
  // axis takes one more node, the squeeze, which comes last, and the tile names use the node's own
  // name.
  onnx::GraphProto flat = arg_graph({4, 4096}, -1, 0, "pick");
  build_tiled_arg_reduce(flat, true);
  ASSERT_EQ(flat.node.size(), 10u);
  EXPECT_EQ(flat.node.back().name, "tiled_pick_squeeze");
  EXPECT_EQ(flat.initializer.size(), 4u);
  EXPECT_EQ(flat.initializer[0].int64_data, (std::vector<int64_t>{0, 64, 64}));
}

TEST(IslandRoutines, SanitizeAndUseCounts) {
  std::string out;
  sanitize_identifier("kv.present-0", out);
  EXPECT_EQ(out, "kv_present_0");
  // sanitize_identifier is given a buffer to write into; clearing it keeps the first result out of
  // the second check.
  out.clear();
  // Each é is two bytes in UTF-8 but becomes one underscore, so replacement works by character and
  // not by byte.
  sanitize_identifier("\xc3\xa9t\xc3\xa9", out);  // é t é
  EXPECT_EQ(out, "_t_");
  metadata::LoweredSequence seq;
  // One member reads v through two ports and writes w. Each reading port counts, so v gets 2 here,
  // while producing w adds nothing.
  seq.nodes.push_back(island_member_to_invoke({"a", {{"p", "v"}, {"q", "v"}}, {{"o", "w"}}}));
  metadata::LoweredEmit emit;
  emit.value = "w";
  emit.valid_length = "len";
  // The emit step is copied in, so `emit` can be used again for the conversion check below. It
  // reads two values, w and its valid_length, and each counts once.
  seq.nodes.push_back(metadata::LoweredStep{emit});
  UseCounts counts;
  count_value_uses(metadata::LoweredStep{std::move(seq)}, counts);
  add_external_uses({"v"}, counts);
  // Two port reads plus the one external use make 3. The 1 for w comes from the emit alone.
  EXPECT_EQ(counts["v"], 3u);
  EXPECT_EQ(counts["w"], 1u);
  EXPECT_EQ(counts["len"], 1u);
  EXPECT_EQ(island_member_from_step(metadata::LoweredStep{emit}).error().render(),
            "execution island contains a non-invoke node");
  // One below the largest int32. The call hands out the current value and advances the counter to
  // 2147483647, and the next call fails there instead of overflowing.
  int32_t counter = 2147483646;
  EXPECT_EQ(*take_capture_id(counter), 2147483646);
  EXPECT_EQ(take_capture_id(counter).error().render(), "CUDA graph capture id exceeds i32");
}

}  // namespace
}  // namespace corvane::engine::pipeline
