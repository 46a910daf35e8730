// The workflow interpreter's value operations, the generation-loop
// validator and the small load-time analyses, on hand-made values and
// workflow documents. Whole packages run in tests/python/test_workflow.py.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/decode/package_admission.h"
#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/engine/pipeline/values.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::engine::pipeline {
namespace {

namespace sc = metadata::schema;
using metadata::Value;

using namespace testing;

// The same YAML text means different things under different schema types, so each helper fixes the
// type that the reader applies.
Value contract(std::string_view yaml) { return read(yaml, sc::kTensorContract); }
Value literal(std::string_view yaml) { return read(yaml, sc::kLiteralValue); }

// Returns an empty string on success and the message otherwise, so a case compares one string
// either way. The symbol table is taken by reference: what one call binds, the next call must
// agree with.
std::string check(const OrtTensor& t, std::string_view c, SymbolTable& symbols, const DynamicSymbols& dynamic = {}) {
  auto r = check_workflow_value("v", t, contract(c), symbols, dynamic);
  return r ? "" : r.error().message;
}

// One symbol table serves the whole test, so the order of the checks matters. The binding of
// 'rows' made by the first expanded check decides the outcome of later ones.
TEST(ValueChecks, DtypeRankExtentsAndSymbols) {
  SymbolTable s;
  const OrtTensor half = raw({0, 0}, {1}, ElementType::Float16);
  // 'fp16' and 'float16' name the same type in a contract, but the match is case-sensitive and
  // 'FP16' is refused as unsupported.
  EXPECT_EQ(check(half, "{dtype: fp16, shape: [1]}", s), "");
  EXPECT_EQ(check(half, "{dtype: float16, shape: [1]}", s), "");
  EXPECT_EQ(check(half, "{dtype: FP16, shape: [1]}", s), "workflow value 'v' uses unsupported dtype 'FP16'");
  EXPECT_EQ(check(i64({1}, {1}), "{dtype: fp32, shape: [1]}", s), "workflow value 'v' has dtype Int64, expected fp32");
  // Any accepts whatever extent it meets, yet it still counts as an axis, so a rank-two tensor
  // fails a contract of three entries.
  EXPECT_EQ(check(f32({1, 2}, {1, 2}), "{dtype: fp32, shape: [batch, 2, Any]}", s),
            "workflow value 'v' has rank 2, but required shape [Symbol(\"batch\"), Fixed(2), Any] has rank 3");
  // A request-expanded axis binds its symbol to the per-request extent and
  // compares Fixed against the full extent.
  const std::string expanded = "batch_layout: {kind: request_expanded, axis: 0, factor: 4}}";
  // Eight physical rows at factor 4 make 8 / 4 = 2 requests, so 'rows' binds to 2 and not 8. The
  // shared suffix already closes the contract's outer brace, which is why the text before it
  // leaves that open.
  EXPECT_EQ(check(f32(std::vector<float>(8), {8}), "{dtype: fp32, shape: [rows], " + expanded, s), "");
  EXPECT_EQ(s.at("rows"), 2);
  // A request-aligned axis is not divided: extent 2 is compared as it stands and agrees with the 2
  // bound above.
  EXPECT_EQ(check(f32({0, 0}, {2}), "{dtype: fp32, shape: [rows], batch_layout: {kind: request_aligned, axis: 0}}", s), "");
  EXPECT_EQ(check(f32({0, 0, 0}, {3}), "{dtype: fp32, shape: [rows]}", s),
            "workflow value 'v' axis 0 binds symbol 'rows' to 3, but it was already 2");
  // The fixed entry is 8, the full extent. Had the check divided first, it would have compared 2
  // with 8 and failed.
  EXPECT_EQ(check(f32(std::vector<float>(8), {8}), "{dtype: fp32, shape: [8], " + expanded, s), "");
  // Any waives the extent but not the divisibility: 6 leaves a remainder of 2 at factor 4, so the
  // rows do not split into whole requests.
  EXPECT_EQ(check(f32(std::vector<float>(6), {6}), "{dtype: fp32, shape: [Any], " + expanded, s),
            "workflow value 'v' axis 0 is 6, which is not divisible by its request expansion factor 4");
  EXPECT_EQ(check(f32({0}, {1}), "{dtype: fp32, shape: [2]}", s), "workflow value 'v' axis 0 is 1, expected 2");
  // Dynamic symbols are never bound; a zero extent binds 0.
  EXPECT_EQ(check(f32({0, 0, 0}, {3}), "{dtype: fp32, shape: [rows]}", s, {"rows"}), "");
  EXPECT_EQ(check(f32({}, {0}), "{dtype: fp32, shape: [empty]}", s), "");
  EXPECT_EQ(s.at("empty"), 0);
}

TEST(Literals, EncodingRangesAndContractShapes) {
  struct Case {
    const char* literal;
    const char* dtype;
    const char* error;
  };
  // The YAML form sets the literal's kind before the dtype is considered: 128 is an integer, 1.0 a
  // float, true a bool and x a string. Kinds do not convert, so integer 1 is refused for fp32 and
  // true for uint8. Ranges are exact: int8 ends at 127, so 128 is one too many. A negative value
  // has its own message for uint64, while uint8 reports it as out of range.
  for (const Case& c : {Case{"128", "int8", "integer literal exceeds int8"},
                        Case{"-1", "uint8", "integer literal exceeds uint8"},
                        Case{"-1", "uint64", "integer literal is negative"},
                        Case{"1", "fp32", "integer workflow literal is incompatible with declared dtype 'fp32'"},
                        Case{"1.0", "int32", "floating-point workflow literal is incompatible with declared dtype 'int32'"},
                        Case{"true", "uint8", "workflow literal is incompatible with declared dtype 'uint8'"},
                        Case{"1.0", "fp8_e4m3", "floating-point workflow literal is incompatible with declared dtype 'fp8_e4m3'"},
                        Case{"x", "int8", "string literal workflow inputs require an adapter binding"}}) {
    auto t = build_literal_tensor(literal(c.literal), c.dtype, {}, "");
    ASSERT_FALSE(t) << c.literal;
    EXPECT_EQ(t.error().message, c.error);
  }
  // A scalar literal fills the whole shape. Nothing gives 'batch' a size, so it counts as 1 and
  // [2, batch] becomes two copies of 0.5 in shape {2, 1}.
  auto filled = build_contract_literal(literal("0.5"), contract("{dtype: fp32, shape: [2, batch]}"), "");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->shape(), (Shape{2, 1}));
  EXPECT_EQ(*filled->to_vec_f32(), (std::vector<float>{0.5f, 0.5f}));
  // With a list, a single symbolic axis takes its size from the element count: the fixed axes hold
  // 3 elements per step, so 6 / 3 gives 2 rows.
  auto rows = build_contract_literal(literal("[1, 2, 3, 4, 5, 6]"), contract("{dtype: int64, shape: [rows, 3]}"), "");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->shape(), (Shape{2, 3}));
  // Seven elements leave one over after two steps of 3, and the literal is refused instead of
  // being cut or padded.
  auto uneven = build_contract_literal(literal("[1, 2, 3, 4, 5, 6, 7]"), contract("{dtype: int64, shape: [rows, 3]}"), "");
  EXPECT_EQ(uneven.error().message,
            "workflow literal lists 7 elements, which does not divide evenly across the contract's fixed axes (3 "
            "elements per symbolic step)");
  // With two symbolic axes the split of 3 elements would be ambiguous, so neither is inferred.
  // Both count as 1, the contract holds 1 x 1 = 1 element, and the counts disagree.
  auto two = build_contract_literal(literal("[1, 2, 3]"), contract("{dtype: int64, shape: [a, b]}"), "");
  EXPECT_EQ(two.error().message, "workflow literal declares 3 elements but its contract holds 1");
}

