/*
 * Exercises device bindings and the finalisation of provider artifacts against a fake provider
 * whose counters and failure switches the tests read and set. Small ONNX models are written as
 * protobuf text, parsed and loaded into a session; caller memory is bound to their inputs and
 * outputs, and after a run the tests look at the caller's bytes, the executor's maps or the error
 * text. Order matters: a provider is configured before the session whose loading it should affect,
 * and memory is declared before the binding over it, so that scope exit drops the binding first.
 * Set-up helpers throw when they fail, while tests about refusals inspect the returned error
 * themselves.
 */
#include "ostrel/session/run/bindings.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ostrel/onnx/text_format.h"
#include "ostrel/session/run/fake_device_provider.h"
#include "ostrel/session/session_builder.h"
#include "ostrel/session/test_util.h"

namespace ostrel::session {
namespace {

using testing::FakeDeviceProvider;
using ::testing::HasSubstr;

// Builds the type of a float tensor (ONNX element type 1) from a comma-separated list of extents.
// "n,4" gives a symbolic dimension named n followed by a fixed 4; an empty string gives a shape
// without dimensions.
std::string tensor_type(const char* dims) {
  std::string out = "type { tensor_type { elem_type: 1 shape {";
  for (std::string_view rest = dims; !rest.empty();) {
    const size_t comma = rest.find(',');
    // When no comma is left, `comma` is npos and the substring is the whole remainder. No piece
    // before the end may be empty, because its first character is read next.
    std::string_view d = rest.substr(0, comma);
    // The first character alone decides: a digit makes a fixed extent, anything else a symbol. The
    // doubled braces are fmt's escape for one literal brace.
    out += std::isdigit(static_cast<unsigned char>(d[0])) ? fmt::format(" dim {{ dim_value: {} }}", d)
                                                           : fmt::format(" dim {{ dim_param: \"{}\" }}", d);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Closes shape, tensor_type and type. This string does not go through fmt, so its braces are
  // single.
  return out + " } } }";
}

// y = Relu(x + w) + x, and a state that a step rewrites: state' = state * 2.
std::string step_model() {
  // Tests rely on the output order: y is result 0 and new_state is result 1.
  std::string g;
  g += R"(node { op_type: "Add" input: "x" input: "w" output: "s" })";
  g += R"(node { op_type: "Relu" input: "s" output: "r" })";
  g += R"(node { op_type: "Add" input: "r" input: "x" output: "y" })";
  g += R"(node { op_type: "Add" input: "state" input: "state" output: "new_state" })";
  // w is an initializer and not a graph input, so callers never supply it; its four values
  // broadcast over the rows of x.
  g += R"(initializer { name: "w" dims: 4 data_type: 1 float_data: -1 float_data: 0 float_data: 1 float_data: 2 })";
  g += fmt::format("input {{ name: \"x\" {} }}", tensor_type("2,4"));
  // The symbolic row count lets one model take a state of one row in some tests and three in
  // another.
  g += fmt::format("input {{ name: \"state\" {} }}", tensor_type("n,4"));
  g += R"(output { name: "y" } output { name: "new_state" })";
  // In the format string "{}}}" is the placeholder for the body followed by the escaped brace that
  // closes the graph.
  return fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", g);
}

// A session together with the fake provider it was loaded on. The test keeps its own handle to the
// provider, so it can flip switches and read counters while the session is using it.
struct Loaded {
  std::shared_ptr<FakeDeviceProvider> provider = std::make_shared<FakeDeviceProvider>();
  RtSession session;
  explicit Loaded(const std::string& text) {
    auto bytes = onnx::parse_text_format_model(text);
    // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed set-up throws, which fails the test.
    if (!bytes) throw std::runtime_error(bytes.error().message());
    auto s = load_session(SessionBuilder()
                              .model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()))
                              .attach_shared_handle(provider));
    if (!s) throw std::runtime_error(s.error().message());
    session = std::move(*s);
  }
  SessionExecutor& ex() { return *session.executor; }
};

// Caller memory, 64-byte aligned.
struct Memory {
  // `size` must stay declared before `data`, since members are initialised in declaration order
  // and the allocation reads it. The allocation is rounded up to a multiple of the alignment: 12
  // floats are 48 bytes, (48 + 63) / 64 * 64 = 64 are allocated, and `size` stays 48. The contents
  // start uninitialised.
  explicit Memory(size_t floats) : size(floats * 4), data(static_cast<float*>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {}
  ~Memory() { std::free(data); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data); }
  size_t size;
  float* data;
};

// Describes a Float32 binding over the whole of `m`. An empty `input` makes it output-only, and
// leaving out `physical` means the storage has exactly the logical shape, with no spare capacity.
DeviceBindingRequest request(std::string input, std::optional<std::string> output, const Memory& m,
                             std::vector<uint64_t> shape, std::vector<uint64_t> physical = {}) {
  DeviceBindingRequest r;
  // Has to come before the next line, which moves the name away.
  r.binds_input = !input.empty();
  r.input_name = std::move(input);
  r.output_name = std::move(output);
  r.logical_shape = shape;
  r.physical_shape = physical.empty() ? shape : physical;
  r.address = m.address();
  // The size is that of the memory, not what the shape needs, so a shape too large for it is left
  // for the code under test to find.
  r.size = m.size;
  r.dtype = ir::DataType::Float32;
  return r;
}

// Makes a binding the test expects to be accepted; a refusal throws with its message. The result
// is moved out because bindings cannot be copied.
DeviceIoBinding bind(Loaded& m, const DeviceBindingRequest& r) {
  auto b = prepare_device_binding(m.ex(), r);
  if (!b) throw std::runtime_error(b.error().message());
  return std::move(*b);
}

// Runs a decode-like loop of 100 steps over the same three bindings and checks the results, the
// allocation count and the executor's maps.
TEST(DeviceBindings, CallerMemoryIsBoundOnceAndReusedWithoutAllocating) {
  Loaded m(step_model());
  Memory x(8), y(8), state(12);
  DeviceIoBinding bx = bind(m, request("x", std::nullopt, x, {2, 4}));
  DeviceIoBinding by = bind(m, request("", "y", y, {2, 4}));
  // One buffer read as the state and written with the new state.
  DeviceIoBinding bs = bind(m, request("state", "new_state", state, {3, 4}));
  const DeviceIoBinding* all[] = {&bx, &by, &bs};
  // Starting from one, 100 doublings give 2^100. Doubling only changes a float's exponent, and 100
  // is below its limit of 127, so the final comparison can be exact.
  for (int i = 0; i < 12; ++i) state.data[i] = 1;
  uint64_t allocations_after_first = 0;
  for (int run = 0; run < 100; ++run) {
    // x differs from run to run, so a y left over from the previous step would not pass. In run 3,
    // x[0] is 3 and w[0] is -1, so y[0] must be max(2, 0) + 3 = 5.
    for (int i = 0; i < 8; ++i) x.data[i] = static_cast<float>(run - i);
    auto out = run_with_device_bindings(m.ex(), {}, all);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<BoundOutput>((*out)[0]));
    EXPECT_TRUE(std::holds_alternative<BoundOutput>((*out)[1]));
    const float w[4] = {-1, 0, 1, 2};
    // Index i % 4 repeats w for the second row, as the broadcast does.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(y.data[i], std::max(x.data[i] + w[i % 4], 0.0f) + x.data[i]) << run;
    // The baseline is taken after the first run, so buffers allocated to get started do not count;
    // the 99 runs that follow must add none.
    if (run == 0) allocations_after_first = m.provider->allocations;
  }
  // The state doubled on every run, in the caller's memory.
  EXPECT_EQ(state.data[11], std::ldexp(1.0f, 100));
  EXPECT_EQ(m.provider->allocations, allocations_after_first);
  // Three bindings give two entries in each map, because the state binding counts both as an input
  // and as an output.
  EXPECT_EQ(m.ex().persistent_inputs.size(), 2u);
  EXPECT_EQ(m.ex().persistent_outputs.size(), 2u);
  // The bound runs replayed their shapes from the memo.
  EXPECT_EQ(m.ex().memo_counters.primed, 100u);
}

