/*
 * Turns a workflow spec into the runtime that turns execute on, and answers questions about the
 * data flow of its steps. A spec passes the admission check, the literal check, the state plan and
 * the lowering in that order, and each stage can use what the one before it left in the
 * `PreparedWorkflow`. The analyses of the lowered tree share one walker and see values only as
 * names, so two steps are connected when they use the same name. The speculative functions read
 * the raw spec instead, going from a component or state cell to an output port and then to the
 * value bound to it. Failures come back as boxed errors, while the pure collectors return an empty
 * or smaller set.
 */
#include "corvane/engine/pipeline/runtime.h"


#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/decode/package_admission.h"
#include "corvane/decode/failure_texts.h"
#include "corvane/engine/governor/weight_access.h"
#include "corvane/engine/load/setup.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_lowering.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::engine::pipeline {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
namespace rc = runtime_config;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {


// Walks the tree: a sequence's steps in order, a loop's setup then body, a
// branch's cases in key order then its default. `visit(step, in_loop_body)`.
template <typename F>
void walk(const LoweredStep& step, bool in_body, F&& visit) {
  // A step is visited before its children, and the order matters: `collect_stable_components`
  // falls back on the call visited just before another one.
  visit(step, in_body);
  if (const auto* s = std::get_if<metadata::LoweredSequence>(&step.node)) {
    for (const LoweredStep& n : s->nodes) walk(n, in_body, visit);
  } else if (const auto* l = std::get_if<metadata::LoweredLoop>(&step.node)) {
    // The setup inherits the flag of its surroundings, so the setup of a top-level loop counts as
    // outside, while that of a loop nested in another body counts as inside. Setup and body are
    // dereferenced unchecked and must both be set; only a branch's default may be null.
    walk(*l->setup, in_body, visit);
    walk(*l->body, true, visit);
  } else if (const auto* b = std::get_if<metadata::LoweredBranch>(&step.node)) {
    for (const auto& [name, arm] : b->cases) walk(*arm, in_body, visit);
    if (b->default_step) walk(*b->default_step, in_body, visit);
  }
}

// Keeps the port with the smaller vocabulary; true when `feeds` changed.
bool feed(TokenFeeds& feeds, const std::string& value, const TokenPort& port) {
  if (value.empty()) return false;
  auto [it, fresh] = feeds.emplace(value, port);
  if (fresh) return true;
  // On a tie the first port stays. A known value is replaced only by a strictly smaller
  // vocabulary, which is what lets the repeated passes in `collect_token_feeds` come to an end.
  // With 32000 stored, 1000 replaces it and returns true; offering 32000 again returns false.
  if (port.vocabulary >= it->second.vocabulary) return false;
  it->second = port;
  return true;
}

}  // namespace

// Folds one finished turn into the runtime. Only the turn count and the total time accumulate; the
// other fields are overwritten and describe the last turn alone. After turns of 5 ms and 7 ms,
// `turns` is 2, the total 12 ms and the last turn 7 ms.
void record_turn_stats(PipelineRuntime& runtime, WorkflowTurnStats stats) {
  // Time is measured up to this call, so `stats.started` must have been set when the turn began
  // and the call belongs at its end.
  const uint64_t elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - stats.started).count());
  LastTurnStats& last = runtime.last_turn_stats;
  ++last.turns;
  last.total_nanos += elapsed;
  last.last_turn_nanos = elapsed;
  last.time_to_first_emit = stats.time_to_first_emit;
  last.emit_times = std::move(stats.emit_times);
  last.loop_iterations = stats.loop_iterations;
  last.invocations = stats.invocations;
  last.emits = stats.emits;
  last.emitted_elements = stats.emitted_elements;
  last.calls_by_label = std::move(stats.calls_by_label);
  last.nanos_by_label = std::move(stats.nanos_by_label);
  last.loop_ended_without_active_row = stats.loop_ended_without_active_row;
}

