/*
 * Evaluates an einsum equation on host tensors, from planning at build time to the write of the
 * output. build_einsum_kernel plans the equation and searches a contraction tree once; execute
 * then validates each run, turns the inputs into strided views with one stride per distinct axis,
 * and hands them to route. route picks a plain strided copy, one matrix product, a tree of
 * pairwise steps, or a generic loop nest that also serves when no tree is admitted. Sums run in an
 * accumulator type that can be wider than the stored one, and narrowing waits until the output is
 * stored.
 */
#include "ostrel/ep_cpu/kernels/einsum/einsum_kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <type_traits>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/env.h"
#include "support/half.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

using ir::DataType;
using ir::EinsumAxis;

namespace {

constexpr const char* kModeVar = "VELK_CPU_EINSUM_MODE";

// ---- element traits: storage S, accumulator A ----

template <typename S, typename Acc>
struct Plain {
  using Storage = S;
  using A = Acc;
  // For Int8 this cast extends the sign into uint32_t, so signed products come out right modulo
  // 2^32: -3 loads as 4294967293, times 5 wraps to 4294967281, and the low byte 0xF1 stores as
  // -15. Narrower accumulators would be promoted to signed int in the product, where two large
  // uint16_t values can overflow.
  static A load(S v) { return static_cast<A>(v); }
  static S store(A v) { return static_cast<S>(v); }
};
// Storage differs from A here, and run_gemm_step tests for that: a half input is never used in
// place as a matrix but gathered into float first, and a product never lands directly in the
// output. Tree temporaries stay in float, so rounding to half happens once, at the final store.
struct HalfTraits {
  using Storage = uint16_t;
  using A = float;
  static float load(uint16_t v) { return support::f16_bits_to_f32(v); }
  static uint16_t store(float v) { return support::f32_to_f16_bits(v); }
};
struct BHalfTraits {
  using Storage = uint16_t;
  using A = float;
  static float load(uint16_t v) { return support::bf16_bits_to_f32(v); }
  static uint16_t store(float v) { return support::f32_to_bf16_bits(v); }
};

// The oracle: Float32 and Float16 evaluated in double precision.
struct OracleF32 {
  using Storage = float;
  using A = double;
  static double load(float v) { return v; }
  static float store(double v) { return static_cast<float>(v); }
};
struct OracleF16 {
  using Storage = uint16_t;
  using A = double;
  static double load(uint16_t v) { return support::f16_bits_to_f32(v); }
  // Narrows from double to half in one step. Going through float would round twice, and the second
  // rounding could pick a different half than the exact double calls for.
  static uint16_t store(double v) { return support::f64_to_f16_bits(v); }
};

// Integers accumulate in unsigned arithmetic of at least 32 bits, so sums
// and products wrap instead of overflowing; the store keeps the low bits.
template <typename F>
auto dispatch(DataType t, F&& f) {
  // The trait object carries only its type, and f is instantiated for each trait below. Since the
  // return type is deduced, f must return the same type for all of them, which is why the lambda
  // in route spells out its result type.
  switch (t) {
    case DataType::Float32: return f(Plain<float, float>{});
    case DataType::Float64: return f(Plain<double, double>{});
    case DataType::Float16: return f(HalfTraits{});
    case DataType::BFloat16: return f(BHalfTraits{});
    case DataType::Uint8: return f(Plain<uint8_t, uint32_t>{});
    case DataType::Int8: return f(Plain<int8_t, uint32_t>{});
    case DataType::Uint16: return f(Plain<uint16_t, uint32_t>{});
    case DataType::Int16: return f(Plain<int16_t, uint32_t>{});
    case DataType::Uint32: return f(Plain<uint32_t, uint32_t>{});
    case DataType::Int32: return f(Plain<int32_t, uint32_t>{});
    case DataType::Uint64: return f(Plain<uint64_t, uint64_t>{});
    case DataType::Int64: return f(Plain<int64_t, uint64_t>{});
    default: throw support::InternalError("Einsum element type admitted at the entry");
  }
}

// ---- strided values ----

}  // namespace

// A value as the steps read it: per axis its extent and element stride.
struct EinsumStrided {
  const void* base = nullptr;  // element 0
  // Decides what an offset counts: A elements when set, Storage elements when not. The two sizes
  // differ for Float16 and the small integers, so read looks at this flag before it indexes base.
  bool accumulator = false;    // A-typed temporary rather than an input
  // The three lists run in parallel, one entry per distinct axis. run_view uses only extents and
  // strides, so the view that execute builds over its staging buffer leaves axes empty.
  std::vector<EinsumAxis> axes;
  std::vector<uint64_t> extents;
  std::vector<int64_t> strides;
};

