/*
 * Multiplies float rows by a weight stored as 2-, 4- or 8-bit blocks with scales, and builds the
 * kernel from its node attributes. A run checks types, shapes and buffer lengths, then takes one
 * path chosen by bit width, accuracy level, row count and group indices, and lastly adds the bias
 * and converts the result where needed. Forms packed from constant weights are kept in the kernel
 * and shared between kernels through a process-wide map. `prepare` records the weight identities
 * that key this map, so it must come before any call that is to share a form.
 */
#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_state.h"
#include "ostrel/parallel/decode_pool/budget.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kOp = "MatMulNBits";
// execute reads inputs 0 to 2 and output 0 without a presence test, so this check has to come
// before them; inputs 3 to 5 are treated as optional.
constexpr Arity kArity{3, 6, 1};

// Process-wide and read once at the start of path selection, so a change affects later runs and
// one run never mixes two sets of bodies.
std::atomic<MatMulNBitsKernel::Bodies> g_bodies{MatMulNBitsKernel::Bodies::Best};


tl::unexpected<ep::EpError> fail(std::string text) { return ep::kernel_failed(fmt::format("MatMulNBits: {}", text)); }

// The two entries of the decode bodies: on the calling thread under the
// decode thread budget, or inside the bounded decode pool. A failed pool
// build is the run's error.
EpResult<void> with_budget(const std::function<void()>& body) {
  // A result that tests true carries the error text.
  if (auto e = decode::run_with_decode_budget(body)) return fail(*e);
  return {};
}
EpResult<void> in_pool(const std::function<void()>& body) {
  if (auto e = decode::run_in_decode_pool(body)) return fail(*e);
  return {};
}

// The dense-weight phases "dequant-nk" and "dequant-kn". With
// CORVANE_PROFILE_MM each one, failed or not, adds its time, a call and the
// quantised weight's bytes to totals shared by both phases and prints them.
std::atomic<uint64_t> g_prepack_ns{0}, g_prepack_calls{0}, g_prepack_bytes{0};

// Returns whatever `dequantize` returned, errors included, so callers handle both outcomes the
// same way with profiling on or off.
template <typename F>
auto dense_phase(std::string_view phase, const nbits::Params& p, F dequantize) -> decltype(dequantize()) {
  static const support::CachedSwitch profile("CORVANE_PROFILE_MM", support::SwitchStyle::NonZero);
  if (!profile.get()) return dequantize();
  const uint64_t this_bytes = p.N * p.k_blocks() * p.block_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto result = dequantize();
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  // fetch_add yields the value before the addition, so adding this call's share again gives a
  // running total that includes it, even when other threads add at the same time.
  const uint64_t total = g_prepack_ns.fetch_add(ns) + ns;
  const uint64_t calls = g_prepack_calls.fetch_add(1) + 1;
  const uint64_t bytes = g_prepack_bytes.fetch_add(this_bytes) + this_bytes;
  const std::string line =
      fmt::format("[mm_prepack] phase={} calls={} prepack_total={:.1f}ms cum_bytes={} this={:.2f}ms this_bytes={}\n",
                  phase, calls, static_cast<double>(total) / 1e6, bytes, static_cast<double>(ns) / 1e6, this_bytes);
  if (std::fputs(line.c_str(), stderr) < 0) throw support::InternalError("failed to write the [mm_prepack] line");
  return result;
}

// Reports a missing, a non-integer and a non-positive attribute separately. The sign is tested
// before the cast, since -1 would become a huge unsigned size.
EpResult<uint64_t> positive_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (!has_attribute(node, name)) return fail(fmt::format("missing required integer attribute '{}'", name));
  auto v = int_attribute(node, name);
  if (!v) return fail(fmt::format("attribute '{}' must be an integer", name));
  if (*v <= 0) return fail(fmt::format("attribute '{}' must be positive, got {}", name, *v));
  return static_cast<uint64_t>(*v);
}

// The fallback applies only when the attribute is absent; one that is present with another type is
// an error.
EpResult<int64_t> optional_int(const ep::KernelNodeInfo& node, std::string_view name, int64_t fallback) {
  if (!has_attribute(node, name)) return fallback;
  auto v = int_attribute(node, name);
  if (!v) return fail(fmt::format("attribute '{}' must be an integer", name));
  return *v;
}


