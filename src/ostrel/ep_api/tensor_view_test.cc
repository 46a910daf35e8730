/*
 * Checks strided tensor views and the half-precision conversions against small tables whose
 * answers can be worked out by hand. Two helpers build views field by field with no checking, so a
 * test can describe a broken view as easily as a valid one and then see which error comes back.
 * The tests go from the layout and bounds rules, through typed reads and writes over shared
 * layouts, to the f32 conversions, byte copies, bulk half converters and transposed reads. Error
 * texts are compared word for word in many cases, so rewording a message in the library means
 * changing it here too.
 */
#include "ostrel/ep_api/tensor_view.h"

#include "ostrel/ep_api/half_convert.h"
#include "testing/result_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostrel::ep {
namespace {

using velk::testing::result_text;

using ir::DataType;
using support::BFloat16;
using support::Float16;

// Nothing is validated here: null data, unequal ranks or a length smaller than the shape needs
// pass straight through. `len` and `byte_offset` are in bytes while `strides` are in elements, and
// the device keeps its default, which a test overrides when it needs another one.
TensorView view_of(const void* data, uint64_t len, DataType dt, std::vector<uint64_t> shape,
                   std::vector<int64_t> strides, uint64_t byte_offset = 0) {
  TensorView v;
  v.data = data;
  v.data_len = len;
  v.dtype = dt;
  v.shape = std::move(shape);
  v.strides = std::move(strides);
  v.byte_offset = byte_offset;
  return v;
}

// The writable twin of `view_of`, with the same units and the same lack of checks. It takes a
// non-const pointer, so callers holding const data must cast.
TensorViewMut mut_of(void* data, uint64_t len, DataType dt, std::vector<uint64_t> shape, std::vector<int64_t> strides,
                     uint64_t byte_offset = 0) {
  TensorViewMut v;
  v.data = data;
  v.data_len = len;
  v.dtype = dt;
  v.shape = std::move(shape);
  v.strides = std::move(strides);
  v.byte_offset = byte_offset;
  return v;
}


// The one-pass test accepts only what the full access check accepts (a
// kernel that trusts it reads raw memory), and no view whose byte count
// would wrap.
TEST(ViewAccess, PlainTestImpliesFullCheck) {
  // The 16 floats give a 64-byte allocation. Shape [2, 4] needs 32 bytes, so at offset 32 it ends
  // exactly at 64 and passes, while at offset 36 it would end at 68 and is refused.
  float buf[16] = {};
  // With 2^62 as an extent, [2^62, 8] has 2^65 elements, which is 0 in 64-bit arithmetic, so an
  // unchecked product would look tiny. Half of it, 2^61 floats, needs 2^63 bytes against an
  // allocation of 64.
  const uint64_t huge = uint64_t{1} << 62;
  struct Case {
    TensorView v;
    bool plain;
  } cases[] = {
      {view_of(buf, 64, DataType::Float32, {4, 4}, {4, 1}), true},
      {view_of(buf, 64, DataType::Float32, {}, {}), true},
      {view_of(buf, 64, DataType::Float32, {2, 4}, {4, 1}, 32), true},
      {view_of(buf, 60, DataType::Float32, {4, 4}, {4, 1}), false},       // past the allocation
      {view_of(buf, 64, DataType::Float32, {2, 4}, {4, 1}, 36), false},   // ends past it
      {view_of(buf, 64, DataType::Float32, {2, 4}, {4, 1}, 2), false},    // misaligned
      {view_of(buf, 64, DataType::Float32, {4, 4}, {1, 4}), false},       // transposed
      {view_of(buf, 64, DataType::Float32, {4, 4}, {0, 1}), false},       // broadcast
      {view_of(buf, 64, DataType::Float32, {0, 4}, {4, 1}), false},       // empty
      {view_of(buf, 64, DataType::Float32, {4}, {4, 1}), false},          // ranks differ
      {view_of(nullptr, 64, DataType::Float32, {4}, {1}), false},
      {view_of(buf, 64, DataType::String, {4}, {1}), false},
      {view_of(buf, 64, DataType::Float32, {huge, 8}, {8, 1}), false},    // count wraps
      {view_of(buf, 64, DataType::Float32, {huge / 2}, {1}), false},      // bytes wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v.shape) + " offset " + std::to_string(c.v.byte_offset));
    EXPECT_EQ(c.v.plainly_accessible(), c.plain);
    // The implication runs one way. The transposed and broadcast rows stay inside the buffer and
    // fail the one-pass test merely for not being dense row-major, so a false result says nothing
    // about the full check.
    if (c.plain) {
      EXPECT_TRUE(c.v.check_access().has_value());
    }
    // The mutable view must give the same answer. It is built on `buf` because the case holds a
    // const pointer, and the next line then puts the case's own pointer back, so that the null row
    // is still tested with null. Nothing is stored through it.
    TensorViewMut m = mut_of(buf, c.v.data_len, c.v.dtype, c.v.shape, c.v.strides, c.v.byte_offset);
    m.data = const_cast<void*>(c.v.data);
    EXPECT_EQ(m.plainly_accessible(), c.plain);
  }
}

TEST(ViewValidate, RulesInOrder) {
  int32_t buf[4] = {};
  // Rows that break two rules at once fix the order of the checks: null data with unequal ranks
  // reports the null, and String at offset 3 reports the type. The alignment rows use the element
  // size, so offset 8 is refused for 16-byte Complex128, while one-byte and packed types accept
  // odd offsets.
  struct Case {
    const void* data;
    DataType dt;
    size_t shape_rank;
    size_t strides_rank;
    uint64_t offset;
    std::string want;
  } cases[] = {
      {nullptr, DataType::Float32, 2, 1, 0, "invalid tensor view: data pointer is null"},
      {buf, DataType::Float32, 2, 1, 0, "invalid tensor view: rank mismatch: shape has 2 dims but strides has 1"},
      {buf, DataType::String, 1, 1, 3, "invalid tensor view: String dtype has no fixed-width raw layout"},
      {buf, DataType::Float32, 1, 1, 6, "invalid tensor view: byte_offset 6 is not a multiple of element size 4"},
      {buf, DataType::Uint8, 1, 1, 6, "ok"},
      {buf, DataType::Float8E5M2, 1, 1, 3, "ok"},
      {buf, DataType::BFloat16, 1, 1, 3, "invalid tensor view: byte_offset 3 is not a multiple of element size 2"},
      {buf, DataType::Complex128, 1, 1, 8, "invalid tensor view: byte_offset 8 is not a multiple of element size 16"},
      {buf, DataType::Int4, 1, 1, 3, "ok"},
  };
  for (const auto& c : cases) {
    // All extents and strides are 1, because the rules under test look at the ranks and not at the
    // values.
    TensorView v = view_of(c.data, sizeof buf, c.dt, std::vector<uint64_t>(c.shape_rank, 1),
                           std::vector<int64_t>(c.strides_rank, 1), c.offset);
    EXPECT_EQ(result_text(v.validate()), c.want);
    TensorViewMut m = mut_of(const_cast<void*>(c.data), sizeof buf, c.dt, std::vector<uint64_t>(c.shape_rank, 1),
                             std::vector<int64_t>(c.strides_rank, 1), c.offset);
    EXPECT_EQ(result_text(m.validate()), c.want);
  }
}

TEST(ViewLayout, ContiguityAndCounts) {
  // An extent-1 axis gets no exemption: [1, 3] with strides [1, 1] is not contiguous because the
  // leading stride would have to be 3. A zero extent is treated the same way, so [0, 5] needs
  // strides [5, 1].
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    bool contiguous;
  } cases[] = {
      {{2, 3}, {3, 1}, true},  {{2, 3}, {3, 2}, false}, {{1, 3}, {1, 1}, false}, {{}, {}, true},
      {{0, 5}, {5, 1}, true},  {{0, 5}, {1, 1}, false}, {{2}, {}, false},       {{4}, {-1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contiguous_layout(c.shape, c.strides), c.contiguous) << ::testing::PrintToString(c.shape);
  }
  // Rank 0 holds one element, the empty product, whereas a zero extent on the next line brings the
  // count down to 0.
  TensorView scalar = view_of("x", 1, DataType::Uint8, {}, {});
  EXPECT_EQ(scalar.numel(), 1u);
  EXPECT_EQ(view_of("x", 1, DataType::Uint8, {0, 5}, {5, 1}).numel(), 0u);
  // Three 4-bit elements take 12 bits, which round up to 2 bytes.
  EXPECT_EQ(*view_of("x", 1, DataType::Int4, {3}, {1}).byte_len(), 2u);
  EXPECT_FALSE(view_of("x", 1, DataType::Undefined, {3}, {1}).byte_len().has_value());
  // 2^33 times 2^33 is 2^66, which wraps to 0 in 64 bits, so the byte length must come from the
  // checked count or this view would seem to need no storage.
  TensorView wraps = view_of("x", 1, DataType::Uint8, {1ull << 33, 1ull << 33}, {0, 0});
  EXPECT_FALSE(wraps.checked_numel().has_value());
  EXPECT_EQ(wraps.byte_len().error().message(), "storage_bytes overflow");  // not the wrapped count 0
}

TEST(ViewByteRange, ProvesBoundsIn128Bits) {
  // Take shape [3] with stride -1 and 4-byte elements. From offset 8 the elements start at bytes
  // 8, 4 and 0, so the range is [0, 12) and just fits; from offset 4 the last one starts at -4 and
  // the view is refused. A shape with a zero extent addresses nothing, so it passes even at offset
  // 999 of an empty allocation.
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    // All three are in bytes, unlike the strides. The last table row makes each axis span about
    // 2^127 elements, so the sum leaves even the 128-bit range and has to be reported as an
    // overflow rather than as a byte range.
    uint64_t offset, esize, len;
    std::string want;
  } cases[] = {
      {{3}, {-1}, 8, 4, 12, "ok"},
      {{3}, {-1}, 4, 4, 12, "invalid tensor view: view addresses bytes [-4, 8) outside backing allocation [0, 12)"},
      {{2, 0}, {123, -77}, 999, 4, 0, "ok"},
      {{}, {}, 8, 4, 12, "ok"},
      {{}, {}, 12, 4, 12, "invalid tensor view: view addresses bytes [12, 16) outside backing allocation [0, 12)"},
      {{2}, {1}, 0, 4, 8, "ok"},
      {{2}, {1}, 0, 4, 7, "invalid tensor view: view addresses bytes [0, 8) outside backing allocation [0, 7)"},
      {{2, 3}, {3}, 0, 4, 100, "invalid tensor view: rank mismatch: shape 2 dims, strides 1"},
      // (extent - 1) * stride alone leaves the 64-bit range: must not wrap into a small end.
      {{std::numeric_limits<uint64_t>::max()},
       {int64_t{1} << 40},
       0,
       4,
       64,
       "invalid tensor view: view addresses bytes [0, 81129638414606681686992912121860) outside backing "
       "allocation [0, 64)"},
      {{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
       0,
       16,
       64,
       "invalid tensor view: view address computation overflowed (shape [18446744073709551615, "
       "18446744073709551615], strides [9223372036854775807, 9223372036854775807], byte_offset 0, esize 16)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(check_view_byte_range(c.shape, c.strides, c.offset, c.esize, c.len)), c.want);
  }
}

// Every typed reader and writer over the same layouts: rank 0, empty,
// negative and gapped strides, and a zero stride.
template <typename T>
void round_trip_layouts(DataType dt, EpResult<std::vector<T>> (TensorView::*read)() const,
                        EpResult<void> (TensorViewMut::*write)(std::span<const T>) const) {
  SCOPED_TRACE(std::string(ir::data_type_name(dt)));
  // Each element is filled with one repeated byte, 0x10 for index 0 up to 0x17 for index 7, so a
  // value read back shows which slot it came from whatever T is.
  std::vector<T> storage(8);
  for (size_t i = 0; i < storage.size(); ++i) {
    uint8_t pattern[sizeof(T)];
    std::memset(pattern, static_cast<int>(0x10 + i), sizeof(T));
    std::memcpy(&storage[i], pattern, sizeof(T));
  }
  auto bytes = [&](size_t i) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &storage[i], sizeof(T));
    return s;
  };
  // Comparing byte strings asks for no equality operator on T and catches a changed bit that a
  // numeric comparison could hide.
  auto as_bytes = [](const std::vector<T>& v) {
    std::vector<std::string> out;
    for (const T& x : v) {
      std::string s(sizeof(T), '\0');
      std::memcpy(s.data(), &x, sizeof(T));
      out.push_back(s);
    }
    return out;
  };
  const uint64_t len = storage.size() * sizeof(T);
  struct Layout {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset_elems;
    // Worked out by hand as the offset plus the sum of index times stride. For shape [2, 2],
    // strides [4, 2] and offset 1, the elements (0,0), (0,1), (1,0), (1,1) sit at 1, 3, 5 and 7.
    std::vector<size_t> order;  // storage index of each logical element
  } layouts[] = {
      {{}, {}, 3, {3}},
      {{0, 4}, {4, 1}, 0, {}},
      {{4}, {-1}, 3, {3, 2, 1, 0}},
      {{2, 2}, {4, 2}, 1, {1, 3, 5, 7}},  // gaps between and within rows
      {{2, 3}, {1, 2}, 0, {0, 2, 4, 1, 3, 5}},
      {{2, 2}, {4, 1}, 1, {1, 2, 5, 6}},  // unit inner stride, gap between rows
      {{3}, {0}, 5, {5, 5, 5}},
      // Axes that fold into one run: a gapped pair, a contiguous pair walked
      // backwards by its outer axis, an extent-1 axis between, zero strides.
      {{2, 2, 2}, {1, 4, 2}, 0, {0, 2, 4, 6, 1, 3, 5, 7}},
      {{2, 2, 2}, {-4, 2, 1}, 4, {4, 5, 6, 7, 0, 1, 2, 3}},
      {{2, 1, 2, 2}, {1, 7, 4, 2}, 0, {0, 2, 4, 6, 1, 3, 5, 7}},
      {{2, 3}, {0, 0}, 5, {5, 5, 5, 5, 5, 5}},
  };
  for (const auto& l : layouts) {
    // The table counts offsets in elements so that one table serves all widths; the view wants
    // bytes.
    TensorView v = view_of(storage.data(), len, dt, l.shape, l.strides, l.offset_elems * sizeof(T));
    auto got = (v.*read)();
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> want;
    for (size_t i : l.order) want.push_back(bytes(i));
    EXPECT_EQ(as_bytes(*got), want);
  }
  // Writers: gaps stay untouched, a zero stride keeps the last value.
  {
    // Starting from zeros makes a stray store into a gap visible, since the stored patterns are
    // never zero.
    std::vector<T> out(8, T{});
    TensorViewMut m = mut_of(out.data(), len, dt, {2, 2}, {4, 2}, sizeof(T));
    std::vector<T> vals(storage.begin(), storage.begin() + 4);
    ASSERT_TRUE((m.*write)(vals));
    for (size_t i = 0; i < 8; ++i) {
      std::string s(sizeof(T), '\0');
      std::memcpy(s.data(), &out[i], sizeof(T));
      // The view starts one element in and has strides [4, 2], so the four values land on the odd
      // slots; (i - 1) / 2 turns slot 1, 3, 5 or 7 back into value 0, 1, 2 or 3.
      bool written = i == 1 || i == 3 || i == 5 || i == 7;
      EXPECT_EQ(s, written ? bytes((i - 1) / 2) : std::string(sizeof(T), '\0')) << i;
    }
    // Three values go to the same slot in order, so slot 0 must end up holding the third, storage
    // element 2.
    TensorViewMut z = mut_of(out.data(), len, dt, {3}, {0}, 0);
    ASSERT_TRUE((z.*write)(std::vector<T>(storage.begin(), storage.begin() + 3)));
    std::string s0(sizeof(T), '\0');
    std::memcpy(s0.data(), &out[0], sizeof(T));
    EXPECT_EQ(s0, bytes(2));
    // Rank 0 takes exactly one value; an empty view takes none and touches nothing.
    TensorViewMut r0 = mut_of(out.data(), len, dt, {}, {}, 0);
    // A surplus value is an error rather than being dropped: the count must match exactly.
    EXPECT_EQ(result_text((r0.*write)(std::vector<T>(2))),
              "kernel execution failed: output element count 1 does not match produced 2");
    // With a zero extent no byte is addressed, so an allocation length of 0 is acceptable here.
    TensorViewMut e = mut_of(out.data(), 0, dt, {4, 0}, {0, 1}, 0);
    EXPECT_TRUE((e.*write)(std::vector<T>{}));
  }
  // Refusals: wrong type, out of the allocation, not host memory.
  DataType other = dt == DataType::Int64 ? DataType::Int32 : DataType::Int64;
  // The storage is at least 8 bytes long even for one-byte T, so a single element of the other
  // type fits and the type mismatch is the sole reason for refusal.
  TensorView wrong = view_of(storage.data(), len, other, {1}, {1});
  EXPECT_EQ(result_text((wrong.*read)()), fmt::format("invalid tensor view: expected {} view, got {}", dt, other));
  TensorViewMut wrong_out = mut_of(storage.data(), len, other, {1}, {1});
  EXPECT_EQ(result_text((wrong_out.*write)(std::vector<T>(1))),
            fmt::format("invalid tensor view: expected {} output, got {}", dt, other));
  TensorView past = view_of(storage.data(), len, dt, {9}, {1});
  EXPECT_THAT(result_text((past.*read)()), ::testing::HasSubstr("outside backing allocation"));
  // The snapshot proves that a refused write changes nothing. The next view addresses slots 0, 4
  // and 8; the first two are inside the allocation, so a writer that checked while storing would
  // already have overwritten them with zeros.
  std::vector<T> keep = storage;
  TensorViewMut past_out = mut_of(storage.data(), len, dt, {3}, {4});
  EXPECT_THAT(result_text((past_out.*write)(std::vector<T>(3))), ::testing::HasSubstr("outside backing allocation"));
  EXPECT_EQ(std::memcmp(keep.data(), storage.data(), len), 0);
  // Pointer, type and layout are all valid here, so the refusal can come from the device alone.
  TensorView gpu = view_of(storage.data(), len, dt, {1}, {1});
  gpu.device = ir::DeviceId{ir::DeviceType::Cuda, 0};
  EXPECT_EQ(result_text((gpu.*read)()),
            "invalid tensor view: tensor memory on device DeviceId { device_type: Cuda, index: 0 } is not "
            "host-addressable");
}

