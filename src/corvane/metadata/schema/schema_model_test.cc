// The model, quantization, hardware, package, generation and profile
// sections: complete documents in both text forms, and their refusals.
#include "corvane/metadata/schema/schema_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/metadata/schema/schema_profiles.h"
#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;

// Reads one model document from JSON and from YAML and checks it key by key. The k… constants
// index a record's items by field position, so they hold whatever order the keys were written in.
// Sorting, duplicate removal and skipped keys each have a case in the texts.
TEST(ModelSection, CompleteDocumentReadsFieldForField) {
  // The keys "vendor", "top_k_hint" and the "hint" inside "chunked_prefill" belong to no field.
  // Attention, the expert record and chunked prefill skip such keys, however deeply their values
  // nest, whereas Refusals shows runtime_configurable and sharding rejecting them.
  const char* json = R"({
    "attention": {"type": "group_query_attention", "num_kv_heads": 8, "num_attention_heads": 32, "head_dim": 128,
                  "sliding_window": 4096, "sink_tokens": 4, "key_sequence_lengths": {"scalar_broadcast": "unit_batch"},
                  "fallback_behavior": "dense", "vendor": {"a": [1, {"b": null}]}},
    "max_sequence_length": 131072, "vocab_size": 151936,
    "runtime_configurable": {"prefix_cache": true, "chunked_prefill": {"chunk_size": 512, "hint": [1]}},
    "mixture_of_experts": {"representation": "packed", "routed_expert_count": 64, "shared_expert_count": 1,
      "experts_per_token": 8, "expert_intermediate_size": 1408, "shared_expert_intermediate_size": 5632,
      "activation": "silu", "top_k_hint": {"x": [1, 2]},
      "router": {"score_function": "softmax", "selection_method": "topk", "normalize_weights": false,
                 "scaling_factor": 2, "group_count": 8, "groups_per_token": 3, "group_score": "max"}},
    "sharding": {"tensor_parallel": {"w_b": {"shard_axis": 1, "max_shards": 8},
                                     "w_a": {"shard_axis": 0, "max_shards": 4, "replicated": ["y", "x", "y"]}},
                 "pipeline_parallel": [{"components": ["z", "a"], "outputs": ["o2", "o1", "o2"], "state_groups": ["kv"]}],
                 "expert_parallel": {"expert_count": 64, "contiguous_groups_only": true, "replicated": ["shared"]}},
    "io": null
  })";
  // Must describe the same document as the JSON. The null inside vendor is written as ~ here, and
  // the bare "io:" at the end is a null too, matching "io": null.
  const char* yaml = R"(
attention:
  type: group_query_attention
  num_kv_heads: 8
  num_attention_heads: 32
  head_dim: 128
  sliding_window: 4096
  sink_tokens: 4
  key_sequence_lengths: {scalar_broadcast: unit_batch}
  fallback_behavior: dense
  vendor: {a: [1, {b: ~}]}
max_sequence_length: 131072
vocab_size: 151936
runtime_configurable:
  prefix_cache: true
  chunked_prefill: {chunk_size: 512, hint: [1]}
mixture_of_experts:
  representation: packed
  routed_expert_count: 64
  shared_expert_count: 1
  experts_per_token: 8
  expert_intermediate_size: 1408
  shared_expert_intermediate_size: 5632
  activation: silu
  top_k_hint: {x: [1, 2]}
  router: {score_function: softmax, selection_method: topk, normalize_weights: false, scaling_factor: 2,
           group_count: 8, groups_per_token: 3, group_score: max}
sharding:
  tensor_parallel:
    w_b: {shard_axis: 1, max_shards: 8}
    w_a: {shard_axis: 0, max_shards: 4, replicated: [y, x, y]}
  pipeline_parallel:
    - {components: [z, a], outputs: [o2, o1, o2], state_groups: [kv]}
  expert_parallel: {expert_count: 64, contiguous_groups_only: true, replicated: [shared]}
