/*
 * Drives small models through sequences of runs and checks that every shortcut of a decode loop
 * gives the same result as doing the work in full. Many tests step two sessions side by side, one
 * with the memo switched off as the reference, and compare output bytes, then look into the
 * executor for memo state, counters, compile records and cached views. Order matters in them,
 * since each run is judged against the bindings the one before left. Further tests cover executor
 * teardown and owned buffers against a fake provider, the classification of growing symbols, the
 * runtime shape rules and the binding signature.
 */
#include "ostrel/session/run/decode_memo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>

#include "ostrel/onnx/text_format.h"
#include "ostrel/session/executor/growing_symbols.h"
#include "ostrel/session/run/fake_device_provider.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/session/session_builder.h"
#include "ostrel/session/test_util.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::session {
namespace {

using testing::FakeDeviceProvider;
using testing::GraphBuilder;
using testing::ScopedEnv;
using ::testing::HasSubstr;

// An entry that starts with a digit becomes a fixed extent and anything else a named symbol, so
// {"batch", "4"} declares a symbolic first dim and a fixed second one. The element type is always
// float.
std::string tensor_type(const std::vector<std::string>& dims) {
  std::string out = "type { tensor_type { elem_type: 1 shape {";
  for (const std::string& d : dims) {
    if (std::isdigit(static_cast<unsigned char>(d[0])))
      out += fmt::format(" dim {{ dim_value: {} }}", d);
    else
      out += fmt::format(" dim {{ dim_param: \"{}\" }}", d);
  }
  return out + " } } }";
}

// A decoder-shaped step: a KV cache that grows by one row per step, a
// batch-sized branch, fixed-shape views and a fixed-shape branch.
// With `view_chain`, also a view of an intermediate value (which keeps its
// buffer from step to step).
std::string decode_step_model(bool view_chain = false) {
  std::string g;
  // These nodes come first in the graph text. x2 is computed by the model, so its buffer is the
  // executor's, unlike x, whose buffer belongs to the caller; the view tests need a source of each
  // kind.
  if (view_chain) {
    g += R"(node { op_type: "Add" input: "x" input: "x" output: "x2" })";
    g += R"(node { op_type: "Reshape" input: "x2" input: "flat" output: "xr2" })";
    g += R"(node { op_type: "Mul" input: "xr2" input: "xr2" output: "sq2" })";
    g += R"(output { name: "sq2" })";
  }
  // Joining on axis 2 turns {1, 2, past, 4} and {1, 2, 1, 4} into {1, 2, past + 1, 4}, so one
  // decode step adds one row.
  g += R"(node { op_type: "Concat" input: "past_key" input: "x" output: "present_key" attribute { name: "axis" i: 2 type: INT } })";
  g += R"(node { op_type: "Neg" input: "present_key" output: "neg_key" })";
  g += R"(node { op_type: "Relu" input: "h" output: "r" })";
  g += R"(node { op_type: "Add" input: "r" input: "w" output: "y" })";
  // x has 1 * 2 * 1 * 4 = 8 elements, which the constant target turns into {2, 4}; the Transpose
  // then gives {4, 2}. Neither depends on a symbol, so both stay fixed while the cache grows.
  g += R"(node { op_type: "Reshape" input: "x" input: "flat" output: "xr" })";
  g += R"(node { op_type: "Transpose" input: "xr" output: "xt" attribute { name: "perm" ints: 1 ints: 0 type: INTS } })";
  g += R"(node { op_type: "Mul" input: "xt" input: "xt" output: "sq" })";
  g += R"(initializer { name: "w" dims: 4 data_type: 1 float_data: 1 float_data: 2 float_data: 3 float_data: 4 })";
  g += R"(initializer { name: "flat" dims: 2 data_type: 7 int64_data: 2 int64_data: 4 })";
  g += fmt::format("input {{ name: \"past_key\" {} }}", tensor_type({"1", "2", "past", "4"}));
  g += fmt::format("input {{ name: \"x\" {} }}", tensor_type({"1", "2", "1", "4"}));
  g += fmt::format("input {{ name: \"h\" {} }}", tensor_type({"batch", "4"}));
  for (const char* out : {"present_key", "neg_key", "y", "xr", "sq"}) g += fmt::format("output {{ name: \"{}\" }}", out);
  return fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", g);
}

// Failures are thrown because a fatal gtest assertion cannot be used in a function that returns a
// value. Without a provider the session builder keeps its default.
RtSession load(const std::string& text, std::shared_ptr<ep::ExecutionProvider> provider = nullptr) {
  auto bytes = onnx::parse_text_format_model(text);
  if (!bytes) throw std::runtime_error(bytes.error().message());
  std::vector<uint8_t> model(bytes->begin(), bytes->end());
  auto session = provider ? load_session(SessionBuilder().model_bytes(std::move(model)).attach_shared_handle(provider))
                          : load_session(SessionBuilder().model_bytes(std::move(model)));
  if (!session) throw std::runtime_error(session.error().message());
  return std::move(*session);
}

Tensor iota(std::vector<uint64_t> shape, float start) {
  // The product starts at 1, so an empty shape yields one element, and any zero extent yields
  // none.
  uint64_t n = std::accumulate(shape.begin(), shape.end(), uint64_t{1}, std::multiplies<>());
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  auto t = Tensor::from_host_data(ir::DataType::Float32, std::move(shape),
                                  {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

struct Step {
  // Outputs are compared as raw bytes with no tolerance, so a test that expects equality asks for
  // bit-identical results.
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
  bool operator==(const Step&) const = default;
};

// The outputs of one run, as extents and bytes.
std::vector<Step> run_steps(RtSession& s, const std::vector<RunInput>& inputs) {
  auto out = run_session(s, inputs);
  if (!out) throw std::runtime_error(out.error().message());
  std::vector<Step> result;
  for (const Tensor& t : *out)
    result.push_back(Step{{t.shape().begin(), t.shape().end()}, {t.host_bytes().begin(), t.host_bytes().end()}});
  return result;
}

// One decode step at cache length `past` and batch `batch`.
std::vector<Step> step(RtSession& s, uint64_t past, uint64_t batch) {
  // The inputs follow from past and batch alone, so two sessions given the same step see the same
  // bytes. The cache values start at past, which makes the data differ from step to step, and h
  // starts at -3 so that the Relu has negative values to cut.
  Tensor pk = iota({1, 2, past, 4}, static_cast<float>(past)), x = iota({1, 2, 1, 4}, 0.5f),
         h = iota({batch, 4}, -3.0f);
  return run_steps(s, {{"past_key", &pk}, {"x", &x}, {"h", &h}});
}

struct Counts {
  uint64_t primed, rebuilt, replayed, ineligible;
  bool operator==(const Counts&) const = default;
};
Counts counts(const RtSession& s) {
  const DecodeMemoCounters& c = s.executor->memo_counters;
  // The values are listed in the order in which Counts declares its fields; swapping two of them
  // would compile and compare the wrong counters.
  return {c.primed, c.rebuilt, c.replayed, c.ineligible};
}
// Lets gtest print the four counters by name when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "primed=" << c.primed << " rebuilt=" << c.rebuilt << " replayed=" << c.replayed
            << " ineligible=" << c.ineligible;
}

TEST(DecodeMemo, FollowsTheDecodeLoopAndMatchesPlainResolution) {
  RtSession memo = load(decode_step_model());
  RtSession plain = load(decode_step_model());
  // Switched off before the first run, so this session never gets a memo and its outputs come from
  // plain resolution throughout.
  plain.executor->switches.decode_memo = false;
  // (past, batch) per run, and the memo's state after it.
  struct Case {
    uint64_t past, batch;
    MemoState state;
  };
  // The order of the rows is part of the test, as each state follows from the rows above it. At
  // (12, 3) the memo, whose only grown symbol is past, refuses the changed batch; the candidate
  // (11, 1) is smaller in both symbols, so the rebuilt memo counts both as grown. That is why (2,
  // 4) still replays although past falls from 13 to 2.
  const std::vector<Case> runs = {
      {3, 2, MemoState::Primed},     // nothing to compare with
      {3, 2, MemoState::Primed},     // nothing grew
      {4, 2, MemoState::Rebuilt},    // past grew
      {5, 2, MemoState::Replayed},   // past grew again
      {9, 2, MemoState::Replayed},   // any value of a grown symbol
      {9, 1, MemoState::Primed},     // a non-grown symbol shrank
      {10, 1, MemoState::Rebuilt},   // grew from the candidate the miss left
      {11, 1, MemoState::Replayed},
      {12, 3, MemoState::Rebuilt},   // a non-grown symbol grew too
      {13, 4, MemoState::Replayed},  // both are grown symbols now
      {2, 4, MemoState::Replayed},   // only grown symbols differ, even downwards
  };
  for (const Case& c : runs) {
    SCOPED_TRACE(fmt::format("past={} batch={}", c.past, c.batch));
    EXPECT_EQ(step(memo, c.past, c.batch), step(plain, c.past, c.batch));
    EXPECT_EQ(memo.executor->memo_state, c.state);
  }
  // The eleven runs split into primed at rows 1, 2 and 6, rebuilt at rows 3, 7 and 9, and replayed
  // at the other five.
  EXPECT_EQ(counts(memo), (Counts{3, 3, 5, 0}));
  // A switched-off memo is not an ineligible run: that counter moves only when the switch is on
  // and the provider declines.
  EXPECT_EQ(counts(plain), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(plain.executor->memo_state, MemoState::None);
}

// Runs with the same inputs as the run before take its table back and skip
// the compilation pass, while values whose shapes only the data settles
// (a Reshape to a target that is an input, NonZero) still follow the data.
TEST(RepeatedRuns, TheSameInputsTakeBackTheTableAndSkipTheCompilation) {
  std::string g;
  g += R"(node { op_type: "Relu" input: "x" output: "r" })";
  // The target is a graph input here, not a constant, so the extents of y cannot be settled from
  // the declared shapes. The count of NonZero depends on the data in the same way.
  g += R"(node { op_type: "Reshape" input: "r" input: "target" output: "y" })";
  g += R"(node { op_type: "NonZero" input: "r" output: "nz" })";
  g += R"(node { op_type: "Neg" input: "nz" output: "z" })";
  g += fmt::format("input {{ name: \"x\" {} }}", tensor_type({"n", "4"}));
  g += R"(input { name: "target" type { tensor_type { elem_type: 7 shape { dim { dim_value: 2 } } } } })";
  g += R"(output { name: "y" } output { name: "z" })";
  const std::string model =
      fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", g);
  auto run = [](RtSession& s, uint64_t n, float start, std::vector<int64_t> target) {
    Tensor x = iota({n, 4}, start);
    auto t = Tensor::from_host_data(ir::DataType::Int64, {2},
                                    {reinterpret_cast<const uint8_t*>(target.data()), target.size() * 8});
    EXPECT_TRUE(t.has_value());
    return run_steps(s, {{"x", &x}, {"target", &*t}});
  };
  // The shortcut for repeated inputs belongs to both resolution paths, so the same expectations
  // have to hold with the memo on and off.
  for (bool memo : {true, false}) {
    SCOPED_TRACE(memo ? "memo" : "no memo");
    RtSession s = load(model);
    s.executor->switches.decode_memo = memo;
    struct Case {
      uint64_t n;
      float start;
      std::vector<int64_t> target;
      bool unchanged;  // the table and inputs of the run before
      bool settled;    // its pass, run or skipped, left every kernel as it was
    };
    // With n=3 and start -5 the values run from -5 to 6, so six are positive and NonZero gives {2,
    // 6}. With start -2 they run to 9 and give {2, 9}, yet the input extents are the same and the
    // table counts as unchanged. The last row returns to n=3 and still counts as changed, because
    // only the run directly before is compared.
    const Case runs[] = {
        {3, -5, {2, 6}, false, false}, {3, -5, {2, 6}, true, true}, {3, -5, {2, 6}, true, true},
        {3, -2, {6, 2}, true, true},    // other data, other output shapes
        {2, -2, {4, 2}, false, false},  // other extents: new kernels
        {2, -2, {4, 2}, true, true},    {3, -5, {3, 4}, false, false},
    };
    for (const Case& c : runs) {
      SCOPED_TRACE(fmt::format("n={} start={}", c.n, c.start));
      // A new session per row serves as the reference: it has no earlier run whose table or
      // kernels it could wrongly take over.
      RtSession fresh = load(model);
      EXPECT_EQ(run(s, c.n, c.start, c.target), run(fresh, c.n, c.start, c.target));
      EXPECT_EQ(s.executor->compile_pass_unchanged, c.unchanged);
      // The generation is set only after a pass that left the kernels alone, so the first run at
      // new extents has to leave it empty.
      EXPECT_EQ(s.executor->settled_compile_generation.has_value(), c.settled);
    }
  }
}

TEST(DecodeMemo, ReplayedTablesHoldFixedValuesAndLeaveUnboundOnesOut) {
  RtSession s = load(decode_step_model());
  // With verification on, each replay also resolves everything from scratch and throws on a
  // difference, so the loop below checks the whole table and not just the three values it names.
  s.executor->switches.decode_memo_verify = true;
  const ir::Graph& g = s.executor->graph;
  auto id = [&](const std::string& name) { return s.executor->value_names.at(name); };
  // The four steps prime at 3, rebuild at 4 and replay at 5 and 6, so the checks in the loop cover
  // all three ways of getting a table.
  for (uint64_t past : {3, 4, 5, 6}) {
    step(s, past, 1);
    // The table of the run is kept for the next one: it holds every value
    // with declared dims that evaluate (fixed ones on every path).
    const ResolvedShapes& t = s.executor->retained_eligible_shapes;
    // y is h plus a four-element constant, so its extents are {batch, 4}, here {1, 4}. The batch
    // stays at 1 during the loop and is therefore not a grown symbol.
    EXPECT_EQ(t.at(id("y")), (std::vector<uint64_t>{1, 4}));
    // This is the entry that must follow the loop: a replay that treated it as invariant would
    // keep the extents the memo was built with.
    EXPECT_EQ(t.at(id("past_key")), (std::vector<uint64_t>{1, 2, past, 4}));
    EXPECT_EQ(t.at(id("sq")), (std::vector<uint64_t>{4, 2}));
  }
  EXPECT_EQ(s.executor->memo_counters.replayed, 2u);
  const DecodePlanMemo& memo = *s.executor->decode_memo;
  // Only past changed between the candidate and the run that built the memo.
  EXPECT_EQ(memo.grown.size(), 1u);
  // A fixed-shape value is an invariant shape; one mentioning past depends.
  auto invariant = [&](ir::ValueId v) {
    return std::any_of(memo.invariant.begin(), memo.invariant.end(), [&](const auto& e) { return e.first == v; });
  };
  EXPECT_TRUE(invariant(id("sq")));
  EXPECT_FALSE(invariant(id("past_key")));
  // Checked apart from the invariant list: a value missing from both lists would be dropped by the
  // first replay instead of evaluated.
  EXPECT_NE(std::find(memo.dependent.begin(), memo.dependent.end(), id("past_key")), memo.dependent.end());
  (void)g;
}

TEST(DecodeMemo, ReplayedStepsGetTheKernelsAFullCompilationGives) {
  RtSession memo = load(decode_step_model(true));
  RtSession plain = load(decode_step_model(true));
  plain.executor->switches.decode_memo = false;
  // Equal outputs alone would not show a needless or skipped compilation, so the records of every
  // plan step and the number of kernel cache misses are compared as well.
  auto same_kernels = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(memo.executor->compile_records, plain.executor->compile_records);
    EXPECT_EQ(memo.executor->kernel_cache.misses, plain.executor->kernel_cache.misses);
  };
  // The repeated 3 adds a run whose extents did not change before growth starts. The sequence is
  // primed twice, rebuilt at 4 and replayed at 5 and 6.
  for (uint64_t past : {3, 3, 4, 5, 6}) {
    EXPECT_EQ(step(memo, past, 2), step(plain, past, 2));
    same_kernels("decode step");
  }
  ASSERT_EQ(memo.executor->memo_state, MemoState::Replayed);
  // A record replaced between steps (as a run that met other shapes does)
  // is compiled again by the next step, although its inputs did not change.
  const ir::ValueId h = memo.executor->value_names.at("h");
  // Finds the plan index of the step whose first input is h, which in this model is the Relu. Both
  // sessions load the same model, so the index found in one is used for the other.
  size_t relu = 0;
  while (memo.executor->plan[relu].inputs.empty() || memo.executor->plan[relu].inputs[0] != h) ++relu;
  for (RtSession* s : {&memo, &plain}) {
    // h has extents {2, 4} in this test, so {7, 4} cannot match the next run. Forgetting the
    // recorded variant goes with it, so that the edited record is not taken as still current.
    s->executor->compile_records[relu]->input_shapes = {{7, 4}};
    s->executor->forget_recorded_variant(relu);
  }
  EXPECT_EQ(step(memo, 7, 2), step(plain, 7, 2));
  same_kernels("after a replaced record");
  // The record must be back at the real extents of h, which proves the step was compiled again and
  // not held through the replay.
  EXPECT_EQ(memo.executor->compile_records[relu]->input_shapes, (std::vector<std::vector<uint64_t>>{{2, 4}}));
  // A batch that changes misses the memo: every step is compared again.
  EXPECT_EQ(step(memo, 8, 3), step(plain, 8, 3));
  same_kernels("after a miss");
}

// Through a memo's replays a step that reads only values the memo holds
// fixed holds its record unread; one whose values grow is checked at every
// step and follows the growth.
TEST(DecodeMemo, ReplaysHoldTheRecordsOfFixedStepsUnread) {
  RtSession memo = load(decode_step_model());
  RtSession plain = load(decode_step_model());
  plain.executor->switches.decode_memo = false;
  const SessionExecutor& ex = *memo.executor;
  // Looks a plan step up by the name of the value it reads first, so the test does not depend on
  // the order in which the plan lists its steps.
  auto step_reading = [&](const char* name) {
    const ir::ValueId id = ex.value_names.at(name);
    size_t i = 0;
    while (ex.plan[i].inputs.empty() || ex.plan[i].inputs[0] != id) ++i;
    return i;
  };
  // The two steps stand for the two kinds: the Relu reads h, fixed while batch stays at 2, and the
  // Concat reads past_key, which grows with each step.
  const size_t relu = step_reading("h"), concat = step_reading("past_key");
  for (uint64_t past : {3, 4, 5, 6, 7}) {
    SCOPED_TRACE(fmt::format("past={}", past));
    EXPECT_EQ(step(memo, past, 2), step(plain, past, 2));
  }
  ASSERT_EQ(ex.memo_state, MemoState::Replayed);
  // An odd regime number goes with a table held by the memo, as the check after the miss at the
  // end confirms from the other side.
  EXPECT_EQ(ex.table_regime % 2, 1u);
  EXPECT_TRUE(ex.step_replays[relu].stable);
  // A record counts as held only for the regime it was noted in, so a stale number from an earlier
  // stretch of replays would not do.
  EXPECT_EQ(ex.step_replays[relu].held_regime, ex.table_regime);
  // Either missing flag is enough here: the Concat must not be both ready and stable, as its
  // record would then go unread while its input grows.
  EXPECT_FALSE(ex.step_replays[concat].ready && ex.step_replays[concat].stable);
  // Another batch leaves the memo: the fixed step is checked again.
  EXPECT_EQ(step(memo, 8, 3), step(plain, 8, 3));
  // Leaving the memo must end the hold. Otherwise the Relu would keep a kernel chosen for batch 2
  // while h now has three rows.
  EXPECT_NE(ex.step_replays[relu].held_regime % 2, 1u);
}

TEST(DecodeMemo, VerificationCatchesAReplayThatDiverges) {
  RtSession s = load(decode_step_model());
  s.executor->switches.decode_memo_verify = true;
  // Three steps are needed to reach a replay. It passes verification, so the later throw comes
  // from the change made below and not from the model.
  for (uint64_t past : {3, 4, 5}) step(s, past, 1);
  // Corrupt the memo: a value it claims is invariant now has other dims.
  DecodePlanMemo& memo = *s.executor->decode_memo;
  ASSERT_FALSE(memo.invariant.empty());
  // Replay writes the invariant extents into the table as they are, while the fresh resolution
  // derives them from the declared dims, so one extra extent is enough to make the two tables
  // differ.
  memo.invariant.front().second.push_back(7);
  // The message is checked inside and the exception rethrown, because EXPECT_THROW on its own
  // tests only the type.
  EXPECT_THROW(
      {
        try {
          step(s, 6, 1);
        } catch (const support::InternalError& e) {
          EXPECT_THAT(e.what(), HasSubstr("decode-plan memo replay diverged from resolve_soft (unsound invariant "
                                          "classification)"));
          throw;
        }
      },
      support::InternalError);
}

TEST(DecodeMemo, AProviderThatCannotUseItCountsIneligibleRuns) {
  auto provider = std::make_shared<FakeDeviceProvider>();
  // The memo switch keeps its default, so the refusal comes from the provider alone and each of
  // the three top-level runs is counted.
  provider->memo_unsupported = true;
  RtSession s = load(decode_step_model(), provider);
  for (uint64_t past : {3, 4, 5}) step(s, past, 1);
  EXPECT_EQ(counts(s), (Counts{0, 0, 0, 3}));
  // The ineligible path touches neither the memo nor its state, so the state stays at its initial
  // value.
  EXPECT_EQ(s.executor->memo_state, MemoState::None);
}

TEST(CachedViewReuse, ReplayedStepsSkipViewNodesOnceConfirmed) {
  // Verification repeats work that the plain path skips. The counters must come out the same in
  // both modes, so it may not alter which nodes are elided.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "plain");
    RtSession memo = load(decode_step_model(true));
    RtSession plain = load(decode_step_model(true));
    plain.executor->switches.decode_memo = false;
    memo.executor->switches.decode_memo_verify = verify;
    const DecodeMemoCounters& c = memo.executor->memo_counters;
    std::vector<std::pair<uint64_t, uint64_t>> reused;
    for (uint64_t past = 3; past <= 7; ++past) {
      EXPECT_EQ(step(memo, past, 1), step(plain, past, 1)) << past;
      // The counters are cumulative, so each pair is the total so far. In the expected list the
      // step from {3, 3} to {6, 6} means three more at past=7.
      reused.emplace_back(c.views_reused, c.dispatch_elided);
    }
    // Built by the rebuild (past=4), confirmed by the first replay (5),
    // applied from the second replay on: three views (of x, its transpose
    // and x2), three nodes skipped per step.
    using P = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(reused, (std::vector<P>{{0, 0}, {0, 0}, {0, 0}, {3, 3}, {6, 6}}));
    ASSERT_TRUE(memo.executor->cached_views);
    // Applicable means that a replay has confirmed the cached views; having a cache is not enough
    // for nodes to be skipped.
    EXPECT_TRUE(memo.executor->cached_views->applicable);
    EXPECT_EQ(memo.executor->cached_views->elided_nodes.size(), 3u);
  }
}

// With cached views applied, an input that is the source of cached views (x)
// is still read where the caller holds it: the executor's own buffer for it,
// poisoned before the step, is neither written nor read, and the source
// checks (and, with verification, the full dispatch) still hold.
TEST(CachedViewReuse, AppliedStepsReadViewSourceInputsInPlace) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "plain");
    RtSession memo = load(decode_step_model(true));
    RtSession plain = load(decode_step_model(true));
    plain.executor->switches.decode_memo = false;
    SessionExecutor& ex = *memo.executor;
    ex.switches.decode_memo_verify = verify;
    // The reference session does not need these warm-up steps: outputs depend only on the inputs
    // of the step, so it can join at past=7.
    for (uint64_t past = 3; past <= 6; ++past) step(memo, past, 1);
    ASSERT_TRUE(ex.cached_views && ex.cached_views->applicable);
    const ir::ValueId x = ex.value_names.at("x");
    const ep::DeviceBuffer& own = ex.value_buffers.at(x);
    // The address is noted so that the check below can tell an untouched buffer from one that was
    // replaced by another with the same content.
    const void* address = own.ptr();
    std::vector<uint8_t> poison(own.len(), 0xFF);
    // Four 0xFF bytes read as a float are a NaN, so any use of this buffer would spread into xr,
    // x2 and the outputs and break the comparison with the reference.
    std::memcpy(own.ptr(), poison.data(), poison.size());
    for (uint64_t past = 7; past <= 8; ++past) EXPECT_EQ(step(memo, past, 1), step(plain, past, 1)) << past;
    EXPECT_EQ(ex.value_buffers.at(x).ptr(), address);
    // Unchanged poison shows that no step copied the caller's x into this buffer.
    EXPECT_EQ(std::memcmp(ex.value_buffers.at(x).ptr(), poison.data(), poison.size()), 0);
    // Past=6 is the first applied step, and 7 and 8 follow, each skipping three nodes. If the
    // poisoned buffer had upset the source checks, the total would stop at 3.
    EXPECT_EQ(ex.memo_counters.dispatch_elided, 3u * 3);  // steps 6 to 8
    EXPECT_EQ(ex.view_source_failures, 0u);
  }
}

