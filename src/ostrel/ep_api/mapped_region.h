// One window of a memory-mapped external weight file: the mapping's
// process-wide identity (never reused), the window's first byte in the file
// and its length.
#pragma once

#include <cstdint>

namespace ostrel::ep {

struct MappedRegion {
  uint64_t region_id = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool operator==(const MappedRegion&) const = default;
};

}  // namespace ostrel::ep
