/*
 * Checks how host tensors are created, overwritten, cloned, filled from strided views and turned
 * into shared buffers, and pins the exact text of the errors that refusals give. Contents go in
 * through byte vectors and come back through to_vec, so they are compared as raw bytes and not as
 * numbers. Some tests build a tensor from a BufferRecord over memory the test itself owns, which
 * must stay alive for as long as the tensor reads it.
 */
#include "ostrel/session/tensor/tensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>

#include "support/internal_error.h"

namespace ostrel::session {
namespace {

using ir::DataType;

// Copies the floats' in-memory form, so the bytes are in the machine's own order and a comparison
// is bit for bit. {1, 2} gives 8 bytes.
std::vector<uint8_t> f32_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Tensor, CreationSizesAndEmptyTensors) {
  struct Case {
    DataType dtype;
    std::vector<uint64_t> shape;
    size_t bytes;
  };
  // Sub-byte types round up to whole bytes: three Int4 take 12 bits, so 2 bytes, and five Uint2
  // take 10 bits, so 2 bytes as well. An empty shape is a scalar with one element, while a 0
  // extent leaves none. String elements add no bytes, whatever their count.
  const std::vector<Case> cases = {
      {DataType::Float32, {}, 4},  {DataType::Float32, {2, 3}, 24}, {DataType::Int4, {3}, 2},
      {DataType::Uint2, {5}, 2},   {DataType::String, {4}, 0},      {DataType::Int64, {2, 0}, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.bytes);
    // Counting up from 1 makes a dropped, shifted or zeroed byte show in the comparison.
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    auto t = Tensor::from_host_data(c.dtype, c.shape, bytes);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(to_vec(t->host_bytes()), bytes);
    EXPECT_EQ(std::vector<uint64_t>(t->shape().begin(), t->shape().end()), c.shape);
    EXPECT_EQ(t->device(), (ir::DeviceId{ir::DeviceType::Cpu, 0}));
    EXPECT_EQ(t->layout(), ir::TensorLayout{});
    EXPECT_GE(t->buffer().len(), 1u);  // even an empty tensor owns a real allocation
    // The pointer is null when there are no elements, not when there are no bytes: String {4} has
    // 0 bytes but 4 elements and must give a non-null pointer, while Int64 {2, 0} must give null.
    EXPECT_EQ(t->data_ptr() == nullptr, t->element_count() == 0);
  }
}

TEST(Tensor, CreationErrors) {
  auto wrong = Tensor::from_host_data(DataType::Float32, {2}, std::vector<uint8_t>(7));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "internal executor error: Tensor::from_raw_in: 7 bytes for shape [2] dtype Float32, expected 8");
  auto string_one = Tensor::from_host_data(DataType::String, {1}, std::vector<uint8_t>(1));
  EXPECT_EQ(string_one.error().message(),
            "internal executor error: Tensor::from_raw_in: 1 bytes for shape [1] dtype String, expected 0");
  // Undefined has no element size, so this fails with the overflow message even though [1] counts
  // a single element.
  auto undefined = Tensor::from_host_data(DataType::Undefined, {1}, {});
  EXPECT_EQ(undefined.error().message(),
            "shape element count overflows usize for value Tensor::from_raw_in (dims [1])");
  // The product is checked in order, so a later 0 does not hide an overflow.
  const uint64_t big = uint64_t(1) << 40;
  // 2^40 * 2^40 is 2^80, past 64 bits, so the second extent already overflows.
  auto overflow = Tensor::from_host_data(DataType::Uint8, {big, big, 0}, {});
  EXPECT_EQ(overflow.error().message(),
            "shape element count overflows usize for value Tensor::from_raw_in (dims [1099511627776, 1099511627776, "
            "0])");
  // allocate_cpu words the two failures differently: Undefined fails at the byte count, the
  // oversized shape at the element count before it.
  EXPECT_EQ(Tensor::allocate_cpu(DataType::Undefined, {2}).error().message(),
            "internal executor error: Tensor::allocate_cpu: byte count overflows for shape [2] dtype Undefined");
  EXPECT_EQ(Tensor::allocate_cpu(DataType::Uint8, {big, big, 0}).error().message(),
            "internal executor error: Tensor::allocate_cpu: element count overflows for shape [1099511627776, "
            "1099511627776, 0]");
  EXPECT_EQ(Tensor::allocate_cpu(DataType::Float16, {3})->byte_size(), 6u);
}