namespace {

// The distinct-axis view of an input: a repeated label reads the diagonal
// through the sum of its strides.
ep::EpResult<EinsumStrided> distinct_view(const ep::TensorView& v, const ir::EinsumOperand& op) {
  EinsumStrided s;
  s.base = static_cast<const std::byte*>(v.data) + v.byte_offset;
  for (const auto& ua : op.unique_axes) {
    // For a contiguous 3 x 3 input labelled `ii` the strides 3 and 1 add up to 4, and the steps 0,
    // 4, 8 walk the diagonal. The extent is taken from the label's first position, so its other
    // positions must have the same extent.
    int64_t stride = 0;
    for (size_t p : ua.positions)
      if (__builtin_add_overflow(stride, v.strides[p], &stride))
        return ep::kernel_failed(
            fmt::format("Einsum diagonal stride overflowed for input #{} axis {}", op.input_index, p));
    s.axes.push_back(ua.axis);
    s.extents.push_back(v.shape[ua.positions[0]]);
    s.strides.push_back(stride);
  }
  return s;
}

// Strides of `v` over `order`: 0 for an axis `v` lacks or holds with extent 1
// against a larger extent (broadcast).
std::vector<int64_t> strides_over(const EinsumStrided& v, const std::vector<EinsumAxis>& order,
                                  const std::map<EinsumAxis, uint64_t>& ext) {
  // The result has one stride per entry of `order`, so operands with different axes can be walked
  // by the same index. With an extent of 1 in `v` against 5 in `ext`, the stride is 0 and all five
  // indexes read the one stored element.
  std::vector<int64_t> out;
  for (const auto& a : order) {
    int64_t s = 0;
    for (size_t i = 0; i < v.axes.size(); ++i)
      if (v.axes[i] == a && !(v.extents[i] == 1 && ext.at(a) != 1)) s = v.strides[i];
    out.push_back(s);
  }
  return out;
}

std::vector<uint64_t> extents_of(const std::vector<EinsumAxis>& axes, const std::map<EinsumAxis, uint64_t>& ext) {
  std::vector<uint64_t> out;
  for (const auto& a : axes) out.push_back(ext.at(a));
  return out;
}

// An empty list gives 1, which makes a scalar output one element and a missing sum one term. An
// extent of 0 gives 0, which the callers use as their sign that there is nothing to visit.
uint64_t product(const std::vector<uint64_t>& v) {
  uint64_t p = 1;
  for (uint64_t e : v) p *= e;  // checked by the plan's binding
  return p;
}

// Calls body(offset_a, offset_b) for every index of `ext` in row-major order,
// with offsets that advance by the two stride lists.
template <typename Body>
void walk2(const std::vector<uint64_t>& ext, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb,
           uint64_t first, uint64_t count, Body&& body) {
  const size_t r = ext.size();
  // Without axes there is just the one element at offset 0, and the code below would index ext[r -
  // 1] out of range.
  if (r == 0) {
    if (count > 0) body(0, 0);
    return;
  }
  std::vector<uint64_t> idx(r, 0);
  int64_t oa = 0, ob = 0;
  uint64_t rem = first;
  // Splits the flat index `first` into per-axis indexes from the innermost axis outwards, so that
  // a parallel range can start anywhere. With extents {2, 3} and first = 4, the inner index is 4 %
  // 3 = 1 and the outer one 4 / 3 = 1. The test for a zero extent keeps the modulo defined for an
  // empty shape.
  for (size_t d = r; d-- > 0;) {
    idx[d] = ext[d] ? rem % ext[d] : 0;
    rem = ext[d] ? rem / ext[d] : 0;
    oa += static_cast<int64_t>(idx[d]) * sa[d];
    ob += static_cast<int64_t>(idx[d]) * sb[d];
  }
  const uint64_t inner = ext[r - 1];
  const int64_t ia = sa[r - 1], ib = sb[r - 1];
  uint64_t done = 0;
  // Needs first + count to stay within the product of the extents, and count to be 0 when an
  // extent is 0. An innermost extent of 0 with a positive count would leave `run` at 0, and the
  // loop would not end.
  while (done < count) {
    // The rest of the innermost row in one tight loop.
    const uint64_t start = idx[r - 1];
    const uint64_t run = std::min<uint64_t>(inner - start, count - done);
    int64_t a = oa, b = ob;
    for (uint64_t i = 0; i < run; ++i, a += ia, b += ib) body(a, b);
    done += run;
    if (done >= count) break;
    // Carry into the outer axes; the innermost restarts at 0.
    oa -= static_cast<int64_t>(start) * ia;
    ob -= static_cast<int64_t>(start) * ib;
    // Only the first row can begin part way in. Its start has just been taken out of both offsets,
    // so they point at column 0, and from here on `start` is 0 for each row.
    idx[r - 1] = 0;
    // Begins at axis r - 2, since the innermost axis was handled by the run. An axis that wraps
    // gives back the extent minus one strides it had gained, and the carry moves on to the next
    // axis out.
    for (size_t d = r - 1; d-- > 0;) {
      if (++idx[d] < ext[d]) {
        oa += sa[d];
        ob += sb[d];
        break;
      }
      oa -= static_cast<int64_t>(ext[d] - 1) * sa[d];
      ob -= static_cast<int64_t>(ext[d] - 1) * sb[d];
      idx[d] = 0;
    }
  }
}

// Work threshold and chunking of the parallel loops.
constexpr uint64_t kParallelWork = grain::kStream.min_work;
// Counted in element reads rather than outputs, so for_outputs divides it by what one output
// costs.
constexpr uint64_t kChunkReads = grain::kStream.chunk;

// Calls body(first, count) over disjoint ranges that together cover all outputs. Ranges may run at
// the same time, so a body may write only what belongs to its own outputs and has to keep its
// running state local.
template <typename Body>
void for_outputs(uint64_t outputs, uint64_t reads_per_output, Body&& body) {
  const uint64_t per = std::max<uint64_t>(reads_per_output, 1);
  // Small work runs inline as a single range. Zero outputs also take this path and still call
  // body(0, 0), so each body must cope with a count of 0.
  if (outputs < 2 || per * outputs < kParallelWork) {
    body(0, outputs);
    return;
  }
  // Expensive outputs get small chunks: if kChunkReads were 1000 and an output cost 300 reads, a
  // chunk would be 3 outputs. When one output costs more than a whole chunk the division gives 0,
  // and the maximum lifts it to 1.
  const uint64_t chunk = std::max<uint64_t>(kChunkReads / per, 1);
  // The callback receives chunk numbers, not output indexes. With 10 outputs and a chunk of 4,
  // chunk 2 covers 8 up to 12, which is clipped to 10 and leaves a count of 2.
  parallel_for(outputs, chunk, [&](uint64_t first, uint64_t end) {
    const uint64_t lo = first * chunk, hi = std::min(outputs, end * chunk);
    if (lo < hi) body(lo, hi - lo);
  });
}

template <typename Tr>
typename Tr::A read(const EinsumStrided& v, int64_t off) {
  if (v.accumulator) return static_cast<const typename Tr::A*>(v.base)[off];
  return Tr::load(static_cast<const typename Tr::Storage*>(v.base)[off]);
}

// ---- generic strided program ----

// out[o] = sum over the summed axes of the product of the operands, written
// through the output's strides.
template <typename Tr>
void run_generic(const ir::EinsumPlan& plan, const std::vector<EinsumStrided>& ops, const std::map<EinsumAxis, uint64_t>& ext,
                 const ep::TensorViewMut& out) {
  using A = typename Tr::A;
  using S = typename Tr::Storage;
  const auto out_ext = extents_of(plan.output_axes, ext);
  const auto red_ext = extents_of(plan.reduced_axes, ext);
  // With no summed axes `reduced` is 1, and an output is a single product of the operands. With a
  // summed axis of extent 0 it is 0, the inner loops are skipped, and the output stores the zero
  // of `A acc{}`.
  const uint64_t outputs = product(out_ext), reduced = product(red_ext);
  std::vector<int64_t> out_strides(out.strides.begin(), out.strides.end());
  S* dst = reinterpret_cast<S*>(static_cast<std::byte*>(out.data) + out.byte_offset);
  const size_t n = ops.size();
  // so[i] and sr[i] are operand i's strides over the output axes and over the summed axes. An
  // operand's offset is then the sum of two parts, `base` for the current output and the steps
  // that `off` adds for the current term.
  std::vector<std::vector<int64_t>> so(n), sr(n);
  for (size_t i = 0; i < n; ++i) {
    so[i] = strides_over(ops[i], plan.output_axes, ext);
    sr[i] = strides_over(ops[i], plan.reduced_axes, ext);
  }
  const size_t ro = out_ext.size(), rr = red_ext.size();
  for_outputs(outputs, reduced * n, [&](uint64_t first, uint64_t count) {
    // for_outputs calls the body even for an empty output, and the modulo by out_ext[d] below
    // would then divide by an extent of 0.
    if (count == 0) return;
    // Odometers over the output and the summed axes, with every operand's
    // offset carried along; nothing is allocated per element.
    std::vector<uint64_t> idx(ro), ridx(rr);
    std::vector<int64_t> base(n, 0), off(n);
    int64_t doff = 0;
    uint64_t rem = first;
    for (size_t d = ro; d-- > 0;) {
      idx[d] = rem % out_ext[d];
      rem /= out_ext[d];
      doff += static_cast<int64_t>(idx[d]) * out_strides[d];
      for (size_t k = 0; k < n; ++k) base[k] += static_cast<int64_t>(idx[d]) * so[k][d];
    }
    for (uint64_t o = 0; o < count; ++o) {
      A acc{};
      if (reduced > 0) {
        // The summed axes restart from the output's own position for each element. Both vectors
        // already have n entries, so the assignment copies without allocating.
        off = base;
        std::fill(ridx.begin(), ridx.end(), 0);
        const uint64_t inner = rr ? red_ext[rr - 1] : 1;
        bool started = false;
        for (uint64_t r = 0; r < reduced; r += inner) {
          // The innermost summed axis in one tight loop.
          for (uint64_t i = 0; i < inner; ++i) {
            // The inner loop computes its offset from i and leaves `off` alone. That is why the
            // carry below starts at the second innermost summed axis and has nothing to undo for
            // the innermost one.
            A p = read<Tr>(ops[0], off[0] + static_cast<int64_t>(i) * (rr ? sr[0][rr - 1] : 0));
            for (size_t k = 1; k < n; ++k)
              p = static_cast<A>(p * read<Tr>(ops[k], off[k] + static_cast<int64_t>(i) * (rr ? sr[k][rr - 1] : 0)));
            // The first term is assigned, not added to zero. In floating point 0.0 + -0.0 is 0.0,
            // so starting from zero would lose the sign of a sum whose terms are all -0.0.
            acc = started ? static_cast<A>(acc + p) : p;
            started = true;
          }
          // With no summed axes rr - 1 wraps around to a huge value, but the rr > 1 test fails
          // before d is used. One summed axis also skips the loop, as the run above has covered it
          // all.
          for (size_t d = rr - 1; rr > 1 && d-- > 0;) {
            if (++ridx[d] < red_ext[d]) {
              for (size_t k = 0; k < n; ++k) off[k] += sr[k][d];
              break;
            }
            for (size_t k = 0; k < n; ++k) off[k] -= static_cast<int64_t>(red_ext[d] - 1) * sr[k][d];
            ridx[d] = 0;
          }
        }
      }
      dst[doff] = Tr::store(acc);
      // Unlike the summed axes, this odometer steps the innermost output axis too, one element at
      // a time. doff and each operand's base move together, so they keep describing the same
      // output index.
      for (size_t d = ro; d-- > 0;) {
        if (++idx[d] < out_ext[d]) {
          doff += out_strides[d];
          for (size_t k = 0; k < n; ++k) base[k] += so[k][d];
          break;
        }
        doff -= static_cast<int64_t>(out_ext[d] - 1) * out_strides[d];
        for (size_t k = 0; k < n; ++k) base[k] -= static_cast<int64_t>(out_ext[d] - 1) * so[k][d];
        idx[d] = 0;
      }
    }
  });
}

// ---- contraction steps ----

}  // namespace