EpResult<void> check_float(std::string_view name, DataType t) {
  if (is_float32_or_half(t)) return {};
  return fail(fmt::format("{} must have dtype Float32, Float16, or BFloat16, got {}", name, t));
}

EpResult<void> check_type(std::string_view name, DataType want, DataType got) {
  if (want == got) return {};
  return fail(fmt::format("{} must have dtype {}, got {}", name, want, got));
}

bool shape_is(std::span<const uint64_t> shape, std::initializer_list<uint64_t> want) {
  // The four-iterator form also compares lengths, so a different rank is a mismatch and never an
  // overread.
  return std::equal(shape.begin(), shape.end(), want.begin(), want.end());
}

// [rows × cols] or [rows, cols].
EpResult<void> check_table(std::string_view name, std::span<const uint64_t> shape, uint64_t rows, uint64_t cols) {
  // An overflowing product matches no shape and is reported as such. For 3 rows and 2 columns the
  // accepted shapes are [6] and [3, 2].
  auto total = support::checked_mul(rows, cols);
  if (total && (shape_is(shape, {*total}) || shape_is(shape, {rows, cols}))) return {};
  return fail(fmt::format("{} must have shape [{}] or [{}, {}], got {}", name,
                          total ? fmt::to_string(*total) : std::string("overflow"), rows, cols, shape_text(shape)));
}

// The bytes of a one-byte input: borrowed from a contiguous view, else a
// row-major copy.
struct Bytes {
  // Empty when the bytes are borrowed. Moving the struct keeps the heap buffer and so keeps `span`
  // valid, but a copy's span would still point into the source's buffer.
  std::vector<uint8_t> owned;
  // In the borrowed case this is valid only as long as the tensor's own storage.
  std::span<const uint8_t> span;
};

EpResult<Bytes> read_bytes(const TensorView& v) {
  Bytes r;
  if (v.is_contiguous()) {
    auto s = contiguous_input_span(v);
    if (!s) return tl::unexpected(std::move(s.error()));
    r.span = {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
    return r;
  }
  auto c = v.to_contiguous_bytes();
  if (!c) return tl::unexpected(std::move(c.error()));
  // The span is set after the move so that it refers to the buffer this struct owns.
  r.owned = std::move(*c);
  r.span = r.owned;
  return r;
}

// The stored type of float scales (Float32, Float16 or BFloat16).
nbits::ScaleType scale_type_of(DataType t) {
  // Callers have already limited the type to the three float kinds, so the last branch can only be
  // BFloat16.
  return t == DataType::Float32 ? nbits::ScaleType::F32
         : t == DataType::Float16 ? nbits::ScaleType::F16
                                  : nbits::ScaleType::BF16;
}

// Scales in their stored type when contiguous; a converted f32 copy
// otherwise.
struct Scales {
  // Non-empty only for converted scales; execute tests this to decide whether elements are f32 or
  // still have their stored width.
  std::vector<float> owned;
  Bytes bytes;
  nbits::ScaleType type = nbits::ScaleType::F32;
  // Points into `bytes` or `owned`, so it must not be used after this struct is gone.
  const void* data = nullptr;
};

EpResult<Scales> read_scales(const TensorView& v) {
  Scales s;
  if (v.is_contiguous()) {
    auto b = read_bytes(v);
    if (!b) return tl::unexpected(std::move(b.error()));
    s.bytes = std::move(*b);
    s.type = scale_type_of(v.dtype);
    s.data = s.bytes.span.data();
    return s;
  }
  auto conv = v.to_f32_values(kOp);
  if (!conv) return tl::unexpected(std::move(conv.error()));
  // `type` keeps its F32 default here, which matches the converted values.
  s.owned.assign(conv->span().begin(), conv->span().end());
  s.data = s.owned.data();
  return s;
}

}  // namespace

// Packed forms are not keyed by this choice, so one built under one set of bodies is also read by
// the others.
void MatMulNBitsKernel::force_bodies(Bodies bodies) { g_bodies.store(bodies); }

