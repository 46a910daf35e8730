// Whole-document validation: each rule shown by a small document that breaks
// it and the exact messages it yields, a sound document that yields none, and
// documents with several faults reported in the fixed order.
#include "corvane/metadata/validate/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {
namespace {

using schema::kTensorContract;
using schema::tensor_contracts_equal;
using schema::tensor_contracts_strictly_equal;
using schema_test::read_ok;
using Strings = std::vector<std::string>;

Value read_doc(const std::string& yaml) {
  auto r = schema::read_inference_metadata(yaml, true);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << "\n" << yaml;
  return r ? std::move(*r) : Value::record(std::size(schema::kInferenceMetadataFields));
}

Strings violations(const std::string& yaml) { return validate_inference_metadata(read_doc(yaml)); }

// A workflow document at `version` with the given YAML blocks (each indented
// as members of `pipeline.workflow`), around a fixed skeleton.
std::string workflow_doc(const std::string& version, const std::string& body) {
  std::string doc;
  if (!version.empty()) doc += "schema_version: \"" + version + "\"\n";
  doc += "pipeline:\n  workflow:\n" + body;
  // The skeleton's keys where the body leaves them out.
  for (const char* key : {"manifest", "components", "steps"})
    if (body.find(std::string("    ") + key + ":") == std::string::npos)
      doc += std::string("    ") + key + (key[0] == 's' ? ": []\n" : ": {}\n");
  return doc;
}

// The feature phrase and remedies shared by several expected messages.
const std::string kFamilies = "workflow output families, logical streams, and typed revision operations";
std::string not_legal_family(const std::string& path, const std::string& v) {
  return path + " is not legal in authored schema version " + v + "; " + kFamilies +
         " require minimum schema version v1.5. Remove the v1.5-only declaration to retain legacy output semantics, "
         "or migrate/re-emit the package with `schema_version: \"v1.5\"` and explicit output families";
}
std::string family_required(const std::string& path, const std::string& v) {
  return path + " is required in authored schema version " + v + "; " + kFamilies +
         " begin at schema version v1.5. Declare exactly one of `{ kind: materialized }`, `{ kind: events }`, or "
         "`{ kind: revisions, version: \"1\" }`.";
}

// ---- a sound document ----

const char* kSoundDocument = R"(schema_version: "1.8"
package:
  tokenizer:
    algorithm: bpe
    special_tokens: {eos_token_id: [2]}
  tool_protocol: {identity: tagged-json, version: v1}
pipeline:
  workflow:
    manifest: {}
    publication_mode: provisional_revisions
    inputs:
      prompt:
        contract: {dtype: int64, shape: [batch, seq], batch_layout: {kind: request_aligned, axis: 0}}
        role: {kind: runtime, version: "1", role: prompt_tokens}
        source: {kind: request}
      image:
        contract: {dtype: fp32, shape: [batch, 3, 224, 224]}
        role: {kind: runtime, version: "1", role: media}
        source: {kind: request}
        required: false
        present_as: has_image
    outputs:
      tokens:
        contract: {dtype: int64, shape: [batch, Any]}
        role: tokens
        family: {kind: revisions, version: "1"}
        stage: post_adapter
      speech:
        contract: {dtype: uint8, shape: [Any]}
        role: audio
        family: {kind: revisions, version: "1"}
        stage: post_adapter
        media: {container: wav, encoding: pcm_s16_le, sample_rate_hz: 24000, channels: 1}
    components:
      decoder:
        implementation: {kind: onnx, artifact: decoder.onnx}
        batch_capacity: {}
    steps:
      - kind: sequence
        steps:
          - kind: invoke
            component: decoder
            outputs: {logits: next, finished: done}
          - kind: emit
            value: next
            output: tokens
            stream: main
            mode: append
          - kind: branch
            predicate: done
            cases:
              finish: {kind: emit, output: tokens, mode: finalize}
)";

TEST(MetadataValidation, SoundDocumentsHaveNoViolation) {
  EXPECT_EQ(violations(kSoundDocument), Strings{});
  EXPECT_EQ(violations("{}"), Strings{});  // a document with no keys at all
  // Pure: the same document gives the same list twice.
  Value bad = read_doc(workflow_doc("1.8", "    outputs: {o: {contract: {dtype: f64, shape: []}, role: tensor, "
                                           "stage: pre_adapter}}\n"));
  EXPECT_EQ(validate_inference_metadata(bad), validate_inference_metadata(bad));
  EXPECT_EQ(validate_inference_metadata(bad).size(), 4u);  // with the empty root sequence
}

// ---- the entry: tool protocol texts and the declared version ----

TEST(MetadataValidation, ToolProtocolAndDeclaredVersion) {
  struct Case {
    std::string doc;
    Strings expected;
  };
  const std::string unreadable =
      "schema_version 'one' is not a version this reader can compare. Write it as 'v<major>.<minor>' — 'v1.8' is the "
      "newest this build reads — or leave it out to mean 'v1.0'";
  const std::string emit_event =
      "    outputs: {o: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter}}\n"
      "    steps: [{kind: emit, value: x, output: o, mode: event, stream: s}]\n";
  const Case cases[] = {
      {"schema_version: \"1.3\"\npackage: {tool_protocol: {identity: '   ', version: ''}}\n",
       {"package.tool_protocol.identity must name one exact non-empty protocol identity; omit tool_protocol when the "
        "package does not support tools",
        "package.tool_protocol.version must name one exact non-empty protocol version; specify the version whose "
        "rendering and envelope semantics the package uses"}},
      // Too new: the workflow runs at 2.0 (E5 and E6 apply), then the version
      // message, and no gate (2.0 would need publication_mode and families).
      {workflow_doc("2.0", emit_event),
       {"pipeline.workflow.steps[0] selects Event for output 'o', but its declared family Materialized does not "
        "permit that operation",
        "pipeline.workflow.steps[0].stream names a stream for materialized output 'o'; materialized values have "
        "exactly one output head",
        "pipeline.workflow.steps.nodes[0].value references value 'x' before definition",
        "this package declares inference-metadata schema version v2.0, and this build reads up to v1.8"}},
      // Unreadable: the workflow runs at 1.0 (no E5/E6 for an undeclared
      // family), then the parse message once, and no gate (1.0 would refuse
      // the stream).
      {workflow_doc("one", emit_event),
       {"pipeline.workflow.steps.nodes[0].value references value 'x' before definition", unreadable}},
  };
  for (const Case& c : cases) EXPECT_EQ(violations(c.doc), c.expected) << c.doc;
}

TEST(MetadataValidation, ReportRenderings) {
  const Violations v = {"first", "say \"x\""};
  EXPECT_EQ(invalid_metadata_message(v), "Invalid inference metadata: first; say \"x\"");
  EXPECT_EQ(invalid_metadata_list_message(v), R"(Invalid inference metadata: ["first", "say \"x\""])");
}

// ---- contract comparisons and basics ----

TEST(MetadataValidation, ContractEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool loose, strict;
  };
  const Case cases[] = {
      {"{dtype: bf16, shape: []}", "{dtype: bfloat16, shape: []}", true, true},
      {"{dtype: bf16, shape: []}", "{dtype: bf16, shape: []}", true, true},
      {"{dtype: float, shape: []}", "{dtype: float32, shape: []}", false, false},
      {"{dtype: FP16, shape: []}", "{dtype: float16, shape: []}", false, false},
      {"{dtype: fp32, shape: [1, seq, 64]}", "{dtype: fp32, shape: [1, 128, 64]}", true, false},
      {"{dtype: fp32, shape: [seq]}", "{dtype: fp32, shape: [batch]}", true, false},
      {"{dtype: fp32, shape: [Any]}", "{dtype: fp32, shape: [Any]}", true, true},
      {"{dtype: fp32, shape: [1, 2]}", "{dtype: fp32, shape: [1, 3]}", false, false},
      {"{dtype: fp32, shape: [1]}", "{dtype: fp32, shape: [1, 1]}", false, false},
      {"{dtype: fp32, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 2}}",
       "{dtype: fp32, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 3}}", false, false},
      {"{dtype: fp32, shape: [], batch_layout: {kind: request_aligned, axis: 0}}",
       "{dtype: fp32, shape: [], batch_layout: {kind: request_aligned, axis: 1}}", false, false},
      {"{dtype: fp32, shape: [], batch_layout: {kind: shared}}", "{dtype: fp32, shape: []}", true, true},
      {"{dtype: fp32, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: "
       "[{offsets: o, owner: w, extent: preserved}]}}",
       "{dtype: fp32, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: "
       "[{offsets: o, owner: w, extent: produced}]}}",
       false, false},
      {"{dtype: fp32, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o, owner: w}]}}",
       "{dtype: fp32, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o, owner: w}]}}",
       true, true},
      {"{dtype: fp32, shape: [], optional: true}", "{dtype: fp32, shape: []}", true, true},
      {"{dtype: fp32, shape: [], padding: [{dimension: a, valid_lengths: x}, {dimension: b, valid_lengths: y}]}",
       "{dtype: fp32, shape: [], padding: [{dimension: b, valid_lengths: y}, {dimension: a, valid_lengths: x}]}",
       false, false},
  };
  for (const Case& c : cases) {
    Value a = read_ok(c.a, kTensorContract, true), b = read_ok(c.b, kTensorContract, true);
    EXPECT_EQ(tensor_contracts_equal(a, b), c.loose) << c.a << " vs " << c.b;
    EXPECT_EQ(tensor_contracts_equal(b, a), c.loose) << c.b << " vs " << c.a;
    EXPECT_EQ(tensor_contracts_strictly_equal(a, b), c.strict) << c.a << " vs " << c.b;
  }
}

TEST(MetadataValidation, ContractBasics) {
  struct Case {
    const char* contract;
    Strings expected;
  };
  auto dtype_msg = [&](const char* d) { return "workflow input 'x' uses dtype '" + std::string(d) +
                                               "', which is not a tensor dtype this format can name"; };
  const Case cases[] = {
      {"{dtype: float64, shape: []}", {dtype_msg("float64")}},
      {"{dtype: double, shape: []}", {dtype_msg("double")}},
      {"{dtype: int4, shape: []}", {dtype_msg("int4")}},
      {"{dtype: Float32, shape: []}", {dtype_msg("Float32")}},
      {"{dtype: '', shape: []}", {dtype_msg("")}},
      {"{dtype: float8_e4m3fn, shape: []}", {}},
      {"{dtype: float32, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 0}}",
       {"workflow input 'x' declares request_expanded.factor 0; the expansion factor must be at least 1"}},
      {"{dtype: f64, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 0}}",
       {"workflow input 'x' declares request_expanded.factor 0; the expansion factor must be at least 1",
        dtype_msg("f64")}},
      {"{dtype: float32, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 1}}", {}},
  };
  for (const Case& c : cases) {
    Violations out;
    check_tensor_contract_basics("workflow input 'x'", read_ok(c.contract, kTensorContract, true), out);
    EXPECT_EQ(out, c.expected) << c.contract;
  }
}

TEST(MetadataValidation, ControlValues) {
  enum Check { Bool, Static, Row };
  struct Case {
    Check check;
    const char* contract;
    Strings expected;
  };
  const Case cases[] = {
      {Bool, "{dtype: uint8, shape: [1]}", {"p must have bool dtype"}},
      {Bool, "{dtype: bool, shape: [2, 3]}", {"p must be a scalar or rank-one row tensor"}},
      {Bool, "{dtype: bool, shape: [n]}", {}},
      {Static, "{dtype: int64, shape: []}", {}},
      {Static, "{dtype: int32, shape: [1]}", {}},
      {Static, "{dtype: int64, shape: [4]}", {"p rank-one control contract must have static shape [1]"}},
      {Static, "{dtype: int64, shape: [n]}", {"p rank-one control contract must have static shape [1]"}},
      {Static, "{dtype: float32, shape: [2, 2]}",
       {"p must have an integer dtype", "p must be a scalar or rank-one tensor"}},
      {Row, "{dtype: int32, shape: [batch]}", {}},
      {Row, "{dtype: fp32, shape: [b, 2]}", {"p must have an integer dtype", "p must be a scalar or rank-one tensor"}},
  };
  for (const Case& c : cases) {
    Violations out;
    const Value contract = read_ok(c.contract, kTensorContract, true);
    if (c.check == Bool) check_bool_control(contract, "p", out);
    if (c.check == Static) check_static_integer_control(contract, "p", out);
    if (c.check == Row) check_row_integer_control(contract, "p", out);
    EXPECT_EQ(out, c.expected) << c.contract;
  }
}

TEST(MetadataValidation, ContractTransfers) {
  enum Check { Transfer, StateCurrent, StateBodyOutput, Prefix };
  struct Case {
    Check check;
    const char* a;
    const char* b;
    Strings expected;
  };
  const Case cases[] = {
      {Transfer, "{dtype: fp16, shape: [1, 8]}", "{dtype: float16, shape: [1, 16]}",
       {"p has incompatible dimensions at axis 1: 8 -> 16"}},
      {Transfer, "{dtype: float16, shape: [8]}", "{dtype: float32, shape: [8]}",
       {"p has incompatible tensor contracts: float16 rank 1 -> float32 rank 1"}},
      {Transfer, "{dtype: fp32, shape: [n, 3]}", "{dtype: fp32, shape: [4, m]}", {}},
      {StateCurrent, "{dtype: fp32, shape: [1, 64]}", "{dtype: fp32, shape: [1, 128]}",
       {"p has incompatible state dimension at axis 1"}},
      {StateBodyOutput, "{dtype: fp32, shape: [1, 64]}", "{dtype: fp32, shape: [1, 128]}", {}},
      {StateCurrent, "{dtype: fp32, shape: [1]}", "{dtype: int64, shape: [1, 128]}",
       {"p is incompatible with state contract int64 rank 2"}},
      {Prefix, "{dtype: fp32, shape: [1, 4]}", "{dtype: float32, shape: [1, 4]}",
       {"p has incompatible dtype or rank for prefix emission"}},
      {Prefix, "{dtype: int64, shape: [2, 5]}", "{dtype: int64, shape: [3, 9]}",
       {"p has incompatible fixed dimension at axis 0"}},
      {Prefix, "{dtype: int64, shape: []}", "{dtype: int64, shape: [3]}",
       {"p valid_length requires emitted value and output contracts with rank >= 1"}},
  };
  const Value growing = read_ok("{kind: growing, axis: 1, increment: n, max: m}", schema::kShapeRecurrence, true);
  for (const Case& c : cases) {
    Violations out;
    const Value a = read_ok(c.a, kTensorContract, true), b = read_ok(c.b, kTensorContract, true);
    if (c.check == Transfer) check_contract_transfer(a, b, "p", out);
    if (c.check == StateCurrent) check_state_contract(a, b, growing, false, "p", out);
    if (c.check == StateBodyOutput) check_state_contract(a, b, growing, true, "p", out);
    if (c.check == Prefix) check_prefix_emission(a, b, "p", out);
    EXPECT_EQ(out, c.expected) << c.a << " -> " << c.b;
  }
}

// ---- the workflow interface ----

// The skeleton's empty step list is an empty root sequence, a fault of its
// own; tables about other rules leave that one message out.
const std::string kEmptyRoot = "pipeline.workflow.steps.nodes must not be empty";
Strings without_empty_root(Strings found, const std::string& doc) {
  if (doc.find("    steps: []\n") != std::string::npos) std::erase(found, kEmptyRoot);
  return found;
}

struct WorkflowCase {
  const char* name;
  std::string version;
  std::string body;
  Strings expected;
};

void expect_workflow_cases(const std::vector<WorkflowCase>& cases) {
  for (const WorkflowCase& c : cases) {
    Violations out;
    Value doc = read_doc(workflow_doc(c.version, c.body));
    validate_pipeline_workflow(doc.field(schema::kPipelineKey).field(0),
                               *parse_schema_version(c.version.empty() ? std::nullopt
                                                                       : std::optional<std::string_view>(c.version)),
                               out);
    EXPECT_EQ(without_empty_root(out, workflow_doc(c.version, c.body)), c.expected) << c.name;
  }
}

