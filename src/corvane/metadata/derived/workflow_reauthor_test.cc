/*
 * These tests run workflows through `derive_generation_components` and compare what comes back, as
 * JSON, with the expected re-authored form. One workflow is derived from a small decoder ABI and
 * the rest are short YAML texts, so both generated and hand-written loops are covered. The success
 * cases for the fusing policies go through `reauthor`, which also checks that the written result
 * reads back identically. The refusal cases compare whole error messages, so rewording one in the
 * library means changing it here too.
 */
#include "corvane/metadata/derived/workflow_reauthor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"
#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using Json = nlohmann::ordered_json;

// The value path takes our own values; these tests build and inspect them
// through the text parser's type.
[[maybe_unused]] tl::expected<Value, std::string> read_value(const Json& j, const TypeDesc& t) {
  return read_json_value(json_test::to_value(j), t);
}
[[maybe_unused]] Json written(const Value& v, const TypeDesc& t) { return json_test::to_nlohmann(write_json_value(v, t)); }
using ::testing::ElementsAre;
using workflow_test::workflow;
namespace s = schema;

// `ordered_json` iterates in insertion order, so the `ElementsAre` checks on this result fix the
// order of the written keys as well as their names.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// A static-cache decoder with one key and one value tensor. Failures are thrown because gtest's
// `ASSERT_*` macros work only in functions that return void, and the message then appears in the
// failed test's output.
Value derived_decoder_workflow() {
  auto abi = read_value(Json{{"token_input", "ids"},
                                  {"logits_output", "logits"},
                                  {"static_cache",
                                   {{"write_indices_input", "write_idx"},
                                    {"kv_sequence_length_input", "kv_len"},
                                    {"key_cache_inputs", {"k"}},
                                    {"value_cache_inputs", {"v"}},
                                    {"key_cache_outputs", {"ko"}},
                                    {"value_cache_outputs", {"vo"}}}}},
                             s::kDecoderAbi);
  if (!abi) throw std::runtime_error(abi.error());
  auto wf = derive_decoder_workflow(*abi, "model.onnx", {});
  if (!wf) throw std::runtime_error(wf.error().message());
  // The explicit move is needed: `*wf` is a part of the local `expected`, not a local itself, so a
  // plain return would copy it.
  return std::move(*wf);
}

// The re-authored workflow in its document form; it must read back as itself.
Json reauthor(const Value& wf, IterationPolicy policy) {
  auto r = derive_generation_components(wf, policy);
  if (!r) throw std::runtime_error(r.error().message());
  Json out = written(*r, s::kWorkflow);
  // Reading with the same descriptor that wrote the document proves that the result is a valid
  // workflow and that writing lost nothing. `EXPECT` is used so that the caller still gets the
  // JSON and can report its own mismatches.
  auto back = read_value(out, s::kWorkflow);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error());
  if (back) {
    EXPECT_TRUE(values_identical(*back, *r));
  }
  return out;
}

