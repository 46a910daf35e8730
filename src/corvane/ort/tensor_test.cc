/*
 * Checks tensors through their public interface, mostly by comparing whole error messages, so a
 * reworded message fails here as surely as a changed rule. Typical cases build a tensor from a
 * small host vector, run one operation and read the result back with a to_vec call, which makes
 * those readers part of nearly every check. Argmax is also compared with a plain scalar scan over
 * random rows. The last cases share one allocator between threads and force two threads to meet
 * inside an IoBinding, using promises to fix the order of events.
 */
#include "corvane/ort/tensor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "corvane/ort/env.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"
#include "corvane/ort/test_util.h"
#include "support/half.h"

namespace corvane::ort {
namespace {

// Success maps to an empty string, so comparing with an expected message also fails, with a
// readable difference, when a call that should be refused succeeds.
std::string err(const Status& s) { return s ? std::string() : s.error().message(); }
template <typename T>
std::string err(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

TEST(ElementTypes, OnnxNumbersOutsideTheTableAreRefused) {
  EXPECT_EQ(*element_type_from_onnx(19), ElementType::Float8E5M2);
  // The bound equals the number of ElementType enumerators, which run without gaps from 0
  // (Float32) to 13 (Bool). A new enumerator needs a higher bound here, or its round trip goes
  // unchecked.
  for (int n = 0; n < 14; ++n) {
    auto t = static_cast<ElementType>(n);
    EXPECT_EQ(*element_type_from_onnx(element_type_to_onnx(t)), t);
  }
  // 18 and 20 sit on either side of the accepted 19, so the mapping cannot be a plain range test.
  for (int n : {18, 8, 11, 0, 14, 20, 21, -1})
    EXPECT_EQ(err(element_type_from_onnx(n)), fmt::format("Invalid argument: unsupported ONNX tensor element data type: {}", n));
}

TEST(TensorConstruction, ShapeAndLengthChecks) {
  std::vector<float> six{1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(OrtTensor::from_vec_f32(six, {2, 3}));
  EXPECT_EQ(err(OrtTensor::from_vec_f32(six, {2, 4})),
            "Invalid argument: data length 6 doesn't match shape [2, 4] (expected 8)");
  EXPECT_EQ(err(OrtTensor::from_vec_f32(six, {2, -1})),
            "Invalid argument: tensor shape contains negative dimension: [2, -1]");
  // The product, 2^65 - 4, does not fit in 64 bits. The overflow has to be reported in place of a
  // length mismatch computed from a wrapped product.
  EXPECT_EQ(err(OrtTensor::from_vec_f32({}, {INT64_MAX, 4})),
            fmt::format("Invalid argument: tensor shape too large: [{}, 4]", INT64_MAX));
  // An empty shape is a scalar: the product of no dimensions is 1, so exactly one value is needed.
  auto scalar = OrtTensor::from_vec_f32({7}, {});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar->to_vec_f32(), std::vector<float>{7});
  // A zero dimension is valid and gives zero elements. The data_ptr check below looks at whether
  // the call succeeded, not at the pointer it returned.
  auto empty = OrtTensor::from_vec_f32({}, {0, 4});
  ASSERT_TRUE(empty) << err(empty);
  EXPECT_TRUE(empty->data_ptr());
  EXPECT_TRUE(empty->to_vec_f32()->empty());
  EXPECT_EQ(err(OrtTensor::from_f32_as(six, {6}, ElementType::Int32)),
            "Invalid argument: cannot build a Int32 tensor from f32 data");
}

TEST(TensorConstruction, RawBytesLengthAndAlignment) {
  EXPECT_EQ(err(OrtTensor::from_raw_bytes(std::vector<uint8_t>(11), {3}, ElementType::Float32)),
            "Invalid argument: raw tensor byte length 11 does not match a Float32 tensor of shape [3] (expected 12 "
            "bytes)");
  // Bytes at an odd address are copied into an aligned buffer.
  std::vector<uint8_t> backing(17);
  for (size_t i = 0; i < backing.size(); ++i) backing[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> odd(backing.begin() + 1, backing.end());
  auto t = OrtTensor::from_raw_bytes(odd, {4}, ElementType::Int32);
  ASSERT_TRUE(t) << err(t);
  EXPECT_EQ(*t->to_raw_bytes(), odd);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*t->data_ptr()) % 8, 0u);
  // Any nonzero byte reads back as true, not just 1.
  auto b = OrtTensor::from_raw_bytes({0, 2, 255}, {3}, ElementType::Bool);
  EXPECT_EQ(*b->to_vec_bool(), (std::vector<bool>{false, true, true}));
}

TEST(TensorConstruction, Bfloat16RoundingFromF32) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // Rounding is to nearest, ties to even, on the upper 16 bits. 0x3F808000 is exactly halfway and
  // stays at the even 0x3F80, 0x3F818000 is halfway above an odd value and goes up to 0x3F82, and
  // 0x3F808001 is just past halfway. The largest finite float carries into the exponent and
  // becomes infinity. 0x7F800001 is a NaN whose payload lies wholly in the dropped bits, so plain
  // truncation would turn it into infinity; the result must stay a NaN.
  for (const Case& c : {Case{0x3F808000u, 0x3F80}, Case{0x3F818000u, 0x3F82}, Case{0x3F808001u, 0x3F81},
                        Case{0x7F7FFFFFu, 0x7F80}, Case{0x7F800001u, 0x7FC0}, Case{0xFFC00000u, 0xFFC0}}) {
    EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(c.in)), c.out) << std::hex << c.in;
  }
  auto t = OrtTensor::from_f32_as(std::vector<float>{1.0f, std::numeric_limits<float>::max()}, {2}, ElementType::BFloat16);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->to_vec_bf16_bits(), (std::vector<uint16_t>{0x3F80, 0x7F80}));
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so it rounds to infinity
  // (0x7C00).
  auto h = OrtTensor::from_f32_as(std::vector<float>{1.5f, 65520.0f}, {2}, ElementType::Float16);
  EXPECT_EQ(*h->to_vec_f16_bits(), (std::vector<uint16_t>{0x3E00, 0x7C00}));
  EXPECT_EQ(*h->to_vec_f32_lossy(), (std::vector<float>{1.5f, std::numeric_limits<float>::infinity()}));
}

