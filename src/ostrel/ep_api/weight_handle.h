// Lazy weights: a kernel input that stands for a weight still held in a
// memory-mapped external file; a kernel that supports it loads the bytes
// itself through the handle's loader.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/mapped_region.h"
#include "ostrel/ir/dtype.h"

namespace ostrel::ep {

// The bytes of a weight once loaded, independent of the mapping.
struct ResidentWeight {
  std::vector<uint64_t> dims;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t byte_count = 0;
  ir::DataType dtype = ir::DataType::Undefined;
};

// Loads a weight's bytes; implemented by the session's weight store.
class ResidentLoader {
 public:
  virtual ~ResidentLoader() = default;
  virtual tl::expected<ResidentWeight, WeightHandleError> load_resident_weight() const = 0;
};

class WeightHandle {
 public:
  // An empty handle (no weight behind it).
  WeightHandle() = default;

  // A lazy handle needs at least one mapped region.
  static tl::expected<WeightHandle, WeightHandleError> lazy(std::vector<MappedRegion> regions,
                                                            std::vector<uint64_t> dims, ir::DataType dtype,
                                                            uint8_t consumer_kind,
                                                            std::shared_ptr<const ResidentLoader> loader);

  bool empty() const { return regions_.empty(); }
  std::span<const MappedRegion> regions() const { return regions_; }
  std::span<const uint64_t> dims() const { return dims_; }
  ir::DataType dtype() const { return dtype_; }
  uint8_t consumer_kind() const { return consumer_kind_; }

  // Loads the bytes through the handle's loader.
  tl::expected<ResidentWeight, WeightHandleError> load() const;

 private:
  std::vector<MappedRegion> regions_;
  std::vector<uint64_t> dims_;
  ir::DataType dtype_ = ir::DataType::Undefined;
  uint8_t consumer_kind_ = 0;
  std::shared_ptr<const ResidentLoader> loader_;
};

// Element count of a resident weight: the product of its extents (1 for
// none, 0 when any is 0), refusing an overflow among the non-zero extents.
tl::expected<uint64_t, WeightHandleError> checked_element_product(std::span<const uint64_t> extents);

}  // namespace ostrel::ep
