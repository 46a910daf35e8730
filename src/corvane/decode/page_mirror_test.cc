/*
 * Runs the fixture decoders and checks that KV rows copied into the pages of a paged sequence
 * equal the KV the decoder itself holds. The helpers build a mirror from the session's ports, a
 * page table to match it and head-major views of the decoder's tensors, so both sides can be
 * compared as plain float vectors. The decoding tests feed a participant greedily step by step,
 * with and without a window, and also rewind it from the pages. The session tests call the copy
 * directly on a finished session's tensors, including refused calls. The last tests need no model
 * and check error texts and payload packing on hand-made blocks.
 */
#include "corvane/decode/page_mirror.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

using namespace testing;

// The mirror the engine's port pairing would build for the fixtures'
// [batch, heads, sequence, head_dim] KV ports.
PageMirror fixture_mirror(const ort::OrtSession& session) {
  const GraphIo io = GraphIo::of(session);
  const DecoderAbi abi = kv_abi();
  PageMirror m;
  // The ABI's KV names alternate key and value, so one layer takes two consecutive entries, i and
  // i + 1, of both the input and the output list. The bound i + 1 < size() keeps the second index
  // in range.
  for (size_t i = 0; i + 1 < abi.kv_inputs->size(); i += 2) {
    KvLayerPorts l{(*abi.kv_inputs)[i], (*abi.kv_outputs)[i], (*abi.kv_inputs)[i + 1], (*abi.kv_outputs)[i + 1],
                   *io.output((*abi.kv_outputs)[i]), *io.input((*abi.kv_inputs)[i]), *io.input((*abi.kv_inputs)[i + 1]),
                   {}};
    m.layers.push_back(std::move(l));
  }
  // The geometry comes from layer 0 alone and stands for all layers, so the ABI must list at least
  // one layer, and dimensions 1 and 3 of its present key must be declared as concrete sizes.
  m.heads = static_cast<uint64_t>(m.layers[0].present_key_decl.shape[1]);
  m.head_dim = static_cast<uint64_t>(m.layers[0].present_key_decl.shape[3]);
  m.past_axes = KvAxes{1, 2, 3};
  return m;
}

// The page count shrinks as the pages grow, so the table has room for 1024 positions either way:
// 64 pages of 16 tokens by default, or 1024 pages of one token in the window test.
kv::PageTable paged_cache(const PageMirror& m, uint64_t page_size = 16) {
  return kv::PageTable::new_general(
      page_size, 1024 / page_size,
      kv::PageTensorConfig{m.layers.size(), m.heads, m.head_dim, page_size, kv::KvStorageType::F32}, std::nullopt);
}

// Rows [0, length) of a [1, heads, capacity, head_dim] tensor, head-major.
std::vector<float> head_major_rows(const OrtTensor& t, uint64_t length) {
  auto v = t.to_vec_f32();
  EXPECT_TRUE(v) << v.error().message();
  const Shape& s = t.shape();
  // The stride between heads is the tensor's capacity, not `length`, because a shared buffer has
  // unused rows after the filled ones. With capacity 256 and head size 16, head 1 starts at float
  // (1 * 256 + 0) * 16 = 4096, however few rows are wanted.
  const auto heads = static_cast<uint64_t>(s[1]), cap = static_cast<uint64_t>(s[2]), dim = static_cast<uint64_t>(s[3]);
  std::vector<float> out;
  for (uint64_t h = 0; h < heads; ++h)
    for (uint64_t r = 0; r < length; ++r)
      out.insert(out.end(), v->begin() + static_cast<ptrdiff_t>((h * cap + r) * dim),
                 v->begin() + static_cast<ptrdiff_t>((h * cap + r + 1) * dim));
  return out;
}

