// The reading rules of documents built in memory, type by type: what each
// record, enumeration and list accepts, and the exact text of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/metadata/json_value_test_util.h"
#include "corvane/metadata/schema_legacy.h"
#include "corvane/metadata/schema_root.h"
#include "corvane/metadata/schema_test_util.h"
#include "corvane/metadata/value_source.h"

namespace corvane::metadata {
namespace {

using namespace schema;
using json_test::parse_value;

// `expect` is the exact refusal; "" means the value reads; "=TEXT" means it
// reads to the record that TEXT gives when read as a document; "~TEXT" means
// a refusal that starts with TEXT.
struct Rule {
  // Dereferenced without a null check, so each rule must point at a descriptor that lives as long
  // as the rule.
  const TypeDesc* type;
  const char* json;
  // Only the first character is a marker. In the raw string ="lru" the quotes belong to the JSON
  // text, so the expected document is the string "lru".
  const char* expect;
};

// Runs each rule through the in-memory reader. For "=" rules it also runs the expected text
// through the text reader, so these rules tie the two readers to the same result. Failures are
// recorded without stopping, so one bad rule does not hide those after it.
void check(const std::vector<Rule>& rules) {
  for (const Rule& r : rules) {
    // Adds the rule's JSON to any failure reported in this iteration, as all rules share the same
    // assertion lines.
    SCOPED_TRACE(r.json);
    auto v = read_json_value(parse_value(r.json), *r.type);
    std::string expect = r.expect;
    // The empty case must be tested first, since an empty expectation has no marker to look at.
    if (expect.empty() || expect[0] == '=') {
      if (!v) {
        ADD_FAILURE() << "refused: " << v.error();
        // ADD_FAILURE does not leave the function, so this continue is what keeps the missing
        // value from being dereferenced below.
        continue;
      }
      // An empty expectation asks just for acceptance, so there is nothing to compare.
      if (expect.empty()) continue;
      auto t = read_json_text(expect.substr(1), *r.type);
      // A refusal here means that the expected text does not fit the type, which is reported apart
      // from a difference between two values that were both read.
      if (!t) {
        ADD_FAILURE() << "the document form is refused: " << t.error().text();
        continue;
      }
      EXPECT_TRUE(schema_test::same(*v, *t)) << "reads differently from " << expect.substr(1);
    } else {
      if (v) {
        ADD_FAILURE() << "read, expected: " << expect;
        continue;
      }
      // The marker is not part of the message, hence size() - 1 characters of the error are
      // compared with the text after "~". This suits long field lists: the rule fixes the start of
      // the message and leaves the listed names open.
      if (expect[0] == '~')
        EXPECT_EQ(v.error().substr(0, expect.size() - 1), expect.substr(1));
      else
        EXPECT_EQ(v.error(), expect);
    }
  }
}

// Separates three treatments of a key: a left-out list or map reads as empty, null on an optional
// field reads as left out, and null on a defaulted list or map is refused. So expert_parallel
// accepts null while tensor_parallel does not.
TEST(ValueRules, ModelGenerationAndProfileRecords) {
  // Unknown keys depend on the type: kSharding refuses them, kHardware and kMoERouter skip them
  // whatever they contain. The value 4294967296 is 2^32, one more than a u32 can hold. An integer
  // is accepted where a float is expected, so 1 reads as 1.0, but a quoted "1" is not converted.
  // For kMixtureOfExperts the bad count is reported although representation is missing too, so a
  // faulty entry takes precedence over an absent field.
  check({
      {&kTokenFacts, R"({})", R"(={"eos_token_id":[]})"},
      {&kSharding, R"({})", R"(={"tensor_parallel":{},"pipeline_parallel":[]})"},
      {&kPipelineStage, R"({})", "missing field `components`"},
      {&kSharding, R"({"expert_parallel":null})", R"(={})"},
      {&kSharding, R"({"tensor_parallel":null})", "invalid type: null, expected a map"},
      {&kSharding, R"({"pipeline_parallel":null})", "invalid type: null, expected a sequence"},
      {&kSharding, R"({"max_shards":1})",
       "unknown field `max_shards`, expected one of `tensor_parallel`, `pipeline_parallel`, `expert_parallel`"},
      {&kGenerationOverride, R"({"minimum":1})", "unknown field `minimum`, expected `input` or `constraint`"},
      {&kHardware, R"({"bogus":{"a":[1,{"b":null}]},"more":[[]]})", R"(={})"},
      {&kMoERouter, R"({"bogus":[1,2],"score_function":"f","selection_method":"m","normalize_weights":true,"scaling_factor":2})",
       R"(={"score_function":"f","selection_method":"m","normalize_weights":true,"scaling_factor":2.0})"},
      {&kMixtureOfExperts, R"({})", "missing field `representation`"},
      {&kMixtureOfExperts, R"({"routed_expert_count":"8"})", "invalid type: string \"8\", expected u64"},
      {&kTokenFacts, R"({"eos_token_id":2})", "invalid type: integer `2`, expected a sequence"},
      {&kTokenFacts, R"({"pad_token_id":null})", R"(={})"},
      {&kTokenFacts, R"({"pad_token_id":-1})", "invalid value: integer `-1`, expected u32"},
      {&kTokenFacts, R"({"pad_token_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {&kOverrideConstraint, R"({"minimum":1})", R"(={"minimum":1.0})"},
      {&kOverrideConstraint, R"({"minimum":"1"})", "invalid type: string \"1\", expected f64"},
      {&kPooling, R"({"kind":"mean","axis":-1})", "invalid value: integer `-1`, expected u64"},
      {&kPooling, R"({"kind":"mean","axis":1})", R"(={"kind":"mean","axis":1,"normalize":false})"},
      {&kTaskProfile, R"({"kind":"k","version":"1","pooling":null})",
       R"(={"kind":"k","version":"1","requirement":"required","generation_affecting":false})"},
      {&kTaskProfile, R"("p")", "invalid type: string \"p\", expected struct TaskProfile"},
      // Of two faulty entries the one that comes first in the object is reported.
      {&kTokenFacts, R"({"pad_token_id":-1,"bos_token_id":"x"})", "invalid value: integer `-1`, expected u32"},
      {&kTokenFacts, R"({"bos_token_id":"x","pad_token_id":-1})", "invalid type: string \"x\", expected u32"},
  });
}

TEST(ValueRules, SpeculativeRecords) {
// Both macros are object fragments without braces or outer commas, so adjacent string literals can
// join them in either order. They hold a minimal set of fields, and a new required field in the
// descriptor has to be added here.
#define SPEC_HEAD R"("identity":"i","version":"1","proposer":"p","target":"t","vocabulary":{"kind":"identical"},)" \
                  R"("max_proposal_width":4)"
// Kept apart from the head so that the first rule can leave out this one required field.
#define SPEC_VERIFY R"("verification":{"target_output":{"component":"c","output":"o"},"accepted_path":{"kind":"runtime","binding":"b"}})"
  // The second rule puts verification in front of the other keys and expects the same record, so
  // key order in the object has no influence on the result.
  check({
      {&kSpeculative, "{" SPEC_HEAD "}", "missing field `verification`"},
      {&kSpeculative, "{" SPEC_VERIFY "," SPEC_HEAD "}", "={" SPEC_HEAD "," SPEC_VERIFY "}"},
      {&kInitializerRef, R"({"component":"a"})", "missing field `initializer`"},
  });
  // Shared weights are a set ordered by component, then initializer.
  auto v = read_inference_metadata_value(parse_value("{\"speculative\":{" SPEC_HEAD "," SPEC_VERIFY R"(,
      "shared_weights":[{"component":"b","initializer":"x"},{"component":"a","initializer":"y"},
                        {"component":"b","initializer":"x"},{"component":"a","initializer":"w"}]}})"));
  // The other side is written already sorted and without repeats. The input order b/x, a/y, b/x,
  // a/w becomes a/w, a/y, b/x: four entries shrink to three, and the two entries for component a
  // are ordered by initializer.
  auto t = read_inference_metadata("{\"speculative\":{" SPEC_HEAD "," SPEC_VERIFY R"(,
      "shared_weights":[{"component":"a","initializer":"w"},{"component":"a","initializer":"y"},
                        {"component":"b","initializer":"x"}]}})",
                                   false);
  // Must be an assertion that ends the test, as both results are dereferenced next. The message
  // takes the error of whichever read failed: if v holds a value, the failure has to be in t.
  ASSERT_TRUE(v && t) << (v ? t.error().text() : v.error());
  EXPECT_TRUE(schema_test::same(*v, *t));