// Compares the synchronisation count of a run with both outputs bound to that of a run which
// leaves y to the caller.
TEST(DeviceBindings, AProviderMayCompleteARunWhoseOutputsAreAllBound) {
  Loaded m(step_model());
  m.provider->completes_bound_runs = true;
  Memory x(8), y(8), state(4);
  std::memset(x.data, 0, 32);
  std::memset(state.data, 0, 16);
  DeviceIoBinding bx = bind(m, request("x", std::nullopt, x, {2, 4}));
  DeviceIoBinding by = bind(m, request("", "y", y, {2, 4}));
  DeviceIoBinding bs = bind(m, request("state", "new_state", state, {1, 4}));
  const DeviceIoBinding* all[] = {&bx, &by, &bs};
  // Read after the bindings are made, so that only synchronisations caused by the runs are
  // compared.
  const uint64_t before = m.provider->synchronizations;
  ASSERT_TRUE(run_with_device_bindings(m.ex(), {}, all));
  EXPECT_EQ(m.provider->synchronizations, before);
  // With one output returned to the caller, the session synchronises.
  const DeviceIoBinding* some[] = {&bx, &bs};
  ASSERT_TRUE(run_with_device_bindings(m.ex(), {}, some));
  EXPECT_EQ(m.provider->synchronizations, before + 1);
}