// Every layer's pages equal the decoder's own KV for it.
void expect_pages_equal(const kv::PageTable& cache, uint64_t seq, const PageMirror& m, uint64_t length,
                        const std::map<std::string, const OrtTensor*>& own, std::optional<uint64_t> rows = {}) {
  // `length` counts positions from the start of the sequence, while `rows` counts the rows the
  // decoder still holds. They differ once a window has evicted positions; without a window `rows`
  // is left out and `length` serves for both.
  auto pages = cache.materialize(seq, length);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->layers.size(), m.layers.size());
  for (size_t l = 0; l < m.layers.size(); ++l) {
    SCOPED_TRACE(fmt::format("layer {}", l));
    // The decoder's map is keyed by past input names, since a step's present output is carried as
    // the next step's past. The comparison is exact, with no tolerance, because the rows are
    // copied and not recomputed.
    EXPECT_EQ(pages->layers[l].first, head_major_rows(*own.at(m.layers[l].past_key), rows.value_or(length)));
    EXPECT_EQ(pages->layers[l].second, head_major_rows(*own.at(m.layers[l].past_value), rows.value_or(length)));
  }
}

class PageMirrorTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
};

// Decoding through the full-graph step with a mirror keeps the reference
// tokens and leaves in the pages exactly the KV the decoder carries.
TEST_P(PageMirrorTest, FullGraphStepCopiesPresentKv) {
  auto session = open_model(GetParam());
  ASSERT_TRUE(session);
  const DecoderAbi abi = kv_abi();
  const PageMirror mirror = fixture_mirror(*session);
  auto state = build_decoder_state_for_path(session, DecodePath{}, &abi, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state) << state.error().render();
  kv::PageTable cache = paged_cache(mirror);
  const uint64_t seq = cache.new_sequence();
  // The participant starts with nothing fed, so the first forward has the whole prompt to process
  // and later ones just the token appended after the previous step.
  DecoderParticipant p{std::move(*state), {}, 0};
  for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
  std::vector<int64_t> got;
  for (int i = 0; i < kGenerate; ++i) {
    auto row = decode_session_forward(*session, &mirror, cache, seq, p);
    ASSERT_TRUE(row) << row.error().render();
    // Greedy choice: the index of the largest logit is the token id, and max_element takes the
    // lowest id on a tie, which keeps the run repeatable.
    const auto token = static_cast<uint32_t>(std::max_element(row->begin(), row->end()) - row->begin());
    got.push_back(token);
    p.context_tokens.push_back(token);
    // The pages must advance with the decoder on each step. The token just appended is not fed
    // yet, so the context is one longer than both counts here.
    ASSERT_EQ(cache.length(seq), p.fed_tokens);
  }
  EXPECT_EQ(got, models().reference);
  std::map<std::string, const OrtTensor*> own;
  for (const auto& [name, t] : p.state.cached_kv) own[name] = t.get();
  expect_pages_equal(cache, seq, mirror, p.fed_tokens, own);
}

// With a sliding window the present KV holds the retained window before the
// new rows; pages of one token evict exactly what the decoder trims, so both
// keep the same rows, chunked prefill included.
TEST_P(PageMirrorTest, WindowedStepsKeepPagesAndDecoderAlike) {
  auto session = open_model(GetParam());
  ASSERT_TRUE(session);
  const DecoderAbi abi = kv_abi();
  const PageMirror mirror = fixture_mirror(*session);
  auto state = build_decoder_state_for_path(session, DecodePath{DecodePathKind::PastPresent, {}, 3, 1, false}, &abi,
                                            std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state) << state.error().render();
  ASSERT_FALSE(has_runner(state->runner));
  // A page can be dropped only as a whole. If the decoder kept the last 3 of 10 tokens, one-token
  // pages could drop the first 7, but a 16-token page would hold all 10 and the row counts would
  // disagree.
  kv::PageTable cache = paged_cache(mirror, 1);
  const uint64_t seq = cache.new_sequence();
  DecoderParticipant p{std::move(*state), {}, 0};
  for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
  ASSERT_GT(p.context_tokens.size(), 3u);  // the prompt is fed in window-sized chunks
  for (int i = 0; i < 8; ++i) {
    auto row = decode_session_forward(*session, &mirror, cache, seq, p);
    ASSERT_TRUE(row) << row.error().render();
    p.context_tokens.push_back(static_cast<uint32_t>(std::max_element(row->begin(), row->end()) - row->begin()));
    // Eviction does not shorten the sequence: its length goes on counting all positions fed, while
    // the rows it can materialize stay limited to the retained ones.
    ASSERT_EQ(cache.length(seq), p.fed_tokens);
    // The map holds plain pointers into cached_kv, so it is rebuilt on each pass; a step may
    // replace the tensors.
    std::map<std::string, const OrtTensor*> own;
    for (const auto& [name, t] : p.state.cached_kv) own[name] = t.get();
    auto pages = cache.materialize(seq, p.fed_tokens);
    ASSERT_TRUE(pages) << pages.error().message();
    // The row count is settled before the contents, because the comparison below reads exactly
    // retained_length rows from the decoder's side.
    ASSERT_EQ(pages->tokens, p.state.retained_length);
    SCOPED_TRACE(fmt::format("step {}", i));
    expect_pages_equal(cache, seq, mirror, p.fed_tokens, own, p.state.retained_length);
  }
}

