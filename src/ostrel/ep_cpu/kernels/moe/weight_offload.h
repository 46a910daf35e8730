// The process-wide record of the mapped weight windows that offloaded
// kernels hold in use, and the distinct bytes they add up to. A batch of
// windows is taken whole or not at all; a window stays recorded while any
// holder keeps it, so a kernel gives back what it took when it ends and the
// record follows the sessions alive. Beside it, the count of bytes read
// from mapped weights to dequantise them.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <mutex>
#include <set>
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
  // Takes one hold on every distinct region of the batch (a region already
  // recorded adds no bytes), or refuses it with the reason and takes none.
  static tl::expected<void, std::string> map_region(std::span<const OffloadRegion> regions);
  // Gives back one hold on each region; a region nobody holds any more
  // leaves the record.
  static void release_regions(std::span<const OffloadRegion> regions);

  // The distinct bytes and regions recorded now.
  static uint64_t mapped_bytes();
  static uint64_t mapped_regions();

  // Counts bytes that dequantisation read from mapped weights; refuses a
  // total that would wrap.
  static tl::expected<void, std::string> add_mapped_read(uint64_t bytes);
  static uint64_t mapped_read_bytes();
};

// The windows one kernel holds in the record. Only windows it has not taken
// before reach the process-wide record, so repeated executions over the same
// experts take no process-wide lock; the holds go back when it is destroyed.
class OffloadHolds {
 public:
  OffloadHolds() = default;
  OffloadHolds(const OffloadHolds&) = delete;
  OffloadHolds& operator=(const OffloadHolds&) = delete;
  ~OffloadHolds();

  tl::expected<void, std::string> hold(std::span<const OffloadRegion> regions);

 private:
  std::mutex mu_;
  std::set<OffloadRegion> held_;
};

}  // namespace ostrel::cpu
