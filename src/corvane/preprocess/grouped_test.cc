/*
 * Exercises grouped image preprocessing from the ownership arithmetic up to whole runs over
 * encoded images. The first tests feed counts and hand-built levels to the ownership helpers, then
 * prepare plans from a shared YAML section that each case copies and alters. The later ones push a
 * generated photo through prepared plans and compare tensor shapes, offsets and owner maps.
 * Refusals are matched on their full message text, so rewording an error breaks these tests, and
 * so does changing which of two faults is reported first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "corvane/preprocess/grouped.h"
#include "corvane/preprocess/test_util.h"
#include "testing/fixtures.h"

namespace corvane::preprocess {
namespace {

using testing::as_i64;

TEST(Ownership, LevelsFromCountsAndTheirChecks) {
  // Offsets are running sums with a leading zero, so parent 0, which has no children, shows up as
  // a repeated 0. Both children belong to parent 1, hence owner {1, 1}.
  auto level = count_parts_per_parent({0, 2}, "request item");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->offsets, (std::vector<std::int64_t>{0, 0, 2}));
  EXPECT_EQ(level->owner, (std::vector<std::int64_t>{1, 1}));
  // No parents still gives one offset, since a level holds one more offset than it has parents.
  level = count_parts_per_parent({}, "request item");
  EXPECT_EQ(level->offsets, (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(level->owner.empty());
  // Counts arrive unsigned but offsets are int64, so a count that does not fit is refused rather
  // than wrapped to a negative offset.
  EXPECT_EQ(count_parts_per_parent({UINT64_MAX, 1}, "request item").error().message(),
            "invalid packed ownership: request item 18446744073709551615 exceeds int64");

  // Request 0 has items of 2 and 1 parts, request 1 one item of 3. Items are numbered across
  // requests, so the last three parts belong to item 2, not to item 0 of their request.
  auto media = collect_media_items({{2, 1}, {3}});
  ASSERT_TRUE(media);
  EXPECT_EQ(media->levels[0].offsets, (std::vector<std::int64_t>{0, 2, 3, 6}));
  EXPECT_EQ(media->levels[0].owner, (std::vector<std::int64_t>{0, 0, 1, 2, 2, 2}));
  // The outer level maps those three items to the two requests: items 0 and 1 to request 0, item 2
  // to request 1.
  EXPECT_EQ(media->levels[1].offsets, (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(media->levels[1].owner, (std::vector<std::int64_t>{0, 0, 1}));
  EXPECT_EQ(media->leaves, 6u);

  // The inner level covers only one parent while the outer one has three children, yet the
  // expected message names level 1: the outer owner mismatch is reported ahead of that
  // disagreement.
  OwnershipLevelValues inner{{0, 5}, {0, 0, 0, 0, 0}};
  OwnershipLevelValues outer{{0, 1, 3}, {0, 0, 1}};  // child 1 claims parent 0, offsets say 1
  EXPECT_EQ(validate_ownership_levels(2, {inner, outer}).error().message(),
            "invalid packed ownership: level 1 owner at child 1 is 0, but offsets assign that child to parent 1");
  // The number of levels is refused before the contents of any level are reported.
  EXPECT_EQ(validate_ownership_levels(2, {inner, inner, inner}).error().message(),
            "invalid packed ownership: expected one or two levels, got 3; levels are ordered innermost first");
  // These offsets also decrease, and the owner list is short, but the offset count is what gets
  // reported: one parent needs exactly two offsets.
  EXPECT_EQ(validate_ownership_levels(1, {OwnershipLevelValues{{0, 2, 1}, {0}}}).error().message(),
            "invalid packed ownership: level 0 has 3 offsets for 1 parents; expected 2");
}

// The structural outputs are listed in a different order from the ownership levels, so their roles
// have to come from the pixels contract's references, not from position. Tests change entries by
// index: pixels must stay at 0 and item_offsets at 1. A 2x2 patch of three colour values gives the
// last dimension, 12.
const char* kPacked = R"(transforms:
  - {op: decode, outputs: [img]}
  - {op: resize, mode: aspect_ratio_patch_budget, patch_size: 2, max_patches: 16, pooling_kernel_size: 1, outputs: [r]}
  - {op: patchify, patch_size: 2, outputs: [p]}
  - {op: pad, target_length: 20, outputs: [pp]}
outputs:
  - source: pp
    name: pixels
    content: pixels
    dtype: fp32
    contract:
      dtype: fp32
      shape: [parts, max_patches, 12]
      batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: part_offsets, owner: part_owner}, {offsets: item_offsets, owner: item_owner, extent: produced}]}
      padding: [{dimension: max_patches, valid_lengths: lengths}]
  - {source: pp, name: item_offsets, content: pack_offsets, dtype: int64, contract: {dtype: int64, shape: [n]}}
  - {source: pp, name: part_owner, content: pack_owner, dtype: int64, contract: {dtype: int64, shape: [n]}}
  - {source: pp, name: lengths, content: valid_lengths, dtype: int64, contract: {dtype: int64, shape: [n]}}
  - {source: pp, name: part_offsets, content: pack_offsets, dtype: int64, contract: {dtype: int64, shape: [n]}}
  - {source: pp, name: item_owner, content: pack_owner, dtype: int64, contract: {dtype: int64, shape: [n]}}
)";

TEST(GroupedPlan, OwnershipChainAndRequestRows) {
  auto plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, testing::vision_yaml(kPacked));
  ASSERT_TRUE(plan) << plan.error().message();
  // The chain runs innermost first, as in batch_layout, although item_offsets is declared before
  // part_offsets.
  EXPECT_EQ(plan->ownership_chain, (OwnershipChain{{"part_offsets", "part_owner"}, {"item_offsets", "item_owner"}}));
  EXPECT_EQ(plan->structural_names,
            (std::set<std::string>{"item_offsets", "item_owner", "lengths", "part_offsets", "part_owner"}));
  EXPECT_EQ(plan->pad_target, 20u);
  EXPECT_EQ(plan->image_program.outputs.size(), 1u);  // structural outputs stay out of the program

  auto section = testing::vision_yaml(kPacked);
  // part_owner is already the inner level's owner map, so naming it as the valid lengths too gives
  // one tensor two meanings.
  section.outputs[0].contract->padding[0].valid_lengths = "part_owner";
  EXPECT_EQ(prepare_grouped_image_adapter("vision", {-1, -1, 12}, section).error().message(),
            "grouped media preprocessing failed: preprocessing output 'part_owner' is referenced as both ownership "
            "owner map and padding valid lengths; one value cannot carry two structural meanings");

  section = testing::vision_yaml(kPacked);
  // The copy differs from the first pixels output only in its inner owner, which is enough to make
  // two chains. A packed batch carries a single chain for all its packed outputs.
  auto second = section.outputs[0];
  second.name = "pixels2";
  second.contract->levels[0].owner = "item_owner";
  section.outputs.push_back(second);
  EXPECT_EQ(prepare_grouped_image_adapter("vision", {-1, -1, 12}, section).error().message(),
            "grouped preprocessing for component 'vision' is unsupported: packed outputs do not share one ownership "
            "chain: output 'pixels2' declares [(\"part_offsets\", \"item_owner\"), (\"item_offsets\", \"item_owner\")], "
            "while another output declares [(\"part_offsets\", \"part_owner\"), (\"item_offsets\", \"item_owner\")]");

  // A request_expanded output asks for 3 rows per request and a request_aligned one counts as 1,
  // even though its row field is 0. The two cannot share a batch.
  std::vector<VisionOutputSpec> rows(2, testing::output("a", "pixels"));
  rows[0].contract = ContractSpec{"fp32", {}, BatchLayoutKind::RequestExpanded, 0, 3, {}, {}};
  rows[1].name = "b";
  rows[1].contract = ContractSpec{"fp32", {}, BatchLayoutKind::RequestAligned, 0, 0, {}, {}};
  EXPECT_EQ(check_request_expanded_outputs("vision", rows, {}).error().message(),
            "grouped preprocessing for component 'vision' is unsupported: request-scoped preprocessing outputs require "
            "different physical rows per request: a previous output requires 3, while 'b' requires 1");
}

TEST(GroupedPlan, TemporalTransformsAndPadTarget) {
  auto section = testing::vision_yaml(kPacked);
  // Inserted right after decode, so the rest of the program is still the valid one from kPacked.
  section.transforms.insert(section.transforms.begin() + 1, testing::op("sample_frames"));
  section.outputs[1].contract->dtype = "broken";  // never reached: the refusal comes first
  EXPECT_EQ(prepare_grouped_image_adapter("video", {-1, -1, 12}, section).error().message(),
            "grouped preprocessing for component 'video' is unsupported: temporal transform 'sample_frames' requires "
            "encoded-container decode/sample support; the executable grouped path accepts already ordered encoded "
            "frames and never skips a declared temporal transform");
  // Neither spelling gets the temporal refusal, so longer names and other capitalisation are not
  // taken for temporal operations. The section is rebuilt for each name, which keeps the appended
  // transform at index 4, after the four of kPacked.
  for (const char* name : {"pad_frames_extra", "Pad_frames"}) {
    section = testing::vision_yaml(kPacked);
    section.transforms.push_back(testing::op(name));
    auto r = prepare_grouped_image_adapter("video", {-1, -1, 12}, section);
    ASSERT_FALSE(r);
    // Not a temporal transform: the compiler refuses it as an unknown operation.
    EXPECT_EQ(r.error().message(), fmt::format("unsupported required image transform '{}' at "
                                               "preprocessing.image.transforms[4]", name));
  }
}

// Fixture for tests that need real encoded bytes. The photo is kept in static storage, so it is
// read once and shared by all tests of the suite.
class GroupedRun : public testing::GeneratedFiles<GroupedRun> {
 public:
  static constexpr const char* kScript = "tests/fixtures/media_images.py";

 protected:
  // A fatal assertion in the base SetUp only returns from that function, and so does a skip. Both
  // are checked here before the file is opened, since it may not exist then.
  void SetUp() override {
    GeneratedFiles::SetUp();
    if (!HasFatalFailure() && !IsSkipped() && photo_.empty()) photo_ = testing::read_file(dir() / "photo.png");
  }
  // Requests hold borrowed spans. The static vector behind this one outlives every call, and it
  // must not be resized while a span is in use.
  std::span<const std::uint8_t> photo() const { return photo_; }
  static inline std::vector<std::uint8_t> photo_;
};

TEST_F(GroupedRun, PackedRequestsWithTwoLevels) {
  auto plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, testing::vision_yaml(kPacked));
  ASSERT_TRUE(plan);
  // Request 0: items of 2 and 1 parts; request 1: one item of 3 parts.
  const GroupedRequests requests = {{{photo(), photo()}, {photo()}}, {{photo(), photo(), photo()}}};
  auto out = validate_grouped_output_contracts(*plan, requests, 2);
  ASSERT_TRUE(out) << out.error().message();
  const auto& t = out->bundle.tensors;
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].name, "pixels");
  // One row per part, 2 + 1 + 3 = 6, each padded to 20 patches of 12 values.
  EXPECT_EQ(t[0].shape, (std::vector<std::uint64_t>{6, 20, 12}));
  EXPECT_EQ(t[1].name, "item_offsets");
  EXPECT_EQ(as_i64(t[1]), (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(as_i64(t[2]), (std::vector<std::int64_t>{0, 0, 1, 2, 2, 2}));  // part_owner
  // Valid lengths record the patch count before padding: 12 of the 20 rows are real and the other
  // 8 are filler.
  EXPECT_EQ(as_i64(t[3]), (std::vector<std::int64_t>(6, 12)));             // 6x8 pixels: 12 patches each
  EXPECT_EQ(as_i64(t[4]), (std::vector<std::int64_t>{0, 2, 3, 6}));        // part_offsets
  EXPECT_EQ(as_i64(t[5]), (std::vector<std::int64_t>{0, 0, 1}));           // item_owner
  ASSERT_TRUE(out->ownership);
  EXPECT_EQ(out->ownership->leaves, 6u);
}

TEST_F(GroupedRun, EmptyContributionsAndRefusals) {
  auto plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, testing::vision_yaml(kPacked));
  ASSERT_TRUE(plan);
  auto empty = validate_grouped_output_contracts(*plan, {{{}}}, 1);  // one request, one item of no parts
  ASSERT_TRUE(empty) << empty.error().message();
  // Without parts the batch dimension is 0, but the padded length and patch width are still known
  // from the plan.
  EXPECT_EQ(empty->bundle.tensors[0].shape, (std::vector<std::uint64_t>{0, 20, 12}));
  // The item is counted for its request even though it has no parts, so the item offsets end at 1.
  EXPECT_EQ(as_i64(empty->bundle.tensors[1]), (std::vector<std::int64_t>{0, 1}));

  auto simple = testing::vision_yaml(kPacked);
  // Dropping the structural outputs and the packed contract leaves no ownership level. Each
  // request must then supply exactly the declared 2 rows; preparation still succeeds because the
  // item count is known only at the run.
  simple.outputs.resize(1);
  simple.outputs[0].contract = ContractSpec{"fp32", {}, BatchLayoutKind::RequestExpanded, 0, 2, {}, {}};
  plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, simple);
  ASSERT_TRUE(plan);
  EXPECT_EQ(validate_grouped_output_contracts(*plan, {{{photo()}}}, 1).error().message(),
            "grouped preprocessing for component 'vision' is unsupported: request 0 contributes 1 media items, but "
            "the authored outputs declare no token_packed ownership level and require exactly 2 request row(s)");

  auto structural = testing::vision_yaml(kPacked);
  // Only the binding's dtype changes here while the contract stays int64. Preparation accepts
  // this, and the run refuses it.
  structural.outputs[1].dtype = "fp32";
  plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, structural);
  ASSERT_TRUE(plan);
  EXPECT_EQ(validate_grouped_output_contracts(*plan, {{{photo()}}}, 1).error().message(),
            "grouped media preprocessing failed: structural preprocessing output 'item_offsets' must be int64 in both "
            "its binding and TensorContract");

  plan = prepare_grouped_image_adapter("vision", {-1, -1, 12}, testing::vision_yaml(kPacked));
  // The valid photo in front takes index 0, so the undecodable part is reported as image 1. One
  // bad part fails the whole grouped run.
  const std::uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(validate_grouped_output_contracts(*plan, {{{photo(), junk}}}, 1).error().message(),
            "grouped media preprocessing failed: failed to decode image 1: unrecognised image format: expected PNG or "
            "JPEG content");
}

TEST_F(GroupedRun, AdapterEntryPoint) {
  // The scale is 1/255, which maps 8-bit values to the range 0 to 1. A request_aligned layout
  // gives one row per request, so a single image yields a batch of 1.
  const std::string yaml =
      "transforms:\n  - {op: decode, outputs: [i]}\n  - {op: resize, size: 32, outputs: [r]}\n"
      "  - {op: rescale, scale: 0.00392156862745098, outputs: [s]}\n"
      "outputs:\n  - {source: s, name: pixel_values, content: pixels, dtype: fp16,"
      " contract: {dtype: fp16, shape: [batch, 3, 32, 32], batch_layout: {kind: request_aligned, axis: 0}}}\n";
  auto out = run_image_preprocessing("vision", testing::vision_yaml(yaml), photo());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->bundle.tensors[0].shape, (std::vector<std::uint64_t>{1, 3, 32, 32}));
  EXPECT_EQ(out->bundle.tensors[0].dtype, ImageOutputDtype::Fp16);

  auto no_contract = testing::vision_yaml(yaml);
  no_contract.outputs[0].contract.reset();
  EXPECT_EQ(run_image_preprocessing("vision", no_contract, photo()).error().message(),
            "preprocessing.image output 'pixel_values' must declare a TensorContract");
  // The contract is still missing, yet the absent pixels output is what gets reported. The output
  // is found by its content, not by its name, which still reads pixel_values.
  no_contract.outputs[0].content = "original_size";
  EXPECT_EQ(run_image_preprocessing("vision", no_contract, photo()).error().message(),
            "preprocessing.image must declare a pixels output");
}

}  // namespace
}  // namespace corvane::preprocess
