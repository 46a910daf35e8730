/*
 * Checks that the decode paths pick the same tokens as a stored reference and that the bookkeeping
 * behind them (fed tokens, cached KV, cursors, sliding window) stays consistent. The model-backed
 * tests build a DecoderState from a session, a DecodePath and an ABI, move it into a
 * DecoderParticipant, then loop: choose a token from the pending context, append it, and go round
 * again. The other tests call the helpers on hand-made states and tensors, many filled with their
 * own position or offset so that a result can be worked out by hand. Error texts are mostly
 * compared word for word, so rewording a message means changing it here too.
 */
#include "corvane/decode/decoder_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "corvane/decode/model_directory.h"
#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

using namespace testing;

// On a tie the lowest index wins, because max_element returns the first largest element. An empty
// row would give 0, so callers must pass a real logits row.
uint32_t argmax(const std::vector<float>& row) {
  return static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Index l in each of the four cache lists must mean the same layer, since the lists hold bare
// names and nothing else ties a key input to its value or to its output. The two leading names are
// the write-position and sequence-length controls.
DecoderAbi static_abi() {
  DecoderAbi abi;
  StaticCacheIoSpec spec{"write_indices", "kv_sequence_length", {}, {}, {}, {}};
  for (int l = 0; l < kLayers; ++l) {
    spec.key_cache_inputs.push_back(fmt::format("key_cache.{}", l));
    spec.value_cache_inputs.push_back(fmt::format("value_cache.{}", l));
    spec.key_cache_outputs.push_back(fmt::format("key_cache_out.{}", l));
    spec.value_cache_outputs.push_back(fmt::format("value_cache_out.{}", l));
  }
  // The spec is copied into the ABI here, so it has to be complete by now; names pushed onto it
  // later would not reach the ABI.
  abi.static_cache = spec;
  // A package names the roles its static-cache controls would otherwise blur.
  abi.token_input = "input_ids";
  abi.position_ids_input = "position_ids";
  abi.logits_output = "logits";
  return abi;
}

// greedy_fast_path states whether greedy_decode_step is expected to return a token itself. Where
// it is false the step returns an empty optional and the test must take the argmax of a logits row
// instead.
struct PathCase {
  const char* name;
  const char* model;
  DecodePath path;
  bool greedy_fast_path;
};

class ForwardStep : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
};

// Every decode path produces the reference tokens through the target
// forward step, and the paged sequence keeps pace with the fed tokens.
TEST_P(ForwardStep, GreedyMatchesReference) {
  const PathCase& c = GetParam();
  auto session = open_model(c.model);
  ASSERT_TRUE(session);
  // The ABI has to suit the path: static-cache decoding needs the per-layer cache names, while the
  // generic and past/present paths use the plain KV ABI.
  DecoderAbi abi = c.path.kind == DecodePathKind::StaticCache ? static_abi() : kv_abi();
  // UINT64_MAX as the fixed-state budget keeps the budget check from being what refuses a path.
  auto state = build_decoder_state_for_path(session, c.path, &abi, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state) << state.error().render();
  EXPECT_EQ(has_runner(state->runner), c.path.kind != DecodePathKind::Generic);
  kv::PageTable cache = kv::PageTable::new_ungoverned(16, 64);
  const uint64_t seq = cache.new_sequence();
  DecoderParticipant p{std::move(*state), {}, 0};
  for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
  std::vector<int64_t> got;
  for (int i = 0; i < kGenerate; ++i) {
    uint32_t token = 0;
    // An empty optional is not an error: it means this path has no fast step. The tokens must
    // still be pending in that case, because the fallback below feeds the same participant and
    // would be refused if nothing new were left to feed.
    auto fast = greedy_decode_step(*session, nullptr, cache, seq, p);
    ASSERT_TRUE(fast) << fast.error().render();
    EXPECT_EQ(fast->has_value(), c.greedy_fast_path);
    if (*fast) {
      token = **fast;
    } else {
      auto row = decode_session_forward(*session, nullptr, cache, seq, p);
      ASSERT_TRUE(row) << row.error().render();
      token = argmax(*row);
    }
    got.push_back(token);
    // The chosen token goes into the context but has not been fed yet; it is the one pending token
    // of the next round.
    p.context_tokens.push_back(token);
    // With a prompt of P tokens, the first round feeds P and leaves P + 1 in the context, so the
    // fed count stays exactly one behind. The paged sequence must advance by the same amount even
    // though no page mirror is given.
    EXPECT_EQ(p.fed_tokens, p.context_tokens.size() - 1);
    EXPECT_EQ(cache.length(seq), p.fed_tokens);
  }
  EXPECT_EQ(got, models().reference);
  if (has_runner(p.state.runner)) {
    // A request behind the runner's cursor rewinds it; one ahead is refused.
    const uint64_t back = models().prompt.size() + 10;
    auto rows = step_decode_session(p.state, {static_cast<uint32_t>(models().reference[10])}, back);
    ASSERT_TRUE(rows) << rows.error().render();
    EXPECT_EQ(argmax(rows->back()), models().reference[11]);
    // The step above left the cursor at back + 1. A past length of back + 5 would skip four
    // positions whose KV was never computed, so it is refused instead of being decoded over a gap.
    EXPECT_EQ(step_decode_session(p.state, {1}, back + 5).error().render(),
              fmt::format("decode session cursor {} is behind requested past length {}; replay is required", back + 1,
                          back + 5));
  }
}