// The readers that turn workflow values into loop control share one value table here. Each entry
// is shaped to pass one reader or to break one rule.
TEST(Controls, ScalarsIntegerControlsPredicatesAndSelectors) {
  Values v;
  v.emplace("seven", i64({7}, {}));
  // The byte 0xff is -1 as a signed 8-bit integer, so this reaches the sign rule with a valid
  // dtype and a single element.
  v.emplace("neg", raw({0xff}, {}, ElementType::Int8));
  v.emplace("f1", f32({1}, {1}));
  v.emplace("f2", f32({1, 2}, {2}));
  v.emplace("ctl", i64({4, 0, 9}, {3}));
  // The second row is stored as byte 2 on purpose: a nonzero byte counts as true, and the reader
  // must hand back 1 for it.
  v.emplace("rows", raw({0, 2, 1, 0}, {4}, ElementType::Bool));
  v.emplace("none", raw({}, {0}, ElementType::Bool));
  v.emplace("sel", i64({-3}, {}));
  v.emplace("yes", raw({1}, {}, ElementType::Bool));
  EXPECT_EQ(*read_workflow_scalar(v, "seven"), 7u);
  EXPECT_EQ(read_workflow_scalar(v, "neg").error().message, "workflow scalar 'neg' must be non-negative");
  // The two float values show the order of the checks. f1 holds one element and fails on dtype; f2
  // breaks both rules and is reported for its element count, so the count is tested first.
  EXPECT_EQ(read_workflow_scalar(v, "f1").error().message, "workflow scalar 'f1' must have an integer dtype, got Float32");
  EXPECT_EQ(read_workflow_scalar(v, "f2").error().message, "workflow scalar 'f2' must contain exactly one value");
  EXPECT_EQ(read_workflow_scalar(v, "gone").error().message, "workflow scalar value 'gone' is unavailable");
  EXPECT_EQ(*read_integer_control(v, "ctl"), (std::vector<uint64_t>{4, 0, 9}));
  EXPECT_EQ(*read_predicate_rows(v, "rows"), (std::vector<uint8_t>{0, 1, 1, 0}));
  // The result has one entry per row, and each is 1 even though rows 0 and 3 hold false. It
  // therefore must not be used in place of read_predicate_rows where the rows' own values matter.
  EXPECT_EQ(*predicate_all_rows(v, "rows"), (std::vector<uint8_t>{1, 1, 1, 1}));
  // The empty tensor is refused by both readers, but under different rules: the row reader calls
  // it a wrong shape, the other one names the emptiness.
  EXPECT_EQ(read_predicate_rows(v, "none").error().message,
            "workflow predicate 'none' must be a scalar or rank-one row tensor");
  EXPECT_EQ(predicate_all_rows(v, "none").error().message, "workflow predicate 'none' must not be empty");
  EXPECT_EQ(read_predicate_rows(v, "ctl").error().message, "workflow predicate 'ctl' must have bool dtype");
  // Case keys are text, so an integer selector becomes its decimal form with the sign and a bool
  // becomes a word. Branch cases in a workflow have to be spelled the same way.
  EXPECT_EQ(*branch_case_key(v, "sel"), "-3");
  EXPECT_EQ(*branch_case_key(v, "yes"), "true");
  EXPECT_EQ(branch_case_key(v, "ctl").error().message, "workflow branch tensor 'ctl' must contain exactly one value");
}

