/*
 * Covers the two ends of a workflow turn. At the start it claims the session and fills a
 * transaction with copies of what earlier turns committed: semantic state, effect cursors and
 * output stream baselines. At the end it hands the host a commit or abort record of a decision
 * already made. The committed stores are only read here, so a turn refused at admission leaves
 * them as they were.
 */
#include "corvane/engine/workflow/transaction.h"

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/pipeline/pipeline_package.h"
#include "corvane/engine/pipeline/workflow_host.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;

// Builds the transaction in a local, so a failed check or clone returns an error and discards the
// copies made so far. Without a session there are no state snapshots, effect cursors start at 0
// and the stream baselines are fresh.
Boxed<decode::TurnTransaction> begin_turn(uint64_t transaction, const std::optional<std::string>& session,
                                          const metadata::StatePlan& plan, const Value& spec,
                                          const decode::CommittedStores& stores, bool provisional_revisions) {
  decode::TurnTransaction t = decode::TurnTransaction::begin(transaction);
  t.session = session;
  t.provisional_revisions = provisional_revisions;
  if (session) {
    for (const auto& [name, cell] : plan.index.state_cells) {
      if (!cell.session || !cell.semantic) continue;
      // The final writer is checked before the store is consulted, so a cell without one is
      // refused even when the session has nothing stored for it.
      if (std::holds_alternative<std::monostate>(cell.final_writer))
        return decode::boxed(sc::turn_admission_missing_writer(name));
      auto stored = stores.states.find({*session, name});
      // A cell the session has not committed yet gets no snapshot, and that is not an error.
      if (stored == stores.states.end()) continue;
      auto copy = decode::clone_ort_value(stored->second);
      if (!copy) return decode::boxed(sc::turn_admission_snapshot_failed(name, copy.error().render()));
      t.semantic_snapshots.emplace(name, std::move(*copy));
    }
  }
  for (const std::string& effect : spec.field(sc::kWorkflowEffects).keys) {
    // Every declared effect gets a cursor. A stored 7 for this session carries on as 7, and an
    // effect with no entry starts at 0.
    uint64_t cursor = 0;
    if (session)
      if (auto it = stores.effects.find({*session, effect}); it != stores.effects.end()) cursor = it->second;
    t.effect_cursors[effect] = cursor;
  }
  const auto& declared = spec.field(sc::kWorkflowOutputs).keys;
  const std::set<std::string> outputs(declared.begin(), declared.end());
  if (session) {
    for (const auto& [key, state] : stores.outputs) {
      const auto& [owner, output, stream] = key;
      // Streams of other sessions are skipped, and so are stored streams whose output the workflow
      // does not declare.
      if (owner != *session || !outputs.contains(output)) continue;
      auto copy = decode::clone_stream_state(state);
      if (!copy)
        return decode::boxed(
            sc::turn_admission_snapshot_failed(fmt::format("output '{}' stream '{}'", output, stream), copy.error().render()));
      t.stream_baselines.insert_or_assign({output, stream}, std::move(*copy));
    }
  }
  // Gives each declared output a baseline for the stream of its own name. `try_emplace` keeps one
  // copied above, so this must follow the session's copies; an output stored only under other
  // stream names gains an empty one beside them.
  for (const std::string& output : outputs) t.stream_baselines.try_emplace({output, output});
  return t;
}

// Applies the same test by which `begin_turn` picks cells to snapshot, so a plan answers true when
// one turn's committed state can feed the next.
bool plan_leases_sessions(const metadata::StatePlan& plan) {
  for (const auto& [name, cell] : plan.index.state_cells)
    if (cell.session && cell.semantic) return true;
  return false;
}

std::string exclusive_lease_conflict(const std::string& session) {
  return refusal_message(ExclusiveLeaseConflict{session});
}

// The insert both tests and claims the session. If the name is already present nothing changes and
// the conflict text is returned, so the running turn's claim is left alone.
Boxed<SessionTurnLease> lease_session_turn(std::set<std::string>& in_flight, const std::string& session) {
  if (!in_flight.insert(session).second) return decode::boxed(exclusive_lease_conflict(session));
  return SessionTurnLease(in_flight, session);
}


// ---- the host side of an outcome ----

std::string_view display_text(CancellationPoint point) {
  // The enumerator's value is the index, so the texts must keep the enum's order and a new point
  // needs its text at the matching place.
  static constexpr std::string_view kTexts[] = {"after loop setup",
                                                "before proposer execution",
                                                "after proposer execution",
                                                "after verifier execution",
                                                "after branch join",
                                                "before accepted-path commit",
                                                "before accepted-prefix commit",
                                                "before semantic commit",
                                                "before output publication"};
  return kTexts[static_cast<size_t>(point)];
}

// Ignores the records and answers with a fixed error, so provisional revisions do not pass through
// this implementation.
BoxedStatus WorkflowHost::publish_provisional_revision(std::vector<JournalRecord> /*records*/) {
  return decode::boxed(std::string(failure_text::kWorkflowHostTypedProvisionalRevisionTransport));
}

// Any kind other than Committed is reported as an abort. The decision stands by the time this
// runs, so a host that fails to accept it causes a warning and nothing is rolled back or returned.
// A null host is skipped.
void deliver_turn_outcome(WorkflowHost* host, const TurnOutcome& outcome) {
  if (!host) return;
  JournalRecord record;
  record.kind = outcome.kind == TurnOutcome::Kind::Committed ? JournalRecord::Kind::CommitOutcome
                                                             : JournalRecord::Kind::AbortOutcome;
  record.outcome = outcome;
  if (auto ok = host->accept_outcome(record); !ok)
    runtime_config::warn("corvane_engine::pipeline", "workflow transaction outcome delivery failed after its semantic decision",
                         {{"error", ok.error().render()}});
}

}  // namespace corvane::engine::pipeline
