// The type-preserving handlers, shared with the families whose tables hold
// type-preserving rows (normalisation, custom operators, ML domain).
#pragma once

#include "ostrel/shape_inference/context.h"

namespace ostrel::shape_inference {

// Output 0 takes input 0's tensor type.
InferStatus infer_type_preserving(ShapeInferenceContext& ctx);
// The same behaviour as a distinct handler, for the custom-domain rows.
InferStatus infer_type_preserving_custom(ShapeInferenceContext& ctx);

}  // namespace ostrel::shape_inference