TEST(Tensor, OverwriteBytes) {
  auto t = Tensor::from_host_data(DataType::Float32, {2}, f32_bytes({1, 2}));
  ASSERT_TRUE(t);
  // 4 bytes would fill one of the two floats; a partial write is refused as a whole.
  auto bad = t->overwrite_bytes(std::vector<uint8_t>(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "internal executor error: Tensor::overwrite_bytes: got 4 bytes for shape [2] dtype Float32, expected 8");
  EXPECT_EQ(to_vec(t->host_bytes()), f32_bytes({1, 2}));  // unchanged after the refusal
  ASSERT_TRUE(t->overwrite_bytes(f32_bytes({5, 6})));
  EXPECT_EQ(to_vec(t->host_bytes()), f32_bytes({5, 6}));
}

TEST(Tensor, CloneIsIndependent) {
  // Declared before the tensors, so it outlives a hook that still points to it when the test ends.
  std::atomic<int> hook_drops{0};
  // Counts the destruction of the hook's live state. A move sets the source's pointer to null, so
  // the temporaries left behind while the pair travels into the hook do not count; otherwise the
  // total would pass 1.
  struct Probe {
    std::atomic<int>* drops;
    explicit Probe(std::atomic<int>* d) : drops(d) {}
    Probe(Probe&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
    ~Probe() {
      if (drops) ++*drops;
    }
  };
  // A tensor over borrowed memory that a release hook keeps alive.
  auto backing = std::make_shared<std::vector<uint8_t>>(f32_bytes({1, 2, 3}));
  auto source = Tensor::from_record(
      BufferRecord(ep::DeviceBuffer::from_borrowed_parts(backing->data(), {}, backing->size(), 0),
                   session_host_provider(),
                   make_release_hook(std::make_pair(backing, Probe(&hook_drops)))),
      DataType::Float32, {3});
  ASSERT_TRUE(source);
  auto copy = source->try_clone();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->data_ptr(), source->data_ptr());
  EXPECT_EQ(to_vec(copy->host_bytes()), f32_bytes({1, 2, 3}));
  ASSERT_TRUE(copy->overwrite_bytes(f32_bytes({9, 9, 9})));
  EXPECT_EQ(to_vec(source->host_bytes()), f32_bytes({1, 2, 3}));
  // The copy owns its memory and outlives the original and its hook.
  *source = std::move(*Tensor::from_host_data(DataType::Uint8, {}, std::vector<uint8_t>{0}));
  // Assigning over source lets go of its old record, which must drop the hook state exactly once.
  // A count of 0 would mean that something, such as the clone, still held it.
  EXPECT_EQ(hook_drops.load(), 1);
  EXPECT_EQ(to_vec(copy->host_bytes()), f32_bytes({9, 9, 9}));
  EXPECT_EQ(copy->provider(), session_host_provider());
}

TEST(Tensor, HostFillFromStridedView) {
  const std::vector<uint8_t> src = f32_bytes({0, 1, 2, 3, 4, 5});
  const std::vector<uint64_t> view_shape = {3, 2};
  const std::vector<int64_t> strides = {1, 3};
  // Strides count elements, so entry [i, j] is read from index i * 1 + j * 3. Row 0 gives 0 and 3,
  // row 1 gives 1 and 4, row 2 gives 2 and 5: the transpose of a 2 by 3 array. The last two
  // numbers are the byte offset and the element size.
  auto t = Tensor::from_host_fill(DataType::Float32, {3, 2}, {src, view_shape, strides, 0, 4});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(to_vec(t->host_bytes()), f32_bytes({0, 3, 1, 4, 2, 5}));
  // A view that reaches past its source is refused before anything is read.
  auto outside = Tensor::from_host_fill(DataType::Float32, {3, 2}, {src, view_shape, strides, 8, 4});
  // The farthest element has index 2 * 1 + 1 * 3 = 5 and ends 24 bytes after the view's start.
  // Starting at byte 8 moves that end to 32, past the 24 source bytes.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "invalid tensor view: view addresses bytes [8, 32) outside backing allocation [0, 24)");
  // A view that does not hold the tensor's elements is refused too.
  auto mismatch = Tensor::from_host_fill(DataType::Float32, {4, 2}, {src, view_shape, strides, 0, 4});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "internal executor error: Tensor::from_host_fill: a view of shape [3, 2] with 4-byte elements cannot fill "
            "shape [4, 2] dtype Float32");
  EXPECT_EQ(Tensor::from_host_fill(DataType::Undefined, {1}, {}).error().message(),
            "shape element count overflows usize for value Tensor::from_host_fill (dims [1])");
}

