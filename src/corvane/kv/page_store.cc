/*
 * Implements zero-filled host memory for KV pages and the int8 and fp8 row quantisation whose
 * codes such pages hold. A store keeps its elements and codes in zeroed blocks, mapped when large
 * and heap-allocated when small, beside a plain vector of scales. Three flags tie its methods
 * together: taking mutable slices marks the store written and resident, clearing makes it clean,
 * and giving memory back or faulting it in early works on a clean store. The quantisers work on
 * bare spans: they derive one scale per row from its largest finite magnitude, then divide and
 * encode each value. The int8 path has a vector and a scalar form that must agree, and the last
 * function compares them.
 */
#include "corvane/kv/page_store.h"

#include <fmt/format.h>
#include <smmintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace corvane::kv {

namespace {
// Saturating rather than wrapping keeps an oversized layout from reporting a small byte count.
uint64_t sat_add(uint64_t a, uint64_t b) { return support::checked_add(a, b).value_or(UINT64_MAX); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return support::checked_mul(a, b).value_or(UINT64_MAX); }

size_t to_size(uint64_t n) {
  auto s = support::checked_cast<size_t>(n);
  support::check_invariant(s.has_value(), "page store element count does not fit in memory");
  return *s;
}

}  // namespace

// With 10 int8 codes, no fp8 codes, 100 floats and 2 scales this gives 10 + 4 * 102 = 418.
uint64_t PageStoreLayout::byte_size() const {
  return sat_add(sat_add(int8_elements, fp8_elements), sat_mul(4, sat_add(f32_elements, scale_count)));
}

namespace {
// Blocks from this size on are mapped; smaller ones are not worth a mapping.
constexpr size_t kMappedBlockBytes = size_t{64} << 10;
}  // namespace

// A size of zero allocates nothing and leaves data_ null, which is why the other members test
// size_, data_ or mapped_ before touching memory.
ZeroedBuffer::ZeroedBuffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (bytes >= kMappedBlockBytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
    mapped_ = true;
    return;
  }
  data_ = std::calloc(bytes, 1);
  if (data_ == nullptr) throw std::bad_alloc();
}

// Delegating with the same size makes the same mapped-or-heap choice. The memcpy then writes the
// whole block, so a large copy loses the benefit of untouched pages; HostPageStore avoids this for
// non-resident stores.
ZeroedBuffer::ZeroedBuffer(const ZeroedBuffer& other) : ZeroedBuffer(other.size_) {
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

// Emptying the source leaves its destructor nothing to release, so the block has one owner.
ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ZeroedBuffer::~ZeroedBuffer() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    std::free(data_);
  }
}

void ZeroedBuffer::zero() {
  if (size_ != 0) std::memset(data_, 0, size_);
}

bool ZeroedBuffer::discard() {
  // A private anonymous mapping reads as zeros after MADV_DONTNEED.
  return mapped_ && ::madvise(data_, size_, MADV_DONTNEED) == 0;
}

// Call this on a block that still reads as zeros: the fallback below stores a zero into one byte
// of each page and would damage real data. prefault() ensures it by requiring a clean store.
bool ZeroedBuffer::populate() {
  if (!mapped_) return false;
#ifdef MADV_POPULATE_WRITE
  if (::madvise(data_, size_, MADV_POPULATE_WRITE) == 0) return true;
  // Any refusal but an unknown advice (no memory, a signal) leaves the
  // block to be backed on first write, as it would have been.
  if (errno != EINVAL) return false;
#endif
  // Kernels without the advice: one write of the zero already there per
  // page faults it in.
  const size_t step = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Volatile keeps the compiler from dropping stores whose values look redundant. A 64 KiB block
  // with 4 KiB pages takes 16 writes.
  auto* bytes = static_cast<volatile unsigned char*>(data_);
  for (size_t i = 0; i < size_; i += step) bytes[i] = 0;
  return true;
}

