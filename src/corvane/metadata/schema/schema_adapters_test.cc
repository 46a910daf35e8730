// The adapters section: a service with two adapters read from JSON and YAML,
// the record-wide defaults, and the section's refusals.
#include "corvane/metadata/schema/schema_adapters.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// The value read from the two fixtures is walked slot by slot: at() picks a record's field by its
// key, lists sit in items, and s, u, f, b or variant holds the content. Where the fixture differs
// from a default, as with 4 cache entries against 16, the check also shows that the document's
// value won.
TEST(AdaptersSection, CompleteDocumentReadsFieldForField) {
  Value a = read_both(fixture("adapters.json"), fixture("adapters.yaml"), kAdapterService);
  const Value& targets = at(at(a, kTargetManifestKey), 0);
  // The size is asserted, not merely expected, because items[0] and items[1] are indexed without a
  // bounds check below.
  ASSERT_EQ(targets.items.size(), 2u);
  const Value& q = targets.items[0];
  EXPECT_EQ(at(q, kTargetId).s, "q_proj.0");
  EXPECT_EQ(at(q, kTargetComponent).s, "decoder");
  EXPECT_EQ(at(q, kTargetInitializer).s, "layers.0.q_proj.weight");
  EXPECT_EQ(at(q, kTargetLayerIndex).u, 0u);
  EXPECT_EQ(at(q, kTargetNodeName).s, "/layers.0/q_proj/MatMul");
  EXPECT_EQ(at(q, kTargetOutputName).s, "q");
  EXPECT_EQ(at(q, kTargetActivationDtype).s, "fp16");
  EXPECT_EQ(at(q, kTargetInputFeatures).u, 4096u);
  EXPECT_EQ(at(q, kTargetOutputFeatures).u, 4096u);
  EXPECT_EQ(at(q, kTargetRank).u, 16u);
  EXPECT_EQ(at(q, kTargetAlpha).f, 32.0);
  const Value& slice = at(q, kTargetOutputSlice);
  EXPECT_EQ(at(slice, kSliceRole).s, "q");
  EXPECT_EQ(at(slice, kSliceOffset).u, 0u);
  EXPECT_EQ(at(slice, kSliceWidth).u, 4096u);
  EXPECT_EQ(at(slice, kSliceRank).u, 16u);
  // The slice's 32.5 differs from the target's own 32.0, so a reader that copied the target's
  // alpha into the slice would fail here. Both numbers are exact in binary, which makes plain
  // equality usable.
  EXPECT_EQ(at(slice, kSliceAlpha).f, 32.5);
  const Value& gi = at(q, kTargetGraphInputs);
  EXPECT_EQ(at(gi, kGraphInputA).s, "lora_a.0");
  EXPECT_EQ(at(gi, kGraphInputB).s, "lora_b.0");
  EXPECT_EQ(at(gi, kGraphInputScale).s, "lora_scale.0");
  // The second target covers optional fields without a value. They must read as absent and not as
  // zero, since 0 is a real layer index, as the first target shows.
  const Value& v = targets.items[1];
  EXPECT_TRUE(at(v, kTargetLayerIndex).absent());
  EXPECT_TRUE(at(v, kTargetRank).absent());
  EXPECT_TRUE(at(v, kTargetOutputSlice).absent());
  EXPECT_TRUE(at(v, kTargetGraphInputs).absent());

  EXPECT_EQ(at(a, kDiscoveryFallbackKey).variant, 1u);
  const Value& sel = at(a, kSelectionKey);
  EXPECT_EQ(at(sel, kSelectionSegments).s, "adapter_ids");
  EXPECT_EQ(at(sel, kSelectionAdapterCounts).s, "adapter_n");
  EXPECT_EQ(at(sel, kSelectionScales).s, "adapter_scales");
  EXPECT_EQ(at(sel, kSelectionActive).s, "adapter_on");
  EXPECT_EQ(at(sel, kSelectionMaxAdapters).u, 2u);
  EXPECT_EQ(at(a, kApplicationCapability).s, "corvane.lora-apply/1");
  EXPECT_TRUE(at(a, kPortableFallback).b);

  const Value& arts = at(a, kAdapterArtifacts);
  // Map keys and items run in parallel, so keys[1] being style is what lets items[1] be read as
  // that artifact.
  ASSERT_EQ(arts.keys, (Strings{"base", "style"}));
  const Value& base = arts.items[0];
  EXPECT_EQ(at(base, kArtifactIndex).u, 0u);
  EXPECT_TRUE(at(base, kArtifactWeights).items.empty());
  EXPECT_TRUE(at(base, kArtifactBindings).items.empty());
  EXPECT_TRUE(at(base, kArtifactProvenance).absent());
  const Value& style = arts.items[1];
  EXPECT_EQ(at(style, kArtifactIndex).u, 1u);
  EXPECT_EQ(at(style, kArtifactIdentity).s, "org/style");
  EXPECT_EQ(at(style, kArtifactVersion).s, "3");
  EXPECT_EQ(at(style, kArtifactRank).u, 8u);
  EXPECT_EQ(at(style, kArtifactAlpha).f, 16.0);
  EXPECT_EQ(at(style, kArtifactDtype).s, "fp16");
  const Value& w = at(style, kArtifactWeights);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(at(w.items[0], kWeightLocation).s, "adapters/style/adapter.json");
  EXPECT_EQ(at(w.items[0], kWeightLoaderCapability).s, "corvane.adapters.json");
  EXPECT_TRUE(at(w.items[0], kWeightConfigLocation).absent());
  EXPECT_EQ(at(w.items[0], kWeightScaleEncoding).variant, 0u);
  EXPECT_EQ(at(w.items[0], kWeightFormatKey).variant, 0u);  // json by default
  EXPECT_EQ(at(w.items[1], kWeightConfigLocation).s, "adapters/style/adapter_config.json");
  EXPECT_EQ(at(w.items[1], kWeightFormatKey).variant, 2u);
  const Value& b = at(style, kArtifactBindings);
  EXPECT_EQ(at(b.items.at(0), kBindingTarget).s, "q_proj.0");
  EXPECT_EQ(at(b.items.at(0), kBindingWeightKey).s, "q.0");
  // The binding's rank 4 and alpha 8.5 stand beside the artifact's 8 and 16.0. The next binding
  // has no rank and stays absent: the reader does not fill it in from the artifact.
  EXPECT_EQ(at(b.items.at(0), kBindingRank).u, 4u);
  EXPECT_EQ(at(b.items.at(0), kBindingAlpha).f, 8.5);
  EXPECT_TRUE(at(b.items.at(1), kBindingRank).absent());
  const Value& prov = at(style, kArtifactProvenance);
  EXPECT_EQ(at(prov, kProducer).s, "trainer");
  EXPECT_EQ(at(prov, kProvenanceSource).s, "hub");
  EXPECT_EQ(at(prov, kProvenanceRevision).s, "abc123");

  EXPECT_EQ(at(at(a, kAdapterCacheKey), kCacheMaxEntries).u, 4u);
  EXPECT_EQ(at(at(a, kAdapterCacheKey), kCacheEviction).variant, 0u);
  EXPECT_TRUE(at(at(a, kAdapterPlanningKey), kBucketByAdapterSet).b);
  // This flag alone of the three differs from its default of true, so a planning record that was
  // ignored would fail on this line.
  EXPECT_FALSE(at(at(a, kAdapterPlanningKey), kStableBuffers).b);
  EXPECT_TRUE(at(at(a, kAdapterPlanningKey), kInvalidateCaptureOnEviction).b);
}