// One phase of the workflow checks on its own.
void expect_phase_cases(void (*phase)(const Value&, Violations&), const std::vector<WorkflowCase>& cases) {
  for (const WorkflowCase& c : cases) {
    Value doc = read_doc(workflow_doc(c.version, c.body));
    Violations out;
    phase(doc.field(schema::kPipelineKey).field(0), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

std::string input(const std::string& name, const std::string& fields) {
  return "      " + name + ": {contract: {dtype: int64, shape: []}, " + fields + "}\n";
}
const std::string kRequestMedia = "role: {kind: runtime, version: '1', role: media}, source: {kind: request}";
const std::string kRequestTokens = "role: {kind: runtime, version: '1', role: prompt_tokens}, source: {kind: request}";

TEST(MetadataValidation, PublicationModeAndFamilies) {
  const std::string out_rev = "    outputs: {o: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter, "
                              "family: {kind: revisions, version: '1.0'}}}\n";
  expect_workflow_cases({
      {"provisional with a non-1 revision", "1.8", "    publication_mode: provisional_revisions\n" + out_rev,
       {"pipeline.workflow.publication_mode is provisional_revisions, but output 'o' has family Revisions { version: "
        "\"1.0\" }; provisional publication requires every affected output to declare `family: { kind: revisions, "
        "version: \"1\" }` so its transaction can be reconciled without inventing inverse operations",
        "pipeline.workflow.outputs.o.family.version is '1.0', but this runtime implements typed revision protocol "
        "version '1'; declare the exact supported version rather than relying on a compatible-looking revision"}},
      {"provisional with an undeclared family", "1.4",
       "    publication_mode: provisional_revisions\n"
       "    outputs: {o: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter}}\n",
       {"pipeline.workflow.publication_mode is provisional_revisions, but output 'o' has family Materialized; "
        "provisional publication requires every affected output to declare `family: { kind: revisions, version: "
        "\"1\" }` so its transaction can be reconciled without inventing inverse operations"}},
      {"commit_only with revision 1", "1.8",
       "    publication_mode: commit_only\n    outputs: {o: {contract: {dtype: int64, shape: []}, role: tokens, "
       "stage: post_adapter, family: {kind: revisions, version: '1'}}}\n",
       {}},
  });
}

TEST(MetadataValidation, WorkflowInputs) {
  const std::string opaque = "role: {kind: opaque}";
  expect_workflow_cases({
      {"opaque request input", "", "    inputs:\n" + input("a", opaque + ", source: {kind: request}"),
       {"workflow request input 'a' must declare one versioned runtime role"}},
      {"optional without default or predicate", "",
       "    inputs:\n" + input("a", opaque + ", source: {kind: application, name: n}, required: false"),
       {"workflow input 'a' cannot be optional without a literal default or present_as predicate"}},
      {"required literal input with present_as and a default", "",
       "    inputs:\n" + input("a", opaque + ", source: {kind: literal}, default: 3, present_as: has_a"),
       {"workflow input 'a' uses present_as but is required; presence predicates are only valid for optional inputs",
        "workflow input 'a' cannot combine present_as with a literal default",
        "workflow input 'a' can use present_as only with request or application sources"}},
      {"blank present_as on a token input", "",
       "    inputs:\n" + input("a", kRequestTokens + ", required: false, present_as: '  '"),
       {"workflow request input 'a' can use present_as only with media, constraint, or session_id roles whose "
        "absence is observable",
        "workflow input 'a' has an empty present_as value"}},
      {"present_as collisions", "",
       "    inputs:\n" + input("a", kRequestMedia + ", required: false, present_as: flag") +
           input("b", kRequestMedia + ", required: false, present_as: flag") +
           input("c", kRequestMedia + ", required: false, present_as: a"),
       {"workflow input 'b' present_as value 'flag' collides with another initial SSA value",
        "workflow input 'c' present_as value 'a' collides with another initial SSA value"}},
      {"input contract basics", "",
       "    inputs:\n      a: {contract: {dtype: int4, shape: []}, " + kRequestTokens + "}\n",
       {"workflow input 'a' uses dtype 'int4', which is not a tensor dtype this format can name"}},
  });
}

TEST(MetadataValidation, OptionalInputScoping) {
  auto scoping = [](const Value& w, Violations& out) {
    auto plan = build_state_plan(w);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    check_optional_input_scoping(lower_workflow(*plan).root, "pic", "has_pic", "pipeline.workflow.steps", out);
  };
  const std::string head =
      "    components: {c: {implementation: {kind: binding}}}\n"
      "    steps:\n      - kind: branch\n        predicate: has_pic\n        cases:\n";
  const std::string read = "{kind: invoke, component: c, inputs: {x: pic}}";
  const std::string S = "pipeline.workflow.steps.nodes[0]";
  auto outside = [](const std::string& site) {
    return site + " reads optional input 'pic' outside the true case of its present_as predicate 'has_pic'";
  };
  expect_phase_cases(scoping, {
      {"read in the true case", "", head + "          'true': " + read + "\n", {}},
      {"read in a loop body nested in the true case", "",
       head + "          'true': {kind: loop, continue_when: go, max_iterations: n, steps: [" + read + "]}\n", {}},
      {"read in the false case, True, yes and the default", "",
       head + "          'false': " + read + "\n          'True': " + read + "\n          'yes': " + read +
           "\n        default: " + read + "\n",
       {outside(S + ".cases.True.inputs.x"), outside(S + ".cases.false.inputs.x"), outside(S + ".cases.yes.inputs.x"),
        outside(S + ".default.inputs.x")}},
      {"a branch on the input itself", "",
       "    steps:\n      - {kind: branch, predicate: pic, cases: {'true': {kind: sequence, steps: []}}}\n",
       {outside(S + ".predicate")}},
      {"loop and emit read sites", "",
       "    steps:\n      - {kind: loop, continue_when: pic, max_iterations: pic, steps: []}\n"
       "      - {kind: emit, value: pic, when: pic, valid_length: pic, output: o, mode: append}\n",
       {outside(S + ".continue_when"), outside(S + ".max_iterations"),
        outside("pipeline.workflow.steps.nodes[1].value"), outside("pipeline.workflow.steps.nodes[1].when"),
        outside("pipeline.workflow.steps.nodes[1].valid_length")}},
      {"a carry entering from the input and leaving the body as it", "",
       "    state: {h: {contract: {dtype: fp32, shape: []}, scope: invocation, initializer: z, "
       "recurrence: {kind: invariant}}}\n"
       "    steps: [{kind: loop, continue_when: go, max_iterations: n, carried: [{cell: h, initial: pic, next: pic}], "
       "steps: []}]\n",
       {outside(S + ".carried[0].current"), outside(S + ".carried[0].body_output")}},
      {"branch outputs", "",
       head + "          'true': {kind: sequence, steps: []}\n          'false': {kind: sequence, steps: []}\n"
              "        outputs: {y: {cases: {'true': pic, 'false': pic}, default: pic}, z: {cases: {'true': pic}}}\n",
       {S + ".outputs.y.cases.false reads optional input 'pic' outside its presence branch",
        outside(S + ".outputs.y.default")}},
  });
}

TEST(MetadataValidation, Lowering) {
  // A workflow that does not lower keeps its earlier messages and gets no
  // input or output message.
  expect_workflow_cases({
      {"unknown component after a bad family version", "",
       "    outputs: {o: {contract: {dtype: int4, shape: []}, role: tokens, stage: post_adapter, "
       "family: {kind: revisions, version: '2'}}}\n"
       "    inputs: {a: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: request}}}\n"
       "    steps: [{kind: invoke, component: ghost}]\n",
       {"pipeline.workflow.outputs.o.family.version is '2', but this runtime implements typed revision protocol "
        "version '1'; declare the exact supported version rather than relying on a compatible-looking revision",
        "pipeline.workflow lowering failed: workflow invoke references unknown component 'ghost'"}},
      {"scoping runs after the input checks", "",
       "    inputs: {pic: {contract: {dtype: fp32, shape: []}, role: {kind: opaque}, source: {kind: request}, "
       "required: true, present_as: has_pic}}\n"
       "    outputs: {o: {contract: {dtype: fp32, shape: []}, role: tensor, stage: post_adapter}}\n"
       "    steps: [{kind: emit, value: pic, output: o, mode: replace}]\n",
       {"workflow request input 'pic' must declare one versioned runtime role",
        "workflow input 'pic' uses present_as but is required; presence predicates are only valid for optional "
        "inputs",
        "workflow request input 'pic' can use present_as only with media, constraint, or session_id roles whose "
        "absence is observable",
        "pipeline.workflow.steps.nodes[0].value reads optional input 'pic' outside the true case of its present_as "
        "predicate 'has_pic'"}},
  });
}

std::string row(const std::string& dtype) {
  return "{dtype: " + dtype + ", shape: [b], batch_layout: {kind: request_aligned, axis: 0}}";
}
// One literal workflow input entry under `inputs:`.
std::string literal_input(const std::string& name, const std::string& contract) {
  return "      " + name + ": {contract: " + contract + ", role: {kind: opaque}, source: {kind: literal}}\n";
}

// ---- the step walk: values, ports, emissions, loops and branches ----

TEST(MetadataValidation, StepWalkValuesPortsAndEmissions) {
  const std::string S = "pipeline.workflow.steps";
  const std::string a = "    inputs:\n" + literal_input("a", "{dtype: fp32, shape: [2]}");
  const std::string out = "    outputs: {o: {contract: {dtype: fp32, shape: [2]}, role: tensor, stage: post_adapter}}\n";
  const std::string onnx_free = "    components: {c: {implementation: {kind: onnx, artifact: c.onnx}}}\n";
  const std::string onnx_ported =
      "    components: {c: {implementation: {kind: onnx, artifact: c.onnx}, ports: {inputs: {x: {dtype: fp32, shape: "
      "[2]}, maybe: {dtype: fp32, shape: [2], optional: true}}, outputs: {y: {dtype: int64, shape: [3]}}}}}\n";
  const std::string big = "    inputs:\n" + literal_input("v", "{dtype: fp32, shape: [1, 3, 8, 8]}") +
                          literal_input("m", "{dtype: bool, shape: [2]}") +
                          "    outputs: {o: {contract: {dtype: fp32, shape: [1, 3, 8, Any]}, role: tensor, "
                          "stage: post_adapter}}\n";
  expect_workflow_cases({
      {"an invocation output redefines an input and keeps the port contract", "", a + out + onnx_ported +
       "    steps:\n      - {kind: invoke, component: c, inputs: {x: a}, outputs: {y: a}}\n"
       "      - {kind: emit, value: a, output: o, mode: replace}\n",
       {S + ".nodes[0].outputs.y redefines SSA value 'a'",
        S + ".nodes[1].output has incompatible tensor contracts: int64 rank 1 -> fp32 rank 1"}},
      {"an onnx component without ports binds anything and records no contract", "", a + out + onnx_free +
       "    steps:\n      - {kind: invoke, component: c, inputs: {any: a}, outputs: {thing: t}}\n"
       "      - {kind: emit, value: t, output: o, mode: replace}\n",
       {}},
      {"declared ports: unknown, missing and read before definition", "", a + onnx_ported +
       "    steps: [{kind: invoke, component: c, inputs: {extra: a, x: late}, outputs: {z: u}}]\n",
       {S + ".nodes[0].inputs has unknown port 'extra'", S + ".nodes[0].inputs.x references value 'late' before "
        "definition", S + ".nodes[0].outputs has unknown port 'z'", S + ".nodes[0].outputs is missing port 'y'"}},
      {"a control publication with a value, an undeclared output", "1.8", a +
       "    publication_mode: commit_only\n"
       "    outputs: {o: {contract: {dtype: fp32, shape: [2]}, role: tensor, stage: post_adapter, family: "
       "{kind: revisions, version: '1'}}}\n"
       "    steps:\n      - {kind: emit, output: o, mode: retract}\n"
       "      - {kind: emit, value: a, output: o, mode: retract}\n"
       "      - {kind: emit, value: a, output: gone, mode: replace}\n",
       {S + "[1].value names 'a' for payloadless Retract publication to output 'o' stream 'o'; remove the value "
            "because this operation cannot carry or discard a payload",
        S + ".nodes[1].value names 'a', but Retract carries no payload; remove `value` from this control publication",
        S + ".nodes[2] emits undeclared output 'gone'"}},
      {"axis beyond the rank, row-wise predicate, growth without axis at 1.1", "1.1", big +
       "    steps:\n      - {kind: emit, value: v, output: o, mode: append, axis: 4}\n"
       "      - {kind: emit, value: v, output: o, mode: append, when: m}\n",
       {S + ".nodes[0].axis is 4, outside the rank 4 of value it emits",
        S + ".nodes[1] grows a rank-4 output but names no axis; the default final axis is a spatial extent for a "
            "value of this rank, so the axis it grows along must be stated",
        S + ".nodes[1].when is row-wise but " + S + ".nodes[1].value declares no request_aligned batch_layout",
        S + "[1] emits 'v' into output 'o' with a per-row valid_length or guard, but 'o' does not declare "
            "request_aligned; ragged emission needs a declared row axis so the runtime can associate result rows "
            "with requests"}},
      {"growth without axis before 1.1", "", big + "    steps: [{kind: emit, value: v, output: o, mode: append}]\n",
       {}},
      {"an empty root sequence", "", a, {}},  // the skeleton's empty list: left out by the table helper
  });
  // The empty root itself, without the helper's filter.
  Violations found;
  Value doc = read_doc(workflow_doc("", ""));
  validate_pipeline_workflow(doc.field(schema::kPipelineKey).field(0), SchemaVersion{}, found);
  EXPECT_EQ(found, Strings{kEmptyRoot});
}

TEST(MetadataValidation, StepWalkLoops) {
  const std::string S = "pipeline.workflow.steps.nodes[0]";
  const std::string base =
      "    inputs:\n" + literal_input("n", "{dtype: int64, shape: []}") +
      literal_input("zero", "{dtype: fp32, shape: [4]}") + literal_input("go", "{dtype: bool, shape: []}") +
      "    components: {c: {implementation: {kind: binding}, ports: {inputs: {s: {dtype: fp32, shape: [4]}}, "
      "outputs: {s2: {dtype: fp32, shape: [4]}, more: {dtype: bool, shape: []}}}}}\n"
      "    state: {h: {contract: {dtype: fp32, shape: [4]}, scope: invocation, initializer: zero, "
      "recurrence: {kind: invariant}}}\n";
  const std::string body = "        steps: [{kind: invoke, component: c, inputs: {s: h}, outputs: {s2: h2, more: m}}]\n";
  expect_workflow_cases({
      {"a sound loop carries its cell and publishes next", "", base +
       "    steps:\n      - kind: loop\n        continue_when: go\n        max_iterations: n\n"
       "        carried: [{cell: h, next: h2}]\n" + body,
       {}},
      {"continuation defined only in the body, next redefines, int32 induction", "", base +
       "    steps:\n      - kind: loop\n        continue_when: m\n        max_iterations: n\n"
       "        iteration: {value: i, contract: {dtype: int32, shape: []}}\n"
       "        carried: [{cell: h, next: zero}]\n"
       "        steps: [{kind: invoke, component: c, inputs: {s: h}, outputs: {s2: zero, more: m}}]\n",
       {S + ".iteration must declare int64 rank 0 or rank 1, got int32 rank 0",
        S + ".continue_when references value 'm' before definition",
        S + ".body.nodes[0].outputs.s2 redefines SSA value 'zero'", S + ".carried.next redefines SSA value 'zero'"}},
      {"growing cell with an undefined increment, undefined bound", "",
       "    inputs:\n" + literal_input("zero", "{dtype: fp32, shape: [4]}") +
           literal_input("go", "{dtype: bool, shape: []}") +
           "    components: {c: {implementation: {kind: binding}, ports: {inputs: {s: {dtype: fp32, shape: [4]}}, "
           "outputs: {s2: {dtype: fp32, shape: [4]}}}}}\n"
           "    state: {h: {contract: {dtype: fp32, shape: [4]}, scope: invocation, initializer: zero, "
           "recurrence: {kind: growing, axis: 0, increment: inc, max: zero}}}\n"
           "    steps:\n      - kind: loop\n        continue_when: go\n        max_iterations: n\n"
           "        carried: [{cell: h, next: h2}]\n"
           "        steps: [{kind: invoke, component: c, inputs: {s: h}, outputs: {s2: h2}}]\n",
       {S + ".max_iterations references value 'n' before definition",
        S + ".carried.h.recurrence.increment references value 'inc' before definition",
        S + ".carried.h.recurrence.max must have an integer dtype",
        S + ".carried.h.recurrence.max rank-one control contract must have static shape [1]"}},
      {"an empty setup is accepted, an empty body is not", "", base +
       "    steps:\n      - kind: loop\n        continue_when: go\n        max_iterations: n\n"
       "        setup: []\n        steps: []\n",
       {S + ".body.nodes must not be empty"}},
  });
}

TEST(MetadataValidation, StepWalkBranches) {
  const std::string S = "pipeline.workflow.steps.nodes[0]";
  const std::string inputs = "    inputs:\n" + literal_input("x", "{dtype: fp32, shape: [4]}") +
                             literal_input("f", "{dtype: float32, shape: [4]}") +
                             literal_input("k", "{dtype: int8, shape: [1]}");
  const std::string comps =
      "    components:\n"
      "      two: {implementation: {kind: binding}, ports: {inputs: {i: {dtype: fp32, shape: [4]}}, outputs: "
      "{o: {dtype: float32, shape: [2]}}}}\n"
      "      three: {implementation: {kind: binding}, ports: {inputs: {i: {dtype: fp32, shape: [4]}}, outputs: "
      "{o: {dtype: fp32, shape: [3]}}}}\n";
  expect_workflow_cases({
      {"a sound branch joins its cases", "", inputs + comps +
       "    steps:\n      - kind: branch\n        predicate: k\n        cases:\n"
       "          a: {kind: invoke, component: two, inputs: {i: x}, outputs: {o: ya}}\n"
       "          b: {kind: invoke, component: two, inputs: {i: x}, outputs: {o: yb}}\n"
       "        outputs: {y: {cases: {a: ya, b: yb}}}\n"
       "      - {kind: invoke, component: three, inputs: {i: x}, outputs: {o: z}}\n",
       {}},
      {"float predicate, case contracts disagree, outputs mapped wrongly", "", inputs + comps +
       "    steps:\n      - kind: branch\n        predicate: f\n        cases:\n"
       "          a: {kind: invoke, component: two, inputs: {i: x}, outputs: {o: ya}}\n"
       "          b: {kind: invoke, component: three, inputs: {i: x}, outputs: {o: yb}}\n"
       "        default: {kind: invoke, component: two, inputs: {i: x}, outputs: {o: yd}}\n"
       "        outputs:\n          y: {cases: {a: ya, b: yb}, default: yd}\n"
       "          w: {cases: {a: ya, c: yc}}\n          v: {cases: {a: yb, b: yb}, default: yd}\n",
       {S + ".predicate must have a bool or integer dtype",
        S + ".predicate rank-one predicate contract must have static shape [1]",
        S + ".outputs.v.cases.a references value 'yb' before definition",
        // Case b's contract is the reference once case a gave none.
        S + ".outputs.v.default has incompatible dimensions at axis 0: 2 -> 3",
        S + ".outputs.w has no value for case 'b'", S + ".outputs.w references unknown case 'c'",
        S + ".outputs.w must map the default branch exactly when one is declared",
        S + ".outputs.y.cases.b has incompatible dimensions at axis 0: 3 -> 2"}},
      {"a case updates session state without exporting it", "",
       "    inputs:\n" + literal_input("k", "{dtype: bool, shape: []}") +
           literal_input("go", "{dtype: bool, shape: []}") + literal_input("n", "{dtype: int64, shape: []}") +
           literal_input("zero", "{dtype: fp32, shape: [4]}") +
           "    components: {c: {implementation: {kind: binding}, ports: {inputs: {s: {dtype: fp32, shape: [4]}}, "
           "outputs: {s2: {dtype: fp32, shape: [4]}}}}}\n"
           "    state: {h: {contract: {dtype: fp32, shape: [4]}, scope: session, initializer: zero, "
           "recurrence: {kind: invariant}}}\n"
           "    steps:\n      - kind: branch\n        predicate: k\n        cases:\n"
           "          a:\n            kind: loop\n            continue_when: go\n            max_iterations: n\n"
           "            carried: [{cell: h, next: h2}]\n"
           "            steps: [{kind: invoke, component: c, inputs: {s: h}, outputs: {s2: h2}}]\n",
       {S + ".cases.a updates session state 'h' to 'h2' without exporting it through a branch output",
        // The state plan sees the same fault from its side.
        "pipeline.workflow.state.h is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.h has ambiguous terminal writers [initializer 'zero', 'loop:h2' at 'h']; route every "
        "path through one explicit branch output or loop carry before commit"}},
  });
}

TEST(MetadataValidation, EmittedOutputAgreement) {
  const std::string S = "pipeline.workflow.steps";
  const std::string aligned0 = "{dtype: fp32, shape: [b, 2], batch_layout: {kind: request_aligned, axis: 0}}";
  const std::string aligned1 = "{dtype: fp32, shape: [2, b], batch_layout: {kind: request_aligned, axis: 1}}";
  const std::string values = "    inputs:\n" + literal_input("a0", aligned0) + literal_input("a1", aligned1) +
                             literal_input("s", "{dtype: fp32, shape: [2, 2]}") +
                             literal_input("flag", "{dtype: bool, shape: []}") +
                             literal_input("len", "{dtype: int64, shape: []}");
  expect_workflow_cases({
      {"aligned on axis 0, then axis 1, then shared", "",
       values + "    outputs: {o: {contract: {dtype: fp32, shape: [Any, Any], batch_layout: {kind: request_aligned, "
                "axis: 0}}, role: tensor, stage: post_adapter}}\n"
                "    steps:\n      - {kind: emit, value: a0, output: o, mode: replace}\n"
                "      - {kind: emit, value: a1, output: o, mode: replace}\n"
                "      - {kind: emit, value: a0, output: o, mode: replace}\n",
       {"pipeline.workflow output 'o' mixes batch layouts across emits; every emit for one output must agree so the "
        "runtime can associate result rows with requests",
        "pipeline.workflow output 'o' mixes batch layouts across emits; every emit for one output must agree so the "
        "runtime can associate result rows with requests",
        S + "[1] emits 'a1' into output 'o' with a different batch_layout; the emitted value and the declared output "
            "must agree"}},
      {"a guarded emit into a shared output", "",
       values + "    outputs: {o: {contract: {dtype: fp32, shape: [2, 2]}, role: tensor, stage: post_adapter}}\n"
                "    steps: [{kind: emit, value: s, when: flag, output: o, mode: replace}]\n",
       {S + "[0] emits 's' into output 'o' with a per-row valid_length or guard, but 'o' does not declare "
            "request_aligned; ragged emission needs a declared row axis so the runtime can associate result rows "
            "with requests"}},
      {"a padded output whose lengths are declared but never emitted", "",
       values + "    outputs:\n"
                "      o: {contract: {dtype: fp32, shape: [b, n], batch_layout: {kind: request_aligned, axis: 0}, "
                "padding: [{dimension: n, valid_lengths: lens}]}, role: tensor, stage: post_adapter}\n"
                "      lens: {contract: {dtype: int64, shape: [b], batch_layout: {kind: request_aligned, axis: 0}}, "
                "role: tensor, stage: post_adapter}\n"
                "    steps: [{kind: emit, value: a0, valid_length: len, output: o, mode: append, axis: 1}]\n",
       {S + "[0] emits 'a0' into output 'o' with valid_length 'len', but 'o' declares padding whose valid_lengths "
            "'lens' on dimension 'n' already says how much of it is real; a padded output has one account of its "
            "raggedness and it is the declared padding, which is the only one the caller receives, so drop the "
            "emit's valid_length",
        S + "[0] emits 'a0' into output 'o', which declares padding on dimension 'n' whose valid_lengths 'lens' is "
            "declared as a workflow output but never emitted; a declared output no step writes is delivered empty, "
            "so a caller would receive the padded result and no account of its padding"}},
  });
}

// Effect tokens come from the lowering, which threads them soundly; these
// trees are built by hand to show what the walk does with broken ones.
struct TokenWalk {
  Value doc = read_doc(workflow_doc(
      "", "    components: {c: {implementation: {kind: binding}, effects: [io]}}\n"
          "    state: {h: {contract: {dtype: fp32, shape: [4]}, scope: invocation, initializer: zero, "
          "recurrence: {kind: invariant}}}\n"));
  const Value& workflow() const { return doc.field(schema::kPipelineKey).field(0); }

  Strings run(const LoweredStep& root) const {
    WalkScope scope;
    scope.defined_values = {"zero", "go", "k"};
    scope.current_tokens = {{"io", "io.0"}, {"state:h", "h.0"}};
    scope.produced_tokens = {"io.0", "h.0"};
    Violations out;
    check_workflow_steps(root, workflow(), SchemaVersion{}, scope, "s", out);
    return out;
  }
};

LoweredStep invoke_step(const std::string& component, std::map<std::string, EffectTransition> effects) {
  LoweredInvoke inv;
  inv.component = component;
  inv.effects = std::move(effects);
  return LoweredStep{std::move(inv)};
}

LoweredStep sequence_of(std::vector<LoweredStep> nodes) {
  LoweredSequence seq;
  seq.nodes = std::move(nodes);
  return LoweredStep{std::move(seq)};
}

TEST(MetadataValidation, StepWalkEffectTokens) {
  const TokenWalk walk;
  {
    std::vector<LoweredStep> nodes;
    nodes.push_back(invoke_step("ghost", {}));
    nodes.push_back(invoke_step("c", {}));
    nodes.push_back(invoke_step("c", {{"io", {"io.7", "io.1"}}}));
    nodes.push_back(invoke_step("c", {{"io", {"io.1", "io.1"}}, {"net", {"net.0", "net.1"}}}));
    LoweredTransfer tr;
    tr.input = "zero";
    tr.output = "moved";
    nodes.push_back(LoweredStep{tr});
    nodes.push_back(LoweredStep{LoweredIsland{7}});
    nodes.push_back(LoweredStep{tr});
    EXPECT_EQ(walk.run(sequence_of(std::move(nodes))),
              (Strings{"s.nodes[0] invokes unknown component 'ghost'",
                       "s.nodes[1].effects is missing declared effect 'io'",
                       // The mismatch still moves the token on.
                       "s.nodes[2].effects.io consumes effect token 'io.7', but current token is 'io.0'",
                       "s.nodes[3].effects.io produces duplicate effect token 'io.1'",
                       "s.nodes[3].effects.net references undeclared effect 'net'",
                       "s.nodes[6].output redefines SSA value 'moved'"}));
  }
  {
    LoweredLoop lp;
    lp.setup = std::make_unique<LoweredStep>(sequence_of({}));
    std::vector<LoweredStep> body;
    body.push_back(invoke_step("c", {{"io", {"io.L", "io.B"}}}));
    lp.body = std::make_unique<LoweredStep>(sequence_of(std::move(body)));
    lp.continue_when = "go";
    lp.max_iterations = "zero";
    lp.carried.push_back({"ghost", "zero", CarryInFlag::Initializer, "ghost", "g2", "g2", {"g.0", "g.1"},
                          {"g.1", "g.2"}});
    lp.effects["io"] = {"io.9", "io.0", "io.B", "io.0"};
    lp.effects["state:h"] = {"h.0", "h.L", "h.L2", "h.X"};
    EXPECT_EQ(walk.run(LoweredStep{std::move(lp)}),
              (Strings{"s.effects.io consumes 'io.9', but the incoming token is 'io.0'",
                       "s.effects.io.body_input 'io.0' is already produced",
                       "s.carried references unknown cell 'ghost'",
                       "s.body.nodes[0].effects.io consumes effect token 'io.L', but current token is 'io.0'",
                       "s.carried.body_output references value 'g2' before definition",
                       "s.carried.write_effect references undeclared effect 'state:ghost'",
                       "s.effects.io.produces 'io.0' is already produced",
                       "s.effects.state:h body produces 'h.L2', but the final body token is Some(\"h.L\")"}));
  }
  {
    LoweredBranch br;
    br.predicate = "k";
    br.cases["a"] = std::make_unique<LoweredStep>(invoke_step("c", {{"io", {"io.0", "io.a"}}}));
    br.cases["b"] = std::make_unique<LoweredStep>(invoke_step("c", {{"io", {"io.0", "io.b"}}}));
    br.default_step = std::make_unique<LoweredStep>(invoke_step("c", {{"io", {"io.0", "io.d"}}}));
    br.effects["io"] = {"io.0", {{"a", "io.a"}, {"c", "io.c"}}, std::nullopt, "io.0"};
    EXPECT_EQ(walk.run(LoweredStep{std::move(br)}),
              (Strings{"s.effects.io has no successor for case 'b'", "s.effects.io references unknown case 'c'",
                       "s.effects.io must map the default branch exactly when one is declared",
                       "s.effects.io joined successor 'io.0' must be distinct from every case-local successor",
                       "s.effects.io produces duplicate effect token 'io.0'"}));
  }
  {
    LoweredBranch br;
    br.predicate = "k";
    br.cases["a"] = std::make_unique<LoweredStep>(invoke_step("c", {{"io", {"io.0", "io.a"}}}));
    br.cases["b"] = std::make_unique<LoweredStep>(invoke_step("c", {{"io", {"io.0", "io.b"}}}));
    br.effects["state:h"] = {"h.5", {{"a", "h.a"}, {"b", "h.0"}}, std::nullopt, "h.j"};
    EXPECT_EQ(walk.run(LoweredStep{std::move(br)}),
              (Strings{"s.effects.state:h consumes 'h.5', but the incoming token is 'h.0'",
                       "s.effects.state:h.cases.a declares successor 'h.a', but the case produces Some(\"h.0\")",
                       "s.cases.a changes effect 'io' without an explicit branch merge",
                       "s.cases.b changes effect 'io' without an explicit branch merge"}));
  }
}

TEST(MetadataValidation, WorkflowOutputs) {
  auto output = [](const std::string& name, const std::string& dtype, const std::string& fields) {
    return "      " + name + ": {contract: {dtype: " + dtype + ", shape: []}, " + fields + "}\n";
  };
  expect_workflow_cases({
      {"image and value ranges", "",
       "    outputs:\n" + output("img", "fp32", "role: image, stage: pre_adapter") +
           output("t", "fp32", "role: tensor, stage: pre_adapter, value_range: zero_to_one"),
       {"workflow image output 'img' must declare value_range",
        "workflow non-image output 't' cannot declare image value_range"}},
      {"media rules", "",
       "    outputs:\n" +
           output("a", "float64",
                  "role: audio, stage: pre_adapter, media: {container: wav, encoding: pcm_f32_le, "
                  "source_sample_rate_hz: 0}") +
           output("b", "UINT8",
                  "role: text, stage: post_adapter, media: {container: wav, encoding: pcm_s16_le, "
                  "sample_rate_hz: 0, channels: 0}"),
       {"workflow output 'a' uses dtype 'float64', which is not a tensor dtype this format can name",
        "workflow output 'a' media.source_sample_rate_hz must be greater than zero",
        "workflow output 'a' audio media contract must declare sample_rate_hz",
        "workflow output 'a' audio media contract must declare channels",
        "workflow output 'a' is a pre-adapter WAV source but its contract dtype is not floating point",
        "workflow output 'b' uses dtype 'UINT8', which is not a tensor dtype this format can name",
        "workflow output 'b' declares a media contract but its role is not audio",
        "workflow output 'b' media.sample_rate_hz must be greater than zero",
        "workflow output 'b' media.channels must be greater than zero",
        "workflow output 'b' is a post-adapter WAV but its contract dtype is not uint8"}},
  });
}

TEST(MetadataValidation, EmitPublication) {
  const std::string outs =
      "    outputs:\n"
      "      m: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter}\n"
      "      e: {contract: {dtype: int64, shape: []}, role: event, stage: post_adapter, family: {kind: events}}\n"
      "      r: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter, "
      "family: {kind: revisions, version: '1'}}\n";
  const std::string S = "pipeline.workflow.steps";
  expect_workflow_cases({
      {"event to an undeclared family at 1.7", "1.7",
       outs + "    steps: [{kind: emit, value: v, output: m, mode: event}]\n",
       {S + "[0] selects Event for output 'm', but its declared family Materialized does not permit that operation",
        S + ".nodes[0].value references value 'v' before definition"}},
      {"event to an undeclared family at 1.4", "1.4",
       outs + "    steps: [{kind: emit, value: v, output: m, mode: event}]\n",
       {S + ".nodes[0].value references value 'v' before definition"}},
      {"finalize with a value and an axis", "1.4",
       outs + "    steps: [{kind: emit, value: v, output: r, mode: finalize, axis: 0}]\n",
       {S + "[0].value names 'v' for payloadless Finalize publication to output 'r' stream 'r'; remove the value "
            "because this operation cannot carry or discard a payload",
        S + "[0] selects Finalize for output 'r', which carries no payload and therefore cannot declare `when`, "
            "`valid_length`, or `axis`",
        S + ".nodes[0].value names 'v', but Finalize carries no payload; remove `value` from this control "
            "publication"}},
      {"empty stream to a materialized output", "1.5",
       outs + "    steps: [{kind: emit, value: v, output: m, mode: append, stream: ''}]\n",
       {S + "[0].stream is empty for output 'm'; name a non-empty logical stream or omit it to select the output "
            "default",
        S + "[0].stream names a stream for materialized output 'm'; materialized values have exactly one output "
            "head",
        S + ".nodes[0].value references value 'v' before definition"}},
      {"missing payload and family modes, nested", "1.8",
       outs +
           "    steps:\n"
           "      - {kind: invoke, component: c}\n"
           "      - kind: loop\n"
           "        continue_when: go\n"
           "        max_iterations: n\n"
           "        setup: [{kind: emit, output: e, mode: event}]\n"
           "        steps:\n"
           "          - kind: branch\n"
           "            predicate: p\n"
           "            cases:\n"
           "              b: {kind: emit, value: v, output: e, mode: append}\n"
           "              a: {kind: sequence, steps: [{kind: emit, value: v, output: r, mode: event}]}\n"
           "            default: {kind: emit, value: v, output: nowhere, mode: event}\n",
       {S + "[1].setup[0].value is required for Event publication to output 'e'",
        S + "[1].steps[0].cases.a[0].steps[0] selects Event for output 'r', but its declared family Revisions { "
            "version: \"1\" } does not permit that operation",
        S + "[1].steps[0].cases.b[0] selects Append for output 'e', but its declared family Events does not permit "
            "that operation",
        // The undeclared component stops lowering; the emit messages stay.
        "pipeline.workflow lowering failed: workflow invoke references unknown component 'c'"}},
  });
}

TEST(MetadataValidation, WorkflowComponents) {
  auto comps = [](const std::string& entries) { return "    components:\n" + entries; };
  const std::string pins = "    manifest: {adapter_abis: {corvane.telemetry: '1.0'}}\n";
  expect_workflow_cases({
      {"names and artifacts", "",
       comps("      a.b: {implementation: {kind: binding}}\n"
             "      ' ': {implementation: {kind: binding}}\n"
             "      ok: {implementation: {kind: onnx, artifact: '  '}}\n"),
       {"workflow component name is invalid: ' '", "workflow component name is invalid: 'a.b'",
        "workflow component 'ok' has an empty ONNX artifact"}},
      {"unpinned adapter ABI and port contracts", "",
       pins + comps("      t: {implementation: {kind: adapter, abi: corvane.telemetry, version: '1'},\n"
                    "          ports: {inputs: {x: {dtype: f64, shape: []}}, outputs: {y: {dtype: i8, shape: []}}}}\n"),
       {"workflow component 't' requires adapter ABI corvane.telemetry@1, but the manifest does not pin that exact "
        "version",
        "workflow component 't' input 'x' uses dtype 'f64', which is not a tensor dtype this format can name",
        "workflow component 't' output 'y' uses dtype 'i8', which is not a tensor dtype this format can name"}},
      {"contract id, version and bindings", "",
       comps("      bare: {implementation: {kind: binding}, contract: {id: c, version: '1', bindings: {r: nowhere}}}\n"
             "      m: {implementation: {kind: onnx, artifact: m.onnx}, ports: {inputs: {x: {dtype: int64, shape: []}}},\n"
             "          contract: {id: c, version: '  ', bindings: {r: nowhere, s: x, ' ': x}}}\n"),
       {"workflow component 'm' contract id and version must not be empty",
        "workflow component 'm' contract binding ' ' references unknown port 'x'",
        "workflow component 'm' contract binding 'r' references unknown port 'nowhere'"}},
      {"application-overridable", "",
       comps("      a: {implementation: {kind: binding}, application_overridable: true}\n"),
       {"workflow component 'a' is application-overridable but has no versioned contract",
        "workflow component 'a' is application-overridable but is not an ONNX component"}},
  });
}

TEST(MetadataValidation, TokenContextComponents) {
  auto tc = [](const std::string& impl, const std::string& version, const std::string& ports) {
    return "    components:\n      tc: {implementation: " + impl + ", contract: {id: corvane.token-context, version: '" +
           version + "'}, ports: " + ports + "}\n";
  };
  const std::string onnx = "{kind: onnx, artifact: t.onnx}";
  const std::string P = "workflow token-context component 'tc' ";
  auto ports = [](const std::string& ids, const std::string& embeds, const std::string& extra_roles = "") {
    return "{inputs: {ids: " + ids + ", emb: " + embeds + "}, roles: {ids: token_ids, emb: inputs_embeds" +
           extra_roles + "}}";
  };
  const std::string emb3 = "{dtype: fp32, shape: [batch, seq, 4096]}";
  expect_workflow_cases({
      {"version, implementation and an output role", "",
       "    manifest: {adapter_abis: {corvane.token-context: '2'}}\n" +
           tc("{kind: adapter, abi: corvane.token-context, version: '2'}", "2",
              "{inputs: {ids: {dtype: int64, shape: []}}, outputs: {emb: {dtype: fp32, shape: []}}, roles: {emb: "
              "inputs_embeds, ghost: inputs_embeds}}"),
       {P + "declares unsupported contract corvane.token-context@2; supported graph ABI is corvane.token-context@1",
        P + "must be an ONNX component; its learned lookup and history update must be declared by ordinary graph "
            "ports and state groups, not recovered from an opaque implementation",
        P + "must declare exactly one inputs_embeds input role; found 0. The embedded sequence is the "
            "feature-injection path and cannot be guessed from a port name"}},
      {"two token-id companions", "",
       tc(onnx, "1",
          "{inputs: {a: {dtype: int64, shape: []}, b: {dtype: int64, shape: []}, emb: {dtype: fp32, shape: [1]}}, "
          "roles: {a: token_ids, b: token_ids, emb: inputs_embeds}}"),
       {P + "consumes inputs_embeds but declares 2 token_ids companion roles; declare exactly one typed token_ids "
            "input carrying the original ids. Reverse embedding lookup is forbidden"}},
      {"rank, dtype and padding", "",
       tc(onnx, "1", ports("{dtype: fp32, shape: [batch], padding: [{dimension: d, valid_lengths: l}]}", emb3)),
       {P + "token_ids companion has dtype 'fp32'; token ids must use an integer dtype",
        P + "token_ids companion has rank 1, but inputs_embeds has rank 3; token ids must match every embedding axis "
            "except the trailing feature axis",
        P + "token_ids companion geometry does not match the inputs_embeds prefix; bind the original token rows and "
            "sequence positions, not a reconstructed or differently packed token tensor",
        P + "token_ids companion padding does not match inputs_embeds; both must use the same valid-length "
            "companions so token history never absorbs padded positions",
        // The packing phase later finds the padded symbol missing from the shape.
        "workflow component 'tc' input 'ids' declares padding on dimension 'd', which is not a shape symbol of the "
        "value it pads"}},
      {"geometry only", "", tc(onnx, "1", ports("{dtype: int64, shape: [batch, seq]}",
                                                "{dtype: fp32, shape: [batch, len, 4096]}")),
       {P + "token_ids companion geometry does not match the inputs_embeds prefix; bind the original token rows and "
            "sequence positions, not a reconstructed or differently packed token tensor"}},
      {"layouts on different axes", "",
       tc(onnx, "1",
          ports("{dtype: int64, shape: [batch, seq], batch_layout: {kind: request_aligned, axis: 0}}",
                "{dtype: fp32, shape: [batch, seq, 8], batch_layout: {kind: request_aligned, axis: 1}}")),
       {P + "token_ids companion uses request_aligned batching while inputs_embeds uses request_aligned; both must "
            "follow the same row compaction and release mapping"}},
      {"a sound token-context component", "", tc(onnx, "1", ports("{dtype: int64, shape: [batch, seq]}", emb3)), {}},
  });
}

TEST(MetadataValidation, AdapterContracts) {
  auto adapter = [](const std::string& abi, const std::string& id, const std::string& version,
                    const std::string& rest, const std::string& component_rest = "") {
    return "    manifest: {adapter_abis: {" + abi + ": '" + version + "'}}\n    components:\n      a: {implementation: "
           "{kind: adapter, abi: " + abi + ", version: '" + version + "'}, contract: {id: " + id + ", version: '" +
           version + "'" + rest + "}" + component_rest + "}\n";
  };
  const std::string A = "workflow adapter component 'a' ";
  const std::string lookahead_ports =
      "ports: {inputs: {s: {dtype: uint8, shape: []}, t: {dtype: int64, shape: []}, v: {dtype: int64, shape: []}, "
      "tt: {dtype: int32, shape: []}, m: {dtype: bool, shape: []}}, outputs: {ns: {dtype: uint8, shape: []}, "
      "c: {dtype: int64, shape: []}, ft: {dtype: int64, shape: []}, fl: {dtype: int64, shape: []}}}";
  expect_workflow_cases({
      {"version 2 has no action rules", "", adapter("corvane.grammar-guidance", "corvane.grammar-guidance", "2", ""),
       {}},
      {"a numeric action", "", adapter("corvane.telemetry", "corvane.telemetry", "1", ", parameters: {action: 1}"),
       {A + "has unsupported action None for contract corvane.telemetry@1"}},
      {"a miscased action", "",
       adapter("corvane.grammar-guidance", "corvane.grammar-guidance", "1", ", parameters: {action: Lookahead}"),
       {A + "has unsupported action Some(\"Lookahead\") for contract corvane.grammar-guidance@1"}},
      {"start without bindings", "", adapter("corvane.telemetry", "corvane.telemetry", "1", ", parameters: {action: start}"),
       {A + "contract corvane.telemetry@1 is missing required binding 'timestamp'"}},
      {"lookahead binding an output role to an input port", "",
       adapter("corvane.grammar-guidance", "corvane.grammar-guidance", "1",
               ", parameters: {action: lookahead}, bindings: {state: s, tokens: t, valid_length: v, "
               "transition_table: tt, next_state: ns, consumed_length: c, logits_mask: m, forced_tokens: ft, "
               "forced_length: fl}",
               ", " + lookahead_ports),
       {A + "contract role 'logits_mask' must bind an output port"}},
      {"a contract naming another ABI", "",
       adapter("corvane.telemetry", "corvane.parameter-overlay", "1", ", parameters: {action: apply}"),
       {A + "contract corvane.parameter-overlay@1 must match its ABI corvane.telemetry@1",
        A + "contract corvane.parameter-overlay@1 is missing required binding 'input'",
        A + "contract corvane.parameter-overlay@1 is missing required binding 'output'"}},
  });
}

TEST(MetadataValidation, WorkflowStateCells) {
  auto cell = [](const std::string& name, const std::string& fields) {
    return "      " + name + ": {initializer: zeros, " + fields + "}\n";
  };
  const std::string serving =
      "    serving:\n      active: a\n      done: d\n      accepted_len: accepted\n      state_service:\n"
      "        groups: {g2: {kind: full_attention, layout: l, sequence_axis: 2}, "
      "g3: {kind: full_attention, layout: l, sequence_axis: 3}, free: {kind: recurrent, layout: l}}\n";
  const std::string aligned = "batch_layout: {kind: request_aligned, axis: 0}";
  expect_phase_cases(check_workflow_state_cells, {
      {"lease features on an invocation cell", "",
       "    state:\n" + cell("s", "contract: {dtype: fp32, shape: []}, scope: invocation, recurrence: {kind: invariant}, "
                             "session: {policy: copy_on_write, ttl_seconds: 5, optimistic_metadata_version: true}"),
       {"workflow state 's' has session lease settings but invocation scope",
        "workflow state 's' requests copy-on-write session mutation, which this runtime does not support",
        "workflow state 's' declares session TTL, which this runtime does not yet enforce",
        "workflow state 's' requests optimistic metadata versioning, which this runtime does not support"}},
      {"axes against groups", "",
       serving + "    state:\n" +
           cell("a", "contract: {dtype: fp32, shape: [b, h, s], " + aligned +
                         "}, scope: session, recurrence: {kind: growing, axis: 3, increment: accepted, max: m}, "
                         "service_group: g3") +
           cell("b", "contract: {dtype: fp32, shape: [b, s, h], " + aligned +
                         "}, scope: session, recurrence: {kind: bounded, axis: 1, max: m}, service_group: g2") +
           cell("c", "contract: {dtype: fp32, shape: [b, s]}, scope: session, recurrence: {kind: growing, axis: 1, "
                     "increment: other, max: m}, service_group: free") +
           cell("d", "contract: {dtype: fp32, shape: []}, scope: session, recurrence: {kind: invariant}, "
                     "service_group: missing"),
       {"workflow state 'a' varies on axis 3, outside rank 3",
        "state service group 'g3' sequence_axis 3 is outside state 'a' rank 3",
        "workflow state 'b' recurrence axis Some(1) disagrees with state service group 'g2' sequence_axis 2",
        "workflow state 'c' varies along axis Some(1), but state service group 'free' declares no sequence_axis",
        "workflow state 'c' binds state service group 'free' but its contract does not declare a request_aligned "
        "batch_layout; compaction would be underivable",
        "state service state 'c' grows by 'other', but serving.accepted_len does not bind that per-row value",
        "workflow state 'd' binds unknown state service group 'missing'"}},
      {"a group without serving", "",
       "    state:\n" + cell("s", "contract: {dtype: fp32, shape: [n]}, scope: session, recurrence: {kind: growing, "
                             "axis: 0, increment: n, max: m}, service_group: g"),
       {"workflow state 's' binds unknown state service group 'g'"}},
  });
}

// State service groups, checked on their own (the state-cell phase is above).
struct GroupCase {
  const char* name;
  std::string body;  // workflow members besides `serving`
  std::string groups;
  Strings expected;
};

void expect_group_cases(const std::vector<GroupCase>& cases) {
  for (const GroupCase& c : cases) {
    const std::string doc = workflow_doc("1.8", c.body + "    serving:\n      active: a\n      done: d\n"
                                                         "      state_service:\n        groups:\n" + c.groups);
    Value read = read_doc(doc);
    Violations out;
    check_state_service_groups(read.field(schema::kPipelineKey).field(0), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// A state cell of `shape` (request-aligned on axis 0 unless rank 0) bound to `group`.
std::string cell(const std::string& name, const std::string& group, const std::string& shape = "[b, n]",
                 const std::string& extra = "recurrence: {kind: invariant}") {
  return "      " + name + ": {contract: {dtype: fp32, shape: " + shape +
         ", batch_layout: {kind: request_aligned, axis: 0}}, scope: session, initializer: z, " + extra +
         (group.empty() ? "" : ", service_group: " + group) + "}\n";
}

TEST(MetadataValidation, StateGroupLengthsAndUpdates) {
  const std::string G = "state service group ";
  expect_group_cases({
      {"layout and lengths",
       "    state:\n      lens2: {contract: {dtype: int64, shape: [b, 2]}, class: advisory, scope: session, "
       "initializer: z, recurrence: {kind: invariant}}\n",
       "          g: {kind: recurrent, layout: ' ', logical_lengths: lens2, total_length: nowhere}\n"
       "          h: {kind: recurrent, layout: l, logical_lengths: ghost}\n",
       {G + "'g' layout must not be empty",
        G + "'g' logical_lengths state 'lens2' must be a scalar or rank-one tensor",
        G + "'g' logical_lengths state 'lens2' must be rank one with one value per row",
        G + "'g' logical_lengths state 'lens2' must be semantic for checkpoint/replay",
        G + "'g' total_length references value 'nowhere' before definition",
        G + "'h' references unknown logical_lengths state 'ghost'"}},
      {"replace and append",
       "    state:\n" + cell("a", "r", "[n]", "recurrence: {kind: growing, axis: 0, increment: i, max: m}") +
           cell("b", "r"),
       "          r: {kind: recurrent, layout: l, update: {kind: replace}, sequence_axis: 0}\n"
       "          s: {kind: full_attention, layout: l, update: {kind: append}}\n"
       "          t: {kind: full_attention, layout: l}\n",
       {G + "'r' uses replace for fixed-size state but declares sequence_axis",
        "workflow state 'a' binds replace-updated group 'r' but declares a varying shape; replacement state must "
        "remain fixed-size",
        G + "'s' uses a sequence update but declares no sequence_axis"}},
      {"indexed scatter",
       "    inputs: {cap: {contract: {dtype: int64, shape: [1]}, role: {kind: opaque}, source: {kind: literal}}}\n"
       "    components:\n      dec: {implementation: {kind: onnx, artifact: d.onnx}}\n"
       "      enc: {implementation: {kind: binding}, ports: {inputs: {x: {dtype: fp32, shape: [b]}}, "
       "outputs: {y: {dtype: fp32, shape: [b]}}}}\n"
       "    state:\n      wi: {contract: {dtype: int64, shape: [b]}, class: advisory, scope: session, initializer: z, "
       "recurrence: {kind: invariant}, service_group: kv}\n" +
           cell("buf", "kv", "[b, n]", "recurrence: {kind: growing, axis: 1, increment: i, max: m}"),
       "          kv: {kind: recurrent, layout: l, sequence_axis: 1,\n"
       "               update: {kind: indexed_scatter, write_indices: wi, capacity: cap,\n"
       "                        write_indices_ports: {dec: anything, enc: nope, ghost: p}},\n"
       "               ports: {enc: {buf: {input: x, output: y, role: key, layer: 0}}, dec: {wi: {input: w, output: "
       "w2}}}}\n"
       "          lone: {kind: recurrent, layout: l, sequence_axis: 0, logical_lengths: wi,\n"
       "                 update: {kind: indexed_scatter, write_indices: ghost, capacity: nothing}}\n",
       {G + "'kv' declares an indexed_scatter update but no logical_lengths; the valid prefix of a fixed-capacity "
            "buffer is not derivable from its shape",
        G + "'kv' write_indices state 'wi' must be semantic: a write cursor that is not restored with its buffer "
            "would overwrite live positions",
        G + "'kv' component 'enc' write_indices port 'nope' is not a declared port",
        G + "'kv' binds write_indices to unknown component 'ghost'",
        G + "'kv' gives component 'enc' key/value cache ports but declares no kv_length port for it; the valid "
            "prefix of a capacity-sized buffer is not recoverable from its shape, so the cache ABI it advertises "
            "cannot be bound",
        "workflow state 'buf' binds indexed_scatter group 'kv' but declares a varying shape; a scattered buffer's "
        "capacity is constant, and its length is carried by logical_lengths",
        G + "'lone' logical_lengths state 'wi' must be semantic for checkpoint/replay",
        G + "'lone' references unknown write_indices state 'ghost'",
        G + "'lone' capacity references value 'nothing' before definition"}},
  });
}

TEST(MetadataValidation, CompressedAttentionGroups) {
  const std::string G = "state service group ";
  const std::string C = "compressed-attention state group ";
  const std::string dec = "    components:\n      dec: {implementation: {kind: binding}, ports: {inputs: "
                          "{i: {dtype: fp32, shape: [b]}}, outputs: {o: {dtype: fp32, shape: [b]}}}}\n";
  expect_group_cases({
      {"properties", "",
       "          a: {kind: compressed_attention, layout: l}\n"
       "          b: {kind: full_attention, layout: l, properties: {kind: compressed_attention, ratio: ratio128, "
       "record_format: f32}}\n"
       "          c: {kind: compressed_attention, layout: l, properties: {kind: compressed_attention, ratio: ratio128, "
       "record_format: fp4_e2m1_block32, recurrence: multi_token_prediction}}\n",
       {G + "'a' has kind compressed_attention but declares no compressed_attention properties",
        G + "'b' declares compressed_attention properties but its kind is 'FullAttention'",
        G + "'c' declares fp4_e2m1_block32 as its compressed-KV record format; FP4 is reserved for index_key records",
        G + "'c' declares multi_token_prediction compression recurrence, which this contract does not define"}},
      {"aliases and completeness",
       dec + "    state:\n      rec: {contract: {dtype: fp32, shape: [b, n], batch_layout: {kind: request_aligned, "
             "axis: 1}}, scope: session, initializer: z, recurrence: {kind: invariant}, service_group: ca}\n" +
           cell("s0", "ca", "[]"),
       "          ca: {kind: compressed_attention, layout: l, sequence_axis: 1,\n"
       "               properties: {kind: compressed_attention, ratio: ratio4, record_format: f32},\n"
       "               ports: {dec: {carry: {input: i, output: o, role: compression_carry, layer: 0},\n"
       "                             norole: {input: i, output: o},\n"
       "                             rec: {input: i, output: o, role: compressed_kv, layer: 0},\n"
       "                             s0: {input: i, output: o, role: index_key}}}}\n",
       {C + "'ca' cell 'carry' role 'CompressionCarry' is incompatible with update 'Append'; record roles append and "
            "carry roles replace",
        C + "'ca' component 'dec' cell 'norole' must declare a typed state role",
        C + "'ca' cell 'rec' uses axis Some(1) for both request batch and record sequence; the axes must be distinct",
        C + "'ca' cell 's0' must declare its layer index",
        C + "'ca' cell 's0' is scalar rank 0 and cannot carry row-scoped state; declare a request-aligned "
            "rank-1-or-higher tensor, or keep the scalar outside state_service",
        C + "'ca' cell 's0' declares batch axis Some(0) outside rank 0",
        G + "'ca' port alias references unknown state 'carry'", G + "'ca' port alias references unknown state 'norole'",
        "compressed-attention layer 0 for component 'dec' with ratio 'Ratio4' has incomplete roles; missing "
        "[IndexKey, IndexCarry], unexpected []"}},
      {"layer table across groups",
       dec + "    state:\n" + cell("a", "x1") + cell("b", "x1") + cell("c", "x2") + cell("d", "x2"),
       "          x1: {kind: compressed_attention, layout: l, properties: {kind: compressed_attention, "
       "ratio: ratio128, record_format: f32},\n"
       "               ports: {dec: {a: {input: i, output: o, role: compressed_kv, layer: 3},\n"
       "                             b: {input: i, output: o, role: compression_carry, layer: 3}}}}\n"
       "          x2: {kind: compressed_attention, layout: l, update: {kind: indexed_scatter, write_indices: w, "
       "capacity: c, write_indices_ports: {dec: i, b: p}}, sequence_axis: 1, logical_lengths: a,\n"
       "               ports: {dec: {c: {input: i, output: o, role: compression_carry, layer: 3},\n"
       "                             d: {input: i, output: o, role: compression_carry, layer: 3}}}}\n",
       {C + "'x1' cell 'b' role 'CompressionCarry' is incompatible with update 'Append'; record roles append and "
            "carry roles replace",
        G + "'x2' logical_lengths state 'a' must have an integer dtype",
        G + "'x2' logical_lengths state 'a' must be a scalar or rank-one tensor",
        G + "'x2' logical_lengths state 'a' must be rank one with one value per row",
        G + "'x2' references unknown write_indices state 'w'",
        // The capacity names a state cell: defined, but not a static integer.
        G + "'x2' capacity 'c' must have an integer dtype",
        G + "'x2' capacity 'c' must be a scalar or rank-one tensor",
        G + "'x2' binds write_indices to unknown component 'b'",
        G + "'x2' has kind compressed_attention but declares no compressed_attention properties",
        G + "'x2' binds 'd' to layer 3 for component 'dec', which another 'CompressionCarry' port already claims; one "
            "buffer would shadow the other",
        "compressed-attention layer 3 for component 'dec' has contradictory properties across state groups "
        "(including 'x2')",
        "compressed-attention layer 3 for component 'dec' declares role 'CompressionCarry' more than once ('b' and "
        "'c')",
        "compressed-attention layer 3 for component 'dec' declares role 'CompressionCarry' more than once ('c' and "
        "'d')"}},
  });
}

TEST(MetadataValidation, StatePortAliases) {
  const std::string G = "state service group ";
  expect_group_cases({
      {"pairing, decode interface, cascades, rollback and aliases",
       "    components:\n      dec: {implementation: {kind: onnx, artifact: d.onnx}, ports: {inputs: {k_in: {dtype: "
       "fp32, shape: [b]}, v_in: {dtype: fp32, shape: [b]}}, outputs: {k_out: {dtype: fp32, shape: [b]}}}}\n"
       "    state:\n" +
           cell("k0", "fa") + cell("k1", "fa") + cell("v0", "fa") + cell("n1", "nl") + cell("n2", "nl") +
           cell("elsewhere", "nl"),
       "          fa: {kind: full_attention, layout: l, capabilities: {rollback_positions: 0, cascade: [ghost, fa]},\n"
       "               ports: {dec: {k0: {input: k_in, output: k_out, role: key, layer: 0},\n"
       "                             k1: {input: k_in, output: k_out, role: key, layer: 1},\n"
       "                             stray: {input: nope, output: nah, access: read_only},\n"
       "                             v0: {input: v_in, role: value, layer: 0},\n"
       "                             elsewhere: {input: k_in, output: k_out, access: read_only}},\n"
       "                       ghost_comp: {x: {input: i}}}}\n"
       "          nl: {kind: recurrent, layout: l,\n"
       "               ports: {dec: {n1: {input: k_in, output: k_out, role: key, layer: 0},\n"
       "                             n2: {input: k_in, output: k_out, role: key}}}}\n",
       {G + "'fa' component 'dec' must bind exactly one key and one value alias for the same attention layers; key "
            "layers are {0, 1}, value layers are {0}, missing value layers are [1], missing key layers are []",
        G + "'fa' gives component 'dec' attention state, and it is the only neural component in the workflow, so the "
            "package depends on resolving a decode ABI from it; it declares no token_ids or inputs_embeds role, "
            "which leaves that ABI empty and silently falls back to inferring ports from shapes. Add "
            "pipeline.workflow.components.dec.ports.roles mapping the sequence port to token_ids (or inputs_embeds). "
            "Port contracts are optional and do not substitute: a graph states its port names and types, but not "
            "which one carries the sequence",
        G + "'fa' cascades to unknown group 'ghost'",
        G + "'fa' rollback_positions must be greater than zero when present; omit it to declare that rollback is "
            "impossible",
        G + "'fa' port alias references state 'elsewhere' bound to another service group",
        G + "'fa' port alias references unknown state 'stray'",
        G + "'fa' component 'dec' input alias 'nope' is not a declared port",
        G + "'fa' component 'dec' output alias 'nah' is not a declared port",
        G + "'fa' component 'dec' read-write alias for input 'v_in' declares no output; only a read_only borrow may "
            "omit one",
        G + "'fa' binds unknown component 'ghost_comp'",
        G + "'nl' binds 2 'Key' ports for component 'dec' but n2 declare no layer; per-layer buffers are paired by "
            "position and label order is not layer order"}},
  });
}

TEST(MetadataValidation, StateCheckpointAdapters) {
  Violations out;
  Value doc = read_doc(workflow_doc(
      "1.8", "    serving:\n      active: a\n      done: d\n      state_service:\n        groups:\n"
             "          g: {kind: sliding_attention, layout: l, checkpoint: {adapter: corvane.kv-checkpoint, "
             "version: '1'}}\n"));
  check_state_service_groups(doc.field(schema::kPipelineKey).field(0), out);
  ASSERT_EQ(out.size(), 1u);
  // The only registry row of this surface fails closed, so every declared
  // checkpoint is refused.
  EXPECT_EQ(out[0],
            "pipeline.workflow.serving.state_service.groups.g.checkpoint (state kind SlidingAttention) requires known "
            "extension 'corvane.kv-checkpoint@1', but its authoritative registry status is 'known, but unavailable "
            "(fail closed)' at consumer 'corvane_metadata::validation::validate_checkpoint_extension' (scope: portable "
            "state checkpoint adapters on every backend/profile). Refusing before artifact/session/state allocation. "
            "Use an exact registered checkpoint adapter/version implemented by the selected runtime, or omit "
            "checkpoint to keep the state private.");
}

// ---- token identity and padded-carrier lineage ----

const std::string kTokenContext =
    "      tc: {implementation: {kind: onnx, artifact: t.onnx}, contract: {id: corvane.token-context, version: '1'}, "
    "ports: {inputs: {ids: {dtype: int64, shape: [batch, seq]}, emb: {dtype: fp32, shape: [batch, seq, 8]}}, "
    "roles: {ids: token_ids, emb: inputs_embeds}}}\n";
const std::string kTokenSources =
    "      pos: {implementation: {kind: onnx, artifact: p.onnx}, ports: {outputs: {p: {dtype: int64, shape: [batch, "
    "seq]}, t: {dtype: int64, shape: [batch, seq]}, u: {dtype: int64, shape: [batch, seq]}}, roles: {p: "
    "position_ids, t: token_ids}}}\n";
const std::string kTokenInputs =
    "    inputs:\n"
    "      prompt: {contract: {dtype: int64, shape: [batch, seq]}, " + kRequestTokens + "}\n" +
    literal_input("e", "{dtype: fp32, shape: [batch, seq, 8]}") +
    literal_input("x", "{dtype: int64, shape: [batch, seq]}") + literal_input("k", "{dtype: bool, shape: []}") +
    "      m: {contract: {dtype: int64, shape: [batch, seq]}, " + kRequestMedia + ", required: false, present_as: "
    "has_m}\n";

std::string token_context_call(const std::string& ids) {
  return "      - {kind: invoke, component: tc, inputs: {ids: " + ids + ", emb: e}}\n";
}

std::string unproved(const std::string& step, const std::string& value, const std::string& provenance,
                     const std::string& component = "tc") {
  return "pipeline.workflow.steps.nodes[" + step + "] binds token-context component '" + component +
         "' token_ids port 'ids' to SSA value '" + value + "', whose semantic provenance is " + provenance +
         ". Bind a value originating from runtime prompt_tokens or a component output declared token_ids; dtype, "
         "rank, and shape cannot distinguish token identity from position IDs";
}

TEST(MetadataValidation, TokenIdentityProvenance) {
  const std::string head = kTokenInputs + "    components:\n" + kTokenContext + kTokenSources;
  const std::string sources = "      - {kind: invoke, component: pos, outputs: {p: pp, t: tt, u: uu}}\n";
  expect_workflow_cases({
      {"prompt tokens and a declared token_ids output prove identity", "",
       head + "    steps:\n" + sources + token_context_call("prompt") + token_context_call("tt"), {}},
      {"position ids, an unroled output, an opaque input, a media input, no value at all", "",
       head + "    steps:\n" + sources + token_context_call("pp") + token_context_call("uu") +
           token_context_call("x") +
           "      - kind: branch\n        predicate: has_m\n        cases:\n"
           "          'true': {kind: invoke, component: tc, inputs: {ids: m, emb: e}}\n" +
           token_context_call("ghost"),
       {"pipeline.workflow.steps.nodes[5].inputs.ids references value 'ghost' before definition",
        unproved("1", "pp", "component 'pos' output port 'p' declared position_ids"),
        unproved("2", "uu", "component 'pos' output port 'u' with no semantic role"),
        unproved("3", "x", "workflow input 'x' with opaque semantic role"),
        "pipeline.workflow.steps.nodes[4].cases[true] binds token-context component 'tc' token_ids port 'ids' to SSA "
        "value 'm', whose semantic provenance is workflow input 'm' with runtime role Media. Bind a value "
        "originating from runtime prompt_tokens or a component output declared token_ids; dtype, rank, and shape "
        "cannot distinguish token identity from position IDs",
        unproved("5", "ghost", "SSA value 'ghost' with no proved semantic source")}},
      {"a branch joins a proved and an unproved source", "",
       head + "    steps:\n      - kind: branch\n        predicate: k\n        cases:\n"
              "          a: {kind: invoke, component: pos, outputs: {p: pa, t: ta, u: ua}}\n"
              "          b: {kind: invoke, component: pos, outputs: {p: pb, t: tb, u: ub}}\n"
              "        outputs: {y: {cases: {a: ta, b: pb}}, z: {cases: {a: ta, b: tb}}}\n" +
           token_context_call("z") + token_context_call("y"),
       {unproved("2", "y", "component 'pos' output port 't' declared token_ids or component 'pos' output port 'p' "
                           "declared position_ids")}},
  });
  // A token-context component at another version, or with two token_ids
  // inputs, is refused by the component checks and not traced here.
  const std::string other = kTokenInputs +
      "    components:\n"
      "      tc: {implementation: {kind: onnx, artifact: t.onnx}, contract: {id: corvane.token-context, version: '2'}, "
      "ports: {inputs: {ids: {dtype: int64, shape: [batch, seq]}, emb: {dtype: fp32, shape: [batch, seq, 8]}}, "
      "roles: {ids: token_ids, emb: inputs_embeds}}}\n"
      "      two: {implementation: {kind: onnx, artifact: t.onnx}, contract: {id: corvane.token-context, version: "
      "'1'}, ports: {inputs: {ids: {dtype: int64, shape: [batch, seq]}, more: {dtype: int64, shape: [batch, seq]}, "
      "emb: {dtype: fp32, shape: [batch, seq, 8]}}, roles: {ids: token_ids, more: token_ids, emb: inputs_embeds}}}\n"
      "    steps:\n" + token_context_call("x") +
      "      - {kind: invoke, component: two, inputs: {ids: x, more: x, emb: e}}\n";
  Violations found;
  Value doc = read_doc(workflow_doc("", other));
  validate_pipeline_workflow(doc.field(schema::kPipelineKey).field(0), SchemaVersion{}, found);
  EXPECT_EQ(found, (Strings{"workflow token-context component 'tc' declares unsupported contract "
                            "corvane.token-context@2; supported graph ABI is corvane.token-context@1",
                            "workflow token-context component 'two' consumes inputs_embeds but declares 2 token_ids "
                            "companion roles; declare exactly one typed token_ids input carrying the original ids. "
                            "Reverse embedding lookup is forbidden"}));
}

// Transfers and loops traced on hand-built trees (the document has no
// transfer step; a loop's iteration value is an integer scalar).
TEST(MetadataValidation, TokenIdentityThroughTransfersAndLoops) {
  Value doc = read_doc(workflow_doc("", kTokenInputs + "    components:\n" + kTokenContext));
  const Value& workflow = doc.field(schema::kPipelineKey).field(0);
  auto call = [](const std::string& ids) {
    LoweredInvoke inv;
    inv.component = "tc";
    inv.inputs = {{"ids", ids}, {"emb", "e"}};
    return LoweredStep{std::move(inv)};
  };
  auto transfer = [](const std::string& in, const std::string& out) {
    LoweredTransfer tr;
    tr.input = in;
    tr.output = out;
    return LoweredStep{tr};
  };
  std::vector<LoweredStep> body;
  body.push_back(call("i"));
  body.push_back(call("h"));
  body.push_back(call("c"));
  body.push_back(transfer("h", "h2"));
  body.push_back(transfer("x", "c2"));
  LoweredLoop lp;
  lp.setup = std::make_unique<LoweredStep>(sequence_of({}));
  lp.body = std::make_unique<LoweredStep>(sequence_of(std::move(body)));
  lp.iteration = LoopIterationValue{"i", nullptr};
  lp.carried.push_back({"h", "prompt", CarryInFlag::Initializer, "h", "h2", "hn", {}, {}});
  lp.carried.push_back({"c", "absent", CarryInFlag::Initializer, "c", "c2", "cn", {}, {}});
  lp.carried.push_back({"d", "absent", CarryInFlag::Initializer, "d", "gone", "dn", {}, {}});
  std::vector<LoweredStep> nodes;
  nodes.push_back(transfer("prompt", "moved"));
  nodes.push_back(call("moved"));
  nodes.push_back(transfer("nowhere", "lost"));
  nodes.push_back(call("lost"));
  nodes.push_back(LoweredStep{std::move(lp)});
  nodes.push_back(call("hn"));
  nodes.push_back(call("cn"));
  nodes.push_back(call("dn"));
  nodes.push_back(call("i"));  // the induction value stays inside the body
  ProvenanceTable table = initial_provenance_table(workflow);
  Violations out;
  check_token_identity_provenance(sequence_of(std::move(nodes)), workflow, table, "s", out);
  auto msg = [](const std::string& path, const std::string& value, const std::string& provenance) {
    return path + " binds token-context component 'tc' token_ids port 'ids' to SSA value '" + value +
           "', whose semantic provenance is " + provenance +
           ". Bind a value originating from runtime prompt_tokens or a component output declared token_ids; dtype, "
           "rank, and shape cannot distinguish token identity from position IDs";
  };
  EXPECT_EQ(out, (Strings{
                     msg("s.nodes[3]", "lost", "transferred SSA value 'nowhere' with no proved semantic source"),
                     msg("s.nodes[4].body.nodes[0]", "i", "loop induction value 'i'"),
                     msg("s.nodes[4].body.nodes[2]", "c",
                         "state cell 'c' from its typed initializer or prior session state"),
                     msg("s.nodes[6]", "cn", "workflow input 'x' with opaque semantic role"),
                     msg("s.nodes[7]", "dn", "loop-carried state cell 'd'"),
                     msg("s.nodes[8]", "i", "SSA value 'i' with no proved semantic source"),
                 }));
}

std::string lineage_refused(const std::string& step, const std::string& carrier, const std::string& lineage,
                            const std::string& lengths, const std::string& from) {
  return "pipeline.workflow.steps.nodes[" + step + "].inputs.x binds padded carrier '" + carrier +
         "' whose valid_lengths lineage is " + lineage + ", but companion port 'len' binds '" + lengths + "' from " +
         from + "; bind the companion declared by the carrier's typed padding dataflow so repeated, reordered, and "
         "shrunk row plans cannot pair lengths with another request";
}

TEST(MetadataValidation, PaddedCarrierLineage) {
  const std::string padded = "{dtype: fp32, shape: [batch, seq], padding: [{dimension: seq, valid_lengths: ";
  const std::string lengths = "{dtype: int64, shape: [batch]}";
  const std::string inputs = "    inputs:\n" + literal_input("a", padded + "la}]}") +
                             literal_input("a2", padded + "lb}]}") + literal_input("la", lengths) +
                             literal_input("lb", lengths) + literal_input("k", "{dtype: bool, shape: []}");
  const std::string comps =
      "    components:\n"
      "      pc: {implementation: {kind: binding}, ports: {inputs: {x: " + padded + "len}]}, len: " + lengths +
      "}}}\n"
      "      pr: {implementation: {kind: binding}, ports: {inputs: {x: " + padded + "len}]}, len: " + lengths +
      "}, outputs: {y: " + padded + "n}]}, n: " + lengths + "}}}\n";
  const std::string head = inputs + comps;
  auto call = [](const std::string& x, const std::string& len) {
    return "      - {kind: invoke, component: pc, inputs: {x: " + x + ", len: " + len + "}}\n";
  };
  const std::string S = "pipeline.workflow.steps.nodes[";
  expect_workflow_cases({
      {"carriers with their own lengths, also through a component output", "",
       head + "    steps:\n" + call("a", "la") + call("a2", "lb") +
           "      - {kind: invoke, component: pr, inputs: {x: a, len: la}, outputs: {y: y, n: n}}\n" + call("y", "n"),
       {}},
      {"lengths of another input or of the wrong producer, lengths never declared", "",
       inputs + literal_input("b", padded + "nothing}]}") + comps + "    steps:\n" + call("a", "lb") +
           "      - {kind: invoke, component: pr, inputs: {x: a, len: la}, outputs: {y: y, n: n}}\n" +
           call("y", "la") + call("b", "la"),
       {lineage_refused("0", "a", "workflow input 'la'", "lb", "workflow input 'lb'"),
        lineage_refused("2", "y", S + "1] component 'pr' output port 'n'", "la", "workflow input 'la'"),
        S + "3].inputs.x binds padded carrier 'b', but its typed dataflow provenance does not prove a valid_lengths "
            "companion for padded axis 1; preserve the carrier through transfer or declare the transformed component "
            "output's companion before binding it to component 'pc'",
        // The packing phase refuses the dangling name from its side.
        "workflow input 'b' names 'nothing' as the valid_lengths of dimension 'seq', which is not a declared value "
        "or port in that scope"}},
      {"a branch that mixes two requests' lengths is refused even with the lengths joined alike", "",
       head + "    steps:\n      - kind: branch\n        predicate: k\n        cases:\n"
              "          a: {kind: invoke, component: pr, inputs: {x: a, len: la}, outputs: {y: ya, n: na}}\n"
              "          b: {kind: invoke, component: pr, inputs: {x: a2, len: lb}, outputs: {y: yb, n: nb}}\n"
              "        outputs: {y: {cases: {a: ya, b: yb}}, n: {cases: {a: na, b: nb}}}\n" +
           call("y", "n"),
       {lineage_refused("1", "y",
                        "ambiguous sources (" + S + "0].cases[a] component 'pr' output port 'n' or " + S +
                            "0].cases[b] component 'pr' output port 'n')",
                        "n",
                        "ambiguous sources (" + S + "0].cases[a] component 'pr' output port 'n' or " + S +
                            "0].cases[b] component 'pr' output port 'n')")}},
  });
}

// The unbound companion, transfers and loops on hand-built trees: the step
// walk refuses a missing port first, and documents have no transfer step.
TEST(MetadataValidation, PaddedCarrierLineageThroughTransfersAndLoops) {
  const std::string padded = "{dtype: fp32, shape: [batch, seq], padding: [{dimension: seq, valid_lengths: ";
  const std::string lengths = "{dtype: int64, shape: [batch]}";
  Value doc = read_doc(workflow_doc(
      "", "    inputs:\n" + literal_input("a", padded + "la}]}") + literal_input("la", lengths) +
              literal_input("lb", lengths) +
              literal_input("odd", "{dtype: fp32, shape: [batch], padding: [{dimension: seq, valid_lengths: la}]}") +
              "    components:\n      pc: {implementation: {kind: binding}, ports: {inputs: {x: " + padded +
              "len}]}, len: " + lengths + "}}}\n"));
  const Value& workflow = doc.field(schema::kPipelineKey).field(0);
  auto call = [](const std::string& x, std::optional<std::string> len) {
    LoweredInvoke inv;
    inv.component = "pc";
    inv.inputs = {{"x", x}};
    if (len) inv.inputs["len"] = *len;
    return LoweredStep{std::move(inv)};
  };
  auto transfer = [](const std::string& in, const std::string& out) {
    LoweredTransfer tr;
    tr.input = in;
    tr.output = out;
    return LoweredStep{tr};
  };
  std::vector<LoweredStep> body;
  body.push_back(call("h", "la"));
  body.push_back(transfer("lb", "h2"));
  LoweredLoop lp;
  lp.setup = std::make_unique<LoweredStep>(sequence_of({}));
  lp.body = std::make_unique<LoweredStep>(sequence_of(std::move(body)));
  lp.carried.push_back({"h", "a", CarryInFlag::Initializer, "h", "h2", "hn", {}, {}});
  lp.carried.push_back({"c", "absent", CarryInFlag::Initializer, "c", "gone", "cn", {}, {}});
  std::vector<LoweredStep> nodes;
  nodes.push_back(transfer("a", "moved"));
  nodes.push_back(call("moved", "la"));
  nodes.push_back(call("moved", std::nullopt));
  nodes.push_back(transfer("nowhere", "lost"));
  nodes.push_back(call("lost", std::nullopt));  // no record: nothing to check
  nodes.push_back(call("odd", std::nullopt));   // refused whatever lineage the carrier has
  nodes.push_back(LoweredStep{std::move(lp)});
  nodes.push_back(call("hn", "la"));
  nodes.push_back(call("cn", "la"));
  LineageTable table = initial_lineage_table(workflow);
  Violations out;
  check_padded_carrier_lineage(sequence_of(std::move(nodes)), workflow, table, "s", out);
  const std::string unbound = " but component 'pc' declares valid_lengths companion port 'len' and the invocation "
                              "does not bind that input; bind the typed companion so the carrier and its row plan "
                              "cannot diverge";
  const std::string unproved = " but its typed dataflow provenance does not prove a valid_lengths companion for "
                               "padded axis 1; preserve the carrier through transfer or declare the transformed "
                               "component output's companion before binding it to component 'pc'";
  EXPECT_EQ(out, (Strings{"s.nodes[2].inputs.x binds padded carrier 'moved'," + unbound,
                          "s.nodes[5].inputs.x binds padded carrier 'odd'," + unbound,
                          // The carry joins the entering input with the body's result, which has no axis.
                          "s.nodes[7].inputs.x binds padded carrier 'hn'," + unproved,
                          "s.nodes[8].inputs.x binds padded carrier 'cn'," + unproved}));
}

TEST(MetadataValidation, EffectsAndRowScope) {
  const std::string port = "{dtype: fp32, shape: [b, n], batch_layout: {kind: request_aligned, axis: 0}}";
  expect_workflow_cases({
      {"effect domains and contracts", "",
       "    effects:\n      net: {retry: pure}\n      ' ': {retry: pure, speculation_safety: {kind: rewindable, "
       "max_depth: 0}}\n"
       "    components:\n      c: {implementation: {kind: binding}, effects: [net, ' net', '']}\n",
       {"workflow component 'c' declares effect domain ' net' that pipeline.workflow.effects does not describe; every "
        "effect must declare its retry class and speculation safety",
        "workflow component 'c' declares an empty effect domain",
        "pipeline.workflow.effects contains an empty domain name",
        "pipeline.workflow.effects. .speculation_safety rewindable max_depth must be greater than zero; use kind "
        "'none' to forbid speculation"}},
      {"row scope", "",
       "    effects: {net: {retry: pure}}\n    components:\n"
       "      a: {implementation: {kind: binding}, effects: [net], ports: {inputs: {x: " + port + "}}}\n"
       "      b: {implementation: {kind: binding}, ports: {inputs: {x: " + port + "}}}\n"
       "      c: {implementation: {kind: binding}, row_scope: {axis: 2}, ports: {inputs: {p: {dtype: fp32, shape: "
       "[n, m], batch_layout: {kind: token_packed, axis: 0, levels: []}}, s: {dtype: fp32, shape: []}},\n"
       "          outputs: {y: {dtype: fp32, shape: [b, n, m], batch_layout: {kind: request_aligned, axis: 0}}}}}\n",
       {"workflow component 'a' holds per-request state and has request-aligned ports but declares no row_scope; the "
        "runtime cannot compact or release its rows without a declared row axis",
        "workflow component 'c' declares row_scope axis 2 but input port 'p' has rank 2",
        "workflow component 'c' output port 'y' is request-aligned on a different axis than the declared row_scope "
        "axis 2",
        "workflow component 'c' input 'p' packs items but declares no ownership levels; a packed run is only "
        "attributable to requests through at least one offsets/owner pair"}},
  });
}

// Packing and padding companions and ownership levels, checked on their own.
void expect_packing_cases(const std::vector<WorkflowCase>& cases) {
  for (const WorkflowCase& c : cases) {
    Value doc = read_doc(workflow_doc(c.version, c.body));
    Violations out;
    check_packing_and_ownership(doc.field(schema::kPipelineKey).field(0), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// A literal workflow input with `contract`.
std::string value(const std::string& name, const std::string& contract) {
  return "      " + name + ": {contract: " + contract + ", role: {kind: opaque}, source: {kind: literal}}\n";
}

TEST(MetadataValidation, PackingCompanions) {
  const std::string packed = "batch_layout: {kind: token_packed, axis: ";
  expect_packing_cases({
      {"packing axis and level count", "",
       "    inputs:\n" + value("a", "{dtype: fp32, shape: [n], " + packed + "1, levels: []}}") +
           value("b", "{dtype: fp32, shape: [x, n, m], " + packed + "1, levels: [{offsets: bo, owner: bw}]}}") +
           value("c", "{dtype: fp32, shape: [n], " + packed + "0, levels: []}}") +
           value("d", "{dtype: fp32, shape: [n], " + packed +
                          "0, levels: [{offsets: p, owner: q}, {offsets: p, owner: q}, {offsets: p, owner: q}]}}"),
       {"workflow input 'a' packs items along axis 1, outside its rank 1",
        "workflow input 'b' packs items along axis 1; a packed axis must be axis 0, because only then is each "
        "request's span a contiguous range that can be aliased rather than gathered",
        "workflow input 'b' names 'bo' as its level 0 offsets, which is not a declared value or port in that scope",
        "workflow input 'b' names 'bw' as its level 0 owner map, which is not a declared value or port in that scope",
        "workflow input 'c' packs items but declares no ownership levels; a packed run is only attributable to "
        "requests through at least one offsets/owner pair",
        "workflow input 'd' declares 3 ownership levels, more than the 2 a packed value may carry; parts in items in "
        "rows is the deepest chain this schema states, and a deeper one is a schema change rather than something a "
        "package asserts into existence"}},
      {"level companions", "",
       "    inputs:\n" +
           value("e", "{dtype: fp32, shape: [n], " + packed + "0, levels: [{offsets: e, owner: x}, {offsets: x, "
                      "owner: om}]}}") +
           value("f", "{dtype: fp32, shape: [items], " + packed + "0, levels: [{offsets: fo, owner: fw}]}}") +
           value("fo", "{dtype: int64, shape: [k]}") + value("fw", "{dtype: int64, shape: [k]}") +
           value("om", "{dtype: int64, shape: [n]}") +
           value("x", "{dtype: int32, shape: [q, 2], batch_layout: {kind: request_aligned, axis: 0}}"),
       {"workflow input 'e' names 'x' as both its level 0 owner and its level 1 offsets; the two are different "
        "vectors of different lengths, so one value cannot be both",
        "workflow input 'e' names itself as its own level 0 offsets; a packed value and the vector that describes "
        "its packing are different values",
        "workflow input 'e' level 0 owner map 'x' is int32 but must be int64; offsets and owner positions are "
        "indices, and a narrower or floating type cannot address a group the runtime has already assembled",
        "workflow input 'e' level 0 owner map 'x' has rank 2 but must be rank 1; it carries one entry per unit and "
        "nothing else",
        "workflow input 'e' level 0 owner map 'x' declares request_aligned but must declare shared; an exclusive "
        "prefix sum is not permutation-followable, so a runtime that compacts rebuilds it rather than gathering it",
        "workflow input 'e' level 1 offsets 'x' is int32 but must be int64; offsets and owner positions are indices, "
        "and a narrower or floating type cannot address a group the runtime has already assembled",
        "workflow input 'e' level 1 offsets 'x' has rank 2 but must be rank 1; it carries one entry per unit and "
        "nothing else",
        "workflow input 'e' level 1 offsets 'x' declares request_aligned but must declare shared; an exclusive "
        "prefix sum is not permutation-followable, so a runtime that compacts rebuilds it rather than gathering it",
        "workflow input 'f' packs 'items' items on axis 0 but its level 0 owner map 'fw' is 'k' long; the owner map "
        "has exactly one entry per packed item, so both must name the same extent",
        "workflow input 'f' declares level 0 offsets 'fo' and owner map 'fw' with the same extent 'k'; offsets "
        "carries one entry per parent plus a final total while the owner map carries one entry per unit, so the two "
        "are never equal"}},
      {"padding", "",
       "    inputs:\n" +
           value("g", "{dtype: fp32, shape: [batch, seq, seq2, s3], batch_layout: {kind: request_aligned, axis: 0}, "
                      "padding: [{dimension: seq, valid_lengths: gl}, {dimension: seq, valid_lengths: gl}, "
                      "{dimension: zz, valid_lengths: gl}, {dimension: batch, valid_lengths: gl}, "
                      "{dimension: seq2, valid_lengths: g}, {dimension: s3, valid_lengths: nowhere}]}") +
           value("gl", "{dtype: int32, shape: [4]}") +
           value("h", "{dtype: fp32, shape: [a, b2], padding: [{dimension: b2, valid_lengths: hl}]}") +
           value("hl", "{dtype: int64, shape: [a, b2]}") +
           value("k", "{dtype: fp32, shape: [n], " + packed + "0, levels: [{offsets: ko, owner: kw}]}, padding: "
                      "[{dimension: n, valid_lengths: kw}]}") +
           value("ko", "{dtype: int64, shape: [p]}") + value("kw", "{dtype: int64, shape: [n]}"),
       {"workflow input 'g' valid_lengths 'gl' is int32 but must be int64; it counts real entries of dimension 'seq'",
        "workflow input 'g' valid_lengths 'gl' declares shared but must declare request_aligned on axis 0; it has one "
        "entry per position of the axes outer to 'seq' and must preserve the owning value's request-row layout "
        "exactly when that request axis is outer to the padded dimension",
        "workflow input 'g' valid_lengths 'gl' declares 4 on axis 0 but the value it bounds declares 'batch' there; "
        "the companion carries one entry per position of the axes outer to 'seq'",
        "workflow input 'g' declares padding on dimension 'seq' more than once; one dimension has one padded extent, "
        "so two companions would be two truths about one fact",
        "workflow input 'g' declares padding on dimension 'zz', which is not a shape symbol of the value it pads",
        "workflow input 'g' declares padding on dimension 'batch', which is the axis its request rows stack along; "
        "padding bounds an extent within a row, and the batch itself carries no padding rows",
        "workflow input 'g' names itself as the valid_lengths of its own dimension 'seq2'; a padded value and the "
        "vector that bounds it are different values",
        "workflow input 'g' names 'nowhere' as the valid_lengths of dimension 's3', which is not a declared value or "
        "port in that scope",
        "workflow input 'h' valid_lengths 'hl' has rank 2 but dimension 'b2' is axis 1, so it must have rank 1: one "
        "entry per position of the axes outer to 'b2'",
        "workflow input 'k' declares padding on dimension 'n', which is the axis it packs items along; packed items "
        "are contiguous and carry no padding, so their extent is already given by the packing's offsets"}},
      {"component ports see their siblings, workflow values do not", "",
       "    inputs:\n" + value("w", "{dtype: fp32, shape: [b, s], padding: [{dimension: s, valid_lengths: len}]}") +
           "    components:\n      c: {implementation: {kind: binding}, ports: {inputs: {x: {dtype: fp32, shape: "
           "[b, s], padding: [{dimension: s, valid_lengths: len}]}, len: {dtype: int64, shape: [b]}}}}\n",
       {"workflow input 'w' names 'len' as the valid_lengths of dimension 's', which is not a declared value or port "
        "in that scope"}},
  });
}

TEST(MetadataValidation, OwnershipLevels) {
  const std::string packed = "batch_layout: {kind: token_packed, axis: 0, levels: ";
  auto port = [&](const std::string& levels) { return "{dtype: fp32, shape: [n], " + packed + levels + "}}"; };
  const std::string D = "workflow component 'enc' ";
  expect_packing_cases({
      {"level extents", "",
       "    components:\n      enc:\n        implementation: {kind: binding}\n        ports:\n"
       "          inputs: {tok: " + port("[{offsets: off, owner: own, extent: produced}]") +
           ", off: {dtype: int64, shape: [r]}, own: {dtype: int64, shape: [n]}}\n"
           "          outputs:\n"
           "            o3: {dtype: int64, shape: [r]}\n            w3: {dtype: int64, shape: [n]}\n"
           "            y1: " + port("[{offsets: off, owner: own, extent: produced}]") + "\n"
           "            y2: " + port("[{offsets: o3, owner: w3, extent: preserved}]") + "\n"
           "            y3: " + port("[{offsets: off, owner: own}]") + "\n",
       {D + "input 'tok' declares level 0 extent produced; every count of a value a component consumes is one its "
            "caller assembled, so only an output states where a level came from",
        D + "output 'y1' declares level 0 extent produced but its offsets 'off' is not an output port of the same "
            "component; a level the graph decides is described by companions the graph emits",
        D + "output 'y1' declares level 0 extent produced but its owner map 'own' is not an output port of the same "
            "component; a level the graph decides is described by companions the graph emits",
        D + "output 'y2' declares level 0 extent preserved but its offsets 'o3' is an output port of the same "
            "component; preserving a level means reusing the companions that already described it, and one the "
            "graph emits describes units the caller never assembled",
        D + "output 'y2' declares level 0 extent preserved but its owner map 'w3' is an output port of the same "
            "component; preserving a level means reusing the companions that already described it, and one the "
            "graph emits describes units the caller never assembled",
        D + "output 'y2' declares level 0 extent preserved but no input port of the component declares an ownership "
            "level pairing offsets 'o3' with owner map 'w3'; a level is preserved by reusing the very pair that "
            "described it, and levels correspond by that pair rather than by their position, since an output may "
            "drop an inner level it consumed",
        D + "output 'y3' packs items but declares no extent for level 0; a level either preserves an input level's "
            "units one for one or produces its own, and a runtime that guessed would split the result at the wrong "
            "boundaries"}},
      {"pairings, extents and supplied owner maps", "",
       "    inputs:\n" + value("off", "{dtype: int64, shape: [r]}") + value("own", "{dtype: int64, shape: [n]}") +
           "      om: {contract: {dtype: int64, shape: [n]}, role: {kind: opaque}, source: {kind: application, name: "
           "x}, externally_suppliable: true}\n"
           "    outputs:\n      a: {contract: " + port("[{offsets: off, owner: om}]") +
           ", role: tensor, stage: pre_adapter}\n"
           "      b: {contract: " + port("[{offsets: off, owner: own}]") + ", role: tensor, stage: pre_adapter}\n"
           "    components:\n      enc:\n        implementation: {kind: binding}\n        ports:\n"
           "          inputs: {p: " + port("[{offsets: off, owner: om}]") + ", off: {dtype: int64, shape: [m]}}\n",
       {"workflow output 'b' pairs offsets 'off' with owner map 'own', but workflow output 'a' pairs the same offsets "
        "with 'om'; one offsets vector describes one grouping, so the two cannot both be right",
        D + "input 'p' resolves the offsets 'off' of the level pairing 'off' with 'om' to extent 'm', but workflow "
            "output 'a' resolves the same companion to 'r'; a pair is one mapping wherever it is named, so its "
            "counts cannot differ by the port that names it",
        "workflow input 'om' is externally_suppliable but workflow output 'a' names it as an ownership owner map; an "
        "owner map indexes into a batch the application never sees, and the per-request view is derived by "
        "rebasing that request's offsets, so an owner map is runtime-internal and cannot be supplied"}},
  });
}

// Batch capacity and state management, checked on their own.
void expect_capacity_cases(const std::vector<WorkflowCase>& cases) {
  for (const WorkflowCase& c : cases) {
    Value doc = read_doc(workflow_doc(c.version, c.body));
    Violations out;
    check_capacity_and_state_management(doc.field(schema::kPipelineKey).field(0), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(MetadataValidation, BatchCapacity) {
  const std::string P = "workflow component 'c' batch_capacity ";
  auto component = [](const std::string& capacity, const std::string& ports, const std::string& extra = "") {
    return "    components:\n      c: {implementation: {kind: binding}, batch_capacity: " + capacity +
           ", ports: " + ports + extra + "}\n";
  };
  const std::string packed_ports =
      "{inputs: {x: {dtype: fp32, shape: [tokens, hidden], batch_layout: {kind: token_packed, axis: 0, levels: "
      "[{offsets: off, owner: own}]}}, off: {dtype: int64, shape: [runs]}, own: {dtype: int64, shape: [tokens]}}}";
  expect_capacity_cases({
      {"budgets", "",
       component("{budgets: [{dimensions: [], max_total: 0}, {dimensions: [tokens, tokens], max_total: 8}, "
                 "{dimensions: [tokens, tokens], max_total: 8}, {dimensions: [hidden], max_total: 0}, "
                 "{dimensions: [ghost], max_total: 1}]}",
                 packed_ports),
       {P + "declares a budgets entry naming no dimension; a bound with nothing to bind cannot be evaluated against "
            "a group",
        P + "budgets ['tokens', 'tokens'], which names 'tokens' twice; a composed budget multiplies distinct "
            "extents, and squaring one is not a footprint",
        P + "budgets ['tokens', 'tokens'], which names 'tokens' twice; a composed budget multiplies distinct "
            "extents, and squaring one is not a footprint",
        P + "budgets ['tokens', 'tokens'] more than once; two bounds on one footprint is two numbers for one fact, "
            "and a runtime honouring either would be honouring neither",
        P + "budgets ['hidden'] at 0; every budget is an upper bound on an assembled group, and a bound of zero "
            "forbids the single-item invocation the component is otherwise required to serve",
        P + "budgets ['hidden'], whose outermost dimension 'hidden' is a property of one item rather than a count of "
            "them; a budget is a nesting path read outermost first, and one that never reaches a quantity the "
            "scheduler chooses bounds nothing about the group. Root it at 'tokens', or compose it as a path "
            "beginning there",
        P + "budgets 'ghost', which no port of the component declares; declared symbols are 'hidden', 'runs', "
            "'tokens'",
        P + "leaves 'hidden' free on input 'x' axis 1 but declares neither a padding entry on it nor a packed axis "
            "that consumes it; a dimension items may differ on has to say how the difference is reconciled"}},
      {"uniform dimensions and unbudgeted levels", "",
       component("{uniform_dimensions: [hidden, tokens, hidden, ghost]}", packed_ports),
       {P + "requires uniform dimension 'tokens', which is the packed extent of port 'x' rather than a property of "
            "one item; a uniform dimension says what must agree between items for them to share an invocation, and "
            "pinning a count would forbid the very raggedness the packed layout declares. Bound it with a budget "
            "instead, or drop the ownership level and declare a fixed group",
        P + "lists uniform dimension 'hidden' twice; the list states which extents must agree, and stating one twice "
            "states nothing further",
        P + "requires uniform dimension 'ghost', which no port of the component declares; declared symbols are "
            "'hidden', 'runs', 'tokens'",
        P + "declares no budget for 'tokens', the units input 'x' packs at ownership level 0; a scheduler chooses how "
            "many of those to group, so an unbudgeted level is unbounded in exactly the quantity it controls"}},
      {"fixed packed axis, free axes and row scope", "",
       component("{}",
                 "{inputs: {p: {dtype: fp32, shape: [7, hidden], batch_layout: {kind: token_packed, axis: 0, levels: "
                 "[]}}, r: {dtype: fp32, shape: [batch, seq, d], batch_layout: {kind: request_aligned, axis: 0}, "
                 "padding: [{dimension: seq, valid_lengths: lens}]}, lens: {dtype: int64, shape: [batch]}}}",
                 ", row_scope: {axis: 1}"),
       {P + "groups input 'p', which packs items along axis 0 but fixes that axis at 7; a packed extent is the sum of "
            "the group's items and cannot be a literal",
        P + "leaves 'hidden' free on input 'p' axis 1 but declares neither a padding entry on it nor a packed axis "
            "that consumes it; a dimension items may differ on has to say how the difference is reconciled",
        P + "leaves 'd' free on input 'r' axis 2 but declares neither a padding entry on it nor a packed axis that "
            "consumes it; a dimension items may differ on has to say how the difference is reconciled",
        P + "declares row_scope on axis 1, which no port of the component declares as its request axis; per-row "
            "state is selected by row position, so the axis has to be one the component's rows actually stack "
            "along"}},
      {"row scope on a packed axis", "",
       component("{budgets: [{dimensions: [tokens], max_total: 64}], uniform_dimensions: [hidden]}", packed_ports,
                 ", row_scope: {axis: 0}"),
       {P + "declares row_scope on axis 0, which port 'x' packs items along; items are not rows — one request "
            "contributes many — so per-row state selected by an item position would address the wrong entries"}},
  });
}

TEST(MetadataValidation, StateManagement) {
  auto state = [](const std::string& name, const std::string& fields) {
    return "      " + name + ": {contract: {dtype: fp32, shape: []}, initializer: z, recurrence: {kind: invariant}, " +
           fields + "}\n";
  };
  const std::string serving =
      "    serving:\n      active: a\n      done: d\n      state_service:\n        groups:\n"
      "          ck: {kind: recurrent, layout: l, checkpoint: {adapter: x, version: '1'}}\n"
      "          plain: {kind: recurrent, layout: l}\n";
  expect_capacity_cases({
      {"management, release and publication", "",
       serving +
           "    outputs: {pub: {contract: {dtype: fp32, shape: []}, role: tensor, stage: pre_adapter}}\n"
           "    steps: [{kind: sequence, steps: [{kind: emit, value: emitted, output: pub, mode: replace}]}]\n"
           "    state:\n" +
           state("emitted", "scope: session, management: runtime, release_boundary: session, service_group: plain") +
           state("ext", "scope: invocation, management: external") +
           state("pub", "scope: session, management: runtime, release_boundary: session, service_group: ck") +
           state("quiet", "scope: session, management: runtime, release_boundary: session, service_group: plain") +
           state("wf", "scope: invocation, release_boundary: session, service_group: plain"),
       {"pipeline.workflow.state.emitted is published as a package output but its state group declares no "
        "checkpoint adapter; runtime-owned state is private and leaves the process portably only through a "
        "versioned checkpoint",
        "pipeline.workflow.state.ext is external but declares no release_boundary; externally owned state has no SSA "
        "liveness to free it",
        "pipeline.workflow.state.wf binds a state service group but is not declared management: runtime; the group "
        "is the runtime's storage",
        "pipeline.workflow.state.wf declares a release_boundary but is workflow-owned; workflow state is freed by SSA "
        "liveness",
        "pipeline.workflow.state.wf releases at a session boundary but is not session-scoped"}},
  });
}

TEST(MetadataValidation, SessionScope) {
  const std::string Q = "pipeline.workflow.state.";
  auto cell = [](const std::string& name, const std::string& fields) {
    return "      " + name + ": {contract: {dtype: int64, shape: [b, t]}, initializer: z, " + fields + "}\n";
  };
  const std::string invariant = "recurrence: {kind: invariant}";
  const std::string serving =
      "    serving:\n      active: a\n      done: d\n      state_service:\n        groups:\n"
      "          kv: {kind: recurrent, layout: l, ports: {dec: {held: {input: h_in}, fed: {input: f_in, output: f_out}, "
      "unread: {input: u_in, output: u_out}}}}\n"
      "          empty: {kind: recurrent, layout: l}\n";
  const std::string continuation = "session: {continuation: {kind: prompt_prefix, prompt_input: prompt, tokens_output: "
                                   "tokens}}";
  auto session_scope = [](const Value& w, Violations& out) {
    check_session_scope(w, index_workflow_invocations(w), out);
  };
  expect_phase_cases(session_scope, {
      {"carriers", "",
       serving +
           "    inputs: {x: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: literal}}}\n"
           "    steps:\n      - {kind: invoke, component: dec, inputs: {h_in: x, f_in: made}, outputs: {o: made}}\n"
           "      - {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: looped, next: n2}], steps: []}\n"
           "    state:\n" +
           cell("adv", "class: advisory, scope: session, " + invariant) +
           cell("fed", "scope: session, service_group: kv, " + invariant) +
           cell("held", "scope: session, service_group: kv, " + invariant) +
           cell("inv", "scope: invocation, " + invariant + ", " + continuation) +
           cell("lonely", "scope: session, service_group: empty, " + invariant) +
           cell("looped", "scope: session, " + invariant) + cell("lost", "scope: session, service_group: ghost, " + invariant) +
           cell("unread", "scope: session, service_group: kv, " + invariant),
       {Q + "fed is carried only by state service group 'kv', but the value 'made' its alias reads is produced by a "
            "step in the same pass, which would overwrite the lease; bind the port to a workflow input, or carry the "
            "cell in the loop",
        Q + "held is carried only by state service group 'kv', but an alias for it declares no output port; the lease "
            "could be read and never advanced, so every turn would replay the first",
        Q + "inv declares a session continuation but is not session-scoped",
        Q + "lonely is session-scoped and binds state service group 'empty', but no component alias in that group "
            "names it; a leased cell with no graph port cannot be carried",
        Q + "lost is session-scoped and binds state service group 'ghost', which "
            "pipeline.workflow.serving.state_service.groups does not declare",
        Q + "unread is carried only by state service group 'kv', whose alias reads component 'dec' port 'u_in', but "
            "no step invokes that component binding that port; the lease would have no reader",
        Q + "lonely is session-scoped and semantic, but no loop carries it, no state service group holds it, and its "
            "lease names no continuation; nothing in this document says how the next invocation reaches the value "
            "the lease keeps",
        Q + "lost is session-scoped and semantic, but no loop carries it, no state service group holds it, and its "
            "lease names no continuation; nothing in this document says how the next invocation reaches the value "
            "the lease keeps",
        Q + "unread is session-scoped and semantic, but no loop carries it, no state service group holds it, and its "
            "lease names no continuation; nothing in this document says how the next invocation reaches the value "
            "the lease keeps"}},
      {"continuations", "",
       "    inputs:\n"
       "      prompt: {contract: {dtype: int32, shape: [b, t]}, role: {kind: runtime, version: '1', role: "
       "prompt_text}, source: {kind: request}}\n"
       "      cap: {contract: {dtype: int64, shape: [4]}, role: {kind: opaque}, source: {kind: application, name: n}, "
       "required: false}\n"
       "    outputs: {tokens: {contract: {dtype: int32, shape: [b, t]}, role: text, stage: post_adapter}}\n"
       "    steps: [{kind: loop, continue_when: c, max_iterations: m, carried: [{cell: a, next: n2}], steps: []}]\n"
       "    state:\n" +
           cell("a", "class: advisory, scope: session, management: external, " + invariant + ", " + continuation) +
           cell("b", "scope: session, management: runtime, release_boundary: session, recurrence: {kind: growing, "
                     "axis: 0, increment: i, max: cap}, " + continuation) +
           cell("c", "scope: session, management: runtime, release_boundary: session, recurrence: {kind: bounded, "
                     "axis: 1, max: ghost}, session: {continuation: {kind: prompt_prefix, prompt_input: nope, "
                     "tokens_output: nada}}"),
       {Q + "a continues a conversation and must be class: semantic; advisory state may be dropped, and a dropped "
            "conversation is a wrong answer rather than a slower one",
        Q + "a continues a conversation across invocations, so its storage is the runtime's and it must declare "
            "management: runtime",
        Q + "a continues a conversation and must declare release_boundary: session; a conversation released at the "
            "invocation it was created in is not one",
        Q + "a declares a session continuation and is also loop-carried; the lease and an SSA carry are two answers "
            "about the same value",
        Q + "a continues a conversation but declares recurrence invariant; a conversation grows with every turn",
        Q + "a.session.continuation.prompt_input 'prompt' does not carry the prompt_tokens runtime role, so prefixing "
            "it would change an input whose meaning this document never stated",
        Q + "a.session.continuation.prompt_input 'prompt' has contract \"int32\"/rank 2 but the cell holds "
            "\"int64\"/rank 2; a prefix must be the same kind of tensor as what it prefixes",
        Q + "a.session.continuation.tokens_output 'tokens' does not carry the tokens output role, so what it "
            "publishes is not what a conversation accumulates",
        Q + "a.session.continuation.tokens_output 'tokens' publishes \"int32\" but the cell holds \"int64\"",
        Q + "b continues a conversation along axis 0, but tokens accumulate on the final axis of a rank-2 contract",
        Q + "b.recurrence.max rank-one control contract must have static shape [1]",
        Q + "b.recurrence.max names optional input 'cap', which declares no default; a bound a request may omit is "
            "not a bound",
        Q + "b.session.continuation.prompt_input 'prompt' does not carry the prompt_tokens runtime role, so "
            "prefixing it would change an input whose meaning this document never stated",
        Q + "b.session.continuation.prompt_input 'prompt' has contract \"int32\"/rank 2 but the cell holds "
            "\"int64\"/rank 2; a prefix must be the same kind of tensor as what it prefixes",
        Q + "b.session.continuation.tokens_output 'tokens' does not carry the tokens output role, so what it "
            "publishes is not what a conversation accumulates",
        Q + "b.session.continuation.tokens_output 'tokens' publishes \"int32\" but the cell holds \"int64\"",
        Q + "c.recurrence.max names 'ghost', which is not a declared workflow input; a conversation's bound has to "
            "be readable before the turn that would exceed it runs",
        Q + "c.session.continuation.prompt_input names 'nope', which is not a declared workflow input",
        Q + "c.session.continuation.tokens_output names 'nada', which is not a declared workflow output",
        "pipeline.workflow.state declares 3 session continuations (a, b, c); a package has one conversation, and two "
        "cells claiming it leaves no answer about which one a turn continues"}},
  });
}

// A [b] contract laid out one row per request.

TEST(MetadataValidation, StatePlanAndServing) {
  auto serving_checks = [](const Value& w, Violations& out) {
    auto plan = build_state_plan(w);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const LoweredWorkflow lowered = lower_workflow(*plan);
    WalkScope top = initial_walk_scope(w, lowered);
    Violations walk;  // the walk's own findings are not under test here
    check_workflow_steps(lowered.root, w, SchemaVersion{}, top, "pipeline.workflow.steps", walk);
    check_state_plan_and_serving(w, *plan, top, out);
  };
  const std::string serving = "    serving:\n      active: a\n      done: d\n";
  const std::string group = "      state_service: {groups: {g: {kind: recurrent, layout: l}}}\n";
  auto inputs = [](const std::string& done) {
    return "    inputs:\n" + literal_input("a", "{dtype: bool, shape: []}") + literal_input("d", done) +
           literal_input("n", row("int32"));
  };
  const std::string S = "pipeline.workflow.serving.";
  expect_phase_cases(serving_checks, {
      {"no groups", "", inputs(row("bool")) + serving + "      state_service: {groups: {}}\n",
       {S + "state_service.groups must declare at least one bound state group"}},
      {"groups without accepted_len", "", inputs(row("bool")) + serving + group,
       {S + "accepted_len is required when state service groups are declared"}},
      {"sound serving", "", inputs(row("bool")) + serving + "      accepted_len: n\n" + group, {}},
      {"request_expanded on axis 0 passes", "",
       inputs("{dtype: bool, shape: [b], batch_layout: {kind: request_expanded, axis: 0, factor: 2}}") + serving +
           "      accepted_len: n\n" + group,
       {}},
      {"undefined values", "", serving + "      accepted_len: n\n" + group,
       {S + "active references value 'a' before definition", S + "done references value 'd' before definition",
        S + "accepted_len references value 'n' before definition"}},
      {"wrong kinds and layout", "",
       inputs("{dtype: int64, shape: [b], batch_layout: {kind: request_aligned, axis: 1}}") + serving +
           "      accepted_len: a\n" + group,
       {S + "done must have bool dtype", S + "done 'd' must declare a request_aligned batch_layout on axis 0",
        S + "accepted_len must have an integer dtype"}},
      {"no serving", "", "", {}},
      // Only what the top level of the step tree defines counts.
      {"a value bound only inside a branch case", "",
       inputs(row("bool")) + "    serving:\n      active: live\n      done: d\n      accepted_len: n\n" + group +
           "    components: {c: {implementation: {kind: binding}}}\n"
           "    steps: [{kind: branch, predicate: a, cases: {x: {kind: invoke, component: c, outputs: {o: live}}}}]\n",
       {S + "active references value 'live' before definition"}},
      // The state plan's own findings come first.
      {"state plan finding", "",
       "    state:\n      k: {contract: " + row("fp32") + ", scope: session, initializer: zeros, "
       "recurrence: {kind: invariant}, management: runtime, release_boundary: session}\n",
       {"pipeline.workflow.state.k is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output"}},
  });
}

// ---- schema-version gates ----

TEST(MetadataValidation, WorkflowVersionGates) {
  const std::string mode_required =
      "pipeline.workflow.publication_mode is required in authored schema version v1.7; workflow transaction "
      "publication mode and typed commit/abort reconciliation begin at schema version v1.7. Declare "
      "`publication_mode: commit_only` or `publication_mode: provisional_revisions`.";
  const std::string mode_not_legal =
      "pipeline.workflow.publication_mode is not legal in authored schema version v1.6; "
      "`pipeline.workflow.publication_mode` begins and is required in schema version v1.7. Remove "
      "`pipeline.workflow.publication_mode` to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and "
      "author a valid mode (`commit_only` or `provisional_revisions`)";
  const std::string compressed =
      "pipeline.workflow.serving.state_service.groups.swa is not legal in authored schema version v1.7; typed "
      "compressed-attention record/carry groups, roles, cadence, and formats require minimum schema version v1.8. "
      "Remove the compressed-attention state declaration to retain legacy state semantics, or migrate/re-emit the "
      "package with `schema_version: \"v1.8\"` and complete typed record/carry groups";
  const std::string serving =
      "    publication_mode: commit_only\n"
      "    serving:\n      active: a\n      done: d\n      accepted_len: n\n      state_service:\n        groups:\n"
      "          swa: {kind: sliding_attention, layout: l,\n"
      "                ports: {dec: {k: {input: in, output: out, role: index_key, layer: 0}}}}\n"
      "          plain: {kind: full_attention, layout: l}\n"
      "    components:\n      dec: {implementation: {kind: binding}, ports: {inputs: {in: " + row("fp32") + "},"
      " outputs: {out: " + row("fp32") + "}}}\n"
      "    state:\n      k: {contract: " + row("fp32") + ", "
      "scope: session, initializer: zeros, recurrence: {kind: invariant}, service_group: swa, management: runtime, "
      "release_boundary: session}\n"
      "    inputs:\n      p: {contract: " + row("fp32") + ", role: {kind: opaque}, source: {kind: literal}}\n" +
      literal_input("a", row("bool")) + literal_input("d", row("bool")) + literal_input("n", row("int64")) +
      "    steps: [{kind: invoke, component: dec, inputs: {in: p}, outputs: {out: q}}]\n";
  const std::string two_outputs =
      "    outputs:\n      b: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter}\n"
      "      a: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter}\n";
  const std::string branch_emit =
      "    outputs: {o: {contract: {dtype: int64, shape: []}, role: tokens, stage: post_adapter, "
      "family: {kind: revisions, version: '1'}}}\n"
      "    components: {c: {implementation: {kind: binding}}}\n"
      "    steps:\n      - {kind: invoke, component: c}\n      - {kind: invoke, component: c}\n"
      "      - {kind: invoke, component: c}\n"
      "      - kind: branch\n        predicate: p\n        cases:\n"
      "          first: {kind: invoke, component: c}\n"
      "          second: {kind: emit, output: o, mode: finalize, stream: s}\n";
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"1.7 without a mode", workflow_doc("1.7", ""), {mode_required}},
      {"1.6 without a mode", workflow_doc("1.6", ""), {}},
      {"1.6 with a mode", workflow_doc("1.6", "    publication_mode: commit_only\n"), {mode_not_legal}},
      {"compressed-attention role below 1.8", workflow_doc("1.7", serving), {compressed}},
      {"compressed-attention role at 1.8", workflow_doc("1.8", serving), {}},
      {"two outputs without family at 1.5", workflow_doc("1.5", two_outputs),
       {family_required("pipeline.workflow.outputs.a.family", "v1.5"),
        family_required("pipeline.workflow.outputs.b.family", "v1.5")}},
      // The family itself is also not legal at 1.4; the stream and the mode
      // of the emit in the second case each get their own message.
      {"emit gates in a branch case at 1.4", workflow_doc("1.4", branch_emit),
       {"pipeline.workflow.steps.nodes[3].predicate references value 'p' before definition",
        not_legal_family("pipeline.workflow.outputs.o.family", "v1.4"),
        not_legal_family("pipeline.workflow.steps[3].cases.second[0].stream", "v1.4"),
        not_legal_family("pipeline.workflow.steps[3].cases.second[0].mode", "v1.4")}},
      {"event emit without stream at 1.0",
       workflow_doc("", "    steps: [{kind: emit, value: v, output: nowhere, mode: event}]\n"),
       {"pipeline.workflow.steps.nodes[0].value references value 'v' before definition",
        "pipeline.workflow.steps.nodes[0] emits undeclared output 'nowhere'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(without_empty_root(violations(c.doc), c.doc), c.expected) << c.name;
}

TEST(MetadataValidation, DocumentVersionGates) {
  auto gate = [](const std::string& what, const std::string& intro, const std::string& declared,
                 const std::string& v, const std::string& tail) {
    return "this package declares " + what + ", which " + "schema version " + intro +
           " introduced, but declares schema_version '" + declared + "' (" + v + "); declare schema_version '" +
           intro + "' " + tail;
  };
  const std::string v11_tail = ". Every structure in this schema refuses fields it does not know, so a reader built "
                               "for v1.0 would reject this document with a puzzled unknown-field error; declare "
                               "schema_version 'v1.1' so it is refused for the reason that is true";
  auto v11 = [&](const std::string& structure) {
    return "this package " + structure + ", which schema version v1.1 introduced, but declares schema_version "
           "'<absent>' (v1.0)" + v11_tail;
  };
  const std::string token_context =
      "pipeline:\n  workflow:\n    manifest: {}\n    steps: []\n    components:\n"
      "      z: {implementation: {kind: onnx, artifact: z.onnx}, contract: {id: corvane.token-context, version: '2'},\n"
      "          ports: {inputs: {i: {dtype: int64, shape: [n]}, e: {dtype: fp32, shape: [n, 8]}},\n"
      "                  roles: {i: token_ids, e: inputs_embeds}}}\n";
  const std::string dflash = R"(speculative:
  identity: corvane.speculative
  version: "1"
  proposer: draft
  target: main
  vocabulary: {kind: identical}
  max_proposal_width: 4
  verification:
    target_output: {component: main, output: logits}
    accepted_path: {kind: runtime, binding: accepted}
  proposal_execution:
    kind: dflash_flat_block
    version: "1"
    conditioning: {sources: [], proposer_input: c, combination: {kind: concatenate, axis: 2}}
    block: {noise_embeddings_input: n, masked_positions_input: m, position_ids_input: p, attention_mask_input: a,
            anchor_position: 0, first_candidate_position: 1, mask_token_id: 7}
    outputs: {candidate_tokens: t, proposal_probabilities: p, verifier_logits: {component: main, output: logits}}
    shared_weights:
      input_embedding: {component: main, table: embed.weight}
      output_projection: {component: main, initializer: lm_head.weight, proposer_input: proj, layout: vocabulary_hidden}
    accepted_prefix_state: {}
    structure: {kind: base}
)";
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"special tokens at 1.0", "package: {tokenizer: {algorithm: bpe, special_tokens: {}}}\n",
       {gate("`package.tokenizer.special_tokens`", "v1.2", "<absent>", "v1.0",
             "so an older reader refuses the package as a newer contract rather than reporting `special_tokens` as "
             "an unknown field")}},
      {"tool protocol at 1.2", "schema_version: 'v1.2'\npackage: {tool_protocol: {identity: x, version: y}}\n",
       {gate("`package.tool_protocol`", "v1.3", "v1.2", "v1.2",
             "so an older reader refuses the package as a newer contract rather than guessing a tool protocol")}},
      {"token-context contract at 1.3", "schema_version: '1.3'\n" + token_context,
       {"workflow token-context component 'z' declares unsupported contract corvane.token-context@2; supported "
        "graph ABI is corvane.token-context@1",
        "this package declares the corvane.token-context@1 component contract, which schema version v1.4 "
        "introduced, but declares schema_version '1.3' (v1.3); declare schema_version 'v1.4' so an older reader "
        "refuses the package instead of silently ignoring the token-identity contract"}},
      {"dflash at 1.5", "schema_version: '1.5'\n" + dflash,
       {"this package declares `speculative`, which workflow-native canonical speculation schema version v1.6 "
        "introduced, but declares schema_version '1.5' (v1.5); declare schema_version 'v1.6' so older runtimes fail "
        "before mutation",
        gate("DFlash flat-block proposal semantics", "v1.6", "1.5", "v1.5",
             "so an older reader refuses the package before ignoring its target-hidden conditioning and "
             "accepted-prefix state contract"),
        // The speculative checks run last.
        "speculative metadata requires pipeline.workflow to declare the proposer and target"}},
      {"video beats a padded input at 1.0",
       "preprocessing: {video: {outputs: []}}\npipeline:\n  workflow:\n    manifest: {}\n    components: {}\n"
       "    steps: []\n    inputs:\n      x: {contract: {dtype: int64, shape: [d], padding: [{dimension: d, "
       "valid_lengths: l}]}, role: {kind: opaque}, source: {kind: literal}}\n"
       "      l: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: literal}}\n",
       {v11("declares preprocessing.video"),
        "preprocessing.video requires exactly one workflow adapter component using corvane.video-preprocess@1, "
        "found 0"}},
      {"batch capacity beats a padded image output",
       "preprocessing: {image: {outputs: [{source: s, name: pix, content: c, dtype: fp32, contract: {dtype: fp32, "
       "shape: [], padding: [{dimension: d, valid_lengths: l}]}}]}}\n"
       "pipeline:\n  workflow:\n    manifest: {}\n    steps: []\n"
       "    components: {enc: {implementation: {kind: binding}, batch_capacity: {}}}\n",
       {v11("declares batch_capacity on workflow component 'enc'"),
        "preprocessing.image requires exactly one workflow adapter component using corvane.image-preprocess@1, "
        "found 0"}},
      {"token_packed chain on a component port",
       "pipeline:\n  workflow:\n    manifest: {}\n    steps: []\n    components:\n"
       "      enc: {implementation: {kind: binding}, ports: {outputs: {h: {dtype: fp32, shape: [n], batch_layout: "
       "{kind: token_packed, axis: 0, levels: [{offsets: o, owner: w, extent: produced}]}},\n"
       "          o: {dtype: int64, shape: [r]}, w: {dtype: int64, shape: [n]}}}}\n",
       {v11("declares a token_packed ownership chain on workflow component 'enc' output 'h'")}},
      {"nothing at 1.1", "schema_version: '1.1'\npreprocessing: {video: {outputs: []}}\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(without_empty_root(violations(c.doc), c.doc), c.expected) << c.name;
}

// ---- preprocessing programs and their adapters ----

TEST(MetadataValidation, PreprocessingAdapters) {
  auto adapter = [](const std::string& name, const std::string& abi, const std::string& version,
                    const std::string& ports = "") {
    return "      " + name + ": {implementation: {kind: adapter, abi: " + abi + ", version: '" + version + "'}" +
           (ports.empty() ? "" : ", ports: " + ports) + "}\n";
  };
  const std::string image_ports =
      "{inputs: {encoded: {dtype: uint8, shape: [n, 2]}}, outputs: {pixels: {dtype: fp16, shape: [b, 3]}, "
      "offs: {dtype: int64, shape: [n]}}}";
  const std::string image_program =
      "preprocessing:\n  image:\n    outputs:\n"
      "      - {source: s, name: pixel_values, content: pixels, dtype: float16, contract: {dtype: fp16, shape: [b, 3], "
      "batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: owner_map, owner: nowhere}]}}}\n"
      "      - {source: s, name: owner_map, content: pack_owner, dtype: int64, optional: true}\n"
      "      - {source: s, name: offsets, content: pack_offsets, dtype: int64, contract: {dtype: int64, shape: [m]}}\n"
      "      - {source: s, name: extra, content: other, dtype: int64, contract: {dtype: int64, shape: []}}\n";
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"adapters without programs",
       workflow_doc("", "    components:\n" + adapter("a1", "corvane.audio-preprocess", "1") +
                            adapter("a2", "corvane.audio-preprocess", "1") +
                            adapter("v2", "corvane.video-preprocess", "2")),
       {"workflow adapter components using corvane.audio-preprocess@1 require preprocessing.audio metadata"}},
      {"two image adapters", image_program + workflow_doc("", "    components:\n" +
                                                                  adapter("i1", "corvane.image-preprocess", "1") +
                                                                  adapter("i2", "corvane.image-preprocess", "1")),
       {"preprocessing.image output 'pixel_values' names 'owner_map' as its ownership offsets, but that output carries "
        "content role 'pack_owner'; a companion says what it is by its role, and the roles that say this are "
        "'pack_offsets'",
        "preprocessing.image requires exactly one workflow adapter component using corvane.image-preprocess@1, "
        "found 2"}},
      {"only a version 2 adapter", "preprocessing: {audio: {outputs: []}}\n" +
                                        workflow_doc("", "    components:\n" +
                                                             adapter("a", "corvane.audio-preprocess", "2")),
       {"preprocessing.audio requires exactly one workflow adapter component using corvane.audio-preprocess@1, found "
        "0"}},
      {"encoded input and invocation count", "preprocessing: {audio: {outputs: []}, video: {outputs: []}}\n" +
           workflow_doc("", "    components:\n" + adapter("a", "corvane.audio-preprocess", "1",
                                                         "{inputs: {encoded: {dtype: int8, shape: [n]}}}") +
                                adapter("v", "corvane.video-preprocess", "1") +
                                "    steps: [{kind: invoke, component: a}, {kind: invoke, component: a}]\n"),
       {"workflow video preprocessing adapter 'v' must declare input 'encoded'",
        "workflow video preprocessing adapter 'v' must be invoked exactly once, found 0 invocations",
        "workflow audio preprocessing adapter 'a' input 'encoded' must be uint8 rank 1, got int8 rank 1",
        "workflow audio preprocessing adapter 'a' must be invoked exactly once, found 2 invocations"}},
      // Invocations are counted in the lowered workflow; one that does not
      // lower stops the modality without a message of its own.
      {"a workflow that does not lower", "preprocessing: {audio: {outputs: []}}\n" +
           workflow_doc("", "    components:\n" + adapter("a", "corvane.audio-preprocess", "1",
                                                         "{inputs: {encoded: {dtype: uint8, shape: [n]}}}") +
                                "    steps: [{kind: invoke, component: ghost}]\n"),
       {}},
      {"program outputs against the invocation",
       image_program +
           workflow_doc("", "    components:\n" + adapter("img", "corvane.image-preprocess", "1", image_ports) +
                                "    steps:\n      - kind: loop\n        continue_when: c\n        max_iterations: m\n"
                                "        setup: [{kind: invoke, component: img, outputs: {pixels: pixel_values, "
                                "offs: offsets, gone: extra}}]\n        steps: []\n"),
       {"preprocessing.image output 'pixel_values' names 'owner_map' as its ownership offsets, but that output carries "
        "content role 'pack_owner'; a companion says what it is by its role, and the roles that say this are "
        "'pack_offsets'",
        "workflow image preprocessing adapter 'img' input 'encoded' must be uint8 rank 1, got uint8 rank 2",
        "preprocessing.image output 'pixel_values' dtype 'float16' disagrees with its TensorContract 'fp16'",
        "preprocessing.image output 'pixel_values' has a contract incompatible with its adapter output port",
        "preprocessing.image output 'owner_map' cannot be optional in a workflow; every declared adapter SSA output "
        "must be materialized",
        "preprocessing.image output 'owner_map' must declare a TensorContract for workflow use",
        "preprocessing.image output 'offsets' has a contract incompatible with its adapter output port",
        "workflow image preprocessing adapter 'img' has no output port 'gone'"}},
  };
  for (const Case& c : cases) {
    Violations out;
    check_preprocessing_adapters(read_doc(c.doc), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// ---- EOS facts, overrides and profiles ----

TEST(MetadataValidation, EosFactsAndGenerationLoops) {
  const std::string loop_msg_eos =
      "a `generation_eos` workflow loop must declare non-empty `package.tokenizer.special_tokens.eos_token_id`";
  const std::string loop_msg_stop =
      "a `generation_eos` workflow loop must invoke a component declaring `corvane.termination-predicate` or "
      "`corvane.token-policy`; EOS is executable semantics, not an implicit model-family behavior";
  const std::string spec_eos =
      "a speculative autoregressive package must declare non-empty `package.tokenizer.special_tokens.eos_token_id`";
  const std::string spec_stop =
      "a speculative autoregressive package must declare a component implementing `corvane.termination-predicate` or "
      "`corvane.token-policy`; this may be a portable ONNX policy graph or an explicit runtime binding, but the "
      "speculative descriptor alone does not state stop semantics";
  const std::string speculative =
      "speculative: {identity: s, version: '1', proposer: d, target: t, vocabulary: {kind: identical}, "
      "max_proposal_width: 2, verification: {target_output: {component: t, output: l}, accepted_path: {kind: runtime, "
      "binding: b}}}\n";
  auto eos_loop = [](const std::string& inner) {
    return "{kind: loop, termination: generation_eos, continue_when: c, max_iterations: m, steps: [" + inner + "]}";
  };
  const std::string policy =
      "    components:\n      pol: {implementation: {kind: binding}, contract: {id: corvane.token-policy, "
      "version: '1'}}\n";
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"repeated ids", "package: {tokenizer: {special_tokens: {eos_token_id: [2, 2, 3, 2]}}}\n",
       {"package.tokenizer.special_tokens.eos_token_id repeats id 2; EOS ids are an ordered set",
        "package.tokenizer.special_tokens.eos_token_id repeats id 2; EOS ids are an ordered set"}},
      {"retired input with a default", workflow_doc("1.1",
           "    inputs: {package.eos_ids: {contract: {dtype: int64, shape: [n]}, role: {kind: runtime, version: '1', "
           "role: eos_token_ids}, source: {kind: request}, required: false, default: [2]}}\n"),
       {"workflow input 'package.eos_ids' is a retired duplicate of package token facts; move its numeric ids to "
        "`package.tokenizer.special_tokens.eos_token_id` and let an optional request `eos_token_ids` role override "
        "them",
        "workflow input 'package.eos_ids' is a request EOS override but declares a literal default; remove the "
        "default because package defaults derive from `package.tokenizer.special_tokens.eos_token_id`"}},
      {"loops are not checked at 1.1", workflow_doc("1.1", "    steps: [" + eos_loop("") + "]\n"), {}},
      {"nested loops without EOS or a stop component at 1.2",
       workflow_doc("1.2", "    steps: [" + eos_loop(eos_loop("{kind: invoke, component: ghost}")) + "]\n"),
       {loop_msg_eos, loop_msg_stop, loop_msg_eos, loop_msg_stop}},
      {"a stop component inside a branch case",
       "package: {tokenizer: {special_tokens: {eos_token_id: [2]}}}\n" +
           workflow_doc("1.2", policy + "    steps: [" +
                                   eos_loop("{kind: branch, predicate: p, cases: {a: {kind: invoke, component: pol}}}") +
                                   "]\n"),
       {}},
      {"speculative with a top-level loop", speculative + workflow_doc("1.6", "    steps: [" + eos_loop("") + "]\n"),
       {loop_msg_eos, loop_msg_stop, spec_eos, spec_stop}},
      {"speculative with the loop inside a sequence and a stop component elsewhere",
       speculative + workflow_doc("1.6", policy + "    steps: [{kind: sequence, steps: [" + eos_loop("") + "]}]\n"),
       {loop_msg_eos, loop_msg_stop}},
  };
  for (const Case& c : cases) {
    Violations out;
    Value doc = read_doc(c.doc);
    const auto version = parse_schema_version(doc.field(schema::kSchemaVersionKey).absent()
                                                  ? std::nullopt
                                                  : std::optional<std::string_view>(
                                                        doc.field(schema::kSchemaVersionKey).s));
    check_eos_facts(doc, *version, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(MetadataValidation, GenerationOverridesAndProfiles) {
  const std::string inputs =
      "    inputs:\n"
      "      temp: {contract: {dtype: fp32, shape: []}, role: {kind: runtime, version: '1', role: "
      "sampling_temperature}, source: {kind: request}}\n"
      "      lit: {contract: {dtype: fp32, shape: []}, role: {kind: runtime, version: '1', role: seed}, "
      "source: {kind: literal}}\n";
  const std::string outputs =
      "    outputs:\n"
      "      logits: {contract: {dtype: fp32, shape: [b, frames, classes], padding: [{dimension: frames, "
      "valid_lengths: frame_lens}]}, role: tensor, stage: pre_adapter}\n"
      "      frame_lens: {contract: {dtype: int64, shape: [b]}, role: tensor, stage: pre_adapter}\n"
      "      other: {contract: {dtype: int64, shape: [b]}, role: tensor, stage: pre_adapter}\n";
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"overrides", "generation:\n  overrides:\n    '  ': {input: ghost}\n    a: {input: lit}\n"
                    "    b: {input: temp, constraint: {minimum: 2.5, maximum: 1}}\n"
                    "    c: {input: temp, constraint: {minimum: 1, maximum: 1}}\n"
                    "    d: {input: temp, constraint: {minimum: 1000000}}\n" +
                        workflow_doc("", inputs),
       {"generation.overrides contains an empty field name",
        "generation.overrides.   references undeclared workflow input 'ghost'",
        "generation.overrides.a input 'lit' must be a request-sourced workflow input with a versioned runtime role",
        "generation.overrides.b constraint minimum 2.5 exceeds maximum 1"}},
      {"overrides without a workflow", "generation: {overrides: {a: {input: x, constraint: {minimum: 3, maximum: 1}}}}\n",
       {"generation.overrides.a requires pipeline.workflow to declare the request-sourced input 'x'"}},
      {"profile references, both passes",
       "profiles:\n"
       "  a: {kind: transcription, version: '1', outputs: {text: ghost}}\n"
       "  b: {kind: dreaming, version: '1', outputs: {x: nowhere}}\n"
       "  c: {kind: dreaming, version: '1', requirement: ignorable, outputs: {x: nowhere}}\n"
       "  d: {kind: embedding, version: '1', outputs: {e: nowhere}}\n" +
           workflow_doc("", outputs),
       {"profiles.a.outputs.text references undeclared workflow output 'ghost'",
        "profiles.b declares required kind 'dreaming', which this reader cannot execute; declare requirement "
        "'ignorable' to let strict readers skip it",
        "profiles.d.outputs.e references undeclared workflow output 'nowhere'",
        "profiles.a.decoding is required because profiles.a.kind is 'transcription'"}},
      {"ctc decoding",
       "profiles:\n"
       "  a: {kind: transcription, version: '1', outputs: {logits: logits, len: other},\n"
       "      decoding: {kind: ctc, time_axis: 1, class_axis: 1, lengths: len}}\n"
       "  b: {kind: transcription, version: '1', outputs: {logits: logits},\n"
       "      decoding: {kind: ctc, blank_id: 0, time_axis: 3, class_axis: 4}}\n"
       "  c: {kind: transcription, version: '1', outputs: {logits: logits},\n"
       "      decoding: {kind: ctc, blank_id: 0, time_axis: 1, class_axis: 2}}\n"
       "  d: {kind: transcription, version: '1', outputs: {logits: logits, len: frame_lens},\n"
       "      decoding: {kind: ctc, blank_id: 0, time_axis: 1, class_axis: 2, lengths: len}}\n"
       "  e: {kind: transcription, version: '1', outputs: {x: logits},\n"
       "      decoding: {kind: ctc, blank_id: 0, time_axis: 1, class_axis: 2, lengths: ghost}}\n" +
           workflow_doc("", outputs),
       {"profiles.a.decoding requires blank_id because kind is 'ctc'",
        "profiles.a.decoding.time_axis and class_axis must not both be axis 1",
        "profiles.a.decoding.lengths role 'len' binds workflow output 'other', but workflow output 'logits' pads "
        "decoded time axis 1 ('frames') with valid_lengths 'frame_lens'; bind decoding.lengths to a profile output "
        "role mapping to 'frame_lens' so padding and CTC decoding have one source of truth",
        "profiles.b.decoding.time_axis 3 is outside workflow output 'logits' rank 3",
        "profiles.c.decoding.lengths is required because workflow output 'logits' pads decoded time axis 1 "
        "('frames') with valid_lengths 'frame_lens'; CTC must decode exactly that valid prefix",
        "profiles.e.decoding references output role 'ghost' that the profile does not declare",
        "profiles.e.outputs.logits is required because CTC decoding reads the canonical 'logits' role; map that role "
        "to the workflow output containing the frame-by-class logits tensor"}},
      {"vocabularies",
       "profiles:\n"
       "  a: {kind: generation, version: '1', decoding: {kind: greedy, time_axis: 0, class_axis: 1, blank_id: 9,\n"
       "      vocabulary: {source: inline, size: 3, word_delimiter: '|', ignored_tokens: [x]}}}\n"
       "  b: {kind: generation, version: '1', decoding: {kind: greedy, time_axis: 0, class_axis: 1, blank_id: 5,\n"
       "      vocabulary: {source: file, size: 4, word_delimiter: '|', ignored_tokens: [a, x, y],\n"
       "                   tokens: [a, b, c, d, e]}}}\n"
       "  c: {kind: generation, version: '1', decoding: {kind: greedy, time_axis: 0, class_axis: 1, blank_id: 5,\n"
       "      vocabulary: {source: file, tokens: [a, b, c, d, e, f]}}}\n",
       {"profiles.a.decoding.vocabulary requires non-empty tokens because source is 'inline'",
        "profiles.b.decoding.vocabulary size 4 disagrees with tokens length 5",
        "profiles.b.decoding.vocabulary.word_delimiter '|' is not present in tokens",
        "profiles.b.decoding.vocabulary.ignored_tokens entry 'x' is not present in tokens",
        "profiles.b.decoding.vocabulary.ignored_tokens entry 'y' is not present in tokens",
        "profiles.b.decoding.blank_id 5 is out of range for a vocabulary of 5 tokens"}},
  };
  for (const Case& c : cases) {
    Violations out;
    check_generation_and_profiles(read_doc(c.doc), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// ---- the adapters section ----

struct AdapterCase {
  const char* name;
  std::string adapters;  // the members of `adapters`, indented by two
  std::string workflow;  // workflow members, or empty for a bare model
  Strings expected;
};

void expect_adapter_cases(const std::vector<AdapterCase>& cases) {
  for (const AdapterCase& c : cases) {
    std::string doc = "adapters:\n" + c.adapters;
    if (!c.workflow.empty()) doc += workflow_doc("", c.workflow);
    Value read = read_doc(doc);
    const Value& pipeline = read.field(schema::kPipelineKey);
    Violations out;
    validate_adapter_service(read.field(schema::kAdaptersKey), pipeline.absent() ? nullptr : &pipeline.field(0), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

const std::string kAdapterInputs =
    "    inputs:\n"
    "      seg: {contract: {dtype: int64, shape: [batch, 2], batch_layout: {kind: request_aligned, axis: 0}}, "
    "role: {kind: runtime, version: '1.0', role: adapter_segments}, source: {kind: request}}\n"
    "      cnt: {contract: {dtype: int64, shape: [batch], batch_layout: {kind: request_aligned, axis: 0}}, "
    "role: {kind: runtime, version: '1.0', role: adapter_counts}, source: {kind: application, name: n}}\n"
    "      sc: {contract: {dtype: float32, shape: [batch, 2], batch_layout: {kind: request_aligned, axis: 0}}, "
    "role: {kind: runtime, version: '1.0', role: adapter_scales}, source: {kind: request}}\n";
const std::string kModelComponent = "    components: {model: {implementation: {kind: onnx, artifact: m.onnx}}}\n";
// A LoRA target; `extra` adds keys before the closing brace.
std::string target(const std::string& id, const std::string& initializer = "w.q", const std::string& extra = "",
                   const std::string& component = "model", int input_features = 8) {
  return "{id: " + id + ", component: " + component + ", initializer: " + initializer +
         ", node_name: n, output_name: o, activation_dtype: fp16, input_features: " + std::to_string(input_features) +
         ", output_features: 16" + extra + "}";
}
const std::string kArtifact =
    "    a: {index: 0, identity: org/a, version: '1', rank: 4, alpha: 8, dtype: fp16,\n"
    "        weights: [{location: adapters/a/w.safetensors, loader_capability: corvane.adapters.safetensors@1, "
    "scale_encoding: alpha_over_rank, format: safetensors}],\n"
    "        bindings: [{target: q, weight_key: k}]}\n";
const std::string kSoundAdapters =
    "  application_capability: corvane.adapters@1\n"
    "  selection: {segments: seg, adapter_counts: cnt, scales: sc, max_adapters: 2}\n"
    "  target_manifest: {targets: [" + target("q", "w.q", ", rank: 4, alpha: 8, output_slice: {role: q, offset: 8, width: 8}") + "]}\n"
    "  artifacts:\n" + kArtifact;

TEST(MetadataValidation, AdapterSection) {
  const std::string S = "adapters.selection.";
  const std::string tail = " workflow input with batch_layout request_aligned on axis 0 and runtime role ";
  expect_adapter_cases({
      {"a sound section", kSoundAdapters, kAdapterInputs + kModelComponent, {}},
      {"section without a workflow",
       "  application_capability: ' corvane.adapters@1'\n  cache: {max_entries: 0}\n"
       "  selection: {segments: ' ', adapter_counts: c, scales: '', max_adapters: 0}\n"
       "  target_manifest: {targets: []}\n",
       "",
       {"adapters.application_capability must be corvane.adapters@1",
        "adapters.cache.max_entries must be greater than zero",
        "adapters.selection.max_adapters must be greater than zero", "adapters.artifacts must not be empty",
        S + "segments must not be empty", S + "scales must not be empty",
        "adapters.target_manifest.targets must not be empty"}},
      {"selection inputs",
       "  application_capability: '  '\n"
       "  selection: {segments: seg, adapter_counts: ghost, scales: sc, active: act, max_adapters: 3}\n"
       "  target_manifest: {targets: [" + target("q") + "]}\n  artifacts:\n" + kArtifact,
       kAdapterInputs +
           "      act: {contract: {dtype: bool, shape: [batch], batch_layout: {kind: request_aligned, axis: 0}}, "
           "role: {kind: runtime, version: '1', role: adapter_active}, source: {kind: request}}\n" + kModelComponent,
       {"adapters.application_capability must not be empty",
        S + "segments 'seg' must reference a required request/application-sourced int64[batch,3]" + tail +
            "AdapterSegments@1.0",
        S + "adapter_counts 'ghost' references an undeclared workflow input",
        S + "scales 'sc' must reference a required request/application-sourced float32[batch,3]" + tail +
            "AdapterScales@1.0",
        S + "active 'act' must reference a required request/application-sourced bool[batch]" + tail +
            "AdapterActive@1.0"}},
      {"targets of a bare model",
       "  application_capability: corvane.adapters@1\n"
       "  selection: {segments: s, adapter_counts: c, scales: x, max_adapters: 2}\n"
       "  target_manifest:\n    targets:\n"
       "      - {id: q, component: model, initializer: w.q, node_name: ' ', output_name: o, activation_dtype: float64,\n"
       "         input_features: 8, output_features: 16, rank: 0, alpha: .nan,\n"
       "         output_slice: {role: q, offset: 8, width: 9}, graph_inputs: {a: x, b: x}}\n"
       "      - " + target("q", "w.q", "", "model", 0) + "\n"
       "      - " + target("r") + "\n"
       "      - " + target("s", "w.q", "", "decoder") + "\n"
       "  artifacts:\n" + kArtifact,
       "",
       {"adapters.target_manifest.targets[0] id, component, initializer, node_name, and output_name must not be empty",
        "adapters.target_manifest.targets[0].activation_dtype 'float64' must be a floating-point tensor dtype",
        "adapters.target_manifest.targets[0].rank must be greater than zero when present",
        "adapters.target_manifest.targets[0].alpha must be finite and greater than zero when present",
        "adapters.target_manifest.targets[0].output_slice role must be non-empty and its range must be within "
        "output_features",
        "adapters.target_manifest.targets[0].graph_inputs must contain distinct non-empty a/b/optional-scale input "
        "names",
        "adapters.target_manifest.targets[1].id 'q' is duplicated",
        "adapters.target_manifest.targets[1] input_features and output_features must be greater than zero",
        "adapters.target_manifest.targets[2] duplicates a resolved component/initializer/slice binding",
        "adapters.target_manifest.targets[3].component must be 'model' for bare-model metadata"}},
  });
}

TEST(MetadataValidation, AdapterArtifacts) {
  const std::string A = "adapters.artifacts.";
  const std::string head =
      "  application_capability: corvane.adapters@1\n"
      "  selection: {segments: s, adapter_counts: c, scales: x, max_adapters: 2}\n"
      "  target_manifest:\n    targets:\n"
      "      - " + target("q", "w.q", ", rank: 16, alpha: 16, output_slice: {role: q, offset: 0, width: 16, rank: 8, alpha: 0.5}") + "\n"
      "      - " + target("g", "w.g", ", graph_inputs: {a: ga, b: gb}") + "\n";
  const std::string good_weight =
      "{location: adapters/c/w, loader_capability: corvane.adapters.json@1, scale_encoding: baked, format: json}";
  expect_adapter_cases({
      {"identity, numbers, weights and bindings",
       head + "  artifacts:\n"
              "    a: {index: 1, identity: '', version: '1', rank: 0, alpha: 0, dtype: int8, weights: [], bindings: [],\n"
              "        provenance: {producer: p, source: ' '}}\n"
              "    b:\n      index: 1\n      identity: org/b\n      version: '1'\n      rank: 8\n      alpha: 16\n"
              "      dtype: fp16\n      weights:\n"
              "        - {location: adapters/b/x/../w, loader_capability: '', scale_encoding: alpha_over_rank, "
              "format: safetensors}\n"
              "        - {location: adapters/bb/w, loader_capability: corvane.adapters.hf-peft@1, scale_encoding: baked, "
              "format: hf_peft}\n"
              "        - {location: adapters/b/w2, loader_capability: corvane.adapters.safetensors@1, scale_encoding: "
              "baked, format: safetensors, config_location: /etc/x}\n"
              "        - {location: 'adapters/b\\..\\w', loader_capability: onnxruntime.lora-adapter@1, "
              "scale_encoding: alpha_over_rank, format: ort_genai}\n"
              "      bindings:\n"
              "        - {target: ghost, weight_key: k, rank: 0}\n"
              "        - {target: q, weight_key: k}\n"
              "        - {target: q, weight_key: k2, alpha: 0.5}\n"
              "    c: {index: 3, identity: org/b, version: '1', rank: 4, alpha: 8, dtype: bf16, weights: [" +
           good_weight + "], bindings: [{target: g, weight_key: k}]}\n",
       "",
       {A + "a identity and version must not be empty",
        A + "a.provenance producer and present source/revision values must not be empty",
        A + "a.rank must be greater than zero", A + "a.alpha must be finite and greater than zero",
        A + "a.dtype 'int8' must be a floating-point adapter dtype",
        A + "a.weights must declare at least one external artifact", A + "a.bindings must not be empty",
        A + "b.index 1 duplicates another adapter wire ID",
        A + "b.weights[0].location must be under package path adapters/b/",
        A + "b.weights[0].loader_capability must not be empty",
        A + "b.weights[0].loader_capability must be corvane.adapters.safetensors@1 for format Safetensors",
        A + "b.weights[1].location must be under package path adapters/b/",
        A + "b.weights[1].scale_encoding must be alpha_over_rank for hf_peft",
        A + "b.weights[1] hf_peft requires config_location; other formats forbid it",
        A + "b.weights contains duplicate format Safetensors",
        A + "b.weights[2] hf_peft requires config_location; other formats forbid it",
        A + "b.weights[2].config_location must be under package path adapters/b/",
        A + "b.weights[3].location must be under package path adapters/b/",
        A + "b.weights[3].scale_encoding must be baked for ort_genai",
        A + "b.bindings[0].target 'ghost' is absent from adapters.target_manifest",
        A + "b declares duplicate weight_key 'k'",
        A + "b.bindings[1].target 'q' requires graph_inputs for an ort_genai weight artifact",
        A + "b.bindings[1] effective rank 8 violates target policy Some(16)",
        A + "b.bindings[1] effective alpha 16 violates output-slice policy Some(0.5)",
        A + "b.bindings[2].target 'q' requires graph_inputs for an ort_genai weight artifact",
        A + "b.bindings[2] effective rank 8 violates target policy Some(16)",
        A + "b.bindings[2] effective alpha 0.5 violates target policy Some(16.0)",
        A + "b declares duplicate target 'q'",
        A + "c duplicates adapter identity org/b@1",
        "adapters artifact indices must be contiguous from zero; found {1, 3}"}},
  });
}

TEST(MetadataValidation, ParameterOverlays) {
  expect_adapter_cases({
      {"overlay parameters", kSoundAdapters,
       kAdapterInputs +
           "    components:\n      model: {implementation: {kind: onnx, artifact: m.onnx}}\n"
           "      o1: {implementation: {kind: binding}, contract: {id: corvane.parameter-overlay, version: '1', "
           "parameters: {component: 3}}}\n"
           "      o2: {implementation: {kind: binding}, contract: {id: corvane.parameter-overlay, version: '1', "
           "parameters: {component: model, parameter: w.missing}}}\n"
           "      o3: {implementation: {kind: binding}, contract: {id: corvane.parameter-overlay, version: '1', "
           "parameters: {component: model, parameter: w.q}}}\n",
       {"workflow parameter overlay component 'o1' must declare non-empty string parameter 'component'",
        "workflow parameter overlay component 'o1' must declare non-empty string parameter 'parameter'",
        "workflow parameter overlay component 'o2' targets undeclared adapter parameter 'model.w.missing'"}},
  });
}

// ---- the speculative section ----

struct SpeculativeCase {
  const char* name;
  std::string section;   // members of `speculative` beyond the fixed ones, indented by two
  std::string workflow;  // workflow members
  Strings expected;
};

// The draft proposer `d` and the target `t`, both ONNX, with a few ports.
const std::string kSpecComponents =
    "    components:\n"
    "      d: {implementation: {kind: onnx, artifact: d.onnx}, effects: [log],\n"
    "          ports: {inputs: {emb: {dtype: fp32, shape: []}, hid: {dtype: fp32, shape: []}, s_in: {dtype: fp32, "
    "shape: []}},\n"
    "                  outputs: {logits: {dtype: fp32, shape: []}, probs: {dtype: fp32, shape: []}, carry: {dtype: "
    "fp32, shape: []}, s_out: {dtype: fp32, shape: []}}}}\n"
    "      t: {implementation: {kind: onnx, artifact: t.onnx},\n"
    "          ports: {inputs: {ids: {dtype: int64, shape: []}}, outputs: {logits: {dtype: fp32, shape: []}, "
    "hidden: {dtype: fp32, shape: []}}}}\n"
    "      bind: {implementation: {kind: binding}}\n";

void expect_speculative_cases(const std::vector<SpeculativeCase>& cases) {
  for (const SpeculativeCase& c : cases) {
    // The section's required keys where the case leaves them out.
    const std::pair<const char*, const char*> defaults[] = {
        {"identity", "corvane.speculative"},
        {"version", "'1'"},
        {"proposer", "d"},
        {"target", "t"},
        {"vocabulary", "{kind: identical}"},
        {"max_proposal_width", "4"},
        {"verification", "{target_output: {component: t, output: logits}, accepted_path: {kind: runtime, binding: b}}"}};
    std::string doc = "speculative:\n" + c.section;
    for (const auto& [key, value] : defaults)
      if (c.section.find(std::string("  ") + key + ":") == std::string::npos)
        doc += std::string("  ") + key + ": " + value + "\n";
    if (!c.workflow.empty()) doc += workflow_doc("", c.workflow);
    Violations out;
    validate_speculative_contract(read_doc(doc), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(MetadataValidation, SpeculativeSection) {
  expect_speculative_cases({
      {"without a workflow", "  identity: legacy\n", "",
       {"speculative metadata requires pipeline.workflow to declare the proposer and target"}},
      {"a sound block proposer", "  proposal_execution: {kind: block}\n", kSpecComponents, {}},
      {"identity, references and bindings",
       "  identity: legacy\n  version: '2'\n  proposer: ghost\n"
       "  verification:\n    target_output: {component: ghost, output: nope}\n"
       "    accepted_path: {kind: component, value: {component: t, output: nope}}\n"
       "    probabilities: {proposal: {component: ghost, output: p}, target: {component: t, output: nope}}\n"
       "  target_port_bindings: {'  ': ids, b: hidden, c: nope}\n"
       "  shared_state: [kv]\n"
       "  shared_weights: [{component: bind, initializer: ' '}, {component: zz, initializer: w}, "
       "{component: t, initializer: ''}]\n",
       kSpecComponents,
       {"speculative.identity 'legacy' is not supported; this runtime implements corvane.speculative@1. Re-export "
        "the package with that canonical contract instead of relying on a legacy speculator sidecar",
        "speculative.version '2' is not supported for identity 'legacy'; this runtime implements "
        "corvane.speculative@1. Upgrade the runtime or re-export the package with the supported contract",
        "speculative.proposer 'ghost' is not a declared workflow component",
        "speculative.verification.target_output component 'ghost' must be speculative.target 't'",
        "speculative.verification.accepted_path output 'nope' is not an output port of component 't'",
        "speculative.verification.probabilities.proposal component 'ghost' is not a declared workflow component",
        "speculative.verification.probabilities.target output 'nope' is not an output port of component 't'",
        "speculative.target_port_bindings contains an empty protocol role",
        "speculative.target_port_bindings.c names 'nope', which is not a declared either port of component 't'",
        "speculative.shared_state references undeclared state-service group 'kv'",
        "speculative.shared_weights initializer ' ' belongs to component 'bind', which is not an ONNX artifact and "
        "cannot own immutable ONNX initializers",
        "speculative.shared_weights on component 'bind' names an empty initializer",
        "speculative.shared_weights on component 't' names an empty initializer",
        "speculative.shared_weights initializer 'w' names undeclared component 'zz'"}},
      {"runtime accepted path and proposer bindings",
       "  verification: {target_output: {component: t, output: logits}, accepted_path: {kind: runtime, binding: ' '}}\n"
       "  port_bindings: {a: emb, b: logits}\n",
       kSpecComponents,
       {"speculative.verification.accepted_path.binding must name the runtime accepted-prefix output",
        "speculative.port_bindings.b names 'logits', which is not a declared input port of component 'd'"}},
  });
}

TEST(MetadataValidation, SpeculativeProposalKinds) {
  const std::string M = "speculative.proposal_execution.";
  expect_speculative_cases({
      {"mtp",
       "  rollback_state: [s1]\n"
       "  proposal_execution:\n    kind: mtp\n    target_hidden: {component: t, output: nope}\n"
       "    target_hidden_input: hid\n    token_embedding_input: x\n    hidden_output: y\n    hidden_layout: bsh\n"
       "    hc_mult: 2\n    hidden_size: 0\n    state_output: z\n"
       "    weights: {embedding: {component: t, initializer: e}, lm_head: {component: d, initializer: h}}\n"
       "    state: {kind: accepted_prefix, recurrent: [{state: s1, input: a, output: b}, {state: s2, input: a, "
       "output: b}]}\n",
       kSpecComponents,
       {M + "target_hidden output 'nope' is not an output port of component 't'",
        M + "token_embedding_input 'x' is not an input port of proposer component 'd'",
        M + "hidden_output 'y' is not an output port of proposer component 'd'",
        "speculative.proposal_execution declares hidden_layout bsh with hc_mult 2; bsh has no lane axis, so set "
        "hc_mult to 1 or declare bshc",
        M + "hidden_size must be greater than zero", M + "state_output 'z' is not an output port of proposer component 'd'",
        M + "weights.lm_head must belong to target component 't', not 'd'",
        "speculative MTP accepted-prefix state 's2' must be listed in rollback_state",
        "speculative.rollback_state references unknown workflow state 's1'"}},
      {"mtp proposal-local state with a state output",
       "  proposal_execution: {kind: mtp, target_hidden: {component: t, output: hidden}, target_hidden_input: hid, "
       "token_embedding_input: emb, hidden_output: carry, hidden_size: 8, state_output: s_out,\n"
       "    weights: {embedding: {component: t, initializer: e}, lm_head: {component: t, initializer: h}}}\n",
       kSpecComponents,
       {M + "state_output requires state.kind accepted_prefix; proposal_local MTP state must not survive the proposal "
            "block"}},
      {"candidate tree",
       "  proposal_execution: {kind: candidate_tree, candidate_tokens: toks, topology: {kind: ancestor_mask, output: "
       "mask}}\n",
       kSpecComponents,
       {M + "candidate_tokens 'toks' is not an output port of proposer component 'd'",
        M + "topology.ancestor_mask 'mask' is not an output port of proposer component 'd'"}},
      {"chained without recurrence or carry",
       "  proposal_execution: {kind: chained, token_embedding_input: emb, logits_output: logits}\n", kSpecComponents,
       {"speculative chained proposal must declare at least one recurrent binding or a folded_carry_output"}},
      {"chained folded carry",
       "  port_bindings: {target_hidden_context: hid}\n"
       "  proposal_execution: {kind: chained, token_embedding_input: nope, logits_output: l, folded_carry_output: c,\n"
       "    folded_carry_seed: {component: d, output: none}, token_embedding: {component: bind, table: ' ', scale: 0}}\n",
       kSpecComponents,
       {"speculative chained proposer input 'nope' is not an input port of component 'd'",
        "speculative chained proposer logits 'l' is not an output port of component 'd'",
        "speculative chained folded_carry_output 'c' is not an output port of component 'd'",
        "speculative port_bindings.target_hidden_context 'hid' must equal the fused token_embedding_input 'nope'; a "
        "folded carry re-enters through the fused input's trailing half, not a separate proposer input port",
        "speculative folded_carry_seed output 'none' is not an output port of component 'd'",
        "speculative folded_carry_seed component 'd' must be the speculative target 't'; the folded carry's "
        "first-step seed is the target's own hidden output",
        "speculative token_embedding component 'bind' must be the speculative target 't'; a folded carry reuses the "
        "target model's embedding table",
        "speculative token_embedding names table ' ' on component 'bind', which declares no ONNX model artifact for "
        "that initializer to resolve against",
        "speculative token_embedding table must name a real target initializer, not an empty string",
        "speculative token_embedding.scale is 0; a normalizer the target applies to an embedding row must be finite "
        "and positive, and a package that applies none omits the field rather than declaring 0"}},
      {"chained carry without bindings, seed or embedding",
       "  proposal_execution: {kind: chained, token_embedding_input: emb, logits_output: logits, folded_carry_output: "
       "carry}\n",
       kSpecComponents,
       {"speculative chained proposal declares a folded_carry_output but no port_bindings.target_hidden_context "
        "naming the destination proposer input port the carry lands in",
        "speculative chained proposal declares a folded_carry_output but no folded_carry_seed naming the target "
        "output that seeds carry_0",
        "speculative chained proposal declares a folded_carry_output but no token_embedding naming where "
        "embed(last_token) is gathered from"}},
      {"chained recurrent bindings",
       "  rollback_state: [s]\n"
       "  proposal_execution:\n    kind: chained\n    token_embedding_input: emb\n    logits_output: logits\n"
       "    recurrent: [{state: s, input: s_in, output: s_out}, {state: s, input: x, output: y}, "
       "{state: r, input: s_in, output: s_out}, {state: u, input: s_in, output: s_out}]\n",
       kSpecComponents +
           "    state:\n" + cell("s", "g1") + cell("r", "g2") + cell("u", "") +
           "    serving:\n      active: a\n      done: d\n      state_service:\n        groups:\n"
           "          g1: {kind: recurrent, layout: l, capabilities: {rollback_positions: 8}, ports: {d: {s: {input: "
           "s_in, output: s_out}}}}\n"
           "          g2: {kind: recurrent, layout: l, ports: {d: {r: {input: other, access: read_only}}}}\n",
       {"speculative chained proposal repeats recurrent state 's'",
        "speculative chained recurrence input 'x' is not an input port of component 'd'",
        "speculative chained recurrence output 'y' is not an output port of component 'd'",
        "speculative chained recurrent state 's' binds input 'x' but its state-service alias names input 's_in'",
        "speculative chained recurrent state 's' binds output 'y' but its state-service alias names output 's_out'",
        "speculative chained recurrent state 'r' must be listed in rollback_state",
        "speculative chained recurrent state 'r' resolves to a read_only state-service alias on proposer 'd', but a "
        "recurrence must advance the state (read_write)",
        "speculative chained recurrent state 'r' binds input 's_in' but its state-service alias names input 'other'",
        "speculative chained recurrent state 'r' binds output 's_out' but its state-service alias declares no output",
        "speculative chained recurrent state 'u' must be listed in rollback_state",
        "speculative chained recurrent state 'u' has no state-service alias on proposer 'd'; a recurrence must "
        "resolve through serving.state_service.groups.*.ports.d"}},
  });
}

TEST(MetadataValidation, SpeculativeRollbackAndRegion) {
  const std::string serving =
      "    serving:\n      active: a\n      done: d\n      state_service:\n        groups:\n"
      "          a: {kind: recurrent, layout: l, capabilities: {rollback_positions: 3, cascade: [b, zz]}}\n"
      "          b: {kind: recurrent, layout: l, capabilities: {cascade: [a]}}\n";
  expect_speculative_cases({
      {"cascades and depths", "  rollback_state: [s, free, ghost]\n",
       kSpecComponents + "    state:\n" + cell("s", "a") + cell("free", "") + serving,
       {"speculative.rollback_state references unknown workflow state 'ghost'",
        "speculative.rollback_state reaches unknown state service group 'zz'",
        "speculative.rollback_state group 'a' rolls back 3 positions but the declared maximum proposal width is 4",
        "speculative.rollback_state group 'b' declares no rollback_positions; a rejected proposal could not be "
        "undone"}},
      {"two unknown groups without serving", "  rollback_state: [x, y]\n",
       kSpecComponents + "    state:\n" + cell("x", "a") + cell("y", "b"),
       {"speculative.rollback_state reaches unknown state service group 'b'",
        "speculative.rollback_state reaches unknown state service group 'a'"}},
      {"region effects: the inner loop wins", "",
       kSpecComponents.substr(0, kSpecComponents.find("      bind:")) +
           "      bind: {implementation: {kind: binding}, effects: [net]}\n"
           "    effects:\n      log: {retry: pure, speculation_safety: {kind: rewindable, max_depth: 2}}\n"
           "      net: {retry: pure}\n"
           "    steps:\n"
           "      - kind: loop\n        continue_when: c\n        max_iterations: m\n"
           "        setup: [{kind: invoke, component: bind}]\n"
           "        steps:\n"
           "          - {kind: loop, continue_when: c, max_iterations: m, steps: [{kind: invoke, component: d}, "
           "{kind: invoke, component: t}]}\n",
       {"workflow effect 'log' rewinds 2 positions but the declared maximum proposal width is 4"}},
      {"region effects: the outer loop", "",
       kSpecComponents.substr(0, kSpecComponents.find("      bind:")) +
           "      bind: {implementation: {kind: binding}, effects: [net]}\n"
           "    effects:\n      log: {retry: pure, speculation_safety: {kind: clonable}}\n      net: {retry: pure}\n"
           "    steps:\n"
           "      - kind: loop\n        continue_when: c\n        max_iterations: m\n"
           "        setup: [{kind: invoke, component: t}]\n"
           "        steps: [{kind: invoke, component: d}, {kind: invoke, component: bind}]\n",
       {"workflow effect 'net' runs inside the speculative region but declares speculation_safety none; a rejected "
        "proposal could not be undone"}},
  });
}

// A sound DFlash flat-block package; the cases below edit copies of it.
const std::string kDFlashDocument = R"(speculative:
  identity: corvane.speculative
  version: '1'
  proposer: d
  target: t
  vocabulary: {kind: identical}
  max_proposal_width: 4
  rollback_state: [st]
  shared_weights: [{component: t, initializer: embed}, {component: t, initializer: lm}]
  verification: {target_output: {component: t, output: logits}, accepted_path: {kind: runtime, binding: acc}}
  proposal_execution:
    kind: dflash_flat_block
    version: '1'
    conditioning: {sources: [{component: t, output: h3}, {component: t, output: h7}], proposer_input: cond,
                   combination: {kind: concatenate, axis: 2}}
    block: {noise_embeddings_input: noise, masked_positions_input: masked, position_ids_input: pos,
            attention_mask_input: mask, anchor_position: 0, first_candidate_position: 1, mask_token_id: 7}
    outputs: {candidate_tokens: cands, proposal_probabilities: probs, verifier_logits: {component: t, output: logits}}
    shared_weights:
      input_embedding: {component: t, table: embed}
      output_projection: {component: t, initializer: lm, proposer_input: proj, layout: vocabulary_hidden}
    accepted_prefix_state: {st: {kind: sequence, source: {component: d, output: s_out}}}
    structure: {kind: base}
pipeline:
  workflow:
    manifest: {}
    components:
      t:
        implementation: {kind: onnx, artifact: t.onnx}
        ports:
          outputs: {h3: {dtype: fp32, shape: [b, s, 64]}, h7: {dtype: fp32, shape: [b, s, 64]},
                    logits: {dtype: fp32, shape: [b, p, V]}}
          roles: {h3: hidden_states, h7: hidden_states}
      d:
        implementation: {kind: onnx, artifact: d.onnx}
        ports:
          inputs: {cond: {dtype: fp32, shape: [b, s, 128]}, noise: {dtype: fp32, shape: [b, k, 96]},
                   masked: {dtype: bool, shape: [b, k]}, pos: {dtype: int64, shape: [b, c]},
                   mask: {dtype: int64, shape: [b, c]}, proj: {dtype: fp32, shape: [V, 96]},
                   s_in: {dtype: fp32, shape: [b, n]}}
          outputs: {cands: {dtype: int64, shape: [b, p]}, probs: {dtype: fp32, shape: [b, p, V]},
                    s_out: {dtype: fp32, shape: [b, n]}, ids: {dtype: int64, shape: [b, p, 8]},
                    cprobs: {dtype: fp32, shape: [b, p, 8]}}
    state:
      st: {contract: {dtype: fp32, shape: [b, n]}, scope: session, initializer: z, recurrence: {kind: invariant},
           service_group: g}
      snap: {contract: {dtype: fp32, shape: [b, n]}, scope: session, initializer: z, recurrence: {kind: invariant},
             service_group: fixed}
    serving:
      active: a
      done: dn
      state_service:
        groups:
          g: {kind: recurrent, layout: l, sequence_axis: 1, capabilities: {rollback_positions: 4},
              ports: {d: {st: {input: s_in, output: s_out}}}}
          fixed: {kind: recurrent, layout: l}
    steps:
      - {kind: invoke, component: t, outputs: {h3: h3v, h7: h7v, logits: lg}}
      - {kind: invoke, component: d, outputs: {s_out: sv, cands: cv}}
)";

// kDFlashDocument with each `from` replaced by its `to` (each must occur).
std::string dflash_with(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string doc = kDFlashDocument;
  for (const auto& [from, to] : edits) {
    const std::size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
  }
  return doc;
}

TEST(MetadataValidation, DFlashFlatBlock) {
  struct Case {
    const char* name;
    std::string doc;
    Strings expected;
  };
  const Case cases[] = {
      {"a sound package", kDFlashDocument, {}},
      {"version, vocabulary and an undeclared proposer",
       dflash_with({{"    version: '1'\n", "    version: '3'\n"},
                    {"vocabulary: {kind: identical}", "vocabulary: {kind: subset, proposer_vocab_size: 10}"},
                    {"  proposer: d", "  proposer: ghost"}}),
       {"speculative.proposer 'ghost' is not a declared workflow component",
        "unsupported DFlash flat-block contract version '3'; supported versions are 1 (base) and 2 "
        "(selector_convolution_v1)",
        "DFlash requires vocabulary.kind identical because its candidate ids use the target's immutable embedding and "
        "output projection"}},
      {"conditioning",
       dflash_with({{"sources: [{component: t, output: h3}, {component: t, output: h7}]",
                     "sources: [{component: t, output: h3}, {component: t, output: h3}, {component: d, output: "
                     "cands}, {component: t, output: logits}, {component: t, output: h7}]"},
                    {"outputs: {h3: h3v, h7: h7v, logits: lg}", "outputs: {h3: h3v, logits: lg}"},
                    {"combination: {kind: concatenate, axis: 2}", "combination: {kind: concatenate, axis: 1}"},
                    {"cond: {dtype: fp32, shape: [b, s, 128]}", "cond: {dtype: fp32, shape: [b, s, 100]}"}}),
       {"DFlash conditioning source 1 repeats t::h3; repeated provenance silently weights one feature twice",
        "DFlash conditioning source 2 comes from 'd', expected target 't'",
        "DFlash conditioning source 2 d::cands lacks the hidden_states output role; shape-compatible values are not "
        "target-hidden provenance",
        "DFlash conditioning source 2 must be floating BSH rank 3, got int64/rank 2",
        "DFlash conditioning source 2 does not share the first source's batch/sequence geometry",
        "DFlash conditioning source 3 t::logits lacks the hidden_states output role; shape-compatible values are not "
        "target-hidden provenance",
        "DFlash conditioning source 3 does not share the first source's batch/sequence geometry",
        "DFlash conditioning source 4 names t::h7, but no workflow invocation binds that output; DFlash provenance "
        "must identify a value the graph actually produces",
        "DFlash target hidden sources must concatenate on BSH hidden axis 2",
        "DFlash conditioning sources total width 192, but input 'cond' declares 100"}},
      {"block, outputs and shared weights",
       dflash_with({{"masked: {dtype: bool, shape: [b, k]}", "masked: {dtype: int64, shape: [b, j]}"},
                    {"mask: {dtype: int64, shape: [b, c]}", "mask: {dtype: bool, shape: [b, total]}"},
                    {"anchor_position: 0, first_candidate_position: 1", "anchor_position: 1, first_candidate_position: 2"},
                    {"probs: {dtype: fp32, shape: [b, p, V]}", "probs: {dtype: fp32, shape: [b, q, W]}"},
                    {"verifier_logits: {component: t, output: logits}}", "verifier_logits: {component: d, output: s_out}}"},
                    {"input_embedding: {component: t, table: embed}", "input_embedding: {component: d, table: embed}"},
                    {"proposer_input: proj,", "proposer_input: nope,"}}),
       {"DFlash block.masked_positions_input 'masked' must be bool rank 2, got int64/rank 2",
        "DFlash noise embeddings and masked positions must share [batch, block] geometry",
        "DFlash position ids and attention mask must share [batch, context_plus_block] geometry",
        "DFlash flat block must declare anchor_position 0 and first_candidate_position 1, got 1 and 2",
        "DFlash candidate_tokens 'cands' and proposal_probabilities 'probs' must share [batch, proposal] geometry",
        "DFlash verifier logits must come from target 't', not 'd'",
        "DFlash verifier logits must be floating rank 3, got fp32/rank 2",
        "DFlash proposal probabilities and verifier logits must declare one identical vocabulary axis",
        "DFlash input embedding component 'd' must be target 't'",
        "DFlash input embedding initializer 'embed' must be non-empty and listed in speculative.shared_weights",
        "DFlash shared output projection proposer_input 'nope' is not a declared input port"}},
      {"state commits",
       dflash_with({{"  rollback_state: [st]", "  rollback_state: [st, ghost, snap]"},
                    {"accepted_prefix_state: {st: {kind: sequence, source: {component: d, output: s_out}}}",
                     "accepted_prefix_state: {ghost: {kind: sequence, source: {component: d, output: s_out}},\n"
                     "                            snap: {kind: sequence, source: {component: t, output: h3}},\n"
                     "                            st: {kind: prefix_snapshots, source: {component: d, output: s_out}, "
                     "axis: 2}}\n    draft_private_state: [z, a]"},
                    {"fixed: {kind: recurrent, layout: l}",
                     "fixed: {kind: recurrent, layout: l, ports: {t: {w: {input: i, output: o}, r: {input: i, access: "
                     "read_only}}}}"}}),
       {"DFlash draft-private state 'a' is absent from rollback_state",
        "DFlash draft-private state 'z' is absent from rollback_state",
        "DFlash component 't' mutates state 'w' in group 'fixed', but rollback_state omits it",
        "DFlash accepted_prefix_state references unknown state 'ghost'",
        "DFlash fixed state 'snap' cannot use sequence truncation; declare prefix_snapshots",
        "DFlash sequence source t::h3 is not representation-compatible with state 'snap'",
        "DFlash sequence state 'st' must use sequence truncation, not a second prefix-selection mechanism",
        "DFlash fixed state 'st' requires snapshot capability",
        "DFlash prefix snapshots for state 'st' must add one valid axis to state rank 2",
        "speculative.rollback_state references unknown workflow state 'ghost'",
        "speculative.rollback_state group 'fixed' declares no rollback_positions; a rejected proposal could not be "
        "undone"}},
      {"version 2 selector and convolution",
       dflash_with({{"    structure: {kind: base}",
                     "    structure:\n      kind: selector_convolution_v1\n"
                     "      selector: {selected_tokens_output: other, candidate_ids_output: ids, "
                     "conditional_probabilities_output: probs, top_k: 4, rank: 0}\n"
                     "      convolution: {kernel_size: 1, group_size: 64, first_position_reads_anchor: true}"}}),
       {"DFlash version 1 is the base flat-block contract; selector/convolution semantics require exact version '2'",
        "DFlash version 2 uses selector.conditional_probabilities_output as the sole proposal distribution; "
        "outputs.proposal_probabilities would create a competing sampling authority",
        "DFlash 2 selected_tokens_output must equal outputs.candidate_tokens",
        "DFlash 2 selector top_k and low-rank width must both be positive",
        "DFlash 2 selected tokens 'other' must be int64 rank 2",
        "DFlash 2 candidate ids 'ids' must be int64 rank 3 with trailing top_k 4",
        "DFlash 2 convolution must have kernel_size >= 2 and explicitly read the anchor at the first candidate "
        "position",
        "DFlash 2 convolution group_size 64 does not divide hidden width 96"}},
  };
  for (const Case& c : cases) {
    Violations out;
    validate_speculative_contract(read_doc(c.doc), out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// ---- several faults in one document ----

TEST(MetadataValidation, SeveralViolationsInTheFixedOrder) {
  // One fault per section, written in the opposite order of the checks.
  const std::string doc =
      "speculative: {identity: s, version: '1', proposer: ghost, target: m, vocabulary: {kind: identical}, "
      "max_proposal_width: 2, verification: {target_output: {component: m, output: y}, accepted_path: {kind: "
      "runtime, binding: b}}}\n"
      "profiles: {asr: {kind: transcription, version: '1'}}\n"
      "generation: {overrides: {temperature: {input: ghost}}}\n"
      "package: {tokenizer: {special_tokens: {eos_token_id: [2, 2]}}, tool_protocol: {identity: '', version: v1}}\n"
      "schema_version: '1.2'\n"
      "preprocessing: {audio: {outputs: []}}\n"
      "adapters: {application_capability: corvane.adapters@1, selection: {segments: s, adapter_counts: c, scales: "
      "x, max_adapters: 2}, target_manifest: {targets: []}, artifacts: {}}\n"
      "pipeline:\n  workflow:\n    manifest: {}\n    steps: [{kind: emit, value: pic, output: img, mode: replace}, "
      "{kind: emit, value: blank, output: img, mode: replace}, "
      "{kind: invoke, component: tc, inputs: {ids: ids, emb: e}}]\n"
      "    serving: {active: live, done: fin, state_service: {groups: {}}}\n"
      "    publication_mode: commit_only\n"
      "    components: {m: {implementation: {kind: onnx, artifact: ' '}, ports: {outputs: {y: {dtype: fp32, shape: "
      "[]}}}},\n"
      "                 tc: {implementation: {kind: onnx, artifact: t.onnx}, contract: {id: corvane.token-context, "
      "version: '1'}, ports: {inputs: {ids: {dtype: int64, shape: []}, emb: {dtype: fp32, shape: [8]}}, roles: "
      "{ids: token_ids, emb: inputs_embeds}}}}\n"
      "    outputs: {img: {contract: {dtype: fp32, shape: []}, role: image, stage: pre_adapter}}\n"
      "    inputs: {ids: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: request}},\n"
      "             pic: {contract: {dtype: fp32, shape: []}, role: {kind: runtime, version: '1', role: media}, "
      "source: {kind: request}, required: false, present_as: has_pic},\n"
      "             e: {contract: {dtype: fp32, shape: [8]}, role: {kind: opaque}, source: {kind: literal}}}\n";
  const Strings expected = {
      // the tool protocol
      "package.tool_protocol.identity must name one exact non-empty protocol identity; omit tool_protocol when the "
      "package does not support tools",
      // the workflow: inputs, outputs, components
      "workflow request input 'ids' must declare one versioned runtime role",
      "pipeline.workflow.steps.nodes[0].value reads optional input 'pic' outside the true case of its present_as "
      "predicate 'has_pic'",
      "workflow image output 'img' must declare value_range",
      "workflow component 'm' has an empty ONNX artifact",
      // the step walk
      "pipeline.workflow.steps.nodes[1].value references value 'blank' before definition",
      // token identity, traced after the step walk
      "pipeline.workflow.steps.nodes[2] binds token-context component 'tc' token_ids port 'ids' to SSA value 'ids', "
      "whose semantic provenance is workflow input 'ids' with opaque semantic role. Bind a value originating from "
      "runtime prompt_tokens or a component output declared token_ids; dtype, rank, and shape cannot distinguish "
      "token identity from position IDs",
      // serving, last of the workflow
      "pipeline.workflow.serving.state_service.groups must declare at least one bound state group",
      "pipeline.workflow.serving.active references value 'live' before definition",
      "pipeline.workflow.serving.done references value 'fin' before definition",
      // the adapters: section rules, selection inputs, then the target manifest
      "adapters.artifacts must not be empty",
      "adapters.selection.segments 's' references an undeclared workflow input",
      "adapters.selection.adapter_counts 'c' references an undeclared workflow input",
      "adapters.selection.scales 'x' references an undeclared workflow input",
      "adapters.target_manifest.targets must not be empty",
      // the version gates
      "pipeline.workflow.publication_mode is not legal in authored schema version v1.2; "
      "`pipeline.workflow.publication_mode` begins and is required in schema version v1.7. Remove "
      "`pipeline.workflow.publication_mode` to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and "
      "author a valid mode (`commit_only` or `provisional_revisions`)",
      "this package declares `package.tool_protocol`, which schema version v1.3 introduced, but declares "
      "schema_version '1.2' (v1.2); declare schema_version 'v1.3' so an older reader refuses the package as a newer "
      "contract rather than guessing a tool protocol",
      "this package declares `speculative`, which workflow-native canonical speculation schema version v1.6 "
      "introduced, but declares schema_version '1.2' (v1.2); declare schema_version 'v1.6' so older runtimes fail "
      "before mutation",
      "this package declares the corvane.token-context@1 component contract, which schema version v1.4 introduced, "
      "but declares schema_version '1.2' (v1.2); declare schema_version 'v1.4' so an older reader refuses the "
      "package instead of silently ignoring the token-identity contract",
      // preprocessing, EOS facts, overrides, profiles, speculative
      "preprocessing.audio requires exactly one workflow adapter component using corvane.audio-preprocess@1, found 0",
      "package.tokenizer.special_tokens.eos_token_id repeats id 2; EOS ids are an ordered set",
      "generation.overrides.temperature references undeclared workflow input 'ghost'",
      "profiles.asr.decoding is required because profiles.asr.kind is 'transcription'",
      "speculative.identity 's' is not supported; this runtime implements corvane.speculative@1. Re-export the "
      "package with that canonical contract instead of relying on a legacy speculator sidecar",
      "speculative.proposer 'ghost' is not a declared workflow component",
  };
  const Strings got = violations(doc);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(invalid_metadata_message(got).substr(0, 28), "Invalid inference metadata: ");
}


// A candidate-tree driver fills the target's derived-role inputs and the
// accepted-path binding itself, so those (and only those) may be optional
// literals without a default.
TEST(MetadataValidation, CandidateTreeDriverPlaceholders) {
  const std::string ph = "{contract: {dtype: int64, shape: [1, n]}, role: {kind: opaque}, source: {kind: literal}, "
                         "required: false}";
  const std::string i64 = "{dtype: int64, shape: [1, n]}";
  const std::string doc =
      "schema_version: \"1.8\"\n"
      "pipeline:\n  workflow:\n    manifest: {}\n    publication_mode: commit_only\n"
      "    inputs:\n"
      "      prompt: {contract: {dtype: int64, shape: [1, p]}, role: {kind: runtime, version: \"1.0\", role: "
      "prompt_tokens}, source: {kind: request}}\n"
      "      tree_mask: {contract: {dtype: bool, shape: [1, n, n]}, role: {kind: opaque}, source: {kind: literal}, "
      "required: false}\n"
      "      tree_positions: " + ph + "\n      tree_accepted: " + ph + "\n      accepted: " + ph + "\n      stray: " + ph +
      "\n    outputs: {tokens: {contract: " + i64 + ", role: tokens, stage: post_adapter, family: {kind: materialized}}}\n"
      "    components:\n"
      "      drafter: {implementation: {kind: onnx, artifact: d.onnx}, ports: {inputs: {context_tokens: " + i64 +
      "}, outputs: {candidate_tokens: " + i64 + ", parent_indices: " + i64 + "}}}\n"
      "      verifier: {implementation: {kind: onnx, artifact: v.onnx}, ports: {inputs: {context_tokens: " + i64 +
      ", candidate_tokens: " + i64 + ", ancestor_mask: {dtype: bool, shape: [1, n, n]}, position_ids: " + i64 +
      ", accepted_tokens: " + i64 + "}, outputs: {logits: {dtype: float32, shape: [1, r, v]}}}}\n"
      "    steps:\n"
      "      - {kind: invoke, component: drafter, inputs: {context_tokens: prompt}, outputs: {candidate_tokens: cand, "
      "parent_indices: parents}}\n"
      "      - {kind: invoke, component: verifier, inputs: {context_tokens: prompt, candidate_tokens: cand, "
      "ancestor_mask: tree_mask, position_ids: tree_positions, accepted_tokens: tree_accepted}, outputs: {logits: lg}}\n"
      "      - {kind: emit, value: accepted, output: tokens, mode: append}\n"
      "speculative:\n  identity: corvane.speculative\n  version: \"1\"\n  proposer: drafter\n  target: verifier\n"
      "  proposal_execution: {kind: candidate_tree, candidate_tokens: candidate_tokens, topology: {kind: "
      "parent_indices, output: parent_indices}}\n"
      "  port_bindings: {context_tokens: context_tokens}\n"
      "  target_port_bindings: {context_tokens: context_tokens, candidate_tokens: candidate_tokens, ancestor_mask: "
      "ancestor_mask, position_ids: position_ids, accepted_tokens: accepted_tokens}\n"
      "  vocabulary: {kind: identical}\n  max_proposal_width: 4\n"
      "  verification: {target_output: {component: verifier, output: logits}, accepted_path: {kind: runtime, binding: "
      "accepted}}\n";
  EXPECT_EQ(violations(doc),
            Strings{"workflow input 'stray' cannot be optional without a literal default or present_as predicate"});
}

}  // namespace
}  // namespace corvane::metadata
