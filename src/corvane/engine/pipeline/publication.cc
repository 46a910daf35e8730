/*
 * Keeps one transaction's journal of workflow output: cursors and payloads for each stream, plus
 * the ordered records to be published. admit_publication_journal builds it from the workflow spec
 * and the baseline stream states, publish_emit then advances the cursors and appends records, and
 * provisional records can be handed to a host along the way. Typed revisions pass through
 * stage_typed_revision and apply_revision_envelope, which move the cursor only after every check
 * has passed. On commit, stage_commit_finalization must run before record_committed_transaction,
 * because setting the resolution closes the journal to further staging, delivery or a second
 * outcome.
 */
#include "corvane/engine/pipeline/publication.h"

#include <set>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/pipeline/workflow_host.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "support/internal_error.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Compared with the version in both output declarations and envelopes, so changing it makes
// admission refuse specs that declare the old version.
constexpr std::string_view kRevisionProtocol = "1";

// Returning tl::unexpected lets the same helper end functions that yield BoxedStatus and functions
// that yield Boxed<T>. The fmt::format_string parameter has the text checked against its arguments
// at compile time.
template <typename... Args>
tl::unexpected<BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

std::string_view mode_name(bool provisional) { return provisional ? "ProvisionalRevisions" : "CommitOnly"; }

std::string declaration_debug(const FamilyDeclaration& d) {
  return d.legacy ? "Legacy" : fmt::format("Declared({})", family_debug(d.family));
}

// Gate shared by the functions that change or deliver the journal. It succeeds while no resolution
// is set; afterwards the error names the transaction, how it ended and the operation that was
// refused.
BoxedStatus refuse_resolved(const OutputPublicationJournal& j, std::string_view operation) {
  if (!j.resolution) return {};
  return decode::boxed(sc::publication_journal_error(j.transaction, *j.resolution, operation));
}

// Reads the family an output declares in the spec. A field that is not a variant gives the
// default-constructed declaration, while an unrecognised variant gives a non-legacy declaration
// with the default family.
FamilyDeclaration declaration_of(const Value& output) {
  const Value& f = output.field(sc::kOutputFamilyKey);
  if (f.kind != ValueKind::Variant) return {};
  FamilyDeclaration d{false, {}};
  switch (f.variant) {
    case sc::kFamilyEvents: d.family.kind = OutputFamily::Kind::Events; break;
    case sc::kFamilyRevisions:
      d.family.kind = OutputFamily::Kind::Revisions;
      // A revisions variant must carry at least one item, whose first field holds the version
      // string. The string is stored unchecked here; admit_publication_journal compares it with
      // kRevisionProtocol.
      d.family.version = f.items[0].field(0).s;
      break;
    default: break;
  }
  return d;
}

// The legacy flag is tested as well as the kind, so a legacy declaration does not count as
// revisions whatever its family holds.
bool is_revisions(const FamilyDeclaration& d) { return !d.legacy && d.family.kind == OutputFamily::Kind::Revisions; }

// Cloning a tensor can fail, so the result is wrapped: an absent payload succeeds as an empty
// optional, and a clone error is passed up instead of turning into a missing payload.
Boxed<std::optional<OrtTensor>> copy_payload(const std::optional<OrtTensor>& p) {
  if (!p) return std::optional<OrtTensor>();
  auto c = decode::clone_ort_value(*p);
  if (!c) return tl::unexpected(c.error());
  return std::optional<OrtTensor>(std::move(*c));
}

// Typed revisions keep their finality inside the envelope, the two publication kinds keep it on
// the record itself. Commit and abort outcome records are left as they are.
void set_final(JournalRecord& r) {
  if (r.kind == JournalRecord::Kind::TypedRevision) {
    r.revision->finality = RevisionFinality::Final;
  } else if (r.kind == JournalRecord::Kind::MaterializedPublication || r.kind == JournalRecord::Kind::EventPublication) {
    r.finality = RevisionFinality::Final;
  }
}

}  // namespace

// The enum value indexes the table directly with no range check, so the names must stay in the
// order in which EmitMode declares its enumerators. The same holds for the RevisionOperation table
// below.
std::string_view name_of(EmitMode mode) {
  static constexpr std::string_view kNames[] = {"Replace", "Append", "Event", "Retract", "Finalize"};
  return kNames[static_cast<size_t>(mode)];
}

