#include "ostrel/session/run/run.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/session/run/control_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <numeric>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/memory/host_allocator.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "ostrel/onnx/text_format.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/session_builder.h"

namespace ostrel::session {
namespace {

// Process-wide switches are read once: set them before anything reads them.
[[maybe_unused]] const bool kEnvironment = [] {
  ::setenv("OSTREL_KERNEL_CACHE_VARIANTS_PER_NODE", "2", 1);
  ::setenv("CORVANE_PROFILE_OPS", "1", 1);
  // Every run here plans its activation memory and checks the plan.
  ::setenv("VELK_ACTIVATION_MEMORY_PLAN", "1", 1);
  memory::set_activation_plan_checks(true);
  return true;
}();

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// A provider whose memory comes from the CPU provider and whose kernels are
// small float kernels. Released buffers are filled with NaN and parked until
// the provider goes, so reading a released buffer shows up in the results.

std::vector<float> dense_values(const ep::TensorView& view) {
  auto values = view.values_f32();
  if (!values) throw std::runtime_error(values.error().message());
  return std::move(*values);
}

ep::EpResult<void> write_values(const ep::TensorViewMut& out, const std::vector<float>& values) {
  return out.write_f32(values);
}

class TestKernel : public ep::Kernel {
 public:
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
};

// Unary op (Neg, Relu); Neg may be computed over its input.
class UnaryKernel final : public TestKernel {
 public:
  explicit UnaryKernel(bool neg) : neg_(neg) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    std::vector<float> v = dense_values(in[0]);
    for (float& x : v) x = neg_ ? -x : std::max(x, 0.0f);
    return write_values(out[0], v);
  }
  bool can_compute_in_place(size_t i) const override { return neg_ && i == 0; }

 private:
  bool neg_;
};

// Broadcasting Add over two float inputs.
class AddKernel final : public TestKernel {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    const auto& shape = out[0].shape;
    std::vector<float> a = dense_values(in[0]), b = dense_values(in[1]);
    const uint64_t n = std::accumulate(shape.begin(), shape.end(), uint64_t{1}, std::multiplies<>());
    std::vector<float> r(n);
    auto offset = [&](const std::vector<uint64_t>& dims, uint64_t flat) {
      // Broadcast index of `flat` (in the output) into an input of `dims`.
      uint64_t off = 0, stride = 1;
      for (size_t k = 0; k < dims.size(); ++k) {
        size_t axis_out = shape.size() - 1 - k, axis_in = dims.size() - 1 - k;
        uint64_t out_stride = 1;
        for (size_t j = axis_out + 1; j < shape.size(); ++j) out_stride *= shape[j];
        uint64_t idx = (flat / out_stride) % shape[axis_out];
        if (dims[axis_in] != 1) off += idx * stride;
        stride *= dims[axis_in];
      }
      return off;
    };
    for (uint64_t i = 0; i < n; ++i) r[i] = a[offset(in[0].shape, i)] + b[offset(in[1].shape, i)];
    return write_values(out[0], r);
  }
};

ep::OutputViewDesc contiguous_view(const ep::TensorView& in, const std::vector<uint64_t>& shape) {
  ep::OutputViewDesc d;
  d.input_index = 0;
  d.shape = shape;
  d.strides.assign(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) d.strides[i - 1] = d.strides[i] * static_cast<int64_t>(shape[i]);
  d.byte_offset = in.byte_offset;
  return d;
}

// Reshape, Transpose and Slice as views of their first input.
class ViewKernel final : public TestKernel {
 public:
  enum class Kind { Reshape, Transpose, Slice };
  ViewKernel(Kind kind, std::vector<int64_t> perm) : kind_(kind), perm_(std::move(perm)) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return ep::kernel_failed("view kernels do not compute");
  }
  ep::EpResult<std::optional<std::vector<ep::OutputViewDesc>>> view_outputs(
      std::span<const ep::TensorView> in, std::span<const std::vector<uint64_t>> shapes) const override {
    const ep::TensorView& x = in[0];
    ep::OutputViewDesc d;
    switch (kind_) {
      case Kind::Reshape:
        if (!x.is_contiguous()) return std::nullopt;
        d = contiguous_view(x, shapes[0]);
        break;
      case Kind::Transpose:
        d.shape = shapes[0];
        d.byte_offset = x.byte_offset;
        for (int64_t p : perm_) d.strides.push_back(x.strides[static_cast<size_t>(p)]);
        break;
      case Kind::Slice: {
        // starts (input 1) on every axis, step 1.
        auto starts = in[1].values_i64();
        if (!starts) return tl::unexpected(starts.error());
        d.shape = shapes[0];
        d.strides = x.strides;
        d.byte_offset = x.byte_offset;
        for (size_t a = 0; a < starts->size(); ++a)
          d.byte_offset += static_cast<uint64_t>((*starts)[a] * x.strides[a]) * 4;
        break;
      }
    }
    return std::vector<ep::OutputViewDesc>{d};
  }

 private:
  Kind kind_;
  std::vector<int64_t> perm_;
};

// A fused plugin that returns the leading elements of its first input; how
// many follows from its second input's value, as its shape graph says.
class PrefixKernel final : public TestKernel {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    std::vector<float> v = dense_values(in[0]);
    v.resize(out[0].shape.empty() ? 1 : out[0].shape[0]);
    return write_values(out[0], v);
  }
};

class TestProvider final : public ep::ExecutionProvider {
 public:
  TestProvider() : cpu_(std::make_shared<cpu::CpuExecutionProvider>()) { (void)cpu_->init({}); }
  ~TestProvider() override {
    for (auto& b : graveyard_) (void)cpu_->deallocate(std::move(b));
  }

  std::string name() const override { return "test_ep"; }
  ir::DeviceId device() const override { return cpu_->device(); }
  ep::EpResult<void> init(const std::map<std::string, std::string>&) override { return {}; }
  ep::EpResult<void> shutdown() override { return {}; }

  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t, std::span<const ir::Shape>,
                                            std::span<const ir::DataType>,
                                            std::span<const ir::TensorLayout>) const override {
    static const std::set<std::string> kOps = {"Neg", "Relu", "Add", "Reshape", "Transpose", "Slice",
                                               "NativePluginFused"};
    if (!kOps.contains(node.op_type)) return ep::ClaimOutcome::declined("no test kernel");
    return ep::ClaimOutcome::accepted(ep::NodeClaim{});
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes,
                                                          uint64_t) const override {
    ++created;
    const std::string& op = node.op_type;
    if (op == "Neg" || op == "Relu") return std::make_unique<UnaryKernel>(op == "Neg");
    if (op == "Add") return std::make_unique<AddKernel>();
    if (op == "NativePluginFused") return std::make_unique<PrefixKernel>();
    if (op == "Reshape") return std::make_unique<ViewKernel>(ViewKernel::Kind::Reshape, std::vector<int64_t>{});
    if (op == "Slice") return std::make_unique<ViewKernel>(ViewKernel::Kind::Slice, std::vector<int64_t>{});
    std::vector<int64_t> perm;
    if (const auto* a = node.attribute("perm")) perm = a->as<ir::AttributeValue::Ints>()->value;
    return std::make_unique<ViewKernel>(ViewKernel::Kind::Transpose, perm);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    ++allocated;
    return cpu_->allocate(bytes, alignment);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override {
    std::vector<float> nan(buffer.len() / 4, std::numeric_limits<float>::quiet_NaN());
    if (!nan.empty()) std::memcpy(buffer.ptr(), nan.data(), nan.size() * 4);
    std::lock_guard<std::mutex> lock(mu_);
    graveyard_.push_back(std::move(buffer));
    return {};
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t n) const override {
    return cpu_->copy(s, d, n);
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t n) const override {
    return cpu_->copy_async(s, d, n);
  }

  ep::EpResult<void> upload(std::span<const uint8_t> host, uint64_t len, const ep::DeviceBuffer& dst) const override {
    ++uploads;
    return cpu_->upload(host, len, dst);
  }

  mutable std::atomic<int> created{0};
  mutable std::atomic<int> allocated{0};
  mutable std::atomic<int> uploads{0};
  // Weights offered for preparation in place of their originals (the owner
  // of each), and whether to take them.
  bool take_replacing_weights = false;
  mutable std::vector<uint64_t> replacing_owners;
  bool prepare_weight_replacing_original(const ir::Node&, size_t, const ep::ConstantInput& weight,
                                         ep::DeclaredShape, std::span<const uint64_t>) const override {
    std::lock_guard<std::mutex> lock(mu_);
    replacing_owners.push_back(weight.weight_owner);
    return take_replacing_weights;
  }

 private:
  std::shared_ptr<cpu::CpuExecutionProvider> cpu_;
  mutable std::mutex mu_;
  mutable std::vector<ep::DeviceBuffer> graveyard_;
};

// ---------------------------------------------------------------------------
// Models in the ONNX text form.

std::string tensor_type(std::string_view dims, int elem = 1) {
  std::string out = fmt::format("type {{ tensor_type {{ elem_type: {} shape {{", elem);
  size_t start = 0;
  while (start < dims.size()) {
    size_t comma = dims.find(',', start);
    std::string_view d = dims.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!d.empty() && std::isdigit(static_cast<unsigned char>(d[0])))
      out += fmt::format(" dim {{ dim_value: {} }}", d);
    else
      out += fmt::format(" dim {{ dim_param: \"{}\" }}", d);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out + " } } }";
}

struct ModelText {
  std::string nodes, inputs, outputs, inits;
  ModelText& node(std::string_view text) {
    nodes += fmt::format("node {{ {} }}\n", text);
    return *this;
  }
  ModelText& input(std::string_view name, std::string_view dims, int elem = 1) {
    inputs += fmt::format("input {{ name: \"{}\" {} }}\n", name, tensor_type(dims, elem));
    return *this;
  }
  // A declared shape, for operators whose shapes inference leaves open.
  ModelText& value_info(std::string_view name, std::string_view dims) {
    inits += fmt::format("value_info {{ name: \"{}\" {} }}\n", name, tensor_type(dims));
    return *this;
  }
  ModelText& output(std::string_view name) {
    outputs += fmt::format("output {{ name: \"{}\" }}\n", name);
    return *this;
  }
  ModelText& int64_init(std::string_view name, const std::vector<int64_t>& values) {
    std::string data;
    for (int64_t v : values) data += fmt::format(" int64_data: {}", v);
    inits += fmt::format("initializer {{ name: \"{}\" dims: {} data_type: 7{} }}\n", name, values.size(), data);
    return *this;
  }
  ModelText& float_matrix(std::string_view name, uint64_t rows, uint64_t cols) {
    std::string data;
    for (uint64_t i = 0; i < rows * cols; ++i) data += fmt::format(" float_data: {}", 0.25f * float(i % 7) - 0.5f);
    inits += fmt::format("initializer {{ name: \"{}\" dims: {} dims: {} data_type: 1{} }}\n", name, rows, cols, data);
    return *this;
  }
  ModelText& float_init(std::string_view name, float value) {
    inits += fmt::format("initializer {{ name: \"{}\" data_type: 1 float_data: {} }}\n", name, value);
    return *this;
  }
  std::string text() const {
    return fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}{}{}{}}}\n",
                       nodes, inits, inputs, outputs);
  }
};

struct Loaded {
  std::shared_ptr<TestProvider> provider;
  RtSession session;
};

// `release_after_last_use` overrides the executor's own choice unless none.
Loaded load(const ModelText& model, std::optional<bool> release_after_last_use = false,
            std::shared_ptr<ep::ExecutionProvider> other_provider = nullptr) {
  auto bytes = onnx::parse_text_format_model(model.text());
  if (!bytes) throw std::runtime_error(bytes.error().message());
  auto provider = std::make_shared<TestProvider>();
  auto session = load_session(SessionBuilder()
                                  .model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()))
                                  .attach_shared_handle(other_provider ? other_provider : provider));
  if (!session) throw std::runtime_error(session.error().message());
  if (release_after_last_use) session->executor->release_after_last_use = *release_after_last_use;
  return Loaded{provider, std::move(*session)};
}