io:
)";
  Value m = read_both(json, yaml, kModel);
  const Value& a = at(m, kAttentionKey);
  EXPECT_EQ(at(a, kAttentionType).s, "group_query_attention");
  EXPECT_EQ(at(a, kNumKvHeads).u, 8u);
  EXPECT_EQ(at(a, kNumAttentionHeads).u, 32u);
  EXPECT_EQ(at(a, kHeadDim).u, 128u);
  EXPECT_EQ(at(a, kSlidingWindow).u, 4096u);
  EXPECT_EQ(at(a, kSinkTokens).u, 4u);
  // A unit variant is held as its index among the variants, not as text. unit_batch is the one
  // name the refusal message lists, so its index is 0.
  EXPECT_EQ(at(at(a, kKeySequenceLengthsKey), kScalarBroadcastKey).variant, 0u);
  EXPECT_EQ(at(a, kFallbackBehavior).s, "dense");
  EXPECT_EQ(at(m, kMaxSequenceLength).u, 131072u);
  EXPECT_EQ(at(m, kModelVocabSize).u, 151936u);
  const Value& rc = at(m, kRuntimeConfigurableKey);
  EXPECT_TRUE(at(rc, kPrefixCache).b);
  // Position 0 of the chunked_prefill record is chunk_size. The unknown "hint" beside it takes up
  // no position.
  EXPECT_EQ(at(at(rc, kChunkedPrefillKey), 0).u, 512u);

  const Value& moe = at(m, kMixtureOfExpertsKey);
  EXPECT_EQ(at(moe, kRepresentation).s, "packed");
  EXPECT_EQ(at(moe, kRoutedExpertCount).u, 64u);
  EXPECT_EQ(at(moe, kSharedExpertCount).u, 1u);
  EXPECT_EQ(at(moe, kExpertsPerToken).u, 8u);
  EXPECT_EQ(at(moe, kExpertIntermediateSize).u, 1408u);
  EXPECT_EQ(at(moe, kSharedExpertIntermediateSize).u, 5632u);
  EXPECT_EQ(at(moe, kActivation).s, "silu");
  const Value& router = at(moe, kRouter);
  EXPECT_EQ(at(router, kScoreFunction).s, "softmax");
  EXPECT_EQ(at(router, kSelectionMethod).s, "topk");
  EXPECT_FALSE(at(router, kNormalizeWeights).b);
  // The text holds the integer 2. A float field accepts it and stores 2.0 in f, so u is not the
  // member to look at.
  EXPECT_EQ(at(router, kScalingFactor).f, 2.0);
  EXPECT_EQ(at(router, kGroupCount).u, 8u);
  EXPECT_EQ(at(router, kGroupsPerToken).u, 3u);
  EXPECT_EQ(at(router, kGroupScore).s, "max");

  const Value& sh = at(m, kShardingKey);
  const Value& tp = at(sh, kTensorParallel);
  // The text gives w_b first, so this pins that maps are sorted by key. It is an ASSERT because
  // the checks below rely on items running parallel to keys: items[0] is w_a and items[1] is w_b.
  ASSERT_EQ(tp.keys, (std::vector<std::string>{"w_a", "w_b"}));  // ascending byte order
  EXPECT_EQ(at(tp.items[0], kShardAxis).u, 0u);
  EXPECT_EQ(at(tp.items[0], kMaxShards).u, 4u);
  // Written as y, x, y. This field is read as a set, so the names come back sorted and the
  // repeated y is gone.
  EXPECT_EQ(strings(at(tp.items[0], kTensorReplicated)), (std::vector<std::string>{"x", "y"}));
  // w_b leaves the key out and still gets an empty collection, so code walking it needs no test
  // for absence.
  EXPECT_TRUE(at(tp.items[1], kTensorReplicated).items.empty());
  const Value& stage = at(sh, kPipelineParallel).items.at(0);
  // Stage components are sorted like a set: z, a becomes a, z.
  EXPECT_EQ(strings(at(stage, kStageComponents)), (std::vector<std::string>{"a", "z"}));
  // Outputs are an ordered list, unlike components. Both the order and the repeated o2 must
  // survive, so sharing one descriptor between the two fields would break one of these checks.
  EXPECT_EQ(strings(at(stage, kStageOutputs)), (std::vector<std::string>{"o2", "o1", "o2"}));
  EXPECT_EQ(strings(at(stage, kStageStateGroups)), (std::vector<std::string>{"kv"}));
  const Value& ep = at(sh, kExpertParallel);
  EXPECT_EQ(at(ep, kExpertCount).u, 64u);
  EXPECT_TRUE(at(ep, kContiguousGroupsOnly).b);
  EXPECT_EQ(strings(at(ep, kExpertReplicated)), (std::vector<std::string>{"shared"}));
}

