// Activation and unary math operators over a [4096, 4096] Float32 tensor into
// a separate output (the direct-write path, parallel on the task pool for
// the kinds that split), and Gelu into a Float16 output (the staged path).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ir/graph.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;
namespace cpu = ostrel::cpu;

constexpr uint64_t kRows = 4096;
constexpr uint64_t kCols = 4096;

// Times one kernel's execute alone: building it and filling the input happen before the loop. An
// out_type may take at most four bytes per element, since the output buffer holds n * 4.
void run(benchmark::State& state, std::unique_ptr<ep::KernelFactory> factory, DataType out_type) {
  const uint64_t n = kRows * kCols;
  std::vector<float> in(n);
  std::vector<uint8_t> out(n * 4);
  // i % 2001 runs from 0 to 2000, so the inputs sweep -4.0 to 4.0 in steps of 0.004. The cast
  // comes before the subtraction because an unsigned 0 - 1000 would wrap.
  for (uint64_t i = 0; i < n; ++i) in[i] = static_cast<float>(static_cast<int64_t>(i % 2001) - 1000) * 0.004f;
  auto kernel = factory->build(ostrel::ir::Node{}, {});
  if (!kernel) {
    state.SkipWithError(kernel.error().message().c_str());
    return;
  }
  const ep::TensorView inputs[1] = {ep::TensorView::contiguous(in.data(), n * 4, DataType::Float32, {kRows, kCols})};
  std::vector<ep::TensorViewMut> outputs{ep::TensorViewMut::contiguous(out.data(), out.size(), out_type, {kRows, kCols})};
  for (auto _ : state) {
    auto r = (*kernel)->execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Items are tensor elements, 16,777,216 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// Wall time is used because work on pool threads would not show in the main thread's CPU time. The
// factory expression is evaluated anew on each call of run, so a move-only unique_ptr can be
// passed.
BENCHMARK_CAPTURE(run, relu, cpu::relu_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, abs, cpu::abs_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, exp, cpu::exp_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, sigmoid, cpu::sigmoid_kernel_factory(), DataType::Float32)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, tanh, cpu::tanh_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, gelu, cpu::gelu_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, silu, cpu::silu_kernel_factory(), DataType::Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
// The output view still spans n * 4 bytes, twice what the Float16 elements fill.
BENCHMARK_CAPTURE(run, gelu_f16_out, cpu::gelu_kernel_factory(), DataType::Float16)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