// The input side of elision: steps that read only memo-invariant views (the
// Transpose of the reshaped input, and the products of views) are planned
// when the memo is built and kept by every replay that leaves those views as
// they were. A cached-view step whose input view no longer matches is
// dispatched, and leaves the plan.
TEST(CachedViewReuse, ViewElisionPlanGuardsStepsThatReadViews) {
  RtSession memo = load(decode_step_model(true));
  RtSession plain = load(decode_step_model(true));
  plain.executor->switches.decode_memo = false;
  SessionExecutor& ex = *memo.executor;
  std::set<size_t> reading_views;
  // The plan size serves as the not-found value; the loop replaces it with the index of the
  // Transpose.
  size_t transpose = ex.plan.size();
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const ir::Node& node = ex.graph.node(ex.plan[i].node);
    if (node.op_type == "Transpose") transpose = i;
    // The model has one Transpose and two Mul nodes, and each of them reads a view: xr, its
    // transpose, or xr2. The Reshapes read x and x2, which are not views, so they are not expected
    // in the plan.
    if (node.op_type == "Transpose" || (node.op_type == "Mul")) reading_views.insert(i);
  }
  const ir::ValueId xr = ex.value_names.at("xr");
  // Returns a pointer into the plan that the current memo owns, so that the test can edit the
  // record in place. It is looked up anew at each use, since a rebuilt memo would bring another
  // plan.
  auto planned_xr = [&]() -> ViewRecord* {
    for (auto& v : ex.decode_memo->view_elision->views)
      if (v.view == xr) return &v.record;
    return nullptr;
  };
  // Past=3 primes and past=4 builds the memo together with its elision plan, so the plan can be
  // examined before any replay has touched it.
  for (uint64_t past = 3; past <= 4; ++past) EXPECT_EQ(step(memo, past, 1), step(plain, past, 1));
  ASSERT_TRUE(ex.decode_memo && ex.decode_memo->view_elision);
  EXPECT_EQ(ex.decode_memo->view_elision->steps, reading_views);
  // The Transpose contributes one input and each Mul two, as both read the same view twice: 1 + 2
  // + 2 = 5.
  EXPECT_EQ(ex.decode_memo->view_elision->views.size(), 5u);  // one per input of each step
  ASSERT_NE(planned_xr(), nullptr);
  EXPECT_FALSE(ex.decode_memo->view_elision->refreshed);
  for (uint64_t past = 5; past <= 6; ++past) EXPECT_EQ(step(memo, past, 1), step(plain, past, 1));
  ASSERT_TRUE(ex.decode_memo->view_elision);
  // Refreshing is the work of a replay, which is why the same flag was false right after the
  // rebuild.
  EXPECT_TRUE(ex.decode_memo->view_elision->refreshed);
  // Past=5 only confirms the views, so the three skipped nodes all come from past=6.
  EXPECT_EQ(ex.memo_counters.dispatch_elided, 3u);
  // As if the Transpose's input view had moved since the plan was made.
  planned_xr()->byte_offset += 4;
  EXPECT_EQ(step(memo, 7, 1), step(plain, 7, 1));
  // The Transpose is dispatched this time because its input record no longer matches, while the
  // two Reshapes are still skipped.
  EXPECT_EQ(ex.memo_counters.dispatch_elided, 3u + 2u);
  ASSERT_TRUE(ex.decode_memo->view_elision);
  EXPECT_FALSE(ex.decode_memo->view_elision->steps.contains(transpose));
  // The two Mul steps remain: their own input views did not move, so one mismatch does not cost
  // the whole plan.
  EXPECT_EQ(ex.decode_memo->view_elision->steps.size(), 2u);
}