// A GEMM operand: per batch index an element offset, and its row and column
// strides within one matrix.
struct EinsumMatrixOperand {
  const void* base = nullptr;
  bool accumulator = false;
  // One element offset per flat batch index, row-major over the batch axes. An operand broadcast
  // over the batch repeats the same offset, and run_gemm_step takes a right operand whose offsets
  // are all 0 as shared by the whole batch.
  std::vector<int64_t> batch_offsets;
  int64_t row_stride = 0, col_stride = 0;
};

namespace {

// One stride for a group of axes when they address it as a single axis.
std::optional<int64_t> group_stride(const std::vector<uint64_t>& ext, const std::vector<int64_t>& str) {
  // Works outwards from the innermost axis and asks each outer stride to equal the inner stride
  // times the elements inside it. Extents {2, 3} with strides {12, 4} pass, since 12 = 4 * 3, and
  // act as six elements 4 apart; strides {16, 4} leave a gap and give nothing. Axes of extent 1
  // are skipped because their stride is never stepped, and a group with no other axes reports 0.
  std::optional<int64_t> s;
  uint64_t inner = 1;
  for (size_t i = ext.size(); i-- > 0;) {
    if (ext[i] == 1) continue;
    if (!s) {
      s = str[i];
    } else if (str[i] != *s * static_cast<int64_t>(inner)) {
      return std::nullopt;
    }
    inner *= ext[i];
  }
  return s.value_or(0);
}

// In run_gemm_step the slots are fixed by role: 0 for the gathered left operand, 1 for the right
// one and 2 for the product. All three can be in use at once, so they must not share a slot.
template <typename A>
A* scratch_for(ScratchLease& lease, size_t slot, uint64_t count) {
  return static_cast<A*>(lease.get(slot, count * sizeof(A)));
}

// Gathers `v` over `order` into a contiguous A buffer.
template <typename Tr>
void gather(const EinsumStrided& v, const std::vector<EinsumAxis>& order, const std::map<EinsumAxis, uint64_t>& ext,
            typename Tr::A* out) {
  const auto e = extents_of(order, ext);
  const auto s = strides_over(v, order, ext);
  const uint64_t count = product(e);
  if (count == 0) return;
  // Row-major strides of the packed destination, for example {3, 1} for extents {2, 3}. The
  // destination offset then equals the flat index, so parallel ranges write separate stretches of
  // `out`.
  std::vector<int64_t> unit(e.size(), 0);
  if (!unit.empty()) {
    int64_t stride = 1;
    for (size_t d = e.size(); d-- > 0;) {
      unit[d] = stride;
      stride *= static_cast<int64_t>(e[d]);
    }
  }
  for_outputs(count, 1, [&](uint64_t first, uint64_t n) {
    walk2(e, s, unit, first, n, [&](int64_t src, int64_t dst) { out[dst] = read<Tr>(v, src); });
  });
}

// Batched C[b] = L[b] * R[b] in A arithmetic; C is contiguous [batch, m, n].
template <typename A>
void batched_loops(const EinsumMatrixOperand& l, const EinsumMatrixOperand& r, uint64_t batch, uint64_t m, uint64_t k, uint64_t n,
                   A* c) {
  const A* lb = static_cast<const A*>(l.base);
  const A* rb = static_cast<const A*>(r.base);
  // Work is split by rows across all matrices, so one large matrix and many small ones both spread
  // over the threads. With m = 4, row 9 is row 1 of batch entry 2. A row of C belongs to a single
  // range, which can therefore clear and accumulate it without locking.
  for_outputs(batch * m, k * n, [&](uint64_t first, uint64_t count) {
    for (uint64_t row = first; row < first + count; ++row) {
      const uint64_t b = row / m, i = row % m;
      A* crow = c + row * n;
      const A* lrow = lb + l.batch_offsets[b] + static_cast<int64_t>(i) * l.row_stride;
      const A* rm = rb + r.batch_offsets[b];
      for (uint64_t j = 0; j < n; ++j) crow[j] = A{};
      // Adds p times over a whole row of C instead of finishing one element at a time, so the
      // right operand is read along its rows. Unsigned accumulators wrap here, which keeps the low
      // bits that the store needs.
      for (uint64_t p = 0; p < k; ++p) {
        const A a = lrow[static_cast<int64_t>(p) * l.col_stride];
        const A* rrow = rm + static_cast<int64_t>(p) * r.row_stride;
        for (uint64_t j = 0; j < n; ++j) crow[j] = static_cast<A>(crow[j] + a * rrow[static_cast<int64_t>(j) * r.col_stride]);
      }
    }
  });
}

void batched_sgemm(const EinsumMatrixOperand& l, const EinsumMatrixOperand& r, uint64_t batch, uint64_t m, uint64_t k, uint64_t n,
                   float* c, uint64_t ldc) {
  if (n == 1 || m == 1) {
    // Matrix-vector shapes: plain dot products and row updates beat the
    // blocked product's packing.
    const float* lb = static_cast<const float*>(l.base);
    const float* rb = static_cast<const float*>(r.base);
    for_outputs(batch * m, k * n, [&](uint64_t first, uint64_t count) {
      for (uint64_t row = first; row < first + count; ++row) {
        const uint64_t b = row / m, i = row % m;
        const float* a = lb + l.batch_offsets[b] + static_cast<int64_t>(i) * l.row_stride;
        const float* bm = rb + r.batch_offsets[b];
        float* crow = c + b * m * ldc + i * ldc;
        if (n == 1) {
          float acc = 0.0f;
          // Both loops add the same terms in the same order; the contiguous one only drops the
          // stride arithmetic.
          if (l.col_stride == 1 && r.row_stride == 1) {
            for (uint64_t p = 0; p < k; ++p) acc += a[p] * bm[p];
          } else {
            for (uint64_t p = 0; p < k; ++p)
              acc += a[static_cast<int64_t>(p) * l.col_stride] * bm[static_cast<int64_t>(p) * r.row_stride];
          }
          crow[0] = acc;
          continue;
        }
        for (uint64_t j = 0; j < n; ++j) crow[j] = 0.0f;
        for (uint64_t p = 0; p < k; ++p) {
          const float x = a[static_cast<int64_t>(p) * l.col_stride];
          const float* brow = bm + static_cast<int64_t>(p) * r.row_stride;
          if (r.col_stride == 1) {
            for (uint64_t j = 0; j < n; ++j) crow[j] += x * brow[j];
          } else {
            for (uint64_t j = 0; j < n; ++j) crow[j] += x * brow[static_cast<int64_t>(j) * r.col_stride];
          }
        }
      }
    });
    return;
  }
  auto one = [&](uint64_t b) {
    const float* a = static_cast<const float*>(l.base) + l.batch_offsets[b];
    const float* bb = static_cast<const float*>(r.base) + r.batch_offsets[b];
    // A unit row stride means the matrix is stored column by column, which sgemm reads as a
    // transposed operand. When both strides are 1 it counts as plain, which matches the choice
    // direct_matrix makes.
    const bool ta = l.row_stride == 1 && l.col_stride != 1, tb = r.row_stride == 1 && r.col_stride != 1;
    // The leading dimension is the stride that is not the unit one. The call below raises it to at
    // least the length of one stored line, which is k for a plain left operand and m for a
    // transposed one.
    const size_t lda = static_cast<size_t>(ta ? l.col_stride : l.row_stride);
    const size_t ldb = static_cast<size_t>(tb ? r.col_stride : r.row_stride);
    sgemm(ta, tb, m, n, k, 1.0f, a, std::max<size_t>(lda, ta ? m : k), bb, std::max<size_t>(ldb, tb ? k : n), 0.0f,
          c + b * m * ldc, ldc);
  };
  const size_t threads = process_task_pool().thread_count();
  // The batch is spread over the pool when it has an entry for every thread, or when one product
  // is under 64 * 64 * 64 = 262144 multiply-adds. A few large products are issued one after
  // another instead.
  if (batch >= 2 && (batch >= threads || m * n * k < 64 * 64 * 64)) {
    // With a chunk of 1 the chunk numbers handed to the callback are the batch indexes themselves.
    parallel_for(batch, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t b = first; b < end; ++b) one(b);
    });
  } else {
    for (uint64_t b = 0; b < batch; ++b) one(b);
  }
}

