// The preprocessing section: image, video and audio programs read from JSON
// and YAML, and the section's refusals.
#include "corvane/metadata/schema/schema_preprocessing.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// Checks the full image, video and audio fixture member by member. Both forms of the document go
// through one call that hands back a single value, so each expectation below is written once. The
// key constants are positions in a record's item list, and at() picks the member by that position.
// Size and variant checks that later lines depend on use ASSERT, so a wrong shape stops the test
// before a missing item is indexed.
TEST(PreprocessingSection, CompleteDocumentReadsFieldForField) {
  Value p = read_both(fixture("preprocessing.json"), fixture("preprocessing.yaml"), kPreprocessing);
  const Value& image = at(p, kPreprocessImage);
  const Value& t = at(image, kProgramTransforms);
  ASSERT_EQ(t.items.size(), 8u);
  EXPECT_EQ(at(t.items[0], kOp).s, "decode_rgb");
  EXPECT_EQ(strings(at(t.items[0], kTransformOutputs)), (Strings{"rgb"}));
  // The first step was written without inputs, and that must stay visible as absent rather than
  // turn into an empty list.
  EXPECT_TRUE(at(t.items[0], kTransformInputs).absent());

  const Value& resize = t.items[1];
  EXPECT_EQ(strings(at(resize, kTransformInputs)), (Strings{"rgb"}));
  const Value& size = at(resize, kTransformSize);
  // The payload's shape depends on the variant, so this must hold before width and height are
  // read. The dimensions form carries a record with two members, while the square form checked for
  // video carries one bare number.
  ASSERT_EQ(size.variant, kSizeDimensions);
  EXPECT_EQ(at(payload(size), kSizeWidth).u, 640u);
  EXPECT_EQ(at(payload(size), kSizeHeight).u, 480u);
  EXPECT_EQ(at(resize, kTransformMode).s, "pixel_area");
  EXPECT_EQ(at(resize, kInterpolation).s, "bilinear");
  EXPECT_EQ(at(resize, kMinPixels).u, 3136u);
  EXPECT_EQ(at(resize, kMaxPixels).u, 1003520u);
  EXPECT_EQ(at(resize, kSizeMultiple).u, 28u);
  EXPECT_EQ(at(resize, kMaxPatches).u, 256u);
  EXPECT_EQ(at(resize, kPoolingKernelSize).u, 2u);
  // The value is 1/255 and has no exact binary form. Exact equality therefore holds only if the
  // reader rounds the text to the same double as the literal here and never narrows it to 32 bits.
  EXPECT_EQ(at(t.items[2], kTransformScale).f, 0.00392156862745098);
  const Value& norm = t.items[3];
  ASSERT_EQ(at(norm, kMean).items.size(), 3u);
  EXPECT_EQ(at(norm, kMean).items[0].f, 0.5);
  EXPECT_EQ(at(norm, kStd).items[2].f, 0.25);
  const Value& tile = t.items[4];
  EXPECT_EQ(at(tile, kTileSize).u, 448u);
  EXPECT_EQ(at(tile, kMaxTiles).u, 12u);
  EXPECT_TRUE(at(tile, kIncludeThumbnail).b);
  EXPECT_EQ(at(tile, kThumbnailOrder).s, "append");
  EXPECT_EQ(at(tile, kThumbnailInterpolation).s, "bicubic");
  EXPECT_EQ(at(tile, kCanvasPadValue).f, 255.0);
  EXPECT_EQ(at(tile, kMaskPatchSize).u, 14u);
  const Value& patch = t.items[5];
  EXPECT_EQ(at(patch, kPatchSize).u, 14u);
  EXPECT_EQ(at(patch, kTemporalPatchSize).u, 2u);
  EXPECT_EQ(at(patch, kMergeSize).u, 2u);
  EXPECT_EQ(at(patch, kChannelOrder).s, "chw");
  EXPECT_EQ(at(patch, kTemporalOrder).s, "tchw");
  EXPECT_EQ(at(patch, kPatchOrder).s, "raster");
  EXPECT_EQ(at(patch, kCoordinateOrder).s, "xy");
  EXPECT_FALSE(at(patch, kTransformFlatten).b);
  // A negative fraction shows that padding is read as a signed floating-point number, unlike the
  // lengths and sizes around it, which land in the unsigned member.
  EXPECT_EQ(at(t.items[6], kTransformPadValue).f, -1.5);
  EXPECT_EQ(at(t.items[6], kTransformTargetLength).u, 1024u);

  const Value& outs = at(image, kProgramOutputs);
  ASSERT_EQ(outs.items.size(), 2u);
  EXPECT_EQ(at(outs.items[0], kVisionOutputSource).s, "patches");
  EXPECT_EQ(at(outs.items[0], kVisionOutputName).s, "pixel_values");
  EXPECT_EQ(at(outs.items[0], kVisionOutputContent).s, "pixels");
  EXPECT_EQ(at(outs.items[0], kVisionOutputDtype).s, "fp16");
  EXPECT_EQ(at(at(outs.items[0], kVisionOutputContract), kContractShape).items.size(), 2u);
  EXPECT_EQ(at(outs.items[0], kVisionOutputPadValue).f, 0.0);
  EXPECT_FALSE(at(outs.items[0], kVisionOutputOptional).b);
  // The second output leaves out its contract and its optional flag. An omitted flag reads as
  // absent, which differs from the first output, where the flag is present and false.
  EXPECT_TRUE(at(outs.items[1], kVisionOutputContract).absent());
  EXPECT_TRUE(at(outs.items[1], kVisionOutputOptional).absent());

  // The checked items.at(0) throws on an empty program, so the test fails with an exception
  // instead of reading past the end of the list.
  const Value& video = at(at(p, kPreprocessVideo), kProgramTransforms).items.at(0);
  EXPECT_EQ(at(video, kFps).f, 2.5);
  EXPECT_EQ(at(video, kNumFrames).u, 16u);
  EXPECT_EQ(at(video, kFrameStride).u, 4u);
  EXPECT_EQ(at(video, kTransformSize).variant, kSizeSquare);
  // In the square form the payload itself is the number, so 336 is read straight from it without
  // another key lookup.
  EXPECT_EQ(payload(at(video, kTransformSize)).u, 336u);

  const Value& audio = at(p, kPreprocessAudio);
  // Audio steps use their own set of key constants, because their record orders its members
  // differently from a vision step. A vision key used here would pick whatever member sits at that
  // position.
  const Value& at0 = at(audio, kProgramTransforms).items.at(0);
  EXPECT_EQ(at(at0, kAudioOp).s, "resample");
  EXPECT_EQ(at(at0, kSampleRate).u, 16000u);
  EXPECT_EQ(at(at0, kAudioChannels).u, 1u);
  const Value& mel = at(audio, kProgramTransforms).items.at(1);
  EXPECT_EQ(strings(at(mel, kAudioInputs)), (Strings{"wave"}));
  EXPECT_EQ(strings(at(mel, kAudioOutputs)), (Strings{"mel"}));
  EXPECT_EQ(at(mel, kEpsilon).f, 1e-10);
  EXPECT_EQ(at(mel, kAudioScale).f, 2.0);
  EXPECT_EQ(at(mel, kAudioMode).s, "whisper_log_mel");
  EXPECT_EQ(at(mel, kAudioPadValue).f, 0.0);
  EXPECT_EQ(at(mel, kAudioTargetLength).u, 3000u);
  EXPECT_EQ(at(mel, kNumMelBins).u, 128u);
  EXPECT_EQ(at(mel, kNFft).u, 400u);
  EXPECT_EQ(at(mel, kHopLength).u, 160u);
  EXPECT_EQ(at(mel, kWinLength).u, 400u);
  EXPECT_EQ(at(mel, kWindow).s, "hann");
  EXPECT_EQ(at(mel, kMelScale).s, "slaney");
  const Value& ao = at(audio, kProgramOutputs).items.at(0);
  EXPECT_EQ(at(ao, kAudioOutputName).s, "input_features");
  EXPECT_EQ(at(ao, kAudioOutputSource).s, "mel");
  EXPECT_EQ(at(ao, kAudioOutputContent).s, "audio_features");
  EXPECT_EQ(at(ao, kAudioOutputDtype).s, "fp32");
  EXPECT_EQ(at(ao, kAudioOutputPadValue).f, 0.5);
  EXPECT_TRUE(at(ao, kAudioOutputOptional).b);
}