TEST(TensorViews, AliasesShareTheOwnersMemory) {
  auto owner = std::make_shared<OrtTensor>(*OrtTensor::from_vec_f32({0, 1, 2, 3, 4, 5, 6, 7}, {2, 4}));
  // Offsets count elements, not bytes: 4 is the start of the second row.
  auto row = OrtTensor::alias_at(owner, 4, {1, 4});
  ASSERT_TRUE(row) << err(row);
  EXPECT_EQ(*row->to_vec_f32(), (std::vector<float>{4, 5, 6, 7}));
  EXPECT_EQ(err(OrtTensor::alias_at(owner, 5, {1, 4})),
            "Invalid argument: alias shape [1, 4] at element offset 5 needs 9 elements, past the end of owner shape "
            "[2, 4] with 8 elements");
  // Unchecked, the sum would wrap to 1 and pass the bounds test.
  EXPECT_EQ(err(OrtTensor::alias_at(owner, UINT64_MAX, {2})),
            fmt::format("Invalid argument: alias offset {} plus 2 elements overflows", UINT64_MAX));
  // An empty view may start right at the end, since 8 + 0 does not exceed 8.
  EXPECT_TRUE(OrtTensor::alias_at(owner, 8, {0}));
  float one = 100;
  // The write offset is relative to the view: element 1 of the row is element 4 + 1 = 5 of the
  // owner.
  ASSERT_TRUE(row->write_raw_bytes_at(1, {reinterpret_cast<uint8_t*>(&one), 4}));
  EXPECT_EQ((*owner->to_vec_f32())[5], 100.0f);

  auto shared = row->try_share();
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((**shared).shape(), row->shape());
  // The owner holds its own vector and is not an alias, so the optional comes back empty.
  EXPECT_FALSE(owner->try_share());
  owner.reset();  // the views keep the owner alive
  EXPECT_EQ(*(**shared).to_vec_f32(), (std::vector<float>{4, 100, 6, 7}));

  auto v = OrtTensor::view(*OrtTensor::from_vec_i64({1, 2, 3, 4}, {4}), {2, 2});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->shape(), (Shape{2, 2}));
  EXPECT_EQ(*v->to_vec_i64(), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(HostAccess, TypeChecksWritersAndTheirRanges) {
  auto h = OrtTensor::from_vec_f16_bits({0, 0}, {2});
  EXPECT_EQ(err(h->to_vec_f32()), "Invalid argument: requested f32 data from Float16 tensor");
  EXPECT_EQ(err(h->to_vec_i64()), "Invalid argument: requested i64 data from Float16 tensor");
  auto ints = OrtTensor::from_vec_i64({0, 0, 0, 0}, {4});
  EXPECT_EQ(err(ints->to_vec_f32_lossy()), "Invalid argument: cannot widen Int64 tensor to f32");
  EXPECT_EQ(err(ints->fill_i64_range(3, 2, 9)), "Invalid argument: fill_i64_range end 5 exceeds tensor capacity 4");
  EXPECT_EQ(err(ints->fill_i64_range(UINT64_MAX, 2, 9)), "Invalid argument: fill_i64_range range overflows usize");
  // An empty range at the very end is accepted, while the wrapping range above is refused.
  EXPECT_TRUE(ints->fill_i64_range(4, 0, 9));
  EXPECT_TRUE(ints->fill_i64_range(1, 2, 9));
  EXPECT_TRUE(ints->write_i64_prefix(std::vector<int64_t>{5}));
  // The fill put 9 at indices 1 and 2, then the prefix write replaced only index 0.
  EXPECT_EQ(*ints->to_vec_i64(), (std::vector<int64_t>{5, 9, 9, 0}));
  EXPECT_EQ(err(ints->write_i64_prefix(std::vector<int64_t>(5))),
            "Invalid argument: write_i64_prefix length 5 exceeds tensor capacity 4");
  EXPECT_EQ(err(h->fill_i64_range(0, 1, 1)), "Invalid argument: fill_i64_range requires an Int64 tensor, got Float16");
  auto i32 = OrtTensor::from_raw_bytes(std::vector<uint8_t>(8), {2}, ElementType::Int32);
  EXPECT_EQ(err(i32->write_raw_bytes_at(0, std::vector<uint8_t>(6))),
            "Invalid argument: write_raw_bytes_at got 6 bytes, which is not a whole number of Int32 elements (4 bytes "
            "each)");
  // Element 1 alone would fit, but the write is refused as a whole rather than cut short.
  EXPECT_EQ(err(i32->write_raw_bytes_at(1, std::vector<uint8_t>(8))),
            "Invalid argument: write_raw_bytes_at would write elements 1..3 of a tensor with 2 elements (shape [2])");
  EXPECT_EQ(*i32->to_raw_bytes(), std::vector<uint8_t>(8));  // a failed writer wrote nothing
}

TEST(HostAccess, CopiesBetweenTensors) {
  auto a = OrtTensor::from_vec_f32({1, 2}, {2});
  auto b = OrtTensor::from_vec_f16_bits({0, 0}, {2});
  EXPECT_EQ(err(OrtTensor::copy_from(*a, *b)),
            "Invalid argument: CUDA tensor copy requires identical tensors, destination Float32 [2], source Float16 [2]");
  EXPECT_EQ(err(OrtTensor::copy_from_async(*a, *a, nullptr)),
            "Invalid argument: asynchronous CUDA tensor copy requires device-resident tensors");
  auto c = OrtTensor::from_vec_f32({0, 0}, {2});
  ASSERT_TRUE(OrtTensor::copy_from(*c, *a));
  EXPECT_EQ(*c->to_vec_f32(), (std::vector<float>{1, 2}));
  auto host = a->to_host();
  ASSERT_TRUE(host) << err(host);
  // The source is already in host memory, yet the result is a tensor with OrtOwned storage rather
  // than the source's vector.
  EXPECT_TRUE(std::holds_alternative<OrtTensor::OrtOwned>(host->storage()));
  EXPECT_EQ(*host->to_vec_f32(), (std::vector<float>{1, 2}));
  auto bools = OrtTensor::from_raw_bytes({1, 0, 1}, {3}, ElementType::Bool);
  auto clone = bools->clone_to_host();
  ASSERT_TRUE(clone);
  EXPECT_EQ(*clone->to_vec_bool(), (std::vector<bool>{true, false, true}));
}

TEST(HostAccess, ArgmaxOfTheLastRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> row;
    uint32_t index;
  };
  // Ties go to the lowest index and NaNs are skipped. Negative infinity still counts as a value,
  // so it beats a NaN before it; a row of nothing but NaNs gives 0.
  for (const Case& c : {Case{{1, 3, 3}, 1}, Case{{nan, nan}, 0}, Case{{nan, -inf}, 1}, Case{{-inf, inf, inf}, 1}}) {
    auto t = OrtTensor::from_vec_f32(c.row, {1, static_cast<int64_t>(c.row.size())});
    EXPECT_EQ(*t->argmax_last_row(), c.index);
    auto h = OrtTensor::from_f32_as(c.row, {1, static_cast<int64_t>(c.row.size())}, ElementType::Float16);
    EXPECT_EQ(*h->argmax_last_row(), c.index);
  }
  std::vector<float> big(10000, 0.5f);
  big[100] = big[5000] = 7.0f;
  auto h = OrtTensor::from_f32_as(big, {1, 10000}, ElementType::Float16);
  EXPECT_EQ(*h->argmax_last_row(), 100u);
  // Only the last row, {0, 1}, is searched, and the index is relative to that row. Searching the
  // whole tensor would find the 9 and return 0; a flat index would be 3.
  auto rows = OrtTensor::from_vec_f32({9, 0, 0, 1}, {2, 2});
  EXPECT_EQ(*rows->argmax_last_row(), 1u);
  EXPECT_EQ(err(OrtTensor::from_vec_f32({}, {0, 5})->argmax_last_row()),
            "Invalid argument: argmax_last_row row size 5 exceeds tensor length 0");
  EXPECT_EQ(err(OrtTensor::from_vec_f32({1}, {})->argmax_last_row()),
            "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []");
  EXPECT_EQ(err(OrtTensor::from_vec_i64({1}, {1})->argmax_last_row()),
            "Invalid argument: argmax_last_row does not support Int64 logits");
}

