// Kernel factories of the front ends: a registry entry that turns a node
// descriptor and the input shapes known at creation into a boxed kernel, or
// refuses the node. A factory may keep its registration's since-opset, so
// that one build function serves two opset semantics of one operator.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

// What a build function is given.
struct KernelBuildArgs {
  const ep::KernelNodeInfo& node;
  ep::KnownInputShapes input_shapes;
  uint64_t since = 0;  // the registration's since-opset
};

using KernelBuildFn = ep::EpResult<std::unique_ptr<ep::Kernel>> (*)(const KernelBuildArgs& args);

// A registry entry calling `build`; `since` is handed to every call.
std::unique_ptr<ep::KernelFactory> make_front_end_factory(KernelBuildFn build, uint64_t since = 0);

// The build function of a kernel type that reads nothing from the node.
template <typename K>
ep::EpResult<std::unique_ptr<ep::Kernel>> build_plain_kernel(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>());
}

}  // namespace ostrel::cpu