Tensor floats(std::vector<uint64_t> shape, std::vector<float> values) {
  auto t = Tensor::from_host_data(ir::DataType::Float32, std::move(shape),
                                  {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

Tensor iota(std::vector<uint64_t> shape, float start = 1) {
  uint64_t n = std::accumulate(shape.begin(), shape.end(), uint64_t{1}, std::multiplies<>());
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return floats(std::move(shape), std::move(v));
}

std::vector<float> values_of(const Tensor& t) {
  auto b = t.host_bytes();
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

std::vector<uint64_t> shape_of(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

// The plan step whose first output is the value named `out`.
size_t step_producing(const SessionExecutor& ex, const char* out) {
  const ir::ValueId id = ex.value_names.at(out);
  for (size_t i = 0; i < ex.plan.size(); ++i)
    if (ex.plan[i].outputs.at(0) == id) return i;
  throw std::runtime_error(out);
}

SessionResult<std::vector<Tensor>> run(Loaded& m, std::vector<std::pair<std::string, const Tensor*>> feed) {
  std::vector<RunInput> inputs;
  for (auto& [name, t] : feed) inputs.push_back(RunInput{name, t});
  return run_session(m.session, inputs);
}

std::string run_error(Loaded& m, std::vector<std::pair<std::string, const Tensor*>> feed) {
  auto r = run(m, std::move(feed));
  return r ? std::string("<success>") : r.error().message();
}

// ---------------------------------------------------------------------------

TEST(RunSession, OutputsComeBackInGraphOrderBeyondSixteen) {
  ModelText model;
  model.input("x", "2");
  std::vector<int> order;
  for (int i = 0; i < 18; ++i) {
    model.float_init(fmt::format("c{}", i), static_cast<float>(i * 10));
    model.node(fmt::format("op_type: \"Add\" input: \"x\" input: \"c{0}\" output: \"y{0}\"", i));
    order.push_back((i * 7) % 18);
  }
  for (int i : order) model.output(fmt::format("y{}", i));
  Loaded m = load(model);
  Tensor x = floats({2}, {1, 2});
  auto out = run(m, {{"x", &x}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 18u);
  for (size_t k = 0; k < order.size(); ++k)
    EXPECT_THAT(values_of((*out)[k]), ElementsAre(1.0f + order[k] * 10, 2.0f + order[k] * 10)) << k;
}

TEST(RunSession, AnOutputListedTwiceComesBackAsTwoIndependentCopies) {
  Loaded m = load(ModelText().input("x", "3").node(R"(op_type: "Neg" input: "x" output: "y")").output("y").output("y"));
  Tensor x = floats({3}, {1, 2, 3});
  for (int pass = 0; pass < 2; ++pass) {
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_NE((*out)[0].data_ptr(), (*out)[1].data_ptr());
    std::vector<float> replacement = {7, 8, 9};
    ASSERT_TRUE((*out)[0].overwrite_bytes({reinterpret_cast<const uint8_t*>(replacement.data()), 12}));
    EXPECT_THAT(values_of((*out)[1]), ElementsAre(-1, -2, -3));
  }
  // The caller's array is read, never written.
  EXPECT_THAT(values_of(x), ElementsAre(1, 2, 3));
}

TEST(RunSession, InputErrorsNameTheOffendingInput) {
  Loaded single = load(ModelText().input("x", "2,3").node(R"(op_type: "Relu" input: "x" output: "y")").output("y"));
  Loaded pair = load(ModelText()
                         .input("a", "batch,3")
                         .input("b", "batch,3")
                         .node(R"(op_type: "Add" input: "a" input: "b" output: "y")")
                         .output("y"));
  Tensor ok = iota({2, 3});
  Tensor wide = iota({2, 4});
  Tensor rank3 = iota({2, 3, 1});
  std::vector<int64_t> ints(6, 1);
  Tensor int64s = *Tensor::from_host_data(ir::DataType::Int64, {2, 3}, {reinterpret_cast<const uint8_t*>(ints.data()), 48});
  Tensor one = iota({1, 3});

  EXPECT_EQ(run_error(single, {{"x", &ok}, {"nope", &ok}}), "input not found: nope");
  EXPECT_EQ(run_error(single, {{"x", &int64s}}), "input x: dtype mismatch (expected Float32, got Int64)");
  EXPECT_EQ(run_error(single, {{"x", &wide}}), "input x: shape mismatch (expected [2, 3], got [2, 4])");
  EXPECT_EQ(run_error(single, {{"x", &rank3}}), "input x: rank mismatch (graph declares rank 2, got 3)");
  EXPECT_EQ(run_error(single, {}), "input not found: x");
  EXPECT_EQ(run_error(pair, {{"a", &one}, {"b", &ok}}),
            "symbol batch bound to conflicting sizes 1 and 2 across bound inputs");
  // An empty input leaves its symbol unbound (an absent cache beside the
  // states that size it), but the non-empty ones must still agree.
  Loaded triple = load(ModelText()
                           .input("a", "batch,3")
                           .input("e", "batch,3")
                           .input("b", "batch,3")
                           .node(R"(op_type: "Add" input: "a" input: "b" output: "y")")
                           .output("y"));
  Tensor empty = iota({0, 3});
  EXPECT_EQ(run_error(triple, {{"a", &one}, {"e", &empty}, {"b", &ok}}),
            "symbol batch bound to conflicting sizes 1 and 2 across bound inputs");
  auto agreed = run(triple, {{"a", &ok}, {"e", &empty}, {"b", &ok}});
  ASSERT_TRUE(agreed) << agreed.error().message();
  EXPECT_EQ(shape_of((*agreed)[0]), (std::vector<uint64_t>{2, 3}));
  // A refused run leaves the session usable.
  auto out = run(single, {{"x", &ok}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(RunSession, RuntimeBroadcastFailureNamesTheNode) {
  for (const char* name : {"add0", ""}) {
    std::string node = fmt::format(R"(op_type: "Add" input: "a" input: "b" output: "y" name: "{}")", name);
    Loaded m = load(ModelText().input("a", "n,3").input("b", "m,3").node(node).output("y"));
    Tensor a = iota({2, 3}), b = iota({4, 3});
    std::string label = *name ? std::string(name) : std::string("<unnamed node #0>");
    EXPECT_EQ(run_error(m, {{"a", &a}, {"b", &b}}),
              fmt::format("runtime broadcast shape resolution failed for node {} (ai.onnx::Add): concrete input "
                          "shapes [[2, 3], [4, 3]] are not broadcast-compatible, so no valid elementwise output shape "
                          "exists. To fix: update the model or runtime inputs so each aligned dimension is equal or "
                          "one of them is 1",
                          label));
    Tensor c = iota({1, 3});
    auto out = run(m, {{"a", &a}, {"b", &c}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{2, 3}));
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(2, 4, 6, 5, 7, 9));
  }
}

TEST(RunSession, KernelsAreCachedPerShapeAndEvictedLeastRecentlyUsedFirst) {
  Loaded m = load(ModelText().input("x", "n").node(R"(op_type: "Relu" input: "x" output: "y")").output("y"));
  auto run_len = [&](uint64_t n) {
    Tensor x = iota({n}, -1);
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(values_of((*out)[0]).size(), n);
    EXPECT_EQ(values_of((*out)[0])[0], 0.0f);
  };
  run_len(1);
  EXPECT_EQ(m.provider->created, 1);
  run_len(1);
  EXPECT_EQ(m.provider->created, 1) << "same shapes: no new kernel";
  run_len(2);
  run_len(1);  // a hit refreshes the variant for 1
  EXPECT_EQ(m.provider->created, 2);
  run_len(3);  // limit 2: the variant for 2 (least recently used) goes
  EXPECT_EQ(m.provider->created, 3);
  EXPECT_EQ(m.session.executor->kernel_cache.size(), 2u);
  run_len(1);
  EXPECT_EQ(m.provider->created, 3) << "the recently used variant survived";
  run_len(2);
  EXPECT_EQ(m.provider->created, 4) << "the evicted variant is created again";
}

TEST(RunSession, OperatorProfileIsPrintedPerRun) {
  Loaded m = load(ModelText()
                      .input("x", "2")
                      .node(R"(op_type: "Relu" input: "x" output: "r")")
                      .node(R"(op_type: "Neg" input: "r" output: "y")")
                      .node(R"(op_type: "Neg" input: "y" output: "z")")
                      .output("z"));
  Tensor x = floats({2}, {1, -1});
  ::testing::internal::CaptureStderr();
  auto out = run(m, {{"x", &x}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(err, HasSubstr("[corvane-profile] op_type,total_ms,percent,calls\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(R"(\[corvane-profile\] Neg,[0-9.]+,[0-9.]+,2)"));
  EXPECT_THAT(err, ::testing::ContainsRegex(R"(\[corvane-profile\] Relu,[0-9.]+,[0-9.]+,1)"));
}

// a [2, 3] -> Neg x -> Reshape [3, 2] v -> Transpose t -> Neg z: two views
// in a row between two computed values.
ModelText transpose_of_a_reshape_view() {
  return ModelText()
      .input("a", "2,3")
      .int64_init("s", {3, 2})
      .node(R"(op_type: "Neg" input: "a" output: "x")")
      .node(R"(op_type: "Reshape" input: "x" input: "s" output: "v")")
      .node(R"(op_type: "Transpose" input: "v" output: "t" attribute { name: "perm" ints: 1 ints: 0 type: INTS })")
      .node(R"(op_type: "Neg" input: "t" output: "z")")
      .output("z");
}

// Values read through views (Reshape, Transpose, Slice outputs) alias their
// source's buffer. With buffers released after their last use, each case
// would read released memory (NaN here), or bytes overwritten in place, if
// the source's own last use decided its release.
TEST(RunSession, ViewsKeepTheirSourceAlive) {
  struct Case {
    const char* name;
    ModelText model;
    std::vector<std::vector<float>> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"reshape view feeds a later node",
                   ModelText()
                       .input("a", "2,3")
                       .int64_init("s", {3, 2})
                       .node(R"(op_type: "Neg" input: "a" output: "x")")
                       .node(R"(op_type: "Reshape" input: "x" input: "s" output: "v")")
                       .node(R"(op_type: "Neg" input: "v" output: "z")")
                       .output("z"),
                   {{1, 2, 3, 4, 5, 6}}});
  cases.push_back({"transpose view feeds a later node",
                   ModelText()
                       .input("a", "2,3")
                       .node(R"(op_type: "Neg" input: "a" output: "x")")
                       .node(R"(op_type: "Transpose" input: "x" output: "v" attribute { name: "perm" ints: 1 ints: 0 type: INTS })")
                       .node(R"(op_type: "Neg" input: "v" output: "z")")
                       .output("z"),
                   {{1, 4, 2, 5, 3, 6}}});
  cases.push_back({"transpose of a reshape view", transpose_of_a_reshape_view(), {{1, 3, 5, 2, 4, 6}}});
  cases.push_back({"slice view feeds a later node",
                   ModelText()
                       .input("a", "2,3")
                       .int64_init("st", {1, 1})
                       .int64_init("en", {2, 3})
                       .node(R"(op_type: "Neg" input: "a" output: "x")")
                       .node(R"(op_type: "Slice" input: "x" input: "st" input: "en" output: "v")")
                       .value_info("v", "1,2")
                       .node(R"(op_type: "Neg" input: "v" output: "z")")
                       .output("z"),
                   {{5, 6}}});
  cases.push_back({"a value and its view are both graph outputs",
                   ModelText()
                       .input("a", "2,3")
                       .int64_init("s", {6})
                       .node(R"(op_type: "Neg" input: "a" output: "x")")
                       .node(R"(op_type: "Reshape" input: "x" input: "s" output: "v")")
                       .output("x")
                       .output("v"),
                   {{-1, -2, -3, -4, -5, -6}, {-1, -2, -3, -4, -5, -6}}});
  cases.push_back({"the source's last reader would overwrite it in place",
                   ModelText()
                       .input("a", "2,3")
                       .int64_init("s", {6})
                       .node(R"(op_type: "Neg" input: "a" output: "x")")
                       .node(R"(op_type: "Reshape" input: "x" input: "s" output: "v")")
                       .node(R"(op_type: "Neg" input: "x" output: "z")")
                       .output("v")
                       .output("z"),
                   {{-1, -2, -3, -4, -5, -6}, {1, 2, 3, 4, 5, 6}}});
  cases.push_back({"a view of a graph input is an output",
                   ModelText()
                       .input("a", "2,3")
                       .node(R"(op_type: "Transpose" input: "a" output: "v" attribute { name: "perm" ints: 1 ints: 0 type: INTS })")
                       .output("v"),
                   {{1, 4, 2, 5, 3, 6}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded m = load(c.model, /*release_after_last_use=*/true);
    // One case's failure must not hide the others'.
    [&] {
      for (int pass = 0; pass < 2; ++pass) {
        Tensor a = iota({2, 3});
        auto out = run(m, {{"a", &a}});
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
          EXPECT_THAT(values_of((*out)[i]), ElementsAreArray(c.expected[i])) << "output " << i << " pass " << pass;
        EXPECT_THAT(values_of(a), ElementsAre(1, 2, 3, 4, 5, 6));
      }
    }();
  }
}

// By default a run gives each buffer back after its last reader; a graph
// whose symbols grow from step to step (a decode loop) keeps its buffers
// for the next step instead.
TEST(RunSession, BuffersAreReleasedAfterTheirLastUseUnlessSymbolsGrow) {
  Loaded chain = load(ModelText()
                          .input("a", "n,3")
                          .node(R"(op_type: "Neg" input: "a" output: "x")")
                          .node(R"(op_type: "Neg" input: "x" output: "y")")
                          .node(R"(op_type: "Neg" input: "y" output: "z")")
                          .output("z"),
                      std::nullopt);
  SessionExecutor& ex = *chain.session.executor;
  EXPECT_TRUE(ex.release_after_last_use);
  const ir::ValueId x = ex.value_names.at("x"), y = ex.value_names.at("y");
  for (uint64_t rows : {2, 2, 1}) {
    Tensor a = iota({rows, 3});
    auto out = run(chain, {{"a", &a}});
    ASSERT_TRUE(out) << out.error().message();
    std::vector<float> want;
    for (uint64_t i = 1; i <= rows * 3; ++i) want.push_back(-static_cast<float>(i));
    EXPECT_THAT(values_of((*out)[0]), ElementsAreArray(want)) << rows;
    EXPECT_FALSE(ex.value_buffers.contains(x));
    EXPECT_FALSE(ex.value_buffers.contains(y));
  }
  // Steady runs reuse the table entries their released buffers left: the
  // entries kept for reuse stay as many from run to run.
  const size_t spares = ex.spare_entries.dims.size();
  for (int i = 0; i < 20; ++i) {
    Tensor a = iota({2, 3});
    ASSERT_TRUE(run(chain, {{"a", &a}}));
  }
  EXPECT_EQ(ex.spare_entries.dims.size(), spares);
  EXPECT_LE(spares, ex.spare_entries.limit);

  Loaded loop = load(ModelText()
                         .input("past_key", "1,2,p,4")
                         .node(R"(op_type: "Neg" input: "past_key" output: "x")")
                         .node(R"(op_type: "Neg" input: "x" output: "y")")
                         .node(R"(op_type: "Add" input: "x" input: "y" output: "present_key")")
                         .output("present_key"),
                     std::nullopt);
  SessionExecutor& kept = *loop.session.executor;
  EXPECT_FALSE(kept.release_after_last_use);
  Tensor past = iota({1, 2, 3, 4});
  auto out = run(loop, {{"past_key", &past}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ::testing::Each(0.0f));
  EXPECT_EQ(kept.value_buffers.at(kept.value_names.at("y")).len(), 96u);
}

// Runs `m` over a past of `rows` rows of 1024 (and `more` inputs) and checks
// that it gives past + past.
void expect_twice_the_past(Loaded& m, uint64_t rows, std::vector<std::pair<std::string, const Tensor*>> more = {}) {
  Tensor past = iota({1, 1, rows, 1024});
  more.emplace_back("past_key", &past);
  auto out = run(m, std::move(more));
  ASSERT_TRUE(out) << out.error().message();
  const std::vector<float> got = values_of((*out)[0]);
  ASSERT_EQ(got.size(), rows * 1024);
  bool right = true;
  for (uint64_t i = 0; i < got.size() && right; ++i) right = got[i] == 2.0f * static_cast<float>(i + 1);
  EXPECT_TRUE(right) << rows;
}

// A graph that keeps its buffers between runs (a decode loop's) still
// releases them after their last reader in a run that would hold more than
// 16 MiB at once (a long prompt's), and keeps them again for the small
// steps after it; every run gives the same answers.
TEST(RunSession, AGraphThatKeepsBuffersReleasesThemInALargeRun) {
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(ModelText()
                      .input("past_key", "1,1,p,1024")
                      .node(R"(op_type: "Neg" input: "past_key" output: "x")")
                      .node(R"(op_type: "Neg" input: "x" output: "y")")
                      .node(R"(op_type: "Sub" input: "y" input: "x" output: "present_key")")
                      .output("present_key"),
                  std::nullopt, cpu);
  SessionExecutor& ex = *m.session.executor;
  ASSERT_TRUE(ex.keeps_buffers_by_build);
  const ir::ValueId x = ex.value_names.at("x"), y = ex.value_names.at("y");
  // 3000 rows: three values of 12 MB.
  for (uint64_t rows : {8, 3000, 8, 9, 10, 3000, 11}) {
    expect_twice_the_past(m, rows);  // y - x
    const bool large = rows == 3000;
    EXPECT_EQ(ex.releases_buffers(), large) << rows;
    EXPECT_EQ(ex.value_buffers.contains(x), !large) << rows;
    EXPECT_EQ(ex.value_buffers.contains(y), !large) << rows;
  }
}

// A graph that keeps its buffers between runs sizes no buffer for a value
// its node binds as a view: the buffer would be given back unwritten at
// every run, and the value taking that block next would fault it in.
TEST(RunSession, KeptBuffersAreNotSizedForViews) {
  Loaded m = load(transpose_of_a_reshape_view(), /*release_after_last_use=*/false);
  SessionExecutor& ex = *m.session.executor;
  const ir::ValueId v = ex.value_names.at("v"), t = ex.value_names.at("t");
  for (int pass = 0; pass < 4; ++pass) {
    Tensor a = iota({2, 3});
    const int before = m.provider->allocated.load();
    auto out = run(m, {{"a", &a}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, 3, 5, 2, 4, 6)) << pass;
    EXPECT_FALSE(ex.value_buffers.contains(v)) << pass;
    EXPECT_FALSE(ex.value_buffers.contains(t)) << pass;
    // After the first run only z's buffer, which the caller took, is made
    // again.
    if (pass > 0) {
      EXPECT_EQ(m.provider->allocated.load() - before, 1) << pass;
    }
  }
}

// While huge-page advice is on (one thread), a buffer that a graph keeps
// between runs, of a huge page or more, starts on one, so that its first run
// faults it in 2 MiB at a time: the one sized before the run, and the one a
// kernel sizes for extents that only its inputs' values give, and so does a
// buffer that replaces one for new extents. The output, which the caller
// takes at every run, keeps the ordinary alignment; so do the buffers of a
// graph that releases them after their last use.
TEST(RunSession, KeptBuffersOfAHugePageOrMoreStartOnOne) {
  constexpr uint64_t kHuge = memory::kKeptBlockAlignment;
  // On after the pool has set it (it does when it is made), and back to the
  // pool's however the test ends.
  struct Advice {
    Advice() {
      (void)cpu::process_task_pool();
      memory::set_huge_page_advice(true);
    }
    ~Advice() { memory::set_huge_page_advice(cpu::process_task_pool().thread_count() <= 1); }
  } advice;
  const auto model = [] {
    return ModelText()
        .input("past_key", "1,p,1024")
        .input("s", "2", /*INT64*/ 7)
        .node(R"(op_type: "Neg" input: "past_key" output: "x")")
        .node(R"(op_type: "Reshape" input: "x" input: "s" output: "r")")
        .node(R"(op_type: "Neg" input: "r" output: "y")")
        .node(R"(op_type: "Add" input: "r" input: "y" output: "z")")
        .node(R"(op_type: "Reshape" input: "z" input: "s" output: "present_key")")
        .output("present_key");
  };
  for (bool release : {false, true}) {
    Loaded m = load(model(), release);
    SessionExecutor& ex = *m.session.executor;
    std::vector<const void*> first;
    // 2.4 MB of floats twice, then 2.8 MB.
    for (int64_t rows : {600, 600, 700}) {
      Tensor past = iota({1, static_cast<uint64_t>(rows), 1024});
      const std::vector<int64_t> dims = {rows, 1024};
      Tensor s = *Tensor::from_host_data(ir::DataType::Int64, {2},
                                         {reinterpret_cast<const uint8_t*>(dims.data()), 16});
      auto out = run(m, {{"past_key", &past}, {"s", &s}});
      ASSERT_TRUE(out) << out.error().message();
      const std::vector<float> got = values_of((*out)[0]);
      EXPECT_EQ(got.size(), static_cast<size_t>(rows) * 1024);
      EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; })) << rows;
      EXPECT_LT((*out)[0].buffer().alignment(), kHuge) << release;
      if (release) {
        for (const char* name : {"x", "y"}) EXPECT_FALSE(ex.value_buffers.contains(ex.value_names.at(name)));
        continue;
      }
      std::vector<const void*> now;
      for (const char* name : {"x", "y", "z"}) {
        const ep::DeviceBuffer& b = ex.value_buffers.at(ex.value_names.at(name));
        EXPECT_EQ(b.len(), static_cast<uint64_t>(rows) * 4096) << name;
        EXPECT_EQ(b.alignment(), kHuge) << name << rows;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.ptr()) % kHuge, 0u) << name << rows;
        now.push_back(b.ptr());
      }
      // The second run writes the same blocks.
      if (first.empty()) {
        first = now;
      } else if (rows == 600) {
        EXPECT_EQ(now, first);
      }
    }
  }
}

// A graph whose shapes are all static leaves the build with each kernel
// step's record ready, so that its first run already binds buffers and calls
// kernels directly; a step whose kernel returns views keeps the full road,
// and a step reading a view runs directly through the view's geometry (never
// in place: the bytes are its source's, which a later step reads). A
// declared shape that its inputs contradict is left to the run, which
// reports it as a session without records would.
TEST(RunSession, TheFirstRunOfAStaticGraphStartsFromTheBuildsRecords) {
  Loaded m = load(ModelText()
                      .input("x", "2,3")
                      .int64_init("s", {3, 2})
                      .node(R"(op_type: "Relu" input: "x" output: "r")")
                      .node(R"(op_type: "Reshape" input: "r" input: "s" output: "v")")
                      .node(R"(op_type: "Neg" input: "v" output: "n")")
                      .node(R"(op_type: "Add" input: "r" input: "x" output: "y")")
                      .output("y")
                      .output("n"),
                  std::nullopt);
  SessionExecutor& ex = *m.session.executor;
  ASSERT_TRUE(ex.release_after_last_use);
  auto step_of = [&](const char* out) { return step_producing(ex, out); };
  ASSERT_EQ(ex.step_replays.size(), ex.plan.size());
  for (const char* out : {"r", "v", "n", "y"}) {
    EXPECT_TRUE(ex.step_replays[step_of(out)].ready) << out;
    EXPECT_FALSE(ex.step_replays[step_of(out)].direct) << out;
  }
  EXPECT_TRUE(ex.retained_shapes_settled);
  const int created = m.provider->created;
  for (float start : {-3.0f, 1.0f, -2.0f}) {
    Tensor x = iota({2, 3}, start);
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    std::vector<float> y, n;
    for (int i = 0; i < 6; ++i) {
      const float v = start + static_cast<float>(i);
      y.push_back(std::max(v, 0.0f) + v);
      n.push_back(-std::max(v, 0.0f));
    }
    EXPECT_THAT(values_of((*out)[0]), ElementsAreArray(y)) << start;
    EXPECT_THAT(values_of((*out)[1]), ElementsAreArray(n)) << start;
    EXPECT_EQ(shape_of((*out)[1]), (std::vector<uint64_t>{3, 2}));
    EXPECT_TRUE(ex.step_replays[step_of("r")].direct);
    EXPECT_TRUE(ex.step_replays[step_of("y")].direct);
    EXPECT_FALSE(ex.step_replays[step_of("v")].direct) << "its kernel returns views";
    EXPECT_TRUE(ex.step_replays[step_of("n")].direct) << "it reads a view";
  }
  EXPECT_EQ(m.provider->created, created) << "the build's kernels serve every run";

  // The declared output contradicts the broadcast of the inputs: no record,
  // and the run says what a run without one says.
  Loaded wrong = load(ModelText()
                          .input("a", "2,3")
                          .input("b", "3,3")
                          .value_info("y", "2,3")
                          .node(R"(op_type: "Add" input: "a" input: "b" output: "y")")
                          .output("y"),
                      true);
  const SessionExecutor& w = *wrong.session.executor;
  ASSERT_EQ(w.step_replays.size(), 1u);
  EXPECT_FALSE(w.step_replays[0].ready);
  Tensor a = iota({2, 3}), b = iota({3, 3});
  EXPECT_THAT(run_error(wrong, {{"a", &a}, {"b", &b}}), HasSubstr("are not broadcast-compatible"));
}

// In a graph with symbols a step runs from its record of an earlier run
// while its shapes in this run's table are those it was recorded with (a
// decode step's steps that do not grow), whether the executor keeps its
// buffers or releases them; a step whose shapes changed takes the full road
// and is recorded anew.
TEST(RunSession, StepsOfAGraphWithSymbolsRunFromTheirRecordsWhileTheirShapesHold) {
  for (bool release : {false, true}) {
    Loaded m = load(ModelText()
                        .input("x", "2,3")
                        .input("p", "n")
                        .node(R"(op_type: "Relu" input: "x" output: "r")")
                        .node(R"(op_type: "Add" input: "r" input: "x" output: "y")")
                        .node(R"(op_type: "Neg" input: "p" output: "q")")
                        .node(R"(op_type: "Add" input: "q" input: "p" output: "z")")
                        .node(R"(op_type: "Neg" input: "z" output: "w")")
                        .output("y")
                        .output("w"),
                    release);
    SessionExecutor& ex = *m.session.executor;
    auto step_of = [&](const char* out) { return step_producing(ex, out); };
    int runs = 0;
    for (uint64_t n : {1, 2, 2, 3, 3, 1}) {
      const float start = -2.0f + static_cast<float>(runs++);
      Tensor x = iota({2, 3}, start), p = iota({n}, start);
      const int created = m.provider->created;
      auto out = run(m, {{"x", &x}, {"p", &p}});
      ASSERT_TRUE(out) << out.error().message();
      std::vector<float> y;
      for (int i = 0; i < 6; ++i) y.push_back(std::max(start + i, 0.0f) + start + i);
      EXPECT_THAT(values_of((*out)[0]), ElementsAreArray(y)) << n;
      // w = -(-p + p) = 0 for every element, at the run's length.
      EXPECT_EQ(shape_of((*out)[1]), (std::vector<uint64_t>{n}));
      EXPECT_THAT(values_of((*out)[1]), ::testing::Each(0.0f)) << n;
      if (runs >= 2) {
        EXPECT_TRUE(ex.step_replays[step_of("r")].direct) << release << " " << n;
        EXPECT_TRUE(ex.step_replays[step_of("y")].direct) << release << " " << n;
      }
      if (runs == 3 || runs == 5) {
        EXPECT_EQ(m.provider->created, created) << "same shapes: no new kernel";
      }
      if (runs == 4) {
        EXPECT_EQ(m.provider->created, created + 3) << "only the growing steps get new kernels";
      }
    }
  }
}

// A decode loop's steps that grow with the past keep their records: each
// run takes them to its extents and runs them directly, on the kernels
// that serve any extents, instead of resolving them again on the full road
// (which dropped a record that kept missing and made one only now and
// then). A step whose input is a view takes the view's strides at each
// length. The results are those of the full road.
TEST(RunSession, StepsThatGrowWithTheirSymbolsKeepTheirRecordsAtEachLength) {
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(ModelText()
                      .input("past_key", "1,2,p,4")
                      .input("x", "1,2,1,4")
                      .node(R"(op_type: "Concat" input: "past_key" input: "x" output: "present_key"
                               attribute { name: "axis" i: 2 type: INT })")
                      .node(R"(op_type: "Add" input: "present_key" input: "present_key" output: "n")")
                      .node(R"(op_type: "Sub" input: "n" input: "present_key" output: "z")")
                      .node(R"(op_type: "Transpose" input: "present_key" output: "t"
                               attribute { name: "perm" ints: 0 ints: 1 ints: 3 ints: 2 type: INTS })")
                      .node(R"(op_type: "Mul" input: "t" input: "t" output: "w")")
                      .output("present_key")
                      .output("z")
                      .output("w"),
                  std::nullopt, cpu);
  SessionExecutor& ex = *m.session.executor;
  auto step_of = [&](const char* out) { return step_producing(ex, out); };
  for (uint64_t p = 1; p <= 7; ++p) {
    Tensor past = iota({1, 2, p, 4}, static_cast<float>(p)), x = iota({1, 2, 1, 4}, -4.0f);
    auto out = run(m, {{"past_key", &past}, {"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    // present = past ++ x along the length; z = (present + present) - present;
    // w = present^T * present^T.
    std::vector<float> present, w(2 * 4 * (p + 1));
    for (uint64_t h = 0; h < 2; ++h) {
      for (uint64_t r = 0; r < p; ++r)
        for (uint64_t c = 0; c < 4; ++c) present.push_back(static_cast<float>(p + (h * p + r) * 4 + c));
      for (uint64_t c = 0; c < 4; ++c) present.push_back(-4.0f + static_cast<float>(h * 4 + c));
    }
    for (uint64_t h = 0; h < 2; ++h)
      for (uint64_t r = 0; r <= p; ++r)
        for (uint64_t c = 0; c < 4; ++c) {
          const float v = present[(h * (p + 1) + r) * 4 + c];
          w[(h * 4 + c) * (p + 1) + r] = v * v;
        }
    EXPECT_THAT(values_of((*out)[0]), ElementsAreArray(present)) << p;
    EXPECT_THAT(values_of((*out)[1]), ElementsAreArray(present)) << p;
    EXPECT_EQ(shape_of((*out)[2]), (std::vector<uint64_t>{1, 2, 4, p + 1})) << p;
    EXPECT_THAT(values_of((*out)[2]), ElementsAreArray(w)) << p;
    if (p < 3) continue;
    for (const char* grown : {"n", "z", "w"}) {
      const SessionExecutor::StepReplay& rec = ex.step_replays[step_of(grown)];
      EXPECT_TRUE(rec.ready && rec.direct) << grown << " " << p;
      ASSERT_FALSE(rec.input_shapes.empty());
      EXPECT_EQ(rec.input_shapes[0][2 + (grown[0] == 'w')], p + 1) << grown << " at this run's length";
    }
  }
}

// The steps of a decode loop that the full road still takes as the past
// grows: a Transpose answered with a view, and an Expand to a shape the run
// computes (a key repeated over its query heads). Each keeps the kernel it
// last ran with, without the cache storing it again under every length;
// the Expand, recorded though its shape comes from values, runs directly at
// each length. The values are those of the operators.
TEST(RunSession, GrowingStepsOffTheirRecordsKeepTheirKernels) {
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(ModelText()
                      .input("past", "1,2,p,3")
                      .input("x", "1,2,1,3")
                      .input("row", "1,1,1,3")
                      .node(R"(op_type: "Concat" input: "past" input: "x" output: "cat"
                               attribute { name: "axis" i: 2 type: INT })")
                      .node(R"(op_type: "Transpose" input: "cat" output: "t"
                               attribute { name: "perm" ints: 0 ints: 1 ints: 3 ints: 2 type: INTS })")
                      .node(R"(op_type: "Mul" input: "t" input: "t" output: "nt")")
                      .node(R"(op_type: "Shape" input: "cat" output: "s")")
                      .node(R"(op_type: "Expand" input: "row" input: "s" output: "e")")
                      .output("cat")
                      .output("nt")
                      .output("e"),
                  std::nullopt, cpu);
  SessionExecutor& ex = *m.session.executor;
  const SessionExecutor::StepReplay& expand = ex.step_replays.at(step_producing(ex, "e"));
  // (A node's generation moves whenever the cache stores a kernel for it.)
  const ir::NodeId transpose = ex.plan[step_producing(ex, "t")].node, expander = ex.plan[step_producing(ex, "e")].node;
  uint64_t transposes = 0, expands = 0;
  for (uint64_t p = 1; p <= 7; ++p) {
    Tensor past = iota({1, 2, p, 3}, 1.0f), x = iota({1, 2, 1, 3}, -6.0f), row = floats({1, 1, 1, 3}, {7, 8, 9});
    auto out = run(m, {{"past", &past}, {"x", &x}, {"row", &row}});
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<float> cat = values_of((*out)[0]);
    ASSERT_EQ(cat.size(), 2 * (p + 1) * 3);
    std::vector<float> nt(cat.size()), e;
    for (uint64_t h = 0; h < 2; ++h)
      for (uint64_t r = 0; r <= p; ++r)
        for (uint64_t c = 0; c < 3; ++c) {
          const float v = cat[(h * (p + 1) + r) * 3 + c];
          nt[(h * 3 + c) * (p + 1) + r] = v * v;
        }
    for (uint64_t r = 0; r < 2 * (p + 1); ++r) e.insert(e.end(), {7, 8, 9});
    EXPECT_EQ(cat[p * 3], -6.0f) << p;
    EXPECT_THAT(values_of((*out)[1]), ElementsAreArray(nt)) << p;
    EXPECT_EQ(shape_of((*out)[2]), (std::vector<uint64_t>{1, 2, p + 1, 3})) << p;
    EXPECT_THAT(values_of((*out)[2]), ElementsAreArray(e)) << p;
    if (p >= 3) {
      EXPECT_EQ(ex.kernel_cache.node_generation(transpose), transposes) << "no kernel stored at length " << p + 1;
      EXPECT_EQ(ex.kernel_cache.node_generation(expander), expands) << "no kernel stored at length " << p + 1;
      EXPECT_TRUE(expand.ready && expand.direct) << p;
      EXPECT_EQ(expand.output_shapes, (std::vector<std::vector<uint64_t>>{{1, 2, p + 1, 3}})) << p;
    }
    transposes = ex.kernel_cache.node_generation(transpose);
    expands = ex.kernel_cache.node_generation(expander);
  }
}

// High-rank steps: the Neg's record just fits the check kept in the record,
// the Add's (three rank-13 shapes) does not and is checked from its lists.
// Both must still follow the growing extent and replay once it holds.
TEST(RunSession, HighRankStepsOfAGraphWithSymbolsReplayOnlyWhileTheirShapesHold) {
  Loaded m = load(ModelText()
                      .input("h", "n,1,1,1,1,1,1,1,1,1,1,1,1")
                      .node(R"(op_type: "Neg" input: "h" output: "hn")")
                      .node(R"(op_type: "Add" input: "hn" input: "h" output: "hz")")
                      .node(R"(op_type: "Neg" input: "hz" output: "w")")
                      .output("w"),
                  true);
  SessionExecutor& ex = *m.session.executor;
  int runs = 0;
  for (uint64_t n : {2, 2, 3, 3, 2}) {
    ++runs;
    std::vector<uint64_t> dims(13, 1);
    dims[0] = n;
    Tensor h = iota(dims, 1.0f);
    const int created = m.provider->created;
    auto out = run(m, {{"h", &h}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(shape_of((*out)[0]), dims) << n;
    EXPECT_THAT(values_of((*out)[0]), ::testing::Each(0.0f)) << n;
    if (runs == 2 || runs == 4) {
      EXPECT_EQ(m.provider->created, created) << "same shapes: no new kernel";
      for (const auto& rec : ex.step_replays) EXPECT_TRUE(rec.ready) << n;
    }
    if (runs == 3) {
      EXPECT_EQ(m.provider->created, created + 3) << "every step grows";
    }
  }
}

// A step whose output shapes only the run finds (they follow from a Reshape
// to caller-given extents) replays from its record while its input shapes
// hold, when those shapes follow from the input shapes alone (the
// Transpose); the Reshape, whose extents follow from its target's values,
// never does. Changing the target between runs of a replaying decode memo
// must give each run its own shapes.
TEST(RunSession, StepsWhoseShapesOnlyTheRunFindsReplayWhileTheirInputsHold) {
  Loaded m = load(ModelText()
                      .input("x", "2,3")
                      .input("t", "2", 7)
                      .input("p", "n")
                      .node(R"(op_type: "Reshape" input: "x" input: "t" output: "r")")
                      .node(R"(op_type: "Transpose" input: "r" output: "s"
                               attribute { name: "perm" ints: 1 ints: 0 type: INTS })")
                      .node(R"(op_type: "Neg" input: "s" output: "w")")
                      .node(R"(op_type: "Neg" input: "p" output: "q")")
                      .output("w")
                      .output("q"),
                  true);
  SessionExecutor& ex = *m.session.executor;
  auto step_of = [&](const char* out) { return step_producing(ex, out); };
  struct Run {
    uint64_t n;
    std::vector<int64_t> target;
  };
  const Run runs[] = {{1, {2, 3}}, {2, {2, 3}}, {3, {2, 3}}, {4, {3, 2}}, {5, {3, 2}}, {6, {6, 1}}, {7, {2, 3}}};
  Tensor x = iota({2, 3});
  for (size_t k = 0; k < std::size(runs); ++k) {
    const Run& r = runs[k];
    Tensor t = *Tensor::from_host_data(ir::DataType::Int64, {2},
                                       {reinterpret_cast<const uint8_t*>(r.target.data()), 16});
    Tensor p = iota({r.n});
    auto out = run(m, {{"x", &x}, {"t", &t}, {"p", &p}});
    ASSERT_TRUE(out) << k << ": " << out.error().message();
    const uint64_t rows = static_cast<uint64_t>(r.target[0]), cols = static_cast<uint64_t>(r.target[1]);
    EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{cols, rows})) << k;
    std::vector<float> want;
    for (uint64_t c = 0; c < cols; ++c)
      for (uint64_t i = 0; i < rows; ++i) want.push_back(-static_cast<float>(i * cols + c + 1));
    EXPECT_THAT(values_of((*out)[0]), ElementsAreArray(want)) << k;
    EXPECT_EQ(shape_of((*out)[1]), (std::vector<uint64_t>{r.n})) << k;
    EXPECT_FALSE(ex.step_replays[step_of("r")].ready) << "its extents follow from the target's values";
    if (k == 4) {
      EXPECT_TRUE(ex.step_replays[step_of("s")].ready) << "same input shape as the run before";
    }
  }
}

// The plan sees the view edges even after the run released the views, so
// the source of a view stays live until the view's reader.
TEST(RunSession, ActivationPlanSummary) {
  Loaded m = load(ModelText()
                      .input("a", "2,3")
                      .int64_init("s", {3, 2})
                      .node(R"(op_type: "Neg" input: "a" output: "x")")
                      .node(R"(op_type: "Reshape" input: "x" input: "s" output: "v")")
                      .node(R"(op_type: "Neg" input: "v" output: "y")")
                      .node(R"(op_type: "Neg" input: "y" output: "z")")
                      .node(R"(op_type: "Neg" input: "z" output: "w")")
                      .output("w"),
                  /*release_after_last_use=*/true);
  Tensor a = iota({2, 3});
  auto out = run(m, {{"a", &a}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, 2, 3, 4, 5, 6));
  SessionExecutor& ex = *m.session.executor;
  const memory::ActivationPlanSummary& sum = ex.activation_plan;
  EXPECT_EQ(sum.complete, memory::ActivationPlanSummary::kComplete);
  EXPECT_EQ(sum.view_edges, 1u);
  EXPECT_EQ(sum.assignments, 4u);  // x, y, z, w; v uses x's buffer
  EXPECT_EQ(sum.naive_bytes, 96u);
  EXPECT_EQ(sum.peak_bytes, 48u);
  EXPECT_EQ(sum.num_slots, 2u);
  EXPECT_DOUBLE_EQ(sum.savings_ratio, 0.5);

  // A run that does not plan leaves the last summary as it was.
  ex.activation_plan.num_slots = 77;
  plan_run_memory(ex, false, {}, {});
  EXPECT_EQ(ex.activation_plan.num_slots, 77u);
}

TEST(RunSession, ShapesThatDependOnInputValuesAreResolvedAtRunTime) {
  Loaded m = load(ModelText()
                      .input("x", "2,3")
                      .input("s", "2", 7)
                      .node(R"(op_type: "Reshape" input: "x" input: "s" output: "y")")
                      .node(R"(op_type: "Neg" input: "y" output: "z")")
                      .output("z"));
  Tensor x = iota({2, 3});
  for (std::vector<int64_t> target : {std::vector<int64_t>{3, 2}, std::vector<int64_t>{6, 1}, std::vector<int64_t>{-1, 2}}) {
    Tensor s = *Tensor::from_host_data(ir::DataType::Int64, {2}, {reinterpret_cast<const uint8_t*>(target.data()), 16});
    auto out = run(m, {{"x", &x}, {"s", &s}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{target[0] == -1 ? 3u : uint64_t(target[0]), uint64_t(target[1])}));
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(-1, -2, -3, -4, -5, -6));
  }
}

// x [N] and a scalar k into NativePluginFused, whose shape graph slices the
// first k of N: its output extent follows from k's value alone. Built in
// memory: model files may not give a custom operator a graph attribute.
std::unique_ptr<SessionExecutor> plugin_executor(const std::shared_ptr<TestProvider>& provider,
                                                 bool shape_graph_takes_k) {
  const ir::Dim n = ir::Dim::Symbolic(ir::SymbolId{1});
  auto value = [](ir::Graph& g, const std::string& name, ir::DataType dtype, std::vector<ir::Dim> dims) {
    ir::ValueId id = g.add_value(dtype, std::span<const ir::Dim>(dims));
    g.value_mut(id).name = name;
    return id;
  };
  auto int64s = [&](ir::Graph& g, const std::string& name, int64_t v) {
    ir::ValueId id = value(g, name, ir::DataType::Int64, {ir::Dim::Static(1)});
    ir::TensorData t;
    t.dtype = ir::DataType::Int64;
    t.dims = {1};
    t.data.resize(8);
    std::memcpy(t.data.data(), &v, 8);
    g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
    return id;
  };
  auto shapes = std::make_shared<ir::Graph>();
  ir::Graph& sg = *shapes;
  sg.opset_imports[""] = 17;
  ir::ValueId sx = value(sg, "sx", ir::DataType::Float32, {n});
  sg.add_graph_input(sx);
  ir::ValueId sk = value(sg, "sk", ir::DataType::Int64, {});
  if (shape_graph_takes_k) sg.add_graph_input(sk);
  ir::ValueId axes = int64s(sg, "axes", 0), zero = int64s(sg, "zero", 0);
  ir::ValueId k1 = value(sg, "k1", ir::DataType::Int64, {ir::Dim::Static(1)});
  ir::ValueId sy = value(sg, "sy", ir::DataType::Float32, {ir::Dim::Symbolic(ir::SymbolId{2})});
  auto add = [&](const char* op, std::vector<std::optional<ir::ValueId>> in, ir::ValueId out) {
    ir::Node node;
    node.op_type = op;
    node.inputs = std::move(in);
    node.outputs = {out};
    sg.add_node(std::move(node));
  };
  add("Unsqueeze", {sk, axes}, k1);
  add("Slice", {sx, zero, k1}, sy);
  sg.add_graph_output(sy);

  ir::Graph g;
  g.opset_imports[""] = 17;
  g.opset_imports["pkg.velk"] = 1;
  ir::ValueId x = value(g, "x", ir::DataType::Float32, {n});
  ir::ValueId k = value(g, "k", ir::DataType::Int64, {});
  ir::ValueId y = value(g, "y", ir::DataType::Float32, {});
  g.mark_shape_unknown(y);
  g.add_graph_input(x);
  g.add_graph_input(k);
  ir::Node plugin;
  plugin.op_type = "NativePluginFused";
  plugin.domain = "pkg.velk";
  plugin.inputs = {x, k};
  plugin.outputs = {y};
  plugin.attributes.emplace("native_plugin_shape_graph", ir::AttributeValue::Graph{shapes});
  g.add_node(std::move(plugin));
  g.add_graph_output(y);
  auto ex = place_and_build(std::move(g), nullptr, provider, false, false);
  if (!ex) throw std::runtime_error(ex.error().message());
  return std::move(*ex);
}

TEST(RunSession, FusedPluginOutputsAreSizedByTheirShapeGraph) {
  auto provider = std::make_shared<TestProvider>();
  auto ex = plugin_executor(provider, true);
  Tensor x = iota({8});
  for (int64_t k : {3, 5, 9}) {
    Tensor kt = *Tensor::from_host_data(ir::DataType::Int64, {}, {reinterpret_cast<const uint8_t*>(&k), 8});
    auto out = run_with_placement(*ex, std::vector<RunInput>{{"x", &x}, {"k", &kt}});
    ASSERT_TRUE(out) << out.error().message();
    const Tensor& y = std::get<Tensor>((*out)[0]);
    const uint64_t n = std::min<int64_t>(k, 8);
    EXPECT_EQ(shape_of(y), std::vector<uint64_t>{n});
    std::vector<float> want(n);
    std::iota(want.begin(), want.end(), 1.0f);
    EXPECT_EQ(values_of(y), want);
  }
  // A shape graph with another number of inputs than the node settles nothing.
  auto bad = plugin_executor(provider, false);
  int64_t k = 2;
  Tensor kt = *Tensor::from_host_data(ir::DataType::Int64, {}, {reinterpret_cast<const uint8_t*>(&k), 8});
  auto refused = run_with_placement(*bad, std::vector<RunInput>{{"x", &x}, {"k", &kt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no inferred shape for value y produced by op NativePluginFused");
}

std::string branch(std::string_view name, std::string_view op) {
  return fmt::format(
      R"(attribute {{ name: "{0}" type: GRAPH g {{ name: "{0}" node {{ op_type: "{1}" input: "x" output: "{0}_out" }} output {{ name: "{0}_out" {2} }} }} }})",
      name, op, tensor_type("2"));
}

ModelText if_model(std::string_view cond_dims, int cond_type = 9) {
  return ModelText()
      .input("c", cond_dims, cond_type)
      .input("x", "2")
      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})", branch("then_branch", "Neg"),
                        branch("else_branch", "Relu")))
      .output("y");
}

Tensor bools(std::vector<uint64_t> shape, std::vector<uint8_t> values) {
  return *Tensor::from_host_data(ir::DataType::Bool, std::move(shape), values);
}

TEST(RunSession, IfRunsTheChosenBranchWithItsCapturedValues) {
  Loaded m = load(if_model(""));
  Tensor x = floats({2}, {-1, 2});
  for (int pass = 0; pass < 2; ++pass) {
    for (bool cond : {true, false}) {
      Tensor c = bools({}, {static_cast<uint8_t>(cond)});
      auto out = run(m, {{"c", &c}, {"x", &x}});
      ASSERT_TRUE(out) << out.error().message();
      if (cond)
        EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, -2));
      else
        EXPECT_THAT(values_of((*out)[0]), ElementsAre(0, 2));
    }
  }
  // One body executor per branch and signature, built once and reused.
  EXPECT_EQ(m.session.executor->control_flow_children.size(), 2u);
  for (const auto& [key, children] : m.session.executor->control_flow_children) EXPECT_EQ(children.size(), 1u);
  EXPECT_EQ(m.provider->created, 2);
}

// The same choice in the branches of such a graph (a merged decoder's If,
// whose first-step branch runs the whole prompt).
TEST(RunSession, ABranchOfAGraphThatKeepsBuffersReleasesThemInALargeRun) {
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  const std::string out_type = tensor_type("1,1,p,1024");
  const std::string then_branch = fmt::format(
      R"(attribute {{ name: "then_branch" type: GRAPH g {{ name: "then_branch"
           node {{ op_type: "Neg" input: "past_key" output: "bx" }}
           node {{ op_type: "Neg" input: "bx" output: "by" }}
           node {{ op_type: "Sub" input: "by" input: "bx" output: "then_out" }}
           output {{ name: "then_out" {} }} }} }})",
      out_type);
  const std::string else_branch = fmt::format(
      R"(attribute {{ name: "else_branch" type: GRAPH g {{ name: "else_branch"
           node {{ op_type: "Neg" input: "past_key" output: "else_out" }}
           output {{ name: "else_out" {} }} }} }})",
      out_type);
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("past_key", "1,1,p,1024")
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "present_key" {} {})", then_branch,
                                        else_branch))
                      .output("present_key"),
                  std::nullopt, cpu);
  SessionExecutor& ex = *m.session.executor;
  EXPECT_FALSE(ex.release_after_last_use);
  Tensor c = bools({}, {1});
  for (uint64_t rows : {8, 3000, 8, 3000, 9}) {
    expect_twice_the_past(m, rows, {{"c", &c}});
    size_t branches = 0;
    for (const auto& [key, children] : ex.control_flow_children)
      for (const ControlFlowChild& child : children) {
        const SessionExecutor& branch = *child.executor;
        if (!branch.value_names.contains("bx")) continue;
        ++branches;
        EXPECT_TRUE(branch.keeps_buffers_by_build);
        EXPECT_EQ(branch.releases_buffers(), rows == 3000) << rows;
        EXPECT_EQ(branch.value_buffers.contains(branch.value_names.at("bx")), rows != 3000) << rows;
      }
    EXPECT_EQ(branches, 1u) << "one executor for every length of the past";
  }
}