std::string_view name_of(RevisionOperation op) {
  static constexpr std::string_view kNames[] = {"Append", "Replace", "Retract", "Finalize"};
  return kNames[static_cast<size_t>(op)];
}

std::string family_debug(const OutputFamily& family) {
  switch (family.kind) {
    case OutputFamily::Kind::Materialized: return "Materialized";
    case OutputFamily::Kind::Events: return "Events";
    // Doubled braces are fmt's escape for literal ones, so version 1 prints as Revisions {
    // version: "1" }.
    case OutputFamily::Kind::Revisions: return fmt::format("Revisions {{ version: \"{}\" }}", family.version);
  }
  return "Materialized";
}

// Each kind reads only the fields that its refusal filled in: sequence, revision, base and lineage
// errors use actual and expected, while Exhausted uses field to name the cursor. A new kind needs
// both a case here and matching assignments in apply_revision_envelope.
std::string TypedRevisionError::message() const {
  constexpr std::string_view kFinality[] = {"Provisional", "Final"};
  switch (kind) {
    case Kind::UnknownVersion:
      return fmt::format(
          "typed revision envelope for output '{}' stream '{}' declares unknown protocol version '{}'; this runtime "
          "implements version '{}'",
          output, stream, version, kRevisionProtocol);
    case Kind::UnknownOutput: return fmt::format("typed revision envelope targets undeclared revision output '{}'", output);
    case Kind::FamilyMismatch:
      return fmt::format("typed revision envelope targets output '{}' family {}, not typed revisions", output,
                         family_debug(family));
    case Kind::Sequence:
      return fmt::format("typed revision envelope for output '{}' stream '{}' has sequence {}, expected {}", output,
                         stream, actual, expected);
    case Kind::Revision:
      return fmt::format("typed revision envelope for output '{}' stream '{}' has revision {}, expected {}", output,
                         stream, actual, expected);
    case Kind::Base:
      return fmt::format(
          "typed revision envelope for output '{}' stream '{}' has base lineage {}, expected active lineage {}", output,
          stream, actual, expected);
    case Kind::Closed: return fmt::format("typed revision envelope for output '{}' stream '{}' is post-finalize", output, stream);
    case Kind::Payload:
      return fmt::format("typed revision envelope for output '{}' stream '{}' operation {} has an invalid payload", output,
                         stream, name_of(operation));
    case Kind::Finality:
      return fmt::format(
          "typed revision envelope for output '{}' stream '{}' has finality {} before its transaction commits; revision "
          "envelopes must remain provisional until a typed commit outcome",
          output, stream, kFinality[static_cast<size_t>(finality)]);
    case Kind::Lineage:
      return fmt::format("typed revision envelope for output '{}' stream '{}' operation {} has lineage {}, expected {}",
                         output, stream, name_of(operation), actual, expected);
    case Kind::EmptyStream: return fmt::format("typed revision envelope for output '{}' has an empty stream identity", output);
    case Kind::Exhausted:
      return fmt::format(
          "typed revision envelope for output '{}' stream '{}' cannot advance because its {} cursor is exhausted", output,
          stream, field);
  }
  return {};
}

// Copies field by field because the payloads need a clone that can fail. A field added to
// JournalRecord must be added here too, or the copies handed to the host will lack it.
Boxed<JournalRecord> clone_journal_record(const JournalRecord& record) {
  JournalRecord out;
  out.kind = record.kind;
  out.output = record.output;
  out.stream = record.stream;
  out.sequence = record.sequence;
  out.finality = record.finality;
  out.operation = record.operation;
  out.outcome = record.outcome;
  auto payload = copy_payload(record.payload);
  if (!payload) return tl::unexpected(payload.error());
  out.payload = std::move(*payload);
  // The envelope has its own payload, separate from the record's, so it is cloned separately. The
  // initialiser is positional and must follow the member order of TypedRevisionEnvelope.
  if (record.revision) {
    const TypedRevisionEnvelope& e = *record.revision;
    auto p = copy_payload(e.payload);
    if (!p) return tl::unexpected(p.error());
    out.revision = TypedRevisionEnvelope{e.protocol_version, e.output, e.stream, std::move(*p), e.transaction,
                                         e.sequence, e.revision, e.lineage, e.base_lineage, e.finality, e.operation};
  }
  return out;
}

