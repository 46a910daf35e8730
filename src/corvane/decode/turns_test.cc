/*
 * Exercises turn rollback, KV rewinding, the printed record forms and per-layer KV lookup against
 * fixed expectations. The runner-backed tests decode a fixture model greedily, admit a turn or
 * move the KV, then decode on and compare the tokens with the fixture's reference sequence, so a
 * wrong KV state shows up as a wrong token. The others build their input from literals and mostly
 * walk a table of cases, comparing failures by their rendered text. Rewording a message or a
 * record therefore means changing the strings here too.
 */
#include "corvane/decode/turns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/decode/test_models.h"
#include "corvane/metadata/workflow/workflow_lowering.h"

namespace corvane::decode {
namespace {

using namespace testing;

// The result of from_vec_f32 is dereferenced without a test, so pass as many values as the shape's
// product: two values for {1, 2}, twelve for {1, 2, 3, 2}.
std::shared_ptr<OrtTensor> f32(std::vector<float> v, Shape s) {
  return std::make_shared<OrtTensor>(std::move(*OrtTensor::from_vec_f32(std::move(v), std::move(s))));
}

class TurnsTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F of this fixture. The plain TEST cases below use no fixture model and
  // so do not depend on it.
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
};

// A failed turn on a runner-backed target with loop state goes back to its
// baseline: KV length, pages, context, loop state and position bases.
TEST_F(TurnsTest, AbortRestoresTheBaseline) {
  auto session = open_model("decoder_a");
  DecoderAbi abi = kv_abi();
  auto state = build_decoder_state_for_path(session, DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}, &abi,
                                            std::nullopt, UINT64_MAX);
  ASSERT_TRUE(state);
  kv::PageTable cache = kv::PageTable::new_ungoverned(16, 64);
  const uint64_t seq = cache.new_sequence();
  // The participant starts with no context and nothing fed. The draft stays empty, which has to
  // agree with the `false` passed for engine_has_draft when the turn is aborted.
  DecoderParticipants parts{DecoderParticipant{std::move(*state), {}, 0}, std::nullopt};
  auto& target = parts.target;
  for (int64_t t : models().prompt) target.context_tokens.push_back(static_cast<uint32_t>(t));
  // The step consumes the prompt and yields a token inside two layers, a result and an optional
  // value, so both are tested before `**first` is read. The new token is appended to the context
  // but not yet fed, which leaves the context one longer than fed_tokens.
  auto first = greedy_decode_step(*session, nullptr, cache, seq, target);
  ASSERT_TRUE(first && *first);
  target.context_tokens.push_back(**first);
  // Loop state and position bases are planted by hand, so the snapshot taken at admission has
  // known values to bring back.
  target.state.loop_state_values["h"] = f32({1, 2}, {1, 2});
  target.state.position_bases = std::vector<int64_t>{5};

  auto turn = admit_atomic_decoder_turn(7, parts);
  ASSERT_TRUE(turn) << turn.error().render();
  // Read before the turn's own steps, this is the position the abort must return to. The counts
  // checked after the abort are compared with it.
  const uint64_t fed = target.fed_tokens;
  // Four steps move the runner, the pages and the context past the baseline, so the abort has real
  // work to undo in each of them.
  for (int i = 0; i < 4; ++i) {
    target.state.loop_state_values.clear();  // a runner step may not carry loop state forward
    auto t = greedy_decode_step(*session, nullptr, cache, seq, target);
    ASSERT_TRUE(t && *t) << (t ? "" : t.error().render());
    target.context_tokens.push_back(**t);
  }
  // These values differ from the admitted {1, 2} and {5}; a restore that skipped the loop state or
  // the position bases would leave them in place and fail the checks below.
  target.state.loop_state_values["h"] = f32({9, 9}, {1, 2});
  target.state.position_bases = std::vector<int64_t>{99};