// Covers how emitted values grow and are trimmed. The two-row inputs matter: with one row, a
// mistake in the stride along the axis would go unnoticed.
TEST(EmitValues, AppendTruncateAndRelax) {
  auto joined = append_along_axis(i64({1, 2}, {1, 2}), i64({7, 8, 9}, {1, 3}), 1);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->shape(), (Shape{1, 5}));
  EXPECT_EQ(*joined->to_vec_i64(), (std::vector<int64_t>{1, 2, 7, 8, 9}));
  // Appending along axis 1 has to place each new element at the end of its own row: 7 follows 1,
  // 2, 3 and 8 follows 4, 5, 6. Joining the two buffers end to end would give 1 to 8 in order,
  // which is wrong.
  auto rows = append_along_axis(i64({1, 2, 3, 4, 5, 6}, {2, 3}), i64({7, 8}, {2, 1}), 1);
  EXPECT_EQ(*rows->to_vec_i64(), (std::vector<int64_t>{1, 2, 3, 7, 4, 5, 6, 8}));
  // Along axis 0 the second extents, 3 and 4, must agree and do not.
  EXPECT_EQ(append_along_axis(i64(std::vector<int64_t>(6), {2, 3}), i64(std::vector<int64_t>(4), {1, 4}), 0).error().message,
            "workflow append emit requires equal non-appended dimensions");
  EXPECT_EQ(append_along_axis(i64({1}, {1}), f32({1}, {1}), 0).error().message,
            "workflow append emit requires matching dtype and rank");
  // Without an explicit axis the last one is trimmed. Each row of five keeps its first three
  // elements, so the second row starts again at 6. Along axis 0 a length of 3 would already exceed
  // the extent of 2.
  auto kept = truncate_to_valid_length(i64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 5}), 3, std::nullopt);
  EXPECT_EQ(*kept->to_vec_i64(), (std::vector<int64_t>{1, 2, 3, 6, 7, 8}));
  EXPECT_EQ(truncate_to_valid_length(i64(std::vector<int64_t>(10), {2, 5}), 6, std::nullopt).error().message,
            "workflow emit valid_length 6 exceeds growth-axis extent 5");
  // A rank-zero value has no axis to trim, so it is refused even though the length of 1 matches
  // its single element.
  EXPECT_EQ(truncate_to_valid_length(i64({1}, {}), 1, std::nullopt).error().message,
            "workflow emit valid_length requires a value with rank >= 1");
  // The growth axis is pinned to the extent the value has now: 'seq' becomes Fixed(7), while
  // 'batch' stays a symbol that still binds on use. Other parts of the contract keep their values,
  // as the debug text below shows.
  auto relaxed = relax_contract_axis(contract("{dtype: int64, shape: [batch, seq]}"), i64(std::vector<int64_t>(14), {2, 7}),
                                     std::nullopt);
  ASSERT_TRUE(relaxed);
  SymbolTable s;
  EXPECT_EQ(check(i64(std::vector<int64_t>(14), {2, 7}), "{dtype: int64, shape: [batch, 7]}", s), "");
  EXPECT_EQ(tensor_contract_debug(*relaxed),
            "TensorContract { dtype: \"int64\", shape: [Symbol(\"batch\"), Fixed(7)], optional: false, batch_layout: "
            "Shared, padding: [] }");
}

