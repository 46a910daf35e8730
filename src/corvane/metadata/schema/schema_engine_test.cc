// The engine's written records: the memory-strategy plan's JSON text, the
// debug form of read workflow records, the turn and publication texts and the
// interpreter's helpers.
#include "corvane/metadata/schema/schema_engine.h"

#include <gtest/gtest.h>

#include <limits>

#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;

// Both comparisons are on the whole text, so a missing key, a changed order or stray whitespace
// fails the test. The default plan covers absent and empty values; the second plan then overwrites
// the fields so that the written values can be told apart.
TEST(MemoryStrategyPlanJson, WritesEveryKeyInOrder) {
  MemoryStrategyPlan p;
  // In a default plan an absent optional is written as null and an empty list as [], so a reader
  // finds each key whether or not it was set.
  EXPECT_EQ(memory_strategy_plan_json(p),
            R"({"strategy":"Unknown","inferred_strategy":"Unknown","weight_access_pattern":"Unknown",)"
            R"("total_weight_bytes":0,"resident_f32_cache_bytes":0,"f32_weight_cache_admitted":false,)"
            R"("kv_bytes_per_token":null,"per_layer_weight_bytes":[],"resolved_device_budget_bytes":null,)"
            R"("fits_resolved_device_budget":null,"application":{"weight_offload_enabled":false,)"
            R"("device_budget_bytes":null,"scan_resistant_dense":false,"managed_no_spill":false,)"
            R"("managed_limit_bytes":null,"device_budget_is_override":false,"auto_enabled_from_vram_limit":false},)"
            R"("advisory_only":false,"decisions":[]})");

  p.strategy = MemoryStrategyKind::MoeRoutingAware;
  p.inferred_strategy = MemoryStrategyKind::DynamicWeightResidency;
  p.weight_access_pattern = WeightAccessPattern::MoeRouted;
  // The largest 64-bit value must come out with all twenty digits. A writer that passed it through
  // a double would round it, since a double holds whole numbers exactly only up to 2^53.
  p.total_weight_bytes = std::numeric_limits<std::uint64_t>::max();
  p.resident_f32_cache_bytes = 1024;
  p.f32_weight_cache_admitted = true;
  p.kv_bytes_per_token = 4096;
  // Layer 0 comes first so that a zero index is seen to be written rather than dropped as a
  // default.
  p.per_layer_weight_bytes = {{0, 10}, {1, 20}};
  p.resolved_device_budget_bytes = 8;
  // This optional now holds false, which must print as false and not as null. A writer that tested
  // the value instead of its presence would confuse the two.
  p.fits_resolved_device_budget = false;
  // The values are given by position in declaration order. The sizes 7 and 9 differ from the
  // resolved budget of 8, so writing one byte count under another's key would show.
  p.application = {true, 7, true, true, 9, true, true};
  p.advisory_only = true;
  // The first decision has no inferred value and carries a quote and a line break, the second has
  // an inferred value and plain text. In the expected raw string, a\nb is a backslash followed by
  // the letter n, that is, the escaped form of the break.
  p.decisions = {{"strategy", "MoeRoutingAware", DecisionSource::ExplicitOverride, std::nullopt, "env \"override\"", "a\nb"},
                 {"offload", "on", DecisionSource::Inference, "off", "r", "e"}};
  EXPECT_EQ(memory_strategy_plan_json(p),
            R"({"strategy":"MoeRoutingAware","inferred_strategy":"DynamicWeightResidency","weight_access_pattern":"MoeRouted",)"
            R"("total_weight_bytes":18446744073709551615,"resident_f32_cache_bytes":1024,"f32_weight_cache_admitted":true,)"
            R"("kv_bytes_per_token":4096,"per_layer_weight_bytes":[{"layer_index":0,"bytes":10},{"layer_index":1,"bytes":20}],)"
            R"("resolved_device_budget_bytes":8,"fits_resolved_device_budget":false,"application":{"weight_offload_enabled":true,)"
            R"("device_budget_bytes":7,"scan_resistant_dense":true,"managed_no_spill":true,"managed_limit_bytes":9,)"
            R"("device_budget_is_override":true,"auto_enabled_from_vram_limit":true},"advisory_only":true,)"
            R"("decisions":[{"field":"strategy","value":"MoeRoutingAware","source":"ExplicitOverride","inferred_value":null,)"
            R"("reason":"env \"override\"","evidence":"a\nb"},{"field":"offload","value":"on","source":"Inference",)"
            R"("inferred_value":"off","reason":"r","evidence":"e"}]})");
}

