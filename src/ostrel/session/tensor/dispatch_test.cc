/*
 * Checks how a single node is run: where its outputs are stored, when a value may be a view of
 * another or take over its buffer, which workspace the kernel gets, and what text each refusal
 * carries. A fixture owns the graph, buffers, view tables and workspaces, and lends them to a
 * dispatch context, so a test can alter the fixture after building the context and the next call
 * sees it. Kernel tests go through one helper that allocates the output, builds views over it and
 * then computes, in that order. A provider that counts calls and a kernel that adds one make
 * releases, synchronizations and workspace sizes observable. The remaining tests call the shape,
 * stride and value-table helpers directly.
 */
#include "ostrel/session/tensor/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/cpu_provider.h"

namespace ostrel::session {
namespace {

using ir::DataType;

// The CPU provider, counting synchronize calls.
class CountingProvider final : public ep::ExecutionProvider {
 public:
  std::string name() const override { return cpu_.name(); }
  ir::DeviceId device() const override { return cpu_.device(); }
  // Returns success without passing the options on, so cpu_ is not initialised through this
  // wrapper.
  ep::EpResult<void> init(const std::map<std::string, std::string>&) override { return {}; }
  ep::EpResult<void> shutdown() override { return {}; }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& n, uint64_t o, std::span<const ir::Shape> s,
                                            std::span<const ir::DataType> d,
                                            std::span<const ir::TensorLayout> l) const override {
    return cpu_.claim_node(n, o, s, d, l);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& n, ep::KnownInputShapes s,
                                                          uint64_t o) const override {
    return cpu_.create_kernel(n, s, o);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t b, uint64_t a) const override {
    // Counted before the call is forwarded, so an attempt that fails counts as well.
    ++allocations;
    return cpu_.allocate(b, a);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer b) const override {
    ++deallocations;
    return cpu_.deallocate(std::move(b));
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t n) const override {
    return cpu_.copy(s, d, n);
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d,
                                    uint64_t n) const override {
    return cpu_.copy_async(s, d, n);
  }
  ep::EpResult<void> synchronize() const override {
    // Counting is all that happens here: the call is not passed to cpu_, so the counter shows that
    // the dispatcher asked for a synchronization.
    ++synchronizations;
    return {};
  }

  // Mutable because the overridden provider methods that bump these counters are const.
  mutable int allocations = 0;
  mutable int deallocations = 0;
  mutable int synchronizations = 0;

 private:
  cpu::CpuExecutionProvider cpu_;
};

// Adds 1 to every Float32 element of input 0, or fails; records the
// workspace it was given.
class FakeKernel final : public ep::Kernel {
 public:
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    ++calls;
    // The call is counted first and the failure comes before any input is read or output written,
    // so calls tells a kernel that failed from one that was not reached.
    if (fail) return ep::kernel_failed("boom");
    auto values = in[0].values_f32();
    if (!values) return tl::unexpected(values.error());
    for (float& v : *values) v += 1;
    // The incremented values reach the output through write_f32, whose error, if any, becomes the
    // kernel's own.
    return out[0].write_f32(*values);
  }
  ep::EpResult<ep::WorkspaceRequirement> workspace_requirement(
      std::span<const ep::TensorView>, std::span<const ep::InputDescription>) const override {
    // The same request whatever the input shapes are, which lets a test set the size, alignment
    // and flags directly.
    return request;
  }
  ep::EpResult<void> execute_with_workspace(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out,
                                            std::optional<std::span<std::byte>> workspace) const override {
    // No workspace is recorded as nullopt, which stays distinct from a workspace of zero bytes.
    // The size kept is that of the whole span handed in, which may be larger than the request.
    seen_workspace = workspace ? std::optional<size_t>(workspace->size()) : std::nullopt;
    return execute(in, out);
  }
  bool accepts_strided_input(size_t) const override { return accepts_strided; }

  bool fail = false;
  bool accepts_strided = false;
  ep::WorkspaceRequirement request;
  mutable int calls = 0;
  mutable std::optional<size_t> seen_workspace;
};

// Packs the floats in the host's byte order, 4 bytes each, so {1, 2} gives 8 bytes that can be
// compared directly with a value's buffer.
std::vector<uint8_t> f32_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// Holds the state a dispatch works on for three Float32 values of shape [2] and one Relu node. The
// value y is left without a name on purpose, so that error texts show their placeholder for it.
// Buffers and workspaces still held when the test ends go back to the provider in the destructor.
struct Fixture {
  Fixture() {
    x = graph.add_value(DataType::Float32, {ir::Dim::Static(2)});
    graph.value_mut(x).name = "x";
    y = graph.add_value(DataType::Float32, {ir::Dim::Static(2)});
    z = graph.add_value(DataType::Float32, {ir::Dim::Static(2)});
    graph.value_mut(z).name = "z";
    node.id = ir::NodeId{3};
    node.name = "n";
    node.op_type = "Relu";
  }

