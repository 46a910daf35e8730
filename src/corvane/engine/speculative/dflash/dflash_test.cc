// DFlash flat-block speculation over the packages of
// tests/fixtures/dflash_models.py (a target that keeps its KV, a drafter that
// chains a successor table), and the plan, row and projection checks on
// small inputs.
#include "corvane/engine/speculative/dflash/dflash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/decode/package_admission.h"
#include "corvane/engine/workflow/interpreter.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/engine/workflow/package_load.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/ort/session_config.h"
#include "testing/fixtures.h"

namespace corvane::engine::dflash {
namespace {

namespace sc = metadata::schema;
namespace fs = std::filesystem;
using pipeline::LoadedWorkflowPipeline;
using pipeline::WorkflowExecution;
using pipeline::WorkflowPrompt;

// The cancellation cases below compare whole error strings, so this tail has to match the text of
// the cancellation error exactly. A case puts "DFlash generation cancelled" and the name of its
// checkpoint in front of it.
constexpr const char* kCancelledTail = "; the admitted turn aborted to its explicit committed baseline";

// Returns the shared instance rather than a new object, because one test compares addresses to
// prove that a block picks the host table.
const decode::DeviceTensorOps& host_ops() { return decode::HostTensorOps::instance(); }

// The host operations, counted by name.
class CountingTensorOps final : public decode::DeviceTensorOps {
 public:
  // Mutable because the overridden operations are const. An entry appears at the first call of its
  // operation, so an operation that was not called has no key at all, and comparing the whole map
  // also proves which operations stayed unused.
  mutable std::map<std::string, int> calls;
  // Forwarded without counting, so asking for the device kind does not disturb the expected call
  // map.
  uint32_t device_kind() const override { return host_ops().device_kind(); }
  Boxed<OrtTensor> materialize_on_host(const std::shared_ptr<OrtTensor>& value) const override {
    ++calls["materialize_on_host"];
    return host_ops().materialize_on_host(value);
  }
  Boxed<OrtTensor> allocate_zeroed_host_tensor(const ort::Shape& shape, ort::ElementType type) const override {
    ++calls["allocate_zeroed_host_tensor"];
    return host_ops().allocate_zeroed_host_tensor(shape, type);
  }
  Boxed<OrtTensor> host_slice(const std::shared_ptr<OrtTensor>& value, size_t axis, uint64_t start,
                              uint64_t length) const override {
    ++calls["host_slice"];
    return host_ops().host_slice(value, axis, start, length);
  }
  Boxed<OrtTensor> gather_rows(const OrtTensor& table, const std::vector<uint64_t>& indices) const override {
    ++calls["gather_rows"];
    return host_ops().gather_rows(table, indices);
  }
  BoxedStatus scatter_rows(OrtTensor& destination, uint64_t offset, const OrtTensor& source) const override {
    ++calls["scatter_rows"];
    return host_ops().scatter_rows(destination, offset, source);
  }
  Boxed<std::vector<uint32_t>> argmax_row(const OrtTensor& value, uint64_t rows) const override {
    ++calls["argmax_row"];
    return host_ops().argmax_row(value, rows);
  }
  Boxed<OrtTensor> take_last_position(const std::shared_ptr<OrtTensor>& value, size_t axis) const override {
    ++calls["take_last_position"];
    return host_ops().take_last_position(value, axis);
  }
  Boxed<OrtTensor> truncate_axis(const std::shared_ptr<OrtTensor>& value, size_t axis,
                                 uint64_t positions) const override {
    // The expected map of the counting test has no such key: if proposing or verifying a block
    // began to truncate through the table, that test would fail on the extra entry.
    ++calls["truncate_axis"];
    return host_ops().truncate_axis(value, axis, positions);
  }
};

class DFlashPackages : public ::testing::Test {
 protected:
  // The Python generator writes the packages and the reference results once for the whole suite.
  // Tests share the directory but not a runtime, since SetUp loads the package again for each of
  // them.
  static void SetUpTestSuite() {
    dir_ = new velk::testing::TempDir("corvane_dflash");
    run_ = new velk::testing::FixtureRun(
        velk::testing::run_fixture_generator("tests/fixtures/dflash_models.py", dir_->path()));
    // The reference is parsed only when the generator ran without failure and Python was found;
    // otherwise the pointer stays null. SetUp checks the same run record before a test body can
    // dereference it.
    if (run_->failure.empty() && !run_->python_missing)
      reference_ = new nlohmann::json(nlohmann::json::parse(std::ifstream(dir_->path() / "reference.json")));
  }
  static void TearDownTestSuite() {
    // The reference may still be null here when generation did not succeed, and deleting a null
    // pointer does nothing.
    delete reference_;
    delete run_;
    delete dir_;
  }
  // A fresh runtime per test matters because block records, invocation counts and caches
  // accumulate on it, and several tests assert absolute values such as zero gathered tables. A
  // fatal failure here keeps gtest from running the test body, so the bodies use the loaded
  // runtime without checking it again.
  void SetUp() override {
    VELK_REQUIRE_FIXTURES(*run_);
    auto loaded = load("dflash");
    ASSERT_TRUE(loaded) << loaded.error().render();
    loaded_ = std::move(*loaded);
  }

  // Returns the error instead of asserting, so tests can load other generated packages by
  // directory name and report failures themselves. One CPU provider and one intra-op thread keep
  // repeated passes comparable: the rollback test expects logits and state of two passes to be
  // equal float for float.
  static Boxed<LoadedWorkflowPipeline> load(const std::string& name) {
    ort::SessionConfig session;
    session.providers = {ort::cpu_provider_spec()};
    session.intra_op_threads = 1;
    return pipeline::load_workflow_pipeline(dir_->path() / name, pipeline::PipelineLoadConfig{}, session);
  }
  PipelineRuntime& rt() { return *loaded_->runtime; }
  static std::vector<uint32_t> prompt() { return (*reference_)["prompt"].get<std::vector<uint32_t>>(); }
  // One reference sequence serves all budgets: a greedy run with a smaller budget must yield a
  // prefix of the longer one, however its blocks were cut. The resize would pad with zeros beyond
  // the end of the list, so n must not exceed its length; the largest value used is 32.
  static std::vector<uint32_t> greedy(size_t n) {
    auto all = (*reference_)["greedy"].get<std::vector<uint32_t>>();
    all.resize(n);
    return all;
  }
  // The base for the other option sets. Tests that want sampling must reset both the greedy flag
  // and the temperature, as the refusal test does.
  static sampling::GenerateOptions greedy_options(uint64_t budget) {
    sampling::GenerateOptions o;
    o.max_new_tokens = budget;
    o.greedy = true;
    o.temperature = 0;
    return o;
  }
  // Builds a request over the reference prompt without a session id, so its turn leaves no
  // committed session state. The options are stored in the request and also passed separately to
  // the driver; callers hand the same object to both.
  static WorkflowExecution request(const sampling::GenerateOptions& options,
                                   std::shared_ptr<GenerationControl> control = nullptr) {
    WorkflowExecution ex;
    ex.options = options;
    ex.prompt = WorkflowPrompt{WorkflowPrompt::Kind::Tokens, {}, prompt(), {}};
    ex.generation_control = std::move(control);
    return ex;
  }
  // Runs the whole driver on the test's own runtime, so consecutive calls in one test see the
  // records and caches left by earlier ones. The request takes its own copy of the options and
  // shares ownership of the control, which lets the caller inspect the control's state afterwards.
  Boxed<pipeline::WorkflowGeneration> run(uint64_t budget, std::shared_ptr<GenerationControl> control = nullptr,
                                          const pipeline::TokenSink* sink = nullptr) {
    const auto options = greedy_options(budget);
    return run_dflash(rt(), options, request(options, std::move(control)), rt().pipeline->tokenizer(""), nullptr,
                      sink);
  }