// Shrinks the set of bindings from run to run, two, then one, then none, and ends with an ordinary
// run on the same session. What a run is not given must no longer be bound.
TEST(DeviceBindings, ABindingLeftOutIsForgottenAndOrdinaryRunsStillWork) {
  Loaded m(step_model());
  Memory x(8), y(8);
  DeviceIoBinding bx = bind(m, request("x", std::nullopt, x, {2, 4}));
  DeviceIoBinding by = bind(m, request("", "y", y, {2, 4}));
  std::memset(x.data, 0, 32);
  std::vector<float> host_state(4, 3.0f);
  auto state = Tensor::from_host_data(ir::DataType::Float32, {1, 4},
                                      {reinterpret_cast<const uint8_t*>(host_state.data()), 16});
  ASSERT_TRUE(state.has_value());
  const RunInput inputs[] = {{"state", &*state}};
  const DeviceIoBinding* both[] = {&bx, &by};
  ASSERT_TRUE(run_with_device_bindings(m.ex(), inputs, both));
  const DeviceIoBinding* only_x[] = {&bx};
  // Without its binding, y has to come back as a tensor of its own instead of a `BoundOutput`.
  auto out = run_with_device_bindings(m.ex(), inputs, only_x);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(m.ex().persistent_outputs.size(), 0u);
  EXPECT_TRUE(std::holds_alternative<Tensor>((*out)[0]));
  // y has the shape of x, [2, 4], so the returned tensor can feed the next runs as an ordinary
  // input.
  Tensor xs = std::get<Tensor>(std::move((*out)[0]));
  const RunInput plain[] = {{"x", &xs}, {"state", &*state}};
  // An empty list of bindings is valid and clears what the earlier runs left bound.
  auto unbound = run_with_device_bindings(m.ex(), plain, {});
  ASSERT_TRUE(unbound) << unbound.error().message();
  EXPECT_TRUE(m.ex().persistent_inputs.empty());
  auto ordinary = run_session(m.session, plain);
  ASSERT_TRUE(ordinary) << ordinary.error().message();
}