TEST(LoopCarries, ShapeRulesAndMixedActiveRows) {
  // A growing cell names its increment and maximum as workflow values instead of numbers, so the
  // check looks both up in the table passed with each call.
  const Value growing = read("{contract: {dtype: fp32, shape: [1, s]}, scope: invocation, initializer: x, "
                             "recurrence: {kind: growing, axis: 1, increment: inc, max: max}}",
                             sc::kStateCell);
  Values v;
  v.emplace("inc", i64({1}, {}));
  v.emplace("max", i64({8}, {}));
  // The tensors are zero-filled because the rule is about shapes. The table is captured by
  // reference, so replacing 'max' further down changes what later calls see.
  auto update = [&](const Value& cell, Shape a, Shape b) {
    auto r = check_state_update("c", f32(std::vector<float>(ort::shape_element_count(a)), a),
                                f32(std::vector<float>(ort::shape_element_count(b)), b), cell, v);
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(update(growing, {1, 5}, {1, 6}), "");
  // From 5 with an increment of 1 the one accepted extent is 6; growing by 2 fails even though 7
  // is still below the maximum of 8.
  EXPECT_EQ(update(growing, {1, 5}, {1, 7}), "workflow state 'c' growing axis 1 changed from 5 to 7, expected 6");
  // insert_or_assign is needed because emplace would leave the existing 'max' of 8 in place, and
  // the step to 6 would still pass.
  v.insert_or_assign("max", i64({5}, {}));
  EXPECT_EQ(update(growing, {1, 5}, {1, 6}), "workflow state 'c' growing axis 1 reached 6, above maximum 5");
  const Value invariant = read("{contract: {dtype: fp32, shape: [2, 3]}, scope: invocation, initializer: x, "
                               "recurrence: {kind: invariant}}",
                               sc::kStateCell);
  EXPECT_EQ(update(invariant, {2, 3}, {2, 4}), "workflow state 'c' is invariant but changed shape from [2, 3] to [2, 4]");
  // Rows (active, inactive) with two physical rows per request: the
  // inactive request keeps its previous rows.
  const Value expanded = read("{contract: {dtype: fp32, shape: [4, 3], batch_layout: {kind: request_expanded, axis: 0, "
                              "factor: 2}}, scope: invocation, initializer: x, recurrence: {kind: invariant}}",
                              sc::kStateCell);
  std::vector<float> cur(12), nxt(12);
  // Next values start at 100, so each element of the merged result shows which tensor it came
  // from.
  for (int k = 0; k < 12; ++k) cur[k] = static_cast<float>(k), nxt[k] = static_cast<float>(100 + k);
  auto merged = merge_mixed_active_carry(f32(cur, {4, 3}), f32(nxt, {4, 3}), {1, 0}, expanded);
  ASSERT_TRUE(merged) << merged.error().message;
  // At factor 2, request 0 owns physical rows 0 and 1. With three columns that is elements 0 to 5,
  // taken from the next value (100 to 105). Elements 6 to 11 belong to the inactive request and
  // keep their current values.
  std::vector<float> want(nxt.begin(), nxt.begin() + 6);
  want.insert(want.end(), cur.begin() + 6, cur.end());
  EXPECT_EQ(*merged->to_vec_f32(), want);
  // Three active flags cannot be matched to four physical rows under a contract with no batch
  // layout, so the merge is refused before it could mix rows of different requests.
  EXPECT_EQ(merge_mixed_active_carry(f32(std::vector<float>(12), {4, 3}), f32(std::vector<float>(12), {4, 3}), {1, 0, 1},
                                     invariant).error().message,
            "mixed active row carry must be request-aligned");
}

// An empty string means the loop is accepted, the same convention as the value checks use.
std::string validate(std::string_view yaml) {
  auto r = validate_generation_loop(metadata::workflow_test::workflow(yaml));
  return r ? std::string() : r.error().message;
}

// Starts from one valid workflow and breaks one part per case, so a failure points at a single
// rule. The pieces are kept as separate strings to let a case leave out the serving section or a
// loop step.
TEST(GenerationLoop, RulesInOrder) {
  const std::string head =
      "inputs: {budget: {contract: {dtype: int64, shape: []}, role: {kind: runtime, version: '1', role: "
      "max_output_tokens}, source: {kind: request}}, seed: {contract: {dtype: int64, shape: []}, role: {kind: runtime, "
      "version: '1', role: seed}, source: {kind: request}}}\n"
      "outputs: {tokens: {contract: {dtype: int64, shape: [n]}, role: tokens, stage: post_adapter}}\n"
      "components: {dec: {implementation: {kind: onnx, artifact: d.onnx}, contract: {id: corvane.autoregressive-decode, "
      "version: '1'}}, pol: {implementation: {kind: binding}, contract: {id: corvane.token-policy, version: '1'}}, "
      "cb: {implementation: {kind: binding}, contract: {id: corvane.continuous-batch, version: '1'}}}\n"
      "state: {kv: {contract: $C, scope: invocation, initializer: kv0, recurrence: {kind: invariant}}}\n";
  const std::string serving = "serving: {active: alive, done: done, state_service: {groups: {}}}\n";
  // The optional text lands inside the loop's mapping, after its termination, so it has to start
  // with a comma.
  auto loop = [](std::string body, std::string extra = "") {
    return "steps: [{kind: loop, steps: [" + body +
           "], continue_when: alive, max_iterations: budget, termination: generation_eos" + extra + "}]\n";
  };
  const std::string dec = "{kind: invoke, component: dec}", pol = "{kind: invoke, component: pol}",
                    emit = "{kind: emit, value: t, output: tokens, mode: append}";
  EXPECT_EQ(validate(head + serving + loop(dec + ", " + pol + ", " + emit)), "");
  EXPECT_EQ(validate(head + serving + "steps: []\n"),
            "the workflow declares no loop; an autoregressive decoder's token stream is a loop by construction");
  std::string predicate = head + serving + loop(dec + ", " + pol + ", " + emit);
  // Replaces the 14 characters of 'generation_eos' in the assembled text. If the loop helper's
  // wording changes, find returns npos and replace throws.
  predicate.replace(predicate.find("generation_eos"), 14, "predicate");
  // rfind with position 0 matches just at the start, so this is a prefix test: the leading words
  // are fixed while the rest of the message may change.
  EXPECT_EQ(validate(predicate).rfind("this workflow's loop declares termination 'Predicate'", 0), 0u);
  std::string seed_bound = head + serving + loop(dec + ", " + pol + ", " + emit);
  // The key is part of the search text because the bare word 'budget' appears earlier as an input
  // name, and replacing it there would break the declaration instead of the bound. Seed is also an
  // int64 scalar from the request, so its role is what disqualifies it.
  seed_bound.replace(seed_bound.find("max_iterations: budget"), 22, "max_iterations: seed");
  EXPECT_EQ(validate(seed_bound).rfind("this workflow's loop is bounded by 'seed', which declares no max_iterations role", 0), 0u);
  EXPECT_EQ(validate(head + loop(dec + ", " + pol + ", " + emit)).rfind("this workflow declares a generation loop but no serving contract", 0), 0u);
  EXPECT_EQ(validate(head + serving + loop(dec + ", " + pol + ", " + emit, ", carried: [{cell: gone, next: g}]")),
            "this workflow's loop carries 'gone', which it does not declare as state");
  // This body also lacks an emit, yet the branch is what gets reported: the kinds of steps are
  // checked before the missing emit. A decode inside a branch case does not make the branch
  // acceptable.
  EXPECT_EQ(validate(head + serving + loop("{kind: branch, predicate: p, cases: {a: " + dec + "}}, " + dec)),
            "the generation loop body may only invoke components and emit; found Branch { predicate: \"p\", cases: "
            "{\"a\": Invoke { component: \"dec\", inputs: {}, outputs: {} }}, default: None, outputs: {} }");
  EXPECT_EQ(validate(head + serving + loop("")),
            "the generation loop runs 0 autoregressive-decode steps; the decode core executes exactly one forward "
            "pass per iteration");
  EXPECT_EQ(validate(head + serving + loop(pol + ", " + emit)).rfind("the generation loop runs 0 autoregressive-decode", 0), 0u);
  // Decode and policy together form one algorithm; adding a continuous-batch step mixes in a
  // second one. The message counts each kind, so the expected text shows 1, 1, 1 and 0 for a total
  // of 3.
  EXPECT_EQ(validate(head + serving + loop(dec + ", " + pol + ", {kind: invoke, component: cb}, " + emit)),
            "the generation loop declares 3 iteration steps (1 decode, 1 policy, 1 continuous-batch, 0 "
            "speculative-block); a body declares exactly one iteration algorithm, and the registered executors are "
            "[\"corvane.autoregressive-decode\", \"corvane.token-policy\", \"corvane.continuous-batch\", "
            "\"corvane.speculative-block\"]");
  // A continuous-batch step stands for the whole iteration, so the body is valid with no decode
  // step at all.
  EXPECT_EQ(validate(head + serving + loop("{kind: invoke, component: cb}, " + emit)), "");
  // Decode and policy are complete here, so this case reaches the last rule: the token output must
  // be emitted inside the loop.
  EXPECT_EQ(validate(head + serving + loop(dec + ", " + pol)),
            "the generation loop never emits 'tokens', so it would decode without producing the token stream the "
            "caller reads");
}

// A package's generation loop re-authored for another iteration policy is
// validated and prepared once, then shared; a loop that cannot be
// re-authored, or whose re-authored form fails validation, is refused and
// nothing is cached.
TEST(GenerationLoop, VariantRuntimesAreBuiltOnceAndShared) {
  const std::string head =
      "inputs: {budget: {contract: {dtype: int64, shape: []}, role: {kind: runtime, version: '1', role: "
      "max_output_tokens}, source: {kind: request}}}\n"
      "outputs: {tokens: {contract: {dtype: int64, shape: [n]}, role: tokens, stage: post_adapter}}\n"
      "components: {dec: {implementation: {kind: binding}, contract: {id: corvane.autoregressive-decode, version: "
      "'1'}}, pol: {implementation: {kind: binding}, contract: {id: corvane.token-policy, version: '1'}}}\n";
  const std::string serving = "serving: {active: alive, done: done, state_service: {groups: {}}}\n";
  auto loop = [](std::string body) {
    return "steps: [{kind: loop, steps: [" + body +
           "], continue_when: alive, max_iterations: budget, termination: generation_eos}]\n";
  };
  // The steps are wired by value name: the decoder's 'l' feeds the policy, whose 't' is emitted. A
  // variant has to replace the decode and policy pair without breaking the emit that follows.
  const std::string body = "{kind: invoke, component: dec, outputs: {logits: l}}, {kind: invoke, component: pol, "
                           "inputs: {logits: l}, outputs: {token: t}}, {kind: emit, value: t, output: tokens, mode: "
                           "append}";
  // Throws instead of using ASSERT, which returns without a value and so cannot be used in a
  // lambda that returns the runtime. The test framework reports the exception as a failure.
  auto base = [](const std::string& yaml) {
    auto rt = prepare_workflow_runtime("variants", metadata::workflow_test::workflow(yaml),
                                       load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
    if (!rt) throw std::runtime_error(rt.error().render());
    return std::move(*rt);
  };
  auto rt = base(head + serving + loop(body));
  auto first = generation_variant_runtime(*rt, GenerationLoopVariant::SpeculativeBlock);
  ASSERT_TRUE(first) << first.error().render();
  auto second = generation_variant_runtime(*rt, GenerationLoopVariant::SpeculativeBlock);
  ASSERT_TRUE(second);
  // Compares addresses, not contents: two runtimes built separately from the same workflow would
  // look alike but fail here.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(metadata::component((*first)->workflow->spec, "speculative_block"), nullptr);
  auto batch = generation_variant_runtime(*rt, GenerationLoopVariant::ContinuousBatch);
  ASSERT_TRUE(batch) << batch.error().render();
  // The reference points into the variant's workflow, which 'batch' keeps alive for the rest of
  // the test.
  const Value& capacity = metadata::component((*batch)->workflow->spec, "batch_step")->field(sc::kComponentBatchCapacity);
  // The re-authored step must carry a capacity record even when its lists are empty; a missing
  // record would be a different kind of value and stop the test here.
  ASSERT_EQ(capacity.kind, metadata::ValueKind::Record);
  EXPECT_TRUE(capacity.field(sc::kUniformDimensions).items.empty());
  EXPECT_TRUE(capacity.field(sc::kBudgets).items.empty());
  // Three requests for two kinds of variant leave two entries, which confirms that the repeated
  // request added none.
  EXPECT_EQ(rt->variant_cache.size(), 2u);

  // Preparing this runtime succeeds, since base would throw otherwise. The missing decoder matters
  // just when a variant is requested, so the refusal belongs to that call.
  auto no_decoder = base(head + serving + loop("{kind: invoke, component: pol}, {kind: emit, value: t, output: tokens, "
                                               "mode: append}"));
  EXPECT_EQ(generation_variant_runtime(*no_decoder, GenerationLoopVariant::SpeculativeBlock).error().render(),
            "this package's declared generation loop cannot be re-authored as SpeculativeBlock: this workflow's "
            "generation loop invokes no component declaring 'corvane.autoregressive-decode', so the step another "
            "iteration policy would replace is not there to replace");
  EXPECT_TRUE(no_decoder->variant_cache.empty());
  // This loop does have a decoder to replace, so the refusal comes from the rule about the serving
  // contract and its text is the validator's own.
  auto unserved = base(head + loop(body));
  EXPECT_EQ(generation_variant_runtime(*unserved, GenerationLoopVariant::ContinuousBatch).error().render(),
            "this workflow declares a generation loop but no serving contract, so nothing names the cell its liveness "
            "predicate reads");
  EXPECT_TRUE(unserved->variant_cache.empty());
}

// Output collection matches names by form: the declared name itself, or that name with a dot and a
// row or number suffix. A bare trailing dot is also kept, while 'tokens.a' and 'tokensx' are
// dropped.
TEST(Runtime, OutputValuesAndAdmissionSpellings) {
  const Value spec = metadata::workflow_test::workflow(
      "outputs: {tokens: {contract: {dtype: int64, shape: [n]}, role: tokens, stage: post_adapter}}\n"
      "components: {}\nsteps: []\n");
  Values values;
  for (const char* name : {"tokens", "tokens.row.0", "tokens.0", "tokens.17", "tokens.", "tokens.a", "tokensx"})
    values.emplace(name, i64({1}, {1}));
  Values taken = collect_output_values(spec, std::move(values));
  std::vector<std::string> names;
  for (const auto& [name, v] : taken) names.push_back(name);
  // The expected order is sorted by name, not the order in which the values were inserted above.
  EXPECT_EQ(names, (std::vector<std::string>{"tokens", "tokens.", "tokens.0", "tokens.17", "tokens.row.0"}));
  // Admission trims blanks and ignores case, unlike the contract check earlier, which refuses
  // 'FP16'. The results are ONNX element type codes: 10 is float16 and 9 is bool. An unknown
  // spelling such as 'half' gives no code.
  EXPECT_EQ(decode::admission_dtype(" FP16 "), 10);
  EXPECT_EQ(decode::admission_dtype("boolean"), 9);
  EXPECT_EQ(decode::admission_dtype("half"), std::nullopt);
  EXPECT_EQ(decode::onnx_type_canonical_name(0), "undefined");
}

// Component overrides: the request-time check of the whole override map and
// the per-invocation resolution that remaps a step's bindings through the
// semantic contract.
std::string overridable(std::string_view name, std::string_view extra) {
  // The doubled braces are fmt escapes that print as single ones. The two leading blanks nest each
  // entry under the 'components' key.
  return fmt::format("  {}: {{implementation: {{kind: onnx, artifact: x.onnx}}, {}}}\n", name, extra);
}

TEST(ComponentOverrides, EveryRefusalAndTheRemappedBindings) {
  // Bindings map a semantic port to a component's own port name. Compatibility is judged through
  // the semantic side, so a replacement may name its ports differently, as 'r_ok' does with 'rin'
  // and 'rout'.
  const std::string contract = "contract: {id: acme.dec, version: \"1\", bindings: {tokens: in, scores: out}}";
  const std::string ports = "ports: {inputs: {in: {dtype: int64, shape: [n]}}, outputs: {out: {dtype: fp32, shape: [n]}}}";
  // Component 't' is the valid target, and each 'r_' entry except 'r_ok' departs from it in one
  // respect. In 'r_out' the departure is spelling alone: 'float32' against 'fp32' counts as
  // incompatible here, although contract checks on values treat such aliases as equal.
  const std::string yaml =
      "components:\n" + overridable("t", "application_overridable: true, effects: [log], " + contract + ", " + ports) +
      overridable("fixed", contract + ", effects: [log], " + ports) +
      overridable("bare", "application_overridable: true, " + ports) + "  bind: {implementation: {kind: binding}}\n" +
      overridable("r_ok", "effects: [log], contract: {id: acme.dec, version: \"1\", bindings: {tokens: rin, scores: "
                          "rout}}, ports: {inputs: {rin: {dtype: int64, shape: [n]}}, outputs: {rout: {dtype: fp32, "
                          "shape: [n]}}}") +
      overridable("r_bare", "effects: [log], " + ports) +
      overridable("r_v2", "effects: [log], contract: {id: acme.dec, version: \"2\", bindings: {tokens: in, scores: "
                          "out}}, " + ports) +
      overridable("r_partial", "effects: [log], contract: {id: acme.dec, version: \"1\", bindings: {tokens: in}}, " + ports) +
      overridable("r_effects", "effects: [other], " + contract + ", " + ports) +
      overridable("r_direction", "effects: [log], contract: {id: acme.dec, version: \"1\", bindings: {tokens: out2, "
                                 "scores: out}}, ports: {outputs: {out: {dtype: fp32, shape: [n]}, out2: {dtype: "
                                 "int64, shape: [n]}}}") +
      overridable("r_in", "effects: [log], " + contract +
                              ", ports: {inputs: {in: {dtype: int32, shape: [n]}}, outputs: {out: {dtype: fp32, "
                              "shape: [n]}}}") +
      overridable("r_out", "effects: [log], " + contract +
                               ", ports: {inputs: {in: {dtype: int64, shape: [n]}}, outputs: {out: {dtype: float32, "
                               "shape: [n]}}}") +
      "steps: []\n";
  const Value spec = metadata::workflow_test::workflow(yaml);
  struct Case {
    const char* target;
    const char* replacement;
    const char* want;
  };
  // Some rows break two rules to fix the order of the checks. 'fixed' with 'nope' is refused for
  // the target's missing permission, so the target is examined before the replacement is looked
  // up.
  const Case checks[] = {
      {"nope", "r_ok", "component override target 'nope' is not declared by the package"},
      {"fixed", "nope", "workflow component 'fixed' does not allow application replacement"},
      {"t", "nope", "replacement component 'nope' is not declared by the package"},
      {"t", "bind", "component override 't' -> 'bind' requires ONNX components"},
      {"bare", "r_ok", "overridable component 'bare' has no versioned contract"},
      {"t", "r_bare", "replacement component 'r_bare' has no versioned contract"},
      {"t", "r_v2", "replacement component 'r_v2' has contract acme.dec@2, expected acme.dec@1 for 't'"},
      {"t", "r_partial", "replacement component 'r_partial' does not implement the complete semantic port ABI of 't'"},
      {"t", "r_effects", "replacement component 'r_effects' does not match the effect ABI of 't'"},
      {"t", "r_direction", "replacement component 'r_direction' semantic port 'tokens' has a different direction from 't'"},
      {"t", "r_in", "replacement component 'r_in' input 'in' is incompatible with 't.in'"},
      {"t", "r_out", "replacement component 'r_out' output 'out' is incompatible with 't.out'"},
      {"t", "r_ok", ""},
  };
  for (const Case& c : checks) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.target, c.replacement));
    auto r = check_component_overrides(spec, {{c.target, c.replacement}});
    EXPECT_EQ(r ? "" : r.error().message, c.want);
  }

  // Keys are the component's port names and values are workflow value names. An override has to
  // rewrite the keys and leave the values alone.
  const Bindings in{{"in", "x"}}, out{{"out", "y"}};
  auto resolve = [&](const char* name, const Bindings& inputs, const Bindings& outputs, const char* replacement) {
    const Value* component = metadata::component(spec, name);
    // The override map names 't' and 'bare' but not 'fixed', so resolving 'fixed' exercises the
    // path where nothing is replaced.
    auto r = resolve_component_override(spec, name, *component, inputs, outputs, {{"t", replacement}, {"bare", "r_ok"}});
    if (!r) return r.error().message;
    return fmt::format("{} {} {}", r->name, fmt::join(r->inputs, ","), fmt::join(r->outputs, ","));
  };
  EXPECT_EQ(resolve("fixed", in, out, "r_ok"), "fixed (\"in\", \"x\") (\"out\", \"y\")");
  // Each port goes through the contract: 'in' is semantic 'tokens', which the replacement calls
  // 'rin'. The same route takes 'out' through 'scores' to 'rout', while x and y stay bound.
  EXPECT_EQ(resolve("t", in, out, "r_ok"), "r_ok (\"rin\", \"x\") (\"rout\", \"y\")");
  // Resolution does its own checks and words them differently from the map check above, so the two
  // sets of messages cannot be swapped.
  EXPECT_EQ(resolve("t", in, out, "nope"), "replacement component 'nope' is undeclared");
  EXPECT_EQ(resolve("bare", in, out, "r_ok"), "overridable component 'bare' has no contract");
  EXPECT_EQ(resolve("t", in, out, "r_bare"), "replacement component 'r_bare' has no contract");
  // 'extra' belongs to no semantic port, so there is no name to give it on the replacement and the
  // call is refused instead of dropping the binding.
  EXPECT_EQ(resolve("t", {{"extra", "x"}}, out, "r_ok"),
            "overridable component 't' invoked port 'extra' is not covered by its semantic contract ABI");
  // The input still maps, since 'tokens' is bound on both sides; the failure comes from 'out',
  // whose semantic port the replacement leaves unbound.
  EXPECT_EQ(resolve("t", in, out, "r_partial"), "replacement component 'r_partial' has no binding for semantic port 'scores'");
}

