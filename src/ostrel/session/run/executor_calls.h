// The executor build's sizing, kernel and build services, as the run path
// calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "ostrel/session/executor/executor.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session::calls {

// Works on the executor passed in by reference; the skip set holds value ids, not node ids.
SessionResult<void> size_run_buffers(SessionExecutor& executor, const ResolvedShapes& shapes,
                                     const std::unordered_set<ir::ValueId>& skip);
// Single-value counterpart of size_run_buffers: the caller gives the type and dimensions directly
// instead of a ResolvedShapes.
SessionResult<void> size_value_buffer(SessionExecutor& executor, ir::ValueId id, ir::DataType dtype,
                                      const std::vector<uint64_t>& dims);
// The memo is a raw pointer passed through without a null check here.
SessionResult<void> compile_kernels(SessionExecutor& executor, const ResolvedShapes& shapes, DecodePlanMemo* memo);
// Needs no executor, so a size can be computed before one exists.
SessionResult<uint64_t> byte_count(ir::DataType dtype, std::span<const uint64_t> dims, const std::string& label);
// On success the caller solely owns the new executor; the weights and provider come in as shared
// pointers, so other holders can keep using them.
SessionResult<std::unique_ptr<SessionExecutor>> build_body_executor(
    ir::Graph graph, std::shared_ptr<const loader::ExternalWeights> weights,
    std::shared_ptr<ep::ExecutionProvider> provider, SharedWeightIdentities shared_weights);

}  // namespace ostrel::session::calls