// A body attribute whose graph the executor does not hold is an internal
// fault naming the node and the attribute; nothing is cached for it.
TEST(RunSession, ABodyWithoutItsRegisteredGraphIsNamed) {
  Loaded m = load(if_model(""));
  SessionExecutor& ex = *m.session.executor;
  ex.graph.subgraphs.clear();
  const OuterScope outer;
  const RunBindings bindings;
  RunState st(ex, outer, bindings, false);
  auto prepared = prepare_control_flow_subgraph(st, ir::NodeId{0}, "then_branch");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(),
            "internal executor error: control-flow node #0 has no registered subgraph 'then_branch'");
  EXPECT_TRUE(ex.control_flow_children.empty());
}

TEST(RunSession, IfBranchesShareTheOuterWeightAndServeEveryExtentOfACapturedValue) {
  // Both branches read the outer weight W (large enough to be held by the
  // weight store) and the outer input x, whose first extent is a symbol:
  // one executor per branch serves every extent, and both read W's bytes
  // in place and prepare it under the outer executor's identity.
  const uint64_t k = 128;
  auto branch_of = [&](std::string_view name, bool negate) {
    std::string nodes = fmt::format(R"(node {{ op_type: "Add" input: "x" input: "W" output: "{}" }})",
                                    negate ? fmt::format("{}_p", name) : fmt::format("{}_out", name));
    if (negate) nodes += fmt::format(R"( node {{ op_type: "Neg" input: "{0}_p" output: "{0}_out" }})", name);
    return fmt::format(R"(attribute {{ name: "{0}" type: GRAPH g {{ name: "{0}" {1} output {{ name: "{0}_out" }} }} }})",
                       name, nodes);
  };
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", fmt::format("n,1,{}", k))
                      .float_matrix("W", k, k)
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})", branch_of("then_branch", false),
                                        branch_of("else_branch", true)))
                      .output("y"));
  SessionExecutor& ex = *m.session.executor;
  std::vector<float> w(k * k);
  for (uint64_t i = 0; i < k * k; ++i) w[i] = 0.25f * float(i % 7) - 0.5f;
  for (uint64_t n : {1u, 3u, 2u}) {
    for (bool cond : {true, false}) {
      std::vector<float> xv(n * k);
      for (uint64_t i = 0; i < n * k; ++i) xv[i] = float((i * 5 + n) % 9) - 4.0f;
      Tensor x = floats({n, 1, k}, xv);
      Tensor c = bools({}, {static_cast<uint8_t>(cond)});
      auto out = run(m, {{"c", &c}, {"x", &x}});
      ASSERT_TRUE(out) << out.error().message();
      const std::vector<float> got = values_of((*out)[0]);
      ASSERT_EQ(got.size(), n * k * k);
      for (uint64_t b = 0; b < n; ++b)
        for (uint64_t i = 0; i < k * k; ++i) {
          const float sum = xv[b * k + i % k] + w[i];
          ASSERT_EQ(got[b * k * k + i], cond ? sum : -sum) << n << " " << cond;
        }
    }
  }
  EXPECT_EQ(ex.control_flow_builds, 2u);
  const ir::ValueId outer_w = ex.value_names.at("W");
  ASSERT_TRUE(ex.graph.initializers.at(outer_w).is<ir::InitializerData::External>());
  ASSERT_EQ(ex.control_flow_children.size(), 2u);
  for (const auto& [key, children] : ex.control_flow_children) {
    ASSERT_EQ(children.size(), 1u) << key.attribute;
    const SessionExecutor& child = *children[0].executor;
    const ir::ValueId w_id = child.value_names.at("W");
    EXPECT_EQ(child.graph.initializers.at(w_id), ex.graph.initializers.at(outer_w)) << key.attribute;
    EXPECT_EQ(child.value_buffers.at(w_id).ptr(), ex.value_buffers.at(outer_w).ptr()) << key.attribute;
    EXPECT_EQ(child.weight_identity(w_id).owner, ex.weight_owner) << key.attribute;
  }
}

