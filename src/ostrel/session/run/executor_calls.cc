/*
 * Forwards each call in this namespace to one executor-build function and returns that function's
 * result unchanged. Run code can therefore size buffers, compile kernels and build body executors
 * through these names without including the build header, which only this source pulls in. No
 * state is kept here, and errors pass straight through to the caller.
 */
#include "ostrel/session/run/executor_calls.h"

#include "ostrel/session/executor/build.h"

namespace ostrel::session::calls {

SessionResult<void> size_run_buffers(SessionExecutor& executor, const ResolvedShapes& shapes,
                                     const std::unordered_set<ir::ValueId>& skip) {
  return ensure_run_buffers(executor, shapes, skip);
}

SessionResult<void> size_value_buffer(SessionExecutor& executor, ir::ValueId id, ir::DataType dtype,
                                      const std::vector<uint64_t>& dims) {
  return ensure_value_buffer(executor, id, dtype, dims);
}

SessionResult<void> compile_kernels(SessionExecutor& executor, const ResolvedShapes& shapes, DecodePlanMemo* memo) {
  return kernel_compile_plan(executor, shapes, memo);
}

SessionResult<uint64_t> byte_count(ir::DataType dtype, std::span<const uint64_t> dims, const std::string& label) {
  return value_byte_count(dtype, dims, label);
}

SessionResult<std::unique_ptr<SessionExecutor>> build_body_executor(
    ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
    std::shared_ptr<ep::ExecutionProvider> provider, SharedWeightIdentities shared_weights) {
  // The by-value parameters are moved on, so the graph is not copied and no extra reference counts
  // are taken on the weights or provider.
  return build_session_executor(std::move(graph), std::move(weights), std::move(provider), std::move(shared_weights));
}

}  // namespace ostrel::session::calls
