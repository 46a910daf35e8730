// Unique and NonMaxSuppression: selections whose output sizes follow from
// the data. Each computes its complete outputs on the host first, then
// checks them against the output views before it writes any of them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/extent_rules.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "support/checked.h"
#include "support/half.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::KernelSizedOutput;
using ep::TensorView;
using ep::TensorViewMut;

// Stores the indices as 8-byte Int64 values in host byte order. An index above the int64 maximum
// fails the whole call, so no partly filled buffer is returned; an empty list gives an empty
// buffer.
EpResult<std::vector<uint8_t>> unique_index_bytes(std::span<const uint64_t> values) {
  std::vector<uint8_t> out(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ep::kernel_failed("Unique: index exceeds i64 range");
    const auto v = static_cast<int64_t>(values[i]);
    std::memcpy(out.data() + i * 8, &v, 8);
  }
  return out;
}

namespace {

// ---- Unique ----

// -1, 0 or 1: integers by value; floats by value with -0 == +0 and every NaN
// equal to every other NaN and above every number.
template <typename V>
int compare_values(V a, V b) {
  if constexpr (std::is_floating_point_v<V>) {
    // NaN has to be handled before the plain comparisons, since it is neither less nor greater
    // than anything and would look equal to all numbers. That would break the consistent ordering
    // std::stable_sort requires. NaN against 3 gives 1, and NaN against NaN gives 0.
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  }
  // For -0 and +0 both tests are false, so they compare as equal without a special case.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The common signature lets the element type be chosen once, in element_compare, and then used
// through a function pointer by code that sees only bytes.
template <typename T>
int compare_element(const uint8_t* pa, const uint8_t* pb) {
  T a, b;
  // Copying into locals avoids reading through a pointer that may not be aligned for T.
  std::memcpy(&a, pa, sizeof(T));
  std::memcpy(&b, pb, sizeof(T));
  if constexpr (std::is_same_v<T, support::Float16> || std::is_same_v<T, support::BFloat16>) {
    // Widening is exact and keeps NaN a NaN.
    return compare_values(a.to_f32(), b.to_f32());
  } else {
    return compare_values(a, b);
  }
}

using ElementCompare = int (*)(const uint8_t*, const uint8_t*);

EpResult<ElementCompare> element_compare(ir::DataType dtype) {
  // Bool is settled here and compared as a byte, so false sorts before true. The remaining dtypes
  // go through the numeric dispatch, whose refusal is passed on to the caller.
  if (dtype == ir::DataType::Bool) return &compare_element<uint8_t>;
  return dispatch_numeric_type("Unique", dtype, [](auto tag) -> EpResult<ElementCompare> {
    return &compare_element<typename decltype(tag)::type>;
  });
}

// The groups of equal items. first and counts run in parallel with one entry per distinct item,
// while inverse has one entry per input item. The counts add up to the number of input items.
struct UniqueRows {
  // Smallest input index at which each distinct item occurs.
  std::vector<uint64_t> first;
  // For input item t, the position in first of the item equal to it.
  std::vector<uint64_t> inverse;
  std::vector<uint64_t> counts;
};

// Items t of n, each `outer` runs of `inner` elements of width w: run o of
// item t starts at element (o * n + t) * inner.
UniqueRows unique_sort_rows(std::span<const uint8_t> bytes, uint64_t n, uint64_t outer, uint64_t inner, uint64_t w,
                            ElementCompare cmp, bool sorted) {
  // Orders whole items by their first differing element, going through the runs in row-major
  // order. For shape [2, 3] and axis 1, outer is 2, n is 3 and inner is 1, so item 1 is made of
  // elements 1 and 4.
  auto compare = [&](uint64_t a, uint64_t b) {
    for (uint64_t o = 0; o < outer; ++o) {
      const uint8_t* pa = bytes.data() + (o * n + a) * inner * w;
      const uint8_t* pb = bytes.data() + (o * n + b) * inner * w;
      for (uint64_t i = 0; i < inner; ++i)
        if (int c = cmp(pa + i * w, pb + i * w); c != 0) return c;
    }
    return 0;
  };
  // Indices are sorted in place of the items, so the input bytes are never moved and the original
  // positions stay known.
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  if (n > 1) std::stable_sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) { return compare(a, b) < 0; });
  UniqueRows r;
  r.inverse.assign(n, 0);
  // Equal items are neighbours after the sort, so comparing with the previous one finds the group
  // borders. For items 3, 1, 3 the sorted ids are 1, 0, 2, which gives first {1, 0}, counts {1, 2}
  // and inverse {1, 0, 1}.
  for (uint64_t k = 0; k < n; ++k) {
    // The sort is stable, so the first id of each run of equal items is its
    // smallest index.
    if (k == 0 || compare(ids[k - 1], ids[k]) != 0) {
      r.first.push_back(ids[k]);
      r.counts.push_back(0);
    }
    // Must follow the push above, so that the last entry is the group this item belongs to. The k
    // == 0 test guarantees that there is one.
    r.inverse[ids[k]] = r.first.size() - 1;
    ++r.counts.back();
  }
  // Reorders the groups by first appearance. For 3, 1, 3 order is {1, 0}, and the result becomes
  // first {0, 1}, counts {2, 1} and inverse {0, 1, 0}.
  if (!sorted) {
    const uint64_t u = r.first.size();
    std::vector<uint64_t> order(u);
    std::iota(order.begin(), order.end(), uint64_t{0});
    // No two groups share a first index, so there are no ties and an unstable sort gives a fixed
    // result.
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return r.first[a] < r.first[b]; });
    std::vector<uint64_t> position(u);
    // order maps a new position to the old group; this is the reverse map, needed to renumber the
    // entries of inverse.
    for (uint64_t p = 0; p < u; ++p) position[order[p]] = p;
    UniqueRows s;
    for (uint64_t p = 0; p < u; ++p) {
      s.first.push_back(r.first[order[p]]);
      s.counts.push_back(r.counts[order[p]]);
    }
    s.inverse.resize(n);
    for (uint64_t t = 0; t < n; ++t) s.inverse[t] = position[r.inverse[t]];
    return s;
  }
  return r;
}


