/*
 * Copies, cuts, joins and builds the tensors that decoding carries from step to step, handing
 * failures back as BoxedError values. Cloning shares memory for views and for outputs held in
 * runtime buffers, and duplicates other tensors by dtype. KV slicing and concatenation validate
 * shapes first, read the elements into vectors, rearrange those in copy_axis_window or
 * join_along_axis, and wrap the result in a new tensor. Position inputs are checked against their
 * declared layout, then filled from one base per axis; the bases returned with the tensor have the
 * form the next call accepts as carried bases.
 */
#include "corvane/decode/decode_values.h"
#include "corvane/decode/failure_texts.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace corvane::decode {

using ort::element_type_name;
using ort::render_shape;

// Takes the cheap path for views and otherwise reads the data out and rebuilds a tensor of the
// same dtype and shape, so the result of the switch does not depend on the source's lifetime.
Boxed<OrtTensor> clone_ort_value(const OrtTensor& value) {
  // A view of a view shares the memory and keeps its owner alive.
  if (const auto* alias = std::get_if<OrtTensor::Alias>(&value.storage())) {
    // The new view is built on the original owner and offset, not on the view being cloned, so
    // repeated cloning does not grow a chain of views.
    auto view = OrtTensor::alias_at(alias->owner, alias->offset, value.shape());
    if (!view) return boxed(fmt::format(failure_text::kFailedAliasCloneORTValue, view.error().message()));
    return std::move(*view);
  }
  auto fail = [&](const char* type, const OrtError& e) {
    return boxed(fmt::format(failure_text::kFailedCloneORTValue, type, e.message()));
  };
  switch (value.element_type()) {
    case ElementType::Float32: {
      auto v = value.to_vec_f32();
      // A read failure goes through BoxedError::from, which keeps the out-of-memory flag that
      // callers classify by.
      if (!v) return tl::unexpected(BoxedError::from(v.error()));
      auto t = OrtTensor::from_f32_slice(*v, value.shape());
      if (!t) return fail("Float32", t.error());
      return std::move(*t);
    }
    case ElementType::Float16:
    case ElementType::BFloat16: {
      const bool f16 = value.element_type() == ElementType::Float16;
      // The 16-bit values travel as raw bits and are never widened to float, so the clone is
      // bit-exact. Both formats share one vector type, so the flag must pick the matching
      // constructor again below, or the bits would be labelled with the wrong dtype.
      auto v = f16 ? value.to_vec_f16_bits() : value.to_vec_bf16_bits();
      if (!v) return tl::unexpected(BoxedError::from(v.error()));
      auto t = f16 ? OrtTensor::from_vec_f16_bits(std::move(*v), value.shape())
                   : OrtTensor::from_vec_bf16_bits(std::move(*v), value.shape());
      if (!t) return fail(f16 ? "Float16" : "BFloat16", t.error());
      return std::move(*t);
    }
    case ElementType::Int64: {
      auto v = value.to_vec_i64();
      if (!v) return tl::unexpected(BoxedError::from(v.error()));
      auto t = OrtTensor::from_i64_slice(*v, value.shape());
      if (!t) return fail("Int64", t.error());
      return std::move(*t);
    }
    // Other dtypes need no typed accessor: their host bytes are copied into a fresh vector and
    // tagged with the source's element type.
    default: {
      auto bytes = value.host_bytes();
      if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
      auto t = OrtTensor::from_raw_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()), value.shape(),
                                         value.element_type());
      if (!t) return fail(element_type_name(value.element_type()), t.error());
      return std::move(*t);
    }
  }
}

// Prefer this overload when a shared_ptr is at hand: the view can hold the pointer as its owner,
// which a plain reference cannot offer.
Boxed<OrtTensor> clone_ort_value(const std::shared_ptr<OrtTensor>& value) {
  if (std::holds_alternative<OrtTensor::OrtOwned>(value->storage())) {
    auto view = OrtTensor::alias_with_shape(value, value->shape());
    if (!view) return boxed(fmt::format(failure_text::kFailedAliasCloneORTValue, view.error().message()));
    return std::move(*view);
  }
  // Storage that is not OrtOwned goes to the overload above, which re-views an alias and copies
  // the rest.
  return clone_ort_value(*value);
}