// A KV cache appended one row per step into a caller buffer of fixed capacity.
std::string cache_append_model() {
  std::string g;
  // Axis -2 of a rank 4 value is axis 2, the row axis, so three past rows and one new row make
  // four.
  g += R"(node { op_type: "Concat" input: "past_key" input: "row" output: "present_key" attribute { name: "axis" i: -2 type: INT } })";
  g += fmt::format("input {{ name: \"past_key\" {} }}", tensor_type("1,1,past,4"));
  g += fmt::format("input {{ name: \"row\" {} }}", tensor_type("1,1,1,4"));
  g += R"(output { name: "present_key" })";
  return fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", g);
}

// Checks where the appended row lands and which shape the executor retains, first for storage with
// spare rows and then for storage of the exact size.
TEST(DeviceBindings, ACacheAppendIntoCapacityStorageTakesTheBoundShape) {
  Loaded m(cache_append_model());
  // Eight rows of four floats for the output, three rows for the past and one for the new row.
  Memory present(32), past(12), row(4);
  for (int i = 0; i < 12; ++i) past.data[i] = static_cast<float>(i);
  for (int i = 0; i < 4; ++i) row.data[i] = 100.0f + static_cast<float>(i);
  DeviceIoBinding bp = bind(m, request("past_key", std::nullopt, past, {1, 1, 3, 4}));
  DeviceIoBinding br = bind(m, request("row", std::nullopt, row, {1, 1, 1, 4}));
  // Logical [1, 1, 4, 4] in storage for 8 rows: capacity-bound.
  DeviceIoBinding bo = bind(m, request("", "present_key", present, {1, 1, 4, 4}, {1, 1, 8, 4}));
  const DeviceIoBinding* all[] = {&bp, &br, &bo};
  auto out = run_with_device_bindings(m.ex(), {}, all);
  ASSERT_TRUE(out) << out.error().message();
  // The three past rows fill elements 0 to 11, so the new row occupies 12 to 15.
  EXPECT_EQ(present.data[12], 100.0f);
  EXPECT_EQ(present.data[15], 103.0f);
  const ir::ValueId id = m.ex().value_names.at("present_key");
  // The retained shape is the storage's, with 8 rows, although the step produced only 4.
  EXPECT_EQ(m.ex().retained_eligible_shapes.at(id), (std::vector<uint64_t>{1, 1, 8, 4}));

  // Storage exactly the logical shape is never adapted.
  Memory exact(16);
  DeviceIoBinding be = bind(m, request("", "present_key", exact, {1, 1, 4, 4}));
  const DeviceIoBinding* plain[] = {&bp, &br, &be};
  // `bo` and `be` both name present_key, which is allowed as long as one run is not given both.
  ASSERT_TRUE(run_with_device_bindings(m.ex(), {}, plain));
  EXPECT_EQ(m.ex().retained_eligible_shapes.at(id), (std::vector<uint64_t>{1, 1, 4, 4}));
}

