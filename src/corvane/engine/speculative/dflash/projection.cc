/*
 * Loads the output projection matrix that the DFlash proposer shares with another component,
 * straight from that component's ONNX initializer. The declaration names a component and an
 * initializer; the bytes are found in the model file, checked for shape, type and length, and
 * wrapped in a tensor. The result is kept in the runtime's projection cache, so later proposals
 * skip the file.
 */
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/engine/speculative/drivers/artifact_initializers.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/metadata/schema/schema_speculative.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
namespace ft = failure_text;
using decode::boxed;
using ort::ElementType;

Boxed<OrtTensor> materialize_dflash_output_projection(PipelineRuntime& runtime, const Value& projection) {
  const std::string& component = projection.field(sc::kProjectionComponent).s;
  const std::string& name = projection.field(sc::kProjectionInitializer).s;
  // Component and initializer name together form the key, because two components may use the same
  // initializer name.
  auto key = std::make_pair(component, name);
  if (auto hit = runtime.projection_cache.find(key); hit != runtime.projection_cache.end())
    return pipeline::share_or_copy_tensor(hit->second);
  const auto path = pipeline::component_artifact(runtime, component);
  if (!path)
    return boxed(fmt::format("DFlash output projection names component '{}', which has no ONNX artifact", component));
  auto model = pipeline::load_model_file(*path);
  if (!model)
    return tl::unexpected(model.error().context(
        fmt::format("failed to read DFlash shared output projection '{}' from component '{}'", name, component)));
  const pipeline::ArtifactValue found = pipeline::find_artifact_value(**model, name);
  if (!found.value)
    return boxed(fmt::format("DFlash output projection initializer '{}' is not a value in component '{}' ({})", name,
                             component, path->string()));
  // A value computed by the graph has no fixed bytes to copy out, so only an initializer will do.
  if (!found.initializer)
    return boxed(fmt::format("DFlash output projection '{}' in component '{}' is not an immutable initializer", name,
                             component));
  const auto dims = ostrel::ir::static_dims(found.value->shape);
  if (!dims) return boxed(fmt::format("DFlash output projection '{}' has no static matrix shape", name));
  ort::Shape shape;
  for (uint64_t d : *dims) {
    // Dimensions arrive unsigned while the ORT shape is signed; a larger value would turn negative
    // in the cast.
    if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return boxed(fmt::format("DFlash output projection '{}' has no static matrix shape", name));
    shape.push_back(static_cast<int64_t>(d));
  }
  if (shape.size() != 2)
    return boxed(fmt::format("DFlash output projection '{}' must be a rank-2 matrix, found shape {}", name,
                             ort::render_shape(shape)));
  auto type = ort::element_type_from_onnx(static_cast<int32_t>(found.value->dtype));
  if (!type)
    return boxed(fmt::format(ft::kDFlashOutputProjectionUnsupportedElementType, name,
                             ostrel::ir::data_type_name(found.value->dtype)));
  if (*type != ElementType::Float32 && *type != ElementType::Float16 && *type != ElementType::BFloat16)
    return boxed(fmt::format("DFlash output projection '{}' must be floating, got {}", name,
                             ort::element_type_name(*type)));
  const auto bytes = pipeline::initializer_bytes(**model, *found.initializer);
  if (!bytes) return boxed(fmt::format(ft::kDFlashOutputProjectionInitializerBytes, name));
  uint64_t needed = 0;
  // Computes rows * columns * element size. A Float16 matrix of [32000, 4096] needs 32000 * 4096 *
  // 2 = 262144000 bytes. On overflow the maximum is used instead of a wrapped product, which might
  // by chance equal the real length and pass the check below.
  if (__builtin_mul_overflow((*dims)[0], (*dims)[1], &needed) ||
      __builtin_mul_overflow(needed, ort::element_type_size(*type), &needed))
    needed = std::numeric_limits<uint64_t>::max();
  if (bytes->size() != needed)
    return boxed(fmt::format("DFlash output projection '{}' holds {} bytes for shape {} {}, which needs {}", name,
                             bytes->size(), ort::render_shape(shape), ort::element_type_name(*type), needed));
  auto tensor = OrtTensor::from_raw_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()), shape, *type);
  if (!tensor) return boxed(fmt::format(ft::kMaterializeDFlashOutputProjection, name, tensor.error().message()));
  auto shared = std::make_shared<OrtTensor>(std::move(*tensor));
  // The share is made before the cache is touched, so a failure here leaves no entry behind. The
  // cache then owns the tensor and the caller gets the share.
  auto share = pipeline::share_or_copy_tensor(shared);
  if (!share) return share;
  runtime.projection_cache.insert_or_assign(std::move(key), std::move(shared));
  return share;
}

}  // namespace corvane::engine::dflash