TEST(CachedViewReuse, MovedSourcesDropTheCacheAndTwiceDisableReuse) {
  RtSession s = load(decode_step_model(true));
  SessionExecutor& ex = *s.executor;
  // Stops right after the confirming replay, so the cache is applicable but no node has been
  // skipped yet. The zero count checked below relies on this.
  for (uint64_t past = 3; past <= 5; ++past) step(s, past, 1);
  ASSERT_TRUE(ex.cached_views && ex.cached_views->applicable);
  // x2 is computed by the model, so its buffer is the executor's and the test can swap it; x is
  // read where the caller holds it.
  const ir::ValueId source = ex.value_names.at("x2");
  auto move_source = [&] {
    auto it = ex.value_buffers.find(source);
    ASSERT_NE(it, ex.value_buffers.end());
    // The new buffer is allocated while the old one is still held, so its address is sure to
    // differ. A freed block could have been handed out again at the same place, and the move would
    // go unnoticed.
    auto fresh = ex.provider->allocate(it->second.len() + 64, 64);
    ASSERT_TRUE(fresh);
    ep::DeviceBuffer old = std::exchange(it->second, std::move(*fresh));
    ASSERT_TRUE(ex.provider->deallocate(std::move(old)));
    // The size record describes the buffer that has just been replaced, so it goes as well.
    ex.sized_shapes.erase(source);
  };
  move_source();
  step(s, 6, 1);
  // The first applied step finds the source moved and counts one failure. A single failure drops
  // the cache but leaves reuse switched on.
  EXPECT_EQ(ex.view_source_failures, 1u);
  EXPECT_FALSE(ex.view_reuse_disabled);
  EXPECT_EQ(ex.memo_counters.dispatch_elided, 0u);
  // The failed run dropped the cache; a new sequence (batch 2) primes,
  // rebuilds and confirms a new one, and a second failure with no success in
  // between turns reuse off.
  for (uint64_t past = 2; past <= 4; ++past) step(s, past, 2);
  // The change to batch 2 misses the memo, and since past falls from 6 to 2 the run primes instead
  // of rebuilding. The rebuild comes at past=3 and the confirmation at past=4, which makes two
  // rebuilds in all.
  EXPECT_EQ(ex.memo_counters.rebuilt, 2u);
  ASSERT_TRUE(ex.cached_views && ex.cached_views->applicable);
  // Again moved before any node was skipped, so no successful reuse lies between the two failures.
  move_source();
  step(s, 5, 2);
  EXPECT_TRUE(ex.view_reuse_disabled);
  // These steps replay the memo as before, so in an enabled session the views would be cached and
  // applied again. The count staying at zero shows that the switch-off lasts.
  for (uint64_t past = 6; past <= 9; ++past) step(s, past, 2);
  EXPECT_EQ(ex.memo_counters.dispatch_elided, 0u);
  EXPECT_FALSE(ex.cached_views);
}

