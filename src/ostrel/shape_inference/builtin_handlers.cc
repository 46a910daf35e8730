#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {

// The whole table in its fixed order (no row repeats, so the order decides
// no lookup; it keeps the table's layout checkable). An operator without a
// row has no handler and its outputs stay untyped.
void register_builtin_shape_handlers(ShapeInferenceRegistry& registry) {
  register_custom_op_shape_handlers(registry);
  register_elementwise_shape_handlers(registry);
  register_matmul_shape_handlers(registry);
  register_normalization_shape_handlers(registry);

  // Shape manipulation, data movement, constants and casts, quantisation.
  register_transform_shape_handlers(registry);
  register_resize_shape_handlers(registry);
  register_concat_shape_handler(registry);
  register_slice_shape_handler(registry);
  register_split_gather_shape_handlers(registry);
  register_scatter_shape_handlers(registry);
  register_reverse_sequence_shape_handler(registry);
  register_depth_space_shape_handlers(registry);
  register_col2im_crop_shape_handlers(registry);
  register_data_shape_handlers(registry);
  register_quantization_shape_handlers(registry);

  register_pooling_shape_handlers(registry);
  register_pad_shape_handler(registry);
  register_grid_shape_handlers(registry);

  register_recurrent_shape_handlers(registry);
  register_selection_shape_handlers(registry);
  register_range_cumsum_shape_handlers(registry);
  register_random_shape_handlers(registry);
  register_einsum_shape_handler(registry);
  register_signal_shape_handlers(registry);
  register_loss_shape_handlers(registry);
  register_ml_shape_handlers(registry);
  register_sequence_shape_handlers(registry);
}

}  // namespace ostrel::shape_inference
