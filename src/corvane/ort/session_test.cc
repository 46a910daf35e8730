/*
 * Runs small ONNX models through real sessions and checks results, error texts, provider fallback,
 * allocator reuse and threading. The helpers acquire an environment, open a model from the test
 * directory and build inputs, after which a test creates its session, runs it and compares the
 * outputs with stored files. The allocator tests share a fixture and count page faults of the
 * calling thread, so their writes have to stay on that thread. Counters that belong to the whole
 * process are compared with a value taken at the start of the test. Many messages are compared
 * word for word, so rewording one in the code means changing it here too.
 */
#include "corvane/ort/session.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvane/ort/env.h"
#include "corvane/ort/test_util.h"
#include "support/half.h"

namespace corvane::ort {
namespace {

using runtime_config::Level;
namespace fs = std::filesystem;

// Doesn't go through base_session_config, so session options and the fallback flag from the
// environment don't reach these tests.
SessionConfig cpu_config() {
  SessionConfig c;
  c.providers = {cpu_provider_spec()};
  return c;
}

// Throws because an ASSERT macro can't be used in a function that returns a value. GoogleTest
// reports the exception as a failure of the running test.
OrtEnv env_or_die() {
  auto env = OrtEnv::acquire("corvane-test");
  if (!env) throw std::runtime_error(env.error().message());
  return std::move(*env);
}

// Returns null after recording the failure, so callers assert on the pointer before using it. The
// streamed error is evaluated only when the check fails, which is when there is an error to read.
std::unique_ptr<OrtSession> open(const OrtEnv& env, const std::string& file) {
  auto s = create_session(env, (testing::models() / file).string(), cpu_config());
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Builds an input tensor of the case's element type from the generator's bytes.
Result<OrtTensor> input_of(const std::string& name, const std::string& input, const Shape& shape) {
  // The case name and input name make up the file name: `f32` and `a` give `f32.a.bin`.
  fs::path p = testing::models() / (name + "." + input + ".bin");
  if (name == "f32") return OrtTensor::from_vec_f32(testing::read_bin<float>(p), shape);
  if (name == "f16") return OrtTensor::from_vec_f16_bits(testing::read_bin<uint16_t>(p), shape);
  if (name == "i64") return OrtTensor::from_vec_i64(testing::read_bin<int64_t>(p), shape);
  // The remaining case is bool, which goes in as raw bytes because std::vector<bool> doesn't offer
  // contiguous elements.
  return OrtTensor::from_raw_bytes(testing::read_bytes(p), shape, ElementType::Bool);
}

// The name selects the model, its input files and its expected outputs, so a new case needs all of
// them in the models directory.
struct TypeCase {
  std::string name;
  ElementType type;
  Shape shape;
};
const TypeCase kTypeCases[] = {{"f32", ElementType::Float32, {2, 3}},
                               {"f16", ElementType::Float16, {4}},
                               {"i64", ElementType::Int64, {3, 2}},
                               {"bool", ElementType::Bool, {5}}};

// Named-input runs and IO-binding runs give onnxruntime's own answers.
TEST(SessionRun, NamedInputsAndBindingMatchOnnxRuntimeForEachType) {
  OrtEnv env = env_or_die();
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(c.name);
    auto session = open(env, c.name + ".onnx");
    ASSERT_TRUE(session);
    // Order matters as well as content, since the outputs are read by index below.
    EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(session->output_names(), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(session->inputs()[0].element_type, c.type);
    EXPECT_EQ(session->inputs()[0].shape, c.shape);
    auto a = input_of(c.name, "a", c.shape);
    auto b = input_of(c.name, "b", c.shape);
    ASSERT_TRUE(a && b);
    auto outputs = session->run({{"a", &*a}, {"b", &*b}});
    ASSERT_TRUE(outputs) << outputs.error().message();
    ASSERT_EQ(outputs->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& out = (*outputs)[i];
      EXPECT_EQ(out.element_type(), c.type);
      EXPECT_EQ(out.shape(), c.shape);
      // Index 0 is `y` and index 1 is `z`. The comparison is byte for byte for floats too, without
      // a tolerance.
      auto want = testing::read_bytes(testing::models() / (c.name + ".out." + (i ? "z" : "y") + ".bin"));
      auto got = out.to_raw_bytes();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }

    // The same through an IO binding: one output preallocated, one on the device.
    auto binding = IoBinding::create(SessionRef::borrow(*session));
    ASSERT_TRUE(binding) << binding.error().message();
    // The caller owns this buffer and the run writes into it, so the result can be read from `y`
    // without asking the binding.
    auto y = OrtTensor::allocate_cpu(c.shape, c.type);
    auto cpu = OrtMemoryInfo::cpu();
    ASSERT_TRUE(y && cpu);
    ASSERT_TRUE(binding->bind_input("a", *a));
    ASSERT_TRUE(binding->bind_input("b", *b));
    ASSERT_TRUE(binding->bind_output("y", *y));
    ASSERT_TRUE(binding->bind_output_to_device("z", *cpu));
    auto ran = session->run_with_binding(*binding);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(*y->to_raw_bytes(), testing::read_bytes(testing::models() / (c.name + ".out.y.bin")));
    // ONNX Runtime hands out fresh value handles for bound outputs, so the
    // preallocated one comes back too, as a handle of its own.
    auto values = binding->output_values({});
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), 2u);
    ASSERT_TRUE((*values)[0] && (*values)[1]);
    // A different handle but equal contents, so code that looks for its own tensor can't go by the
    // handle.
    EXPECT_NE((*values)[0]->value(), y->value());
    EXPECT_EQ(*(*values)[0]->to_raw_bytes(), *y->to_raw_bytes());
    EXPECT_EQ(*(*values)[1]->to_raw_bytes(), testing::read_bytes(testing::models() / (c.name + ".out.z.bin")));
    // Left out by the buffer it shares with the caller's value.
    auto kept = binding->output_values({y->value()});
    ASSERT_TRUE(kept) << kept.error().message();
    // The excluded output leaves an empty slot instead of shortening the list, so positions still
    // line up with the output names.
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_FALSE((*kept)[0]);
    ASSERT_TRUE((*kept)[1]);
    EXPECT_EQ(*(*kept)[1]->to_raw_bytes(), testing::read_bytes(testing::models() / (c.name + ".out.z.bin")));
    // Binding an input again by its name replaces it: a then a gives a + a.
    ASSERT_TRUE(binding->bind_input("b", *a));
    ASSERT_TRUE(binding->bind_output_to_device("z", *cpu));
    ASSERT_TRUE(session->run_with_binding(*binding));
    // The named run with `a` on both inputs is the reference. The binding's run has written its
    // answer into `y`, which must agree.
    auto twice = session->run({{"a", &*a}, {"b", &*a}});
    ASSERT_TRUE(twice) << twice.error().message();
    EXPECT_EQ(*y->to_raw_bytes(), *(*twice)[0].to_raw_bytes());
    // A capture-graph run on the CPU provider runs like any other.
    auto graph = session->run_with_binding_graph(*binding, -7);
    EXPECT_EQ(graph.kind, GraphRunOutcomeKind::Completed) << (graph.error ? graph.error->message() : "");
    EXPECT_TRUE(binding->clear());
  }
}

TEST(SessionCreate, FromTextFormatAndFromBytesWithExternalWeights) {
  OrtEnv env = env_or_die();
  // The mixed-case extension also checks that text models are recognized whatever the case.
  auto text = open(env, "f32.TextProto");
  ASSERT_TRUE(text);
  auto a = input_of("f32", "a", {2, 3});
  auto b = input_of("f32", "b", {2, 3});
  auto out = text->run({{"a", &*a}, {"b", &*b}});
  ASSERT_TRUE(out) << out.error().message();
  // The same expected file as for the binary model, so the conversion must not change the result.
  EXPECT_EQ(*(*out)[0].to_raw_bytes(), testing::read_bytes(testing::models() / "f32.out.y.bin"));

  auto model = testing::read_bytes(testing::models() / "ext/model.onnx");
  auto weights = testing::read_bytes(testing::models() / "ext/weights.bin");
  // A model passed as bytes has no directory in which to look for its weights, so they are handed
  // over under their file name.
  auto session = create_session_with_provider_chain(env, "linked", model, {{"weights.bin", weights}}, cpu_config());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)->label(), "linked");
  auto x = OrtTensor::from_vec_f32(testing::read_bin<float>(testing::models() / "ext.x.bin"), {2, 3});
  auto y = (*session)->run({{"x", &*x}});
  ASSERT_TRUE(y) << y.error().message();
  auto got = (*y)[0].to_vec_f32();
  auto want = testing::read_bin<float>(testing::models() / "ext.out.y.bin");
  ASSERT_EQ(got->size(), want.size());
  // A small tolerance instead of equal bytes, as floating-point kernels may round differently.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-5f);
}

