/*
 * Checks decode sessions on fixture models against the fixtures' greedy reference tokens, in both
 * KV modes. The fixture class opens a model and builds a session through
 * build_decode_session_shared; tests then drive it with greedy or with step. In between they
 * rewind, export, import, grow or hand on the KV state and decode further, so that a matching rest
 * of the reference shows the state came through intact. Failure cases compare whole error texts
 * and check that the session's state did not change. The last token greedy returns has not been
 * fed, so a continuation starts by feeding that token.
 */
#include "corvane/decode/decode_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

using namespace testing;

class DecodeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }

  // Returns null when the model does not open or the session is refused. A refusal is recorded
  // here as a non-fatal failure, so callers still need ASSERT_TRUE on the result before they
  // dereference it. The abi is a local that dies on return, so a session must not keep a pointer
  // to it.
  std::unique_ptr<DecodeSession> build(const std::string& model, DecodeSessionOptions options) {
    auto session = open_model(model);
    if (!session) return nullptr;
    DecoderAbi abi = kv_abi();
    auto s = build_decode_session_shared(session, options, &abi);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  const std::vector<int64_t>& prompt() { return models().prompt; }
  const std::vector<int64_t>& reference() { return models().reference; }
  // The reference tokens from index `from` on, which is what decoding must yield once
  // reference()[from - 1] has been fed. `from` must not exceed the reference's size, or the
  // iterator range is invalid.
  std::vector<int64_t> tail(size_t from) { return {reference().begin() + from, reference().end()}; }
};

// One parameter set: the fixture model and the KV mode its session is built with.
struct ModeCase {
  const char* model;
  DecodeKvMode mode;
};

class DecodeModes : public DecodeSessionTest, public ::testing::WithParamInterface<ModeCase> {};

// Greedy decoding matches the reference; rewinding and decoding again gives
// the same tokens.
TEST_P(DecodeModes, GreedyAndRewind) {
  DecodeSessionOptions options{1024, 1, GetParam().mode, nullptr};
  auto s = build(GetParam().model, options);
  ASSERT_TRUE(s);
  // The whole reference is matched first, so that a later mismatch points at the rewind and not at
  // plain decoding.
  EXPECT_EQ(greedy(*s, prompt(), kGenerate), reference());
  // Each generated token but the last is fed back, so the session holds the prompt plus kGenerate
  // - 1 positions.
  const uint64_t fed = prompt().size() + kGenerate - 1;
  EXPECT_EQ(s->length, fed);

  // Positions 0..14 hold the prompt and the first 10 generated tokens.
  const uint64_t back = prompt().size() + 10;
  ASSERT_TRUE(rewind_kv(*s, back));
  EXPECT_EQ(s->length, back);
  // Only the rebinding mode trims its tensors to the new length. Shared buffers keep their full
  // capacity on the sequence axis, and there a rewind shows in `length` alone.
  if (s->kv_mode == DecodeKvMode::ZeroCopyRebind) {
    EXPECT_EQ(s->kv_tensors.at("past_key_values.0.key")->shape(), (Shape{1, 2, static_cast<int64_t>(back), 16}));
  }
  // With 15 positions kept, reference()[10] is the first token not yet in the KV state. Feeding it
  // yields token 11 onwards, which is kGenerate - 11 tokens, and brings the session back to `fed`
  // positions.
  EXPECT_EQ(greedy(*s, {reference()[10]}, kGenerate - 11), tail(11));

  // Back to the start: as freshly built.
  ASSERT_TRUE(rewind_kv(*s, 0));
  EXPECT_EQ(greedy(*s, prompt(), kGenerate), reference());

  // Rewinding only shortens. The run just above left the length at `fed`, which is why the message
  // names fed and fed + 1; a target equal to the current length is accepted.
  auto larger = rewind_kv(*s, s->length + 1);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().message(),
            fmt::format("Invalid argument: cannot rewind from {} to larger length {}", fed, fed + 1));
  EXPECT_TRUE(rewind_kv(*s, s->length));
}