// Flags that are not supplied count as not constant. For inputs 0 to 3 any nonzero value means
// constant, but for input 4 only bit 0 counts, so a value of 2 there leaves it non-constant.
void MatMulNBitsKernel::set_constant_inputs(std::span<const uint8_t> flags) {
  constant_.fill(false);
  for (size_t i = 0; i < 4 && i < flags.size(); ++i) constant_[i] = flags[i] != 0;
  if (flags.size() > 4) constant_[4] = (flags[4] & 1) != 0;
}

namespace {

// Identifies one packed form of one combination of weight, scales and zero points. The map stores
// untyped pointers, so `form` is also what makes the cast back to the concrete type correct: two
// types must never share a form value.
struct FormKey {
  WeightIdentity b, scales, zero_points;
  uint8_t form = 0;
  bool operator==(const FormKey&) const = default;
};

struct FormKeyHash {
  size_t operator()(const FormKey& k) const {
    // Mixes the fields one after another, so equal numbers in different fields still tend to hash
    // apart. A collision costs only a comparison, since equality checks every field.
    uint64_t h = k.b.owner * 0x9E3779B97F4A7C15ull;
    for (uint64_t v : {k.b.generation, k.scales.owner, k.scales.generation, k.zero_points.owner,
                       k.zero_points.generation, static_cast<uint64_t>(k.form)})
      h ^= v + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

struct SharedForms {
  // Guards `map`; every lookup, insertion, removal and count holds it.
  std::mutex mu;
  std::unordered_map<FormKey, std::shared_ptr<const void>, FormKeyHash> map;
};

// Never destroyed: kernels may outlive static destruction order.
SharedForms& shared_forms() {
  static SharedForms* forms = new SharedForms();
  return *forms;
}

}  // namespace

void release_nbits_weights(uint64_t owner) {
  SharedForms& forms = shared_forms();
  std::lock_guard lock(forms.mu);
  // Matches the owner in any of the three identities, because a form depends on all of them. Only
  // the map's reference goes away: a kernel that already holds the form keeps it alive through its
  // shared pointer.
  std::erase_if(forms.map, [owner](const auto& entry) {
    const FormKey& k = entry.first;
    return k.b.owner == owner || k.scales.owner == owner || k.zero_points.owner == owner;
  });
}

// Counts forms, not weights: a weight packed both as int8 and as tiles counts twice.
size_t shared_nbits_form_count() {
  SharedForms& forms = shared_forms();
  std::lock_guard lock(forms.mu);
  return forms.map.size();
}

ep::EpResult<void> MatMulNBitsKernel::prepare(std::span<const std::optional<ep::ConstantInput>> constant_inputs,
                                              const std::shared_ptr<ep::ExecutionProvider>&) {
  // Inputs 1 to 3 (B, scales, zero points) fill identities 0 to 2. An owner of 0 means no
  // identity, and the slot keeps its previous value.
  for (size_t i = 1; i <= 3 && i < constant_inputs.size(); ++i) {
    const auto& c = constant_inputs[i];
    if (c && c->weight_owner != 0) identity_[i - 1] = WeightIdentity{c->weight_owner, c->weight_key};
  }
  return {};
}

// Returns a packed form from the kernel's own cell, then from the shared map, and builds it only
// if both miss. With non-constant inputs it builds a new form on every call and stores it nowhere,
// since the next run may bring other weights.
template <typename T, typename Build, typename Place>
std::shared_ptr<const T> MatMulNBitsKernel::prepared(const OnceCell<T>& cell, Form form, bool constant,
                                                     bool has_zero_points, Build build, Place place) const {
  // Each input that shapes the form must have an identity. Otherwise unrelated weights would meet
  // under the same zero owner and one kernel would read another's data.
  const bool shared = constant && identity_[0].owner != 0 && identity_[1].owner != 0 &&
                      (!has_zero_points || identity_[2].owner != 0);
  const FormKey key{identity_[0], identity_[1], identity_[2], static_cast<uint8_t>(form)};
  if (constant) {
    if (auto v = cell.get()) return v;
  }
  if (shared) {
    SharedForms& forms = shared_forms();
    std::lock_guard lock(forms.mu);
    if (auto it = forms.map.find(key); it != forms.map.end())
      return cell.insert(std::static_pointer_cast<const T>(it->second));
  }
  // The build runs without the map's lock, so a slow packing does not stall other kernels. Two
  // kernels may then build the same form at once.
  T value = build();
  // Copied where the threads that read it will run (a decode thread's pool).
  place(value);
  auto made = std::make_shared<const T>(std::move(value));
  if (!constant) return made;
  if (shared) {
    SharedForms& forms = shared_forms();
    std::lock_guard lock(forms.mu);
    // try_emplace keeps the entry that arrived first and returns it, so a kernel that lost the
    // race drops its own copy and uses the shared one.
    made = std::static_pointer_cast<const T>(forms.map.try_emplace(key, made).first->second);
  }
  return cell.insert(std::move(made));
}

// Builds ahead of the first run the forms that execute would ask for with constant inputs. The
// conditions and form values must stay in step with the path selection there, or a form is built
// that no run reads. 8-bit weights are left to be packed by their first run.
void MatMulNBitsKernel::prepare_shared_forms(std::span<const std::optional<ep::ConstantInput>> inputs,
                                             bool has_zero_points) const {
  const nbits::Params& p = params_;
  if (inputs.size() < 3 || !inputs[1] || !inputs[2] || (has_zero_points && (inputs.size() < 4 || !inputs[3]))) return;
  const ep::ConstantInput& b = *inputs[1];
  const ep::ConstantInput& sc = *inputs[2];
  // Anything a run would refuse is left to that run to report.
  auto b_need = support::checked_mul(p.N, p.column_bytes());
  // Scales take 4 bytes as Float32 and 2 in either half type. The checked products keep an
  // overflow from passing the length test below.
  auto sc_need = support::checked_product({p.N, p.k_blocks(), uint64_t{sc.dtype == DataType::Float32 ? 4u : 2u}});
  if (b.dtype != DataType::Uint8 || !is_float32_or_half(sc.dtype) || !b_need || !sc_need ||
      b.bytes.size() < *b_need || sc.bytes.size() < *sc_need)
    return;
  std::span<const uint8_t> zp;
  if (has_zero_points) {
    const ep::ConstantInput& z = *inputs[3];
    const uint64_t zp_need = p.N * p.zp_column_bytes();
    if (z.dtype != DataType::Uint8 || z.bytes.size() < zp_need) return;
    zp = z.bytes.first(zp_need);
  }
  // B and the zero points are cut to the exact length the parameters imply, so trailing bytes
  // never reach the packing code.
  const nbits::Weights w{b.bytes.first(*b_need), sc.bytes.data(), scale_type_of(sc.dtype), zp};
  const auto place_tiles = [](nbits::TileLayout& v) { nbits::place_tiles(v); };
  if (p.bits == 4 && accuracy_level_ == 4) {
    (void)prepared(int8_, Form::Int8, true, has_zero_points, [&] { return nbits::pack_int8(p, w); }, place_tiles);
    // Both forms are prepared because the row count is not known yet: single rows use the tiles,
    // several rows the int8 form.
    if (settings_.int4_direct && p.block_size % 32 == 0)
      (void)prepared(tiles4_, Form::Tiles4, true, has_zero_points, [&] { return nbits::pack_tiles(p, w); },
                     place_tiles);
  } else if (p.bits == 2) {
    (void)prepared(packed_, Form::Packed, true, has_zero_points, [&] { return nbits::prepare_packed(p, w); },
                   [&](nbits::PackedWeight& v) { nbits::place_packed(v, p.N); });
  }
}

// Works in a fixed order: check the inputs, place the result, borrow or copy the weight bytes, run
// one path, add the bias, convert. The length tests on the buffers must stay ahead of the path
// selection, since the bodies receive raw pointers.
EpResult<void> MatMulNBitsKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kOp, kArity, inputs.size(), outputs.size()); !ok) return ok;
  const nbits::Params& p = params_;
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& sc = inputs[2];
  const TensorView* zp = optional_input(inputs, 3);
  const TensorView* g_idx = optional_input(inputs, 4);
  const TensorView* bias = optional_input(inputs, 5);
  const TensorViewMut& y = outputs[0];

  if (auto ok = check_float("A", a.dtype); !ok) return ok;
  // Block byte counts and padded lengths must fit 64 bits.
  if (!support::checked_mul(p.block_size, p.bits) || !support::checked_add(p.K, p.block_size)) {
    return fail(fmt::format("block_size {} is too large", p.block_size));
  }
  if (auto ok = check_type("B", DataType::Uint8, b.dtype); !ok) return ok;
  if (auto ok = check_float("scales", sc.dtype); !ok) return ok;
  if (auto ok = check_float("Y", y.dtype); !ok) return ok;
  // K is positive when the factory built the kernel, so this also makes the later division by K
  // well defined.
  if (a.shape.empty() || a.shape.back() != p.K) {
    return fail(fmt::format("A must have rank >= 1 and last dimension K={}, got {}", p.K, shape_text(a.shape)));
  }
  std::vector<uint64_t> y_shape = a.shape;
  y_shape.back() = p.N;
  if (y.shape != y_shape) return fail(fmt::format("Y must have shape {}, got {}", shape_text(y_shape), shape_text(y.shape)));
  const uint64_t kb = p.k_blocks();
  if (auto ok = check_table("scales", sc.shape, p.N, kb); !ok) return ok;
  if (zp) {
    if (auto ok = check_type("zero_points", DataType::Uint8, zp->dtype); !ok) return ok;
    if (auto ok = check_table("zero_points", zp->shape, p.N, p.zp_column_bytes()); !ok) return ok;
  }
  if (g_idx) {
    if (auto ok = check_type("g_idx", DataType::Int32, g_idx->dtype); !ok) return ok;
    // Group indices may cover just K or the whole padded row: for K = 40 in two blocks of 32, the
    // shapes [40] and [64] are both accepted.
    const uint64_t padded = kb * p.block_size;
    if (g_idx->shape.size() != 1 || (g_idx->shape[0] != p.K && g_idx->shape[0] != padded)) {
      return fail(fmt::format("g_idx must have shape [{}] or [{}], got {}", p.K, padded, shape_text(g_idx->shape)));
    }
  }
  const std::vector<uint64_t> b_shape{p.N, kb, p.block_bytes()};
  if (b.shape != b_shape) return fail(fmt::format("{} must have shape {}, got {}", "B", shape_text(b_shape), shape_text(b.shape)));
  std::optional<ep::F32Values> bias_values;
  if (bias) {
    if (auto ok = check_float("bias", bias->dtype); !ok) return ok;
    if (!shape_is(bias->shape, {p.N})) {
      return fail(fmt::format("{} must have shape {}, got {}", "bias", shape_text(std::vector<uint64_t>{p.N}),
                              shape_text(bias->shape)));
    }
    auto v = bias->to_f32_values(kOp);
    if (!v) return tl::unexpected(std::move(v.error()));
    bias_values = std::move(*v);
  }
  // Every buffer size below follows from the checked shapes; the products
  // must still fit the address space.
  auto b_count = support::checked_mul(p.N, p.column_bytes());
  auto a_count = a.checked_numel();
  if (!b_count || !a_count || !support::checked_mul(p.N, p.K)) {
    return fail(fmt::format("weight of N={} and K={} is too large", p.N, p.K));
  }
  // Optional inputs count only when present. A single non-constant one makes every form a per-run
  // build, because the form depends on all of them.
  const bool constant = constant_[1] && constant_[2] && (!zp || constant_[3]) && (!g_idx || constant_[4]);

  auto av = a.to_f32_values(kOp);
  if (!av) return tl::unexpected(std::move(av.error()));
  // Folds all leading dimensions into rows: A of shape [2, 5, K] gives 10. An empty leading
  // dimension gives 0.
  const uint64_t rows = *a_count / p.K;
  auto out_count = support::checked_mul(rows, p.N);
  if (!out_count) return fail("output size overflows");

  // Result placement: straight into a plain f32 Y, else a buffer.
  std::vector<float> buffer;
  std::span<float> result;
  // Y is written in place only if it is Float32 and matmul_output_writable accepts it against
  // every input that is present, apart from group indices. In the other cases the run fills
  // `buffer`, which is converted at the end.
  const bool direct = y.dtype == DataType::Float32 && matmul_output_writable({&a, &b, &sc}, y) &&
                      (!zp || matmul_output_writable({zp}, y)) && (!bias || matmul_output_writable({bias}, y));
  if (direct) {
    auto d = direct_output(y);
    if (!d) return tl::unexpected(std::move(d.error()));
    result = *d;
  } else {
    buffer.assign(*out_count, 0.0f);
    result = buffer;
  }

  auto bb = read_bytes(b);
  if (!bb) return tl::unexpected(std::move(bb.error()));
  auto ss = read_scales(sc);
  if (!ss) return tl::unexpected(std::move(ss.error()));
  Bytes zb;
  if (zp) {
    auto z = read_bytes(*zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zb = std::move(*z);
  }
  // The shapes fixed these lengths; a short buffer is refused before any read.
  if (bb->span.size() < *b_count) return fail(fmt::format("B holds {} bytes, expected {}", bb->span.size(), *b_count));
  // Converted scales are f32 whatever the tensor's type; borrowed ones keep their stored width, so
  // the byte count is divided by 4 or 2.
  const uint64_t scale_width = ss->owned.empty() ? (sc.dtype == DataType::Float32 ? 4 : 2) : 4;
  const uint64_t scale_count = ss->owned.empty() ? ss->bytes.span.size() / scale_width : ss->owned.size();
  if (scale_count < p.N * kb) return fail(fmt::format("scales holds {} values, expected {}", scale_count, p.N * kb));
  if (zp && zb.span.size() < p.N * p.zp_column_bytes()) {
    return fail(fmt::format("zero_points holds {} bytes, expected {}", zb.span.size(), p.N * p.zp_column_bytes()));
  }
  // Borrows from `bb`, `ss` and `zb`, which therefore have to live until the path has finished.
  // Without zero points the last span is empty.
  nbits::Weights w{bb->span, ss->data, ss->type, zb.span};
  std::vector<int32_t> groups;
  if (g_idx) {
    auto g = g_idx->values_i32();
    if (!g) return tl::unexpected(std::move(g.error()));
    groups = std::move(*g);
  }

  const std::span<const float> x = av->span();
  const Bodies chosen = g_bodies.load(std::memory_order_relaxed);
  const nbits::BodyChoice& bodies = chosen == Bodies::Scalar ? nbits::scalar_bodies()
                                    : chosen == Bodies::Avx2 ? nbits::avx2_bodies()
                                                             : nbits::best_bodies();
  // The path table: the first matching row runs.
  // The direct bodies read B, the scales and the zero points in place: only
  // plain (contiguous host) views qualify; others take the dense path.
  const auto plain_view = [](const TensorView* v) {
    return v == nullptr || (v->is_contiguous() && ep::is_host_addressable(v->device) && v->data != nullptr);
  };
  const bool plain = plain_view(&b) && plain_view(&sc) && plain_view(zp);
  // Says nothing about the bit width; the 4-bit and 8-bit rows below each add their own test.
  // Tiles serve a single row only, with blocks in multiples of 32.
  const bool tile_shape = !g_idx && accuracy_level_ == 4 && rows == 1 && p.block_size % 32 == 0 && settings_.int4_direct;
  EpResult<void> ran;

  // Accuracy level 0 with 4 bits works on the stored weight directly and packs nothing. One row
  // runs under the decode budget, several go to the pool.
  if (p.bits == 4 && accuracy_level_ == 0 && !g_idx && plain) {
    // The column worker starts each column at its bias.
    std::vector<float> bias_f32;
    if (bias_values) bias_f32.assign(bias_values->span().begin(), bias_values->span().end());
    // The product already includes the bias, so it is cleared here to keep the common step at the
    // end from adding it twice.
    bias_values.reset();
    auto product = [&] {
      nbits::q4_f32_product(bodies, p, w, x, rows, bias_f32.empty() ? nullptr : bias_f32.data(), result.data());
    };
    ran = rows == 1 ? with_budget(product) : in_pool(product);
  } else if (p.bits == 2 && !g_idx) {
    auto packed = prepared(packed_, Form::Packed, constant, zp != nullptr, [&] { return nbits::prepare_packed(p, w); },
                           [&](nbits::PackedWeight& v) { nbits::place_packed(v, p.N); });
    // Computes one output row, either with its columns divided among threads or in one go on the
    // current thread.
    auto row = [&](uint64_t m, bool split) {
      const float* xr = x.data() + m * p.K;
      float* out = result.data() + m * p.N;
      auto columns = [&](uint64_t n0, uint64_t n1) { bodies.packed(p, *packed, xr, out, n0, n1); };
      if (split) {
        nbits::run_columns(p.N, p.N * p.K, 1, true, columns);
      } else {
        columns(0, p.N);
      }
    };
    if (rows == 1) {
      ran = with_budget([&] { row(0, true); });
    } else {
      // With fewer rows than threads, rows alone would leave threads idle, so each row also splits
      // its columns: 3 rows on 8 threads do, 8 rows on 8 threads do not.
      const bool split = rows < process_task_pool().thread_count();
      dispatch_chunks(rows, [&](uint64_t m) { row(m, split); });
    }
  } else if (p.bits == 4 && tile_shape) {
    // Must be tested before the int8 row below, which would also match these inputs.
    auto tiles = prepared(tiles4_, Form::Tiles4, constant, zp != nullptr, [&] { return nbits::pack_tiles(p, w); },
                          [&](nbits::TileLayout& v) { nbits::place_tiles(v); });
    ran = in_pool([&] { nbits::decode_tiles(bodies, p, *tiles, x, result.data()); });
  } else if (p.bits == 4 && accuracy_level_ == 4 && !g_idx) {
    // Takes what the tile test turned away: several rows, block sizes that are not a multiple of
    // 32, or direct int4 switched off.
    auto prep = prepared(int8_, Form::Int8, constant, zp != nullptr, [&] { return nbits::pack_int8(p, w); },
                         [&](nbits::TileLayout& v) { nbits::place_tiles(v); });
    if (rows == 1) {
      ran = in_pool([&] { nbits::parallel_rows(bodies, p, *prep, x, rows, result.data()); });
    } else {
      nbits::parallel_rows(bodies, p, *prep, x, rows, result.data());
    }
  } else if (p.bits == 8 && tile_shape) {
    auto tiles = prepared(tiles8_, Form::Tiles8, constant, zp != nullptr, [&] { return nbits::pack_tiles(p, w); },
                          [&](nbits::TileLayout& v) { nbits::place_tiles(v); });
    ran = in_pool([&] { nbits::decode_tiles(bodies, p, *tiles, x, result.data()); });
  } else if (p.bits == 8 && rows == 1 && !g_idx) {
    auto prep = prepared(u8_, Form::U8, constant, zp != nullptr, [&] { return nbits::prepare_u8(p, w); },
                         [&](nbits::U8Prepack& v) { nbits::place_u8(v, p.N); });
    ran = in_pool([&] {
      // One sum of inputs per block, computed once before the columns are split. The column ranges
      // then only read it and write separate parts of the result.
      std::vector<float> sums(kb);
      nbits::block_sums(p, x, sums.data());
      if (settings_.act16 && accuracy_level_ > 1) {
        // The quantisation group is never longer than a block: a setting of 64 with blocks of 32
        // gives groups of 32.
        const nbits::I16Row a16 = nbits::quantize_row_i16(x, std::min(p.block_size, settings_.act16_group));
        nbits::run_columns(p.N, p.N * p.K, 1, true, [&](uint64_t n0, uint64_t n1) {
          bodies.u8_i16(p, *prep, a16, sums.data(), result.data(), n0, n1);
        });
      } else {
        nbits::run_columns(p.N, p.N * p.K, 1, true, [&](uint64_t n0, uint64_t n1) {
          bodies.u8(p, *prep, x.data(), sums.data(), result.data(), n0, n1);
        });
      }
    });
  } else if (rows == 1) {
    // Group indices and the remaining widths: A's row against the weight
    // dequantised to N rows of K values.
    // A failed build (a group index out of range) is never kept.
    std::shared_ptr<const std::vector<float>> dense = constant ? dense_nk_.get() : nullptr;
    // This dense form stays in the kernel's own cell and does not enter the shared map, whose key
    // has no room for group indices.
    if (!dense) {
      // The kept weight is a profiled preparation phase; a per-run one is not.
      auto d = constant ? dense_phase("dequant-nk", p, [&] { return nbits::dequantize(p, w, groups, true); })
                        : nbits::dequantize(p, w, groups, true);
      // Returns before the insertion, so a later run tries the build again and reports the error
      // again.
      if (!d) return tl::unexpected(std::move(d.error()));
      nbits::place_prepack(*d, p.N);
      dense = std::make_shared<const std::vector<float>>(std::move(*d));
      if (constant) dense = dense_nk_.insert(std::move(dense));
    }
    ran = with_budget([&] { nbits::f32_rows(bodies, *dense, x.first(p.K), result.subspan(0, p.N), p.N, p.K); });
  } else {
    // Built anew on each run, even for constant weights, and freed when the branch ends.
    auto dense = dense_phase("dequant-kn", p, [&] { return nbits::dequantize(p, w, groups, false); });
    if (!dense) return tl::unexpected(std::move(dense.error()));
    sgemm_dispatch(gemm_backend_override(), x, *dense, result, rows, p.K, p.N);
  }
  if (!ran) return ran;

  // Adds the bias to each row of N. Comparing what is left with N, instead of computing start + N,
  // cannot overflow and also handles an empty result.
  if (bias_values) {
    const uint64_t cols = std::min<uint64_t>(bias_values->size(), p.N);
    for (uint64_t start = 0; result.size() - start >= p.N; start += p.N) {
      for (uint64_t c = 0; c < cols; ++c) result[start + c] += (*bias_values)[c];
    }
  }
  // The bias has to be in the buffer by now, since this conversion to Y's type is the last step.
  if (!direct) return y.write_from_f32(kOp, buffer);
  return {};
}