TEST(DeviceBindings, ShapeOnlyInputsMayKeepTheirCapacity) {
  std::string g;
  g += R"(node { op_type: "Shape" input: "mask" output: "mask_shape" })";
  g += R"(node { op_type: "Relu" input: "x" output: "y" })";
  g += fmt::format("input {{ name: \"mask\" {} }}", tensor_type("1,n"));
  g += fmt::format("input {{ name: \"x\" {} }}", tensor_type("2,4"));
  g += R"(output { name: "y" })";
  Loaded m(fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", g));
  Memory mask(16), x(8);
  ::testing::internal::CaptureStderr();
  // Read only by Shape and reaching no output: held at its capacity.
  DeviceIoBinding bm = bind(m, request("mask", std::nullopt, mask, {1, 4}, {1, 16}));
  // With the flag unset, runs see the storage extents [1, 16] and not the logical [1, 4].
  EXPECT_FALSE(bm.use_logical_shape);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A state binding whose readers do not update it in place keeps its exact shape.
  DeviceIoBinding bx = bind(m, request("x", "y", x, {2, 4}));
  // Here runs see the logical shape of the bound input.
  EXPECT_TRUE(bx.use_logical_shape);
  // A binding of no graph input has neither flag.
  DeviceIoBinding by = bind(m, request("", "y", x, {2, 4}));
  EXPECT_FALSE(by.use_logical_shape);
  EXPECT_FALSE(by.decode_freeze_safe);
}

// Each binding here is accepted when it is made; the refusal comes from the run, which checks
// names, device, size and shape against the executor.
TEST(DeviceBindings, RunsRefuseBindingsThatCannotWork) {
  Loaded m(step_model());
  Memory a(8), b(8), big(16);
  std::vector<float> host_state(4, 3.0f);
  auto state = Tensor::from_host_data(ir::DataType::Float32, {1, 4},
                                      {reinterpret_cast<const uint8_t*>(host_state.data()), 16});
  ASSERT_TRUE(state.has_value());
  const RunInput inputs[] = {{"state", &*state}};
  // Returns the error text, or a marker if the run succeeds, so that an unexpected success shows
  // up as a readable mismatch. The state is passed as an ordinary input, leaving the bindings as
  // the only thing that varies.
  auto refused = [&](std::vector<const DeviceIoBinding*> bindings) {
    auto r = run_with_device_bindings(m.ex(), inputs, bindings);
    return r ? std::string("<success>") : r.error().message();
  };
  DeviceIoBinding x1 = bind(m, request("x", std::nullopt, a, {2, 4}));
  DeviceIoBinding x2 = bind(m, request("x", std::nullopt, b, {2, 4}));
  // The two bindings use different memory; sharing the input name is enough for the refusal.
  EXPECT_THAT(refused({&x1, &x2}), HasSubstr("duplicate device input binding 'x'"));
  DeviceIoBinding y1 = bind(m, request("", "y", a, {2, 4}));
  DeviceIoBinding y2 = bind(m, request("", "y", b, {2, 4}));
  EXPECT_THAT(refused({&y1, &y2}), HasSubstr("duplicate device output binding 'y'"));
  // The graph has no value z, yet making the binding succeeds; the name is looked up by the run.
  DeviceIoBinding z = bind(m, request("", "z", a, {2, 4}));
  EXPECT_THAT(refused({&z}), HasSubstr("device binding output not found: z"));

  // Another device of the same type.
  DeviceIoBinding other = bind(m, request("x", std::nullopt, a, {2, 4}));
  // A request has no device field, so the buffer is replaced on the finished binding to place it
  // on CPU 1.
  other.buffer = ep::DeviceBuffer::from_borrowed_parts(a.data, ir::DeviceId{ir::DeviceType::Cpu, 1}, 32, 4);
  EXPECT_THAT(refused({&other}), HasSubstr("device binding 'x' is on DeviceId { device_type: Cpu, index: 1 }, session "
                                           "is on DeviceId { device_type: Cpu, index: 0 }"));
  // Exactly the bytes needed pass; one byte less is refused.
  DeviceIoBinding exact = bind(m, request("x", std::nullopt, a, {2, 4}));
  EXPECT_EQ(refused({&exact}), "<success>");
  // [2, 4] of Float32 needs 2 * 4 * 4 = 32 bytes. The run just before left x bound, which lets the
  // check after this refusal show that the entry is gone.
  exact.buffer = ep::DeviceBuffer::from_borrowed_parts(a.data, ir::DeviceId{}, 31, 4);
  EXPECT_THAT(refused({&exact}), HasSubstr("device binding 'x' needs 32 bytes for [2, 4], allocation has 31"));
  // A failed synchronisation forgets every earlier binding.
  EXPECT_TRUE(m.ex().persistent_inputs.empty());
  // [8, 2] fills the 16 floats and has the same rank as the declared [2, 4], so it is the extents
  // that the run rejects.
  DeviceIoBinding wrong_rank = bind(m, request("x", std::nullopt, big, {8, 2}));
  EXPECT_THAT(refused({&wrong_rank}), HasSubstr("input x: shape mismatch"));
}

TEST(DeviceBindings, AdmissionChecksTheCallersMemory) {
  Loaded m(step_model());
  Memory a(8);
  struct Case {
    DeviceBindingRequest r;
    std::string error;
  };
  // Every case starts from the same valid request and applies its own edit, so a refusal can only
  // come from that edit. The base holds a logical [1, 4] in a physical [2, 4], which uses all 32
  // bytes.
  auto with = [&](auto edit) {
    DeviceBindingRequest r = request("state", "new_state", a, {1, 4}, {2, 4});
    edit(r);
    return r;
  };
  // The first case edits nothing and proves that the base is accepted. A size of 31 is one byte
  // short, an address moved by 2 is off the 4-byte alignment because the memory starts on a
  // multiple of 64, and 2^62 * 2^62 elements do not fit in 64 bits.
  const Case cases[] = {
      {with([](auto&) {}), ""},
      {with([](auto& r) { r.logical_shape = {3, 4}; }),
       "device binding logical shape [3, 4] exceeds physical capacity [2, 4]"},
      {with([](auto& r) { r.logical_shape = {4}; }), "exceeds physical capacity"},
      {with([](auto& r) { r.size = 31; }),
       "external buffer for device binding 'state' cannot be used: it is 31 bytes but [2, 4] of Float32 needs 32; "
       "pass a buffer at least that large or reduce the physical shape"},
      {with([](auto& r) { r.address += 2; }),
       "which is not a multiple of the 4-byte alignment Float32 requires; allocate it with at least that alignment"},
      {with([](auto& r) { r.address = 0; }), "it is null; pass the address of a real allocation"},
      {with([](auto& r) {
         // The input name stays "state"; clearing the flag is what stops the request from binding
         // an input.
         r.binds_input = false;
         r.output_name.reset();
       }),
       "it binds neither an input nor an output, so nothing would ever read or write it"},
      {with([](auto& r) { r.physical_shape = {1ull << 62, 1ull << 62}; r.logical_shape = {1, 1}; }),
       "device binding 'state'"},
  };
  for (const Case& c : cases) {
    auto b = prepare_device_binding(m.ex(), c.r);
    // An empty text stands for success and needs its own branch, because every string contains the
    // empty one.
    if (c.error.empty()) {
      EXPECT_TRUE(b) << b.error().message();
    } else {
      ASSERT_FALSE(b) << c.error;
      EXPECT_THAT(b.error().message(), HasSubstr(c.error));
    }
  }
}

// Drops one binding while the provider is made to fail and another after it works again, comparing
// the stderr output and the deallocation count.
TEST(DeviceBindings, DropReportsProviderFailuresAndQuarantines) {
  Loaded m(step_model());
  Memory a(8);
  // Held in an optional so that the destructor runs exactly at `reset`, between starting and
  // reading the stderr capture.
  auto b = std::make_optional(bind(m, request("x", std::nullopt, a, {2, 4})));
  b->captured_graph = 7;
  m.provider->fail_synchronize = true;
  m.provider->fail_unregister = true;
  const uint64_t deallocations = m.provider->deallocations;
  ::testing::internal::CaptureStderr();
  b.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[ostrel-session] device binding drop could not synchronize deferred work before "
                             "release: "));
  EXPECT_THAT(err, HasSubstr("[ostrel-session] quarantining device binding allocation after failed drop cleanup\n"));
  EXPECT_THAT(err, HasSubstr("[ostrel-session] device binding drop could not unregister validation owner "));
  // The count has not moved: a quarantined allocation is not handed to the provider for release.
  EXPECT_EQ(m.provider->deallocations, deallocations);

  m.provider->fail_synchronize = m.provider->fail_unregister = false;
  auto clean = std::make_optional(bind(m, request("x", std::nullopt, a, {2, 4})));
  ::testing::internal::CaptureStderr();
  clean.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Measured from the same baseline, so the one deallocation belongs to the second binding and the
  // quarantined one still has none.
  EXPECT_EQ(m.provider->deallocations, deallocations + 1);
}

