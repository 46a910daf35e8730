/*
 * Computes f32 MatMul and Gemm products. matmul_plan turns two shapes into sizes, batch strides
 * and overflow-checked counts; matmul_route then picks a kernel by row count, batch count and the
 * forms in which B is held. A process-wide cache keeps packed or transposed weights by identity
 * and shape, and a MatMulWeightState ties one kernel to those forms through cells filled once, on
 * first use. A weight therefore has to be cached before the kernel's first run for its cells to
 * find it. matmul_body wraps the route and adds a row bias that the chosen kernel did not add.
 */
#include "ostrel/ep_cpu/gemm/matmul.h"

#include <xmmintrin.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ostrel/ep_cpu/gemm/narrow_product.h"
#include "ostrel/ep_cpu/gemm/packed_gemv.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/ir/shape.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using Kind = GemmError::Kind;

GemmError overflow(const char* op, const char* what) {
  GemmError e{Kind::CountOverflow};
  e.op = op;
  e.what = what;
  return e;
}

// `have` goes to `first` and `want` to `second`, the order in which the InputLength text prints
// them.
GemmError input_length(const char* op, const char* what, uint64_t have, uint64_t want) {
  GemmError e{Kind::InputLength, have, want};
  e.op = op;
  e.what = what;
  return e;
}

// Row-major strides counted in whole matrices: the last axis steps by 1 and an earlier one by the
// product of the extents after it, so [2, 3, 4] gives [12, 4, 1]. An empty shape gives no strides,
// since the loop test fails at once.
std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> shape) {
  std::vector<uint64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Offset of the matrix of `batch` (operand batch dims right-aligned to the
// output's, extent-1 axes broadcast) in units of matrices.
uint64_t operand_offset(std::span<const uint64_t> index, std::span<const uint64_t> dims,
                        std::span<const uint64_t> strides) {
  // Needs index.size() >= dims.size(), which holds because the output rank is the larger of the
  // two operand ranks. For index {1, 2}, dims {3} and stride 1, skip is 1 and the offset is 2: a
  // leading output axis that the operand lacks does not move it.
  const size_t skip = index.size() - dims.size();
  uint64_t off = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] != 1) off += index[skip + i] * strides[i];
  }
  return off;
}

// The output batch coordinates of flat batch number `flat`.
std::vector<uint64_t> batch_index(uint64_t flat, std::span<const uint64_t> out_batch) {
  // Peels coordinates off from the last axis: flat 5 in [2, 3] gives 5 % 3 = 2, then 1 % 2 = 1, so
  // {1, 2}. An extent of 0 would divide by zero; matmul_route returns on an empty output before it
  // gets this far.
  std::vector<uint64_t> index(out_batch.size(), 0);
  for (size_t axis = index.size(); axis-- > 0;) {
    index[axis] = flat % out_batch[axis];
    flat /= out_batch[axis];
  }
  return index;
}

// Steps `index` to the next output batch in row-major order.
void next_batch_index(std::vector<uint64_t>& index, std::span<const uint64_t> out_batch) {
  // Counts like an odometer: in [2, 3], {0, 2} overflows its last axis and becomes {1, 0}. After
  // the final batch the index wraps to zeros, so a loop over batches has to end by its own count.
  for (size_t axis = index.size(); axis-- > 0;) {
    if (++index[axis] < out_batch[axis]) break;
    index[axis] = 0;
  }
}

// Every output batch's A, B and C, in row-major batch order, for one call
// of the batched product; `b_at` finds B from a batch's coordinates.
struct BatchPointers {
  std::vector<const float*> a, b;
  std::vector<float*> c;
};
template <class BAt>
BatchPointers batch_pointers(const MatMulPlan& plan, std::span<const float> a, std::span<float> c, const BAt& b_at) {
  BatchPointers p{std::vector<const float*>(plan.batch), std::vector<const float*>(plan.batch),
                  std::vector<float*>(plan.batch)};
  // `index` and `bi` advance together from zero, so the coordinates agree with the flat batch
  // number that places C.
  std::vector<uint64_t> index(plan.out_batch.size(), 0);
  for (uint64_t bi = 0; bi < plan.batch; ++bi) {
    const uint64_t ao = operand_offset(index, plan.a_batch, plan.a_batch_strides) * plan.mk;
    // Covers A alone; `b_at` has to check its own offset, as the one in matmul_route does.
    support::check_invariant(ao + plan.mk <= a.size(), "MatMul batch offset out of range");
    p.a[bi] = a.data() + ao;
    p.b[bi] = b_at(std::span<const uint64_t>(index));
    p.c[bi] = c.data() + bi * plan.mn;
    note_f32_dispatch(DispatchKind::MatMul, plan.m, plan.n, plan.k);
    next_batch_index(index, plan.out_batch);
  }
  return p;
}

// A transposed-only weight's values and the copy that holds them (null
// for a lent transpose); nullopt for other weights.
struct TransposedOnly {
  // Points into `copy` when that is set. Moving or copying the shared_ptr leaves the vector where
  // it is, so the span stays valid along with the entry.
  std::span<const float> values;
  std::shared_ptr<const std::vector<float>> copy;
};
// Declared ahead because the per-kernel cells below read the cache, whose type is defined after
// them.
std::optional<TransposedOnly> transposed_only_entry(WeightIdentity weight, uint64_t k, uint64_t n);

}  // namespace

tl::expected<std::vector<uint64_t>, GemmError> broadcast_shapes(std::span<const uint64_t> a,
                                                                std::span<const uint64_t> b) {
  // The broadcast rule itself is in ir::broadcast_shapes; a failure there becomes an error that
  // carries both shapes, so that message() can print them.
  auto out = ir::broadcast_shapes(a, b);
  if (out) return std::move(*out);
  GemmError e{Kind::Broadcast};
  e.shape_a.assign(a.begin(), a.end());
  e.shape_b.assign(b.begin(), b.end());
  return tl::unexpected(std::move(e));
}