// Covers what a reader gets when keys are missing or a record is written as an array, down to
// single records read by their own descriptor. The last argument of read_ok is true for YAML text
// and false for JSON.
TEST(ModelSection, DefaultsPositionalFormsAndWidths) {
  Value empty = read_ok("{}", kModel, true);
  // With nothing written, each top-level field must be absent instead of holding a zero or an
  // empty record. The index is streamed so that a failure names the field.
  for (std::size_t k = 0; k < empty.items.size(); ++k) EXPECT_TRUE(empty.items[k].absent()) << k;

  // In array form the position picks the field, so 4096 in slot 1 is max_sequence_length. Four of
  // the six elements are enough, while Refusals shows that two are not.
  Value pos = read_ok("[null, 4096, null, null]", kModel, false);
  EXPECT_EQ(at(pos, kMaxSequenceLength).u, 4096u);
  EXPECT_TRUE(at(pos, kShardingKey).absent());

  // An empty array is a valid sharding record, and its three fields fall back differently:
  // tensor_parallel to an empty map, pipeline_parallel to a list, and expert_parallel to absent.
  Value sh = read_ok("[]", kSharding, false);
  EXPECT_TRUE(at(sh, kTensorParallel).keys.empty());
  EXPECT_EQ(at(sh, kPipelineParallel).kind, ValueKind::List);
  EXPECT_TRUE(at(sh, kExpertParallel).absent());
  // Only the count is given, so the flag falls back to false. Writing null for it is an error, as
  // the last entry of Refusals shows.
  EXPECT_FALSE(at(read_ok(R"({"expert_count": 2})", kExpertShard, false), kContiguousGroupsOnly).b);

  // The four elements fill score_function, selection_method, normalize_weights and scaling_factor,
  // and the group fields after them may be left off. 1e40 is beyond the largest single-precision
  // value, about 3.4e38, so it turns into infinity and the read still succeeds.
  Value router = read_ok(R"(["s", "t", true, 1e40])", kMoERouter, false);
  EXPECT_TRUE(std::isinf(at(router, kScalingFactor).f));  // f32 overflow
  EXPECT_TRUE(at(router, kGroupScore).absent());

  Value ksl = read_ok("[]", kKeySequenceLengths, false);
  EXPECT_TRUE(at(ksl, kScalarBroadcastKey).absent());
}

// Pins whole error messages for the model section: the path to the value, the complaint, then line
// and column. Each entry holds a flag that is true for YAML, the text, and the exact message, so
// changing a descriptor's name, key order or field count changes strings here.
TEST(ModelSection, Refusals) {
  // JSON positions mark the last character read: in {"attention": {}} the missing type is reported
  // at the closing brace, column 16. YAML positions mark where the node starts, and YAML messages
  // repeat the path before the complaint. Expected names read as `a`, as `a` or `b`, or as one of
  // a longer list, depending on how many there are. The misspelt pipeline_paralell is the input
  // under test, and correcting it would leave no unknown key to refuse.
  expect_refusals(
      {
          {false, R"({"attention": {}})", "attention: missing field `type` at line 1 column 16"},
          {false, R"({"attention": {"type": null}})", "attention.type: invalid type: null, expected a string at line 1 column 27"},
          {false, R"({"attention": {"type": "m", "head_dim": -1}})",
           "attention.head_dim: invalid value: integer `-1`, expected u64 at line 1 column 42"},
          {false, R"({"attention": {"type": "m", "num_kv_heads": 2.5}})",
           "attention.num_kv_heads: invalid type: floating point `2.5`, expected u64 at line 1 column 47"},
          {false, R"({"attention": {"type": "m", "key_sequence_lengths": {"scalar_broadcast": "all"}}})",
           "attention.key_sequence_lengths.scalar_broadcast: unknown variant `all`, expected `unit_batch` at line 1 column 78"},
          {false, R"({"attention": {"type": "m", "key_sequence_lengths": "unit_batch"}})",
           "attention.key_sequence_lengths: invalid type: string \"unit_batch\", expected struct KeySequenceLengthsSpec at line 1 column 64"},
          {false, R"({"attention": ["m", null, null, null, null, null, null]})",
           "attention: invalid length 7, expected struct AttentionConfig with 8 elements at line 1 column 55"},
          {false, R"({"runtime_configurable": {"continuous_batching": true}})",
           "runtime_configurable.continuous_batching: unknown field `continuous_batching`, expected `prefix_cache` or "
           "`chunked_prefill` at line 1 column 47"},
          {false, "[null, 4096]", "invalid length 2, expected struct ModelCapabilities with 6 elements at line 1 column 12"},
          {false, R"({"mixture_of_experts": {"representation": "p", "routed_expert_count": 1, "shared_expert_count": 0,
              "experts_per_token": 1, "expert_intermediate_size": 1, "shared_expert_intermediate_size": 0}})",
           "mixture_of_experts: missing field `activation` at line 2 column 106"},
          {false, R"({"mixture_of_experts": ["p", 1, 0, 1, 1, 0, "silu"]})",
           "mixture_of_experts: invalid length 7, expected struct MixtureOfExpertsSpec with 8 elements at line 1 column 51"},
          {true, "sharding: {pipeline_paralell: []}",
           "sharding.pipeline_paralell: sharding: unknown field `pipeline_paralell`, expected one of `tensor_parallel`, "
           "`pipeline_parallel`, `expert_parallel` at line 1 column 12"},
          {true, "sharding: {tensor_parallel: ~}",
           "sharding.tensor_parallel: sharding.tensor_parallel: invalid type: unit value, expected a map at line 1 column 29"},
          {true, "sharding: {tensor_parallel: {w: {max_shards: 2}}}",
           "sharding.tensor_parallel.w: sharding.tensor_parallel.w: missing field `shard_axis` at line 1 column 33"},
          {false, R"({"sharding": {"tensor_parallel": {"w": [1]}}})",
           "sharding.tensor_parallel.w: invalid length 1, expected struct TensorShardFacts with 3 elements at line 1 column 42"},
          {false, R"({"sharding": {"expert_parallel": {"expert_count": 1, "contiguous_groups_only": null}}})",
           "sharding.expert_parallel.contiguous_groups_only: invalid type: null, expected a boolean at line 1 column 83"},
      },
      kModel);
}