// A matrix operand straight from `v` when its rows or columns are unit
// stride (float inputs only), else nothing.
std::optional<EinsumMatrixOperand> direct_matrix(const EinsumStrided& v, const std::vector<EinsumAxis>& batch,
                                           const std::vector<EinsumAxis>& rows, const std::vector<EinsumAxis>& cols,
                                           const std::map<EinsumAxis, uint64_t>& ext) {
  auto rs = group_stride(extents_of(rows, ext), strides_over(v, rows, ext));
  auto cs = group_stride(extents_of(cols, ext), strides_over(v, cols, ext));
  if (!rs || !cs) return std::nullopt;
  const auto nr = static_cast<int64_t>(product(extents_of(rows, ext)));
  const auto nc = static_cast<int64_t>(product(extents_of(cols, ext)));
  // A single row or column leaves its stride free.
  if (nr <= 1) rs = std::max<int64_t>(nc, 1);
  // A column vector with row stride 7 gets column stride 1 and stays plain with a leading
  // dimension of 7. Without this its meaningless column stride, 0 for instance, would fail both
  // tests below and force a gather.
  if (nc <= 1) cs = 1;
  // sgemm wants one unit stride and a leading dimension covering the other.
  const bool plain = *cs == 1 && *rs >= nc;
  // A 3 x 4 matrix with strides 4 and 1 is plain. Seen as its transpose, 4 x 3 with strides 1 and
  // 4, it has a unit row stride and a column stride that covers all 4 rows, so it passes here.
  const bool trans = !plain && *rs == 1 && *cs >= nr;
  // Operands with both strides above 1, with negative strides, or broadcast over several rows or
  // columns end up here. The caller then gathers them into a contiguous buffer.
  if (!plain && !trans) return std::nullopt;
  EinsumMatrixOperand m;
  m.base = v.base;
  m.row_stride = *rs;
  m.col_stride = *cs;
  const auto be = extents_of(batch, ext);
  const auto bs = strides_over(v, batch, ext);
  const uint64_t nb = product(be);
  m.batch_offsets.resize(nb);
  std::vector<int64_t> zero(be.size(), 0);
  uint64_t i = 0;
  // walk2 visits the batch indexes in row-major order, so a running counter is enough to place the
  // offsets, and the second stride list is all zeros because its offset is ignored. Without batch
  // axes it makes one call and stores the single offset 0.
  walk2(be, bs, zero, 0, nb, [&](int64_t off, int64_t) { m.batch_offsets[i++] = off; });
  return m;
}

// One pairwise contraction: [batch, M, K] x [batch, K, N] -> [batch, M, N].
// The result goes to `out_acc` (contiguous A) or, when `final_out` is set,
// through the output permutation into the node's output.
struct GemmShape {
  std::vector<EinsumAxis> batch, m, k, n;
  std::vector<EinsumAxis> out_axes;  // the axes of the result value
  std::vector<size_t> permutation;   // per output axis: index in [batch, M, N]
};

// Packs a batch-shared right operand (a constant weight) once; nothing when
// the operand is not a constant.
using Packer = std::function<std::shared_ptr<const PackedB>(const EinsumMatrixOperand&, uint64_t k, uint64_t n)>;

// Picks where the product lands, brings each operand into matrix form either in place or by
// gathering, multiplies, and scatters if the axes or the type still differ from the output.
// Callers set exactly one of out_acc and final_out.
template <typename Tr>
void run_gemm_step(const EinsumStrided& l, const EinsumStrided& r, const GemmShape& g, const std::map<EinsumAxis, uint64_t>& ext,
                   ScratchLease& lease, typename Tr::A* out_acc, const ep::TensorViewMut* final_out,
                   const Packer& packer = {}) {
  using A = typename Tr::A;
  using S = typename Tr::Storage;
  const uint64_t B = product(extents_of(g.batch, ext)), M = product(extents_of(g.m, ext)),
                 K = product(extents_of(g.k, ext)), N = product(extents_of(g.n, ext));
  std::vector<EinsumAxis> bmn = g.batch;
  bmn.insert(bmn.end(), g.m.begin(), g.m.end());
  bmn.insert(bmn.end(), g.n.begin(), g.n.end());
  bool identity = true;
  for (size_t i = 0; i < g.permutation.size(); ++i) identity &= g.permutation[i] == i;
  const uint64_t total = B * M * N;
  // Where the product lands: the caller's buffer, the output itself, or scratch.
  A* c = out_acc;
  bool direct_out = false;
  if (final_out) {
    // Writing in place needs the accumulator to be the storage type itself, which holds for
    // Float32, Float64, Uint32 and Uint64. Int32 accumulates in uint32_t and so goes through
    // scratch and Tr::store, like the narrower types.
    if constexpr (std::is_same_v<S, A>) {
      if (identity && final_out->is_contiguous()) {
        c = reinterpret_cast<A*>(static_cast<std::byte*>(final_out->data) + final_out->byte_offset);
        direct_out = true;
      }
    }
    if (!direct_out) c = scratch_for<A>(lease, 2, total);
  }
  if (total == 0) return;
  // A sum over no elements is zero. The fill goes to `c`, so a result held in scratch still passes
  // through the scatter below.
  if (K == 0) {
    std::fill(c, c + total, A{});
  } else {
    std::vector<EinsumAxis> lm = g.batch, rk = g.batch;
    std::optional<EinsumMatrixOperand> lo, ro;
    if constexpr (std::is_same_v<A, float>) {
      if (!l.accumulator && std::is_same_v<S, float>) lo = direct_matrix(l, g.batch, g.m, g.k, ext);
      if (!r.accumulator && std::is_same_v<S, float>) ro = direct_matrix(r, g.batch, g.k, g.n, ext);
      // A temporary holds float whatever the inputs' type is. In a Float16 tree it can thus be
      // used in place, while the Float16 inputs themselves have to be gathered.
      if (l.accumulator) lo = direct_matrix(l, g.batch, g.m, g.k, ext);
      if (r.accumulator) ro = direct_matrix(r, g.batch, g.k, g.n, ext);
    }
    auto packed = [&](const EinsumStrided& v, const std::vector<EinsumAxis>& rows, const std::vector<EinsumAxis>& cols,
                      uint64_t nr, uint64_t nc, size_t slot) {
      std::vector<EinsumAxis> order = g.batch;
      order.insert(order.end(), rows.begin(), rows.end());
      order.insert(order.end(), cols.begin(), cols.end());
      // An operand broadcast along the whole batch is gathered once.
      auto bs = strides_over(v, g.batch, ext);
      // Without batch axes the list is empty and all_of is true, which fits: B is 1 and the one
      // offset is 0. When shared, the batch axes are dropped from the gather, the buffer holds one
      // matrix, and each batch entry points at it.
      bool shared = std::all_of(bs.begin(), bs.end(), [](int64_t s) { return s == 0; });
      std::vector<EinsumAxis> gathered = shared ? std::vector<EinsumAxis>(order.begin() + static_cast<std::ptrdiff_t>(g.batch.size()), order.end()) : order;
      A* buf = scratch_for<A>(lease, slot, (shared ? 1 : B) * nr * nc);
      gather<Tr>(v, gathered, ext, buf);
      EinsumMatrixOperand m;
      m.base = buf;
      m.accumulator = true;
      m.row_stride = static_cast<int64_t>(nc);
      m.col_stride = 1;
      m.batch_offsets.resize(B);
      for (uint64_t b = 0; b < B; ++b) m.batch_offsets[b] = shared ? 0 : static_cast<int64_t>(b * nr * nc);
      return m;
    };
    EinsumMatrixOperand L = lo ? *lo : packed(l, g.m, g.k, M, K, 0);
    EinsumMatrixOperand R = ro ? *ro : packed(r, g.k, g.n, K, N, 1);
    if constexpr (std::is_same_v<A, float>) {
      // A right operand shared by every batch entry with a plain left one is
      // one tall product.
      bool r_shared = std::all_of(R.batch_offsets.begin(), R.batch_offsets.end(), [](int64_t o) { return o == 0; });
      // The left matrices must follow each other without a gap: with M = 2 and a row stride of 5,
      // the entries have to start at 0, 10, 20. They then read as one matrix of B * M rows, whose
      // product has the same contiguous layout as the batch of results. Column-stored matrices
      // cannot be stacked this way, hence the unit column stride.
      bool l_tall = L.col_stride == 1 && B > 1 && [&] {
        for (uint64_t b = 0; b < B; ++b)
          if (L.batch_offsets[b] != static_cast<int64_t>(b * M) * L.row_stride) return false;
        return true;
      }();
      // A PackedB holds a single matrix, so packing is tried only when the whole batch shares the
      // right operand. run_tree passes no packer, and its steps take the unpacked branches.
      std::shared_ptr<const PackedB> pb = (r_shared && packer) ? packer(R, K, N) : nullptr;
      if (pb != nullptr) {
        // A constant right operand packed once for every run.
        const bool ta = L.row_stride == 1 && L.col_stride != 1;
        const size_t lda = static_cast<size_t>(std::max<int64_t>(ta ? L.col_stride : L.row_stride, ta ? M : K));
        if (l_tall || B == 1) {
          sgemm_packed(ta, B * M, 1.0f, static_cast<const float*>(L.base) + L.batch_offsets[0], lda, *pb, 0.0f, c, N);
        } else {
          for (uint64_t b = 0; b < B; ++b)
            sgemm_packed(ta, M, 1.0f, static_cast<const float*>(L.base) + L.batch_offsets[b], lda, *pb, 0.0f,
                         c + b * M * N, N);
        }
      } else if (r_shared && l_tall) {
        // batched_sgemm reads one offset per batch entry, so the copies carry just the first, and
        // the row count grows from M to B * M.
        EinsumMatrixOperand L1 = L, R1 = R;
        L1.batch_offsets = {L.batch_offsets[0]};
        R1.batch_offsets = {R.batch_offsets[0]};
        batched_sgemm(L1, R1, 1, B * M, K, N, c, N);
      } else {
        batched_sgemm(L, R, B, M, K, N, c, N);
      }
    } else {
      // Integer and Float64 steps read gathered accumulator buffers.
      batched_loops<A>(L, R, B, M, K, N, c);
    }
  }
  // A temporary already has the layout its reader expects, and a direct product is already in the
  // output.
  if (!final_out || direct_out) return;
  // Scatter [batch, M, N] into the output axes order.
  std::vector<uint64_t> bmn_ext = extents_of(bmn, ext);
  std::vector<int64_t> bmn_unit(bmn.size());
  int64_t st = 1;
  for (size_t d = bmn.size(); d-- > 0;) {
    bmn_unit[d] = st;
    st *= static_cast<int64_t>(bmn_ext[d]);
  }
  std::vector<uint64_t> oe;
  std::vector<int64_t> src;
  // Lists the product's extents and strides in output order. For a 2 x 3 product with permutation
  // {1, 0} the output extents are {3, 2} and the source strides {1, 3}, so output element (n, m)
  // reads c[3 m + n].
  for (size_t j = 0; j < g.permutation.size(); ++j) {
    oe.push_back(bmn_ext[g.permutation[j]]);
    src.push_back(bmn_unit[g.permutation[j]]);
  }
  S* dst = reinterpret_cast<S*>(static_cast<std::byte*>(final_out->data) + final_out->byte_offset);
  std::vector<int64_t> dstr(final_out->strides.begin(), final_out->strides.end());
  for_outputs(total, 1, [&](uint64_t first, uint64_t n) {
    walk2(oe, src, dstr, first, n, [&](int64_t s, int64_t d) { dst[d] = Tr::store(c[s]); });
  });
}

