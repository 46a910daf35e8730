/*
 * Builds Einsum kernels from an equation and input shapes, runs them on small tensors and checks
 * the results against the generic mode, worked values or exact messages. The builders go through
 * build_einsum_kernel; filled supplies random inputs, and run wraps buffers in views, executes and
 * returns the output elements. Tests that need more than the ep::Kernel interface reach
 * EinsumKernel through as_any. Two tests touch state outside their kernels: one sets an
 * environment variable and unsets it at the end, the other compares a global byte count with its
 * value at the start.
 */
#include "ostrel/ep_cpu/kernels/einsum/einsum_kernel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using Shapes = std::vector<std::vector<uint64_t>>;

// Inputs take value ids 0 upward and the output takes 100, so the ids stay distinct for up to 100
// inputs.
ir::Node einsum_node(std::string eq, size_t inputs) {
  ir::Node n;
  n.op_type = "Einsum";
  n.attributes.emplace("equation", ir::AttributeValue::String{std::move(eq)});
  for (size_t i = 0; i < inputs; ++i) n.inputs.push_back(ir::ValueId{static_cast<uint32_t>(i)});
  n.outputs.push_back(ir::ValueId{100});
  return n;
}

// Passes the mode explicitly, so the environment variable has no say in these kernels. A failed
// build is recorded without stopping the test and yields null, so a caller that could meet a
// failure must check before dereferencing.
std::unique_ptr<ep::Kernel> make(const std::string& eq, const Shapes& shapes, EinsumMode mode = EinsumMode::Optimized,
                                 uint64_t opset = 12, std::shared_ptr<EinsumScratchPool> pool = nullptr) {
  auto k = build_einsum_kernel(einsum_node(eq, shapes.size()), opset, shapes, std::move(pool),
                               static_cast<uint8_t>(mode));
  EXPECT_TRUE(k) << (k ? "" : k.error().message());
  return k ? std::move(*k) : nullptr;
}

// Returns "ok" on success, so one string comparison covers both outcomes. Mode 0 is Optimized, and
// an empty opset stands for a node whose version is unknown.
std::string creation_error(const std::string& eq, const Shapes& shapes, std::optional<uint64_t> opset = 12,
                           uint8_t mode = 0) {
  auto k = build_einsum_kernel(einsum_node(eq, shapes.size()), opset, shapes, nullptr, mode);
  return k ? "ok" : k.error().message();
}

// Owns the elements that its views point into, so it must outlive them and v must not be resized
// while they are in use. The element type is kept apart from T because uint16_t carries the bits
// of both Float16 and BFloat16.
template <typename T>
struct Buf {
  std::vector<T> v;
  std::vector<uint64_t> shape;
  DataType t;
  ep::TensorView view() const { return ep::TensorView::contiguous(v.data(), v.size() * sizeof(T), t, shape); }
  ep::TensorViewMut mut() { return ep::TensorViewMut::contiguous(v.data(), v.size() * sizeof(T), t, shape); }
};

// Draws whole numbers from -3 to 3. Their products and sums at these sizes are exact in Float32,
// so routes that add in different orders can be compared for equality without a tolerance.
template <typename T>
Buf<T> filled(std::vector<uint64_t> shape, DataType t, std::mt19937& rng) {
  // The empty product is 1, so a scalar shape {} gets one element. A zero extent makes n 0, and
  // the buffer then holds one element that the shape does not cover.
  uint64_t n = 1;
  for (auto e : shape) n *= e;
  Buf<T> b{std::vector<T>(std::max<uint64_t>(n, 1)), shape, t};  // never a null data pointer
  std::uniform_int_distribution<int> d(-3, 3);
  for (auto& x : b.v) x = static_cast<T>(d(rng));
  return b;
}

