// Second handles of workflow tensors for the speculative drivers: a share
// that aliases the same memory where the storage allows and copies to the
// host where it does not, and a reshaped alias view.
#pragma once

#include <memory>

#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

// An alias of `tensor` with its own shape; a host copy when its storage
// cannot be aliased (a value that owns its buffer outright).
Boxed<OrtTensor> share_or_copy_tensor(const OrtTensor& tensor);
// An alias of a shared tensor: always the same memory, never a copy.
Boxed<OrtTensor> share_or_copy_tensor(const std::shared_ptr<OrtTensor>& tensor);

// `tensor` moved into a shared owner and seen with `shape` from its first
// element; a shape that needs more elements than it holds is refused.
Boxed<OrtTensor> reshape_view(OrtTensor tensor, Shape shape);

}  // namespace corvane::engine::pipeline