TEST(StepQueries, TopLevelInvokesAndCarriedSessionState) {
  auto runtime_of = [](const std::string& yaml) {
    auto rt = prepare_workflow_runtime("q", metadata::workflow_test::workflow(yaml), load::EngineDecodeBackend::Ort,
                                       nullptr, std::nullopt);
    if (!rt) throw std::runtime_error(rt.error().render());
    return std::move(*rt);
  };
  const std::string components =
      "components: {a: {implementation: {kind: binding}}, b: {implementation: {kind: binding}}, c: {implementation: "
      "{kind: binding}}}\n";
  auto rt = runtime_of(components +
                       "steps:\n  - {kind: invoke, component: a, inputs: {p: x}}\n"
                       "  - {kind: loop, continue_when: go, max_iterations: m, steps: [{kind: invoke, component: b}]}\n"
                       "  - {kind: sequence, steps: [{kind: invoke, component: c}]}\n");
  std::vector<std::string> names;
  // A sequence is looked into and a loop is not: 'c' is collected from inside the sequence, while
  // 'b' is left out because it runs once per iteration.
  for (const auto* invoke : collect_invoke_steps(rt->workflow->lowered.root)) names.push_back(invoke->component);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(collect_invoke_steps(rt->workflow->lowered.root)[0]->inputs, (Bindings{{"p", "x"}}));

  // Carried: by a loop; not carried: a session cell nothing reads, or an
  // invocation-scoped one.
  const std::string loop = "steps: [{kind: loop, continue_when: go, max_iterations: m, carried: [{cell: s, next: n}], "
                           "steps: [{kind: invoke, component: a, outputs: {q: n}}]}]\n";
  // The three cases differ by one part each. The first has a session cell and a loop that carries
  // it, the second drops the loop, and the third keeps the loop but narrows the cell's scope, so
  // both parts are shown to be required.
  EXPECT_TRUE(has_carried_session_state(metadata::index_workflow_invocations(metadata::workflow_test::workflow(
      components + "state: {" + metadata::workflow_test::cell("s", "initializer: x") + "}\n" + loop))));
  EXPECT_FALSE(has_carried_session_state(metadata::index_workflow_invocations(metadata::workflow_test::workflow(
      components + "state: {" + metadata::workflow_test::cell("s", "initializer: x") + "}\nsteps: []\n"))));
  EXPECT_FALSE(has_carried_session_state(metadata::index_workflow_invocations(metadata::workflow_test::workflow(
      components + "state: {s: {contract: $C, scope: invocation, initializer: x, recurrence: {kind: invariant}}}\n" +
      loop))));
}