// Covers two small sections, each with a full document followed by its refusals. Both skip an
// unknown key, "extra" in one and "x" in the other.
TEST(QuantizationAndHardware, CompleteDocumentsAndRefusals) {
  // Read separately from the YAML because both values are needed for the comparison below. The
  // second override has only a precision, which is the least an override may hold.
  Value qj = read_ok(R"({"default": "int4", "extra": {"x": [1]},
                         "overrides": [{"layers": [-1, 0, 2], "component": "decoder", "precision": "fp16"},
                                       {"precision": "8"}]})",
                     kQuantization, false);
  // Here precision is a bare 8, which YAML would normally take for a number. The field asks for a
  // string, so the scalar's text is kept.
  Value qy = read_ok("default: int4\nextra: {x: [1]}\noverrides:\n  - {layers: [-1, 0, 2], component: decoder, precision: fp16}\n"
                     "  - {precision: 8}\n",
                     kQuantization, true);
  // Links the two forms. The checks after this look only at qj and cover the YAML value through
  // this equality, including the bare 8, which the JSON text writes in quotes.
  EXPECT_TRUE(same(qj, qy));
  EXPECT_EQ(at(qj, kQuantizationDefault).s, "int4");
  const Value& o = at(qj, kQuantizationOverrides);
  ASSERT_EQ(o.items.size(), 2u);
  // Layers are signed 32-bit numbers held in i, so -1 is kept as written and not refused as it
  // would be in an unsigned field.
  EXPECT_EQ(at(o.items[0], kOverrideLayers).items[0].i, -1);
  EXPECT_EQ(at(o.items[0], kOverrideLayers).items[2].i, 2);
  EXPECT_EQ(at(o.items[0], kOverrideComponent).s, "decoder");
  EXPECT_EQ(at(o.items[0], kOverridePrecision).s, "fp16");
  // An override without layers reads as absent, not as an empty list, so the two cases can still
  // be told apart.
  EXPECT_TRUE(at(o.items[1], kOverrideLayers).absent());
  EXPECT_EQ(at(o.items[1], kOverridePrecision).s, "8");  // unquoted YAML number as text

  // min_memory_gb is written as the integer 16 but is a float field, so it is checked through f
  // below.
  Value h = read_both(R"({"min_memory_gb": 16, "required_dtypes": ["fp16"], "beneficial_dtypes": [],
                          "kv_cache_memory_per_1k_tokens_mb": 0.5, "supports_tensor_parallel": true, "min_tp_degree": 0, "x": 1})",
                      "min_memory_gb: 16\nrequired_dtypes: [fp16]\nbeneficial_dtypes: []\n"
                      "kv_cache_memory_per_1k_tokens_mb: 0.5\nsupports_tensor_parallel: true\nmin_tp_degree: 0\nx: 1\n",
                      kHardware);
  EXPECT_EQ(at(h, kMinMemoryGb).f, 16.0);
  EXPECT_EQ(strings(at(h, kRequiredDtypes)), (std::vector<std::string>{"fp16"}));
  // The kind is checked as well as the emptiness, because a list written as [] must stay a list
  // and not turn into an absent value.
  EXPECT_EQ(at(h, kBeneficialDtypes).kind, ValueKind::List);
  EXPECT_TRUE(at(h, kBeneficialDtypes).items.empty());
  EXPECT_EQ(at(h, kKvCacheMemoryPer1k).f, 0.5);
  EXPECT_TRUE(at(h, kSupportsTensorParallel).b);
  // Zero passes, since reading checks only that the number fits its unsigned type.
  EXPECT_EQ(at(h, kMinTpDegree).u, 0u);

  // 2147483648 is one more than the largest i32, 2147483647, and the path carries both list
  // indexes. The YAML entry shows that an override cannot be written as a sequence there, while
  // the last entry shows that JSON does accept an array for the section but wants both elements.
  expect_refusals({{false, R"({"overrides": [{"layers": [1]}]})", "overrides[0]: missing field `precision` at line 1 column 30"},
                   {false, R"({"overrides": [{"layers": [2147483648], "precision": "x"}]})",
                    "overrides[0].layers[0]: invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
                   {true, "overrides:\n  - [int8, ~, q]\n",
                    "overrides[0]: overrides[0]: invalid type: sequence, expected struct QuantizationOverride at line 2 column 5"},
                   {false, R"(["int4"])", "invalid length 1, expected struct QuantizationIntent with 2 elements at line 1 column 8"}},
                  kQuantization);
  // The last entry has 1 and null in its two slots. Neither is refused for its type, so the
  // complaint is about the missing third element.
  expect_refusals({{false, R"({"min_tp_degree": -1})", "min_tp_degree: invalid value: integer `-1`, expected u64 at line 1 column 20"},
                   {false, R"({"supports_tensor_parallel": "yes"})",
                    "supports_tensor_parallel: invalid type: string \"yes\", expected a boolean at line 1 column 34"},
                   {false, R"({"required_dtypes": [1]})", "required_dtypes[0]: invalid type: integer `1`, expected a string at line 1 column 22"},
                   {false, "[1, null]", "invalid length 2, expected struct HardwareRequirements with 6 elements at line 1 column 9"}},
                  kHardware);
}

