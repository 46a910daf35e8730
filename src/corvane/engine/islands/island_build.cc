// Building an island from a fused run (its linked model, shared-KV pairs,
// session and capture decision) and planning the islands of a workflow's
// step tree at load.
#include <fmt/format.h>

#include "corvane/decode/decoder_state.h"
#include "corvane/decode/failure_texts.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/islands/islands.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace rc = runtime_config;
namespace ft = failure_text;
using metadata::LoweredStep;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Log targets: the first for the outcome of each attempted fusion, the second for a refused memory
// reservation.
constexpr std::string_view kTargetIslands = "corvane_engine::pipeline::islands";
constexpr std::string_view kTargetPipeline = "corvane_engine::pipeline";

// The colon is required, so a bare "cuda" without a device index does not count.
bool on_cuda(const std::string& placement) { return placement.size() >= 5 && placement.starts_with("cuda:"); }

// The first island port, in name order, that carries the workflow value.
const std::string* first_carrying(const std::map<std::string, std::string>& ports, const std::string& value) {
  // The returned pointer refers to a key inside the map and is valid only as long as that entry.
  for (const auto& [name, carried] : ports)
    if (carried == value) return &name;
  return nullptr;
}

// Island input -> island output pairs of the read-write state aliases the
// members declare: the island may write the next state into the current
// state's buffer.
Boxed<std::unordered_map<std::string, std::string>> shared_kv_pairs(uint64_t id, const std::vector<IslandMember>& members,
                                                                    const LinkedIslandModel& linked, const Value& spec) {
  std::unordered_map<std::string, std::string> pairs;
  // A spec without state groups has nothing to share, which is an empty result and not an error.
  const Value* groups = metadata::state_groups(spec);
  if (!groups) return pairs;
  for (const Value& group : groups->items) {
    if (group.field(sc::kGroupAliasing).variant == 2) continue;  // forbidden
    const Value& ports = group.field(sc::kGroupPorts);
    for (const IslandMember& m : members) {
      const Value* aliases = ports.find(m.component);
      if (!aliases) continue;
      // The member's writable aliases, output port -> input port.
      std::map<std::string, std::string> writable;
      for (const Value& alias : aliases->items) {
        // An alias may lack an output; that is handed on as nullopt rather than as an empty name.
        // Access variant 1 is read-only, and other variants are taken as read-write.
        const Value& output = alias.field(sc::kAliasOutput);
        decode::register_state_port_alias(
            writable, decode::StatePortAlias{std::nullopt, alias.field(sc::kAliasInput).s,
                                             output.absent() ? std::nullopt : std::optional<std::string>(output.s),
                                             alias.field(sc::kAliasAccess).variant == 1
                                                 ? decode::StatePortAccess::ReadOnly
                                                 : decode::StatePortAccess::ReadWrite});
      }
      for (const auto& [out_port, in_port] : writable) {
        // Alias names are component ports, which the member maps to workflow values. An alias with
        // either side unwired in this member is skipped.
        auto in = m.inputs.find(in_port);
        auto out = m.outputs.find(out_port);
        if (in == m.inputs.end() || out == m.outputs.end()) continue;
        // Second half of the lookup, from workflow value to the island port that carries it. A
        // wired state value that has no island port fails the whole build, because the pair could
        // not be bound.
        const std::string* stable = first_carrying(linked.inputs, in->second);
        if (!stable)
          return decode::boxed(fmt::format("execution island {} cannot bind shared KV input '{}.{}'", id, m.component,
                                           in->first));
        const std::string* shared = first_carrying(linked.outputs, out->second);
        if (!shared)
          return decode::boxed(fmt::format("execution island {} cannot bind shared KV output '{}.{}'", id, m.component,
                                           out->first));
        // If two aliases resolve to the same island input, the later one replaces the earlier.
        pairs[*stable] = *shared;
      }
    }
  }
  return pairs;
}

// Loads the linked model from disk when a path is given and otherwise hands over the in-memory
// model under a name made from the island id. The config is taken by value, so the caller's copy
// stays usable for a second attempt.
ort::Result<std::unique_ptr<ort::OrtSession>> create_island_session(const std::optional<std::filesystem::path>& path,
                                                                    const ort::OrtEnv& env, uint64_t id,
                                                                    const LinkedIslandModel& linked,
                                                                    ort::SessionConfig config) {
  if (path) return ort::create_session(env, path->string(), std::move(config));
  return ort::create_session_with_provider_chain(env, fmt::format("workflow-island-{}", id), linked.model, {},
                                                 std::move(config));
}

