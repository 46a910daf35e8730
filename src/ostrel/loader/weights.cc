/*
 * Resolves a model's initializers to bytes and does the checked size arithmetic around them.
 * Loading looks up each top-graph tensor in the name table, converts its type and extents, then
 * either maps the external file and records a byte window or moves the inline bytes into a record.
 * The store keeps those records beside two byte sources, mapped files and buffers taken over from
 * inline tensors, and its lookups turn a record back into an address. Held buffers can later give
 * up their pages, which must become accessible again before the buffers are freed. The last part
 * splits one external tensor into equal per-expert windows.
 */
#include "ostrel/loader/weights.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "ostrel/ir/shape.h"
#include "ostrel/loader/errors.h"
#include "ostrel/loader/path_policy.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/env.h"

namespace ostrel::loader {

namespace {

// The largest signed 64-bit value, 2^63 - 1. Sizes and end offsets in the window code are held to
// this bound as well as to unsigned overflow.
constexpr uint64_t kIsizeMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Appends the low `width` bytes of the value, lowest byte first, whatever the host's byte order.
// For example 0x01020304 with width 4 gives 04 03 02 01, and with width 2 gives 04 03.
template <typename T>
void append_le(std::vector<uint8_t>& out, T value, size_t width) {
  // Higher bytes that do not fit `width` are dropped silently. The typed-field conversion relies
  // on this: an int8 of -1 arrives as 0xFFFFFFFF and leaves as the single byte FF.
  auto bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void append_f32(std::vector<uint8_t>& out, float value) {
  uint32_t bits;
  // Copying the bits keeps the exact pattern, including negative zero and NaN payloads, which a
  // numeric cast to an integer would lose.
  std::memcpy(&bits, &value, 4);
  append_le(out, bits, 4);
}

void append_f64(std::vector<uint8_t>& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  append_le(out, bits, 8);
}

}  // namespace

// ---- Store -----------------------------------------------------------------

std::optional<std::span<const uint8_t>> ExternalWeights::tensor_bytes(const ir::InitializerData& data) const {
  // This span points into the caller's `data`, not into the store, so it lives no longer than that
  // record's tensor.
  if (const auto* in = data.as<ir::InitializerData::Inline>()) {
    return std::span<const uint8_t>(in->tensor.data.data(), in->tensor.data.size());
  }
  const auto* ext = data.as<ir::InitializerData::External>();
  // Held buffers are tried before mapped files. Their keys look like paths in an External record,
  // so such a record reads the same way as a file-backed one.
  if (auto held = held_.find(ext->path); held != held_.end()) {
    auto end = support::checked_add(ext->offset, ext->length);
    // The sum is checked before the comparison, because a wrapped end could look small and pass. A
    // window that ends exactly at the buffer's size is accepted.
    if (!end || *end > held->second.size()) return std::nullopt;
    return std::span<const uint8_t>(held->second.data() + ext->offset, ext->length);
  }
  const MappedFile* file = mapping(ext->path);
  if (file == nullptr) return std::nullopt;
  auto end = support::checked_add(ext->offset, ext->length);
  if (!end || *end > file->size()) return std::nullopt;
  // An empty window gives an empty span without touching the file's address, which spares pointer
  // arithmetic on what may be a null base.
  if (ext->length == 0) return std::span<const uint8_t>();
  return std::span<const uint8_t>(file->data() + ext->offset, ext->length);
}

// Moving the vector into the map keeps its heap block, so the byte address does not change when
// the store takes over or when the store itself is moved later.
std::optional<ir::InitializerData::External> ExternalWeights::hold_inline_bytes(ir::TensorData&& tensor) {
  if (tensor.dtype == ir::DataType::String || !tensor.strings.empty()) return std::nullopt;
  // The explicit length 6 keeps the leading NUL, which a plain C string would end at. Nothing
  // erases entries from held_, so its size numbers each new key: the first ends in 0, the next in
  // 1.
  std::string key = std::string("\0held#", 6) + std::to_string(held_.size());
  // The size is read and the key copied here, before the two lines below move the data and the key
  // away. The record covers the whole buffer from offset 0, which withdraw_held_bytes later
  // requires.
  ir::InitializerData::External record{key, 0, tensor.data.size(), tensor.dtype, std::move(tensor.dims)};
  held_bytes_ += tensor.data.size();
  held_.emplace(std::move(key), std::move(tensor.data));
  tensor.data = {};
  return record;
}

// The members start out default-initialized, so the assignment finds nothing withdrawn to restore
// and simply takes over the other store's state.
ExternalWeights::ExternalWeights(ExternalWeights&& other) noexcept { *this = std::move(other); }

ExternalWeights& ExternalWeights::operator=(ExternalWeights&& other) noexcept {
  if (this == &other) return *this;
  // Must come before held_ is replaced: that assignment frees this store's old buffers, and their
  // withdrawn pages have to be writable by then.
  restore_withdrawn();
  initializers_ = std::move(other.initializers_);
  mappings_ = std::move(other.mappings_);
  held_ = std::move(other.held_);
  held_bytes_ = other.held_bytes_;
  withdrawn_ = std::move(other.withdrawn_);
  withdrawn_bytes_ = other.withdrawn_bytes_;
  // The page ranges now belong to this store. Were they left in `other`, its destructor would open
  // the pages again while this store still counts them as withdrawn, and readers could take zeros
  // for weights.
  other.withdrawn_.clear();
  other.withdrawn_bytes_ = 0;
  return *this;
}

// The destructor body runs before the members are destroyed, so the pages are accessible by the
// time held_ frees its blocks.
ExternalWeights::~ExternalWeights() { restore_withdrawn(); }

void ExternalWeights::restore_withdrawn() noexcept {
  // The allocator may write into a freed block (its links, a merge with a
  // neighbour), so the pages must be writable again before held_ goes.
  for (const auto& [key, range] : withdrawn_)
    (void)::mprotect(reinterpret_cast<void*>(range.first), range.second, PROT_READ | PROT_WRITE);
  // Clearing the list makes a second call harmless. The contents are not recovered: pages dropped
  // from private anonymous memory read as zeros once they are opened again.
  withdrawn_.clear();
  withdrawn_bytes_ = 0;
}

// Const because it changes only the mutable bookkeeping and the pages behind held_, not the map
// itself. A false return leaves the record readable as before.
bool ExternalWeights::withdraw_held_bytes(const ir::InitializerData& data) const {
  const auto* ext = data.as<ir::InitializerData::External>();
  if (ext == nullptr || withdrawn_.contains(ext->path)) return false;
  auto held = held_.find(ext->path);
  // Only a record that spans its entire buffer qualifies. A partial window says nothing about who
  // reads the rest, and withdrawal is tracked per key, not per range.
  if (held == held_.end() || ext->offset != 0 || ext->length != held->second.size()) return false;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(held->second.data());
  if (page == 0 || held->second.empty()) return false;
  // Whole pages only: the block's first and last partial pages hold the
  // allocator's own records or other blocks.
  const uintptr_t first = (start + page - 1) / page * page, end = (start + held->second.size()) / page * page;
  // With 4096-byte pages, a buffer at 10000 of 20000 bytes gives first = 12288 and end = 28672, so
  // four pages go. With 3000 bytes both round to 12288 and nothing can be given up.
  if (first >= end) return false;
  void* addr = reinterpret_cast<void*>(first);
  const size_t len = end - first;
  // Closed first: should the pages not go, the bytes are still there and
  // still no reader can take zeros for them.
  if (::mprotect(addr, len, PROT_NONE) != 0) return false;
  (void)::madvise(addr, len, MADV_DONTNEED);
  // The key marks the whole record as withdrawn, although the partial pages at both ends keep
  // their bytes. The range is stored so that restore_withdrawn reopens exactly the pages that were
  // closed.
  withdrawn_.emplace(ext->path, std::make_pair(first, len));
  withdrawn_bytes_ += len;
  return true;
}

// Inline records and file-backed ones answer false, since withdrawn_ holds keys of held buffers
// and nothing else.
bool ExternalWeights::withdrawn(const ir::InitializerData& data) const {
  const auto* ext = data.as<ir::InitializerData::External>();
  return ext != nullptr && withdrawn_.contains(ext->path);
}

// The window names a mapping by id instead of by address. Callers can compare two windows for
// equality, or turn one back into an address with window_ptr.
std::optional<ExternalWeights::Window> ExternalWeights::mapped_window(const ir::InitializerData& data) const {
  const auto* ext = data.as<ir::InitializerData::External>();
  if (ext == nullptr) return std::nullopt;
  const MappedFile* file = mapping(ext->path);
  if (file == nullptr) return std::nullopt;
  auto end = support::checked_add(ext->offset, ext->length);
  // Besides lying inside the file, the end must fit a signed 64-bit offset.
  if (!end || *end > kIsizeMax || *end > file->size()) return std::nullopt;
  return Window{file->mapping_id(), ext->offset, ext->length};
}

// The map is keyed by path, so finding an id is a linear walk over the mapped files.
std::optional<std::span<const uint8_t>> ExternalWeights::region_by_id(uint64_t mapping_id) const {
  for (const auto& [key, file] : mappings_) {
    if (file->mapping_id() == mapping_id) return std::span<const uint8_t>(file->data(), file->size());
  }
  return std::nullopt;
}

// Distinguishes two outcomes: nullopt for an unknown id or a window outside the mapping, and a
// present but null pointer when the mapping has no address. Callers must test both before reading.
std::optional<const uint8_t*> ExternalWeights::window_ptr(uint64_t mapping_id, uint64_t offset,
                                                          uint64_t length) const {
  for (const auto& [key, file] : mappings_) {
    if (file->mapping_id() != mapping_id) continue;
    auto end = support::checked_add(offset, length);
    if (!end || *end > file->size()) return std::nullopt;
    return file->data() == nullptr ? nullptr : file->data() + offset;
  }
  return std::nullopt;
}

// Lookup goes through path_key, as insertion does, so both sides agree on the key. The pointer
// stays owned by the store, and adding further mappings does not move the file object.
const MappedFile* ExternalWeights::mapping(const std::string& path) const {
  auto it = mappings_.find(path_key(path));
  return it == mappings_.end() ? nullptr : it->second.get();
}

tl::expected<void, LoadError> ExternalWeights::map_external_file(const std::string& path,
                                                                 std::optional<std::string_view> confine_to) {
  std::string key = path_key(path);
  if (mappings_.count(key)) return {};
  // The map entry is added after this succeeds, so a failed attempt leaves the store unchanged and
  // a later call tries again.
  auto mapped = MappedFile::map(path, /*take_id=*/true, confine_to);
  if (!mapped) {
    switch (mapped.error().kind) {
      // A missing file and a file outside the directory get their own error kinds. Everything else
      // is reported as a mapping failure with the system's error number.
      case MapFailure::Kind::NotFound: return tl::unexpected(err::external_data_not_found(path));
      case MapFailure::Kind::OutsideDirectory:
        return tl::unexpected(err::external_data_path(path, std::string(kResolvesOutsideModelDir)));
      default: return tl::unexpected(err::mmap(mapped.error().text, mapped.error().os_error));
    }
  }
  mappings_.emplace(std::move(key), std::move(*mapped));
  return {};
}

void ExternalWeights::set_initializer(ir::ValueId id, ir::InitializerData data) {
  initializers_.insert_or_assign(id, std::move(data));
}

// The result is in ascending id order, since it follows the ordered map. The store no longer lists
// these ids afterwards, so this must run after loading has recorded them.
std::vector<std::pair<ir::ValueId, ir::InitializerData>> ExternalWeights::take_inline_initializers() {
  std::vector<std::pair<ir::ValueId, ir::InitializerData>> out;
  for (auto it = initializers_.begin(); it != initializers_.end();) {
    if (it->second.is<ir::InitializerData::Inline>()) {
      // The record is moved out before its node is erased, and erase returns the next position, so
      // the walk neither skips an entry nor uses a dead iterator.
      out.emplace_back(it->first, std::move(it->second));
      it = initializers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// ---- Conversion ------------------------------------------------------------

std::vector<uint64_t> clamp_dims(std::span<const int64_t> dims) {
  std::vector<uint64_t> out;
  out.reserve(dims.size());
  // For example [-1, 3] becomes [0, 3], a shape without elements. That suits an estimate; loading
  // goes through tensor_dims, which refuses negative extents instead.
  for (int64_t d : dims) out.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
  return out;
}

tl::expected<std::vector<uint64_t>, LoadError> tensor_dims(std::span<const int64_t> dims, std::string_view what) {
  for (size_t axis = 0; axis < dims.size(); ++axis) {
    // Clamping would load a different (empty) tensor than the model holds.
    if (dims[axis] < 0) {
      return tl::unexpected(
          err::graph_build(fmt::format("{} has negative dimension {} at axis {}", what, dims[axis], axis)));
    }
  }
  return clamp_dims(dims);
}

// With trimming off, surrounding blanks are not stripped before parsing, so " 16" is not quietly
// read as 16.
std::optional<uint64_t> parse_external_u64(std::string_view text) {
  return support::parse_u64(std::optional<std::string_view>(text), /*trim=*/false);
}

namespace {

// Name, type and extents; the elements are filled in by the caller.
ir::TensorData tensor_header(const onnx::TensorProto& tensor, ir::DataType dtype, std::vector<uint64_t> dims) {
  // The name is copied even when the tensor is about to be emptied, because the loader still uses
  // it in error texts after the move.
  ir::TensorData out;
  if (!tensor.name.empty()) out.name = tensor.name;
  out.dtype = dtype;
  out.dims = std::move(dims);
  return out;
}

// The elements of the typed field for `dtype`, as little-endian bytes.
tl::expected<ir::TensorData, LoadError> from_typed_field(const onnx::TensorProto& tensor, ir::TensorData out) {
  using DT = ir::DataType;
  auto& d = out.data;
  const DT dtype = out.dtype;
  switch (dtype) {
    case DT::Float32:
    // Complex values sit in the same field as consecutive real and imaginary parts, so writing the
    // floats in order already gives the stored layout.
    case DT::Complex64:
      d.reserve(tensor.float_data.size() * 4);
      for (float v : tensor.float_data) append_f32(d, v);
      break;
    case DT::Uint8: case DT::Int8: case DT::Bool: case DT::Float8E4M3FN: case DT::Float8E4M3FNUZ:
    case DT::Float8E5M2: case DT::Float8E5M2FNUZ: case DT::Uint4: case DT::Int4: case DT::Float4E2M1:
    case DT::Float8E8M0: case DT::Uint2: case DT::Int2:
      // Each entry gives exactly one byte. For the 2-bit and 4-bit types an entry must therefore
      // already be a packed byte, not a single element.
      for (int32_t v : tensor.int32_data) append_le(d, static_cast<uint32_t>(v), 1);
      break;
    case DT::Uint16: case DT::Int16: case DT::Float16: case DT::BFloat16:
      // Half-precision values travel as bit patterns in integers, so no conversion takes place:
      // 1.0 in Float16 is 15360, or 0x3C00, and is stored as 00 3C.
      for (int32_t v : tensor.int32_data) append_le(d, static_cast<uint32_t>(v), 2);
      break;
    case DT::Int32:
      for (int32_t v : tensor.int32_data) append_le(d, static_cast<uint32_t>(v), 4);
      break;
    case DT::Int64:
      for (int64_t v : tensor.int64_data) append_le(d, static_cast<uint64_t>(v), 8);
      break;
    case DT::Float64:
    case DT::Complex128:
      for (double v : tensor.double_data) append_f64(d, v);
      break;
    case DT::Uint32:
      // Unsigned 32-bit elements arrive in the 64-bit field, and the low four bytes of each are
      // kept.
      for (uint64_t v : tensor.uint64_data) append_le(d, v, 4);
      break;
    case DT::Uint64:
      for (uint64_t v : tensor.uint64_data) append_le(d, v, 8);
      break;
    case DT::Undefined:
      return tl::unexpected(
          err::unsupported_data_type(0, fmt::format("tensor {}", support::debug_str(tensor.name))));
    // Both callers return string tensors before coming here, so this case adds no bytes and exists
    // to complete the switch.
    case DT::String:
      break;
  }
  return out;
}

}  // namespace

tl::expected<ir::TensorData, LoadError> tensor_data_from_proto(const onnx::TensorProto& tensor, ir::DataType dtype,
                                                               std::vector<uint64_t> dims) {
  ir::TensorData out = tensor_header(tensor, dtype, std::move(dims));
  if (dtype == ir::DataType::String) {
    out.strings = tensor.string_data;
    return out;
  }
  // An empty raw_data counts as absent. A tensor with no elements then goes through its typed
  // field and normally ends with no bytes either, which matches its shape.
  if (!tensor.raw_data.empty()) {
    out.data = tensor.raw_data;
    return out;
  }
  return from_typed_field(tensor, std::move(out));
}

// The typed-field path still reads `tensor` as const, so without raw bytes or strings nothing is
// taken from it.
tl::expected<ir::TensorData, LoadError> tensor_data_from_proto(onnx::TensorProto&& tensor, ir::DataType dtype,
                                                               std::vector<uint64_t> dims) {
  ir::TensorData out = tensor_header(tensor, dtype, std::move(dims));
  if (dtype == ir::DataType::String) {
    out.strings = std::move(tensor.string_data);
    tensor.string_data.clear();
    return out;
  }
  if (!tensor.raw_data.empty()) {
    out.data = std::move(tensor.raw_data);
    // A moved-from container has an unspecified value, so it is cleared explicitly to make the
    // field reliably empty.
    tensor.raw_data.clear();
    return out;
  }
  return from_typed_field(tensor, std::move(out));
}

// Refuses a shortage but accepts a surplus. Float32 data of shape [2, 3] needs 24 bytes: 20 are
// refused, 24 and 28 pass. A size that overflows is refused too, since no buffer could cover it.
std::optional<std::string> check_inline_coverage(const ir::TensorData& data, std::string_view what) {
  auto count = ir::checked_element_count(data.dims);
  if (data.dtype == ir::DataType::String) {
    if (count && data.strings.size() >= *count) return std::nullopt;
    return fmt::format("{} holds {} strings but its shape {} needs {}", what, data.strings.size(),
                       ir::debug_extents(data.dims), count ? fmt::format("{}", *count) : std::string("more"));
  }
  auto need = ir::checked_tensor_bytes(data.dtype, data.dims);
  if (need && data.data.size() >= *need) return std::nullopt;
  return fmt::format("{} holds {} bytes but shape {} of dtype {} needs {}", what, data.data.size(),
                     ir::debug_extents(data.dims), data.dtype,
                     need ? fmt::format("{}", *need) : std::string("more than 2^64"));
}

// ---- Loading ---------------------------------------------------------------

namespace {

// Checks run from the text entries to the path, the file, the shape and the window, and the record
// is built last. A file mapped along the way stays in the store even when a later check fails.
tl::expected<ir::InitializerData, LoadError> resolve_external(const onnx::TensorProto& tensor, ir::DataType dtype,
                                                              std::vector<uint64_t> dims,
                                                              std::string_view model_dir, ExternalWeights& store) {
  std::optional<std::string> location;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
  // Entries may come in any order and unknown keys are ignored. If a key repeats, the last value
  // wins.
  for (const auto& entry : tensor.external_data) {
    if (entry.key == "location") {
      location = entry.value;
    } else if (entry.key == "offset" || entry.key == "length") {
      // A malformed window field would silently read the wrong bytes.
      auto parsed = parse_external_u64(entry.value);
      if (!parsed) {
        return tl::unexpected(err::graph_build(fmt::format(
            "external initializer {} has a malformed \"{}\" entry {}: expected a decimal unsigned 64-bit integer",
            support::debug_str(tensor.name), entry.key, support::debug_str(entry.value))));
      }
      (entry.key == "offset" ? offset : length.emplace()) = *parsed;
    }
  }
  std::string name = support::debug_str(tensor.name);
  if (!location) return tl::unexpected(err::graph_build(fmt::format("external initializer {} missing 'location'", name)));
  auto joined = check_relative_path(model_dir, *location);
  if (!joined) return tl::unexpected(err::external_data_path(*location, std::string(joined.error())));
  // The lexical rules cannot see symbolic links: the file actually opened
  // must lie below the model directory too.
  if (auto mapped = store.map_external_file(*joined, model_dir); !mapped) {
    // The error is rebuilt so that it names the location as the model wrote it, not the joined
    // path.
    if (mapped.error().is<LoadError::ExternalDataPath>()) {
      return tl::unexpected(err::external_data_path(*location, std::string(kResolvesOutsideModelDir)));
    }
    return tl::unexpected(mapped.error());
  }
  auto size = ir::checked_tensor_bytes(dtype, dims);
  if (!size) {
    return tl::unexpected(err::graph_build(fmt::format("external initializer {} geometry overflows for shape {} and dtype {}",
                                                       name, ir::debug_extents(dims), dtype)));
  }
  // Without a length entry the shape decides. Float32 of shape [2, 3] at offset 4096 gives a
  // 24-byte window ending at 4120, so the file must hold at least 4120 bytes.
  uint64_t window = length.value_or(*size);
  // Not null here: map_external_file has just succeeded for the same path, and both calls use the
  // same key.
  const MappedFile* file = store.mapping(*joined);
  auto end = support::checked_add(offset, window);
  if (!end || *end > file->size()) {
    return tl::unexpected(err::mmap(fmt::format("external initializer {}: window [{}, {}) exceeds file {} ({} bytes)",
                                                name, offset, support::debug_option(end), *joined, file->size())));
  }
  // A window shorter than the shape would let a kernel read past it.
  if (window < *size) {
    return tl::unexpected(err::graph_build(
        fmt::format("external initializer {} window of {} bytes is shorter than the {} bytes of shape {} and dtype {}",
                    name, window, *size, ir::debug_extents(dims), dtype)));
  }
  // The window may be longer than the shape needs, and the record keeps its full length. The
  // extents are moved at this point because the error texts above still needed them.
  return ir::InitializerData(ir::InitializerData::External{*joined, offset, window, dtype, std::move(dims)});
}

}  // namespace

// Stops at the first error. Inline initializers handled before it have by then given up their raw
// bytes or strings, so the model cannot simply be loaded again after a failure.
tl::expected<ExternalWeights, LoadError> load_external_weights(onnx::ModelProto& model,
                                                               std::string_view model_dir,
                                                               const ValueNameTable& names) {
  ExternalWeights store;
  if (!model.graph || model.graph->initializer.empty() || names.empty()) return store;
  for (auto& tensor : model.graph->initializer) {
    auto it = names.find(tensor.name);
    // A tensor whose name the table lacks is skipped before any validation, so a bad type or path
    // on it does not fail the load.
    if (it == names.end()) continue;
    auto dtype = ir::data_type_from_onnx(tensor.data_type);
    // The number is range-checked as well as converted, so 0, the undefined type, is refused here
    // whatever the conversion returns for it.
    if (tensor.data_type < 1 || tensor.data_type > ir::kMaxDataTypeNumber || !dtype) {
      return tl::unexpected(
          err::unsupported_data_type(tensor.data_type, fmt::format("initializer {}", support::debug_str(tensor.name))));
    }
    auto dims = tensor_dims(tensor.dims, fmt::format("initializer {}", support::debug_str(tensor.name)));
    if (!dims) return tl::unexpected(dims.error());
    if (tensor.data_location == onnx::TensorProto::EXTERNAL) {
      auto record = resolve_external(tensor, *dtype, std::move(*dims), model_dir, store);
      if (!record) return tl::unexpected(record.error());
      store.set_initializer(it->second, std::move(*record));
    } else {
      // The decoded bytes move into the initializer: they are not copied again.
      auto data = tensor_data_from_proto(std::move(tensor), *dtype, std::move(*dims));
      if (!data) return tl::unexpected(data.error());
      // Checked after the move, which is why the message relies on the tensor's name surviving it.
      // Later readers may assume that the bytes cover the shape.
      if (auto short_by = check_inline_coverage(*data, fmt::format("initializer {}", support::debug_str(tensor.name)))) {
        return tl::unexpected(err::graph_build(*short_by));
      }
      store.set_initializer(it->second, ir::InitializerData(ir::InitializerData::Inline{std::move(*data)}));
    }
  }
  return store;
}

// Works from the tensor descriptions alone: it opens no file and reports no error. Sizes that
// cannot be computed count as 0, and a total that would overflow stays at the 64-bit maximum.
std::pair<uint64_t, uint64_t> model_weight_bytes(const onnx::ModelProto& model) {
  uint64_t inline_total = 0;
  uint64_t external_total = 0;
  auto add = [](uint64_t& total, uint64_t v) {
    total = support::checked_add(total, v).value_or(std::numeric_limits<uint64_t>::max());
  };
  if (!model.graph) return {0, 0};
  for (const auto& tensor : model.graph->initializer) {
    std::optional<uint64_t> computed;
    if (auto dtype = ir::data_type_from_onnx(tensor.data_type); dtype && tensor.data_type >= 1) {
      computed = ir::checked_tensor_bytes(*dtype, clamp_dims(tensor.dims));
    }
    if (tensor.data_location == onnx::TensorProto::EXTERNAL) {
      std::optional<uint64_t> length;
      for (const auto& entry : tensor.external_data) {
        if (entry.key == "length") {
          length = parse_external_u64(entry.value);
          break;
        }
      }
      // A stated length is taken as it is. A missing or malformed one falls back to the size
      // computed from type and shape.
      add(external_total, length ? *length : computed.value_or(0));
    } else {
      add(inline_total, !tensor.raw_data.empty() ? tensor.raw_data.size() : computed.value_or(0));
    }
  }
  return {inline_total, external_total};
}

// ---- Expert windows --------------------------------------------------------

tl::expected<std::pair<uint64_t, uint64_t>, std::string> expert_byte_window(uint64_t k, uint64_t size,
                                                                             std::string_view label) {
  // Returns start and end, not start and length: k = 3 with size 1000 gives (3000, 4000).
  auto start = support::checked_mul(k, size);
  if (!start) return tl::unexpected(fmt::format("{} start offset overflow", label));
  auto end = support::checked_add(*start, size);
  if (!end) return tl::unexpected(fmt::format("{} end offset overflow", label));
  if (*end > kIsizeMax) return tl::unexpected(fmt::format("{} exceeds isize::MAX", label));
  return std::make_pair(*start, *end);
}

// The product of no extents is 1, as for a scalar.
tl::expected<uint64_t, std::string> checked_shape_product(std::span<const uint64_t> extents, std::string_view label) {
  uint64_t product = 1;
  bool zero = false;
  for (uint64_t e : extents) {
    if (e == 0) {
      // A zero does not end the loop, so the remaining extents are still checked. [0, 2^40, 2^40]
      // fails as an overflow wherever the zero stands, while [0, 5] gives 0.
      zero = true;
      continue;
    }
    auto next = support::checked_mul(product, e);
    if (!next) return tl::unexpected(fmt::format("{} overflow", label));
    product = *next;
  }
  return zero ? 0 : product;
}

tl::expected<uint64_t, std::string> checked_mul_isize(uint64_t a, uint64_t b, std::string_view label) {
  auto product = support::checked_mul(a, b);
  if (!product) return tl::unexpected(fmt::format("{} overflow", label));
  if (*product > kIsizeMax) return tl::unexpected(fmt::format("{} exceeds isize::MAX", label));
  return *product;
}

tl::expected<uint64_t, std::string> checked_storage_bytes(ir::DataType dtype, uint64_t count, std::string_view label) {
  auto bytes = ir::storage_bytes(dtype, count);
  if (!bytes) return tl::unexpected(fmt::format("{} overflow", label));
  if (*bytes > kIsizeMax) return tl::unexpected(fmt::format("{} exceeds isize::MAX", label));
  return *bytes;
}

// Works from the record alone and never looks at the mapped file. The outcome is always a catalog:
// status.kind says whether ranges were made or which check stopped it, and the fields filled so
// far are kept for diagnosis.
ExpertRegionCatalog expert_byte_ranges(const ir::InitializerData& data, const ExpertTensorLayout& layout) {
  using Kind = ExpertRegionStatus::Kind;
  ExpertRegionCatalog catalog;
  catalog.layout = layout;
  auto& status = catalog.status;
  const auto* ext = data.as<ir::InitializerData::External>();
  if (ext == nullptr) {
    catalog.dtype = data.as<ir::InitializerData::Inline>()->tensor.dtype;
    status.kind = Kind::NotExternal;
    return catalog;
  }
  if (!ext->path.empty()) catalog.path = ext->path;
  catalog.offset = ext->offset;
  catalog.length = ext->length;
  catalog.dtype = ext->dtype;
  auto fail = [&](Kind kind, std::string text = {}) {
    status.kind = kind;
    status.text = std::move(text);
    return catalog;
  };
  if (layout.layout_code != 1) {
    status.layout_code = layout.layout_code;
    return fail(Kind::UnsupportedLayout);
  }
  if (layout.non_contiguous) return fail(Kind::NonContiguous);
  // The tensor must be exactly three-dimensional with the experts as the outermost axis. That is
  // what makes each expert one contiguous run of bytes.
  std::vector<uint64_t> expected = {layout.experts, layout.expert_dims[0], layout.expert_dims[1]};
  if (ext->dims != expected) {
    status.expected_extents = expected;
    status.actual_extents = ext->dims;
    return fail(Kind::ExtentMismatch);
  }
  // The quantization fields are validated but do not enter the size arithmetic below, which uses
  // the element type and the expert extents.
  if (const auto& q = layout.quantization) {
    bool bits_ok = q->bits == 1 || q->bits == 2 || q->bits == 4 || q->bits == 8;
    if (!bits_ok || q->block_size == 0 || q->blocks_per_row == 0) {
      return fail(Kind::InvalidQuantization,
                  fmt::format("bits={}, block_size={}, blocks_per_row={}", q->bits, q->block_size, q->blocks_per_row));
    }
  }
  auto elements = checked_shape_product(layout.expert_dims, "per-expert element count");
  if (!elements) return fail(Kind::SizeError, elements.error());
  auto per_expert = checked_storage_bytes(ext->dtype, *elements, "per-expert byte count");
  if (!per_expert) return fail(Kind::SizeError, per_expert.error());
  auto tensor_bytes = checked_mul_isize(layout.experts, *per_expert, "expert tensor byte count");
  if (!tensor_bytes) return fail(Kind::SizeError, tensor_bytes.error());
  // The length must match exactly, unlike at load time, where a longer window is accepted. For 4
  // experts of [16, 32] Float32 values, each takes 2048 bytes and the tensor must have 8192.
  if (ext->length != *tensor_bytes) {
    status.expected_bytes = *tensor_bytes;
    status.actual_bytes = ext->length;
    return fail(Kind::ByteCountMismatch);
  }
  auto limit = support::checked_add(ext->offset, ext->length);
  if (!limit) return fail(Kind::SizeError, "expert tensor absolute endpoint overflow");
  if (*limit > kIsizeMax) return fail(Kind::SizeError, "expert tensor absolute endpoint exceeds isize::MAX");
  std::vector<ExpertRange> ranges;
  try {
    // When an expert takes zero bytes, the total is zero for any expert count, so the byte checks
    // do not bound the count. An absurd one then shows up here and is reported as a size error
    // instead of escaping as an exception.
    ranges.reserve(static_cast<size_t>(layout.experts));
  } catch (const std::bad_alloc& e) {
    return fail(Kind::SizeError, fmt::format("expert region allocation failed: {}", e.what()));
  } catch (const std::length_error& e) {
    return fail(Kind::SizeError, fmt::format("expert region allocation failed: {}", e.what()));
  }
  for (uint64_t k = 0; k < layout.experts; ++k) {
    auto window = expert_byte_window(k, *per_expert, "expert byte range");
    if (!window) return fail(Kind::SizeError, window.error());
    // Expert windows are relative to the tensor, while catalog offsets are relative to the file.
    // With a tensor at 4096 and 2048 bytes per expert, expert 2 starts at 4096 + 4096 = 8192.
    auto absolute = support::checked_add(ext->offset, window->first);
    if (!absolute) return fail(Kind::SizeError, "expert absolute offset overflow");
    auto end = support::checked_add(*absolute, *per_expert);
    if (!end) return fail(Kind::SizeError, "expert absolute endpoint overflow");
    if (*end > *limit) return fail(Kind::SizeError, "expert absolute endpoint exceeds validated tensor range");
    ranges.push_back(ExpertRange{k, *absolute, *per_expert});
  }
  // The ranges are published after the whole loop has passed, so a failed catalog never carries a
  // partial list.
  status.kind = Kind::Ranges;
  status.ranges = std::move(ranges);
  return catalog;
}

ExpertRegionCatalog expert_windows_for_tensor(ir::DataType dtype, std::span<const uint64_t> dims,
                                              uint64_t byte_length, const ExpertTensorLayout& layout,
                                              std::optional<uint64_t> file_offset) {
  std::vector<uint64_t> extents(dims.begin(), dims.end());
  // Without a file offset, an inline tensor with no bytes is enough: the catalog code reads its
  // dtype and answers NotExternal.
  if (!file_offset) {
    ir::TensorData tensor;
    tensor.dtype = dtype;
    tensor.dims = std::move(extents);
    return expert_byte_ranges(ir::InitializerData(ir::InitializerData::Inline{std::move(tensor)}), layout);
  }
  // The empty path leaves the catalog's path unset, since a kernel's view of a tensor does not
  // name its file. All layout and size checks still apply to `byte_length`.
  ir::InitializerData data(ir::InitializerData::External{std::string(), *file_offset, byte_length, dtype,
                                                         std::move(extents)});
  return expert_byte_ranges(data, layout);
}

}  // namespace ostrel::loader