// ---------------------------------------------------------------------------

TEST(ExecutorTeardown, PrintsTheStatisticsLineOnlyWhenAsked) {
  struct Case {
    const char* stats;
    bool memo;
    bool printed;
  };
  // The accepted spellings are matched exactly: "true" prints while "TRUE" does not. The last row
  // shows that the request alone is not enough when the memo is off.
  const Case cases[] = {{"1", true, true},   {"on", true, true}, {"true", true, true}, {nullptr, true, false},
                        {"TRUE", true, false}, {"yes", true, false}, {"1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stats={} memo={}", c.stats ? c.stats : "unset", c.memo));
    // The variable stays set until the end of the loop body, so it covers loading the session as
    // well as destroying the executor.
    ScopedEnv env("CORVANE_DECODE_MEMO_STATS", c.stats);
    std::string err;
    {
      RtSession s = load(decode_step_model());
      s.executor->switches.decode_memo = c.memo;
      for (uint64_t past : {3, 4, 5, 6}) step(s, past, 1);
      ::testing::internal::CaptureStderr();
      // The line is written by the executor's destruction, so it is destroyed here by hand while
      // stderr is being captured.
      s.executor.reset();
      err = ::testing::internal::GetCapturedStderr();
    }
    // Four steps prime, rebuild, confirm and apply. This model has no view chain, so only the
    // Reshape of x and its Transpose are views, which gives 2 skipped nodes at the last step.
    EXPECT_EQ(err, c.printed ? "[decode-memo] primed=1 rebuilt=1 replayed=2 ineligible=0 views_reused=2 "
                               "dispatch_elided=2\n"
                             : "");
  }
}

TEST(ExecutorTeardown, ReportsProviderFailuresAndGivesDeviceMemoryUp) {
  auto provider = std::make_shared<FakeDeviceProvider>();
  RtSession s = load(decode_step_model(), provider);
  // One real run first, so that the executor holds buffers and provider state to give up at
  // teardown.
  step(s, 3, 1);
  provider->fail_synchronize = provider->fail_retire = provider->fail_unregister = true;
  // Marks the executor as owner of its provider artifact, so that teardown also has to deal with
  // it and the rollback failure set next can show.
  s.executor->owns_artifact = true;
  provider->fail_rollback = true;
  const uint64_t deallocated = provider->deallocations;
  ::testing::internal::CaptureStderr();
  s.executor.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The messages are matched in parts because the text between them varies with the owner they
  // name. All of them must appear, so one failing teardown step may not stop the later ones.
  EXPECT_THAT(err, HasSubstr("[ostrel-session] executor drop could not synchronize deferred work: "));
  EXPECT_THAT(err, HasSubstr("fake_ep: device lost\n"));
  EXPECT_THAT(err, HasSubstr("[ostrel-session] executor drop could not retire graph owner "));
  EXPECT_THAT(err, HasSubstr("provider-artifact teardown failed: kernel execution failed: fake_ep: artifact pinned\n"));
  EXPECT_THAT(err, HasSubstr("[ostrel-session] executor drop could not unregister validation owner "));
  // Without a clean device nothing goes back through the provider.
  EXPECT_EQ(provider->deallocations, deallocated);
}

