// Turn transactions, the output publication journal with its typed revision
// streams, and whole turns over a pipeline runtime whose one component the
// test's host executes (no ONNX Runtime session involved).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/engine/pipeline/publication.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/workflow/transaction.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {
namespace {

namespace sc = metadata::schema;
using metadata::Value;

// Parses the text against the workflow schema and throws when it does not read. A broken fixture
// therefore ends the test with the reader's own error, and cannot be mistaken for a refusal the
// test is looking for.
Value workflow(std::string_view yaml) {
  auto v = metadata::read_yaml_text(yaml, sc::kWorkflow);
  if (!v) throw std::runtime_error("fixture does not read: " + v.error().text());
  return std::move(*v);
}

// The result is dereferenced without a check, so callers pass exactly as many values as the shape
// holds: one value for {1, 1}, three for {3, 1}.
OrtTensor i64(std::vector<int64_t> v, Shape s) { return std::move(*OrtTensor::from_vec_i64(std::move(v), std::move(s))); }
std::vector<int64_t> ids(const OrtTensor& t) { return *t.to_vec_i64(); }

// Turns a result into text so that one comparison covers both outcomes. An empty string means
// success, so comparing with "" asserts success and prints the rendered error when it fails.
template <typename T>
std::string error_of(const tl::expected<T, BoxedError>& r) {
  return r ? "" : r.error().render();
}

// ---- typed revisions and the journal ----

constexpr std::string_view kOutputs = R"(
manifest: {}
components: {}
steps: []
outputs:
  doc: {contract: {dtype: int64, shape: [1]}, role: tensor, stage: post_adapter, family: {kind: revisions, version: "1"}}
  log: {contract: {dtype: int64, shape: [1]}, role: tensor, stage: post_adapter, family: {kind: events}}
  text: {contract: {dtype: int64, shape: [1]}, role: tensor, stage: post_adapter, family: {kind: materialized}}
)";

// Admits a journal with provisional revisions off and throws if admission is refused, so tests of
// later stages start from a journal known to exist. The default transaction number 7 is the one
// that shows up in the envelopes and in the TurnTransactionId(7) messages below.
OutputPublicationJournal journal_for(std::string_view yaml, const StreamStates& baselines = {}, uint64_t txn = 7) {
  auto j = admit_publication_journal(txn, workflow(yaml), baselines, false);
  if (!j) throw std::runtime_error(j.error().render());
  return std::move(*j);
}

// Runs one stream through its whole life on a single journal, so each row of the table depends on
// the cursor the previous row left behind. The rows cannot be reordered or run alone.
TEST(TypedRevisions, CursorsAdvanceByOperationAndCloseOnFinalize) {
  auto j = journal_for(kOutputs);
  struct Step {
    RevisionOperation op;
    bool payload;
    uint64_t sequence, revision, lineage, base, cursor_lineage;
  };
  // Sequence and revision grow by one per operation. Replace and Append take the new revision as
  // their lineage and name the former lineage as base, so the Append at revision 2 has lineage 2
  // and base 1. Retract opens no lineage: it carries the active one, 2, as both lineage and base,
  // and leaves 0 active. Finalize then finds nothing active and carries 0 for both.
  const Step steps[] = {{RevisionOperation::Replace, true, 1, 1, 1, 0, 1},
                        {RevisionOperation::Append, true, 2, 2, 2, 1, 2},
                        {RevisionOperation::Retract, false, 3, 3, 2, 2, 0},
                        {RevisionOperation::Finalize, false, 4, 4, 0, 0, 0}};
  for (const Step& s : steps) {
    std::optional<OrtTensor> p;
    // Only Replace and Append carry content. Retract and Finalize have to be staged with an empty
    // payload, since a payload on a Retract is refused, as the envelope checks in the next test
    // show.
    if (s.payload) p = i64({1}, {1});
    ASSERT_EQ(error_of(stage_typed_revision(j, "doc", "doc", s.op, std::move(p))), "");
    const auto& e = *j.records.back().revision;
    EXPECT_EQ((std::vector<uint64_t>{e.sequence, e.revision, e.lineage, e.base_lineage}),
              (std::vector<uint64_t>{s.sequence, s.revision, s.lineage, s.base}));
    EXPECT_EQ(e.transaction, 7u);
    // The cursor is compared separately from the envelope because the two differ on Retract: the
    // envelope still names the withdrawn lineage 2 while the cursor is already back at 0.
    EXPECT_EQ(revision_cursor(j, {"doc", "doc"}).lineage, s.cursor_lineage);
  }
  EXPECT_TRUE(revision_cursor(j, {"doc", "doc"}).closed);
  // The stream keeps its entry in the payload map after the Retract, but the entry is empty. Using
  // at() checks the first half of that, has_value() the second.
  EXPECT_FALSE(j.revision_payloads.at({"doc", "doc"}).has_value());
  EXPECT_EQ(error_of(stage_typed_revision(j, "doc", "doc", RevisionOperation::Append, i64({1}, {1}))),
            "typed revision envelope for output 'doc' stream 'doc' is post-finalize");
  // A Retract staged directly on a fresh stream keeps lineage 0.
  ASSERT_EQ(error_of(stage_typed_revision(j, "doc", "alt", RevisionOperation::Retract, std::nullopt)), "");
  // A fresh stream has active lineage 0, and a Retract repeats the active lineage. Staging does
  // not object to this; it is validate_emit that refuses a Retract without an active lineage, as
  // the journal test further down shows.
  EXPECT_EQ(j.records.back().revision->lineage, 0u);
  // Puts the revision cursor at its largest value, where one more step would wrap to 0. The Append
  // has to be refused instead, because a wrapped revision would fall behind those already
  // published.
  j.revision_cursors[{"doc", "max"}].revision = UINT64_MAX;
  EXPECT_EQ(error_of(stage_typed_revision(j, "doc", "max", RevisionOperation::Append, i64({1}, {1}))),
            "workflow revision output 'doc' stream 'max' exhausted its revision cursor");
}

