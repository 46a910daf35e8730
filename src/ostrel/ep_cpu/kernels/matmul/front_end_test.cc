// Refusals of the matrix-product kernels: exact texts, and outputs left
// untouched by every refusal.
#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"
#include "ostrel/ep_cpu/kernels/matmul/test_tensor.h"

namespace ostrel::cpu {
namespace {

using namespace testing;  // NOLINT
using ::testing::StartsWith;

// Outputs start out filled with this, so a refused run that writes anything else shows up in the
// comparison.
constexpr double kSentinel = 7.0;

// One refused call and its expected text. `kernel` is not owned and must outlive the table; `out`
// is the output before the run and also the reference afterwards.
struct Refusal {
  std::string label;
  const ep::Kernel* kernel;
  std::vector<Tensor> inputs;
  Tensor out;
  std::string message;
};

// The refusals depend on shapes and types, so the element values here don't matter.
Tensor f32(std::vector<uint64_t> shape) { return Tensor::random(DataType::Float32, std::move(shape), 1); }
Tensor of_type(DataType t, std::vector<uint64_t> shape) { return Tensor::zeros(t, std::move(shape)); }
// `shape` is copied, not moved, because count_of reads it in the same call and the order in which
// arguments are evaluated is not fixed.
Tensor sentinel(DataType t, std::vector<uint64_t> shape) {
  return Tensor::of(t, shape, std::vector<double>(count_of(shape), kSentinel));
}

// The views point into the caller's tensors, so results land in `outputs`, where the test can
// inspect them. An empty `outputs` becomes an empty span, which the output-count test relies on.
ep::EpResult<void> run(const ep::Kernel& kernel, const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) {
  std::vector<ep::TensorView> views;
  for (const Tensor& t : inputs) views.push_back(t.view());
  std::vector<ep::TensorViewMut> outs;
  for (Tensor& t : outputs) outs.push_back(t.out());
  return kernel.execute(views, outs);
}

// Sends each row to its kernel and expects the exact message and an unchanged output. Rows vary
// the input count, rank, inner extents, broadcasting and output size.
TEST(MatMulFrontEnds, RefusalTexts) {
  const MatMulKernel matmul;
  const FusedGemmKernel fused_gemm;
  const FusedMatMulBiasKernel fused_bias;
  const GemmKernel gemm(1, 1, false, false);
  // With transB set, a [5, 4] operand is used as [4, 5], so its row below must report the same 3
  // vs 4 as the untransposed one.
  const GemmKernel gemm_tb(1, 1, false, true);
  const DataType f32t = DataType::Float32, f16t = DataType::Float16;
  // Some rows pin down more than their label says. The three fused bias count rows also carry a
  // bias that can't broadcast to [2, 4], so they fix the order: the output size is reported first.
  // The fused gemm inner row expects the MatMul prefix. The two MatMul count rows both produce 6
  // elements for 5 places, yet the Float16 output gets a text without the operator name, so
  // changing an output type changes the expected message.
  const std::vector<Refusal> cases = {
      {"matmul one input", &matmul, {f32({2, 3})}, sentinel(f32t, {2, 3}), "MatMul: expected 2..=2 inputs, got 1"},
      {"matmul three inputs", &matmul, {f32({2, 3}), f32({3, 2}), f32({2})}, sentinel(f32t, {2, 2}),
       "MatMul: expected 2..=2 inputs, got 3"},
      {"matmul rank 0", &matmul, {f32({}), f32({3, 2})}, sentinel(f32t, {2}), "MatMul: operands must be at least 1-D"},
      {"matmul inner", &matmul, {f32({2, 3}), f32({4, 5})}, sentinel(f32t, {2, 5}),
       "MatMul: inner dims disagree (3 vs 4)"},
      {"matmul batch", &matmul, {f32({2, 3, 4}), f32({3, 4, 5})}, sentinel(f32t, {2, 3, 5}),
       "broadcast incompatible: [2] vs [3]"},
      {"matmul direct count", &matmul, {f32({2, 3}), f32({3, 3})}, sentinel(f32t, {5}),
       "MatMul: output element count 5 does not match result length 6"},
      {"matmul stored count f16", &matmul, {f32({2, 3}), f32({3, 3})}, sentinel(f16t, {5}),
       "output element count 5 does not match produced 6"},
      {"fused gemm two inputs", &fused_gemm, {f32({2, 3}), f32({3, 2})}, sentinel(f32t, {2, 2}),
       "FusedGemm: expected 3..=3 inputs, got 2"},
      {"fused gemm inner", &fused_gemm, {f32({2, 3}), f32({2, 2}), f32({2})}, sentinel(f32t, {2, 2}),
       "MatMul: inner dims disagree (3 vs 2)"},
      {"fused gemm bias", &fused_gemm, {f32({2, 3}), f32({3, 4}), f32({3})}, sentinel(f32t, {2, 4}),
       "broadcast incompatible: [3] vs [2, 4]"},
      {"fused gemm count", &fused_gemm, {f32({2, 3}), f32({3, 4}), f32({4})}, sentinel(f32t, {3, 4}),
       "FusedGemm: output element count 12 does not match produced 8"},
      {"fused bias two inputs", &fused_bias, {f32({2, 3}), f32({3, 2})}, sentinel(f32t, {2, 2}),
       "FusedMatMulBias: expected 3..=3 inputs, got 2"},
      {"fused bias broadcast", &fused_bias, {f32({2, 3}), f32({3, 4}), f32({3, 1})}, sentinel(f32t, {2, 4}),
       "broadcast incompatible: [3, 1] vs [2, 4]"},
      {"fused bias direct short", &fused_bias, {f32({2, 3}), f32({3, 4}), f32({2})}, sentinel(f32t, {3, 2}),
       "FusedMatMulBias direct: output buffer 6 < result length 8"},
      {"fused bias direct long", &fused_bias, {f32({2, 3}), f32({3, 4}), f32({3})}, sentinel(f32t, {4, 3}),
       "FusedMatMulBias: output element count 12 does not match produced 8"},
      {"fused bias stored count", &fused_bias, {f32({2, 3}), f32({3, 4}), f32({3})}, sentinel(f16t, {4, 3}),
       "output element count 12 does not match produced 8"},
      {"gemm one input", &gemm, {f32({2, 3})}, sentinel(f32t, {2, 3}), "Gemm: expected 2..=3 inputs, got 1"},
      {"gemm four inputs", &gemm, {f32({2, 3}), f32({3, 2}), f32({2}), f32({2})}, sentinel(f32t, {2, 2}),
       "Gemm: expected 2..=3 inputs, got 4"},
      {"gemm rank", &gemm, {f32({2, 3, 4}), f32({4, 5})}, sentinel(f32t, {2, 5}),
       "Gemm: A and B must be 2-D, got [2, 3, 4] and [4, 5]"},
      {"gemm inner", &gemm, {f32({2, 3}), f32({4, 5})}, sentinel(f32t, {2, 5}), "Gemm: inner dims disagree (3 vs 4)"},
      {"gemm inner transposed", &gemm_tb, {f32({2, 3}), f32({5, 4})}, sentinel(f32t, {2, 5}),
       "Gemm: inner dims disagree (3 vs 4)"},
      {"gemm c", &gemm, {f32({2, 3}), f32({3, 4}), f32({3})}, sentinel(f32t, {2, 4}),
       "broadcast incompatible: [3] vs [2, 4]"},
      {"gemm count", &gemm, {f32({2, 3}), f32({3, 4})}, sentinel(f32t, {3, 3}),
       "Gemm: output element count 9 does not match produced 8"},
  };
  for (const Refusal& c : cases) {
    // The kernel gets a copy, which keeps c.out intact for the comparison below.
    std::vector<Tensor> outputs = {c.out};
    auto r = run(*c.kernel, c.inputs, outputs);
    // This must stop the test, since error() may not be read from a successful result.
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message)) << c.label;
    EXPECT_EQ(outputs[0].values(), c.out.values()) << c.label << ": output written";
  }
}