  // A greedy turn of the reference prompt, admitted, its rollback
  // participants bound to their inputs.
  struct Turn {
    DFlashPlan plan;
    Values values;
    Participants parts;
  };
  // Performs by hand the opening steps of a turn so that tests can drive single blocks. The order
  // is fixed by the data: the plan names the components, preparation produces the values, the
  // participants are collected from both, and binding then places them on the inputs of the next
  // pass.
  Boxed<Turn> admit_turn() {
    auto plan = admitted_dflash_plan(rt());
    if (!plan) return tl::unexpected(plan.error());
    auto prepared = pipeline::prepare_admitted_workflow_turn(rt(), request(greedy_options(32)));
    if (!prepared) return tl::unexpected(prepared.error());
    // The plan and values move into the result before collection, so the participants are gathered
    // from the same objects the test goes on using.
    Turn turn{std::move(*plan), std::move(prepared->values), {}};
    auto collected = collect_dflash_rollback_participants(turn.plan, rt().workflow->spec, turn.values);
    if (!collected) return tl::unexpected(collected.error());
    turn.parts = std::move(*collected);
    // Collection alone only fills the participant map; this step writes the participants into the
    // values that component inputs are read from.
    if (auto ok = bind_dflash_rollback_inputs(turn.plan, rt().workflow->spec, turn.parts, turn.values); !ok)
      return tl::unexpected(ok.error());
    return turn;
  }
  // The prompt's target pass, committed as the first block's baseline.
  BoxedStatus prefill(Turn& t) {
    // A null token list selects the bound prompt. The pass replaces the bound outputs, including
    // the logits from which the first anchor is picked.
    if (auto ok = invoke_dflash_target(rt(), t.plan, t.values, t.parts, nullptr); !ok) return ok;
    // The commit takes the state from the pass just run, so it has to follow the invocation. The
    // count is the number of tokens the target processed: with the four-token prompt the KV grows
    // from its single seed row to five rows.
    if (auto ok = commit_dflash_prefill(rt(), t.parts, t.values, prompt().size()); !ok) return ok;
    // The commit changed the participants, so they are bound again; otherwise the inputs would
    // still carry the state from before the prompt.
    return bind_dflash_rollback_inputs(t.plan, rt().workflow->spec, t.parts, t.values);
  }

  // Static pointers because gtest creates a new fixture object for each test, while the generated
  // directory, the run record and the reference belong to the suite and are released in
  // TearDownTestSuite.
  static velk::testing::TempDir* dir_;
  static velk::testing::FixtureRun* run_;
  static nlohmann::json* reference_;
  // Owned by the single test. It is optional because it can only be filled in SetUp, after the
  // load has succeeded.
  std::optional<LoadedWorkflowPipeline> loaded_;
};
velk::testing::TempDir* DFlashPackages::dir_ = nullptr;
velk::testing::FixtureRun* DFlashPackages::run_ = nullptr;
nlohmann::json* DFlashPackages::reference_ = nullptr;

TEST_F(DFlashPackages, GreedyRunsCommitTheReferenceBlocksAndRecordTheirAcceptedLengths) {
  // The hosted invocation count on the runtime runs on across turns, so the expectation is
  // accumulated over the budgets. The block records behave differently: after each run their
  // number equals the blocks of that run alone.
  uint64_t hosted = 0;
  // The five budgets run on one runtime, which also checks that a finished turn leaves nothing
  // behind that changes the tokens of the next one.
  for (uint64_t budget : {1, 2, 7, 20, 32}) {
    auto r = run(budget);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, greedy(budget)) << budget;
    EXPECT_EQ(r->finish_reason.kind, sampling::FinishReason::Kind::MaxTokens);
    const auto& blocks = (*reference_)["blocks"][std::to_string(budget)];
    ASSERT_EQ(rt().dflash_block_records.size(), blocks.size()) << budget;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The reference blocks are stored per budget because the budget limits the last blocks. Each
      // record is checked for the number of candidates kept and for the full committed path, so a
      // run with the right tokens but the wrong block cuts still fails.
      const auto& record = rt().dflash_block_records[i];
      EXPECT_EQ(record.committed_candidates, blocks[i]["kept"].get<uint64_t>()) << budget << " block " << i;
      EXPECT_EQ(record.committed_path, blocks[i]["path"].get<std::vector<int64_t>>()) << budget << " block " << i;
      ASSERT_EQ(record.conditioning_shapes.size(), 1u);
      EXPECT_EQ(record.conditioning_shapes[0].first, "target::hidden");
    }
    hosted += blocks.size();
    EXPECT_EQ(rt().hosted_invocation_counts["corvane.speculative-block"], hosted);
  }
  // Whole acceptance, partial acceptance and rejection all occurred.
  std::vector<uint64_t> kept;
  // The loop ended with budget 32, so these records describe that run only.
  for (const auto& record : rt().dflash_block_records) kept.push_back(record.committed_candidates);
  // A block's path is its anchor, the kept candidates and the target's own token, so it is two
  // longer than the count here. The seven paths have 6, 6, 6, 2, 6, 3 and 3 tokens, which add up
  // to the budget of 32. The zero is the block whose first candidate was rejected: it still
  // advances the output by two tokens.
  EXPECT_EQ(kept, (std::vector<uint64_t>{4, 4, 4, 0, 4, 1, 1}));
  // The output projection was read once for all of them.
  EXPECT_EQ(rt().projection_cache.size(), 1u);
  // Five runs and many blocks gathered noise embeddings from the same table, yet only one table
  // was set up. A second entry would mean that the table is loaded again per turn or per block.
  EXPECT_EQ(rt().embedding_tables.gathered, 1u);
}

TEST_F(DFlashPackages, ABlockCutsPicksAndWritesThroughTheTensorOperationsTable) {
  auto turn = admit_turn();
  ASSERT_TRUE(turn) << turn.error().render();
  ASSERT_TRUE(prefill(*turn));
  // These are views into the turn object, which therefore has to stay alive and in place for the
  // rest of the test.
  const DFlashPlan* plan = &turn->plan;
  Values& values = turn->values;
  Participants& parts = turn->parts;
  // The target's logits live on the host, so a block runs the host table.
  auto chosen = dflash_tensor_ops(*plan, values);
  ASSERT_TRUE(chosen) << chosen.error().render();
  // Compares addresses, not behaviour: the selected table must be the shared host instance itself.
  EXPECT_EQ(*chosen, &host_ops());

  // The first reference block through a counting table: the anchor is the
  // argmax of the last logits position, the conditioning is scattered into
  // one zeroed tensor, the noise rows are gathered, and every verifier row
  // scored up to the first rejection is a slice and an argmax.
  CountingTensorOps ops;
  // The greedy anchor is an argmax, so the seed does not influence the outcome; the signature
  // needs a generator for the sampling mode.
  auto rng = sampling::SamplerRng::from_seed(0);
  // Has to run while the values still hold the prefill's logits, because the verifier pass below
  // replaces them. It accounts for the one take_last_position call and for one of the argmax
  // calls.
  auto anchor = sample_dflash_anchor(*plan, values, true, rng, 0, ops);
  ASSERT_TRUE(anchor) << anchor.error().render();
  // The block is admitted before the proposer runs, so that the snapshot holds the baseline state
  // and a failure at any later step could return to it.
  auto block = admit_dflash_block(rt(), parts);
  ASSERT_TRUE(block) << block.error().render();
  const int64_t position = static_cast<int64_t>(prompt().size());
  // The seed is left empty because it belongs to sampling mode, and there are no end tokens. The
  // width of 4 is the number of candidates, the anchor not included. The position is the prompt
  // length, 4: positions count tokens, not KV rows, which also include the seed row.
  auto proposal = propose_dflash_block(rt(), values, {std::nullopt, {}, *anchor, 4, position}, ops);
  ASSERT_TRUE(proposal) << proposal.error().render();
  // The verifier reads the anchor followed by the candidates. The row after the anchor judges the
  // first candidate, and the row after the last candidate supplies the bonus token, so four
  // candidates take five tokens and give the five distributions that verification asks for.
  std::vector<int64_t> tokens{*anchor};
  tokens.insert(tokens.end(), proposal->candidates.begin(), proposal->candidates.end());
  ASSERT_TRUE(invoke_dflash_target(rt(), *plan, values, parts, &tokens));
  auto acceptance = verify_dflash_block(rt(), values, *proposal, false, 0, ops);
  ASSERT_TRUE(acceptance) << acceptance.error().render();
  const auto& reference = (*reference_)["blocks"]["32"][0];
  const uint64_t kept = reference["kept"].get<uint64_t>();
  EXPECT_EQ(acceptance->accepted, kept);
  std::vector<int64_t> path{*anchor};
  path.insert(path.end(), acceptance->emitted.begin(), acceptance->emitted.end());
  // The emitted list comes from a width of 4 regardless of the remaining budget, while the
  // reference path is what the real run committed. Cutting to the reference length makes the two
  // comparable.
  path.resize(reference["path"].size());
  EXPECT_EQ(path, reference["path"].get<std::vector<int64_t>>());
  const int sources = static_cast<int>(proposal->conditioning_shapes.size());
  // Scoring stops at the first rejection, and that row also yields the correction. Without a
  // rejection the last row yields the bonus. Both ways the count is the kept candidates plus one:
  // this block keeps 4, so 5 rows are scored.
  const int scored = static_cast<int>(kept) + 1;
  // Compares the complete map, so extra calls fail as well as missing ones. With four kept
  // candidates and one conditioning source there are 5 slices and 6 argmax calls, one for the
  // anchor and five for the rows, while materialize and scatter run once per source.
  EXPECT_EQ(ops.calls, (std::map<std::string, int>{{"allocate_zeroed_host_tensor", 1},
                                                   {"argmax_row", 1 + scored},
                                                   {"gather_rows", 1},
                                                   {"host_slice", scored},
                                                   {"materialize_on_host", sources},
                                                   {"scatter_rows", sources},
                                                   {"take_last_position", 1}}));
}

