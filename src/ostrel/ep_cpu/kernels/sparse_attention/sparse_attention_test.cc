#include <gtest/gtest.h>

#include <vector>

#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;

ep::TensorView in(const std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorView::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}
ep::TensorView in64(const std::vector<int64_t>& v, std::vector<uint64_t> shape) {
  return ep::TensorView::contiguous(v.data(), v.size() * 8, DataType::Int64, std::move(shape));
}
ep::TensorViewMut out(std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorViewMut::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}

std::string run_error(const ep::Kernel& k, std::vector<ep::TensorView> ins, std::vector<ep::TensorViewMut> outs) {
  auto r = k.execute(ins, outs);
  return r ? std::string("ok") : r.error().message();
}

TEST(SparseKvGather, IndexChecksAndDuplicates) {
  auto k = make_sparse_kv_gather_kernel();
  std::vector<float> cache(2 * 5 * 2);  // [2, 1, 5, 2]
  for (size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(i);
  std::vector<float> sel(2 * 1 * 1 * 2 * 2);
  const std::string prefix = "kernel execution failed: SparseKvGather: ";
  struct Case {
    std::vector<int64_t> idx;
    std::vector<int64_t> valid;  // empty: input absent
    std::string error;
  };
  const Case cases[] = {
      {{4, 4, 0, 3}, {}, "ok"},
      {{-1, 0, 0, 0}, {}, "negative index -1 at [batch=0, group=0, query=0, index=0]"},
      {{1, 2, 0, 0}, {2, 5}, "index 2 at [batch=0, group=0, query=0, index=1] is out of range for valid length 2"},
      {{1, 1, 0, 0}, {2, 6}, "valid_lengths[1]=6 exceeds cache length 5"},
      {{1, 1, 0, 0}, {-1, 2}, "valid_lengths[0] must be non-negative"},
  };
  for (const auto& c : cases) {
    std::vector<ep::TensorView> ins{in(cache, {2, 1, 5, 2}), in64(c.idx, {2, 1, 1, 2})};
    if (!c.valid.empty()) ins.push_back(in64(c.valid, {2}));
    const std::string got = run_error(*k, ins, {out(sel, {2, 1, 1, 2, 2})});
    EXPECT_EQ(got, c.error == "ok" ? c.error : prefix + c.error);
  }
  // Case 0: a duplicated index copies the same row twice.
  std::vector<int64_t> idx{4, 4, 0, 3};
  ASSERT_EQ(run_error(*k, {in(cache, {2, 1, 5, 2}), in64(idx, {2, 1, 1, 2})}, {out(sel, {2, 1, 1, 2, 2})}), "ok");
  EXPECT_EQ(sel, (std::vector<float>{8, 9, 8, 9, 10, 11, 16, 17}));

  std::vector<int64_t> bad_valid{5, 5, 5};
  EXPECT_EQ(run_error(*k, {in(cache, {2, 1, 5, 2}), in64(idx, {2, 1, 1, 2}), in64(bad_valid, {3})},
                      {out(sel, {2, 1, 1, 2, 2})}),
            prefix + "valid_lengths must have shape [2], got [3]");
  EXPECT_EQ(run_error(*k, {in(cache, {2, 1, 5, 2}), in64(idx, {2, 1, 1, 2})}, {out(sel, {2, 1, 2, 2})}),
            prefix + "selected must have shape [2, 1, 1, 2, 2], got [2, 1, 2, 2]");
  std::vector<uint16_t> half(20);
  auto f16 = ep::TensorView::contiguous(half.data(), 40, DataType::Float16, {2, 1, 5, 2});
  EXPECT_EQ(run_error(*k, {f16, in64(idx, {2, 1, 1, 2})}, {out(sel, {2, 1, 1, 2, 2})}),
            prefix + "cache must have dtype Float32, got Float16");
}

TEST(CausalConvWithState, DecodeStepAndStateShift) {
  auto k = make_causal_conv_with_state_kernel(false);
  // B = 1, C = 1, K = 4: L = 1 then L = 2 over the state the first call left.
  std::vector<float> w{1, 10, 100, 1000}, bias{0.5f}, past{1, 2, 3}, x1{4}, y1(1), s1(3);
  ASSERT_EQ(run_error(*k, {in(x1, {1, 1, 1}), in(w, {1, 1, 4}), in(bias, {1, 1}), in(past, {1, 1, 3})},
                      {out(y1, {1, 1, 1}), out(s1, {1, 1, 3})}),
            "ok");
  EXPECT_EQ(y1[0], 0.5f + 1 + 20 + 300 + 4000);
  EXPECT_EQ(s1, (std::vector<float>{2, 3, 4}));
  std::vector<float> x2{5, 6}, y2(2), s2(3);
  ASSERT_EQ(run_error(*k, {in(x2, {1, 1, 2}), in(w, {1, 1, 4}), in(bias, {1}), in(s1, {1, 1, 3})},
                      {out(y2, {1, 1, 2}), out(s2, {1, 1, 3})}),
            "ok");
  EXPECT_EQ(y2, (std::vector<float>{0.5f + 2 + 30 + 400 + 5000, 0.5f + 3 + 40 + 500 + 6000}));
  EXPECT_EQ(s2, (std::vector<float>{4, 5, 6}));
  // The present state may alias past_state: it is staged, not computed in place.
  std::vector<float> st{1, 2, 3};
  ASSERT_EQ(run_error(*k, {in(x1, {1, 1, 1}), in(w, {1, 1, 4}), in(bias, {1}), in(st, {1, 1, 3})},
                      {out(y1, {1, 1, 1}), out(st, {1, 1, 3})}),
            "ok");
  EXPECT_EQ(y1[0], 0.5f + 4321);
  EXPECT_EQ(st, (std::vector<float>{2, 3, 4}));
}

TEST(LinearAttention, StateAliasingPastIsStaged) {
  LinearAttentionSettings s{false, 0.0f, 1, 1, LinearAttentionRule::Linear};
  auto k = make_linear_attention_kernel(s);
  // d_k = d_v = 1, scale 1: S += k v; o = q S.
  std::vector<float> q{2}, kk{3}, v{4}, state{5}, o(1);
  ASSERT_EQ(run_error(*k, {in(q, {1, 1, 1}), in(kk, {1, 1, 1}), in(v, {1, 1, 1}), in(state, {1, 1, 1, 1})},
                      {out(o, {1, 1, 1}), out(state, {1, 1, 1, 1})}),
            "ok");
  EXPECT_EQ(state[0], 17.0f);
  EXPECT_EQ(o[0], 34.0f);
  std::vector<float> wrong{0, 0};
  EXPECT_EQ(run_error(*k, {in(q, {1, 1, 1}), in(kk, {1, 1, 1}), in(v, {1, 1, 1}), in(wrong, {1, 1, 1, 2})},
                      {out(o, {1, 1, 1})}),
            "kernel execution failed: LinearAttention: past_state must be [B=1, H_kv=1, d_k=1, d_v=1], got [1, 1, "
            "1, 2]");
}

}  // namespace
}  // namespace ostrel::cpu