namespace {
// Unlike byte_size(), an overflow here trips the invariant check instead of saturating, because
// the result is used as an allocation size.
size_t bytes_of(uint64_t count, size_t element) {
  auto n = support::checked_mul<uint64_t>(count, element);
  support::check_invariant(n.has_value(), "page store element count does not fit in memory");
  return to_size(*n);
}
}  // namespace

// Zeroed arrays and scales of 1.0 are already the cleared state, which is why clean_ can start out
// true.
HostPageStore::HostPageStore(Residency residency, const PageStoreLayout& layout)
    : residency_(residency),
      layout_(layout),
      data_(bytes_of(layout.f32_elements, sizeof(float))),
      quantized_data_(bytes_of(layout.int8_elements, 1)),
      fp8_data_(bytes_of(layout.fp8_elements, 1)),
      quant_scales_(to_size(layout.scale_count), 1.0f) {}

// A non-resident store holds nothing but zeros, so fresh buffers of the same size equal a copy
// without reading the source pages. given_back_ is not carried over: the copy's own memory was
// never released, so it may still be prefaulted.
HostPageStore::HostPageStore(const HostPageStore& o)
    : residency_(o.residency_),
      layout_(o.layout_),
      data_(o.resident_ ? ZeroedBuffer(o.data_) : ZeroedBuffer(o.data_.size())),
      quantized_data_(o.resident_ ? ZeroedBuffer(o.quantized_data_) : ZeroedBuffer(o.quantized_data_.size())),
      fp8_data_(o.resident_ ? ZeroedBuffer(o.fp8_data_) : ZeroedBuffer(o.fp8_data_.size())),
      quant_scales_(o.quant_scales_),
      clean_(o.clean_),
      resident_(o.resident_) {}

std::string HostPageStore::debug() const {
  auto values = [](auto span) {
    // The unary plus promotes the 8-bit codes to int, so they print as numbers and not as
    // characters.
    return support::debug_list(span, [](auto x) { return fmt::format("{}", +x); });
  };
  const HostSlices s = *host_slices();
  return fmt::format("HostPageStore {{ residency: {}, data: {}, quantized_data: {}, fp8_data: {}, quant_scales: {} }}",
                     residency_.debug(), values(s.data), values(s.quantized_data), values(s.fp8_data),
                     values(s.quant_scales));
}

uint64_t HostPageStore::byte_size() const { return layout_.byte_size(); }

// The early return relies on writes going through host_slices_mut(), which resets clean_. A span
// kept from before a clear bypasses that flag, so take new slices for writes after clearing.
// Residency stays as it was, since zeroing does not return pages.
void HostPageStore::clear() {
  if (clean_) return;
  clean_ = true;
  data_.zero();
  quantized_data_.zero();
  fp8_data_.zero();
  std::fill(quant_scales_.begin(), quant_scales_.end(), 1.0f);
}

uint64_t HostPageStore::release_memory() {
  if (!clean_ || !resident_) return 0;
  bool released = false;
  // discard() stands on the left of the || so that it runs for each buffer even after one has
  // succeeded.
  for (ZeroedBuffer* b : {&data_, &quantized_data_, &fp8_data_}) released = b->discard() || released;
  if (!released) return 0;
  resident_ = false;
  given_back_ = true;
  return byte_size();
}

uint64_t HostPageStore::prefault() {
  // A store that gave its memory back is refused until it is written again, so releasing and
  // prefaulting cannot undo each other in a loop.
  if (resident_ || !clean_ || given_back_) return 0;
  bool populated = false;
  for (ZeroedBuffer* b : {&data_, &quantized_data_, &fp8_data_}) populated = b->populate() || populated;
  if (!populated) return 0;
  resident_ = true;
  return byte_size();
}