// The DecodePath braces fill kind, max_len, sliding_window, sink_tokens and shared_buffer in that
// order, with {} leaving an optional unset. The case name becomes the suffix of the test name, so
// it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, ForwardStep,
    ::testing::Values(PathCase{"generic", "decoder_a", DecodePath{}, false},
                      PathCase{"zero_copy", "decoder_a", DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}, true},
                      PathCase{"shared_buffer", "decoder_b", DecodePath{DecodePathKind::PastPresent, 256, {}, {}, true},
                               true},
                      PathCase{"static_cache", "decoder_c", DecodePath{DecodePathKind::StaticCache, 64, {}, {}, false},
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// The choice depends on the declared KV ports, the window, the aliasing wish and what the provider
// offers. The calls below vary these a little at a time.
TEST(DecodePathChoice, PastPresentRule) {
  DecoderAbi abi = kv_abi();
  DecoderAbi empty;
  // The KV list is present but has no entries, which differs from an unset list. With no KV port
  // to carry, the result is generic even though aliasing is required and the provider could do it.
  empty.kv_inputs.emplace();
  const ProviderKvFacts none{};
  const ProviderKvFacts bound{4096, true};
  EXPECT_EQ(resolve_past_present_path(&empty, StateAliasing::Required, std::nullopt, 0, bound)->to_string(), "generic");
  // A sliding window settles on the growing past before the aliasing wish can fail: required
  // aliasing on a provider without binding gives no error here, while without a window an unmet
  // requirement does, as shown below.
  EXPECT_EQ(resolve_past_present_path(&abi, StateAliasing::Required, 4096, 0, none)->to_string(),
            "past-present kv=zero-copy-rebind (growing past, capture-ineligible) sliding_window=4096");
  EXPECT_EQ(resolve_past_present_path(&abi, StateAliasing::Permitted, 4096, 4, none)->to_string(),
            "past-present kv=zero-copy-rebind (growing past, capture-ineligible) sliding_window=4096 sink_tokens=4");
  // The shared buffer needs both provider facts, the fixed-capacity binding and a known capacity;
  // that capacity, 4096, becomes max_len.
  EXPECT_EQ(resolve_past_present_path(&abi, StateAliasing::Permitted, std::nullopt, 0, bound)->to_string(),
            "past-present kv=shared-buffer (fixed capacity, capture-eligible) max_len=4096");
  EXPECT_EQ(resolve_past_present_path(&abi, StateAliasing::Forbidden, std::nullopt, 0, bound)->shared_buffer, false);
  // An unset wish is not read as permitted. It keeps the growing past even though the provider
  // could share the buffer.
  EXPECT_EQ(resolve_past_present_path(&abi, std::nullopt, std::nullopt, 0, bound)->shared_buffer, false);
  // Binding is available but the capacity is unknown, so there is no size for a fixed buffer.
  // Under a requirement that is an error, not a quiet fall back to the growing past.
  EXPECT_EQ(resolve_past_present_path(&abi, StateAliasing::Required, std::nullopt, 0, ProviderKvFacts{std::nullopt, true})
                .error()
                .render(),
            "aliasing is 'required', but this deployment cannot alias present onto past: execution-provider "
            "fixed-capacity present binding is available, and the resolved KV capacity is unknown. Lower the "
            "requirement to 'permitted', or run on a provider that supports the shared KV buffer with a bounded max "
            "context");
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((DecodePath{DecodePathKind::StaticCache, 2048, {}, {}, false}.to_string()), "static-cache max_len=2048");

  std::map<std::string, std::string> aliases;
  register_state_port_alias(aliases, {0, "past.0", std::string("present.0"), StatePortAccess::ReadWrite});
  register_state_port_alias(aliases, {1, "past.1", std::string("present.1"), StatePortAccess::ReadOnly});
  register_state_port_alias(aliases, {2, "past.2", std::nullopt, StatePortAccess::ReadWrite});
  // The map runs from output name to input name. A read-only port and a port without an output add
  // no entry, so one pair is left of the three.
  EXPECT_EQ(aliases, (std::map<std::string, std::string>{{"present.0", "past.0"}}));

  // The standard Attention operator is found in a branch of an If, at any
  // depth; the com.microsoft one is another operator.
  using ostrel::onnx::ScanGraphProto;
  using ostrel::onnx::ScanNodeProto;
  auto node = [](std::string op, std::string domain) {
    ScanNodeProto n;
    n.op_type = std::move(op);
    n.domain = std::move(domain);
    return n;
  };
  // Builds MatMul followed by an If whose then branch is empty and whose else branch holds the
  // given node. A search that looked at top-level nodes alone, or stopped after the first branch,
  // would miss it.
  auto with_else_branch = [&](ScanNodeProto inner) {
    ScanGraphProto branch;
    branch.node.push_back(std::move(inner));
    ScanNodeProto if_node = node("If", "");
    if_node.attribute.push_back({"then_branch", ScanGraphProto{}, {}});
    if_node.attribute.push_back({"else_branch", std::move(branch), {}});
    ScanGraphProto g;
    g.node = {node("MatMul", ""), std::move(if_node)};
    return g;
  };
  EXPECT_FALSE(lacks_onnx_attention(with_else_branch(node("Attention", ""))));
  EXPECT_FALSE(lacks_onnx_attention(with_else_branch(node("Attention", "ai.onnx"))));
  EXPECT_TRUE(lacks_onnx_attention(with_else_branch(node("Attention", "com.microsoft"))));
  ScanGraphProto looped;
  ScanNodeProto scan = node("Scan", "");
  // This attribute holds its subgraphs in a list instead of the single-graph field, and the
  // Attention node lies one If deeper still, so both the list and the recursion have to be
  // followed.
  scan.attribute.push_back({"bodies", {}, {with_else_branch(node("Attention", ""))}});
  looped.node.push_back(std::move(scan));
  EXPECT_FALSE(lacks_onnx_attention(looped));
}

TEST(DecodePathChoice, StaticCacheRefusesPositions) {
  VELK_REQUIRE_FIXTURES(models().run);
  auto session = open_model("decoder_c");
  DecoderAbi abi = static_abi();
  PositionSpec positions;
  positions.input = "position_ids";
  auto r = build_decoder_state_for_path(session, DecodePath{DecodePathKind::StaticCache, 64, {}, {}, false}, &abi,
                                        positions, UINT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
            "past/present or generic decode path");
  // A windowed past/present path decodes through the full-graph step.
  auto a = open_model("decoder_a");
  DecoderAbi kv = kv_abi();
  // The kind is PastPresent, yet no runner is built: with a window of 512 the KV stays in the
  // state itself, where it can be trimmed. Window and sink count must be carried over from the
  // path for that.
  auto windowed = build_decoder_state_for_path(a, DecodePath{DecodePathKind::PastPresent, {}, 512, 4, false}, &kv,
                                               std::nullopt, UINT64_MAX);
  ASSERT_TRUE(windowed);
  EXPECT_FALSE(has_runner(windowed->runner));
  EXPECT_EQ(windowed->sliding_window, 512u);
  EXPECT_EQ(windowed->sink_tokens, 4u);
}

// A state whose cached KV holds R positions of [1, 1, R, 2], the value at
// each position being its absolute position.
DecoderState windowed_state(uint64_t window, uint64_t sinks, const std::vector<float>& positions) {
  DecoderState s;
  s.sliding_window = window;
  s.sink_tokens = sinks;
  s.carries_kv = true;
  s.kv_inputs = {"past"};
  // This name must equal the cached_kv key below and the declaration name given to the trim, since
  // the tensor is found by name.
  s.retained_length = positions.size();
  std::vector<float> data;
  // Each value is written twice to fill the last axis of width 2, so R positions give 2 x R
  // floats.
  for (float p : positions) data.insert(data.end(), {p, p});
  s.cached_kv["past"] = std::make_shared<OrtTensor>(
      std::move(*OrtTensor::from_vec_f32(data, {1, 1, static_cast<int64_t>(positions.size()), 2})));
  return s;
}

// Reads back one float per position by skipping the second copy. Because of at(), a rewind that
// keeps nothing must leave an empty tensor under the name, not remove the entry.
std::vector<float> kept(const DecoderState& s) {
  auto v = *s.cached_kv.at("past")->to_vec_f32();
  std::vector<float> out;
  for (size_t i = 0; i < v.size(); i += 2) out.push_back(v[i]);
  return out;
}

TEST(DecoderRewind, WindowedRewindAndTrim) {
  struct Case {
    uint64_t sinks;
    std::vector<float> retained;
    uint64_t target;
    std::vector<float> want;
    std::string error;
  };
  // The current length is 10 and the window 4, so the stored tail is positions 6 to 9, with sinks
  // 0 and 1 in front when there are two. Target 7 then keeps 2 sinks plus 7 - 6 = 1 tail position.
  // Target 1 cuts into the sinks. Target 4 falls between them and the tail, where nothing is
  // stored.
  const Case cases[] = {
      {0, {6, 7, 8, 9}, 8, {6, 7}, ""},
      {0, {6, 7, 8, 9}, 6, {}, ""},
      {0, {6, 7, 8, 9}, 5, {}, "cannot rewind sliding-window KV to absolute position 5; positions before 6 were evicted"},
      {2, {0, 1, 6, 7, 8, 9}, 7, {0, 1, 6}, ""},
      {2, {0, 1, 6, 7, 8, 9}, 2, {0, 1}, ""},
      {2, {0, 1, 6, 7, 8, 9}, 1, {0}, ""},
      {2, {0, 1, 6, 7, 8, 9}, 4, {},
       "cannot rewind sliding-window KV to absolute position 4; positions in the evicted gap [2, 6) are unavailable"},
  };
  for (const auto& c : cases) {
    DecoderState s = windowed_state(4, c.sinks, c.retained);
    auto check = check_decoder_rewind(s, 10, c.target, false, false);
    // The rewind runs even when the check has refused, so it must reach the same verdict on its
    // own.
    auto r = rewind_windowed_kv(s, 10, c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().render(), c.error);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
      // A refused rewind must leave the state as it was, so a caller can go on from the old
      // position.
      EXPECT_EQ(s.retained_length, c.retained.size());
      continue;
    }
    ASSERT_TRUE(check) << check.error().render();
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(kept(s), c.want) << c.target;
    EXPECT_EQ(s.retained_length, c.want.size());
    // kv_cursor is an absolute position while retained_length counts stored ones. After a rewind
    // to 7 with two sinks they are 7 and 3, so neither can stand in for the other.
    EXPECT_EQ(s.kv_cursor, c.target);
  }
  // Without a window the KV tensors can be rewound only with the help of the page mirror, which
  // the fourth argument announces. A target equal to the current length needs no work and passes
  // without one.
  DecoderState plain;
  plain.carries_kv = true;
  EXPECT_EQ(rewind_windowed_kv(plain, 10, 5).error().render(), "windowed rewind requires sliding-window state");
  EXPECT_EQ(check_decoder_rewind(plain, 10, 5, false, false).error().render(),
            "cannot rewind ORT KV tensors without paged KV materialization");
  EXPECT_TRUE(check_decoder_rewind(plain, 10, 5, true, false));
  EXPECT_TRUE(check_decoder_rewind(plain, 10, 10, false, false));

  // Trim: W 4, S 2 over 7 positions keeps [0, 2) and [3, 7); over 5 nothing.
  const std::vector<TensorDecl> decls{{"past", {1, 1, -1, 2}, ElementType::Float32}};
  // The tail begins at 7 - 4 = 3, past the two sinks, so position 2 alone is dropped and S + W = 6
  // remain. At length 5 the tail would begin at 1, inside the sinks, so nothing may be cut.
  DecoderState t = windowed_state(4, 2, {0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(trim_windowed_kv(t, decls, 7));
  EXPECT_EQ(kept(t), (std::vector<float>{0, 1, 3, 4, 5, 6}));
  EXPECT_EQ(t.retained_length, 6u);
  DecoderState u = windowed_state(4, 2, {0, 1, 2, 3, 4});
  ASSERT_TRUE(trim_windowed_kv(u, decls, 5));
  EXPECT_EQ(kept(u), (std::vector<float>{0, 1, 2, 3, 4}));
  EXPECT_EQ(u.retained_length, 5u);
}

TEST(DecoderRewind, RunnerAndLoopState) {
  VELK_REQUIRE_FIXTURES(models().run);
  auto session = open_model("decoder_a");
  DecoderAbi abi = kv_abi();
  auto state = build_decoder_state_for_path(session, DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}, &abi,
                                            std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state);
  // The last argument decides: when it is set, a runner-backed state is refused any real rewind,
  // and when it is clear the same request passes.
  EXPECT_EQ(check_decoder_rewind(*state, 10, 4, false, true).error().render(),
            "cannot rewind runner-backed decoder state to token 4; start a fresh session and replay the prefix instead");
  EXPECT_TRUE(check_decoder_rewind(*state, 10, 4, false, false));
  ASSERT_TRUE(step_decode_session(*state, {1, 2, 3}, 0));
  // Loop state is planted by hand after the runner has taken three tokens. It has no position axis
  // to cut back, so going from 3 to 1 cannot recover its earlier value; position 0 can, because
  // the state is simply discarded there.
  state->loop_state_values["h"] = std::make_shared<OrtTensor>(std::move(*OrtTensor::from_vec_f32({0}, {1})));
  state->position_bases = std::vector<int64_t>{3};
  EXPECT_EQ(rewind_decoder_runner(*state, 1).error().render(),
            "cannot rewind fixed loop-carried decoder state to token 1; reset to zero and replay the prefix instead");
  ASSERT_TRUE(rewind_decoder_runner(*state, 0));
  EXPECT_TRUE(state->loop_state_values.empty());
  EXPECT_FALSE(state->position_bases);
  EXPECT_EQ(runner_cursor(state->runner), 0u);
}

TEST(FullGraphStep, InputsAndBudget) {
  const TensorDecl i32{"ids", {-1, -1}, ElementType::Int32};
  auto t = build_integer_input({1, -1}, {1, 2}, i32);
  ASSERT_TRUE(t);
  // The int64 values are narrowed to the declared Int32 and stored little-endian, so -1 stays -1
  // as four 0xff bytes.
  EXPECT_EQ(*t->to_raw_bytes(), (std::vector<uint8_t>{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(build_integer_input({1}, {1, 1}, TensorDecl{"f", {1}, ElementType::Float32}).error().render(),
            "input 'f' must be Int64 or Int32, got Float32");

  // An open batch axis becomes 1 and the open sequence axis 2 becomes 0, giving a past of no
  // tokens. Any other open axis has no value to fall back on, so it is refused with its index.
  EXPECT_EQ(empty_kv_input(TensorDecl{"past", {-1, 8, -1, 64}, ElementType::Float16})->shape(), (Shape{1, 8, 0, 64}));
  EXPECT_EQ(empty_kv_input(TensorDecl{"past", {-1, -1, -1, 64}, ElementType::Float16}).error().render(),
            "cannot infer static dimension 1 for empty KV input 'past' shape [-1, -1, -1, 64]");

  // Unlike the empty KV input this allocates real zeros, so each axis after the batch must have a
  // concrete size; an open batch again becomes 1.
  EXPECT_EQ(zero_loop_state_input(TensorDecl{"h", {-1, 4}, ElementType::Float32})->shape(), (Shape{1, 4}));
  EXPECT_EQ(zero_loop_state_input(TensorDecl{"h", {}, ElementType::Float32}).error().render(),
            "state input 'h' has scalar shape; loop-carried state requires at least a batch axis");
  EXPECT_EQ(zero_loop_state_input(TensorDecl{"h", {1, -1}, ElementType::Float32}).error().render(),
            "state input 'h' has dynamic or invalid non-batch dimension 1 in shape [1, -1]; zero initialization "
            "requires every non-batch fixed-state dimension to be concrete");
  EXPECT_EQ(zero_loop_state_input(TensorDecl{"h", {1, 2}, ElementType::Int8}).error().render(),
            "state input 'h' has unsupported zero-initialization dtype Int8");
  // Sizes whose bytes do not fit, and one the host cannot provide: errors, not throws.
  EXPECT_EQ(zero_loop_state_input(TensorDecl{"h", {1, int64_t{1} << 31, int64_t{1} << 31}, ElementType::Float32})
                .error()
                .render(),
            "state tensor allocation byte size overflow");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's operator new aborts on a size it cannot provide
  // instead of throwing, so this case runs in the plain build only.
  const std::string huge =
      zero_loop_state_input(TensorDecl{"h", {1, int64_t{1} << 30, int64_t{1} << 28}, ElementType::Int64}).error().render();
  // 2^30 x 2^28 elements of 8 bytes are 2^61 bytes: representable, but not obtainable. Just the
  // start of the message is compared, because what follows the colon is not fixed by this test.
  EXPECT_EQ(huge.rfind("failed to allocate 2305843009213693952 bytes for loop-state input 'h': ", 0), 0u) << huge;
#endif

  const std::vector<TensorDecl> inputs{{"h", {-1, 4}, ElementType::Float32}, {"c", {1, 4}, ElementType::Float16}};
  // The sum is 4 x 4 bytes for h, its open batch counted as 1, plus 4 x 2 bytes for c: 24. A
  // budget equal to the need passes and one byte less fails.
  EXPECT_TRUE(check_fixed_state_budget(inputs, {"h", "c"}, 24));
  EXPECT_EQ(check_fixed_state_budget(inputs, {"h", "c"}, 23).error().render(),
            "decoder fixed-state initialization requires 24 bytes, but the configured host RAM admission budget is 23 "
            "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit");
  EXPECT_EQ(check_fixed_state_budget(inputs, {"x"}, 0).error().render(), "declared fixed-state input 'x' disappeared");

  // The text must name gather, in either letter case, and also speak of bounds. One of the two
  // alone does not count, as the last two entries show.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"Non-zero status running GATHER node: idx=900 must be within the inclusive range, out of bounds", true},
           {"Gather: indices element out of data bounds", true},
           {"idx=900 out of range", false},
           {"gather failed", false}})
    EXPECT_EQ(is_gather_index_overflow_text(text), want) << text;
}

TEST(ForwardStepHidden, NamedOutputsOfTheFullGraphPath) {
  VELK_REQUIRE_FIXTURES(models().run);
  auto session = open_model("decoder_a");
  DecoderAbi abi = kv_abi();
  kv::PageTable cache = kv::PageTable::new_ungoverned(16, 64);
  const uint64_t seq = cache.new_sequence();
  auto runner_state = build_decoder_state_for_path(session, DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false},
                                                   &abi, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(runner_state);
  DecoderParticipant with_runner{std::move(*runner_state), {1, 2}, 0};
  EXPECT_EQ(read_speculative_hidden_states(*session, nullptr, cache, seq, with_runner, {"h"}).error().render(),
            "speculative hidden-state outputs [\"h\"] are not exposed by the optimized decode runner; initialize the "
            "target with the legacy output-preserving decode path");
  // The refusal has to come before anything is fed, because seq is used again below by a second
  // participant that starts from zero fed tokens.
  EXPECT_EQ(with_runner.fed_tokens, 0u);

  auto state = build_decoder_state_for_path(session, DecodePath{}, &abi, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state);
  DecoderParticipant p{std::move(*state), {}, 0};
  for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
  // The logits output read as a hidden state gives the logits row itself.
  auto read = read_target_hidden_state(*session, nullptr, cache, seq, p, "logits");
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(read->first, read->second);
  EXPECT_EQ(argmax(read->first), models().reference[0]);
  // Gives the next call a pending token; otherwise it could end with the refusal for having
  // nothing new to feed instead of reaching the missing output name.
  p.context_tokens.push_back(argmax(read->first));
  EXPECT_EQ(read_speculative_hidden_states(*session, nullptr, cache, seq, p, {"hidden"}).error().render(),
            "target model did not expose hidden-state output 'hidden'");
}

TEST(ForwardStepPending, TokenBookkeeping) {
  DecoderParticipant p;
  p.state.carries_kv = true;
  p.context_tokens = {1, 2, 3};
  // The state claims more KV than there are tokens, which cannot come from feeding this context,
  // so it is an error and not treated as nothing to do.
  p.fed_tokens = 4;
  EXPECT_EQ(pending_step_tokens(p).error().render(), "session KV token count 4 exceeds logical context length 3");
  p.fed_tokens = 3;
  EXPECT_EQ(pending_step_tokens(p).error().render(), "session decode step has no new token to feed");
  p.fed_tokens = 1;
  // With one of three tokens fed, the pending ones are those from index 1 on, and the past length
  // equals the fed count.
  EXPECT_EQ(pending_step_tokens(p)->tokens, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(pending_step_tokens(p)->past_length, 1u);
  // Without carried KV the graph remembers nothing between steps, so the whole context is sent
  // again and the fed count of 1 no longer shortens it.
  p.state.carries_kv = false;
  EXPECT_EQ(pending_step_tokens(p)->tokens.size(), 3u);
  p.context_tokens.clear();
  EXPECT_EQ(pending_step_tokens(p).error().render(), "decode step requires at least one context token");
}

}  // namespace
}  // namespace corvane::decode

namespace corvane::decode {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  // The directories must exist first, because opening an ofstream does not create them.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A model package with one decoder component in two variants, found by
// discovery and decoded greedily through the variant's graph.
TEST(PackageDecode, DiscoveredVariantDecodesTheReference) {
  VELK_REQUIRE_FIXTURES(models().run);
  velk::testing::TempDir tmp("corvane_package_decode");
  const fs::path pkg = tmp.path() / "tiny.velkpackage";
  for (const char* v : {"plain", "gqa"}) {
    fs::create_directories(pkg / "variants" / v);
    // The two variants get different graphs under the same file name, so choosing the wrong
    // directory gives a model that the path of the case may not fit.
    fs::copy_file(models().path(std::string(v) == "plain" ? "decoder_a" : "decoder_b"),
                  pkg / "variants" / v / "decoder.onnx");
    // The tokenizer needs to exist for discovery to report it; its content plays no part, since
    // the test works on token ids.
    write_text(pkg / "variants" / v / "tokenizer.json", "{}");
  }
  write_text(pkg / "manifest.json", R"({"schema_version": "1.0", "components": {"decoder": {
      "component_name": "decoder", "variants": {
        "plain": {"variant_directory": "variants/plain", "ep": "CPUExecutionProvider",
                  "executor_info": {"velk": {"model_file": "decoder.onnx"}}, "additional_metadata": {"precision": "fp32"}},
        "gqa": {"variant_directory": "variants/gqa", "ep": "CPUExecutionProvider",
                "executor_info": {"velk": {"model_file": "decoder.onnx"}}, "additional_metadata": {"precision": "gqa"}}}}}})");

  struct Case {
    const char* name;
    VariantSelection selection;
    const char* variant;
    DecodePath path;
  };
  // GQA in capitals must match the gqa of the manifest, so precision is compared without regard to
  // case. The last case runs the plain variant through the generic path, which shows that the path
  // is chosen apart from the variant.
  const std::vector<Case> cases = {
      {"default", {}, "plain", DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}},
      {"by precision", {std::nullopt, std::nullopt, "GQA"}, "gqa", DecodePath{DecodePathKind::PastPresent, 256, {}, {}, true}},
      {"by name, full graph", {"plain", std::nullopt, std::nullopt}, "plain", DecodePath{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing selected, the package goes through the general directory discovery, which must
    // recognise it as a package and settle on a variant itself.
    auto dir = c.selection.variant || c.selection.precision ? discover_package_directory(pkg, c.selection)
                                                            : discover_directory(pkg);
    ASSERT_TRUE(dir) << dir.error().message();
    // Paths are compared by their text, so the expected one is resolved too; a temporary directory
    // reached through a symbolic link would otherwise differ from the discovered path.
    const fs::path variant = fs::canonical(pkg / "variants" / c.variant);
    EXPECT_EQ(dir->model_file, variant / "decoder.onnx");
    EXPECT_EQ(dir->tokenizer_file, variant / "tokenizer.json");

    ort::SessionConfig config;
    config.providers = {ort::cpu_provider_spec()};
    config.intra_op_threads = 1;
    auto opened = ort::create_session(env(), dir->model_file.string(), config);
    ASSERT_TRUE(opened) << opened.error().message();
    // The state builder takes a shared session handle, so ownership moves from the creation result
    // into a shared_ptr.
    std::shared_ptr<const ort::OrtSession> session(std::move(*opened));
    const DecoderAbi abi = kv_abi();
    auto state = build_decoder_state_for_path(session, c.path, &abi, std::nullopt, UINT64_MAX);
    ASSERT_TRUE(state) << state.error().render();
    kv::PageTable cache = kv::PageTable::new_ungoverned(16, 64);
    const uint64_t seq = cache.new_sequence();
    DecoderParticipant p{std::move(*state), {}, 0};
    for (int64_t t : models().prompt) p.context_tokens.push_back(static_cast<uint32_t>(t));
    std::vector<int64_t> got;
    for (int i = 0; i < kGenerate; ++i) {
      auto fast = greedy_decode_step(*session, nullptr, cache, seq, p);
      ASSERT_TRUE(fast) << fast.error().render();
      uint32_t token = 0;
      // Both kinds of path go through this loop: the past/present ones may answer here and the
      // generic one falls through to the logits row.
      if (*fast) {
        token = **fast;
      } else {
        auto row = decode_session_forward(*session, nullptr, cache, seq, p);
        ASSERT_TRUE(row) << row.error().render();
        token = argmax(*row);
      }
      got.push_back(token);
      p.context_tokens.push_back(token);
    }
    EXPECT_EQ(got, models().reference);
  }
}

}  // namespace
}  // namespace corvane::decode