  // The turn is moved in and used up by the abort, so a second attempt needs a new admission. No
  // page mirror is given because this KV lives in the runner and is not rebuilt from pages.
  auto outcome = restore_decoder_baseline(std::move(*turn), parts, ParticipantCache{&cache, seq, nullptr}, std::nullopt,
                                          false);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->kind, TurnOutcome::Kind::AbortToBaseline);
  EXPECT_EQ(outcome->transaction, 7u);
  EXPECT_EQ(outcome->baseline, 7u);
  EXPECT_EQ(outcome->reason, AbortReason::ExecutionFailure);
  EXPECT_TRUE(outcome->streams.empty());
  EXPECT_EQ(target.fed_tokens, fed);
  // The page table, the runner and fed_tokens each keep their own count of consumed positions.
  // Decoding can only resume correctly when the three agree.
  EXPECT_EQ(cache.length(seq), fed);
  EXPECT_EQ(runner_cursor(target.state.runner), fed);
  // One more than was fed: the token from the first step was in the context at admission but had
  // not gone through the model.
  EXPECT_EQ(target.context_tokens.size(), fed + 1);
  EXPECT_EQ(*target.state.loop_state_values.at("h")->to_vec_f32(), (std::vector<float>{1, 2}));
  EXPECT_EQ(target.state.position_bases, std::vector<int64_t>{5});
  // Decoding resumes as before the turn.
  target.state.loop_state_values.clear();
  // The token from before the turn comes first and five more follow, giving the six that are
  // compared with the start of the reference. A KV left at the wrong length would be likely to
  // change one of them.
  std::vector<int64_t> got{**first};
  for (int i = 0; i < 5; ++i) {
    auto t = greedy_decode_step(*session, nullptr, cache, seq, target);
    ASSERT_TRUE(t && *t);
    got.push_back(**t);
    target.context_tokens.push_back(**t);
  }
  EXPECT_EQ(got, std::vector<int64_t>(models().reference.begin(), models().reference.begin() + 6));

  // The draft topology must not change during a turn.
  auto again = admit_atomic_decoder_turn(8, parts);
  ASSERT_TRUE(again);
  // The turn was admitted without a draft, so adding one and passing `true` for engine_has_draft
  // makes the participants disagree with the baseline. The abort must refuse this with an error.
  parts.draft = DecoderParticipant{};
  EXPECT_EQ(restore_decoder_baseline(std::move(*again), parts, ParticipantCache{&cache, seq, nullptr}, std::nullopt, true)
                .error()
                .render(),
            "cannot abort atomic decoder turn: draft participant topology changed during execution; retain the "
            "admitted draft session until the turn resolves");
}

