// The kernel node descriptor: the private copy of a graph node that a kernel
// factory receives, with the operator version resolved. The copy is deep
// (lists, tensor bytes; graph bodies are immutable and shared), so a kernel
// never depends on the graph after creation.
#pragma once

#include <cstdint>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

// A copy of `node` whose `version` is `resolved_opset` when the node carries
// no version of its own and the opset is not negative; a node's own version
// is kept even when it differs. Nothing else is altered.
ep::KernelNodeInfo make_kernel_node_info(const ir::Node& node, int64_t resolved_opset);

}  // namespace ostrel::cpu