TEST(ExecutorTeardown, IsSilentWhenEverythingSucceeds) {
  auto provider = std::make_shared<FakeDeviceProvider>();
  RtSession s = load(decode_step_model(), provider);
  step(s, 3, 1);
  // Counted after the run, so that buffers freed during the step itself do not make the final
  // check pass.
  const uint64_t deallocated = provider->deallocations;
  ::testing::internal::CaptureStderr();
  s.executor.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Compare with the failing case above: after a successful synchronize the executor's buffers do
  // go back through the provider.
  EXPECT_GT(provider->deallocations, deallocated);
}

// Releases that the provider completed (`released`) or failed (`failed`).
struct ReleaseLog {
  std::vector<std::string> entries;
  ep::OwnedDeviceBuffer owned(const ep::ExecutionProvider& provider, const std::string& name) {
    auto buffer = provider.allocate(64, 64);
    EXPECT_TRUE(buffer.has_value());
    // Both callbacks capture the log by address, so the log has to outlive the buffer. The tests
    // declare it before the session, which is then destroyed first.
    return ep::OwnedDeviceBuffer{std::move(*buffer),
                                 ep::BufferReleaseRecord{[this, name] { entries.push_back(name + " released"); },
                                                         [this, name](const ep::EpError& e) {
                                                           entries.push_back(name + " failed: " + e.message());
                                                         }}};
  }
};

// Fills every device-side holding of the executor: two deferred and one
// retired buffer, the owned and the staged owned buffer.
void hold_device_memory(SessionExecutor& ex, const FakeDeviceProvider& provider, ReleaseLog& log) {
  // The ticket numbers are distinct, so the two deferred buffers get separate entries, and they
  // are added out of order on purpose of nothing but coverage of both.
  for (uint64_t ticket : {7u, 3u}) ex.deferred_buffers.emplace(ticket, *provider.allocate(32, 64));
  ex.retired_buffers.push_back(*provider.allocate(32, 64));
  // Together with the two deferred and the one retired buffer, the two owned ones make the 5
  // deallocations that the clean teardown case expects.
  ex.owned_buffer = log.owned(provider, "owned");
  ex.staged_owned_buffer = log.owned(provider, "staged");
}

TEST(ExecutorTeardown, DeferredRetiredAndOwnedBuffersGoBackThroughTheProvider) {
  struct Case {
    const char* name;
    bool fail_synchronize;
    uint32_t validation_flags;
    uint64_t deallocations;
    const char* message;
  };
  const Case cases[] = {
      {"clean", false, 0, 5, ""},
      // A reported validation failure still leaves the device clean.
      {"flagged", false, 0x2a, 5, "[ostrel-session] executor drop consumed its deferred validation failure (flags=0x2a)\n"},
      // Memory the device may still use is given up, never freed; the
      // release records still run.
      {"unclean", true, 0, 0,
       "[ostrel-session] executor drop could not synchronize deferred work: kernel execution failed: fake_ep: device "
       "lost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<FakeDeviceProvider>();
    ReleaseLog log;
    RtSession s = load(decode_step_model(), provider);
    // The step gives the executor ordinary value buffers, so teardown has those to return along
    // with the ones planted next.
    step(s, 3, 1);
    hold_device_memory(*s.executor, *provider, log);
    if (c.validation_flags != 0) {
      // The pending token makes teardown collect a validation result, and the flags set on the
      // provider turn that result into a failure.
      s.executor->pending_validation = ep::ValidationScopeToken{};
      provider->validation_flags = c.validation_flags;
    }
    provider->fail_synchronize = c.fail_synchronize;
    // The executor also returns its own value buffers, and their number depends on the model. Only
    // buffers of the raw form are counted, the form that adds to the provider's deallocations.
    uint64_t value_buffers = 0;
    for (const auto& [id, buffer] : s.executor->value_buffers)
      value_buffers += buffer.form() == ep::DeviceBuffer::Form::Raw ? 1 : 0;
    const uint64_t before = provider->deallocations;
    ::testing::internal::CaptureStderr();
    s.executor.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    // A clean teardown returns the 5 planted buffers plus the raw value buffers. After a failed
    // synchronize both terms are zero.
    EXPECT_EQ(provider->deallocations - before, c.deallocations + (c.fail_synchronize ? 0 : value_buffers));
    // Expected in all three cases, and in this order: the owned buffer's record runs before the
    // staged one's, whether or not the memory was freed.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"owned released", "staged released"}));
  }
}

TEST(OwnedBuffers, StagedBufferIsGivenBackAfterEveryTopLevelRun) {
  auto provider = std::make_shared<FakeDeviceProvider>();
  ReleaseLog log;
  RtSession s = load(decode_step_model(), provider);
  // Serves as the reference output, taken before any buffer is staged.
  const std::vector<Step> plain = step(s, 3, 1);
  // No staged buffer: no provider call after the run.
  uint64_t freed = provider->deallocations;
  s.executor->staged_owned_buffer = log.owned(*provider, "staged");
  // A staged buffer must not influence the results, only be given back once the run is done.
  EXPECT_EQ(step(s, 3, 1), plain);
  EXPECT_EQ(log.entries, std::vector<std::string>{"staged released"});
  EXPECT_FALSE(s.executor->staged_owned_buffer);
  // A lower bound, since the step may return other buffers to the provider as well.
  EXPECT_GE(provider->deallocations, freed + 1);

  // A failing release replaces the run's result with the provider's error.
  provider->fail_deallocate = true;
  s.executor->staged_owned_buffer = log.owned(*provider, "staged");
  // The same inputs as step(s, 3, 1), built by hand because that helper throws on an error and the
  // test needs the error itself.
  Tensor pk = iota({1, 2, 3, 4}, 3.0f), x = iota({1, 2, 1, 4}, 0.5f), h = iota({1, 4}, -3.0f);
  std::vector<RunInput> inputs{{"past_key", &pk}, {"x", &x}, {"h", &h}};
  auto out = run_with_placement(*s.executor, inputs);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("fake_ep: buffer pinned"));
  EXPECT_EQ(log.entries.back(), "staged failed: kernel execution failed: fake_ep: buffer pinned");
  // The slot is emptied even when the release fails, so the next run does not try to release the
  // same buffer again.
  EXPECT_FALSE(s.executor->staged_owned_buffer);
  // Restored so that the session's teardown at the end of the test works with a provider that
  // accepts deallocations.
  provider->fail_deallocate = false;
}

// ---------------------------------------------------------------------------

ir::Dim sym(ir::SymbolId s) { return ir::Dim::Symbolic(s); }
ir::Dim fixed(uint64_t n) { return ir::Dim::Static(n); }

// Copies the unordered result into an ordered set of plain indices, so that comparisons and
// failure messages do not depend on hash order.
std::set<uint32_t> indices(const std::unordered_set<ir::SymbolId>& set) {
  std::set<uint32_t> out;
  for (ir::SymbolId s : set) out.insert(s.index);
  return out;
}

TEST(GrowingSymbols, SeedsFromCacheTensorsAttentionStateAndOpaqueSymbols) {
  GraphBuilder b;
  ir::Graph& g = b.g;
  const ir::SymbolId s0 = g.new_symbol("a"), s1 = g.new_symbol("b"), s2 = g.new_symbol("c"), s3 = g.new_symbol("d"),
                     s4 = g.new_symbol("e"), s5 = g.new_symbol("f"), s6 = g.new_symbol("g");
  // Registers a named graph input. The name counts as much as the dims here, because the
  // classifier recognises a cache tensor by name and rank.
  auto input = [&](const char* name, std::vector<ir::Dim> dims) {
    ir::ValueId id = g.add_value(ir::DataType::Float32, std::span<const ir::Dim>(dims));
    g.value_mut(id).name = name;
    g.add_graph_input(id);
    return id;
  };
  input("past_key_rank3", {fixed(1), sym(s0), fixed(4)});         // rank 3: no seed
  input("past_key.0", {fixed(1), fixed(2), sym(s1), fixed(4)});   // seed
  input("key_cache", {fixed(1), fixed(2), sym(s2), fixed(4)});    // not a past/present name
  // s3 is the leading dim of the query and of the output. Feeding an attention node does not make
  // it a growing symbol, so it is missing from the expected set.
  ir::ValueId k = input("k", {sym(s3), fixed(8)});
  // This value has no name and is not a graph input, so s4 can only be found through its place as
  // the fourth input of the attention node.
  ir::ValueId past = g.add_value(ir::DataType::Float32, {fixed(1), sym(s4), fixed(8)});
  ir::ValueId out = g.add_value(ir::DataType::Float32, {sym(s3)});
  b.node("GroupQueryAttention", {k, k, k, past, std::nullopt}, {out}, "com.microsoft");
  g.symbol_unifications.push_back({s5, s1});  // unified with a seed
  // An opaque symbol is a seed by itself: s6 appears in no value at all and is still expected.
  g.symbol_opaque.push_back(s6);
  EXPECT_EQ(indices(classify_growing_symbols(g, CaptureClassifier::FailSafe)),
            (std::set<uint32_t>{s1.index, s4.index, s5.index, s6.index}));
}