std::optional<HostSlices> HostPageStore::host_slices() const {
  return HostSlices{array<const float>(data_, layout_.f32_elements),
                    array<const int8_t>(quantized_data_, layout_.int8_elements),
                    array<const uint8_t>(fp8_data_, layout_.fp8_elements), quant_scales_};
}

// The flags change when the slices are handed out, not when something is written, because later
// writes through the spans cannot be seen. Use host_slices() for reading, or the store loses its
// clean state.
std::optional<HostSlicesMut> HostPageStore::host_slices_mut() {
  clean_ = false;
  resident_ = true;
  given_back_ = false;
  return HostSlicesMut{array<float>(data_, layout_.f32_elements), array<int8_t>(quantized_data_, layout_.int8_elements),
                       array<uint8_t>(fp8_data_, layout_.fp8_elements), quant_scales_};
}

tl::expected<uint64_t, KvError> HostPageStore::copy_to(PageStore& target) const {
  if (auto r = target.copy_from(*host_slices()); !r) return tl::unexpected(r.error());
  return byte_size();
}

tl::expected<void, KvError> HostPageStore::copy_from(const HostSlices& s) {
  // All four sizes are checked before the mutable slices are taken, so a mismatch leaves both
  // contents and flags untouched.
  if (s.data.size() != layout_.f32_elements || s.quantized_data.size() != layout_.int8_elements ||
      s.fp8_data.size() != layout_.fp8_elements || s.quant_scales.size() != quant_scales_.size()) {
    return tl::unexpected(KvError::page_store_layout_mismatch());
  }
  HostSlicesMut d = *host_slices_mut();
  std::copy(s.data.begin(), s.data.end(), d.data.begin());
  std::copy(s.quantized_data.begin(), s.quantized_data.end(), d.quantized_data.begin());
  std::copy(s.fp8_data.begin(), s.fp8_data.end(), d.fp8_data.begin());
  std::copy(s.quant_scales.begin(), s.quant_scales.end(), d.quant_scales.begin());
  return {};
}

std::unique_ptr<PageStore> HostPageStore::clone_box() const { return std::make_unique<HostPageStore>(*this); }

tl::expected<void, KvError> HostPageStoreFactory::check_residency(Residency residency) const {
  if (residency.kind == Residency::Kind::Disk) {
    return tl::unexpected(KvError::page_store_allocation_failed("host-page-store has no disk page representation"));
  }
  return {};
}

tl::expected<std::unique_ptr<PageStore>, KvError> HostPageStoreFactory::create(Residency residency,
                                                                             const PageStoreLayout& layout) const {
  return std::make_unique<HostPageStore>(residency, layout);
}

// ---- fp8 ----

namespace {
struct Fp8Format {
  int mantissa_bits;
  int bias;
  float max_finite;
  uint8_t max_code;
  uint8_t nan_code;
  int subnormal_exp;  // value of one subnormal step is 2^subnormal_exp
  float min_normal;
};

const Fp8Format& format_of(KvStorageType type) {
  // The largest codes follow from the fields: 0x7E in E4M3 is exponent 15, mantissa 6, or 1.75 *
  // 2^8 = 448, and 0x7B in E5M2 is exponent 30, mantissa 3, or 1.75 * 2^15 = 57344.
  static const Fp8Format e4m3{3, 7, 448.0f, 0x7E, 0x7F, -9, 0x1p-6f};
  static const Fp8Format e5m2{2, 15, 57344.0f, 0x7B, 0x7E, -16, 0x1p-14f};
  return type == KvStorageType::Fp8E5m2 ? e5m2 : e4m3;
}
}  // namespace