TEST_F(DFlashPackages, ARejectedOrFailedBlockRollsBackEveryParticipant) {
  auto turn = admit_turn();
  ASSERT_TRUE(turn) << turn.error().render();
  const DFlashPlan* plan = &turn->plan;
  Values& values = turn->values;
  Participants& parts = turn->parts;
  // Before the prompt is processed the KV already has one row along axis 1. All later row counts
  // include this seed row, which is why they are one above the token position.
  EXPECT_EQ(parts.at("kv").shape(), (ort::Shape{1, 1, 48}));
  ASSERT_TRUE(prefill(*turn));
  // The prompt's KV is in the participant before the first block.
  EXPECT_EQ(parts.at("kv").shape(), (ort::Shape{1, 5, 48}));
  auto rng = sampling::SamplerRng::from_seed(0);
  const auto& blocks = (*reference_)["blocks"]["32"];
  // Starts at the prompt length, 4, although the KV has 5 rows by now. It must advance by the
  // committed path of each block, or the proposer would be asked for the wrong positions.
  int64_t position = static_cast<int64_t>(prompt().size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    // Picked from the last row of whatever logits are bound: those of the prefill in the first
    // round, and those of the pass over the accepted path in later rounds. That is why the loop
    // ends with that pass and not with a verifier pass.
    auto anchor = sample_dflash_anchor(*plan, values, true, rng, 0, host_ops());
    ASSERT_TRUE(anchor);
    const auto before_shape = parts.at("kv").shape();
    // A copy of the numbers, not a handle, so that it stays unchanged when the participant is
    // replaced and can serve as the baseline for the comparisons below.
    const auto before = *parts.at("kv").to_vec_f32();
    auto block = admit_dflash_block(rt(), parts);
    ASSERT_TRUE(block) << block.error().render();
    auto proposal = propose_dflash_block(rt(), values, {std::nullopt, {}, *anchor, 4, position}, host_ops());
    ASSERT_TRUE(proposal) << proposal.error().render();
    std::vector<int64_t> tokens{*anchor};
    tokens.insert(tokens.end(), proposal->candidates.begin(), proposal->candidates.end());
    ASSERT_TRUE(invoke_dflash_target(rt(), *plan, values, parts, &tokens));
    // The verifier pass saw every speculated token; the participant did not move.
    EXPECT_EQ(values.at("present").shape()[1], before_shape[1] + 5);
    // Copied now because the repeated verifier pass after the abort overwrites the bound logits.
    const auto verifier_logits = *values.at("logits").to_vec_f32();
    auto acceptance = verify_dflash_block(rt(), values, *proposal, false, 0, host_ops());
    ASSERT_TRUE(acceptance) << acceptance.error().render();
    EXPECT_EQ(acceptance->accepted, blocks[b]["kept"].get<uint64_t>());

    // A failed block: every participant is back at its baseline, and the
    // same verifier pass reads the same state again.
    auto aborted = abort_dflash_block(rt(), *block, parts, AbortReason::ExecutionFailure);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->kind, TurnOutcome::Kind::AbortToBaseline);
    EXPECT_EQ(parts.at("kv").shape(), before_shape);
    EXPECT_EQ(*parts.at("kv").to_vec_f32(), before);
    ASSERT_TRUE(invoke_dflash_target(rt(), *plan, values, parts, &tokens));
    // Equality is exact on purpose. If a single speculated row had survived the abort, the pass
    // would read a longer state.
    EXPECT_EQ(*values.at("logits").to_vec_f32(), verifier_logits);

    // The block again, committed: only the accepted path stays.
    auto again = admit_dflash_block(rt(), parts);
    ASSERT_TRUE(again);
    std::vector<int64_t> path{*anchor};
    path.insert(path.end(), acceptance->emitted.begin(), acceptance->emitted.end());
    path.resize(blocks[b]["path"].size());
    EXPECT_EQ(path, blocks[b]["path"].get<std::vector<int64_t>>());
    // The reconditioning pass over exactly the kept tokens. It replaces the verifier's outputs,
    // which still contained rejected candidates, so the state and logits taken from the values
    // afterwards describe the accepted path alone.
    ASSERT_TRUE(invoke_dflash_target(rt(), *plan, values, parts, &path));
    // The anchor is not part of the emitted list, hence the copy from the second path element on.
    DFlashAcceptance kept{acceptance->rejected, acceptance->accepted, {path.begin() + 1, path.end()},
                          blocks[b]["kept"].get<uint64_t>()};
    // A commit that cannot narrow its source keeps the participants as they were.
    auto failed = commit_dflash_accepted_prefix(rt(), *again, parts, *proposal, values, kept, path.size() + 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              fmt::format("truncate DFlash state 'kv' to accepted prefix {}", before_shape[1] + path.size() + 1));
    EXPECT_EQ(*parts.at("kv").to_vec_f32(), before);
    // The same block is used again: a commit that failed while preparing its states must leave the
    // transaction open, not half resolved.
    auto committed = commit_dflash_accepted_prefix(rt(), *again, parts, *proposal, values, kept, path.size());
    ASSERT_TRUE(committed) << committed.error().render();
    EXPECT_EQ(committed->kind, TurnOutcome::Kind::Committed);
    const auto& kv = parts.at("kv");
    // In the first round 5 rows plus a path of 6 make 11. The path counts the anchor and the
    // target's own token as well as the kept candidates.
    EXPECT_EQ(kv.shape()[1], before_shape[1] + static_cast<int64_t>(path.size()));
    const auto after = *kv.to_vec_f32();
    // The committed state must extend the baseline: the old rows come first and are unchanged, the
    // new rows follow.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    // A resolved block cannot commit a second time.
    auto twice = commit_dflash_accepted_prefix(rt(), *again, parts, *proposal, values, kept, path.size());
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("commit runtime participant"), std::string::npos) << twice.error().message;
    EXPECT_EQ(parts.at("kv").shape()[1], before_shape[1] + static_cast<int64_t>(path.size()));
    // The participants now hold the committed state, so the inputs are bound again before the next
    // round's passes, as after the prefill.
    ASSERT_TRUE(bind_dflash_rollback_inputs(*plan, rt().workflow->spec, parts, values));
    position += static_cast<int64_t>(path.size());
  }
}

