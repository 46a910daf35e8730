/*
 * Checks how weight bytes named by an ONNX model reach memory: the textual path rules, the mapping
 * of files, the loading of inline and external initializers, and the arithmetic for weight totals
 * and per-expert byte ranges. Small builders near the top make protos that a test can bend into an
 * invalid shape, and names_for gives each initializer the id by which the test later finds it in
 * the store. Tests that touch files work in a TempDir, and the ExternalWeightsTest fixture also
 * moves the process into it so that error texts show short relative paths. Several tests depend on
 * order, because they change a file, withdraw bytes or drop a store and then look at what is left.
 */
#include "ostrel/loader/weights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "ostrel/loader/mapping_guard.h"
#include "ostrel/loader/path_policy.h"
#include "ostrel/loader/test_util.h"

namespace ostrel::loader {
namespace {

namespace fs = std::filesystem;
using onnx::LoadError;

// Type 1 is reported as Float32 by the loader. The dims and the data are not compared here, so a
// caller can build a tensor whose shape asks for more than it holds, such as shape {4} with two
// floats.
onnx::TensorProto float_tensor_inline(std::string name, std::vector<int64_t> dims, std::vector<float> data) {
  onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = 1;
  t.dims = std::move(dims);
  t.float_data = std::move(data);
  return t;
}

// None of these paths exist on disk, so the verdict has to come from the text alone. An accepted
// path is joined as written: "./sub/w.bin" keeps its "./" in the result.
TEST(PathPolicyTest, LexicalRules) {
  struct Case {
    const char* rel;
    std::optional<std::string_view> reason;
    const char* joined;
  };
  for (const Case& c : {
           Case{"../w.bin", kParentTraversalNotAllowed, ""},
           Case{"a/../../w.bin", kParentTraversalNotAllowed, ""},
           Case{"/etc/passwd", kAbsolutePathsNotAllowed, ""},
           Case{"w.bin", std::nullopt, "models/w.bin"},
           Case{"./sub/w.bin", std::nullopt, "models/./sub/w.bin"},
       }) {
    auto r = check_relative_path("models", c.rel);
    // A case without a reason is one that must be accepted, and only then is the joined path
    // compared.
    if (c.reason) {
      ASSERT_FALSE(r.has_value()) << c.rel;
      EXPECT_EQ(r.error(), *c.reason) << c.rel;
    } else {
      ASSERT_TRUE(r.has_value()) << c.rel;
      EXPECT_EQ(*r, c.joined);
    }
  }
  // An empty model directory adds no separator. A leading "/" here would turn a relative path into
  // an absolute one.
  EXPECT_EQ(*check_relative_path("", "w.bin"), "w.bin");
}

TEST(PathPolicyTest, ModelDirAndTextprotoExtension) {
  // Only the last component is cut off and nothing is resolved, so "a/b/.." gives "a/b". A bare
  // file name gives an empty directory, while an empty path and the root itself, which have no
  // last component to cut, give ".".
  EXPECT_EQ(model_dir_of("m.onnx"), "");
  EXPECT_EQ(model_dir_of("models/m.onnx"), "models");
  EXPECT_EQ(model_dir_of("/m.onnx"), "/");
  EXPECT_EQ(model_dir_of("a/b/.."), "a/b");
  EXPECT_EQ(model_dir_of(""), ".");
  EXPECT_EQ(model_dir_of("/"), ".");
  EXPECT_TRUE(has_textproto_extension("m.textproto"));
  EXPECT_TRUE(has_textproto_extension("dir/m.TextProto"));
  // A name that starts with its only dot counts as all stem and no extension, as in
  // std::filesystem. The match ignores case and looks at the last extension only.
  EXPECT_FALSE(has_textproto_extension(".textproto"));
  EXPECT_FALSE(has_textproto_extension("m.onnx"));
  EXPECT_FALSE(has_textproto_extension("m.textproto.bin"));
  // Two spellings of one path must give the same key, otherwise the same file would be treated as
  // two.
  EXPECT_EQ(path_key("a/./b"), path_key("a//b"));
}

TEST(PathPolicyTest, SymlinkOutOfTheDirectoryIsRefusedWhenOpened) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "model" / "sub");
  write_file(tmp.path() / "secret.bin", std::string(16, 'x'));
  write_file(tmp.path() / "model" / "ok.bin", std::string(16, 'x'));
  // Both links have harmless names inside the model directory, so the lexical rules could not tell
  // them apart. Only their targets differ, which is why the decision falls when the file is
  // opened.
  fs::create_symlink(tmp.path() / "secret.bin", tmp.path() / "model" / "link.bin");
  fs::create_symlink(tmp.path() / "model" / "ok.bin", tmp.path() / "model" / "sub" / "inside.bin");
  std::string dir = (tmp.path() / "model").string();
  auto outside = MappedFile::map(dir + "/link.bin", false, dir);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, MapFailure::Kind::OutsideDirectory);
  EXPECT_TRUE(MappedFile::map(dir + "/ok.bin", false, dir).has_value());
  EXPECT_TRUE(MappedFile::map(dir + "/sub/inside.bin", false, dir).has_value());  // a link that stays inside
  EXPECT_TRUE(MappedFile::map(dir + "/link.bin", false).has_value());              // no confinement asked
  EXPECT_TRUE(lies_within("/a/b", "/a/b/c"));
  // The comparison goes by whole components: "/a/b" is a string prefix of "/a/bc" but not its
  // parent. A directory does not lie within itself either.
  EXPECT_FALSE(lies_within("/a/b", "/a/bc"));
  EXPECT_FALSE(lies_within("/a/b", "/a/b"));
}

