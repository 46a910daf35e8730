#include "ostrel/ir/shape.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "support/checked.h"

namespace ostrel::ir {

std::optional<std::vector<uint64_t>> static_dims(std::span<const Dim> dims) {
  std::vector<uint64_t> out;
  out.reserve(dims.size());
  for (const Dim& d : dims) {
    auto e = d.static_extent();
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

bool dims_all_static(std::span<const Dim> dims) {
  return std::all_of(dims.begin(), dims.end(), [](const Dim& d) { return d.is_static(); });
}

tl::expected<std::vector<uint64_t>, IrError> broadcast_shapes(std::span<const uint64_t> a,
                                                              std::span<const uint64_t> b) {
  const size_t rank = std::max(a.size(), b.size());
  std::vector<uint64_t> out(rank);
  for (size_t i = 0; i < rank; ++i) {
    const uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    uint64_t r;
    if (i >= b.size()) {
      r = x;
    } else {
      const uint64_t y = b[b.size() - 1 - i];
      if (x == y || y == 1) {
        r = x;
      } else if (x == 1) {
        r = y;
      } else {
        return tl::make_unexpected(IrError::BroadcastIncompatible{{a.begin(), a.end()}, {b.begin(), b.end()}});
      }
    }
    out[rank - 1 - i] = r;
  }
  return out;
}

std::vector<int64_t> contiguous_strides(std::span<const uint64_t> shape) {
  // Strides are signed; a product past int64 saturates instead of wrapping
  // (such a tensor can never be allocated anyway).
  std::vector<int64_t> out(shape.size());
  int64_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    out[i] = stride;
    auto extent = support::checked_cast<int64_t>(shape[i]);
    auto next = extent ? support::checked_mul(stride, *extent) : std::nullopt;
    stride = next ? *next : INT64_MAX;
  }
  return out;
}

namespace {

uint64_t magnitude(int64_t stride) {
  return stride < 0 ? uint64_t(0) - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
}

// Running product of extents. It saturates: no stride magnitude reaches
// UINT64_MAX, so a saturated product fails the next comparison, and an
// overflow after the last axis does not matter.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  auto r = support::checked_mul(a, b);
  return r ? *r : UINT64_MAX;
}

// Each absolute stride must equal the running product of the extents below it.
template <typename It>
bool strides_chain(It begin, It end) {
  uint64_t p = 1;
  for (It it = begin; it != end; ++it) {
    if (it->first != p) return false;
    p = saturating_mul(p, it->second);
  }
  return true;
}

}  // namespace

bool is_dense_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides) {
  if (shape.size() != strides.size()) return false;

  // Exact row-major.
  {
    uint64_t p = 1;
    bool row_major = true;
    for (size_t i = shape.size(); i-- > 0;) {
      if (shape[i] == 0 || strides[i] < 0 || static_cast<uint64_t>(strides[i]) != p) {
        row_major = false;
        break;
      }
      p = saturating_mul(p, shape[i]);
    }
    if (row_major) return true;
  }

  // Any permutation of row-major, ignoring axes that do not move.
  using Pair = std::pair<uint64_t, uint64_t>;  // (|stride|, extent)
  auto by_stride = [](const Pair& l, const Pair& r) { return l.first < r.first; };
  if (shape.size() <= 8) {
    std::array<Pair, 8> pairs;
    size_t n = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] > 1) pairs[n++] = {magnitude(strides[i]), shape[i]};
    }
    if (n == 0) return true;
    // Insertion sort: stable, and cheap for tiny ranks.
    for (size_t i = 1; i < n; ++i) {
      Pair key = pairs[i];
      size_t j = i;
      while (j > 0 && by_stride(key, pairs[j - 1])) {
        pairs[j] = pairs[j - 1];
        --j;
      }
      pairs[j] = key;
    }
    return strides_chain(pairs.begin(), pairs.begin() + n);
  }
  std::vector<Pair> pairs;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 1) pairs.emplace_back(magnitude(strides[i]), shape[i]);
  }
  if (pairs.empty()) return true;
  std::stable_sort(pairs.begin(), pairs.end(), by_stride);
  return strides_chain(pairs.begin(), pairs.end());
}

}  // namespace ostrel::ir