// Views the tensor as `outer` blocks of `size` rows with `inner` elements each, and copies
// `length` rows from each block. For shape [1, 2, 4, 3], axis 2, start 1, length 2: outer is 2,
// inner is 3, and six elements are copied from offsets 3 and 15 to offsets 0 and 6. Bounds are not
// checked here; slice_kv_tensor does that before calling.
template <typename T>
std::vector<T> copy_axis_window(const std::vector<T>& data, const Shape& shape, size_t axis, uint64_t start,
                                uint64_t length) {
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<uint64_t>(shape[i]);
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= static_cast<uint64_t>(shape[i]);
  const auto size = static_cast<uint64_t>(shape[axis]);
  std::vector<T> out(outer * length * inner);
  // Nothing to copy when a slice is empty (memcpy takes no null pointer).
  if (length * inner != 0)
    for (uint64_t o = 0; o < outer; ++o)
      std::memcpy(out.data() + o * length * inner, data.data() + (o * size + start) * inner, length * inner * sizeof(T));
  return out;
}

// Alternates one run from each input per outer index, which keeps row-major order. Joining [2, 1,
// 2] and [2, 3, 2] on axis 1 gives outer 2, a = 2 and b = 6, so the output takes 2, 6, 2 and 6
// elements in turn. Only the joined axis is read from second_shape; the other axes must already
// agree, as concat_kv_tensors ensures.
template <typename T>
std::vector<T> join_along_axis(const std::vector<T>& first, const std::vector<T>& second, const Shape& first_shape,
                               const Shape& second_shape, size_t axis) {
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<uint64_t>(first_shape[i]);
  for (size_t i = axis + 1; i < first_shape.size(); ++i) inner *= static_cast<uint64_t>(first_shape[i]);
  const uint64_t a = static_cast<uint64_t>(first_shape[axis]) * inner;
  const uint64_t b = static_cast<uint64_t>(second_shape[axis]) * inner;
  std::vector<T> out;
  out.reserve(outer * (a + b));
  for (uint64_t o = 0; o < outer; ++o) {
    out.insert(out.end(), first.begin() + o * a, first.begin() + (o + 1) * a);
    out.insert(out.end(), second.begin() + o * b, second.begin() + (o + 1) * b);
  }
  return out;
}

// The header only declares these templates, so other translation units can link just the
// instantiations listed here. A new element type needs its own lines; uint16_t serves both Float16
// and BFloat16.
template std::vector<float> copy_axis_window(const std::vector<float>&, const Shape&, size_t, uint64_t, uint64_t);
template std::vector<uint16_t> copy_axis_window(const std::vector<uint16_t>&, const Shape&, size_t, uint64_t, uint64_t);
template std::vector<float> join_along_axis(const std::vector<float>&, const std::vector<float>&, const Shape&,
                                            const Shape&, size_t);
template std::vector<uint16_t> join_along_axis(const std::vector<uint16_t>&, const std::vector<uint16_t>&,
                                               const Shape&, const Shape&, size_t);

namespace {
// Reads a KV tensor's elements as 32-bit or raw 16-bit words and rebuilds one
// of the same element type from a transformed copy.
template <typename F>
Boxed<OrtTensor> on_kv_elements(const OrtTensor& t, const Shape& out_shape, const char* what, F&& transform) {
  switch (t.element_type()) {
    case ElementType::Float32: {
      auto v = t.to_vec_f32();
      if (!v) return tl::unexpected(BoxedError::from(v.error()));
      // `transform` must accept a vector of float or of uint16_t and return the same kind, with as
      // many elements as out_shape describes.
      auto r = OrtTensor::from_vec_f32(transform(*v), out_shape);
      if (!r) return boxed(fmt::format("Failed to {} cached KV tensor: {}", what, r.error().message()));
      return std::move(*r);
    }
    case ElementType::Float16:
    case ElementType::BFloat16: {
      const bool f16 = t.element_type() == ElementType::Float16;
      auto v = f16 ? t.to_vec_f16_bits() : t.to_vec_bf16_bits();
      if (!v) return tl::unexpected(BoxedError::from(v.error()));
      auto data = transform(*v);
      auto r = f16 ? OrtTensor::from_vec_f16_bits(std::move(data), out_shape)
                   : OrtTensor::from_vec_bf16_bits(std::move(data), out_shape);
      if (!r) return boxed(fmt::format("Failed to {} cached KV tensor: {}", what, r.error().message()));
      return std::move(*r);
    }
    // Integer and other dtypes are refused, unlike in clone_ort_value, which falls back to raw
    // bytes.
    default:
      return boxed(fmt::format("cannot {} cached KV tensor with dtype {}", what, element_type_name(t.element_type())));
  }
}
}  // namespace