// decoder_b runs in both modes, decoder_a only with rebinding.
INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeModes,
                         ::testing::Values(ModeCase{"decoder_a", DecodeKvMode::ZeroCopyRebind},
                                           ModeCase{"decoder_b", DecodeKvMode::ZeroCopyRebind},
                                           ModeCase{"decoder_b", DecodeKvMode::SharedBuffer}),
                         [](const auto& info) {
                           // GoogleTest needs a unique name for each case, made of letters, digits
                           // and underscores. The model alone would not do, since decoder_b
                           // appears twice.
                           return std::string(info.param.model) + "_" + decode_kv_mode_name(info.param.mode);
                         });

// One-token steps over the shared buffers write their logits into a buffer
// of their own; the scores equal those of the rebinding mode bit for bit.
TEST_F(DecodeSessionTest, SharedBufferStepLogitsEqualRebindLogits) {
  auto shared = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, nullptr});
  auto rebind = build("decoder_b", {1024, 1, DecodeKvMode::ZeroCopyRebind, nullptr});
  ASSERT_TRUE(shared && rebind);
  // A rank of 3 means the graph fixes the vocabulary, so one-token steps do take the path with
  // their own logits buffer. With an empty shape the comparison below would not exercise it.
  ASSERT_EQ(shared->step_logits_shape.size(), 3u);
  std::vector<int64_t> ids = prompt();
  // The first round feeds the whole prompt, the other five one token each, so both ways of
  // obtaining logits are compared.
  for (int i = 0; i < 6; ++i) {
    const uint64_t start = shared->length;
    // The mask covers the past and the new tokens, the positions only the new ones. After a
    // 5-token prompt, the next round has a mask of 6 ones and the single position 5.
    std::vector<int64_t> mask(start + ids.size(), 1), pos(ids.size());
    for (size_t j = 0; j < ids.size(); ++j) pos[j] = static_cast<int64_t>(start + j);
    auto a = shared->step(ids, mask, pos);
    auto b = rebind->step(ids, mask, pos);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->shape(), b->shape());
    EXPECT_EQ(*a->to_vec_f32(), *b->to_vec_f32()) << "step " << i;
    // Both sessions are fed the token chosen from the rebinding session's logits, so their inputs
    // stay identical from round to round.
    auto next = b->argmax_last_row();
    ASSERT_TRUE(next);
    ids = {static_cast<int64_t>(*next)};
  }
}

TEST_F(DecodeSessionTest, ExportImportContinuesIdentically) {
  auto a = build("decoder_a", {});
  ASSERT_TRUE(a);
  // A rebinding session has no KV tensors until its first run, so there is nothing to export yet.
  auto before = export_kv(*a);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "Invalid argument: cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step "
            "first)");

  EXPECT_EQ(greedy(*a, prompt(), 12), std::vector<int64_t>(reference().begin(), reference().begin() + 12));
  auto exported = export_kv(*a);
  ASSERT_TRUE(exported) << exported.error().message();
  // Two layers with a key and a value each.
  ASSERT_EQ(exported->size(), 4u);

  auto b = build("decoder_a", {});
  ASSERT_TRUE(b);
  // After 12 tokens from a 5-token prompt the length is 5 + 11 = 16. Token 11 was returned but not
  // fed, so it is the first input after the import.
  ASSERT_TRUE(import_kv(*b, a->length, std::move(*exported)));
  EXPECT_EQ(b->length, a->length);
  EXPECT_EQ(greedy(*b, {reference()[11]}, kGenerate - 12), tail(12));
  // A shared-buffer session that already ran further takes the rows into
  // the buffers it holds, and decodes on from them as from its own.
  auto source = build("decoder_b", {});
  ASSERT_TRUE(source);
  EXPECT_EQ(greedy(*source, prompt(), 12), std::vector<int64_t>(reference().begin(), reference().begin() + 12));
  auto rows = export_kv(*source);
  ASSERT_TRUE(rows);
  auto c = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, nullptr});
  ASSERT_TRUE(c);
  // Running to the end leaves rows in the buffers well past the 16 about to be imported. Decoding
  // after the import must not be influenced by them.
  EXPECT_EQ(greedy(*c, prompt(), kGenerate), reference());
  // The address is taken before the import, so the check after it can tell rows copied into the
  // held buffer from a buffer that was replaced.
  const void* held = *c->kv_tensors.at("past_key_values.0.key")->data_ptr();
  ASSERT_TRUE(import_kv(*c, source->length, std::move(*rows)));
  EXPECT_EQ(*c->kv_tensors.at("past_key_values.0.key")->data_ptr(), held);
  EXPECT_EQ(greedy(*c, {reference()[11]}, kGenerate - 12), tail(12));
  // The exported copy is independent of the source, which continues too.
  EXPECT_EQ(greedy(*a, {reference()[11]}, kGenerate - 12), tail(12));
}