template <typename T>
void round_trip_typed(DataType dt) {
  // Naming `values<T>` and `write<T>` instantiates both templates for T, so a type missing from
  // their dispatch chains stops the build instead of failing at run time.
  round_trip_layouts<T>(dt, &TensorView::values<T>, &TensorViewMut::write<T>);
}

TEST(TypedViews, EveryElementTypeOverEveryLayout) {
  // Through the one typed accessor template, which reaches every per-type one.
  round_trip_typed<BFloat16>(DataType::BFloat16);
  round_trip_typed<Float16>(DataType::Float16);
  round_trip_typed<int8_t>(DataType::Int8);
  round_trip_typed<double>(DataType::Float64);
  round_trip_typed<float>(DataType::Float32);
  round_trip_typed<int32_t>(DataType::Int32);
  round_trip_typed<uint32_t>(DataType::Uint32);
  round_trip_typed<int16_t>(DataType::Int16);
  round_trip_typed<uint16_t>(DataType::Uint16);
  round_trip_typed<int64_t>(DataType::Int64);
  round_trip_typed<uint64_t>(DataType::Uint64);
}

// Covers uint8_t, which the list above leaves out. Both one-byte types share a reader, so the
// caller's expected type must be compared with the view's own: the width could not tell Uint8 from
// Bool.
TEST(TypedViews, OneByteReaderTakesTheExpectedType) {
  uint8_t data[3] = {1, 0, 1};
  TensorView u8 = view_of(data, 3, DataType::Uint8, {3}, {1});
  EXPECT_EQ(*u8.values_u8(DataType::Uint8), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(result_text(u8.values_u8(DataType::Bool)), "invalid tensor view: expected Bool view, got Uint8");
  TensorView b = view_of(data, 3, DataType::Bool, {3}, {-1}, 2);
  EXPECT_EQ(*b.values_u8(DataType::Bool), (std::vector<uint8_t>{1, 0, 1}));
  std::vector<uint8_t> out(2);
  EXPECT_TRUE(mut_of(out.data(), 2, DataType::Uint8, {2}, {1}).write_u8(std::vector<uint8_t>{7, 9}));
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 9}));
}

