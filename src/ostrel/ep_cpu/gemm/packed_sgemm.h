// The provider's dense single-precision GEMM: C = alpha * op(A) * op(B) + beta * C
// over row-major matrices with leading dimensions, where op transposes its
// operand on request.
//
// The work is cache-blocked (K blocks of a few hundred, B blocks sized for
// L2), B is packed into micro-panels, A is read in place (or packed where it
// is transposed or the CPU has only the scalar kernels), and a micro-kernel
// chosen at run time (AVX-512, AVX2/FMA or scalar) computes each register
// tile. The output is cut into a grid of tiles claimed one at a time by the
// threads of the task pool, shaped so that the slowest thread finishes first
// (work, operand streams, per-tile costs). OpenBLAS can serve as the tile engine
// instead (single-threaded inside our pool). A constant B can be packed once
// into a PackedB and reused by every later product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel::cpu {

struct TaskPoolRecord;
namespace detail {
struct SgemmKernelTable;
}

enum class SgemmPath : uint8_t { Auto, Scalar, Avx2, Avx512, OpenBlas };

std::string_view sgemm_path_name(SgemmPath path);
// Whether this CPU can run the path (Auto and Scalar always can).
bool sgemm_path_available(SgemmPath path);
// The path Auto resolves to on this CPU, decided once.
SgemmPath best_sgemm_path();

// Float buffer aligned for the widest vector loads.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(size_t count);
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Grows to at least `count` elements; contents are not kept.
  void reserve_discard(size_t count);
  // The same for a long-lived operand read again and again (a packed
  // weight): from 2 MiB on, with `huge_pages`, its pages are huge pages
  // where the system gives them (memory::allocate_pages), so that a product
  // streaming it from memory neither misses the TLB every 4 KiB nor has the
  // hardware prefetcher stop at each page's end.
  void reserve_pages(size_t count, bool huge_pages);

 private:
  struct Free {
    size_t mapped_bytes;  // a mapping of that many bytes; 0 (value-initialised): from malloc
    bool pages;           // a block of memory::allocate_pages of mapped_bytes
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> data_;
  size_t size_ = 0;
};

// When a packed copy of a weight is made: as the session is built, on huge
// pages that every run sweeps, or while a run waits (a run's first, for
// what the build could not prepare), on small pages, whose first touch
// cannot stall on the kernel's compaction of memory as a huge page's can.
enum class PackTime : uint8_t { Build, Run };

// B packed once for repeated products: op(B) is k x n.
class PackedB {
 public:
  PackedB() = default;
  size_t k() const { return k_; }
  size_t n() const { return n_; }
  bool empty() const { return table_ == nullptr; }
  SgemmPath path() const { return path_; }

 private:
  friend void pack_b_with(PackedB& out, bool trans_b, size_t k, size_t n, const float* b, size_t ldb,
                          SgemmPath path, std::optional<PackTime> when);
  friend void sgemm_packed(bool trans_a, size_t m, float alpha, const float* a, size_t lda, const PackedB& b,
                           float beta, float* c, size_t ldc, const TaskPoolRecord* pool, const float* bias);
  friend void unpack_b(const PackedB& b, bool transposed, float* out);
  friend void sgemv_packed(const float* x, const PackedB& b, float* y, const TaskPoolRecord* pool);
  const detail::SgemmKernelTable* table_ = nullptr;
  SgemmPath path_ = SgemmPath::Auto;
  size_t k_ = 0, n_ = 0, kc_ = 0, panels_ = 0;
  AlignedFloats data_;
};

// C[m x n] = alpha * op(A) * op(B) + beta * C. op(A) is m x k (A is k x m
// when trans_a), op(B) is k x n. beta = 0 never reads C (it may hold NaN).
// `pool` = nullptr uses the process-wide task pool. Leading dimensions must
// cover their rows; a violation is a broken invariant.
void sgemm(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda,
           const float* b, size_t ldb, float beta, float* c, size_t ldc, SgemmPath path = SgemmPath::Auto,
           const TaskPoolRecord* pool = nullptr);

// Products C_i = A_i * op(B_i) of one shape (beta = 0, alpha = 1), the tiles
// of all of them dispatched to the pool at once: a few large attention heads
// then share the threads instead of each product waiting for its slowest
// tile. Every element has the bits sgemm gives it. a, b and c hold one
// matrix each per product.
void sgemm_batch(bool trans_b, size_t m, size_t n, size_t k, std::span<const float* const> a, size_t lda,
                 std::span<const float* const> b, size_t ldb, std::span<float* const> c, size_t ldc,
                 const TaskPoolRecord* pool = nullptr);

// Packs op(B) (k x n) for the micro-kernels of `path` (OpenBlas and Auto
// pack for the best own kernel): a weight, kept for many products.
PackedB pack_b(bool trans_b, size_t k, size_t n, const float* b, size_t ldb, SgemmPath path = SgemmPath::Auto,
               PackTime when = PackTime::Build);
// The same into `out`, whose buffer is kept where it is large enough: a
// product that packs a new B over and over (an attention head's keys at
// every run) reuses one buffer instead of mapping and faulting a new one,
// on small pages.
void pack_b_into(PackedB& out, bool trans_b, size_t k, size_t n, const float* b, size_t ldb,
                 SgemmPath path = SgemmPath::Auto);

// The product with a pre-packed B. A non-null `bias` (n values) is added to
// every row of C after the whole product, as a separate pass would.
void sgemm_packed(bool trans_a, size_t m, float alpha, const float* a, size_t lda, const PackedB& b, float beta,
                  float* c, size_t ldc, const TaskPoolRecord* pool = nullptr, const float* bias = nullptr);

// sgemm_packed's product over B given as its transpose Bt [n, k] (row-major,
// rows k apart) instead of panels: the bits of sgemm_packed(false, m, alpha,
// a, lda, pack_b(false, k, n, B, n, path), beta, c, ldc, pool, bias) for
// every element, without packing B. The same kernels and K blocks run over
// Cᵀ = Bt · Aᵀ (the weight's rows read in place, A's rows packed as the
// panels), each product and chain the same with the operands' roles
// swapped, and Cᵀ is turned back into C with the bias added.
void sgemm_transposed_b(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* bt,
                        float beta, float* c, size_t ldc, const TaskPoolRecord* pool = nullptr,
                        const float* bias = nullptr, SgemmPath path = SgemmPath::Auto);

// The values of op(B) back out of its panels, exactly: out (k * n floats)
// receives op(B) row-major [k, n], or its transpose [n, k] when
// `transposed`. Large matrices are copied over the task pool.
void unpack_b(const PackedB& b, bool transposed, float* out);

}  // namespace ostrel::cpu