TEST_F(DecodeSessionTest, ImportRefusals) {
  auto s = build("decoder_a", {});
  ASSERT_TRUE(s);
  // Makes a set of zeroed KV tensors shaped 1 x 2 heads x len x 16. The type and length apply to
  // the whole set, and skip_last leaves out the value of the last layer.
  auto entries = [](ElementType type, int64_t len, bool skip_last) {
    KvExport out;
    for (int l = 0; l < kLayers; ++l)
      for (const char* t : {"key", "value"}) {
        if (skip_last && l == kLayers - 1 && std::string(t) == "value") continue;
        Shape dims{1, 2, len, 16};
        std::vector<float> zeros(ort::shape_element_count(dims));
        auto tensor = type == ElementType::Float32 ? OrtTensor::from_vec_f32(zeros, dims)
                                                   : OrtTensor::from_f32_as(zeros, dims, type);
        out.emplace_back("past_key_values." + std::to_string(l) + "." + t, std::move(*tensor));
      }
    return out;
  };
  struct Case {
    KvExport entries;
    uint64_t length;
    std::string want;
  };
  Case cases[] = {
      {entries(ElementType::Float16, 10, false), 10,
       "import_kv dtype mismatch for 'past_key_values.0.key': got Float16, expected Float32"},
      {entries(ElementType::Float32, 10, false), 12,
       "import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = 10, expected 12"},
      {entries(ElementType::Float32, 10, true), 10, "import_kv missing KV tensor 'past_key_values.1.value'"},
  };
  // One session serves all three cases, so a refusal must leave no trace for the next. In the last
  // case three of the four tensors are valid, and still none may be installed. The reference is
  // non-const because the entries are moved out.
  for (auto& c : cases) {
    auto r = import_kv(*s, c.length, std::move(c.entries));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), "Invalid argument: " + c.want);
    EXPECT_EQ(s->length, 0u);
    EXPECT_TRUE(s->kv_tensors.empty());
  }
}