TEST(WorkflowReauthor, ContinuousBatchOfDerivedDecoderWorkflow) {
  const Value declared = derived_decoder_workflow();
  // Taken before the call, so that a change made through shared storage would show up in the
  // comparison after it.
  const Json before = written(declared, s::kWorkflow);
  const Json wf = reauthor(declared, IterationPolicy::ContinuousBatch);
  EXPECT_EQ(written(declared, s::kWorkflow), before);  // the declared workflow is untouched

  // A single key proves that the separate decode and token-policy components are both gone, not
  // merely joined by a third.
  EXPECT_THAT(keys(wf["components"]), ElementsAre("batch_step"));
  const Json& fused = wf["components"]["batch_step"];
  EXPECT_EQ(fused["implementation"], (Json{{"kind", "binding"}}));
  EXPECT_EQ(fused["contract"]["id"], "corvane.continuous-batch");
  EXPECT_EQ(fused["contract"]["version"], "1.0");
  EXPECT_EQ(fused["contract"]["equivalence"], "bitwise");
  EXPECT_EQ(fused["row_scope"], (Json{{"axis", 0}, {"stateful", true}}));
  EXPECT_EQ(fused["application_overridable"], false);
  // `logits`, `ko` and `vo` are output names from the ABI above, so fusing must keep the decoder's
  // own ports beside the ones that describe an iteration's result.
  for (const char* port : {"logits", "token", "active", "done", "accepted_len", "cache_lengths", "ko", "vo"})
    EXPECT_TRUE(fused["ports"]["outputs"].contains(port)) << port;
  EXPECT_EQ(fused["ports"]["inputs"], before["components"]["decoder"]["ports"]["inputs"]);

  const Json& loop = wf["steps"][0];
  ASSERT_EQ(loop["steps"].size(), 2u);
  EXPECT_EQ(loop["steps"][0]["component"], "batch_step");
  // The fused step takes the place of the decode step and must feed the model exactly as declared,
  // so the inputs are compared with the old document and not spelled out.
  EXPECT_EQ(loop["steps"][0]["inputs"], before["steps"][0]["steps"][0]["inputs"]);
  EXPECT_EQ(loop["steps"][0]["outputs"]["token"], "step.token");
  EXPECT_EQ(loop["steps"][0]["outputs"]["logits"], "step.logits");
  const Json& emit = loop["steps"][1];
  EXPECT_EQ(emit["value"], "step.token");
  // This name is the function's own choice for the loop. The hand-written loop below binds
  // `accepted_len` itself, and there its name `n` is used instead.
  EXPECT_EQ(emit["valid_length"], "body.accepted_len");
  EXPECT_EQ(emit["axis"], 1);
  EXPECT_FALSE(emit.contains("stream"));

  // State groups name their ports per component. Every such key has to move from the decoder to
  // `batch_step`, while the port names `write_idx` and `kv_len` stay as the ABI gave them.
  const Json& group = wf["serving"]["state_service"]["groups"]["decoder_kv"];
  EXPECT_THAT(keys(group["ports"]), ElementsAre("batch_step"));
  EXPECT_EQ(group["update"]["write_indices_ports"], (Json{{"batch_step", "write_idx"}}));
  EXPECT_EQ(group["update"]["kv_length_ports"], (Json{{"batch_step", "kv_len"}}));
}

TEST(WorkflowReauthor, SpeculativeBlock) {
  const Json wf = reauthor(derived_decoder_workflow(), IterationPolicy::SpeculativeBlock);
  const Json& fused = wf["components"]["speculative_block"];
  EXPECT_EQ(fused["contract"]["id"], "corvane.speculative-block");
  EXPECT_EQ(fused["contract"]["equivalence"], "semantic");
  // Unlike the continuous batch above, a speculative block declares no row scope, so the key must
  // be absent and not just empty.
  EXPECT_FALSE(fused.contains("row_scope"));
  EXPECT_EQ(wf["steps"][0]["steps"][0]["component"], "speculative_block");
}

// A hand-written loop: decode and policy share the output port "x"; the
// policy binds accepted_len itself; a second emit targets another output.
constexpr const char* kLoop = R"(
components:
  d: {implementation: {kind: binding}, contract: {id: corvane.autoregressive-decode, version: '1'}, effects: [kv],
      ports: {inputs: {ids: $C}, outputs: {logits: $C, x: $C}}}
  p: {implementation: {kind: binding}, contract: {id: corvane.token-policy, version: '1'},
      ports: {inputs: {logits: $C}, outputs: {token: $C, x: $H}}}
  undeclared_contract: {implementation: {kind: binding}}
steps:
  - kind: loop
    continue_when: c
    max_iterations: m
    steps:
      - {kind: invoke, component: ghost}
      - {kind: invoke, component: undeclared_contract}
      - {kind: invoke, component: d, inputs: {ids: t}, outputs: {logits: l, x: dx}}
      - {kind: invoke, component: p, inputs: {logits: l}, outputs: {token: t, x: px, accepted_len: n}}
      - {kind: emit, value: t, output: tokens, mode: append, axis: 2, stream: s}
      - {kind: emit, value: t, output: other, mode: append, stream: s}
)";