// Bit patterns are compared instead of floats because a NaN never equals itself and its payload
// matters here.
uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
float bits_f32(uint32_t b) { return std::bit_cast<float>(b); }

TEST(F32Bridges, HalfPrecisionRoundingAndNaN) {
  // f32 -> BFloat16 through the writer.
  struct Case {
    // BFloat16 keeps the upper 16 bits, so a lower half of 0x8000 is an exact tie. 0x3F80 is even
    // and stays, 0x3F81 is odd and goes up to 0x3F82. For the NaN 0xFF800001 plain truncation
    // would leave 0xFF80, negative infinity, so the quiet bit 0x40 is set, giving 0xFFC0. In the
    // same way 0x7FA1 becomes 0x7FE1.
    uint32_t in;
    uint16_t want;
  } bf16_cases[] = {
      {0x3F808000u, 0x3F80},  // halfway, even below: stays
      {0x3F818000u, 0x3F82},  // halfway, odd below: rounds up to even
      {0x3F808001u, 0x3F81},  // just above halfway
      {0x7F7FFFFFu, 0x7F80},  // largest finite rounds to infinity
      {0xFF800001u, 0xFFC0},  // signalling NaN: quiet, sign kept
      {0x7FA12345u, 0x7FE1},  // upper payload bits kept
  };
  for (const auto& c : bf16_cases) {
    BFloat16 out{};
    TensorViewMut m = mut_of(&out, 2, DataType::BFloat16, {}, {});
    ASSERT_TRUE(m.write_from_f32("Op", std::vector<float>{bits_f32(c.in)}));
    EXPECT_EQ(out.bits, c.want) << std::hex << c.in;
  }
  // BFloat16 -> f32 quiets a signalling NaN; other patterns widen exactly.
  uint16_t bf[3] = {0x7F81, 0xFF80, 0x3F81};
  auto wide = view_of(bf, sizeof bf, DataType::BFloat16, {3}, {1}).to_f32_values("Op");
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->is_borrowed());
  // The pattern 0x7F81 gains the quiet bit to become 0x7FC1 and is then shifted into the upper
  // half; infinity and the ordinary number are shifted unchanged.
  EXPECT_EQ(f32_bits((*wide)[0]), 0x7FC10000u);
  EXPECT_EQ(f32_bits((*wide)[1]), 0xFF800000u);
  EXPECT_EQ(f32_bits((*wide)[2]), 0x3F810000u);
  // f32 <-> Float16: ties to even, overflow to infinity, NaN stays NaN.
  struct HCase {
    // Float16 steps by 1/1024 just above 1, so 1 + 1/2048 lies midway between 0x3C00 and 0x3C01,
    // and 1 + 3/2048 midway between 0x3C01 and 0x3C02; both go to the even pattern. 65520 is
    // midway between 65504, the largest finite value, and 65536, so it becomes infinity.
    float in;
    uint16_t want;
  } f16_cases[] = {
      {1.0f + 1.0f / 2048, 0x3C00},       // halfway below even
      {1.0f + 3.0f / 2048, 0x3C02},       // halfway above odd
      {65520.0f, 0x7C00},                 // beyond the largest finite
      {-1e9f, 0xFC00},                    // negative overflow
      {std::ldexp(1.0f, -24), 0x0001},    // smallest subnormal
  };
  for (const auto& c : f16_cases) {
    // Two slots let each case use both write paths. The first view has a single element but stride
    // 2, which is enough to make it non-contiguous; the second is contiguous and starts 2 bytes
    // in, so its result lands in the second slot.
    Float16 out[2]{};
    // Strided output goes through the temporary list.
    TensorViewMut strided = mut_of(out, 4, DataType::Float16, {1}, {2});
    ASSERT_TRUE(strided.write_from_f32("Op", std::vector<float>{c.in}));
    EXPECT_EQ(out[0].bits, c.want) << c.in;
    TensorViewMut cont = mut_of(out, 4, DataType::Float16, {1}, {1}, 2);
    ASSERT_TRUE(cont.write_from_f32("Op", std::vector<float>{c.in}));
    EXPECT_EQ(out[1].bits, c.want) << c.in;
  }
  Float16 nan_out{};
  ASSERT_TRUE(mut_of(&nan_out, 2, DataType::Float16, {}, {}).write_from_f32("Op", std::vector<float>{NAN}));
  // Which NaN comes out is left open here; it is enough that it does not turn into infinity or a
  // number.
  EXPECT_TRUE(std::isnan(support::f16_bits_to_f32(nan_out.bits)));
  uint16_t h[2] = {0x0001, 0x7E00};
  auto hv = view_of(h, 4, DataType::Float16, {2}, {1}).to_f32_values("Op");
  ASSERT_TRUE(hv);
  EXPECT_EQ((*hv)[0], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan((*hv)[1]));
  // Float64 narrows to nearest.
  double d[1] = {1.0 + std::ldexp(1.0, -24)};
  auto dv = view_of(d, 8, DataType::Float64, {1}, {1}).to_f32_values("Op");
  // 1 + 2^-24 is exactly halfway between 1 and the next float, 1 + 2^-23, so the tie goes to the
  // even value, 1.
  EXPECT_EQ((*dv)[0], 1.0f);
  double dout = 0;
  ASSERT_TRUE(mut_of(&dout, 8, DataType::Float64, {}, {}).write_from_f32("Op", std::vector<float>{0.1f}));
  // The expected value is the widened float and not the double literal 0.1, because widening keeps
  // the rounding error already in 0.1f.
  EXPECT_EQ(dout, static_cast<double>(0.1f));
}

