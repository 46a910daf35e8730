/*
 * Converts a tensor element by element from one numeric or bool type to another. The two entry
 * points settle the target type, one from an attribute number and the other from a second input's
 * type, and hand over to a shared conversion. That checks types, widths and output size before it
 * writes, then picks where to write: straight into the output, or into a temporary buffer copied
 * over at the end. Each run of elements goes either through a loop made for the type pair or, in
 * chunks, through tagged intermediate values with one reader and one writer per type.
 */
#include "ostrel/ep_cpu/kernels/elementwise/cast.h"

#include <fmt/format.h>

#include <memory>

#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;

// No member initializer: a chunk's staging array is written before it is
// read, and initializing its thousand entries cost a one-element Cast more
// than the conversion.
struct CastScalar {
  enum class Kind : uint8_t { Float, Int, UInt };
  Kind kind;
  union {
    double f;
    int64_t i;
    uint64_t u;
  };
};

// Elements converted per pass of the staged route. The staging array lives on the stack of each
// run, so this also bounds stack use.
constexpr uint64_t kStage = 1024;

using ToScalar = void (*)(CastScalar* dst, const std::byte* src, int64_t stride, uint64_t n);
using FromScalar = void (*)(std::byte* dst, const CastScalar* src, uint64_t n);

// Tags the value with the widest type of its family. Only uint64_t needs the UInt kind, because
// values from 2^63 up do not fit int64_t; uint32_t and narrower types fit Int without loss.
template <typename S>
CastScalar to_scalar_one(S v) {
  CastScalar c;
  if constexpr (std::is_same_v<S, F16> || std::is_same_v<S, BF16>) {
    c.kind = CastScalar::Kind::Float;
    c.f = static_cast<double>(Elem<S>::widen(v));
  } else if constexpr (std::is_floating_point_v<S>) {
    c.kind = CastScalar::Kind::Float;
    c.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<S, uint64_t>) {
    c.kind = CastScalar::Kind::UInt;
    c.u = v;
  } else {
    c.kind = CastScalar::Kind::Int;
    c.i = static_cast<int64_t>(v);
  }
  return c;
}

template <typename S>
void to_scalar(CastScalar* dst, const std::byte* src, int64_t stride, uint64_t n) {
  // Strides count elements, so they are scaled to bytes here. The arithmetic stays signed so that
  // a negative stride walks backwards from src.
  const int64_t step = stride * static_cast<int64_t>(sizeof(S));
  for (uint64_t k = 0; k < n; ++k) dst[k] = to_scalar_one(load_elem<S>(src + static_cast<int64_t>(k) * step));
}

// Any nonzero byte counts as true and becomes 1, so a stored 2 converts to 1.0 and not 2.0. Bool
// elements are one byte wide, so the stride serves as a byte step unscaled.
void bool_to_scalar(CastScalar* dst, const std::byte* src, int64_t stride, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) {
    dst[k].kind = CastScalar::Kind::Int;
    dst[k].i = src[static_cast<int64_t>(k) * stride] != std::byte{0} ? 1 : 0;
  }
}

// Rounds an integer payload through double precision and then single.
inline float int_to_f32(const CastScalar& c) {
  return static_cast<float>(c.kind == CastScalar::Kind::Int ? static_cast<double>(c.i) : static_cast<double>(c.u));
}