// A single-head layout keeps its first positions contiguous: rewinding it
// makes a view of the same memory; with more heads the rows are copied.
TEST_F(DecodeSessionTest, RewindViewsOrCopies) {
  auto s = build("decoder_a", {});
  ASSERT_TRUE(s);
  KvExport entries;
  std::vector<const void*> data;
  // The imported tensors have one head, unlike the two heads of the model's own KV. This session
  // is only rewound, not stepped, so the layout need not suit the graph.
  for (const auto& pair : s->kv_pairs) {
    std::vector<float> v(10 * 16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    auto t = OrtTensor::from_vec_f32(v, {1, 1, 10, 16});
    // The address is read before the tensor moves into the entries; import and rewind are both
    // expected to keep that memory.
    data.push_back(*t->data_ptr());
    entries.emplace_back(pair.input_name, std::move(*t));
  }
  ASSERT_TRUE(import_kv(*s, 10, std::move(entries)));
  ASSERT_TRUE(rewind_kv(*s, 7));
  const auto& first = s->kv_tensors.at(s->kv_pairs[0].input_name);
  EXPECT_EQ(first->shape(), (Shape{1, 1, 7, 16}));
  // With one head, rows 0 to 6 are the first 7 * 16 = 112 floats, so a shorter view at the same
  // address is enough. With two heads, the second would begin at row 10 and the kept rows would
  // have a gap between them.
  EXPECT_EQ(*first->data_ptr(), data[0]);
  // The values count up from 0, so the last one kept is 111.
  EXPECT_EQ(first->to_vec_f32()->back(), 7 * 16 - 1);
}

TEST_F(DecodeSessionTest, SharedBuffersGrowPastTheFirstBucket) {
  // Set before the build, because the first capacity is chosen there.
  ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "16");
  auto s = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, nullptr});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->capacity, 16u);
  EXPECT_EQ(s->kv_tensors.at("past_key_values.1.value")->shape(), (Shape{1, 2, 16, 16}));
  EXPECT_EQ(greedy(*s, prompt(), kGenerate), reference());
  // Decoding crossed the 16-token bucket and grew the buffers on the way. The matching tokens
  // above show that the rows survived the copies.
  EXPECT_EQ(s->capacity, 64u);
  EXPECT_EQ(s->kv_tensors.at("past_key_values.1.value")->shape(), (Shape{1, 2, 64, 16}));

  // Explicit growth keeps the valid prefix and zeroes the rest.
  auto before = s->kv_tensors.at("past_key_values.0.key")->to_vec_f32();
  // One token more than the 64 held moves to the next bucket, 128.
  auto grown = ensure_kv_capacity(*s, 65);
  ASSERT_TRUE(grown && *grown);
  EXPECT_EQ((*grown)->old_capacity, 64u);
  EXPECT_EQ((*grown)->new_capacity, 128u);
  EXPECT_EQ((*grown)->kept_length, s->length);
  auto after = s->kv_tensors.at("past_key_values.0.key")->to_vec_f32();
  // Heads are laid out one after another, so growing moves the start of the second head. Its first
  // value is at index 64 * 16 = 1024 before and 128 * 16 = 2048 after, which a single block copy
  // would get wrong.
  for (int h = 0; h < 2; ++h)
    for (uint64_t p = 0; p < 128; ++p)
      for (int d = 0; d < 16; ++d) {
        const float got = (*after)[(h * 128 + p) * 16 + d];
        const float want = p < s->length ? (*before)[(h * 64 + p) * 16 + d] : 0.0f;
        ASSERT_EQ(got, want) << h << " " << p << " " << d;
      }
  // 100 already fits in 128: the call succeeds, and the optional inside the result is empty
  // because nothing grew.
  EXPECT_FALSE(*ensure_kv_capacity(*s, 100));

  // A request above max_length is refused before the capacity changes.
  auto too_long = ensure_kv_capacity(*s, 5000);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Invalid argument: requested KV capacity 5000 exceeds model max_length 1024");
  EXPECT_EQ(s->capacity, 128u);

  // Shared buffers are not exportable; imported rows are copied into
  // buffers of the session's capacity (a prefix taken from KV pages): the
  // held ones while they fit, with the rows written past the import
  // cleared, else a larger set.
  EXPECT_EQ(export_kv(*s).error().message(),
            "Invalid argument: export_kv is only supported in ZeroCopyRebind mode");
  // Even at length 0 each KV pair needs an entry.
  EXPECT_EQ(import_kv(*s, 0, {}).error().message(), "Invalid argument: import_kv missing KV tensor 'past_key_values.0.key'");
  // 3 rows fit the 128 held, so the buffers stay; 200 do not, and the capacity becomes 256.
  for (uint64_t rows : {3u, 200u}) {
    const void* before_import = *s->kv_tensors.at("past_key_values.0.key")->data_ptr();
    KvExport entries;
    std::vector<float> data(2 * rows * 16);
    // Values start at 1, so an imported element can't be mistaken for a cleared one.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i + 1);
    for (const auto& pair : s->kv_pairs)
      entries.emplace_back(pair.input_name, *OrtTensor::from_vec_f32(data, {1, 2, static_cast<int64_t>(rows), 16}));
    ASSERT_TRUE(import_kv(*s, rows, std::move(entries)));
    EXPECT_EQ(s->length, rows);
    EXPECT_EQ(s->capacity, rows == 3 ? 128u : 256u);
    auto key = s->kv_tensors.at("past_key_values.0.key");
    EXPECT_EQ(key->shape(), (Shape{1, 2, static_cast<int64_t>(s->capacity), 16}));
    EXPECT_EQ(*key->data_ptr() == before_import, rows == 3);
    // For 3 rows, the earlier decoding had written rows beyond them, so this catches a missed
    // clear. Head strides differ between the two sides: the second head starts at row 3 of the
    // source but at row 128 of the buffer.
    auto held = key->to_vec_f32();
    for (int h = 0; h < 2; ++h)
      for (uint64_t p = 0; p < s->capacity; ++p)
        for (int d = 0; d < 16; ++d)
          ASSERT_EQ((*held)[(h * s->capacity + p) * 16 + d], p < rows ? data[(h * rows + p) * 16 + d] : 0.0f)
              << h << " " << p << " " << d;
  }
}