TEST_F(DFlashPackages, CancellationAndFailingCallbacksLeaveTheRuntimeRecordsUnchanged) {
  // One successful turn first, so that the runtime has records to lose. On an empty runtime, a
  // refused turn that cleared the records would look the same as one that left them alone.
  ASSERT_TRUE(run(20));
  const auto records = rt().dflash_block_records.size();
  const auto hosted = rt().hosted_invocation_counts["corvane.speculative-block"];
  // A case sets at most one of the two points. The expected text names the checkpoint, so it also
  // proves at which step the turn stopped.
  struct Case {
    const char* name;
    std::optional<CancellationPoint> fail_at;    // the checkpoint callback fails there
    std::optional<CancellationPoint> cancel_at;  // the predicate answers true after that point
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fails after the verifier", CancellationPoint::AfterVerifier, std::nullopt,
       "DFlash generation checkpoint failed after verifier execution: stop here"},
      {"fails before the accepted-prefix commit", CancellationPoint::BeforeAcceptedPrefixCommit, std::nullopt,
       "DFlash generation checkpoint failed before accepted-prefix commit: stop here"},
      {"cancelled before the proposer", std::nullopt, CancellationPoint::BeforeProposer,
       std::string("DFlash generation cancelled before proposer execution") + kCancelledTail},
      {"cancelled after the proposer", std::nullopt, CancellationPoint::AfterProposer,
       std::string("DFlash generation cancelled after proposer execution") + kCancelledTail},
      {"cancelled at the semantic commit", std::nullopt, CancellationPoint::BeforeSemanticCommit,
       std::string("DFlash generation cancelled before semantic commit") + kCancelledTail},
      {"fails at the semantic commit", CancellationPoint::BeforeSemanticCommit, std::nullopt,
       "DFlash generation checkpoint failed before semantic commit: stop here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_shared<GenerationControl>();
    // Shared between the two callbacks: the checkpoint stores the point it was called for, and the
    // predicate compares against it. This works because the driver calls the checkpoint before it
    // asks for cancellation at the same point.
    auto last = std::make_shared<std::optional<CancellationPoint>>();
    control->checkpoint = [c, last](CancellationPoint point) -> BoxedStatus {
      *last = point;
      // An empty optional compares unequal to every point, so the cancellation cases pass through
      // here without an error.
      if (c.fail_at == point) return decode::boxed("stop here");
      return {};
    };
    // The test for a set cancellation point is needed: before the first checkpoint the stored
    // point is empty, and two empty optionals compare equal, so a failing-callback case would be
    // cancelled at once.
    control->is_cancelled = [c, last] { return c.cancel_at && *last == c.cancel_at; };
    auto r = run(20, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.expected);
    // Neither the records nor the invocation count may move, even when the turn stopped late, at
    // the semantic commit, with its blocks already run. These records therefore belong to the
    // commit of the turn, not to the single blocks.
    EXPECT_EQ(rt().dflash_block_records.size(), records);
    EXPECT_EQ(rt().hosted_invocation_counts["corvane.speculative-block"], hosted);
    // 3 is the state that the delivery test observes after a committed turn; a refused turn must
    // not reach it.
    EXPECT_NE(control->state.load(), 3);
  }
  // Nothing of the refused turns stays behind.
  auto r = run(20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token_ids, greedy(20));
}

TEST_F(DFlashPackages, OutputIsDeliveredOnlyAfterTheCommitAndASinkFailureNamesItsToken) {
  std::vector<uint32_t> seen;
  // Accepts two tokens and refuses the third. The error counts from zero, so the refused one is
  // reported as token 2.
  const pipeline::TokenSink sink = [&](const std::string&, uint32_t token,
                                       const sampling::FinishReason*) -> BoxedStatus {
    if (seen.size() == 2) return decode::boxed("consumer gone");
    seen.push_back(token);
    return {};
  };
  // Passed without callbacks, just so that the test can read the state the turn reached.
  auto control = std::make_shared<GenerationControl>();
  auto r = run(7, control, &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "DFlash output callback failed after semantic commit at token 2; committed state remains durable and this "
            "partial delivery will not be replayed automatically: consumer gone");
  EXPECT_EQ(seen, greedy(2));
  // The turn committed before delivery began.
  EXPECT_EQ(control->state.load(), 3);
  // A failed delivery does not undo the turn: all blocks of the run are recorded although the
  // consumer saw only two of the seven tokens.
  EXPECT_EQ(rt().dflash_block_records.size(), (*reference_)["blocks"]["7"].size());

  // A cancellation request after the commit stops a stream, not a plain call.
  auto late = std::make_shared<GenerationControl>();
  // Answers true only once the turn has committed, so the checkpoints before the commit pass and
  // the cancellation is first noticed during delivery.
  late->is_cancelled = [late] { return late->state.load() == 3; };
  // The sink fails by the size of this list, so the two tokens of the previous run have to go, or
  // the first token would already be refused.
  seen.clear();
  auto cancelled = run(3, late, &sink);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().render(),
            "DFlash output delivery was cancelled after semantic commit; committed state remains durable and output "
            "will not be replayed automatically");
  // The cancellation is checked before the first token is handed over, so the sink was not called.
  EXPECT_TRUE(seen.empty());
  auto plain = std::make_shared<GenerationControl>();
  plain->is_cancelled = [plain] { return plain->state.load() == 3; };
  // The same late cancellation without a sink: there is no delivery to stop, so the committed
  // tokens are returned as usual.
  auto quiet = run(3, plain);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->token_ids, greedy(3));
}

TEST_F(DFlashPackages, RequestRefusalsComeBeforeAnyComponentRuns) {
  struct Case {
    const char* name;
    sampling::GenerateOptions options;
    std::string expected;
  };
  // Each case starts from valid sampling options, with the greedy flag off and a positive
  // temperature, and changes one thing, so a refusal can only come from that change.
  auto with = [](auto edit) {
    sampling::GenerateOptions o = greedy_options(4);
    o.greedy = false;
    o.temperature = 0.8f;
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"no budget", with([](auto& o) { o.max_new_tokens = 0; }),
       "DFlash generation requires max_new_tokens to be positive"},
      {"top_k", with([](auto& o) { o.top_k = 40; }),
       "DFlash sampling currently supports the exact unwarped target distribution only; processors require matching "
       "proposal-side transforms and are refused before transaction admission"},
      {"NaN top_p", with([](auto& o) { o.top_p = std::nanf(""); }),
       "DFlash sampling currently supports the exact unwarped target distribution only; processors require matching "
       "proposal-side transforms and are refused before transaction admission"},
  };
  for (const Case& c : cases) {
    auto r = run_dflash(rt(), c.options, request(c.options), nullptr, nullptr, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().render(), c.expected) << c.name;
  }
  // The runtime is new in this test, so empty records and an untouched embedding table show that
  // the refusals came before any block work.
  EXPECT_TRUE(rt().dflash_block_records.empty());
  EXPECT_EQ(rt().embedding_tables.gathered, 0u);
  // Greedy wins over a temperature; a repetition penalty below 1 is admitted.
  auto g = with([](auto& o) { o.greedy = true; });
  auto r = run_dflash(rt(), g, request(g), nullptr, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token_ids, greedy(4));
  // This request samples, so only its success is checked and not its tokens.
  auto p = with([](auto& o) { o.repetition_penalty = 0.9f; });
  ASSERT_TRUE(run_dflash(rt(), p, request(p), nullptr, nullptr, nullptr));
  // A prompt that fills the context returns at once.
  auto full = greedy_options(4);
  // The four prompt tokens use up the context. That is a normal end with reason Length and no
  // tokens, not an error.
  full.max_context = prompt().size();
  auto boundary = run_dflash(rt(), full, request(full), nullptr, nullptr, nullptr);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->finish_reason.kind, sampling::FinishReason::Kind::Length);
  EXPECT_TRUE(boundary->token_ids.empty());
  // The context bounds the block's commit as well as its width.
  auto bounded = greedy_options(32);
  // The limit is 10 positions, 4 for the prompt and 6 for output. The first block takes exactly 6:
  // the anchor, four candidates and the target's own token. The turn then ends with Length
  // although 26 tokens of the budget remain.
  bounded.max_context = prompt().size() + 6;
  auto limited = run_dflash(rt(), bounded, request(bounded), nullptr, nullptr, nullptr);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->finish_reason.kind, sampling::FinishReason::Kind::Length);
  EXPECT_EQ(limited->token_ids, greedy(6));
}

