/*
 * Turns a declared token embedding source into a checked host tensor and keeps one per key in the
 * runtime's table cache. A request first looks up its key; on a miss the loader walks from the
 * component to its artifact, then to the named value, its shape, element type and bytes, returning
 * at the first mismatch. Scaling works on a private copy of the bytes before the tensor takes them
 * over. A table enters the cache last, once it has proved readable on the host, so a refused
 * source leaves no entry behind.
 */
#include "corvane/engine/speculative/drivers/embedding_tables.h"

#include <bit>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/speculative/drivers/artifact_initializers.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "support/half.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace ft = failure_text;
using decode::boxed;

TokenEmbeddingSource read_token_embedding_source(const metadata::Value& source) {
  TokenEmbeddingSource out;
  out.component = source.field(sc::kEmbeddingComponent).s;
  out.table = source.field(sc::kEmbeddingTable).s;
  // A scale of another kind leaves the optional empty, which later means no scaling at all rather
  // than a factor of 1.
  if (const metadata::Value& scale = source.field(sc::kEmbeddingScale); scale.kind == metadata::ValueKind::Float)
    out.scale = static_cast<float>(scale.f);
  return out;
}

namespace {

// Every whole little-endian Float32 value times `scale`, in place: a table
// can be most of the model, so it is not copied; trailing bytes stay.
void scale_f32_values(std::span<uint8_t> bytes, float scale) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float v;
    // The bytes carry no alignment promise for float, so values go in and out through memcpy.
    std::memcpy(&v, bytes.data() + i, 4);
    v *= scale;
    std::memcpy(bytes.data() + i, &v, 4);
  }
}

// Every element times `scale`, computed in single precision and stored back
// in the table's own element type.
BoxedStatus scale_table(std::vector<uint8_t>& bytes, ElementType type, float scale) {
  switch (type) {
    case ElementType::Float32:
      scale_f32_values(bytes, scale);
      return {};
    case ElementType::Float16:
    case ElementType::BFloat16: {
      const bool half = type == ElementType::Float16;
      for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        uint16_t bits;
        std::memcpy(&bits, bytes.data() + i, 2);
        // Widen, multiply, then round back to 16 bits, so a stored 3.0 with scale 2 becomes 6.0
        // and the byte count stays the same.
        const float v = (half ? support::f16_bits_to_f32(bits) : support::bf16_bits_to_f32(bits)) * scale;
        bits = half ? support::f32_to_f16_bits(v) : support::f32_to_bf16_bits(v);
        std::memcpy(bytes.data() + i, &bits, 2);
      }
      return {};
    }
    default:
      return boxed(fmt::format(
          "token_embedding.scale is declared for a {} table; a normalizer is only meaningful on a float table, so "
          "either drop the scale or export the table scaled",
          ort::element_type_name(type)));
  }
}

}  // namespace