// Batch axes broadcast while the last two must agree on k. A [7, 1, 2, 3] times B [5, 3, 4] gives
// a_batch {7, 1}, b_batch {5}, out_batch {7, 5}, m 2, k 3, n 4, batch 35 and total 35 * 8 = 280.
tl::expected<MatMulPlan, GemmError> matmul_plan(std::span<const uint64_t> a_shape, std::span<const uint64_t> b_shape) {
  if (a_shape.empty() || b_shape.empty()) return tl::unexpected(GemmError{Kind::OperandRank});
  // A 1-D A is a row [1, k]; a 1-D B is a column [k, 1].
  std::vector<uint64_t> a = a_shape.size() == 1 ? std::vector<uint64_t>{1, a_shape[0]}
                                                : std::vector<uint64_t>(a_shape.begin(), a_shape.end());
  std::vector<uint64_t> b = b_shape.size() == 1 ? std::vector<uint64_t>{b_shape[0], 1}
                                                : std::vector<uint64_t>(b_shape.begin(), b_shape.end());
  const uint64_t k = a.back(), kb = b[b.size() - 2];
  if (k != kb) return tl::unexpected(GemmError{Kind::InnerDims, k, kb});

  MatMulPlan p;
  p.a_batch.assign(a.begin(), a.end() - 2);
  p.b_batch.assign(b.begin(), b.end() - 2);
  p.a_batch_strides = contiguous_strides(p.a_batch);
  p.b_batch_strides = contiguous_strides(p.b_batch);
  auto out = broadcast_shapes(p.a_batch, p.b_batch);
  if (!out) return tl::unexpected(out.error());
  p.out_batch = std::move(*out);
  p.m = a[a.size() - 2];
  p.k = k;
  p.n = b.back();
  // The matrix sizes, the batch count and the total are checked once here, and the later offsets
  // are built from these stored values. A zero extent is not an error: it gives an empty product,
  // which the routes handle.
  auto mk = support::checked_mul(p.m, p.k), kn = support::checked_mul(p.k, p.n), mn = support::checked_mul(p.m, p.n);
  auto batch = support::checked_product<uint64_t>(p.out_batch);
  if (!mk || !kn || !mn || !batch) return tl::unexpected(overflow("MatMul", "matrix"));
  auto total = support::checked_mul(*batch, *mn);
  if (!total) return tl::unexpected(overflow("MatMul", "output"));
  p.mk = *mk;
  p.kn = *kn;
  p.mn = *mn;
  // Taken after the 1-D promotion, so a vector B counts as rank 2 and can use the shared-weight
  // routes.
  p.b_rank = b.size();
  p.batch = *batch;
  p.total = *total;
  return p;
}

MatMulWeightState::~MatMulWeightState() = default;

void MatMulWeightState::set_constant_inputs(std::span<const bool> flags) {
  // A flag that was not supplied counts as not constant, which keeps the weight cells out of use
  // for that input.
  constant_[0] = flags.size() > 0 && flags[0];
  constant_[1] = flags.size() > 1 && flags[1];
}

void MatMulWeightState::set_weight_identity(size_t input, WeightIdentity identity) {
  if (input < 2) identity_[input] = identity;
}

std::optional<CachedTranspose<float>> shared_transposed_weight_f32(WeightIdentity identity,
                                                                   std::span<const float> data, uint64_t rows,
                                                                   uint64_t cols) {
  // A weight kept as packed panels is transposed from those, never from
  // `data`, whose bytes the session may have given up.
  if (auto packed = find_packed_weight(identity, rows, cols)) {
    // The count is tested before the lambda is handed over, because the lambda sizes its buffer
    // from it. unpack_b with `true` writes the [cols, rows] layout.
    auto count = support::checked_mul(rows, cols);
    if (!count) return std::nullopt;
    return cache_transposed_weight_made(identity, rows, cols, [&] {
      std::vector<float> wt(*count);
      unpack_b(*packed, true, wt.data());
      return wt;
    });
  }
  return cache_transposed_weight(identity, data, rows, cols);
}

std::optional<std::span<const float>> kernel_transposed_weight_f32(MatMulWeightState& state,
                                                                   std::span<const float> data, uint64_t rows,
                                                                   uint64_t cols) {
  auto count = support::checked_mul(rows, cols);
  // A B that is not constant, or whose length disagrees with its shape, is turned away before the
  // once flag, so it cannot use up the single fill.
  if (!state.is_constant(1) || !count || *count != data.size()) return std::nullopt;
  auto& cell = state.f32_cell_;
  // The first caller to get here fixes the address and shape for the life of the state, and
  // concurrent callers wait for it. An exception leaves the flag unset, so a later call tries the
  // fill again.
  std::call_once(state.f32_once_, [&] {
    cell.addr = data.data();
    cell.rows = rows;
    cell.cols = cols;
    if (state.identity_[1]) {
      // Lent values are looked for first and are borrowed: `copy` stays null, so the lender has to
      // keep the buffer alive as long as this cell is used.
      if (auto lent = lent_transposed_weight(*state.identity_[1], rows, cols)) {
        cell.values = *lent;
        return;
      }
      // The weight's only form: never remade from `data`, given up for it.
      if (auto only = transposed_only_entry(*state.identity_[1], rows, cols)) {
        cell.values = only->values;
        // Sharing the copy keeps the values alive here even after release_packed_weights has
        // erased the cache entry.
        cell.copy = std::move(only->copy);
        return;
      }
      auto cached = shared_transposed_weight_f32(*state.identity_[1], data, rows, cols);
      if (!cached) throw support::InternalError("length was validated against [k, n] above");
      cell.copy = std::move(cached->copy);
      cell.inserted = cached->inserted;
    } else {
      // No identity to share it under: a private copy for this kernel.
      cell.copy = std::make_shared<const std::vector<float>>(transpose_row_major(data, rows, cols));
    }
    cell.values = *cell.copy;
  });
  // A call with another buffer or shape gets nullopt instead of the bound weight's values, and the
  // caller then falls back to a way that does without this cell.
  if (cell.addr != data.data() || cell.rows != rows || cell.cols != cols) return std::nullopt;
  return cell.values;
}

// The 16-bit counterpart of kernel_transposed_weight_f32, with the same checks and a once-only
// cell of its own. It does not look here for lent, transposed-only or packed forms, which this
// file keeps for floats.
std::optional<std::span<const uint16_t>> kernel_transposed_half_weight(MatMulWeightState& state,
                                                                       std::span<const uint16_t> data, uint64_t k,
                                                                       uint64_t n) {
  auto count = support::checked_mul(k, n);
  if (!state.is_constant(1) || !count || *count != data.size()) return std::nullopt;
  auto& cell = state.half_cell_;
  std::call_once(state.half_once_, [&] {
    cell.addr = data.data();
    cell.rows = k;
    cell.cols = n;
    if (state.identity_[1]) {
      auto cached = cache_transposed_half_weight(*state.identity_[1], data, k, n, 0);
      if (!cached) throw support::InternalError("length was validated against [k, n] above");
      cell.copy = std::move(cached->copy);
      cell.inserted = cached->inserted;
    } else {
      cell.copy = std::make_shared<const std::vector<uint16_t>>(transposed_weight_u16(data, k, n));
    }
    cell.values = *cell.copy;
  });
  if (cell.addr != data.data() || cell.rows != k || cell.cols != n) return std::nullopt;
  return cell.values;
}

// k and n describe op(B), so with `trans` the stored B is [n, k]. The returned pointer is owned by
// the state's cell and must not outlive the state. Null means that B is not constant, its length
// is wrong, or the cell is bound to another buffer, shape or layout.
const PackedB* kernel_packed_weight(MatMulWeightState& state, std::span<const float> data, bool trans, uint64_t k,
                                    uint64_t n) {
  auto count = support::checked_mul(k, n);
  if (!state.is_constant(1) || !count || *count != data.size()) return nullptr;
  auto& cell = state.packed_cell_;
  std::call_once(state.packed_once_, [&] {
    cell.addr = data.data();
    cell.k = k;
    cell.n = n;
    cell.trans = trans;
    // Panels made earlier under the weight's identity are preferred. Those packed below stay
    // private to this kernel and are not entered in the cache, so find_packed_weight does not
    // report them.
    if (state.identity_[1])
      cell.packed = find_packed_weight(*state.identity_[1], k, n, trans);
    if (!cell.packed)
      cell.packed = std::make_shared<const PackedB>(
          pack_b(trans, k, n, data.data(), trans ? k : n, SgemmPath::Auto, PackTime::Run));
  });
  if (cell.addr != data.data() || cell.k != k || cell.n != n || cell.trans != trans) return nullptr;
  return cell.packed.get();
}