// A failed turn of a full-graph decoder goes back to its baseline by
// rebuilding the decoder's past KV from the mirrored pages; without a
// mirror the rewind is refused before anything changes.
TEST_P(PageMirrorTest, BaselineRestoredFromPages) {
  auto session = open_model(GetParam());
  ASSERT_TRUE(session);
  const DecoderAbi abi = kv_abi();
  const PageMirror mirror = fixture_mirror(*session);
  auto state = build_decoder_state_for_path(session, DecodePath{}, &abi, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state) << state.error().render();
  kv::PageTable cache = paged_cache(mirror);
  const uint64_t seq = cache.new_sequence();
  DecoderParticipants parts{DecoderParticipant{std::move(*state), {}, 0}, std::nullopt};
  // A reference into `parts`, so what the restore does to the target is visible through `p`, and
  // the steps after it continue from the restored state.
  auto& p = parts.target;
  for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
  std::vector<int64_t> got;
  auto step = [&] {
    auto row = decode_session_forward(*session, &mirror, cache, seq, p);
    ASSERT_TRUE(row) << row.error().render();
    const auto token = static_cast<uint32_t>(std::max_element(row->begin(), row->end()) - row->begin());
    got.push_back(token);
    p.context_tokens.push_back(token);
  };
  for (int i = 0; i < 3; ++i) step();
  // After three steps on a prompt of N tokens, N + 2 are fed and the context holds N + 3, the last
  // one still waiting. The two values are saved together because a restore needs a matching pair.
  const uint64_t fed = p.fed_tokens;
  const auto context = p.context_tokens;

  auto unmirrored = admit_atomic_decoder_turn(1, parts);
  ASSERT_TRUE(unmirrored);
  for (int i = 0; i < 4; ++i) step();
  // The null third field is the missing mirror. The turn lies four steps back, so the restore
  // really has to rewind and cannot succeed as a no-op.
  EXPECT_EQ(restore_decoder_baseline(std::move(*unmirrored), parts, ParticipantCache{&cache, seq, nullptr},
                                     std::nullopt, false)
                .error()
                .render(),
            "failed to restore target decoder participant to atomic-turn baseline: cannot rewind ORT KV tensors "
            "without paged KV materialization");
  // The refusal must leave all four extra positions in place, since the second restore starts from
  // this same state.
  EXPECT_EQ(cache.length(seq), fed + 4);

  // The first turn was moved into the refused restore, so another is admitted. By now fed + 4
  // tokens are processed, and its token count and context are therefore overwritten with the pair
  // saved after the third step.
  auto turn = admit_atomic_decoder_turn(2, parts);
  ASSERT_TRUE(turn);
  // Fake a baseline three tokens back: the one the first turn admitted.
  turn->fed_tokens = fed;
  turn->context_tokens = context;
  auto outcome = restore_decoder_baseline(std::move(*turn), parts, ParticipantCache{&cache, seq, &mirror},
                                          std::nullopt, false);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(p.fed_tokens, fed);
  EXPECT_EQ(cache.length(seq), fed);
  // Seven tokens were generated, but just the first three belong to the restored baseline.
  // Generating the rest again tests the rebuilt KV by use: the continuation has to match the
  // reference from there on.
  got.resize(3);
  while (got.size() < static_cast<size_t>(kGenerate)) step();
  EXPECT_EQ(got, models().reference);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PageMirrorTest, ::testing::Values("decoder_a", "decoder_b"));