// Checks the spec and baselines before handing out a journal. The journal is built in a local and
// returned only at the end, so a refusal leaves the caller with no half-filled one.
Boxed<OutputPublicationJournal> admit_publication_journal(uint64_t transaction, const Value& spec,
                                                          const StreamStates& baselines, bool provisional_revisions) {
  const Value& mode = spec.field(sc::kPublicationModeKey);
  const bool declared_provisional = mode.kind == ValueKind::Variant && mode.variant == sc::kProvisionalRevisions;
  // The caller's flag and the mode in the spec must agree. An absent or non-variant mode counts as
  // commit-only, so passing true with such a spec is refused.
  if (provisional_revisions != declared_provisional)
    return failf(
        "transaction publication mode {} diverges from pipeline.workflow.publication_mode {}; reject before output "
        "mutation rather than creating two authorities",
        mode_name(provisional_revisions), mode_name(declared_provisional));
  const Value& outputs = spec.field(sc::kWorkflowOutputs);
  OutputPublicationJournal j;
  for (size_t k = 0; k < outputs.keys.size(); ++k) j.declarations.emplace(outputs.keys[k], declaration_of(outputs.items[k]));
  // In provisional mode one legacy, materialized or event output is enough to refuse the whole
  // transaction, since records may reach the host before the outcome is known.
  if (provisional_revisions)
    for (const auto& [name, d] : j.declarations)
      if (!is_revisions(d) || d.family.version != kRevisionProtocol)
        return failf(
            "cannot admit provisional publication mode: output '{}' has family {}; provisional_revisions requires typed "
            "revision family version '{}' for every output so abort_to_baseline can reconcile the complete turn",
            name, family_debug(d.family), kRevisionProtocol);
  // Matters for commit-only mode, where families may be mixed: other families pass, but a
  // revisions output must still declare the implemented version.
  for (const auto& [name, d] : j.declarations)
    if (is_revisions(d) && d.family.version != kRevisionProtocol)
      return failf("output '{}' declares typed revision protocol version '{}', but this runtime implements version '{}'",
                   name, d.family.version, kRevisionProtocol);
  for (const auto& [key, b] : baselines) {
    auto d = j.declarations.find(key.first);
    // A baseline for an output the spec does not declare is ignored, so it gets no cursor and does
    // not appear in output_publication_state.
    if (d == j.declarations.end()) continue;
    const auto& [output, stream] = key;
    if (d->second.legacy) {
      // A legacy output declares no family, so the baseline decides: with a payload it is restored
      // as materialized state, without one only its event sequence is kept.
      // output_publication_state writes event streams without a payload, which fits this test.
      if (b.payload) {
        auto state = decode::clone_stream_state(b);
        if (!state) return tl::unexpected(state.error());
        j.materialized.insert_or_assign(key, std::move(*state));
      } else {
        j.event_cursors[key] = b.sequence;
      }
      continue;
    }
    switch (d->second.family.kind) {
      case OutputFamily::Kind::Materialized: {
        auto state = decode::clone_stream_state(b);
        if (!state) return tl::unexpected(state.error());
        j.materialized.insert_or_assign(key, std::move(*state));
        break;
      }
      case OutputFamily::Kind::Events: j.event_cursors[key] = b.sequence; break;
      case OutputFamily::Kind::Revisions: {
        // A stream that has seen no revisions gets no cursor entry. Adding one would make
        // stage_commit_finalization treat it as open and stage a Finalize for it.
        if (b.head == 0 && b.sequence == 0 && b.lineage == 0 && !b.payload && !b.closed) break;
        // Each accepted envelope moves revision and sequence up by one together, and head is
        // stored from revision, so a baseline where they differ did not come from this path.
        if (b.head != b.sequence)
          return failf(
              "output '{}' stream '{}' has invalid revision admission baseline: head {} differs from sequence {}; reject "
              "before mutation rather than publishing an unreconcilable lineage",
              output, stream, b.head, b.sequence);
        // Lineage is the revision number of the last Append or Replace, or zero after a Retract,
        // so it cannot exceed head. Head 5 with lineage 3 is admitted; head 5 with lineage 6 is
        // refused.
        if (b.lineage > b.head)
          return failf(
              "output '{}' stream '{}' has invalid revision admission baseline: lineage {} exceeds head {}; reject "
              "before mutation rather than publishing an unreconcilable lineage",
              output, stream, b.lineage, b.head);
        // Lineage zero means there is no active value, so it must go with an absent payload and a
        // nonzero lineage with a present one. Head 4, lineage 0 and no payload is the valid state
        // after a Retract.
        if ((b.lineage == 0) != !b.payload)
          return failf(
              "output '{}' stream '{}' has invalid revision admission baseline: lineage {} and payload presence "
              "disagree; reject before mutation",
              output, stream, b.lineage);
        // The baseline's head becomes the cursor's revision. A closed flag is carried over too, so
        // a finalized stream keeps refusing emits in this transaction.
        j.revision_cursors[key] = RevisionCursor{b.sequence, b.head, b.lineage, b.closed};
        auto payload = copy_payload(b.payload);
        if (!payload) return tl::unexpected(payload.error());
        j.revision_payloads[key] = std::move(*payload);
        break;
      }
    }
  }
  j.transaction = transaction;
  j.provisional_revisions = provisional_revisions;
  return j;
}

