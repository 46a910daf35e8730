// The admission side of a workflow turn: the transaction opened over the
// runtime's committed stores (semantic session state snapshots, effect
// cursors and the admitted output streams), and the exclusive lease a turn
// holds on its session so that a second turn of the same session never
// reads a conversation the first is about to replace.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "corvane/decode/turns.h"
#include "corvane/engine/pipeline/values.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"

namespace corvane::engine::pipeline {

// Opens the transaction of turn `transaction` for an optional session. Reads
// the stores and copies out of them; never writes one. `spec` is the read
// `WorkflowSpecWire` (its effects and outputs), `plan` its state plan.
Boxed<decode::TurnTransaction> begin_turn(uint64_t transaction, const std::optional<std::string>& session,
                                          const metadata::StatePlan& plan, const metadata::Value& spec,
                                          const decode::CommittedStores& stores, bool provisional_revisions);

// Whether turns of a session take the exclusive lease: the plan holds a
// session-scoped semantic state.
bool plan_leases_sessions(const metadata::StatePlan& plan);

// "session {} already has a turn in flight, and its workflow declares the
// conversation an exclusive lease; ..."
std::string exclusive_lease_conflict(const std::string& session);

// Held while a turn of `session` is in flight; releasing it (dropping it)
// gives the session back.
class SessionTurnLease {
 public:
  SessionTurnLease(std::set<std::string>& in_flight, std::string session)
      : in_flight_(&in_flight), session_(std::move(session)) {}
  SessionTurnLease(SessionTurnLease&& other) noexcept
      : in_flight_(std::exchange(other.in_flight_, nullptr)), session_(std::move(other.session_)) {}
  SessionTurnLease& operator=(SessionTurnLease&&) = delete;
  SessionTurnLease(const SessionTurnLease&) = delete;
  ~SessionTurnLease() {
    if (in_flight_) in_flight_->erase(session_);
  }

 private:
  std::set<std::string>* in_flight_;
  std::string session_;
};
Boxed<SessionTurnLease> lease_session_turn(std::set<std::string>& in_flight, const std::string& session);

}  // namespace corvane::engine::pipeline
