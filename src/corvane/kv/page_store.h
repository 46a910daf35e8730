// Page stores: the memory behind one KV page (f32 elements, int8 and fp8
// codes, per-row scales) with the residency it lives in, the factory that
// makes them, and the per-row quantisation used to write into them.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/kv/kv_error.h"
#include "corvane/kv/kv_types.h"

namespace corvane::kv {

// Element counts of a page store.
struct PageStoreLayout {
  uint64_t f32_elements = 0;
  uint64_t int8_elements = 0;
  uint64_t fp8_elements = 0;
  uint64_t scale_count = 0;
  // int8 + fp8 + 4 * (f32 + scales), saturating.
  uint64_t byte_size() const;
  bool operator==(const PageStoreLayout&) const = default;
};

struct HostSlices {
  std::span<const float> data;
  std::span<const int8_t> quantized_data;
  std::span<const uint8_t> fp8_data;
  std::span<const float> quant_scales;
};

struct HostSlicesMut {
  std::span<float> data;
  std::span<int8_t> quantized_data;
  std::span<uint8_t> fp8_data;
  std::span<float> quant_scales;
};

class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::string debug() const = 0;
  virtual Residency residency() const = 0;
  virtual uint64_t byte_size() const = 0;
  // Zero codes and elements, scales 1.0.
  virtual void clear() = 0;
  // Bytes of the store that may occupy physical memory now.
  virtual uint64_t resident_bytes() const { return byte_size(); }
  // Gives the physical memory of a cleared store back while keeping it
  // cleared; answers the bytes given back (0 when the store holds data or
  // cannot give memory back).
  virtual uint64_t release_memory() { return 0; }
  // Backs a cleared store that has never held data with physical memory
  // ahead of its first write, so that write does not wait for it; answers
  // the bytes made resident (0 when it already is, holds data, gave its
  // memory back, or cannot be backed ahead of time).
  virtual uint64_t prefault() { return 0; }
  virtual std::optional<HostSlices> host_slices() const = 0;
  virtual std::optional<HostSlicesMut> host_slices_mut() = 0;
  // Makes data that is not host-addressable readable.
  virtual tl::expected<void, KvError> materialize() = 0;
  // Copies this store into `target`; returns the bytes copied.
  virtual tl::expected<uint64_t, KvError> copy_to(PageStore& target) const = 0;
  virtual tl::expected<void, KvError> copy_from(const HostSlices& source) = 0;
  virtual std::unique_ptr<PageStore> clone_box() const = 0;
};

// Memory that reads as zeros until written. Large blocks are anonymous
// mappings, which the kernel fills with zeros on first touch, so untouched
// bytes take no physical memory; small ones come from calloc.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  explicit ZeroedBuffer(size_t bytes);
  // Copies the contents.
  ZeroedBuffer(const ZeroedBuffer& other);
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ZeroedBuffer(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer& operator=(ZeroedBuffer&&) = delete;
  ~ZeroedBuffer();

  void* data() const { return data_; }
  size_t size() const { return size_; }
  void zero();
  // Gives the physical pages of a mapped block back (they read as zeros
  // again); false for a heap block, which keeps its memory.
  bool discard();
  // Faults the pages of a mapped block in (they still read as zeros); false
  // for a heap block.
  bool populate();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// A page store in host memory. Its element arrays read as zeros until first
// written, so a page takes physical memory only once used.
class HostPageStore final : public PageStore {
 public:
  HostPageStore(Residency residency, const PageStoreLayout& layout);
  // A copy takes memory only where the original holds data.
  HostPageStore(const HostPageStore& other);
  HostPageStore& operator=(const HostPageStore&) = delete;

  std::string debug() const override;
  Residency residency() const override { return residency_; }
  uint64_t byte_size() const override;
  void clear() override;
  uint64_t resident_bytes() const override { return resident_ ? byte_size() : 0; }
  uint64_t release_memory() override;
  uint64_t prefault() override;
  std::optional<HostSlices> host_slices() const override;
  std::optional<HostSlicesMut> host_slices_mut() override;
  tl::expected<void, KvError> materialize() override { return {}; }
  tl::expected<uint64_t, KvError> copy_to(PageStore& target) const override;
  tl::expected<void, KvError> copy_from(const HostSlices& source) override;
  std::unique_ptr<PageStore> clone_box() const override;

 private:
  template <typename T>
  std::span<T> array(const ZeroedBuffer& b, uint64_t count) const {
    return {static_cast<T*>(b.data()), static_cast<size_t>(count)};
  }

  Residency residency_;
  PageStoreLayout layout_;
  ZeroedBuffer data_;
  ZeroedBuffer quantized_data_;
  ZeroedBuffer fp8_data_;
  std::vector<float> quant_scales_;
  // True while the arrays are known to hold the cleared state, so clearing
  // a page on release and again on reuse costs one pass, not two.
  bool clean_ = true;
  // False until the arrays are first written, and again once their memory
  // has been given back.
  bool resident_ = false;
  // True once the memory was given back and not written since: backing it
  // again ahead of use would undo what the give-back was for.
  bool given_back_ = false;
};

class PageStoreFactory {
 public:
  virtual ~PageStoreFactory() = default;
  virtual std::string debug() const = 0;
  // The backend name shown in migration errors.
  virtual std::string name() const = 0;
  virtual tl::expected<void, KvError> check_residency(Residency residency) const = 0;
  virtual uint64_t layout_bytes(Residency residency, const PageStoreLayout& layout) const = 0;
  virtual tl::expected<std::unique_ptr<PageStore>, KvError> create(Residency residency,
                                                                   const PageStoreLayout& layout) const = 0;
};

// Host memory for Gpu and Cpu residencies; it has no disk representation.
class HostPageStoreFactory final : public PageStoreFactory {
 public:
  std::string debug() const override { return "HostPageStoreFactory"; }
  std::string name() const override { return "host-page-store"; }
  tl::expected<void, KvError> check_residency(Residency residency) const override;
  uint64_t layout_bytes(Residency, const PageStoreLayout& layout) const override { return layout.byte_size(); }
  tl::expected<std::unique_ptr<PageStore>, KvError> create(Residency residency,
                                                           const PageStoreLayout& layout) const override;
};

// Fp8 codes (bit 7 the sign): E4M3FN without infinities, and E5M2.
uint8_t fp8_encode(float value, KvStorageType type);
float fp8_decode(uint8_t code, KvStorageType type);

// Quantises one row of `source` for a quantised storage type: returns the
// row's scale and writes min(source.size(), codes.size()) codes.
float quantize_row_int8(std::span<const float> source, std::span<int8_t> codes);
float quantize_row_fp8(std::span<const float> source, std::span<uint8_t> codes, KvStorageType type);

// Number of float bit patterns in [first, last] on which the vector body of
// the int8 rule and the scalar rule give different codes (for a scale of 1;
// the division before the rule is the same IEEE operation in both).
uint64_t int8_rule_mismatches(uint32_t first, uint32_t last);

}  // namespace corvane::kv
