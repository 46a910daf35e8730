// How the decoder graph touches its weights: the weight-carrying nodes in
// execution order with the bytes each holds, and whether any of them reads
// routed expert weights. Never fails: unusable evidence gives the Unknown
// pattern with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/ort/text_model.h"

namespace corvane::engine::governor {

// 0 dense MatMul, 1 "pkg.velk" BlockQuantizedMoE, 2 "com.microsoft" QMoE,
// 3 "com.microsoft" MatMulNBits; none for every other operator.
std::optional<uint8_t> weight_consumer_kind(std::string_view domain, std::string_view op_type);

// Bytes of `count` elements of an ONNX element type, sub-byte types rounded
// up; none for types without a fixed size or when it cannot be represented.
std::optional<uint64_t> storage_bytes(int32_t data_type, uint64_t count);

WeightAccessAnalysis analyze_weight_graph(const ort::WeightGraph& graph);
WeightAccessAnalysis analyze_weight_access(const std::filesystem::path& model_file);

}  // namespace corvane::engine::governor