TEST(F32Bridges, BorrowCopyAndRefusals) {
  float data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // The 8-byte offset skips two floats, so the borrowed pointer must equal `data + 2`; a copy
  // would have another address.
  auto borrowed = view_of(data, sizeof data, DataType::Float32, {2, 2}, {2, 1}, 8).to_f32_values("Op");
  ASSERT_TRUE(borrowed);
  EXPECT_TRUE(borrowed->is_borrowed());
  EXPECT_EQ(borrowed->data(), data + 2);
  // [1, 4] with a leading stride that is not 4 is strided: owned copy, and no direct slice.
  TensorView strided = view_of(data, sizeof data, DataType::Float32, {1, 4}, {7, 1});
  // The stride 7 is never stepped over because its axis has extent 1, yet the strict contiguity
  // rule still forces a copy.
  auto owned = strided.to_f32_values("Op");
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->is_borrowed());
  EXPECT_EQ(std::vector<float>(owned->span().begin(), owned->span().end()), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(result_text(kernel_input_f32(strided)),
            "invalid tensor view: direct f32 slice requires a contiguous host-accessible tensor");
  // Unsupported type: reported before validation, even with a null pointer.
  TensorView ints = view_of(nullptr, 0, DataType::Int32, {1}, {1});
  EXPECT_EQ(result_text(ints.to_f32_values("Abs")),
            "kernel execution failed: Abs: unsupported element type Int32 (WHAT: this CPU kernel was asked to run "
            "Abs on a Int32 tensor). WHY: ONNX does not define Abs for Int32, or arithmetic on it is not "
            "implemented by this execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. "
            "Float32) before Abs, or run the op on an EP that implements Int32.");
  TensorViewMut int_out = mut_of(nullptr, 0, DataType::Int32, {1}, {1});
  // Reading and writing must refuse with the same text, so this side compares against the shared
  // error builder.
  EXPECT_EQ(result_text(int_out.write_from_f32("Abs", std::vector<float>{1})),
            unsupported_element_type_error("Abs", DataType::Int32).message());
  // Count mismatch: only the contiguous Float32 path names the operator.
  float out[4] = {};
  EXPECT_EQ(result_text(mut_of(out, 16, DataType::Float32, {4}, {1}).write_from_f32("Op", std::vector<float>(3))),
            "kernel execution failed: Op: output element count 4 does not match produced 3");
  // Four elements at stride 2 end at byte 28 of 32, so the view itself is valid and the wrong
  // count is what gets reported.
  float big[8] = {};
  EXPECT_EQ(result_text(mut_of(big, 32, DataType::Float32, {4}, {2}).write_from_f32("Op", std::vector<float>(3))),
            "kernel execution failed: output element count 4 does not match produced 3");
  // Float32-only helpers.
  TensorView f64 = view_of(data, sizeof data, DataType::Float64, {1}, {1});
  EXPECT_EQ(result_text(input_as_f32_vec(f64)), "invalid tensor view: f32 kernel input requires Float32, got Float64");
  EXPECT_EQ(result_text(kernel_input_f32(f64)), "invalid tensor view: f32 kernel input requires Float32, got Float64");
  EXPECT_EQ(result_text(mut_of(out, 16, DataType::Float64, {1}, {1}).write_f32_named(std::vector<float>(1))),
            "invalid tensor view: f32 kernel output requires Float32, got Float64");
  // Offset 16 is element 4, and a stride of -2 then visits elements 4, 2 and 0.
  EXPECT_EQ(*input_as_f32_vec(view_of(data, sizeof data, DataType::Float32, {3}, {-2}, 16)),
            (std::vector<float>{4, 2, 0}));
  auto slice = kernel_input_f32(view_of(data, sizeof data, DataType::Float32, {3}, {1}, 4));
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->data(), data + 1);
  EXPECT_EQ(slice->size(), 3u);
  EXPECT_THAT(result_text(kernel_input_f32(view_of(data, 8, DataType::Float32, {3}, {1}))),
              ::testing::HasSubstr("outside backing allocation"));
  // 2^61 floats are 2^63 bytes, one more than the signed 64-bit maximum. The expected text shows
  // that this is reported ahead of the allocation bounds.
  TensorView huge = view_of(data, sizeof data, DataType::Float32, {1ull << 61}, {1});
  EXPECT_EQ(result_text(kernel_input_f32(huge)),
            "invalid tensor view: direct f32 slice byte count overflow or exceeds isize::MAX");
  ASSERT_TRUE(mut_of(out, 16, DataType::Float32, {2}, {2}).write_f32_named(std::vector<float>{5, 6}));
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[2], 6);
}