// Covers the tokenizer, constraint language and tool protocol records. Every field is filled once,
// then come the empty forms and the refusals.
TEST(PackageSection, CompleteDocumentAndRefusals) {
  Value p = read_both(
      R"({"tokenizer": {"algorithm": "bpe", "vocab_size": 32000, "byte_level": true,
                        "artifacts": [{"location": "tokenizer.json"}],
                        "special_tokens": {"pad_token_id": 0, "bos_token_id": 1, "eos_token_id": [2, 7, 2], "sep_token_id": 3,
                          "decoder_start_token_id": 4, "image_token_id": 5, "video_token_id": 6, "audio_token_id": 8,
                          "vision_start_token_id": 9}},
          "constraint_languages": [{"dialect": "lark", "version": "1", "component": "grammar"}],
          "tool_protocol": {"identity": "hermes", "version": "2"}})",
      R"(
tokenizer:
  algorithm: bpe
  vocab_size: 32000
  byte_level: true
  artifacts: [{location: tokenizer.json}]
  special_tokens: {pad_token_id: 0, bos_token_id: 1, eos_token_id: [2, 7, 2], sep_token_id: 3, decoder_start_token_id: 4,
                   image_token_id: 5, video_token_id: 6, audio_token_id: 8, vision_start_token_id: 9}
constraint_languages: [{dialect: lark, version: "1", component: grammar}]
tool_protocol: {identity: hermes, version: "2"}
)",
      kPackage);
  const Value& t = at(p, kTokenizerKey);
  EXPECT_EQ(at(t, kAlgorithm).s, "bpe");
  EXPECT_EQ(at(t, kTokenizerVocabSize).u, 32000u);
  EXPECT_TRUE(at(t, kByteLevel).b);
  // Position 0 of an artifact is its location, the record's one field. The bounds-checked at(0) on
  // items throws if the list came back empty instead of reading past its end.
  EXPECT_EQ(at(at(t, kArtifacts).items.at(0), 0).s, "tokenizer.json");
  const Value& st = at(t, kSpecialTokens);
  // One expected id per special token, in field order. Slot 2 is a filler: it stands where
  // eos_token_id sits, which holds a list and is checked separately below.
  const std::uint64_t ids[] = {0, 1, 0, 3, 4, 5, 6, 8, 9};
  // The bound must equal the length of ids. A new special token needs a new entry at its own
  // position and a higher bound, or it goes unchecked.
  for (std::size_t k = 0; k < 9; ++k)
    if (k != kEosTokenId) {
      EXPECT_EQ(at(st, k).u, ids[k]) << k;
    }
  const Value& eos = at(st, kEosTokenId);  // a list: repeats are the validator's to report
  // Stops the test here on a wrong count, because the next line indexes the third element.
  ASSERT_EQ(eos.items.size(), 3u);
  EXPECT_EQ(eos.items[2].u, 2u);
  const Value& cl = at(p, kConstraintLanguages).items.at(0);
  EXPECT_EQ(at(cl, kDialect).s, "lark");
  EXPECT_EQ(at(cl, kDialectVersion).s, "1");
  EXPECT_EQ(at(cl, kDialectComponent).s, "grammar");
  EXPECT_EQ(at(at(p, kToolProtocolKey), 0).s, "hermes");
  EXPECT_EQ(at(at(p, kToolProtocolKey), 1).s, "2");

  // Null for the two records and [] for the languages must equal an empty object, so leaving
  // constraint_languages out amounts to writing an empty list.
  Value pos = read_ok("[null, [], null]", kPackage, false);
  EXPECT_TRUE(same(pos, read_ok("{}", kPackage, false)));
  // A tokenizer written as [] is valid, and its byte_level falls back to false. An explicit null
  // for the same key is refused below.
  EXPECT_FALSE(at(at(read_ok(R"({"tokenizer": []})", kPackage, false), kTokenizerKey), kByteLevel).b);

  // eos_token_id must be a list: neither a single number nor null will do. The other ids are u32,
  // so 4294967296, one more than the largest u32, is refused as an invalid value and not as a
  // wrong type.
  expect_refusals(
      {{false, R"({"tokenizer": {"special_tokens": {"eos_token_id": 2}}})",
        "tokenizer.special_tokens.eos_token_id: invalid type: integer `2`, expected a sequence at line 1 column 51"},
       {false, R"({"tokenizer": {"special_tokens": {"eos_token_id": null}}})",
        "tokenizer.special_tokens.eos_token_id: invalid type: null, expected a sequence at line 1 column 54"},
       {false, R"({"tokenizer": {"special_tokens": {"pad_token_id": 4294967296}}})",
        "tokenizer.special_tokens.pad_token_id: invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
       {false, R"({"tool_protocol": ["hermes"]})",
        "tool_protocol: invalid length 1, expected struct ToolProtocolDeclaration with 2 elements at line 1 column 28"},
       {false, R"({"tokenizer": {"artifacts": [[]]}})",
        "tokenizer.artifacts[0]: invalid length 0, expected struct TokenizerArtifact with 1 element at line 1 column 31"},
       {false, R"({"constraint_languages": [["lark", "1"]]})",
        "constraint_languages[0]: invalid length 2, expected struct ConstraintLanguageFacts with 3 elements at line 1 column 39"},
       {false, R"({"tokenizer": {"byte_level": null}})",
        "tokenizer.byte_level: invalid type: null, expected a boolean at line 1 column 33"},
       {false, R"({"tokenizers": {}})",
        "tokenizers: unknown field `tokenizers`, expected one of `tokenizer`, `constraint_languages`, `tool_protocol` at line 1 column 13"}},
      kPackage);
}