// Maps each value name to the tightest token port it reaches. Invocations give the direct feeds
// first; loop carries are only collected during the walk, because a loop is visited before the
// body whose reads decide what its carries feed.
TokenFeeds collect_token_feeds(const LoweredStep& root, const PortVocabularies& vocabularies) {
  TokenFeeds feeds;
  std::vector<const metadata::WorkflowLoopCarry*> carries;
  walk(root, false, [&](const LoweredStep& step, bool) {
    if (const auto* invoke = std::get_if<metadata::LoweredInvoke>(&step.node)) {
      for (const auto& [port, value] : invoke->inputs)
        if (auto v = vocabularies.find({invoke->component, port}); v != vocabularies.end())
          feed(feeds, value, TokenPort{v->second, invoke->component, port});
    } else if (const auto* loop = std::get_if<metadata::LoweredLoop>(&step.node)) {
      for (const auto& carry : loop->carried) carries.push_back(&carry);
    }
  });
  // A carried value reaches what the body reads it as: the value entering
  // the loop and the one each iteration yields.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto* carry : carries) {
      auto it = feeds.find(carry->body_input);
      if (it == feeds.end()) continue;
      const TokenPort port = it->second;
      // `|=` does not short-circuit, so the second feed runs even when the first has already
      // changed something.
      grew |= feed(feeds, carry->current, port);
      grew |= feed(feeds, carry->body_output, port);
    }
  }
  return feeds;
}

// One emit with a `when` or a `valid_length` is enough to put its output in the set, even if other
// emits of the same output have neither.
std::set<std::string> collect_per_row_outputs(const LoweredStep& root) {
  std::set<std::string> out;
  walk(root, false, [&](const LoweredStep& s, bool) {
    if (const auto* e = std::get_if<metadata::LoweredEmit>(&s.node))
      if (e->when || e->valid_length) out.insert(e->output);
  });
  return out;
}

// Names are only added, never taken out, so a value that an invocation in a body also writes stays
// in the set if one outside produces it.
std::set<std::string> collect_loop_invariant_values(const LoweredStep& root) {
  std::set<std::string> out;
  walk(root, false, [&](const LoweredStep& s, bool in_body) {
    if (const auto* i = std::get_if<metadata::LoweredInvoke>(&s.node); i && !in_body)
      for (const auto& [port, v] : i->outputs) out.insert(v);
  });
  return out;
}

// Finds values whose single use in the step tree is a plain emit. It counts each place that names
// a value as a source, then keeps the emitted ones with a count of one. Places are counted in the
// tree and not per execution, so an invocation inside a loop body adds one however often it runs.
std::set<std::string> collect_shared_host_outputs(const LoweredStep& root, const Value& spec) {
  std::map<std::string, uint64_t> uses;
  std::vector<std::string> candidates;
  walk(root, false, [&](const LoweredStep& s, bool) {
    if (const auto* t = std::get_if<metadata::LoweredTransfer>(&s.node)) {
      ++uses[t->input];
    } else if (const auto* b = std::get_if<metadata::LoweredBranch>(&s.node)) {
      ++uses[b->predicate];
      for (const auto& [name, out] : b->outputs) {
        // Each arm's value counts, although one run takes a single arm, because any of them may
        // become the branch output.
        for (const auto& [c, v] : out.cases) ++uses[v];
        if (out.default_value) ++uses[*out.default_value];
      }
    } else if (const auto* l = std::get_if<metadata::LoweredLoop>(&s.node)) {
      ++uses[l->continue_when];
      ++uses[l->max_iterations];
      for (const auto& c : l->carried) {
        // The value entering the loop and the one an iteration yields are both reads. `body_input`
        // is not counted here, as it is the name the body reads the carried value by.
        ++uses[c.current];
        ++uses[c.body_output];
      }
    } else if (const auto* i = std::get_if<metadata::LoweredInvoke>(&s.node)) {
      for (const auto& [port, v] : i->inputs) ++uses[v];
    } else if (const auto* e = std::get_if<metadata::LoweredEmit>(&s.node)) {
      ++uses[e->value];
      if (e->when) ++uses[*e->when];
      if (e->valid_length) ++uses[*e->valid_length];
      // Mode 0 is `EmitMode::Replace`; other modes and emits restricted by row or length do not
      // qualify.
      if (!e->when && !e->valid_length && e->mode == 0) candidates.push_back(e->value);
    }
  });
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  std::set<std::string> out;
  // The emit itself accounts for the one use. A value that is emitted and also fed to an
  // invocation has two and is left out, as is one emitted twice. Workflow inputs are excluded
  // because they come from outside the steps.
  for (const std::string& v : candidates)
    if (uses[v] == 1 && !inputs.find(v)) out.insert(v);
  return out;
}

