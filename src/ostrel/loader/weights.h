// External weights: every initializer of a model's top graph resolved to its
// data, either bytes held in the model (inline) or a byte window of a file
// beside the model, mapped read-only once per file. The store is shared by the
// session, its kernels and other readers; its mappings live until the last
// holder drops it. Also the tensor conversion, the weight estimate and the
// per-expert byte windows that share the same size arithmetic.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/ids.h"
#include "ostrel/ir/tensor.h"
#include "ostrel/loader/mapped_file.h"
#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/model_proto.h"

namespace ostrel::loader {

using onnx::LoadError;

// Value name to id of one graph level, as graph building made it.
using ValueNameTable = std::unordered_map<std::string, ir::ValueId>;

class ExternalWeights {
 public:
  struct Window {
    uint64_t mapping_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const Window&) const = default;
  };

  ExternalWeights() = default;
  ExternalWeights(const ExternalWeights&) = delete;
  ExternalWeights& operator=(const ExternalWeights&) = delete;
  ExternalWeights(ExternalWeights&& other) noexcept;
  ExternalWeights& operator=(ExternalWeights&& other) noexcept;
  ~ExternalWeights();

  const std::map<ir::ValueId, ir::InitializerData>& initializers() const { return initializers_; }
  size_t mapping_count() const { return mappings_.size(); }

  // The initializer's bytes: inline data, or its window of a mapped file.
  std::optional<std::span<const uint8_t>> tensor_bytes(const ir::InitializerData& data) const;
  // (mapping id, offset, length) of an external initializer whose window lies
  // inside its mapping.
  std::optional<Window> mapped_window(const ir::InitializerData& data) const;
  // The whole mapping with this id.
  std::optional<std::span<const uint8_t>> region_by_id(uint64_t mapping_id) const;
  // The address of byte `offset` of the mapping when [offset, offset+length)
  // lies inside it.
  std::optional<const uint8_t*> window_ptr(uint64_t mapping_id, uint64_t offset, uint64_t length) const;

  // Loading only: maps the file once (later calls for the same path do
  // nothing) and records an initializer (replacing an earlier record). With
  // `confine_to`, a file that resolves outside that directory is refused
  // (ExternalDataPath naming `path`).
  tl::expected<void, LoadError> map_external_file(const std::string& path,
                                                  std::optional<std::string_view> confine_to = std::nullopt);
  void set_initializer(ir::ValueId id, ir::InitializerData data);
  // Loading only: removes the inline records and hands them over (their
  // bytes then live once, in the graph); external records stay.
  std::vector<std::pair<ir::ValueId, ir::InitializerData>> take_inline_initializers();
  // The mapping of a path mapped before.
  const MappedFile* mapping(const std::string& path) const;

  // Takes over the bytes of an inline tensor and returns the external record
  // that reads them back from this store, so that copies of a graph (a
  // control-flow body's executor, say) share one copy of the bytes instead of
  // duplicating them. The bytes are heap memory, not a file: they have no
  // mapped window. A String tensor cannot be held (nullopt, tensor unchanged).
  std::optional<ir::InitializerData::External> hold_inline_bytes(ir::TensorData&& tensor);
  uint64_t held_bytes() const { return held_bytes_; }

  // Gives up the bytes of a held record whose every reader computes from
  // forms made of it earlier: the whole pages inside them go back to the
  // system and allow no access from then on, so that a reader that was
  // missed faults instead of computing with bytes that are gone. The
  // address stays as a placeholder (tensor_bytes still gives it, for
  // buffers that stand for the weight); readers of the values themselves
  // ask `withdrawn` first. False when the record is not held or has no
  // whole page. For the session's build only: no other thread may read the
  // store meanwhile.
  bool withdraw_held_bytes(const ir::InitializerData& data) const;
  bool withdrawn(const ir::InitializerData& data) const;
  uint64_t withdrawn_bytes() const { return withdrawn_bytes_; }

 private:
  // Makes the withdrawn pages accessible again (empty ones), so that the
  // held bytes can be freed.
  void restore_withdrawn() noexcept;

  std::map<ir::ValueId, ir::InitializerData> initializers_;
  std::unordered_map<std::string, std::unique_ptr<MappedFile>> mappings_;  // keyed by path_key
  // Bytes taken over from inline tensors, keyed by a name no file path can
  // take (it starts with a NUL byte).
  std::unordered_map<std::string, std::vector<uint8_t>> held_;
  uint64_t held_bytes_ = 0;
  // Withdrawn held records: the page range each one gave up.
  mutable std::unordered_map<std::string, std::pair<uintptr_t, size_t>> withdrawn_;
  mutable uint64_t withdrawn_bytes_ = 0;
};

