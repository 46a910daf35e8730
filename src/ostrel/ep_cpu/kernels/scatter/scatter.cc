// ScatterND, ScatterElements and TensorScatter. Each run copies the data
// into a private result buffer, places every update there (checking each
// index as it goes) and writes the output only at the end, so a refused
// index leaves the output unwritten.
#include "ostrel/ep_cpu/kernels/scatter/scatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/typed_io.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/debug_fmt.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

// Max and Min of two floats: any NaN gives the positive quiet NaN; +0 counts
// greater than -0.
template <typename F>
F float_max_min(F x, F u, bool max) {
  if (std::isnan(x) || std::isnan(u)) return std::numeric_limits<F>::quiet_NaN();
  if (x == u) {
    // Equal values differ at most in the sign of zero.
    const bool x_neg = std::signbit(x);
    return max ? (x_neg ? u : x) : (x_neg ? x : u);
  }
  return max ? (x > u ? x : u) : (x < u ? x : u);
}

template <typename F>
F float_combine(ScatterReduction r, F x, F u) {
  switch (r) {
    case ScatterReduction::Add: return x + u;
    case ScatterReduction::Mul: return x * u;
    case ScatterReduction::Max: return float_max_min(x, u, true);
    case ScatterReduction::Min: return float_max_min(x, u, false);
    case ScatterReduction::None: break;
  }
  return u;
}

template <typename T>
T combine(ScatterReduction r, T x, T u) {
  if (r == ScatterReduction::None) return u;
  if constexpr (std::is_floating_point_v<T>) {
    return float_combine(r, x, u);
  } else if constexpr (is_half_type_v<T>) {
    return T::from_f32(float_combine(r, x.to_f32(), u.to_f32()));
  } else {
    // Integer arithmetic wraps: computed on the 64-bit two's-complement
    // patterns and truncated back.
    switch (r) {
      case ScatterReduction::Add: return static_cast<T>(static_cast<uint64_t>(x) + static_cast<uint64_t>(u));
      case ScatterReduction::Mul: return static_cast<T>(static_cast<uint64_t>(x) * static_cast<uint64_t>(u));
      case ScatterReduction::Max: return std::max(x, u);
      case ScatterReduction::Min: return std::min(x, u);
      case ScatterReduction::None: break;
    }
    return u;
  }
}

bool same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) { return std::ranges::equal(a, b); }

// A view's elements as T: the view's own memory when it is contiguous on
// the host, else a row-major copy.
template <typename T>
struct TypedInput {
  std::vector<T> owned;
  const T* data = nullptr;
};

template <typename T>
EpResult<TypedInput<T>> typed_input(const TensorView& view) {
  TypedInput<T> in;
  if (view.is_contiguous() && ep::is_host_addressable(view.device)) {
    auto span = contiguous_input_span(view);
    if (!span) return tl::unexpected(span.error());
    in.data = reinterpret_cast<const T*>(span->data());
    return in;
  }
  auto values = read_values<T>(view);
  if (!values) return tl::unexpected(values.error());
  in.owned = std::move(*values);
  in.data = in.owned.data();
  return in;
}

// memcpy of large blocks split over the task pool.
void copy_bytes(std::byte* dst, const std::byte* src, uint64_t bytes) {
  constexpr uint64_t kChunk = grain::kBlockCopy.chunk;
  if (bytes < grain::kBlockCopy.min_work) {
    std::memcpy(dst, src, bytes);
    return;
  }
  parallel_for(bytes, kChunk, [&](uint64_t first, uint64_t end) {
    const uint64_t from = first * kChunk, to = std::min(bytes, end * kChunk);
    std::memcpy(dst + from, src + from, to - from);
  });
}

bool overlaps(const std::byte* p, uint64_t n, const TensorView& v) {
  const auto* b = static_cast<const std::byte*>(v.data);
  return b != nullptr && p < b + v.data_len && b < p + n;
}