// The vector scan picks the index the plain scalar scan picks, for rows of
// every length around its block size and full of NaNs, infinities, signed
// zeros and ties.
TEST(HostAccess, ArgmaxMatchesTheScalarScan) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The order matters, because each row draws from a prefix of this list. With one or two kinds
  // the row is all NaN, and infinities join from the third entry on.
  const float pool[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, 1.0f, -1.0f, 2.5f, std::numeric_limits<float>::max(),
                        std::numeric_limits<float>::denorm_min()};
  auto scalar = [](const std::vector<float>& v) -> uint32_t {
    float m = -std::numeric_limits<float>::infinity();
    for (float x : v)
      if (!std::isnan(x) && x > m) m = x;
    // If the maximum is still negative infinity, the row holds only NaNs and negative infinities,
    // and the first non-NaN wins. Otherwise equality finds the first maximum, and it treats 0.0
    // and -0.0 as the same value.
    for (size_t i = 0; i < v.size(); ++i)
      if (m != -std::numeric_limits<float>::infinity() ? v[i] == m : !std::isnan(v[i])) return static_cast<uint32_t>(i);
    return 0;
  };
  // The fixed seed repeats the same small rows on every run, so the printed n and trial identify a
  // failing one.
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 70; ++n) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<float> row(n);
      // Few distinct values, so that ties and all-special rows are common.
      const size_t kinds = 1 + rng() % std::size(pool);
      for (float& x : row) x = pool[rng() % kinds];
      auto t = OrtTensor::from_vec_f32(row, {1, static_cast<int64_t>(n)});
      ASSERT_EQ(*t->argmax_last_row(), scalar(row)) << "n " << n << " trial " << trial;
    }
  }
  std::vector<float> vocab(32000);
  for (float& x : vocab) x = std::uniform_real_distribution<float>(-10, 10)(rng);
  // The other values stay below 10, so the sole maximum is the last element and a scan that stops
  // early cannot find it.
  vocab[31999] = 11.0f;
  EXPECT_EQ(*OrtTensor::from_vec_f32(vocab, {1, 32000})->argmax_last_row(), 31999u);
}