// A view step: sums the axes of one input that nothing else uses.
template <typename Tr>
void run_view_step(const EinsumStrided& in, const ir::ViewStep& v, const std::map<EinsumAxis, uint64_t>& ext,
                   typename Tr::A* out) {
  using A = typename Tr::A;
  const auto re = extents_of(v.retained_axes, ext), de = extents_of(v.reduced_axes, ext);
  const auto rs = strides_over(in, v.retained_axes, ext), ds = strides_over(in, v.reduced_axes, ext);
  const uint64_t count = product(re), red = product(de);
  // Strides of the contiguous result over the retained axes. The outer walk moves through the
  // input and the result together, and the inner walk adds up the reduced axes from that input
  // position.
  std::vector<int64_t> unit(re.size());
  int64_t st = 1;
  for (size_t d = re.size(); d-- > 0;) {
    unit[d] = st;
    st *= static_cast<int64_t>(re[d]);
  }
  std::vector<int64_t> zero(de.size(), 0);
  for_outputs(count, red, [&](uint64_t first, uint64_t n) {
    walk2(re, rs, unit, first, n, [&](int64_t s, int64_t d) {
      A acc{};
      // As in run_generic, the first element is assigned so that the sign of a zero survives. An
      // empty reduction never starts and leaves the zero in acc.
      bool started = false;
      walk2(de, ds, zero, 0, red, [&](int64_t o, int64_t) {
        A x = read<Tr>(in, s + o);
        acc = started ? static_cast<A>(acc + x) : x;
        started = true;
      });
      out[d] = acc;
    });
  });
}

// Runs the scheduled steps in order. Value ids below inputs.size() are the node's inputs and
// higher ones are temporaries, which `values` describes and `owned` keeps alive. The schedule's
// slots and last_step must be right, since buffers are reused on their word.
template <typename Tr>
void run_tree(const ir::EinsumPlan& plan, const ir::ScoredContraction& cand, const std::vector<EinsumStrided>& inputs,
              const std::map<EinsumAxis, uint64_t>& ext, const ep::TensorViewMut& out, ScratchLease& lease) {
  using A = typename Tr::A;
  std::map<size_t, EinsumStrided> values;
  std::map<size_t, std::vector<A>> owned;
  // Each temporary lives in the slot the schedule gave it; a released
  // buffer is parked in its slot and reused by the next temporary there.
  std::map<size_t, const ir::ContractionTemporary*> spec;
  uint64_t slots = 0;
  for (const auto& tmp : cand.temporaries) {
    spec[tmp.value] = &tmp;
    slots = std::max<uint64_t>(slots, tmp.slot + 1);
  }
  std::vector<std::vector<A>> parked(slots);
  auto value = [&](size_t id) -> const EinsumStrided& {
    if (id < inputs.size()) return inputs[id];
    return values.at(id);
  };
  auto make_temp = [&](size_t id, const std::vector<EinsumAxis>& axes) {
    auto e = extents_of(axes, ext);
    auto& buf = owned[id];
    // Takes over the buffer parked in this slot, so its capacity is reused when it is large
    // enough. The assign after it sets the new size and clears old contents, and base is read only
    // then, because assign may reallocate.
    buf = std::move(parked.at(spec.at(id)->slot));
    buf.assign(product(e), A{});
    EinsumStrided s;
    s.base = buf.data();
    s.accumulator = true;
    s.axes = axes;
    s.extents = e;
    int64_t st = 1;
    s.strides.assign(e.size(), 0);
    for (size_t d = e.size(); d-- > 0;) {
      s.strides[d] = st;
      st *= static_cast<int64_t>(e[d]);
    }
    values[id] = s;
    return buf.data();
  };
  for (size_t t = 0; t < cand.steps.size(); ++t) {
    const auto& step = cand.steps[t];
    if (!step.is_gemm) {
      const auto& v = step.view;
      A* dst = make_temp(v.output, v.retained_axes);
      run_view_step<Tr>(value(v.input), v, ext, dst);
      continue;
    }
    const auto& g = step.gemm;
    GemmShape shape{g.batch_axes, g.m_axes, g.k_axes, g.n_axes, g.output_axes, g.output_permutation};
    // The root product goes through the output permutation straight into the node's output and
    // gets no temporary. Only this branch checks for the root, so the last result of a tree has to
    // come from a GEMM step.
    const bool root = g.output == cand.root;
    if (root) {
      run_gemm_step<Tr>(value(g.left), value(g.right), shape, ext, lease, nullptr, &out);
    } else {
      A* dst = make_temp(g.output, g.output_axes);
      run_gemm_step<Tr>(value(g.left), value(g.right), shape, ext, lease, dst, nullptr);
    }
    // Temporaries read for the last time go back to their slots.
    for (size_t id : {g.left, g.right}) {
      auto it = spec.find(id);
      // Inputs have no entry in `spec` and are never released. The `owned` test covers a step
      // whose left and right are the same value: the first pass has already parked it, and the
      // second must not park an empty buffer over it.
      if (it == spec.end() || it->second->last_step != t || !owned.contains(id)) continue;
      parked[it->second->slot] = std::move(owned[id]);
      owned.erase(id);
      values.erase(id);
    }
  }
  (void)plan;
}