// Out-of-range values, infinities included, saturate to the largest finite code, and zero keeps
// its sign. For E4M3, 1.0 has e = 0 and m = 8, giving (7 << 3) | 0 = 0x38.
uint8_t fp8_encode(float value, KvStorageType type) {
  const Fp8Format& f = format_of(type);
  uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  if (std::isnan(value)) return sign | f.nan_code;
  float a = std::fabs(value);
  if (a == 0.0f) return sign;
  if (a >= f.max_finite) return sign | f.max_code;
  const int steps = 1 << f.mantissa_bits;
  if (a < f.min_normal) {
    // Exact: a scaling by a power of two of a float well inside range.
    float m = std::nearbyint(std::ldexp(a, -f.subnormal_exp));
    if (m == 0.0f) return sign;
    // Rounding up to a full set of steps lands on the smallest normal number, whose code is
    // exponent 1 with mantissa 0: 0x08 in E4M3.
    if (m == static_cast<float>(steps)) return sign | static_cast<uint8_t>(1 << f.mantissa_bits);
    return sign | static_cast<uint8_t>(m);
  }
  int k = 0;
  std::frexp(a, &k);
  // frexp returns a fraction in [0.5, 1), so its exponent is one above that of the 1.x form used
  // here.
  int e = k - 1;
  float m = std::nearbyint(std::ldexp(a, f.mantissa_bits - e));
  // Rounding can carry into the next power of two. In E4M3, 1.97 scales to 15.76 and rounds to 16,
  // so it becomes e = 1, m = 8 and encodes as 0x40, which is 2.0.
  if (m >= static_cast<float>(2 * steps)) {
    e += 1;
    m = static_cast<float>(steps);
  }
  int code = ((e + f.bias) << f.mantissa_bits) | (static_cast<int>(m) - steps);
  if (code > f.max_code) code = f.max_code;
  return sign | static_cast<uint8_t>(code);
}

float fp8_decode(uint8_t code, KvStorageType type) {
  bool neg = (code & 0x80) != 0;
  float v;
  if (type == KvStorageType::Fp8E5m2) {
    int exp = (code >> 2) & 0x1F;
    int man = code & 0x3;
    if (exp == 0) {
      v = std::ldexp(static_cast<float>(man), -16);
    } else if (exp == 31) {
      v = man != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
      v = std::ldexp(1.0f + static_cast<float>(man) / 4.0f, exp - 15);
    }
  } else {
    // E4M3 reserves just this magnitude for NaN; other codes with exponent 15 are ordinary
    // numbers, such as 0x78 for 256.
    if ((code & 0x7F) == 0x7F) return neg ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
    int exp = (code >> 3) & 0xF;
    int man = code & 0x7;
    if (exp == 0) {
      v = std::ldexp(static_cast<float>(man), -9);
    } else {
      v = std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
    }
  }
  return neg ? -v : v;
}

// ---- per-row quantisation ----

namespace {
// Skipping NaN and infinity keeps one bad element from ruining the scale of the whole row. A row
// without finite values yields 0, which the callers turn into a scale of 1.
float row_amax(std::span<const float> source) {
  float amax = 0.0f;
  for (float x : source) {
    if (std::isfinite(x)) amax = std::max(amax, std::fabs(x));
  }
  return amax;
}

// NaN and range are handled before the cast, since converting such floats to an integer is
// undefined. The clamp is symmetric, so -128 is not produced.
int8_t int8_code(float y) {
  if (std::isnan(y)) return 0;
  float r = std::round(y);  // ties away from zero
  r = std::clamp(r, -127.0f, 127.0f);
  return static_cast<int8_t>(r);
}

// Four values: the same division, rounding (ties away from zero), clamp and
// NaN rule as int8_code, on SSE4.1.
inline __m128i int8_codes4(__m128 x, __m128 scale) {
  const __m128 y = _mm_div_ps(x, scale);
  // SSE's round-to-nearest mode sends ties to even, so the value is truncated and then stepped
  // away from zero when the dropped fraction is at least 0.5. For -2.5, t is -2, the fraction is
  // 0.5 and the signed one is -1, giving -3.
  const __m128 t = _mm_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m128 sign_mask = _mm_set1_ps(-0.0f);
  const __m128 frac = _mm_andnot_ps(sign_mask, _mm_sub_ps(y, t));  // exact
  const __m128 up = _mm_cmpge_ps(frac, _mm_set1_ps(0.5f));
  const __m128 one = _mm_or_ps(_mm_and_ps(y, sign_mask), _mm_set1_ps(1.0f));
  __m128 r = _mm_add_ps(t, _mm_and_ps(up, one));
  r = _mm_max_ps(_mm_min_ps(r, _mm_set1_ps(127.0f)), _mm_set1_ps(-127.0f));
  // The mask tests y because min_ps has already replaced a NaN in r with 127.
  r = _mm_and_ps(r, _mm_cmpord_ps(y, y));  // NaN -> 0
  return _mm_cvttps_epi32(r);
}
}  // namespace