// Turns the node's attributes into checked parameters, so that the kernel can rely on positive K
// and N, a supported width and a power-of-two block size. The first bad attribute ends the build
// with its own message.
ep::EpResult<std::unique_ptr<ep::Kernel>> build_matmul_nbits_kernel(const ep::KernelNodeInfo& node,
                                                                   NBitsSettings settings) {
  nbits::Params p;
  auto k = positive_attribute(node, "K");
  if (!k) return tl::unexpected(std::move(k.error()));
  auto n = positive_attribute(node, "N");
  if (!n) return tl::unexpected(std::move(n.error()));
  auto bits = optional_int(node, "bits", 4);
  if (!bits) return tl::unexpected(std::move(bits.error()));
  if (*bits != 2 && *bits != 4 && *bits != 8) {
    return fail(fmt::format(
        "MatMulNBits CPU supports bits in {{2, 4, 8}}, got bits={}. Why: other packed widths do not have a validated "
        "dequantization path. How to fix: export bits=2, bits=4, or bits=8, or select another execution provider",
        *bits));
  }
  auto prepacked = optional_int(node, "weight_prepacked", 0);
  if (!prepacked) return tl::unexpected(std::move(prepacked.error()));
  if (*prepacked != 0 && *prepacked != 1) {
    return fail(fmt::format(
        "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got {}", *prepacked));
  }
  if (*prepacked == 1) return fail("weight_prepacked=1 requires the ostrel-ep-cpu 'mlas' feature");
  auto bs = positive_attribute(node, "block_size");
  if (!bs) return tl::unexpected(std::move(bs.error()));
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32 and is
  // refused. The lower bound is tested separately because 8 would pass the bit test.
  if (*bs < 16 || (*bs & (*bs - 1)) != 0) {
    return fail(fmt::format("block_size must be a power of two and at least 16, got {}", *bs));
  }
  p.K = *k;
  p.N = *n;
  p.bits = static_cast<uint64_t>(*bits);
  p.block_size = *bs;
  // An absent level counts as 0, which sends 4-bit weights in plain views without group indices to
  // the direct f32 product.
  const int64_t accuracy = int_attribute(node, "accuracy_level").value_or(0);
  return std::unique_ptr<ep::Kernel>(std::make_unique<MatMulNBitsKernel>(p, accuracy, settings));
}


}  // namespace ostrel::cpu