TEST(SessionCreate, RefusalsNameTheProblem) {
  OrtEnv env = env_or_die();
  auto missing = create_session(env, "/nonexistent/model.onnx", cpu_config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error: Model file not found: /nonexistent/model.onnx");
  // as<>() gives null for another kind of error, so this check has to come before the pointer is
  // used on the next line.
  ASSERT_NE(missing.error().as<OrtError::Io>(), nullptr);
  EXPECT_EQ(missing.error().as<OrtError::Io>()->kind, IoKind::NotFound);

  std::string broken = (testing::models() / "broken.textproto").string();
  auto bad_text = create_session(env, broken, cpu_config());
  ASSERT_FALSE(bad_text);
  // Only the start is compared. What follows the path is the detail of the conversion failure.
  EXPECT_TRUE(bad_text.error().message().starts_with("Invalid argument: failed to convert textproto model " + broken + ": "))
      << bad_text.error().message();

  auto seq = create_session(env, (testing::models() / "seq.onnx").string(), cpu_config());
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().message(), "Invalid argument: model input/output is not a tensor");

  auto dbl = create_session(env, (testing::models() / "double.onnx").string(), cpu_config());
  ASSERT_FALSE(dbl);
  // 11 is ONNX's number for the double type. The refusal comes while the model's inputs and
  // outputs are described, before any run.
  EXPECT_EQ(dbl.error().message(), "Invalid argument: unsupported ONNX tensor element data type: 11");

  // Four bytes that form no model. The error kind shows that the refusal came from ONNX Runtime.
  std::vector<uint8_t> junk{1, 2, 3, 4};
  auto garbage = create_session_with_provider_chain(env, "junk", junk, {}, cpu_config());
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().as<OrtError::Runtime>(), nullptr) << garbage.error().message();

  auto session = open(env, "f32.onnx");
  auto a = input_of("f32", "a", {2, 3});
  // The explicit length keeps the NUL. Built from the literal alone, the string would end after
  // `a`.
  std::string nul_name("a\0b", 3);
  auto nul = session->run({{nul_name, &*a}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), std::string("Invalid argument: input name contains NUL: ") + nul_name);
  // A forgotten input isn't caught by the name check but fails in the run itself, hence the
  // Runtime kind.
  auto missing_input = session->run({{"a", &*a}});
  ASSERT_FALSE(missing_input);
  EXPECT_NE(missing_input.error().as<OrtError::Runtime>(), nullptr);
  EXPECT_TRUE(session->run({{"a", &*a}, {"b", &*a}}));  // the session stays usable
}