// Each value is read and printed with one and the same descriptor. The printed names come from
// that descriptor and not from the JSON: "invoke" goes in and Invoke comes out.
TEST(DebugForm, WorkflowRecords) {
  // The maps left out of the JSON print as {} and not as None, because they are read as empty maps
  // rather than as absent optionals.
  Value invoke = read_ok(R"({"kind": "invoke", "component": "c"})", kWorkflowStep, false);
  EXPECT_EQ(debug_form(invoke, kWorkflowStep), R"(Invoke { component: "c", inputs: {}, outputs: {} })");

  // Fields print in the descriptor's order, not in the order of the JSON, so `when` comes before
  // `output`. The missing `value` prints as an empty string, while a missing optional such as
  // `axis` prints as None.
  Value emit = read_ok(R"({"kind": "emit", "output": "o", "mode": "finalize", "when": "w"})", kWorkflowStep, false);
  EXPECT_EQ(debug_form(emit, kWorkflowStep),
            R"(Emit { value: "", when: Some("w"), valid_length: None, output: "o", stream: None, mode: Finalize, axis: None })");

  // The four dimensions cover the three kinds: a number becomes Fixed, the exact text Any becomes
  // Any, and other text becomes a Symbol. The last symbol is unescaped when read and escaped again
  // when printed, so its quote survives the round trip.
  Value contract = read_ok(R"({"dtype": "fp32", "shape": ["batch", 128, "Any", "a\"b"],
                               "batch_layout": {"kind": "token_packed", "axis": 0, "levels": [{"offsets": "o", "owner": "w", "extent": "produced"}]},
                               "padding": [{"dimension": "batch", "valid_lengths": "n"}]})",
                           kTensorContract, false);
  EXPECT_EQ(debug_form(contract, kTensorContract),
            R"(TensorContract { dtype: "fp32", shape: [Symbol("batch"), Fixed(128), Any, Symbol("a\"b")], optional: false, )"
            R"(batch_layout: TokenPacked { axis: 0, levels: [OwnershipLevel { offsets: "o", owner: "w", extent: Some(Produced) }] }, )"
            R"(padding: [PaddedDimension { dimension: "batch", valid_lengths: "n" }] })");
  // A variant without data prints as its bare name, with no empty braces after it.
  Value shared = read_ok(R"({"kind": "runtime_sequence_state"})", kBatchLayout, false);
  EXPECT_EQ(debug_form(shared, kBatchLayout), "RuntimeSequenceState");

  // The case key is the string "true", not a boolean, so it prints in quotes. The nested sequence
  // is printed by the same rules as the outer step.
  Value branch = read_ok(R"({"kind": "branch", "predicate": "p", "cases": {"true": {"kind": "sequence", "steps": []}},
                             "outputs": {"x": {"cases": {"true": "a"}}}})",
                         kWorkflowStep, false);
  EXPECT_EQ(debug_form(branch, kWorkflowStep),
            R"(Branch { predicate: "p", cases: {"true": Sequence { steps: [] }}, default: None, )"
            R"(outputs: {"x": WorkflowBranchOutput { cases: {"true": "a"}, default: None }} })");

  // The `kind` key selects the variant and becomes its printed name, so it does not appear again
  // among the fields.
  Value source = read_ok(R"({"kind": "application", "name": "n"})", kInputSource, false);
  EXPECT_EQ(debug_form(source, kInputSource), R"(Application { name: "n" })");
  Value role = read_ok(R"({"kind": "runtime", "version": "1.0", "role": "sampling_top_k"})", kSemanticInputRole, false);
  EXPECT_EQ(debug_form(role, kSemanticInputRole), R"(Runtime { version: "1.0", role: SamplingTopK })");

  // In the pretty form Some(...) opens a level of its own, which puts "s" at eight spaces, four
  // more than its field. The last item of a level has a trailing comma too, and no line break
  // follows the closing brace.
  Value carry = read_ok(R"({"cell": "c", "initial": "s", "next": "n"})", kCarry, false);
  EXPECT_EQ(debug_form(carry, kCarry, true),
            "WorkflowCarry {\n"
            "    cell: \"c\",\n"
            "    initial: Some(\n"
            "        \"s\",\n"
            "    ),\n"
            "    next: \"n\",\n"
            "}");
  Value fam = read_ok(R"({"kind": "revisions", "version": "1"})", kOutputFamily, false);
  EXPECT_EQ(debug_form(fam, kOutputFamily), R"(Revisions { version: "1" })");
  // Literals carry no kind key; the JSON form decides. 1.5 becomes a Float and -2 an Int, and a
  // single value is wrapped in Scalar while the items of a List are not.
  Value params = read_ok(R"({"a": 1.5, "b": [true, -2, "t"]})", TypeDesc::map_of(kLiteralValue), false);
  EXPECT_EQ(debug_form(params, TypeDesc::map_of(kLiteralValue)),
            R"({"a": Scalar(Float(1.5)), "b": List([Bool(true), Int(-2), Text("t")])})");
}

