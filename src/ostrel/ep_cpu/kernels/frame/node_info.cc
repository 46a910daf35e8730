/*
 * Copies a graph node into a kernel descriptor, filling a missing operator version from the
 * resolved opset.
 */
#include "ostrel/ep_cpu/kernels/frame/node_info.h"

#include "ostrel/ir/graph.h"

namespace ostrel::cpu {

ep::KernelNodeInfo make_kernel_node_info(const ir::Node& node, int64_t resolved_opset) {
  ep::KernelNodeInfo info = node;
  if (!info.version && resolved_opset >= 0) info.version = resolved_opset;
  return info;
}

}  // namespace ostrel::cpu