// A file truncated by someone else while it is mapped: reading the lost
// pages under a guard gives zeros and a report instead of SIGBUS.
TEST(MappedFileTest, TruncationUnderAGuardIsReportedNotFatal) {
  TempDir tmp;
  const std::string path = (tmp.path() / "cut.bin").string();
  const long page = ::sysconf(_SC_PAGESIZE);
  // Three pages, so that cutting the file down to one leaves page 0 backed by the file and page 2
  // wholly past its end.
  write_file(tmp.path() / "cut.bin", std::string(static_cast<size_t>(page) * 3, 'x'));
  auto file = MappedFile::map(path, false);
  ASSERT_TRUE(file.has_value());
  const uint8_t* data = (*file)->data();
  {
    MappingGuard guard(data, (*file)->size());
    EXPECT_EQ(data[0], 'x');
    ASSERT_EQ(::truncate(path.c_str(), page), 0);
    // Truncating alone raises nothing. The fault comes with the first read of a lost page, so the
    // guard must still be clear here.
    EXPECT_FALSE(guard.faulted());
    // The volatile read keeps the compiler from dropping or moving the load, which has to happen
    // between the two faulted() checks. The offset lands five bytes into the third page.
    volatile const uint8_t* lost = data + 2 * page + 5;
    EXPECT_EQ(*lost, 0);
    EXPECT_TRUE(guard.faulted());
    EXPECT_EQ(data[1], 'x');  // the pages still in the file read as before
  }
  // An empty range is a valid thing to guard, which matters because an empty file maps to a null
  // pointer and size 0.
  MappingGuard empty(nullptr, 0);
  EXPECT_FALSE(empty.faulted());
}

TEST(MappedFileTest, RegularFilesMapAndOthersAreRefused) {
  TempDir tmp;
  write_file(tmp.path() / "w.bin", "abcdef");
  write_file(tmp.path() / "empty.bin", "");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);

  auto file = MappedFile::map((tmp.path() / "w.bin").string(), true);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*file)->data()), (*file)->size()), "abcdef");
  EXPECT_GE((*file)->mapping_id(), 1u);
  EXPECT_TRUE(is_mapped((tmp.path() / "w.bin").string()));
  // Dropping the pointer ends the mapping, and is_mapped has to follow at once.
  file->reset();
  EXPECT_FALSE(is_mapped((tmp.path() / "w.bin").string()));

  auto empty = MappedFile::map((tmp.path() / "empty.bin").string(), false);
  ASSERT_TRUE(empty.has_value());
  // POSIX mmap refuses a length of zero, so an empty file has to succeed without a real mapping:
  // size 0 and null data.
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_EQ((*empty)->data(), nullptr);

  auto fifo = MappedFile::map((tmp.path() / "fifo").string(), false);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, MapFailure::Kind::Io);
  EXPECT_EQ(fifo.error().text, (tmp.path() / "fifo").string() + " is not a regular file");

  auto missing = MappedFile::map((tmp.path() / "nope").string(), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MapFailure::Kind::NotFound);
}