TEST(TurnTexts, ErrorsAndPredicates) {
  EXPECT_EQ(publication_journal_error(7, TurnResolution::Aborted, "deliver provisional publications"),
            "output publication journal for transaction TurnTransactionId(7) is already aborted; cannot deliver "
            "provisional publications. Admit a new turn before publishing or resolving more output");
  // The highest identifier shows that it prints as an unsigned number; a signed conversion would
  // give -1.
  EXPECT_EQ(turn_transaction_error(std::numeric_limits<std::uint64_t>::max(), TurnResolution::Committed, "commit durable state"),
            "turn transaction TurnTransactionId(18446744073709551615) is already committed; cannot commit durable state. "
            "Admit a new turn before staging or resolving more work");
  EXPECT_EQ(turn_admission_missing_writer("kv"),
            "cannot admit an atomic turn: semantic session state 'kv' has no resolved final writer in the canonical "
            "state plan; join its writers before executing");
  EXPECT_EQ(turn_admission_snapshot_failed("kv", "out of memory"),
            "cannot admit an atomic turn: failed to snapshot semantic session state 'kv': out of memory");

  // In the rows below, arguments such as x, y and z are mostly fillers that do not match, so that
  // a row tests one rule at a time.
  struct Row {
    const char* name;
    const char* exact;
    const char* prefix;
    const char* stem;
    bool match;
  };
  // With the stem "present", present_1 fails because an underscore is no digit, yet it passes once
  // the prefix is "present_". An empty prefix matches every name, and an empty stem accepts the
  // empty name and 123 but not 12a. The comparison is case-sensitive, so X does not match x.
  for (const Row& r : {Row{"present", "x", "y", "present", true}, Row{"present0", "x", "y", "present", true},
                       Row{"present12", "x", "y", "present", true}, Row{"present_1", "x", "y", "present", false},
                       Row{"present_1", "x", "present_", "present", true}, Row{"anything", "x", "", "s", true},
                       Row{"", "x", "y", "", true}, Row{"123", "x", "y", "", true}, Row{"12a", "x", "y", "", false},
                       Row{"X", "x", "y", "z", false}, Row{"x", "x", "y", "z", true}}) {
    EXPECT_EQ(matches_name_or_indexed_prefix(r.name, r.exact, r.prefix, r.stem), r.match) << r.name;
  }

  EXPECT_EQ(find_builtin_adapter("corvane.telemetry", "1"), BuiltinAdapter::Telemetry);
  // Identifier and version must both match: a known identifier with another version finds nothing,
  // and so does an identifier that is not registered.
  EXPECT_EQ(find_builtin_adapter("corvane.telemetry", "2"), std::nullopt);
  EXPECT_EQ(find_builtin_adapter("corvane.text-assembly", "1"), BuiltinAdapter::TextAssembly);
  EXPECT_EQ(find_builtin_adapter("corvane.token-policy", "1"), std::nullopt);
  EXPECT_EQ(text_assembly_refusal("chat"),
            "text-assembly adapter 'chat' is an API-boundary contract and cannot be invoked inside a tensor workflow");
}

TEST(ResolveUniquePort, NoneOneOrMany) {
  // The predicate alone decides what fits, here by rank and element type. The role is only text
  // for the error message.
  auto rank3 = [](const SessionPort& p) { return p.shape.size() == 3 && p.element_type == "Float32"; };
  std::vector<SessionPort> none;
  // No fitting port is a success that holds nothing, so the outer result is checked before the
  // inner optional is read.
  auto r0 = resolve_unique_port(none, "logits_output", rank3);
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(*r0, std::nullopt);

  std::vector<SessionPort> ports = {{"input_ids", {1, -1}, "Int64"},
                                    {"logits", {1, -1, 32000}, "Float32"}};
  auto r1 = resolve_unique_port(ports, "logits_output", rank3);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, "logits");

  // Three of the four ports now fit, and the error lists them in the order given. The quote in the
  // last name checks that names are escaped, while element types print bare.
  ports.push_back({"hidden", {1, -1, 4096}, "Float32"});
  ports.push_back({"aux\"x", {2, 3, 4}, "Float32"});
  auto r3 = resolve_unique_port(ports, "logits_output", rank3);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error(),
            "cannot resolve logits_output from tensor shape because 3 ports match: [(\"logits\", Float32, [1, -1, 32000]), "
            "(\"hidden\", Float32, [1, -1, 4096]), (\"aux\\\"x\", Float32, [2, 3, 4])]; declare the port's role in "
            "pipeline.workflow.components.<component>.ports.roles");
}