TEST(RunSession, IfBranchesPrepareTheOuterWeightAtBuildAndKeepIt) {
  // The weight both branches read is the outer executor's: each branch has
  // the provider prepare it at build (the first run would otherwise make
  // the prepared form) under the outer identity, and neither gives up its
  // bytes, which the other branch and the outer executor still hold.
  const uint64_t k = 128;
  auto branch_of = [&](std::string_view name) {
    return fmt::format(R"(attribute {{ name: "{0}" type: GRAPH g {{ name: "{0}")"
                       R"( node {{ op_type: "Add" input: "x" input: "W" output: "{0}_out" }})"
                       R"( output {{ name: "{0}_out" }} }} }})",
                       name);
  };
  auto provider = std::make_shared<TestProvider>();
  provider->take_replacing_weights = true;
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", fmt::format("n,1,{}", k))
                      .float_matrix("W", k, k)
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})", branch_of("then_branch"),
                                        branch_of("else_branch")))
                      .output("y"),
                  false, provider);
  SessionExecutor& ex = *m.session.executor;
  prepare_branch_executors(ex);  // as a session made for callers does
  EXPECT_THAT(provider->replacing_owners, ElementsAre(ex.weight_owner, ex.weight_owner));
  std::vector<float> xv(k);
  for (uint64_t i = 0; i < k; ++i) xv[i] = float(i % 9) - 4.0f;
  for (bool cond : {true, false}) {
    Tensor x = floats({1, 1, k}, xv);
    Tensor c = bools({}, {static_cast<uint8_t>(cond)});
    auto out = run(m, {{"c", &c}, {"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<float> got = values_of((*out)[0]);
    ASSERT_EQ(got.size(), k * k);
    for (uint64_t i = 0; i < k * k; ++i) ASSERT_EQ(got[i], xv[i % k] + (0.25f * float(i % 7) - 0.5f)) << i;
  }
}

TEST(RunSession, IfBranchesGiveUpTheOuterWeightTheirProductsReadPrepared) {
  // Both branches read the outer weight W only as a MatMul's weight (a
  // merged decoder's weights): the then branch, built with the session,
  // gives W's bytes up as soon as it has made W's forms, and their pages
  // allow no access from then on. The else branch reads a reshaped x whose
  // extents only a run knows, so it is built at each run, from W's forms
  // alone; so is the then branch once its first executor is gone. V is
  // read by an outer node too and keeps its bytes.
  const uint64_t k = 256;
  auto branch_of = [&](std::string_view name, std::string_view x, bool negate) {
    std::string nodes = fmt::format(R"(node {{ op_type: "MatMul" input: "{1}" input: "W" output: "{0}_p" }})"
                                    R"( node {{ op_type: "MatMul" input: "{0}_p" input: "V" output: "{0}_q" }})"
                                    R"( node {{ op_type: "{2}" input: "{0}_q" output: "{0}_out" }})",
                                    name, x, negate ? "Neg" : "Relu");
    return fmt::format(R"(attribute {{ name: "{0}" type: GRAPH g {{ name: "{0}" {1} output {{ name: "{0}_out" }} }} }})",
                       name, nodes);
  };
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", fmt::format("n,{}", k))
                      .input("s", "r", 7)
                      .float_matrix("W", k, k)
                      .float_matrix("V", k, k)
                      .node(R"(op_type: "Reshape" input: "x" input: "s" output: "xr")")
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})",
                                        branch_of("then_branch", "x", false), branch_of("else_branch", "xr", true)))
                      .node(R"(op_type: "ReduceSum" input: "V" output: "v_sum")")
                      .output("y")
                      .output("v_sum"),
                  false, cpu);
  SessionExecutor& ex = *m.session.executor;
  prepare_branch_executors(ex);
  ASSERT_EQ(ex.control_flow_children.size(), 1u);
  ASSERT_TRUE(ex.weights);
  EXPECT_TRUE(ex.weights->withdrawn(ex.graph.initializers.at(ex.value_names.at("W"))));
  EXPECT_FALSE(ex.weights->withdrawn(ex.graph.initializers.at(ex.value_names.at("V"))));
  auto w_at = [](uint64_t i) { return 0.25 * double(i % 7) - 0.5; };
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass builds the then branch again, at the run.
    if (pass == 1) ex.control_flow_children.clear();
    for (uint64_t n : {1u, 3u}) {
      std::vector<float> xv(n * k);
      for (uint64_t i = 0; i < xv.size(); ++i) xv[i] = float((i * 5 + n) % 9) - 4.0f;
      // Small dyadic values: every sum is exact in float, in any order.
      std::vector<double> p(n * k, 0.0), want(n * k, 0.0);
      for (uint64_t r = 0; r < n; ++r)
        for (uint64_t j = 0; j < k; ++j)
          for (uint64_t i = 0; i < k; ++i) p[r * k + j] += double(xv[r * k + i]) * w_at(i * k + j);
      for (uint64_t r = 0; r < n; ++r)
        for (uint64_t j = 0; j < k; ++j)
          for (uint64_t i = 0; i < k; ++i) want[r * k + j] += p[r * k + i] * w_at(i * k + j);
      for (bool cond : {true, false}) {
        Tensor x = floats({n, k}, xv);
        const int64_t target[2] = {static_cast<int64_t>(n), static_cast<int64_t>(k)};
        Tensor shape =
            *Tensor::from_host_data(ir::DataType::Int64, {2}, {reinterpret_cast<const uint8_t*>(target), 16});
        Tensor c = bools({}, {static_cast<uint8_t>(cond)});
        auto out = run(m, {{"c", &c}, {"x", &x}, {"s", &shape}});
        ASSERT_TRUE(out) << out.error().message();
        const std::vector<float> got = values_of((*out)[0]);
        ASSERT_EQ(got.size(), n * k);
        for (uint64_t i = 0; i < n * k; ++i)
          ASSERT_EQ(got[i], float(cond ? std::max(want[i], 0.0) : -want[i])) << pass << " " << n << " " << cond << " " << i;
      }
    }
  }
}

