/*
 * Hands out extra handles on tensors by aliasing their storage, with a host copy as the one
 * fallback, and turns backend failures into boxed errors.
 */
#include "corvane/engine/speculative/drivers/tensor_shares.h"

namespace corvane::engine::pipeline {

Boxed<OrtTensor> share_or_copy_tensor(const OrtTensor& tensor) {
  if (auto shared = tensor.try_share()) {
    // An error here is returned at once; only an empty result of try_share leads to the copy.
    if (!*shared) return backend_error(shared->error());
    return std::move(**shared);
  }
  auto copy = tensor.clone_to_host();
  if (!copy) return backend_error(copy.error());
  return std::move(*copy);
}

Boxed<OrtTensor> share_or_copy_tensor(const std::shared_ptr<OrtTensor>& tensor) {
  auto alias = OrtTensor::alias_with_shape(tensor, tensor->shape());
  if (!alias) return backend_error(alias.error());
  return std::move(*alias);
}

Boxed<OrtTensor> reshape_view(OrtTensor tensor, Shape shape) {
  auto view = OrtTensor::alias_at(std::make_shared<OrtTensor>(std::move(tensor)), 0, std::move(shape));
  if (!view) return backend_error(view.error());
  return std::move(*view);
}

}  // namespace corvane::engine::pipeline