// Picks the conversion by the kind that to_scalar_one stored, since only that union member holds a
// value. The return after each switch covers a kind outside the three enumerators.
template <typename T>
T from_scalar_one(const CastScalar& c) {
  if constexpr (std::is_same_v<T, bool>) {
    switch (c.kind) {
      case CastScalar::Kind::Float: return c.f != 0.0;  // NaN is true
      case CastScalar::Kind::Int: return c.i != 0;
      case CastScalar::Kind::UInt: return c.u != 0;
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    switch (c.kind) {
      case CastScalar::Kind::Float: return c.f;
      case CastScalar::Kind::Int: return static_cast<double>(c.i);
      case CastScalar::Kind::UInt: return static_cast<double>(c.u);
    }
    return 0;
  } else if constexpr (std::is_same_v<T, float>) {
    switch (c.kind) {
      case CastScalar::Kind::Float: return static_cast<float>(c.f);
      // Signed values round twice, to double and then to float. 2^53 + 2^29 + 1 first loses its
      // last 1, then sits halfway between two floats and goes to the even one, 2^53. The UInt case
      // below rounds once and gives 2^53 + 2^30.
      case CastScalar::Kind::Int: return static_cast<float>(static_cast<double>(c.i));
      case CastScalar::Kind::UInt: return static_cast<float>(c.u);  // rounded once
    }
    return 0;
  } else if constexpr (std::is_same_v<T, F16> || std::is_same_v<T, BF16>) {
    // Half types are reached through float even from a double, so the value rounds twice: 1 +
    // 2^-11 + 2^-40 becomes 1 + 2^-11 as a float, a tie that Float16 then resolves down to 1.0.
    const float f = c.kind == CastScalar::Kind::Float ? static_cast<float>(c.f) : int_to_f32(c);
    return Elem<T>::narrow(f);
  } else {
    // Integer targets: saturating truncation from floats, low bits otherwise.
    using U = std::make_unsigned_t<T>;
    switch (c.kind) {
      case CastScalar::Kind::Float: return saturate_cast<T>(c.f);
      // Going through the unsigned type of the target's width reduces the value modulo 2^bits: 300
      // to uint8_t gives 44, and -1 gives 255.
      case CastScalar::Kind::Int: return static_cast<T>(static_cast<U>(static_cast<uint64_t>(c.i)));
      case CastScalar::Kind::UInt: return static_cast<T>(static_cast<U>(c.u));
    }
    return 0;
  }
}

// Writes n densely packed elements. Bool is stored as exactly 0 or 1, whatever byte the source
// held.
template <typename T>
void from_scalar(std::byte* dst, const CastScalar* src, uint64_t n) {
  if constexpr (std::is_same_v<T, bool>) {
    for (uint64_t k = 0; k < n; ++k) dst[k] = std::byte{static_cast<uint8_t>(from_scalar_one<bool>(src[k]) ? 1 : 0)};
  } else {
    for (uint64_t k = 0; k < n; ++k) store_elem<T>(dst + k * sizeof(T), from_scalar_one<T>(src[k]));
  }
}

// What one data type needs on either side of a Cast. A default Lane, with null functions and index
// -1, marks a type that Cast cannot convert.
struct Lane {
  ToScalar to = nullptr;
  FromScalar from = nullptr;
  int index = -1;  // CastLane
};

Lane lane(DataType dtype) {
  switch (dtype) {
    case DataType::Float32: return {&to_scalar<float>, &from_scalar<float>, kCastF32};
    case DataType::Float64: return {&to_scalar<double>, &from_scalar<double>, kCastF64};
    case DataType::Float16: return {&to_scalar<F16>, &from_scalar<F16>, kCastF16};
    case DataType::BFloat16: return {&to_scalar<BF16>, &from_scalar<BF16>, kCastBF16};
    case DataType::Int8: return {&to_scalar<int8_t>, &from_scalar<int8_t>, kCastI8};
    case DataType::Uint8: return {&to_scalar<uint8_t>, &from_scalar<uint8_t>, kCastU8};
    case DataType::Int16: return {&to_scalar<int16_t>, &from_scalar<int16_t>, kCastI16};
    case DataType::Uint16: return {&to_scalar<uint16_t>, &from_scalar<uint16_t>, kCastU16};
    case DataType::Int32: return {&to_scalar<int32_t>, &from_scalar<int32_t>, kCastI32};
    case DataType::Uint32: return {&to_scalar<uint32_t>, &from_scalar<uint32_t>, kCastU32};
    case DataType::Int64: return {&to_scalar<int64_t>, &from_scalar<int64_t>, kCastI64};
    case DataType::Uint64: return {&to_scalar<uint64_t>, &from_scalar<uint64_t>, kCastU64};
    case DataType::Bool: return {&bool_to_scalar, &from_scalar<bool>, kCastBool};
    default: return {};
  }
}

}  // namespace

