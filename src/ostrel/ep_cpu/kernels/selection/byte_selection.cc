// Squeeze, Trilu, GatherND and OneHot: operators that move whole elements as
// bytes without reading them, so one body serves every element type with a
// fixed byte width.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/ep_cpu/kernels/selection/trilu_rows.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Each kernel here checks its arguments, turns its inputs into contiguous row-major bytes and then
// copies or fills whole elements by byte offset. Trilu, GatherND and OneHot build the result
// straight in the output when direct_output_bytes grants it, and otherwise in a local vector that
// write_output_bytes passes on; Squeeze takes the second way alone. Kernels hold just the
// attributes read when they were built, and execute is const, so runs share no changing state. The
// factories at the end tie each builder to its operator. product() yields UINT64_MAX for a count
// that cannot be represented, instead of an error.
uint64_t product(std::span<const uint64_t> dims) { return ir::checked_element_count(dims).value_or(UINT64_MAX); }

// ---- Squeeze ----

// The output's shape was settled before the run; the axes input only
// mattered for that.
class SqueezeKernel final : public FrontEndKernel<SqueezeKernel> {
 public:
  // execute looks at no extent itself; it hands the bytes on whatever the shape.
  bool serves_any_extents() const override { return true; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Squeeze", Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    // Removing dimensions of extent 1 leaves the row-major order of the elements as it was, so the
    // output's bytes are the input's bytes.
    auto bytes = inputs[0].to_contiguous_bytes();
    if (!bytes) return tl::unexpected(bytes.error());
    return write_output_bytes(outputs[0], *bytes);
  }
};

// ---- Trilu ----

class TriluKernel final : public FrontEndKernel<TriluKernel> {
 public:
  explicit TriluKernel(bool upper) : upper_(upper) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Trilu", Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    // Without the second input, k stays 0, the main diagonal.
    int64_t k = 0;
    if (const TensorView* kv = optional_input(inputs, 1)) {
      // A scalar means rank 0 here: a k of shape [1] is refused although it also holds one value.
      if (kv->dtype != DataType::Int64 || !kv->shape.empty())
        return ep::kernel_failed("Trilu: k input must be a scalar Int64 tensor");
      auto values = ep::index_tensor_to_i64(*kv);
      if (!values) return tl::unexpected(values.error());
      if (values->size() != 1) return ep::kernel_failed("Trilu: k input must be a scalar Int64 tensor");
      k = values->front();
    }
    const TensorView& input = inputs[0];
    const TensorViewMut& output = outputs[0];
    const size_t rank = input.shape.size();
    // Has to come before the shape is split below, where rank - 2 is unsigned and would wrap for a
    // smaller rank.
    if (rank < 2) return ep::kernel_failed("Trilu: input must have rank of at least 2");
    // The row pass gets the input's extents alone, so the output has to agree with them in shape
    // and element width.
    if (output.dtype != input.dtype || output.shape != input.shape)
      return ep::kernel_failed("Trilu: output must have the input's dtype and shape");
    auto w = element_byte_width(input.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = row_major_bytes(input);
    if (!src) return tl::unexpected(src.error());

    // The leading dimensions are folded into a count of matrices: an input of {2, 3, 4, 5} is 6
    // matrices of 4 rows and 5 columns.
    const TriluRows shape{product(std::span<const uint64_t>(input.shape).first(rank - 2)), input.shape[rank - 2],
                          input.shape[rank - 1], *w, k, upper_};
    // from points into the span held by src, so src has to outlive both passes below.
    const auto* from = reinterpret_cast<const std::byte*>(src->span.data());
    const uint64_t bytes = src->span.size();
    if (auto direct = direct_output_bytes(output, bytes, {&input})) {
      // The last argument is set for a large result written directly to the output; the pass into
      // the temporary vector sets it to false whatever the size.
      trilu_rows(from, direct->data(), shape, bytes >= kTriluStreamBytes);
      return {};
    }
    std::vector<uint8_t> out(bytes);
    trilu_rows(from, reinterpret_cast<std::byte*>(out.data()), shape, false);
    return write_output_bytes(output, out);
  }