// Covers short arrays and empty values. A JSON array fills a record by position and may stop once
// the required members are present: four elements are enough for a vision output, whose contract
// and later members may be left out.
TEST(PreprocessingSection, SequenceFormsAndAbsence) {
  Value b = read_ok(R"(["s", "n", "pixels", "fp32"])", kVisionOutput, false);
  EXPECT_TRUE(at(b, kVisionOutputContract).absent());
  Value step = read_ok(R"(["resize"])", kVisionTransform, false);
  // The record keeps a slot for each member even when the array held one element, so the loop
  // starts at 1 and expects the remaining slots to be absent.
  for (std::size_t k = 1; k < step.items.size(); ++k) EXPECT_TRUE(step.items[k].absent()) << k;
  // In YAML a key with nothing after it and a key set to ~ both count as absent for these optional
  // programs.
  Value empty = read_ok("image:\nvideo: ~\n", kPreprocessing, true);
  EXPECT_TRUE(at(empty, kPreprocessImage).absent());
  EXPECT_TRUE(at(empty, kPreprocessVideo).absent());
}

TEST(PreprocessingSection, Refusals) {
  // Whole messages are compared, path and position included. In "invalid length N" the number is
  // the index of the first required member not supplied: an empty image array gives 1, since
  // member 0 may be omitted, and an output array of three gives 3. JSON columns point at the end
  // of the offending token, such as 29 for the final letter of null. The value 4294967296 is one
  // above the u32 limit. The last row is the four-element array accepted above from JSON, which
  // YAML refuses for a record.
  expect_refusals(
      {
          {false, R"({"image": []})",
           "image: invalid length 1, expected struct VisionPreprocessingProgram with 2 elements at line 1 column 12"},
          {false, R"({"image": {"outputs": [["s", "n", "pixels"]]}})",
           "image.outputs[0]: invalid length 3, expected struct VisionOutputBinding with 7 elements at line 1 column 43"},
          {false, R"({"image": {"outputs": [], "transforms": [{"op": "a", "op": "a"}]}})",
           "image.transforms[0]: duplicate field `op` at line 1 column 57"},
          {false, R"({"image": {"outputs": [], "transforms": [{"op": "resize", "size": "big"}]}})",
           "image.transforms[0].size: data did not match any variant of untagged enum VisionSizeSpec at line 1 column 72"},
          {false, R"({"image": {"outputs": [], "transforms": [{"op": "resize", "max_pixels": -1}]}})",
           "image.transforms[0].max_pixels: invalid value: integer `-1`, expected usize at line 1 column 74"},
          {false, R"({"audio": {"transforms": null, "outputs": []}})",
           "audio.transforms: invalid type: null, expected a sequence at line 1 column 29"},
          {false, R"({"audio": {"outputs": [], "transforms": [{"op": "r", "sample_rate": 16000.5}]}})",
           "audio.transforms[0].sample_rate: invalid type: floating point `16000.5`, expected u32 at line 1 column 75"},
          {false, R"({"audio": {"outputs": [], "transforms": [{"op": "r", "sample_rate": 4294967296}]}})",
           "audio.transforms[0].sample_rate: invalid value: integer `4294967296`, expected u32 at line 1 column 78"},
          {false, R"({"audio": {"outputs": [{"source": "s", "content": "c", "dtype": "d"}]}})",
           "audio.outputs[0]: missing field `name` at line 1 column 68"},
          {false, R"({"audio": {"outputs": [{"name": "n", "source": "s", "content": "c", "dtype": "d", "optional": "no"}]}})",
           "audio.outputs[0].optional: invalid type: string \"no\", expected a boolean at line 1 column 98"},
          {true, "image:\n  outputs:\n    - [s, n, pixels, fp32]\n",
           "image.outputs[0]: image.outputs[0]: invalid type: sequence, expected struct VisionOutputBinding at line 3 column 7"},
      },
      kPreprocessing);
}

}  // namespace
}  // namespace corvane::metadata::schema