TEST(AdaptersSection, RecordWideDefaults) {
  // An array can stand for a record, its elements taken in field order. The null is the fourth
  // element, so it lands on the active field, which is checked to be absent below.
  const char* minimal = R"({"target_manifest": {"targets": []}, "selection": ["s", "c", "x", null, 1],
                            "application_capability": "cap"})";
  Value a = read_ok(minimal, kAdapterService, false);
  EXPECT_EQ(at(a, kDiscoveryFallbackKey).variant, 0u);
  EXPECT_FALSE(at(a, kPortableFallback).b);
  EXPECT_EQ(at(at(a, kAdapterCacheKey), kCacheMaxEntries).u, 16u);
  EXPECT_EQ(at(at(a, kAdapterCacheKey), kCacheEviction).variant, 0u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(at(at(a, kAdapterPlanningKey), k).b) << k;
  EXPECT_TRUE(at(at(a, kSelectionKey), kSelectionActive).absent());
  // A YAML key with nothing after its colon reads as the record-wide default.
  Value y = read_ok("target_manifest: {targets: []}\nselection: {segments: s, adapter_counts: c, scales: x, max_adapters: 1}\napplication_capability: cap\ncache:\n",
                    kAdapterService, true);
  // JSON treats the similar case differently: Refusals expects an explicit null for cache to be an
  // error.
  EXPECT_EQ(at(at(y, kAdapterCacheKey), kCacheMaxEntries).u, 16u);
  // Defaults also fill single fields of a record that is present: eviction is given, the entry
  // limit is not, and 16 still comes out.
  Value e = read_ok(R"({"eviction": "lru"})", kAdapterCache, false);
  EXPECT_EQ(at(e, kCacheMaxEntries).u, 16u);
}