// The entries are stored in the given order and unchecked, so a test can leave out the location or
// pass a number that does not parse.
onnx::TensorProto external_tensor(std::string name, int32_t dtype, std::vector<int64_t> dims,
                                  std::vector<std::pair<std::string, std::string>> entries) {
  onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = dtype;
  t.dims = std::move(dims);
  t.data_location = onnx::TensorProto::EXTERNAL;
  for (auto& [k, v] : entries) t.external_data.push_back({k, v});
  return t;
}

onnx::ModelProto with_initializers(std::vector<onnx::TensorProto> tensors) {
  onnx::ModelProto m;
  // The graph is optional in the proto and must be created before its initializers can be set.
  m.graph.emplace().initializer = std::move(tensors);
  return m;
}

// Ids follow the position in the initializer list, starting at 0. Tests rely on this when they
// look up ValueId{1} for the second tensor. The model must have a graph.
ValueNameTable names_for(const onnx::ModelProto& m) {
  ValueNameTable names;
  uint32_t next = 0;
  for (const auto& t : m.graph->initializer) names.emplace(t.name, ir::ValueId{next++});
  return names;
}

// Runs in a temporary working directory holding models/w.bin (25 bytes,
// byte i has value i), so that relative paths show as written.
class ExternalWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    fs::create_directories(tmp_.path() / "models");
    std::string bytes;
    for (int i = 0; i < 25; ++i) bytes.push_back(static_cast<char>(i));
    write_file(tmp_.path() / "models" / "w.bin", bytes);
    fs::current_path(tmp_.path());
  }
  // Runs while tmp_ still exists, so the process has left the directory before the fixture
  // destroys it.
  void TearDown() override { fs::current_path(cwd_); }

  // Success comes back as the text "ok", so a tensor that is wrongly accepted shows up as a plain
  // text mismatch.
  std::string load_text(std::vector<onnx::TensorProto> tensors) {
    auto m = with_initializers(std::move(tensors));
    auto r = load_external_weights(m, "models", names_for(m));
    return r ? "ok" : r.error().message();
  }

  TempDir tmp_;
  fs::path cwd_;
};