// Covers the defaults record, which skips unknown keys such as vendor_hint, and the overrides map,
// whose entries refuse them. The map names top_p twice in both texts to pin how a repeated key is
// settled.
TEST(GenerationSection, CompleteDocumentAndRefusals) {
  Value g = read_both(
      R"({"defaults": {"do_sample": true, "temperature": 0.7, "top_k": 50, "top_p": 0.9, "repetition_penalty": 1.1,
                       "num_beams": 1, "num_return_sequences": 2, "min_length": 3, "max_length": 2048, "length_penalty": 1,
                       "no_repeat_ngram_size": 4, "diversity_penalty": 0.5, "early_stopping": false, "vendor_hint": [1]},
          "overrides": {"top_p": {"input": "top_p_in"},
                        "temperature": {"input": "temp_in", "constraint": {"minimum": 0, "maximum": 2.5}},
                        "top_p": {"input": "top_p_later"}}})",
      R"(
defaults: {do_sample: true, temperature: 0.7, top_k: 50, top_p: 0.9, repetition_penalty: 1.1, num_beams: 1,
           num_return_sequences: 2, min_length: 3, max_length: 2048, length_penalty: 1, no_repeat_ngram_size: 4,
           diversity_penalty: 0.5, early_stopping: false, vendor_hint: [1]}