// Executes into a fresh output buffer. A failed run is recorded without stopping the test, and the
// buffer is returned as the kernel left it.
template <typename T>
std::vector<T> run(const ep::Kernel& k, const std::vector<Buf<T>>& ins, std::vector<uint64_t> out_shape, DataType t) {
  std::vector<ep::TensorView> views;
  for (const auto& b : ins) views.push_back(b.view());
  uint64_t n = 1;
  for (auto e : out_shape) n *= e;
  // The fill of 77 exposes elements that a route leaves unwritten or adds onto instead of
  // overwriting. For `ij,jk` with j of extent 0, the output must become six zeros, not six 77s.
  Buf<T> out{std::vector<T>(std::max<uint64_t>(n, 1), T(77)), out_shape, t};
  std::vector<ep::TensorViewMut> outs{out.mut()};
  auto r = k.execute(views, outs);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // Drops the placeholder element of an empty output, so a {0, 2} result compares as an empty
  // vector.
  out.v.resize(n);
  return out.v;
}

// Every route agrees with the generic program, for float and integer types.
TEST(EinsumKernel, RoutesAgreeWithGenericProgram) {
  struct Case {
    std::string eq;
    Shapes in;
    std::vector<uint64_t> out;
    // Unset means the name is not checked; it does not claim that the plan has no tree.
    std::optional<std::string> tree;  // the candidate an optimized Tree plan runs
  };
  // Includes extents that are easy to break: a leading 1 broadcast against 2, a summed label of
  // extent 0 (output of zeros), and a kept label of extent 0 (empty output). Equations without an
  // arrow use the implicit output, so `ij,jk` gives ik and `i,i` gives a scalar.
  const Case cases[] = {
      {"ij,jk->ik", {{3, 4}, {4, 5}}, {3, 5}, {}},
      {"bij,bjk->bki", {{2, 3, 4}, {2, 4, 5}}, {2, 5, 3}, {}},
      {"bhqd,bhkd->bhqk", {{2, 3, 4, 8}, {2, 3, 5, 8}}, {2, 3, 4, 5}, {}},
      {"...ij,jk->...ik", {{2, 3, 4, 5}, {5, 6}}, {2, 3, 4, 6}, {}},
      {"...ij,...jk->...ik", {{1, 3, 4}, {2, 4, 2}}, {2, 3, 2}, {}},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, {2, 5}, "((0,1),2)"},
      {"ij,jk->i", {{2, 3}, {3, 4}}, {2}, "(0,1)"},
      {"ii,ij->j", {{3, 3}, {3, 2}}, {2}, {}},
      {"bn,anm,bm->ba", {{2, 3}, {4, 3, 5}, {2, 5}}, {2, 4}, std::nullopt},
      {"ij,jk", {{2, 0}, {0, 3}}, {2, 3}, {}},
      {"ij,jk->ik", {{0, 3}, {3, 2}}, {0, 2}, {}},
      {"ij,j->i", {{0, 3}, {3}}, {0}, {}},
      {"ij->ji", {{3, 4}}, {4, 3}, {}},
      {"ii->i", {{4, 4}}, {4}, {}},
      {"ij,kl->ijkl", {{2, 3}, {2, 2}}, {2, 3, 2, 2}, {}},
      {"i,i", {{5}, {5}}, {}, {}},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    auto fast = make(c.eq, c.in);
    auto slow = make(c.eq, c.in, EinsumMode::GenericNative);
    ASSERT_TRUE(fast && slow) << c.eq;
    if (c.tree) {
      auto* k = fast->as_any().get<EinsumKernel>();
      EXPECT_EQ(k->tree_name(), c.tree) << c.eq;
    }
    // One kernel serves both element types, because the type comes with the inputs of each run and
    // is not given at creation. Both kernels read the same buffers, so a difference can only come
    // from the route.
    std::vector<Buf<float>> f;
    std::vector<Buf<int32_t>> i;
    for (const auto& s : c.in) {
      f.push_back(filled<float>(s, DataType::Float32, rng));
      i.push_back(filled<int32_t>(s, DataType::Int32, rng));
    }
    EXPECT_EQ(run(*fast, f, c.out, DataType::Float32), run(*slow, f, c.out, DataType::Float32)) << c.eq;
    EXPECT_EQ(run(*fast, i, c.out, DataType::Int32), run(*slow, i, c.out, DataType::Int32)) << c.eq;
  }
}