TEST(GrowingSymbols, FailSafeAddsInferredSymbolsExceptDerivedOnes) {
  GraphBuilder b;
  ir::Graph& g = b.g;
  const ir::SymbolId model = g.new_symbol("seq");
  // The floor separates symbols the model declared from those made during shape inference. It has
  // to be set between creating the two kinds, since it is compared with the symbol ids.
  g.inference_symbol_floor = g.next_symbol;
  const ir::SymbolId inferred = g.new_symbol(std::nullopt), derived = g.new_symbol(std::nullopt),
                     from_member = g.new_symbol(std::nullopt), member = g.new_symbol(std::nullopt);
  // The source comes first in each pair and the symbol derived from it second. A derived symbol is
  // judged by its source, so this one stays out although it lies above the floor.
  g.symbol_derivations.push_back({model, derived});        // source below the floor: stays out
  g.symbol_derivations.push_back({member, from_member});   // derived from a member: joins
  // Every symbol made after the floor has a constraints record.
  ASSERT_TRUE(g.symbol_constraints.contains(inferred));
  EXPECT_EQ(indices(classify_growing_symbols(g, CaptureClassifier::FailSafe)),
            (std::set<uint32_t>{inferred.index, from_member.index, member.index}));
  // The denylist classifier does not take a symbol merely for being inferred, and this graph
  // offers no other seed, so the set is empty.
  EXPECT_TRUE(classify_growing_symbols(g, CaptureClassifier::Denylist).empty());
}

TEST(GrowingSymbols, ClassifierSwitchAndLogLine) {
  // The first denylist row has blanks around it and mixed case, so the value is trimmed and
  // compared without regard to case. An unset variable falls back to the fail-safe classifier.
  const std::pair<const char*, CaptureClassifier> cases[] = {{nullptr, CaptureClassifier::FailSafe},
                                                              {" DenyList ", CaptureClassifier::Denylist},
                                                              {"deny", CaptureClassifier::Denylist},
                                                              {"0", CaptureClassifier::Denylist},
                                                              {"1", CaptureClassifier::FailSafe},
                                                              {"", CaptureClassifier::FailSafe}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("CORVANE_CAPTURE_CLASSIFIER", value);
    EXPECT_EQ(capture_classifier_from_env(), want) << (value ? value : "unset");
  }
  GraphBuilder b;
  const ir::SymbolId s = b.g.new_symbol("x"), t = b.g.new_symbol("y");
  // Listed in reverse order, while the expected log line names SymbolId(0) first, so the printed
  // set has to be sorted.
  b.g.symbol_opaque = {t, s};
  ScopedEnv log("CORVANE_LOG_GROWING_SYMBOLS", "");
  ::testing::internal::CaptureStderr();
  classify_growing_symbols(b.g, CaptureClassifier::FailSafe);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-capture] classifier=FailSafe build-time disqualifying-symbol set:              2 symbol(s): "
            "{SymbolId(0), SymbolId(1)}\n");
}

TEST(RuntimeShapes, GroupQueryAttentionKeepsTheCacheCapacity) {
  ir::Node node;
  node.op_type = "GroupQueryAttention";
  node.domain = "com.microsoft";
  node.attributes.insert_or_assign("num_heads", ir::AttributeValue(ir::AttributeValue::Int{16}));
  node.attributes.insert_or_assign("kv_num_heads", ir::AttributeValue(ir::AttributeValue::Int{8}));
  // The omitted second and third inputs mean that key and value are packed into the query; the
  // fourth and fifth are the past key and value with capacity 10.
  node.inputs = {ir::ValueId{0}, std::nullopt, std::nullopt, ir::ValueId{3}, ir::ValueId{4}};
  node.outputs = {ir::ValueId{5}, ir::ValueId{6}, ir::ValueId{7}};
  using Shapes = std::vector<std::vector<uint64_t>>;
  // With 96 per head, output 0 has 16 * 96 = 1536 as its last extent. The empty lists hold the
  // places of the omitted inputs.
  const Shapes packed{{2, 7, 3072}, {}, {}, {2, 8, 10, 96}, {2, 8, 10, 96}};
  // Packed query, key and value: 3072 / (16 + 2 * 8) = 96.
  EXPECT_EQ(gqa_output_shapes(node, packed, std::nullopt),
            (Shapes{{2, 7, 1536}, {2, 8, 10, 96}, {2, 8, 10, 96}}));
  // A longer total sequence grows the present; a shorter one leaves the capacity.
  EXPECT_EQ(gqa_output_shapes(node, packed, std::vector<int64_t>{12})->at(1), (std::vector<uint64_t>{2, 8, 12, 96}));
  // A total of 4 is below the capacity of 10, so the present keeps 10; the line above shows 12
  // raising it to 12.
  EXPECT_EQ(gqa_output_shapes(node, packed, std::vector<int64_t>{4})->at(1), (std::vector<uint64_t>{2, 8, 10, 96}));
  EXPECT_FALSE(gqa_output_shapes(node, packed, std::vector<int64_t>{-1}));
  // The total sequence length has to be a single value, so two values are refused even though both
  // are valid lengths.
  EXPECT_FALSE(gqa_output_shapes(node, packed, std::vector<int64_t>{3, 4}));
  // A separate key: 768 / 8 = 96, output 0 is the query's shape.
  node.inputs[1] = ir::ValueId{1};
  const Shapes separate{{2, 7, 1536}, {2, 7, 768}, {2, 7, 768}, {2, 8, 10, 96}, {2, 8, 10, 96}};
  EXPECT_EQ(gqa_output_shapes(node, separate, std::nullopt)->at(0), (std::vector<uint64_t>{2, 7, 1536}));
  node.attributes.insert_or_assign("kv_num_heads", ir::AttributeValue(ir::AttributeValue::Int{0}));
  // Zero key-value heads leave no head size to divide out, so the rule declines and gives no
  // shapes.
  EXPECT_FALSE(gqa_output_shapes(node, separate, std::nullopt));
}