// The proposer and the target run checked against their declared ports.
TEST_F(DFlashPackages, ComponentsRunCheckedAgainstTheirDeclaredPorts) {
  // The package loads without complaint; its proposer returns five candidates where four are
  // expected, which shows only when the output is checked at run time.
  auto loaded = load("long_chain");
  ASSERT_TRUE(loaded) << loaded.error().render();
  const auto options = greedy_options(4);
  auto r = run_dflash(*loaded->runtime, options, request(options), nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "DFlash proposer execution failed before commit: workflow value 'cands' axis 1 is 5, expected 4");

  // The direct entry: unknown or non-ONNX components, and inputs that break
  // their declared contract before anything runs.
  const OrtTensor tokens = pipeline::testing::i64({1, 2}, {1, 2});
  // Calls the component entry point directly and hides the fixture's own run helper within this
  // test. The tensor is passed by address, so the caller's object must outlive the call.
  auto run = [&](const std::string& name, const OrtTensor& t) {
    return pipeline::run_stable_onnx_component(rt(), name, {{"tokens", &t}}, {}, {}, 1);
  };
  EXPECT_EQ(run("ghost", tokens).error().render(), "workflow component 'ghost' is undeclared");
  const OrtTensor floats = pipeline::testing::f32({1, 2}, {1, 2});
  EXPECT_EQ(run("target", floats).error().render(), "workflow value 'tokens' has dtype Float32, expected int64");
  // The same two numbers and the right dtype with an extra axis, so the rank is the only thing
  // that can be refused.
  const OrtTensor rank3 = pipeline::testing::i64({1, 2}, {1, 1, 2});
  EXPECT_EQ(run("target", rank3).error().render(),
            "workflow value 'tokens' has rank 3, but required shape [Fixed(1), Symbol(\"n\")] has rank 2");
}

