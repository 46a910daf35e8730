// The QMoE kernel on the weight-offload road: an 8-expert top-2 layer,
// hidden 2048, inter 1024, 4-bit experts (views marked as windows of a
// mapped file), decoding single tokens routed by a skewed router through the
// expert host cache. For each budget it prints the
// time per token with the route-first prefetch worker off and on and the
// cache's hit rate. Threads: the task pool's (CORVANE_CPU_TASK_THREADS).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;
using namespace ostrel::cpu;

constexpr uint64_t kE = 8, kH = 2048, kI = 1024, kBlock = 32, kTokens = 200;

struct Layer {
  std::vector<uint8_t> w1, w2;
  std::vector<float> s1, s2;
};

void run(const Layer& l, uint64_t budget, bool prefetch) {
  QmoeSettings s;
  s.moe.k = 2;
  s.moe.normalize_routing_weights = true;
  s.moe.activation.kind = MoeActivationKind::SwiGlu;
  s.moe.activation.swiglu_fusion = 1;
  s.expert_weight_bits = 4;
  s.block_size = kBlock;
  s.offload = true;
  s.prefetch = prefetch;
  s.cache = std::make_shared<QmoeHostCache>();
  // The cache reads its byte budget from the environment at every access.
  setenv("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", std::to_string(budget).c_str(), 1);
  auto cache = s.cache;
  auto kernel = make_qmoe_kernel(std::move(s));
  std::mt19937 gen(1);
  std::normal_distribution<float> nd(0, 1);
  const float bias[kE] = {3, 2.5f, 2, 1.5f, 0, 0, 0, 0};
  std::vector<float> x(kH), router(kE), y(kH);
  const ep::TensorView empty{};
  std::vector<ep::TensorView> in = {
      ep::TensorView::contiguous(x.data(), x.size() * 4, DataType::Float32, {1, kH}),
      ep::TensorView::contiguous(router.data(), router.size() * 4, DataType::Float32, {1, kE}),
      ep::TensorView::contiguous(l.w1.data(), l.w1.size(), DataType::Uint8, {kE, 2 * kI, kH / 2}),
      ep::TensorView::contiguous(l.s1.data(), l.s1.size() * 4, DataType::Float32, {kE, 2 * kI, kH / kBlock}),
      empty,
      ep::TensorView::contiguous(l.w2.data(), l.w2.size(), DataType::Uint8, {kE, kH, kI / 2}),
      ep::TensorView::contiguous(l.s2.data(), l.s2.size() * 4, DataType::Float32, {kE, kH, kI / kBlock}),
  };
  // The banks stand for windows of one mapped weight file, so that the
  // kernel takes the offload road.
  uint64_t offset = 0;
  for (size_t i : {2, 3, 5, 6}) {
    const uint64_t len = in[i].data_len;
    in[i].mapped = ep::MappedRegion{1, offset, len};
    offset += len;
  }
  std::vector<ep::TensorViewMut> out = {ep::TensorViewMut::contiguous(y.data(), y.size() * 4, DataType::Float32,
                                                                      {1, kH})};
  double total = 0;
  for (uint64_t t = 0; t < kTokens; ++t) {
    for (auto& v : x) v = nd(gen);
    for (uint64_t e = 0; e < kE; ++e) router[e] = nd(gen) + bias[e];
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kernel->execute(in, out);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::printf("failed: %s\n", r.error().message().c_str());
      return;
    }
  }
  const double hits = static_cast<double>(cache->hits()), misses = static_cast<double>(cache->misses());
  std::printf("%14llu %8s %9.3f %8.2f\n", static_cast<unsigned long long>(budget), prefetch ? "on" : "off",
              total / kTokens * 1e3, hits / (hits + misses));
}

}  // namespace

int main() {
  Layer l;
  std::mt19937 gen(0);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.001f, 0.01f);
  l.w1.resize(kE * 2 * kI * kH / 2);
  l.w2.resize(kE * kH * kI / 2);
  for (auto& b : l.w1) b = static_cast<uint8_t>(byte(gen));
  for (auto& b : l.w2) b = static_cast<uint8_t>(byte(gen));
  l.s1.resize(kE * 2 * kI * kH / kBlock);
  l.s2.resize(kE * kH * kI / kBlock);
  for (auto& v : l.s1) v = scale(gen);
  for (auto& v : l.s2) v = scale(gen);
  const uint64_t expert_bytes = 4 * (2 * kI * kH + kH * kI);
  std::printf("QMoE offload, %llu single tokens, expert %llu bytes\n", static_cast<unsigned long long>(kTokens),
              static_cast<unsigned long long>(expert_bytes));
  std::printf("%14s %8s %9s %8s\n", "budget bytes", "prefetch", "ms/token", "hit rate");
  for (uint64_t experts : {0, 4, 8})
    for (bool prefetch : {false, true}) run(l, experts * expert_bytes, prefetch);
}