TEST(F32Bridges, OutputDisjointFromInputs) {
  float out[4] = {};
  auto start = reinterpret_cast<uintptr_t>(out);
  TensorViewMut m = mut_of(out, sizeof out, DataType::Float32, {4}, {1});
  using R = std::pair<uintptr_t, uintptr_t>;
  // Ranges exclude their end. The output covers [start, start + 16), so an input ending at start
  // or beginning at start + 16 merely touches it, while one ending at start + 1 shares a byte and
  // rules out direct output.
  EXPECT_TRUE(output_view_disjoint_from_inputs(m, 4, {}));
  EXPECT_TRUE(output_view_disjoint_from_inputs(m, 4, std::vector<R>{{start - 8, start}}));
  EXPECT_FALSE(output_view_disjoint_from_inputs(m, 4, std::vector<R>{{start - 8, start + 1}}));
  EXPECT_TRUE(output_view_disjoint_from_inputs(m, 4, std::vector<R>{{start + 16, start + 32}}));
  // Even with no inputs to collide with, the output must have the expected count, be contiguous
  // and fit its allocation; these three lines break one condition each.
  EXPECT_FALSE(output_view_disjoint_from_inputs(m, 3, {}));
  EXPECT_FALSE(output_view_disjoint_from_inputs(mut_of(out, sizeof out, DataType::Float32, {2}, {2}), 2, {}));
  EXPECT_FALSE(output_view_disjoint_from_inputs(mut_of(out, 8, DataType::Float32, {4}, {1}), 4, {}));
}