// ---------------------------------------------------------------------------

struct CountingRequirement final : ep::ExactUseRequirement {
  // Mutable because `use_token` is const; the first token handed out is 1, so the field equals the
  // number of tokens drawn.
  mutable uint64_t tokens = 0;
  ep::EpResult<uint64_t> use_token() const override { return ++tokens; }
};

// The residency switch and the reported state are set independently, which lets tests build pairs
// that contradict each other.
std::shared_ptr<FakeDeviceProvider> artifact_provider(bool enabled, ep::ArtifactReportState state) {
  auto p = std::make_shared<FakeDeviceProvider>();
  p->route_residency = enabled;
  p->artifact_state = state;
  return p;
}

// The first error of building the step model on the provider and running it
// once (empty when both succeed).
std::string build_and_run(const std::shared_ptr<FakeDeviceProvider>& provider) {
  auto bytes = onnx::parse_text_format_model(step_model());
  auto s = load_session(
      SessionBuilder().model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end())).attach_shared_handle(provider));
  // Loading and running both report through the returned string, so a caller need not know which
  // of them finalises the artifacts.
  if (!s) return s.error().message();
  // Eight ones serve both tensors: x takes all 32 bytes and the one-row state the first 16.
  std::vector<float> v(8, 1.0f);
  auto x = Tensor::from_host_data(ir::DataType::Float32, {2, 4}, {reinterpret_cast<const uint8_t*>(v.data()), 32});
  auto state = Tensor::from_host_data(ir::DataType::Float32, {1, 4}, {reinterpret_cast<const uint8_t*>(v.data()), 16});
  if (!x.has_value() || !state.has_value()) return "tensor";
  const RunInput inputs[] = {{"x", &*x}, {"state", &*state}};
  auto r = run_session(*s, inputs);
  return r ? std::string() : r.error().message();
}