// Runs apply(result, src, count) on a copy of `data` of `count` elements,
// then stores it in `out`. Every index has been checked before this is
// called, so the copy may go straight into a contiguous output that no other
// input shares (an output in the very storage of `data` is fine); otherwise
// it goes through a private buffer and the typed writer. A non-null src
// leaves the copy to apply, which takes it range by range from src so that
// each range is combined while it is still in cache; with null the result
// already holds the data.
template <typename T, typename Apply>
EpResult<void> scatter_result_ranges(const TensorView& data, const TensorViewMut& out,
                                     std::initializer_list<const TensorView*> others, const Apply& apply) {
  if (out.is_contiguous() && data.is_contiguous() && ep::is_host_addressable(out.device) &&
      ep::is_host_addressable(data.device)) {
    auto dst = contiguous_output_span(out);
    auto src = contiguous_input_span(data);
    if (dst && src && dst->size() == src->size() && dst->size() != 0) {
      const bool same = dst->data() == src->data();
      bool apart = same || !overlaps(dst->data(), dst->size(), data);
      for (const TensorView* v : others) apart = apart && !overlaps(dst->data(), dst->size(), *v);
      if (apart) {
        apply(reinterpret_cast<T*>(dst->data()), same ? nullptr : reinterpret_cast<const T*>(src->data()),
              dst->size() / sizeof(T));
        return {};
      }
    }
  }
  auto result = read_values<T>(data);
  if (!result) return tl::unexpected(result.error());
  apply(result->data(), static_cast<const T*>(nullptr), static_cast<uint64_t>(result->size()));
  return write_values<T>(out, *result);
}

// The same with the whole copy made up front: apply(result).
template <typename T, typename Apply>
EpResult<void> scatter_result(const TensorView& data, const TensorViewMut& out,
                              std::initializer_list<const TensorView*> others, const Apply& apply) {
  return scatter_result_ranges<T>(data, out, others, [&](T* result, const T* src, uint64_t count) {
    if (src != nullptr) copy_bytes(reinterpret_cast<std::byte*>(result), reinterpret_cast<const std::byte*>(src),
                                   count * sizeof(T));
    apply(result);
  });
}

uint64_t product(std::span<const uint64_t> dims) {
  uint64_t p = 1;
  for (uint64_t d : dims) p *= d;
  return p;
}

// The position of the first of v[first, end) outside [-d, d), or end when
// all are in range. x is in range when x (x >= 0) or ~x = -x - 1 (x < 0) is
// below d.
uint64_t first_bad_in(const int64_t* v, uint64_t first, uint64_t end, uint64_t d) {
  const auto folded = [](int64_t x) { return x ^ (x >> 63); };
  const auto bad = [&](int64_t x) { return static_cast<uint64_t>(folded(x)) >= d; };
  // Whole blocks of a fixed length are tested as vectors, by the largest
  // folded value (never negative).
  constexpr uint64_t kStep = 256;
  uint64_t b = first;
  for (; b + kStep <= end; b += kStep) {
    int64_t top = 0;
    for (uint64_t j = 0; j < kStep; ++j) top = std::max(top, folded(v[b + j]));
    if (static_cast<uint64_t>(top) >= d) break;
  }
  for (; b < end; ++b)
    if (bad(v[b])) return b;
  return end;
}

// The same over all n indices (n when all are in range).
uint64_t first_bad_index(const int64_t* v, uint64_t n, uint64_t d) {
  constexpr uint64_t kChunk = grain::kStream.chunk;
  if (n < grain::kStream.min_work) return first_bad_in(v, 0, n, d);
  // Each chunk keeps its own first; the lowest chunk with one names it.
  std::vector<uint64_t> firsts(n / kChunk + (n % kChunk != 0 ? 1 : 0), n);
  parallel_for(n, kChunk, [&](uint64_t c0, uint64_t c1) {
    for (uint64_t c = c0; c < c1; ++c) {
      const uint64_t end = std::min(n, (c + 1) * kChunk);
      if (const uint64_t f = first_bad_in(v, c * kChunk, end, d); f < end) firsts[c] = f;
    }
  });
  for (uint64_t f : firsts)
    if (f < n) return f;
  return n;
}

// The offset of every position of `shape` (row-major) under `strides`.
std::vector<uint64_t> offsets_of(std::span<const uint64_t> shape, std::span<const uint64_t> strides) {
  std::vector<uint64_t> at(product(shape));
  std::vector<uint64_t> coord(shape.size(), 0);
  uint64_t offset = 0;
  for (uint64_t& o : at) {
    o = offset;
    for (size_t i = shape.size(); i-- > 0;) {
      offset += strides[i];
      if (++coord[i] < shape[i]) break;
      offset -= coord[i] * strides[i];
      coord[i] = 0;
    }
  }
  return at;
}