// Pairs a fixture with the KV mode its session runs in, so that both ways of holding KV go through
// the same test body.
struct SessionCase {
  const char* model;
  DecodeKvMode mode;
};
class SessionMirrorTest : public ::testing::TestWithParam<SessionCase> {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
};

// A decode session's KV (handed-back present outputs, or shared
// fixed-capacity buffers holding more rows than its length) copied into
// pages equals it layer by layer; only the rows asked for reach the pages.
TEST_P(SessionMirrorTest, SessionKvCopiedLayerByLayer) {
  auto session = open_model(GetParam().model);
  ASSERT_TRUE(session);
  const DecoderAbi abi = kv_abi();
  auto s = build_decode_session_shared(session, DecodeSessionOptions{256, 1, GetParam().mode, nullptr}, &abi);
  ASSERT_TRUE(s) << s.error().message();
  const auto tokens = greedy(**s, models().prompt, 4);
  // The KV is worth comparing only if decoding itself went right, so the test stops here when the
  // tokens differ from the reference.
  ASSERT_EQ(tokens, std::vector<int64_t>(models().reference.begin(), models().reference.begin() + 4));
  const uint64_t length = (*s)->length;
  // The step's outputs in the session's output order: the bound buffers.
  std::vector<std::shared_ptr<OrtTensor>> outputs;
  // The copy finds tensors by their place in the session's output order, so each output needs a
  // slot. Outputs without a KV pair, such as logits, get null, while a KV output is looked up
  // through its paired input name.
  for (const auto& name : session->output_names()) {
    auto pair = std::find_if((*s)->kv_pairs.begin(), (*s)->kv_pairs.end(),
                             [&](const KvIoPair& p) { return p.output_name == name; });
    outputs.push_back(pair == (*s)->kv_pairs.end() ? nullptr : (*s)->kv_tensors.at(pair->input_name));
  }
  const PageMirror mirror = fixture_mirror(*session);
  kv::PageTable cache = paged_cache(mirror);
  const uint64_t seq = cache.new_sequence();
  // Two pieces, the second continuing where the first stopped.
  ASSERT_TRUE(mirror_present_kv_into_pages(*session, &mirror, cache, seq, outputs, 0, 5));
  // Rows 5 up to `length` follow on from the first piece. The session must have processed at least
  // 5 tokens, as the unsigned subtraction would wrap below that.
  ASSERT_TRUE(mirror_present_kv_into_pages(*session, &mirror, cache, seq, outputs, 5, length - 5));
  EXPECT_EQ(cache.length(seq), length);
  std::map<std::string, const OrtTensor*> own;
  for (const auto& [name, t] : (*s)->kv_tensors) own[name] = t.get();
  expect_pages_equal(cache, seq, mirror, length, own);

  // Refusals name what is wrong and leave the pages as they were.
  struct Refusal {
    const PageMirror* mirror;
    std::vector<std::shared_ptr<OrtTensor>> outputs;
    uint64_t position, count;
    std::string message;
  };
  // Copying the vector shares the tensors, so clearing the last slot leaves `outputs` intact for
  // the other cases.
  auto missing = outputs;
  missing.back() = nullptr;
  // Each case spoils one argument and keeps the others valid, so the message can have just one
  // cause. In the last, rows 250 up to 250 + 10 = 260 run past the end of the tensor in both
  // modes.
  const std::vector<Refusal> refusals = {
      {nullptr, outputs, 0, 1, "Failed to mirror present KV into pages: the decoder has no page mirror"},
      {&mirror, missing, 0, 1, "Failed to mirror present KV into pages: missing output 'present.1.value'"},
      {&mirror, outputs, 250, 10,
       fmt::format("Failed to mirror present KV into pages: KV tensor 'present.0.key' has shape {}; rows 250..260 of "
                   "2 heads of size 16 do not fit",
                   ort::render_shape(outputs[1]->shape()))},
  };
  for (const auto& r : refusals) {
    auto st = mirror_present_kv_into_pages(*session, r.mirror, cache, seq, r.outputs, r.position, r.count);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), r.message);
    // All cases use the same sequence, so a refusal that had already appended rows would show as a
    // changed length.
    EXPECT_EQ(cache.length(seq), length);
  }
}