// Feeds hand-built envelopes straight to apply_revision_envelope, without a journal. Staging
// computes the counters itself, so wrong ones can only be presented this way.
TEST(TypedRevisions, EnvelopeChecksInOrder) {
  // One declaration for each way the family check can go: a revision output at the implemented
  // version, one at another version, and one that is not a revision output.
  std::map<std::string, FamilyDeclaration> families{
      {"doc", {false, {OutputFamily::Kind::Revisions, "1"}}},
      {"old", {false, {OutputFamily::Kind::Revisions, "2"}}},
      {"text", {false, {OutputFamily::Kind::Materialized, ""}}}};
  // The arguments ("doc", 1, 1, 1, 0, Append, true) describe a valid first envelope on a fresh
  // stream. The cases below depart from it in one respect, so each message can be traced to a
  // single cause.
  auto envelope = [](std::string output, uint64_t seq, uint64_t rev, uint64_t lineage, uint64_t base,
                     RevisionOperation op, bool payload) {
    TypedRevisionEnvelope e;
    // The envelope says version "1" in every case. The '2' in the message for output 'old'
    // therefore comes from the output's declaration, not from the envelope.
    e.protocol_version = "1";
    e.output = std::move(output);
    e.stream = "s";
    e.sequence = seq;
    e.revision = rev;
    e.lineage = lineage;
    e.base_lineage = base;
    e.operation = op;
    if (payload) e.payload = i64({1}, {1});
    return e;
  };
  using Op = RevisionOperation;
  struct Case {
    TypedRevisionEnvelope e;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({envelope("doc", 1, 1, 1, 0, Op::Append, true), ""});
  cases.push_back({envelope("nope", 1, 1, 1, 0, Op::Append, true),
                   "typed revision envelope targets undeclared revision output 'nope'"});
  cases.push_back({envelope("text", 1, 1, 1, 0, Op::Append, true),
                   "typed revision envelope targets output 'text' family Materialized, not typed revisions"});
  cases.push_back({envelope("old", 1, 1, 1, 0, Op::Append, true),
                   "typed revision envelope for output 'old' stream 's' declares unknown protocol version '2'; this "
                   "runtime implements version '1'"});
  // Each case gets an empty cursor map, so the expected values are those of a stream's first
  // envelope: sequence 1, revision 1 and active lineage 0.
  cases.push_back({envelope("doc", 3, 1, 1, 0, Op::Append, true),
                   "typed revision envelope for output 'doc' stream 's' has sequence 3, expected 1"});
  cases.push_back({envelope("doc", 1, 2, 1, 0, Op::Append, true),
                   "typed revision envelope for output 'doc' stream 's' has revision 2, expected 1"});
  cases.push_back({envelope("doc", 1, 1, 1, 5, Op::Append, true),
                   "typed revision envelope for output 'doc' stream 's' has base lineage 5, expected active lineage 0"});
  // Lineage 0 and base 0 are what a Retract on a fresh stream should carry, which leaves the
  // payload as the only thing wrong with this envelope.
  cases.push_back({envelope("doc", 1, 1, 0, 0, Op::Retract, true),
                   "typed revision envelope for output 'doc' stream 's' operation Retract has an invalid payload"});
  // A Replace must use its own revision as its lineage. At revision 1 that makes 1 the only
  // accepted value, so 4 is refused even though sequence, revision and base are right.
  cases.push_back({envelope("doc", 1, 1, 4, 0, Op::Replace, true),
                   "typed revision envelope for output 'doc' stream 's' operation Replace has lineage 4, expected 1"});
  // Finality is set after building because the helper leaves it at its default, which the accepted
  // first case shows to be valid. Only the commit step may mark a revision final.
  auto final_one = envelope("doc", 1, 1, 1, 0, Op::Append, true);
  final_one.finality = RevisionFinality::Final;
  cases.push_back({std::move(final_one),
                   "typed revision envelope for output 'doc' stream 's' has finality Final before its transaction "
                   "commits; revision envelopes must remain provisional until a typed commit outcome"});
  auto unnamed = envelope("doc", 1, 1, 1, 0, Op::Append, true);
  unnamed.stream.clear();
  cases.push_back({std::move(unnamed), "typed revision envelope for output 'doc' has an empty stream identity"});
  for (const Case& c : cases) {
    // The map is new for every case, so an accepted envelope cannot shift the counters the next
    // case expects. It also lets the size check tell one created cursor from none.
    std::map<StreamKey, RevisionCursor> cursors;
    auto r = apply_revision_envelope(families, cursors, c.e);
    EXPECT_EQ(r ? "" : r.error().message(), c.message);
    EXPECT_EQ(cursors.size(), r ? 1u : 0u) << "a refused envelope changes no cursor";
  }
  // The sequence cursor is at its maximum, so no next sequence exists. The envelope's sequence 1
  // would not match in any case, but exhaustion is what gets reported, which means it is tested
  // before the expected number is worked out.
  std::map<StreamKey, RevisionCursor> exhausted{{{"doc", "s"}, RevisionCursor{UINT64_MAX, 0, 0, false}}};
  auto r = apply_revision_envelope(families, exhausted, envelope("doc", 1, 1, 1, 0, Op::Append, true));
  EXPECT_EQ(r ? "" : r.error().message(),
            "typed revision envelope for output 'doc' stream 's' cannot advance because its sequence cursor is exhausted");
}

TEST(PublicationJournal, AdmissionRefusesBeforeAnyOutputExists) {
  // Returns the admission error as text. An admission that wrongly succeeds yields "" and so fails
  // the comparison with the expected message.
  auto refusal = [](std::string_view yaml, const StreamStates& baselines, bool provisional) {
    return error_of(admit_publication_journal(3, workflow(yaml), baselines, provisional));
  };
  // The fixture names no publication mode and is treated as CommitOnly. Asking for provisional
  // revisions then contradicts the workflow, and admission refuses rather than letting the
  // caller's flag win.
  EXPECT_EQ(refusal(kOutputs, {}, true),
            "transaction publication mode ProvisionalRevisions diverges from pipeline.workflow.publication_mode "
            "CommitOnly; reject before output mutation rather than creating two authorities");
  // Appending works because the fixture ends with a newline, which makes the added text a new
  // top-level key. Now both sides agree on the mode and the check of the output families is
  // reached.
  const std::string provisional = std::string(kOutputs) + "publication_mode: provisional_revisions\n";
  // Output 'doc' passes as revision version "1", so 'log' is the first one to fail. 'text' would
  // fail as well, but only the first offender is named.
  EXPECT_EQ(refusal(provisional, {}, true),
            "cannot admit provisional publication mode: output 'log' has family Events; provisional_revisions requires "
            "typed revision family version '1' for every output so abort_to_baseline can reconcile the complete turn");
  EXPECT_EQ(refusal(R"(
manifest: {}
components: {}
steps: []
outputs:
  doc: {contract: {dtype: int64, shape: [1]}, role: tensor, stage: post_adapter, family: {kind: revisions, version: "2"}}
)", {}, false),
            "output 'doc' declares typed revision protocol version '2', but this runtime implements version '1'");
  StreamStates bad;
  // The counters are head 2, sequence 2 and lineage 3. A lineage is the revision that opened it,
  // so it can never be larger than the head.
  bad[{"doc", "doc"}] = OutputStreamState{i64({1}, {1}), 2, 2, 3, false};
  EXPECT_EQ(refusal(kOutputs, bad, false),
            "output 'doc' stream 'doc' has invalid revision admission baseline: lineage 3 exceeds head 2; reject "
            "before mutation rather than publishing an unreconcilable lineage");
  // Lineage 0 goes with a missing payload here, so those two agree and the only contradiction left
  // is head 2 against sequence 1.
  bad[{"doc", "doc"}] = OutputStreamState{std::nullopt, 2, 1, 0, false};
  EXPECT_EQ(refusal(kOutputs, bad, false),
            "output 'doc' stream 'doc' has invalid revision admission baseline: head 2 differs from sequence 1; reject "
            "before mutation rather than publishing an unreconcilable lineage");
  // Head and sequence agree and lineage 1 is within the head. What remains is an active lineage
  // without content: for a revision stream, lineage 0 and an empty payload have to go together.
  bad[{"doc", "doc"}] = OutputStreamState{std::nullopt, 2, 2, 1, false};
  EXPECT_EQ(refusal(kOutputs, bad, false),
            "output 'doc' stream 'doc' has invalid revision admission baseline: lineage 1 and payload presence "
            "disagree; reject before mutation");
}

TEST(PublicationJournal, FamiliesCountersFinalityAndAbort) {
  TurnTransaction txn = TurnTransaction::begin(7);
  // The event stream is admitted at sequence 4 with lineage 4 and no payload. The same pairing is
  // refused for the revision output 'doc' in the test above, so that rule does not extend to event
  // outputs.
  txn.stream_baselines[{"log", "log"}] = OutputStreamState{std::nullopt, 4, 4, 4, false};
  auto j = journal_for(kOutputs, txn.stream_baselines);
  const std::optional<std::string> self;
  for (auto mode : {EmitMode::Replace, EmitMode::Append, EmitMode::Replace})
    ASSERT_EQ(error_of(publish_emit(j, "text", self, mode, i64({static_cast<int64_t>(mode)}, {1}))), "");
  // Three publications move head, sequence and lineage from 0 to 3, with Append counting the same
  // as Replace. Each payload is the number of its emit mode, so the stored 0 shows that the last
  // Replace is what the stream holds.
  const auto& m = j.materialized.at({"text", "text"});
  EXPECT_EQ((std::vector<uint64_t>{m.head, m.sequence, m.lineage}), (std::vector<uint64_t>{3, 3, 3}));
  EXPECT_EQ(ids(*m.payload), std::vector<int64_t>{0});
  // The journal keeps a record for each publication in order, including those whose payload has
  // since been replaced, so index 1 is the second emission.
  EXPECT_EQ(j.records[1].operation, RevisionOperation::Append);
  // An event stream continues from its admitted sequence; a fresh one starts at 1.
  ASSERT_EQ(error_of(publish_emit(j, "log", self, EmitMode::Event, i64({1}, {1}))), "");
  ASSERT_EQ(error_of(publish_emit(j, "log", std::string("aux"), EmitMode::Event, i64({1}, {1}))), "");
  // The admitted sequence was 4, so this event is number 5. The "aux" stream of the same output
  // has no baseline and counts on its own from 1.
  EXPECT_EQ(j.event_cursors.at({"log", "log"}), 5u);
  EXPECT_EQ(j.event_cursors.at({"log", "aux"}), 1u);
  EXPECT_EQ(error_of(publish_emit(j, "text", std::string("side"), EmitMode::Replace, i64({1}, {1}))),
            "materialized output 'text' cannot publish a named stream 'side'");
  // Naming the stream explicitly is fine when the name equals the output's own. A materialized
  // output has just that one stream.
  EXPECT_EQ(error_of(publish_emit(j, "text", std::string("text"), EmitMode::Replace, i64({1}, {1}))), "");
  // Depends on 'doc' not having been published yet in this journal. After the Replace further down
  // it would have an active lineage and this refusal would no longer apply.
  EXPECT_EQ(error_of(validate_emit(j, "doc", self, EmitMode::Retract)),
            "workflow emit Retract targets output 'doc' stream 'doc' with no active revision lineage");
  EXPECT_EQ(error_of(validate_emit(j, "doc", self, EmitMode::Event)),
            "workflow emit Event targets output 'doc' with family Declared(Revisions { version: \"1\" }); select an "
            "operation legal for that output family");
  EXPECT_EQ(error_of(validate_emit(j, "nope", self, EmitMode::Event)), "workflow emit targets undeclared output 'nope'");
  ASSERT_EQ(error_of(publish_emit(j, "doc", self, EmitMode::Replace, i64({9}, {1}))), "");
  // Aborting lists every stream the journal knows, fresh ones with zero counters.
  auto copy = clone_journal_record(j.records.back());
  ASSERT_TRUE(copy);
  // Closes the journal and the transaction together, which is why both are passed. The two
  // refusals below check each of them separately.
  auto aborted = abort_to_output_baseline(&j, txn, AbortReason::ExecutionFailure);
  ASSERT_TRUE(aborted) << aborted.error().render();
  std::vector<std::string> listed;
  for (const auto& b : aborted->streams) listed.push_back(fmt::format("{}/{}:{}", b.output, b.stream, b.sequence));
  // The numbers are the admitted baselines, not what the turn reached: 'log/log' reports 4
  // although its cursor stood at 5, and 'doc' reports 0 although it had one publication. The order
  // is by output, then by stream.
  EXPECT_EQ(listed, (std::vector<std::string>{"doc/doc:0", "log/aux:0", "log/log:4", "text/text:0"}));
  EXPECT_EQ(error_of(publish_emit(j, "text", self, EmitMode::Replace, i64({1}, {1}))),
            "output publication journal for transaction TurnTransactionId(7) is already aborted; cannot validate an "
            "output emission. Admit a new turn before publishing or resolving more output");
  EXPECT_EQ(error_of(decode::abort_turn(txn, AbortReason::ExecutionFailure)),
            "turn transaction TurnTransactionId(7) is already aborted; cannot abort to the admitted baseline. Admit a "
            "new turn before staging or resolving more work");

  // At commit a commit_only journal finalizes open revision streams and marks every record final.
  auto k = journal_for(kOutputs);
  // A single Append opens lineage 1 and leaves the stream open, so the finalization below has
  // something to close.
  ASSERT_EQ(error_of(publish_emit(k, "doc", self, EmitMode::Append, i64({1}, {1}))), "");
  ASSERT_EQ(error_of(stage_commit_finalization(k)), "");
  EXPECT_EQ(k.records.size(), 2u);
  EXPECT_EQ(k.records[1].revision->operation, RevisionOperation::Finalize);
  // Covers the earlier Append too. Its envelope was staged as provisional, and finalization goes
  // back over it instead of only marking the Finalize it adds.
  for (const auto& r : k.records) EXPECT_EQ(r.revision->finality, RevisionFinality::Final);
  auto states = output_publication_state(k);
  ASSERT_TRUE(states);
  const auto& doc = states->at({"doc", "doc"});
  // The added Finalize takes head and sequence to 2 but leaves lineage 1 in place, since nothing
  // was retracted. The last number is the closed flag, compared as 1.
  EXPECT_EQ((std::vector<uint64_t>{doc.head, doc.sequence, doc.lineage, doc.closed}),
            (std::vector<uint64_t>{2, 2, 1, 1}));
  // The outcome belongs to transaction 8 while the journal was admitted for 7. A journal accepts
  // only the outcome of its own transaction.
  TurnOutcome other{TurnOutcome::Kind::Committed, 8, 8, {}, {}};
  EXPECT_EQ(error_of(record_committed_transaction(k, other)),
            "output publication journal for transaction TurnTransactionId(7) cannot record commit outcome for "
            "transaction TurnTransactionId(8)");
}

TEST(TurnTransactions, CommitWritesAllOrNothingAndResolvesOnce) {
  decode::CommittedStores stores;
  // A state that exists before either commit. It gives the sessionless commit something to leave
  // alone and the session commit something to delete.
  stores.states.insert_or_assign({"s", "gone"}, i64({1}, {1}));
  // Without a session nothing is written, even with staged state.
  TurnTransaction sessionless = TurnTransaction::begin(1);
  ASSERT_TRUE(decode::stage_semantic_state(sessionless, "x", i64({2}, {1})));
  ASSERT_TRUE(decode::commit_turn(sessionless, stores));
  // The one entry is the state seeded above. The commit itself succeeds, but without a session
  // there is no key to store the staged "x" under.
  EXPECT_EQ(stores.states.size(), 1u);

  TurnTransaction t = TurnTransaction::begin(2);
  t.session = "s";
  // These are the cursors as read at the start of the turn. One is ordinary and one sits at the
  // largest value, to show both ways a cursor can advance.
  t.effect_cursors = {{"log", 4}, {"max", UINT64_MAX}};
  ASSERT_TRUE(decode::stage_semantic_state(t, "x", i64({2}, {1})));
  // Staging an empty value means deletion. The entry stays in the store until the commit, which
  // then removes it.
  ASSERT_TRUE(decode::stage_semantic_state(t, "gone", std::nullopt));
  ASSERT_TRUE(decode::stage_effect_cursors(t));
  StreamStates streams;
  streams[{"out", "out"}] = OutputStreamState{i64({3}, {1}), 1, 1, 1, false};
  ASSERT_TRUE(decode::stage_output_publication_state(t, std::move(streams)));
  auto outcome = decode::commit_turn(t, stores);
  ASSERT_TRUE(outcome);
  // The baseline carries the same number as the transaction.
  EXPECT_EQ(decode::outcome_debug(*outcome), "Committed { transaction: TurnTransactionId(2), baseline: TurnBaselineId(2) }");
  EXPECT_EQ(ids(stores.states.at({"s", "x"})), std::vector<int64_t>{2});
  EXPECT_FALSE(stores.states.contains({"s", "gone"}));
  // The cursor read as 4 is stored as 5, while the one at the maximum stays there. Wrapping to 0
  // would make used effect positions look new again.
  EXPECT_EQ(stores.effects.at({"s", "log"}), 5u);
  EXPECT_EQ(stores.effects.at({"s", "max"}), UINT64_MAX);
  // The turn stages streams by output and stream name only. The session is added to the key at
  // commit, so equal stream names in different sessions stay apart.
  EXPECT_EQ(stores.outputs.at({"s", "out", "out"}).head, 1u);
  EXPECT_EQ(error_of(decode::commit_turn(t, stores)),
            "turn transaction TurnTransactionId(2) is already committed; cannot commit durable state. Admit a new turn "
            "before staging or resolving more work");
  EXPECT_EQ(error_of(decode::stage_semantic_state(t, "x", std::nullopt)),
            "turn transaction TurnTransactionId(2) is already committed; cannot stage semantic state. Admit a new turn "
            "before staging or resolving more work");
  // The refused staging asked for "x" to be deleted. The value being intact shows that a resolved
  // transaction can no longer reach the store.
  EXPECT_EQ(ids(stores.states.at({"s", "x"})), std::vector<int64_t>{2});
}

// ---- whole turns over a runtime ----

// A conversation counter: each loop iteration adds one to the session's
// total and emits the new total as a token.
constexpr std::string_view kCounter = R"(
manifest: {}
publication_mode: commit_only
inputs:
  prompt: {contract: {dtype: int64, shape: [1, n]}, role: {kind: runtime, version: "1.0", role: prompt_tokens}, source: {kind: request}}
  max_new_tokens: {contract: {dtype: int64, shape: []}, role: {kind: runtime, version: "1.0", role: max_output_tokens}, source: {kind: request}}
  zero: {contract: {dtype: int64, shape: [1]}, role: {kind: opaque}, source: {kind: literal}, required: false, default: [0]}
  always: {contract: {dtype: bool, shape: [1]}, role: {kind: opaque}, source: {kind: literal}, required: false, default: true}
outputs:
  tokens: {contract: {dtype: int64, shape: [1, k]}, role: tokens, stage: post_adapter, family: {kind: materialized}}
effects: {log: {retry: idempotent}}
components:
  step:
    implementation: {kind: binding}
    ports:
      inputs: {total: {dtype: int64, shape: [1]}}
      outputs: {total_next: {dtype: int64, shape: [1]}, token: {dtype: int64, shape: [1, 1]}}
    contract: {id: acme.step, version: "1"}
    effects: [log]
state:
  total: {contract: {dtype: int64, shape: [1]}, scope: session, initializer: zero, recurrence: {kind: invariant}}
steps:
  - kind: loop
    steps:
      - {kind: invoke, component: step, inputs: {total: total}, outputs: {total_next: total_next, token: token}}
      - {kind: emit, value: token, output: tokens, mode: append}
    continue_when: always
    max_iterations: max_new_tokens
    termination: predicate
    carried: [{cell: total, initial: zero, next: total_next}]
)";