// Gives B as plain [k, n] values to the routes that read neither panels nor a transpose. The span
// points either at `data` or at a copy owned by the state.
std::span<const float> kernel_weight_operand(MatMulWeightState& state, std::span<const float> data, uint64_t k,
                                             uint64_t n) {
  auto count = support::checked_mul(k, n);
  if (!state.is_constant(1) || !state.identity_[1] || !count || *count != data.size()) return data;
  std::call_once(state.unpacked_once_, [&] {
    state.unpacked_k_ = k;
    state.unpacked_n_ = n;
    // `data` may have been given up for a weight kept in another form, so plain values are rebuilt
    // from the panels or from the transposed-only copy. With neither in the cache, unpacked_ stays
    // null and `data` is returned as it came.
    if (auto packed = find_packed_weight(*state.identity_[1], k, n)) {
      auto copy = std::make_shared<std::vector<float>>(*count);
      unpack_b(*packed, false, copy->data());
      state.unpacked_ = std::move(copy);
    } else if (auto wt = find_transposed_only_weight(*state.identity_[1], k, n)) {
      // The cached copy is [n, k]; transposing it as n rows of k restores [k, n].
      state.unpacked_ = std::make_shared<const std::vector<float>>(transpose_row_major(*wt, n, k));
    }
  });
  if (!state.unpacked_ || state.unpacked_k_ != k || state.unpacked_n_ != n) return data;
  return *state.unpacked_;
}

// Answers with the transpose only for a weight cached as transposed-only. For other weights the
// result is nullopt, which sends matmul_route on to the packed panels.
std::optional<std::span<const float>> kernel_rows_transposed_weight(MatMulWeightState& state,
                                                                    std::span<const float> data, uint64_t k,
                                                                    uint64_t n) {
  auto count = support::checked_mul(k, n);
  if (!state.is_constant(1) || !state.identity_[1] || !count || *count != data.size()) return std::nullopt;
  std::call_once(state.rows_once_, [&] {
    state.rows_addr_ = data.data();
    state.rows_k_ = k;
    state.rows_n_ = n;
    // This fills the f32 cell from inside the fill of another one, which works because the two
    // have separate once flags; entering the same flag again from its own callback would deadlock.
    if (find_transposed_only_weight(*state.identity_[1], k, n)) state.rows_wt_ = kernel_transposed_weight_f32(state, data, k, n);
  });
  if (state.rows_addr_ != data.data() || state.rows_k_ != k || state.rows_n_ != n) return std::nullopt;
  return state.rows_wt_;
}

const PackedB* kernel_single_row_panels(MatMulWeightState& state, std::span<const float> data, uint64_t k,
                                        uint64_t n) {
  auto count = support::checked_mul(k, n);
  if (!state.is_constant(1) || !state.identity_[1] || !count || *count != data.size()) return nullptr;
  // Whether the weight is marked for single rows is looked up on first use and then kept, so a
  // mark set later is not seen by this kernel. An unmarked weight leaves the pointer null, and no
  // panels are packed for it here.
  std::call_once(state.single_once_, [&] {
    state.single_addr_ = data.data();
    state.single_k_ = k;
    state.single_n_ = n;
    if (is_single_row_packed_weight(*state.identity_[1], k, n))
      state.single_panels_ = kernel_packed_weight(state, data, false, k, n);
  });
  if (state.single_addr_ != data.data() || state.single_k_ != k || state.single_n_ != n) return nullptr;
  return state.single_panels_;
}

// Tells matmul_route whether panels were in the shared cache when this kernel first asked. Panels
// that kernel_packed_weight packs privately do not change the answer, and a k or n other than the
// first one gives false.
bool kernel_has_built_panels(MatMulWeightState& state, uint64_t k, uint64_t n) {
  if (!state.is_constant(1) || !state.identity_[1]) return false;
  std::call_once(state.built_once_, [&] {
    state.built_k_ = k;
    state.built_n_ = n;
    state.built_panels_ = find_packed_weight(*state.identity_[1], k, n) != nullptr;
  });
  return state.built_panels_ && state.built_k_ == k && state.built_n_ == n;
}

namespace {

// k and n are the shape of op(B), not of the stored array: a B stored as [10, 64] and used
// transposed has k 64, n 10 and trans true. The same values read under the other layout are a
// separate entry.
struct PackedKey {
  WeightIdentity weight;
  uint64_t k = 0, n = 0;
  bool trans = false;  // packed from B [n, k]
  bool operator==(const PackedKey&) const = default;
};

// Folds in the fields that equality compares, so equal keys hash alike. Two keys that differ only
// in `trans` differ in the lowest bit of the hash.
struct PackedKeyHash {
  size_t operator()(const PackedKey& key) const {
    uint64_t h = key.weight.owner * 0x9E3779B97F4A7C15ull;
    h ^= key.weight.generation + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= key.k * 0xBF58476D1CE4E5B9ull + (h << 6) + (h >> 2);
    h ^= key.n * 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h ^ static_cast<uint64_t>(key.trans));
  }
};

// One mutex guards the three containers. The functions below that lock it must not call each other
// while they hold it, since std::mutex cannot be locked twice by one thread.
struct PackedCache {
  std::mutex mu;
  std::unordered_map<PackedKey, std::shared_ptr<const PackedB>, PackedKeyHash> map;
  // Weights kept as their transposed copy alone.
  std::unordered_map<PackedKey, TransposedOnly, PackedKeyHash> transposed_only;
  // Weights whose panels single rows read (no transposed copy beside them).
  std::unordered_set<PackedKey, PackedKeyHash> single_row_panels;
};

PackedCache& packed_cache() {
  // A function-local static is built on first use, and the language makes that construction safe
  // against concurrent first calls.
  static PackedCache cache;
  return cache;
}

}  // namespace

namespace {

// The panels of op(B) [k, n] read from `data` (B [k, n], or B [n, k] when
// `source_trans`), kept under `key` unless it holds some already.
std::shared_ptr<const PackedB> cache_panels(const PackedKey& key, std::span<const float> data, bool source_trans) {
  // Returns null for an empty weight, an overflowing shape or data of the wrong length, so callers
  // can take null as "not cached".
  auto count = support::checked_mul(key.k, key.n);
  if (!count || *count != data.size() || *count == 0) return nullptr;
  // This lookup takes and drops the lock itself, so it has to come before the lock below. It saves
  // packing again a weight that is already there.
  if (auto found = find_packed_weight(key.weight, key.k, key.n, key.trans)) return found;
  auto fresh =
      std::make_shared<const PackedB>(pack_b(source_trans, key.k, key.n, data.data(), source_trans ? key.k : key.n));
  // Packing ran without the lock, so that other threads could use the cache meanwhile. Two threads
  // may therefore pack the same weight.
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  // If another thread was first, try_emplace leaves the map as it is and the stored panels are
  // returned, so both callers end up sharing one set.
  return cache.map.try_emplace(key, std::move(fresh)).first->second;
}

}  // namespace

