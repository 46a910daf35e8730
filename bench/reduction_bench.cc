// Reductions over a large Float32 tensor [8192, 4096] through the reduction
// kernels: ReduceMean over the last axis (the LayerNorm pattern), ReduceSum
// over axis 0, ReduceSum over everything, and CumSum along the last axis.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;
namespace ir = ostrel::ir;

// Times four reduction kernels on one 8192 x 4096 matrix of 33,554,432 floats, or 128 MiB. Each
// registered function hands its case to one shared routine, which picks the factory, node
// attributes and output shape from it. That routine builds the kernel and the tensor views once,
// then times repeated execute calls over the same buffers.
constexpr uint64_t kRows = 8192;
constexpr uint64_t kCols = 4096;

enum class Case { MeanLastAxis, SumAxis0, SumAll, CumSumLastAxis };

void run(benchmark::State& state, Case c) {
  const uint64_t n = kRows * kCols;
  std::vector<float> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 1000) * 0.001f;
  ir::Node node;
  std::unique_ptr<ep::KernelFactory> factory;
  std::vector<uint64_t> out_shape;
  switch (c) {
    case Case::MeanLastAxis:
      // The reductions read their axis from the node; -1 counts from the end, so here it is the
      // column axis. Reduced axes stay in the output shape with size 1.
      node.attributes.emplace("axes", ir::AttributeValue::Ints{{-1}});
      factory = ostrel::cpu::reduce_mean_kernel_factory();
      out_shape = {kRows, 1};
      break;
    case Case::SumAxis0:
      node.attributes.emplace("axes", ir::AttributeValue::Ints{{0}});
      factory = ostrel::cpu::reduce_sum_kernel_factory();
      out_shape = {1, kCols};
      break;
    case Case::SumAll:
      factory = ostrel::cpu::reduce_sum_kernel_factory();
      out_shape = {1, 1};
      break;
    case Case::CumSumLastAxis:
      factory = ostrel::cpu::cumsum_kernel_factory();
      out_shape = {kRows, kCols};
      break;
  }
  auto kernel = factory->build(node, {});
  if (!kernel) {
    state.SkipWithError(kernel.error().message().c_str());
    return;
  }
  uint64_t out_count = 1;
  for (uint64_t d : out_shape) out_count *= d;
  std::vector<float> out(out_count);
  // CumSum gets its axis as a second input tensor. The view points at this local, so it must
  // outlive the timing loop.
  const int64_t axis = -1;
  std::vector<ep::TensorView> inputs{ep::TensorView::contiguous(x.data(), n * 4, DataType::Float32, {kRows, kCols})};
  if (c == Case::CumSumLastAxis)
    inputs.push_back(ep::TensorView::contiguous(&axis, 8, DataType::Int64, {1}));
  std::vector<ep::TensorViewMut> outputs{
      ep::TensorViewMut::contiguous(out.data(), out_count * 4, DataType::Float32, out_shape)};
  for (auto _ : state) {
    auto r = (*kernel)->execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Exposing the pointer and clobbering memory keep the optimiser from dropping the writes to
    // the output.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts bytes read plus bytes written: 256 MiB per iteration for CumSum, 128 MiB and 4 bytes
  // for the full sum.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + out_count) * 4));
}

void BM_ReduceMeanLastAxis(benchmark::State& s) { run(s, Case::MeanLastAxis); }
void BM_ReduceSumAxis0(benchmark::State& s) { run(s, Case::SumAxis0); }
void BM_ReduceSumAll(benchmark::State& s) { run(s, Case::SumAll); }
void BM_CumSumLastAxis(benchmark::State& s) { run(s, Case::CumSumLastAxis); }

// Real time is the wall clock; CPU time would by default count the main thread alone.
BENCHMARK(BM_ReduceMeanLastAxis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceSumAxis0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceSumAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CumSumLastAxis)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