// The engine's rewinds and the turn abort share one KV rewind: the cases
// where a decoder keeps no KV, has no page table, or keeps a window whose
// pages the rewind also cuts. Each case runs through both roads.
TEST(KvRewind, OneRewindForTheEngineAndTheAbort) {
  struct Case {
    const char* name;
    bool carries_kv;
    bool window;
    bool pages;
    // The pages' length is set apart from the cursor, so a case can describe pages that hold fewer
    // positions than the decoder has consumed.
    uint64_t page_length;
    uint64_t cursor;
    uint64_t target;
    const char* refusal;  // nullptr: the rewind succeeds
    uint64_t pages_after;
  };
  // Without KV the target 2 is accepted although the pages hold 0 positions, because they are not
  // consulted. With a window and pages of 4, target 2 cuts both to 2. Pages of 2 cannot reach
  // target 3, so that rewind is refused and they stay at 2. Plain tensors need a mirror to be
  // rebuilt, so without one the pages stay at 4.
  const Case cases[] = {
      {"no KV: pages untouched", false, false, true, 0, 5, 2, nullptr, 0},
      {"window without a page table", true, true, false, 0, 4, 2, nullptr, 0},
      {"window and its pages", true, true, true, 4, 4, 2, nullptr, 2},
      {"pages shorter than the target", true, true, true, 2, 4, 3,
       "Failed to validate KV sequence 0 rewind to 3: ", 2},
      {"plain past tensors without a mirror", true, false, true, 4, 4, 2,
       "cannot rewind ORT KV tensors without paged KV materialization", 4},
  };
  for (const Case& c : cases) {
    // Five cases over two roads make ten runs. Page table, state, cursor and context are built
    // anew inside the loop, so one run cannot affect the next.
    for (const bool abort : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, abort ? "abort" : "engine"));
      kv::PageTable cache = kv::PageTable::new_ungoverned(16, 64);
      // The refusal text in the table names KV sequence 0, so this relies on a new page table
      // handing out 0 as its first sequence.
      const uint64_t seq = cache.new_sequence();
      if (c.page_length) {
        ASSERT_TRUE(cache.advance(seq, c.page_length));
      }
      DecoderState state;
      state.carries_kv = c.carries_kv;
      if (c.window) {
        // The window of 8 is wider than the 4 positions used, so nothing has slid out of it yet.
        // With cursor 4 the tensor has 4 * 2 = 8 values in shape {1, 4, 2}, and a rewind to 2 must
        // leave {1, 2, 2}.
        state.sliding_window = 8;
        state.retained_length = c.cursor;
        state.kv_cursor = c.cursor;
        state.cached_kv["past"] = f32(std::vector<float>(c.cursor * 2, 1.0f), {1, static_cast<int64_t>(c.cursor), 2});
      }
      uint64_t cursor = c.cursor;
      // Starts at the cursor whatever the page length is, so a success must visibly lower it to
      // the target and a refusal must leave it alone.
      uint64_t mirrored = c.cursor;
      std::vector<uint32_t> context(c.cursor, 7);
      kv::PageTable* pages = c.pages ? &cache : nullptr;
      BoxedStatus st;
      // The abort road also takes the context and a snapshot, here an empty one with neither
      // position bases nor loop state. The engine road passes default options, so a runner is not
      // refused and page failures use the general wording.
      if (abort) {
        st = restore_kv_baseline(ParticipantCache{pages, seq, nullptr, &mirrored}, state, cursor, c.target,
                                 std::vector<uint32_t>(c.target, 7), context, DecoderStateSnapshot{});
      } else {
        st = rewind_decoder_kv(KvRewindTarget{pages, seq, nullptr, &state, &cursor, &mirrored}, c.target, {});
      }
      if (c.refusal) {
        ASSERT_FALSE(st);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The table can then leave out the cause that follows the colon.
        EXPECT_EQ(st.error().render().rfind(c.refusal, 0), 0u) << st.error().render();
        // A refused rewind must not be half done: cursor and mirrored length keep their old
        // values, and the page length checked at the end covers the pages.
        EXPECT_EQ(cursor, c.cursor);
        EXPECT_EQ(mirrored, c.cursor);
      } else {
        ASSERT_TRUE(st) << st.error().render();
        EXPECT_EQ(cursor, c.target);
        EXPECT_EQ(mirrored, c.target);
        if (c.window) {
          EXPECT_EQ(state.cached_kv.at("past")->shape(), (Shape{1, static_cast<int64_t>(c.target), 2}));
        }
        if (abort) {
          EXPECT_EQ(context.size(), c.target);
        }
      }
      EXPECT_EQ(cache.length(seq), c.pages_after);
    }
  }
}

// A transaction ends once; resolving it again is refused and changes nothing.
TEST(TurnTransactionTest, ResolvesExactlyOnce) {
  auto aborted = TurnTransaction::begin(3);
  auto first = abort_turn(aborted, AbortReason::Cancellation);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, AbortReason::Cancellation);
  // The second abort gives another reason, yet the error tells only how the transaction was first
  // resolved and what was attempted.
  EXPECT_EQ(abort_turn(aborted, AbortReason::ExecutionFailure).error().render(),
            "turn transaction TurnTransactionId(3) is already aborted; cannot abort to the admitted baseline. Admit a "
            "new turn before staging or resolving more work");
  auto committed = TurnTransaction::begin(4);
  auto done = commit_turn(committed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, TurnOutcome::Kind::Committed);
  EXPECT_EQ(abort_turn(committed, AbortReason::ExecutionFailure).error().render(),
            "turn transaction TurnTransactionId(4) is already committed; cannot abort to the admitted baseline. Admit a "
            "new turn before staging or resolving more work");
  EXPECT_EQ(commit_turn(committed).error().render(),
            "turn transaction TurnTransactionId(4) is already committed; cannot commit durable state. Admit a new turn "
            "before staging or resolving more work");
  // The refused abort and the refused second commit must both leave the first resolution in place.
  EXPECT_EQ(committed.resolution, TurnResolution::Committed);
}