TEST(Allocators, DefaultCpuAllocatorIsSharedAndNeverReleased) {
  // Each result is dropped at once. The allocator obtained afterwards must still serve both
  // threads, 2 * 50 = 100 allocations in all.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(OrtAllocator::default_cpu());
  auto alloc = OrtAllocator::default_cpu();
  ASSERT_TRUE(alloc);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (OrtTensor::allocate({4}, ElementType::Int64, *alloc)) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  auto t = OrtTensor::allocate_cpu({2, 3}, ElementType::Float16);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->device_id(), 0);
  EXPECT_TRUE(*t->is_host_accessible());
  EXPECT_EQ(err(OrtTensor::allocate_cpu({-1}, ElementType::Float16)),
            "Invalid argument: tensor shape contains negative dimension: [-1]");
}

TEST(IoBindingUse, ThreadsNulNamesAndEmptyOutputs) {
  auto env = OrtEnv::acquire("corvane-test");
  ASSERT_TRUE(env);
  SessionConfig c;
  c.providers = {cpu_provider_spec()};
  auto session = create_session(*env, (testing::models() / "f32.onnx").string(), c);
  ASSERT_TRUE(session) << err(session);
  // The session is declared before the binding that borrows it, so it is destroyed after it.
  auto binding = IoBinding::create(SessionRef::borrow(**session));
  ASSERT_TRUE(binding);
  auto values = binding->output_values({});
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->empty());
  auto a = OrtTensor::from_vec_f32(std::vector<float>(6, 1), {2, 3});
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  EXPECT_EQ(err(binding->bind_input(std::string("a\0x", 3), *a)), std::string("Invalid argument: name contains NUL: ") + std::string("a\0x", 3));

  // While one thread is inside, another is refused at once.
  testing::CapturedDiagnostics diag;
  // The two promises make the overlap certain: one reports that the holder has entered, the other
  // keeps it there until the refusal has been observed.
  std::promise<void> inside, leave;
  std::thread holder([&] {
    // The guard lives until the lambda returns, so the binding stays occupied during the wait.
    auto g = binding->owner().enter("output_values");
    inside.set_value();
    leave.get_future().wait();
  });
  inside.get_future().wait();
  std::string refused;
  std::thread other([&] {
    auto st = binding->bind_input("a", *a);
    if (!st) refused = st.error().message();
  });
  // This join comes before the holder is let go, so a bind_input that waited for its turn would
  // hang here.
  other.join();
  EXPECT_TRUE(refused.starts_with("IoBinding is in use by thread ")) << refused;
  // The message names the refused operation, not the holder's output_values.
  EXPECT_NE(refused.find("(operation `bind_input`;"), std::string::npos);
  leave.set_value();
  holder.join();
  // Free again: any thread may use it.
  std::thread later([&] { EXPECT_TRUE(binding->bind_input("a", *a)); });
  later.join();
  // Neither the refusal nor the later use from another thread may log at Error level.
  EXPECT_TRUE(diag.messages(runtime_config::Level::Error).empty());
}

}  // namespace
}  // namespace corvane::ort
