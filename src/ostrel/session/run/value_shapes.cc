// Output shapes of Resize, Slice and Compress from their run-time input
// shapes and the small input values the run holds on the host.
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/session/run/run_state.h"
#include "support/checked.h"

namespace ostrel::session {

namespace {

using Shapes = std::vector<std::vector<uint64_t>>;
using OptInts = std::optional<std::vector<int64_t>>;
using OptFloats = std::optional<std::vector<double>>;

const OptInts& ints_at(std::span<const OptInts> ints, size_t i) {
  static const OptInts kNone;
  return i < ints.size() ? ints[i] : kNone;
}

const ir::AttributeValue::Int* int_attribute(const ir::Node& node, const char* name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as<ir::AttributeValue::Int>() : nullptr;
}

std::optional<std::string> string_attribute(const ir::Node& node, const char* name) {
  const ir::AttributeValue* a = node.attribute(name);
  const auto* s = a != nullptr ? a->as<ir::AttributeValue::String>() : nullptr;
  if (s == nullptr) return std::nullopt;
  return std::string(s->value.begin(), s->value.end());
}

// A normalised axis, or none when it lies outside [0, rank).
std::optional<size_t> normalize_axis(int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  return static_cast<size_t>(axis);
}

}  // namespace

std::optional<Shapes> resize_output_shapes(const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
                                           std::span<const OptInts> ints, std::span<const OptFloats> floats,
                                           uint64_t opset) {
  if (inputs.empty()) return std::nullopt;
  const std::vector<uint64_t>& x = inputs[0];
  const size_t rank = x.size();
  std::vector<size_t> axes;
  const ir::AttributeValue* axes_attr = node.attribute("axes");
  if (const auto* listed = axes_attr != nullptr ? axes_attr->as<ir::AttributeValue::Ints>() : nullptr) {
    std::unordered_set<size_t> seen;
    for (int64_t a : listed->value) {
      auto axis = normalize_axis(a, rank);
      if (!axis || !seen.insert(*axis).second) return std::nullopt;
      axes.push_back(*axis);
    }
  } else {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  const size_t scales_at = opset == 10 ? 1 : 2;
  const OptFloats* scales = scales_at < floats.size() && floats[scales_at] && !floats[scales_at]->empty()
                                ? &floats[scales_at]
                                : nullptr;
  const OptInts* sizes =
      opset >= 11 && ints_at(ints, 3) && !ints_at(ints, 3)->empty() ? &ints_at(ints, 3) : nullptr;
  if ((scales == nullptr) == (sizes == nullptr)) return std::nullopt;
  const std::optional<std::string> policy = string_attribute(node, "keep_aspect_ratio_policy");
  std::vector<uint64_t> out = x;
  if (scales != nullptr) {
    const std::vector<double>& s = **scales;
    if (s.size() != axes.size() || (policy && *policy != "stretch")) return std::nullopt;
    for (size_t k = 0; k < axes.size(); ++k) {
      if (!std::isfinite(s[k]) || s[k] <= 0.0) return std::nullopt;
      const double extent = std::floor(s[k] * static_cast<double>(x[axes[k]]));
      if (extent >= 18446744073709551616.0) return std::nullopt;
      out[axes[k]] = static_cast<uint64_t>(extent);
    }
    return Shapes{std::move(out)};
  }
  const std::vector<int64_t>& z = **sizes;
  if (z.size() != axes.size()) return std::nullopt;
  for (int64_t v : z)
    if (v < 0) return std::nullopt;
  const std::string mode = policy.value_or("stretch");
  if (mode == "stretch") {
    for (size_t k = 0; k < axes.size(); ++k) out[axes[k]] = static_cast<uint64_t>(z[k]);
    return Shapes{std::move(out)};
  }
  if (mode != "not_larger" && mode != "not_smaller") return std::nullopt;
  const bool smallest = mode == "not_larger";
  // The ratio size / extent, compared exactly as a fraction.
  unsigned __int128 num = 0, den = 0;
  for (size_t k = 0; k < axes.size(); ++k) {
    const uint64_t extent = x[axes[k]];
    if (extent == 0) return std::nullopt;
    const unsigned __int128 n = static_cast<uint64_t>(z[k]), d = extent;
    if (k == 0 || (smallest ? n * den < num * d : n * den > num * d)) num = n, den = d;
  }
  for (size_t axis : axes) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(x[axis]) * num + den / 2;
    const unsigned __int128 extent = scaled / den;
    if (extent > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    out[axis] = static_cast<uint64_t>(extent);
  }
  return Shapes{std::move(out)};
}

std::optional<Shapes> slice_output_shapes(std::span<const std::vector<uint64_t>> inputs,
                                          std::span<const OptInts> ints) {
  if (inputs.empty() || !ints_at(ints, 1) || !ints_at(ints, 2)) return std::nullopt;
  const std::vector<int64_t>& starts = *ints_at(ints, 1);
  auto [axes, steps] =
      cpu::slice_axes_and_steps(static_cast<int64_t>(starts.size()), ints_at(ints, 3), ints_at(ints, 4));
  auto plans = cpu::resolve_slice_params(inputs[0], starts, *ints_at(ints, 2), axes, steps);
  if (!plans) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(plans->size());
  for (const cpu::SliceAxisPlan& p : *plans) out.push_back(static_cast<uint64_t>(std::max<int64_t>(p.extent, 0)));
  return Shapes{std::move(out)};
}

std::optional<Shapes> compress_output_shapes(const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
                                             std::span<const OptInts> ints) {
  if (inputs.empty() || !ints_at(ints, 1)) return std::nullopt;
  const std::vector<int64_t>& condition = *ints_at(ints, 1);
  const std::vector<uint64_t>& x = inputs[0];
  const auto kept = [&](uint64_t limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(condition.size(), limit));
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i) count += condition[i] != 0 ? 1 : 0;
    return count;
  };
  if (const auto* a = int_attribute(node, "axis")) {
    auto axis = normalize_axis(a->value, x.size());
    if (!axis) return std::nullopt;
    std::vector<uint64_t> out = x;
    out[*axis] = kept(x[*axis]);
    return Shapes{std::move(out)};
  }
  uint64_t total = 1;
  for (uint64_t e : x) {
    auto next = support::checked_mul(total, e);
    if (!next) return std::nullopt;
    total = *next;
  }
  return Shapes{{kept(total)}};
}

}  // namespace ostrel::session