std::string join_components(const std::vector<IslandMember>& members) {
  std::string out = "[";
  for (size_t k = 0; k < members.size(); ++k) out += (k ? ", " : "") + members[k].component;
  return out + "]";
}

// State shared by the recursive planning of one tree. The members are references or a plain
// pointer, so the context must not outlive the call that fills it. The island list grows as runs
// are fused and its size is the next island id; prelinked may be null, and its entries are used up
// as they match.
struct PlanContext {
  const Value& spec;
  decode::OrtPipeline& pipeline;
  const UseCounts& counts;
  const std::set<std::string>& alias_values;
  IslandList& islands;
  LinkedRuns* prelinked;
};

// Rewrites the tree in place, children first, so inner sequences are already fused when the outer
// one is scanned. A sequence is then walked from left to right, each step moving to the rebuilt
// list unless its run becomes one island step. A failed island build only leaves its run unfused,
// whereas a failure to read a run's members ends planning. After such an error some steps may
// already be moved out, so the tree must not be run.
BoxedStatus plan_execution_islands(LoweredStep& node, PlanContext& ctx) {
  if (auto* s = std::get_if<metadata::LoweredSequence>(&node.node)) {
    for (LoweredStep& child : s->nodes)
      if (auto ok = plan_execution_islands(child, ctx); !ok) return ok;
    std::vector<LoweredStep> rebuilt;
    for (size_t j = 0; j < s->nodes.size();) {
      // No result means that no run starts at this step, so it is kept and the scan moves on by
      // one.
      auto run = placement_run(s->nodes, j, ctx.spec, ctx.pipeline);
      if (!run) {
        rebuilt.push_back(std::move(s->nodes[j]));
        ++j;
        continue;
      }
      const size_t end = run->end;
      // Fusing needs at least two steps; a run of one falls through to the plain move below.
      if (end - j >= 2) {
        auto members_read = run_members(s->nodes, j, end);
        if (!members_read) return tl::unexpected(members_read.error());
        const std::vector<IslandMember>& members = *members_read;
        // The id equals the position the island will take in the list. A declined build adds
        // nothing, so the next attempt reuses the number and ids stay without gaps.
        const uint64_t id = ctx.islands.size();
        std::optional<LinkedIslandModel> linked;
        if (ctx.prelinked)
          if (auto known = ctx.prelinked->find(linked_run_key(id, run->placement, members));
              known != ctx.prelinked->end()) {
            linked = std::move(known->second);
            // The model has been moved out, so the entry must not be found again.
            ctx.prelinked->erase(known);
          }
        auto island = build_execution_island(id, run->placement, members, ctx.spec, ctx.pipeline, ctx.counts,
                                             ctx.alias_values, std::move(linked));
        if (island) {
          rc::info(kTargetIslands, "planned workflow execution island",
                   {{"island", std::to_string(id)},
                    {"components", join_components(members)},
                    {"placement", run->placement},
                    {"linked_nodes", std::to_string((*island)->linked_node_count)},
                    {"fallback_reason", (*island)->fallback_reason.value_or("")}});
          ctx.islands.push_back(std::move(*island));
          // This one step stands for steps j to end - 1, which stay behind in the old vector and
          // are dropped when it is replaced. The island keeps its own fallback sequence made from
          // the members.
          rebuilt.push_back(LoweredStep{metadata::LoweredIsland{id}});
          j = end;
          continue;
        }
        rc::warn(kTargetIslands, fmt::format("workflow execution-island fusion declined: {}", island.error().render()),
                 {{"components", join_components(members)}});
      }
      // Single-step runs and declined builds end here. The steps pass through unchanged and j
      // skips the whole run, so no shorter part of a declined run is tried.
      for (size_t k = j; k < end; ++k) rebuilt.push_back(std::move(s->nodes[k]));
      j = end;
    }
    s->nodes = std::move(rebuilt);
  } else if (auto* l = std::get_if<metadata::LoweredLoop>(&node.node)) {
    // Setup and body are planned as separate trees, so no island spans both. They are dereferenced
    // unchecked and must be present, unlike a branch's default step, which may be null.
    if (auto ok = plan_execution_islands(*l->setup, ctx); !ok) return ok;
    if (auto ok = plan_execution_islands(*l->body, ctx); !ok) return ok;
  } else if (auto* b = std::get_if<metadata::LoweredBranch>(&node.node)) {
    for (auto& [key, arm] : b->cases)
      if (auto ok = plan_execution_islands(*arm, ctx); !ok) return ok;
    if (b->default_step)
      if (auto ok = plan_execution_islands(*b->default_step, ctx); !ok) return ok;
  }
  return {};
}

}  // namespace