TEST_F(ExternalWeightsTest, RefusalTexts) {
  constexpr int32_t kU8 = 2;
  struct Case {
    onnx::TensorProto tensor;
    std::string text;
  };
  // The windows are worked out against the 25-byte file. Offset 10 plus length 20 ends at 30, past
  // the end; the largest 64-bit offset plus 1 has no representable end and prints as None. For
  // shape [4] of Float32 the need is 4 * 4 = 16 bytes, so a stated length of 8 is too short, and
  // INT64_MAX * 4 elements overflow before any window is compared.
  std::vector<Case> cases = {
      {external_tensor("w", kU8, {20}, {{"location", "w.bin"}, {"offset", "10"}, {"length", "20"}}),
       "weight mmap failed: external initializer \"w\": window [10, Some(30)) exceeds file models/w.bin (25 bytes)"},
      {external_tensor("w", kU8, {1}, {{"location", "w.bin"}, {"offset", "18446744073709551615"}, {"length", "1"}}),
       "weight mmap failed: external initializer \"w\": window [18446744073709551615, None) exceeds file models/w.bin "
       "(25 bytes)"},
      {external_tensor("w", kU8, {1}, {{"location", "../w.bin"}}),
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {external_tensor("w", kU8, {1}, {{"location", "/w.bin"}}),
       "external data path rejected (absolute paths are not allowed): /w.bin"},
      {external_tensor("w\"q", kU8, {1}, {{"offset", "0"}}),
       "graph construction failed: external initializer \"w\\\"q\" missing 'location'"},
      {external_tensor("w", kU8, {1}, {{"location", "nope.bin"}}), "external data file not found: models/nope.bin"},
      {external_tensor("w", 1, {INT64_MAX, 4}, {{"location", "w.bin"}}),
       "graph construction failed: external initializer \"w\" geometry overflows for shape [9223372036854775807, 4] "
       "and dtype Float32"},
      // A window shorter than the shape would let a kernel read past it.
      {external_tensor("w", 1, {4}, {{"location", "w.bin"}, {"length", "8"}}),
       "graph construction failed: external initializer \"w\" window of 8 bytes is shorter than the 16 bytes of "
       "shape [4] and dtype Float32"},
      {float_tensor_inline("w", {4}, {1, 2}),
       "graph construction failed: initializer \"w\" holds 8 bytes but shape [4] of dtype Float32 needs 16"},
      // Clamping a negative extent would load an empty tensor in its place.
      {float_tensor_inline("w", {2, -3}, {}),
       "graph construction failed: initializer \"w\" has negative dimension -3 at axis 1"},
  };
  for (auto& c : cases) EXPECT_EQ(load_text({c.tensor}), c.text);
  // A window field that is not a plain decimal number would read other bytes.
  for (const char* key : {"offset", "length"}) {
    // A lone "+" is refused although a sign followed by digits is accepted, as the "+16" offset in
    // the next test shows.
    for (const char* bad : {"-4", "12abc", " 8", "0x8", "8.0", "1e1", "", "+"}) {
      EXPECT_EQ(load_text({external_tensor("w", kU8, {4}, {{"location", "w.bin"}, {key, bad}})}),
                fmt::format("graph construction failed: external initializer \"w\" has a malformed \"{}\" entry "
                            "\"{}\": expected a decimal unsigned 64-bit integer",
                            key, bad));
    }
  }
}

TEST_F(ExternalWeightsTest, WindowsOffsetsAndSharedMapping) {
  constexpr int32_t kU8 = 2;
  // No length is given, so each window takes its size from the shape: four Uint8 elements make 4
  // bytes. The first two locations spell the same file differently and must end up on one mapping.
  auto m = with_initializers({
      external_tensor("plus", kU8, {4}, {{"location", "w.bin"}, {"offset", "+16"}}),
      external_tensor("zero", kU8, {4}, {{"location", "./w.bin"}, {"offset", "0"}}),
      external_tensor("unknown", kU8, {4}, {{"location", "other.bin"}}),
  });
  auto names = names_for(m);
  names.erase("unknown");  // not in the table: skipped, its file never opened
  auto store = load_external_weights(m, "models", names);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->initializers().size(), 2u);
  EXPECT_EQ(store->mapping_count(), 1u);
  // Each byte of w.bin equals its own position, so the first byte of a window gives away the
  // offset that was used.
  auto first_byte = [&](uint32_t id) { return (*store->tensor_bytes(store->initializers().at(ir::ValueId{id})))[0]; };
  EXPECT_EQ(first_byte(0), 16);
  EXPECT_EQ(first_byte(1), 0);
  const auto& zero = store->initializers().at(ir::ValueId{1});
  EXPECT_EQ(zero.as<ir::InitializerData::External>()->length, 4u);
  auto window = store->mapped_window(zero);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(store->region_by_id(window->mapping_id)->size(), 25u);
  // Bytes 20 to 26 would end one past the 25-byte file. The bound is checked against the whole
  // mapping, not against one tensor's window.
  EXPECT_FALSE(store->window_ptr(window->mapping_id, 20, 6).has_value());
  EXPECT_FALSE(store->region_by_id(window->mapping_id + 1000).has_value());
  EXPECT_TRUE(is_mapped("models/w.bin"));
  // Assigning an error destroys the store held until now, and with it the last hold on the
  // mapping.
  store = tl::unexpected(LoadError(LoadError::Mmap{"dropped"}));
  EXPECT_FALSE(is_mapped("models/w.bin"));
}