// Decides from the declaration, mode and cursor whether an emit is legal, without changing the
// journal. Payload presence is not checked here; publish_emit and apply_revision_envelope do that.
BoxedStatus validate_emit(const OutputPublicationJournal& j, const std::string& output,
                          const std::optional<std::string>& stream_name, EmitMode mode) {
  if (auto st = refuse_resolved(j, "validate an output emission"); !st) return st;
  auto d = j.declarations.find(output);
  if (d == j.declarations.end()) return failf("workflow emit targets undeclared output '{}'", output);
  // An emit without a stream name goes to the stream named after its output.
  const std::string& stream = stream_name ? *stream_name : output;
  if (stream.empty()) return failf("workflow emit targets output '{}' with an empty stream identity", output);
  const FamilyDeclaration& decl = d->second;
  const auto kind = decl.family.kind;
  // A legacy output counts as both materialized and event, so for it the mode alone picks the
  // path. Typed revision modes Retract and Finalize still fall through to the refusal at the end.
  const bool materialized = decl.legacy || kind == OutputFamily::Kind::Materialized;
  const bool events = decl.legacy || kind == OutputFamily::Kind::Events;
  if (materialized && (mode == EmitMode::Replace || mode == EmitMode::Append)) {
    // Materialized output has a single stream, named after the output. This is why publish_emit
    // can leave the stream field of its materialized records unset.
    if (stream != output) return failf("materialized output '{}' cannot publish a named stream '{}'", output, stream);
    return {};
  }
  if (events && mode == EmitMode::Event) return {};
  if (is_revisions(decl) && mode != EmitMode::Event) {
    const RevisionCursor c = revision_cursor(j, {output, stream});
    if (c.closed) return failf("workflow emit {} targets finalized output '{}' stream '{}'", name_of(mode), output, stream);
    // Retract needs an active value to withdraw, while Finalize is allowed with lineage zero.
    // apply_revision_envelope has no such rule, so this check guards the emit path.
    if (mode == EmitMode::Retract && c.lineage == 0)
      return failf("workflow emit Retract targets output '{}' stream '{}' with no active revision lineage", output, stream);
    return {};
  }
  return failf("workflow emit {} targets output '{}' with family {}; select an operation legal for that output family",
               name_of(mode), output, declaration_debug(decl));
}