// A row of 254, -3 and 1 gets scale 2 and codes 127, -2 and 1. The scale covers the full source
// even when codes is shorter.
float quantize_row_int8(std::span<const float> source, std::span<int8_t> codes) {
  float amax = row_amax(source);
  float scale = amax == 0.0f ? 1.0f : amax / 127.0f;
  size_t n = std::min(source.size(), codes.size());
  const __m128 vs = _mm_set1_ps(scale);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i a = int8_codes4(_mm_loadu_ps(source.data() + i), vs);
    __m128i b = int8_codes4(_mm_loadu_ps(source.data() + i + 4), vs);
    __m128i c = int8_codes4(_mm_loadu_ps(source.data() + i + 8), vs);
    __m128i d = int8_codes4(_mm_loadu_ps(source.data() + i + 12), vs);
    // The codes already lie within ±127, so the saturating packs just narrow them, and in this
    // argument order they keep the source order.
    __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes.data() + i), packed);
  }
  for (; i + 4 <= n; i += 4) {
    __m128i a = int8_codes4(_mm_loadu_ps(source.data() + i), vs);
    __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, a), a);
    int32_t word = _mm_cvtsi128_si32(packed);
    std::memcpy(codes.data() + i, &word, 4);
  }
  for (; i < n; ++i) codes[i] = int8_code(source[i] / scale);
  return scale;
}

// The row's peak maps to the largest finite code: with a peak of 896 in E4M3 the scale is 2, so
// 896 becomes 0x7E and 2.0 becomes 0x38. Should the division round slightly past the limit,
// fp8_encode saturates.
float quantize_row_fp8(std::span<const float> source, std::span<uint8_t> codes, KvStorageType type) {
  float amax = row_amax(source);
  float limit = type == KvStorageType::Fp8E5m2 ? 57344.0f : 448.0f;
  float scale = amax == 0.0f ? 1.0f : amax / limit;
  size_t n = std::min(source.size(), codes.size());
  for (size_t i = 0; i < n; ++i) codes[i] = fp8_encode(source[i] / scale, type);
  return scale;
}

uint64_t int8_rule_mismatches(uint32_t first, uint32_t last) {
  uint64_t mismatches = 0;
  const __m128 one = _mm_set1_ps(1.0f);
  // The 64-bit counter lets the loop end when last is UINT32_MAX, where a 32-bit one would wrap.
  for (uint64_t bits = first; bits <= last; bits += 4) {
    alignas(16) uint32_t b[4];
    // Lanes beyond the range repeat last, so no pattern outside it is tested: for 0 to 4, the
    // second group is 4, 4, 4, 4.
    for (uint32_t k = 0; k < 4; ++k) b[k] = static_cast<uint32_t>(std::min<uint64_t>(bits + k, last));
    __m128 y = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(b)));
    alignas(16) int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), int8_codes4(y, one));
    alignas(16) float f[4];
    _mm_store_ps(f, y);
    for (int k = 0; k < 4; ++k) mismatches += v[k] != int8_code(f[k]);
  }
  return mismatches;
}

}  // namespace corvane::kv