// Shared buffers come from blocks that earlier requests wrote and freed; a
// new request's still start zeroed.
TEST_F(DecodeSessionTest, SharedBuffersStartZeroedAfterAnEarlierRequest) {
  ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "2048");  // 256 KiB a buffer: a reused block, not a small one
  // The session ends with each round, so the second one may be given memory that the first has
  // written.
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    auto s = build("decoder_b", {2048, 1, DecodeKvMode::SharedBuffer, nullptr});
    ASSERT_TRUE(s);
    auto host = ort::OrtAllocator::zero_filled_host();
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->zero_filled());  // fresh zero pages, not cleared blocks
    // Checked before any step, while the contents are still what the allocation delivered.
    for (const auto& [name, t] : s->kv_tensors) {
      auto values = t->to_vec_f32();
      ASSERT_TRUE(values);
      EXPECT_EQ(std::count(values->begin(), values->end(), 0.0f), static_cast<ptrdiff_t>(values->size())) << name;
    }
    EXPECT_EQ(greedy(*s, prompt(), kGenerate), reference());
  }
}

// A finished session's buffers serve the next one, cleared to the state of
// a fresh set; a set that does not fit, or that another holder still has,
// is not passed on.
TEST_F(DecodeSessionTest, SharedBuffersServeTheNextSessionCleared) {
  auto first = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, nullptr});
  ASSERT_TRUE(first);
  EXPECT_EQ(greedy(*first, prompt(), kGenerate), reference());
  // The rows touched equal the positions fed, which is the range take_shared_kv has to clear.
  EXPECT_EQ(first->kv_rows_touched, prompt().size() + kGenerate - 1);
  const void* buffer = *first->kv_tensors.at("past_key_values.1.value")->data_ptr();
  auto taken = take_shared_kv(*first);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(first->kv_tensors.empty());
  ASSERT_EQ(taken->tensors.size(), 4u);
  for (const auto& [name, t] : taken->tensors) {
    auto values = t->to_vec_f32();
    ASSERT_TRUE(values);
    EXPECT_EQ(std::count(values->begin(), values->end(), 0.0f), static_cast<ptrdiff_t>(values->size())) << name;
  }
  // The options share ownership of the set, so the tensors have a second holder for as long as
  // `spare` lives. The refusal further down relies on this.
  auto spare = std::make_shared<const SpareSharedKv>(std::move(*taken));

  auto second = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, spare});
  ASSERT_TRUE(second);
  // The same address proves that the buffer was reused and not copied.
  EXPECT_EQ(*second->kv_tensors.at("past_key_values.1.value")->data_ptr(), buffer);
  EXPECT_EQ(greedy(*second, prompt(), kGenerate), reference());
  // Another capacity does not fit: the session makes its own.
  {
    // With this bucket the session wants 16 rows, which is not the capacity of the spare set.
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "16");
    auto small = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, spare});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->kv_tensors.at("past_key_values.0.key")->shape()[2], 16);
    EXPECT_EQ(greedy(*small, prompt(), kGenerate), reference());
  }
  // Buffers that another holder still has are not handed on, and the
  // session keeps them; nor are growing past tensors.
  EXPECT_FALSE(take_shared_kv(*second));
  EXPECT_EQ(second->kv_tensors.size(), 4u);
  spare.reset();
  EXPECT_TRUE(take_shared_kv(*second));
  auto rebound = build("decoder_a", {});
  ASSERT_TRUE(rebound);
  EXPECT_FALSE(take_shared_kv(*rebound));
}