// Validates first, then takes one of three routes: revisions go through stage_typed_revision,
// Replace and Append update the materialized state, and what remains is an event.
BoxedStatus publish_emit(OutputPublicationJournal& j, const std::string& output,
                         const std::optional<std::string>& stream_name, EmitMode mode, std::optional<OrtTensor> payload) {
  if (auto st = validate_emit(j, output, stream_name, mode); !st) return st;
  const FamilyDeclaration& decl = j.declarations.at(output);
  const std::string stream = stream_name ? *stream_name : output;
  const StreamKey key{output, stream};
  if (is_revisions(decl)) {
    // Maps EmitMode to RevisionOperation by index, as the two enums are ordered differently. The
    // third entry stands at Event's position and is not reached, because validate_emit refuses
    // Event for revisions outputs.
    static constexpr RevisionOperation kOps[] = {RevisionOperation::Replace, RevisionOperation::Append,
                                                 RevisionOperation::Replace, RevisionOperation::Retract,
                                                 RevisionOperation::Finalize};
    return stage_typed_revision(j, output, stream, kOps[static_cast<size_t>(mode)], std::move(payload));
  }
  if (mode == EmitMode::Replace || mode == EmitMode::Append) {
    if (!payload) return failf("workflow emit {} for materialized output '{}' has no payload", name_of(mode), output);
    OutputStreamState& s = j.materialized[key];
    // Both counters are tested before either is incremented, so an exhausted one cannot wrap to
    // zero or leave the pair half advanced.
    if (s.head == UINT64_MAX) return decode::boxed(fmt::format(fmt::runtime(ft::kMaterializedOutputExhaustedHeadCursor), output));
    if (s.sequence == UINT64_MAX)
      return decode::boxed(fmt::format(fmt::runtime(ft::kMaterializedOutputExhaustedSequenceCursor), output));
    ++s.head;
    ++s.sequence;
    // Each materialized publication replaces the current value, so lineage follows head: from head
    // 7 and sequence 7, all three become 8.
    s.lineage = s.head;
    // The payload is needed twice, as current state for output_publication_state and in the record
    // to be published, so the state gets a clone and the record takes the original.
    auto copy = decode::clone_ort_value(*payload);
    if (!copy) return tl::unexpected(copy.error());
    s.payload = std::move(*copy);
    JournalRecord r;
    r.kind = JournalRecord::Kind::MaterializedPublication;
    r.output = output;
    r.payload = std::move(payload);
    // Append and Replace store the payload in the same way; the operation on the record is what
    // tells its reader which was asked for.
    r.operation = mode == EmitMode::Replace ? RevisionOperation::Replace : RevisionOperation::Append;
    j.records.push_back(std::move(r));
    return {};
  }
  // An event.
  auto cursor = j.event_cursors.find(key);
  // A stream with no cursor starts from zero, so its first event has sequence 1. The limit and
  // payload checks come before the cursor is written, so a refused event uses up no number.
  const uint64_t current = cursor == j.event_cursors.end() ? 0 : cursor->second;
  if (current == UINT64_MAX) return failf("workflow event output '{}' stream '{}' exhausted its sequence cursor", output, stream);
  if (!payload) return failf("workflow emit Event for output '{}' has no payload", output);
  j.event_cursors[key] = current + 1;
  JournalRecord r;
  r.kind = JournalRecord::Kind::EventPublication;
  r.output = output;
  r.stream = stream;
  r.payload = std::move(payload);
  r.sequence = current + 1;
  j.records.push_back(std::move(r));
  return {};
}

// Looks up without inserting and gives a default cursor for an unknown stream, so merely
// validating an emit does not create a stream that commit would later finalize.
RevisionCursor revision_cursor(const OutputPublicationJournal& j, const StreamKey& key) {
  auto it = j.revision_cursors.find(key);
  return it == j.revision_cursors.end() ? RevisionCursor{} : it->second;
}