// The updates of one outer position, inner positions [c0, c1), in
// row-major order, into `base` (the result at that outer position). Indices
// are checked already; inner_at maps the inner positions unless kDense.
template <bool kReplace, bool kDense, typename T>
void place_updates(T* base, const int64_t* idx, const T* upd, uint64_t along, uint64_t inner, uint64_t c0,
                   uint64_t c1, uint64_t d, uint64_t step, const uint64_t* inner_at, ScatterReduction r) {
  const auto put = [&](T* x, T u) { *x = kReplace ? u : combine(r, *x, u); };
  const auto line = [d, step](int64_t v) { return (static_cast<uint64_t>(v) + (v < 0 ? d : 0)) * step; };
  if (kDense && inner == 1) {
    // The axis is innermost: a row of indices names places in one data row.
    for (uint64_t k = 0; k < along; ++k) put(base + line(idx[k]), upd[k]);
    return;
  }
  for (uint64_t k = 0; k < along; ++k) {
    const int64_t* iv = idx + k * inner;
    const T* uv = upd + k * inner;
    for (uint64_t c = c0; c < c1; ++c) put(base + line(iv[c]) + (kDense ? c : inner_at[c]), uv[c]);
  }
}

// Fewest inner positions a worker takes when the outer ones are too few to
// share out.
constexpr uint64_t kMinColumns = 64;

// ---- ScatterND ----

class ScatterNdKernel final : public FrontEndKernel<ScatterNdKernel> {
 public:
  explicit ScatterNdKernel(ScatterReduction reduction) : reduction_(reduction) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("ScatterND", Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_numeric_type("ScatterND", inputs[0].dtype,
                                 [&](auto tag) { return run<typename decltype(tag)::type>(inputs, outputs[0]); });
  }

 private:
  template <typename T>
  EpResult<void> run(std::span<const TensorView> inputs, const TensorViewMut& output) const {
    const TensorView& data = inputs[0];
    const TensorView& indices = inputs[1];
    const TensorView& updates = inputs[2];
    if (indices.dtype != ir::DataType::Int64) return ep::kernel_failed("ScatterND: indices must be Int64");
    if (updates.dtype != data.dtype || output.dtype != data.dtype)
      return ep::kernel_failed("ScatterND: data, updates, and output must share a dtype");
    if (indices.shape.empty()) return ep::kernel_failed("ScatterND: indices must have rank at least 1");
    if (!same_shape(output.shape, data.shape)) return ep::kernel_failed("ScatterND: output shape must match data");
    const size_t r = indices.shape.size();
    const uint64_t k = indices.shape[r - 1];
    const size_t rank = data.shape.size();
    if (k > rank) return ep::kernel_failed(fmt::format("ScatterND: index tuple length {} exceeds data rank {}", k, rank));
    std::vector<uint64_t> expected(indices.shape.begin(), indices.shape.end() - 1);
    expected.insert(expected.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(k), data.shape.end());
    if (!same_shape(updates.shape, expected))
      return ep::kernel_failed(
          fmt::format("ScatterND: updates shape {} must be {}", shape_text(updates.shape), shape_text(expected)));
    const uint64_t n = product(std::span(indices.shape).first(r - 1));
    const uint64_t s = product(std::span(data.shape).subspan(k));

    auto index = ep::index_tensor_to_i64(indices);
    if (!index) return tl::unexpected(index.error());
    auto update = typed_input<T>(updates);
    if (!update) return tl::unexpected(update.error());
    // Every tuple is checked (negative values counted from the end) before
    // anything is written.
    const auto strides = row_major_strides(data.shape);
    std::vector<uint64_t> offsets(n);
    for (uint64_t t = 0; t < n; ++t) {
      uint64_t offset = 0;
      for (uint64_t j = 0; j < k; ++j) {
        const int64_t given = (*index)[t * k + j];
        const uint64_t d = data.shape[j];
        __int128 v = given;
        if (v < 0) v += d;
        if (v < 0 || v >= static_cast<__int128>(d))
          return ep::kernel_failed(fmt::format("ScatterND: index {} out of range at tuple dimension {}", given, j));
        offset += strides[j] * static_cast<uint64_t>(v);
      }
      offsets[t] = offset;
    }
    // Tuples combine in order, so with duplicates the last one wins (None)
    // or all of them accumulate.
    return scatter_result<T>(data, output, {&indices, &updates}, [&](T* out) {
      if (s == 0) return;
      for (uint64_t t = 0; t < n; ++t) {
        const T* u = update->data + t * s;
        T* x = out + offsets[t];
        if (reduction_ == ScatterReduction::None) {
          std::copy(u, u + s, x);
        } else {
          for (uint64_t e = 0; e < s; ++e) x[e] = combine(reduction_, x[e], u[e]);
        }
      }
    });
  }