// A proposer that reads the target's cache through a shared service group.
std::string borrowed(std::string owner_access, std::string owner_invoke) {
  // The draft reads 'kv' through its 'past' port, and the target is the possible owner, publishing
  // on 'present'. The second argument is pasted after the draft's invocation inside the step list,
  // so it must start with a comma or be empty.
  return "components: {target: {implementation: {kind: binding}}, draft: {implementation: {kind: binding}}}\n"
         "state: {kv: {contract: $C, scope: invocation, initializer: kv0, recurrence: {kind: invariant}, "
         "service_group: g}}\n"
         "serving: {active: a, done: d, state_service: {groups: {g: {kind: full_attention, layout: bnsh, ports: {"
         "draft: {kv: {input: past, access: read_only}}, target: {kv: {input: past, output: present, access: " +
         owner_access + "}}}}}}}\n"
         "steps: [{kind: invoke, component: draft, inputs: {past: kv}}" + owner_invoke + "]\n";
}

TEST(SpeculativeBoundaries, BorrowedStateNeedsAnInvokedPublishingOwner) {
  auto check = [](const std::string& yaml) {
    auto r = check_borrowed_state_owners(metadata::workflow_test::workflow(yaml), "draft", "target");
    // A success is shown as the cell and the value that the owner's invocation publishes it under,
    // which is what a borrower would have to read.
    return r ? fmt::format("{}={}", r->at(0).first, r->at(0).second) : r.error().message;
  };
  EXPECT_EQ(check(borrowed("read_write", ", {kind: invoke, component: target, outputs: {present: kv_next}}")),
            "kv=kv_next");
  // The refusals below follow the chain an owner has to satisfy: read-write access to the cell,
  // then an invocation in the workflow, then an output port bound to a value. Each case meets the
  // earlier conditions and fails the next.
  EXPECT_EQ(check(borrowed("read_only", "")).rfind("component 'draft' borrows state cell 'kv' read-only, but no other "
                                                   "component in its service group owns that cell read-write", 0),
            0u);
  EXPECT_EQ(check(borrowed("read_write", "")),
            "state cell 'kv' is owned by component 'target', which the workflow never invokes, so 'draft' has nothing "
            "to borrow");
  // Invoking the target is not enough: with 'present' unbound, the updated cell has no value name
  // for the draft to borrow.
  EXPECT_EQ(check(borrowed("read_write", ", {kind: invoke, component: target}")),
            "component 'target' owns state cell 'kv' through output port 'present', which its invocation does not "
            "bind to a value");
  // The first invocation in document order counts: a loop's body before a
  // later top-level call.
  const Value spec = metadata::workflow_test::workflow(
      "components: {c: {implementation: {kind: binding}}}\n"
      "steps: [{kind: loop, steps: [{kind: invoke, component: c, inputs: {x: first}}], continue_when: p, "
      "max_iterations: n}, {kind: invoke, component: c, inputs: {x: second}}]\n");
  auto found = find_component_invocation(spec.field(sc::kWorkflowSteps), "c");
  ASSERT_TRUE(found);
  // 'first' is bound inside the loop and 'second' at the top level, so this fails if the search
  // visits top-level steps before nested ones.
  EXPECT_EQ(found->inputs.at("x"), "first");
  // A component that no step invokes gives an empty result, not an error, so callers must test it
  // before reading the bindings.
  EXPECT_FALSE(find_component_invocation(spec.field(sc::kWorkflowSteps), "other"));
}

}  // namespace
}  // namespace corvane::engine::pipeline