// Builds the next envelope from the stream's cursor, has apply_revision_envelope check it and
// advance the cursor, then updates the payload and appends the record.
BoxedStatus stage_typed_revision(OutputPublicationJournal& j, const std::string& output, const std::string& stream,
                                 RevisionOperation op, std::optional<OrtTensor> payload) {
  if (auto st = refuse_resolved(j, "stage a typed revision"); !st) return st;
  const StreamKey key{output, stream};
  const RevisionCursor c = revision_cursor(j, key);
  // The envelope below adds one to both counters, which would wrap to zero at the maximum, so
  // exhaustion is refused before it is built.
  if (c.sequence == UINT64_MAX)
    return failf("workflow revision output '{}' stream '{}' exhausted its sequence cursor", output, stream);
  if (c.revision == UINT64_MAX)
    return failf("workflow revision output '{}' stream '{}' exhausted its revision cursor", output, stream);
  const bool carries = op == RevisionOperation::Append || op == RevisionOperation::Replace;
  // For a cursor at sequence 3, revision 3, lineage 3, an Append gets sequence 4, revision 4,
  // lineage 4 and base lineage 3. A Retract after it gets sequence 5 and revision 5, with lineage
  // and base lineage both 4, naming the value it withdraws.
  TypedRevisionEnvelope e{std::string(kRevisionProtocol), output,       stream,      std::move(payload),
                          j.transaction,                  c.sequence + 1, c.revision + 1,
                          carries ? c.revision + 1 : c.lineage,           c.lineage,   RevisionFinality::Provisional,
                          op};
  if (auto ok = apply_revision_envelope(j.declarations, j.revision_cursors, e); !ok)
    return decode::boxed(ok.error().message());
  // Append and Replace store a new current payload and Retract clears it, while Finalize leaves it
  // alone so the closed stream keeps its last value. The clone must be taken before the envelope
  // is moved into the record.
  if (carries) {
    auto copy = copy_payload(e.payload);
    if (!copy) return tl::unexpected(copy.error());
    j.revision_payloads[key] = std::move(*copy);
  } else if (op == RevisionOperation::Retract) {
    j.revision_payloads[key] = std::nullopt;
  }
  JournalRecord r;
  r.kind = JournalRecord::Kind::TypedRevision;
  r.output = output;
  r.stream = stream;
  r.revision = std::move(e);
  j.records.push_back(std::move(r));
  return {};
}

// Works on just the declarations and cursors, with no journal needed. The cursor is written as the
// last step, so any refusal leaves the map unchanged, and the order of the checks decides which
// error is reported when several apply.
tl::expected<void, TypedRevisionError> apply_revision_envelope(const std::map<std::string, FamilyDeclaration>& families,
                                                               std::map<StreamKey, RevisionCursor>& cursors,
                                                               const TypedRevisionEnvelope& e) {
  using K = TypedRevisionError::Kind;
  auto refuse = [&](K kind) {
    TypedRevisionError err;
    err.kind = kind;
    err.output = e.output;
    err.stream = e.stream;
    err.operation = e.operation;
    return err;
  };
  if (e.protocol_version != kRevisionProtocol) {
    auto err = refuse(K::UnknownVersion);
    err.version = e.protocol_version;
    return tl::unexpected(err);
  }
  auto f = families.find(e.output);
  if (f == families.end()) return tl::unexpected(refuse(K::UnknownOutput));
  if (!is_revisions(f->second)) {
    auto err = refuse(K::FamilyMismatch);
    err.family = f->second.family;
    return tl::unexpected(err);
  }
  if (f->second.family.version != kRevisionProtocol) {
    auto err = refuse(K::UnknownVersion);
    err.version = f->second.family.version;
    return tl::unexpected(err);
  }
  if (e.stream.empty()) return tl::unexpected(refuse(K::EmptyStream));
  // Envelopes must arrive provisional. In commit-only mode stage_commit_finalization marks them
  // final later, on the stored records.
  if (e.finality == RevisionFinality::Final) {
    auto err = refuse(K::Finality);
    err.finality = e.finality;
    return tl::unexpected(err);
  }
  const StreamKey key{e.output, e.stream};
  auto it = cursors.find(key);
  const RevisionCursor c = it == cursors.end() ? RevisionCursor{} : it->second;
  // Tested before the numbers, so anything sent to a finalized stream is reported as closed even
  // if its sequence is wrong too.
  if (c.closed) return tl::unexpected(refuse(K::Closed));
  auto mismatch = [&](K kind, uint64_t actual, uint64_t expected) {
    auto err = refuse(kind);
    err.actual = actual;
    err.expected = expected;
    return tl::unexpected(err);
  };
  if (c.sequence == UINT64_MAX) {
    auto err = refuse(K::Exhausted);
    err.field = "sequence";
    return tl::unexpected(err);
  }
  // Sequences must be contiguous: with the cursor at 4 only 5 is accepted, so a repeated 4 and a
  // skipped-ahead 6 both fail.
  if (e.sequence != c.sequence + 1) return mismatch(K::Sequence, e.sequence, c.sequence + 1);
  if (c.revision == UINT64_MAX) {
    auto err = refuse(K::Exhausted);
    err.field = "revision";
    return tl::unexpected(err);
  }
  if (e.revision != c.revision + 1) return mismatch(K::Revision, e.revision, c.revision + 1);
  // The base ties the envelope to the value it was built on. One made against lineage 3 is refused
  // once the active lineage is 4.
  if (e.base_lineage != c.lineage) return mismatch(K::Base, e.base_lineage, c.lineage);
  const bool carries = e.operation == RevisionOperation::Append || e.operation == RevisionOperation::Replace;
  // Append and Replace must have a payload, Retract and Finalize must not.
  if (carries != e.payload.has_value()) return tl::unexpected(refuse(K::Payload));
  const uint64_t expected_lineage = carries ? c.revision + 1 : c.lineage;
  if (e.lineage != expected_lineage) return mismatch(K::Lineage, e.lineage, expected_lineage);
  RevisionCursor next{c.sequence + 1, c.revision + 1, c.lineage, c.closed};
  if (carries) next.lineage = next.revision;
  // The envelope of a Retract names the withdrawn lineage, but the cursor drops to zero, so the
  // next envelope must use base lineage 0.
  if (e.operation == RevisionOperation::Retract) next.lineage = 0;
  if (e.operation == RevisionOperation::Finalize) next.closed = true;
  cursors[key] = next;
  return {};
}