// Names an output slot for error messages; a slot past the fourth gets a placeholder name so that
// the table isn't read out of bounds.
const char* unique_slot_name(size_t slot) {
  static constexpr const char* kNames[] = {"Y", "indices", "inverse_indices", "counts"};
  return slot < 4 ? kNames[slot] : "unknown";
}

// Both entry points run compute, so they give the same results. execute_kernel_sized hands the
// buffers over, while execute compares them with views whose shapes the caller has already fixed.
class UniqueKernel final : public FrontEndKernel<UniqueKernel> {
 public:
  UniqueKernel(std::optional<int64_t> axis, bool sorted) : axis_(axis), sorted_(sorted) {}

  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, std::span<const bool> requested) const override {
    return compute(inputs, requested);
  }

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    // Every output view present is requested.
    const auto requested = std::make_unique<bool[]>(outputs.size());
    // The flags live in a plain bool array because std::vector<bool> packs its bits and can't back
    // a std::span<const bool>.
    std::fill_n(requested.get(), outputs.size(), true);
    auto produced = compute(inputs, std::span<const bool>(requested.get(), outputs.size()));
    if (!produced) return tl::unexpected(produced.error());
    if (produced->size() != outputs.size())
      return ep::kernel_failed(fmt::format("Unique: internal output count mismatch: produced {}, expected {}",
                                           produced->size(), outputs.size()));
    // All slots are checked in this loop before the next one writes, so a mismatch in counts
    // leaves Y untouched too. The shape must match exactly: for 3, 1, 3 without an axis, Y has
    // shape [2] and an output of shape [3] is refused.
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (!(*produced)[i])
        return ep::kernel_failed(fmt::format("Unique: output slot {} was requested but not produced", i));
      const KernelSizedOutput& p = *(*produced)[i];
      if (p.dtype != outputs[i].dtype || p.shape != outputs[i].shape)
        return ep::kernel_failed(fmt::format("Unique: {} must have dtype {} and shape {}, got {}{}",
                                             unique_slot_name(i), p.dtype, shape_text(p.shape), outputs[i].dtype,
                                             shape_text(outputs[i].shape)));
    }
    for (size_t i = 0; i < outputs.size(); ++i)
      if (auto r = write_output_bytes(outputs[i], (*produced)[i]->data); !r) return r;
    return {};
  }

 private:
  // One entry per slot; only the requested slots are built.
  EpResult<std::vector<std::optional<KernelSizedOutput>>> compute(std::span<const TensorView> inputs,
                                                                  std::span<const bool> requested) const {
    const size_t slots = requested.size();
    if (inputs.size() != 1 || slots < 1 || slots > 4)
      return ep::kernel_failed(fmt::format("Unique: expected 1 input and 1..=4 output slots, got {} inputs and {} slots",
                                           inputs.size(), slots));
    // Safe to index because the slot count was checked just above. The other three slots may be
    // absent, but Y may not.
    if (!requested[0]) return ep::kernel_failed("Unique: required output Y (slot 0) is absent");
    const TensorView& x = inputs[0];
    // Has to come before the bytes are read below, as that reading happens on the host.
    if (!ep::is_host_addressable(x.device))
      return ep::kernel_failed(fmt::format(
          "Unique: kernel-sized output execution is host-only, but input 0 is on {}; place Unique on a host EP "
          "instead of copying device payloads implicitly",
          x.device));
    // Resolved before the input is flattened, so an unsupported dtype is refused without that
    // work.
    auto cmp = element_compare(x.dtype);
    if (!cmp) return tl::unexpected(cmp.error());
    // The offsets in unique_sort_rows and in the copy below assume row-major bytes without gaps,
    // which a strided view doesn't offer directly.
    auto bytes = x.to_contiguous_bytes();
    if (!bytes) return tl::unexpected(bytes.error());
    const uint64_t w = ir::fixed_element_width(x.dtype);
    const auto rank = static_cast<int64_t>(x.shape.size());
    // Without an axis the input is treated as flat: each element is an item of its own, made of
    // one run of one element.
    uint64_t n = bytes->size() / w, outer = 1, inner = 1;
    int64_t a = 0;
    if (axis_) {
      // A negative axis counts from the end, so -1 with rank 3 is 2. With rank 0 no axis passes
      // the check that follows.
      a = *axis_ < 0 ? *axis_ + rank : *axis_;
      if (a < 0 || a >= rank)
        return ep::kernel_failed(fmt::format("Unique: axis {} is out of range for rank {}", a, rank));
      // Dimensions before the axis multiply into outer and those after it into inner. Shape [2, 3,
      // 4] with axis 1 gives outer 2, inner 4 and n = 3.
      for (int64_t i = 0; i < a; ++i) outer *= x.shape[i];
      for (int64_t i = a + 1; i < rank; ++i) inner *= x.shape[i];
      n = x.shape[a];
    }
    const UniqueRows rows = unique_sort_rows(*bytes, n, outer, inner, w, *cmp, sorted_);
    const uint64_t u = rows.first.size();
    std::vector<std::optional<KernelSizedOutput>> out(slots);
    KernelSizedOutput y{x.dtype, {u}, {}};
    if (axis_) {
      // With an axis, Y keeps the input's shape except for the number of items along that axis.
      y.shape = x.shape;
      y.shape[a] = u;
    }
    const uint64_t run = inner * w;
    y.data.reserve(outer * u * run);
    // The outer loop stays outside so that Y comes out in row-major order. For shape [2, 3], axis
    // 1 and first {0, 2}, it copies elements 0, 2, 3 and 5.
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t f : rows.first) {
        const uint8_t* src = bytes->data() + (o * n + f) * run;
        y.data.insert(y.data.end(), src, src + run);
      }
    out[0] = std::move(y);
    // Ordered as output slots 1 to 3, so a slot reads entry slot - 1.
    const std::vector<uint64_t>* columns[] = {&rows.first, &rows.inverse, &rows.counts};
    for (size_t slot = 1; slot < slots && slot < 4; ++slot) {
      // An unrequested slot stays empty, which tells the caller that it was not built.
      if (!requested[slot]) continue;
      auto data = unique_index_bytes(*columns[slot - 1]);
      if (!data) return tl::unexpected(data.error());
      // Slot 2 has an entry for each of the n input items; slots 1 and 3 have one for each of the
      // u distinct ones.
      out[slot] = KernelSizedOutput{ir::DataType::Int64, {slot == 2 ? n : u}, std::move(*data)};
    }
    return out;
  }

  std::optional<int64_t> axis_;
  bool sorted_;
};

