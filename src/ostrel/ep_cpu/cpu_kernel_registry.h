// The CPU provider's kernel registry: one explicit table of registrations,
// each naming an op type, a domain, a since-opset and the factory that
// builds the kernel. The table is entered into a fresh OpKernelTable when a
// provider is constructed and never changes afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/cpu_env.h"
#include "ostrel/ep_cpu/kernels/factories.h"

namespace ostrel::cpu {

class EinsumScratchPool;

// Which shared object a registration's factory holds.
enum class SharedState : uint8_t { None, Einsum, QmoeHostCache };

struct Registration {
  std::string_view op_type;
  std::string_view domain;
  uint64_t since;
  FactoryFn factory;
  SharedState state = SharedState::None;
};

// Every registration, in registration order.
std::span<const Registration> cpu_kernel_registrations();

// The boxed factory of one registration.
class TableFactory final : public ep::KernelFactory {
 public:
  TableFactory(const Registration& registration, std::shared_ptr<void> state)
      : registration_(registration), state_(std::move(state)) {}

  ep::EpResult<std::unique_ptr<ep::Kernel>> build(const ep::KernelNodeInfo& node,
                                                  ep::KnownInputShapes input_shapes) const override;

  const Registration& registration() const { return registration_; }
  const std::shared_ptr<void>& state() const { return state_; }

 private:
  Registration registration_;
  std::shared_ptr<void> state_;
};

// Enters every registration, in order, into a new table; the Einsum factory
// takes `einsum`, the scratch pool it and its kernels share (one per
// registry, so one per provider), the QMoE factory `qmoe_cache`.
ep::OpKernelTable register_cpu_kernels(std::shared_ptr<env::QmoeHostCacheState> qmoe_cache,
                                       std::shared_ptr<EinsumScratchPool> einsum);

// The process-wide QMoE host cache and a new Einsum scratch pool, registered.
ep::OpKernelTable build_cpu_kernel_registry();

}  // namespace ostrel::cpu