  ScatterReduction reduction_;
};

// ---- ScatterElements ----

class ScatterElementsKernel final : public FrontEndKernel<ScatterElementsKernel> {
 public:
  ScatterElementsKernel(int64_t axis, ScatterReduction reduction) : axis_(axis), reduction_(reduction) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("ScatterElements", Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_numeric_type("ScatterElements", inputs[0].dtype,
                                 [&](auto tag) { return run<typename decltype(tag)::type>(inputs, outputs[0]); });
  }

 private:
  template <typename T>
  EpResult<void> run(std::span<const TensorView> inputs, const TensorViewMut& output) const {
    const TensorView& data = inputs[0];
    const TensorView& indices = inputs[1];
    const TensorView& updates = inputs[2];
    if (indices.dtype != ir::DataType::Int64) return ep::kernel_failed("ScatterElements: indices must be Int64");
    if (updates.dtype != data.dtype || output.dtype != data.dtype)
      return ep::kernel_failed("ScatterElements: data, updates, and output must share a dtype");
    if (!same_shape(indices.shape, updates.shape) || indices.shape.size() != data.shape.size())
      return ep::kernel_failed("ScatterElements: indices and updates must have equal rank and shape");
    if (!same_shape(output.shape, data.shape))
      return ep::kernel_failed("ScatterElements: output shape must match data");
    const auto rank = static_cast<int64_t>(data.shape.size());
    const int64_t a = axis_ < 0 ? axis_ + rank : axis_;
    if (a < 0 || a >= rank) return ep::kernel_failed("ScatterElements: axis out of range");
    for (int64_t i = 0; i < rank; ++i) {
      if (i != a && indices.shape[i] > data.shape[i])
        return ep::kernel_failed(fmt::format("ScatterElements: indices dimension {} exceeds data dimension {} at axis {}",
                                             indices.shape[i], data.shape[i], i));
    }
    auto index = typed_input<int64_t>(indices);
    if (!index) return tl::unexpected(index.error());
    auto update = typed_input<T>(updates);
    if (!update) return tl::unexpected(update.error());
    const uint64_t d = data.shape[a];
    const uint64_t n = product(indices.shape);
    // Every index is checked before anything is written.
    if (const uint64_t bad = first_bad_index(index->data, n, d); bad < n)
      return ep::kernel_failed(
          fmt::format("ScatterElements: index {} out of range at axis {}", index->data[bad], a));

    // The indices as [outer, along, inner] around the axis. Updates that
    // differ in their outer or inner position never meet in the result, so
    // any split of those positions keeps, within each line along the axis,
    // the order of the updates: duplicates resolve as in one pass.
    const auto ishape = std::span<const uint64_t>(indices.shape);
    const auto dshape = std::span<const uint64_t>(data.shape);
    const auto ua = static_cast<size_t>(a);
    const uint64_t outer = product(ishape.first(ua));
    const uint64_t along = ishape[ua];
    const uint64_t inner = product(ishape.subspan(ua + 1));
    const auto data_strides = row_major_strides(data.shape);
    const uint64_t step = data_strides[ua];
    const bool outer_dense = same_shape(ishape.first(ua), dshape.first(ua));
    const bool inner_dense = same_shape(ishape.subspan(ua + 1), dshape.subspan(ua + 1));
    // Result offsets of the inner positions where the indices are narrower
    // than the data there.
    std::vector<uint64_t> inner_at;
    if (!inner_dense) inner_at = offsets_of(ishape.subspan(ua + 1), std::span(data_strides).subspan(ua + 1));
    const auto outer_at = [&](uint64_t o) {
      if (outer_dense) return o * d * step;
      uint64_t offset = 0;
      for (size_t i = ua; i-- > 0;) {
        offset += (o % ishape[i]) * data_strides[i];
        o /= ishape[i];
      }
      return offset;
    };

    const auto place = [&](T* out, uint64_t o, uint64_t c0, uint64_t c1) {
      const uint64_t first = o * along * inner;
      const auto run = [&](auto replace, auto dense) {
        place_updates<decltype(replace)::value, decltype(dense)::value>(
            out + outer_at(o), index->data + first, update->data + first, along, inner, c0, c1, d, step,
            inner_at.data(), reduction_);
      };
      const bool replace = reduction_ == ScatterReduction::None;
      if (replace && inner_dense) return run(std::true_type{}, std::true_type{});
      if (replace) return run(std::true_type{}, std::false_type{});
      if (inner_dense) return run(std::false_type{}, std::true_type{});
      run(std::false_type{}, std::false_type{});
    };
    return scatter_result_ranges<T>(data, output, {&indices, &updates}, [&](T* out, const T* src, uint64_t count) {
      // With as many outer positions as threads, each worker copies the data
      // blocks of its own positions and combines into them at once; fewer
      // outer positions are split across the inner ones too, after one copy.
      const uint64_t threads = std::max<uint64_t>(process_task_pool().thread_count(), 1);
      uint64_t column_blocks = 1;
      if (count + n >= grain::kStream.min_work && outer < 2 * threads && inner >= 2 * kMinColumns)
        column_blocks = std::min((2 * threads + outer - 1) / std::max<uint64_t>(outer, 1), inner / kMinColumns);
      const uint64_t width = column_blocks > 1 ? (inner + column_blocks - 1) / column_blocks : inner;
      if (column_blocks > 1) column_blocks = (inner + width - 1) / width;
      const bool by_block = src != nullptr && outer_dense && column_blocks == 1;
      if (src != nullptr && !by_block)
        copy_bytes(reinterpret_cast<std::byte*>(out), reinterpret_cast<const std::byte*>(src), count * sizeof(T));
      const uint64_t block = d * step;
      const uint64_t units = outer * column_blocks;
      const uint64_t unit_work = std::max<uint64_t>(1, (by_block ? block : 0) + along * width);
      split_flat_run(units, unit_work, [&](uint64_t u0, uint64_t u1) {
        for (uint64_t u = u0; u < u1; ++u) {
          if (by_block) std::memcpy(out + u * block, src + u * block, block * sizeof(T));
          const uint64_t c0 = (u % column_blocks) * width;
          place(out, u / column_blocks, c0, std::min(inner, c0 + width));
        }
      });
    });
  }