TEST(EinsumKernel, IntegersWrapInTheirWidth) {
  auto k = make("i,i->", {{2}, {2}});
  Buf<int8_t> a{{100, 100}, {2}, DataType::Int8}, b{{2, 1}, {2}, DataType::Int8};
  // The sum is 100*2 + 100*1 = 300, which wraps to 44. Wrapping after each step agrees: 200
  // becomes -56, and -56 + 100 is 44.
  EXPECT_EQ(run<int8_t>(*k, {a, b}, {}, DataType::Int8), std::vector<int8_t>{static_cast<int8_t>(300 - 256)});
}

TEST(EinsumKernel, EntryChecks) {
  auto k = make("ij,jk->ik", {{2, 3}, {3, 4}});
  Buf<float> a{std::vector<float>(6), {2, 3}, DataType::Float32}, b{std::vector<float>(12), {3, 4}, DataType::Float32};
  Buf<float> wrong{std::vector<float>(15), {3, 5}, DataType::Float32};
  Buf<uint16_t> h{std::vector<uint16_t>(12), {3, 4}, DataType::Float16};
  Buf<uint16_t> bf{std::vector<uint16_t>(6), {2, 3}, DataType::BFloat16};
  // Both outputs hold eight elements, so the refusal of bad_out rests on its dimensions and not on
  // its byte size.
  Buf<float> out{std::vector<float>(8), {2, 4}, DataType::Float32}, bad_out{std::vector<float>(8), {4, 2}, DataType::Float32};
  auto exec = [&](std::vector<ep::TensorView> in, Buf<float>& o) {
    std::vector<ep::TensorViewMut> outs{o.mut()};
    auto r = k->execute(in, outs);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(exec({a.view()}, out), "kernel execution failed: Einsum: expected 2..=2 inputs, got 1");
  EXPECT_EQ(exec({a.view(), h.view()}, out),
            "kernel execution failed: Einsum `ij,jk->ik` input #1 has dtype Float16, but input #0 has Float32; ONNX "
            "Einsum operands must share one dtype");
  // This pair breaks two rules, a type not admitted at opset 12 and operands of different types.
  // The message pins that the admission of input #0 is reported ahead of the mismatch.
  EXPECT_EQ(exec({bf.view(), b.view()}, out),
            "kernel execution failed: Einsum `ij,jk->ik` input #0 has dtype BFloat16, which is not admitted by "
            "Einsum-12. HOW: use a homogeneous numeric dtype supported by that schema or import ai.onnx opset 28+ for "
            "BFloat16.");
  // The shape {3, 5} agrees on j and would be valid for the equation alone. It is refused because
  // creation fixed k at 4.
  EXPECT_EQ(exec({a.view(), wrong.view()}, out),
            "kernel execution failed: Einsum `ij,jk->ik` runtime shape validation failed: Einsum equation "
            "`ij,jk->ik`: plan fixed input #1 axis 1 at 4, but execution supplied 5");
  EXPECT_EQ(exec({a.view(), b.view()}, bad_out),
            "kernel execution failed: Einsum `ij,jk->ik` output shape [4, 2] does not match canonical resolved shape "
            "[2, 4]");
  // The same kernel still runs after the refusals above, so a rejected call must leave no state
  // that blocks the next one.
  EXPECT_EQ(exec({a.view(), b.view()}, out), "ok");
  std::vector<ep::TensorViewMut> none;
  std::vector<ep::TensorView> ins{a.view(), b.view()};
  EXPECT_EQ(k->execute(ins, none).error().message(),
            "kernel execution failed: Einsum: expected at least 1 output(s), got 0");
}

TEST(EinsumKernel, CreationRefusals) {
  EXPECT_EQ(creation_error("ij,jk->ik", {{2, 3}, {3, 4}}, 11),
            "kernel execution failed: Einsum: ai.onnx opset 11 cannot select Einsum: the operator was introduced in "
            "opset 12");
  // The message quotes the equation with its blanks removed, and names the first label whose
  // extents clash: j is 3 in one operand and 4 in the other.
  EXPECT_EQ(creation_error("i j, j k -> i k", {{2, 3}, {4, 4}}),
            "kernel execution failed: Einsum: canonical planning failed for `ij,jk->ik`: Einsum equation `ij,jk->ik`: "
            "label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis 0 is 4");
  // An unknown opset is accepted; it is not treated as older than 12.
  EXPECT_EQ(creation_error("ij,jk->ik", {{2, 3}, {3, 4}}, std::nullopt), "ok");
  auto n = einsum_node("ij", 1);
  n.attributes.clear();
  // Leaves mode at its default of 255, the value that selects the environment, unlike the two
  // helpers.
  EXPECT_EQ(build_einsum_kernel(n, 12, Shapes{{2, 2}}, nullptr).error().message(),
            "kernel execution failed: Einsum: missing required string attribute `equation`. HOW: export the node with "
            "its ONNX equation attribute.");
}

TEST(EinsumKernel, ModeFromEnvironment) {
  struct Case {
    const char* value;
    std::optional<EinsumMode> mode;
  };
  // An unset mode expects an error. A value made only of blanks counts as unset, but a blank
  // before a word is not trimmed, so " generic" is refused.
  const Case cases[] = {{"ORACLE", EinsumMode::Oracle}, {"Generic", EinsumMode::GenericNative},
                        {"generic-native", EinsumMode::GenericNative}, {"   ", EinsumMode::Optimized},
                        {"", EinsumMode::Optimized}, {" generic", std::nullopt}, {"fast", std::nullopt}};
  for (const auto& c : cases) {
    // The variable is read at each call, so each new value takes effect at once. The final 1 lets
    // setenv replace the value of the previous case.
    setenv("VELK_CPU_EINSUM_MODE", c.value, 1);
    auto m = einsum_mode_from_env();
    if (c.mode) {
      ASSERT_TRUE(m) << c.value;
      EXPECT_EQ(*m, *c.mode) << c.value;
    } else {
      EXPECT_EQ(m.error().message(),
                fmt::format("kernel execution failed: Einsum: VELK_CPU_EINSUM_MODE={} is invalid. HOW: use `optimized` "
                            "(default), `generic-native`, or `oracle` for a high-precision correctness diagnostic.",
                            c.value));
    }
  }
  unsetenv("VELK_CPU_EINSUM_MODE");
  EXPECT_EQ(*einsum_mode_from_env(), EinsumMode::Optimized);
}

TEST(EinsumKernel, OutputViews) {
  Buf<float> a{std::vector<float>(6), {2, 3}, DataType::Float32};
  std::vector<ep::TensorView> in{a.view()};
  auto k = make("ij->ji", {{2, 3}});
  auto v = k->view_outputs(in, Shapes{{3, 2}});
  ASSERT_TRUE(v && *v);
  // Strides count elements, not bytes. The contiguous {2, 3} input has strides {3, 1}, and the
  // transposed view swaps them.
  EXPECT_EQ((**v)[0].strides, (std::vector<int64_t>{1, 3}));
  // A shape that is not the transposed one yields a successful result holding no view, not an
  // error.
  EXPECT_FALSE(*k->view_outputs(in, Shapes{{2, 3}}));
  auto generic = make("ij->ji", {{2, 3}}, EinsumMode::GenericNative);
  EXPECT_FALSE(*generic->view_outputs(in, Shapes{{3, 2}}));
  EXPECT_TRUE(k->may_alias_output());
  EXPECT_FALSE(generic->may_alias_output());
  Buf<float> sq{std::vector<float>(9), {3, 3}, DataType::Float32};
  std::vector<ep::TensorView> sin{sq.view()};
  auto diag = make("ii->i", {{3, 3}});
  // One step along the diagonal moves down a row and right a column, 3 + 1 = 4 elements.
  EXPECT_EQ((**diag->view_outputs(sin, Shapes{{3}}))[0].strides, (std::vector<int64_t>{4}));
  auto mm = make("ij,jk->ik", {{2, 3}, {3, 4}});
  EXPECT_FALSE(mm->may_alias_output());
  // The flags may be shorter than the two entries the kernel keeps; an input beyond them reads as
  // not constant.
  k->set_constant_inputs(std::vector<uint8_t>{1});
  EXPECT_TRUE(k->as_any().get<EinsumKernel>()->constant_input(0));
  EXPECT_FALSE(k->as_any().get<EinsumKernel>()->constant_input(1));
}

TEST(EinsumKernel, OracleMatchesFloat) {
  auto o = make("ij,jk->ik", {{2, 3}, {3, 2}}, EinsumMode::Oracle);
  Buf<float> a{{1, 2, 3, 4, 5, 6}, {2, 3}, DataType::Float32}, b{{1, 0, 0, 1, 1, 1}, {3, 2}, DataType::Float32};
  // The first row gives 1*1 + 3*1 = 4 and 2*1 + 3*1 = 5, the second 4 + 6 = 10 and 5 + 6 = 11.
  EXPECT_EQ(run<float>(*o, {a, b}, {2, 2}, DataType::Float32), (std::vector<float>{4, 5, 10, 11}));
}

TEST(EinsumKernel, ScratchIsParkedInTheProvidersPoolWithinBudget) {
  const uint64_t before = einsum_parked_bytes();
  auto pool = std::make_shared<EinsumScratchPool>();
  auto k = make("ij,jk->ik", {{64, 64}, {64, 64}}, EinsumMode::Optimized, 12, pool);
  std::mt19937 rng(1);
  // Int64 goes through gathered scratch buffers.
  auto a = filled<int64_t>({64, 64}, DataType::Int64, rng), b = filled<int64_t>({64, 64}, DataType::Int64, rng);
  const auto first = run<int64_t>(*k, {a, b}, {64, 64}, DataType::Int64);
  // The run hands its scratch set back to the pool, where it is counted while idle. A count still
  // at 1 after the second run shows that the set was taken and returned, with no second one added.
  EXPECT_EQ(pool->entry_count(), 1u);
  EXPECT_GT(einsum_parked_bytes(), before);
  EXPECT_LE(einsum_parked_bytes(), kEinsumParkedProcessLimit);
  // The second run reuses the parked set.
  EXPECT_EQ(run<int64_t>(*k, {a, b}, {64, 64}, DataType::Int64), first);
  EXPECT_EQ(pool->entry_count(), 1u);
  // The pool goes with its last kernel, and its bytes with it.
  k.reset();
  // The kernel shares ownership of the pool, so the parked bytes are released only once both
  // references are gone.
  pool.reset();
  EXPECT_EQ(einsum_parked_bytes(), before);
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(EinsumKernel, ConstantWeightIsPackedOnceAndReused) {
  std::mt19937 rng(5);
  const Shapes in{{2, 3, 8}, {8, 5}};
  auto x = filled<float>({2, 3, 8}, DataType::Float32, rng), w = filled<float>({8, 5}, DataType::Float32, rng);
  auto plain = make("bsd,de->bse", in);
  auto packed = make("bsd,de->bse", in);
  // Flags only the weight, input 1, so input 0 stays free to change between runs, as x2 does
  // below. The flag may change how the product is computed but not its values.
  packed->set_constant_inputs(std::vector<uint8_t>{0, 1});
  auto want = run<float>(*plain, {x, w}, {2, 3, 5}, DataType::Float32);
  EXPECT_EQ(run<float>(*packed, {x, w}, {2, 3, 5}, DataType::Float32), want);
  auto x2 = filled<float>({2, 3, 8}, DataType::Float32, rng);
  EXPECT_EQ(run<float>(*packed, {x2, w}, {2, 3, 5}, DataType::Float32),
            run<float>(*plain, {x2, w}, {2, 3, 5}, DataType::Float32));
}

TEST(EinsumKernel, BFloat16FromOpset28) {
  auto k = make("ij,jk->ik", {{2, 2}, {2, 2}}, EinsumMode::Optimized, 28);
  auto bf = [](std::vector<float> v) {
    // Starts with no elements but a fixed {2, 2} shape, so the caller must pass exactly four
    // values.
    Buf<uint16_t> b{{}, {2, 2}, DataType::BFloat16};
    for (float f : v) b.v.push_back(support::f32_to_bf16_bits(f));
    return b;
  };
  auto got = run<uint16_t>(*k, {bf({1, 2, 3, 4}), bf({1, 0, 0.5f, 1})}, {2, 2}, DataType::BFloat16);
  std::vector<float> f;
  for (auto b : got) f.push_back(support::bf16_bits_to_f32(b));
  // For example, 3*1 + 4*0.5 = 5. The inputs and results are all exact in BFloat16, so no rounding
  // tolerance is needed.
  EXPECT_EQ(f, (std::vector<float>{2, 2, 5, 4}));
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(EinsumKernel, TreeWorkspaceAdmission) {
  auto k = make("ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}});
  const auto* e = k->as_any().get<EinsumKernel>();
  std::map<ir::EinsumAxis, uint64_t> ext{{ir::EinsumAxis::label('i'), 2}, {ir::EinsumAxis::label('j'), 3},
                                         {ir::EinsumAxis::label('k'), 4}, {ir::EinsumAxis::label('l'), 5}};
  auto fits = e->admitted_tree(ext, std::vector<uint64_t>{2, 5}, 4);
  ASSERT_TRUE(fits && *fits);
  // Joining the first two operands first takes 2*3*4 + 2*4*5 = 64 multiplications, against 3*4*5 +
  // 2*3*5 = 90 for the last two first.
  EXPECT_EQ((*fits)->name, "((0,1),2)");
  // An output that alone fills the limit leaves no room for a temporary:
  // every candidate is refused and the generic program runs.
  const std::vector<uint64_t> full{EinsumKernel::kTreeWorkspaceLimit / 4};
  EXPECT_EQ(*e->admitted_tree(ext, full, 4), nullptr);
  // At one byte per element this output leaves 8 bytes. The i by k temporary of ((0,1),2) needs
  // 2*4 = 8, so a workspace that exactly meets the limit is still admitted.
  EXPECT_NE(*e->admitted_tree(ext, std::vector<uint64_t>{EinsumKernel::kTreeWorkspaceLimit - 8}, 1), nullptr);
  // BFloat16 temporaries hold Float32 and take 4 bytes where storage takes 2; Int16 temporaries
  // keep their stored width.
  EXPECT_EQ(EinsumKernel::accumulator_width(DataType::BFloat16), 4u);
  EXPECT_EQ(EinsumKernel::accumulator_width(DataType::Int16), 2u);
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(EinsumKernel, OutputSharingAnInputIsComputedAside) {
  // The output is the input's own storage: a transpose in place must still
  // read every element before it is overwritten.
  auto k = make("ij->ji", {{3, 3}});
  std::vector<float> data{1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto in = ep::TensorView::contiguous(data.data(), data.size() * 4, DataType::Float32, {3, 3});
  // A direct copy would go wrong here: writing index 1 stores the 4 from index 3, and index 3
  // would then read that 4 back instead of the original 2.
  auto out = ep::TensorViewMut::contiguous(data.data(), data.size() * 4, DataType::Float32, {3, 3});
  std::vector<ep::TensorView> ins{in};
  std::vector<ep::TensorViewMut> outs{out};
  ASSERT_TRUE(k->execute(ins, outs));
  EXPECT_EQ(data, (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
  auto mm = make("ij,jk->ik", {{2, 2}, {2, 2}});
  std::vector<float> a{1, 2, 3, 4}, b{1, 1, 0, 1};
  auto av = ep::TensorView::contiguous(a.data(), 16, DataType::Float32, {2, 2});
  auto bv = ep::TensorView::contiguous(b.data(), 16, DataType::Float32, {2, 2});
  std::vector<ep::TensorView> mins{av, bv};
  // The product goes over the left operand, which has the same shape. The rows become 1, 1 + 2 = 3
  // and 3, 3 + 4 = 7.
  std::vector<ep::TensorViewMut> mouts{ep::TensorViewMut::contiguous(a.data(), 16, DataType::Float32, {2, 2})};
  ASSERT_TRUE(mm->execute(mins, mouts));
  EXPECT_EQ(a, (std::vector<float>{1, 3, 3, 7}));
}

}  // namespace
}  // namespace ostrel::cpu
