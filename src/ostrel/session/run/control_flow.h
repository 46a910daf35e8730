// What If, Loop and Scan share: the host form of a node input, captured
// outer values, the nested run of a body executor specialised to its
// arguments, and writing a host tensor into a node output. Internal to the
// run path.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/session/run/run_state.h"

namespace ostrel::session {

// "node#{}/{}": how messages name one body of one node.
std::string subgraph_label(ir::NodeId node, std::string_view attribute);

// A node input as a host tensor of its own.
SessionResult<Tensor> materialize_control_flow_input(const RunState& st, ir::ValueId id);

std::optional<bool> scalar_bool(const Tensor& t);
std::optional<int64_t> scalar_i64(const Tensor& t);

SessionResult<PreparedSubgraph> prepare_control_flow_subgraph(const RunState& st, ir::NodeId node,
                                                              const std::string& attribute);
// The same captured values taken afresh into the entries `prepared` holds.
SessionResult<void> refill_control_flow_subgraph(const RunState& st, PreparedSubgraph& prepared);

// Runs the body once with its formal inputs (in the body's input order),
// through the executor specialised to the arguments' types and extents; the
// outputs come back in the body's output order.
SessionResult<std::vector<Tensor>> run_control_flow_subgraph(RunState& st, const PreparedSubgraph& prepared,
                                                             std::span<const Tensor* const> formal);

// Makes the node output's own buffer fit `byte_count` bytes of that type and
// shape (dropping any alias it had) and records its extents for the run.
SessionResult<const ep::DeviceBuffer*> prepare_output_buffer(RunState& st, ir::ValueId id, ir::DataType dtype,
                                                             std::vector<uint64_t> dims, uint64_t byte_count);
// Writes a host tensor's bytes into a node output.
SessionResult<void> store_tensor_output(RunState& st, ir::ValueId id, const Tensor& tensor);
// The same, taking the tensor's buffer over when it is a buffer of the
// executor's provider that nothing else holds.
SessionResult<void> adopt_tensor_output(RunState& st, ir::ValueId id, Tensor tensor);
// The same from raw parts.
SessionResult<void> store_output_bytes(RunState& st, ir::ValueId id, ir::DataType dtype, std::vector<uint64_t> dims,
                                       std::span<const uint8_t> bytes);

// At most this many specialisations of one body are kept; the least
// recently used goes first.
inline constexpr size_t kMaxBodySpecialisations = 4;

SessionResult<void> exec_loop(RunState& st, const PlanStep& step, const ir::Node& node);
SessionResult<void> exec_scan(RunState& st, const PlanStep& step, const ir::Node& node);

}  // namespace ostrel::session