// Measures mapped bytes before, during and after a session's life, so everything that uses the
// allocator sits in an inner scope that ends before the last check.
TEST(SessionCreate, LargeWeightsLiveOnHugePagesAndAreReturnedWithTheSession) {
  OrtEnv env = env_or_die();
  size_t before = session_allocator_mapped_bytes();
  {
    SessionConfig config = cpu_config();
    // This entry sends the session's allocations to the environment's allocators. The mapped-bytes
    // counter is expected to move because of it.
    ensure_env_allocators_entry(config);
    auto session = create_session(env, (testing::models() / "big_weight.onnx").string(), config);
    ASSERT_TRUE(session) << session.error().message();
    // The 4 MiB weight (and ONNX Runtime's packed copy of it) is reserved through the environment's allocator.
    EXPECT_GE(session_allocator_mapped_bytes(), before + (size_t{4} << 20));
    auto x = OrtTensor::from_vec_f32(testing::read_bin<float>(testing::models() / "big_weight.x.bin"), {2, 1024});
    // The second run checks that the weights are still intact after the first has used them.
    for (int run = 0; run < 2; ++run) {
      auto y = (*session)->run({{"x", &*x}});
      ASSERT_TRUE(y) << y.error().message();
      auto got = (*y)[0].to_vec_f32();
      auto want = testing::read_bin<float>(testing::models() / "big_weight.out.y.bin");
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-3f) << i;
    }
  }
  // Equality, not a bound: whatever was mapped for the session must be gone once it is destroyed.
  EXPECT_EQ(session_allocator_mapped_bytes(), before);
}