TEST(RunSession, IfTakesOverTheCopyOfABranchsViewOutput) {
  // The then branch answers with a transposed view of the captured input,
  // which its run copies out once, into memory of the session's provider:
  // the If's output takes that copy over instead of copying it again. The
  // values stay right across runs of both branches, though every buffer
  // given back is overwritten (the test provider fills it with NaN).
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", "2,3")
                      .node(fmt::format(
                          R"(op_type: "If" input: "c" output: "y" {} {})",
                          R"(attribute { name: "then_branch" type: GRAPH g { name: "then_branch")"
                          R"( node { op_type: "Transpose" input: "x" output: "t" attribute { name: "perm" ints: 1 ints: 0 type: INTS } })"
                          R"( output { name: "t" } } })",
                          R"(attribute { name: "else_branch" type: GRAPH g { name: "else_branch")"
                          R"( node { op_type: "Transpose" input: "x" output: "u" attribute { name: "perm" ints: 1 ints: 0 type: INTS } })"
                          R"( node { op_type: "Neg" input: "u" output: "e" } output { name: "e" } } })"))
                      .node(R"(op_type: "Relu" input: "y" output: "z")")
                      .output("z"));
  Tensor x = floats({2, 3}, {1, -2, 3, -4, 5, -6});
  for (int pass = 0; pass < 3; ++pass) {
    for (bool cond : {true, false}) {
      Tensor c = bools({}, {static_cast<uint8_t>(cond)});
      const int uploads = m.provider->uploads;
      auto out = run(m, {{"c", &c}, {"x", &x}});
      ASSERT_TRUE(out) << out.error().message();
      if (cond) {
        EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, 0, 0, 5, 3, 0)) << pass;
        EXPECT_EQ(m.provider->uploads, uploads) << pass;
      } else {
        EXPECT_THAT(values_of((*out)[0]), ElementsAre(0, 4, 2, 0, 0, 6)) << pass;
      }
    }
  }
}