#undef SPEC_HEAD
#undef SPEC_VERIFY
}

// Covers which keys may be missing: a pipeline needs workflow and a vision program needs outputs,
// while transforms falls back to an empty list and an empty preprocessing record is accepted.
TEST(ValueRules, PipelineAndPreprocessingRecords) {
  // The same number can pass or fail by field width: 4294967296 is refused as sample_rate, a u32,
  // but accepted as channels. A size may be a number or a width and height record, and the string
  // "448" matches neither form. Vision and audio outputs differ in what they require, source for
  // the one and name for the other. In the last vision transform rule, a null flatten and an
  // unknown extra both vanish from the result.
  check({
      {&kPipeline, R"({"version":1,"workflow":{}})", "unknown field `version`, expected `workflow`"},
      {&kPipeline, R"({})", "missing field `workflow`"},
      {&kPipeline, R"({"workflow":null})", "invalid type: null, expected struct WorkflowSpecWire"},
      {&kPreprocessing, R"({})", R"(={})"},
      {&kPreprocessing, R"({"image":null,"depth":[1]})", R"(={})"},
      {&kVisionProgram, R"({"outputs":[]})", R"(={"outputs":[],"transforms":[]})"},
      {&kVisionProgram, R"({"transforms":[]})", "missing field `outputs`"},
      {&kVisionProgram, R"({"outputs":[],"transforms":null})", "invalid type: null, expected a sequence"},
      {&kVisionTransform, R"({"op":null})", "invalid type: null, expected a string"},
      {&kVisionTransform, R"({"op":"rescale","scale":2})", R"(={"op":"rescale","scale":2.0})"},
      {&kVisionTransform, R"({"op":"resize","min_pixels":-1})", "invalid value: integer `-1`, expected usize"},
      {&kVisionTransform, R"({"op":"resize","min_pixels":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {&kVisionTransform, R"({"op":"normalize","mean":[0,0.5,1]})", R"(={"op":"normalize","mean":[0.0,0.5,1.0]})"},
      {&kVisionTransform, R"({"op":"resize","size":448})", ""},
      {&kVisionTransform, R"({"op":"resize","size":{"width":448,"height":336}})", ""},
      {&kVisionTransform, R"({"op":"resize","size":"448"})",
       "data did not match any variant of untagged enum VisionSizeSpec"},
      {&kVisionTransform, R"({"op":"x","flatten":null,"extra":[1,2]})", R"(={"op":"x"})"},
      {&kAudioTransform, R"({"op":"resample","sample_rate":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {&kAudioTransform, R"({"op":"mix","channels":4294967296})", ""},
      {&kVisionOutput, R"({"content":"pixels","dtype":"float32"})", "missing field `source`"},
      {&kAudioOutput, R"({"content":"pcm","dtype":"float32"})", "missing field `name`"},
      {&kVisionOutput, R"({"content":"pixels","dtype":"float32","source":"s","name":"n","contract":null})",
       R"(={"content":"pixels","dtype":"float32","source":"s","name":"n"})"},
  });
}

// Contrasts plain enumerations, given as a string or as an object with one null entry, with tagged
// ones, whose variant is named by kind. The tag may follow the other keys, as the request_aligned
// rule with axis first shows.
TEST(ValueRules, EnumerationsFromValues) {
  // In array form the tag comes first and the fields follow by position. For ["bounded",1,"cap",2]
  // the message says length 3 because the tag is no longer counted: three elements remain where
  // two fields are expected. The scalar 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit
  // range, and it reads as the nearest double, 2^64. A literal list may mix scalar types but may
  // not nest.
  check({
      {&kEvictionPolicy, R"("lru")", R"(="lru")"},
      {&kEvictionPolicy, R"("LRU")", "unknown variant `LRU`, expected `lru`"},
      {&kEvictionPolicy, R"({"lru":null})", R"(="lru")"},
      {&kEvictionPolicy, R"({"mru":null})", "unknown variant `mru`, expected `lru`"},
      {&kStateKind, R"({"recurrent":null})", R"(="recurrent")"},
      {&kStateKind, R"(4)", "invalid type: integer `4`, expected string or map"},
      {&kInputSource, R"({"kind":"literal","name":"x"})", R"(={"kind":"literal"})"},
      {&kInputSource, R"({"kind":"application","path":"x"})", "unknown field `path`, expected `name`"},
      {&kBatchLayout, R"({"axis":1,"kind":"request_aligned"})", R"(={"kind":"request_aligned","axis":1})"},
      {&kBatchLayout, R"("shared")", "invalid type: string \"shared\", expected internally tagged enum BatchLayout"},
      {&kBatchLayout, R"({"kind":"shared"})", ""},
      {&kShapeRecurrence, R"(["bounded",1,"cap"])", R"(={"kind":"bounded","axis":1,"max":"cap"})"},
      {&kShapeRecurrence, R"(["bounded",1,"cap",2])", "invalid length 3, expected fewer elements in array"},
      {&kStateUpdate, R"({"kind":"append","capacity":"c"})", "unknown field `capacity`, there are no fields"},
      {&kStateUpdate, R"({"kind":"append"})", ""},
      {&kSpeculationSafety, R"({})", "missing field `kind`"},
      {&kSpeculationSafety, R"([])", "missing field `kind`"},
      {&kScalarValue, R"(true)", "=true"},
      {&kScalarValue, R"(3)", "=3"},
      {&kScalarValue, R"(-3)", "=-3"},
      {&kScalarValue, R"(3.0)", "=3.0"},
      {&kScalarValue, R"(18446744073709551615)", "=18446744073709551616.0"},
      {&kScalarValue, R"("3")", R"(="3")"},
      {&kScalarValue, R"(null)", "data did not match any variant of untagged enum ScalarValue"},
      {&kLiteralValue, R"([1,"x",false])", ""},
      {&kLiteralValue, R"([])", "=[]"},
      {&kLiteralValue, R"([[1]])", "data did not match any variant of untagged enum LiteralValue"},
      {&kLiteralValue, R"({"a":1})", "data did not match any variant of untagged enum LiteralValue"},
  });
}

// Identifiers match byte for byte: "Loop" is not "loop", and "axis " with a trailing space is an
// unknown field. No rule here expects trimming or case folding.
TEST(ValueRules, KeyAndVariantIdentifiers) {
  // The refusal wording follows the number of choices: two names are joined by "or", while longer
  // lists start with "one of". A tag must be a string, so kind 0 is refused as an identifier and
  // is not taken as a variant index.
  check({
      {&kWorkflowStep, R"({"kind":"Loop"})",
       "unknown variant `Loop`, expected one of `sequence`, `invoke`, `loop`, `branch`, `emit`"},
      {&kBatchLayout, R"({"kind":"request_aligned","axis ":1})", "unknown field `axis `, expected `axis`"},
      {&kLoopTermination, R"("never")", "unknown variant `never`, expected `predicate` or `generation_eos`"},
      {&kEmitMode, R"({"append":null})", R"(="append")"},
      {&kEmitMode, R"({"append":1})", "invalid type: integer `1`, expected unit"},
      {&kWeightFormat, R"("ort_genai")", R"(="ort_genai")"},
      {&kWeightFormat, R"("SAFETENSORS")",
       "unknown variant `SAFETENSORS`, expected one of `json`, `ort_genai`, `hf_peft`, `safetensors`"},
      {&kSemanticInputRole, R"({"kind":"Runtime"})", "unknown variant `Runtime`, expected `runtime` or `opaque`"},
      {&kSemanticInputRole, R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
  });
}

// Shows that object and array forms differ in strictness for a variant without fields: the extra
// depth key is ignored, but extra array elements are counted and refused.
TEST(ValueRules, SpeculativeEnumerations) {
  // For ["block",1,2] the reported length is 2, the elements left after the tag. An array works
  // for kProposalExecution because it is tagged, whereas kPoolingKind takes a string or map and
  // refuses ["cls"]. The bare string "identical" fails for the opposite reason: a tagged
  // enumeration needs its kind.
  check({
      {&kProposalExecution, R"({"kind":"block","depth":3})", R"(={"kind":"block"})"},
      {&kProposalExecution, R"(["block"])", R"(={"kind":"block"})"},
      {&kProposalExecution, R"(["block",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {&kProposalExecution, R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {&kSpeculativeVocabulary, R"("identical")",
       "invalid type: string \"identical\", expected internally tagged enum SpeculativeVocabulary"},
      {&kSpeculativeVocabulary, R"({"kind":"identical"})", ""},
      {&kPoolingKind, R"("last_token")", R"(="last_token")"},
      {&kPoolingKind, R"({"cls":null})", R"(="cls")"},
      {&kPoolingKind, R"(["cls"])", "invalid type: sequence, expected string or map"},
      {&kPoolingKind, R"({"cls":null,"mean":null})", "invalid value: map, expected map with a single key"},
      {&kProfileRequirement, R"({"required":true})", "invalid type: boolean `true`, expected unit"},
  });
}

// The value beside the variant name must be null. Neither 0 nor true stands in for it, even though
// the name itself is valid.
TEST(ValueRules, UnitEnumerationsFromSingleKeyObjects) {
  // The number of keys is judged before an unknown name is: {"bogus":null,"owned":null} is refused
  // for having two keys, with no mention of bogus, while a single unknown key such as Owned gets
  // the variant message. An empty object fails the same count.
  check({
      {&kKvOwnership, R"({"owned":null})", R"(="owned")"},
      {&kKvOwnership, R"({"owned":0})", "invalid type: integer `0`, expected unit"},
      {&kKvOwnership, R"({})", "invalid value: map, expected map with a single key"},
      {&kKvOwnership, R"({"owned":null,"shared":null})", "invalid value: map, expected map with a single key"},
      {&kKvOwnership, R"({"Owned":null})", "unknown variant `Owned`, expected `owned` or `shared`"},
      {&kKvOwnership, R"({"bogus":null,"owned":null})", "invalid value: map, expected map with a single key"},
      {&kAbsentInputKind, R"("zeros")", R"(="zeros")"},
      {&kAbsentInputKind, R"({"zeros":null})", R"(="zeros")"},
      {&kAbsentInputKind, R"({"zeros":0})", "invalid type: integer `0`, expected unit"},
      {&kAbsentInputKind, R"(1)", "invalid type: integer `1`, expected string or map"},
      {&kAbsentInputKind, R"(null)", "invalid type: null, expected string or map"},
  });
}

// Checks how a refusal names the kind of value it met. A float with a whole value keeps its
// fraction in the message, so 2.0 is reported as floating point `2.0` and not as an integer.
TEST(ValueRules, EntryKindsAndOptionalFields) {
  // Dimensions accept an integer from 0 upwards or a non-empty symbol. A negative integer and an
  // empty symbol have messages of their own, while 2.0 and true fall through to the general one
  // because they match no form at all. Symbols keep their case, as "Any" shows. Unknown keys are
  // refused by kDecoderAbi and kInferenceMetadata but skipped by kGenerationDefaults and
  // kAttention.
  check({
      {&kTensorContract, R"(null)", "invalid type: null, expected struct TensorContract"},
      {&kDecoderAbi, R"("abc")", "invalid type: string \"abc\", expected struct DecoderAbi"},
      {&kDecoderAbi, R"(-4)", "invalid type: integer `-4`, expected struct DecoderAbi"},
      {&kDecoderAbi, R"(1.5)", "invalid type: floating point `1.5`, expected struct DecoderAbi"},
      {&kDecoderAbi, R"(2.0)", "invalid type: floating point `2.0`, expected struct DecoderAbi"},
      {&kDecoderAbi, R"(false)", "invalid type: boolean `false`, expected struct DecoderAbi"},
      {&kDecoderAbi, R"({"kv_ownership":null})", R"(={})"},
      {&kDecoderAbi, R"({"bogus":1})", "~unknown field `bogus`, expected one of `"},
      {&kInferenceMetadata, R"({"bogus":1})", "~unknown field `bogus`, expected one of `"},
      {&kGenerationDefaults, R"({"bogus":1})", R"(={})"},
      {&kAttention, R"({"type":"t","bogus":1})", R"(={"type":"t"})"},
      {&kShapeDimension, R"(0)", "=0"},
      {&kShapeDimension, R"(-1)", "tensor dimensions must be non-negative"},
      {&kShapeDimension, R"(2.0)", "data did not match any variant of untagged enum Representation"},
      {&kShapeDimension, R"("Any")", R"(="Any")"},
      {&kShapeDimension, R"("")", "tensor symbols must not be empty"},
      {&kShapeDimension, R"(true)", "data did not match any variant of untagged enum Representation"},
      {&kDecoderAbi, R"({"kv_inputs":null})", R"(={})"},
  });
}

TEST(ValueRules, ListsFromArrays) {
  // The first padding entry is complete and the second is empty, so the refusal shows that reading
  // goes on past a good element. The message is the element's own, with no index or path added.
  // The dtype "f32" is not what gets refused, so the reader leaves the choice of dtype names to
  // the later validation.
  check({
      {&kTensorContract, R"({"dtype":"f32","shape":[1,"b"],"padding":[{"dimension":"d","valid_lengths":"v"},{}]})",
       "missing field `dimension`"},
  });
}

}  // namespace
}  // namespace corvane::metadata