// With `trans`, `data` is B [n, k] and the panels are filed under trans = true, where
// kernel_packed_weight looks for them when Gemm passes its trans_b.
std::shared_ptr<const PackedB> cache_packed_weight(WeightIdentity weight, std::span<const float> data, uint64_t k,
                                                   uint64_t n, bool trans) {
  return cache_panels(PackedKey{weight, k, n, trans}, data, trans);
}

std::shared_ptr<const PackedB> cache_packed_weight_from_transpose(WeightIdentity weight, std::span<const float> bt,
                                                                  uint64_t k, uint64_t n) {
  // Panels hold op(B) whatever layout they were read from: these are B's,
  // kept where B's own are looked for.
  return cache_panels(PackedKey{weight, k, n, false}, bt, true);
}

bool cache_single_row_packed_weight(WeightIdentity weight, std::span<const float> data, uint64_t k, uint64_t n) {
  // Panels first, mark second: a weight that is_single_row_packed_weight reports then has panels
  // for the kernel to find. The call locks the cache mutex too, so the lock here must wait until
  // it has returned.
  if (cache_packed_weight(weight, data, k, n) == nullptr) return false;
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  cache.single_row_panels.insert(PackedKey{weight, k, n, false});
  return true;
}

bool is_single_row_packed_weight(WeightIdentity weight, uint64_t k, uint64_t n) {
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  return cache.single_row_panels.contains(PackedKey{weight, k, n, false});
}

// Hands out shared ownership, so the caller can go on reading the panels after the lock is
// dropped, even if release_packed_weights erases the entry meanwhile.
std::shared_ptr<const PackedB> find_packed_weight(WeightIdentity weight, uint64_t k, uint64_t n, bool trans) {
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.map.find(PackedKey{weight, k, n, trans});
  return it == cache.map.end() ? nullptr : it->second;
}

bool cache_transposed_only_weight(WeightIdentity weight, std::span<const float> data, uint64_t k, uint64_t n,
                                  std::span<const float> lent) {
  auto count = support::checked_mul(k, n);
  if (!count || *count != data.size() || *count == 0) return false;
  // A weight that is already held keeps its first copy; `lent` is then not looked at, and the call
  // still succeeds.
  if (find_transposed_only_weight(weight, k, n)) return true;
  TransposedOnly entry;
  if (!lent.empty()) {
    // A lent transpose is [n, k] and so must have as many elements as `data`; another length is
    // refused before anything is registered.
    if (lent.size() != *count) return false;
    lend_transposed_weight(weight, k, n, lent);
    // Reads the registration back, so the entry refers to what the store really holds for this
    // weight and shape.
    auto held = lent_transposed_weight(weight, k, n);
    if (!held) return false;
    entry.values = *held;
  } else {
    auto made = shared_transposed_weight_f32(weight, data, k, n);
    if (!made) return false;
    entry.copy = std::move(made->copy);
    // The span is taken from the heap vector behind the shared_ptr, so it stays right when the
    // entry is moved into the map below.
    entry.values = *entry.copy;
  }
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  cache.transposed_only.try_emplace(PackedKey{weight, k, n, false}, std::move(entry));
  return true;
}

namespace {

std::optional<TransposedOnly> transposed_only_entry(WeightIdentity weight, uint64_t k, uint64_t n) {
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.transposed_only.find(PackedKey{weight, k, n, false});
  if (it == cache.transposed_only.end()) return std::nullopt;
  // Returns a copy of the entry, shared_ptr included, so the values it owns outlive the lock and a
  // later erase.
  return it->second;
}

}  // namespace

// The bare span owns nothing: it is good while the cache entry or the lender keeps the values. A
// caller that stores the values should take transposed_only_entry, as kernel_transposed_weight_f32
// does.
std::optional<std::span<const float>> find_transposed_only_weight(WeightIdentity weight, uint64_t k, uint64_t n) {
  if (auto entry = transposed_only_entry(weight, k, n)) return entry->values;
  return std::nullopt;
}

// Drops an owner's entries whatever their generation, shape or layout. Kernels that already share
// panels or a copy keep them until their own state goes; lent values have no such share.
void release_packed_weights(uint64_t owner) {
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.map, [owner](const auto& entry) { return entry.first.weight.owner == owner; });
  std::erase_if(cache.transposed_only, [owner](const auto& entry) { return entry.first.weight.owner == owner; });
  std::erase_if(cache.single_row_panels, [owner](const PackedKey& key) { return key.weight.owner == owner; });
}

size_t packed_weight_cache_size() {
  PackedCache& cache = packed_cache();
  std::lock_guard lock(cache.mu);
  // Counts panel sets alone; transposed-only weights and single-row marks are left out.
  return cache.map.size();
}

// Mirrors the choices of matmul_route below.
bool matmul_reads_packed_weight(const MatMulPlan& plan, bool own) {
  if (own || plan.total == 0 || plan.b_rank != 2 || plan.k == 0) return false;
  const bool plain_b = plan.batch <= 1;
  // A lone row reads panels only when the weight was marked through
  // cache_single_row_packed_weight, so the general answer for it is no.
  if (plain_b && plan.m == 1) return false;
  auto a_count = support::checked_product<uint64_t>(plan.a_batch);
  // Several batches use the panels when A is not broadcast and they fold into one product: A [8,
  // 4, 64] with B [64, 10] has 8 A matrices for 8 batches.
  return plan.batch <= 1 || (a_count && *a_count == plan.batch);
}

namespace {

using NarrowBody = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t, size_t, size_t);

// The widest narrow-product body the running CPU supports, or null.
NarrowBody narrow_body() {
  // The CPU is probed once and the result kept, so later calls cost a read. AVX-512 needs all four
  // listed features; a CPU short of one is tested for AVX2 with FMA instead.
  static const NarrowBody body = []() -> NarrowBody {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      return &detail::narrow_product_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &detail::narrow_product_avx2;
    return nullptr;
  }();
  return body;
}

}  // namespace

bool narrow_product_available() { return narrow_body() != nullptr; }