// The components are called `d` and `p`, so they can be found only through their contract ids.
// `undeclared_contract` has none and `ghost` is not declared at all; both must be passed over
// without a refusal.
TEST(WorkflowReauthor, FusesByContractAndKeepsPolicyBindings) {
  const Json wf = reauthor(workflow(kLoop), IterationPolicy::ContinuousBatch);
  EXPECT_THAT(keys(wf["components"]), ElementsAre("batch_step", "undeclared_contract"));
  EXPECT_EQ(wf["components"]["batch_step"]["ports"]["outputs"]["x"]["dtype"], "float16");
  EXPECT_EQ(wf["components"]["batch_step"]["effects"], Json::array({"kv"}));
  const Json& steps = wf["steps"][0]["steps"];
  // Six declared steps become five: `ghost` and `undeclared_contract` keep places 0 and 1, the two
  // fused invocations collapse into place 2, and the emits follow.
  ASSERT_EQ(steps.size(), 5u);
  // Both steps bind `x`, and the policy's `px` wins over the decode step's `dx`. The policy runs
  // later, so its value is the one the rest of the loop would have seen.
  EXPECT_EQ(steps[2]["outputs"], (Json{{"accepted_len", "n"}, {"logits", "l"}, {"token", "t"}, {"x", "px"}}));
  EXPECT_EQ(steps[3]["valid_length"], "n");
  // An axis already declared on the emit is kept; the derived workflow above ends up with 1.
  EXPECT_EQ(steps[3]["axis"], 2);
  // Only the `tokens` emit gets a `valid_length`; this one keeps its fields. `ordered_json`
  // compares objects in entry order, so the keys stand here as written, `stream` before `mode`,
  // although the YAML has them the other way round.
  EXPECT_EQ(steps[4], (Json{{"kind", "emit"}, {"value", "t"}, {"output", "other"}, {"stream", "s"}, {"mode", "append"}}));
  EXPECT_FALSE(wf.contains("serving"));
}

// This workflow has no loop, which another policy would refuse, so success shows that the copy is
// made before the checks.
TEST(WorkflowReauthor, SingleTokenCopiesUnchecked) {
  const Value wf = workflow("components: {}\nsteps: []\n");
  auto r = derive_generation_components(wf, IterationPolicy::SingleToken);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(values_identical(*r, wf));
}

TEST(WorkflowReauthor, Refusals) {
  const std::string no_loop = "this workflow declares no single generation loop, so there is no iteration to re-author "
                              "into another policy";
  auto missing = [](const char* contract) {
    return fmt::format("this workflow's generation loop invokes no component declaring '{}', so the step another "
                       "iteration policy would replace is not there to replace",
                       contract);
  };
  const std::string emit = "{kind: emit, value: t, output: tokens, mode: append}";
  const std::string loop = "{kind: loop, continue_when: c, max_iterations: m, steps: [" + emit + "]}";
  const std::string comps =
      "components: {d: {implementation: {kind: binding}, contract: {id: corvane.autoregressive-decode, version: "
      "'1'}}, p: {implementation: {kind: binding}, contract: {id: corvane.token-policy, version: '1'}}}\n";
  // The first four cases lack a single top-level loop that emits in its body: no loop, a loop
  // inside a sequence, two loops, and an emit found only in `setup`. The last two have the loop
  // but lack an invocation; `comps` declares both components, so declaring one without invoking it
  // is not enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {comps + "steps: [" + emit + "]\n", no_loop},
      {comps + "steps: [{kind: sequence, steps: [" + loop + "]}]\n", no_loop},
      {comps + "steps: [" + loop + ", " + loop + "]\n", no_loop},
      {comps + "steps: [{kind: loop, continue_when: c, max_iterations: m, setup: [" + emit + "], steps: []}]\n",
       no_loop},
      {comps + "steps: [" + loop + "]\n", missing("corvane.autoregressive-decode")},
      {comps + "steps: [{kind: loop, continue_when: c, max_iterations: m, steps: [{kind: invoke, component: d}, " +
           emit + "]}]\n",
       missing("corvane.token-policy")},
  };
  for (const auto& [yaml, message] : cases) {
    auto r = derive_generation_components(workflow(yaml), IterationPolicy::SpeculativeBlock);
    // `error()` may be read only when there is no value, so an unexpected success must stop the
    // test here.
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_EQ(r.error().message(), message) << yaml;
  }
}

}  // namespace
}  // namespace corvane::metadata