// A plain strided copy of the permuted (and diagonal) view of one input.
void run_view(const EinsumStrided& src, const std::vector<size_t>& perm, const ep::TensorViewMut& out, uint64_t width) {
  // perm[j] names the source axis behind output axis j, so reordering the extents and strides is
  // the whole transpose. A repeated label was already folded into one stride by distinct_view.
  std::vector<uint64_t> e;
  std::vector<int64_t> s;
  for (size_t p : perm) {
    e.push_back(src.extents[p]);
    s.push_back(src.strides[p]);
  }
  const auto* in = static_cast<const std::byte*>(src.base);
  auto* dst = static_cast<std::byte*>(out.data) + out.byte_offset;
  std::vector<int64_t> ds(out.strides.begin(), out.strides.end());
  const uint64_t count = product(e);
  auto copy = [&](auto word) {
    using W = decltype(word);
    const W* src = reinterpret_cast<const W*>(in);
    W* to = reinterpret_cast<W*>(dst);
    for_outputs(count, 1, [&](uint64_t first, uint64_t n) {
      walk2(e, s, ds, first, n, [&](int64_t a, int64_t b) { to[b] = src[a]; });
    });
  };
  // Elements are copied as unsigned words of the same width, so no conversion takes place and the
  // bits of a NaN or a half value arrive unchanged.
  switch (width) {
    case 1: copy(uint8_t{}); break;
    case 2: copy(uint16_t{}); break;
    case 4: copy(uint32_t{}); break;
    case 8: copy(uint64_t{}); break;
    default: throw support::InternalError("Einsum element width is 1, 2, 4 or 8 bytes");
  }
}

// [first, end) byte range a view can touch; empty for zero elements.
template <typename View>
std::pair<uintptr_t, uintptr_t> byte_span(const View& v, uint64_t width) {
  // Negative strides extend the low end and positive ones the high end, with hi starting at 1 to
  // include the last element itself. Three elements at stride -2 and width 4 give lo = -4 and hi =
  // 1, so the range runs from base - 16 to base + 4. The 128-bit type keeps extent times stride
  // from overflowing.
  __int128 lo = 0, hi = 1;
  for (size_t d = 0; d < v.shape.size(); ++d) {
    if (v.shape[d] == 0) return {0, 0};
    __int128 reach = static_cast<__int128>(v.shape[d] - 1) * v.strides[d];
    (reach < 0 ? lo : hi) += reach;
  }
  const auto base = reinterpret_cast<uintptr_t>(v.data) + v.byte_offset;
  return {static_cast<uintptr_t>(static_cast<__int128>(base) + lo * static_cast<__int128>(width)),
          static_cast<uintptr_t>(static_cast<__int128>(base) + hi * static_cast<__int128>(width))};
}

// Compares whole ranges, not single elements. Two interleaved views that share no byte can still
// count as overlapping, which costs execute a staged copy but does not change the result. Empty
// views never overlap.
bool spans_overlap(const ep::TensorView& in, const ep::TensorViewMut& out, uint64_t width) {
  auto [a0, a1] = byte_span(in, width);
  auto [b0, b1] = byte_span(out, width);
  return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

std::string shape_text(std::span<const uint64_t> s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// Tensors of these two kinds are read and written through plain pointers. For other kinds execute
// returns an error before it touches their memory.
bool host_accessible(const ir::DeviceId& d) {
  auto k = d.device_type.kind();
  return k == ir::DeviceType::Kind::Cpu || k == ir::DeviceType::Kind::Mlx;
}

}  // namespace

ep::EpResult<EinsumMode> einsum_mode_from_env() {
  const char* raw = std::getenv(kModeVar);
  if (raw == nullptr) return EinsumMode::Optimized;
  // The comparison ignores ASCII case but does not trim: `ORACLE` is accepted, while ` oracle ` is
  // an error. Trimming serves only the last test, where a blank value means the default, as if the
  // variable were unset.
  std::string v(raw);
  if (!support::is_valid_utf8(v))
    return ep::kernel_failed(fmt::format(
        "Einsum: {} is not valid UTF-8. HOW: unset it or use `optimized`, `generic-native`, or `oracle`.", kModeVar));
  std::string lower = v;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "optimized") return EinsumMode::Optimized;
  if (lower == "generic-native" || lower == "generic") return EinsumMode::GenericNative;
  if (lower == "oracle") return EinsumMode::Oracle;
  if (support::trim_unicode_space(v).empty()) return EinsumMode::Optimized;
  return ep::kernel_failed(fmt::format(
      "Einsum: {}={} is invalid. HOW: use `optimized` (default), `generic-native`, or `oracle` for a high-precision "
      "correctness diagnostic.",
      kModeVar, v));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_einsum_kernel(const ep::KernelNodeInfo& node,
                                                              std::optional<uint64_t> opset,
                                                              ep::KnownInputShapes input_shapes,
                                                              std::shared_ptr<void> state, uint8_t mode_byte) {
  const auto* attr = node.attribute("equation");
  if (attr == nullptr)
    return ep::kernel_failed(
        "Einsum: missing required string attribute `equation`. HOW: export the node with its ONNX equation "
        "attribute.");
  const auto text = attr->as_str();
  if (!text)
    return ep::kernel_failed(
        "Einsum: attribute `equation` must be valid UTF-8 STRING data. HOW: encode an ASCII einsum equation such as "
        "`ik,kj->ij`.");
  std::vector<ir::Shape> shapes;
  for (const auto& s : input_shapes) {
    ir::Shape d;
    for (uint64_t e : s) d.push_back(ir::Dim::Static(e));
    shapes.push_back(std::move(d));
  }
  bool bf16 = false;
  // Opsets from 1 to 11 are refused and BFloat16 is admitted from 28 on. A missing opset, or one
  // outside 1 to 1000, skips the check and leaves BFloat16 off.
  if (opset && *opset >= 1 && *opset <= 1000) {
    if (*opset < 12) return ep::kernel_failed(fmt::format("Einsum: {}", ir::einsum_opset_error(*opset)));
    bf16 = *opset >= 28;
  }
  const std::string eq = ir::normalize_einsum_equation(*text);
  auto parsed = ir::EinsumEquation::parse(eq, shapes.size());
  tl::expected<ir::EinsumPlan, ir::EinsumError> plan =
      parsed ? ir::EinsumPlan::build(eq, *parsed, shapes, bf16) : tl::unexpected(parsed.error());
  if (!plan)
    return ep::kernel_failed(fmt::format("Einsum: canonical planning failed for `{}`: {}", eq, plan.error().message()));
  EinsumMode mode;
  // 255 means that the caller fixes no mode and the environment decides. An invalid variable then
  // fails the build of the kernel, not a later run.
  if (mode_byte != 255) {
    mode = static_cast<EinsumMode>(mode_byte);
  } else {
    auto m = einsum_mode_from_env();
    if (!m) return tl::unexpected(m.error());
    mode = *m;
  }
  // The tree choice depends only on the shapes, which every run must repeat:
  // it is searched once here.
  std::optional<ir::ConcreteContractionChoice> choice;
  if (plan->strategy == ir::EinsumStrategyKind::Tree) {
    std::vector<std::vector<uint64_t>> concrete(input_shapes.begin(), input_shapes.end());
    auto r = plan->resolve_with_tree_search(concrete, 4);
    // A failed or empty search is not an error here. `choice` stays empty, admitted_tree then
    // returns null, and the equation runs through run_generic.
    if (r && *r) choice = std::move(**r);
  }
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<EinsumKernel>(std::move(*plan), mode, std::move(state), std::move(choice)));
}