// Implements the fixture's one component and lets a test step in: it can fail a chosen invocation,
// run code during one, and count or collect what the runtime reports back at the end of a turn.
class CounterHost : public WorkflowHost {
 public:
  std::vector<std::string> implemented_contracts() const override { return {"acme.step"}; }
  Boxed<HostedResult> invoke_hosted(HostedInvocation& inv) override {
    // Another contract gets a default HostedResult rather than an error, in contrast to the
    // HostedResult{true} returned once the outputs are written.
    if (inv.contract != "acme.step") return HostedResult{};
    // Counting comes first, so the first invocation is number 1 and a fail_at of 0 never matches.
    // The count runs on across turns, which is why tests set fail_at relative to the current
    // value.
    ++calls;
    // Runs before any value is read or written, so a callback that starts another turn does so
    // while this one is still in flight.
    if (during) during(calls);
    if (calls == fail_at) return decode::boxed("injected failure");
    // The invocation's input and output maps lead from port names to value names, and the tensors
    // are found under the latter. With a total of 3 this writes 4 twice: as the next carried total
    // in shape {1}, and as the token to emit in shape {1, 1}.
    const int64_t next = ids(inv.values.at(inv.inputs.at("total")))[0] + 1;
    inv.values.insert_or_assign(inv.outputs.at("total_next"), i64({next}, {1}));
    inv.values.insert_or_assign(inv.outputs.at("token"), i64({next}, {1, 1}));
    return HostedResult{true};
  }
  BoxedStatus take_snapshot(const TurnTransaction&) override {
    ++snapshots;
    return {};
  }
  BoxedStatus accept_outcome(const JournalRecord& record) override {
    // The outcome is kept as text because a test may want to look at it after the runtime has
    // dropped the record.
    outcomes.push_back(decode::outcome_debug(*record.outcome));
    return {};
  }
  void restore_snapshot(std::vector<JournalRecord>) override { ++restores; }
  void commit_snapshot(std::vector<JournalRecord>) override { ++commits; }

