/*
 * Exercises the DLPack tables, the lifetime of exported tensors and the import check. The import
 * cases separate three outcomes: a filled descriptor, an empty one for tensors that have to be
 * copied, and an error for lanes or types that cannot be represented. Error texts are mostly
 * compared in full, so rewording a message in the implementation breaks these tests.
 */
#include "ostrel/dlpack/descriptor.h"

#include <gtest/gtest.h>

#include "support/internal_error.h"

namespace ostrel::dlpack {
namespace {

using ir::DataType;

TEST(DlpackDtype, TableRoundTripsAndRefusesTheRest) {
  // Lists the same types as the implementation's table; a row added there needs an entry here to
  // be covered.
  for (auto t : {DataType::Float32, DataType::Uint8, DataType::Int8, DataType::Uint16, DataType::Int16,
                 DataType::Int32, DataType::Int64, DataType::Bool, DataType::Float16, DataType::Float64,
                 DataType::Uint32, DataType::Uint64, DataType::BFloat16}) {
    auto d = dlpack_dtype_of(t);
    ASSERT_TRUE(d) << static_cast<int>(t);
    EXPECT_EQ(d->lanes, 1);
    EXPECT_EQ(data_type_of_dlpack(d->code, d->bits), t);
  }
  EXPECT_EQ(dlpack_dtype_of(DataType::Bool)->code, kDLBool);
  EXPECT_EQ(dlpack_dtype_of(DataType::BFloat16)->code, kDLBfloat);
  for (auto t : {DataType::String, DataType::Complex64, DataType::Float8E4M3FN, DataType::Int4, DataType::Undefined})
    EXPECT_FALSE(dlpack_dtype_of(t));
}

TEST(DlpackDevice, HostCudaAndRefusals) {
  // The ordinal 3 is expected to vanish, because Mlx exports as CPU device 0.
  EXPECT_EQ(dlpack_device_of({ir::DeviceType::Mlx, 3}), (DevicePair{1, 0}));
  EXPECT_EQ(dlpack_device_of({ir::DeviceType::Cuda, 2}), (DevicePair{2, 2}));
  // 0x80000000 is 2147483648, one past the largest signed 32-bit ordinal.
  auto big = dlpack_device_of({ir::DeviceType::Cuda, 0x80000000u});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "CUDA device ordinal 2147483648 does not fit DLPack's i32 device_id");
  auto custom = dlpack_device_of({ir::DeviceType::Custom(7), 0});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(),
            "velk output lives on device Custom(7), which has no DLPack export path yet. Use `.numpy()` to obtain a "
            "host copy.");
}

TEST(DlpackExport, DeleterFreesRecordAndDropsOwner) {
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owner;
  ExportFields f;
  f.data = owner.get();
  f.device = {kDLCPU, 0};
  f.dtype = {kDLInt, 32, 1};
  f.shape = {2, 3};
  // Moving the pointer leaves the export as the sole strong owner, so `watch` tells exactly when
  // the record lets go of the data.
  f.owner = std::move(owner);
  DLManagedTensorVersioned* m = build_dlpack_tensor_versioned(std::move(f), 0);
  EXPECT_EQ(m->version.major, 1u);
  EXPECT_EQ(m->dl_tensor.ndim, 2);
  EXPECT_EQ(m->dl_tensor.shape[1], 3);
  EXPECT_EQ(m->dl_tensor.strides, nullptr);
  EXPECT_FALSE(watch.expired());
  // `m` lies inside the record that this call frees, so it must not be read afterwards.
  m->deleter(m);
  EXPECT_TRUE(watch.expired());

  ExportFields bad;
  // Two extents but one stride: the length check throws before any record is allocated.
  bad.shape = {2, 3};
  bad.strides = {1};
  EXPECT_THROW(build_dlpack_tensor(std::move(bad)), support::InternalError);
}

// Builds a CPU view directly, bypassing read_dlpack_tensor, so shapes and strides that disagree
// can be passed to the check. The default type is float32, which makes the element size 4.
BorrowedDlpackView view(std::vector<int64_t> shape, std::optional<std::vector<int64_t>> strides, void* data,
                        DLDataType dtype = {kDLFloat, 32, 1}) {
  BorrowedDlpackView v;
  v.data = data;
  v.device = {kDLCPU, 0};
  v.ndim = static_cast<int32_t>(shape.size());
  v.dtype = dtype;
  v.shape = std::move(shape);
  v.strides = std::move(strides);
  return v;
}

