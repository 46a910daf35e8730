// What a turn publishes on its declared outputs: one output publication
// journal per turn, admitted from the workflow's output declarations and the
// stream positions its transaction admitted. The journal checks each emit
// against its output's family (materialized, events, typed revisions), keeps
// per-stream cursors and the list of publication records, computes the
// stream states the transaction persists at commit, and resolves exactly
// once together with the transaction.
//
// Typed revision streams: every emit on a revisions output becomes an
// envelope naming the stream position it extends (sequence, revision, the
// lineage of the payload it carries and the lineage it was built on), so a
// consumer, or an abort, can reconcile the stream exactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/turns.h"
#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

class WorkflowHost;

using decode::AbortReason;
using decode::OutputStreamState;
using decode::StreamKey;
using decode::StreamStates;
using decode::TurnOutcome;
using decode::TurnTransaction;

// In engine order; the workflow document's emit modes have the same codes.
enum class EmitMode : uint8_t { Replace, Append, Event, Retract, Finalize };
enum class RevisionOperation : uint8_t { Append, Replace, Retract, Finalize };
enum class RevisionFinality : uint8_t { Provisional, Final };
std::string_view name_of(EmitMode mode);
std::string_view name_of(RevisionOperation op);

struct OutputFamily {
  enum class Kind : uint8_t { Materialized, Events, Revisions };
  Kind kind = Kind::Materialized;
  std::string version;  // Revisions only
};
// `Materialized`, `Events`, `Revisions { version: "1" }`.
std::string family_debug(const OutputFamily& family);

// An output that declares no family publishes in the legacy way.
struct FamilyDeclaration {
  bool legacy = true;
  OutputFamily family;  // declared family; materialized for a legacy output
};

struct RevisionCursor {
  uint64_t sequence = 0;
  uint64_t revision = 0;
  uint64_t lineage = 0;  // the revision that started the active payload; 0 without one
  bool closed = false;
};

struct TypedRevisionEnvelope {
  std::string protocol_version;
  std::string output;
  std::string stream;
  std::optional<OrtTensor> payload;
  uint64_t transaction = 0;
  uint64_t sequence = 0;
  uint64_t revision = 0;
  uint64_t lineage = 0;
  uint64_t base_lineage = 0;
  RevisionFinality finality = RevisionFinality::Provisional;
  RevisionOperation operation = RevisionOperation::Append;
};

struct TypedRevisionError {
  enum class Kind : uint8_t {
    UnknownVersion,
    UnknownOutput,
    FamilyMismatch,
    Sequence,
    Revision,
    Base,
    Closed,
    Payload,
    Finality,
    Lineage,
    EmptyStream,
    Exhausted,
  };
  Kind kind = Kind::UnknownOutput;
  std::string output;
  std::string stream;
  std::string version;       // UnknownVersion
  OutputFamily family;       // FamilyMismatch
  uint64_t actual = 0;       // Sequence, Revision, Base, Lineage
  uint64_t expected = 0;     // Sequence, Revision, Base, Lineage
  RevisionOperation operation = RevisionOperation::Append;  // Payload, Lineage
  RevisionFinality finality = RevisionFinality::Provisional;  // Finality
  std::string field;         // Exhausted: the cursor
  std::string message() const;
};

struct JournalRecord {
  enum class Kind : uint8_t { MaterializedPublication, EventPublication, TypedRevision, CommitOutcome, AbortOutcome };
  Kind kind = Kind::MaterializedPublication;
  std::string output;
  std::string stream;                // EventPublication
  std::optional<OrtTensor> payload;  // publications
  uint64_t sequence = 0;             // EventPublication
  RevisionFinality finality = RevisionFinality::Provisional;
  RevisionOperation operation = RevisionOperation::Replace;  // MaterializedPublication
  std::optional<TypedRevisionEnvelope> revision;             // TypedRevision
  std::optional<TurnOutcome> outcome;                        // Commit- and AbortOutcome
};
Boxed<JournalRecord> clone_journal_record(const JournalRecord& record);

struct OutputPublicationJournal {
  std::vector<JournalRecord> records;
  uint64_t transaction = 0;
  std::map<std::string, FamilyDeclaration> declarations;
  std::map<StreamKey, RevisionCursor> revision_cursors;
  std::map<StreamKey, std::optional<OrtTensor>> revision_payloads;
  std::map<StreamKey, uint64_t> event_cursors;
  StreamStates materialized;
  uint64_t delivered = 0;
  bool provisional_revisions = false;
  std::optional<decode::TurnResolution> resolution;  // absent while open
};

// `spec` is the read `WorkflowSpecWire`; `baselines` the stream states the
// transaction admitted. Every refusal happens before the journal exists.
Boxed<OutputPublicationJournal> admit_publication_journal(uint64_t transaction, const metadata::Value& spec,
                                                          const StreamStates& baselines, bool provisional_revisions);

BoxedStatus validate_emit(const OutputPublicationJournal& journal, const std::string& output,
                          const std::optional<std::string>& stream, EmitMode mode);
// Validates, then journals the publication; the payload is dropped on every
// error.
BoxedStatus publish_emit(OutputPublicationJournal& journal, const std::string& output,
                         const std::optional<std::string>& stream, EmitMode mode, std::optional<OrtTensor> payload);

RevisionCursor revision_cursor(const OutputPublicationJournal& journal, const StreamKey& key);
BoxedStatus stage_typed_revision(OutputPublicationJournal& journal, const std::string& output, const std::string& stream,
                                 RevisionOperation op, std::optional<OrtTensor> payload);
// Checks an envelope and, when it is accepted, advances the stream's cursor.
tl::expected<void, TypedRevisionError> apply_revision_envelope(
    const std::map<std::string, FamilyDeclaration>& families, std::map<StreamKey, RevisionCursor>& cursors,
    const TypedRevisionEnvelope& envelope);

BoxedStatus stage_commit_finalization(OutputPublicationJournal& journal);
Boxed<StreamStates> output_publication_state(const OutputPublicationJournal& journal);
BoxedStatus record_committed_transaction(OutputPublicationJournal& journal, const TurnOutcome& outcome);
// Without a journal this is `abort_turn`; with one, the streams the journal
// knows are listed and journal and transaction resolve together.
Boxed<TurnOutcome> abort_to_output_baseline(OutputPublicationJournal* journal, TurnTransaction& transaction,
                                            AbortReason reason);
BoxedStatus deliver_provisional_publications(OutputPublicationJournal* journal, WorkflowHost* host);
std::vector<JournalRecord> take_journal_records(OutputPublicationJournal journal);

}  // namespace corvane::engine::pipeline