TEST(HeldWeightsTest, WithdrawnBytesCloseTheirPagesUntilTheStoreGoes) {
  // Held blocks of several sizes (one too small for a whole page) are
  // withdrawn, one store moved over another holding withdrawn blocks too:
  // every store frees its blocks without faulting, since their pages are
  // opened again first.
  auto held = [](ExternalWeights& store, uint64_t bytes) {
    ir::TensorData t;
    t.dtype = ir::DataType::Uint8;
    t.dims = {bytes};
    t.data.assign(bytes, 7);
    return ir::InitializerData(*store.hold_inline_bytes(std::move(t)));
  };
  const std::vector<uint64_t> sizes{100, uint64_t{3} << 12, uint64_t{200} << 10, uint64_t{4} << 20};
  auto filled = [&](ExternalWeights& store) {
    std::vector<ir::InitializerData> out;
    for (uint64_t bytes : sizes) out.push_back(held(store, bytes));
    return out;
  };
  {
    ExternalWeights a, b;
    const auto in_a = filled(a), in_b = filled(b);
    for (const auto& data : in_a) {
      const auto before = a.tensor_bytes(data);
      ASSERT_TRUE(before.has_value());
      // A block of two pages or more contains a whole page wherever it starts. With 4096-byte
      // pages the 12288-byte block qualifies and the 100-byte one does not; with 16384-byte pages
      // 12288 falls short of 32768, so the expectation follows the system's page size.
      const bool whole_page =
          data.as<ir::InitializerData::External>()->length >= 2 * uint64_t(::sysconf(_SC_PAGESIZE));
      EXPECT_EQ(a.withdraw_held_bytes(data), whole_page);
      EXPECT_EQ(a.withdrawn(data), whole_page);
      EXPECT_FALSE(a.withdraw_held_bytes(data)) << "once";
      // The address stays, as the placeholder buffers hold.
      EXPECT_EQ(a.tensor_bytes(data)->data(), before->data());
    }
    // The total must exceed the 4 MiB of the largest block, so it has to include more than that
    // one.
    EXPECT_GT(a.withdrawn_bytes(), uint64_t{4} << 20);
    // The result is ignored because the 100-byte block is expected to return false.
    for (const auto& data : in_b) (void)b.withdraw_held_bytes(data);
    // The blocks b held so far are freed by this assignment while some are still withdrawn, and
    // those of a move in with their withdrawn state. Descriptors from in_a must now resolve
    // through b, and after the next move through c.
    b = std::move(a);
    EXPECT_TRUE(b.withdrawn(in_a.back()));
    ExternalWeights c(std::move(b));
    EXPECT_TRUE(c.withdrawn(in_a.back()));
    // A descriptor for a region the store does not hold is answered with false, not with an error.
    EXPECT_FALSE(c.withdraw_held_bytes(
        ir::InitializerData(ir::InitializerData::External{"missing", 0, 4096, ir::DataType::Uint8, {4096}})));
  }
  // The allocator hands the freed blocks out again: every byte writable.
  for (int round = 0; round < 4; ++round)
    for (uint64_t bytes : sizes) {
      std::vector<uint8_t> v(bytes, 1);
      EXPECT_EQ(v[bytes / 2], 1);
    }
}

TEST(TensorDataTest, InlineInitializersTakeOverTheDecodedBytes) {
  onnx::TensorProto raw;
  raw.name = "raw";
  raw.data_type = 1;
  raw.dims = {2};
  // These are 1.0f (0x3F800000) and 2.0f (0x40000000) in little-endian order, the same values the
  // typed tensor carries as floats, so both can be compared with one byte list.
  raw.raw_data = {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
  raw.float_data = {9.0f, 9.0f};  // raw_data wins when present
  onnx::TensorProto strings;
  strings.name = "s";
  strings.data_type = 8;
  strings.dims = {2};
  strings.string_data = {"a", "bc"};
  // The protos are copied into the model, so the local raw keeps its bytes for the comparisons
  // after the load has emptied the model's copy.
  auto m = with_initializers({raw, float_tensor_inline("typed", {2}, {1.0f, 2.0f}), strings});
  // Must be taken before loading, since the buffer changes owner there. Moving a vector keeps its
  // address, which is what shows that nothing was copied.
  const uint8_t* decoded = m.graph->initializer[0].raw_data.data();
  auto store = load_external_weights(m, ".", names_for(m));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const auto& inits = store->initializers();
  ASSERT_EQ(inits.size(), 3u);
  const auto& taken = inits.at(ir::ValueId{0}).as<ir::InitializerData::Inline>()->tensor;
  const auto& typed = inits.at(ir::ValueId{1}).as<ir::InitializerData::Inline>()->tensor;
  const auto& texts = inits.at(ir::ValueId{2}).as<ir::InitializerData::Inline>()->tensor;
  EXPECT_EQ(taken.data, raw.raw_data);
  EXPECT_EQ(taken.data.data(), decoded);  // moved, not copied
  EXPECT_EQ(taken.name, std::optional<std::string>("raw"));
  EXPECT_EQ(typed.data, raw.raw_data);  // 1.0f, 2.0f from float_data
  EXPECT_EQ(texts.strings, strings.string_data);
  EXPECT_TRUE(m.graph->initializer[0].raw_data.empty());
  EXPECT_EQ(m.graph->initializer[0].name, "raw");
}

TEST(TensorDataTest, TypedFieldsTakeTheirLowBytes) {
  onnx::TensorProto half;
  // Elements wider than the target type keep their low bytes, lowest first: 0x12345678 stored as
  // Float16 leaves 0x5678, that is 0x78, 0x56.
  half.int32_data = {0x3C00, 0x12345678};
  auto h = tensor_data_from_proto(half, ir::DataType::Float16, {2});
  EXPECT_EQ(h->data, (std::vector<uint8_t>{0x00, 0x3C, 0x78, 0x56}));
  onnx::TensorProto u32;
  u32.uint64_data = {0x1122334455667788ull};
  auto u = tensor_data_from_proto(u32, ir::DataType::Uint32, {1});
  EXPECT_EQ(u->data, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55}));
  onnx::TensorProto raw;
  raw.raw_data = {'a', 'b'};
  raw.int32_data = {7};
  EXPECT_EQ(tensor_data_from_proto(raw, ir::DataType::Uint8, {2})->data, (std::vector<uint8_t>{'a', 'b'}));
  onnx::TensorProto undefined;
  undefined.name = "t";
  EXPECT_EQ(tensor_data_from_proto(undefined, ir::DataType::Undefined, {}).error().message(),
            "unsupported ONNX data_type 0 at tensor \"t\"");
}