// A weight the device provider prepares gets no buffer; its kernel was
// promised to supply it, and one that does not fails the node.
TEST(DeviceBindings, PromisedOverrideThatIsNotSuppliedFailsTheNode) {
  auto provider = std::make_shared<FakeDeviceProvider>();
  provider->device_override = ir::DeviceId{ir::DeviceType::Cuda, 0};
  provider->prepares_weights = true;
  provider->supplies_weights = true;
  const std::string error = build_and_run(provider);
  // Input 1 of the model's first Add is the weight w, counting inputs from 0.
  EXPECT_EQ(error, "internal executor error: :Add kernel did not supply promised immutable override for input 1");
  // Without the promise the prepared weight has no source at all.
  provider->supplies_weights = false;
  EXPECT_THAT(build_and_run(provider), HasSubstr("missing buffer for input value#"));
}

TEST(ProviderArtifacts, OutcomesOfFinalisation) {
  using S = ep::ArtifactReportState;
  struct Case {
    bool enabled;
    S state;
    uint64_t skew;
    bool exact_use;
    std::string error;
  };
  // Disabled goes with residency off and the other states with it on; the two crossed pairs must
  // be refused. A skew of 1 makes the report disagree with the readiness epoch it was asked for.
  const Case cases[] = {
      {false, S::Disabled, 0, false, ""},
      {true, S::Declined, 0, false, ""},
      {false, S::Disabled, 1, false,
       "provider-artifact finalization failed at readiness epoch 4: provider artifact report mismatch: returned "
       "provider 0 executor "},
      {true, S::Disabled, 0, false,
       "provider artifact state Disabled is incompatible with immutable route-residency policy Enabled"},
      {false, S::Declined, 0, false,
       "provider artifact state Declined is incompatible with immutable route-residency policy Disabled"},
      {true, S::Pending, 0, false,
       "provider artifacts are pending at readiness epoch 4: producer for graph node NodeId(2) is not registered; "
       "no kernel execution or capture was started"},
      {true, S::Required, 0, false, "fake_ep reported required artifacts for executor "},
      // Required with a retained requirement: an ordinary run has no
      // device-validation receipt at its boundary.
      {true, S::Required, 0, true, "route-residency boundary for executor "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("enabled={} state={} skew={}", c.enabled, ep::artifact_report_state_name(c.state), c.skew));
    auto provider = artifact_provider(c.enabled, c.state);
    provider->epoch_skew = c.skew;
    if (c.exact_use) provider->exact_use = std::make_shared<CountingRequirement>();
    const std::string error = build_and_run(provider);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
    // Checked for refused cases too, which shows that the provider was really asked to finalise.
    EXPECT_GT(provider->finalizations, 0u);
  }
}