TEST(RunSession, IfBranchesShareOneTransposeOfTheOuterWeightFoldedAtBuild) {
  // Each branch reads the outer weight W (64 x 256, large enough to be held
  // by the weight store) through a Transpose of its own: the session holds
  // one transposed copy that both branches read in place, runs no
  // Transpose, and W itself goes, as nothing else reads it.
  const uint64_t rows = 64, cols = 256;
  auto branch_of = [&](std::string_view name, bool negate) {
    std::string nodes = fmt::format(
        R"(node {{ op_type: "Transpose" input: "W" output: "{0}_wt")"
        R"( attribute {{ name: "perm" ints: 1 ints: 0 type: INTS }} }})"
        R"( node {{ op_type: "Add" input: "x" input: "{0}_wt" output: "{1}" }})",
        name, negate ? fmt::format("{}_p", name) : fmt::format("{}_out", name));
    if (negate) nodes += fmt::format(R"( node {{ op_type: "Neg" input: "{0}_p" output: "{0}_out" }})", name);
    return fmt::format(R"(attribute {{ name: "{0}" type: GRAPH g {{ name: "{0}" {1} output {{ name: "{0}_out" }} }} }})",
                       name, nodes);
  };
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", fmt::format("1,{},{}", cols, rows))
                      .float_matrix("W", rows, cols)
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})", branch_of("then_branch", false),
                                        branch_of("else_branch", true)))
                      .output("y"));
  SessionExecutor& ex = *m.session.executor;
  EXPECT_FALSE(ex.value_names.contains("W"));
  std::vector<float> xv(rows * cols);
  for (uint64_t i = 0; i < xv.size(); ++i) xv[i] = float((i * 5) % 9) - 4.0f;
  for (bool cond : {true, false}) {
    Tensor x = floats({1, cols, rows}, xv);
    Tensor c = bools({}, {static_cast<uint8_t>(cond)});
    auto out = run(m, {{"c", &c}, {"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<float> got = values_of((*out)[0]);
    ASSERT_EQ(got.size(), rows * cols);
    for (uint64_t j = 0; j < cols; ++j)
      for (uint64_t i = 0; i < rows; ++i) {
        const float sum = xv[j * rows + i] + (0.25f * float((i * cols + j) % 7) - 0.5f);
        ASSERT_EQ(got[j * rows + i], cond ? sum : -sum) << j << " " << i << " " << cond;
      }
  }
  ASSERT_EQ(ex.graph.initializers.size(), 1u);
  const ir::ValueId folded = ex.graph.initializers.begin()->first;
  ASSERT_TRUE(ex.graph.initializers.at(folded).is<ir::InitializerData::External>());
  const std::string name = *ex.graph.value(folded).name;
  ASSERT_EQ(ex.control_flow_children.size(), 2u);
  for (const auto& [key, children] : ex.control_flow_children) {
    ASSERT_EQ(children.size(), 1u) << key.attribute;
    const SessionExecutor& child = *children[0].executor;
    for (const ir::Node& node : child.graph.nodes) EXPECT_NE(node.op_type, "Transpose") << key.attribute;
    const ir::ValueId w_id = child.value_names.at(name);
    EXPECT_EQ(child.value_buffers.at(w_id).ptr(), ex.value_buffers.at(folded).ptr()) << key.attribute;
    EXPECT_EQ(child.weight_identity(w_id).owner, ex.weight_owner) << key.attribute;
  }
}

TEST(RunSession, AnIfNestedInABranchSeesTheOuterValues) {
  // The outer then-branch reads c itself; x is read only by the inner
  // branches and reaches them through the outer scope of the nested run.
  std::string inner = fmt::format(R"(node {{ op_type: "If" input: "c" output: "inner_out" {} {} }})",
                                  branch("then_branch", "Neg"), branch("else_branch", "Relu"));
  std::string outer_then = fmt::format(
      R"(attribute {{ name: "then_branch" type: GRAPH g {{ name: "outer_then" {} output {{ name: "inner_out" {} }} }} }})",
      inner, tensor_type("2"));
  Loaded m = load(ModelText()
                      .input("c", "", 9)
                      .input("x", "2")
                      .node(fmt::format(R"(op_type: "If" input: "c" output: "y" {} {})", outer_then,
                                        branch("else_branch", "Relu")))
                      .output("y"));
  Tensor x = floats({2}, {-1, 2});
  Tensor c = bools({}, {1});
  auto out = run(m, {{"c", &c}, {"x", &x}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, -2));
}

TEST(RunSession, IfRefusesACondThatIsNoBooleanScalar) {
  Loaded shaped = load(if_model("k"));
  Tensor x = floats({2}, {-1, 2});
  Tensor two = bools({2}, {1, 0});
  Tensor one = bools({1}, {1});
  EXPECT_EQ(run_error(shaped, {{"c", &two}, {"x", &x}}),
            "control-flow op If: 'cond' must be a BOOL scalar or single-element tensor, got shape [2]");
  auto out = run(shaped, {{"c", &one}, {"x", &x}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(1, -2));
}

TEST(RunSession, RunsOnTheCpuProvider) {
  ModelText model;
  model.input("a", "n,3")
      .input("b", "3")
      .int64_init("s", {3, -1})
      .float_init("one", 1)
      .node(R"(op_type: "Add" input: "a" input: "b" output: "sum")")
      .node(R"(op_type: "Mul" input: "sum" input: "sum" output: "sq")")
      .node(R"(op_type: "Reshape" input: "sq" input: "s" output: "r")")
      .node(R"(op_type: "Sub" input: "r" input: "one" output: "out")")
      .output("out")
      .output("r");
  for (bool release : {false, true}) {
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    ASSERT_TRUE(cpu->init({}));
    Loaded m = load(model, release, cpu);
    for (int pass = 0; pass < 2; ++pass) {
      Tensor a = iota({2, 3}), b = floats({3}, {1, 0, -1});
      auto out = run(m, {{"a", &a}, {"b", &b}});
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->size(), 2u);
      EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{3, 2}));
      EXPECT_THAT(values_of((*out)[1]), ElementsAre(4, 4, 4, 25, 25, 25));
      EXPECT_THAT(values_of((*out)[0]), ElementsAre(3, 3, 3, 24, 24, 24));
    }
  }
}

// In a loop whose input grows run after run (a decode loop's past), a kernel
// that serves any extents is kept and computes what a fresh session's does;
// one that does not (Relu) is made again for every length.
TEST(RunSession, KernelsThatServeAnyExtentsAreKeptAsTheirInputsGrow) {
  ModelText model;
  model.input("past", "1,n")
      .input("x", "1,1")
      .node(R"(op_type: "Concat" input: "past" input: "x" output: "cat" attribute { name: "axis" i: 1 type: INT })")
      .node(R"(op_type: "Softmax" input: "cat" output: "p" attribute { name: "axis" i: -1 type: INT })")
      .node(R"(op_type: "Relu" input: "cat" output: "r")")
      .output("p")
      .output("r");
  auto load_cpu = [&] {
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    EXPECT_TRUE(cpu->init({}));
    return load(model, false, cpu);
  };
  Loaded kept = load_cpu();
  const SessionExecutor& ex = *kept.session.executor;
  const size_t concat = step_producing(ex, "cat"), relu = step_producing(ex, "r");
  const ep::Kernel* first_concat = nullptr;
  const ep::Kernel* last_relu = nullptr;
  Tensor x = floats({1, 1}, {0.5f});
  Tensor past = floats({1, 1}, {-2.0f});
  constexpr uint64_t kRuns = 6;
  for (uint64_t n = 1; n <= kRuns; ++n) {
    auto got = run(kept, {{"past", &past}, {"x", &x}});
    ASSERT_TRUE(got) << got.error().message();
    Loaded fresh = load_cpu();
    auto want = run(fresh, {{"past", &past}, {"x", &x}});
    ASSERT_TRUE(want) << want.error().message();
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(shape_of((*got)[k]), (std::vector<uint64_t>{1, n + 1}));
      EXPECT_TRUE(std::ranges::equal((*got)[k].host_bytes(), (*want)[k].host_bytes())) << k << " at n " << n;
    }
    const ep::Kernel* c = ex.kernel_cache.find(KernelKey{ex.plan[concat].node, {{1, n}, {1, 1}}});
    const ep::Kernel* r = ex.kernel_cache.find(KernelKey{ex.plan[relu].node, {{1, n + 1}}});
    ASSERT_TRUE(c && r);
    if (first_concat == nullptr) first_concat = c;
    EXPECT_EQ(c, first_concat);
    EXPECT_NE(r, last_relu);
    last_relu = r;
    // The fed-back past: one longer every run, with new values.
    past = std::move((*got)[1]);
  }
  // Concat is kept after its first run; Softmax runs from its record, taken
  // to each length, without asking the cache again; Relu is never kept.
  EXPECT_EQ(ex.kernel_cache.kept, kRuns - 1);
  EXPECT_EQ(ex.kernel_cache.misses, 2 * kRuns + 1);
  const SessionExecutor::StepReplay& softmax = ex.step_replays[step_producing(ex, "p")];
  EXPECT_TRUE(softmax.ready && softmax.direct);
  EXPECT_EQ(softmax.input_shapes, (std::vector<std::vector<uint64_t>>{{1, kRuns + 1}}));
}

// The plan's element type for a step's output must be the one its operator
// produces, or the output's buffer would be read as another type.
TEST(RunSession, APlanStepTypedOtherwiseThanItsOperatorIsRefusedByName) {
  ModelText model;
  model.input("a", "n,3")
      .node(R"(name: "shape0" op_type: "Shape" input: "a" output: "s")")
      .output("s");
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(model, false, cpu);
  SessionExecutor& ex = *m.session.executor;
  ASSERT_EQ(ex.plan.size(), 1u);
  EXPECT_EQ(ex.plan[0].output_dtypes[0], ir::DataType::Int64);
  EXPECT_TRUE(check_step_element_types(ex, ex.plan[0]));
  ex.plan[0].output_dtypes[0] = ir::DataType::Float32;
  auto r = check_step_element_types(ex, ex.plan[0]);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("node 'shape0' (Shape): output 's' is planned as Float32 but the "
                                             "operator produces Int64"));
}