// Searches backwards from `members` through the producers of their inputs, and returns the
// components reached that are also invoked in a loop body. The members themselves are never in the
// result, and an empty member set gives an empty result.
std::set<std::string> collect_stable_components(const LoweredStep& root, const std::set<std::string>& members) {
  struct Call {
    std::string component;
    std::vector<std::string> inputs;
    bool in_body;
  };
  std::vector<Call> calls;
  std::map<std::string, std::string> producer;
  walk(root, false, [&](const LoweredStep& s, bool in_body) {
    if (const auto* i = std::get_if<metadata::LoweredInvoke>(&s.node)) {
      Call c{i->component, {}, in_body};
      for (const auto& [port, v] : i->inputs) c.inputs.push_back(v);
      calls.push_back(std::move(c));
      // When several invocations write the same value name, the last one in walk order is taken as
      // its producer.
      for (const auto& [port, v] : i->outputs) producer[v] = i->component;
    }
  });
  std::set<std::string> loop_components;
  for (const Call& c : calls)
    if (c.in_body) loop_components.insert(c.component);
  std::set<std::string> seen = members, frontier = members;
  // Each round expands only the components found in the previous one. `seen` keeps a cycle of
  // components from being expanded again, so the search ends once a round finds nothing new.
  while (true) {
    std::set<std::string> added;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!frontier.contains(calls[i].component) || calls[i].inputs.empty()) continue;
      bool unproduced = producer.empty();
      for (const std::string& v : calls[i].inputs) {
        auto p = producer.find(v);
        if (p == producer.end()) unproduced = true;
        else added.insert(p->second);
      }
      // An input that no invocation produces, such as a workflow input or a carried value, has no
      // producer to follow, so the preceding call in walk order stands in. With calls A, B, C and
      // member C reading an unproduced x, B is added; the first call has no predecessor and adds
      // nothing.
      if (unproduced && i > 0) added.insert(calls[i - 1].component);
    }
    std::set<std::string> fresh;
    for (const std::string& a : added)
      if (!seen.contains(a)) fresh.insert(a);
    if (fresh.empty()) break;
    seen.insert(fresh.begin(), fresh.end());
    frontier = std::move(fresh);
  }
  std::set<std::string> out;
  for (const std::string& c : seen)
    if (!members.contains(c) && loop_components.contains(c)) out.insert(c);
  return out;
}

// ---- speculative boundaries ----

