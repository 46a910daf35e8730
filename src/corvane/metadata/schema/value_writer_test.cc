// Values written into in-memory JSON: the document form key for key, and
// reading the written value back gives the value that was written.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"

namespace corvane::metadata {
namespace {

using namespace schema;
using json_test::parse_value;

// Reads `json` as `t`, writes it back and returns the compact text.
std::string rewritten(const char* json, const TypeDesc& t) {
  // A document that fails to read is reported through a non-fatal check and comes back as an empty
  // string. The caller's comparison against non-empty text then fails too, and the cases after it
  // still run. A fatal ASSERT cannot be used here, because it needs a function that returns void.
  auto v = read_json_value(parse_value(json), t);
  EXPECT_TRUE(v.has_value()) << json << ": " << (v ? "" : v.error());
  return v ? to_json_text(write_json_value(*v, t)) : std::string();
}

// Compares the exact compact text, so key order counts as well as content. Several inputs give
// their keys in another order than the output: a batch layout read as axis, kind is expected back
// as kind, axis. A change in the writer's key order or in the defaults it leaves out shows up
// here, while the round-trip tests below could miss it.
TEST(ValueWriter, DocumentFormKeyForKey) {
  // Leaves out "optional" on purpose. Wherever this text is spliced into an input, the expected
  // output spells the contract out with "optional":false, which shows that the default was filled
  // in on reading and then written.
  const char* kContract = R"({"dtype":"f32","shape":[1,"Any","n"]})";
  // The input is an owning string because some cases join literals with kContract at run time. The
  // expected text can stay a bare pointer, since it is a literal in each case.
  struct Case {
    std::string json;
    const TypeDesc* type;
    const char* written;
  };
  // The inputs pair a stated value with an absent or default one. A missing "required" comes out
  // as true, whereas "externally_suppliable" appears in the output only where the input set it to
  // true. A "shared" batch layout, an empty padding list and "read_write" access vanish;
  // "read_only" stays. For the floats, 0.1 rounded to 32 bits and widened prints as
  // 0.10000000149011612, while 0.5 is exact in binary and prints unchanged.
  const std::vector<Case> cases = {
      // Keys at their default are written unless marked to be left out.
      {std::string(R"({"contract":)") + kContract + R"(,"role":{"kind":"opaque"},"source":{"kind":"request"},"required":false})",
       &kWorkflowInput,
       R"({"contract":{"dtype":"f32","shape":[1,"Any","n"],"optional":false},"role":{"kind":"opaque"},)"
       R"("source":{"kind":"request"},"required":false})"},
      {std::string(R"({"externally_suppliable":true,"contract":)") + kContract +
           R"(,"role":{"kind":"opaque"},"source":{"kind":"request"}})",
       &kWorkflowInput,
       R"({"contract":{"dtype":"f32","shape":[1,"Any","n"],"optional":false},"role":{"kind":"opaque"},)"
       R"("source":{"kind":"request"},"required":true,"externally_suppliable":true})"},
      {R"({"dtype":"i64","shape":[],"batch_layout":{"axis":1,"kind":"request_aligned"}})", &kTensorContract,
       R"({"dtype":"i64","shape":[],"optional":false,"batch_layout":{"kind":"request_aligned","axis":1}})"},
      {R"({"dtype":"i64","shape":[],"batch_layout":{"kind":"shared"},"padding":[]})", &kTensorContract,
       R"({"dtype":"i64","shape":[],"optional":false})"},
      // Maps in byte order of their keys.
      {R"({"adapter_abis":{"b":"1","a":"2","B":"3"}})", &kManifest, R"({"adapter_abis":{"B":"3","a":"2","b":"1"}})"},
      {R"({"kind":"emit","output":"o","mode":"append","value":""})", &kWorkflowStep,
       R"({"kind":"emit","output":"o","mode":"append"})"},
      {R"({"kind":"runtime_sequence_state"})", &kBatchLayout, R"({"kind":"runtime_sequence_state"})"},
      {R"({"kind":"none"})", &kSpeculationSafety, R"({"kind":"none"})"},
      {R"({"input":"i","access":"read_write"})", &kPortAlias, R"({"input":"i"})"},
      {R"({"input":"i","access":"read_only"})", &kPortAlias, R"({"input":"i","access":"read_only"})"},
      // Scalars keep their kind.
      {R"(-5)", &kScalarValue, R"(-5)"},
      {R"(2.0)", &kScalarValue, R"(2.0)"},
      {R"([true,"x",7])", &kLiteralValue, R"([true,"x",7])"},
      // Presence alone decides these keys: an empty text is still written.
      {R"({"kind":"emit","output":"o","mode":"append","when":"","stream":""})", &kWorkflowStep,
       R"({"kind":"emit","when":"","output":"o","stream":"","mode":"append"})"},
      {std::string(R"({"externally_suppliable":true,"present_as":"p","default":[1,-2],"contract":)") + kContract +
           R"(,"role":{"kind":"opaque"},"source":{"kind":"request"}})",
       &kWorkflowInput,
       R"({"contract":{"dtype":"f32","shape":[1,"Any","n"],"optional":false},"role":{"kind":"opaque"},)"
       R"("source":{"kind":"request"},"required":true,"default":[1,-2],"present_as":"p","externally_suppliable":true})"},
      {R"({"dtype":"i64","shape":[0,"batch","Any"]})", &kTensorContract,
       R"({"dtype":"i64","shape":[0,"batch","Any"],"optional":false})"},
      // Floats are written as the value held: a 32-bit 0.1 widened exactly.
      {R"({"temperature":0.1,"top_p":0.5})", &kGenerationDefaults, R"({"temperature":0.10000000149011612,"top_p":0.5})"},
      // Publication mode and output family only when the document stated them.
      {R"({"manifest":{},"components":{},"steps":[]})", &kWorkflow,
       R"({"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"components":{},"state":{},"effects":{},"steps":[]})"},
      {R"({"steps":[],"components":{},"publication_mode":"provisional_revisions","manifest":{}})", &kWorkflow,
       R"({"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"publication_mode":"provisional_revisions",)"
       R"("components":{},"state":{},"effects":{},"steps":[]})"},
      {R"({"contract":{"dtype":"u8","shape":[]},"role":"image","stage":"post_adapter"})", &kWorkflowOutput,
       R"({"contract":{"dtype":"u8","shape":[],"optional":false},"role":"image","stage":"post_adapter"})"},
      {R"({"contract":{"dtype":"u8","shape":[]},"role":"image","stage":"post_adapter","family":{"kind":"events"}})",
       &kWorkflowOutput,
       R"({"contract":{"dtype":"u8","shape":[],"optional":false},"role":"image","family":{"kind":"events"},)"
       R"("stage":"post_adapter"})"},
  };
  // The trace also covers the check inside rewritten(), so a failed read and a failed comparison
  // both name the input they came from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(rewritten(c.json.c_str(), *c.type), c.written);
  }
}