// The test name is made from the model alone, so each case added here needs a different model;
// gtest does not accept duplicate names.
INSTANTIATE_TEST_SUITE_P(Fixtures, SessionMirrorTest,
                         ::testing::Values(SessionCase{"decoder_a", DecodeKvMode::ZeroCopyRebind},
                                           SessionCase{"decoder_b", DecodeKvMode::SharedBuffer}),
                         [](const auto& info) { return std::string(info.param.model); });

// Both wrappers put their own prefix with the sequence id before the cause and keep the cause's
// message unchanged.
TEST(PageMirrorErrors, SequenceErrorsNameTheSequence) {
  const auto e = kv::KvError::sequence_not_found(7);
  EXPECT_EQ(kv_advance_error(7, e).render(), "Failed to advance KV sequence 7: " + e.message());
  EXPECT_EQ(kv_sliding_window_error(7, e).render(), "Failed to apply KV sliding window for sequence 7: " + e.message());
}

TEST(ConnectorPayload, PacksRowsOfEveryLayer) {
  // Two heads of size 2 over 3 tokens; values number the head, token and lane.
  auto block = [](float base) {
    // Head-major order, with the token next and the lane innermost. In the block with base 3000,
    // head 1, token 2, lane 1 holds 3000 + 100 + 20 + 1 = 3121.
    std::vector<float> b;
    for (int h = 0; h < 2; ++h)
      for (int t = 0; t < 3; ++t)
        for (int d = 0; d < 2; ++d) b.push_back(base + static_cast<float>(100 * h + 10 * t + d));
    return b;
  };
  // Four different bases make a swapped layer, or a key taken for a value, visible in the numbers.
  const std::vector<LayerKvBlocks> layers = {{block(0), block(1000), 3}, {block(2000), block(3000), 3}};
  const KvLayout layout{2, 2, std::nullopt};
  auto p = build_connector_payload(layers, 2, layout, 1, 2);
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_TRUE(p->consistent());
  EXPECT_EQ(p->tokens, 2u);
  EXPECT_EQ(p->num_layers, 2u);
  EXPECT_EQ(p->num_kv_heads, 2u);
  EXPECT_EQ(p->head_dim, 2u);
  // Rows 1 and 2 are taken from each head separately and packed without gaps, so head 1's 110
  // directly follows head 0's 21 and token 0 of both heads is left out.
  EXPECT_EQ(p->layers[0].key, (std::vector<float>{10, 11, 20, 21, 110, 111, 120, 121}));
  EXPECT_EQ(p->layers[1].value, (std::vector<float>{3010, 3011, 3020, 3021, 3110, 3111, 3120, 3121}));

  EXPECT_EQ(build_connector_payload(layers, 3, layout, 0, 1).error().render(), "exported KV holds 2 layers, expected 3");
  EXPECT_EQ(build_connector_payload(layers, 2, layout, 2, 2).error().render(),
            "exported KV layer 0 holds 3 tokens of 2 heads of size 2; rows 2..4 do not fit");
  // UINT64_MAX + 2 wraps around to 1, which would pass a plain check against 3 tokens, so the sum
  // has to be tested for overflow before the range is.
  EXPECT_EQ(build_connector_payload(layers, 2, layout, UINT64_MAX, 2).error().render(),
            fmt::format("KV rows {} + 2 overflow", UINT64_MAX));
}

}  // namespace
}  // namespace corvane::decode