// Package admission of the shared weights and the DFlash dataflow: each
// declared relationship must be real in the graphs.
TEST_F(DFlashPackages, SharedWeightAndDataflowAdmissionRefusals) {
  const fs::path dir = dir_->path() / "dflash";
  std::ifstream in(dir / "inference_metadata.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = metadata::schema::read_inference_metadata(text, false, {});
  ASSERT_TRUE(doc);
  // Admission inspects the graphs at these paths, so a component name missing from this map counts
  // as one without a model. The "ghost" cases rely on that.
  const std::map<std::string, fs::path> paths{{"target", dir / "target.onnx"}, {"drafter", dir / "drafter.onnx"}};
  using metadata::Value;
  // Returns a reference into the contract, so the edits below change the given spec in place. The
  // DFlash record is the first item under the proposal execution key.
  auto dflash = [](Value& spec) -> Value& { return spec.items[sc::kProposalExecutionKey].items[0]; };
  auto shared = [&](Value& spec, size_t which) -> Value& {
    return dflash(spec).items[sc::kDFlashSharedWeightsKey].items[which];
  };
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string message;
  };
  // The common ending of the messages about proposer inputs that do not lead to the declared
  // outputs.
  const std::string unconnected =
      "; decorative or unused DFlash inputs would make the declared block semantics false. Connect the input into "
      "the proposer computation that produces the declared candidates/probabilities.";
  // Each edit breaks one declared relationship in a contract that is otherwise valid. The first
  // group names models or initializers that do not exist, the later ones name real or absent ports
  // whose dataflow does not support the claim.
  const Case cases[] = {
      {"embedding owner without a model",
       [&](Value& s) { shared(s, sc::kInputEmbedding).items[sc::kEmbeddingComponent].s = "ghost"; },
       "package admission rejected speculative DFlash input_embedding.table: component 'ghost' has no inspected ONNX "
       "model, so initializer 'embed' cannot be resolved. How to fix: name the speculative target ONNX component that "
       "owns the initializer"},
      {"projection that is no initializer",
       [&](Value& s) { shared(s, sc::kOutputProjection).items[sc::kProjectionInitializer].s = "tokens"; },
       "package admission rejected speculative DFlash output_projection.initializer: 'tokens' is not an initializer of "
       "target component 'target'. Shared speculative weights are immutable target relationships, not names the "
       "runtime may guess or duplicate. How to fix: emit the exact target initializer name (declared initializers: "
       "axis1, big1, embed, first_half, lm_head, one1, second_half, two1)"},
      {"proposer without a model", [](Value& s) { s.items[sc::kSpecProposer].s = "ghost"; },
       "DFlash proposer 'ghost' has no inspected ONNX graph"},
      {"target without a model", [](Value& s) { s.items[sc::kSpecTarget].s = "ghost"; },
       "DFlash target 'ghost' has no inspected ONNX graph"},
      {"unused attention mask",
       [&](Value& s) { dflash(s).items[sc::kDFlashBlock].items[sc::kAttentionMaskInput].s = "absent"; },
       "package admission rejected DFlash block.attention_mask_input port 'absent' on proposer 'drafter': the ONNX "
       "graph does not connect this required semantic input to candidate output 'cands' or probability output "
       "'probs'" + unconnected},
      {"unused conditioning without probabilities",
       [&](Value& s) {
         // Replacing the probabilities with an empty value removes that output, so the expected
         // message names the candidate output alone, unlike the attention mask case.
         dflash(s).items[sc::kDFlashOutputsKey].items[sc::kProposalProbabilities] = Value{};
         dflash(s).items[sc::kDFlashConditioningKey].items[sc::kConditioningProposerInput].s = "absent";
       },
       "package admission rejected DFlash conditioning.proposer_input port 'absent' on proposer 'drafter': the ONNX "
       "graph does not connect this required semantic input to candidate output 'cands'" + unconnected},
      {"conditioning the table does not reach",
       [&](Value& s) {
         // A second source is added as a copy of the first and pointed at "tokens", which the
         // embedding table does not feed. The original source stays valid, and the message lists
         // only the unreached output.
         Value& sources = dflash(s).items[sc::kDFlashConditioningKey].items[sc::kConditioningSources];
         sources.items.push_back(sources.items[0]);
         sources.items.back().items[sc::kValueRefOutput].s = "tokens";
       },
       "package admission rejected DFlash input_embedding.table initializer 'embed' on target 'target': it does not "
       "reach declared conditioning output(s) [tokens]. A shared token embedding must participate in the target "
       "features the proposer consumes, not exist only as decorative initializer metadata."},
      {"verifier the head does not reach",
       [](Value& s) {
         // Moves the verifier output to "hidden". That is a real output, but the head is applied
         // after it, so the initializer cannot reach it.
         s.items[sc::kVerificationKey].items[sc::kTargetOutput].items[sc::kValueRefOutput].s = "hidden";
       },
       "package admission rejected DFlash output_projection.initializer 'lm_head' on target 'target': it does not "
       "reach verifier output 'hidden'. The declared shared LM head must be consumed by both target verification and "
       "proposer projection dataflow."},
  };
  const Value& workflow = doc->items[metadata::schema::kPipelineKey].items[0];
  // The unedited contract must be admitted first; otherwise the refusals below could have another
  // cause than their edits.
  ASSERT_TRUE(decode::check_component_ports(workflow, paths, &doc->items[metadata::schema::kSpeculativeKey]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits a new copy, so the changes of earlier cases do not pile up.
    Value spec = doc->items[metadata::schema::kSpeculativeKey];
    c.edit(spec);
    auto refused = decode::check_component_ports(workflow, paths, &spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid argument: " + c.message);
  }
}

TEST_F(DFlashPackages, ASessionContinuesFromTheKvItsLastTurnCommitted) {
  auto loaded = load("dflash_session");
  ASSERT_TRUE(loaded) << loaded.error().render();
  PipelineRuntime& session_rt = *loaded->runtime;
  const auto& turns = (*reference_)["session"];
  // The reference for this test was made with six tokens per turn, and the row counts below depend
  // on that number.
  auto options = greedy_options(6);
  // Without a session nothing is written, even for a session-scoped state.
  ASSERT_TRUE(run_dflash(session_rt, options, request(options), nullptr, nullptr, nullptr));
  EXPECT_TRUE(session_rt.committed.states.empty());
  EXPECT_TRUE(session_rt.committed_baseline_versions.empty());

  // The session id is what turns the final participant state into committed state, stored under
  // the pair of session and state name.
  auto first = request(options);
  first.session_id = "s1";
  auto r1 = run_dflash(session_rt, options, std::move(first), nullptr, nullptr, nullptr);
  ASSERT_TRUE(r1) << r1.error().render();
  EXPECT_EQ(r1->token_ids, turns["first"].get<std::vector<uint32_t>>());
  // The seed row, the prompt and every generated token.
  const auto& kv = session_rt.committed.states.at({"s1", "kv"});
  // 1 + 4 + 6 = 11 rows. All six generated tokens are included because the target runs over the
  // whole accepted path, its own token too, before the state is committed.
  EXPECT_EQ(kv.shape(), (ort::Shape{1, 1 + 4 + 6, 48}));
  EXPECT_EQ(session_rt.committed_baseline_versions.at("s1"), 1u);

  auto second = request(options);
  second.session_id = "s1";
  // The second prompt holds only the new tokens; the earlier turn is known to the target through
  // the stored KV alone.
  second.prompt.tokens = turns["second_prompt"].get<std::vector<uint32_t>>();
  auto r2 = run_dflash(session_rt, options, std::move(second), nullptr, nullptr, nullptr);
  ASSERT_TRUE(r2) << r2.error().render();
  EXPECT_EQ(r2->token_ids, turns["second"].get<std::vector<uint32_t>>());
  // The 11 rows of the first turn are extended by 2 prompt tokens and 6 generated ones, giving 19.
  // A turn that started over from the seed row would end with 9.
  EXPECT_EQ(session_rt.committed.states.at({"s1", "kv"}).shape(), (ort::Shape{1, 1 + 4 + 6 + 2 + 6, 48}));
  EXPECT_EQ(session_rt.committed_baseline_versions.at("s1"), 2u);

  // A cancelled turn of the session leaves its committed state as it was.
  auto control = std::make_shared<GenerationControl>();
  // Cancels at the first opportunity. Both the 19 rows and version 2 must survive, so a baseline
  // version counts committed turns and not attempts.
  control->is_cancelled = [] { return true; };
  auto third = request(options, control);
  third.session_id = "s1";
  ASSERT_FALSE(run_dflash(session_rt, options, std::move(third), nullptr, nullptr, nullptr));
  EXPECT_EQ(session_rt.committed.states.at({"s1", "kv"}).shape(), (ort::Shape{1, 19, 48}));
  EXPECT_EQ(session_rt.committed_baseline_versions.at("s1"), 2u);
}

TEST_F(DFlashPackages, VerificationNeedsOneDistributionPerCandidatePlusTheBonus) {
  Values values;
  // Verification needs nothing else from the values, so a single hand-made logits tensor is
  // enough. It has two rows over the 24-token vocabulary, one row short for two candidates.
  values.emplace("logits", pipeline::testing::f32(std::vector<float>(2 * 24, 0.0f), {1, 2, 24}));
  DFlashProposal proposal;
  proposal.candidates = {1, 2};
  auto r = verify_dflash_block(rt(), values, proposal, false, 0, host_ops());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "verifying a 2-token DFlash proposal requires 3 target distributions (one bonus), found 2");
  // The logits still have one row too few, but in sampling mode the absent proposal probabilities
  // are reported first.
  auto s = verify_dflash_block(rt(), values, proposal, true, 0.5f, host_ops());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection "
            "sampling cannot preserve the target distribution");
  // Greedy: a first candidate the target disagrees with is rejected, its argmax corrects it.
  std::vector<float> rows(3 * 24, 0.0f);
  // Row 0 now prefers token 5 while the first candidate is 1. The block is rejected at once,
  // nothing is accepted, and the emitted list is the correction alone.
  rows[0 * 24 + 5] = 1;
  values.insert_or_assign("logits", pipeline::testing::f32(rows, {1, 3, 24}));
  auto g = verify_dflash_block(rt(), values, proposal, false, 0, host_ops());
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->rejected);
  EXPECT_EQ(g->accepted, 0u);
  EXPECT_EQ(g->emitted, (std::vector<int64_t>{5}));

  // Sampling: the refusals of the proposal side, then a row the target agrees with.
  auto uniform = [](uint64_t rows, uint64_t vocab) {
    return DFlashProbabilities{rows, vocab, std::vector<float>(rows * vocab, 1.0f / static_cast<float>(vocab))};
  };
  // Three logits rows are bound by now, so the row count is fine and the vocabulary size is the
  // only mismatch.
  proposal.probabilities = uniform(2, 23);
  EXPECT_EQ(verify_dflash_block(rt(), values, proposal, true, 0.5f, host_ops()).error().message,
            "DFlash proposal vocabulary 23 does not match verifier vocabulary 24");
  // The vocabulary mismatch is still in place, which shows that the temperature is checked before
  // the proposal's vocabulary.
  EXPECT_EQ(verify_dflash_block(rt(), values, proposal, true, 0.0f, host_ops()).error().message,
            "DFlash sampling temperature must be finite and positive, got 0");
  proposal.probabilities = uniform(2, 24);
  // Element 1 is the probability of token 1 in row 0, the first candidate. Acceptance compares the
  // target's probability with this one as a ratio, so a zero for a token that was proposed cannot
  // be used.
  proposal.probabilities->values[1] = 0;
  EXPECT_EQ(verify_dflash_block(rt(), values, proposal, true, 0.5f, host_ops()).error().message,
            "DFlash proposal probability q(1) at position 0 is 0; the emitted token must have positive finite "
            "probability");
  // A target certain of each candidate accepts them all and draws the bonus from its last row.
  std::vector<float> sure(3 * 24, -1e4f);
  // With the other logits at -10000, the softmax puts practically all mass on one token per row:
  // 1, then 2, then 9. The proposal gave each candidate 1/24, so the target's probability is far
  // higher and both are accepted whatever is drawn.
  sure[0 * 24 + 1] = sure[1 * 24 + 2] = sure[2 * 24 + 9] = 0;
  values.insert_or_assign("logits", pipeline::testing::f32(sure, {1, 3, 24}));
  proposal.probabilities = uniform(2, 24);
  // Seeds the draws for acceptance and for the bonus. The rows are so one-sided that the result
  // does not depend on the number.
  proposal.acceptance_seed = 11;
  auto all = verify_dflash_block(rt(), values, proposal, true, 1.0f, host_ops());
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_FALSE(all->rejected);
  EXPECT_EQ(all->emitted, (std::vector<int64_t>{1, 2, 9}));
}