TEST(ContractComparison, ShapesPaddingAndTexts) {
  auto shape = [](const char* json) { return read_ok(json, kShape, false); };
  // `pos` is the position expected after the call, which is checked whether or not a conflict is
  // found.
  struct Row {
    const char* a;
    const char* b;
    bool conflict;
    std::size_t pos;
  };
  // [1, 8] against [1, 16] conflicts at index 1 and leaves `pos` at 2. A symbol against 16 is no
  // conflict but also ends at 2, so only the returned flag tells the cases apart. In the last row
  // the scan stops at 5 against 3 and leaves index 2 unvisited.
  for (const Row& r : {Row{"[1, 8]", "[1, 16]", true, 2}, Row{"[1, \"N\"]", "[1, 16]", false, 2},
                       Row{"[\"M\", 8]", "[\"N\", 8]", false, 2}, Row{"[]", "[]", false, 0},
                       Row{"[\"Any\", 3, 4]", "[7, 5, 4]", true, 2}}) {
    // `pos` is both the start and the result, so it has to be set back to zero for each row.
    std::size_t pos = 0;
    EXPECT_EQ(shape_fixed_dimensions_conflict(shape(r.a), shape(r.b), pos), r.conflict) << r.a << " " << r.b;
    EXPECT_EQ(pos, r.pos) << r.a;
  }
  EXPECT_TRUE(representations_equal(shape(R"(["b", "Any", 3])"), shape(R"(["b", "Any", 3])"), 3));
  // Only the exact spelling Any is the wildcard; the lower-case "any" is an ordinary symbol and
  // therefore differs from it.
  EXPECT_FALSE(representations_equal(shape(R"(["b", "Any"])"), shape(R"(["b", "any"])"), 2));

  TypeDesc pads = TypeDesc::list_of(kPaddedDimensionType);
  // Entries are written here as arrays, filled by position: "t" is the dimension and "lens" the
  // name of its valid lengths.
  Value p1 = read_ok(R"([["t", "lens"]])", pads, false);
  Value p2 = read_ok(R"([["t", "other"]])", pads, false);
  EXPECT_TRUE(padded_dimensions_equal(p1, p1, 1));
  EXPECT_FALSE(padded_dimensions_equal(p1, p2, 1));
  // With a length of zero there is no entry to compare, so the lists agree.
  EXPECT_TRUE(padded_dimensions_equal(read_ok("[]", pads, false), read_ok("[]", pads, false), 0));

  Value c1 = read_ok(R"({"dtype": "fp16", "shape": ["b"], "batch_layout": {"kind": "request_aligned", "axis": 0}})",
                     kTensorContract, false);
  // The two contracts differ only in the axis inside the batch layout, so the comparison has to
  // descend into nested values to tell them apart.
  Value c2 = read_ok(R"({"dtype": "fp16", "shape": ["b"], "batch_layout": {"kind": "request_aligned", "axis": 1}})",
                     kTensorContract, false);
  EXPECT_TRUE(tensor_contracts_identical(c1, c1));
  EXPECT_FALSE(tensor_contracts_identical(c1, c2));

  EXPECT_EQ(ssa_value_without_semantic_source_error(std::nullopt, "hidden_out"),
            "SSA value 'hidden_out' with no proved semantic source");
  // A recorded description is returned as it stands, and the value's name is not used.
  EXPECT_EQ(ssa_value_without_semantic_source_error(std::string("recorded"), "hidden_out"), "recorded");

  // The ports are given as z, then a, but print in key order, so the text does not depend on the
  // order in the JSON.
  Value scatter = read_ok(R"({"kind": "indexed_scatter", "write_indices": "w", "capacity": "c",
                              "kv_length_ports": {"z": "p1", "a": "p\"2"}})",
                          kStateUpdate, false);
  EXPECT_EQ(debug_form(scatter, kStateUpdate),
            R"(IndexedScatter { write_indices: "w", capacity: "c", write_indices_ports: {}, kv_length_ports: {"a": "p\"2", "z": "p1"} })");
  // A variant type without data is read from a bare JSON string and prints as the variant's name
  // without quotes.
  EXPECT_EQ(debug_form(read_ok(R"("finalize")", kEmitMode, false), kEmitMode), "Finalize");
  EXPECT_EQ(debug_form(read_ok(R"("compression_carry")", kStatePortRole, false), kStatePortRole), "CompressionCarry");
}

}  // namespace
}  // namespace corvane::metadata::schema