// With the ledger on, a small model's matrix product, softmax rows and
// element bodies each leave one "f32" record with their extents.
TEST(RunSession, DispatchLedgerNotesTheKernelsOfASmallModel) {
  ModelText model;
  model.input("x", "4,6")
      .float_matrix("w", 6, 5)
      .node(R"(op_type: "MatMul" input: "x" input: "w" output: "p")")
      .node(R"(op_type: "Softmax" input: "p" output: "s" attribute { name: "axis" i: -1 type: INT })")
      .node(R"(op_type: "Exp" input: "s" output: "e")")
      .node(R"(op_type: "Erf" input: "e" output: "y")")
      .output("y");
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(model, false, cpu);
  // The switch is settled once per process; this test turns it on for its
  // own run and puts the earlier state back.
  const uint8_t saved = cpu::g_dispatch_ledger_switch.exchange(2);
  const size_t before = cpu::dispatch_ledger().records().size();
  Tensor x = iota({4, 6}, -3);
  auto out = run(m, {{"x", &x}});
  cpu::g_dispatch_ledger_switch.store(saved);
  ASSERT_TRUE(out) << out.error().message();
  const auto all = cpu::dispatch_ledger().records();
  std::vector<std::string> lines;
  for (size_t i = before; i < all.size(); ++i) {
    const auto& r = all[i];
    lines.push_back(fmt::format("{} [{}, {}, {}] codes [{}, {}, {}]", r.label, r.extents[0], r.extents[1],
                                r.extents[2], r.codes[0], r.codes[1], r.codes[2]));
    EXPECT_EQ(r.threads, cpu::process_task_pool().thread_count());
    std::cout << "ledger: " << lines.back() << " threads " << r.threads << "\n";
  }
  EXPECT_THAT(lines, ElementsAre("f32 [4, 5, 6] codes [0, 3, 0]", "f32 [4, 5, 1] codes [5, 3, 0]",
                                 "f32 [20, 1, 1] codes [4, 3, 0]", "f32 [20, 1, 1] codes [4, 3, 0]"));
}

// A constant weight's transposed copy is shared under the session's weight
// identity and leaves the process-wide cache with the session.
TEST(RunSession, TransposedWeightsAreSharedUnderTheSessionsIdentity) {
  ModelText model;
  model.input("x", "1,4").float_matrix("w", 4, 3).node(R"(op_type: "MatMul" input: "x" input: "w" output: "y")").output("y");
  const size_t before = cpu::transposed_weight_cache_size();
  {
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    ASSERT_TRUE(cpu->init({}));
    Loaded m = load(model, false, cpu);
    Tensor x = floats({1, 4}, {1, 2, 3, 4});
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    // w = [[-0.5, -0.25, 0], [0.25, 0.5, 0.75], [1, -0.5, -0.25], [0, 0.25, 0.5]]
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(3.0f, 0.25f, 2.75f));
    EXPECT_EQ(cpu::transposed_weight_cache_size(), before + 1);
  }
  EXPECT_EQ(cpu::transposed_weight_cache_size(), before);
}

// With optimization on, a shape chain over constants folds away before the
// session plans its kernels; the run gives what the unfolded graph means.
TEST(RunSession, FoldedShapeChainRunsLikeTheModel) {
  ModelText model;
  model.input("x", "2,3")
      .float_init("one", 1)
      .int64_init("minus_one", {-1})
      .int64_init("three", {3})
      .node(R"(op_type: "Shape" input: "x" output: "s")")
      .node(R"(op_type: "Concat" input: "minus_one" input: "three" output: "target" attribute { name: "axis" i: 0 type: INT })")
      .node(R"(op_type: "Reshape" input: "x" input: "target" output: "r")")
      .node(R"(op_type: "Add" input: "r" input: "one" output: "out")")
      .output("out")
      .output("s");
  auto bytes = onnx::parse_text_format_model(model.text());
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  auto session = load_session(SessionBuilder()
                                  .model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()))
                                  .attach_shared_handle(cpu)
                                  .option("optimization", "all"));
  ASSERT_TRUE(session) << session.error().message();
  for (const ir::Node& node : session->executor->graph.nodes) {
    EXPECT_NE(node.op_type, "Concat");  // no Concat kernel exists: it must have folded
    EXPECT_NE(node.op_type, "Shape");
  }
  Tensor x = iota({2, 3});
  std::vector<RunInput> inputs{{"x", &x}};
  auto out = run_session(*session, inputs);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{2, 3}));
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(2, 3, 4, 5, 6, 7));
  EXPECT_EQ(shape_of((*out)[1]), (std::vector<uint64_t>{2}));
}

// OSTREL_SIBLING_MERGE=1 merges MatMuls that share their input into one
// wider product and a Split; the outputs stay the same. (Projections whose
// outputs are graph outputs are never merged, so theirs feed further nodes.)
TEST(RunSession, SiblingMatMulMergeKeepsTheOutputs) {
  ModelText model;
  model.input("x", "2,4")
      .float_matrix("w1", 4, 3)
      .float_matrix("w2", 4, 5)
      .node(R"(op_type: "MatMul" input: "x" input: "w1" output: "y1")")
      .node(R"(op_type: "MatMul" input: "x" input: "w2" output: "y2")")
      .node(R"(op_type: "Add" input: "y1" input: "y1" output: "z1")")
      .node(R"(op_type: "Add" input: "y2" input: "y2" output: "z2")")
      .output("z1")
      .output("z2");
  std::vector<std::vector<float>> results[2];
  for (int merged = 0; merged < 2; ++merged) {
    if (merged) ::setenv("OSTREL_SIBLING_MERGE", "1", 1);
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    ASSERT_TRUE(cpu->init({}));
    Loaded m = load(model, false, cpu);
    ::unsetenv("OSTREL_SIBLING_MERGE");
    size_t matmuls = 0, splits = 0;
    for (const ir::Node& node : m.session.executor->graph.nodes) {
      matmuls += node.op_type == "MatMul";
      splits += node.op_type == "Split";
    }
    EXPECT_EQ(matmuls, merged ? 1u : 2u);
    EXPECT_EQ(splits, merged ? 1u : 0u);
    Tensor x = iota({2, 4}, -3);
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(shape_of((*out)[0]), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(shape_of((*out)[1]), (std::vector<uint64_t>{2, 5}));
    for (auto& o : *out) results[merged].push_back(values_of(o));
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(RunSession, InitializersAndCallerArraysAreNeverWritten) {
  // Neg may compute over its input; neither a weight nor the caller's
  // (borrowed) array may serve as that input's buffer.
  Loaded m = load(ModelText()
                      .input("a", "4")
                      .float_init("w", 5)
                      .node(R"(op_type: "Neg" input: "w" output: "nw")")
                      .node(R"(op_type: "Neg" input: "a" output: "na")")
                      .node(R"(op_type: "Add" input: "nw" input: "na" output: "y")")
                      .output("y"),
                  /*release_after_last_use=*/true);
  Tensor a = floats({4}, {1, 2, 3, 4});
  for (int pass = 0; pass < 3; ++pass) {
    auto out = run(m, {{"a", &a}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(-6, -7, -8, -9)) << pass;
    EXPECT_THAT(values_of(a), ElementsAre(1, 2, 3, 4));
  }
}

TEST(RunScoped, CallerBoundStorage) {
  Loaded m = load(ModelText().input("x", "3").node(R"(op_type: "Neg" input: "x" output: "y")").output("y"));
  SessionExecutor& ex = *m.session.executor;
  Tensor x = floats({3}, {1, 2, 3});
  std::vector<float> storage(3, 0);
  ep::DeviceBuffer target = ep::DeviceBuffer::from_borrowed_parts(storage.data(), ir::DeviceId{}, 12, 0);
  const OuterScope outer;
  std::vector<RunInput> inputs = {{"x", &x}};

  // An output bound to caller memory is written there and has no tensor.
  RunBindings out_bound;
  out_bound.outputs[ex.value_names.at("y")] = ExternalBinding{&target, ir::DataType::Float32, {3}, std::nullopt};
  auto out = run_scoped(ex, inputs, outer, out_bound);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BoundOutput>((*out)[0]));
  EXPECT_THAT(storage, ElementsAre(-1, -2, -3));

  // An input may not come both ways.
  RunBindings in_bound;
  in_bound.inputs[ex.value_names.at("x")] = ExternalBinding{&target, ir::DataType::Float32, {3}, std::nullopt};
  auto twice = run_scoped(ex, inputs, outer, in_bound);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "internal executor error: input 'x' is bound both as a host tensor and a persistent device buffer");
}

// Outputs the session writes itself (a Loop's carried value, a concatenated
// sequence) land in caller-bound memory; a binding too small is refused.
TEST(RunScoped, ControlFlowAndSequenceOutputsFillCallerBoundStorage) {
  ModelText model;
  model.input("x", "3")
      .int64_init("trips", {2})
      .node(R"(op_type: "Loop" input: "trips" input: "" input: "x" output: "y"
               attribute { name: "body" type: GRAPH g { name: "b"
                 node { op_type: "Neg" input: "v" output: "v2" }
                 node { op_type: "Identity" input: "c" output: "c2" }
                 input { name: "i" type { tensor_type { elem_type: 7 shape { } } } }
                 input { name: "c" type { tensor_type { elem_type: 9 shape { } } } }
                 input { name: "v" type { tensor_type { elem_type: 1 shape { dim { dim_value: 3 } } } } }
                 output { name: "c2" type { tensor_type { elem_type: 9 shape { } } } }
                 output { name: "v2" type { tensor_type { elem_type: 1 shape { dim { dim_value: 3 } } } } } } })")
      .node(R"(op_type: "SequenceConstruct" input: "x" input: "x" output: "s")")
      .node(R"(op_type: "ConcatFromSequence" input: "s" output: "c" attribute { name: "axis" type: INT i: 0 })")
      .output("y")
      .output("c");
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(model, false, cpu);
  SessionExecutor& ex = *m.session.executor;
  Tensor x = floats({3}, {1, 2, 3});
  std::vector<float> y_storage(3, 0), c_storage(6, 0);
  ep::DeviceBuffer y_target = ep::DeviceBuffer::from_borrowed_parts(y_storage.data(), cpu->device(), 12, 0);
  ep::DeviceBuffer c_target = ep::DeviceBuffer::from_borrowed_parts(c_storage.data(), cpu->device(), 24, 0);
  const OuterScope outer;
  std::vector<RunInput> inputs = {{"x", &x}};
  RunBindings bound;
  bound.outputs[ex.value_names.at("y")] = ExternalBinding{&y_target, ir::DataType::Float32, {3}, std::nullopt};
  bound.outputs[ex.value_names.at("c")] = ExternalBinding{&c_target, ir::DataType::Float32, {6}, std::nullopt};
  auto out = run_scoped(ex, inputs, outer, bound);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(y_storage, ElementsAre(1, 2, 3));
  EXPECT_THAT(c_storage, ElementsAre(1, 2, 3, 1, 2, 3));

  ep::DeviceBuffer small = ep::DeviceBuffer::from_borrowed_parts(c_storage.data(), cpu->device(), 20, 0);
  bound.outputs[ex.value_names.at("c")] = ExternalBinding{&small, ir::DataType::Float32, {5}, std::nullopt};
  auto refused = run_scoped(ex, inputs, outer, bound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "internal executor error: external binding for value#" + std::to_string(ex.value_names.at("c").index) +
                " cannot hold Float32 [6] (binding: Float32, 20 bytes)");
}

TEST(RunSession, BuffersAreReleasedAfterTheirLastUseOnlyWhenAsked) {
  for (bool release : {false, true}) {
    Loaded m = load(ModelText()
                        .input("a", "2")
                        .node(R"(op_type: "Relu" input: "a" output: "x")")
                        .node(R"(op_type: "Relu" input: "x" output: "y")")
                        .output("y"),
                    release);
    Tensor a = floats({2}, {-1, 1});
    auto out = run(m, {{"a", &a}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(0, 1));
    const SessionExecutor& ex = *m.session.executor;
    EXPECT_EQ(ex.value_buffers.contains(ex.value_names.at("x")), !release) << release;
    // The caller's input is never released through the executor.
    EXPECT_TRUE(ex.value_buffers.contains(ex.value_names.at("a")));
  }
}

// Concat inputs written in place: Conv and MaxPool outputs, and a Concat's
// own output, become runs of the outermost Concat's buffer, and the Concats
// copy nothing; what is read after that buffer dies, a batch of two (the
// inputs interleave) and an input a Relu makes keep their copies. The
// results are those of the plain run, pass after pass.
TEST(RunSession, ConcatInputsAreWrittenInPlaceWhereTheirProducersAllow) {
  auto weights = [](std::string_view name, int m, int c) {
    std::string data;
    for (int i = 0; i < m * c; ++i) data += fmt::format(" float_data: {}", 0.125f * float(i % 5) - 0.25f);
    return fmt::format("initializer {{ name: \"{}\" dims: {} dims: {} dims: 1 dims: 1 data_type: 1{} }}\n", name, m,
                       c, data);
  };
  auto model = [&](std::string_view batch, bool late_reader, bool relu_input) {
    ModelText t;
    t.input("x", fmt::format("{},2,3,3", batch))
        .node(R"(op_type: "Conv" input: "x" input: "w1" output: "a")")
        .node(R"(op_type: "MaxPool" input: "x" output: "b" attribute { name: "kernel_shape" ints: 1 ints: 1 type: INTS })")
        .node(relu_input ? R"(op_type: "Relu" input: "b" output: "b2")" : R"(op_type: "MaxPool" input: "b" output: "b2" attribute { name: "kernel_shape" ints: 1 ints: 1 type: INTS })")
        .node(R"(op_type: "Concat" input: "a" input: "b2" output: "c" attribute { name: "axis" i: 1 type: INT })")
        .node(R"(op_type: "Conv" input: "c" input: "w2" output: "d")")
        .node(R"(op_type: "Concat" input: "c" input: "d" output: "e" attribute { name: "axis" i: 1 type: INT })")
        .node(R"(op_type: "Relu" input: "e" output: "y")")
        .output("y");
    if (late_reader) t.node(R"(op_type: "Relu" input: "a" output: "late")").output("late");
    t.inits += weights("w1", 3, 2) + weights("w2", 4, 5);
    return t;
  };
  struct Case {
    const char* batch;
    bool late_reader, relu_input;
    int in_place;  // Concat steps that copy nothing
  };
  for (const Case& c : {Case{"1", false, false, 2}, Case{"1", true, false, 1}, Case{"2", false, false, 0},
                        Case{"1", false, true, 1}}) {
    SCOPED_TRACE(testing::Message() << c.batch << c.late_reader << c.relu_input);
    auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
    ASSERT_TRUE(cpu->init({}));
    Loaded planned = load(model(c.batch, c.late_reader, c.relu_input), true, cpu);
    Loaded plain = load(model(c.batch, c.late_reader, c.relu_input), false, cpu);
    const SessionExecutor& ex = *planned.session.executor;
    EXPECT_EQ(std::count(ex.concat_in_place.begin(), ex.concat_in_place.end(), 1), c.in_place);
    if (c.in_place == 2) {
      // a, b2 and c at the front of e, d behind them.
      const ir::ValueId e = ex.value_names.at("e");
      for (const auto& [name, offset] : {std::pair{"a", 0}, std::pair{"b2", 108}, std::pair{"c", 0}, std::pair{"d", 180}}) {
        const auto& slice = ex.concat_slices.at(ex.value_names.at(name));
        EXPECT_EQ(slice.root, e) << name;
        EXPECT_EQ(slice.byte_offset, static_cast<uint64_t>(offset)) << name;
      }
    }
    const uint64_t n = std::string_view(c.batch) == "2" ? 2 : 1;
    for (int pass = 0; pass < 2; ++pass) {
      Tensor x = iota({n, 2, 3, 3});
      auto got = run(planned, {{"x", &x}});
      auto want = run(plain, {{"x", &x}});
      ASSERT_TRUE(got && want);
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ(values_of((*got)[i]), values_of((*want)[i])) << pass;
    }
  }
}

// Small host reads for shapes that depend on data: integer types of rank 0
// or 1 with at most 1024 elements, and never through a view of a large
// buffer.
TEST(RunProbes, ReadOnlySmallIntegerValues) {
  SessionExecutor ex;
  std::vector<int64_t> storage(2000);
  std::iota(storage.begin(), storage.end(), 0);
  auto add = [&](ir::DataType dtype, uint64_t bytes) {
    ir::ValueId id = ex.graph.add_value(dtype, {});
    ex.value_buffers.emplace(id, ep::DeviceBuffer::from_borrowed_parts(storage.data(), ir::DeviceId{}, bytes, 0));
    return id;
  };
  const OuterScope outer;
  const RunBindings bindings;
  RunState st(ex, outer, bindings, false);
  auto probe = [&](ir::ValueId id, std::span<const uint64_t> shape, ir::DataType dtype) {
    std::optional<std::vector<int64_t>> values;
    probe_integer_values(st, id, shape, dtype, values);
    return values;
  };
  struct Case {
    const char* name;
    ir::DataType dtype;
    std::vector<uint64_t> shape;
    bool probed;
  };
  const Case cases[] = {
      {"int64 of 1024", ir::DataType::Int64, {1024}, true},
      {"int64 of 1025", ir::DataType::Int64, {1025}, false},
      {"int64 scalar", ir::DataType::Int64, {}, true},
      {"int64 rank 2", ir::DataType::Int64, {2, 2}, false},
      {"int32 of 1024", ir::DataType::Int32, {1024}, true},
      {"float", ir::DataType::Float32, {4}, false},
  };
  for (const Case& c : cases) {
    uint64_t n = std::accumulate(c.shape.begin(), c.shape.end(), uint64_t{1}, std::multiplies<>());
    ir::ValueId id = add(c.dtype, n * (c.dtype == ir::DataType::Int32 ? 4 : 8));
    auto values = probe(id, c.shape, c.dtype);
    EXPECT_EQ(values.has_value(), c.probed) << c.name;
    if (values && c.dtype == ir::DataType::Int64) {
      EXPECT_EQ(values->back(), static_cast<int64_t>(n - 1)) << c.name;
    }
  }
  // A scalar view at element 3 of a 4-element tensor is read; the same view
  // into a 2000-element tensor is not.
  ir::ValueId small = add(ir::DataType::Int64, 32), large = add(ir::DataType::Int64, 16000);
  ir::ValueId view = ex.graph.add_value(ir::DataType::Int64, {});
  st.views.emplace(view, ViewAlias{small, {}, {}, 24});
  EXPECT_THAT(probe(view, {}, ir::DataType::Int64), ::testing::Optional(ElementsAre(3)));
  st.views.at(view) = ViewAlias{large, {}, {}, 24};
  EXPECT_EQ(probe(view, {}, ir::DataType::Int64), std::nullopt);
}

TEST(RunProbes, NodeFreeOfListedSymbols) {
  ir::Graph g;
  ir::SymbolId n = g.new_symbol("n"), m = g.new_symbol("m");
  ir::ValueId a = g.add_value(ir::DataType::Float32, {ir::Dim::Symbolic(n)});
  ir::ValueId b = g.add_value(ir::DataType::Float32, {ir::Dim::Static(2)});
  ir::Node node;
  node.op_type = "Relu";
  node.inputs = {a, std::nullopt};
  node.outputs = {b};
  EXPECT_TRUE(node_free_of_listed_symbols(g, node, {}));
  EXPECT_TRUE(node_free_of_listed_symbols(g, node, {m}));
  EXPECT_FALSE(node_free_of_listed_symbols(g, node, {n}));
  node.outputs.clear();
  EXPECT_FALSE(node_free_of_listed_symbols(g, node, {}));
}

TEST(RunSession, AnUnsupportedOperatorIsRefused) {
  auto bytes = onnx::parse_text_format_model(
      ModelText().input("x", "2").node(R"(op_type: "Sigmoid" input: "x" output: "y")").output("y").text());
  ASSERT_TRUE(bytes);
  auto session = load_session(SessionBuilder()
                                  .model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()))
                                  .attach_shared_handle(std::make_shared<TestProvider>()));
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().message(), HasSubstr("decline reason: no test kernel"));

  // With a symbolic input shape the claim is first asked when the node runs.
  Loaded m = load(ModelText().input("x", "n").node(R"(op_type: "Sigmoid" input: "x" output: "y")").output("y"));
  Tensor x = iota({2});
  EXPECT_THAT(run_error(m, {{"x", &x}}),
              ::testing::StartsWith("unsupported operator ai.onnx::Sigmoid: no available execution provider has a "
                                    "kernel; node <unnamed node #0>, opset 17; decline reason: no test kernel; "
                                    "consulted execution providers (priority order): test_ep."));
  EXPECT_EQ(m.session.executor->kernel_cache.misses, 0u);
  EXPECT_EQ(m.provider->created, 0);
}

}  // namespace
}  // namespace ostrel::session