EinsumKernel::EinsumKernel(ir::EinsumPlan plan, EinsumMode mode, std::shared_ptr<void> state,
                           std::optional<ir::ConcreteContractionChoice> tree_choice)
    : plan_(std::move(plan)), mode_(mode), state_(std::move(state)), tree_(std::move(tree_choice)) {
  if (plan_.strategy == ir::EinsumStrategyKind::Gemm) {
    const auto& g = plan_.gemm;
    // The estimate is twice the product of the four flat extents, for example 2 * 1 * 2 * 3 * 4 =
    // 48. When an extent is unknown or the result exceeds INT64_MAX, estimate_ keeps the value it
    // was declared with.
    if (g.flat_batch && g.flat_m && g.flat_n && g.flat_k) {
      unsigned __int128 w = 2;
      for (uint64_t f : {*g.flat_batch, *g.flat_m, *g.flat_n, *g.flat_k}) w *= f;
      if (w <= static_cast<unsigned __int128>(INT64_MAX)) estimate_ = static_cast<uint64_t>(w);
    }
  }
}

EinsumKernel::~EinsumKernel() = default;

void EinsumKernel::set_constant_inputs(std::span<const uint8_t> flags) {
  // Flags missing from a short span count as not constant. route reads the flag of input 1 to
  // decide whether the right operand may be packed and kept.
  constant_[0] = !flags.empty() && flags[0] != 0;
  constant_[1] = flags.size() > 1 && flags[1] != 0;
}

std::shared_ptr<EinsumScratchPool> EinsumKernel::scratch_pool() const {
  // An unchecked cast: the state given to the constructor must be an EinsumScratchPool or null.
  return std::static_pointer_cast<EinsumScratchPool>(state_);
}

std::shared_ptr<const PackedB> EinsumKernel::packed_weight(const EinsumMatrixOperand& m, uint64_t k, uint64_t n) const {
  // The lock is held while packing, so concurrent first runs wait and share one result instead of
  // each packing its own. The returned shared_ptr keeps a pack alive for its user even if another
  // call replaces packed_ meanwhile.
  std::lock_guard<std::mutex> lock(pack_mu_);
  const bool tb = m.row_stride == 1 && m.col_stride != 1;
  const size_t ldb = static_cast<size_t>(std::max<int64_t>(tb ? m.col_stride : m.row_stride, static_cast<int64_t>(tb ? k : n)));
  const float* data = static_cast<const float*>(m.base) + m.batch_offsets[0];
  // Only the address is compared, not the contents, the shape or the strides. This relies on the
  // operand being constant and on every run repeating the same shapes; new data written to the
  // same address would go unnoticed.
  if (!packed_ || packed_key_ != data) {
    packed_ = std::make_shared<PackedB>(pack_b(tb, k, n, data, ldb, SgemmPath::Auto, PackTime::Run));
    packed_key_ = data;
  }
  return packed_;
}

uint64_t EinsumKernel::accumulator_width(DataType t) {
  switch (t) {
    case DataType::Float64: case DataType::Int64: case DataType::Uint64: return 8;
    case DataType::Int16: case DataType::Uint16: return 2;
    case DataType::Int8: case DataType::Uint8: return 1;
    default: return 4;  // Float32, Int32, Uint32, and Float16/BFloat16 in single precision
  }
}

ep::EpResult<const ir::ConcreteCandidate*> EinsumKernel::admitted_tree(const std::map<EinsumAxis, uint64_t>& ext,
                                                                        std::span<const uint64_t> out_shape,
                                                                        uint64_t width) const {
  // Null means that no tree is available, not a failure, and route falls back to run_generic. The
  // same holds when every candidate is passed over below.
  if (!tree_) return nullptr;
  const std::string& eq = plan_.equation;
  auto out_count = ir::checked_element_count(out_shape);
  if (!out_count) return ep::kernel_failed("Einsum contraction-tree output element count overflowed");
  const ir::ConcreteCandidate* best = nullptr;
  for (const auto& c : tree_->candidates) {
    if (!c.scored || !c.scored->exact) continue;
    // The output once, and each slot at its largest temporary.
    std::map<uint64_t, uint64_t> slots;
    for (const auto& tmp : c.scored->temporaries) {
      std::vector<uint64_t> e;
      for (const auto& a : tmp.axes) e.push_back(ext.at(a));
      auto n = ir::checked_element_count(e);
      if (!n)
        return ep::kernel_failed("Einsum contraction-tree retained temporary slot element count overflowed");
      // Temporaries that share a slot are never counted together, only the largest of them. With
      // 100 and 60 elements in slot 0, 40 in slot 1 and an output of 50, the workspace is 100 + 40
      // + 50 = 190 elements, or 760 bytes at width 4.
      slots[tmp.slot] = std::max(slots[tmp.slot], *n);
    }
    uint64_t elements = *out_count, bytes = 0;
    bool overflow = false;
    for (auto [slot, n] : slots) overflow |= __builtin_add_overflow(elements, n, &elements);
    overflow |= __builtin_mul_overflow(elements, width, &bytes);
    if (overflow)
      return ep::kernel_failed(fmt::format(
          "Einsum `{}` contraction-tree retained workspace overflowed usize; HOW: use smaller concrete dimensions", eq));
    // A candidate above the limit is merely passed over, and a costlier one with smaller
    // temporaries can still win. An overflowing count, in contrast, fails the whole run.
    if (bytes > kTreeWorkspaceLimit) continue;
    if (best == nullptr) {
      best = &c;
      continue;
    }
    int r = ir::compare_contraction_costs(*best->scored->exact, *c.scored->exact);
    // A positive result means that the best so far costs more than c. Ties go to the smaller name,
    // so the choice does not depend on the order of the candidates.
    if (r > 0 || (r == 0 && best->name > c.name)) best = &c;
  }
  return best;
}

std::optional<std::string> EinsumKernel::tree_name() const {
  // Reports the search's own pick. admitted_tree chooses among the candidates under the workspace
  // limit and does not consult this index.
  if (!tree_ || !tree_->found) return std::nullopt;
  return tree_->candidates[tree_->index].name;
}

bool EinsumKernel::may_alias_output() const {
  return mode_ == EinsumMode::Optimized && (plan_.strategy == ir::EinsumStrategyKind::View ||
                                            plan_.strategy == ir::EinsumStrategyKind::DiagonalView);
}