  uint64_t calls = 0, fail_at = 0, snapshots = 0, restores = 0, commits = 0;
  std::function<void(uint64_t)> during;
  std::vector<std::string> outcomes;
};

class Turns : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use the runtime pointer
  // without checking it.
  void SetUp() override {
    auto rt = prepare_workflow_runtime("counter", workflow(kCounter), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
    ASSERT_TRUE(rt) << rt.error().render();
    runtime = std::move(*rt);
  }
  // Runs one turn through both phases, prepare and then execute, and returns its tokens. The loop
  // condition is constantly true, so `tokens` alone sets the number of iterations: 3 gives three
  // tokens. An error from either phase is passed on unchanged.
  Boxed<std::vector<int64_t>> turn(std::optional<std::string> session, uint64_t tokens, WorkflowHost& host) {
    WorkflowExecution request;
    request.options.max_new_tokens = tokens;
    request.prompt.tokens = {1};
    request.session_id = std::move(session);
    auto prepared = prepare_workflow_turn(*runtime, std::move(request), host.implemented_contracts());
    if (!prepared) return tl::unexpected(prepared.error());
    auto values = execute_workflow_turn(*runtime, std::move(*prepared), &host);
    if (!values) return tl::unexpected(values.error());
    last_values = std::move(*values);
    return ids(last_values.at("tokens"));
  }
  Values last_values;
  // Everything durable, printed.
  std::string stores() const {
    // Comparing this text before and after a turn shows whether anything durable changed. A stream
    // prints as head, sequence, lineage and payload, with "-" for no payload; a state prints only
    // its first element, which is enough for the one-element total.
    std::string out;
    for (const auto& [k, v] : runtime->committed.states) out += fmt::format("state {}/{}={} ", k.first, k.second, ids(v)[0]);
    for (const auto& [k, v] : runtime->committed.effects) out += fmt::format("effect {}/{}={} ", k.first, k.second, v);
    for (const auto& [k, v] : runtime->committed.outputs)
      out += fmt::format("stream {}/{}/{}={},{},{},{} ", std::get<0>(k), std::get<1>(k), std::get<2>(k), v.head, v.sequence,
                         v.lineage, v.payload ? fmt::format("{}", fmt::join(ids(*v.payload), " ")) : "-");
    return out;
  }
  std::unique_ptr<PipelineRuntime> runtime;
};

