#include "ostrel/ep_api/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_api/parallel_runtime.h"
#include "ostrel/ir/graph.h"

namespace ostrel::ep {
namespace {

using ir::DataType;

// Records what execute saw; overrides nothing else.
class RecordingKernel final : public Kernel {
 public:
  // Carries the concrete type, so asking for another one, such as int, yields null.
  AnyRef as_any() const override { return AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    ++calls;
    // Copies the views, because the span need not outlive the call.
    seen_inputs.assign(inputs.begin(), inputs.end());
    seen_outputs = outputs.size();
    // A fixed text, not a real count; the wrapper test expects it back behind the "kernel
    // execution failed: " prefix.
    if (fail) return kernel_failed("Foo: expected 2 inputs, got 1");
    return {};
  }
  // Mutable because execute is const. These are plain members, so one instance must not be
  // executed from several threads at once.
  mutable int calls = 0;
  mutable std::vector<TensorView> seen_inputs;
  mutable size_t seen_outputs = 0;
  bool fail = false;
};

class ConstLoader final : public ResidentLoader {
 public:
  // Succeeds with an empty weight; no expectation looks at loaded contents.
  tl::expected<ResidentWeight, WeightHandleError> load_resident_weight() const override { return ResidentWeight{}; }
};

WeightHandle lazy_handle() {
  // Four Float32 values of 4 bytes each fill the 16-byte region exactly. The dereference counts on
  // success, for which the region list must not be empty.
  return *WeightHandle::lazy({MappedRegion{1, 0, 16}}, {4}, DataType::Float32, 0, std::make_shared<ConstLoader>());
}

TEST(KernelDefaults, EveryOperationAnswersItsDefault) {
  RecordingKernel k;
  EXPECT_EQ(k.as_any().get<RecordingKernel>(), &k);
  EXPECT_EQ(k.as_any().get<int>(), nullptr);
  std::vector<uint8_t> flags = {1, 0};
  k.set_constant_inputs(flags);
  EXPECT_TRUE(k.prepare({}, nullptr));
  EXPECT_EQ(k.shared_state(), nullptr);
  auto state = std::make_shared<int>(5);
  EXPECT_EQ(k.adopt_shared_state(state), false);
  EXPECT_EQ(state.use_count(), 1);  // the kernel dropped its reference
  EXPECT_FALSE(k.immutable_input_override(0).has_value());
  EXPECT_TRUE(k.retained_inputs().empty());
  EXPECT_EQ(k.apply_kernel_setting(7), false);
  EXPECT_TRUE(k.on_run_begin());
  EXPECT_EQ(k.interface_revision(), uint64_t{2});
  EXPECT_TRUE(k.on_run_end());
  // Has no result to check; serves_any_extents must still answer false after it.
  k.set_static_shapes(true);
  EXPECT_FALSE(k.serves_any_extents());
  EXPECT_FALSE(k.has_kernel_sized_outputs());
  EXPECT_EQ(debug(k.kernel_sized_output_mode()), "HostOwned");
  // Entry points without an implementation answer with an error, compared in full so that its
  // wording is fixed too.
  EXPECT_EQ(k.execute_kernel_sized({}, {}).error().message(),
            "kernel execution failed: kernel does not implement kernel-sized outputs");
  int dummy = 0;
  // The workspace borrows the address of a local, so dummy has to outlive it.
  Workspace ws{DeviceBuffer::from_borrowed_parts(&dummy, {}, 4, 0), nullptr};
  EXPECT_EQ(k.execute_kernel_sized_with_device_workspace({}, {}, ws).error().message(),
            "kernel execution failed: kernel does not implement device-workspace kernel-sized outputs");
  EXPECT_EQ(k.materialize_device_workspace(ws).error().message(),
            "kernel execution failed: kernel does not implement device-workspace materialization");
  EXPECT_EQ(*k.workspace_requirement({}, {}), (WorkspaceRequirement{0, 1, 1, 0}));
  EXPECT_EQ(*k.device_workspace_requirement({}, {}), (WorkspaceRequirement{0, 1, 1, 0}));
  EXPECT_FALSE(k.size_hint().has_value());
  auto views = k.view_outputs({}, {});
  // Two layers: the call itself succeeds, and the optional inside it is empty. The assert comes
  // first because the next line dereferences the result.
  ASSERT_TRUE(views);
  EXPECT_FALSE(views->has_value());
  EXPECT_FALSE(k.may_alias_output());
  EXPECT_FALSE(k.can_compute_in_place(0));
  EXPECT_TRUE(k.accepts_strided_input(3));
  EXPECT_FALSE(k.preferred_thread_count().has_value());
  EXPECT_FALSE(k.capture_blocker().has_value());
  EXPECT_TRUE(k.is_reentrant());
  // None of the calls above may fall through to execute, not even the refused execute variants.
  EXPECT_EQ(k.calls, 0);
}

TEST(KernelWrappers, ExecuteWithInputsRefusesLazyHandlesAnywhere) {
  float data[2] = {1, 2};
  TensorView a = TensorView::contiguous(data, sizeof data, DataType::Float32, {2});
  // Same memory as a but shape {1} instead of {2}, so the shapes alone reveal the order in which
  // execute received them.
  TensorView b = TensorView::contiguous(data, sizeof data, DataType::Float32, {1});
  std::vector<TensorViewMut> outs(1);
  const std::string refusal =
      "kernel execution failed: kernel received a lazy WeightHandle without implementing execute_with_inputs";
  // The lazy handle sits alone, last, or between resident views, so a check of only the first or
  // last input would not pass.
  std::vector<std::vector<KernelInput>> lazy_cases = {
      {lazy_handle()},
      {a, lazy_handle()},
      {a, b, lazy_handle(), a},
  };
  for (const auto& inputs : lazy_cases) {
    // A fresh kernel for each case keeps the count of 0 meaningful.
    RecordingKernel k;
    auto r = k.execute_with_inputs(inputs, outs);
    // Has to stop the test on success, since error() may only be read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(k.calls, 0);
  }
  // All resident: execute sees the same views in order, and its error comes back unchanged.
  RecordingKernel k;
  std::vector<KernelInput> resident = {a, b};
  ASSERT_TRUE(k.execute_with_inputs(resident, outs));
  ASSERT_EQ(k.seen_inputs.size(), 2u);
  EXPECT_EQ(k.seen_inputs[0].shape, (std::vector<uint64_t>{2}));
  EXPECT_EQ(k.seen_inputs[1].shape, (std::vector<uint64_t>{1}));
  EXPECT_EQ(k.seen_outputs, 1u);
  k.fail = true;
  EXPECT_EQ(k.execute_with_inputs(resident, outs).error().message(),
            "kernel execution failed: Foo: expected 2 inputs, got 1");
  // No inputs at all still runs execute.
  RecordingKernel empty;
  EXPECT_TRUE(empty.execute_with_inputs({}, outs));
  EXPECT_EQ(empty.calls, 1);
  // The workspace wrapper forwards with or without a region.
  RecordingKernel w;
  std::byte region[8];
  std::vector<TensorView> ins = {a};
  EXPECT_TRUE(w.execute_with_workspace(ins, outs, std::nullopt));
  EXPECT_TRUE(w.execute_with_workspace(ins, outs, std::span<std::byte>(region)));
  // execute has no parameter for the region, so the count is what shows that both calls arrived.
  EXPECT_EQ(w.calls, 2);
}

TEST(WeightHandles, LazyHandleAndElementProduct) {
  auto none = WeightHandle::lazy({}, {4}, DataType::Float32, 0, std::make_shared<ConstLoader>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lazy weight requires at least one external mmap region");
  EXPECT_TRUE(WeightHandle().empty());
  // A lazy handle counts as filled although its weight has not been loaded.
  EXPECT_FALSE(lazy_handle().empty());
  EXPECT_EQ(*checked_element_product(std::vector<uint64_t>{0, 5}), 0u);
  // The product over no extents is 1, the element count of a scalar.
  EXPECT_EQ(*checked_element_product(std::vector<uint64_t>{}), 1u);
  // 2^32 * 2^32 is 2^64, one more than 64 bits can hold.
  EXPECT_EQ(checked_element_product(std::vector<uint64_t>{1ull << 32, 1ull << 32}).error().message(),
            "invalid resident weight: resident weight element count overflow");
  // The leading 0 does not excuse the overflow among the other extents. A plain running product
  // would stay at 0 and miss it.
  EXPECT_EQ(checked_element_product(std::vector<uint64_t>{0, 1ull << 32, 1ull << 32}).error().debug(),
            "InvalidResident(\"resident weight element count overflow\")");
}

class TaggedFactory final : public KernelFactory {
 public:
  // The tag identifies the factory after a lookup. The optional counter is shared with the test,
  // so it can still be read once the factory is gone.
  explicit TaggedFactory(int tag, std::shared_ptr<int> drops = nullptr) : tag(tag), drops(std::move(drops)) {}
  ~TaggedFactory() override {
    if (drops) ++*drops;
  }
  EpResult<std::unique_ptr<Kernel>> build(const KernelNodeInfo&, KnownInputShapes) const override {
    return std::unique_ptr<Kernel>(std::make_unique<RecordingKernel>());
  }
  int tag;
  std::shared_ptr<int> drops;
};

// Answers -1 for a failed lookup. The cast holds because these tests register nothing but
// TaggedFactory.
int tag_of(const KernelFactory* f) { return f ? static_cast<const TaggedFactory*>(f)->tag : -1; }

TEST(OpKernelTable, ResolvesGreatestSinceVersionNotAboveOpset) {
  auto drops = std::make_shared<int>(0);
  OpKernelTable t;
  // Registered out of order, under both spellings of the default domain.
  t.register_kernel("Add", "ai.onnx", 14, std::make_unique<TaggedFactory>(14));
  t.register_kernel("Add", "", 7, std::make_unique<TaggedFactory>(7));
  t.register_kernel("Add", "ai.onnx", 13, std::make_unique<TaggedFactory>(13, drops));
  t.register_kernel("Gelu", "com.microsoft", 1, std::make_unique<TaggedFactory>(100));
  struct Case {
    std::string op, domain;
    uint64_t opset;
    // Expected tag, or -1 for no match. With versions 7, 13 and 14 of Add, opset 12 gives 7, 13
    // gives 13, 20 gives 14 and 6 gives nothing. Names are case-sensitive, and "ai.onnx.ml" is not
    // the default domain.
    int want;
  } cases[] = {
      {"Add", "ai.onnx", 12, 7}, {"Add", "ai.onnx", 13, 13}, {"Add", "", 20, 14},   {"Add", "ai.onnx", 6, -1},
      {"add", "", 20, -1},       {"Add", "ai.onnx.ml", 20, -1}, {"Gelu", "com.microsoft", 1, 100},
      {"Gelu", "", 1, -1},       {"Gelu", "ai.onnx", 5, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_of(t.resolve(c.op, c.domain, c.opset)), c.want) << c.op << "@" << c.domain << ":" << c.opset;
    // supports has to agree with resolve in each case, as the two search the list differently.
    EXPECT_EQ(t.supports(c.op, c.domain, c.opset), c.want != -1) << c.op << "@" << c.domain << ":" << c.opset;
  }
  // The smallest version, although 14 was registered first.
  EXPECT_EQ(t.first_version("Add", ""), 7u);
  EXPECT_EQ(t.first_version("Sub", ""), std::nullopt);
  EXPECT_FALSE(t.supports("Sub", "", 100));
  // Registering a version again replaces (and drops) its factory; the list keeps one entry.
  t.register_kernel("Add", "", 13, std::make_unique<TaggedFactory>(1313));
  // The replaced factory was registered as "ai.onnx" and its successor under the empty domain, so
  // this also shows that both spellings form one key.
  EXPECT_EQ(*drops, 1);
  EXPECT_EQ(tag_of(t.resolve("Add", "ai.onnx", 13)), 1313);
  EXPECT_EQ(t.versions("Add", "ai.onnx"), (std::vector<uint64_t>{7, 13, 14}));
}

// A test runtime whose dispatch runs every task on fresh threads and counts calls.
struct CountingRuntime {
  std::atomic<int> dispatches{0};
  // Static so that it fits the plain function pointer; the object itself travels in data.
  static void dispatch(void* data, uint64_t n, TaskJob job) {
    auto* self = static_cast<CountingRuntime*>(data);
    ++self->dispatches;
    std::vector<std::thread> threads;
    // The index is captured by value because the loop moves on while the threads run. A new thread
    // starts with its in-task flag unset, so a set flag can only come from the job.
    for (uint64_t t = 0; t < n; ++t) threads.emplace_back([job, t] { job(t); });
    // Dispatch must not return before the tasks end, because the job points at objects on the
    // caller's stack.
    for (auto& th : threads) th.join();
  }
};

TEST(ParallelRuntime, GateProbesOnScheduleUntilEngaged) {
  EXPECT_TRUE(ParallelRuntime::try_engage());  // nothing installed
  CountingRuntime rt;
  std::atomic<uint32_t> gate{0};
  ParallelRuntime record{&CountingRuntime::dispatch, &rt, &gate};
  ScopedParallelRuntime scope(&record);
  std::vector<int> probe_calls;
  // Calls 1 to 8 probe, the next 64 are skipped, call 73 probes, the next 128 are skipped, and
  // call 202 probes again.
  for (int call = 1; call <= 73 + 128 + 1; ++call) {
    int before = rt.dispatches;
    // Stays false even after a probe, since this runtime never engages the gate itself.
    EXPECT_FALSE(ParallelRuntime::try_engage());
    if (rt.dispatches != before) probe_calls.push_back(call);
  }
  EXPECT_EQ(probe_calls, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 73, 202}));
  // The test plays the runtime's part here; from now on the answer is true without a further
  // probe.
  gate = kGateEngaged;
  int before = rt.dispatches;
  EXPECT_TRUE(ParallelRuntime::try_engage());
  EXPECT_EQ(rt.dispatches, before);
}

TEST(ParallelRuntime, RunTasksSetsTheInTaskFlag) {
  CountingRuntime rt;
  // The gate may be null because run_tasks does not consult it.
  ParallelRuntime record{&CountingRuntime::dispatch, &rt, nullptr};
  ScopedParallelRuntime scope(&record);
  EXPECT_FALSE(ParallelRuntime::in_task());
  ParallelRuntime::run_tasks(0, [&](uint64_t) { ADD_FAILURE() << "no task expected"; });
  std::thread::id caller = std::this_thread::get_id();
  // A plain bool is enough, since a single task runs on the calling thread; the four-task job
  // below needs atomics.
  bool flagged = false;
  ParallelRuntime::run_tasks(1, [&](uint64_t t) {
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    flagged = ParallelRuntime::in_task();
  });
  EXPECT_TRUE(flagged);
  EXPECT_FALSE(ParallelRuntime::in_task());
  EXPECT_EQ(rt.dispatches, 0);
  std::atomic<int> in_task_count{0};
  std::atomic<uint64_t> index_sum{0};
  ParallelRuntime::run_tasks(4, [&](uint64_t t) {
    index_sum += t;
    if (ParallelRuntime::in_task()) ++in_task_count;
  });
  EXPECT_EQ(rt.dispatches, 1);
  // 0 + 1 + 2 + 3 = 6.
  EXPECT_EQ(index_sum, 6u);
  EXPECT_EQ(in_task_count, 4);
  // The four tasks ran on other threads, so the caller's own flag was not touched.
  EXPECT_FALSE(ParallelRuntime::in_task());
}

}  // namespace
}  // namespace ostrel::ep