TEST(ProviderArtifacts, ReadinessEpochsOnlyMoveForward) {
  ArtifactOutcome outcome;
  outcome.state = ArtifactOutcome::State::Failed;
  outcome.epoch = 4;
  outcome.text = "broken";
  begin_readiness_epoch(outcome, 4);
  EXPECT_EQ(outcome.state, ArtifactOutcome::State::Failed);
  // Neither the same epoch nor an earlier one may wipe a recorded failure.
  begin_readiness_epoch(outcome, 3);
  EXPECT_EQ(outcome.state, ArtifactOutcome::State::Failed);
  // A later epoch starts over: the state returns to Pending and the old error text is cleared.
  begin_readiness_epoch(outcome, 5);
  EXPECT_EQ(outcome.state, ArtifactOutcome::State::Pending);
  EXPECT_EQ(outcome.epoch, 5u);
  EXPECT_EQ(outcome.text, "");
}

TEST(ProviderArtifacts, BoundRunsPresentTheirValidationAtTheBoundary) {
  auto provider = artifact_provider(true, ep::ArtifactReportState::Required);
  // The test keeps its own handle to the requirement so that it can count the tokens after the
  // session has used it.
  auto requirement = std::make_shared<CountingRequirement>();
  provider->exact_use = requirement;
  auto bytes = onnx::parse_text_format_model(step_model());
  auto s = load_session(
      SessionBuilder().model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end())).attach_shared_handle(provider));
  ASSERT_TRUE(s) << s.error().message();
  SessionExecutor& ex = *s->executor;
  // Symbolic shapes: nothing compiled, nothing finalised before the first run.
  EXPECT_EQ(ex.artifact_outcome.state, ArtifactOutcome::State::Pending);
  Memory x(8), y(8), state(4);
  std::memset(x.data, 0, 32);
  std::memset(state.data, 0, 16);
  auto bx = prepare_device_binding(ex, request("x", std::nullopt, x, {2, 4}));
  auto by = prepare_device_binding(ex, request("", "y", y, {2, 4}));
  auto bs = prepare_device_binding(ex, request("state", "new_state", state, {1, 4}));
  // Checked before the three results are dereferenced below.
  ASSERT_TRUE(bx && by && bs);
  const DeviceIoBinding* all[] = {&*bx, &*by, &*bs};
  auto ok = run_with_device_bindings(ex, {}, all);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ex.artifact_outcome.state, ArtifactOutcome::State::CompleteRequired);
  // One bound run draws one token.
  EXPECT_EQ(requirement->tokens, 1u);
  // The receipt is looked for on `by`, since it records the validation of an output binding.
  EXPECT_TRUE(by->receipt.has_value());
  // A successful run must leave no validation scope pending on the executor.
  EXPECT_FALSE(ex.pending_validation);

  // Changed on the live provider, so the same session and bindings that just succeeded now get a
  // failed validation.
  provider->validation_flags = 0x5;
  ::testing::internal::CaptureStderr();
  auto failed = run_with_device_bindings(ex, {}, all);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("fake_ep: device validation failed (flags=0x5)"));
  // The boundary took the validation, so the guard had nothing to recover.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("recovered device validation failure")));
}

}  // namespace
}  // namespace ostrel::session
