/*
 * Runs the attention kernels on tiny hand-computed tensors and compares values and full error
 * texts. Inputs and outputs are plain vectors wrapped in views, which lets a test pass one buffer
 * as both past and present state. Most error checks go through run_error, which reduces a call to
 * a single string. The numbers are picked so that a wrong row, weight or order of steps changes
 * the result visibly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;

// The view points at the vector's storage, so the vector must outlive it and must not reallocate.
// The shape is passed separately and is not checked against the size here.
ep::TensorView in_view(const std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorView::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}
ep::TensorView in64_view(const std::vector<int64_t>& v, std::vector<uint64_t> shape) {
  return ep::TensorView::contiguous(v.data(), v.size() * 8, DataType::Int64, std::move(shape));
}
ep::TensorViewMut out_view(std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorViewMut::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}

// Success becomes "ok", so one string comparison covers both passing and failing calls.
std::string run_error(const ep::Kernel& k, std::vector<ep::TensorView> ins, std::vector<ep::TensorViewMut> outs) {
  auto r = k.execute(ins, outs);
  return r ? std::string("ok") : r.error().message();
}

TEST(SparseKvGather, IndexChecksAndDuplicates) {
  auto k = make_sparse_kv_gather_kernel();
  std::vector<float> cache(2 * 5 * 2);  // [2, 1, 5, 2]
  // Every element equals its flat index, so a copied value tells where it came from: row r of
  // batch b starts at 10b + 2r.
  for (size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(i);
  std::vector<float> sel(2 * 1 * 1 * 2 * 2);
  const std::string prefix = "kernel execution failed: SparseKvGather: ";
  struct Case {
    std::vector<int64_t> idx;
    std::vector<int64_t> valid;  // empty: input absent
    std::string error;
  };
  // In the third case index 2 fits the cache length 5 but not batch 0's valid length 2, so the
  // limit is taken per batch. The last two cases have good indices and fail on the lengths
  // themselves.
  const Case cases[] = {
      {{4, 4, 0, 3}, {}, "ok"},
      {{-1, 0, 0, 0}, {}, "negative index -1 at [batch=0, group=0, query=0, index=0]"},
      {{1, 2, 0, 0}, {2, 5}, "index 2 at [batch=0, group=0, query=0, index=1] is out of range for valid length 2"},
      {{1, 1, 0, 0}, {2, 6}, "valid_lengths[1]=6 exceeds cache length 5"},
      {{1, 1, 0, 0}, {-1, 2}, "valid_lengths[0] must be non-negative"},
  };
  for (const auto& c : cases) {
    std::vector<ep::TensorView> ins{in_view(cache, {2, 1, 5, 2}), in64_view(c.idx, {2, 1, 1, 2})};
    if (!c.valid.empty()) ins.push_back(in64_view(c.valid, {2}));
    const std::string got = run_error(*k, ins, {out_view(sel, {2, 1, 1, 2, 2})});
    EXPECT_EQ(got, c.error == "ok" ? c.error : prefix + c.error);
  }
  // Case 0: a duplicated index copies the same row twice.
  std::vector<int64_t> idx{4, 4, 0, 3};
  ASSERT_EQ(run_error(*k, {in_view(cache, {2, 1, 5, 2}), in64_view(idx, {2, 1, 1, 2})}, {out_view(sel, {2, 1, 1, 2, 2})}), "ok");
  // Batch 0 takes row 4 twice, giving 8, 9 both times. Batch 1 takes rows 0 and 3, which start at
  // 10 and 16.
  EXPECT_EQ(sel, (std::vector<float>{8, 9, 8, 9, 10, 11, 16, 17}));

  std::vector<int64_t> bad_valid{5, 5, 5};
  EXPECT_EQ(run_error(*k, {in_view(cache, {2, 1, 5, 2}), in64_view(idx, {2, 1, 1, 2}), in64_view(bad_valid, {3})},
                      {out_view(sel, {2, 1, 1, 2, 2})}),
            prefix + "valid_lengths must have shape [2], got [3]");
  // The rank-4 output holds the same 8 elements as the right one, so an element count alone would
  // not reject it.
  EXPECT_EQ(run_error(*k, {in_view(cache, {2, 1, 5, 2}), in64_view(idx, {2, 1, 1, 2})}, {out_view(sel, {2, 1, 2, 2})}),
            prefix + "selected must have shape [2, 1, 1, 2, 2], got [2, 1, 2, 2]");
  // 20 half floats fill the 40 bytes that the shape needs, which leaves the dtype as the only
  // mismatch.
  std::vector<uint16_t> half(20);
  auto f16 = ep::TensorView::contiguous(half.data(), 40, DataType::Float16, {2, 1, 5, 2});
  EXPECT_EQ(run_error(*k, {f16, in64_view(idx, {2, 1, 1, 2})}, {out_view(sel, {2, 1, 1, 2, 2})}),
            prefix + "cache must have dtype Float32, got Float16");
}

TEST(CausalConvWithState, DecodeStepAndStateShift) {
  // With the activation off, the expected outputs are plain weighted sums.
  auto k = make_causal_conv_with_state_kernel(false);
  // B = 1, C = 1, K = 4: L = 1 then L = 2 over the state the first call left.
  std::vector<float> w{1, 10, 100, 1000}, bias{0.5f}, past{1, 2, 3}, x1{4}, y1(1), s1(3);
  ASSERT_EQ(run_error(*k, {in_view(x1, {1, 1, 1}), in_view(w, {1, 1, 4}), in_view(bias, {1, 1}), in_view(past, {1, 1, 3})},
                      {out_view(y1, {1, 1, 1}), out_view(s1, {1, 1, 3})}),
            "ok");
  // Power-of-ten weights show which sample met which weight: the oldest state entry gets 1 and the
  // new input gets 1000, for 4321.5 in all.
  EXPECT_EQ(y1[0], 0.5f + 1 + 20 + 300 + 4000);
  // The oldest entry drops out and the input is appended: 1, 2, 3 followed by 4 leaves 2, 3, 4.
  EXPECT_EQ(s1, (std::vector<float>{2, 3, 4}));
  std::vector<float> x2{5, 6}, y2(2), s2(3);
  // s1 feeds the second call as its past. The bias now has shape [1] instead of [1, 1], and both
  // forms are accepted.
  ASSERT_EQ(run_error(*k, {in_view(x2, {1, 1, 2}), in_view(w, {1, 1, 4}), in_view(bias, {1}), in_view(s1, {1, 1, 3})},
                      {out_view(y2, {1, 1, 2}), out_view(s2, {1, 1, 3})}),
            "ok");
  // The two windows are 2, 3, 4, 5 and 3, 4, 5, 6, giving 5432.5 and 6543.5.
  EXPECT_EQ(y2, (std::vector<float>{0.5f + 2 + 30 + 400 + 5000, 0.5f + 3 + 40 + 500 + 6000}));
  // Two new samples push out two old ones, so only 4 survives from the earlier state.
  EXPECT_EQ(s2, (std::vector<float>{4, 5, 6}));
  // The present state may alias past_state: it is staged, not computed in place.
  std::vector<float> st{1, 2, 3};
  ASSERT_EQ(run_error(*k, {in_view(x1, {1, 1, 1}), in_view(w, {1, 1, 4}), in_view(bias, {1}), in_view(st, {1, 1, 3})},
                      {out_view(y1, {1, 1, 1}), out_view(st, {1, 1, 3})}),
            "ok");
  // The same sum as in the first call shows that the old state was read before the shifted one
  // replaced it.
  EXPECT_EQ(y1[0], 0.5f + 4321);
  EXPECT_EQ(st, (std::vector<float>{2, 3, 4}));
}

TEST(LinearAttention, StateAliasingPastIsStaged) {
  // has_scale is false, so the scale comes from d_k = 1 and is 1. The linear rule needs neither
  // decay nor beta.
  LinearAttentionSettings s{false, 0.0f, 1, 1, LinearAttentionRule::Linear};
  auto k = make_linear_attention_kernel(s);
  // d_k = d_v = 1, scale 1: S += k v; o = q S.
  std::vector<float> q{2}, kk{3}, v{4}, state{5}, o(1);
  // state is both past_state and the present output, so the ranges overlap and the kernel takes
  // its staging path.
  ASSERT_EQ(run_error(*k, {in_view(q, {1, 1, 1}), in_view(kk, {1, 1, 1}), in_view(v, {1, 1, 1}), in_view(state, {1, 1, 1, 1})},
                      {out_view(o, {1, 1, 1}), out_view(state, {1, 1, 1, 1})}),
            "ok");
  // 5 + 3 * 4 = 17, written back over the past value.
  EXPECT_EQ(state[0], 17.0f);
  // 2 * 17 = 34. Reading before the update would give 2 * 5 = 10.
  EXPECT_EQ(o[0], 34.0f);
  // Two elements match the declared [1, 1, 1, 2], so the view is consistent and only the last
  // dimension is wrong for d_v = 1.
  std::vector<float> wrong{0, 0};
  EXPECT_EQ(run_error(*k, {in_view(q, {1, 1, 1}), in_view(kk, {1, 1, 1}), in_view(v, {1, 1, 1}), in_view(wrong, {1, 1, 1, 2})},
                      {out_view(o, {1, 1, 1})}),
            "kernel execution failed: LinearAttention: past_state must be [B=1, H_kv=1, d_k=1, d_v=1], got [1, 1, "
            "1, 2]");
}


TEST(IndexShare, CapacityModeWritesAtValidLengthAndStaysInCapacity) {
  auto k = make_index_share_kernel(IndexShareSettings{true, 1.0f, 1, 1});
  // B = H = 1, D = 2, capacity 4. Past rows p hold (p, p); the bias is finite
  // at positions 0..2, so the valid length is 3 and the new row lands at 2.
  std::vector<float> q{1, 0}, kn{9, 9}, vn{7, 7};
  std::vector<float> past{0, 0, 1, 1, 2, 2, 3, 3};
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> bias{0, 0, 0, -inf};
  std::vector<int64_t> idx{0, 2};
  std::vector<float> out(2), pk(8), pv(8);
  // pk and pv are separate from past but have its shape. That shape is enough to select capacity
  // mode, without real aliasing.
  auto outs = std::vector{out_view(out, {1, 1, 1, 2}), out_view(pk, {1, 1, 4, 2}), out_view(pv, {1, 1, 4, 2})};
  auto ins = std::vector{in_view(q, {1, 1, 1, 2}), in_view(kn, {1, 1, 1, 2}), in_view(vn, {1, 1, 1, 2}),
                         in_view(past, {1, 1, 4, 2}), in_view(past, {1, 1, 4, 2}), in64_view(idx, {1, 1, 1, 2}),
                         in_view(bias, {1, 1, 1, 4})};
  auto r = k->execute(ins, outs);
  ASSERT_TRUE(r) << r.error().message();
  // Only row 2 changes, from 2, 2 to the new key 9, 9. Row 3 is carried over although it lies
  // beyond the valid length.
  EXPECT_EQ(pk, (std::vector<float>{0, 0, 1, 1, 9, 9, 3, 3}));
  EXPECT_EQ(pv, (std::vector<float>{0, 0, 1, 1, 7, 7, 3, 3}));
  // Scores 0 (row 0) and 9 (row 2): softmax weights 1/(1+e^9) and e^9/(1+e^9) over values 0 and 7.
  const float w2 = 1.0f / (1.0f + std::exp(-9.0f));
  // w2 is about 0.99988, so the output is about 6.9991; the tolerance allows for rounding in the
  // softmax.
  EXPECT_NEAR(out[0], 7 * w2, 1e-5);
  // Position 3 lies beyond the valid length.
  idx = {0, 3};
  // ins still points at idx's storage. The two new values fit the existing capacity, so the call
  // sees them without rebuilding the views.
  r = k->execute(ins, outs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: IndexShare: selected_indices [batch=0, head=0, query=0, "
                                 "column=1]: index 3 is out of range for cache length 3");
  // Without a bias the valid length is unknown; more new rows than the capacity never fit.
  ins.pop_back();
  // pop_back removed attention_bias, the last input; the outputs still have the capacity shape.
  EXPECT_EQ(k->execute(ins, outs).error().message(),
            "kernel execution failed: IndexShare: capacity-mode IndexShare (present aliases fixed-capacity past) "
            "requires attention_bias to carry the valid length");
  // Present outputs of neither the growing [1, 1, 5, 2] nor the capacity shape.
  std::vector<float> six(12);
  ins = std::vector{in_view(q, {1, 1, 1, 2}), in_view(kn, {1, 1, 1, 2}), in_view(vn, {1, 1, 1, 2}),
                    in_view(past, {1, 1, 4, 2}), in_view(past, {1, 1, 4, 2}), in64_view(idx, {1, 1, 1, 2})};
  // One buffer can back both present outputs because the call is expected to fail on their shapes.
  // Six rows match neither 4 + 1 = 5 nor the capacity 4.
  auto bad = std::vector{out_view(out, {1, 1, 1, 2}), out_view(six, {1, 1, 6, 2}), out_view(six, {1, 1, 6, 2})};
  EXPECT_EQ(k->execute(ins, bad).error().message(),
            "kernel execution failed: IndexShare: present_key and present_value shapes must be [1, 1, 5, 2] "
            "(growing) or [1, 1, 4, 2] (fixed capacity)");
  std::vector<float> five(10);
  ins = std::vector{in_view(q, {1, 1, 1, 2}), in_view(five, {1, 1, 5, 2}), in_view(five, {1, 1, 5, 2}),
                    in_view(past, {1, 1, 4, 2}), in_view(past, {1, 1, 4, 2}), in64_view(idx, {1, 1, 1, 2}),
                    in_view(bias, {1, 1, 1, 4})};
  // The bias is back and outs has the capacity shape again, so the number of new rows is what
  // fails.
  EXPECT_EQ(k->execute(ins, outs).error().message(),
            "kernel execution failed: IndexShare: capacity-mode IndexShare: 5 new rows exceed the cache capacity 4");
}

// The compute entry counts inputs and outputs with the factory's texts, for
// callers that reach it without a claim.
TEST(CompressedSparseAttention, ComputeCountsUseTheFactoryTexts) {
  // One dummy element stands behind every input and output. That suffices because the counts are
  // rejected before these shapes matter.
  const std::vector<float> data(1, 0.0f);
  std::vector<float> sink(1);
  const auto run = [&](int64_t ratio, size_t inputs, size_t outputs) {
    // The index settings and the cache format follow the ratio: nonzero with the block format for
    // 4, zero with F32 for 128.
    auto k = make_compressed_sparse_attention_kernel(CompressedSparseAttentionSettings{
        2, 512, 64, ratio, ratio == 4 ? 1 : 0, ratio == 4 ? 128 : 0, ratio == 4 ? 4 : 0, 0.0f,
        ratio == 4 ? csa::CompressedRecordFormat::Fp8E4m3Block64 : csa::CompressedRecordFormat::F32});
    std::vector<ep::TensorView> ins(inputs, in_view(data, {1}));
    std::vector<ep::TensorViewMut> outs(outputs, out_view(sink, {1}));
    return run_error(*k, ins, outs);
  };
  // 11 inputs are acceptable for ratio 128, so the error comes from the fourth output.
  EXPECT_EQ(run(128, 11, 4),
            "kernel execution failed: CompressedSparseAttention: Unsupported: ratio-128 supports exactly 3 outputs, got 4");
  // The twelfth input has position 11, the first of those reserved for ratio 4.
  EXPECT_EQ(run(128, 12, 3),
            "kernel execution failed: CompressedSparseAttention: Unsupported: ratio-4-only inputs (11..=18) are not "
            "supported by the ratio-128 stateful path");
  // 18 inputs end at position 17, one short of the required range.
  EXPECT_EQ(run(4, 18, 5),
            "kernel execution failed: CompressedSparseAttention: ratio-4 requires all eight positional index inputs "
            "(11..=18)");
  // 19 inputs cover positions 0 to 18, so the check gets as far as the output count.
  EXPECT_EQ(run(4, 19, 4), "kernel execution failed: CompressedSparseAttention: ratio-4 requires 5 or 6 outputs, got 4");
}

}  // namespace
}  // namespace ostrel::cpu