overrides:
  top_p: {input: top_p_in}
  temperature: {input: temp_in, constraint: {minimum: 0, maximum: 2.5}}
  top_p: {input: top_p_later}
)",
      kGeneration);
  const Value& d = at(g, kDefaultsKey);
  EXPECT_TRUE(at(d, kDoSample).b);
  // The cast matters: 0.7f widened to double is about 0.69999999, so comparing with the double 0.7
  // would fail. Values such as 0.5 are exact in both widths and need no cast.
  EXPECT_EQ(at(d, kTemperature).f, static_cast<double>(0.7f));  // held in single precision
  EXPECT_EQ(at(d, kTopK).u, 50u);
  EXPECT_EQ(at(d, kTopP).f, static_cast<double>(0.9f));
  EXPECT_EQ(at(d, kRepetitionPenalty).f, static_cast<double>(1.1f));
  EXPECT_EQ(at(d, kNumBeams).u, 1u);
  EXPECT_EQ(at(d, kNumReturnSequences).u, 2u);
  EXPECT_EQ(at(d, kMinLength).u, 3u);
  EXPECT_EQ(at(d, kMaxLength).u, 2048u);
  // Written as the integer 1 and widened to 1.0, since the field is a float.
  EXPECT_EQ(at(d, kLengthPenalty).f, 1.0);
  EXPECT_EQ(at(d, kNoRepeatNgramSize).u, 4u);
  EXPECT_EQ(at(d, kDiversityPenalty).f, 0.5);
  EXPECT_FALSE(at(d, kEarlyStopping).b);
  const Value& o = at(g, kOverridesKey);
  // The repeated top_p leaves one key, and sorting puts temperature first although the text starts
  // with top_p. The indexes used below depend on both.
  ASSERT_EQ(o.keys, (std::vector<std::string>{"temperature", "top_p"}));
  EXPECT_EQ(at(o.items[0], kOverrideInput).s, "temp_in");
  EXPECT_EQ(at(at(o.items[0], kOverrideConstraintKey), kMinimum).f, 0.0);
  EXPECT_EQ(at(at(o.items[0], kOverrideConstraintKey), kMaximum).f, 2.5);
  EXPECT_EQ(at(o.items[1], kOverrideInput).s, "top_p_later");  // the later entry wins
  // Neither top_p entry has a constraint, so it must be absent and not a record with empty bounds.
  EXPECT_TRUE(at(o.items[1], kOverrideConstraintKey).absent());

  // Array forms nest: the first element is an empty defaults record, the second a map whose entry
  // is itself an array. ["in"] suffices for an override because the constraint after the input may
  // be left off.
  Value pos = read_ok(R"([[], {"t": ["in"]}])", kGeneration, false);
  EXPECT_TRUE(at(at(pos, kDefaultsKey), kDoSample).absent());
  EXPECT_EQ(at(at(pos, kOverridesKey).items.at(0), kOverrideInput).s, "in");
  // Both bounds of a constraint may be missing, in either form, and the two empty forms must read
  // as equal.
  EXPECT_TRUE(same(read_ok("[]", kOverrideConstraint, false), read_ok("{}", kOverrideConstraint, false)));

  // The map key becomes part of the path, as in overrides.t.bound. An override needs at least its
  // input, so [] fails with length 0, and null does not stand in for an empty overrides map.
  expect_refusals({{false, R"({"overrides": {"t": []}})",
                    "overrides.t: invalid length 0, expected struct GenerationOverride with 2 elements at line 1 column 22"},
                   {false, R"({"overrides": {"t": {"input": "i", "bound": 1}}})",
                    "overrides.t.bound: unknown field `bound`, expected `input` or `constraint` at line 1 column 42"},
                   {false, R"({"overrides": {"t": {"input": "i", "constraint": {"min": 1}}}})",
                    "overrides.t.constraint.min: unknown field `min`, expected `minimum` or `maximum` at line 1 column 55"},
                   {false, R"({"defaults": {"top_k": -1}})", "defaults.top_k: invalid value: integer `-1`, expected u64 at line 1 column 25"},
                   {false, R"({"overrides": null})", "overrides: invalid type: null, expected a map at line 1 column 18"}},
                  kGeneration);
}

// The descriptor here is a map from profile name to profile, so the document's top-level keys are
// free text while the keys inside each profile are fixed.
TEST(ProfilesSection, CompleteDocumentAndRefusals) {
  // embed fills the optional fields that asr leaves out, and the reverse, so the pair covers both
  // written values and defaults. In the YAML the bar is quoted because a plain scalar cannot begin
  // with one.
  Value p = read_both(
      R"({"embed": {"kind": "embedding", "version": "1", "requirement": "ignorable", "outputs": {"vec": "pooled", "b": "x", "vec": "last"},
                    "pooling": {"kind": "last_token", "axis": 1, "normalize": true}, "generation_affecting": true},
          "asr": {"kind": "transcription", "version": "2",
                  "decoding": {"kind": "ctc", "blank_id": 0, "collapse_repeats": true, "time_axis": 1, "class_axis": 2,
                               "lengths": "lens", "vocabulary": {"source": "inline", "size": 3, "word_delimiter": "|",
                                                                 "ignored_tokens": ["<pad>"], "tokens": ["<pad>", "|", "a"]}}}})",
      R"(
embed:
  kind: embedding
  version: "1"
  requirement: ignorable
  outputs: {vec: pooled, b: x, vec: last}
  pooling: {kind: last_token, axis: 1, normalize: true}
  generation_affecting: true