// A session on the environment's allocators, and an allocator of its run blocks.
struct RunBlocks {
  // Members are destroyed in reverse order: the allocator first, then the session it borrows, then
  // the environment. Reordering them would leave the allocator with a reference to a destroyed
  // session.
  OrtEnv env = env_or_die();
  std::unique_ptr<OrtSession> session;
  std::optional<OrtAllocator> alloc;
  // ASSERT macros can't be used in a constructor, so a failure leaves `alloc` empty and each test
  // asserts on it before going on.
  RunBlocks() {
    SessionConfig config = cpu_config();
    ensure_env_allocators_entry(config);
    auto made = create_session(env, (testing::models() / "big_weight.onnx").string(), config);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    session = std::move(*made);
    auto info = OrtMemoryInfo::cpu();
    if (!info) return;
    auto a = OrtAllocator::session_device(session->handle(), std::move(*info), SessionRef::borrow(*session));
    if (a) alloc.emplace(std::move(*a));
  }
};

// A generation's first turn: every step asks for a set of slightly larger
// present KV blocks and frees the set before it, so nothing freed fits the
// next request. Blocks made with room to grow serve the steps after them;
// blocks of the request's own class mapped a new set at every class change
// (about 5 600 pages here).
TEST(SessionCreate, GrowingRunBlocksFaultInAboutOnce) {
  RunBlocks blocks;
  ASSERT_TRUE(blocks.alloc);
  OrtAllocator& alloc = *blocks.alloc;
  constexpr int kSet = 4;
  std::vector<OrtTensor> live;
  rusage before{}, after{};
  // RUSAGE_THREAD counts this thread alone, so page faults of ONNX Runtime's own threads don't
  // disturb the result.
  getrusage(RUSAGE_THREAD, &before);
  // 40 << 10 is 40 960 floats, or 160 KiB, and a step adds 1 024 floats, or 4 KiB. That makes 121
  // steps up to 163 840 floats.
  for (int64_t floats = 40 << 10; floats <= 160 << 10; floats += 1 << 10) {  // 160 KiB to 640 KiB
    std::vector<OrtTensor> next;
    for (int k = 0; k < kSet; ++k) {
      auto t = OrtTensor::allocate({floats}, ElementType::Float32, alloc);
      ASSERT_TRUE(t) << t.error().message();
      // Writing touches the pages. Memory that is only reserved causes no faults and would make
      // the test pass for nothing.
      std::memset(*t->data_ptr(), 1, static_cast<size_t>(floats) * 4);
      next.push_back(std::move(*t));
    }
    // Frees the previous set only now that the new one is complete, so two sets are alive at the
    // peak, as with past and present KV in a decode step.
    live = std::move(next);
  }
  getrusage(RUSAGE_THREAD, &after);
  // Two sets of the largest blocks are 1 280 pages.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 2400);
}

// A decode loop's KV grows a little every step and starts small again with
// the next generation: freed run blocks must serve it, or every step faults
// in fresh pages. A far larger block is not spent on a small request.
TEST(SessionCreate, FreedRunBlocksServeLaterSmallerRequests) {
  // A fresh session whose allocator should hold no freed blocks of other tests that could serve
  // these requests first.
  RunBlocks blocks;
  ASSERT_TRUE(blocks.alloc);
  OrtAllocator& alloc = *blocks.alloc;
  auto block = [&](int64_t mib) {
    auto t = OrtTensor::allocate({mib << 18}, ElementType::Float32, alloc);  // 2^18 floats a MiB
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  };
  auto address = [](OrtTensor& t) { return *t.data_ptr(); };
  void* freed = nullptr;
  {
    // The inner scope gives the block back before the next request. Only the address is kept, for
    // comparison and not for access.
    OrtTensor big = block(32);
    freed = address(big);
  }
  // Stays alive to the end of the test, so the 6 MiB request can't simply take over its memory.
  OrtTensor small = block(2);  // a sixteenth: left for its own size
  EXPECT_NE(address(small), freed);
  // 6 of 32 MiB is three sixteenths, which is close enough in size to be served from the freed
  // block, whereas one sixteenth was not.
  OrtTensor grown = block(6);
  EXPECT_EQ(address(grown), freed);
}