TEST(ViewCopies, ContiguousBytesAndIndexTensors) {
  uint16_t bf[6] = {0x00, 0x01, 0x02, 0x10, 0x11, 0x12};  // element (i, j) sits at i + 2 j
  // Shape [2, 3], strides [1, 2]: (0,0) (0,1) (0,2) (1,0) (1,1) (1,2).
  uint16_t src[6] = {0x00, 0x10, 0x01, 0x11, 0x02, 0x12};
  (void)bf;
  // The logical order reads slots 0, 2, 4 and then 1, 3, 5, which gathers the values starting at
  // 0x00 first and those starting at 0x10 after them.
  auto img = view_of(src, sizeof src, DataType::BFloat16, {2, 3}, {1, 2}).to_contiguous_bytes();
  ASSERT_TRUE(img);
  std::vector<uint16_t> got(6);
  std::memcpy(got.data(), img->data(), 12);
  EXPECT_EQ(got, (std::vector<uint16_t>{0x00, 0x01, 0x02, 0x10, 0x11, 0x12}));
  EXPECT_EQ(result_text(view_of(src, sizeof src, DataType::Uint4, {2}, {1}).to_contiguous_bytes()),
            "invalid tensor view: dtype Uint4 has no fixed-width byte layout");
  uint8_t c128[32];
  for (int i = 0; i < 32; ++i) c128[i] = static_cast<uint8_t>(i);
  // Two 16-byte elements are read in reverse, so the image begins with byte 16 and its second half
  // begins with byte 0.
  auto cimg = view_of(c128, 32, DataType::Complex128, {2}, {-1}, 16).to_contiguous_bytes();
  ASSERT_TRUE(cimg);
  EXPECT_EQ((*cimg)[0], 16);
  EXPECT_EQ((*cimg)[16], 0);

  int32_t i32[2] = {-1, 7};
  // The offset starts at the second element and the stride walks back, and -1 must be
  // sign-extended when widened.
  EXPECT_EQ(*index_tensor_to_i64(view_of(i32, 8, DataType::Int32, {2}, {-1}, 4)), (std::vector<int64_t>{7, -1}));
  int64_t i64[1] = {1ll << 40};
  EXPECT_EQ(*index_tensor_to_i64(view_of(i64, 8, DataType::Int64, {}, {})), (std::vector<int64_t>{1ll << 40}));
  float f[1] = {1};
  // An empty tensor yields an empty list whatever its type; the same Float32 type is refused as
  // soon as there is one element to read.
  EXPECT_TRUE(index_tensor_to_i64(view_of(f, 4, DataType::Float32, {0}, {1}))->empty());
  EXPECT_EQ(result_text(index_tensor_to_i64(view_of(f, 4, DataType::Float32, {1}, {1}))),
            "invalid tensor view: index tensor must be Int64 or Int32, got Float32");
}