TEST(RuntimeShapes, ValueDependentRulesAnswerOrDecline) {
  using Shapes = std::vector<std::vector<uint64_t>>;
  using Ints = std::vector<std::optional<std::vector<int64_t>>>;
  using Floats = std::vector<std::optional<std::vector<double>>>;
  // Builds a node with an operator and attributes only. The rules tested here take extents and
  // values as separate arguments, so the node needs no inputs.
  const auto node = [](const char* op, std::vector<std::pair<const char*, ir::AttributeValue>> attrs = {}) {
    ir::Node n;
    n.op_type = op;
    for (auto& [name, value] : attrs) n.attributes.insert_or_assign(name, std::move(value));
    return n;
  };
  const auto ints = [](std::vector<int64_t> v) { return ir::AttributeValue(ir::AttributeValue::Ints{std::move(v)}); };
  const auto text = [](const char* v) { return ir::AttributeValue(ir::AttributeValue::String{v}); };
  // Only the first input has extents. The other three slots are filled so that the position of
  // each Resize operand stays the same in all cases.
  const Shapes image{{1, 3, 4, 4}, {}, {}, {}};
  const std::optional<std::vector<int64_t>> none_i;
  const std::optional<std::vector<double>> none_f;

  struct ResizeCase {
    const char* name;
    ir::Node node;
    Ints ints;
    Floats floats;
    uint64_t opset;
    std::optional<Shapes> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Under a policy one scale serves both axes. Going from 4 x 4 to 6 x 9 asks for 1.5 and 2.25:
  // "not larger" takes 1.5 and gives 6 x 6, "not smaller" takes 2.25 and gives 9 x 9. At opset 10
  // the scales are the second input, later the third; 4 * 2 = 8 and 4 * 0.75 = 3. Rows without
  // expected shapes must be declined, not guessed.
  const ResizeCase resize[] = {
      {"not larger", node("Resize", {{"axes", ints({2, 3})}, {"keep_aspect_ratio_policy", text("not_larger")}}),
       {none_i, none_i, none_i, std::vector<int64_t>{6, 9}}, {}, 18, Shapes{{1, 3, 6, 6}}},
      {"not smaller", node("Resize", {{"axes", ints({2, 3})}, {"keep_aspect_ratio_policy", text("not_smaller")}}),
       {none_i, none_i, none_i, std::vector<int64_t>{6, 9}}, {}, 18, Shapes{{1, 3, 9, 9}}},
      {"negative axes", node("Resize", {{"axes", ints({-1})}}), {none_i, none_i, none_i, std::vector<int64_t>{5}},
       {}, 13, Shapes{{1, 3, 4, 5}}},
      {"scales at opset 10", node("Resize"), {}, {none_f, std::vector<double>{1, 1, 2, 0.75}}, 10,
       Shapes{{1, 3, 8, 3}}},
      {"scales and sizes", node("Resize"), {none_i, none_i, none_i, std::vector<int64_t>{1, 3, 2, 2}},
       {none_f, none_f, std::vector<double>{1, 1, 2, 2}}, 13, std::nullopt},
      {"neither", node("Resize"), {}, {none_f, none_f, std::vector<double>{}}, 13, std::nullopt},
      {"sizes before opset 11", node("Resize"), {none_i, none_i, none_i, std::vector<int64_t>{1, 3, 2, 2}}, {}, 10,
       std::nullopt},
      {"nan scale", node("Resize"), {}, {none_f, none_f, std::vector<double>{1, 1, nan, 1}}, 13, std::nullopt},
      {"zero scale", node("Resize"), {}, {none_f, none_f, std::vector<double>{1, 1, 0, 1}}, 13, std::nullopt},
      {"scales under a policy", node("Resize", {{"keep_aspect_ratio_policy", text("not_larger")}}), {},
       {none_f, none_f, std::vector<double>{1, 1, 2, 2}}, 13, std::nullopt},
      {"unknown policy", node("Resize", {{"axes", ints({2})}, {"keep_aspect_ratio_policy", text("fit")}}),
       {none_i, none_i, none_i, std::vector<int64_t>{5}}, {}, 18, std::nullopt},
      {"repeated axis", node("Resize", {{"axes", ints({2, -2})}}),
       {none_i, none_i, none_i, std::vector<int64_t>{5, 5}}, {}, 18, std::nullopt},
      {"negative size", node("Resize", {{"axes", ints({2})}}), {none_i, none_i, none_i, std::vector<int64_t>{-1}},
       {}, 18, std::nullopt},
  };
  for (const ResizeCase& c : resize) {
    SCOPED_TRACE(c.name);
    Ints i = c.ints;
    Floats f = c.floats;
    // Padding to four slots lets a row leave out operands it does not use; the added ones are
    // empty optionals, which stand for unknown values.
    i.resize(4);
    f.resize(4);
    EXPECT_EQ(resize_output_shapes(c.node, image, i, f, c.opset), c.expected);
  }

  const Shapes data{{4, 5, 6}, {}, {}, {}, {}};
  // On the axis of extent 6, start -1 means index 5 and end -100 is clamped to before the first
  // element. Stepping by -2 visits 5, 3 and 1, so the extent becomes 3.
  EXPECT_EQ(slice_output_shapes(data, Ints{none_i, std::vector<int64_t>{-1}, std::vector<int64_t>{-100},
                                           std::vector<int64_t>{2}, std::vector<int64_t>{-2}}),
            (Shapes{{4, 5, 3}}));
  // The ends are not known here, so no extent can be computed. The next call is refused for its
  // step of zero.
  EXPECT_FALSE(slice_output_shapes(data, Ints{none_i, std::vector<int64_t>{0}, none_i}));
  EXPECT_FALSE(slice_output_shapes(data, Ints{none_i, std::vector<int64_t>{0}, std::vector<int64_t>{1},
                                              std::vector<int64_t>{0}, std::vector<int64_t>{0}}));

  const Shapes matrix{{2, 3}, {3}};
  const Ints condition{none_i, std::vector<int64_t>{1, 0, 1}};
  // Without an axis the 2 x 3 input is treated as flat. The condition is shorter than the six
  // elements, and its two set entries select two of them.
  EXPECT_EQ(compress_output_shapes(node("Compress"), matrix, condition), (Shapes{{2}}));
  // Along axis 1 the same condition keeps columns 0 and 2, so {2, 3} becomes {2, 2}.
  EXPECT_EQ(compress_output_shapes(node("Compress", {{"axis", ir::AttributeValue(ir::AttributeValue::Int{1})}}),
                                   matrix, condition),
            (Shapes{{2, 2}}));
  // The input has rank 2, so axis 2 is out of range. The last check declines because the
  // condition's values are unknown.
  EXPECT_FALSE(compress_output_shapes(node("Compress", {{"axis", ir::AttributeValue(ir::AttributeValue::Int{2})}}),
                                      matrix, condition));
  EXPECT_FALSE(compress_output_shapes(node("Compress"), matrix, Ints{none_i, none_i}));
}

// The plain rules that spare a decode step the shape handler must agree with
// it: the same extents and element type where the handler settles them, and
// the handler's own refusal (or no shapes) wherever the inputs are not
// well-formed.
TEST(RuntimeShapes, PlainRulesAgreeWithTheShapeHandlers) {
  using Shapes = std::vector<std::vector<uint64_t>>;
  using Ints = std::vector<std::optional<std::vector<int64_t>>>;
  using Attrs = std::vector<std::pair<const char*, ir::AttributeValue>>;
  const auto i1 = [](int64_t v) { return ir::AttributeValue(ir::AttributeValue::Int{v}); };
  const auto is = [](std::vector<int64_t> v) { return ir::AttributeValue(ir::AttributeValue::Ints{std::move(v)}); };
  const std::optional<std::vector<int64_t>> none;
  const auto v = [](std::vector<int64_t> x) { return std::optional<std::vector<int64_t>>(std::move(x)); };
  // One row is a node plus all that is known of its inputs. The expected answer is not written
  // down, since the shape handler supplies it below.
  struct Case {
    const char* op;
    Attrs attrs;
    uint64_t opset;
    Shapes shapes;  // an empty list after the first input: the slot is omitted
    Ints ints;
    std::vector<ir::DataType> dtypes;
  };
  const auto F = ir::DataType::Float32, I = ir::DataType::Int64;
  // Valid and malformed inputs are mixed on purpose. Reshaping {2, 3, 4} to {4, -1} leaves 24 / 4
  // = 6 for the open extent, and {0, -1, 2} copies the 2 and leaves 24 / 4 = 6 as well. Expanding
  // {3, 1} with {2, 1, 6} broadcasts to {2, 3, 6}, and MatMul of {2, 1, 3, 4} with {5, 4, 6} gives
  // {2, 5, 3, 6}. Repeated axes, a wrong rank or mismatched inner extents test the refusals.
  const Case cases[] = {
      {"Reshape", {}, 17, {{2, 3, 4}, {2}}, {none, v({4, -1})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3, 4}, {3}}, {none, v({0, -1, 2})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3, 4}, {3}}, {none, v({0, 0, 0})}, {F, I}},
      {"Reshape", {{"allowzero", i1(1)}}, 17, {{0, 3}, {2}}, {none, v({0, 3})}, {F, I}},
      {"Reshape", {{"allowzero", i1(1)}}, 17, {{0, 3}, {2}}, {none, v({0, -1})}, {F, I}},
      {"Reshape", {}, 17, {{0, 3}, {2}}, {none, v({-1, 3})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {2}}, {none, v({-1, -1})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {2}}, {none, v({4, -1})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {2}}, {none, v({2, 4})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {3}}, {none, v({6, 1, 0})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {2}}, {none, v({-2, 3})}, {F, I}},
      {"Reshape", {}, 17, {{2, 3}, {2}}, {none, none}, {F, F}},
      {"Unsqueeze", {}, 13, {{3, 4}, {2}}, {none, v({0, -1})}, {F, I}},
      {"Unsqueeze", {}, 13, {{1, 3, 25, 64}, {1}}, {none, v({2})}, {F, I}},
      {"Unsqueeze", {}, 13, {{3, 4}, {2}}, {none, v({1, 1})}, {F, I}},
      {"Unsqueeze", {}, 13, {{3, 4}, {1}}, {none, v({3})}, {F, I}},
      {"Unsqueeze", {{"axes", is({0})}}, 11, {{3, 4}}, {none}, {F}},
      {"Expand", {}, 13, {{3, 1}, {3}}, {none, v({2, 1, 6})}, {F, I}},
      {"Expand", {}, 13, {{1, 3, 1, 25, 64}, {5}}, {none, v({1, 3, 3, 25, 64})}, {F, I}},
      {"Expand", {}, 13, {{2, 3, 4}, {1}}, {none, v({4})}, {F, I}},
      {"Expand", {}, 13, {{3, 1}, {2}}, {none, v({2, 6})}, {F, I}},
      {"Expand", {}, 13, {{3, 1}, {2}}, {none, v({-1, 6})}, {F, I}},
      {"Expand", {}, 13, {{3, 1}, {2}}, {none, v({0, 1})}, {F, I}},
      {"Concat", {{"axis", i1(1)}}, 13, {{2, 3}, {2, 5}}, {none, none}, {F, F}},
      {"Concat", {{"axis", i1(-2)}}, 13, {{1, 3, 24, 64}, {1, 3, 1, 64}}, {none, none}, {F, F}},
      {"Concat", {{"axis", i1(0)}}, 13, {{1}, {1}, {1}}, {v({1}), v({9}), v({-1})}, {I, I, I}},
      {"Concat", {{"axis", i1(1)}}, 13, {{2, 3}, {3, 5}}, {none, none}, {F, F}},
      {"Concat", {{"axis", i1(1)}}, 13, {{2, 3}, {2, 3, 1}}, {none, none}, {F, F}},
      {"Concat", {{"axis", i1(2)}}, 13, {{2, 3}, {2, 3}}, {none, none}, {F, F}},
      {"Concat", {}, 13, {{2, 3}, {2, 3}}, {none, none}, {F, F}},
      {"Transpose", {}, 13, {{2, 3, 4}}, {none}, {F}},
      {"Transpose", {{"perm", is({0, 1, 3, 2})}}, 13, {{1, 9, 25, 64}}, {none}, {F}},
      {"Transpose", {{"perm", is({0, -1, 1})}}, 13, {{2, 3, 4}}, {none}, {F}},
      {"Transpose", {{"perm", is({0, 0, 1})}}, 13, {{2, 3, 4}}, {none}, {F}},
      {"Transpose", {{"perm", is({1, 0})}}, 13, {{2, 3, 4}}, {none}, {F}},
      {"Transpose", {{"perm", i1(1)}}, 13, {{2, 3}}, {none}, {F}},
      {"MatMul", {}, 13, {{2, 3}, {3, 4}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{3}, {3, 4}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{2, 3}, {3}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{3}, {3}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{1, 9, 1, 64}, {1, 9, 64, 25}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{2, 1, 3, 4}, {5, 4, 6}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{2, 3}, {4, 5}}, {none, none}, {F, F}},
      {"MatMul", {}, 13, {{2, 2, 3}, {3, 3, 4}}, {none, none}, {F, F}},
      {"Softmax", {{"axis", i1(-1)}}, 13, {{1, 9, 1, 25}}, {none}, {F}},
      {"LogSoftmax", {}, 11, {{4, 5}}, {none}, {F}},
      {"IsNaN", {}, 13, {{1, 9, 1, 25}}, {none}, {F}},
      {"IsNaN", {}, 8, {{1, 9, 1, 25}}, {none}, {F}},
  };
  const shape_inference::ShapeInferenceRegistry& registry = shape_inference::ShapeInferenceRegistry::builtin();
  // Declared outside the loop so that each case writes over the answer of earlier ones; extents
  // left behind by a case of higher rank would show up as a difference.
  RuntimeShapes reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} case {}", c.op, &c - cases));
    ir::Node node;
    node.op_type = c.op;
    for (const auto& [name, value] : c.attrs) node.attributes.insert_or_assign(name, value);
    for (size_t i = 0; i < c.shapes.size(); ++i) node.inputs.push_back(ir::ValueId{static_cast<uint32_t>(i)});
    // The output id lies outside the range of the input ids, which are numbered from 0.
    node.outputs.push_back(ir::ValueId{99});
    const std::map<std::string, uint64_t, std::less<>> imports{{"", c.opset}};
    const std::vector<std::optional<std::vector<double>>> floats(c.shapes.size());
    auto got = runtime_output_shapes(node, c.opset, imports, NodeInputFacts{c.shapes, c.dtypes, c.ints, floats});
    // Into the storage that the earlier cases' answers left: the same answer.
    auto into = runtime_output_shapes(runtime_shape_rule(node, c.opset), node, imports,
                                      NodeInputFacts{c.shapes, c.dtypes, c.ints, floats}, reused);
    ASSERT_EQ(into.has_value(), got.has_value());
    // After a refusal only the outcome is compared, as the reused storage is not read as an answer
    // then.
    if (got) {
      EXPECT_EQ(reused.shapes, got->shapes);
      EXPECT_EQ(reused.dtypes, got->dtypes);
    }

    // The handler on the same facts, as the shape-inference layer runs it.
    std::vector<shape_inference::InferredValue> inputs(c.shapes.size());
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      shape_inference::InferredTensorType type{c.dtypes[i], {}};
      for (uint64_t e : c.shapes[i]) type.shape.push_back(shape_inference::DimExpr::constant(static_cast<int64_t>(e)));
      inputs[i].tensor_type = std::move(type);
      // Values are handed to the handler only for a one-dimensional input whose count equals its
      // extent, the form in which shapes and axes arrive.
      if (c.ints[i] && c.shapes[i].size() == 1 && c.ints[i]->size() == c.shapes[i][0]) {
        std::vector<shape_inference::DimExpr> values;
        for (int64_t x : *c.ints[i]) values.push_back(shape_inference::DimExpr::constant(x));
        inputs[i].known_values = shape_inference::ShapeData::from_dims(c.dtypes[i], std::move(values));
      }
    }
    shape_inference::ShapeInferenceState state(ir::SymbolId{0x80000000u});
    auto want = shape_inference::infer_node_shapes(registry, node, imports, std::move(inputs), false, state);
    // When the handler refuses, the plain rule must refuse with the very same text, so a caller
    // cannot tell from the error which of the two answered.
    if (!want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), want.error().message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(want->size(), 1u);
    // Stays empty unless every extent is a known, non-negative constant. A Reshape whose target
    // values are unknown ends here, and the plain rule must then report no shapes either.
    std::optional<Shapes> settled;
    if (const auto& t = (*want)[0].tensor_type) {
      std::vector<uint64_t> dims;
      bool constant = true;
      for (const auto& d : t->shape) {
        auto k = d.as_constant();
        constant = constant && k && *k >= 0;
        // Collecting stops at the first extent that is not constant; the partial list is then
        // discarded, since it is used only while the flag is still true.
        if (constant) dims.push_back(static_cast<uint64_t>(*k));
      }
      if (constant) settled = Shapes{dims};
      // The element type is checked even when the extents are not settled, because it is known
      // independently of them.
      ASSERT_EQ(got->dtypes.size(), 1u);
      EXPECT_EQ(got->dtypes[0], t->dtype);
    }
    EXPECT_EQ(got->shapes, settled);
  }
}

