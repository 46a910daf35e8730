// The MatMul kernel object with a constant weight, as a session runs it:
// decode [1, 4096] x [4096, 4096] with a Float32 and with a Float16 weight
// (the latter over the transposed half-precision copy), Float16 prefills
// [32, 4096] x [4096, 4096], and [128, 4096] x [4096, 4096] in Float16 and
// BFloat16 (both on the half GEMM) and Float32. The first run, which
// prepares the weight, is outside the timing. Threads: the task pool's
// (CORVANE_CPU_TASK_THREADS).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"
#include "support/half.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;

constexpr uint64_t kK = 4096;
constexpr uint64_t kN = 4096;

void run(benchmark::State& state, DataType dtype, uint64_t m) {
  const uint64_t width = dtype == DataType::Float32 ? 4 : 2;
  std::vector<uint8_t> a(m * kK * width), b(kK * kN * width);
  for (uint64_t i = 0; i < m * kK; ++i) {
    const float v = static_cast<float>(i % 13) * 0.125f - 0.75f;
    if (width == 4) {
      std::memcpy(&a[i * 4], &v, 4);
    } else {
      const uint16_t h = dtype == DataType::BFloat16 ? support::f32_to_bf16_bits(v) : support::f32_to_f16_bits(v);
      std::memcpy(&a[i * 2], &h, 2);
    }
  }
  for (uint64_t i = 0; i < kK * kN; ++i) {
    const float v = static_cast<float>(i % 7) * 0.01f - 0.03f;
    if (width == 4) {
      std::memcpy(&b[i * 4], &v, 4);
    } else {
      const uint16_t h = dtype == DataType::BFloat16 ? support::f32_to_bf16_bits(v) : support::f32_to_f16_bits(v);
      std::memcpy(&b[i * 2], &h, 2);
    }
  }
  std::vector<float> out(m * kN);
  const ep::TensorView inputs[2] = {ep::TensorView::contiguous(a.data(), a.size(), dtype, {m, kK}),
                                    ep::TensorView::contiguous(b.data(), b.size(), dtype, {kK, kN})};
  std::vector<ep::TensorViewMut> outputs{
      ep::TensorViewMut::contiguous(out.data(), out.size() * 4, DataType::Float32, {m, kN})};
  ostrel::cpu::MatMulKernel kernel;
  const uint8_t flags[] = {0, 1};
  kernel.set_constant_inputs(flags);
  if (auto r = kernel.execute(inputs, outputs); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = kernel.execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m * kK * kN));
}

void BM_DecodeF32(benchmark::State& s) { run(s, DataType::Float32, 1); }
void BM_DecodeF16(benchmark::State& s) { run(s, DataType::Float16, 1); }
void BM_PrefillF16(benchmark::State& s) { run(s, DataType::Float16, 32); }
void BM_Prefill128F16(benchmark::State& s) { run(s, DataType::Float16, 128); }
void BM_Prefill128BF16(benchmark::State& s) { run(s, DataType::BFloat16, 128); }
void BM_Prefill128F32(benchmark::State& s) { run(s, DataType::Float32, 128); }

BENCHMARK(BM_DecodeF32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeF16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrefillF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill128F16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill128BF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill128F32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