TEST_F(Turns, ASessionKeepsItsConversationAcrossTurns) {
  CounterHost host;
  ASSERT_EQ(turn("1", 3, host), (std::vector<int64_t>{1, 2, 3}));
  // The component ran three times, yet the effect cursor is 1: it advances once per committed
  // turn, not once per invocation.
  EXPECT_EQ(stores(), "state 1/total=3 effect 1/log=1 stream 1/tokens/tokens=3,3,3,3 ");
  // Every append is one publication of the stream, which keeps the last one.
  // The second turn starts from the first's committed total.
  ASSERT_EQ(turn("1", 2, host), (std::vector<int64_t>{4, 5}));
  // Stream counters go on from the committed ones, 3 plus two appends making 5, and the effect
  // cursor takes its second step.
  EXPECT_EQ(stores(), "state 1/total=5 effect 1/log=2 stream 1/tokens/tokens=5,5,5,5 ");
  // The loop-carried total reached the turn for its loop to take up.
  EXPECT_EQ(ids(last_values.at("__session_state.total")), std::vector<int64_t>{3});
  // Another session, and a turn without one, start afresh; neither touches session 1.
  ASSERT_EQ(turn("2", 1, host), (std::vector<int64_t>{1}));
  ASSERT_EQ(turn(std::nullopt, 2, host), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(stores(),
            "state 1/total=5 state 2/total=1 effect 1/log=2 effect 2/log=1 stream 1/tokens/tokens=5,5,5,5 "
            "stream 2/tokens/tokens=1,1,1,1 ");
  // Four turns have completed, and the one without a session counts too. The host is told to
  // commit even though that turn stored nothing.
  EXPECT_EQ(host.commits, 4u);
  // Holds the publications of the latest turn only, which here are the two appended tokens of the
  // sessionless one.
  EXPECT_EQ(runtime->last_published.size(), 2u);
}

TEST_F(Turns, AnAbortedTurnLeavesEveryStoreAsItWas) {
  CounterHost host;
  ASSERT_EQ(turn("1", 3, host), (std::vector<int64_t>{1, 2, 3}));
  const std::string before = stores();
  // Three calls have been made, so this sets 5. Call 4 succeeds and its token is emitted, then
  // call 5 fails, which leaves real work to roll back.
  host.fail_at = host.calls + 2;  // mid-turn, after one token was emitted
  EXPECT_EQ(error_of(turn("1", 3, host)), "injected failure");
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(host.restores, 1u);
  // The reported stream stands at 3, where the first turn committed it, and not at 4, which the
  // aborted turn had reached with its one emission.
  EXPECT_EQ(host.outcomes.back(),
            "AbortToBaseline { transaction: TurnTransactionId(2), baseline: TurnBaselineId(2), reason: ExecutionFailure, "
            "streams: [OutputStreamBaseline { output: \"tokens\", stream: OutputStreamId(\"tokens\"), head: 3, "
            "sequence: 3, lineage: 3, "
            "closed: false }] }");
  EXPECT_TRUE(runtime->last_published.empty());
  // The session is free again and continues from the committed state.
  host.fail_at = 0;
  // The next total is 4 because the committed one is still 3. Had the aborted turn's progress
  // leaked into the store, this would be 5.
  ASSERT_EQ(turn("1", 1, host), (std::vector<int64_t>{4}));
}

TEST_F(Turns, ASecondTurnOfASessionInFlightIsRefused) {
  CounterHost host;
  std::string nested_same, nested_other;
  // Starts two further turns on the same runtime from inside the outer turn's first invocation.
  // Later calls return at once, so this happens a single time.
  host.during = [&](uint64_t call) {
    if (call != 1) return;
    // The inner host has no callback of its own, so the nested turns cannot start turns in their
    // turn. Its separate counters also leave the outer host's call numbers alone.
    CounterHost inner;
    nested_same = error_of(turn("1", 1, inner));
    auto other = turn("2", 1, inner);
    nested_other = other ? fmt::format("{}", fmt::join(*other, ",")) : other.error().render();
  };
  // The outer turn finishes as usual: neither the refusal nor the other session's turn disturbed
  // its values.
  ASSERT_EQ(turn("1", 2, host), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(nested_same,
            "session 1 already has a turn in flight, and its workflow declares the conversation an exclusive lease; run "
            "the turns one after another so neither reads a conversation the other is about to replace");
  EXPECT_EQ(nested_other, "1");
  // Leases erase their session when they are destroyed. An entry left here would block that
  // session for good, so both the outer turn and the nested one must have released theirs.
  EXPECT_TRUE(runtime->sessions_in_flight.empty());
}

// Every committed session turn advances the session's committed baseline; a
// turn prepared before another turn of its session committed is stale and
// changes nothing; an aborted turn and a turn without a session leave the
// baseline alone; closing the session forgets it with the rest.
TEST_F(Turns, CommittedBaselinesAdvanceAndStaleTurnsAreRefused) {
  CounterHost host;
  // Stops after the prepare phase so that a test can let other turns run before executing the
  // result. It throws on failure because it returns the prepared turn by value.
  auto prepare = [&](std::optional<std::string> session, uint64_t tokens) {
    WorkflowExecution request;
    request.options.max_new_tokens = tokens;
    request.prompt.tokens = {1};
    request.session_id = std::move(session);
    auto prepared = prepare_workflow_turn(*runtime, std::move(request), host.implemented_contracts());
    if (!prepared) throw std::runtime_error(prepared.error().render());
    return std::move(*prepared);
  };
  auto& versions = runtime->committed_baseline_versions;
  ASSERT_EQ(turn("1", 2, host), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(versions.at("1"), 1u);
  // Binds version 1 at this point. Preparing does not occupy the session, since the next turn of
  // session "1" below runs and commits while this one is still waiting.
  PreparedTurn early = prepare("1", 1);
  EXPECT_EQ(early.bound_baseline, 1u);
  ASSERT_EQ(turn("1", 1, host), (std::vector<int64_t>{3}));
  EXPECT_EQ(versions.at("1"), 2u);
  const std::string before = stores();
  EXPECT_EQ(error_of(execute_workflow_turn(*runtime, std::move(early), &host)),
            "prepared workflow turn for session '1' is stale: it bound committed baseline version 1, but version 2 is "
            "current. Rebuild the execution plan after the earlier turn completes.");
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(versions.at("1"), 2u);
  // The stale turn is refused by execute, and the refusal must not leave the session marked as
  // busy, or the turns below could not start.
  EXPECT_TRUE(runtime->sessions_in_flight.empty());
  host.fail_at = host.calls + 1;
  EXPECT_EQ(error_of(turn("1", 1, host)), "injected failure");
  EXPECT_EQ(versions.at("1"), 2u);
  host.fail_at = 0;
  ASSERT_EQ(turn(std::nullopt, 1, host), (std::vector<int64_t>{1}));
  ASSERT_EQ(turn("2", 1, host), (std::vector<int64_t>{1}));
  // Sessions "1" and "2" have an entry each. The turn without a session added none.
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_FALSE(prepare(std::nullopt, 1).bound_baseline);

  // Removes the session's entries from the three stores as well as its baseline version, and
  // touches no other session.
  close_session_state(*runtime, "1");
  EXPECT_EQ(stores(), "state 2/total=1 effect 2/log=1 stream 2/tokens/tokens=1,1,1,1 ");
  EXPECT_FALSE(versions.contains("1"));
  EXPECT_EQ(versions.at("2"), 1u);
  // Closing a session that is already gone does nothing, so callers need not track whether it
  // still exists.
  close_session_state(*runtime, "1");
  EXPECT_EQ(versions.size(), 1u);
  // A closed session starts afresh.
  ASSERT_EQ(turn("1", 1, host), (std::vector<int64_t>{1}));
}

// Session state reaches a turn the way its carrier reads it: a loop-carried
// cell under "__session_state.{cell}", a state-service-group cell under the
// value its component reads it through. With a row selection, the state's
// rows follow the selected request rows.
constexpr std::string_view kMemo = R"(
manifest: {}
inputs:
  prompt: {contract: {dtype: int64, shape: [r, 1], batch_layout: {kind: request_aligned, axis: 0}}, role: {kind: runtime, version: "1.0", role: prompt_tokens}, source: {kind: request}}
  pick: {contract: {dtype: int64, shape: [d]}, role: {kind: runtime, version: "1.0", role: row_selection}, source: {kind: request}, required: false}
  memo_in: {contract: {dtype: int64, shape: [r, 1], batch_layout: {kind: request_aligned, axis: 0}}, role: {kind: opaque}, source: {kind: literal}, required: false, default: 0}
outputs:
  tokens: {contract: {dtype: int64, shape: [r, 1]}, role: tokens, stage: post_adapter, family: {kind: materialized}}
components:
  step:
    implementation: {kind: binding}
    ports:
      inputs: {past: {dtype: int64, shape: [r, 1]}, prompt: {dtype: int64, shape: [r, 1]}}
      outputs: {present: {dtype: int64, shape: [r, 1]}}
    contract: {id: acme.memo, version: "1"}
state:
  memo:
    contract: {dtype: int64, shape: [r, 1], batch_layout: {kind: request_aligned, axis: 0}}
    scope: session
    initializer: memo_in
    recurrence: {kind: invariant}
    service_group: g
serving:
  active: a
  done: d
  state_service: {groups: {g: {kind: recurrent, layout: x, ports: {step: {memo: {input: past, output: present}}}}}}
steps:
  - {kind: invoke, component: step, inputs: {past: memo_in, prompt: prompt}, outputs: {present: memo_out}}
  - {kind: emit, value: memo_out, output: tokens, mode: replace}
)";

// present = past + prompt, row by row.
class MemoHost : public WorkflowHost {
 public:
  std::vector<std::string> implemented_contracts() const override { return {"acme.memo"}; }
  Boxed<HostedResult> invoke_hosted(HostedInvocation& inv) override {
    // A mutable copy, because the sums are written over it before it becomes the output.
    auto past = ids(inv.values.at(inv.inputs.at("past")));
    const auto prompt = ids(inv.values.at(inv.inputs.at("prompt")));
    // The loop follows the rows of the past value, and at() throws should the prompt have fewer.
    // Both must have been through the same row selection for the sums to pair the right rows.
    for (size_t r = 0; r < past.size(); ++r) past[r] += prompt.at(r);
    // Taken before the vector is moved into the tensor. Reading the size in the same call as the
    // move could see an emptied vector.
    const auto rows = static_cast<int64_t>(past.size());
    inv.values.insert_or_assign(inv.outputs.at("present"), i64(std::move(past), {rows, 1}));
    return HostedResult{true};
  }
};

TEST(SessionSeeding, EachCarrierReadsTheSessionStateItsOwnWay) {
  auto rt = prepare_workflow_runtime("memo", workflow(kMemo), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
  ASSERT_TRUE(rt) << rt.error().render();
  PipelineRuntime& runtime = **rt;
  MemoHost host;
  // Each inner vector is one request row. Without `pick` the optional selection input is left out
  // altogether, which is not the same as passing an empty selection.
  auto turn = [&](std::vector<std::vector<uint32_t>> rows, std::optional<std::vector<int64_t>> pick) -> Boxed<Values> {
    WorkflowExecution request;
    request.options.max_new_tokens = 1;
    request.prompt.kind = WorkflowPrompt::Kind::Rows;
    request.prompt.rows = std::move(rows);
    request.session_id = "s";
    if (pick) {
      const auto n = static_cast<int64_t>(pick->size());
      request.application_inputs.emplace("pick", i64(*pick, {n}));
    }
    auto prepared = prepare_workflow_turn(runtime, std::move(request), host.implemented_contracts());
    if (!prepared) return tl::unexpected(prepared.error());
    return execute_workflow_turn(runtime, std::move(*prepared), &host);
  };
  auto memo = [&] { return ids(runtime.committed.states.at({"s", "memo"})); };
  auto first = turn({{1}, {2}, {3}}, std::nullopt);
  ASSERT_TRUE(first) << first.error().render();
  // The memo starts from the default 0 for each of the three rows, so the first result equals the
  // prompts.
  EXPECT_EQ(memo(), (std::vector<int64_t>{1, 2, 3}));
  // Rows 2 and 0 of both the prompt and the session's memo, in that order;
  // row 1 is dropped. The memo reaches the step as its `memo_in`, never
  // under the loop-carry name.
  auto second = turn({{10}, {20}, {30}}, std::vector<int64_t>{2, 0});
  ASSERT_TRUE(second) << second.error().render();
  // Request row 2 comes first, 30 plus its memo 3, then row 0, 10 plus its memo 1. Had only one
  // side been reordered, the sums would be 31 and 13.
  EXPECT_EQ(ids(second->at("tokens")), (std::vector<int64_t>{33, 11}));
  EXPECT_EQ(ids(second->at("memo_in")), (std::vector<int64_t>{3, 1}));
  EXPECT_FALSE(second->contains("__session_state.memo"));
  // The commit replaces the memo with the two selected rows in their new order. The 2 that
  // belonged to the dropped row is gone from the session.
  EXPECT_EQ(memo(), (std::vector<int64_t>{33, 11}));
  EXPECT_EQ(runtime.committed_baseline_versions.at("s"), 2u);
  // The memo now holds two rows: a selection of request row 2 has no memo row.
  auto third = turn({{1}, {1}, {1}}, std::vector<int64_t>{2});
  ASSERT_FALSE(third);
  // Only the error's own message is compared here, not the rendered text that error_of would give.
  EXPECT_EQ(third.error().message, "apply row plan to session state 'memo'");
  EXPECT_EQ(memo(), (std::vector<int64_t>{33, 11}));
  EXPECT_EQ(runtime.committed_baseline_versions.at("s"), 2u);
  // A selection naming a request row the turn does not have.
  EXPECT_EQ(error_of(turn({{1}, {1}}, std::vector<int64_t>{0, 2})),
            "row selection maps destination 1 to source row 2, but only 2 rows exist");
}

// A conversation: the session's state is everything said so far, and each
// request's prompt reaches the workflow after it. The host's component
// answers with the length of the prompt it sees.
constexpr std::string_view kConversation = R"(
manifest: {}
inputs:
  prompt: {contract: {dtype: int64, shape: [1, n]}, role: {kind: runtime, version: "1.0", role: prompt_tokens}, source: {kind: request}}
  max_new_tokens: {contract: {dtype: int64, shape: []}, role: {kind: runtime, version: "1.0", role: max_output_tokens}, source: {kind: request}}
  always: {contract: {dtype: bool, shape: [1]}, role: {kind: opaque}, source: {kind: literal}, required: false, default: true}
  cap: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: literal}, required: false, default: 6}
outputs:
  tokens: {contract: {dtype: int64, shape: [1, k]}, role: tokens, stage: post_adapter, family: {kind: materialized}}
components:
  measure:
    implementation: {kind: binding}
    ports:
      inputs: {prompt: {dtype: int64, shape: [1, n]}}
      outputs: {token: {dtype: int64, shape: [1, 1]}}
    contract: {id: acme.measure, version: "1"}
state:
  conversation:
    contract: {dtype: int64, shape: [1, c]}
    scope: session
    initializer: prompt
    recurrence: {kind: bounded, axis: 1, max: cap}
    session: {continuation: {kind: prompt_prefix, prompt_input: prompt, tokens_output: tokens}}
steps:
  - kind: loop
    steps:
      - {kind: invoke, component: measure, inputs: {prompt: prompt}, outputs: {token: token}}
      - {kind: emit, value: token, output: tokens, mode: append}
    continue_when: always
    max_iterations: max_new_tokens
    termination: predicate
)";