// Puts the four kernels through the same failures: no output, a wrong input type, a wrong output
// type and an output without memory. Shapes are valid throughout, so a shape error can't hide the
// one being tested.
TEST(MatMulFrontEnds, OutputCountAndElementTypes) {
  const MatMulKernel matmul;
  const FusedGemmKernel fused_gemm;
  const FusedMatMulBiasKernel fused_bias;
  const GemmKernel gemm(1, 1, false, false);
  const std::pair<const ep::Kernel*, std::string> kernels[] = {
      {&matmul, "MatMul"}, {&fused_gemm, "FusedGemm"}, {&fused_bias, "FusedMatMulBias"}, {&gemm, "Gemm"}};
  for (const auto& [kernel, op] : kernels) {
    // Two inputs suit MatMul and Gemm, while the fused kernels insist on three; a wrong count
    // would be refused before the check under test.
    const size_t arity = op == "MatMul" || op == "Gemm" ? 2 : 3;
    // [2, 3] by [3, 2] gives [2, 2], and the bias of 2 broadcasts to it. Only the first input
    // takes the given type.
    auto inputs_with = [&](DataType a_type) {
      std::vector<Tensor> in = {of_type(a_type, {2, 3}), f32({3, 2}), f32({2})};
      // Drops the bias for the two-input kernels.
      in.resize(arity);
      return in;
    };
    std::vector<Tensor> none;
    auto r = run(*kernel, inputs_with(DataType::Float32), none);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), KernelFailedWith(op + ": expected at least 1 output(s), got 0"));

    // An input or output of a type other than the four float types fails
    // naming the operator; nothing is written.
    std::vector<Tensor> outs = {sentinel(DataType::Float32, {2, 2})};
    r = run(*kernel, inputs_with(DataType::Int32), outs);
    ASSERT_FALSE(r.has_value());
    // message() puts a general prefix before the kernel's own text, which the table above matches
    // without it. Only the start is compared, so the wording after the type name is free to vary.
    EXPECT_THAT(r.error().message(), StartsWith("kernel execution failed: " + op + ": unsupported element type Int32"));
    EXPECT_EQ(outs[0].values(), std::vector<double>(4, kSentinel));

    // The inputs are good here, so the refusal has to come from the output type.
    std::vector<Tensor> int_out = {of_type(DataType::Int64, {2, 2})};
    r = run(*kernel, inputs_with(DataType::Float32), int_out);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("kernel execution failed: " + op + ": unsupported element type Int64"));

    // An output view without memory fails its view check.
    for (DataType t : {DataType::Float32, DataType::Float16}) {
      std::vector<ep::TensorView> views;
      // `in` owns the memory behind `views` and has to live until execute returns.
      const std::vector<Tensor> in = inputs_with(DataType::Float32);
      for (const Tensor& x : in) views.push_back(x.view());
      // Shape, row-major strides and type are all filled in; only the memory is left out. The view
      // is built by hand because run() takes its views from tensors that have storage.
      ep::TensorViewMut out;
      out.shape = {2, 2};
      out.strides = {2, 1};
      out.dtype = t;
      r = kernel->execute(views, std::span<ep::TensorViewMut>(&out, 1));
      ASSERT_FALSE(r.has_value());
      // Only the kind of error is checked, not its text.
      EXPECT_TRUE(r.error().is<ep::EpError::InvalidTensorView>()) << op << " " << r.error().debug();
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