  // The initialisation is positional, and several neighbours share a type: protected_set and
  // resident, persistent and step, on_demand and plain_run. Swapping two of these would still
  // compile, so the order has to follow the context's declaration. A fixture must outlive the
  // context it hands out.
  DispatchContext ctx() {
    return DispatchContext{graph,          provider,     value_buffers,  dims,     shared,
                           views,          view_sources, protected_set,  deferred, persistent,
                           step,           lazy,         resident,       bindings, enclosing,
                           7,              false,        on_demand,      plain_run};
  }

  // Stores `bytes` as the value's buffer.
  void put(ir::ValueId id, const std::vector<uint8_t>& bytes) {
    auto b = provider->allocate(bytes.size(), 64);
    std::memcpy(b->ptr(), bytes.data(), bytes.size());
    // The map takes over the buffer; the destructor releases it unless the code under test moves
    // or drops it first.
    value_buffers.insert_or_assign(id, std::move(*b));
  }
  // Copies the first n bytes out, so the result stays valid after the buffer moves. The caller
  // keeps n within the buffer's length; a value without a buffer makes at() throw.
  std::vector<uint8_t> bytes_of(ir::ValueId id, size_t n) {
    const auto& b = value_buffers.at(id);
    const auto* p = static_cast<const uint8_t*>(b.ptr());
    return {p, p + n};
  }

  ~Fixture() {
    // Results are discarded because a destructor has no way to report them. Memory bound from
    // outside is not in value_buffers and so is not touched here.
    for (auto& [id, b] : value_buffers) (void)provider->deallocate(std::move(b));
    // Covers a workspace that a run grew as well as one the test prepared, since both end up in
    // these records.
    for (PreparedWorkspace* w : {&persistent, &step}) {
      if (w->workspace) (void)provider->deallocate_workspace(std::move(*w->workspace));
    }
  }

  // The same object is held twice: under its concrete type so tests can read the counters, and as
  // the handle the dispatcher uses. It is declared before provider, whose initialiser copies it,
  // and before the maps, so it outlives them on destruction.
  std::shared_ptr<CountingProvider> counting = std::make_shared<CountingProvider>();
  ProviderHandle provider = counting;
  ir::Graph graph;
  ir::Node node;
  ir::ValueId x, y, z;
  ValueBuffers value_buffers;
  DimsTable dims;
  std::unordered_map<ir::ValueId, SharedTensorBuffer> shared;
  ViewMap views;
  ViewSourceCounts view_sources;
  std::unordered_set<ir::ValueId> protected_set;
  std::vector<ep::DeviceBuffer> deferred;
  PreparedWorkspace persistent, step;
  std::unordered_map<ir::ValueId, ep::WeightHandle> lazy;
  std::unordered_set<ir::ValueId> resident;
  RunBindings bindings;
  // Empty means that no enclosing preparation lends a workspace, which is different from lending a
  // span that is too small.
  std::optional<std::span<std::byte>> enclosing;
  bool on_demand = false;
  bool plain_run = true;
};

// Binds y as the output of a one-input node reading x and computes it.
RunResult<void> run_node(Fixture& f, const FakeKernel& kernel, std::vector<std::optional<ir::ValueId>> inputs,
                         bool lazy = false) {
  DispatchContext ctx = f.ctx();
  const std::vector<ir::ValueId> outs = {f.y};
  const std::vector<std::vector<uint64_t>> shapes = {{2}};
  const std::vector<std::vector<int64_t>> strides = {{1}};
  const std::vector<DataType> types = {DataType::Float32};
  // The output needs its storage before a view over it can be built. An error from either step is
  // returned as it is, so a test sees the message of the step that failed.
  if (auto ok = allocate_kernel_outputs(ctx, outs, shapes, types); !ok) return ok;
  auto bound = build_output_views(ctx, outs, shapes, strides, types);
  if (!bound) return tl::unexpected(bound.error());
  std::vector<ep::TensorView> in_views;
  for (const auto& in : inputs) {
    // An omitted optional input still takes a slot, so positions in in_views match those in
    // inputs. Its dtype is Undefined and its shape empty, which is how it appears in a failure
    // message.
    if (!in) {
      ep::TensorView absent;
      absent.dtype = DataType::Undefined;
      in_views.push_back(absent);
      continue;
    }
    // Present inputs are taken to be Float32 of shape [2], hence the fixed length of 2 * 4 = 8
    // bytes. at() throws if the test forgot to store one.
    const ep::DeviceBuffer& b = f.value_buffers.at(*in);
    in_views.push_back(ep::TensorView::contiguous(b.ptr(), 8, DataType::Float32, {2}));
  }
  // The pending part of the binding is moved into the call, so bound must not be used for another
  // run afterwards.
  return compute_kernel(ctx, kernel, f.node, inputs, outs, in_views, bound->views, std::move(bound->pending), lazy,
                        {});
}

