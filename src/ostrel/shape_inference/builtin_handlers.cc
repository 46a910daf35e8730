#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {

// Families in table order; an operator whose family is not registered here
// has no handler and its outputs stay untyped.
void register_builtin_shape_handlers(ShapeInferenceRegistry& registry) {
  register_elementwise_custom_shape_handlers(registry);
  register_pad_signal_shape_handlers(registry);
  register_elementwise_shape_handlers(registry);
  register_matmul_shape_handlers(registry);
  register_normalization_shape_handlers(registry);
  register_transform_shape_handlers(registry);
  register_concat_shape_handler(registry);
  register_slice_shape_handler(registry);
  register_split_gather_shape_handlers(registry);
  register_scatter_shape_handlers(registry);
  register_data_shape_handlers(registry);
  register_selection_shape_handlers(registry);
  register_range_cumsum_shape_handlers(registry);
  register_sequence_shape_handlers(registry);
  register_quantization_shape_handlers(registry);
  register_pooling_shape_handlers(registry);
  register_resize_shape_handlers(registry);
}

}  // namespace ostrel::shape_inference