TEST_F(DecodeSessionTest, GrowthFailureLeavesTheSessionAsItWas) {
  ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "16");
  auto s = build("decoder_b", {1024, 1, DecodeKvMode::SharedBuffer, nullptr});
  ASSERT_TRUE(s);
  // Removing one of the four buffers forces growth to fail. This pointer keeps the tensor alive so
  // that it can be put back below.
  auto kept = s->kv_tensors.at("past_key_values.1.key");
  s->kv_tensors.erase("past_key_values.1.key");
  // 20 tokens need the 32-token bucket. With a buffer missing, the message can't state the bytes
  // per token either.
  auto r = ensure_kv_capacity(*s, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid argument: shared-buffer KV capacity growth failed while growing from 16 to 32 tokens: Invalid "
            "argument: cannot grow KV: missing shared buffer for 'past_key_values.1.key'. KV bytes/token could not be "
            "derived from the current shared buffers. device free-memory query unavailable. The session state was left "
            "unchanged; reset or retry with a shorter prompt/max_new_tokens, set an explicit KV max length cap, or free "
            "VRAM used by other processes.");
  // The buffers that were present must not have been swapped for larger ones: both the capacity
  // and the first key still show 16.
  EXPECT_EQ(s->capacity, 16u);
  EXPECT_EQ(s->kv_tensors.at("past_key_values.0.key")->shape()[2], 16);

  // With the set complete again, the error text can derive its sizes from the buffers.
  s->kv_tensors["past_key_values.1.key"] = kept;
  auto cause = OrtError{OrtError::InvalidArgument{"boom"}};
  // 4 buffers of 2 heads x 16 dims x 4 bytes per position.
  EXPECT_EQ(kv_growth_error(*s, 16, 32, cause).message(),
            "Invalid argument: shared-buffer KV capacity growth failed while growing from 16 to 32 tokens: Invalid "
            "argument: boom. The attempted new KV allocation is approximately 16384 bytes and the transient peak is "
            "approximately 24576 bytes because growth keeps the old bucket live until the new bucket and valid-prefix "
            "copy are complete. KV bytes/token: 512. device free-memory query unavailable. The session state was left "
            "unchanged; reset or retry with a shorter prompt/max_new_tokens, set an explicit KV max length cap, or free "
            "VRAM used by other processes.");
}

TEST_F(DecodeSessionTest, StepArgumentErrors) {
  auto s = build("decoder_a", {});
  ASSERT_TRUE(s);
  const std::vector<int64_t> none, one{1}, three{1, 2, 3}, two{0, 1};
  EXPECT_EQ(s->step(none, one, none).error().message(), "Invalid argument: decode step requires at least one input id");
  EXPECT_EQ(s->step(three, three, two).error().message(),
            "Invalid argument: position_ids length must match input_ids length");
  // Both refusals come before anything is run, so the session can still take its first step at
  // position 0.
  EXPECT_EQ(s->length, 0u);
  // The logits come back for every fed position.
  auto logits = s->step(three, three, std::vector<int64_t>{0, 1, 2});
  ASSERT_TRUE(logits) << logits.error().message();
  // The axes are batch, fed positions and vocabulary.
  EXPECT_EQ(logits->shape(), (Shape{1, 3, 64}));
  EXPECT_EQ(s->length, 3u);
}