// Closes every revision stream that is still open, including those carried over from the baseline
// without an emit in this transaction. It does not set the resolution;
// record_committed_transaction does that.
BoxedStatus stage_commit_finalization(OutputPublicationJournal& j) {
  if (auto st = refuse_resolved(j, "stage commit finalization"); !st) return st;
  // Keys are collected first because staging a Finalize writes to the same cursor map.
  std::vector<StreamKey> open;
  for (const auto& [key, c] : j.revision_cursors)
    if (!c.closed) open.push_back(key);
  for (const auto& key : open)
    if (auto st = stage_typed_revision(j, key.first, key.second, RevisionOperation::Finalize, std::nullopt); !st)
      return st;
  // Commit-only records become final here, before they are taken out. Provisional ones keep their
  // finality, as copies may already be with the host, and the commit outcome record signals the
  // commit instead.
  if (!j.provisional_revisions)
    for (JournalRecord& r : j.records) set_final(r);
  return {};
}

// Flattens the three kinds of stream state into the map form that admit_publication_journal
// accepts as baselines. Payloads are cloned, so the journal remains usable afterwards.
Boxed<StreamStates> output_publication_state(const OutputPublicationJournal& j) {
  StreamStates out;
  for (const auto& [key, s] : j.materialized) {
    auto copy = decode::clone_stream_state(s);
    if (!copy) return tl::unexpected(copy.error());
    out.insert_or_assign(key, std::move(*copy));
  }
  // An event stream has just one counter, so head, sequence and lineage all take its value and the
  // payload stays empty.
  for (const auto& [key, seq] : j.event_cursors) out.insert_or_assign(key, OutputStreamState{std::nullopt, seq, seq, seq, false});
  for (const auto& [key, c] : j.revision_cursors) {
    std::optional<OrtTensor> payload;
    if (auto p = j.revision_payloads.find(key); p != j.revision_payloads.end()) {
      auto copy = copy_payload(p->second);
      if (!copy) return tl::unexpected(copy.error());
      payload = std::move(*copy);
    }
    out.insert_or_assign(key, OutputStreamState{std::move(payload), c.revision, c.sequence, c.lineage, c.closed});
  }
  return out;
}

// Refuses an abort outcome or one for another transaction before touching the journal. The outcome
// becomes a record only in provisional mode; in both modes the resolution is set last and blocks
// later changes.
BoxedStatus record_committed_transaction(OutputPublicationJournal& j, const TurnOutcome& outcome) {
  if (auto st = refuse_resolved(j, "record a committed transaction"); !st) return st;
  if (outcome.kind == TurnOutcome::Kind::AbortToBaseline)
    return failf("output publication journal for transaction TurnTransactionId({}) cannot record a commit from abort "
                 "outcome {}",
                 j.transaction, decode::outcome_debug(outcome));
  if (outcome.transaction != j.transaction)
    return failf("output publication journal for transaction TurnTransactionId({}) cannot record commit outcome for "
                 "transaction TurnTransactionId({})",
                 j.transaction, outcome.transaction);
  if (j.provisional_revisions) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::CommitOutcome;
    r.outcome = outcome;
    j.records.push_back(std::move(r));
  }
  j.resolution = decode::TurnResolution::Committed;
  return {};
}