namespace {

// Depth-first search over the raw step list. `found` doubles as the stop signal: once set, the
// enclosing levels return at their next step, so the first match is never overwritten.
void find_invocation_in(const Value& steps, const std::string& name, std::optional<ComponentInvocation>& found) {
  for (const Value& step : steps.items) {
    if (found) return;
    const Value& p = step.items[0];
    switch (step.variant) {
      case sc::kStepInvoke:
        if (p.field(sc::kInvokeComponent).s == name) {
          ComponentInvocation inv;
          const Value& in = p.field(sc::kInvokeInputs);
          const Value& out = p.field(sc::kInvokeOutputs);
          // `keys` and `items` run in parallel. The names are copied, so the result does not
          // depend on the document, nor on the temporary list built for a branch below.
          for (size_t k = 0; k < in.keys.size(); ++k) inv.inputs.emplace(in.keys[k], in.items[k].s);
          for (size_t k = 0; k < out.keys.size(); ++k) inv.outputs.emplace(out.keys[k], out.items[k].s);
          found = std::move(inv);
        }
        break;
      case sc::kStepSequence: find_invocation_in(p.field(0), name, found); break;
      case sc::kStepLoop:
        // Setup is searched before the steps, so a component invoked in both yields its setup
        // bindings.
        find_invocation_in(p.field(sc::kLoopSetup), name, found);
        find_invocation_in(p.field(sc::kLoopSteps), name, found);
        break;
      case sc::kStepBranch: {
        // The arms are gathered into a step list so that the same recursion can handle them, cases
        // first and the default last. An absent default is not a variant and is skipped.
        Value arms = Value::list();
        for (const Value& c : p.field(sc::kBranchCases).items) arms.items.push_back(c);
        if (p.field(sc::kBranchDefault).kind == ValueKind::Variant) arms.items.push_back(p.field(sc::kBranchDefault));
        find_invocation_in(arms, name, found);
        break;
      }
      default: break;
    }
  }
}

// Variant index of read-only access in an alias; any other index is treated as owning the cell
// read-write.
constexpr uint32_t kReadOnly = 1;

// The output port through which `component` holds `cell` in a service group.
std::optional<std::string> find_state_service_port(const Value& spec, const std::string& component,
                                                   const std::string& cell) {
  const Value* groups = metadata::state_groups(spec);
  if (!groups) return std::nullopt;
  // The first group whose alias names an output wins. An alias without one does not end the
  // search, and later groups are still tried.
  for (const Value& group : groups->items)
    if (const Value* ports = group.field(sc::kGroupPorts).find(component))
      if (const Value* alias = ports->find(cell); alias && alias->field(sc::kAliasOutput).kind == ValueKind::String)
        return alias->field(sc::kAliasOutput).s;
  return std::nullopt;
}

// A component that the workflow does not invoke adds nothing and raises no error.
void add_bindings(const std::optional<ComponentInvocation>& inv, std::set<std::string>& out) {
  if (!inv) return;
  for (const auto& [port, v] : inv->inputs) out.insert(v);
  for (const auto& [port, v] : inv->outputs) out.insert(v);
}

// Ports that are not bound are passed over silently, unlike in `check_borrowed_state_owners`,
// where a missing binding is an error.
void add_output(const std::optional<ComponentInvocation>& inv, const std::string& port, std::set<std::string>& out) {
  if (!inv) return;
  if (auto it = inv->outputs.find(port); it != inv->outputs.end()) out.insert(it->second);
}

}  // namespace

std::optional<ComponentInvocation> find_component_invocation(const Value& steps, const std::string& component) {
  std::optional<ComponentInvocation> found;
  find_invocation_in(steps, component, found);
  return found;
}

// For a borrowed cell to be accepted, the owner must hold it writable in the same group, publish
// it through an output port, and be invoked with that port bound to a value. The first cell that
// fails ends the check with an error. A spec without state groups, or a borrower that holds
// nothing read-only, gives an empty list.
Boxed<std::vector<std::pair<std::string, std::string>>> check_borrowed_state_owners(const Value& spec,
                                                                                   const std::string& borrower,
                                                                                   const std::string& owner) {
  std::vector<std::pair<std::string, std::string>> out;
  const Value* groups = metadata::state_groups(spec);
  if (!groups) return out;
  // Looked up once for all cells, but its absence is reported only when a borrowed cell actually
  // needs it.
  const auto owner_call = find_component_invocation(spec.field(sc::kWorkflowSteps), owner);
  for (const Value& group : groups->items) {
    const Value& ports = group.field(sc::kGroupPorts);
    const Value* held = ports.find(borrower);
    if (!held) continue;
    for (size_t k = 0; k < held->keys.size(); ++k) {
      const std::string& cell = held->keys[k];
      if (held->items[k].field(sc::kAliasAccess).variant != kReadOnly) continue;
      // A component cannot lend to itself: with `owner` equal to `borrower` the lookup is skipped
      // and the cell is refused as having no owner.
      const Value* owned = owner != borrower ? ports.find(owner) : nullptr;
      const Value* alias = owned ? owned->find(cell) : nullptr;
      if (!alias || alias->field(sc::kAliasAccess).variant == kReadOnly ||
          alias->field(sc::kAliasOutput).kind != ValueKind::String)
        return decode::boxed(fmt::format(
            "component '{}' borrows state cell '{}' read-only, but no other component in its service group owns that "
            "cell read-write and publishes it; a borrowed cache with no owner would be read as the seed the pass "
            "began with, which is not what the package declared",
            borrower, cell));
      if (!owner_call)
        return decode::boxed(fmt::format(
            "state cell '{}' is owned by component '{}', which the workflow never invokes, so '{}' has nothing to borrow",
            cell, owner, borrower));
      const std::string& port = alias->field(sc::kAliasOutput).s;
      auto bound = owner_call->outputs.find(port);
      if (bound == owner_call->outputs.end())
        return decode::boxed(fmt::format(
            "component '{}' owns state cell '{}' through output port '{}', which its invocation does not bind to a value",
            owner, cell, port));
      // If the owner publishes cell "kv" through port "present" and its invocation binds "present"
      // to "v1", the pair is ("kv", "v1").
      out.emplace_back(cell, bound->second);
    }
  }
  return out;
}