namespace ostrel::session {
namespace {

SessionResult<std::vector<SessionOutput>> run_outputs(Loaded& m, std::vector<std::pair<std::string, const Tensor*>> feed) {
  std::vector<RunInput> inputs;
  for (auto& [name, t] : feed) inputs.push_back(RunInput{name, t});
  return run_session_outputs(m.session, inputs);
}

std::vector<float> element_values(const SequenceTensor& e) {
  auto bytes = e.contiguous_bytes();
  if (!bytes) throw std::runtime_error(bytes.error().message());
  std::vector<float> v(bytes->size() / 4);
  std::memcpy(v.data(), bytes->data(), bytes->size());
  return v;
}

// A sequence handed to the caller keeps the buffer it shares with a value;
// the next run computes that value elsewhere, and once the caller lets go,
// the run after takes the buffer back instead of allocating.
TEST(RunSession, SharedValueBuffersAreReconciledAtTheNextRun) {
  ModelText model;
  model.input("x", "2,2")
      .node(R"(op_type: "Relu" input: "x" output: "r")")
      .node(R"(op_type: "SplitToSequence" input: "r" output: "s" attribute { name: "keepdims" type: INT i: 0 })")
      .node(R"(op_type: "Neg" input: "r" output: "y")")
      .output("s")
      .output("y");
  for (bool release : {false, true}) {
    Loaded m = load(model, release);
    SessionExecutor& ex = *m.session.executor;
    const ir::ValueId r = ex.value_names.at("r");
    Tensor x1 = floats({2, 2}, {1, -2, 3, 4});
    auto first = run_outputs(m, {{"x", &x1}});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(ex.shared_registrations.contains(r));
    const void* shared_memory = ex.shared_registrations.at(r).buffer().ptr();

    Tensor x2 = floats({2, 2}, {-5, 6, 7, -8});
    auto second = run_outputs(m, {{"x", &x2}});
    ASSERT_TRUE(second) << second.error().message();
    const auto& kept = std::get<SequenceValue>((*first)[0]);
    EXPECT_THAT(element_values(kept.tensors[0]), ElementsAre(1, 0));
    EXPECT_THAT(element_values(kept.tensors[1]), ElementsAre(3, 4));
    const auto& now = std::get<SequenceValue>((*second)[0]);
    EXPECT_THAT(element_values(now.tensors[0]), ElementsAre(0, 6));
    EXPECT_THAT(values_of(std::get<Tensor>((*second)[1])), ElementsAre(-0.0f, -6, -7, -0.0f));
    EXPECT_NE(now.tensors[0].buffer().buffer().ptr(), shared_memory);

    const void* second_memory = ex.shared_registrations.at(r).buffer().ptr();
    first->clear();
    second->clear();
    auto third = run_outputs(m, {{"x", &x1}});
    ASSERT_TRUE(third) << third.error().message();
    // The value got its released buffer back, then shared it again.
    EXPECT_EQ(ex.shared_registrations.at(r).buffer().ptr(), second_memory);
  }
}

// Memory shared with a sequence is never overwritten in place or released
// while the sequence still reads it, whatever the values' last uses say.
TEST(RunSession, SequenceSharedMemoryIsNeverOverwrittenOrReleasedEarly) {
  ModelText model;
  model.input("x", "2,2")
      .node(R"(op_type: "Relu" input: "x" output: "r")")
      .node(R"(op_type: "SequenceConstruct" input: "r" output: "s")")
      .node(R"(op_type: "Neg" input: "r" output: "nr")")
      .node(R"(op_type: "SequenceAt" input: "s" input: "zero0" output: "e")")
      .node(R"(op_type: "Neg" input: "e" output: "ne")")
      .node(R"(op_type: "ConcatFromSequence" input: "s" output: "c" attribute { name: "axis" type: INT i: 0 })")
      .output("nr")
      .output("ne")
      .output("c");
  // A rank-0 position.
  model.inits += "initializer { name: \"zero0\" data_type: 7 int64_data: 0 }\n";
  for (bool release : {false, true}) {
    Loaded m = load(model, release);
    Tensor x = floats({2, 2}, {1, -2, 3, -4});
    auto out = run(m, {{"x", &x}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(values_of((*out)[0]), ElementsAre(-1, -0.0f, -3, -0.0f));
    EXPECT_THAT(values_of((*out)[1]), ElementsAre(-1, -0.0f, -3, -0.0f));
    EXPECT_THAT(values_of((*out)[2]), ElementsAre(1, 0, 3, 0));
  }
}

TEST(RunSession, GrowingLoopKeepsAtMostFourBodySpecialisations) {
  const std::string body =
      R"(attribute { name: "body" type: GRAPH g { name: "b"
           node { op_type: "Concat" input: "v" input: "one" output: "v2" attribute { name: "axis" type: INT i: 0 } }
           node { op_type: "Identity" input: "c" output: "c2" }
           input { name: "i" type { tensor_type { elem_type: 7 shape { } } } }
           input { name: "c" type { tensor_type { elem_type: 9 shape { } } } }
           input { name: "v" type { tensor_type { elem_type: 1 shape { dim { dim_param: "n" } } } } }
           output { name: "c2" type { tensor_type { elem_type: 9 shape { } } } }
           output { name: "v2" type { tensor_type { elem_type: 1 shape { dim { dim_param: "m" } } } } } } })";
  ModelText model;
  model.input("v0", "1")
      .input("one", "1")
      .int64_init("trips", {6})
      .node(fmt::format(R"(op_type: "Loop" input: "trips" input: "" input: "v0" output: "vf" {})", body))
      .output("vf");
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  ASSERT_TRUE(cpu->init({}));
  Loaded m = load(model, false, cpu);
  Tensor v0 = floats({1}, {0}), one = floats({1}, {1});
  auto out = run(m, {{"v0", &v0}, {"one", &one}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(values_of((*out)[0]), ElementsAre(0, 1, 1, 1, 1, 1, 1));
  const auto& children = m.session.executor->control_flow_children;
  ASSERT_EQ(children.size(), 1u);
  const auto& list = children.begin()->second;
  ASSERT_EQ(list.size(), kMaxBodySpecialisations);
  // The most recent shapes survive, oldest first.
  EXPECT_EQ(list.front().signature[2].dims, (std::vector<uint64_t>{3}));
  EXPECT_EQ(list.back().signature[2].dims, (std::vector<uint64_t>{6}));
  EXPECT_EQ(m.session.executor->control_flow_builds, 6u);
  EXPECT_EQ(m.session.executor->control_flow_binds, 6u);
  // A loop of one shape builds once and then only binds.
  Tensor wide = floats({1}, {0});
  ModelText fixed;
  fixed.input("v0", "1")
      .int64_init("trips", {5})
      .node(fmt::format(R"(op_type: "Loop" input: "trips" input: "" input: "v0" output: "vf" {})",
                        R"(attribute { name: "body" type: GRAPH g { name: "b"
           node { op_type: "Identity" input: "v" output: "v2" }
           node { op_type: "Identity" input: "c" output: "c2" }
           input { name: "i" type { tensor_type { elem_type: 7 shape { } } } }
           input { name: "c" type { tensor_type { elem_type: 9 shape { } } } }
           input { name: "v" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } }
           output { name: "c2" type { tensor_type { elem_type: 9 shape { } } } }
           output { name: "v2" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } } } })"))
      .output("vf");
  Loaded f = load(fixed, false, cpu);
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run(f, {{"v0", &wide}}));
  EXPECT_EQ(f.session.executor->control_flow_builds, 1u);
  EXPECT_EQ(f.session.executor->control_flow_binds, 10u);
}

}  // namespace
}  // namespace ostrel::session