namespace corvane::decode {
namespace {

TEST(LogitsExtraction, RowsByShapeAndTheOutputIndex) {
  auto rows = [](std::vector<float> v, Shape shape) {
    return logits_rows(*OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
  };
  using Rows = std::vector<std::vector<float>>;
  EXPECT_EQ(*rows({1, 2, 3}, {3}), (Rows{{1, 2, 3}}));
  EXPECT_EQ(*rows({1, 2, 3, 4}, {2, 2}), (Rows{{1, 2}, {3, 4}}));
  // [B, S, V]: the first batch entry's rows only.
  EXPECT_EQ(*rows({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}), (Rows{{1, 2}, {3, 4}}));
  // A zero extent is refused instead of giving an empty list, so callers that take the last row
  // always have one.
  EXPECT_EQ(rows({}, {1, 0, 4}).error().render(), "unsupported logits tensor shape: [1, 0, 4]");

  const std::vector<std::string> names = {"present.0.key", "logits"};
  EXPECT_EQ(*logits_output_index(names, "logits"), 1u);
  EXPECT_EQ(logits_output_index(names, std::nullopt).error().render(),
            "decoder logits role is unresolved; declare logits_output by giving the port the logits role in "
            "pipeline.workflow.components.<component>.ports.roles");
  EXPECT_EQ(logits_output_index(names, "scores").error().render(),
            "declared logits output 'scores' is not exposed by the graph");
}

// The last position's hidden state by shape; a hyper-connection state
// gives all C lanes of that position.
TEST(HiddenStateExtraction, LastPositionByShape) {
  // Fills the tensor with its own flat offsets, so an extracted slice shows where it was read
  // from. An empty shape has one element and a zero extent none, which lets the refused shapes
  // below be built as well.
  auto out = [](Shape shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= std::max<int64_t>(d, 0);
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return std::make_shared<OrtTensor>(*OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
  };
  auto range = [](float from, float to) {
    std::vector<float> v;
    for (float x = from; x < to; x += 1) v.push_back(x);
    return v;
  };
  const std::vector<std::string> names = {"logits", "hidden"};
  // The tensor under test sits at index 1, matching the place of "hidden" in names; outputs are
  // found by the position of their name.
  auto extract = [&](Shape shape) { return extract_target_hidden_state(names, {out({1, 1, 4}), out(shape)}, "hidden"); };
  EXPECT_EQ(*extract({6}), range(0, 6));
  // Three positions of width 4: the last one starts at 2 x 4 = 8 and ends before 12.
  EXPECT_EQ(*extract({3, 4}), range(8, 12));
  EXPECT_EQ(*extract({1, 3, 4}), range(8, 12));
  // [1, 5, 4, 8]: 32 values from offset 4 x 32.
  EXPECT_EQ(*extract({1, 5, 4, 8}), range(128, 160));
  // These cover a batch of two with three and with four axes, a sequence of length zero, five axes
  // and a scalar. A batch above one is refused here, whereas logits_rows reads the first entry.
  for (const Shape& refused : {Shape{2, 3, 4}, Shape{1, 0, 4}, Shape{2, 3, 1, 4}, Shape{1, 1, 1, 1, 4}, Shape{}}) {
    SCOPED_TRACE(ort::render_shape(refused));
    EXPECT_EQ(extract(refused).error().render(),
              fmt::format("unsupported target hidden-state tensor shape for 'hidden': {}", ort::render_shape(refused)));
  }
  // The name is known at index 1 but the run returned a single tensor, so the index must be
  // checked against the outputs and not just against the names.
  EXPECT_EQ(extract_target_hidden_state(names, {out({1, 1, 4})}, "hidden").error().render(),
            "hidden-state output index was out of range");
  EXPECT_EQ(extract_target_hidden_state(names, {out({1, 1, 4})}, "h2").error().render(),
            "target model did not expose hidden-state output 'h2'");
}

}  // namespace
}  // namespace corvane::decode
