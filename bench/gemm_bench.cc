// Single-precision matrix products on the shapes of real models, through the
// MatMul path (constant weight prepared once, as a session does at build
// time) and through each GEMM engine on unpacked operands.
//
// The thread count is the task pool's: set CORVANE_CPU_TASK_THREADS (1 for a
// single thread). bench/matmul_vs_ort.py runs this next to onnxruntime.
#include <benchmark/benchmark.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace {

using namespace ostrel::cpu;

struct Problem {
  const char* name;
  size_t m, k, n;
};

constexpr Problem kProblems[] = {
    {"decode_1x4096x4096", 1, 4096, 4096},
    {"prefill_128x4096x4096", 128, 4096, 4096},
    {"encoder_512x768x3072", 512, 768, 3072},
};

// Operands and results 64-byte aligned, as a session's arena hands them to
// the kernels: a plain vector of megabytes starts 16 bytes into a page, and
// each row of a 32-column C tile then straddles three cache lines instead of
// two (5-10% on the 512-row product), which no session run pays.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};
using Floats = std::vector<float, CacheLineAllocator<float>>;

Floats random_values(size_t count, unsigned seed) {
  Floats v(count);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : v) x = dist(gen);
  return v;
}

void set_counters(benchmark::State& state, const Problem& p) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * p.m * p.k * p.n * state.iterations(),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  state.counters["threads"] = static_cast<double>(process_task_pool().thread_count());
}

// The MatMul kernel's route: constant weight, prepared on the first run.
void BM_MatMul(benchmark::State& state, Problem p) {
  const auto a = random_values(p.m * p.k, 1), b = random_values(p.k * p.n, 2);
  Floats c(p.m * p.n);
  const uint64_t a_shape[] = {p.m, p.k}, b_shape[] = {p.k, p.n};
  const MatMulPlan plan = matmul_plan(a_shape, b_shape).value();
  MatMulWeightState weights;
  const bool constant[] = {false, true};
  weights.set_constant_inputs(constant);
  weights.set_weight_identity(1, {ostrel::ep::next_weight_owner_id(), 1});
  if (!matmul_f32(a, b, plan, false, &weights, c)) state.SkipWithError("matmul_f32 failed");
  for (auto _ : state) {
    auto r = matmul_f32(a, b, plan, false, &weights, c);
    benchmark::DoNotOptimize(c.data());
  }
  set_counters(state, p);
}

// The products of BERT-style encoders with a bias, as FusedMatMulBias runs
// them: B packed once, bias added inside the product.
void BM_Encoder(benchmark::State& state, Problem p) {
  const auto a = random_values(p.m * p.k, 1), b = random_values(p.k * p.n, 2), bias = random_values(p.n, 3);
  Floats c(p.m * p.n);
  const PackedB packed = pack_b(false, p.k, p.n, b.data(), p.n);
  for (auto _ : state) {
    sgemm_packed(false, p.m, 1.0f, a.data(), p.k, packed, 0.0f, c.data(), p.n, nullptr, bias.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_counters(state, p);
}

// One GEMM engine on unpacked operands (B packed inside every call).
void BM_Sgemm(benchmark::State& state, Problem p, SgemmPath path) {
  if (!sgemm_path_available(path)) return state.SkipWithError("not available on this CPU");
  const auto a = random_values(p.m * p.k, 1), b = random_values(p.k * p.n, 2);
  Floats c(p.m * p.n);
  for (auto _ : state) {
    sgemm(false, false, p.m, p.n, p.k, 1.0f, a.data(), p.k, b.data(), p.n, 0.0f, c.data(), p.n, path);
    benchmark::DoNotOptimize(c.data());
  }
  set_counters(state, p);
}

// A few rows against a large transposed weight, as a decoder's prompt meets
// its output layer (Bt [n, k]); the last one small enough to stay in the
// last-level cache, so that it shows the kernel's arithmetic alone.
void BM_BtRows(benchmark::State& state, Problem p) {
  const auto a = random_values(p.m * p.k, 1), bt = random_values(p.n * p.k, 2);
  Floats c(p.m * p.n);
  for (auto _ : state) {
    gemm_f32_bt_small_m(a, bt, c, p.m, p.k, p.n);
    benchmark::DoNotOptimize(c.data());
  }
  set_counters(state, p);
}

constexpr Problem kBtRowsProblems[] = {
    {"4x576x49152", 4, 576, 49152},   {"8x576x49152", 8, 576, 49152}, {"16x576x49152", 16, 576, 49152},
    {"4x768x50257", 4, 768, 50257},   {"12x384x51865", 12, 384, 51865}, {"16x576x8192", 16, 576, 8192},
};

constexpr Problem kEncoderProblems[] = {
    {"128x384x384", 128, 384, 384},   {"128x384x1152", 128, 384, 1152}, {"128x384x1536", 128, 384, 1536},
    {"128x1536x384", 128, 1536, 384}, {"128x768x768", 128, 768, 768},   {"128x768x2304", 128, 768, 2304},
    {"128x768x3072", 128, 768, 3072}, {"128x3072x768", 128, 3072, 768}, {"8x768x768", 8, 768, 768},
    {"8x768x3072", 8, 768, 3072},     {"8x3072x768", 8, 3072, 768},     {"512x768x3072", 512, 768, 3072},
    // A six-token prompt of GPT-2: its projections (one row panel) and its
    // output layer, whose 154 MB weight streams from memory.
    {"6x768x2304", 6, 768, 2304},     {"6x768x3072", 6, 768, 3072},     {"6x3072x768", 6, 3072, 768},
    {"6x768x50257", 6, 768, 50257},
};

int register_all() {
  for (const Problem& p : kEncoderProblems) {
    benchmark::RegisterBenchmark((std::string("Encoder/") + p.name).c_str(), BM_Encoder, p)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  for (const Problem& p : kBtRowsProblems) {
    benchmark::RegisterBenchmark((std::string("BtRows/") + p.name).c_str(), BM_BtRows, p)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  for (const Problem& p : kProblems) {
    benchmark::RegisterBenchmark((std::string("MatMul/") + p.name).c_str(), BM_MatMul, p)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (SgemmPath path : {SgemmPath::Avx512, SgemmPath::Avx2, SgemmPath::Scalar, SgemmPath::OpenBlas}) {
      if (path == SgemmPath::Scalar && p.m > 1) continue;  // far too slow to be worth the wait
      benchmark::RegisterBenchmark((std::string("Sgemm/") + std::string(sgemm_path_name(path)) + "/" + p.name).c_str(),
                                   BM_Sgemm, p, path)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