// Keeps the rows [start, start + length) of one axis and leaves the other axes unchanged. A length
// of zero is valid, even with start equal to the axis length, and gives an empty tensor.
Boxed<OrtTensor> slice_kv_tensor(const OrtTensor& value, size_t axis, uint64_t start, uint64_t length) {
  const Shape& shape = value.shape();
  if (axis >= shape.size()) return boxed("KV slice axis is out of bounds");
  // Must precede the cast below, which would turn a negative length into a huge unsigned one and
  // let any window pass.
  if (shape[axis] < 0) return boxed("KV slice axis length is negative");
  const auto size = static_cast<uint64_t>(shape[axis]);
  // Subtracting after start <= size is known avoids the wrap that start + length could hit. With
  // size 8 and start 6, a length of 2 fits and 3 is refused.
  if (start > size || length > size - start)
    return boxed(fmt::format("KV slice [{}..{}) exceeds axis length {}", start, start + length, size));
  Shape out = shape;
  out[axis] = static_cast<int64_t>(length);
  return on_kv_elements(value, out, "slice",
                        [&](const auto& v) { return copy_axis_window(v, shape, axis, start, length); });
}

// Appends `second` after `first` along the axis, for example [1, 2, 5, 4] and [1, 2, 1, 4] on axis
// 2 into [1, 2, 6, 4]. Rank, the remaining axes and dtype must match.
Boxed<OrtTensor> concat_kv_tensors(const OrtTensor& first, const OrtTensor& second, size_t axis) {
  const Shape& a = first.shape();
  const Shape& b = second.shape();
  if (a.size() != b.size()) return boxed("cannot concatenate KV tensors of differing rank");
  for (size_t i = 0; i < a.size(); ++i)
    if (i != axis && a[i] != b[i]) return boxed(fmt::format("cannot concatenate KV tensors: mismatched shape on axis {}", i));
  // Guards the indexing of out, a and b by axis just below, and in join_along_axis.
  if (axis >= a.size()) return boxed("KV concatenation axis is out of bounds");
  Shape out = a;
  out[axis] = a[axis] + b[axis];
  if (first.element_type() != second.element_type()) return boxed("cannot concatenate KV tensors of differing dtype");
  if (first.element_type() == ElementType::Float32) {
    auto v = first.to_vec_f32();
    auto w = second.to_vec_f32();
    if (!v) return tl::unexpected(BoxedError::from(v.error()));
    if (!w) return tl::unexpected(BoxedError::from(w.error()));
    auto r = OrtTensor::from_vec_f32(join_along_axis(*v, *w, a, b, axis), out);
    if (!r) return boxed(fmt::format(failure_text::kFailedConcatenateCachedKVTensor, r.error().message()));
    return std::move(*r);
  }
  if (first.element_type() == ElementType::Float16 || first.element_type() == ElementType::BFloat16) {
    const bool f16 = first.element_type() == ElementType::Float16;
    auto v = f16 ? first.to_vec_f16_bits() : first.to_vec_bf16_bits();
    auto w = f16 ? second.to_vec_f16_bits() : second.to_vec_bf16_bits();
    if (!v) return tl::unexpected(BoxedError::from(v.error()));
    if (!w) return tl::unexpected(BoxedError::from(w.error()));
    auto data = join_along_axis(*v, *w, a, b, axis);
    auto r = f16 ? OrtTensor::from_vec_f16_bits(std::move(data), out) : OrtTensor::from_vec_bf16_bits(std::move(data), out);
    if (!r) return boxed(fmt::format(failure_text::kFailedConcatenateCachedKVTensor, r.error().message()));
    return std::move(*r);
  }
  return boxed(fmt::format("cannot concatenate cached KV tensor with dtype {}", element_type_name(first.element_type())));
}

// An empty count gives an empty vector. The first comparison keeps kMax - start from wrapping, and
// the second bounds start + count, so the casts in the loop cannot change a value.
Boxed<std::vector<int64_t>> position_id_range(uint64_t start, uint64_t count) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (start > kMax || count > kMax - start) return boxed("position id exceeds i64 range");
  std::vector<int64_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = static_cast<int64_t>(start + i);
  return ids;
}