// Links the members, or takes over a model linked before, then pairs the shared state ports,
// creates the session and settles whether graph capture can be used. Losing capture is not a
// failure: the island is still built, with the cause in fallback_reason. Errors returned from here
// make the planner keep the original steps.
Boxed<std::unique_ptr<ExecutionIsland>> build_execution_island(uint64_t island_id, const std::string& placement,
                                                               const std::vector<IslandMember>& members,
                                                               const Value& spec, decode::OrtPipeline& pipeline,
                                                               const UseCounts& counts,
                                                               const std::set<std::string>& alias_values,
                                                               std::optional<LinkedIslandModel> prelinked) {
  auto linked = prelinked ? Boxed<LinkedIslandModel>(std::move(*prelinked))
                          : link_island_members(island_id, placement, members, pipeline, counts);
  if (!linked) return tl::unexpected(linked.error());
  auto pairs = shared_kv_pairs(island_id, members, *linked, spec);
  if (!pairs) return tl::unexpected(pairs.error());
  ort::SessionConfig config = pipeline.session_config();
  // Judged on the options as requested, before a retry can clear graph_capture.
  const bool candidate = on_cuda(placement) && config.graph_capture && linked->capture_blockers.empty();
  std::optional<std::filesystem::path> path;
  // A model with initializers stored outside it is loaded through a file entry; without them path
  // stays empty and the session is made from memory.
  if (!linked->external_initializers.empty()) {
    auto entry = resolve_linked_model_entry(*linked);
    if (!entry) return tl::unexpected(entry.error());
    path = std::move(*entry);
  }
  auto env = pipeline.environment();
  if (!env) return tl::unexpected(BoxedError::from(env.error()));
  std::optional<std::string> rejection;
  auto session = create_island_session(path, **env, island_id, *linked, config);
  if (!session) {
    // Only an attempt with capture enabled gets a second chance, whatever its error was. A failure
    // without capture is final.
    if (!config.graph_capture) return tl::unexpected(BoxedError::from(session.error()));
    rejection = fmt::format("ORT rejected CUDA graph capture for this island; using stable binding: {}",
                            session.error().message());
    config.graph_capture = false;
    session = create_island_session(path, **env, island_id, *linked, config);
    if (!session) return tl::unexpected(BoxedError::from(session.error()));
  }
  // Ownership becomes shared because the allocator lookup takes the shared handle and the island
  // later stores the same one.
  std::shared_ptr<const ort::OrtSession> shared(std::move(*session));

  auto island = std::make_unique<ExecutionIsland>();
  // A missing allocator is not an error here; it only costs the island its capture eligibility.
  if (on_cuda(placement))
    if (auto allocator = ort::OrtSession::device_kv_allocator(shared)) island->device_allocator.emplace(std::move(*allocator));
  island->capture_eligible = candidate && !rejection && island->device_allocator.has_value();
  if (!island->capture_eligible) {
    std::string blockers;
    for (size_t k = 0; k < linked->capture_blockers.size(); ++k)
      blockers += (k ? "; " : "") + linked->capture_blockers[k];
    // The order matters. A rejected session had graph_capture cleared for the retry, so without
    // this first test it could be reported as disabled by session options.
    if (rejection) island->fallback_reason = *rejection;
    else if (!on_cuda(placement)) island->fallback_reason = "island is not placed on CUDA";
    else if (!blockers.empty()) island->fallback_reason = blockers;
    else if (!config.graph_capture) island->fallback_reason = "CUDA graph capture is disabled by session options";
    else island->fallback_reason = "CUDA execution-island device allocator is unavailable";
  }
  // The builtin returns true on overflow, which fails the build instead of recording a wrapped
  // size.
  uint64_t external = 0;
  for (const auto& e : linked->external_initializers)
    if (__builtin_add_overflow(external, e.length, &external))
      return decode::boxed("linked external initializer size overflow");

  island->id = island_id;
  island->placement = placement;
  island->inputs = linked->inputs;
  // Moves the output ports out of the linked model, so the shared state pairing, which searches
  // them, has to be done before this point.
  island->boundary_outputs = std::move(linked->outputs);
  // Every island input is marked stable, not just those paired with a shared output.
  for (const auto& [name, value] : island->inputs) island->stable_inputs.insert(name);
  island->shared_outputs = std::move(*pairs);
  island->alias_values = alias_values;
  // The members are turned back into invoke steps in run order, giving a sequence that does the
  // same work without the fused session.
  metadata::LoweredSequence fallback;
  for (const IslandMember& m : members) {
    island->member_components.push_back(m.component);
    fallback.nodes.push_back(island_member_to_invoke(m));
  }
  island->fallback = LoweredStep{std::move(fallback)};
  island->session = std::move(shared);
  // Capture ids start 1000 apart, so island 3 begins at 3000. The first test keeps the product
  // from wrapping, and the second keeps it within int32: island 2147483 still gets 2147483000, and
  // later ones are pinned to the maximum.
  island->next_capture_id = island_id < 2147483648ULL && island_id * 1000 <= 2147483647ULL
                                ? static_cast<int32_t>(island_id * 1000)
                                : 2147483647;
  island->initializer_bytes = linked->initializer_bytes;
  island->linked_node_count = linked->linked_node_count;
  island->external_initializer_bytes = external;
  return island;
}

