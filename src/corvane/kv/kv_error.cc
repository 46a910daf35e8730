/*
 * Turns each failure of the paged KV cache into a KvError value and renders it as text, and picks
 * capacities for growable KV buffers. The static factories go through two small helpers that set
 * the kind and pack the arguments into shared generic slots, so what a slot means depends on the
 * kind. message() and debug() read the same slots back in their own switches, one as a sentence
 * for people and the other as a variant name with its fields. A change to a factory's slot order
 * must therefore be matched in both switches. kv_capacity_bucket stands apart from the errors and
 * depends on its arguments and one environment variable.
 */
#include "corvane/kv/kv_error.h"

#include <fmt/format.h>

#include <utility>

#include "support/debug_fmt.h"
#include "support/env.h"

namespace corvane::kv {

// Only the Gpu form carries the device index, as in Gpu(0). Both KvError renderers embed this
// text, so changing it changes their output too.
std::string Residency::debug() const {
  switch (kind) {
    case Kind::Gpu:
      return fmt::format("Gpu({})", device);
    case Kind::Cpu:
      return "Cpu";
    case Kind::Disk:
      return "Disk";
  }
  // Reached only if kind holds a value outside the listed enumerators. The switch has no default,
  // which lets a compiler that checks enum switches point out a newly added kind.
  return "?";
}

// The returned view points at a string literal, so it stays valid for the whole program and
// callers need not copy it.
std::string_view storage_type_name(KvStorageType type) {
  switch (type) {
    case KvStorageType::F32:
      return "f32";
    case KvStorageType::Int8:
      return "int8";
    case KvStorageType::Fp8E4m3fn:
      return "fp8-e4m3fn";
    case KvStorageType::Fp8E5m2:
      return "fp8-e5m2";
  }
  return "?";
}

namespace {
// Slots that a kind doesn't use stay zero. This matters because the defaulted operator== compares
// every field, whatever the kind: two errors of one kind are equal only if their unused slots
// agree as well.
KvError make(KvError::Kind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  KvError e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.c = c;
  return e;
}
// For kinds whose detail is a single owned string. The text is taken by value and moved in, so a
// caller that moves its argument pays for no copy.
KvError make_text(KvError::Kind kind, std::string text) {
  KvError e = make(kind);
  e.text = std::move(text);
  return e;
}
}  // namespace

using K = KvError::Kind;

// Keeps the whole refusal rather than its text, so that message() and debug() can each ask it for
// their own rendering later.
KvError KvError::pool_not_leased(MemoryRequestError e) {
  KvError r = make(K::PoolNotLeased);
  r.memory = std::move(e);
  return r;
}
// The planned size goes in a and the actual size in b; message() reports them as the leased and
// the allocated bytes. Both parameters have the same type, so the compiler won't catch swapped
// arguments.
KvError KvError::pool_size_mismatch(uint64_t planned, uint64_t actual) {
  return make(K::PoolSizeMismatch, planned, actual);
}
KvError KvError::migration_pressure(MemoryRequestError e) {
  KvError r = make(K::MigrationPressure);
  r.memory = std::move(e);
  return r;
}
KvError KvError::migration_lease_invariant(std::string text) {
  return make_text(K::MigrationLeaseInvariant, std::move(text));
}
// Identifiers share the numeric slots with sizes and positions; here a is the sequence id.
KvError KvError::sequence_not_found(uint64_t seq) { return make(K::SequenceNotFound, seq); }
KvError KvError::out_of_memory(uint64_t needed, uint64_t available) {
  return make(K::OutOfMemory, needed, available);
}
KvError KvError::invalid_position(uint64_t position, uint64_t length) {
  return make(K::InvalidPosition, position, length);
}
// The first retained position travels with the rejected one, so the reader of the error can see
// where valid positions begin.
KvError KvError::position_evicted(uint64_t position, uint64_t retained_start) {
  return make(K::PositionEvicted, position, retained_start);
}
KvError KvError::rewind_below_sink(uint64_t position, uint64_t sink_len) {
  return make(K::RewindBelowSinkNotMaterializable, position, sink_len);
}
KvError KvError::invalid_window_size() { return make(K::InvalidWindowSize); }
KvError KvError::tensor_storage_not_configured() { return make(K::TensorStorageNotConfigured); }
KvError KvError::page_not_host_addressable(uint32_t page) { return make(K::PageNotHostAddressable, page); }
KvError KvError::page_store_layout_mismatch() { return make(K::PageStoreLayoutMismatch); }
// The residencies have slots of their own, since a Residency holds a kind and a device and is not
// a plain number.
KvError KvError::page_store_copy_unsupported(Residency from, Residency to) {
  KvError e = make(K::PageStoreCopyUnsupported);
  e.from = from;
  e.to = to;
  return e;
}
// Reuses the from and to slots although nothing is copied: from is the residency asked for and to
// is the one returned. Both renderers rely on this mapping.
KvError KvError::page_store_wrong_residency(Residency requested, Residency actual) {
  KvError e = make(K::PageStoreWrongResidency);
  e.from = requested;
  e.to = actual;
  return e;
}
KvError KvError::page_store_allocation_failed(std::string text) {
  return make_text(K::PageStoreAllocationFailed, std::move(text));
}
// The one factory that fills all three strings. The storage types go in text, because there is no
// slot named for them, and the 32-bit page id widens into a.
KvError KvError::state_migration_failed(uint32_t page_id, std::string storage_types, std::string backend,
                                        Residency from, Residency to, std::string reason) {
  KvError e = make(K::StateMigrationFailed, page_id);
  e.text = std::move(storage_types);
  e.backend = std::move(backend);
  e.from = from;
  e.to = to;
  e.reason = std::move(reason);
  return e;
}
KvError KvError::invalid_tensor_shape(std::string text) { return make_text(K::InvalidTensorShape, std::move(text)); }
KvError KvError::unsupported_kv_dtype(std::string text) { return make_text(K::UnsupportedKvDType, std::move(text)); }
KvError KvError::unsupported_quantization_axis(std::string text) {
  return make_text(K::UnsupportedQuantizationAxis, std::move(text));
}
KvError KvError::invalid_kv_layer(uint64_t layer, uint64_t num_layers) {
  return make(K::InvalidKvLayer, layer, num_layers);
}
KvError KvError::invalid_quantization_config(std::string text) {
  return make_text(K::InvalidQuantizationConfig, std::move(text));
}
KvError KvError::page_not_found(uint32_t page) { return make(K::PageNotFound, page); }
KvError KvError::paged_invalid_block_size(uint64_t block_size) { return make(K::PagedInvalidBlockSize, block_size); }
// Fills all three numeric slots in parameter order: sequence in a, start in b, sink length in c.
KvError KvError::paged_non_contiguous_sequence(uint64_t seq, uint64_t start, uint64_t sink_len) {
  return make(K::PagedNonContiguousSequence, seq, start, sink_len);
}
KvError KvError::paged_query_exceeds_context(uint64_t seq, uint64_t query_len, uint64_t context_len) {
  return make(K::PagedQueryExceedsContext, seq, query_len, context_len);
}
KvError KvError::paged_missing_pages(uint64_t seq, uint64_t need_pages, uint64_t have_pages) {
  return make(K::PagedMissingPages, seq, need_pages, have_pages);
}
// A uint32_t page id can lie beyond the int32 range: 2147483647 still fits, 2147483648 is the
// first that doesn't. The id is stored in 64 bits, so the error shows it unchanged.
KvError KvError::paged_block_id_overflow(uint32_t page_id) { return make(K::PagedBlockIdOverflow, page_id); }
KvError KvError::paged_slot_overflow(uint64_t slot) { return make(K::PagedSlotOverflow, slot); }
KvError KvError::latent_geometry_invalid(std::string text) {
  return make_text(K::LatentGeometryInvalid, std::move(text));
}
KvError KvError::page_already_free(uint32_t page) { return make(K::PageAlreadyFree, page); }

// Picks the wording by kind and reads only the slots that the matching factory filled. A
// default-constructed KvError has the kind InvalidWindowSize, so it reads as the window-size error
// rather than as an empty one.
std::string KvError::message() const {
  switch (kind) {
    case K::PoolNotLeased:
      // The fields are public, so an error of this kind can exist without a stored refusal. The
      // check avoids dereferencing an empty optional and leaves the end of the sentence blank.
      return fmt::format("cannot lease the KV page pool: {}", memory ? memory->message() : "");
    case K::PoolSizeMismatch:
      return fmt::format(
          "the KV page pool leased {} bytes but allocated {}; the pool size planner and the page allocator have "
          "diverged, so the pool would occupy memory outside its grant. Fix by updating PageTable::planned_pool_bytes "
          "to match Page::new's layout",
          a, b);
    case K::MigrationPressure:
      return fmt::format("cannot reserve transient KV migration memory: {}", memory ? memory->message() : "");
    case K::MigrationLeaseInvariant:
      return fmt::format("KV migration lease invariant failed: {}", text);
    case K::SequenceNotFound:
      return fmt::format("Sequence {} not found", a);
    case K::OutOfMemory:
      return fmt::format("Out of memory: need {} pages, have {}", a, b);
    case K::InvalidPosition:
      return fmt::format("Invalid position {} for sequence length {}", a, b);
    case K::PositionEvicted:
      return fmt::format("Position {} was evicted; first retained position is {}", a, b);
    case K::RewindBelowSinkNotMaterializable:
      // The sink length is passed twice because it is both the size of the pinned range and the
      // lowest position that the advice allows. With position 2 and sink length 16, the sentence
      // ends in "at or above 16".
      return fmt::format(
          "cannot materialize sequence at position {} without rewinding: it is inside the {} pinned attention-sink "
          "tokens, and rewinding there resets the window bookkeeping this read cannot reproduce. Fix by rewinding "
          "first and then materializing, or by choosing a position at or above {}",
          a, b, b);
    case K::InvalidWindowSize:
      return "Sliding-window size must be greater than zero";
    case K::TensorStorageNotConfigured:
      return "Tensor storage is not configured for this cache";
    case K::PageNotHostAddressable:
      return fmt::format(
          "Page {} is not host-addressable; explicitly materialize it before requesting host slices", a);
    case K::PageStoreLayoutMismatch:
      return "KV page stores have incompatible storage layouts";
    case K::PageStoreCopyUnsupported:
      return fmt::format("KV page store cannot copy from {} to {}", from.debug(), to.debug());
    case K::PageStoreWrongResidency:
      // The sentence names the returned residency first, so to comes before from here, the reverse
      // of the order in debug().
      return fmt::format("KV page store factory returned residency {} when {} was requested", to.debug(),
                         from.debug());
    case K::PageStoreAllocationFailed:
      return fmt::format("KV page store allocation failed: {}", text);
    case K::StateMigrationFailed:
      // The residencies come before the backend in this sentence, whereas debug() lists the
      // backend first. The arguments follow the placeholders, not the order of the factory's
      // parameters.
      return fmt::format(
          "cannot migrate state page {} ({}) from {} to {} with backend '{}': {}; keep the current copy or configure "
          "a backend that supports this storage type and target",
          a, text, from.debug(), to.debug(), backend, reason);
    case K::InvalidTensorShape:
      return fmt::format("Invalid KV tensor shape: {}", text);
    case K::UnsupportedKvDType:
      return fmt::format("Unsupported KV dtype: {}", text);
    case K::UnsupportedQuantizationAxis:
      return fmt::format(
          "Unsupported KV quantization axis '{}': only per-token quantization preserves the append-without-requantize "
          "invariant",
          text);
    case K::InvalidKvLayer:
      return fmt::format("Invalid KV layer {} for model with {} layers", a, b);
    case K::InvalidQuantizationConfig:
      return fmt::format("Invalid KV quantization config: {}", text);
    case K::PageNotFound:
      return fmt::format("Page {} not found", a);
    case K::PagedInvalidBlockSize:
      return fmt::format("page_size {} cannot be a PagedAttention block_size (need power of two >= 16)", a);
    case K::PagedNonContiguousSequence:
      return fmt::format(
          "sequence {} is not contiguous (start {}, sink_len {}); paged index emission for windowed/attention-sink "
          "sequences is not implemented in this slice",
          a, b, c);
    case K::PagedQueryExceedsContext:
      return fmt::format(
          "sequence {} query_len {} exceeds its context length {}; append the tokens before emitting their slots", a,
          b, c);
    case K::PagedMissingPages:
      return fmt::format(
          "sequence {} needs {} pages for its context but only {} are allocated; emission never allocates, so append "
          "the tokens first",
          a, b, c);
    case K::PagedBlockIdOverflow:
      return fmt::format("page id {} does not fit in an int32 block_table entry", a);
    case K::PagedSlotOverflow:
      return fmt::format("paged index value {} does not fit in an int32 index tensor", a);
    case K::LatentGeometryInvalid:
      return fmt::format("invalid LATENT cache geometry: {}", text);
    case K::PageAlreadyFree:
      return fmt::format(
          "Page {} is already free; it was released more times than it was retained, so its holders' reference "
          "counts are out of step",
          a);
  }
  return "?";
}

// Kinds with one value print it in parentheses or as a named field, and kinds with several name
// each one. Doubled braces in the format strings are fmt's escape for one literal brace, so
// out_of_memory(1, 0) gives OutOfMemory { needed: 1, available: 0 }. Owned strings pass through
// debug_str, while numbers and residencies are printed directly.
std::string KvError::debug() const {
  using support::debug_str;
  // Shared by the two kinds that wrap a memory refusal. A missing refusal shows as "?", so the
  // parentheses are never left empty for that reason.
  auto mem = [&] { return memory ? memory->debug() : std::string("?"); };
  switch (kind) {
    case K::PoolNotLeased:
      return fmt::format("PoolNotLeased({})", mem());
    case K::PoolSizeMismatch:
      return fmt::format("PoolSizeMismatch {{ planned: {}, actual: {} }}", a, b);
    case K::MigrationPressure:
      return fmt::format("MigrationPressure({})", mem());
    case K::MigrationLeaseInvariant:
      return fmt::format("MigrationLeaseInvariant({})", debug_str(text));
    case K::SequenceNotFound:
      return fmt::format("SequenceNotFound({})", a);
    case K::OutOfMemory:
      return fmt::format("OutOfMemory {{ needed: {}, available: {} }}", a, b);
    case K::InvalidPosition:
      return fmt::format("InvalidPosition {{ position: {}, length: {} }}", a, b);
    case K::PositionEvicted:
      return fmt::format("PositionEvicted {{ position: {}, retained_start: {} }}", a, b);
    case K::RewindBelowSinkNotMaterializable:
      return fmt::format("RewindBelowSinkNotMaterializable {{ position: {}, sink_len: {} }}", a, b);
    case K::InvalidWindowSize:
      return "InvalidWindowSize";
    case K::TensorStorageNotConfigured:
      return "TensorStorageNotConfigured";
    case K::PageNotHostAddressable:
      return fmt::format("PageNotHostAddressable({})", a);
    case K::PageStoreLayoutMismatch:
      return "PageStoreLayoutMismatch";
    case K::PageStoreCopyUnsupported:
      return fmt::format("PageStoreCopyUnsupported {{ from: {}, to: {} }}", from.debug(), to.debug());
    case K::PageStoreWrongResidency:
      return fmt::format("PageStoreWrongResidency {{ requested: {}, actual: {} }}", from.debug(), to.debug());
    case K::PageStoreAllocationFailed:
      return fmt::format("PageStoreAllocationFailed({})", debug_str(text));
    case K::StateMigrationFailed:
      return fmt::format(
          "StateMigrationFailed {{ page_id: {}, storage_types: {}, backend: {}, from: {}, to: {}, reason: {} }}", a,
          debug_str(text), debug_str(backend), from.debug(), to.debug(), debug_str(reason));
    case K::InvalidTensorShape:
      return fmt::format("InvalidTensorShape({})", debug_str(text));
    case K::UnsupportedKvDType:
      return fmt::format("UnsupportedKvDType({})", debug_str(text));
    case K::UnsupportedQuantizationAxis:
      return fmt::format("UnsupportedQuantizationAxis({})", debug_str(text));
    case K::InvalidKvLayer:
      return fmt::format("InvalidKvLayer {{ layer: {}, num_layers: {} }}", a, b);
    case K::InvalidQuantizationConfig:
      return fmt::format("InvalidQuantizationConfig({})", debug_str(text));
    case K::PageNotFound:
      return fmt::format("PageNotFound({})", a);
    case K::PagedInvalidBlockSize:
      return fmt::format("PagedInvalidBlockSize {{ block_size: {} }}", a);
    case K::PagedNonContiguousSequence:
      return fmt::format("PagedNonContiguousSequence {{ seq: {}, start: {}, sink_len: {} }}", a, b, c);
    case K::PagedQueryExceedsContext:
      return fmt::format("PagedQueryExceedsContext {{ seq: {}, query_len: {}, context_len: {} }}", a, b, c);
    case K::PagedMissingPages:
      return fmt::format("PagedMissingPages {{ seq: {}, need_pages: {}, have_pages: {} }}", a, b, c);
    case K::PagedBlockIdOverflow:
      return fmt::format("PagedBlockIdOverflow {{ page_id: {} }}", a);
    case K::PagedSlotOverflow:
      return fmt::format("PagedSlotOverflow {{ slot: {} }}", a);
    case K::LatentGeometryInvalid:
      return fmt::format("LatentGeometryInvalid({})", debug_str(text));
    case K::PageAlreadyFree:
      return fmt::format("PageAlreadyFree({})", a);
  }
  return "?";
}

// The result can be smaller than the request, because the maximum wins over everything else: a
// request of 5000 with a maximum of 4096 gives 4096. A caller that needs the full request to fit
// must compare the two itself.
uint64_t kv_capacity_bucket(uint64_t requested, uint64_t maximum) {
  // With no room at all the answer is zero whatever the minimum says, and the environment isn't
  // consulted.
  if (maximum == 0) return 0;
  uint64_t min_bucket = 256;
  auto raw = support::env_value("CORVANE_KV_MIN_BUCKET");
  // An unset, unparsable or zero setting keeps the default of 256. The parsed view refers to raw,
  // which is why raw is a named local that outlives the call.
  if (auto v = support::parse_u64(raw ? std::optional<std::string_view>(*raw) : std::nullopt, false); v && *v > 0) {
    min_bucket = *v;
  }
  // Doubles from 1 until the request is covered: 300 stops at 512, and an exact power such as 256
  // stays as it is. Requests of 0 and 1 skip the loop and leave the minimum to decide.
  uint64_t bucket = 1;
  while (bucket < requested) {
    // True once bucket is 2^63, the highest power of two in 64 bits. Another shift would make it
    // 0, which stays below the request forever, so the loop would never end.
    if (bucket > (UINT64_MAX >> 1)) {
      bucket = UINT64_MAX;  // no power of two above; the maximum caps it
      break;
    }
    bucket <<= 1;
  }
  // The minimum is applied before the maximum, so a minimum above the maximum can't push the
  // result past it. The minimum isn't rounded: with a setting of 1000, a request of 10 gives 1000,
  // while a request of 2000 gives 2048.
  return std::min(maximum, std::max(bucket, min_bucket));
}

}  // namespace corvane::kv