// The printed forms of the turn records and of the interpreter's node tree,
// compact and pretty, with strings escaped.
TEST(RecordForms, PrintTheTurnAndWorkflowRecords) {
  namespace sc = metadata::schema;
  using sc::DebugNode;
  const OutputStreamBaseline text{"text", "main", 4, 4, 2, false};
  // Transaction 7 and baseline 3 differ on purpose here, although begin() gives both the same
  // number; a printer that swapped them would be caught.
  TurnOutcome committed{TurnOutcome::Kind::Committed, 7, 3, {}, {}};
  TurnOutcome aborted{TurnOutcome::Kind::AbortToBaseline, 7, 3, AbortReason::Cancellation, {}};
  TurnOutcome restoring = aborted;
  restoring.streams.push_back(text);
  // The quotes and the newline in the operation must come out escaped, as `\"hi\"\n`, so the
  // record stays on one line in the compact form.
  const sc::TurnTransactionResolutionError resolution{7, TurnResolution::Aborted, "say \"hi\"\n"};

  metadata::LoweredStep transfer{metadata::LoweredTransfer{"x", "x_gpu", metadata::WorkflowDevice::Cuda}};
  metadata::LoweredInvoke invoke;
  invoke.component = "decoder";
  invoke.outputs = {{"logits", "l"}};
  metadata::LoweredEmit emit;
  emit.value = "l";
  emit.output = "tokens";
  // Mode 1 prints as Append and the set axis as Some(1), while `when`, `valid_length` and `stream`
  // are left unset and print as None. The effect pair prints as consumes s0, produces s1.
  emit.mode = 1;
  emit.axis = 1;
  emit.effect_name = "stream";
  emit.effect = {"s0", "s1"};
  metadata::LoweredSequence seq;
  seq.nodes.push_back(metadata::LoweredStep{std::move(invoke)});
  seq.nodes.push_back(metadata::LoweredStep{metadata::LoweredIsland{2}});
  const metadata::LoweredStep tree{std::move(seq)};

  struct Case {
    const char* name;
    DebugNode node;
    std::string compact;
    std::string pretty;  // empty: not checked
  };
  // The pretty form indents four spaces per level and ends each entry with a comma, but an empty
  // list or map stays on its line as [] or {}. The order matters: the check after the loop picks
  // the committed record by index 5.
  const Case cases[] = {
      {"id 0", sc::turn_transaction_id_form(0), "TurnTransactionId(0)", "TurnTransactionId(\n    0,\n)"},
      {"id max", sc::turn_transaction_id_form(UINT64_MAX), "TurnTransactionId(18446744073709551615)", ""},
      {"baseline", sc::turn_baseline_id_form(3), "TurnBaselineId(3)", ""},
      {"stream id escaped", sc::output_stream_id_form("a\"b\\c\t"), R"(OutputStreamId("a\"b\\c\t"))", ""},
      {"baseline record", debug_node(text),
       R"(OutputStreamBaseline { output: "text", stream: OutputStreamId("main"), head: 4, sequence: 4, lineage: 2, closed: false })",
       "OutputStreamBaseline {\n    output: \"text\",\n    stream: OutputStreamId(\n        \"main\",\n    ),\n    head: 4,\n"
       "    sequence: 4,\n    lineage: 2,\n    closed: false,\n}"},
      {"committed", debug_node(committed),
       "Committed { transaction: TurnTransactionId(7), baseline: TurnBaselineId(3) }",
       "Committed {\n    transaction: TurnTransactionId(\n        7,\n    ),\n    baseline: TurnBaselineId(\n        3,\n    ),\n}"},
      {"abort without streams", debug_node(aborted),
       "AbortToBaseline { transaction: TurnTransactionId(7), baseline: TurnBaselineId(3), reason: Cancellation, "
       "streams: [] }",
       "AbortToBaseline {\n    transaction: TurnTransactionId(\n        7,\n    ),\n    baseline: TurnBaselineId(\n"
       "        3,\n    ),\n    reason: Cancellation,\n    streams: [],\n}"},
      {"abort with a stream", debug_node(restoring),
       "AbortToBaseline { transaction: TurnTransactionId(7), baseline: TurnBaselineId(3), reason: Cancellation, "
       "streams: [OutputStreamBaseline { output: \"text\", stream: OutputStreamId(\"main\"), head: 4, sequence: 4, "
       "lineage: 2, closed: false }] }",
       ""},
      {"resolution error", resolution.debug_form(),
       R"(TurnTransactionResolutionError { transaction: TurnTransactionId(7), resolution: Aborted, operation: "say \"hi\"\n" })",
       ""},
      {"transfer", metadata::workflow_node_debug(transfer),
       R"(Transfer { input: "x", output: "x_gpu", device: Cuda })", ""},
      {"node tree", metadata::workflow_node_debug(tree),
       R"(Sequence { nodes: [Invoke { component: "decoder", inputs: {}, outputs: {"logits": "l"}, effects: [] }, )"
       R"(ExecutionIsland { id: 2 }] })",
       "Sequence {\n    nodes: [\n        Invoke {\n            component: \"decoder\",\n            inputs: {},\n"
       "            outputs: {\n                \"logits\": \"l\",\n            },\n            effects: [],\n        },\n"
       "        ExecutionIsland {\n            id: 2,\n        },\n    ],\n}"},
      {"emit", metadata::workflow_node_debug(metadata::LoweredStep{emit}),
       R"(Emit { value: "l", when: None, valid_length: None, output: "tokens", stream: None, mode: Append, )"
       R"(axis: Some(1), effect_name: "stream", effect: EffectTransition { consumes: "s0", produces: "s1" } })",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node.render(), c.compact);
    if (!c.pretty.empty()) {
      EXPECT_EQ(c.node.render(true), c.pretty);
    }
  }
  EXPECT_EQ(outcome_debug(committed), cases[5].compact);
  // Names are compared exactly, so a different capital letter makes a different name.
  EXPECT_TRUE(sc::name_set_contains({"a", "tokens"}, "tokens"));
  EXPECT_FALSE(sc::name_set_contains({"a", "tokens"}, "Tokens"));
}