bool narrow_product_fits(size_t m, size_t k, size_t n) {
  const NarrowBody body = narrow_body();
  if (body == nullptr || n == 0 || k == 0) return false;
  const bool wide = body == &detail::narrow_product_avx512;
  // The limits depend on the body chosen: up to 256 columns and 2^22 multiply-adds for AVX-512,
  // kNarrowMaxColumns and 2^23 for AVX2. A 256 x 64 x 256 product is 4194304 = 2^22 multiply-adds,
  // so it just fits the AVX-512 bound.
  const uint64_t columns = wide ? 256 : kNarrowMaxColumns, limit = uint64_t{1} << (wide ? 22 : 23);
  // A single row (a decode step's head) stays with sgemm_dispatch's row
  // product there, whose column tail does not sum with multiply-adds.
  if (!wide && (k > 128 || m < 2)) return false;
  // A product count that overflows 64 bits counts as not fitting, instead of wrapping round to a
  // small number that would pass.
  uint64_t mk = 0, work = 0;
  return n <= columns && !__builtin_mul_overflow(uint64_t{m}, uint64_t{k}, &mk) &&
         !__builtin_mul_overflow(mk, uint64_t{n}, &work) && work <= limit;
}

void narrow_product(const float* a, const float* b, float* c, size_t m, size_t k, size_t n) {
  support::check_invariant(narrow_product_available() && n >= 1 && n <= kNarrowMaxColumns,
                           "narrow product outside its columns or CPU");
  // Tightly packed operands: rows of A are k apart, rows of B and C are n apart.
  narrow_body()(a, k, b, n, c, n, m, k, n);
}

void narrow_product_strided(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                            size_t k, size_t n) {
  // A row stride shorter than the row would make neighbouring rows overlap, so that is refused
  // along with a column count out of range.
  support::check_invariant(narrow_product_available() && n >= 1 && n <= kNarrowMaxColumns && lda >= k && ldb >= n &&
                               ldc >= n,
                           "narrow product outside its columns, rows or CPU");
  narrow_body()(a, lda, b, ldb, c, ldc, m, k, n);
}

namespace {

// Picks the kernel for the product; sets bias_done when that kernel added
// `bias` itself.
tl::expected<void, GemmError> matmul_route(std::span<const float> a, std::span<const float> b, const MatMulPlan& plan,
                                           bool own, MatMulWeightState* state, std::span<float> c,
                                           const TaskPoolRecord* pool, const float* bias, bool& bias_done);

// c[r·n + j] += bias[j] for every row of c.
void add_row_bias(float* c, size_t rows, size_t n, const float* bias) {
  for (size_t i = 0; i < rows; ++i) {
    float* row = c + i * n;
    size_t j = 0;
    // Unaligned loads and stores, so neither the row nor the bias needs alignment. With n = 10,
    // two steps cover 8 columns and the scalar loop the last 2; an element gets a single addition
    // either way.
    for (; j + 4 <= n; j += 4) _mm_storeu_ps(row + j, _mm_add_ps(_mm_loadu_ps(row + j), _mm_loadu_ps(bias + j)));
    for (; j < n; ++j) row[j] += bias[j];
  }
}

// The product, with `bias` (n values, or null) added to every row after it:
// inside the packed GEMM while the block is hot, else in one pass at the end.
tl::expected<void, GemmError> matmul_body(std::span<const float> a, std::span<const float> b, const MatMulPlan& plan,
                                          bool own, MatMulWeightState* state, std::span<float> c,
                                          const TaskPoolRecord* pool, const float* bias) {
  bool bias_done = false;
  auto r = matmul_route(a, b, plan, own, state, c, pool, bias, bias_done);
  // After a successful route c.size() equals plan.total, so the division gives batch * m rows: 60
  // values with n = 5 are 12 rows. The n > 0 test keeps an empty output from dividing by zero.
  if (r && bias != nullptr && !bias_done && plan.n > 0) add_row_bias(c.data(), c.size() / plan.n, plan.n, bias);
  return r;
}

}  // namespace

tl::expected<void, GemmError> matmul_f32(std::span<const float> a, std::span<const float> b, const MatMulPlan& plan,
                                         bool own, MatMulWeightState* state, std::span<float> c,
                                         const TaskPoolRecord* pool) {
  return matmul_body(a, b, plan, own, state, c, pool, nullptr);
}