TEST(DlpackImportCheck, AcceptsRowMajorAndDeclinesWhatCannotBeBorrowed) {
  // The alignment guarantees that only the case with an explicit byte_offset can fail the address
  // test.
  alignas(64) static float buf[64];
  struct Case {
    const char* what;
    BorrowedDlpackView v;
    bool accepted;
  };
  // Offset 2 is not a multiple of the 4-byte element size.
  auto misaligned = view({2}, std::nullopt, buf);
  misaligned.byte_offset = 2;
  auto cuda = view({2}, std::nullopt, buf);
  cuda.device = {kDLCUDA, 0};
  auto pinned = view({2}, std::nullopt, buf);
  pinned.device = {kDLCUDAHost, 0};
  // The two overflow cases stop at different steps. INT64_MAX times 4 already exceeds 64 unsigned
  // bits as an element count, while INT64_MAX alone is a valid count that overflows only when
  // multiplied by the 4 bytes per element.
  const Case cases[] = {
      {"no strides", view({2, 3}, std::nullopt, buf), true},
      {"row-major strides", view({2, 3}, std::vector<int64_t>{3, 1}, buf), true},
      {"extent-1 axis with odd stride", view({1, 3}, std::vector<int64_t>{99, 1}, buf), true},
      {"transposed", view({2, 3}, std::vector<int64_t>{1, 2}, buf), false},
      {"stride count differs", view({2, 3}, std::vector<int64_t>{1}, buf), false},
      {"negative extent", view({-1}, std::nullopt, buf), false},
      {"empty", view({0, 3}, std::nullopt, buf), false},
      {"null data", view({2}, std::nullopt, nullptr), false},
      {"count overflow", view({INT64_MAX, 4}, std::nullopt, buf), false},
      {"byte overflow", view({INT64_MAX}, std::nullopt, buf), false},
      {"misaligned", misaligned, false},
      {"cuda", cuda, false},
      {"cuda host", pinned, true},
  };
  for (const auto& c : cases) {
    auto r = check_dlpack_descriptor(c.v);
    // Holds for declined cases too: declining is a success with an empty optional, and only
    // has_value() tells it from acceptance.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->has_value(), c.accepted) << c.what;
  }
  auto ok = check_dlpack_descriptor(view({2, 3}, std::nullopt, buf));
  // 2 * 3 elements of 4 bytes each.
  EXPECT_EQ((*ok)->byte_len, 24u);
  EXPECT_EQ((*ok)->alignment, 4u);
  EXPECT_EQ((*ok)->dtype, DataType::Float32);
}

TEST(DlpackImportCheck, LanesAndUnknownTypesAreErrors) {
  alignas(64) static float buf[4];
  auto lanes = check_dlpack_descriptor(view({2}, std::nullopt, buf, {kDLFloat, 32, 2}));
  ASSERT_FALSE(lanes);
  EXPECT_EQ(lanes.error().message(),
            "DLPack input has 2 SIMD lanes; velk only imports scalar (lanes=1) tensors zero-copy. Provide a "
            "de-interleaved array or use a copy.");
  // Code 5 has no row in the dtype table, so the lookup fails whatever the width.
  auto complex = check_dlpack_descriptor(view({2}, std::nullopt, buf, {5, 64, 1}));
  ASSERT_FALSE(complex);
  EXPECT_NE(complex.error().message().find("dtype (code=5, bits=64)"), std::string::npos);
}

TEST(DlpackImportCheck, AdvertisedDeviceMustMatch) {
  EXPECT_FALSE(check_advertised_device({1, 0}, {1, 0}));
  // Both pairs have ordinal 0, so the device type alone has to trigger the refusal.
  EXPECT_EQ(*check_advertised_device({1, 0}, {3, 0}),
            "DLPack producer advertised device (device_type=1, device_id=0) via __dlpack_device__ but the capsule "
            "tensor is on (device_type=3, device_id=0); refusing import to avoid an unsynchronized device mismatch");
}

}  // namespace
}  // namespace ostrel::dlpack