Boxed<IslandList> plan_workflow_islands(LoweredStep& root, const Value& spec, decode::OrtPipeline& pipeline,
                                        const std::set<std::string>& alias_values,
                                        const std::set<std::string>& host_reads, LinkedRuns* prelinked) {
  // Uses are counted over the whole tree, with host reads added, before planning starts, because
  // planning replaces the steps being counted.
  UseCounts counts;
  count_value_uses(root, counts);
  add_external_uses(host_reads, counts);
  IslandList islands;
  PlanContext ctx{spec, pipeline, counts, alias_values, islands, prelinked};
  if (auto ok = plan_execution_islands(root, ctx); !ok) return tl::unexpected(ok.error());
  return islands;
}

// Reserves weight memory for the islands before building them, then gives back what they did not
// need. With a base of 1000 and an extra of 300 the total is 1300; if the islands end up holding
// 200, actual is 1200 and 100 is released. A refused reservation is not an error: planning is
// skipped and the list comes back empty.
Boxed<IslandList> setup_workflow_islands(LoweredStep& root, const Value& spec, decode::OrtPipeline& pipeline,
                                         const std::set<std::string>& loop_invariant,
                                         const std::set<std::string>& host_reads,
                                         const governor::EngineMemorySetup& memory, uint64_t base) {
  LinkedRuns linked;
  // The accounting pass also fills linked, so that planning can reuse those models instead of
  // linking again.
  auto extra = account_island_initializers(root, spec, pipeline, host_reads, &linked);
  if (!extra) return tl::unexpected(extra.error());
  uint64_t total = 0;
  if (__builtin_add_overflow(base, *extra, &total)) return decode::boxed("workflow initializer reservation size overflow");
  if (total < base) return decode::boxed("workflow initializer reservation accounting underflow");
  const uint64_t additional = total - base;
  tl::expected<void, ostrel::memory::MemoryRequestError> reserved;
  {
    // The plan lock covers only the reservation. It is not held while sessions are created and is
    // taken again for the release.
    auto lock = memory.model_memory_plan_lock();
    reserved = memory.leases->reserve(governor::kWeightsLeaseKind, additional);
  }
  IslandList islands;
  // Stays zero when the reservation was refused, as there is nothing to give back.
  uint64_t release = 0;
  if (!reserved) {
    rc::warn(kTargetPipeline,
             "workflow execution-island fusion declined because duplicate initializer residency was not admitted",
             {{"additional_initializer_reservation", std::to_string(additional)},
              {"error", reserved.error().message()}});
  } else {
    auto planned = plan_workflow_islands(root, spec, pipeline, loop_invariant, host_reads, &linked);
    if (!planned)
      return decode::boxed(fmt::format(fmt::runtime(ft::kFailedPlanWorkflowExecutionIslands), planned.error().render()));
    islands = std::move(*planned);
    auto held = island_initializer_bytes(islands);
    if (!held) return tl::unexpected(held.error());
    uint64_t actual = 0;
    if (__builtin_add_overflow(base, *held, &actual))
      return decode::boxed("workflow initializer reservation size overflow");
    // Declined runs hold nothing, so actual may be below total. This check also keeps the unsigned
    // subtraction below from wrapping.
    if (actual > total) return decode::boxed("live workflow initializer residency exceeded its admitted maximum");
    release = total - actual;
  }
  uint64_t released = 0;
  {
    auto lock = memory.model_memory_plan_lock();
    released = memory.leases->release(governor::kWeightsLeaseKind, release);
  }
  // The lease must shrink by exactly the amount asked for; otherwise the books no longer match the
  // islands and setup fails.
  if (released != release)
    return decode::boxed(fmt::format("workflow initializer reservation release mismatch: requested {} bytes, released {}",
                                     release, released));
  return islands;
}

}  // namespace corvane::engine::pipeline