namespace {

// Tries the routes in order: a single row, a few rows over a transposed weight, batches that do
// not fold, then one product over a cached form of B, and last the general dispatch. A route that
// leaves bias_done false relies on matmul_body to add the bias.
tl::expected<void, GemmError> matmul_route(std::span<const float> a, std::span<const float> b, const MatMulPlan& plan,
                                           bool own, MatMulWeightState* state, std::span<float> c,
                                           const TaskPoolRecord* pool, const float* bias, bool& bias_done) {
  if (c.size() != plan.total) return tl::unexpected(GemmError{Kind::OutputLength, c.size(), plan.total});
  // Leaving here on an empty output also guarantees nonzero batch extents below, which batch_index
  // divides by.
  if (plan.total == 0) return {};
  // The operands must hold exactly what their shapes say; reading past a
  // short buffer is never an option.
  const uint64_t a_count = *support::checked_product<uint64_t>(plan.a_batch);
  // Both counts can be read without a test: with a nonempty output an operand's batch extent is
  // either 1 or the output's, so its product cannot exceed plan.batch, which matmul_plan has
  // already checked.
  const uint64_t b_count = *support::checked_product<uint64_t>(plan.b_batch);
  auto a_len = support::checked_mul(a_count, plan.mk), b_len = support::checked_mul(b_count, plan.kn);
  if (!a_len || *a_len != a.size()) return tl::unexpected(input_length("MatMul", "A", a.size(), a_len.value_or(0)));
  if (!b_len || *b_len != b.size()) return tl::unexpected(input_length("MatMul", "B", b.size(), b_len.value_or(0)));

  const size_t m = plan.m, k = plan.k, n = plan.n;
  const bool plain_b = plan.batch <= 1 && plan.b_rank == 2;
  // One row against one matrix. Panels marked for single rows are tried first, since asking for
  // the transpose would make a second form of the weight.
  if (!own && m == 1 && plain_b) {
    note_f32_dispatch(DispatchKind::MatMul, m, n, k);
    if (state != nullptr) {
      if (const PackedB* panels = kernel_single_row_panels(*state, b, k, n);
          panels != nullptr && packed_gemv_available(*panels)) {
        sgemv_packed(a.data(), *panels, c.data(), pool);
        return {};
      }
      // The first run may have to build the transpose; later runs reuse the cell. Each output is
      // then a dot product of `a` with one row of the [n, k] copy.
      if (auto wt = kernel_transposed_weight_f32(*state, b, k, n)) {
        gemv_f32_bt_rows(*wt, a, c, n, k, pool);
        return {};
      }
    }
    // Reached without a state, or when B is not constant or the cell is bound to another buffer.
    // kernel_weight_operand supplies plain values in case the weight is kept in another form.
    sgemm_single_row(a, state != nullptr ? kernel_weight_operand(*state, b, k, n) : b, c, k, n, pool);
    return {};
  }
  auto kn = support::checked_mul(plan.k, plan.n);
  // Panels made at build take a few rows faster than dot products over a
  // transposed copy, and making that copy would cost the first run its
  // transpose and keep a second form of the weight.
  if (!own && m >= 2 && m <= 16 && (!kn || *kn > kTransposedRowsElements) && plain_b && state != nullptr &&
      !kernel_has_built_panels(*state, k, n)) {
    // When B cannot be bound to the cell this falls through, and the product is left to the
    // general routes below.
    if (auto wt = kernel_transposed_weight_f32(*state, b, k, n)) {
      note_f32_dispatch(DispatchKind::MatMul, m, n, k);
      gemm_f32_bt_small_m(a, *wt, c, m, k, n, pool);
      return {};
    }
  }

  // A shared two-dimensional B whose A batches are not broadcast: the batches
  // are consecutive rows of one product.
  const bool fold = !own && plan.b_rank == 2 && a_count == plan.batch;
  // With a two-dimensional B, A's batch axes are the output's, so this branch sees such a B only
  // under `own`.
  if (plan.batch > 1 && !fold) {
    // Replaced before the lambdas below are made, because they capture `b` by reference and
    // compute their offsets into it.
    if (state != nullptr && plan.b_rank == 2) b = kernel_weight_operand(*state, b, k, n);
    // Small products (attention heads, up to a few hundred tokens as in
    // DINOv2's 257) run one batch per task, each product on its own thread:
    // splitting every small product over the pool costs more in hand-offs
    // than it gains. Each product computes the same tiles in the same order
    // either way.
    const uint64_t flops = static_cast<uint64_t>(m) * k * n;
    const bool per_batch_tasks = !own && flops <= kPerProductTaskWork;
    // Narrow products (Q·Kᵀ and P·V of an attention head) skip the packing.
    const bool narrow = per_batch_tasks && narrow_product_fits(m, k, n);
    auto run_batches = [&](uint64_t first, uint64_t end, const TaskPoolRecord* inner) {
      // A task can start in the middle of the batches, so its coordinates are decoded once from
      // `first` and then stepped along with `bi`.
      std::vector<uint64_t> index = batch_index(first, plan.out_batch);
      for (uint64_t bi = first; bi < end; ++bi) {
        const uint64_t ao = operand_offset(index, plan.a_batch, plan.a_batch_strides) * plan.mk;
        const uint64_t bo = operand_offset(index, plan.b_batch, plan.b_batch_strides) * plan.kn;
        support::check_invariant(ao + plan.mk <= a.size() && bo + plan.kn <= b.size(),
                                 "MatMul batch offset out of range");
        if (narrow) {
          note_f32_dispatch(DispatchKind::MatMul, m, n, k);
          narrow_product(a.data() + ao, b.data() + bo, c.data() + bi * plan.mn, m, k, n);
        } else {
          sgemm_dispatch(own, a.subspan(ao, plan.mk), b.subspan(bo, plan.kn), c.subspan(bi * plan.mn, plan.mn), m,
                         k, n, inner);
        }
        next_batch_index(index, plan.out_batch);
      }
    };
    // Splitting rows pays off only with more than two full blocks per product; shorter products go
    // out whole in the next branch.
    if (narrow && m > 2 * kNarrowRowBlock) {
      // Blocks of rows of every product as the work items, so that a dozen
      // heads still spread evenly over the threads; each element is summed
      // in the same order whatever rows share its block.
      const uint64_t blocks = (m + kNarrowRowBlock - 1) / kNarrowRowBlock;
      parallel_for(
          plan.batch * blocks, 1, 1,
          [&](uint64_t first, uint64_t end) {
            std::vector<uint64_t> index(plan.out_batch.size(), 0);
            for (uint64_t item = first; item < end; ++item) {
              // Items run through the blocks of product 0, then those of product 1, and so on.
              // With 3 blocks per product, item 7 is product 2, block 1, and starts at row
              // kNarrowRowBlock.
              const uint64_t bi = item / blocks, r0 = (item % blocks) * kNarrowRowBlock;
              uint64_t rest = bi;
              // Decodes `bi` as batch_index does, but into the one vector that the task reuses for
              // its items.
              for (size_t axis = index.size(); axis-- > 0;) {
                index[axis] = rest % plan.out_batch[axis];
                rest /= plan.out_batch[axis];
              }
              const uint64_t ao = operand_offset(index, plan.a_batch, plan.a_batch_strides) * plan.mk;
              const uint64_t bo = operand_offset(index, plan.b_batch, plan.b_batch_strides) * plan.kn;
              support::check_invariant(ao + plan.mk <= a.size() && bo + plan.kn <= b.size(),
                                       "MatMul batch offset out of range");
              // Only a product's first block makes the note, so a product split over several tasks
              // is still noted once.
              if (r0 == 0) note_f32_dispatch(DispatchKind::MatMul, m, n, k);
              const size_t rows = std::min<uint64_t>(kNarrowRowBlock, m - r0);
              // A and C advance by r0 rows while B is read whole. Blocks write disjoint rows of C,
              // so the tasks need no locking among themselves.
              narrow_product(a.data() + ao + r0 * k, b.data() + bo, c.data() + bi * plan.mn + r0 * n, rows, k, n);
            }
          },
          pool);
    } else if (per_batch_tasks) {
      // A decode step's heads are a few thousand multiply-adds each: a task
      // takes whole products worth a hand-off, and fewer than two such tasks
      // run inline.
      const uint64_t per_task = (grain::kBatchedProducts + flops - 1) / std::max<uint64_t>(flops, 1);
      parallel_for(
          plan.batch, 1, per_task, [&](uint64_t first, uint64_t end) { run_batches(first, end, pool); }, pool);
    } else if (!own && m >= 2) {
      // Larger products are handed over together, with one pointer triple per batch, so that
      // sgemm_batch has the whole set and the pool to work with.
      const BatchPointers p = batch_pointers(plan, a, c, [&](std::span<const uint64_t> index) {
        const uint64_t bo = operand_offset(index, plan.b_batch, plan.b_batch_strides) * plan.kn;
        support::check_invariant(bo + plan.kn <= b.size(), "MatMul batch offset out of range");
        return b.data() + bo;
      });
      sgemm_batch(false, m, n, k, p.a, k, p.b, n, p.c, n, pool);
    } else {
      // Under `own`, or for larger products of a single row, the batches run one after another on
      // this thread, and the pool is passed on to each product.
      run_batches(0, plan.batch, pool);
    }
    return {};
  }
  // Folding stacks the batches as rows: A [8, 4, 64] with B [64, 10] becomes one product of 32
  // rows. A's and C's batches are contiguous, so no data moves.
  const size_t rows = fold ? plan.batch * m : m;
  if (!own && state != nullptr && plan.b_rank == 2 && k > 0) {
    // Asked before the panels, because kernel_packed_weight would pack a transposed-only weight
    // from `b`, whose bytes may have been given up.
    if (auto wt = kernel_rows_transposed_weight(*state, b, k, n)) {
      note_f32_dispatch(DispatchKind::MatMul, rows, n, k);
      sgemm_transposed_b(rows, n, k, 1.0f, a.data(), k, wt->data(), 0.0f, c.data(), n, pool, bias);
      // The kernel has been given the bias, so matmul_body must not add it a second time.
      bias_done = bias != nullptr;
      return {};
    }
    // Null for a B that is not constant or a cell bound to other data; the general dispatch below
    // then takes the product.
    if (const PackedB* packed = kernel_packed_weight(*state, b, false, k, n)) {
      note_f32_dispatch(DispatchKind::MatMul, rows, n, k);
      sgemm_packed(false, rows, 1.0f, a.data(), k, *packed, 0.0f, c.data(), n, pool, bias);
      bias_done = bias != nullptr;
      return {};
    }
  }
  if (state != nullptr && plan.b_rank == 2) b = kernel_weight_operand(*state, b, k, n);
  // Passes `rows`, not m, so that folded batches are covered. The bias is not passed, and
  // bias_done stays false for matmul_body to act on.
  sgemm_dispatch(own, a, b, c, rows, k, n, pool);
  return {};
}

}  // namespace