ep::EpResult<std::optional<std::vector<ep::OutputViewDesc>>> EinsumKernel::view_outputs(
    std::span<const ep::TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const {
  using R = std::optional<std::vector<ep::OutputViewDesc>>;
  const bool view = plan_.strategy == ir::EinsumStrategyKind::View ||
                    plan_.strategy == ir::EinsumStrategyKind::DiagonalView;
  // An empty result declines the view without an error. Doubtful cases below do the same, and
  // leave it to execute to copy the data or to report what is wrong.
  if (output_shapes.size() != 1 || inputs.empty() || mode_ != EinsumMode::Optimized || !view) return R();
  const DataType t = inputs[0].dtype;
  if (!ir::einsum_admits(t, plan_.admits_bfloat16)) return R();
  for (const auto& in : inputs)
    if (in.dtype != t) return R();
  const size_t s = plan_.view_input;
  if (s >= inputs.size()) return R();
  std::vector<std::vector<uint64_t>> shapes;
  for (const auto& in : inputs) shapes.push_back(in.shape);
  auto out = plan_.resolve_operands(shapes);
  if (!out || *out != output_shapes[0]) return R();
  auto dv = distinct_view(inputs[s], plan_.operands[s]);
  if (!dv) return R();
  ep::OutputViewDesc d;
  d.input_index = s;
  for (size_t p : plan_.view_permutation) {
    d.shape.push_back(dv->extents[p]);
    d.strides.push_back(dv->strides[p]);
  }
  // Permuting axes and folding a diagonal change only extents and strides. Element 0 stays where
  // it was, so the input's byte offset carries over as it is.
  d.byte_offset = inputs[s].byte_offset;
  return R(std::vector<ep::OutputViewDesc>{std::move(d)});
}

ep::EpResult<void> EinsumKernel::execute(std::span<const ep::TensorView> inputs,
                                         std::span<ep::TensorViewMut> outputs) const {
  const std::string& eq = plan_.equation;
  const size_t n = plan_.operands.size();
  if (inputs.size() != n) return ep::kernel_failed(fmt::format("{}: expected {}..={} inputs, got {}", "Einsum", n, n, inputs.size()));
  if (outputs.empty()) return ep::kernel_failed(fmt::format("{}: expected at least {} output(s), got {}", "Einsum", 1, 0));
  for (size_t i = 0; i < n; ++i) {
    const auto& in = inputs[i];
    if (auto r = in.check_access(); !r) return r;
    if (!host_accessible(in.device))
      return ep::kernel_failed(fmt::format(
          "Einsum `{}` input #{} is on {}; the native CPU kernel requires host-accessible inputs. HOW: place or copy "
          "the tensor to CPU before this node.",
          eq, i, ir::debug(in.device)));
    if (!ir::einsum_admits(in.dtype, plan_.admits_bfloat16))
      return ep::kernel_failed(fmt::format(
          "Einsum `{}` input #{} has dtype {}, which is not admitted by {}. HOW: use a homogeneous numeric dtype "
          "supported by that schema{}.",
          eq, i, in.dtype, plan_.admits_bfloat16 ? "Einsum-28" : "Einsum-12",
          in.dtype == DataType::BFloat16 ? " or import ai.onnx opset 28+ for BFloat16" : ""));
    if (in.dtype != inputs[0].dtype)
      return ep::kernel_failed(fmt::format(
          "Einsum `{}` input #{} has dtype {}, but input #0 has {}; ONNX Einsum operands must share one dtype", eq, i,
          in.dtype, inputs[0].dtype));
  }
  const auto& out = outputs[0];
  if (auto r = out.check_access(); !r) return r;
  if (!host_accessible(out.device))
    return ep::kernel_failed(fmt::format(
        "Einsum `{}` output is on {}; the native CPU kernel requires a host-accessible output", eq,
        ir::debug(out.device)));
  const DataType t = inputs[0].dtype;
  if (out.dtype != t)
    return ep::kernel_failed(fmt::format("Einsum `{}` output dtype {} must match input dtype {}", eq, out.dtype, t));
  std::vector<std::vector<uint64_t>> shapes;
  for (const auto& in : inputs) shapes.push_back(in.shape);
  // Yields the extent of each axis for this run, after broadcasting, and everything below looks
  // extents up in this map. It must succeed before the views are built and walked, since the loops
  // do no bounds checks of their own.
  auto ext = plan_.check_dimension_rules(shapes);
  if (!ext)
    return ep::kernel_failed(fmt::format("Einsum `{}` runtime shape validation failed: {}", eq, ext.error().message()));
  auto resolved = plan_.resolve_operands(shapes);
  if (!resolved)
    return ep::kernel_failed(
        fmt::format("Einsum `{}` runtime shape validation failed: {}", eq, resolved.error().message()));
  if (*resolved != out.shape)
    return ep::kernel_failed(fmt::format("Einsum `{}` output shape {} does not match canonical resolved shape {}", eq,
                                         shape_text(out.shape), shape_text(*resolved)));
  std::vector<EinsumStrided> ops;
  for (size_t i = 0; i < n; ++i) {
    auto v = distinct_view(inputs[i], plan_.operands[i]);
    if (!v) return tl::unexpected(v.error());
    ops.push_back(std::move(*v));
  }
  // An output that shares bytes with an input is computed aside first, so
  // that no input element is overwritten before it is read.
  const uint64_t width = ir::fixed_element_width(t);
  bool overlap = false;
  for (const auto& in : inputs) overlap |= spans_overlap(in, out, width);
  std::vector<uint64_t> aside;
  ep::TensorViewMut staged;
  if (overlap) {
    // Whole uint64_t words give alignment for elements of up to 8 bytes, and the extra word keeps
    // the buffer from being empty. Five half values take 10 bytes, which round up to 2 words, plus
    // 1.
    aside.resize((out.numel() * width + 7) / 8 + 1);
    staged = ep::TensorViewMut::contiguous(aside.data(), aside.size() * 8, t, out.shape, out.device);
  }
  const ep::TensorViewMut& target = overlap ? staged : out;
  auto routed = route(ops, *ext, target, t);
  // When the output is staged, a failed route returns here before anything is copied, so the real
  // output keeps its old contents.
  if (!routed || !overlap) return routed;
  EinsumStrided from;
  from.base = aside.data();
  from.extents = out.shape;
  from.strides = ir::contiguous_strides(out.shape);
  std::vector<size_t> identity(out.shape.size());
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  run_view(from, identity, out, width);
  return {};
}

ep::EpResult<void> EinsumKernel::route(const std::vector<EinsumStrided>& ops, const std::map<EinsumAxis, uint64_t>& extents,
                                       const ep::TensorViewMut& target, DataType t) const {
  const auto* ext = &extents;
  const auto strategy = plan_.strategy;
  const bool optimized = mode_ == EinsumMode::Optimized;
  // Handled ahead of dispatch because a copy needs only the element width, not arithmetic. In the
  // other two modes a view equation goes through run_generic like any other.
  if (optimized && (strategy == ir::EinsumStrategyKind::View || strategy == ir::EinsumStrategyKind::DiagonalView)) {
    run_view(ops[plan_.view_input], plan_.view_permutation, target, ir::fixed_element_width(t));
    return {};
  }
  // Double precision applies to Float32 and Float16 alone. In oracle mode the remaining types,
  // BFloat16 and the integers included, reach run_generic at the end with their usual
  // accumulators.
  if (mode_ == EinsumMode::Oracle && t == DataType::Float32) {
    run_generic<OracleF32>(plan_, ops, *ext, target);
    return {};
  }
  if (mode_ == EinsumMode::Oracle && t == DataType::Float16) {
    run_generic<OracleF16>(plan_, ops, *ext, target);
    return {};
  }
  return dispatch(t, [&](auto tr) -> ep::EpResult<void> {
    using Tr = decltype(tr);
    if (optimized && strategy == ir::EinsumStrategyKind::Gemm) {
      const auto& g = plan_.gemm;
      GemmShape shape{g.batch_axes, g.m_axes, g.k_axes, g.n_axes, plan_.output_axes, g.output_permutation};
      // The lease is opened for the accumulator type, since that is what the scratch buffers hold.
      // It must outlive the step, which works in those buffers until the output is written.
      auto lease = ScratchLease::open(scratch_pool(), typeid(typename Tr::A));
      if (!lease) return tl::unexpected(std::move(lease.error()));
      Packer packer;
      if constexpr (std::is_same_v<typename Tr::Storage, float>) {
        // The packer captures by reference and is used only during the call below. It is set for
        // Float32 alone, and packed_weight keeps its result in the kernel, so later runs can skip
        // the packing.
        if (constant_[1]) packer = [&](const EinsumMatrixOperand& m, uint64_t k, uint64_t n) { return packed_weight(m, k, n); };
      }
      run_gemm_step<Tr>(ops[0], ops[1], shape, *ext, *lease, nullptr, &target, packer);
      return {};
    }
    if (optimized && strategy == ir::EinsumStrategyKind::Tree) {
      auto chosen = admitted_tree(*ext, target.shape, accumulator_width(t));
      if (!chosen) return tl::unexpected(chosen.error());
      // Without an admitted tree control falls out of this block to the generic loop, which needs
      // no temporaries and so has no workspace limit to meet.
      if (*chosen) {
        auto lease = ScratchLease::open(scratch_pool(), typeid(typename Tr::A));
        if (!lease) return tl::unexpected(std::move(lease.error()));
        run_tree<Tr>(plan_, *(*chosen)->scored, ops, *ext, target, *lease);
        return {};
      }
    }
    run_generic<Tr>(plan_, ops, *ext, target);
    return {};
  });
}

}  // namespace ostrel::cpu