class MeasureHost : public WorkflowHost {
 public:
  std::vector<std::string> implemented_contracts() const override { return {"acme.measure"}; }
  Boxed<HostedResult> invoke_hosted(HostedInvocation& inv) override {
    // The prompt has shape [1, n], so its element count is its length in tokens. That makes the
    // answer reveal how much earlier conversation was put in front of the request.
    const auto n = static_cast<int64_t>(inv.values.at(inv.inputs.at("prompt")).element_count());
    inv.values.insert_or_assign(inv.outputs.at("token"), i64({n}, {1, 1}));
    return HostedResult{true};
  }
};

TEST(Conversations, ASessionContinuesItsConversationWithinItsBound) {
  auto rt = prepare_workflow_runtime("chat", workflow(kConversation), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
  ASSERT_TRUE(rt) << rt.error().render();
  PipelineRuntime& runtime = **rt;
  MeasureHost host;
  Values last_values;
  auto turn = [&](std::vector<uint32_t> prompt, uint64_t tokens) -> Boxed<std::vector<int64_t>> {
    WorkflowExecution request;
    request.options.max_new_tokens = tokens;
    request.prompt.tokens = std::move(prompt);
    request.session_id = "s";
    auto prepared = prepare_workflow_turn(runtime, std::move(request), host.implemented_contracts());
    if (!prepared) return tl::unexpected(prepared.error());
    auto values = execute_workflow_turn(runtime, std::move(*prepared), &host);
    if (!values) return tl::unexpected(values.error());
    last_values = std::move(*values);
    return ids(last_values.at("tokens"));
  };
  auto conversation = [&] { return ids(runtime.committed.states.at({"s", "conversation"})); };
  // The prompt does not grow while the loop runs: both iterations see the single token 7 and
  // answer 1.
  ASSERT_EQ(turn({7}, 2), (std::vector<int64_t>{1, 1}));
  // What is committed is the prompt the turn saw followed by the tokens it emitted, here 7 and
  // then 1, 1.
  EXPECT_EQ(conversation(), (std::vector<int64_t>{7, 1, 1}));
  EXPECT_EQ(runtime.committed.states.at({"s", "conversation"}).shape(), (Shape{1, 3}));
  // The second request sees the whole conversation before its own prompt.
  ASSERT_EQ(turn({9}, 1), (std::vector<int64_t>{4}));
  // The turn saw 7, 1, 1, 9, which is four tokens, and answered 4. Appending that answer gives
  // five tokens, one short of the bound of 6.
  EXPECT_EQ(conversation(), (std::vector<int64_t>{7, 1, 1, 9, 4}));
  // The conversation reached the turn as its prompt, not as a seeded state.
  EXPECT_FALSE(last_values.contains("__session_state.conversation"));
  // A request whose own tokens fit the bound but not after the conversation
  // is refused before anything runs.
  auto over = [&] {
    // Five tokens are stored, one is in the prompt and one may be generated, which makes 7 against
    // a bound of 6. Only prepare is called, so the refusal cannot have come from running the loop.
    WorkflowExecution request;
    request.options.max_new_tokens = 1;
    request.prompt.tokens = {5};
    request.session_id = "s";
    return prepare_workflow_turn(runtime, std::move(request), host.implemented_contracts());
  }();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "this turn would leave a conversation of 7 tokens and 'conversation' declares a bound of 6; reset or close "
            "the session to start a new one, or ask for fewer tokens");
  // A turn that would outgrow the declared bound commits nothing.
  EXPECT_EQ(error_of(turn({5}, 2)),
            "this turn would leave a conversation of 8 tokens and 'conversation' declares a bound of 6; reset or close "
            "the session to start a new one, or ask for fewer tokens");
  // The last request counted 5 + 1 + 2 = 8. Neither refusal shortened the conversation to make
  // room, so the session can still take a turn that fits or be closed.
  EXPECT_EQ(conversation(), (std::vector<int64_t>{7, 1, 1, 9, 4}));
}

}  // namespace
}  // namespace corvane::engine::pipeline