// A prompt's logits or a run's planned intermediates are megabytes that a
// kernel's threads write for the first time: page by page that is a fault
// every 4 KiB, so blocks of a huge page or more fault in by huge pages.
TEST(SessionCreate, LargeRunBlocksFaultInByHugePages) {
  // The kernel puts the active mode in brackets, as in `always [madvise] never`. If the file can't
  // be read, the string is empty and the test doesn't expect huge pages.
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  const bool huge_pages = !modes.empty() && modes.find("[never]") == std::string::npos;
  RunBlocks blocks;
  ASSERT_TRUE(blocks.alloc);
  OrtAllocator& alloc = *blocks.alloc;
  const size_t bytes = size_t{40} << 20;  // larger than any block the tests before leave for reuse
  // Writes the whole block and returns how many minor faults this thread took for it.
  auto faults_writing = [&](void* p) {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    std::memset(p, 1, bytes);
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  void* first = nullptr;
  {
    auto t = OrtTensor::allocate({static_cast<int64_t>(bytes / 4)}, ElementType::Float32, alloc);
    ASSERT_TRUE(t) << t.error().message();
    first = *t->data_ptr();
    const long faults = faults_writing(first);
    // The bound is checked only where the kernel may use huge pages. 40 MiB is 20 huge pages of 2
    // MiB, so 1 024 leaves room for parts that are still backed by small pages.
    if (huge_pages) {
      EXPECT_LT(faults, 1024) << "10240 pages of 4 KiB";
    }
  }
  // Given back, the block serves the next request of its size, already backed.
  auto again = OrtTensor::allocate({static_cast<int64_t>(bytes / 4)}, ElementType::Float32, alloc);
  ASSERT_TRUE(again) << again.error().message();
  // The same address shows that the block was reused, and the low fault count after it shows that
  // its pages stayed backed in between.
  EXPECT_EQ(*again->data_ptr(), first);
  EXPECT_LT(faults_writing(first), 16);
}

TEST(SessionRun, ModelWithoutInputsReturnsEveryOutput) {
  OrtEnv env = env_or_die();
  auto session = open(env, "const.onnx");
  ASSERT_TRUE(session);
  // An empty input list is valid for a model that declares no inputs.
  auto out = session->run({});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*(*out)[0].to_vec_i64(), (std::vector<int64_t>{0, 1, 2}));
}

TEST(SessionCreate, CudaIsGivenUpAndTheSessionRunsOnCpu) {
  // Set up before the session is created, so that warnings raised during creation are caught.
  testing::CapturedDiagnostics diag;
  OrtEnv env = env_or_die();
  SessionConfig c;
  // Resolving the request succeeds even without CUDA support. The refusal comes only when the
  // provider is appended to the session options.
  c.providers = {resolve_execution_providers({"cuda", {}})};
  // Without this the plan would be cuda alone and creation would fail instead of reaching the CPU.
  c.allow_cpu_fallback = true;
  auto session = create_session(env, (testing::models() / "f32.onnx").string(), c);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ((*session)->providers().size(), 1u);
  EXPECT_EQ((*session)->providers()[0].request.name, "cpu");
  ASSERT_EQ((*session)->provider_fallbacks().size(), 1u);
  EXPECT_EQ((*session)->provider_fallbacks()[0].provider_name, "cuda");
  EXPECT_EQ((*session)->provider_fallbacks()[0].error_text,
            "Invalid argument: CUDA support not compiled in; rebuild with --features cuda");
  auto warnings = diag.messages(Level::Warning);
  // The plan lists cuda twice, without and with CPU fallback, but one failed append removes it
  // from both, so there is one warning and not two.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "ORT session creation failed while appending execution provider cuda (position 1) in requested chain "
            "cuda; removing only that provider and retrying the remaining explicitly requested alternatives: Invalid "
            "argument: CUDA support not compiled in; rebuild with --features cuda");
  EXPECT_FALSE((*session)->owner().unchecked() && (*session)->graph_capture());
}