BoxedStatus check_position_input_shape(const TensorDecl& input, uint32_t rank) {
  const Shape& d = input.shape;
  if (rank <= 1 ? d.size() != 2 : d.size() != 3)
    return boxed(fmt::format("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}",
                             input.name, render_shape(d), rank,
                             rank <= 1 ? std::string("[batch, sequence]") : fmt::format("[{}, batch, sequence]", rank)));
  // A leading dimension of zero or less is not compared with the rank; only a positive one has to
  // equal it.
  if (rank > 1 && d[0] > 0 && d[0] != static_cast<int64_t>(rank))
    return boxed(fmt::format("position input '{}' has leading axis dimension {}, but pipeline.positions.rank is {}",
                             input.name, d[0], rank));
  // Batch is the second-last axis in both layouts, and the dimension count checked above makes the
  // index valid. Values below 1 pass.
  const int64_t batch = d[d.size() - 2];
  if (batch > 1)
    return boxed(fmt::format(
        "position input '{}' has batch dimension {}, but the decode engine currently runs batch size 1", input.name,
        batch));
  return {};
}

// Each axis counts up from its own base. With rank 3, carried bases {7, 4, 5} under carry_max and
// count 2, the values are 7, 8, 4, 5, 5, 6 in shape [3, 1, 2], and next_bases is {9, 6, 7}.
Boxed<PositionInput> build_position_input(const TensorDecl& input, const std::optional<PositionSpec>& spec,
                                          const std::optional<std::vector<int64_t>>& carried_bases, int64_t start,
                                          uint64_t count, const std::vector<int64_t>& ids) {
  (void)ids;
  if (input.element_type != ElementType::Int64)
    return boxed(fmt::format("input '{}' must be Int64, got {}", input.name, element_type_name(input.element_type)));
  uint32_t rank = 1;
  std::string continuation = "linear_increment";
  if (!spec) {
    // Without metadata the rank stays 1, so only a two-dimensional input can be filled.
    if (input.shape.size() != 2)
      return boxed(fmt::format(
          "position input '{}' has shape {}; multi-axis position inputs require pipeline.positions metadata with an "
          "explicit rank",
          input.name, render_shape(input.shape)));
  } else {
    rank = spec->rank;
    if (spec->continuation) continuation = *spec->continuation;
  }
  if (auto st = check_position_input_shape(input, rank); !st) return tl::unexpected(st.error());
  // Grid coordinates cannot be derived from `start`, so this mode fails without carried bases,
  // whereas carry_max falls back to `start` on each axis.
  if (continuation == "from_grid" && !carried_bases)
    return boxed(fmt::format(
        "pipeline.positions continuation 'from_grid' requires the prefill position tensor '{}' to be supplied by a "
        "pipeline dataflow edge; route the processor-derived coordinates to that decoder input",
        input.name));
  if (start < 0) return boxed("position id exceeds i64 range");
  std::vector<int64_t> bases;
  if (continuation == "from_grid" || continuation == "carry_max") {
    bases = carried_bases ? *carried_bases : std::vector<int64_t>(rank, start);
    // One base is needed per axis; a different number would produce values that do not fill the
    // shape built from rank.
    if (bases.size() != rank)
      return boxed(fmt::format("position continuation for '{}' retained {} axes, but metadata declares rank {}",
                               input.name, bases.size(), rank));
  } else {
    // Any other continuation ignores carried bases and begins each axis at `start`.
    bases.assign(rank, start);
  }
  uint64_t total = 0;
  // Checked before the reserve, which would otherwise be given a wrapped size.
  if (__builtin_mul_overflow(static_cast<uint64_t>(rank), count, &total)) return boxed("position tensor element count overflow");
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed(std::string(failure_text::kPositionLengthExceedsI64));
  const auto n = static_cast<int64_t>(count);
  std::vector<int64_t> values;
  values.reserve(total);
  // Axis by axis, so each axis fills one contiguous row of the [rank, batch, sequence] layout.
  for (int64_t base : bases)
    for (int64_t j = 0; j < n; ++j) {
      int64_t v = 0;
      if (__builtin_add_overflow(base, j, &v)) return boxed("position id overflow");
      values.push_back(v);
    }
  // The next base can overflow although the ids themselves fit: a base of the int64 maximum with
  // count 1 yields a valid id, but no base to continue from.
  std::vector<int64_t> next(bases.size());
  for (size_t k = 0; k < bases.size(); ++k)
    if (__builtin_add_overflow(bases[k], n, &next[k])) return boxed(std::string(failure_text::kNextPositionIdOverflow));
  Shape shape = rank == 1 ? Shape{1, n} : Shape{static_cast<int64_t>(rank), 1, n};
  auto t = OrtTensor::from_vec_i64(std::move(values), shape);
  if (!t) return boxed(fmt::format("failed to build position input '{}': {}", input.name, t.error().message()));
  return PositionInput{std::move(*t), std::move(next)};
}

}  // namespace corvane::decode