// The text of 3 is the same whether it is held as signed or unsigned, so comparing text as above
// cannot tell the two apart. This test looks at the kind of the written value instead.
TEST(ValueWriter, IntegersKeepTheirSign) {
  auto minus = read_json_value(parse_value("-3"), kScalarValue);
  auto plus = read_json_value(parse_value("3"), kScalarValue);
  // Stops the test before either result is dereferenced below.
  ASSERT_TRUE(minus && plus);
  EXPECT_EQ(write_json_value(*minus, kScalarValue).kind(), JsonValue::Kind::SInt);
  EXPECT_EQ(write_json_value(*plus, kScalarValue).kind(), JsonValue::Kind::UInt);
}

// JSON has no spelling for NaN, so the value cannot come from parsed text and is assembled by
// hand. The loss is one-way: the writer gives null, and the reader then refuses that null instead
// of turning it back into a float.
TEST(ValueWriter, NonFiniteFloatIsNullAndDoesNotReadBack) {
  // The variant starts without a payload; the number is pushed afterwards as its single item,
  // which is where the writer has to find it.
  Value nan = Value::unit_variant(kScalarFloat);
  nan.items.push_back(Value::real(std::numeric_limits<double>::quiet_NaN()));
  JsonValue j = write_json_value(nan, kScalarValue);
  EXPECT_TRUE(j.is_null());
  auto back = read_json_value(j, kScalarValue);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "data did not match any variant of untagged enum ScalarValue");
}