// Resolves every initializer of the top graph that the value-name table knows.
// The raw bytes (and strings) of each inline initializer move from `model`
// into its record, so that the load holds one copy of them.
tl::expected<ExternalWeights, LoadError> load_external_weights(onnx::ModelProto& model,
                                                               std::string_view model_dir,
                                                               const ValueNameTable& names);

// TensorProto to TensorData: raw_data when present, else the typed field for
// the element type (strings for String).
tl::expected<ir::TensorData, LoadError> tensor_data_from_proto(const onnx::TensorProto& tensor, ir::DataType dtype,
                                                               std::vector<uint64_t> dims);
// The same, taking over the tensor's raw_data (or string_data) instead of
// copying it; that field is left empty and the other fields as they were.
tl::expected<ir::TensorData, LoadError> tensor_data_from_proto(onnx::TensorProto&& tensor, ir::DataType dtype,
                                                               std::vector<uint64_t> dims);

// `dims` with negative extents as 0.
std::vector<uint64_t> clamp_dims(std::span<const int64_t> dims);
// The extents of a stored tensor; a negative one is a load error naming `what`.
tl::expected<std::vector<uint64_t>, LoadError> tensor_dims(std::span<const int64_t> dims, std::string_view what);

// Nothing when `data` covers the storage its shape needs (bytes for fixed-size
// types, entries for String), else the refusal text; `what` names the
// initializer in the text.
std::optional<std::string> check_inline_coverage(const ir::TensorData& data, std::string_view what);

// (inline bytes, external bytes) of the top graph's initializers, saturating.
std::pair<uint64_t, uint64_t> model_weight_bytes(const onnx::ModelProto& model);

// A "offset"/"length" value: decimal digits with one optional leading "+".
std::optional<uint64_t> parse_external_u64(std::string_view text);

// ---- Expert windows --------------------------------------------------------

struct ExpertQuantization {
  uint64_t bits = 0;
  uint64_t block_size = 0;
  uint64_t blocks_per_row = 0;
  bool operator==(const ExpertQuantization&) const = default;
};

struct ExpertTensorLayout {
  std::optional<ExpertQuantization> quantization;
  uint64_t experts = 0;
  std::array<uint64_t, 2> expert_dims{};
  uint32_t layout_code = 1;
  bool non_contiguous = false;
  bool operator==(const ExpertTensorLayout&) const = default;
};

struct ExpertRange {
  uint64_t expert = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ExpertRange&) const = default;
};

struct ExpertRegionStatus {
  enum class Kind {
    Ranges,
    NotExternal,
    UnsupportedLayout,
    NonContiguous,
    ExtentMismatch,
    InvalidQuantization,
    SizeError,
    ByteCountMismatch
  };
  Kind kind = Kind::Ranges;
  std::vector<ExpertRange> ranges;        // Ranges
  uint32_t layout_code = 0;               // UnsupportedLayout
  std::vector<uint64_t> expected_extents; // ExtentMismatch
  std::vector<uint64_t> actual_extents;   // ExtentMismatch
  std::string text;                       // InvalidQuantization, SizeError
  uint64_t expected_bytes = 0;            // ByteCountMismatch
  uint64_t actual_bytes = 0;              // ByteCountMismatch
};

struct ExpertRegionCatalog {
  ExpertTensorLayout layout;
  std::optional<std::string> path;
  uint64_t offset = 0;
  uint64_t length = 0;
  ir::DataType dtype = ir::DataType::Undefined;
  ExpertRegionStatus status;
};

ExpertRegionCatalog expert_byte_ranges(const ir::InitializerData& data, const ExpertTensorLayout& layout);
// The catalog of a tensor a kernel sees: `file_offset` is where its first
// byte lies in its mapped file, none when it is not mapped (no ranges then).
ExpertRegionCatalog expert_windows_for_tensor(ir::DataType dtype, std::span<const uint64_t> dims,
                                              uint64_t byte_length, const ExpertTensorLayout& layout,
                                              std::optional<uint64_t> file_offset);

// Checked arithmetic shared with the CPU provider; failures are "{label} ..." texts.
tl::expected<std::pair<uint64_t, uint64_t>, std::string> expert_byte_window(uint64_t k, uint64_t size,
                                                                             std::string_view label);
tl::expected<uint64_t, std::string> checked_shape_product(std::span<const uint64_t> extents, std::string_view label);
tl::expected<uint64_t, std::string> checked_mul_isize(uint64_t a, uint64_t b, std::string_view label);
tl::expected<uint64_t, std::string> checked_storage_bytes(ir::DataType dtype, uint64_t count, std::string_view label);

}  // namespace ostrel::loader