// The kernel adds one to {1, 2}, and {2, 3} must be readable from y's stored buffer once the call
// returns.
TEST(ComputeKernel, SuccessStoresTheOutput) {
  Fixture f;
  f.put(f.x, f32_bytes({1, 2}));
  FakeKernel k;
  ASSERT_TRUE(run_node(f, k, {f.x}));
  EXPECT_EQ(f.bytes_of(f.y, 8), f32_bytes({2, 3}));
  EXPECT_FALSE(k.seen_workspace.has_value());  // a 0-byte request resolves no workspace
}

// A failed kernel must leave no half-written output behind: y disappears from the buffer table and
// its memory goes back to the provider. The message has to describe the node fully, including
// inputs that are absent and values that have no name.
TEST(ComputeKernel, FailureNamesTheNodeAndReleasesOutputs) {
  Fixture f;
  f.put(f.x, f32_bytes({1, 2}));
  FakeKernel k;
  k.fail = true;
  // A baseline, so the check at the end counts the releases made by this run alone.
  const int before = f.counting->deallocations;
  auto r = run_node(f, k, {f.x, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: boom at node 3 (n, op '::Relu', inputs [\"x\", \"<absent>\"] [Float32, "
            "Undefined] [[2], []], outputs [\"<unnamed>\"] [Float32] [[2]])");
  EXPECT_FALSE(f.value_buffers.contains(f.y));
  // Exactly one release: the output's buffer. The input stays with the fixture.
  EXPECT_EQ(f.counting->deallocations, before + 1);
}

// Runs one node per row of a table that varies the requested size, what is already prepared and
// whether growing is permitted, and checks what the kernel saw or why it was not called.
TEST(ComputeKernel, WorkspaceResolution) {
  struct Case {
    const char* name;
    uint64_t request;
    uint8_t flags;
    uint64_t prepared;  // 0: empty record
    uint64_t enclosing;
    bool on_demand, plain_run, lazy;
    // The size the kernel should see on success; rows that expect an error leave it empty, and it
    // is not compared for them.
    std::optional<size_t> seen;
    int syncs;
    std::string error;  // the tail of the node failure
  };
  // A workspace that is large enough is passed whole: a request of 256 bytes with 512 lent shows
  // 512 to the kernel, and 64 with 128 prepared shows 128. Growth from 128 to 256 takes on_demand
  // set and plain_run clear; with both set the same request is refused. A lent span that is too
  // small is an error and is not replaced. Lazy inputs are refused even where 64 bytes would fit
  // the prepared 128.
  const std::vector<Case> cases = {
      {"enclosing serves", 256, 0, 0, 512, false, true, false, 512, 0, ""},
      {"enclosing too small", 256, 0, 0, 128, false, true, false, std::nullopt, 0,
       "node 3 (op '::Relu') workspace invariant mismatch: execute requires 256 bytes, enclosing preparation "
       "supplied 128 bytes"},
      {"prepared fits", 64, 0, 128, 0, false, true, false, 128, 0, ""},
      {"grows", 256, 0, 128, 0, true, false, false, 256, 1, ""},
      {"plain run refuses growth", 256, 0, 128, 0, true, true, false, std::nullopt, 0,
       "node 3 (op '::Relu') workspace invariant mismatch: execute requires 256 bytes aligned to 64, prepared 128 "
       "bytes aligned to 64"},
      {"nothing prepared", 32, 1, 0, 0, false, true, false, std::nullopt, 0,
       "node 3 (op '::Relu') reached execution without prepared SessionPersistent workspace"},
      {"grows an empty record", 32, 0, 0, 0, true, false, false, 32, 1, ""},
      {"lazy inputs refuse a workspace", 64, 0, 128, 0, false, true, true, std::nullopt, 0,
       "workspace-bearing lazy-input kernels are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so counters and workspace records start from zero and no row
    // depends on the one before it.
    Fixture f;
    f.put(f.x, f32_bytes({1, 2}));
    std::vector<std::byte> lent(c.enclosing);
    // Set for a non-zero size alone, so that 0 in the table means that nothing is lent, not that
    // an empty span is.
    if (c.enclosing) f.enclosing = std::span<std::byte>(lent);
    // The size and alignment are recorded next to the workspace because the refusal text quotes
    // them as what was prepared. The record is step, the one used by requests whose flags are 0.
    if (c.prepared) {
      f.step.workspace = *f.provider->allocate_workspace(c.prepared, 64);
      f.step.bytes = c.prepared;
      f.step.alignment = 64;
    }
    f.on_demand = c.on_demand;
    f.plain_run = c.plain_run;
    FakeKernel k;
    // Positional again: the first two fields are the byte count and the alignment, which error
    // texts repeat as "256 bytes aligned to 64".
    k.request = {c.request, 64, 1, c.flags};
    auto r = run_node(f, k, {f.x}, c.lazy);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(k.seen_workspace, c.seen);
      EXPECT_EQ(f.bytes_of(f.y, 8), f32_bytes({2, 3}));
    } else {
      ASSERT_FALSE(r);
      // The refusal has to come before the kernel starts, not after it has run without enough
      // space.
      EXPECT_EQ(k.calls, 0);
      const std::string m = r.error().message();
      // The tail is compared on its own because the head is the long description of the node,
      // whose start is checked next.
      EXPECT_EQ(m.substr(m.size() - c.error.size()), c.error) << m;
      // rfind with position 0 can match at the very start or not at all, so this is a prefix test
      // that does not search the whole text.
      EXPECT_EQ(m.rfind("internal executor error: node 3 (n, op '::Relu', inputs", 0), 0u) << m;
    }
    // One synchronization is expected where the workspace is replaced, and none where it is reused
    // or refused.
    EXPECT_EQ(f.counting->synchronizations, c.syncs);
    if (c.syncs) {
      // Growing updates the record to exactly the requested size, for example from 128 to 256
      // bytes or from nothing to 32.
      EXPECT_EQ(f.step.bytes, c.request);
    }
  }
}

// Follows one output through several allocations, then binds another to memory from outside. A
// stored buffer is kept on an exact length match, while external memory may be larger than needed
// if its binding declares a capacity.
TEST(AllocateKernelOutputs, SizesReuseAndExternalBindings) {
  Fixture f;
  DispatchContext ctx = f.ctx();
  const std::vector<ir::ValueId> outs = {f.y};
  const std::vector<DataType> f32 = {DataType::Float32};
  // A zero-element output still gets a 1-byte buffer.
  ASSERT_TRUE(allocate_kernel_outputs(ctx, outs, std::vector<std::vector<uint64_t>>{{0, 3}}, f32));
  EXPECT_EQ(f.value_buffers.at(f.y).len(), 1u);
  // A buffer of exactly the right length is kept.
  ASSERT_TRUE(allocate_kernel_outputs(ctx, outs, std::vector<std::vector<uint64_t>>{{2}}, f32));
  // Two Float32 elements need 8 bytes, so the 1-byte buffer of the previous step could not serve.
  // The pointer is taken after that change and must survive the next identical request.
  void* first = f.value_buffers.at(f.y).ptr();
  ASSERT_TRUE(allocate_kernel_outputs(ctx, outs, std::vector<std::vector<uint64_t>>{{2}}, f32));
  EXPECT_EQ(f.value_buffers.at(f.y).ptr(), first);
  // Overflow names the value.
  const uint64_t big = uint64_t(1) << 62;
  // One extent of 2^62 is a valid element count by itself. It is the byte size, 2^62 * 4 = 2^64,
  // that no longer fits in 64 bits, and it is reported with the same wording as an overflowing
  // count.
  EXPECT_EQ(allocate_kernel_outputs(ctx, outs, std::vector<std::vector<uint64_t>>{{big}}, f32).error().message(),
            fmt::format("shape element count overflows usize for value value#{} (dims [{}])", f.y.index, big));

  std::vector<uint8_t> memory(4 * 16 * 4);
  // Borrowed, not owned: memory must outlive ext, and nothing here frees it through the provider.
  auto ext = ep::DeviceBuffer::from_borrowed_parts(memory.data(), {}, memory.size(), 0);
  const std::vector<ir::ValueId> zs = {f.z};
  const std::vector<std::vector<uint64_t>> need = {{4, 9}};
  // The memory holds [4, 16] Float32, which is 256 bytes, and the kernel needs [4, 9], which is
  // 144. With a capacity of [4, 16] the smaller shape is accepted. The binding stores a pointer to
  // ext, which has to stay in place.
  f.bindings.outputs[f.z] = ExternalBinding{&ext, DataType::Float32, {4, 16}, std::vector<uint64_t>{4, 16}};
  EXPECT_TRUE(allocate_kernel_outputs(ctx, zs, need, f32));
  // An externally bound output gets no buffer of its own, or the kernel's result would miss the
  // caller's memory.
  EXPECT_FALSE(f.value_buffers.contains(f.z));
  // Without a capacity the bound shape must match what the kernel requires; having enough bytes is
  // not sufficient.
  f.bindings.outputs[f.z].capacity.reset();
  EXPECT_EQ(allocate_kernel_outputs(ctx, zs, need, f32).error().message(),
            "internal executor error: external output 'z' has Float32 [4, 16] (256 bytes), kernel requires Float32 "
            "[4, 9] (144 bytes)");
}

// Goes from malformed view descriptions to valid ones, then checks what live views forbid. Later
// steps build on the views bound earlier, so their order matters.
TEST(BindViewOutputs, ErrorsAndAliasProtection) {
  Fixture f;
  f.put(f.x, f32_bytes({1, 2}));
  DispatchContext ctx = f.ctx();
  // Separate from the fixture's own dims: binding a view writes the output's shape to the table
  // passed in, while binding in place writes to the context's dims.
  DimsTable shapes;
  const std::vector<std::optional<ir::ValueId>> ins = {f.x};
  const std::vector<ir::ValueId> three = {f.y, f.z, f.x};
  const std::vector<DataType> types3(3, DataType::Float32);
  // A description holds the input index, the shape, the strides in elements and the offset in
  // bytes.
  const std::vector<ep::OutputViewDesc> two = {{0, {2}, {1}, 0}, {0, {2}, {1}, 0}};
  EXPECT_EQ(bind_view_outputs(ctx, f.node, ins, three, types3, shapes, two).error().message(),
            "internal executor error: op 'Relu' returned 2 view outputs for 3 outputs");

  const std::vector<ir::ValueId> one = {f.y};
  const std::vector<DataType> types1 = {DataType::Float32};
  const std::vector<ep::OutputViewDesc> bad_index = {{4, {2}, {1}, 0}};
  EXPECT_EQ(bind_view_outputs(ctx, f.node, ins, one, types1, shapes, bad_index).error().message(),
            "internal executor error: op 'Relu' view output 0 references invalid input index 4");
  // Two floats from byte 4 end at byte 12, past the 8 bytes of x.
  const std::vector<ep::OutputViewDesc> outside = {{0, {2}, {1}, 4}};
  EXPECT_EQ(bind_view_outputs(ctx, f.node, ins, one, types1, shapes, outside).error().message(),
            "invalid tensor view: view addresses bytes [4, 12) outside backing allocation [0, 8)");
  // z has neither a buffer nor a view entry at this point, so there is nothing for the view to
  // read.
  const std::vector<std::optional<ir::ValueId>> no_buffer = {f.z};
  // Starts at byte 4 and steps back one element, so it reads bytes 4 to 8 and then 0 to 4: x
  // reversed, and just inside its 8 bytes.
  const std::vector<ep::OutputViewDesc> ok_view = {{0, {2}, {-1}, 4}};
  EXPECT_EQ(bind_view_outputs(ctx, f.node, no_buffer, one, types1, shapes, ok_view).error().message(),
            fmt::format("internal executor error: view source value#{} has no buffer", f.z.index));

  // y becomes a reversed view of x.
  f.put(f.y, f32_bytes({0, 0}));
  // y had a buffer of its own until now. Binding it as a view drops that buffer, so y has a single
  // place to be read from.
  ASSERT_TRUE(bind_view_outputs(ctx, f.node, ins, one, types1, shapes, ok_view));
  EXPECT_FALSE(f.value_buffers.contains(f.y));
  EXPECT_EQ(f.views.at(f.y).source, f.x);
  EXPECT_EQ(shapes.at(f.y), (std::vector<uint64_t>{2}));
  EXPECT_EQ(f.view_sources.live_views(f.x), 1u);
  // A view of the view points at the root.
  const std::vector<std::optional<ir::ValueId>> from_view = {f.y};
  const std::vector<ir::ValueId> zs = {f.z};
  // The new view is recorded against x, not against y, so the count on x covers both. Ending y's
  // view later therefore cannot leave z pointing at a value that no longer resolves.
  ASSERT_TRUE(bind_view_outputs(ctx, f.node, from_view, zs, types1, shapes, ok_view));
  EXPECT_EQ(f.views.at(f.z).source, f.x);
  EXPECT_EQ(f.view_sources.live_views(f.x), 2u);

  // While x is read through views, its buffer is neither reused, replaced nor handed on.
  const std::vector<ir::ValueId> xs = {f.x};
  auto reuse = allocate_kernel_outputs(ctx, xs, std::vector<std::vector<uint64_t>>{{2}}, types1);
  EXPECT_EQ(reuse.error().message(),
            fmt::format("internal executor error: value#{} is still read through 2 live view(s); its buffer cannot "
                        "be overwritten",
                        f.x.index));
  // w has no buffer and no views, so the refusal comes from the views that still read x.
  ir::ValueId w = f.graph.add_value(DataType::Float32, {ir::Dim::Static(2)});
  EXPECT_FALSE(bind_in_place_output(ctx, f.x, w, std::vector<uint64_t>{2}));
  EXPECT_TRUE(f.value_buffers.contains(f.x));
  // Once the views are gone the buffer may move.
  end_view(f.views, f.view_sources, f.y);
  // One of two views has ended, and z still reads x, so x remains a source until the second one
  // ends too.
  EXPECT_TRUE(f.view_sources.is_source(f.x));
  end_view(f.views, f.view_sources, f.z);
  EXPECT_FALSE(f.view_sources.is_source(f.x));
  // The same call as before now succeeds: the buffer moves from x to w with its contents intact,
  // and w's shape is recorded.
  ASSERT_TRUE(bind_in_place_output(ctx, f.x, w, std::vector<uint64_t>{2}));
  EXPECT_FALSE(f.value_buffers.contains(f.x));
  EXPECT_EQ(f.bytes_of(w, 8), f32_bytes({1, 2}));
  EXPECT_EQ(f.dims.at(w), (std::vector<uint64_t>{2}));
}

// Overwriting an input in place needs a buffer that exists and that nobody else relies on. The
// three obstacles are set up one after another, each with the previous one removed.
TEST(BindInPlaceOutput, RefusesProtectedSharedAndMissingInputs) {
  Fixture f;
  DispatchContext ctx = f.ctx();
  const std::vector<uint64_t> d = {2};
  EXPECT_EQ(bind_in_place_output(ctx, f.x, f.y, d).error().message(),
            fmt::format("internal executor error: missing buffer for in-place input value#{}", f.x.index));
  f.put(f.x, f32_bytes({1, 2}));
  f.protected_set.insert(f.x);
  EXPECT_EQ(bind_in_place_output(ctx, f.x, f.y, d).error().message(),
            fmt::format("internal executor error: value#{} is an initializer or memoised output and cannot be "
                        "overwritten in place by value#{}",
                        f.x.index, f.y.index));
  // Cleared so that the next refusal cannot be put down to protection.
  f.protected_set.clear();
  auto t = Tensor::from_host_data(DataType::Uint8, {1}, std::vector<uint8_t>{1});
  // The entry under x is the one change since the protection was lifted; the tensor in it has
  // another dtype and size than x's buffer.
  f.shared.emplace(f.x, std::move(*t).into_shared());
  EXPECT_FALSE(bind_in_place_output(ctx, f.x, f.y, d));
  // A refusal leaves the input's buffer where it was.
  EXPECT_TRUE(f.value_buffers.contains(f.x));
}

// Strided inputs are copied into contiguous form for kernels that cannot read them, and views that
// cannot be copied correctly are rejected with the input's position and the operator's name.
TEST(MaterializeStridedInputs, Table) {
  ir::Node node;
  node.op_type = "MatMul";
  const std::vector<uint8_t> bytes = f32_bytes({0, 1, 2, 3, 4, 5});
  const std::vector<uint8_t> int4(3, 0x21);
  // The views point into bytes and int4, which must outlive them. data_len is the length of the
  // whole backing array, not of the region the view addresses, so range checks have something to
  // compare with.
  auto view = [&](std::vector<uint64_t> shape, std::vector<int64_t> strides, DataType t = DataType::Float32,
                  ir::DeviceId dev = {}) {
    ep::TensorView v;
    v.shape = std::move(shape);
    v.strides = std::move(strides);
    v.dtype = t;
    v.device = dev;
    v.data = t == DataType::Int4 ? int4.data() : bytes.data();
    v.data_len = t == DataType::Int4 ? int4.size() : bytes.size();
    return v;
  };
  FakeKernel k;
  // Starts with more slots than there are inputs, to show that the call resizes it to one per
  // input.
  std::vector<std::optional<MaterializedInput>> copies(5);
  // No strides, row-major strides, and an empty view: no copy or an empty one.
  const std::vector<ep::TensorView> plain = {view({2, 3}, {}), view({2, 3}, {3, 1})};
  ASSERT_TRUE(materialize_strided_inputs(k, plain, node, copies));
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_FALSE(copies[0] || copies[1]);
  // A transposed Float32 view is copied in the view's order.
  const std::vector<ep::TensorView> transposed = {view({3, 2}, {1, 3})};
  ASSERT_TRUE(materialize_strided_inputs(k, transposed, node, copies));
  ASSERT_TRUE(copies[0]);
  // Element (r, c) of the [3, 2] view reads source position r + 3 * c: rows 0, 1 and 2 give 0 3, 1
  // 4 and 2 5.
  EXPECT_EQ(copies[0]->bytes, f32_bytes({0, 3, 1, 4, 2, 5}));
  // These are the row-major strides of the [3, 2] copy, no longer the {1, 3} of the view.
  EXPECT_EQ(copies[0]->strides, (std::vector<int64_t>{2, 1}));
  // A kernel that reads strided inputs gets none.
  k.accepts_strided = true;
  ASSERT_TRUE(materialize_strided_inputs(k, transposed, node, copies));
  // The slot still held the copy from the previous call, so this also shows that stale copies are
  // cleared.
  EXPECT_FALSE(copies[0]);
  k.accepts_strided = false;

  struct Bad {
    ep::TensorView v;
    std::string message;
  };
  // Int4 elements have no whole-byte width to copy by, and a view marked as being on a CUDA device
  // is refused although its pointer is host memory here. With strides {1, 4} the last element is 2
  // * 1 + 1 * 4 = 6, which ends at byte 28 of 24.
  const std::vector<Bad> bad = {
      {view({3, 2}, {1, 3}, DataType::Int4), "invalid tensor view: cannot materialize sub-byte strided input 0 of op "
                                              "'MatMul'"},
      {view({3, 2}, {1, 3}, DataType::Float32, {ir::DeviceType::Cuda, 0}),
       "internal executor error: op 'MatMul' requires host-only strided materialization for CUDA input 0"},
      {view({3, 2}, {1, 4}), "invalid tensor view: view addresses bytes [0, 28) outside backing allocation [0, 24)"},
  };
  for (const Bad& b : bad) {
    const std::vector<ep::TensorView> in = {b.v};
    auto r = materialize_strided_inputs(k, in, node, copies);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// There are three outcomes: an error for incompatible shapes, a shape, and a success that holds no
// shape, meaning the operator or its number of inputs is not covered. Hence the extra has_value()
// after the result is dereferenced.
TEST(RuntimeBroadcastShape, Operators) {
  ir::Node n;
  using Shapes = std::vector<std::vector<uint64_t>>;
  n.op_type = "Add";
  EXPECT_EQ(*runtime_broadcast_shape(n, Shapes{{3, 1}, {1, 4}}), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(runtime_broadcast_shape(n, Shapes{{2, 3}, {4, 3}}).error().message(),
            "broadcast incompatible: [2, 3] vs [4, 3]");
  EXPECT_FALSE(runtime_broadcast_shape(n, Shapes{{3}})->has_value());
  n.op_type = "Where";
  EXPECT_FALSE(runtime_broadcast_shape(n, Shapes{{3}, {3}})->has_value());
  // Shapes align at their last axis: [2, 1] with [3] gives [2, 3], and [1] changes nothing.
  EXPECT_EQ(*runtime_broadcast_shape(n, Shapes{{2, 1}, {3}, {1}}), (std::vector<uint64_t>{2, 3}));
  n.op_type = "Mean";
  // Mean takes one input as well, while Add above needs two; with no inputs there is no shape to
  // give.
  EXPECT_EQ(*runtime_broadcast_shape(n, Shapes{{5}}), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(runtime_broadcast_shape(n, Shapes{})->has_value());
  n.op_type = "MatMul";
  EXPECT_FALSE(runtime_broadcast_shape(n, Shapes{{2, 3}, {3, 4}})->has_value());
  n.op_type = "Add";
  n.domain = "com.microsoft";
  // The operator name alone does not decide: the same Add in another domain is not covered.
  EXPECT_FALSE(runtime_broadcast_shape(n, Shapes{{3}, {3}})->has_value());
}

// Covers the small helpers that prepare kernel arguments: row-major strides, argument slots and
// the range check for packed types.
TEST(ArgSlots, StridesAndSubByteChecks) {
  std::vector<int64_t> strides;
  fill_contiguous_strides(std::vector<uint64_t>{2, 3, 4}, strides);
  EXPECT_EQ(strides, (std::vector<int64_t>{12, 4, 1}));
  const uint64_t big = uint64_t(1) << 40;
  fill_contiguous_strides(std::vector<uint64_t>{2, big, big}, strides);
  // The outermost stride would be 2^40 * 2^40 = 2^80, so it is held at the largest int64 value
  // instead of wrapping to something that looks usable.
  EXPECT_EQ(strides, (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), int64_t(big), 1}));

  ArgSlot slot;
  const float data[6] = {};
  fill_arg_slot(slot, true, DataType::Float32, std::vector<uint64_t>{2, 3}, std::nullopt, data, sizeof data, {}, 0,
                false, false);
  // No strides were given, so the slot fills in the row-major ones for [2, 3].
  EXPECT_EQ(slot.strides, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(slot_view(slot).check_access());
  // Refilling the same slot as absent must drop the earlier data pointer but keep the dtype that
  // is passed.
  fill_arg_slot(slot, false, DataType::Int64, {}, std::nullopt, nullptr, 0, {}, 0, false, false);
  EXPECT_EQ(slot_view(slot).data, nullptr);
  EXPECT_EQ(slot_view(slot).dtype, DataType::Int64);

  // Two Int4 elements share a byte: 8 fit in 4 bytes, while 9 need 4.5, rounded up to 5.
  EXPECT_TRUE(check_sub_byte_view(std::vector<uint64_t>{8}, std::vector<int64_t>{1}, 0, DataType::Int4, 4));
  EXPECT_EQ(check_sub_byte_view(std::vector<uint64_t>{9}, std::vector<int64_t>{1}, 0, DataType::Int4, 4)
                .error()
                .message(),
            "invalid tensor view: sub-byte view needs 5 bytes but backing allocation is 4");
  // Nine floats would need 36 bytes, yet this passes: whole-byte types are not judged by this
  // check.
  EXPECT_TRUE(check_sub_byte_view(std::vector<uint64_t>{9}, std::vector<int64_t>{1}, 0, DataType::Float32, 4));
}

// The value table keeps the map contract the executor relies on: entries
// stay where they are while others are added (far past the first chunk),
// an extracted entry goes back under its key, or comes back when the key is
// taken meanwhile, and iteration visits live entries in value order.
TEST(ValueTable, MapContract) {
  ValueTable<std::vector<int>> t;
  ir::ValueId a{3}, b{70}, c{1000};
  EXPECT_TRUE(t.emplace(a, std::vector<int>{1}).second);
  std::vector<int>* kept = &t.at(a);
  // Emplacing on a held key changes nothing; the value put there first stays.
  EXPECT_FALSE(t.emplace(a, std::vector<int>{9}).second);
  t.emplace(b, std::vector<int>{2});
  t.insert_or_assign(c, std::vector<int>{3});
  EXPECT_EQ(kept, &t.at(a));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_FALSE(t.contains(ir::ValueId{4}));
  // An index far beyond anything stored gives end(), not an out-of-range access.
  EXPECT_EQ(t.find(ir::ValueId{5000}), t.end());
  EXPECT_THROW((void)t.at(ir::ValueId{4}), std::out_of_range);

  auto node = t.extract(t.find(b));
  EXPECT_FALSE(t.contains(b));
  EXPECT_EQ(node.mapped(), std::vector<int>{2});
  t.emplace(b, std::vector<int>{7});
  // b was filled again after the extraction, so the insert is refused and the node comes back with
  // its value still inside, ready for the second attempt below.
  auto refused = t.insert(std::move(node));
  EXPECT_FALSE(refused.inserted);
  ASSERT_FALSE(refused.node.empty());
  EXPECT_EQ(t.at(b), std::vector<int>{7});
  t.erase(t.find(b));
  auto placed = t.insert(std::move(refused.node));
  EXPECT_TRUE(placed.inserted);
  EXPECT_EQ(placed.position->second, std::vector<int>{2});

  // Rekeying onto a fresh key (past the last chunk) moves the entry; onto
  // a held key, or from a missing one, it moves nothing.
  ir::ValueId far{5000};
  EXPECT_TRUE(t.rekey(b, far));
  EXPECT_FALSE(t.contains(b));
  EXPECT_EQ(t.at(far), std::vector<int>{2});
  // b is empty after the move, so nothing is moved and key 6 is not created as a side effect.
  EXPECT_FALSE(t.rekey(b, ir::ValueId{6}));
  EXPECT_FALSE(t.contains(ir::ValueId{6}));
  EXPECT_FALSE(t.rekey(far, a));
  EXPECT_EQ(t.at(a), std::vector<int>{1});
  EXPECT_EQ(t.at(far), std::vector<int>{2});
  EXPECT_EQ(t.size(), 3u);
  // Puts the entry back under 70, which the order expected below relies on.
  EXPECT_TRUE(t.rekey(far, b));

  std::vector<uint32_t> order;
  for (auto it = t.begin(); it != t.end();) {
    order.push_back(it->first.index);
    // Erasing during the walk continues from the iterator that erase returns; advancing the erased
    // one would be invalid. 1000 still appears after 70 is removed, so no entry is skipped.
    it = it->first == b ? t.erase(it) : std::next(it);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 70, 1000}));
  EXPECT_EQ(t.size(), 2u);
  // What an erase returns stands for the next live entry, also when handed
  // straight to another erase.
  auto next = t.erase(t.find(a));
  // After 3 is erased, next stands for 1000, the last live entry, so erasing it leads to end().
  EXPECT_EQ(t.erase(next), t.end());
  EXPECT_TRUE(t.empty());
  t.emplace(b, std::vector<int>{5});
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
}

// The factory hands out a provider that is ready to use, without a separate init call by the
// caller.
TEST(CreateCpuProvider, IsInitialised) {
  auto p = cpu::create_cpu_provider();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name(), "cpu_ep");
  EXPECT_TRUE((*p)->initialized());
}

}  // namespace
}  // namespace ostrel::session