TEST(Tensor, DeviceOutputDownload) {
  ProviderHandle host = session_host_provider();
  auto src = Tensor::from_host_data(DataType::Int32, {2}, std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0});
  ASSERT_TRUE(src);
  // The host provider plays the device here, so the downloaded bytes can be compared directly with
  // the source tensor's.
  auto copy = check_device_output_download(host, src->buffer(), DataType::Int32, {2});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(to_vec(copy->host_bytes()), to_vec(src->host_bytes()));
  auto mismatch = check_device_output_download(host, src->buffer(), DataType::Int32, {3});
  EXPECT_EQ(mismatch.error().message(),
            "internal executor error: device output has 8 bytes but its host tensor allocation has 12");
}

TEST(Tensor, HostBytesOffHostIsABrokenInvariant) {
  std::vector<uint8_t> memory(4);
  // This is ordinary host memory labelled as Cuda, so no GPU is needed. The provider is the host
  // one too, yet is_host() must be false: the buffer's device id decides.
  auto t = Tensor::from_record(BufferRecord(ep::DeviceBuffer::from_borrowed_parts(
                                                memory.data(), {ir::DeviceType::Cuda, 0}, memory.size(), 0),
                                            session_host_provider()),
                               DataType::Float32, {1});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->is_host());
  // Asking for host bytes off the host throws instead of returning an error value. FAIL is reached
  // only when nothing was thrown.
  try {
    (void)t->host_bytes();
    FAIL();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "host_bytes on non-host device DeviceId { device_type: Cuda, index: 0 }");
  }
  EXPECT_EQ(Tensor::from_record(BufferRecord::borrowed(ep::DeviceBuffer::from_borrowed_parts(memory.data(), {}, 4, 0)),
                                DataType::Float32, {1})
                .error()
                .message(),
            "internal executor error: Tensor::from_record: the storage record has no provider");
  EXPECT_EQ(Tensor::from_record(BufferRecord(ep::DeviceBuffer::from_borrowed_parts(memory.data(), {}, 4, 0),
                                             session_host_provider()),
                                DataType::Float32, {2})
                .error()
                .message(),
            "internal executor error: Tensor::from_record: a buffer of 4 bytes cannot hold shape [2] dtype Float32 (8 "
            "bytes)");
}

TEST(SharedTensorBuffer, LastHolderTakesTheRecordBack) {
  auto t = Tensor::from_host_data(DataType::Uint8, {3}, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(t);
  // Kept to show that neither sharing the tensor nor taking the record back moves its bytes.
  const void* ptr = t->data_ptr();
  SharedTensorBuffer shared = std::move(*t).into_shared();
  SharedTensorBuffer alias = shared;
  EXPECT_EQ(shared.use_count(), 2);
  // With two holders the call yields nothing and leaves `shared` its reference, despite the
  // std::move. That is why the count is still 2 and `shared` can be used again below.
  EXPECT_FALSE(std::move(shared).try_into_record().has_value());  // still read through the alias
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(alias.buffer().ptr(), ptr);
  // Overwriting the alias drops its reference, which makes `shared` the last holder.
  alias = SharedTensorBuffer(BufferRecord());
  auto record = std::move(shared).try_into_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->buffer().ptr(), ptr);
}

}  // namespace
}  // namespace ostrel::session
