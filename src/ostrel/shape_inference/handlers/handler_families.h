// Registration entries of the handler families; each adds its own rows to a
// registry. Only register_builtin_shape_handlers calls them.
#pragma once

namespace ostrel::shape_inference {

// Declares one registration function per handler family, so that code filling a registry needs no
// header of the handlers themselves. The functions take the registry by reference, which is why a
// forward declaration of the class is enough here. Calling one adds that family's rows to the
// registry passed in.
class ShapeInferenceRegistry;

void register_custom_op_shape_handlers(ShapeInferenceRegistry& registry);
void register_elementwise_shape_handlers(ShapeInferenceRegistry& registry);
// Also covers Gemm, Det and the attention operators, which build on the same matrix shape code.
void register_matmul_shape_handlers(ShapeInferenceRegistry& registry);
void register_normalization_shape_handlers(ShapeInferenceRegistry& registry);
void register_transform_shape_handlers(ShapeInferenceRegistry& registry);
void register_concat_shape_handler(ShapeInferenceRegistry& registry);
void register_slice_shape_handler(ShapeInferenceRegistry& registry);
void register_split_gather_shape_handlers(ShapeInferenceRegistry& registry);
// Also adds TensorScatter and Trilu, whose output type is likewise that of input 0.
void register_scatter_shape_handlers(ShapeInferenceRegistry& registry);
// Defined beside the elementwise handlers, because it reuses the type-preserving one.
void register_reverse_sequence_shape_handler(ShapeInferenceRegistry& registry);
void register_depth_space_shape_handlers(ShapeInferenceRegistry& registry);
void register_col2im_crop_shape_handlers(ShapeInferenceRegistry& registry);
void register_data_shape_handlers(ShapeInferenceRegistry& registry);
void register_quantization_shape_handlers(ShapeInferenceRegistry& registry);
void register_pooling_shape_handlers(ShapeInferenceRegistry& registry);
void register_grid_shape_handlers(ShapeInferenceRegistry& registry);
void register_resize_shape_handlers(ShapeInferenceRegistry& registry);
void register_pad_shape_handler(ShapeInferenceRegistry& registry);
void register_recurrent_shape_handlers(ShapeInferenceRegistry& registry);
void register_selection_shape_handlers(ShapeInferenceRegistry& registry);
void register_range_cumsum_shape_handlers(ShapeInferenceRegistry& registry);
void register_random_shape_handlers(ShapeInferenceRegistry& registry);
// Separate from the matrix-product family, although both are defined in the same source.
void register_einsum_shape_handler(ShapeInferenceRegistry& registry);
void register_signal_shape_handlers(ShapeInferenceRegistry& registry);
void register_loss_shape_handlers(ShapeInferenceRegistry& registry);
void register_ml_shape_handlers(ShapeInferenceRegistry& registry);
void register_sequence_shape_handlers(ShapeInferenceRegistry& registry);

}  // namespace ostrel::shape_inference