TEST_F(TurnsTest, RunnerKvExportAndImport) {
  auto a = open_model("decoder_a");
  DecoderAbi abi = kv_abi();
  auto src = build_decoder_state_for_path(a, DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}, &abi,
                                          std::nullopt, UINT64_MAX);
  auto dst = build_decoder_state_for_path(a, DecodePath{DecodePathKind::PastPresent, {}, {}, {}, false}, &abi,
                                          std::nullopt, UINT64_MAX);
  ASSERT_TRUE(src && dst);
  std::vector<uint32_t> prompt(models().prompt.begin(), models().prompt.end());
  // Only the source decodes the prompt, from position 0. The destination gets its past solely
  // through the import, told that it covers prompt.size() positions.
  ASSERT_TRUE(step_decode_session(*src, prompt, 0));
  auto exported = export_kv_zero_copy(*src);
  ASSERT_TRUE(exported) << exported.error().render();
  ASSERT_TRUE(import_kv_zero_copy(*dst, prompt.size(), std::move(*exported)));
  auto row = step_decode_session(*dst, {static_cast<uint32_t>(models().reference[0])}, prompt.size());
  ASSERT_TRUE(row);
  // The index of the greatest value in the last row is the greedy token. Feeding reference token 0
  // at position prompt.size() must give reference token 1, which shows that the moved KV carries
  // the prompt.
  EXPECT_EQ(std::max_element(row->back().begin(), row->back().end()) - row->back().begin(), models().reference[1]);

  DecoderState static_state;
  EXPECT_EQ(export_kv_zero_copy(static_state).error().render(), "no ZeroCopyRebind PastPresent runner to export KV from");
  EXPECT_EQ(import_kv_zero_copy(static_state, 0, {}).error().render(),
            "no ZeroCopyRebind PastPresent runner to import KV into");
}