// Each expected message gives the path to the failing field, the reason and the position. A bad
// value is reported ahead of missing required fields, so the cache rows can leave out
// target_manifest and the rest. A repeated key is refused even when its first value was null.
TEST(AdaptersSection, Refusals) {
  // An array's reported length is the position of the first required element it lacks, not its
  // element count. The selection with s, c and x has three elements, but the fourth may be absent,
  // so the fifth is the first one missed and the message says 4. Blanks that indent the second
  // line of a raw string count towards its column, so reindenting the text changes the expected
  // numbers.
  expect_refusals(
      {
          {false, R"([{"targets": []}])",
           "invalid length 2, expected struct AdapterServiceContract with 8 elements at line 1 column 17"},
          {false, R"({"target_manifest": {"targets": []}, "selection": ["s", "c", "x"], "application_capability": "c"})",
           "selection: invalid length 4, expected struct AdapterSelectionContract with 5 elements at line 1 column 65"},
          {false, R"({"cache": {"eviction": "fifo"}})", "cache.eviction: unknown variant `fifo`, expected `lru` at line 1 column 29"},
          {false, R"({"cache": null})", "cache: invalid type: null, expected struct AdapterCacheContract at line 1 column 14"},
          {false, R"({"discovery_fallback": null})",
           "discovery_fallback: expected value at line 1 column 24"},
          {false, R"({"artifacts": {"a": {"index": 0, "identity": "i", "version": "1", "rank": 1, "alpha": 1, "dtype": "f",
                                       "weights": [{"location": "l", "loader_capability": "c", "scale_encoding": "scaled"}]}}})",
           "artifacts.a.weights[0].scale_encoding: unknown variant `scaled`, expected `alpha_over_rank` or `baked` at line 2 "
           "column 121"},
          {false, R"({"artifacts": {"a": {"index": 0, "identity": "i", "version": "1", "rank": 1, "alpha": 1, "dtype": "f",
                                       "provenance": {"producer": "p", "source": null, "source": "s"}}}})",
           "artifacts.a.provenance: duplicate field `source` at line 2 column 95"},
          {false, R"({"artifacts": {"a": [0, "i", "1", 1, 1]}})",
           "artifacts.a: invalid length 5, expected struct AdapterArtifact with 9 elements at line 1 column 39"},
      },
      kAdapterService);
  // These rows read a target descriptor by itself, so paths start at its own fields, such as
  // output_slice, with no target_manifest in front.
  expect_refusals(
      {
          {false, R"(["id", "c", "i", null, "n", "o", "fp16", 1])",
           "invalid length 8, expected struct LoraTargetDescriptor with 13 elements at line 1 column 43"},
          {false, R"({"id": "t", "component": "c", "initializer": "i", "node_name": "n", "output_name": "o",
                      "activation_dtype": "fp16", "input_features": 1, "output_features": 1, "output_slice": {"role": "r", "offset": 0}})",
           "output_slice: missing field `width` at line 2 column 135"},
          {false, R"({"id": "t", "component": "c", "initializer": "i", "node_name": "n", "output_name": "o",
                      "activation_dtype": "fp16", "input_features": -1})",
           "input_features: invalid value: integer `-1`, expected usize at line 2 column 70"},
          {false, R"({"id": "t", "component": "c", "initializer": "i", "node_name": "n", "output_name": "o",
                      "activation_dtype": "fp16", "input_features": 1, "output_features": 1, "graph_inputs": ["a"]})",
           "graph_inputs: invalid length 1, expected struct LoraGraphInputBinding with 3 elements at line 2 column 114"},
      },
      kTargetDescriptor);
}

}  // namespace
}  // namespace corvane::metadata::schema
