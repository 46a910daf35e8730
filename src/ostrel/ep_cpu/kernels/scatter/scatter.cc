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

// Runs apply(result) on a copy of `data`, then stores it in `out`. Every
// index has been checked before this is called, so the copy may go
// straight into a contiguous output that no other input shares (an output
// in the very storage of `data` is fine); otherwise it goes through a
// private buffer and the typed writer.
template <typename T, typename Apply>
EpResult<void> scatter_result(const TensorView& data, const TensorViewMut& out,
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
        if (!same) copy_bytes(dst->data(), src->data(), dst->size());
        apply(reinterpret_cast<T*>(dst->data()));
        return {};
      }
    }
  }
  auto result = read_values<T>(data);
  if (!result) return tl::unexpected(result.error());
  apply(result->data());
  return write_values<T>(out, *result);
}

uint64_t product(std::span<const uint64_t> dims) {
  uint64_t p = 1;
  for (uint64_t d : dims) p *= d;
  return p;
}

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
    auto index = ep::index_tensor_to_i64(indices);
    if (!index) return tl::unexpected(index.error());
    auto update = typed_input<T>(updates);
    if (!update) return tl::unexpected(update.error());
    const auto data_strides = row_major_strides(data.shape);
    const uint64_t d = data.shape[a];
    const uint64_t n = index->size();
    // Every index is checked and turned into its element offset before
    // anything is written; coordinates of indices advance as an odometer.
    std::vector<uint64_t> offsets(n);
    std::vector<uint64_t> coord(rank, 0);
    for (uint64_t j = 0; j < n; ++j) {
      const int64_t given = (*index)[j];
      __int128 v = given;
      if (v < 0) v += d;
      if (v < 0 || v >= static_cast<__int128>(d))
        return ep::kernel_failed(fmt::format("ScatterElements: index {} out of range at axis {}", given, a));
      uint64_t offset = 0;
      for (int64_t i = 0; i < rank; ++i) offset += data_strides[i] * (i == a ? static_cast<uint64_t>(v) : coord[i]);
      offsets[j] = offset;
      for (int64_t i = rank; i-- > 0;) {
        if (++coord[i] < indices.shape[i]) break;
        coord[i] = 0;
      }
    }
    // Updates apply in index order: with duplicates the last one wins (None)
    // or all of them combine.
    return scatter_result<T>(data, output, {&indices, &updates}, [&](T* out) {
      for (uint64_t j = 0; j < n; ++j) out[offsets[j]] = combine(reduction_, out[offsets[j]], update->data[j]);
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
