// Where every state cell of a workflow is read and written: the state-source
// walk (which writers can have produced each cell's value at each point of
// the step tree, with its representation, loop-carry and branch-join checks)
// and the invocation index assembled from it. Nothing here fails: problems
// become diagnostic texts, in walk order, and the callers decide.
//
//   WorkflowInvocationIndex idx = index_workflow_invocations(workflow);
//   for (const auto& [cell, entry] : idx.state_cells) ... entry.readers ...
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// One write of a state cell: an invocation's output port ("{component}:{port}:
// {binding}"), a loop carry ("loop:{next}") or a branch output
// ("branch:{output}").
struct StateWriter {
  std::string name;
  std::string binding;
  std::optional<std::string> component;
  std::optional<std::string> port;

  auto operator<=>(const StateWriter&) const = default;
  bool operator==(const StateWriter&) const = default;
};

// Where a source was produced: outside any branch, or in one arm of the
// branch numbered `branch` (branches are numbered in walk order).
struct SourceScope {
  std::optional<std::uint32_t> branch;
  std::uint32_t arm = 0;

  auto operator<=>(const SourceScope&) const = default;
  bool operator==(const SourceScope&) const = default;
};

// One possible origin of a cell's current value. Without `writer` it is an
// initializer (or the value carried into a loop iteration).
struct StateSource {
  SourceScope scope;
  std::string name;
  std::optional<StateWriter> writer;
  std::set<StateWriter> writers;  // the writers the source stands for

  auto operator<=>(const StateSource&) const = default;
  bool operator==(const StateSource&) const = default;

  // "initializer 'x'" or "'dec:present:kv' at 'kv'".
  std::string describe() const;
};

using StateSourceSet = std::set<StateSource>;
using StateSourcesMap = std::map<std::string, StateSourceSet>;

// The descriptions of a set, in set order, joined by ", ".
std::string describe_sources(const StateSourceSet& sources);

struct StateReader {
  enum class Kind : std::uint8_t { LoopCarry, ComponentPort };
  Kind kind = Kind::LoopCarry;
  std::string component;  // ComponentPort only
  std::string port;       // ComponentPort only
  std::string binding;

  static StateReader loop_carry(std::string binding) { return {Kind::LoopCarry, {}, {}, std::move(binding)}; }
  static StateReader component_port(std::string component, std::string port, std::string binding) {
    return {Kind::ComponentPort, std::move(component), std::move(port), std::move(binding)};
  }

  auto operator<=>(const StateReader&) const = default;
  bool operator==(const StateReader&) const = default;

  // The structured debugging form used in messages:
  // ComponentPort { component: "dec", port: "past", binding: "kv" }.
  std::string debug_form() const;
};

// The writer whose value the cell holds when the workflow ends.
struct ContinuationOutput {
  std::string output;
  bool operator==(const ContinuationOutput&) const = default;
};
using FinalWriter = std::variant<std::monostate, ContinuationOutput, StateWriter>;

// What the cell entries copy of a state service group.
struct GroupFacts {
  std::uint32_t kind = 0;  // StateKind
  std::string layout;
  std::uint32_t aliasing = 0;  // StateAliasing
  std::optional<std::uint32_t> update;  // StateUpdateWire, absent when not declared
  bool operator==(const GroupFacts&) const = default;
};

// Role codes of a state cell entry.
enum class StateRole : std::uint8_t {
  AttentionKv = 0,
  Recurrent = 1,
  TokenContext = 2,
  GrammarGuidance = 3,
  Continuation = 4,
  Other = 5,
};

struct StateCellEntry {
  std::string name;
  Value contract;
  std::string initializer;
  std::vector<StateReader> readers;  // loop carries first, then component ports
  std::vector<StateWriter> writers;
  FinalWriter final_writer;
  std::optional<GroupFacts> group;
  // Settings of the cell's service group (zero flags and Replace without one).
  bool prefix_reusable = false;
  bool evictable_prefix = false;
  std::uint8_t update_code = 1;  // 0 append, 1 replace, 2 indexed scatter
  // Flags of the cell itself.
  bool semantic = false;
  bool session = false;
  std::uint8_t management = 0;  // StateManagement
  std::uint8_t recurrence = 0;  // ShapeRecurrence
  bool continuation = false;    // the session lease declares a continuation
  StateRole role = StateRole::Other;
};

// How a loop carry's incoming value was resolved.
enum class CarryInFlag : std::uint8_t { Initializer = 0, Initial = 1, Inferred = 2 };

struct CarrySource {
  std::string source;
  CarryInFlag flag = CarryInFlag::Initializer;
  bool operator==(const CarrySource&) const = default;
};

struct WorkflowInvocationIndex {
  std::vector<std::string> diagnostics;
  std::map<std::string, StateCellEntry> state_cells;
  std::map<std::string, GroupFacts> group_facts;
  std::map<std::pair<std::string, std::string>, CarrySource> carry_sources;  // (cell, next)
  std::map<std::string, StateSourceSet> final_sources;
};

// `workflow` is a read `WorkflowSpecWire`.
WorkflowInvocationIndex index_workflow_invocations(const Value& workflow);

}  // namespace corvane::metadata
