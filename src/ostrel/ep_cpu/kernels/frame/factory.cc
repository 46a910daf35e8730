/*
 * Adapts a plain build function to the KernelFactory interface. The factory stores the function
 * pointer and the since-opset, and each build call bundles that opset with the node and its input
 * shapes, returning the function's result or refusal unchanged.
 */
#include "ostrel/ep_cpu/kernels/frame/factory.h"

namespace ostrel::cpu {
namespace {

class FrontEndFactory final : public ep::KernelFactory {
 public:
  FrontEndFactory(KernelBuildFn build, uint64_t since) : build_(build), since_(since) {}

  ep::EpResult<std::unique_ptr<ep::Kernel>> build(const ep::KernelNodeInfo& node,
                                                  ep::KnownInputShapes input_shapes) const override {
    return build_(KernelBuildArgs{node, input_shapes, since_});
  }

 private:
  KernelBuildFn build_;
  uint64_t since_;
};

}  // namespace

std::unique_ptr<ep::KernelFactory> make_front_end_factory(KernelBuildFn build, uint64_t since) {
  return std::make_unique<FrontEndFactory>(build, since);
}

}  // namespace ostrel::cpu