Boxed<EmbeddingTable> load_token_embedding_table(PipelineRuntime& runtime, const TokenEmbeddingSource& source) {
  const std::string& table = source.table;
  const std::string& component = source.component;
  const auto path = component_artifact(runtime, component);
  if (!path) return boxed(fmt::format("token_embedding names component '{}', which has no ONNX artifact", component));
  auto model = load_model_file(*path);
  if (!model)
    return tl::unexpected(model.error().context(fmt::format("failed to read '{}' to gather '{}'", path->string(), table)));
  // A node output is also a value, so a name can be found here and still have no initializer
  // behind it.
  const ArtifactValue found = find_artifact_value(**model, table);
  if (!found.value)
    return boxed(fmt::format("token_embedding.table '{}' is not a value in component '{}' ({})", table, component,
                             path->string()));
  if (!found.initializer)
    return boxed(fmt::format("token_embedding.table '{}' in '{}' is not an initializer", table, component));
  const auto dims = ostrel::ir::static_dims(found.value->shape);
  if (!dims) return boxed(fmt::format("token_embedding.table '{}' has no static [vocab, hidden] shape", table));
  if (dims->size() != 2)
    return boxed(fmt::format("token_embedding.table '{}' must be a [vocab, hidden] matrix, found rank {}", table,
                             dims->size()));
  const uint64_t vocab = (*dims)[0], hidden = (*dims)[1];
  auto type = ort::element_type_from_onnx(static_cast<int32_t>(found.value->dtype));
  if (!type)
    return boxed(fmt::format(ft::kTokenEmbeddingTableComponentElementType, table, component,
                             ostrel::ir::data_type_name(found.value->dtype), path->string()));
  const auto bytes = initializer_bytes(**model, *found.initializer);
  if (!bytes) return boxed(fmt::format(ft::kTokenEmbeddingTableWeightBytes, table));
  uint64_t needed = 0;
  // A [3, 2] Float32 table needs 3 * 2 * 4 = 24 bytes. Without the overflow tests a huge shape
  // could wrap round to a small product that happens to match the bytes present.
  if (__builtin_mul_overflow(vocab, hidden, &needed) ||
      __builtin_mul_overflow(needed, ort::element_type_size(*type), &needed))
    needed = std::numeric_limits<uint64_t>::max();  // never matches a real byte count
  if (bytes->size() != needed)
    return boxed(fmt::format("token_embedding.table '{}' holds {} bytes for a [{}, {}] {} matrix, which needs {}", table,
                             bytes->size(), vocab, hidden, ort::element_type_name(*type), needed));
  // The bytes found belong to the loaded model; the copy can be scaled in place and then moved
  // into the tensor.
  std::vector<uint8_t> owned(bytes->begin(), bytes->end());
  if (source.scale)
    if (auto scaled = scale_table(owned, *type, *source.scale); !scaled)
      return tl::unexpected(scaled.error().context(fmt::format(
          "failed to apply the declared token_embedding.scale {} to '{}' of component '{}'", *source.scale, table,
          component)));
  // The counter stops at its maximum instead of wrapping to 0.
  if (runtime.embedding_tables.gathered != std::numeric_limits<uint64_t>::max()) ++runtime.embedding_tables.gathered;
  // The byte test alone does not bound these: a [2^63, 0] shape needs 0 bytes and would match an
  // empty table, yet 2^63 does not fit the signed shape.
  if (vocab > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed("embedding vocabulary exceeds i64");
  if (hidden > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed("embedding width exceeds i64");
  auto tensor = OrtTensor::from_raw_bytes(std::move(owned), {static_cast<int64_t>(vocab), static_cast<int64_t>(hidden)},
                                          *type);
  if (!tensor) return boxed(fmt::format(ft::kFailedMaterializeEmbeddingTable, table, tensor.error().message()));
  return EmbeddingTable{std::make_shared<OrtTensor>(std::move(*tensor)), vocab, hidden};
}

Boxed<std::shared_ptr<const EmbeddingTable>> resident_token_embedding_table(PipelineRuntime& runtime,
                                                                            const TokenEmbeddingSource& source) {
  EmbeddingTableKey key{source.component, source.table, EmbeddingResidency{}, std::nullopt};
  // The key holds the bits of the scale, so equality is exact; no scale leaves the field empty and
  // so differs from a scale of 1.0.
  if (source.scale) key.scale_bits = std::bit_cast<uint32_t>(*source.scale);
  if (auto it = runtime.embedding_tables.tables.find(key); it != runtime.embedding_tables.tables.end()) return it->second;
  auto loaded = load_token_embedding_table(runtime, source);
  // A failed load is not remembered, and the next request for the same source reads the artifact
  // again.
  if (!loaded) return tl::unexpected(loaded.error());
  // This build keeps every table on the host; one already on a device is
  // not brought back.
  auto host = loaded->tensor->is_host_accessible();
  // Both a failed query and a plain no end here; the first passes on the query's error, the second
  // gets a text of its own.
  if (!host || !*host) {
    BoxedError cause = host ? BoxedError::text(
                                  "an embedding table already resident on a device is not brought back to the host; "
                                  "gather it where it is, or run this package on the host backend")
                            : BoxedError::from(host.error());
    return tl::unexpected(cause.context(fmt::format("failed to make embedding table '{}' of component '{}' resident on {}",
                                                    source.table, source.component, key.residency.to_string())));
  }
  auto shared = std::make_shared<const EmbeddingTable>(std::move(*loaded));
  // The key is moved only now because the error above still reads its residency. The cache and the
  // caller then hold the same table.
  runtime.embedding_tables.tables.insert_or_assign(std::move(key), shared);
  return shared;
}

}  // namespace corvane::engine::pipeline