// The checks run in a fixed order, and an input with several problems reports the first one met.
// Nothing is written to the output until they have all passed.
EpResult<void> cast_convert(std::string_view op, const Operand& input, const Output& output, DataType target) {
  if (input.dtype == DataType::String || target == DataType::String) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "{}: string conversion (from {} to {}) is unsupported on the CPU execution provider. WHY: ep-cpu stores "
        "string tensors out-of-band and Cast here operates on fixed-width numeric bytes, so a string source or "
        "target has no raw layout to read or write. HOW: keep Cast between numeric/bool dtypes on ep-cpu, or "
        "perform string (de)serialization outside the graph before running it on this provider.",
        op, input.dtype, target)));
  }
  if (output.dtype != target) {
    return tl::unexpected(EpError::kernel_failed(
        fmt::format("{}: output dtype {} does not match target dtype {}", op, output.dtype, target)));
  }
  const uint64_t n = element_count(input.shape);
  const bool both_contiguous =
      ep::is_contiguous_layout(input.shape, input.strides) && ep::is_contiguous_layout(output.shape, output.strides);
  // An empty Cast succeeds before the widths and lanes are looked up, so Float32 to Complex64 over
  // shape {0} is accepted although Complex64 has no lane.
  if (both_contiguous && n == 0 && element_count(output.shape) == 0) return {};

  if (input.invalid) return tl::unexpected(*input.invalid);
  auto source_width = element_byte_width(input.dtype);
  if (!source_width) return tl::unexpected(source_width.error());
  const Lane from = lane(input.dtype);
  if (from.to == nullptr && n > 0) {
    return tl::unexpected(EpError::kernel_failed(fmt::format("Cast: unsupported source dtype {}", input.dtype)));
  }
  auto target_width = element_byte_width(target);
  if (!target_width) return tl::unexpected(target_width.error());
  const Lane to = lane(target);
  if (to.from == nullptr && n > 0) {
    return tl::unexpected(EpError::kernel_failed(fmt::format("Cast: unsupported target dtype {}", target)));
  }
  const size_t tw = *target_width;
  // Compares byte counts and not shapes: six Float32 elements of shape {2, 3} may go to an Int32
  // output of shape {6}, but {5} is refused as 20 bytes against 24.
  if (auto ok = check_write_bytes(output, n * tw); !ok) return ok;
  if (n == 0) return {};

  // Straight into a row-major output that shares no byte with the input;
  // otherwise through a buffer, so an in-place Cast reads every element first.
  const bool direct =
      ep::is_contiguous_layout(output.shape, output.strides) && !output_overlaps(output, tw, input, *source_width);
  std::unique_ptr<std::byte[]> buffer;
  std::byte* dst = output.data;
  if (!direct) {
    // Left uninitialized because the runs below fill all n * tw bytes before write_bytes reads
    // them.
    buffer = std::make_unique_for_overwrite<std::byte[]>(n * tw);
    dst = buffer.get();
  }
  // Only the input's strides enter the plan. dst is dense and row-major on both routes, so a run's
  // position pos is also its element index in dst.
  const std::span<const int64_t> sources[1] = {input.strides};
  const RunPlan plan = plan_runs(input.shape, sources);
  const int64_t sw = static_cast<int64_t>(*source_width);
  // Runs of consecutive input elements take the pair's own loop, which loads
  // and stores typed elements; strided runs and unaligned data go through the
  // intermediate values a chunk at a time.
  const bool aligned = reinterpret_cast<uintptr_t>(input.data) % static_cast<uintptr_t>(sw) == 0 &&
                       reinterpret_cast<uintptr_t>(dst) % tw == 0;
  // Checking the base pointers is enough, since each run starts a whole number of elements away
  // from them. A null run sends everything through the staged route.
  const auto run = aligned && from.index >= 0 && to.index >= 0 ? cast_loops().run[from.index][to.index] : nullptr;
  // Each element converts on its own, so one long run is cut for the pool.
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    // With a single element the stride is never applied, so the pair's loop can take it whatever
    // inner[0] is.
    if ((inner[0] == 1 || m == 1) && run != nullptr) {
      run(input.data + off[0] * sw, dst + pos * tw, m);
      return;
    }
    CastScalar stage[kStage];
    for (uint64_t done = 0; done < m; done += kStage) {
      // The last chunk takes what is left: a run of 3000 elements is handled as 1024, 1024 and
      // 952.
      const uint64_t chunk = m - done < kStage ? m - done : kStage;
      // The input advances by done strides and dst by done elements. With a stride of 2, the
      // second chunk reads from element off[0] + 2048 and writes at pos + 1024.
      from.to(stage, input.data + (off[0] + static_cast<int64_t>(done) * inner[0]) * sw, inner[0], chunk);
      to.from(dst + (pos + done) * tw, stage, chunk);
    }
  });
  if (!direct) return write_bytes(output, std::span<const std::byte>(dst, n * tw));
  return {};
}

EpResult<void> cast_compute(uint8_t target, std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("Cast", {1, 1}, inputs.size(), outputs.size()); !ok) return ok;
  // The range is checked before the number is cast to DataType. A number that passes may still
  // name a type without a lane, which cast_convert refuses.
  if (target == kNoCastTarget || target == 0 || target > ir::kMaxDataTypeNumber) {
    return tl::unexpected(EpError::kernel_failed("Cast: missing or unsupported `to` attribute"));
  }
  return cast_convert("Cast", inputs[0], outputs[0], static_cast<DataType>(target));
}

// The second input gives only its type. Its shape is not compared with the first input's and its
// elements are not read.
EpResult<void> cast_like_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("CastLike", {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  if (inputs[1].invalid) return tl::unexpected(*inputs[1].invalid);
  return cast_convert("CastLike", inputs[0], outputs[0], inputs[1].dtype);
}

}  // namespace ostrel::cpu::ew