TEST(ViewCopies, CheckedShapeElementCount) {
  EXPECT_EQ(*checked_shape_element_count(std::vector<uint64_t>{2, 3}, 4, "query"), 6u);
  // 2^32 times 2^32 is 2^64, one past the largest count. In the next case the count 2^62 fits, but
  // four bytes each make 2^64, so the byte size needs a check of its own.
  EXPECT_EQ(result_text(checked_shape_element_count(std::vector<uint64_t>{1ull << 32, 1ull << 32}, 4, "query")),
            "kernel execution failed: SparseKvGather: query element count overflow for shape [4294967296, "
            "4294967296]");
  EXPECT_EQ(result_text(checked_shape_element_count(std::vector<uint64_t>{1ull << 62}, 4, "current_kv")),
            "kernel execution failed: SparseKvGather: current_kv byte count overflow or exceeds isize::MAX for "
            "shape [4611686018427387904]");
}

// The bulk conversions (vector paths and scalar tails) agree with the scalar
// rules on every 16-bit pattern and on a spread of f32 patterns.
TEST(HalfConvert, BulkMatchesScalarRules) {
  // The three extra entries repeat patterns 0, 1 and 2 and make the length odd, so a vector loop
  // of any even width is left with a tail.
  std::vector<uint16_t> all(65536 + 3);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(all.size());
  convert_f16_to_f32(all.data(), wide.data(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    uint32_t want = f32_bits(support::f16_bits_to_f32(all[i]));
    // Magnitude bits above 0x7F800000 mean NaN. The bulk converter is expected to quiet NaNs, so
    // the bit is added to the scalar result, which may lack it, before comparing.
    if ((want & 0x7FFFFFFFu) > 0x7F800000u) want |= 0x00400000u;  // quieted
    ASSERT_EQ(f32_bits(wide[i]), want) << i;
  }
  convert_bf16_to_f32(all.data(), wide.data(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    uint16_t b = all[i];
    // The same adjustment for BFloat16, whose quiet bit is 0x40; after it, widening is just a
    // shift by 16.
    if ((b & 0x7FFF) > 0x7F80) b |= 0x40;
    ASSERT_EQ(f32_bits(wide[i]), static_cast<uint32_t>(b) << 16) << i;
  }
  std::vector<float> samples;
  // The fixed seed and wrapping 32-bit arithmetic give the same spread of patterns on each run, so
  // a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 100003; ++i) {
    x = x * 1664525u + 1013904223u;
    samples.push_back(bits_f32(x));
  }
  // Boundary patterns that a spread could miss: signed zeros, infinities and NaNs; 65520
  // (0x477FF000), the tie that becomes Float16 infinity, and the float just below it; 2^-25
  // (0x33000000), the tie between zero and the smallest subnormal, and the float just above it;
  // and 2^-14 (0x38800000), the smallest normal Float16.
  for (uint32_t b : {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7F800001u, 0x7FFFFFFFu, 0x477FF000u,
                     0x477FEFFFu, 0x33000000u, 0x33000001u, 0x38800000u, 0x3F808000u, 0x3F818000u}) {
    samples.push_back(bits_f32(b));
  }
  std::vector<uint16_t> narrow(samples.size());
  convert_f32_to_f16(samples.data(), narrow.data(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Here the bits must match exactly, NaNs included, with no adjustment of the expected side.
    ASSERT_EQ(narrow[i], support::f32_to_f16_bits(samples[i])) << std::hex << f32_bits(samples[i]);
  }
  convert_f32_to_bf16(samples.data(), narrow.data(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(narrow[i], support::f32_to_bf16_bits(samples[i])) << std::hex << f32_bits(samples[i]);
  }
}

// Large transposed planes take the tiled path; the result is still the
// row-major logical order.
TEST(TypedViews, TransposedPlanesReadInLogicalOrder) {
  // Odd plane sides are not multiples of any power-of-two tile, so leftover rows and columns are
  // exercised, and a batch of 3 checks that each plane starts at its own offset.
  const uint64_t b = 3, r = 37, c = 45;
  std::vector<int32_t> src(b * r * c);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int32_t>(i);
  // Logical [b, r, c] over storage laid out as [b, c, r].
  TensorView t = view_of(src.data(), src.size() * 4, DataType::Int32, {b, r, c},
                         {static_cast<int64_t>(r * c), 1, static_cast<int64_t>(r)});
  auto got = t.values_i32();
  ASSERT_TRUE(got);
  // Each source value equals its storage index, so the expected value is the address formula
  // itself. For x = 0, i = 1, j = 2 the result position is 1 * 45 + 2 = 47 and the value there
  // must be 2 * 37 + 1 = 75.
  for (uint64_t x = 0; x < b; ++x)
    for (uint64_t i = 0; i < r; ++i)
      for (uint64_t j = 0; j < c; ++j) ASSERT_EQ((*got)[(x * r + i) * c + j], src[x * r * c + j * r + i]);
}

}  // namespace
}  // namespace ostrel::ep