// Multiplies by a B that is a strided or transposed view, without copying it first. A false result
// means that the case was declined before anything was written to `c`, so the caller can still
// take another way.
bool matmul_f32_strided_b(std::span<const float> a, const StridedB& b, const MatMulPlan& plan, std::span<float> c,
                          const TaskPoolRecord* pool) {
  const size_t m = plan.m, k = plan.k, n = plan.n;
  // Only real batches over a batched B qualify. The nonzero sizes checked here also keep the
  // extents that batch_index divides by above zero.
  if (plan.batch < 2 || plan.b_rank < 3 || m < 2 || k == 0 || n == 0 || c.size() != plan.total ||
      b.batch_strides.size() != plan.b_batch.size())
    return false;
  const uint64_t a_count = *support::checked_product<uint64_t>(plan.a_batch);
  auto a_len = support::checked_mul(a_count, plan.mk);
  if (!a_len || *a_len != a.size()) return false;
  // The choices of matmul_route's batched products, which must land on the
  // same kernels: batches of small products as tasks, narrow ones unpacked.
  const uint64_t flops = static_cast<uint64_t>(m) * k * n;
  // Stored rows of a transposed B hold k values, those of a plain one n; a shorter row stride is
  // declined.
  if (b.ld < (b.transposed ? k : n)) return false;
  // Products above 2^24 = 16777216 multiply-adds go to sgemm_batch together. 256 x 256 x 256 is
  // exactly that many and still takes the per-task way below.
  if (flops > (uint64_t{1} << 24)) {
    const BatchPointers p = batch_pointers(plan, a, c, [&](std::span<const uint64_t> index) {
      // b.batch_strides count floats, not matrices, so the offset is added directly and not
      // multiplied by plan.kn as in matmul_route.
      return b.base + operand_offset(index, plan.b_batch, b.batch_strides);
    });
    sgemm_batch(b.transposed, m, n, k, p.a, k, p.b, b.ld, p.c, n, pool);
    return true;
  }
  const bool narrow = narrow_product_fits(m, k, n);
  // narrow_product_strided has no transposed form, and this function does not split a product into
  // row blocks as matmul_route does, so both cases are left to the caller.
  if (narrow && (b.transposed || m > 2 * kNarrowRowBlock)) return false;
  auto run_batches = [&](uint64_t first, uint64_t end) {
    std::vector<uint64_t> index = batch_index(first, plan.out_batch);
    for (uint64_t bi = first; bi < end; ++bi) {
      const uint64_t ao = operand_offset(index, plan.a_batch, plan.a_batch_strides) * plan.mk;
      const float* bm = b.base + operand_offset(index, plan.b_batch, b.batch_strides);
      float* cm = c.data() + bi * plan.mn;
      note_f32_dispatch(DispatchKind::MatMul, m, n, k);
      if (narrow) {
        narrow_product_strided(a.data() + ao, k, bm, b.ld, cm, n, m, k, n);
      } else {
        // The packed GEMM packs op(B) into the same panels from either layout.
        sgemm(false, b.transposed, m, n, k, 1.0f, a.data() + ao, k, bm, b.ld, 0.0f, cm, n, SgemmPath::Auto, pool);
      }
      next_batch_index(index, plan.out_batch);
    }
  };
  const uint64_t per_task = (grain::kBatchedProducts + flops - 1) / std::max<uint64_t>(flops, 1);
  // Whole products are the unit of work, grouped by the same rounding as in matmul_route, and each
  // writes its own mn values of `c`.
  parallel_for(plan.batch, 1, per_task, run_batches, pool);
  return true;
}

tl::expected<std::vector<float>, GemmError> matmul_f32_to_vec(std::span<const float> a, std::span<const float> b,
                                                              const MatMulPlan& plan, bool own,
                                                              MatMulWeightState* state, const TaskPoolRecord* pool) {
  std::vector<float> out(plan.total, 0.0f);
  auto r = matmul_f32(a, b, plan, own, state, out, pool);
  if (!r) return tl::unexpected(r.error());
  return out;
}

// Plans from the shapes, then multiplies and adds the bias straight into the caller's buffer.
// `out` may be larger than the result: the first total elements are written, and the return value
// tells how many those are.
tl::expected<uint64_t, GemmError> fused_matmul_bias_direct(MatMulWeightState& state, std::span<const uint64_t> a_shape,
                                                           std::span<const float> a, std::span<const uint64_t> b_shape,
                                                           std::span<const float> b, std::span<float> out,
                                                           std::span<const float> bias, const TaskPoolRecord* pool) {
  const bool own = gemm_backend_override();
  auto plan = matmul_plan(a_shape, b_shape);
  if (!plan) return tl::unexpected(plan.error());
  if (out.size() < plan->total) return tl::unexpected(GemmError{Kind::FusedOutputLength, out.size(), plan->total});
  // The bias has one value per output column, or is empty for none; another length would be read
  // out of bounds, so it is treated as an internal error.
  support::check_invariant(bias.empty() || bias.size() == plan->n, "FusedMatMulBias: bias is not one row");
  // Trimmed to the exact length because matmul_route rejects an output that is longer than the
  // plan's total.
  auto r = matmul_body(a, b, *plan, own, &state, out.first(plan->total), pool, bias.empty() ? nullptr : bias.data());
  if (!r) return tl::unexpected(r.error());
  return plan->total;
}

tl::expected<void, GemmError> gemm_add_scaled_c(std::span<float> r, uint64_t m, uint64_t n, std::span<const float> c,
                                                std::span<const uint64_t> c_shape, float beta) {
  const uint64_t target[2] = {m, n};
  auto shape = broadcast_shapes(c_shape, target);
  // C may be stretched to [m, n] but must not enlarge it: with m = 1, a C of [5, n] broadcasts to
  // five rows and is refused, and so is one of rank 3.
  if (!shape || shape->size() != 2 || (*shape)[0] != m || (*shape)[1] != n) {
    GemmError e{Kind::Broadcast};
    e.shape_a.assign(c_shape.begin(), c_shape.end());
    e.shape_b.assign(target, target + 2);
    return tl::unexpected(std::move(e));
  }
  // Leading axes are all 1 here; only the last two decide the broadcast.
  const size_t rank = c_shape.size();
  // A missing axis counts as 1, so a scalar is [1, 1] and a C of [n] is one row.
  const uint64_t cr = rank >= 2 ? c_shape[rank - 2] : 1, cc = rank >= 1 ? c_shape[rank - 1] : 1;
  auto count = support::checked_product<uint64_t>(c_shape);
  if (!count || *count != c.size()) return tl::unexpected(input_length("Gemm", "C", c.size(), count.value_or(0)));
  // A step of 0 repeats the same value along an axis. C [1, n] gives steps 0 and 1, [m, 1] gives 1
  // and 0, a full [m, n] gives n and 1, and a scalar gives 0 and 0.
  const uint64_t row_step = cr == 1 ? 0 : cc, col_step = cc == 1 ? 0 : 1;
  for (uint64_t i = 0; i < m; ++i) {
    const float* src = c.data() + i * row_step;
    float* dst = r.data() + i * n;
    for (uint64_t j = 0; j < n; ++j) dst[j] += beta * src[j * col_step];
  }
  return {};
}