 private:
  bool upper_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_trilu_kernel(const KernelBuildArgs& args) {
  // An absent attribute counts as 1, the upper triangle, and any value other than 0 selects it
  // too.
  return std::unique_ptr<ep::Kernel>(std::make_unique<TriluKernel>(int_attribute(args.node, "upper").value_or(1) != 0));
}

// ---- GatherND ----

class GatherNdKernel final : public FrontEndKernel<GatherNdKernel> {
 public:
  explicit GatherNdKernel(int64_t batch_dims) : batch_dims_(batch_dims) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("GatherND", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& data = inputs[0];
    const TensorView& idx = inputs[1];
    const TensorViewMut& output = outputs[0];
    // Ranks are taken as signed values so that they compare correctly with batch_dims, which may
    // be negative.
    const auto ri = static_cast<int64_t>(idx.shape.size());
    const auto rd = static_cast<int64_t>(data.shape.size());
    if (ri < 1) return ep::kernel_failed("GatherND: indices must have rank >= 1");
    const int64_t b = batch_dims_;
    // The last dimension of the indices holds the tuples and cannot be a batch dimension, hence b
    // < ri. b may equal the data's rank; the tuple length must then be 0.
    if (b < 0 || b >= ri || b > rd) return ep::kernel_failed("GatherND: invalid batch_dims");
    for (int64_t i = 0; i < b; ++i)
      if (data.shape[i] != idx.shape[i]) return ep::kernel_failed("GatherND: batch dimensions must match");
    const uint64_t k = idx.shape[ri - 1];
    // The check above keeps rd - b from being negative, so the cast is exact. A length of 0
    // passes: each tuple then selects everything after the batch dimensions.
    if (k > static_cast<uint64_t>(rd - b))
      return ep::kernel_failed("GatherND: index tuple is longer than data suffix rank");
    if (output.dtype != data.dtype) return ep::kernel_failed("GatherND: output dtype must match data");
    auto src = row_major_bytes(data);
    if (!src) return tl::unexpected(src.error());
    auto indices = index_values(idx);
    if (!indices) return tl::unexpected(indices.error());
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());

    const std::span<const uint64_t> dshape(data.shape);
    // These counts are in elements. Data {2, 3, 4} with indices {2, 5, 1} and batch_dims 1 gives 2
    // batches of 5 tuples, 12 elements per batch, slices of 4 and strides {4, 1}.
    const uint64_t batches = product(dshape.first(b));
    const uint64_t tuples = product(std::span<const uint64_t>(idx.shape).subspan(b, ri - 1 - b));
    const uint64_t per_batch = product(dshape.subspan(b));
    const uint64_t slice = product(dshape.subspan(b + k));
    const auto strides = row_major_strides(dshape.subspan(b));  // stride_j is strides[j]
    // Tuples may repeat slices, so the result can outgrow the data.
    auto total = support::checked_product({tuples, *w, batches, slice});
    if (!total) return ep::kernel_failed("GatherND: output byte count overflowed");
    // Every index is checked before the first byte moves (in the order of
    // the tuples, so the first bad one is named), and the output can be built
    // in place.
    const std::span<const int64_t> given = indices->span;
    // With k = 0 the loop has no turns, so p % k does not divide by zero.
    for (uint64_t p = 0; p < batches * tuples * k; ++p) {
      const int64_t v = given[p];
      const uint64_t j = p % k, e = data.shape[b + j];
      // The 128-bit type holds both -e and e for any uint64_t extent and keeps the comparison
      // signed; comparing v with e directly would turn a negative v into a huge unsigned value.
      // For e = 3 the accepted values are -3 to 2, and for e = 0 there are none.
      if (v < -static_cast<__int128>(e) || v >= static_cast<__int128>(e))
        return ep::kernel_failed(fmt::format("GatherND: index {} out of range at tuple dimension {}", v, j));
    }
    const uint64_t slice_bytes = slice * *w;
    // Every slice is a copy of its own: many of them are shared out over
    // the pool like the flat passes.
    auto fill = [&](std::byte* out) {
      if (slice_bytes == 0) return;
      const auto* from = reinterpret_cast<const std::byte*>(src->span.data());
      // Ranges may run in any order, as slice p has its own place in the output and the inputs are
      // just read.
      split_flat_run(batches * tuples, slice, [&](uint64_t first, uint64_t end) {
        for (uint64_t p = first; p < end; ++p) {
          const int64_t* v = given.data() + p * k;
          // The start of the tuple's batch. A turn of this loop implies that tuples is not 0, so
          // the division holds.
          uint64_t offset = p / tuples * per_batch;
          for (uint64_t j = 0; j < k; ++j) {
            const auto e = static_cast<int64_t>(data.shape[b + j]);
            // Continuing the example above, p = 7 with index -1 is in batch 1, which starts at 12;
            // -1 means 2, adding 2 * 4, so elements 20 to 23 are copied to output elements 28 to
            // 31.
            offset += static_cast<uint64_t>(v[j] < 0 ? v[j] + e : v[j]) * strides[j];
          }
          std::memcpy(out + p * slice_bytes, from + offset * *w, slice_bytes);
        }
      });
    };
    if (auto direct = direct_output_bytes(output, *total, {&data, &idx})) {
      fill(direct->data());
      return {};
    }
    std::vector<uint8_t> out(*total);
    fill(reinterpret_cast<std::byte*>(out.data()));
    return write_output_bytes(output, out);
  }