TEST(BindingSignature, IsCanonicalAndSeesRebinding) {
  // The addresses are made up and only ever compared, so no memory stands behind them. The buffers
  // are borrowed and do not try to free it.
  auto buffer = [](uintptr_t address, uint64_t len) {
    return ep::DeviceBuffer::from_borrowed_parts(reinterpret_cast<uint8_t*>(address), ir::DeviceId{}, len, 64);
  };
  ep::DeviceBuffer a = buffer(0x1000, 64), b = buffer(0x2000, 64), c = buffer(0x3000, 64);
  // The binding stores the address of the buffer it is given, hence the parameter by reference and
  // the named buffers a, b and c that live until the end of the test.
  auto binding = [](const ep::DeviceBuffer& buf) {
    return ExternalBinding{&buf, ir::DataType::Float32, {4, 4}, std::nullopt};
  };
  EXPECT_TRUE(binding_signature(RunBindings{}).empty());
  RunBindings one, two;
  one.inputs.emplace(ir::ValueId{5}, binding(a));
  one.inputs.emplace(ir::ValueId{2}, binding(b));
  one.outputs.emplace(ir::ValueId{5}, binding(a));
  // The same three bindings as above in another insertion order. Value 5 is bound both as input
  // and as output, so its two records must stay distinct.
  two.outputs.emplace(ir::ValueId{5}, binding(a));
  two.inputs.emplace(ir::ValueId{2}, binding(b));
  two.inputs.emplace(ir::ValueId{5}, binding(a));
  const BindingSignature sig = binding_signature(one);
  EXPECT_EQ(sig, binding_signature(two));
  ASSERT_EQ(sig.size(), 3u);
  // Records are ordered by value id first, so value 2 leads although it was inserted second.
  EXPECT_EQ(sig[0].value, ir::ValueId{2});
  EXPECT_FALSE(sig[1].from_inputs);  // the output record of value 5 first
  EXPECT_TRUE(sig[2].from_inputs);
  // Only the buffer changes, while type and extents stay the same. The signature has to notice, or
  // a memo would be replayed for buffers it was not built with.
  two.inputs.at(ir::ValueId{2}) = binding(c);
  EXPECT_NE(sig, binding_signature(two));
}

}  // namespace
}  // namespace ostrel::session
