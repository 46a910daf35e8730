// The preprocessing programs as a package declares them, in the form the
// compilers read: `preprocessing.image` (transforms and output bindings with
// their tensor contracts) and `preprocessing.audio`. They are converted once
// from the metadata document's read values; nothing here is checked beyond
// what the document reader already checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::metadata {
class Value;
}

namespace corvane::preprocess {

struct VisionTransformSpec {
  std::string op;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::vector<std::string>> outputs;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width, height (a square gives both)
  std::optional<std::string> mode, interpolation, thumbnail_order, thumbnail_interpolation;
  std::optional<std::string> channel_order, temporal_order, patch_order, coordinate_order;
  std::optional<std::uint64_t> min_pixels, max_pixels, size_multiple, max_patches, pooling_kernel_size;
  std::optional<std::uint64_t> tile_size, max_tiles, mask_patch_size, patch_size, temporal_patch_size, merge_size;
  std::optional<std::uint64_t> target_length;
  std::optional<double> scale, canvas_pad_value, pad_value;
  std::optional<std::vector<float>> mean, std;
  std::optional<bool> include_thumbnail, flatten;
};

// One entry of a contract shape.
struct ContractDim {
  enum class Kind : std::uint8_t { Fixed, Symbol, Any };
  Kind kind = Kind::Fixed;
  std::int64_t extent = 0;
  std::string symbol;
};

enum class BatchLayoutKind : std::uint8_t { Shared, RequestAligned, RequestExpanded, TokenPacked, RuntimeSequenceState };

struct OwnershipLevelSpec {
  std::string offsets;
  std::string owner;
};

struct PaddingSpec {
  std::string dimension;
  std::string valid_lengths;
};

struct ContractSpec {
  std::string dtype;
  std::vector<ContractDim> shape;
  BatchLayoutKind layout = BatchLayoutKind::Shared;
  std::uint64_t axis = 0;
  std::uint64_t factor = 0;                // request_expanded
  std::vector<OwnershipLevelSpec> levels;  // token_packed
  std::vector<PaddingSpec> padding;
};

const char* batch_layout_name(BatchLayoutKind kind);

struct VisionOutputSpec {
  std::string name;
  std::optional<std::string> source;
  std::string content;
  std::string dtype;
  std::optional<double> pad_value;
  bool optional = false;
  std::optional<ContractSpec> contract;
};

struct VisionProgramSpec {
  std::vector<VisionTransformSpec> transforms;
  std::vector<VisionOutputSpec> outputs;
};

struct AudioTransformSpec {
  std::string op;
  std::optional<std::vector<std::string>> outputs;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> mode, window, mel_scale;
  std::optional<double> pad_value;
  std::optional<std::uint64_t> target_length, num_mel_bins, n_fft, hop_length;
};

struct AudioOutputSpec {
  std::string name;
  std::string source;
  std::string content;
};

struct AudioProgramSpec {
  std::vector<AudioTransformSpec> transforms;
  std::vector<AudioOutputSpec> outputs;
};

// From the read values of `VisionPreprocessingProgram`, `TensorContract` and
// `AudioPreprocessingProgram`.
VisionProgramSpec vision_program_from_value(const metadata::Value& program);
ContractSpec contract_from_value(const metadata::Value& contract);
AudioProgramSpec audio_program_from_value(const metadata::Value& program);

}  // namespace corvane::preprocess