  int64_t axis_;
  ScatterReduction reduction_;
};

// ---- TensorScatter ----

class TensorScatterKernel final : public FrontEndKernel<TensorScatterKernel> {
 public:
  TensorScatterKernel(int64_t axis, bool circular) : axis_(axis), circular_(circular) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("TensorScatter", Arity{2, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_numeric_type("TensorScatter", inputs[0].dtype,
                                 [&](auto tag) { return run<typename decltype(tag)::type>(inputs, outputs[0]); });
  }

 private:
  template <typename T>
  EpResult<void> run(std::span<const TensorView> inputs, const TensorViewMut& output) const {
    const TensorView& cache = inputs[0];
    const TensorView& update = inputs[1];
    if (update.dtype != cache.dtype || output.dtype != cache.dtype)
      return ep::kernel_failed("TensorScatter: past_cache, update, and present_cache must share a dtype");
    if (!same_shape(output.shape, cache.shape))
      return ep::kernel_failed("TensorScatter: present_cache shape must match past_cache");
    const size_t rank = cache.shape.size();
    if (update.shape.size() != rank)
      return ep::kernel_failed(
          fmt::format("TensorScatter: update rank {} must match past_cache rank {}", update.shape.size(), rank));
    const auto r = static_cast<int64_t>(rank);
    const int64_t a = axis_ < 0 ? axis_ + r : axis_;
    if (a < 0 || a >= r)
      return ep::kernel_failed(fmt::format("TensorScatter: axis {} is out of range for rank {}", axis_, rank));
    if (a == 0) return ep::kernel_failed("TensorScatter: axis must not select the batch dimension");
    const auto axis = static_cast<size_t>(a);
    for (size_t i = 0; i < rank; ++i) {
      if (i != axis && update.shape[i] != cache.shape[i])
        return ep::kernel_failed(fmt::format(
            "TensorScatter: update dimension {} at index {} must match past_cache dimension {} (only the sequence "
            "axis {} may differ)",
            update.shape[i], i, cache.shape[i], axis));
    }
    const uint64_t capacity = cache.shape[axis];
    const uint64_t length = update.shape[axis];
    if (length > capacity)
      return ep::kernel_failed(
          fmt::format("TensorScatter: update sequence length {} exceeds cache capacity {}", length, capacity));
    if (capacity == 0) return ep::kernel_failed("TensorScatter: cache capacity must be non-zero");
    const uint64_t batch = cache.shape[0];
    std::vector<int64_t> write(batch, 0);
    if (const TensorView* w = inputs.size() >= 3 ? &inputs[2] : nullptr) {
      if (w->dtype != ir::DataType::Int64) return ep::kernel_failed("TensorScatter: write_indices must be Int64");
      auto values = ep::index_tensor_to_i64(*w);
      if (!values) return tl::unexpected(values.error());
      if (values->size() != batch)
        return ep::kernel_failed(
            fmt::format("TensorScatter: write_indices has {} entries but the batch is {}", values->size(), batch));
      write = std::move(*values);
    }
    auto upd = typed_input<T>(update);
    if (!upd) return tl::unexpected(upd.error());
    // Every run of the innermost dimensions after the axis is contiguous in
    // both tensors. Positions depend on the batch row and the step only; they
    // are all checked, in the update's row-major order, before any write.
    const uint64_t inner = product(std::span(cache.shape).subspan(axis + 1));
    const uint64_t outer = product(std::span(cache.shape).subspan(1, axis - 1));
    std::vector<uint64_t> positions(batch * length);
    if (inner != 0 && outer != 0) {
      for (uint64_t b = 0; b < batch; ++b)
        for (uint64_t s = 0; s < length; ++s) {
          auto p = tensor_scatter_write_position(write[b], s, capacity, circular_);
          if (!p) return tl::unexpected(p.error());
          positions[b * length + s] = *p;
        }
    }
    const TensorView* indices = inputs.size() >= 3 ? &inputs[2] : &update;
    return scatter_result<T>(cache, output, {&update, indices}, [&](T* out) {
      if (inner == 0 || outer == 0) return;
      const T* src = upd->data;
      for (uint64_t b = 0; b < batch; ++b) {
        for (uint64_t o = 0; o < outer; ++o) {
          const uint64_t row = (b * outer + o) * capacity;
          for (uint64_t s = 0; s < length; ++s) {
            std::copy(src, src + inner, out + (row + positions[b * length + s]) * inner);
            src += inner;
          }
        }
      }
    });
  }

  int64_t axis_;
  bool circular_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_scatter_nd(const KernelBuildArgs& args) {
  auto reduction = parse_reduction_attr(args.node, "ScatterND");
  if (!reduction) return tl::unexpected(reduction.error());
  return std::unique_ptr<ep::Kernel>(std::make_unique<ScatterNdKernel>(*reduction));
}

EpResult<std::unique_ptr<ep::Kernel>> build_scatter_elements(const KernelBuildArgs& args) {
  const int64_t axis = int_attribute(args.node, "axis").value_or(0);
  auto reduction = parse_reduction_attr(args.node, "ScatterElements");
  if (!reduction) return tl::unexpected(reduction.error());
  return std::unique_ptr<ep::Kernel>(std::make_unique<ScatterElementsKernel>(axis, *reduction));
}

}  // namespace

EpResult<ScatterReduction> parse_reduction_attr(const ep::KernelNodeInfo& node, std::string_view op) {
  auto text = string_attribute(node, "reduction");
  if (!text || *text == "none") return ScatterReduction::None;
  if (*text == "add") return ScatterReduction::Add;
  if (*text == "mul") return ScatterReduction::Mul;
  if (*text == "max") return ScatterReduction::Max;
  if (*text == "min") return ScatterReduction::Min;
  return ep::kernel_failed(fmt::format("{}: unsupported reduction {}", op, support::debug_str(*text)));
}

EpResult<uint64_t> tensor_scatter_write_position(int64_t write_index, uint64_t position, uint64_t capacity,
                                                 bool circular) {
  if (write_index < 0)
    return ep::kernel_failed(fmt::format("TensorScatter: write index {} must not be negative", write_index));
  const auto w = static_cast<uint64_t>(write_index);
  if (circular) return (w % capacity + position % capacity) % capacity;
  // w < 2^63 and position < capacity, so the sum cannot wrap.
  const uint64_t sum = w + position;
  if (sum >= capacity)
    return ep::kernel_failed(fmt::format(
        "TensorScatter: linear write position {} exceeds cache capacity {}; use mode=\"circular\" for a ring buffer",
        sum, capacity));
  return sum;
}

std::unique_ptr<ep::KernelFactory> scatter_nd_kernel_factory() { return make_front_end_factory(build_scatter_nd, 11); }
std::unique_ptr<ep::KernelFactory> scatter_elements_kernel_factory() {
  return make_front_end_factory(build_scatter_elements, 11);
}

std::unique_ptr<ep::Kernel> build_tensor_scatter_kernel(int64_t axis, bool circular) {
  return std::make_unique<TensorScatterKernel>(axis, circular);
}

}  // namespace ostrel::cpu