TEST(WeightEstimateTest, InlineAndExternalTotals) {
  EXPECT_EQ(model_weight_bytes(onnx::ModelProto()), std::make_pair(uint64_t{0}, uint64_t{0}));
  // Inline bytes come first in the pair: three floats make 12. The external total adds the stated
  // 4096 for "a" to 2 * 4 = 8 worked out from the shape for "b", which gives no length: 4104.
  auto m = with_initializers({external_tensor("a", 1, {2}, {{"location", "w"}, {"length", "4096"}}),
                              external_tensor("b", 1, {2}, {{"location", "w"}}), float_tensor_inline("c", {3}, {1, 2, 3})});
  EXPECT_EQ(model_weight_bytes(m), std::make_pair(uint64_t{12}, uint64_t{4104}));
}

TEST(ExpertWindowsTest, RangesAndStatuses) {
  ExpertTensorLayout layout;
  // With 4 bits and blocks of 32, this describes the same 64 by 32 bytes per expert as
  // expert_dims. Eight experts of 2048 bytes fill the 16384-byte tensor, so expert 1 starts at 100
  // + 2048 = 2148 in the file.
  layout.quantization = ExpertQuantization{4, 32, 2};
  layout.experts = 8;
  layout.expert_dims = {64, 32};
  std::vector<uint64_t> dims = {8, 64, 32};
  auto catalog = expert_windows_for_tensor(ir::DataType::Uint8, dims, 16384, layout, 100);
  ASSERT_EQ(catalog.status.kind, ExpertRegionStatus::Kind::Ranges);
  ASSERT_EQ(catalog.status.ranges.size(), 8u);
  EXPECT_EQ(catalog.status.ranges[1], (ExpertRange{1, 2148, 2048}));
  EXPECT_FALSE(catalog.path.has_value());
  // A tensor that is not a window of a mapped file has no ranges.
  EXPECT_EQ(expert_windows_for_tensor(ir::DataType::Uint8, dims, 16384, layout, std::nullopt).status.kind,
            ExpertRegionStatus::Kind::NotExternal);

  auto mismatch = expert_windows_for_tensor(ir::DataType::Uint8, dims, 16383, layout, 0);
  EXPECT_EQ(mismatch.status.kind, ExpertRegionStatus::Kind::ByteCountMismatch);
  EXPECT_EQ(mismatch.status.expected_bytes, 16384u);
  EXPECT_EQ(mismatch.status.actual_bytes, 16383u);

  // Changes the layout shared by the checks above, so it has to come after them.
  layout.quantization->bits = 3;
  auto bad_bits = expert_windows_for_tensor(ir::DataType::Uint8, dims, 16384, layout, 0);
  EXPECT_EQ(bad_bits.status.kind, ExpertRegionStatus::Kind::InvalidQuantization);
  EXPECT_EQ(bad_bits.status.text, "bits=3, block_size=32, blocks_per_row=2");

  EXPECT_EQ(expert_byte_window(UINT64_MAX, 2, "L").error(), "L start offset overflow");
  // The leading zero makes the true product 0, yet the other factors overflow on their own and
  // that must still be reported.
  EXPECT_EQ(checked_shape_product(std::vector<uint64_t>{0, UINT64_MAX, 2}, "L").error(), "L overflow");
  // 2^62 * 2 = 2^63 fits in an unsigned 64-bit integer but is one above the signed maximum, so
  // this limit is separate from plain overflow.
  EXPECT_EQ(checked_mul_isize(uint64_t{1} << 62, 2, "L").error(), "L exceeds isize::MAX");
}

}  // namespace
}  // namespace ostrel::loader