TEST_F(DecodeSessionTest, ConstructionRefusals) {
  auto session = open_model("decoder_a");
  ASSERT_TRUE(session);
  struct Case {
    // Spoils one aspect of an otherwise valid ABI or options; the text is what the build must then
    // report.
    std::function<void(DecoderAbi&, DecodeSessionOptions&)> edit;
    std::string want;
  };
  // The cases cover an ambiguous token input, KV state with no declared names, a logits name the
  // graph lacks, and shared buffers without a maximum length.
  const Case cases[] = {
      // Without a declared mask, input_ids and attention_mask both look like token ids.
      {[](DecoderAbi& a, DecodeSessionOptions&) { a.attention_mask_input.reset(); },
       "cannot resolve token_input from tensor shape because 2 ports match: [(\"input_ids\", Int64, [-1, -1]), "
       "(\"attention_mask\", Int64, [-1, -1])]; declare the port's role in "
       "pipeline.workflow.components.<component>.ports.roles"},
      {[](DecoderAbi& a, DecodeSessionOptions&) {
         a.kv_inputs.reset();
         a.kv_outputs.reset();
       },
       "cannot resolve decoder state from tensor shapes (inputs: [\"past_key_values.0.key\", "
       "\"past_key_values.0.value\", \"past_key_values.1.key\", \"past_key_values.1.value\"], outputs: "
       "[\"present.0.key\", \"present.0.value\", \"present.1.key\", \"present.1.value\"]); give a hidden/auxiliary "
       "output the hidden_states port role, or bind the per-layer buffers in a pipeline.workflow.serving.state_service "
       "group"},
      {[](DecoderAbi& a, DecodeSessionOptions&) { a.logits_output = "scores"; },
       "logits_output declares port 'scores', but the graph exposes [\"logits\", \"present.0.key\", "
       "\"present.0.value\", \"present.1.key\", \"present.1.value\"]"},
      {[](DecoderAbi&, DecodeSessionOptions& o) {
         o.kv_mode = DecodeKvMode::SharedBuffer;
         o.max_length.reset();
       },
       "DecodeSession shared-buffer mode requires max_length"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh ABI and default options, so edits do not add up.
    DecoderAbi abi = kv_abi();
    DecodeSessionOptions options;
    c.edit(abi, options);
    auto r = build_decode_session_shared(session, options, &abi);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), "Invalid argument: " + c.want);
  }

  // The token input is recognised when the other rank-2 inputs are claimed;
  // a max_length is not kept in ZeroCopyRebind mode; a small maximum caps
  // the first bucket.
  DecoderAbi abi = kv_abi();
  auto zero_copy = build_decode_session_shared(session, {100, 1, DecodeKvMode::ZeroCopyRebind, nullptr}, &abi);
  ASSERT_TRUE(zero_copy);
  EXPECT_EQ((*zero_copy)->token_input, "input_ids");
  EXPECT_FALSE((*zero_copy)->max_length);
  EXPECT_EQ((*zero_copy)->capacity, 0u);
  auto b = open_model("decoder_b");
  auto shared = build_decode_session_shared(b, {100, 1, DecodeKvMode::SharedBuffer, nullptr}, &abi);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->capacity, 100u);
}

}  // namespace
}  // namespace corvane::decode

namespace corvane::decode {
namespace {
using namespace testing;

// Graph capture needs a device provider: a CPU session asked for it runs
// every step uncaptured (the session reports no capture), so shared buffers
// decode on the standard path, without a capture graph id or a fallback
// warning.
TEST(CapturedDecode, CpuSessionRunsUncaptured) {
  VELK_REQUIRE_FIXTURES(models().run);
  ort::SessionConfig c;
  c.providers = {ort::cpu_provider_spec()};
  c.intra_op_threads = 1;
  c.graph_capture = true;
  auto s = ort::create_session(env(), models().path("decoder_b"), c);
  ASSERT_TRUE(s) << s.error().message();
  // The shared builder takes a shared_ptr, so the ownership moves over from the pointer that
  // create_session returned.
  std::shared_ptr<const ort::OrtSession> session(std::move(*s));
  // The request was set in the config, yet the session reports that capture is off.
  EXPECT_FALSE(session->graph_capture());
  DecoderAbi abi = kv_abi();
  auto d = build_decode_session_shared(session, DecodeSessionOptions{256, 1, DecodeKvMode::SharedBuffer, nullptr}, &abi);
  ASSERT_TRUE(d) << d.error().message();
  // Starts collecting before the decoding, so that a warning from any of its steps would be seen.
  CapturedWarnings warnings;
  EXPECT_EQ(greedy(**d, models().prompt, kGenerate), models().reference);
  EXPECT_FALSE((*d)->graph_id);
  EXPECT_FALSE((*d)->capture);
  EXPECT_TRUE(warnings.messages().empty());
}
}  // namespace
}  // namespace corvane::decode
