// The reading rules of documents built in memory, type by type: what each
// record, enumeration and list accepts, and the exact text of each refusal.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"

namespace corvane::metadata {
namespace {

using namespace schema;
using json_test::parse_value;

// `expect` is the exact refusal; "" means the value reads; "=TEXT" means it
// reads to the record that TEXT gives when read as a document; "~TEXT" means
// a refusal that starts with TEXT.
struct Rule {
  const TypeDesc* type;
  const char* json;
  const char* expect;
};

// A document that reads from a value reads to the same record from its text,
// and the record written back (as a value, and as that value's text) reads
// to itself.
void same_everywhere(const char* json, const TypeDesc& type, const Value& v) {
  auto text = read_json_text(json, type);
  if (!text) {
    ADD_FAILURE() << "the text is refused: " << text.error().text();
  } else {
    EXPECT_TRUE(schema_test::same(v, *text)) << "the text reads differently";
  }
  JsonValue written = write_json_value(v, type);
  const std::string written_text = to_json_text(written);
  auto back = read_json_value(std::move(written), type);
  if (!back) {
    ADD_FAILURE() << "written as " << written_text << ", refused: " << back.error();
  } else {
    EXPECT_TRUE(schema_test::same(v, *back)) << "written as " << written_text << ", reads differently";
  }
  auto back_text = read_json_text(written_text, type);
  if (!back_text) {
    ADD_FAILURE() << "written as " << written_text << ", the text is refused: " << back_text.error().text();
  } else {
    EXPECT_TRUE(schema_test::same(v, *back_text)) << "written as " << written_text << ", the text reads differently";
  }
}

void check(const std::vector<Rule>& rules) {
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.json);
    auto v = read_json_value(parse_value(r.json), *r.type);
    std::string expect = r.expect;
    if (expect.empty() || expect[0] == '=') {
      if (!v) {
        ADD_FAILURE() << "refused: " << v.error();
        continue;
      }
      same_everywhere(r.json, *r.type, *v);
      if (expect.empty()) continue;
      auto t = read_json_text(expect.substr(1), *r.type);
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
      // The text refuses it too, in its own words where its rules differ.
      if (read_json_text(r.json, *r.type)) ADD_FAILURE() << "the text reads";
      if (expect[0] == '~')
        EXPECT_EQ(v.error().substr(0, expect.size() - 1), expect.substr(1));
      else
        EXPECT_EQ(v.error(), expect);
    }
  }
}

TEST(ValueRules, ModelGenerationAndProfileRecords) {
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
#define SPECULATIVE_HEAD R"("identity":"i","version":"1","proposer":"p","target":"t","vocabulary":{"kind":"identical"},)" \
                  R"("max_proposal_width":4)"
#define SPECULATIVE_CHECK R"("verification":{"target_output":{"component":"c","output":"o"},"accepted_path":{"kind":"runtime","binding":"b"}})"
  check({
      {&kSpeculative, "{" SPECULATIVE_HEAD "}", "missing field `verification`"},
      {&kSpeculative, "{" SPECULATIVE_CHECK "," SPECULATIVE_HEAD "}", "={" SPECULATIVE_HEAD "," SPECULATIVE_CHECK "}"},
      {&kInitializerRef, R"({"component":"a"})", "missing field `initializer`"},
  });
  // Shared weights are a set ordered by component, then initializer.
  auto v = read_inference_metadata_value(parse_value("{\"speculative\":{" SPECULATIVE_HEAD "," SPECULATIVE_CHECK R"(,
      "shared_weights":[{"component":"b","initializer":"x"},{"component":"a","initializer":"y"},
                        {"component":"b","initializer":"x"},{"component":"a","initializer":"w"}]}})"));
  auto t = read_inference_metadata("{\"speculative\":{" SPECULATIVE_HEAD "," SPECULATIVE_CHECK R"(,
      "shared_weights":[{"component":"a","initializer":"w"},{"component":"a","initializer":"y"},
                        {"component":"b","initializer":"x"}]}})",
                                   false);
  ASSERT_TRUE(v && t) << (v ? t.error().text() : v.error());
  EXPECT_TRUE(schema_test::same(*v, *t));
#undef SPECULATIVE_HEAD
#undef SPECULATIVE_CHECK
}

