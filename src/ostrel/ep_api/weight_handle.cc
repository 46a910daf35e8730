/*
 * Builds handles for weights not yet loaded and passes a load on to the loader the handle shares.
 * The factory refuses missing regions or a null loader, so a handle it returns has both; a
 * default-built one has no loader, and load answers it with an error.
 */
#include "ostrel/ep_api/weight_handle.h"

#include "support/checked.h"

namespace ostrel::ep {

tl::expected<WeightHandle, WeightHandleError> WeightHandle::lazy(std::vector<MappedRegion> regions,
                                                                 std::vector<uint64_t> dims, ir::DataType dtype,
                                                                 uint8_t consumer_kind,
                                                                 std::shared_ptr<const ResidentLoader> loader) {
  if (regions.empty()) return tl::unexpected(WeightHandleError::missing_regions());
  if (!loader) return tl::unexpected(WeightHandleError::unsupported("lazy weight handle without a loader"));
  WeightHandle h;
  h.regions_ = std::move(regions);
  h.dims_ = std::move(dims);
  h.dtype_ = dtype;
  h.consumer_kind_ = consumer_kind;
  h.loader_ = std::move(loader);
  return h;
}

tl::expected<ResidentWeight, WeightHandleError> WeightHandle::load() const {
  if (!loader_) return tl::unexpected(WeightHandleError::unsupported("empty weight handle has no bytes"));
  return loader_->load_resident_weight();
}

tl::expected<uint64_t, WeightHandleError> checked_element_product(std::span<const uint64_t> extents) {
  uint64_t product = 1;
  bool any_zero = false;
  for (uint64_t e : extents) {
    // A zero extent is noted, not multiplied in, so that the overflow check still covers the
    // others whatever their order: {0, 2^40, 2^40} is refused, while {0, 3} gives 0.
    if (e == 0) {
      any_zero = true;
      continue;
    }
    auto next = support::checked_mul(product, e);
    if (!next) return tl::unexpected(WeightHandleError::invalid_resident("resident weight element count overflow"));
    product = *next;
  }
  return any_zero ? 0 : product;
}

}  // namespace ostrel::ep