// Chooses the seam values by the kind of proposal execution. Without a contract, or with one that
// names no execution, the set is empty. Only the borrowed state check can fail; other references
// that resolve to nothing are left out.
Boxed<std::set<std::string>> collect_speculative_boundary_values(const Value* contract, const Value& spec) {
  std::set<std::string> out;
  if (!contract) return out;
  const Value& execution = contract->field(sc::kProposalExecutionKey);
  if (execution.kind != ValueKind::Variant) return out;
  const std::string& proposer = contract->field(sc::kSpecProposer).s;
  const std::string& target = contract->field(sc::kSpecTarget).s;
  const Value& steps = spec.field(sc::kWorkflowSteps);
  const auto proposer_call = find_component_invocation(steps, proposer);
  const auto target_call = find_component_invocation(steps, target);
  switch (execution.variant) {
    case sc::kCandidateTreeKind:
      // Here both invocations count in full, inputs and outputs alike; the other kinds take the
      // proposer in full and only selected outputs of the target.
      add_bindings(proposer_call, out);
      add_bindings(target_call, out);
      break;
    case sc::kChainedKind: {
      add_bindings(proposer_call, out);
      // The seed is optional, and it may name a component other than proposer or target, so its
      // invocation is looked up separately.
      const Value& seed = execution.items[0].field(sc::kFoldedCarrySeed);
      if (seed.kind == ValueKind::Record)
        add_output(find_component_invocation(steps, seed.field(sc::kValueRefComponent).s),
                   seed.field(sc::kValueRefOutput).s, out);
      auto borrowed = check_borrowed_state_owners(spec, proposer, target);
      if (!borrowed) return tl::unexpected(borrowed.error());
      for (const auto& [cell, value] : *borrowed) out.insert(value);
      // A rollback state is a cell name and takes two steps to resolve: the service group gives
      // the target's output port, and the target's invocation gives the value bound to it.
      for (const Value& state : contract->field(sc::kRollbackState).items)
        if (auto port = find_state_service_port(spec, target, state.s)) add_output(target_call, *port, out);
      break;
    }
    case sc::kDFlashFlatBlockKind: {
      add_bindings(proposer_call, out);
      const Value& flat = execution.items[0];
      for (const Value& source : flat.field(sc::kDFlashConditioningKey).field(sc::kConditioningSources).items)
        add_output(target_call, source.field(sc::kValueRefOutput).s, out);
      add_output(target_call, contract->field(sc::kVerificationKey).field(sc::kTargetOutput).field(sc::kValueRefOutput).s,
                 out);
      // This state is a record keyed by cell name, so only its keys are needed to find the ports.
      for (const std::string& state : flat.field(sc::kAcceptedPrefixState).keys)
        if (auto port = find_state_service_port(spec, target, state)) add_output(target_call, *port, out);
      break;
    }
    default: break;
  }
  return out;
}

// Reduces the access patterns of the components to one for the pipeline. Layers are collected from
// every component in name order, whatever the verdict, so each model is analyzed even when the
// iterative declaration already settles the pattern.
DenseBoundaries check_dense_boundaries(const std::map<std::string, fs::path>& component_models, bool declares_iterative) {
  DenseBoundaries out;
  bool dense = false, routed = false, unsupported = false;
  for (const auto& [name, path] : component_models) {
    auto a = governor::analyze_weight_access(path);
    out.layers.insert(out.layers.end(), a.layers.begin(), a.layers.end());
    switch (a.pattern) {
      case governor::WeightAccessPattern::SequentialDense: dense = true; break;
      case governor::WeightAccessPattern::MoeRouted: routed = true; break;
      // An iterative component sets no flag. Beside a dense one the result is still sequential
      // dense; on its own, without the declaration, it leaves `dense` false and no pattern is set.
      case governor::WeightAccessPattern::Iterative: break;
      default: unsupported = true; break;
    }
  }
  // The order of the tests is the precedence: the declaration, then routed, then unsupported, then
  // dense. One routed component next to an unsupported one therefore still gives `MoeRouted`, and
  // an empty component map ends with no pattern.
  if (declares_iterative) {
    out.pattern = governor::WeightAccessPattern::Iterative;
    out.reason = "pipeline metadata declares iterative execution";
  } else if (routed) {
    out.pattern = governor::WeightAccessPattern::MoeRouted;
    out.reason = "at least one pipeline component contains a routed MoE boundary";
  } else if (unsupported || !dense) {
    out.reason = "pipeline component access patterns are mixed, empty, or unsupported";
  } else {
    out.pattern = governor::WeightAccessPattern::SequentialDense;
    out.reason = "all weighted pipeline components expose sequential dense boundaries";
  }
  return out;
}