TEST(ValueRules, PipelineAndPreprocessingRecords) {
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

TEST(ValueRules, EnumerationsFromValues) {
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
      {&kShapeRecurrence, R"(["bounded",1,"cap",2])", "invalid length 3, expected 2 elements in sequence"},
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

TEST(ValueRules, KeyAndVariantIdentifiers) {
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

TEST(ValueRules, SpeculativeEnumerations) {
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

TEST(ValueRules, UnitEnumerationsFromSingleKeyObjects) {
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

TEST(ValueRules, EntryKindsAndOptionalFields) {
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

#define MTP_KEYS                                                                                              \
  R"("kind":"mtp","target_hidden":{"component":"c","output":"h"},"target_hidden_input":"i",)"                 \
  R"("token_embedding_input":"e","hidden_output":"o","hidden_size":8,)"                                       \
  R"("weights":{"embedding":{"component":"t","initializer":"emb"},"lm_head":{"component":"t","initializer":"w"}})"

TEST(ValueRules, NumberKindsAndUnitForms) {
  check({
      {&kDecoderAbi, R"({"kv_inputs":[],"reservation":5.0})", "~unknown field `reservation`"},
      {&kTensorContract, R"({"dtype":"f","shape":[5.0]})",
       "data did not match any variant of untagged enum Representation"},
      {&kKvStrideDescriptor, R"({"strides":{},"reservation_offset_elements":-1})",
       "invalid value: integer `-1`, expected u64"},
      {&kKvStrideDescriptor, R"({"strides":{},"reservation_offset_elements":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {&kHiddenLayout, R"("bshc")", R"(="bshc")"},
      {&kHiddenLayout, R"({"bshc":null})", R"(="bshc")"},
      // Straight from a value a unit variant takes null only; inside a
      // variant's fields an empty object is unit too.
      {&kHiddenLayout, R"({"bshc":{}})", "invalid type: map, expected unit"},
      {&kProposalExecution, "{" MTP_KEYS R"(,"hidden_layout":{"bshc":{}}})", "={" MTP_KEYS R"(,"hidden_layout":"bshc"})"},
      {&kProposalExecution, "{" MTP_KEYS R"(,"hidden_layout":{"bshc":[]}})", "invalid type: sequence, expected unit"},
      {&kWorkflowStep, R"({"kind":"emit","output":"o","mode":{"append":{}}})",
       R"(={"kind":"emit","output":"o","mode":"append"})"},
      {&kHiddenLayout, R"({"bshc":1})", "invalid type: integer `1`, expected unit"},
      {&kHiddenLayout, R"({})", "invalid value: map, expected map with a single key"},
      {&kHiddenLayout, R"({"bsh":null,"bshc":null})", "invalid value: map, expected map with a single key"},
      {&kHiddenLayout, R"([])", "invalid type: sequence, expected string or map"},
      {&kHiddenLayout, R"(5)", "invalid type: integer `5`, expected string or map"},
      {&kHiddenLayout, R"("BSHC")", "unknown variant `BSHC`, expected `bsh` or `bshc`"},
      {&kRuntimeInputRole, R"("nope")",
       "unknown variant `nope`, expected one of `prompt_text`, `prompt_tokens`, `negative_prompt_text`, "
       "`negative_prompt_tokens`, `media`, `max_iterations`, `max_output_tokens`, `eos_token_ids`, "
       "`eos_token_lengths`, `seed`, `guidance_scale`, `width`, `height`, `denoising_strength`, "
       "`sampling_temperature`, `sampling_top_k`, `sampling_top_p`, `sampling_min_p`, `constraint`, `session_id`, "
       "`row_selection`, `adapter_segments`, `adapter_counts`, `adapter_scales`, `adapter_active`"},
  });
}

TEST(ValueRules, TagsAndUnitVariants) {
  check({
      {&kSemanticInputRole, R"({"kind":"opaque","note":1})", R"(={"kind":"opaque"})"},
      {&kSemanticInputRole, R"(["opaque"])", R"(={"kind":"opaque"})"},
      {&kSemanticInputRole, R"(["opaque",1])", "invalid length 1, expected 0 elements in sequence"},
      {&kSemanticInputRole, R"({})", "missing field `kind`"},
      {&kSemanticInputRole, R"([])", "missing field `kind`"},
      {&kSemanticInputRole, R"({"kind":"Opaque"})", "unknown variant `Opaque`, expected `runtime` or `opaque`"},
      {&kSemanticInputRole, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {&kWorkflowStep, R"({"output":"o","kind":"emit","mode":"append"})", R"(={"kind":"emit","output":"o","mode":"append"})"},
      {&kWorkflowStep, R"({"output":"o","mode":"append","kind":"emit"})", R"(={"kind":"emit","output":"o","mode":"append"})"},
      {&kFeatureCombination, R"("concatenate")",
       "invalid type: string \"concatenate\", expected internally tagged enum DFlashFeatureCombination"},
      {&kStateUpdate, R"({"kind":"append","x":1})", "unknown field `x`, there are no fields"},
      {&kBatchLayout, R"({"kind":"shared","x":1})", R"(={"kind":"shared"})"},
  });
}

TEST(ValueRules, WorkflowStructVariants) {
  check({
      {&kSemanticInputRole, R"({"kind":"runtime","version":"1","role":"seed"})", ""},
      {&kSemanticInputRole, R"(["runtime","1","seed"])", R"(={"kind":"runtime","version":"1","role":"seed"})"},
      {&kSemanticInputRole, R"({"kind":"runtime","role":"seed"})", "missing field `version`"},
      {&kSemanticInputRole, R"({"kind":"runtime"})", "missing field `version`"},
      {&kSemanticInputRole, R"({"kind":"runtime","version":"1","role":"seed","x":1})",
       "unknown field `x`, expected `version` or `role`"},
      {&kInputSource, R"({"kind":"application","x":1})", "unknown field `x`, expected `name`"},
      {&kWorkflowStep, R"({"kind":"loop","x":1})",
       "unknown field `x`, expected one of `setup`, `steps`, `continue_when`, `max_iterations`, `termination`, "
       "`iteration`, `carried`"},
      {&kInputSource, R"(["application"])",
       "invalid length 0, expected struct variant WorkflowInputSource::Application with 1 element"},
      {&kInputSource, R"(["application","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {&kWorkflowStep, R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":"m"})",
       R"(={"kind":"loop","setup":[],"steps":[],"continue_when":"c","max_iterations":"m","termination":"predicate",)"
       R"("carried":[]})"},
      {&kWorkflowStep, R"(["loop",[]])", "invalid length 1, expected struct variant WorkflowStep::Loop with 7 elements"},
      {&kWorkflowStep, R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":8})",
       "invalid type: integer `8`, expected a string"},
      {&kWorkflowStep, R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":"8"})", ""},
      {&kWorkflowStep, R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":"m","termination":null})",
       "invalid type: null, expected string or map"},
      {&kWorkflowStep, R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":"m","iteration":null})",
       R"(={"kind":"loop","steps":[],"continue_when":"c","max_iterations":"m"})"},
      {&kWorkflowStep, R"({"kind":"emit","output":"o","mode":"append"})",
       R"(={"kind":"emit","value":"","output":"o","mode":"append"})"},
      {&kWorkflowStep, R"({"kind":"emit"})", "missing field `output`"},
      {&kWorkflowStep, R"({"kind":"emit","output":"o"})", "missing field `mode`"},
      {&kWorkflowStep, R"(["emit"])", "invalid length 3, expected struct variant WorkflowStep::Emit with 7 elements"},
      {&kWorkflowStep, R"(["emit","v",null,null,"o"])",
       "invalid length 5, expected struct variant WorkflowStep::Emit with 7 elements"},
      {&kWorkflowStep, R"({"kind":"emit","output":"o","mode":"append","axis":-1})",
       "invalid value: integer `-1`, expected usize"},
      {&kWorkflowStep, R"({"kind":"emit","output":"o","mode":"append","axis":null})",
       R"(={"kind":"emit","output":"o","mode":"append"})"},
      {&kImplementation, R"({"kind":"adapter","abi":"a","version":"1"})", ""},
      {&kImplementation, R"({"kind":"adapter","abi":"a","version":"1","artifact":null})",
       R"(={"kind":"adapter","abi":"a","version":"1"})"},
      {&kImplementation, R"({"kind":"adapter"})", "missing field `abi`"},
      {&kWorkflowStep, R"({"kind":"invoke","component":"c"})",
       R"(={"kind":"invoke","component":"c","inputs":{},"outputs":{}})"},
      {&kWorkflowStep, R"({"kind":"invoke","component":"c","inputs":null})", "invalid type: null, expected a map"},
      {&kWorkflowStep, R"({"kind":"branch","predicate":"p"})", "missing field `cases`"},
      {&kWorkflowStep, R"({"kind":"branch","predicate":"p","cases":{}})",
       R"(={"kind":"branch","predicate":"p","cases":{},"outputs":{}})"},
      {&kWorkflowStep, R"({"kind":"sequence","steps":[{"kind":"loop","steps":[{"kind":"emit","output":"o"}],
         "continue_when":"c","max_iterations":"m"}]})", "missing field `mode`"},
      // A stray key is reported before a missing one; a refused value before both.
      {&kWorkflowStep, R"({"kind":"emit","x":1})", "~unknown field `x`, expected one of "},
      {&kWorkflowStep, R"({"kind":"emit","axis":"a"})", "invalid type: string \"a\", expected usize"},
  });
}

TEST(ValueRules, StateShapeAndSafetyStructVariants) {
  check({
      {&kStateUpdate, R"({"kind":"indexed_scatter","write_indices":"w","capacity":"c"})",
       R"(={"kind":"indexed_scatter","write_indices":"w","capacity":"c","write_indices_ports":{},)"
       R"("kv_length_ports":{}})"},
      {&kStateUpdate, R"(["indexed_scatter","w","c"])",
       R"(={"kind":"indexed_scatter","write_indices":"w","capacity":"c"})"},
      {&kStateUpdate, R"(["indexed_scatter","w"])",
       "invalid length 1, expected struct variant StateUpdateWire::IndexedScatter with 4 elements"},
      {&kStateUpdate, R"(["indexed_scatter","w","c",{},{},5])", "invalid length 5, expected 4 elements in sequence"},
      {&kStateUpdate, R"({"kind":"indexed_scatter","capacity":"c"})", "missing field `write_indices`"},
      {&kShapeRecurrence, R"({"kind":"growing","axis":1,"increment":"i","max":"m","step":1})",
       "unknown field `step`, expected one of `axis`, `increment`, `max`"},
      {&kShapeRecurrence, R"({"kind":"bounded","axis":1,"max":"m","step":1})",
       "unknown field `step`, expected `axis` or `max`"},
      {&kBatchLayout, R"({"kind":"request_aligned","axis":1,"step":1})", "unknown field `step`, expected `axis`"},
      {&kStateUpdate, R"(["append"])", R"(={"kind":"append"})"},
      {&kStateUpdate, R"(["append",1])", "invalid length 1, expected 0 elements in sequence"},
      {&kGroupProperties, R"({"kind":"compressed_attention","ratio":"ratio4","record_format":"f32"})",
       R"(={"kind":"compressed_attention","ratio":"ratio4","record_format":"f32","recurrence":"standard"})"},
      {&kGroupProperties, R"({"kind":"compressed_attention","ratio":{"ratio128":null},"record_format":"f32"})",
       R"(={"kind":"compressed_attention","ratio":"ratio128","record_format":"f32"})"},
      {&kSpeculationSafety, R"({"kind":"rewindable","max_depth":-1})", "invalid value: integer `-1`, expected usize"},
      {&kSpeculationSafety, R"({"kind":"rewindable","max_depth":2.5})",
       "invalid type: floating point `2.5`, expected usize"},
      {&kBatchLayout, R"({"kind":"token_packed","axis":0})", "missing field `levels`"},
      {&kBatchLayout, R"({"kind":"token_packed","axis":0,"levels":[]})", ""},
  });
}

TEST(ValueRules, SpeculativeStructVariants) {
  check({
      {&kSpeculativeVocabulary, R"({"kind":"subset","proposer_vocab_size":32000})", ""},
      {&kSpeculativeVocabulary, R"(["subset",32000])", R"(={"kind":"subset","proposer_vocab_size":32000})"},
      {&kSpeculativeVocabulary, R"(["subset"])",
       "invalid length 0, expected struct variant SpeculativeVocabulary::Subset with 1 element"},
      {&kSpeculativeVocabulary, R"(["subset",1,2])", "invalid length 2, expected 1 element in sequence"},
      {&kSpeculativeVocabulary, R"({"kind":"subset"})", "missing field `proposer_vocab_size`"},
      {&kFeatureCombination, R"({"kind":"concatenate","axis":1,"x":1})", "unknown field `x`, expected `axis`"},
      {&kProposalExecution, R"({"kind":"chained","x":1})",
       "unknown field `x`, expected one of `token_embedding_input`, `logits_output`, `recurrent`, "
       "`folded_carry_output`, `folded_carry_seed`, `token_embedding`"},
      {&kProposalExecution, R"({"kind":"chained","token_embedding_input":"t","logits_output":"l","recurrent":null})",
       "invalid type: null, expected a sequence"},
      {&kProposalExecution,
       R"({"kind":"chained","token_embedding_input":"t","logits_output":"l","folded_carry_output":null})",
       R"(={"kind":"chained","token_embedding_input":"t","logits_output":"l"})"},
      {&kProposalExecution, R"({"kind":"mtp","logits_output":"l"})",
       "unknown field `logits_output`, expected one of `target_hidden`, `target_hidden_input`, "
       "`token_embedding_input`, `hidden_output`, `hidden_layout`, `hidden_size`, `hc_mult`, `state_output`, "
       "`weights`, `state`"},
      {&kProposalExecution, R"(["mtp",{"component":"c","output":"o"},"t","e","h"])",
       "invalid length 5, expected struct variant SpeculativeProposalExecution::Mtp with 10 elements"},
      {&kProposalExecution, R"(["dflash_flat_block",1,2,3,4,5])", "~invalid"},
      {&kProposalExecution, R"({"kind":"dflash_flat_block","structure":{"kind":"base"}})", "missing field `version`"},
      {&kProposalExecution, R"({"kind":"dflash_flat_block","structure":3})",
       "invalid type: integer `3`, expected internally tagged enum DFlashStructure"},
      {&kDFlashStructure, R"({"kind":"base","x":[1]})", R"(={"kind":"base"})"},
  });
}

#define LOOP_WITH R"({"kind":"loop","steps":[],"continue_when":"c","max_iterations":"m",)"

TEST(ValueRules, RecordsInsideVariants) {
  check({
      {&kWorkflowStep, LOOP_WITH R"("carried":[["c"]]})", "invalid length 2, expected struct WorkflowCarry with 3 elements"},
      {&kWorkflowStep, LOOP_WITH R"("carried":[["c",null,"n","x"]]})", "invalid length 4, expected 3 elements in sequence"},
      {&kWorkflowStep, LOOP_WITH R"("carried":[{"case":"x"}]})",
       "unknown field `case`, expected one of `cell`, `initial`, `next`"},
      {&kWorkflowStep, LOOP_WITH R"("carried":[{"next":"n","cell":"c"}]})", "=" LOOP_WITH R"("carried":[["c",null,"n"]]})"},
      {&kWorkflowStep, LOOP_WITH R"("carried":[{"cell":"c","initial":null,"next":"n"}]})",
       "=" LOOP_WITH R"("carried":[{"cell":"c","next":"n"}]})"},
      {&kWorkflowStep, LOOP_WITH R"("iteration":{"value":"v","contract":["f32",[1]]}})",
       "=" LOOP_WITH R"("iteration":{"value":"v","contract":{"dtype":"f32","shape":[1],"optional":false,)"
                 R"("batch_layout":{"kind":"shared"},"padding":[]}}})"},
      {&kWorkflowStep, LOOP_WITH R"("iteration":{"value":"v","contract":["f32"]}})",
       "invalid length 1, expected struct TensorContract with 5 elements"},
      {&kWorkflowStep, LOOP_WITH R"("iteration":{"value":"v","contract":"f32"}})",
       "invalid type: string \"f32\", expected struct TensorContract"},
      {&kWorkflowStep, R"({"kind":"branch","predicate":"p","cases":{},"outputs":{"o":{"case":"x"}}})",
       "unknown field `case`, expected `cases` or `default`"},
      {&kWorkflowStep, R"({"kind":"branch","predicate":"p","cases":{},"outputs":{"o":{}}})", "missing field `cases`"},
      {&kProposalExecution, "{" MTP_KEYS "}",
       "={" MTP_KEYS R"(,"hidden_layout":"bsh","hc_mult":1,"state":{"kind":"proposal_local"}})"},
      {&kProposalExecution, "{" MTP_KEYS R"(,"state":"proposal_local"})",
       "invalid type: string \"proposal_local\", expected internally tagged enum MtpProposalState"},
      {&kProposalExecution, "{" MTP_KEYS R"(,"hc_mult":null})", "invalid type: null, expected u64"},
      {&kProposalExecution, R"({"kind":"mtp","target_hidden":["c","h","x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {&kProposalExecution, R"({"kind":"mtp","target_hidden":{"component":"c","output":null}})",
       "invalid type: null, expected a string"},
      {&kBatchLayout, R"({"kind":"token_packed","axis":0,"levels":[{"offsets":"o","owner":"w","extent":null}]})",
       R"(={"kind":"token_packed","axis":0,"levels":[{"offsets":"o","owner":"w"}]})"},
      {&kBatchLayout, R"({"kind":"token_packed","axis":0,"levels":[{"offsets":"o","owner":"w","extent":{"produced":null}}]})",
       R"(={"kind":"token_packed","axis":0,"levels":[{"offsets":"o","owner":"w","extent":"produced"}]})"},
  });
}

TEST(ValueRules, RecordsByPosition) {
  check({
      {&kAdapterCache, R"([])", R"(={"max_entries":16,"eviction":"lru"})"},
      {&kInferenceMetadata, R"([])", R"(={})"},
      {&kModel, R"([{"type":"t"},null])", "invalid length 2, expected struct ModelCapabilities with 6 elements"},
      {&kWorkflowOutput, R"([["f32",[]],"tokens",{"kind":"materialized"}])",
       "invalid length 4, expected struct WorkflowOutputWire with 6 elements"},
      {&kChunkedPrefill, R"([null])", R"(={})"},
      {&kChunkedPrefill, R"([])", "invalid length 0, expected struct ChunkedPrefillConfig with 1 element"},
      {&kChunkedPrefill, R"([1,2])", "invalid length 2, expected fewer elements in array"},
      {&kAdapterCache, R"([null])", "invalid type: null, expected usize"},
      {&kInferenceMetadata, R"([null,null,null,null,null,null,null,null,null,null])",
       "invalid type: null, expected a map"},
      {&kQuantizationOverride, R"({"precision":"p","layers":[2147483648]})",
       "invalid value: integer `2147483648`, expected i32"},
      {&kQuantizationOverride, R"({"precision":"p","layers":[-1]})", ""},
      {&kOptionalInput, R"(["",7])", "presence keys must not be empty"},
      {&kOptionalInput, R"([" ",{"kind":"zeros","shape":[1]}])", ""},
      {&kTensorContract, R"(["f32",[]])", R"(={"dtype":"f32","shape":[]})"},
  });
}

TEST(ValueRules, KvLayoutAndImageSizeForms) {
  check({
      {&kKvCacheLayout, R"("seq_major_bsnh")", ""},
      {&kKvCacheLayout, R"({"seq_major_bsnh":null})", R"(="seq_major_bsnh")"},
      {&kKvCacheLayout, R"("Seq_major_bsnh")", "data did not match any variant of untagged enum KvCacheLayout"},
      {&kKvCacheLayout, R"({"seq_major_bsnh":{}})", "data did not match any variant of untagged enum KvCacheLayout"},
      {&kKvCacheLayout, R"({"strides":{"batch":["kv_heads"]}})",
       R"(={"strides":{"batch":["kv_heads"],"head":[],"seq":[],"head_dim":[]},"reservation_offset_elements":0})"},
      {&kKvCacheLayout, R"({"strides":{},"note":"x"})", R"(={"strides":{}})"},
      {&kKvCacheLayout, R"([{},0,null])", R"(={"strides":{}})"},
      {&kKvStrideDescriptor, R"({})", "missing field `strides`"},
      {&kKvStrideDescriptor, R"([])", "invalid length 0, expected struct KvStrideDescriptor with 3 elements"},
      {&kKvStrideDescriptor, R"({"strides":{"batch":"kv_heads"}})", "invalid type: string \"kv_heads\", expected a sequence"},
      {&kVisionSize, R"({"width":640,"height":480,"x":1})", ""},
      {&kVisionSize, R"({"width":640})", "data did not match any variant of untagged enum VisionSizeSpec"},
      {&kVisionSize, R"([640,480])", "data did not match any variant of untagged enum VisionSizeSpec"},
  });
}

#define CONTRACT R"({"dtype":"f32","shape":[1]})"

TEST(ValueRules, WorkflowAndComponentRecords) {
  check({
      {&kWorkflow, R"({})", "missing field `manifest`"},
      {&kWorkflow, R"({"manifest":{}})", "missing field `components`"},
      {&kWorkflow, R"({"manifest":{},"components":{}})", "missing field `steps`"},
      {&kWorkflow, R"({"manifest":{},"components":{},"steps":[],"serving":null})",
       R"(={"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"components":{},"state":{},"effects":{},"steps":[]})"},
      {&kWorkflow, R"({"manifest":{},"components":{},"steps":[],"publication_mode":null})",
       "invalid type: null, expected string or map"},
      {&kManifest, R"([])", R"(={})"},
      {&kManifest, R"([{"a":"1"},2])", "invalid length 2, expected fewer elements in array"},
      {&kStateCell, R"([])", "invalid length 0, expected struct WorkflowStateCell with 9 elements"},
      {&kStateCell, "[" CONTRACT "]", "invalid length 2, expected struct WorkflowStateCell with 9 elements"},
      {&kStateCell, "{" R"("contract":)" CONTRACT R"(,"scope":"session","initializer":"i","recurrence":{"kind":"invariant"},)"
                    R"("session":{}})",
       "={" R"("contract":)" CONTRACT R"(,"class":"semantic","scope":"session","initializer":"i",)"
       R"("recurrence":{"kind":"invariant"},"management":"workflow",)"
       R"("session":{"policy":"exclusive","optimistic_metadata_version":false}})"},
      {&kStateCell, "{" R"("contract":)" CONTRACT R"(,"scope":"session","initializer":"i","recurrence":{"kind":"invariant"},)"
                    R"("session":{"ttl_seconds":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {&kStateCell, "{" R"("contract":)" CONTRACT R"(,"service_group":7})", "invalid type: integer `7`, expected a string"},
      {&kWorkflow, R"([{}])", "invalid length 4, expected struct WorkflowSpecWire with 9 elements"},
      {&kWorkflow, R"([{},{},{},"commit_only",{}])", "invalid length 8, expected struct WorkflowSpecWire with 9 elements"},
      {&kWorkflow, R"([{},{},{},"commit_only",{},{},{},null,[],1])", "invalid length 10, expected fewer elements in array"},
      {&kWorkflowComponent, R"({"implementation":{"kind":"binding"},"cache_affects_state":["b","a","b"]})",
       R"(={"implementation":{"kind":"binding"},"cache_affects_state":["a","b"]})"},
      {&kWorkflowComponent, R"({"implementation":{"kind":"binding"},"cache_affects_state":[1]})",
       "invalid type: integer `1`, expected a string"},
      {&kWorkflowComponent, R"({"implementation":{"kind":"binding"}})",
       R"(={"implementation":{"kind":"binding"},"ports":{"inputs":{},"outputs":{},"roles":{}}})"},
      {&kRowScope, R"({"axis":-1,"stateful":true})", "invalid value: integer `-1`, expected usize"},
      {&kRowScope, R"({"axis":1.5,"stateful":true})", "invalid type: floating point `1.5`, expected usize"},
      {&kRowScope, R"({"axis":1,"kind":"x"})", "unknown field `kind`, expected `axis` or `stateful`"},
      {&kRowScope, R"({"axis":1,"stateful":null})", "invalid type: null, expected a boolean"},
      {&kComponentContract, R"({"id":"i","version":"1"})", R"(={"id":"i","version":"1","equivalence":"semantic"})"},
  });
}

TEST(ValueRules, StateServiceRecords) {
  check({
      {&kStateReuse, R"({})", R"(={"prefix_reusable":false,"evictable_prefix":false})"},
      {&kStateReuse, R"([])", R"(={})"},
      {&kStateReuse, R"([true])", R"(={"prefix_reusable":true})"},
      {&kStateReuse, R"([true,false,true])", "invalid length 3, expected fewer elements in array"},
      {&kStateGroup, R"({"kind":"recurrent","layout":"l"})",
       R"(={"kind":"recurrent","layout":"l","aliasing":"forbidden","reuse":{},)"
       R"("capabilities":{"snapshot":false,"fork":false,"cascade":[]},"ports":{}})"},
      {&kStateGroup, R"({})", "missing field `kind`"},
      {&kStateGroup, R"(["recurrent",null,null])", "invalid length 3, expected struct StateGroupContract with 12 elements"},
      {&kPortAlias, R"({"input":"i","role":null})", R"(={"input":"i"})"},
      {&kPortAlias, R"({"input":"i","access":null})", "invalid type: null, expected string or map"},
      {&kEffectContract, R"({"retry":"pure"})", R"(={"retry":"pure","speculation_safety":{"kind":"none"}})"},
      {&kEffectContract, R"({"speculation_safety":{"kind":"none"}})", "missing field `retry`"},
      {&kServing, R"({"active":"a","done":"d","state_service":{}})",
       R"(={"active":"a","done":"d","state_service":{"groups":{}}})"},
      {&kServing, R"(["a","d"])", "invalid length 3, expected struct ServingServiceContract with 4 elements"},
      {&kGroupCapabilities, R"({"cascade":["b","a","b"]})", R"(={"cascade":["a","b"]})"},
      {&kGroupCapabilities, R"({"cascade":"a"})", "invalid type: string \"a\", expected a sequence"},
      {&kGroupCapabilities, R"({"cascade":["a",1]})", "invalid type: integer `1`, expected a string"},
      {&kStateService, R"([7])", "invalid type: integer `7`, expected a map"},
  });
}

TEST(ValueRules, AdapterRecords) {
  check({
      {&kAdapterCache, R"({})", R"(={"max_entries":16,"eviction":"lru"})"},
      {&kAdapterCache, R"({"max_entries":0})", R"(=[0])"},
      {&kAdapterCache, R"({"max_entries":null})", "invalid type: null, expected usize"},
      {&kAdapterCache, R"({"max_entries":-1})", "invalid value: integer `-1`, expected usize"},
      {&kAdapterPlanning, R"({})", R"(=[true,true,true])"},
      {&kTargetBinding, R"({"target":"t","weight_key":"w","alpha":16,"rank":null})",
       R"(={"target":"t","weight_key":"w","alpha":16.0})"},
      {&kTargetBinding, R"({"target":"t","weight_key":"w","alpha":"16"})", "invalid type: string \"16\", expected f64"},
      {&kTargetDescriptor, R"({"id":"i","component":"c","initializer":"w","node_name":"n","output_name":"o",)"
                           R"("activation_dtype":"f32","input_features":4})",
       "missing field `output_features`"},
      {&kTargetDescriptor, R"({"id":"i","component":"c","initializer":"w","node_name":"n","output_name":"o",)"
                           R"("activation_dtype":"f32","input_features":4,"output_features":4,"output_slice":{}})",
       "missing field `role`"},
      {&kTargetManifest, R"({})", "missing field `targets`"},
      {&kTargetManifest, R"({"targets":[]})", ""},
      {&kTargetManifest, R"({"target":[]})", "unknown field `target`, expected `targets`"},
      {&kGraphInputBinding, R"({"a":"a","b":"b","scale":1})", "invalid type: integer `1`, expected a string"},
      {&kProvenance, R"({"producer":"p"})", R"(=["p",null,null])"},
      {&kProvenance, R"({"producer":"p","license":"x"})",
       "unknown field `license`, expected one of `producer`, `source`, `revision`"},
  });
}

#define MANIFEST R"({"targets":[]})"
#define SELECTION R"({"segments":"s","adapter_counts":"c","scales":"x","max_adapters":2})"

TEST(ValueRules, AdapterServiceAndArtifactRecords) {
  check({
      {&kAdapterService, "{\"target_manifest\":" MANIFEST ",\"selection\":" SELECTION ",\"application_capability\":\"a\"}",
       "={\"target_manifest\":" MANIFEST ",\"discovery_fallback\":\"disabled\",\"selection\":" SELECTION
       R"(,"application_capability":"a","portable_fallback":false,"artifacts":{},)"
       R"("cache":{"max_entries":16,"eviction":"lru"},"planning":[true,true,true]})"},
      {&kAdapterService, "[" MANIFEST ",\"tooling_only\"," SELECTION ",\"a\"]",
       "={\"target_manifest\":" MANIFEST ",\"discovery_fallback\":\"tooling_only\",\"selection\":" SELECTION
       R"(,"application_capability":"a"})"},
      {&kAdapterService, "[" MANIFEST "]", "invalid length 2, expected struct AdapterServiceContract with 8 elements"},
      {&kAdapterService, "[]", "invalid length 0, expected struct AdapterServiceContract with 8 elements"},
      {&kAdapterService, "[" MANIFEST ",\"disabled\"," SELECTION ",\"a\",false,{},{},{},1]",
       "invalid length 9, expected fewer elements in array"},
      {&kAdapterService, "{\"portable_fallback\":null}", "invalid type: null, expected a boolean"},
      {&kAdapterService, "{\"artifacts\":[]}", "invalid type: sequence, expected a map"},
      {&kAdapterService, "{\"cache\":null}", "invalid type: null, expected struct AdapterCacheContract"},
      {&kAdapterService, "{\"planning\":null}", "invalid type: null, expected struct AdapterPlanningContract"},
      {&kAdapterService, R"({"discovery_fallback":{"tooling_only":null},"target_manifest":{}})", "missing field `targets`"},
      {&kDiscoveryFallback, R"("enabled")", "unknown variant `enabled`, expected `disabled` or `tooling_only`"},
      {&kAdapterArtifact, R"({"index":0,"identity":"i","version":"1","rank":4,"alpha":2,"dtype":"f32"})",
       R"(={"index":0,"identity":"i","version":"1","rank":4,"alpha":2.0,"dtype":"f32"})"},
      {&kAdapterArtifact, R"({"index":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {&kAdapterArtifact, R"({"index":0,"identity":"i","version":"1","rank":-1})",
       "invalid value: integer `-1`, expected usize"},
      {&kWeightArtifact, R"({"location":"l","loader_capability":"c","scale_encoding":"alpha_over_rank"})", ""},
      {&kWeightArtifact, R"({"location":"l","format":"onnx"})",
       "unknown variant `onnx`, expected one of `json`, `ort_genai`, `hf_peft`, `safetensors`"},
      {&kSelection, R"({"segments":"s","adapter_counts":"c","scales":"x","active":null,"max_adapters":2})", "=" SELECTION},
      {&kSelection, R"(["s","c","x","a"])", "invalid length 4, expected struct AdapterSelectionContract with 5 elements"},
      {&kWeightArtifact, R"(["l","c"])", "invalid length 3, expected struct AdapterWeightArtifact with 5 elements"},
  });
}

TEST(ValueRules, PackageTokenizerAndDecodingRecords) {
  check({
      {&kPackage, R"({})", R"(={"constraint_languages":[]})"},
      {&kPackage, R"([])", R"(={})"},
      {&kTokenizer, R"([])", R"(={"byte_level":false,"artifacts":[]})"},
      {&kPackage, R"([null,[],null,1])", "invalid length 4, expected fewer elements in array"},
      {&kPackage, R"({"tokenizer":null,"tool_protocol":null})", R"(={})"},
      {&kPackage, R"({"constraint_languages":null})", "invalid type: null, expected a sequence"},
      {&kTokenizer, R"({"artifacts":null})", "invalid type: null, expected a sequence"},
      {&kTokenizer, R"({"byte_level":null})", "invalid type: null, expected a boolean"},
      {&kTokenizerArtifact, R"([])", "invalid length 0, expected struct TokenizerArtifact with 1 element"},
      {&kTokenizerArtifact, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {&kProbabilityOutputs, R"({"proposal":["head","probs"],"target":{"component":"t","output":"p"}})",
       R"(={"proposal":{"component":"head","output":"probs"},"target":{"component":"t","output":"p"}})"},
      {&kProbabilityOutputs, R"({"proposal":["head","probs"]})", "missing field `target`"},
      {&kSequenceDecoding, R"(["ctc",0])", "invalid length 3, expected struct SequenceDecodingSpec with 7 elements"},
      {&kSequenceDecoding, R"({"blank_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {&kSequenceDecoding, R"({"blank_id":-1})", "invalid value: integer `-1`, expected u32"},
      {&kSequenceDecoding, R"({"kind":"ctc","blank_id":null,"time_axis":1,"class_axis":2})",
       R"(={"kind":"ctc","time_axis":1,"class_axis":2})"},
      {&kDecodingVocabulary, R"(["s"])", R"(={"source":"s"})"},
      {&kToolProtocol, R"({"version":1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(ValueRules, RootModelGenerationAndQuantisationRecords) {
  check({
      {&kInferenceMetadata, R"({})", R"(={"profiles":{}})"},
      {&kInferenceMetadata, R"({"profiles":null})", "invalid type: null, expected a map"},
      {&kInferenceMetadata, R"({"foo":1})",
       "unknown field `foo`, expected one of `schema_version`, `model`, `quantization`, `pipeline`, `adapters`, "
       "`hardware_requirements`, `preprocessing`, `package`, `generation`, `profiles`, `speculative`"},
      {&kInferenceMetadata, R"({"schema_version":1.8})", "invalid type: floating point `1.8`, expected a string"},
      {&kInferenceMetadata, R"({"model":{"attention":{}}})", "missing field `type`"},
      {&kModel, R"({"Attention":{"x":[1]},"bogus":[{}]})", R"(={})"},
      {&kAttention, R"({"type":"t","bogus":{"a":[]}})", R"(={"type":"t"})"},
      {&kKeySequenceLengths, R"({"bogus":[1]})", R"(={})"},
      {&kChunkedPrefill, R"({"bogus":{}})", R"(={})"},
      {&kGenerationDefaults, R"({"bogus":[{}]})", R"(={})"},
      {&kQuantization, R"({"bogus":[{}]})", R"(={})"},
      {&kQuantizationOverride, R"({"precision":"p","bogus":{}})", R"(={"precision":"p"})"},
      {&kRuntimeConfigurable, R"({"chunk_size":1})",
       "unknown field `chunk_size`, expected `prefix_cache` or `chunked_prefill`"},
      {&kRuntimeConfigurable, R"({"prefix_cache":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {&kGenerationDefaults, R"({"temperature":1})", R"(={"temperature":1.0})"},
      {&kGenerationDefaults, R"({"top_k":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {&kGenerationDefaults, R"({"top_k":-1})", "invalid value: integer `-1`, expected u64"},
      {&kKeySequenceLengths, R"({"scalar_broadcast":"per_row"})", "unknown variant `per_row`, expected `unit_batch`"},
      {&kQuantizationOverride, R"({"precision":"p","layers":[0,-1]})", R"(={"precision":"p","layers":[0,-1]})"},
      {&kQuantizationOverride, R"({})", "missing field `precision`"},
      {&kQuantization, R"({"overrides":null})", R"(={})"},
  });
}

TEST(ValueRules, DecoderInterfaceRecords) {
  check({
      {&kDecoderAbi, R"({})", R"(={"optional_inputs":{}})"},
      {&kDecoderAbi, R"({"optional_inputs":null})", "invalid type: null, expected a map"},
      {&kDecoderAbi, R"({"optional_inputs":{"z":{"presence":"p","absent":{"kind":"zeros","shape":[]}},)"
                     R"("a":{"presence":"q","absent":{"kind":"zeros","shape":[]}}}})",
       R"(={"optional_inputs":{"a":{"presence":"q","absent":{"kind":"zeros","shape":[]}},)"
       R"("z":{"presence":"p","absent":{"kind":"zeros","shape":[]}}}})"},
      {&kStaticCache, R"({"bogus":[1],"write_indices_input":"w","kv_sequence_length_input":"n","key_cache_inputs":[],)"
                    R"("value_cache_inputs":[],"key_cache_outputs":[],"value_cache_outputs":[]})", ""},
      {&kLoopStatePair, R"({"input":"i","output":"o","bogus":{},"init":null})", R"(={"input":"i","output":"o"})"},
      {&kLoopStatePair, R"({"output":"o"})", "missing field `input`"},
      {&kDecoderAbi, R"({"kv_inputs":[]})", ""},
      {&kDecoderAbi, R"({"kv_inputs":[1]})", "invalid type: integer `1`, expected a string"},
      {&kDecoderAbi, R"({"sequence_source":"pixels"})", "unknown variant `pixels`, expected `token_ids` or `inputs_embeds`"},
      {&kOptionalInput, R"({"presence":"","absent":{"kind":"zeros","shape":[]}})", "presence keys must not be empty"},
      {&kAbsentInput, R"({"kind":"zeros","shape":[-1]})", "tensor dimensions must be non-negative"},
      {&kAbsentInput, R"({"kind":"zeros","shape":[""]})", "tensor symbols must not be empty"},
      {&kAbsentInput, R"({"kind":"zeros","shape":null})", "invalid type: null, expected a sequence"},
  });
}

TEST(ValueRules, TensorContractsAndWorkflowInputsOutputs) {
  check({
      {&kTensorContract, CONTRACT,
       R"(={"dtype":"f32","shape":[1],"optional":false,"batch_layout":{"kind":"shared"},"padding":[]})"},
      {&kTensorContract, R"({"shape":[]})", "missing field `dtype`"},
      {&kTensorContract, R"({"dtype":"f32","shape":[],"optional":null})", "invalid type: null, expected a boolean"},
      {&kTensorContract, R"({"dtype":"f32","shape":[],"padding":null})", "invalid type: null, expected a sequence"},
      {&kTensorContract, R"({"dtype":"f32","shape":[],"batch_layout":null})",
       "invalid type: null, expected internally tagged enum BatchLayout"},
      {&kTensorContract, R"({"dtypes":"f32"})",
       "unknown field `dtypes`, expected one of `dtype`, `shape`, `optional`, `batch_layout`, `padding`"},
      {&kTensorContract, R"({"attention":"f32"})",
       "unknown field `attention`, expected one of `dtype`, `shape`, `optional`, `batch_layout`, `padding`"},
      {&kPaddedDimensionType, R"({"x":1})", "unknown field `x`, expected `dimension` or `valid_lengths`"},
      {&kWorkflowInput, "{\"contract\":" CONTRACT R"(,"role":{"kind":"opaque"},"source":{"kind":"request"}})",
       "={\"contract\":" CONTRACT R"(,"role":{"kind":"opaque"},"source":{"kind":"request"},"required":true,)"
       R"("externally_suppliable":false})"},
      {&kWorkflowInput, R"({"required":null})", "invalid type: null, expected a boolean"},
      {&kWorkflowInput, "{\"contract\":" CONTRACT R"(,"role":{"kind":"opaque"},"source":{"kind":"request"},"default":null})",
       "={\"contract\":" CONTRACT R"(,"role":{"kind":"opaque"},"source":{"kind":"request"}})"},
      {&kWorkflowInput, R"({"default":{}})", "data did not match any variant of untagged enum LiteralValue"},
      {&kWorkflowOutput, "{\"contract\":" CONTRACT R"(,"role":"tokens","stage":"post_adapter","value_range":null})",
       "={\"contract\":" CONTRACT R"(,"role":"tokens","stage":"post_adapter"})"},
      {&kWorkflowOutput, R"({"role":"audio_stream"})",
       "unknown variant `audio_stream`, expected one of `tokens`, `text`, `image`, `video`, `audio`, `tensor`, `event`"},
      {&kMediaOutput, R"({"container":"wav","encoding":"pcm_s16_le"})",
       R"(={"container":"wav","encoding":"pcm_s16_le","delivery":"buffered"})"},
      {&kMediaOutput, R"({"channels":70000})", "invalid value: integer `70000`, expected u16"},
      {&kMediaOutput, R"({"sample_rate_hz":16000.0})", "invalid type: floating point `16000.0`, expected u32"},
      {&kMediaOutput, R"({"delivery":null})", "invalid type: null, expected string or map"},
  });
}

TEST(ValueRules, ArrayFormsOfSpeculativeGenerationProfileAndHardwareRecords) {
  check({
      {&kSpeculative, R"(["i","1","p","t"])", "invalid length 9, expected struct SpeculativeContract with 14 elements"},
      {&kVisionProgram, R"([])", "invalid length 1, expected struct VisionPreprocessingProgram with 2 elements"},
      {&kHardware, R"([null,null,null,null,null])", "invalid length 5, expected struct HardwareRequirements with 6 elements"},
      {&kHardware, R"([null,null,null,null,null,null])", R"(={})"},
      {&kSharding, R"([])", R"(={})"},
      {&kTokenFacts, R"([])", R"(={})"},
      {&kGeneration, R"([])", R"(={})"},
      {&kOverrideConstraint, R"([])", R"(={})"},
      {&kPreprocessing, R"([])", R"(={})"},
      {&kTaskProfile, R"(["k","1"])",
       R"(={"kind":"k","version":"1","requirement":"required","outputs":{},"generation_affecting":false})"},
      {&kExpertShard, R"([4])", R"(={"expert_count":4,"contiguous_groups_only":false,"replicated":[]})"},
      {&kTensorShard, R"([0,2,["b","a","b"]])", R"(={"shard_axis":0,"max_shards":2,"replicated":["a","b"]})"},
      {&kTokenFacts, R"([null,null,null])", "invalid type: null, expected a sequence"},
      {&kTokenFacts, R"([null,null,[],null])", R"(={})"},
      {&kMixtureOfExperts, R"({"activation":null})", "~invalid type: null, expected "},
      {&kMixtureOfExperts, R"({"router":null})", "invalid type: null, expected struct MoERouterSpec"},
  });
}

TEST(ValueRules, KeyedCollections) {
  check({
      {&kManifest, R"({"adapter_abis":{"zeta":"1","alpha":"2"}})", R"(={"adapter_abis":{"alpha":"2","zeta":"1"}})"},
      {&kManifest, R"({"adapter_abis":{"a":"1","b":2}})", "invalid type: integer `2`, expected a string"},
      {&kManifest, R"({"adapter_abis":null})", "invalid type: null, expected a map"},
      {&kManifest, R"([null])", "invalid type: null, expected a map"},
      {&kStateGroup, R"({"kind":"recurrent","layout":"l","ports":{"c":[]}})", "invalid type: sequence, expected a map"},
      {&kStateGroup, R"({"kind":"recurrent","layout":"l","ports":{"c":{"p":7}}})",
       "invalid type: integer `7`, expected struct StatePortAlias"},
      {&kBatchLayout, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
  });
}

TEST(ValueRules, FieldNamesAndUnitVariantTexts) {
  check({
      {&kModel, R"({"Attention":{"type":"t"}})", R"(={})"},
      {&kRuntimeConfigurable, R"({"prefix-cache":true})",
       "unknown field `prefix-cache`, expected `prefix_cache` or `chunked_prefill`"},
      {&kRuntimeConfigurable, R"({"":true})", "unknown field ``, expected `prefix_cache` or `chunked_prefill`"},
      {&kVisionTransform, R"({"op":"x","std ":[1]})", R"(={"op":"x"})"},
      {&kVisionOutput, R"(["s","n","pixels","float32"])",
       R"(={"content":"pixels","dtype":"float32","source":"s","name":"n"})"},
      {&kAudioOutput, R"(["n","s","pcm","float32"])", R"(={"content":"pcm","dtype":"float32","name":"n","source":"s"})"},
      {&kEvictionPolicy, R"("Lru")", "unknown variant `Lru`, expected `lru`"},
      {&kPixelValueRange, R"("zero_to_1")",
       "unknown variant `zero_to_1`, expected one of `zero_to_one`, `negative_one_to_one`, `zero_to_255`"},
      {&kPortAccess, R"("read-only")", "unknown variant `read-only`, expected `read_write` or `read_only`"},
      {&kStateManagement, R"("session")", "~unknown variant `session`, expected "},
      {&kStateClass, R"("semantic")", R"(="semantic")"},
      {&kEquivalence, R"("semantic")", R"(="semantic")"},
      {&kEvictionPolicy, R"({"mru":1})", "unknown variant `mru`, expected `lru`"},
      {&kEvictionPolicy, R"({"lru":1})", "invalid type: integer `1`, expected unit"},
  });
}

// Every record read from a value takes an object or an array, and names itself
// when given anything else.
TEST(ValueRules, RecordEntriesRefuseOtherKinds) {
  const TypeDesc* records[] = {
      &kTargetBinding, &kTargetSlice, &kGraphInputBinding, &kTargetDescriptor, &kTargetManifest, &kWeightArtifact,
      &kProvenance, &kAdapterArtifact, &kSelection, &kAdapterCache, &kAdapterPlanning, &kAdapterService,
      &kKvAxisStrides, &kKvStrideDescriptor, &kStaticCache, &kAbsentInput, &kOptionalInput, &kLoopStatePair,
      &kDecoderAbi, &kKeySequenceLengths, &kAttention, &kChunkedPrefill, &kRuntimeConfigurable, &kMoERouter,
      &kMixtureOfExperts, &kTensorShard, &kPipelineStage, &kExpertShard, &kSharding, &kModel, &kQuantizationOverride,
      &kQuantization, &kHardware, &kTokenizerArtifact, &kTokenFacts, &kTokenizer, &kConstraintLanguage,
      &kToolProtocol, &kPackage, &kGenerationDefaults, &kOverrideConstraint, &kGenerationOverride, &kGeneration,
      &kVisionTransform, &kVisionOutput, &kVisionProgram, &kAudioTransform, &kAudioOutput, &kAudioProgram,
      &kPreprocessing, &kPooling, &kDecodingVocabulary, &kSequenceDecoding, &kTaskProfile, &kInferenceMetadata,
      &kInitializerRef, &kValueRef, &kTokenEmbeddingSource, &kDFlashConditioning, &kDFlashBlockLayout,
      &kDFlashOutputs, &kDFlashOutputProjection, &kDFlashSharedWeights, &kDFlashSelector, &kDFlashConvolution,
      &kRecurrenceBinding, &kMtpSharedWeights, &kProbabilityOutputs, &kVerification, &kSpeculative, &kOwnershipLevel,
      &kPaddedDimensionType, &kTensorContract, &kWorkflowInput, &kMediaOutput, &kWorkflowOutput, &kCapacityBudget,
      &kBatchCapacity, &kRowScope, &kEffectContract, &kComponentPorts, &kComponentContract, &kWorkflowComponent,
      &kSessionLease, &kStateCell, &kStateReuse, &kGroupCapabilities, &kCheckpoint, &kPortAlias, &kStateGroup,
      &kStateService, &kServing, &kCarry, &kLoopIteration, &kBranchOutput, &kManifest, &kWorkflow, &kPipeline,
  };
  const std::pair<const char*, const char*> kinds[] = {
      {"null", "null"},          {"true", "boolean `true`"},     {"-7", "integer `-7`"},
      {"7", "integer `7`"},      {"2.0", "floating point `2.0`"}, {"\"ab\"", "string \"ab\""},
  };
  for (const TypeDesc* t : records) {
    const std::string name(t->record->name);
    for (const auto& [json, found] : kinds) {
      SCOPED_TRACE(name + " from " + json);
      auto v = read_json_value(parse_value(json), *t);
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), std::string("invalid type: ") + found + ", expected struct " + name);
    }
  }
}

TEST(ValueRules, ListsFromArrays) {
  check({
      {&kHardware, R"({"required_dtypes":[]})", R"(={"required_dtypes":[]})"},
      {&kHardware, R"({"required_dtypes":["b","a","b"]})", R"(={"required_dtypes":["b","a","b"]})"},
      {&kTensorShard, R"({"shard_axis":0,"max_shards":1,"replicated":["b","a","b"]})", R"(=[0,1,["a","b"]])"},
      {&kHardware, R"({"required_dtypes":[1,"a"]})", "invalid type: integer `1`, expected a string"},
      {&kQuantizationOverride, R"({"precision":"p","layers":[2147483647,-2147483648]})", ""},
      {&kQuantizationOverride, R"({"precision":"p","layers":[2147483648]})",
       "invalid value: integer `2147483648`, expected i32"},
      {&kQuantizationOverride, R"({"precision":"p","layers":[1.0]})", "invalid type: floating point `1.0`, expected i32"},
      {&kTokenFacts, R"({"eos_token_id":[4294967295]})", ""},
      {&kTokenFacts, R"({"eos_token_id":[-1]})", "invalid value: integer `-1`, expected u32"},
      {&kVisionTransform, R"({"op":"n","mean":[1,-2,0.1]})", R"(={"op":"n","mean":[1.0,-2.0,0.1]})"},
      {&kVisionTransform, R"({"op":"n","mean":["1"]})", "invalid type: string \"1\", expected f32"},
      {&kTensorContract, R"({"dtype":"f32","shape":[1,"b"],"padding":[{"dimension":"d","valid_lengths":"v"},{}]})",
       "missing field `dimension`"},
  });
  // Beyond the 32-bit range a float is infinity of its sign (which has no
  // JSON form, so this record does not go through the round trip above).
  auto big = read_json_value(parse_value(R"({"op":"n","mean":[1e300,-1e300]})"), kVisionTransform);
  ASSERT_TRUE(big) << big.error();
  const Value& mean = big->field(kMean);
  ASSERT_EQ(mean.items.size(), 2u);
  EXPECT_EQ(mean.items[0].f, std::numeric_limits<double>::infinity());
  EXPECT_EQ(mean.items[1].f, -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace corvane::metadata