// Rejection sampling keeps the target's distribution: candidates drawn from
// a different proposal, accepted or corrected, come out distributed as the
// target at the request's temperature.
TEST_F(DFlashPackages, SampledVerificationPreservesTheTargetDistribution) {
  const std::vector<float> target = {0.5f, 0.3f, 0.2f};
  // Differs from the target on purpose. Token 1 is proposed at 0.6 but wanted at 0.3, so half of
  // its proposals are rejected. The correction comes from where the target exceeds the proposal,
  // which is token 0 alone: 0.2 + 0.3 = 0.5. Token 2 is accepted whenever proposed and stays at
  // 0.2.
  const std::vector<float> q = {0.2f, 0.6f, 0.2f};
  std::vector<float> logits(2 * 24, -1e4f);
  // Logits that are logarithms of the target give back the same probabilities under a softmax at
  // temperature 1. The second row is the bonus distribution that verification requires for one
  // candidate.
  for (size_t v = 0; v < 3; ++v) logits[v] = logits[24 + v] = std::log(target[v]);
  Values values;
  values.emplace("logits", pipeline::testing::f32(logits, {1, 2, 24}));
  DFlashProposal proposal;
  proposal.probabilities = DFlashProbabilities{1, 24, std::vector<float>(24, 0.0f)};
  std::copy(q.begin(), q.end(), proposal.probabilities->values.begin());
  auto draws = sampling::SamplerRng::from_seed(7);
  constexpr int kTrials = 4000;
  std::vector<int> counts(24, 0);
  for (int t = 0; t < kTrials; ++t) {
    // The candidate must really be drawn from the distribution stored in the proposal; otherwise
    // the acceptance ratio would correct for the wrong proposal.
    proposal.candidates = {static_cast<int64_t>(*sample_dflash_row(q, draws.next_uniform()))};
    // A new acceptance seed per trial. With a constant one, each trial would repeat the same
    // acceptance draw and the counts would say nothing about the distribution.
    proposal.acceptance_seed = next_u64(draws);
    auto r = verify_dflash_block(rt(), values, proposal, true, 1.0f, host_ops());
    ASSERT_TRUE(r) << r.error().render();
    // Counts the first emitted token, which is either the accepted candidate or its correction. A
    // bonus token after an accepted candidate is left out.
    ++counts[static_cast<size_t>(r->emitted[0])];
  }
  for (size_t v = 0; v < 3; ++v) {
    const double expected = target[v];
    // The standard deviation of an observed frequency. For 0.5 over 4000 trials it is about
    // 0.0079, so five of them allow about 0.04, while the proposal's own frequencies would be off
    // by 0.3 for tokens 0 and 1. The fixed seed makes the outcome repeatable.
    const double sd = std::sqrt(expected * (1 - expected) / kTrials);
    EXPECT_NEAR(static_cast<double>(counts[v]) / kTrials, expected, 5 * sd) << v;
  }
}

// ---- plan resolution ----

const char* kContract = R"(identity: corvane.speculative
version: '1'
proposer: d
target: t
vocabulary: {kind: identical}
max_proposal_width: 4
verification: {target_output: {component: t, output: logits}, accepted_path: {kind: runtime, binding: acc}}
proposal_execution:
  kind: dflash_flat_block
  version: '1'
  conditioning: {sources: [{component: t, output: h}], proposer_input: c, combination: {kind: concatenate, axis: 2}}
  block: {noise_embeddings_input: n, masked_positions_input: m, position_ids_input: p, attention_mask_input: a,
          anchor_position: 0, first_candidate_position: 1, mask_token_id: 7}
  outputs: {candidate_tokens: ct, verifier_logits: {component: t, output: logits}}
  shared_weights:
    input_embedding: {component: t, table: embed}
    output_projection: {component: t, initializer: lm, proposer_input: proj, layout: vocabulary_hidden}
  accepted_prefix_state: {}
  structure: {kind: base}
)";

// The proposer is invoked twice with different bindings, first inside a loop and then at the top
// level, to show which one the plan takes. "cache" is not a declared input, so only "ids" is bound
// to the prompt.
const char* kWorkflow = R"(manifest: {}
inputs:
  prompt: {contract: {dtype: int64, shape: [1, n]}, role: {kind: runtime, version: '1.0', role: prompt_tokens},
           source: {kind: request}}
components: {}
steps:
  - kind: loop
    steps: [{kind: invoke, component: d, inputs: {x: in_loop}}]
    continue_when: go
    max_iterations: bound
  - {kind: invoke, component: d, inputs: {x: top_level}}
  - {kind: invoke, component: t, inputs: {ids: prompt, past: cache}}
)";

// Replaces the first match only, so the searched text must be specific enough. The two leading
// spaces of "  version: '1'" skip the contract's own version line and hit the one inside
// proposal_execution. A text that is not found fails the test instead of quietly checking an
// unedited document.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DFlashPlanResolution, RefusalsAndTheBindingsItResolves) {
  using pipeline::testing::read;
  const Value workflow = read(kWorkflow, sc::kWorkflow);
  auto plan = resolve_dflash_plan(read(kContract, sc::kSpeculative), workflow);
  ASSERT_TRUE(plan) << plan.error().render();
  // The port is found through the declared role of the input bound to it; nothing in the name
  // "ids" marks it as the prompt.
  EXPECT_EQ(plan->prompt_port, "ids");
  // The invocation inside the loop comes first.
  EXPECT_EQ(plan->proposer.inputs, (std::map<std::string, std::string>{{"x", "in_loop"}}));
  struct Case {
    std::string contract;
    std::string workflow;
    std::string expected;
  };
  const std::string selector =
      "structure: {kind: selector_convolution_v1, selector: {selected_tokens_output: ct, candidate_ids_output: ids, "
      "top_k: 4, rank: 2}, convolution: {kernel_size: 2, group_size: 1, first_position_reads_anchor: true}}";
  // The version is compared as written, so '1.0' is not accepted for '1'. The last two cases bind
  // the prompt to two target inputs and to none: exactly one is required, because the verifier's
  // tokens are fed through that port.
  const std::vector<Case> cases = {
      {edited(kContract, "  version: '1'", "  version: '1.0'"), kWorkflow,
       "this runtime executes only DFlash flat-block version 1 with structure base; version 1.0 / base must be "
       "refused at admission"},
      {edited(kContract, "structure: {kind: base}", selector), kWorkflow,
       "this runtime executes only DFlash flat-block version 1 with structure base; version 1 / "
       "selector_convolution_v1 must be refused at admission"},
      {edited(kContract, "proposer: d", "proposer: ghost"), kWorkflow,
       "DFlash proposer 'ghost' is never invoked by the workflow, so its explicit bindings cannot be resolved"},
      {edited(kContract, "target: t", "target: ghost"), kWorkflow,
       "DFlash target 'ghost' is never invoked by the workflow, so hidden and verifier outputs cannot be resolved"},
      {kContract, edited(kWorkflow, "past: cache", "past: prompt"),
       "DFlash target 't' must bind exactly one declared runtime prompt_tokens input; found 2. The verifier token port "
       "is semantic metadata, never inferred from a port name."},
      {kContract, edited(kWorkflow, "ids: prompt", "ids: tokens"),
       "DFlash target 't' must bind exactly one declared runtime prompt_tokens input; found 0. The verifier token port "
       "is semantic metadata, never inferred from a port name."},
  };
  for (const Case& c : cases) {
    auto r = resolve_dflash_plan(read(c.contract, sc::kSpeculative), read(c.workflow, sc::kWorkflow));
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message, c.expected);
  }
  // A complete, readable contract of another proposal form, so the refusal comes from plan
  // resolution and not from reading the document.
  const std::string tree = R"(identity: corvane.speculative
version: '1'
proposer: d
target: t
vocabulary: {kind: identical}
max_proposal_width: 4
verification: {target_output: {component: t, output: logits}, accepted_path: {kind: runtime, binding: acc}}
proposal_execution: {kind: candidate_tree, candidate_tokens: ct, topology: {kind: parent_indices, output: parents}}
)";
  auto r = resolve_dflash_plan(read(tree, sc::kSpeculative), workflow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "speculative.proposal_execution is not dflash_flat_block; candidate-tree, chained, and generic block "
            "contracts are independent proposal forms");
}

// ---- shared output projection ----

