// Transpose and Concat kernels over large tensors: each of the Transpose
// moves (2-D, batched 2-D, block gather, general) on Float32 and Float16,
// and Concat along the first and the last axis. Outputs are separate from
// the inputs, as a session allocates them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace {

using ostrel::ir::DataType;
namespace ep = ostrel::ep;
namespace ir = ostrel::ir;

// An empty shape counts as 1, a scalar, and a zero dimension makes the count 0.
uint64_t count_of(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

// Builds the kernel from a node carrying only the perm attribute, then times execute on buffers
// allocated once. Entries of perm index shape directly, so they must lie between 0 and rank - 1.
void transpose(benchmark::State& state, std::vector<uint64_t> shape, std::vector<int64_t> perm, DataType dtype) {
  const uint64_t w = ep::element_width(dtype), n = count_of(shape);
  std::vector<uint8_t> in(n * w), out(n * w);
  // Arbitrary bytes will do, because a transpose moves elements without computing on them.
  for (uint64_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint64_t> out_shape;
  // Output axis i takes the size of input axis perm[i]: {4, 1024, 32, 128} with {0, 2, 1, 3} gives
  // {4, 32, 1024, 128}.
  for (int64_t a : perm) out_shape.push_back(shape[a]);
  const ep::TensorView inputs[1] = {ep::TensorView::contiguous(in.data(), in.size(), dtype, shape)};
  std::vector<ep::TensorViewMut> outputs{ep::TensorViewMut::contiguous(out.data(), out.size(), dtype, out_shape)};
  ir::Node node;
  node.attributes.emplace("perm", ir::AttributeValue::Ints{perm});
  auto kernel = ostrel::cpu::transpose_kernel_factory()->build(node, {});
  if (!kernel) return state.SkipWithError(kernel.error().message().c_str());
  for (auto _ : state) {
    auto r = (*kernel)->execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Together with ClobberMemory, this makes the compiler treat the output as read, so the writes
    // can't be dropped.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts bytes read plus bytes written: 4096 x 4096 Float32 is 64 MiB each way, 128 MiB per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * in.size()));
}

// Joins two 2048 x 1024 Float32 tensors of 8 MiB each. The axis indexes the shape directly, so it
// must be 0 or 1.
void concat(benchmark::State& state, int64_t axis) {
  const std::vector<uint64_t> shape{2048, 1024};
  const uint64_t n = count_of(shape);
  std::vector<float> a(n, 1.0f), b(n, 2.0f), out(2 * n);
  std::vector<uint64_t> out_shape = shape;
  // Only the joined axis grows: axis 0 gives {4096, 1024}, axis 1 gives {2048, 2048}.
  out_shape[axis] *= 2;
  const ep::TensorView inputs[2] = {ep::TensorView::contiguous(a.data(), n * 4, DataType::Float32, shape),
                                    ep::TensorView::contiguous(b.data(), n * 4, DataType::Float32, shape)};
  std::vector<ep::TensorViewMut> outputs{
      ep::TensorViewMut::contiguous(out.data(), 2 * n * 4, DataType::Float32, out_shape)};
  ir::Node node;
  node.attributes.emplace("axis", ir::AttributeValue::Int{axis});
  auto kernel = ostrel::cpu::concat_kernel_factory()->build(node, {});
  if (!kernel) return state.SkipWithError(kernel.error().message().c_str());
  for (auto _ : state) {
    auto r = (*kernel)->execute(inputs, outputs);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Read and written, times two inputs, times n x 4 bytes: 32 MiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * 2 * n * 4));
}

void BM_Transpose2dF32(benchmark::State& s) { transpose(s, {4096, 4096}, {1, 0}, DataType::Float32); }
void BM_Transpose2dF16(benchmark::State& s) { transpose(s, {4096, 4096}, {1, 0}, DataType::Float16); }
// Swaps the last two axes within each of 64 separate 512 x 512 matrices.
void BM_TransposeBatchedF32(benchmark::State& s) { transpose(s, {64, 512, 512}, {0, 2, 1}, DataType::Float32); }
// Attention's head split: [batch, seq, heads, dim] -> [batch, heads, seq, dim].
void BM_TransposeBlocksF16(benchmark::State& s) { transpose(s, {4, 1024, 32, 128}, {0, 2, 1, 3}, DataType::Float16); }
// The output is {64, 64, 8, 64}. Its innermost axis is input axis 2, so neighbours in the output
// lie 64 elements apart in the input and no contiguous run can be copied whole.
void BM_TransposeGeneralF32(benchmark::State& s) { transpose(s, {8, 64, 64, 64}, {3, 1, 0, 2}, DataType::Float32); }
// In row-major order the output is all of the first input followed by all of the second.
void BM_ConcatAxis0(benchmark::State& s) { concat(s, 0); }
// Here the rows alternate, 1024 floats (4 KiB) from each input in turn, so the copy is split into
// many short runs.
void BM_ConcatAxis1(benchmark::State& s) { concat(s, 1); }

BENCHMARK(BM_Transpose2dF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose2dF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeBatchedF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeBlocksF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeGeneralF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatAxis0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatAxis1)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