 private:
  int64_t batch_dims_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_gather_nd_kernel(const KernelBuildArgs& args) {
  // Without the attribute there are no batch dimensions, and tuples address the data from its
  // first dimension.
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<GatherNdKernel>(int_attribute(args.node, "batch_dims").value_or(0)));
}

// ---- OneHot ----

// The shared body of both registrations; `wrap_negative` is the since-11
// rule that counts a negative index from the end of depth.
EpResult<void> one_hot_run(int64_t axis, bool wrap_negative, std::span<const TensorView> inputs,
                           std::span<TensorViewMut> outputs) {
  if (auto r = check_arity("OneHot", Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
  const TensorView& indices = inputs[0];
  const TensorView& depth = inputs[1];
  const TensorView& values = inputs[2];
  const TensorViewMut& output = outputs[0];
  if (indices.dtype != DataType::Int64 || depth.dtype != DataType::Int64)
    return ep::kernel_failed("OneHot: indices and depth must be Int64");
  auto depth_values = ep::index_tensor_to_i64(depth);
  if (!depth_values) return tl::unexpected(depth_values.error());
  // The size test comes first so that front() is not called on an empty list. Any shape with one
  // element passes, and a depth of 0 is allowed and makes the output empty.
  if (depth_values->size() != 1 || depth_values->front() < 0)
    return ep::kernel_failed("OneHot: depth must be a non-negative scalar");
  const int64_t d = depth_values->front();
  if (values.shape.size() != 1 || values.shape[0] != 2 || output.dtype != values.dtype)
    return ep::kernel_failed("OneHot: values must have shape [2] and output must match its dtype");
  const auto r = static_cast<int64_t>(indices.shape.size());
  // The axis refers to the output, which has one dimension more than the indices. For indices of
  // rank 2, -1 becomes 2, the new last dimension, and -3 becomes 0.
  const int64_t a = axis < 0 ? axis + r + 1 : axis;
  if (a < 0 || a > r) return ep::kernel_failed("OneHot: axis out of range");
  std::vector<uint64_t> expected = indices.shape;
  // Indices {2, 3} with depth 4 and axis 1 require an output of {2, 4, 3}.
  expected.insert(expected.begin() + a, static_cast<uint64_t>(d));
  if (output.shape != expected)
    return ep::kernel_failed("OneHot: output shape does not match indices, depth, and axis");
  auto w = element_byte_width(output.dtype);
  if (!w) return tl::unexpected(w.error());
  // Contiguous bytes put the two values side by side: off in the first element, on in the second.
  auto value_bytes = values.to_contiguous_bytes();
  if (!value_bytes) return tl::unexpected(value_bytes.error());
  auto positions = index_values(indices);
  if (!positions) return tl::unexpected(positions.error());

  auto count = support::checked_product(std::span<const uint64_t>(expected));
  // An overflow in the element count is carried into total, so the one test below covers both, and
  // fill can then read *count.
  auto total = count ? support::checked_mul(*count, *w) : std::nullopt;
  if (!total) return ep::kernel_failed("OneHot: output byte count overflowed");
  // Index position p = o * inner + i (o over the dimensions before the axis)
  // sets output element (o * d + c) * inner + i.
  uint64_t inner = 1;
  // With the axis last, the loop has no turns and inner is 1. If an extent makes inner 0, there
  // are no indices either, so the divisions by inner below are not reached.
  for (int64_t i = a; i < r; ++i) inner *= indices.shape[i];
  const uint8_t* off_value = value_bytes->data();
  const uint8_t* on_value = value_bytes->data() + *w;
  auto fill = [&](std::byte* dst) {
    // Everything gets the off value first, as the loop below visits just the elements to switch on
    // and would leave the rest unset.
    fill_elements(reinterpret_cast<uint8_t*>(dst), *count, std::span<const uint8_t>(off_value, *w), *w);
    const std::span<const int64_t> given = positions->span;
    for (uint64_t p = 0; p < given.size(); ++p) {
      int64_t c = given[p];
      // Depth is added once: for depth 4, -1 becomes 3, but -5 becomes -1 and is still out of
      // range.
      if (c < 0 && wrap_negative) c += d;
      // An index outside the depth is no error here, unlike in GatherND: its whole line along the
      // new axis keeps the off value.
      if (c < 0 || c >= d) continue;
      // For indices {2, 3}, axis 1 and depth 4, p = 4 holding 2 gives (1 * 4 + 2) * 3 + 1 = 19,
      // which is element [1][2][1] of the {2, 4, 3} output.
      const uint64_t at = ((p / inner) * static_cast<uint64_t>(d) + static_cast<uint64_t>(c)) * inner + p % inner;
      std::memcpy(dst + at * *w, on_value, *w);
    }
  };
  if (auto direct = direct_output_bytes(output, *total, {&indices, &depth, &values})) {
    fill(direct->data());
    return {};
  }
  std::vector<uint8_t> out(*total);
  fill(reinterpret_cast<std::byte*>(out.data()));
  return write_output_bytes(output, out);
}

class OneHotV9Kernel final : public FrontEndKernel<OneHotV9Kernel> {
 public:
  explicit OneHotV9Kernel(int64_t axis) : axis_(axis) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    // Without wrapping, a negative index fails the range test and leaves its line at the off
    // value.
    return one_hot_run(axis_, false, inputs, outputs);
  }

 private:
  int64_t axis_;
};

class OneHotKernel final : public FrontEndKernel<OneHotKernel> {
 public:
  explicit OneHotKernel(int64_t axis) : axis_(axis) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    // With depth 4, an index of -1 switches on position 3, where the V9 kernel switches on
    // nothing.
    return one_hot_run(axis_, true, inputs, outputs);
  }

 private:
  int64_t axis_;
};

template <typename K>
EpResult<std::unique_ptr<ep::Kernel>> build_one_hot(const KernelBuildArgs& args) {
  // The default of -1 puts the depth dimension last. Whether the axis fits is checked in
  // one_hot_run, since the rank of the indices is not looked at here.
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>(int_attribute(args.node, "axis").value_or(-1)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> squeeze_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<SqueezeKernel>);
}
std::unique_ptr<ep::KernelFactory> trilu_kernel_factory() { return make_front_end_factory(build_trilu_kernel); }
std::unique_ptr<ep::KernelFactory> gather_nd_kernel_factory() {
  return make_front_end_factory(build_gather_nd_kernel);
}
// The two OneHot factories differ in the kernel class alone, so a change to one_hot_run reaches
// both.
std::unique_ptr<ep::KernelFactory> one_hot_v9_kernel_factory() {
  return make_front_end_factory(build_one_hot<OneHotV9Kernel>);
}
std::unique_ptr<ep::KernelFactory> one_hot_kernel_factory() {
  return make_front_end_factory(build_one_hot<OneHotKernel>);
}

}  // namespace ostrel::cpu