TEST(SessionCreate, UnrecognizedProviderFailsAtOnceWithoutWarnings) {
  testing::CapturedDiagnostics diag;
  OrtEnv env = env_or_die();
  SessionConfig c;
  // The CPU entry behind the unknown name shows that a mistyped provider isn't passed over in
  // favour of the next one.
  c.providers = {resolve_execution_providers({"mlx", {}}), cpu_provider_spec()};
  auto session = create_session(env, (testing::models() / "f32.onnx").string(), c);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "Invalid argument: Unrecognized CORVANE_EP value 'mlx'. Known values are: cpu, cuda, webgpu (aliases: "
            "web-gpu, web_gpu), coreml (aliases: core-ml, core_ml), metal, qnn (aliases: qnn-htp, qnn_htp), "
            "plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>. To use an EP outside this "
            "table, configure it as an explicit plugin with "
            "CORVANE_EP=plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>.");
  // A warning would mean that a retry had been attempted.
  EXPECT_TRUE(diag.messages(Level::Warning).empty());
}

// This ONNX Runtime build reports WebGPU but finds no adapter here, and
// does not report CoreML: each is given up and the chain steps back to CPU.
TEST(SessionCreate, AcceleratorChainStepsBackToCpu) {
  testing::CapturedDiagnostics diag;
  OrtEnv env = env_or_die();
  SessionConfig c;
  // Neither provider can be used here, but for different reasons: one fails while it is being
  // appended, the other isn't reported at all.
  c.providers = {resolve_execution_providers({"webgpu", {}}), resolve_execution_providers({"coreml", {}})};
  c.allow_cpu_fallback = true;
  auto session = create_session(env, (testing::models() / "f32.onnx").string(), c);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)->providers()[0].request.name, "cpu");
  // Appending webgpu fails: removed from all alternatives; then coreml likewise.
  ASSERT_EQ((*session)->provider_fallbacks().size(), 2u);
  EXPECT_EQ((*session)->provider_fallbacks()[0].provider_name, "webgpu");
  EXPECT_EQ((*session)->provider_fallbacks()[1].provider_name, "coreml");
  const std::string& webgpu = (*session)->provider_fallbacks()[0].error_text;
  // Only the beginning and the end are compared, because the middle carries ONNX Runtime's own
  // error text and the build's provider list.
  EXPECT_TRUE(webgpu.starts_with("Session creation failed: failed to initialize requested ONNX Runtime execution "
                                 "provider WebGpuExecutionProvider (WebGPU): ORT error: "))
      << webgpu;
  EXPECT_TRUE(webgpu.ends_with("\"CPUExecutionProvider\"]. To intentionally run on CPU, request it explicitly with "
                               "CORVANE_EP=cpu; to opt into a visible CPU retry for this request, set "
                               "CORVANE_EP_FALLBACK=1"))
      << webgpu;
  // The list is asked for at run time, so the expected text fits whichever providers the linked
  // build reports.
  auto available = available_ort_providers();
  ASSERT_TRUE(available);
  std::string list;
  // Rebuilds the quoted, comma-separated form that render_available produces.
  for (const auto& n : *available) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  EXPECT_EQ((*session)->provider_fallbacks()[1].error_text,
            "Session creation failed: ONNX Runtime execution provider CoreMLExecutionProvider (CoreML) was requested, "
            "but the linked ONNX Runtime build does not report it. Available providers: [" + list +
                "]. Install or load an ONNX Runtime build that includes CoreMLExecutionProvider; to intentionally run "
                "on CPU, request it explicitly with CORVANE_EP=cpu; to opt into a visible CPU retry for this request, "
                "set CORVANE_EP_FALLBACK=1");
  // One for each provider given up, although the plan tries chains both without and with CPU
  // fallback.
  EXPECT_EQ(diag.messages(Level::Warning).size(), 2u);
}