std::string escaped(const void* data, size_t n) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  // Writes each byte as a three-digit octal escape for the text form of the model. The fixed width
  // keeps a following digit from being read as part of the escape; the byte 63, for example,
  // becomes \077.
  for (size_t i = 0; i < n; ++i) out += fmt::format("\\{:03o}", p[i]);
  return out;
}

TEST(DFlashOutputProjection, MatrixChecksAndOneReadPerInitializer) {
  velk::testing::TempDir dir("corvane_dflash_projection");
  const float head[6] = {1, 2, 3, 4, 5, 6};
  const auto model = dir.path() / "target.textproto";
  // The declared dims vary while the same six floats are stored, so the initializers differ in
  // shape and not in content.
  auto tensor = [&](const char* name, const char* dims, size_t bytes) {
    return fmt::format("  initializer {{ name: \"{}\" data_type: 1 {} raw_data: \"{}\" }}\n", name, dims,
                       escaped(head, bytes));
  };
  std::ofstream(model) << "ir_version: 10\nopset_import { domain: \"\" version: 21 }\ngraph {\n  name: \"g\"\n"
                       << "  node { input: \"x\" output: \"hidden\" op_type: \"Identity\" }\n"
                       << tensor("head", "dims: 2 dims: 3", sizeof head) << tensor("other", "dims: 3 dims: 2", sizeof head)
                       << tensor("cube", "dims: 1 dims: 2 dims: 3", sizeof head)
                       << "  input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }\n"
                       << "  output { name: \"hidden\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }\n"
                       << "}\n";
  // No sessions are created: reading an initializer needs the artifact path and the graph alone.
  // The runtime is otherwise empty, so the cache starts without entries.
  PipelineRuntime runtime;
  auto pipeline = decode::OrtPipeline::assemble_without_sessions({{{"target", model}}, std::nullopt, {}}, {});
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  runtime.pipeline = std::shared_ptr<decode::OrtPipeline>(std::move(*pipeline));
  auto projection = [](const std::string& component, const std::string& name) {
    return pipeline::testing::read("{component: " + component + ", initializer: " + name +
                                       ", proposer_input: proj, layout: hidden_vocabulary}",
                                   sc::kDFlashOutputProjection);
  };
  struct Case {
    std::string component, name, expected;
  };
  // The cases follow the lookup inwards: a component without an artifact, a name unknown to the
  // graph, a name that is a node's output and not an initializer, and an initializer of the wrong
  // rank.
  const std::vector<Case> cases = {
      {"drafter", "head", "DFlash output projection names component 'drafter', which has no ONNX artifact"},
      {"target", "absent",
       "DFlash output projection initializer 'absent' is not a value in component 'target' (" + model.string() + ")"},
      {"target", "hidden", "DFlash output projection 'hidden' in component 'target' is not an immutable initializer"},
      {"target", "cube", "DFlash output projection 'cube' must be a rank-2 matrix, found shape [1, 2, 3]"},
  };
  for (const Case& c : cases) {
    auto r = materialize_dflash_output_projection(runtime, projection(c.component, c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().render(), c.expected);
  }
  // A refused projection must not leave an entry behind, or a later request could be answered from
  // it.
  EXPECT_TRUE(runtime.projection_cache.empty());
  auto first = materialize_dflash_output_projection(runtime, projection("target", "head"));
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(first->shape(), (ort::Shape{2, 3}));
  EXPECT_EQ(*first->to_vec_f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The artifact is gone: a second proposal is served from the cache, on the same memory.
  std::filesystem::remove(model);
  auto second = materialize_dflash_output_projection(runtime, projection("target", "head"));
  ASSERT_TRUE(second);
  // Equal pointers prove that the cached tensor shares its memory with the first result and is not
  // a copy.
  EXPECT_EQ(*second->data_ptr(), *first->data_ptr());
  // A valid rank-2 initializer that was not requested before. It fails because its data now has to
  // come from the removed file, which confirms that the cache works per initializer and that the
  // second read of "head" did not touch the file.
  auto other = materialize_dflash_output_projection(runtime, projection("target", "other"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().render().find("failed to read DFlash shared output projection 'other' from component "
                                        "'target': "),
            std::string::npos)
      << other.error().render();
  EXPECT_EQ(runtime.projection_cache.size(), 1u);
}

// ---- rows ----

TEST(DFlashRows, ProbabilityChecksSamplerAndSoftmax) {
  const std::string sums = "row 0 sums to ";
  struct Case {
    std::vector<float> values;
    std::string expected;  // empty: accepted
  };
  // These cases mark the edges. Negative zero passes, while the smallest negative float does not.
  // A sum off by 0.00009 is tolerated and one off by 0.0002 is refused, so the tolerance lies
  // between the two.
  const std::vector<Case> cases = {
      {{-0.0f, 1.0f}, ""},
      {{-1e-45f, 1.0f}, "DFlash probability output 'p' row 0 contains a negative or non-finite value"},
      {{0.5f, 0.50009f}, ""},
      {{0.5f, 0.5002f}, "DFlash probability output 'p' row 0 sums to 1.0002, expected 1; rejection sampling requires "
                        "normalized proposal probabilities"},
      {{std::numeric_limits<float>::infinity(), 0.0f},
       "DFlash probability output 'p' row 0 contains a negative or non-finite value"},
  };
  for (const Case& c : cases) {
    auto r = check_dflash_probability_rows(c.values, c.values.size(), 1, 2, "p");
    EXPECT_EQ(r ? std::string() : r.error().message, c.expected);
  }
  // Two elements cannot fill two rows of a two-token vocabulary, which needs 2 * 2 = 4.
  auto count = check_dflash_probability_rows({0.5f, 0.5f}, 2, 2, 2, "p");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "DFlash probability output 'p' has 2 elements, expected 2 * 2");
  DFlashProbabilities probabilities{2, 2, {0.25f, 0.75f, 1.0f, 0.0f}};
  // Rows are stored one after another, so row 1 of a two-token vocabulary is elements 2 and 3.
  EXPECT_EQ(*dflash_probability_row(probabilities, 1), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(dflash_probability_row(probabilities, 2).error().message, "proposal probability row 2 is outside 2 positions");

  // The sampler walks the running sum: 0.2 lies below 0.25 and selects token 0, while 0.3 passes
  // it and selects token 1. A draw beyond the total, such as 1.5, falls back to the last token
  // instead of running off the row.
  EXPECT_EQ(*sample_dflash_row({0.25f, 0.75f}, 0.2f), 0u);
  EXPECT_EQ(*sample_dflash_row({0.25f, 0.75f}, 0.3f), 1u);
  EXPECT_EQ(*sample_dflash_row({0.25f, 0.75f}, 1.5f), 1u);
  EXPECT_EQ(sample_dflash_row({0.0f, 0.0f}, 0.5f).error().message, "DFlash sampling distribution has total probability 0");
  EXPECT_EQ(sample_dflash_row({}, 0.5f).error().message, "cannot sample an empty DFlash probability row");
  // The two values sum to 1, so a check of the total alone would accept this row; each entry has
  // to be checked for itself.
  EXPECT_EQ(sample_dflash_row({-0.5f, 1.5f}, 0.5f).error().message,
            "DFlash sampling distribution contains a negative or non-finite probability");

  const float inf = std::numeric_limits<float>::infinity();
  // With all logits at negative infinity a plain softmax would divide zero by zero and give NaN.
  // The result puts all mass on the first token, so the row can still be sampled.
  EXPECT_EQ(dflash_temperature_softmax({-inf, -inf}, 0.7f), (std::vector<float>{1.0f, 0.0f}));
  // The exponentials are 1 and 3, so the normalized row is 0.25 and 0.75.
  const auto p = dflash_temperature_softmax({0.0f, std::log(3.0f)}, 1.0f);
  EXPECT_NEAR(p[0], 0.25f, 1e-6);
  EXPECT_NEAR(p[1], 0.75f, 1e-6);
}

}  // namespace
}  // namespace corvane::engine::dflash
