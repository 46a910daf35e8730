// The process-wide record of the mapped weight windows that offloaded
// kernels have brought into use, and the distinct bytes they add up to.
// The record only grows; a batch of windows is taken whole or not at all.
// Beside it, the count of bytes read from mapped weights to dequantise them.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace ostrel::cpu {

struct OffloadRegion {
  uint64_t key = 0;     // the window's owner, as the caller names it
  uint64_t offset = 0;  // first byte in its mapping
  uint64_t length = 0;
  auto operator<=>(const OffloadRegion&) const = default;
};

class WeightOffload {
 public:
  // Records every region of the batch (a region already recorded adds
  // nothing), or refuses it with the reason and records none.
  static tl::expected<void, std::string> map_region(std::span<const OffloadRegion> regions);

  // The distinct bytes recorded so far.
  static uint64_t mapped_bytes();

  // Counts bytes that dequantisation read from mapped weights; refuses a
  // total that would wrap.
  static tl::expected<void, std::string> add_mapped_read(uint64_t bytes);
  static uint64_t mapped_read_bytes();
};

}  // namespace ostrel::cpu
