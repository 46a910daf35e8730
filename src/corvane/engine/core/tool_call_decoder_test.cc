/*
 * Drives a ToolCallDecoder with hand-picked token ids from a tiny in-memory tokenizer, so each
 * test controls exactly where the staged text is cut. The tests cover growing text, rollback
 * through the checkpoint slot, the policy check at a boundary, and a parser failure that sticks.
 * Observations nest two results: the outer one says whether decoding and parsing succeeded, the
 * inner one whether calls are complete.
 */
#include "corvane/engine/core/tool_call_decoder.h"

#include <gtest/gtest.h>

#include "corvane/text/loaded_tokenizer.h"

namespace corvane::engine {
namespace {

// Byte-level tokens: 0 and 1 are the two bytes of "é"; 2..6 spell a
// tagged-json call of "f"; 7 is plain text.
text::LoadedTokenizer tokenizer() {
  // Byte-level vocabularies write raw bytes as printable characters: Ã is 0xC3, © is 0xA9 and Ġ is
  // a space. There are no merges because the tests pass ids directly and never encode text.
  auto t = text::Tokenizer::from_json(R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
      "normalizer": null, "post_processor": null,
      "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
      "decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
      "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
                "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false, "merges": [],
                "vocab": {"Ã": 0, "©": 1, "<tool_call>": 2, "{\"name\":": 3, "Ġ\"f\",": 4, "Ġ\"arguments\":": 5,
                          "Ġ{}}</tool_call>": 6, "x": 7}}})");
  // Throwing makes a bad tokenizer definition fail the test at once, before the value is
  // dereferenced.
  if (!t) throw std::runtime_error(t.error().full_message());
  return text::LoadedTokenizer{std::move(*t), {}};
}

const metadata::ToolProtocol kTagged = metadata::ToolProtocol::TaggedJsonV1;
// The cut falls after the "name" key, so kHead leaves an envelope open and only kHead followed by
// kTail spells a whole call.
const std::vector<uint32_t> kHead = {2, 3}, kTail = {4, 5, 6};

TEST(ToolCallDecoder, ObservesIncrementallyAndFinishesWithParsedCalls) {
  const auto tok = tokenizer();
  ToolCallDecoder d({ToolCallPolicyKind::Required, ""}, kTagged);
  auto head = d.observe_tokens(tok, kHead);
  ASSERT_TRUE(head) << head.error().message();
  // The outer result succeeded; the empty inner one means no call is complete yet.
  EXPECT_FALSE(*head);
  // Stored between the halves, so a later restore must drop exactly what kTail added.
  d.store_checkpoint();
  auto tail = d.observe_tokens(tok, kTail);
  ASSERT_TRUE(tail && *tail) << (tail ? "no calls" : tail.error().message());
  EXPECT_EQ(d.text(), "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>");
  for (int twice = 0; twice < 2; ++twice) {  // finishing leaves the parse as it was
    auto done = d.finish("semantic commit");
    ASSERT_TRUE(done && *done) << (done ? "no calls" : done.error().message());
    ASSERT_EQ((*done)->size(), 1u);
    EXPECT_EQ((**done)[0].name, "f");
    EXPECT_EQ((**done)[0].arguments, "{}");
  }
  ASSERT_TRUE(d.parsed_calls());

  // The aborted turn's checkpoint gives back the text, the parser and no calls.
  d.restore_checkpoint();
  EXPECT_EQ(d.text(), "<tool_call>{\"name\":");
  EXPECT_FALSE(d.parsed_calls());
  // With the tail rolled back the envelope is open again, so closing the parse here is an error
  // even though the same finish succeeded before.
  auto incomplete = d.finish("semantic commit");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(),
            "declared tool protocol tagged-json@v1 produced incomplete staged output at semantic commit");
  // The same tail completes the call a second time only if the token ids were rolled back along
  // with the text and parser.
  auto again = d.observe_tokens(tok, kTail);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(d.finish("semantic commit"));
}

TEST(ToolCallDecoder, PolicyRefusalsAtTheBoundary) {
  const auto tok = tokenizer();
  ToolCallDecoder wrong({ToolCallPolicyKind::Function, "g"}, kTagged);
  // Observing a call to the wrong function succeeds, because the policy is applied in finish().
  ASSERT_TRUE(wrong.observe_tokens(tok, std::vector<uint32_t>{2, 3, 4, 5, 6}));
  auto r = wrong.finish("DFlash semantic commit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "declared tool protocol tagged-json@v1 violated the request tool policy at DFlash semantic commit: function "
            "g was required, but parsed function name(s) were {\"f\"}");
  // A call refused by the policy must not be left behind as a parsed call.
  EXPECT_FALSE(wrong.parsed_calls());

  ToolCallDecoder plain({ToolCallPolicyKind::Required, ""}, kTagged);
  ASSERT_TRUE(plain.observe_tokens(tok, std::vector<uint32_t>{7}));
  EXPECT_EQ(plain.finish("semantic commit").error().message(),
            "declared tool protocol tagged-json@v1 violated the request tool policy at semantic commit: the model "
            "produced no tool call, but at least one was required");
  ToolCallDecoder optional({ToolCallPolicyKind::Auto, ""}, kTagged);
  ASSERT_TRUE(optional.observe_tokens(tok, std::vector<uint32_t>{7}));
  auto none = optional.finish("semantic commit");
  ASSERT_TRUE(none);
  // Under Auto, plain text is a success without calls, where Required turned the same token into
  // an error.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(optional.parsed_calls());
}

TEST(ToolCallDecoder, RedecodesChangedTextAndKeepsAMalformedVerdict) {
  const auto tok = tokenizer();
  // The first byte of "é" alone decodes to a replacement character, which
  // the second byte changes: the parser starts over with the whole text.
  ToolCallDecoder d({ToolCallPolicyKind::Auto, ""}, kTagged);
  ASSERT_TRUE(d.observe_tokens(tok, std::vector<uint32_t>{0}));
  ASSERT_TRUE(d.observe_tokens(tok, std::vector<uint32_t>{1}));
  EXPECT_EQ(d.text(), "é");

  ToolCallDecoder bad({ToolCallPolicyKind::Auto, ""}, kTagged);
  // The envelope is closed properly but holds a JSON array, so the verdict is Malformed and not
  // Incomplete.
  auto first = bad.feed_text("<tool_call>[1]</tool_call>");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ToolProtocolError::Kind::Malformed);
  const std::string message = first.error().message();
  // rfind with position 0 is a starts-with test; the parser's own detail after the prefix is left
  // open.
  EXPECT_EQ(message.rfind("declared tool protocol tagged-json@v1 produced malformed staged output: ", 0), 0u) << message;
  // More text after the failure must repeat the first error word for word, and so must finish().
  auto later = bad.feed_text(" more");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), message);
  EXPECT_EQ(bad.finish("semantic commit").error().message(), message);
}

}  // namespace
}  // namespace corvane::engine