TEST(SessionCreate, FlagsOfAFinishedSession) {
  OrtEnv env = env_or_die();
  auto session = open(env, "f32.onnx");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->owner().unchecked());  // the CPU provider allows concurrent runs
  EXPECT_FALSE(session->cuda_device_id());
  EXPECT_TRUE(session->synchronize());
  EXPECT_TRUE(session->fixed_capacity_present_binding_enabled());
  // A CPU session has no device memory for KV blocks, so the allocator is empty rather than an
  // error.
  EXPECT_FALSE(session->device_kv_allocator_for_binding());
}

// A session built with graph capture admits one thread at a time: a second
// thread is refused at once, naming the run it tried.
TEST(SessionRun, GuardedSessionRefusesASecondThread) {
  OrtEnv env = env_or_die();
  auto api = ort_api();
  ASSERT_TRUE(api);
  auto model = testing::read_bytes(testing::models() / "f32.onnx");
  // The options are built and the handle created by hand, because make() starts from a handle that
  // already exists.
  auto options = build_session_options(env, cpu_config());
  ASSERT_TRUE(options);
  capi::OrtSession* handle = nullptr;
  ASSERT_TRUE(ort_status_to_error(
      api->CreateSessionFromArray()(env.handle(), model.data(), model.size(), options->get(), &handle)));
  SessionConfig captured = cpu_config();
  // Set only on the config given to make(), after the handle was created without capture. This
  // turns on the thread guard while the session itself still runs on the CPU.
  captured.graph_capture = true;
  // make() takes over the handle and releases it on failure, so the test never does.
  auto session = OrtSession::make(handle, "captured", captured, {});
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_FALSE((*session)->owner().unchecked());
  auto binding = IoBinding::create(SessionRef::borrow(**session));
  ASSERT_TRUE(binding);
  // Kept in a variable so that the main thread stays inside the session while the other thread
  // tries to run.
  auto held = (*session)->owner().enter("run");
  ASSERT_TRUE(held);
  std::string refused;
  std::thread other([&] {
    auto st = (*session)->run_with_binding(*binding);
    if (!st) refused = st.error().message();
  });
  // The string is read only after the join, so the two threads never access it at once.
  other.join();
  EXPECT_TRUE(refused.starts_with("Session is in use by thread 'main'")) << refused;
  // The message names both sides: the thread holding the session and the operation that was turned
  // away.
  EXPECT_NE(refused.find("(operation `run_with_binding`;"), std::string::npos);
  // The session's guard is asked before the binding's, so a refused run leaves nothing behind on
  // the binding.
  EXPECT_EQ(binding->owner().owner(), nullptr);  // the binding was never entered
}