// Checks ranks, inner sizes and buffer lengths before it touches `r`, then forms op(A) * op(B),
// scales it by alpha and adds beta * C. C's shape is checked in the last step, so after an error
// about C `r` already holds the product.
tl::expected<void, GemmError> gemm_f32_into(const GemmInputs& in, MatMulWeightState* state, bool own,
                                            std::span<float> r, const TaskPoolRecord* pool) {
  if (in.a_shape.size() != 2 || in.b_shape.size() != 2) {
    GemmError e{Kind::GemmRank};
    e.shape_a.assign(in.a_shape.begin(), in.a_shape.end());
    e.shape_b.assign(in.b_shape.begin(), in.b_shape.end());
    return tl::unexpected(std::move(e));
  }
  // Sizes are those of op(A) and op(B): A stored as [64, 8] with trans_a gives m 8 and k 64.
  const uint64_t m = in.trans_a ? in.a_shape[1] : in.a_shape[0];
  const uint64_t k = in.trans_a ? in.a_shape[0] : in.a_shape[1];
  const uint64_t n = in.trans_b ? in.b_shape[0] : in.b_shape[1];
  const uint64_t kb = in.trans_b ? in.b_shape[1] : in.b_shape[0];
  if (k != kb) return tl::unexpected(GemmError{Kind::GemmInnerDims, k, kb});
  auto mk = support::checked_mul(m, k), kn = support::checked_mul(k, n), mn = support::checked_mul(m, n);
  if (!mk || !kn || !mn) return tl::unexpected(overflow("Gemm", "matrix"));
  if (in.a.size() != *mk) return tl::unexpected(input_length("Gemm", "A", in.a.size(), *mk));
  if (in.b.size() != *kn) return tl::unexpected(input_length("Gemm", "B", in.b.size(), *kn));
  if (r.size() != *mn) return tl::unexpected(GemmError{Kind::OutputLength, r.size(), *mn});

  const bool product = m != 0 && n != 0 && k != 0;
  // Without a product no later step sets `r` before C is added to it, so it has to start at zero;
  // k = 0 then yields beta * C.
  if (!product || own) std::fill(r.begin(), r.end(), 0.0f);
  // A row of C under unit scales is the packed product's bias, added once
  // the product is in, as the pass below adds it (1 * C[j] is C[j]).
  const bool c_row = in.has_c && in.alpha == 1.0f && in.beta == 1.0f && in.c.size() == n &&
                     (in.c_shape.size() == 1 || (in.c_shape.size() == 2 && in.c_shape[0] == 1)) &&
                     in.c_shape.back() == n;
  // Set by the packed branch alone when it was given the row of C; the other branches leave C to
  // the pass at the end.
  bool c_done = false;
  if (product) {
    if (own) {
      // Declared outside the branches because `a` and `b` may point into them until sgemm_dispatch
      // returns.
      std::vector<float> at, bt;
      std::span<const float> a = in.a, b = in.b;
      if (in.trans_a) {
        at = transpose_row_major(in.a, k, m);
        a = at;
      }
      if (in.trans_b) {
        std::optional<std::span<const float>> cached;
        // B is stored [n, k] here, so it is passed as n rows of k and comes back as the [k, n]
        // that the dispatch expects.
        if (state != nullptr) cached = kernel_transposed_weight_f32(*state, in.b, n, k);
        if (cached) {
          b = *cached;
        } else {
          bt = transpose_row_major(in.b, n, k);
          b = bt;
        }
      }
      sgemm_dispatch(true, a, b, r, m, k, n, pool);
    } else {
      // The row stride of A as stored: m values per row when it is [k, m], k when it is [m, k].
      const size_t lda = in.trans_a ? m : k;
      const PackedB* packed = state != nullptr ? kernel_packed_weight(*state, in.b, in.trans_b, k, n) : nullptr;
      // With m = 1, A is k consecutive floats whether stored as [1, k] or [k, 1], so trans_a makes
      // no difference on this path.
      if (packed != nullptr && m == 1 && packed_gemv_available(*packed)) {
        // One row (a classifier's batch of one): the packed weight streamed
        // once, the same sums as the packed GEMM.
        sgemv_packed(in.a.data(), *packed, r.data(), pool);
      } else if (packed != nullptr) {
        sgemm_packed(in.trans_a, m, 1.0f, in.a.data(), lda, *packed, 0.0f, r.data(), n, pool,
                     c_row ? in.c.data() : nullptr);
        c_done = c_row;
      } else {
        sgemm(in.trans_a, in.trans_b, m, n, k, 1.0f, in.a.data(), lda, in.b.data(), in.trans_b ? k : n, 0.0f,
              r.data(), n, SgemmPath::Auto, pool);
      }
    }
    // Scales the product alone. c_row requires alpha = 1, so a C that was already added inside the
    // packed product is not scaled here.
    if (in.alpha != 1.0f) {
      for (float& v : r) v *= in.alpha;
    }
  }
  // With beta = 0 C is skipped altogether, its shape and length checks included.
  if (in.has_c && in.beta != 0.0f && !c_done) {
    auto added = gemm_add_scaled_c(r, m, n, in.c, in.c_shape, in.beta);
    if (!added) return tl::unexpected(added.error());
  }
  return {};
}

tl::expected<std::vector<float>, GemmError> gemm_f32(const GemmInputs& in, MatMulWeightState* state, bool own,
                                                     const TaskPoolRecord* pool) {
  // A wrong rank gives a size of 0 here instead of an index out of range; gemm_f32_into then
  // reports the rank error itself.
  const uint64_t m = in.a_shape.size() == 2 ? (in.trans_a ? in.a_shape[1] : in.a_shape[0]) : 0;
  const uint64_t n = in.b_shape.size() == 2 ? (in.trans_b ? in.b_shape[0] : in.b_shape[1]) : 0;
  // An overflowing count leaves r empty; the checks below report it in
  // their own order.
  std::vector<float> r;
  if (auto mn = support::checked_mul(m, n)) r.assign(*mn, 0.0f);
  auto done = gemm_f32_into(in, state, own, r, pool);
  if (!done) return tl::unexpected(std::move(done.error()));
  return r;
}

}  // namespace ostrel::cpu