// ---- NonMaxSuppression ----

EpResult<std::optional<float>> f32_scalar(std::span<const TensorView> inputs, size_t slot, std::string_view label) {
  // An absent input is a success holding an empty optional, which lets the caller choose the
  // default; an error is kept for inputs that are present but unusable. The test is on the element
  // count, so shape [1] passes as well as rank 0.
  const TensorView* v = optional_input(inputs, slot);
  if (v == nullptr) return std::optional<float>();
  auto values = ep::input_as_f32_vec(*v);
  if (!values) return tl::unexpected(values.error());
  if (values->size() != 1) return ep::kernel_failed(fmt::format("{}: expected a Float32 scalar", label));
  return std::optional<float>((*values)[0]);
}

// Both entry points get their result from compute, which validates the inputs itself. They differ
// in what they check about outputs: one looks at the requested flags, the other at the dtype and
// shape of a view.
class NmsKernel final : public FrontEndKernel<NmsKernel> {
 public:
  explicit NmsKernel(bool center) : center_(center) {}

  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, std::span<const bool> requested) const override {
    // There is a single output slot and it can't be skipped, so any other request is refused
    // before the boxes are worked through.
    if (requested.size() != 1 || !requested[0])
      return ep::kernel_failed(fmt::format(
          "NonMaxSuppression: required selected_indices output must be present; got requested slots {}", requested));
    std::vector<std::optional<KernelSizedOutput>> out(1);
    auto selected = compute(inputs);
    if (!selected) return tl::unexpected(selected.error());
    out[0] = std::move(*selected);
    return out;
  }

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("NonMaxSuppression", Arity{2, 5, 1}, inputs.size(), outputs.size()); !r) return r;
    auto selected = compute(inputs);
    if (!selected) return tl::unexpected(selected.error());
    const TensorViewMut& out = outputs[0];
    // The caller must already know the number of selected boxes, since the first dimension has to
    // match exactly. Nothing is written on a mismatch.
    if (out.dtype != ir::DataType::Int64 || out.shape != selected->shape)
      return ep::kernel_failed(
          fmt::format("NonMaxSuppression: selected_indices output must be Int64 with shape {}, got {} with dtype {}",
                      shape_text(selected->shape), shape_text(out.shape), out.dtype));
    return write_output_bytes(out, selected->data);
  }

 private:
  EpResult<KernelSizedOutput> compute(std::span<const TensorView> inputs) const {
    const size_t n = inputs.size();
    // Needed here although execute checks arity as well, because execute_kernel_sized comes
    // straight to compute.
    if (n < 2 || n > 5) return ep::kernel_failed(fmt::format("NonMaxSuppression: expected 2..=5 inputs, got {}", n));
    // A slot can be counted in the input list and still be absent, so having two inputs doesn't
    // prove that both are there.
    const TensorView* boxes = optional_input(inputs, 0);
    const TensorView* scores = optional_input(inputs, 1);
    if (boxes == nullptr || scores == nullptr)
      return ep::kernel_failed("NonMaxSuppression: required boxes and scores inputs must be present");
    for (auto [v, name] : {std::pair{boxes, "boxes"}, std::pair{scores, "scores"}})
      if (v->dtype != ir::DataType::Float32)
        return ep::kernel_failed(fmt::format("NonMaxSuppression: {} input must be Float32, got {}", name, v->dtype));
    if (const TensorView* m = optional_input(inputs, 2); m && m->dtype != ir::DataType::Int64)
      return ep::kernel_failed(
          fmt::format("NonMaxSuppression: max_output_boxes_per_class must be Int64, got {}", m->dtype));
    static constexpr const char* kScalarNames[] = {"iou_threshold", "score_threshold"};
    // Slots 3 and 4 hold the two thresholds, hence the offset of 3 when looking up the name.
    for (size_t slot : {3, 4})
      if (const TensorView* t = optional_input(inputs, slot); t && t->dtype != ir::DataType::Float32)
        return ep::kernel_failed(
            fmt::format("NonMaxSuppression: {} must be Float32, got {}", kScalarNames[slot - 3], t->dtype));
    // All inputs are checked for host memory before the first value is read, so a threshold on a
    // device is refused before boxes and scores are unpacked.
    for (size_t slot = 0; slot < n; ++slot)
      if (const TensorView* v = optional_input(inputs, slot); v && !ep::is_host_addressable(v->device))
        return ep::kernel_failed(fmt::format(
            "NonMaxSuppression: kernel-sized output execution is host-only, but input slot {} is on {}; place "
            "NonMaxSuppression on a host EP instead of copying device payloads implicitly",
            slot, v->device));
    auto box_values = ep::input_as_f32_vec(*boxes);
    if (!box_values) return tl::unexpected(box_values.error());
    auto score_values = ep::input_as_f32_vec(*scores);
    if (!score_values) return tl::unexpected(score_values.error());
    // Stays 0 when input 2 is absent, and is handed to the selection as it is. A present input
    // must hold exactly one element, whatever its shape.
    int64_t max_boxes = 0;
    if (const TensorView* m = optional_input(inputs, 2)) {
      auto values = ep::index_tensor_to_i64(*m);
      if (!values) return tl::unexpected(values.error());
      if (values->size() != 1)
        return ep::kernel_failed("NonMaxSuppression max_output_boxes_per_class: expected an Int64 scalar");
      max_boxes = (*values)[0];
    }
    auto iou_threshold = f32_scalar(inputs, 3, "NonMaxSuppression iou_threshold");
    if (!iou_threshold) return tl::unexpected(iou_threshold.error());
    auto score_threshold = f32_scalar(inputs, 4, "NonMaxSuppression score_threshold");
    if (!score_threshold) return tl::unexpected(score_threshold.error());
    // The thresholds are given defaults here: 0 for overlap, and minus infinity for the score
    // because no finite score lies below it.
    auto triples = ep::nms_select_boxes(*box_values, boxes->shape, *score_values, scores->shape,
                                        iou_threshold->value_or(0.0f),
                                        score_threshold->value_or(-std::numeric_limits<float>::infinity()),
                                        max_boxes, center_);
    if (!triples) return tl::unexpected(triples.error());
    // The selection returns a flat list with three values per chosen box. Two boxes give 6 values,
    // shape [2, 3] and 48 bytes; no boxes give shape [0, 3] and an empty buffer.
    KernelSizedOutput out{ir::DataType::Int64, {triples->size() / 3, 3}, {}};
    out.data.resize(triples->size() * 8);
    // An empty vector may return a null pointer, which std::memcpy must not be given even for a
    // size of zero.
    if (!triples->empty()) std::memcpy(out.data.data(), triples->data(), out.data.size());
    return out;
  }

  bool center_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_nms(const KernelBuildArgs& args) {
  const int64_t center = int_attribute(args.node, "center_point_box").value_or(0);
  // Checked when the kernel is built, so a bad attribute is reported before any run. After this
  // the value fits in a bool without loss.
  if (center != 0 && center != 1)
    return ep::kernel_failed(fmt::format("NonMaxSuppression: center_point_box must be 0 or 1, got {}", center));
  return std::unique_ptr<ep::Kernel>(std::make_unique<NmsKernel>(center == 1));
}

}  // namespace

// Gives code outside this translation unit a way to create the kernel, whose class sits in an
// unnamed namespace. The axis is stored as given and is checked when the kernel runs, since the
// rank is not known before then.
std::unique_ptr<ep::Kernel> build_unique_kernel(std::optional<int64_t> axis, bool sorted) {
  return std::make_unique<UniqueKernel>(axis, sorted);
}

std::unique_ptr<ep::KernelFactory> non_max_suppression_kernel_factory() {
  return make_front_end_factory(build_nms, 10);
}

}  // namespace ostrel::cpu
