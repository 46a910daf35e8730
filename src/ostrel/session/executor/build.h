// Building an executor: the build entry with its provider-artifact binding
// and rollback guard, node placement, weights, value tables, the execution
// plan and, for fully static graphs, the kernel compile plan and the value
// buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/executor/executor.h"
#include "ostrel/session/session_error.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

using ExecutorPtr = std::unique_ptr<SessionExecutor>;

// CORVANE_REQUIRE_CUDA as the backend's environment snapshot reads it: once
// per process, trimmed and lower-cased "1", "on", "yes" or "true".
bool require_cuda_flag();

// The process-wide CPU provider factory of the session: created and
// initialised with no options; an init failure is the session's error.
SessionResult<std::shared_ptr<ep::ExecutionProvider>> create_cpu_provider();

SessionResult<ExecutorPtr> build_session_executor(ir::Graph graph,
                                                  std::shared_ptr<const loader::ExternalWeights> weights,
                                                  std::shared_ptr<ep::ExecutionProvider> provider,
                                                  SharedWeightIdentities shared_weights = {});

SessionResult<ExecutorPtr> place_and_build(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                           std::shared_ptr<ep::ExecutionProvider> provider, bool require_cuda,
                                           bool hetero, SharedWeightIdentities shared_weights = {});

SessionResult<ExecutorArtifactBinding> bind_executor_artifact(const ep::ExecutionProvider& provider,
                                                              uint64_t instance_id);

// Draws the current value of a process-wide identity counter and advances
// it; nothing once it holds the largest value (it never wraps).
std::optional<uint64_t> draw_identity(std::atomic<uint64_t>& counter);

// Holds a provider-artifact binding until the build hands it to the
// executor; rolls it back if the build is abandoned.
class ArtifactGuard {
 public:
  ArtifactGuard(ExecutorArtifactBinding binding, std::shared_ptr<ep::ExecutionProvider> provider)
      : binding_(binding), provider_(std::move(provider)) {}
  ArtifactGuard(const ArtifactGuard&) = delete;
  ArtifactGuard& operator=(const ArtifactGuard&) = delete;
  // A guard still armed here rolls back and reports a failure on stderr.
  ~ArtifactGuard();

  bool armed() const { return armed_; }
  const ExecutorArtifactBinding& binding() const { return binding_; }
  const std::shared_ptr<ep::ExecutionProvider>& provider() const { return provider_; }
  void disarm() { armed_ = false; }
  // Rolls the current binding back (when armed), then guards the new one.
  ep::EpResult<void> replace(std::shared_ptr<ep::ExecutionProvider> provider, ExecutorArtifactBinding binding);

 private:
  ExecutorArtifactBinding binding_;
  std::shared_ptr<ep::ExecutionProvider> provider_;
  bool armed_ = true;
};

ep::EpResult<void> rollback_executor_artifact(const ep::ExecutionProvider& provider,
                                              const ExecutorArtifactBinding& binding);

SessionResult<ExecutorPtr> build_executor(ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
                                          std::shared_ptr<ep::ExecutionProvider> provider, uint64_t instance_id,
                                          ArtifactGuard& guard, bool require_cuda,
                                          SharedWeightIdentities shared_weights = {});

// Concrete extents of every value (sequence outputs excepted) under the
// bindings; an unbound symbol is UnresolvedShape.
SessionResult<ResolvedShapes> static_materialize(const SessionExecutor& executor, const SymbolBindings& bindings);
// The extents of every value whose shape is known and names no symbol.
ResolvedShapes fixed_shapes(const SessionExecutor& executor);

// Fails naming the node, the value and both types when the element type the
// plan holds for an output of `step` is not the one its operator produces
// from the plan's input types; values whose type the run settles later are
// not judged yet.
SessionResult<void> check_step_element_types(const SessionExecutor& executor, const PlanStep& step);

// Buffers for every run-sized value with a resolved shape.
SessionResult<void> preallocate_value_buffers(SessionExecutor& executor, const ResolvedShapes& shapes);
SessionResult<void> ensure_value_buffer(SessionExecutor& executor, ir::ValueId id, ir::DataType dtype,
                                        const std::vector<uint64_t>& dims);
// Chooses for a run of a graph built to keep its buffers whether this run
// keeps them or releases each after its last reader (one that would hold
// more than a bound at once, a long prompt's).
void choose_buffer_release(SessionExecutor& executor, const ResolvedShapes& shapes);

SessionResult<void> ensure_run_buffers(SessionExecutor& executor, const ResolvedShapes& shapes,
                                       const std::unordered_set<ir::ValueId>& skip);

// Bytes of `count` elements; the sub-byte types pack, String and Undefined
// have no byte size (ShapeOverflow names the value).
SessionResult<uint64_t> value_byte_count(ir::DataType dtype, std::span<const uint64_t> dims, const std::string& label);

// Compiles a kernel for every executable step whose input shapes are known,
// reusing the kernel of a step whose shapes did not change; then finalises
// the provider artifacts.
// `memo` is the decode-plan memo that resolved `shapes` (a rebuilt or
// replayed decode step), whose compile shortcut the plan uses and renews.
SessionResult<void> kernel_compile_plan(SessionExecutor& executor, const ResolvedShapes& shapes,
                                        DecodePlanMemo* memo = nullptr);
// Ahead of the first run; nothing for a graph with symbolic shapes.
SessionResult<void> precompile_kernels(SessionExecutor& executor);
// For a graph with symbolic shapes: the kernels of the steps that read only
// values of fixed extents (most of the shape arithmetic), as a graph without
// symbols has all of its, so that the first run makes only those whose
// extents it decides. Leaves the provider artifacts to that run.
void precompile_fixed_steps(SessionExecutor& executor);

// For a graph whose shapes are all static: the replay record of every kernel
// step whose first run would record one (its shapes settle without data and
// its kernel is compiled), and the shape table that run would resolve, so
// that the first run already takes what later runs take.
void prime_step_replays(SessionExecutor& executor);
// The parts of a replayed step's direct record that hold for every run: no
// lazy weight, MoE bank or Concat run, byte-addressable inputs, output sizes
// that fit; fills the record's views with the step's geometry (no buffers)
// and its output sizes. False when the step cannot run directly.
bool fill_direct_geometry(const SessionExecutor& executor, size_t index, SessionExecutor::StepReplay& record);

}  // namespace ostrel::session