asr:
  kind: transcription
  version: "2"
  decoding:
    kind: ctc
    blank_id: 0
    collapse_repeats: true
    time_axis: 1
    class_axis: 2
    lengths: lens
    vocabulary: {source: inline, size: 3, word_delimiter: "|", ignored_tokens: [<pad>], tokens: [<pad>, "|", a]}
)",
      kTaskProfileMap);
  // asr is written second but sorts first, so items[0] below is the transcription profile and
  // items[1] the embedding one.
  ASSERT_EQ(p.keys, (std::vector<std::string>{"asr", "embed"}));
  const Value& asr = p.items[0];
  EXPECT_EQ(at(asr, kProfileKind).s, "transcription");
  EXPECT_EQ(at(asr, kProfileVersion).s, "2");
  EXPECT_EQ(at(asr, kProfileRequirementKey).variant, 0u);  // required by default
  // Outputs fall back to an empty map, while pooling, checked next, falls back to absent.
  EXPECT_TRUE(at(asr, kProfileOutputs).keys.empty());
  EXPECT_TRUE(at(asr, kProfilePooling).absent());
  EXPECT_FALSE(at(asr, kGenerationAffecting).b);
  const Value& d = at(asr, kProfileDecoding);
  EXPECT_EQ(at(d, kDecodingKind).s, "ctc");
  EXPECT_EQ(at(d, kBlankId).u, 0u);
  EXPECT_TRUE(at(d, kCollapseRepeats).b);
  EXPECT_EQ(at(d, kTimeAxis).u, 1u);
  EXPECT_EQ(at(d, kClassAxis).u, 2u);
  EXPECT_EQ(at(d, kDecodingLengths).s, "lens");
  const Value& v = at(d, kDecodingVocabularyKey);
  EXPECT_EQ(at(v, kVocabularySource).s, "inline");
  EXPECT_EQ(at(v, kVocabularySize).u, 3u);
  EXPECT_EQ(at(v, kWordDelimiter).s, "|");
  EXPECT_EQ(strings(at(v, kIgnoredTokens)), (std::vector<std::string>{"<pad>"}));
  EXPECT_EQ(strings(at(v, kVocabularyTokens)), (std::vector<std::string>{"<pad>", "|", "a"}));
  const Value& e = p.items[1];
  // ignorable is the second of the two requirement names, hence index 1.
  EXPECT_EQ(at(e, kProfileRequirementKey).variant, 1u);
  // Written as vec, b, vec. The map holds each name once in sorted order, so items[1] is vec, and
  // its value is the later "last" and not "pooled".
  EXPECT_EQ(at(e, kProfileOutputs).keys, (std::vector<std::string>{"b", "vec"}));
  EXPECT_EQ(at(e, kProfileOutputs).items[1].s, "last");
  // Variants count from 0 in the order mean, max, cls, last_token, so last_token is 3. Reordering
  // the names would change this number without changing any document.
  EXPECT_EQ(at(at(e, kProfilePooling), kPoolingKindKey).variant, 3u);
  EXPECT_EQ(at(at(e, kProfilePooling), kPoolingAxis).u, 1u);
  EXPECT_TRUE(at(at(e, kProfilePooling), kPoolingNormalize).b);
  EXPECT_TRUE(at(e, kGenerationAffecting).b);

  // The length in a message is the first slot that may not be left off, not always the number of
  // elements given. For decoding, ["ctc"] has one element but reports 3, because slots 1 and 2
  // have fallbacks and time_axis in slot 3 has none. With four elements the next such slot is
  // class_axis, so it reports 4.
  expect_refusals(
      {{false, R"({"p": {"kind": "embedding"}})", "p: missing field `version` at line 1 column 27"},
       {false, R"({"p": {"kind": "e", "version": "1", "requirement": "optional"}})",
        "p.requirement: unknown variant `optional`, expected `required` or `ignorable` at line 1 column 61"},
       {false, R"({"p": {"kind": "e", "version": "1", "pooling": {"kind": "sum", "axis": 0}}})",
        "p.pooling.kind: unknown variant `sum`, expected one of `mean`, `max`, `cls`, `last_token` at line 1 column 61"},
       {false, R"({"p": {"kind": "e", "version": "1", "batch_invariance": true}})",
        "p.batch_invariance: unknown field `batch_invariance`, expected one of `kind`, `version`, `requirement`, `outputs`, "
        "`pooling`, `decoding`, `generation_affecting` at line 1 column 54"},
       {false, R"({"p": ["e"]})", "p: invalid length 1, expected struct TaskProfile with 7 elements at line 1 column 11"},
       {false, R"({"p": {"kind": "e", "version": "1", "decoding": ["ctc", 0, true, 1]}})",
        "p.decoding: invalid length 4, expected struct SequenceDecodingSpec with 7 elements at line 1 column 67"},
       {false, R"({"p": {"kind": "e", "version": "1", "decoding": ["ctc"]}})",
        "p.decoding: invalid length 3, expected struct SequenceDecodingSpec with 7 elements at line 1 column 55"},
       {false, R"({"p": {"kind": "e", "version": "1", "pooling": ["mean"]}})",
        "p.pooling: invalid length 1, expected struct PoolingSpec with 3 elements at line 1 column 55"}},
      kTaskProfileMap);
}

}  // namespace
}  // namespace corvane::metadata::schema