// Ends the turn as aborted and reports, for each stream the journal knows, the position to return
// to. Without a journal this is a plain abort_turn. All refusals come before either resolution is
// set, so a failed call leaves the transaction and journal as they were.
Boxed<TurnOutcome> abort_to_output_baseline(OutputPublicationJournal* j, TurnTransaction& transaction,
                                            AbortReason reason) {
  if (!j) return decode::abort_turn(transaction, reason);
  if (auto st = refuse_resolved(*j, "abort to the admitted output baseline"); !st) return tl::unexpected(st.error());
  if (transaction.transaction != j->transaction)
    return failf("output publication journal for transaction TurnTransactionId({}) cannot abort turn "
                 "TurnTransactionId({}); pass the transaction that admitted this journal",
                 j->transaction, transaction.transaction);
  if (transaction.resolution)
    return decode::boxed(
        sc::turn_transaction_error(transaction.transaction, *transaction.resolution, "abort to the admitted baseline"));
  // The set merges keys from all the maps, so a stream held in more than one of them is reported
  // once, in key order.
  std::set<StreamKey> keys;
  for (const auto& [k, v] : j->revision_cursors) keys.insert(k);
  for (const auto& [k, v] : j->revision_payloads) keys.insert(k);
  for (const auto& [k, v] : j->event_cursors) keys.insert(k);
  for (const auto& [k, v] : j->materialized) keys.insert(k);
  std::vector<decode::OutputStreamBaseline> streams;
  for (const StreamKey& k : keys) {
    // Positions come from the transaction's baselines, as the journal's own cursors may have
    // moved. A stream first used in this turn has no baseline and is reported as zeros and open,
    // so one that reached sequence 3 goes back to 0.
    decode::OutputStreamBaseline b{k.first, k.second, 0, 0, 0, false};
    if (auto a = transaction.stream_baselines.find(k); a != transaction.stream_baselines.end()) {
      b.head = a->second.head;
      b.sequence = a->second.sequence;
      b.lineage = a->second.lineage;
      b.closed = a->second.closed;
    }
    streams.push_back(std::move(b));
  }
  transaction.resolution = decode::TurnResolution::Aborted;
  TurnOutcome outcome{TurnOutcome::Kind::AbortToBaseline, transaction.transaction, transaction.baseline, reason,
                      std::move(streams)};
  if (j->provisional_revisions) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::AbortOutcome;
    r.outcome = outcome;
    j->records.push_back(std::move(r));
  }
  j->resolution = decode::TurnResolution::Aborted;
  return outcome;
}

// Hands the host the records added since the last delivery. A missing journal or host, commit-only
// mode and an empty backlog all count as success. Outcome records are not sent from here, because
// a resolved journal is refused.
BoxedStatus deliver_provisional_publications(OutputPublicationJournal* j, WorkflowHost* host) {
  if (!j || !host) return {};
  if (auto st = refuse_resolved(*j, "deliver provisional publications"); !st) return st;
  if (!j->provisional_revisions) return {};
  std::vector<JournalRecord> pending;
  for (size_t i = j->delivered; i < j->records.size(); ++i) {
    // The host gets clones because the journal keeps its records for take_journal_records. If a
    // clone fails, the delivered mark has not moved and the next call starts from the same record.
    auto copy = clone_journal_record(j->records[i]);
    if (!copy) return tl::unexpected(copy.error());
    pending.push_back(std::move(*copy));
  }
  // Moved forward before the host is called, so a host error does not cause these records to be
  // sent again. With 2 delivered and 5 stored, records 2 to 4 go out and the mark becomes 5.
  j->delivered = j->records.size();
  if (pending.empty()) return {};
  return host->publish_provisional_revision(std::move(pending));
}

// Takes the journal by value and moves out the records, including those already delivered
// provisionally, so the caller gives up the journal.
std::vector<JournalRecord> take_journal_records(OutputPublicationJournal journal) { return std::move(journal.records); }

}  // namespace corvane::engine::pipeline