// The speculative fixture: one contract and every proposal kind.
constexpr TypeDesc kProposalKinds = TypeDesc::list_of(kProposalExecution);
// Fields, record and type build on each other through pointers and references, so the order of
// these constants matters. They sit at namespace scope because a constexpr pointer needs a target
// with static storage.
constexpr FieldDesc kSpeculativeFixtureFields[] = {{"contract", &kSpeculative}, {"kinds", &kProposalKinds}};
constexpr RecordDesc kSpeculativeFixtureRecord{"Fixture", kSpeculativeFixtureFields};
constexpr TypeDesc kSpeculativeFixture = TypeDesc::of(kSpeculativeFixtureRecord);

// Every record of the fixtures, written and read back, is the record that was written.
TEST(ValueWriter, RoundTrips) {
  struct Doc {
    const char* file;
    const TypeDesc* type;
  };
  // Each fixture is paired with the descriptor for its top-level record. A mismatched pair would
  // normally surface as a read error, not as a difference between records.
  for (const Doc& d : {Doc{"workflow.json", &kWorkflow}, Doc{"adapters.json", &kAdapterService},
                       Doc{"preprocessing.json", &kPreprocessing}, Doc{"full_document.json", &kInferenceMetadata},
                       Doc{"speculative.json", &kSpeculativeFixture}}) {
    SCOPED_TRACE(d.file);
    // The first read takes text and the second takes the in-memory value, so equality at the end
    // depends on both readers agreeing as well as on the writer.
    auto v = read_json_text(schema_test::fixture(d.file), *d.type);
    // A fatal check leaves the whole test, so fixtures listed after a failing one are not tried in
    // that run.
    ASSERT_TRUE(v) << v.error().text();
    auto back = read_json_value(write_json_value(*v, *d.type), *d.type);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(schema_test::same(*v, *back));
  }
}

// The decoder interface as an imported configuration builds it: read from a
// value as from its text, and written back to the same record.
TEST(ValueWriter, DecoderInterfaceFromValue) {
  // Mixes the alternative spellings the reader accepts: explicit nulls, an empty list, a state
  // pair given once as a two-element array and once as an object with "update", and a shape
  // holding a number, "Any" and a symbol.
  const char* json = R"({
    "sequence_source": {"inputs_embeds": null}, "kv_ownership": "shared",
    "kv_layout": {"strides": {"batch": ["kv_heads", "seq_capacity", "head_dim"], "head": ["head_dim"], "seq": []},
                  "reservation_seq_slots": 8},
    "token_input": "input_ids", "attention_mask_input": "attention_mask", "logits_output": "logits",
    "kv_inputs": ["past.0.key", "past.0.value"], "kv_outputs": [], "aliasing": "required", "cross_kv_outputs": null,
    "state_pairs": [["conv_in", "conv_out"], {"input": "s", "output": "t", "update": "replace"}],
    "optional_inputs": {"pixels": {"presence": "has_pixels", "absent": {"kind": "zeros", "shape": [1, "Any", "n"]}}},
    "static_cache": {"write_indices_input": "write_at", "kv_sequence_length_input": "kv_len",
                     "key_cache_inputs": ["k0"], "value_cache_inputs": ["v0"], "key_cache_outputs": ["k0o"],
                     "value_cache_outputs": ["v0o"]}
  })";
  auto text = read_json_text(json, kDecoderAbi);
  auto value = read_json_value(parse_value(json), kDecoderAbi);
  // The message asks for an error only from the read that failed: if the text read succeeded, the
  // value read must be the one at fault.
  ASSERT_TRUE(text && value) << (text ? value.error() : text.error().text());
  // Checked before anything is written, so a reader disagreement is reported separately from a
  // fault in the round trip below.
  EXPECT_TRUE(schema_test::same(*text, *value));
  auto back = read_json_value(write_json_value(*value, kDecoderAbi), kDecoderAbi);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(schema_test::same(*value, *back));
}

}  // namespace
}  // namespace corvane::metadata