// Takes over both arguments. The runtime holds the workflow as a pointer to const, so changes to
// it belong before this call. The other fields keep their defaults.
std::unique_ptr<PipelineRuntime> assemble_runtime(std::unique_ptr<PreparedWorkflow> prepared,
                                                  std::shared_ptr<decode::OrtPipeline> pipeline) {
  auto rt = std::make_unique<PipelineRuntime>();
  rt->workflow = std::move(prepared);
  rt->pipeline = std::move(pipeline);
  return rt;
}

// Builds the workflow in place on the heap. Since the lowered tree points into the plan, the
// object must keep its address, which returning the `unique_ptr` ensures. `port_vocabularies` and
// `token_feeds` are not filled here.
Boxed<std::unique_ptr<PreparedWorkflow>> prepare_workflow(std::string identity, Value spec,
                                                          load::EngineDecodeBackend backend,
                                                          std::optional<Value> speculative,
                                                          ExecutionAdmission admission) {
  if (auto ok = check_workflow_literals(spec); !ok) return tl::unexpected(ok.error());
  auto prepared = std::make_unique<PreparedWorkflow>();
  // The spec moves in before planning, so the plan is built from the copy that is kept, not from
  // the parameter.
  prepared->spec = std::move(spec);
  auto plan = metadata::build_state_plan(prepared->spec);
  if (!plan) return tl::unexpected(BoxedError::text(plan.error()));
  prepared->plan = std::move(*plan);
  // Lowered after the plan sits in its final place: the tree points into it.
  prepared->lowered = metadata::lower_workflow(prepared->plan);
  // Rendering the whole tree is work, so it is done only when a sink is there to receive it.
  if (rc::diagnostic_sink_installed())
    rc::emit(rc::Level::Debug, "corvane_engine::pipeline::workflow", "lowered workflow node tree",
             {{"tree", metadata::workflow_node_debug(prepared->lowered.root).render()}});
  prepared->per_row_outputs = collect_per_row_outputs(prepared->lowered.root);
  prepared->shared_host_outputs = collect_shared_host_outputs(prepared->lowered.root, prepared->spec);
  // With no members there is nothing to trace back from, so the set is empty at this point.
  prepared->stable_components = collect_stable_components(prepared->lowered.root, {});
  prepared->admission = std::move(admission);
  prepared->backend = backend;
  prepared->package_identity = std::move(identity);
  prepared->speculative = std::move(speculative);
  return prepared;
}

Boxed<std::unique_ptr<PipelineRuntime>> prepare_workflow_runtime(std::string package_identity, Value spec,
                                                                 load::EngineDecodeBackend backend,
                                                                 std::shared_ptr<decode::OrtPipeline> pipeline,
                                                                 std::optional<Value> speculative) {
  // Admission reads the spec and the contract through pointers, so it has to come before both are
  // moved into `prepare_workflow`. A refusal returns before any planning is done.
  auto admission = admit_candidate_tree_execution(speculative ? &*speculative : nullptr, &spec, backend);
  if (auto refusal = admission.refusal()) return decode::boxed(refusal_message(*refusal));
  auto prepared =
      prepare_workflow(std::move(package_identity), std::move(spec), backend, std::move(speculative), admission);
  if (!prepared) return tl::unexpected(prepared.error());
  return assemble_runtime(std::move(*prepared), std::move(pipeline));
}

}  // namespace corvane::engine::pipeline