TEST(LayerKv, NamesBlocksAndAxes) {
  // Names are taken in pairs, key then value, one pair per layer. Four past names make two layers,
  // and layer 1 gets entries 2 and 3 of each list.
  auto ports = layer_kv_port_names({"p0k", "p0v", "p1k", "p1v"}, {"o0k", "o0v", "o1k", "o1v"});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1].past_key, "p1k");
  EXPECT_EQ(ports[1].present_value, "o1v");

  // [1, heads 2, tokens 3, dim 2] where each value names (head, token, dim).
  std::vector<float> kv;
  // Head 1, token 2, dim 1 becomes 121, so a value found in the wrong place tells which axes were
  // mixed up.
  for (int h = 0; h < 2; ++h)
    for (int t = 0; t < 3; ++t)
      for (int d = 0; d < 2; ++d) kv.push_back(static_cast<float>(h * 100 + t * 10 + d));
  std::vector<std::shared_ptr<OrtTensor>> outputs{f32(kv, {1, 2, 3, 2}), f32(kv, {1, 2, 3, 2})};
  const std::vector<LayerKvNames> names{{"k", "v"}};
  auto collected = collect_named_outputs(names, {{"k", 0}, {"v", 1}}, outputs);
  ASSERT_TRUE(collected);
  auto blocks = layer_kv_blocks(*collected, names, KvLayout{2, 2, 2});
  ASSERT_TRUE(blocks) << blocks.error().render();
  // The tensor has batch 1 and is already in head, token, dim order, so the block must equal the
  // input value for value; the 3 tokens come from declared axis 2.
  EXPECT_EQ((*blocks)[0].key, kv);
  EXPECT_EQ((*blocks)[0].tokens, 3u);
  EXPECT_EQ(collect_named_outputs(names, {{"k", 0}}, outputs).error().render(), "missing output 'v'");
  EXPECT_EQ(export_named_kv(names, {{"k", outputs[0]}}).error().render(), "exported KV missing 'v'");

  // A [batch, tokens, heads, dim] tensor is found by its head count when the
  // contract gives no sequence axis; equal head and token counts are refused.
  auto axes = locate_kv_axes("k", {1, 5, 2, 2}, KvLayout{2, 2, std::nullopt});
  ASSERT_TRUE(axes);
  // With 2 heads, axis 2 is the head axis and axis 1, of size 5, is the sequence. The last axis
  // also has size 2 but is the head size, so it does not make the choice ambiguous.
  EXPECT_EQ(axes->head, 2u);
  EXPECT_EQ(axes->seq, 1u);
  EXPECT_EQ(locate_kv_axes("past.3.key", {1, 8, 8, 64}, KvLayout{8, 64, std::nullopt}).error().render(),
            "cannot tell the head axis of KV tensor 'past.3.key' from shape [1, 8, 8, 64]: axes 1 and 2 both have size "
            "8; declare the KV layout of the port");
  auto declared = locate_kv_axes("past.3.key", {1, 8, 8, 64}, KvLayout{8, 64, 2});
  ASSERT_TRUE(declared);
  // The same shape that was refused above is accepted once axis 2 is declared as the sequence,
  // since that leaves axis 1 for the heads.
  EXPECT_EQ(declared->head, 1u);
}

}  // namespace
}  // namespace corvane::decode
