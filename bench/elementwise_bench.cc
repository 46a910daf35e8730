// Add and Mul over large Float32 tensors through the elementwise kernels:
// same-shape [4096, 4096] + [4096, 4096] and broadcast [4096, 4096] + [4096].
// The output is separate from the inputs, as a session allocates it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;

// 4096 * 4096 is 16,777,216 floats, or 64 MiB for each full-size tensor.
constexpr uint64_t kRows = 4096;
constexpr uint64_t kCols = 4096;

std::unique_ptr<ep::Kernel> kernel_for(int op) {
  return op == 0 ? ostrel::cpu::build_add_kernel()
                 : ostrel::cpu::build_arithmetic_kernel(ostrel::cpu::ew::ArithmeticOp::Mul, {});
}

// Allocation, filling and building the kernel happen before the timed loop, so only execute is
// measured. The views point into the local vectors, which must keep their size until the loop
// ends.
void run(benchmark::State& state, int op, bool broadcast) {
  const uint64_t n = kRows * kCols;
  const uint64_t m = broadcast ? kCols : n;
  std::vector<float> a(n), b(m), out(n);
  for (uint64_t i = 0; i < n; ++i) a[i] = static_cast<float>(i % 1000) * 0.5f;
  // Cycles through 1 to 7, so the second operand is never zero.
  for (uint64_t i = 0; i < m; ++i) b[i] = static_cast<float>(i % 7) + 1.0f;
  const ep::TensorView inputs[2] = {
      ep::TensorView::contiguous(a.data(), n * 4, DataType::Float32, {kRows, kCols}),
      broadcast ? ep::TensorView::contiguous(b.data(), m * 4, DataType::Float32, {kCols})
                : ep::TensorView::contiguous(b.data(), m * 4, DataType::Float32, {kRows, kCols})};
  std::vector<ep::TensorViewMut> outputs{
      ep::TensorViewMut::contiguous(out.data(), n * 4, DataType::Float32, {kRows, kCols})};
  auto kernel = kernel_for(op);
  for (auto _ : state) {
    auto r = kernel->execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Together with the clobber below, this makes the compiler treat the output as read, so the
    // writes cannot be dropped.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts both inputs read and the output written: 201,326,592 bytes per iteration for equal
  // shapes, 134,234,112 when the second operand is one row.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + m + n) * 4));
}

void BM_AddSameShape(benchmark::State& s) { run(s, 0, false); }
void BM_AddBroadcast(benchmark::State& s) { run(s, 0, true); }
void BM_MulSameShape(benchmark::State& s) { run(s, 1, false); }
void BM_MulBroadcast(benchmark::State& s) { run(s, 1, true); }

// Real time makes the rate follow the wall clock instead of the main thread's CPU time, which
// would miss work done on other threads.
BENCHMARK(BM_AddSameShape)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MulSameShape)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MulBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