// Eight threads create, run and release sessions at once. One environment
// shared by all of them is released with its last user; environments
// acquired per thread are counted and all released.
TEST(EnvLifecycle, EightThreadsCreateAndReleaseSessionsConcurrently) {
  std::string path = (testing::models() / "f32.onnx").string();
  // Compared with later counts instead of zero, as other holders may exist in the process.
  uint64_t before = ort_env_holders();
  // Threads only count failures here, and the main thread checks the total at the end.
  std::atomic<int> failures{0};
  auto work = [&](const OrtEnv& env) {
    auto session = create_session(env, path, cpu_config());
    if (!session) {
      failures++;
      return;
    }
    // Both inputs are the same tensor of twos, so the first output element has to be 2 + 2 = 4.
    auto a = OrtTensor::from_vec_f32(std::vector<float>(6, 2.0f), {2, 3});
    auto out = (*session)->run({{"a", &*a}, {"b", &*a}});
    if (!out || (*(*out)[0].to_vec_f32())[0] != 4.0f) failures++;
  };
  {
    auto shared = std::make_shared<OrtEnv>(env_or_die());
    // Copies of the shared pointer share one environment, so this counts one holder however many
    // threads use it.
    EXPECT_EQ(ort_env_holders(), before + 1);
    std::barrier sync(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&sync, &work, env = shared]() mutable {
        // All eight threads start creating sessions together, which makes overlap likely.
        sync.arrive_and_wait();
        for (int round = 0; round < 3; ++round) work(*env);
        // Each thread drops its own copy, and the last one to do so releases the environment. The
        // lambda is mutable so that the captured pointer can be reset.
        env.reset();
      });
    shared.reset();  // the threads hold the last references
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(ort_env_holders(), before);

  std::barrier sync(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        auto env = OrtEnv::acquire("corvane-pipeline");
        // Comes before the check for failure on purpose. A thread that skipped the barrier after a
        // failed acquire would leave the other seven waiting forever. It also means that all eight
        // have finished acquiring before any goes on.
        sync.arrive_and_wait();
        if (!env) {
          failures++;
          continue;
        }
        work(*env);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each round's environment goes out of scope at the end of the loop body, so after the joins the
  // count is back where it began.
  EXPECT_EQ(ort_env_holders(), before);
}

TEST(ProviderAlternatives, PlansForChains) {
  auto spec = [](const char* n) { return resolve_execution_providers({n, {}}); };
  // Writes a plan as text, marking an alternative with R where CPU fallback is allowed and with S
  // where it is not.
  auto render = [](const std::vector<ProviderAlternative>& plan) {
    std::string out;
    for (const auto& alt : plan) {
      if (!out.empty()) out += ", ";
      out += "[" + provider_chain_names(alt.providers) + "] " + (alt.allow_cpu_fallback ? "R" : "S");
    }
    return out;
  };
  struct Case {
    std::vector<const char*> chain;
    bool fallback;
    std::string plan;
  };
  // A CPU entry ends the chain, and what follows it is dropped: cpu, cuda plans cpu alone. Behind
  // an accelerator it also acts as consent to fall back, so cuda, cpu without the flag gives the
  // same plan as cuda with it. Longer chains lose providers from the front, and each chain is
  // tried without CPU fallback before it is tried with it. An unrecognized name gets one attempt
  // even with the flag set, so its error surfaces at once.
  const Case cases[] = {
      {{}, true, "[cpu] S"},
      {{"cpu", "cuda"}, false, "[cpu] S"},
      {{"cuda"}, false, "[cuda] S"},
      {{"cuda"}, true, "[cuda] S, [cuda] R, [cpu] S"},
      {{"cuda", "cpu"}, false, "[cuda] S, [cuda] R, [cpu] S"},
      {{"webgpu", "coreml"}, false, "[webgpu, coreml] S, [coreml] S"},
      {{"webgpu", "coreml"}, true,
       "[webgpu, coreml] S, [webgpu, coreml] R, [coreml] S, [coreml] R, [cpu] S"},
      {{"webgpu", "cpu", "coreml"}, false, "[webgpu] S, [webgpu] R, [cpu] S"},
      {{"mlx"}, true, "[mlx] S"},
  };
  for (const auto& c : cases) {
    SessionConfig config;
    for (const char* n : c.chain) config.providers.push_back(spec(n));
    config.allow_cpu_fallback = c.fallback;
    EXPECT_EQ(render(plan_provider_alternatives(config)), c.plan);
  }
}

TEST(ProviderAlternatives, AlternativeConfigDropsFallbackAndContextEntriesWithoutQnn) {
  SessionConfig base;
  base.providers = {resolve_execution_providers({"webgpu", {}})};
  // The upper-case key checks that the match ignores case. Left in, its "0" would count as a
  // decision and keep wants_disable_cpu_fallback from ever adding its own entry.
  base.config_entries = {{"SESSION.DISABLE_CPU_EP_FALLBACK", "0"}, {"ep.context_enable", "1"}, {"k", "v"}};
  base.graph_capture = true;
  base.intra_op_threads = 3;
  // The alternative's flag is true while the base's is false, so the check below shows which of
  // the two is used.
  auto c = config_for_alternative(base, {base.providers, true});
  EXPECT_EQ(c.config_entries, (OptionPairs{{"k", "v"}}));
  EXPECT_TRUE(c.allow_cpu_fallback);
  EXPECT_EQ(c.intra_op_threads, 3);
  // The true set on the base isn't carried over: capture is worked out again for the alternative.
  EXPECT_FALSE(c.graph_capture);
  EXPECT_TRUE(is_textproto_path("dir/m.TextProto"));
  EXPECT_FALSE(is_textproto_path("m.textproto.bak"));
  // The bare word has no dot before it, so it is a file name and not an extension.
  EXPECT_FALSE(is_textproto_path("textproto"));
  EXPECT_FALSE(is_textproto_path("m.txt"));
}

}  // namespace
}  // namespace corvane::ort
