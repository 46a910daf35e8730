#pragma once

#include <cstddef>
#include <iterator>

namespace support {

// Whether two short indexable sequences (shapes, strides) hold the same
// elements. Element by element: on per-node paths a memcmp call costs more
// than the comparison of a few extents.
template <typename A, typename B>
bool same_elements(const A& a, const B& b) {
  const size_t n = std::size(a);
  if (n != std::size(b)) return false;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace support
