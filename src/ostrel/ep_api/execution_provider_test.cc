/*
 * Pins the answers that a provider inherits when it overrides only the required methods, down to
 * the exact error text. A fake provider with host storage records its calls in mutable fields and
 * can be told to refuse allocation or release, so tests can follow how the inherited methods
 * combine allocate, deallocate and claim_node. The remaining tests cover the source key registry,
 * error rendering, buffer ownership, owner id drawing, weight consumer collection and expert plan
 * checks. Fakes, graphs and ledgers are built afresh in each test; only the owner ids come from
 * counters that outlive a test, so those checks compare ids with each other and not with fixed
 * numbers.
 */
#include "ostrel/ep_api/execution_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ostrel/ep_api/weight_consumers.h"
#include "ostrel/ir/graph.h"
#include "ostrel/ir/graph_view.h"
#include "ostrel/loader/ep_context.h"
#include "support/internal_error.h"
#include "testing/result_text.h"

namespace ostrel::ep {
namespace {

using velk::testing::result_text;

using ir::DataType;
using ir::DeviceId;
using ir::DeviceType;
using ::testing::HasSubstr;

// Owns copies of the arguments because claim_node receives spans, which only view the caller's
// storage. A test reads this record after claim_view_node has returned, when lists built for that
// call may be gone.
struct ClaimCall {
  std::string op_type;
  uint64_t opset = 0;
  std::vector<ir::Shape> shapes;
  std::vector<DataType> dtypes;
  std::vector<ir::TensorLayout> layouts;
};

// Host memory under a configurable device type, with scripted refusals.
class FakeProvider final : public ExecutionProvider {
 public:
  explicit FakeProvider(std::string name, DeviceId device = {}) : name_(std::move(name)), device_(device) {}

  std::string name() const override { return name_; }
  DeviceId device() const override { return device_; }
  EpResult<void> init(const std::map<std::string, std::string>&) override { return {}; }
  EpResult<void> shutdown() override { return {}; }
  // Declining is a successful result that carries a reason, not an error. Callers must therefore
  // test the result first and then look at the outcome, as the claim test does.
  EpResult<ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset, std::span<const ir::Shape> shapes,
                                    std::span<const DataType> dtypes,
                                    std::span<const ir::TensorLayout> layouts) const override {
    last_claim = ClaimCall{node.op_type,
                           opset,
                           {shapes.begin(), shapes.end()},
                           {dtypes.begin(), dtypes.end()},
                           {layouts.begin(), layouts.end()}};
    return ClaimOutcome::declined("fake declines");
  }
  // Fails for every node, and an empty domain is reported under its usual name, so a node with
  // domain "" and op "Foo" is named ai.onnx::Foo in the error.
  EpResult<std::unique_ptr<Kernel>> create_kernel(const ir::Node& node, KnownInputShapes, uint64_t opset) const override {
    return tl::unexpected(EpError(EpError::NoEpForOp{node.domain.empty() ? "ai.onnx" : node.domain, node.op_type, opset}));
  }
  EpResult<DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    // The refusal comes before any change, so a refused call leaves both the storage and the
    // allocation count as they were.
    if (refuse_allocate) return kernel_failed(name_ + ": out of fake memory");
    // A request for zero bytes still gets one byte of storage, since an empty vector may return a
    // null pointer and from_raw_parts throws on null. The buffer keeps the requested length of 0.
    // Pointers handed out earlier stay valid when the outer vector grows, because the inner
    // vectors are moved and keep their heap blocks.
    storage.emplace_back(bytes == 0 ? 1 : bytes);
    ++allocations;
    return DeviceBuffer::from_raw_parts(storage.back().data(), device_, bytes, alignment);
  }
  EpResult<void> deallocate(DeviceBuffer buffer) const override {
    // Counted before the refusal check, so this is the number of attempts and not of successful
    // releases.
    ++deallocations;
    if (refuse_deallocate) return kernel_failed(name_ + ": cannot prove release");
    (void)std::move(buffer).into_raw();
    return {};
  }
  EpResult<void> copy(const DeviceBuffer&, const DeviceBuffer&, uint64_t) const override { return {}; }
  // Copies nothing and hands back token 0, the same token that the inherited wait_copy is shown to
  // accept below.
  EpResult<uint64_t> copy_async(const DeviceBuffer&, const DeviceBuffer&, uint64_t) const override {
    return uint64_t{0};
  }
  std::vector<std::string> epcontext_source_keys() const override { return keys; }

  std::string name_;
  DeviceId device_;
  // Both switches are read on each call, so a test can set up real buffers first and start
  // refusing halfway through.
  bool refuse_allocate = false;
  bool refuse_deallocate = false;
  std::vector<std::string> keys;
  // Owns the bytes behind each buffer handed out. It only grows: deallocate takes the pointer out
  // of the buffer but frees nothing, so the memory lives as long as the provider. It is mutable,
  // like the counters, because allocate and deallocate are const.
  mutable std::vector<std::vector<uint8_t>> storage;
  mutable int allocations = 0;
  mutable int deallocations = 0;
  mutable ClaimCall last_claim;
};


// Methods that take a slot look at the slot before anything else. The Verify slot gives the slot
// text whatever the operation, while the Primary slot gives the operation's own refusal, or "ok"
// for prepare and abort, where a provider without graph capture has nothing to set up or undo.
TEST(ProviderDefaults, RefusalTextsStartWithTheProviderName) {
  FakeProvider p("cpu_ep");
  const std::string verify =
      "kernel execution failed: cpu_ep: device graph slot Verify is not supported (this EP owns only the Primary "
      "slot)";
  const std::string capture = "kernel execution failed: cpu_ep: device graph capture is not supported";
  const std::string replay = "kernel execution failed: cpu_ep: device graph replay is not supported";
  const std::string segment = "kernel execution failed: cpu_ep: segmented device graph replay is not supported";
  // The records differ only in their first field, so that field alone decides which of the two
  // answers comes back.
  SlotRecord primary{0, 1}, verify_slot{1, 1};
  // The calls run while the array is being initialized, from top to bottom, so every result is
  // already stored when the loop compares them.
  struct Case {
    EpResult<void> got;
    std::string want;
  } cases[] = {
      {p.admit_sealed_constant(), "kernel execution failed: cpu_ep does not support sealed constant admission"},
      {p.partial_decommit(), "kernel execution failed: cpu_ep: partial decommit requires a VirtualBacking capability"},
      {p.device_argmax(), "kernel execution failed: cpu_ep: device argmax is not supported"},
      {p.device_token_writer(), "kernel execution failed: cpu_ep: device token writer is not supported"},
      {p.replay_graph(), replay},
      {p.replay_graph_segment(), segment},
      {p.copy_device_to_device(), "kernel execution failed: cpu_ep: device-to-device copy is not implemented"},
      {p.replay_slot(true), verify},
      {p.replay_slot(false), replay},
      {p.replay_slot_segment(true), verify},
      {p.replay_slot_segment(false), segment},
      {p.capture_in_slot(verify_slot), verify},
      {p.capture_in_slot(primary), capture},
      {p.prepare_slot(verify_slot, 0, 0), verify},
      {p.prepare_slot(primary, 0, 0), "ok"},
      {p.replay_in_slot(verify_slot), verify},
      {p.replay_in_slot(primary), replay},
      {p.replay_segment_in_slot(verify_slot, {}), verify},
      {p.replay_segment_in_slot(primary, {}), segment},
      {p.begin_graph_capture(), capture},
      {p.end_graph_capture(), capture},
      {p.abort_graph_capture(), "ok"},
      {p.end_capture_in_slot(verify_slot), verify},
      {p.end_capture_in_slot(primary), capture},
      {p.abort_capture_in_slot(verify_slot), verify},
      {p.abort_capture_in_slot(primary), "ok"},
      {p.end_segment_capture({0, 0, DeviceGraphSlot::Verify}), verify},
      {p.end_segment_capture({}), capture},
      {p.abort_segment_capture({0, 0, DeviceGraphSlot::Verify}), verify},
      {p.abort_segment_capture({}), "ok"},
      {p.replay_captured_graph({0, 0, DeviceGraphSlot::Verify}), verify},
      {p.replay_captured_graph({}), replay},
      {p.replay_captured_segment({0, 0, DeviceGraphSlot::Verify}), verify},
      {p.replay_captured_segment({}), segment},
      {p.load_epcontext_node(loader::EpContextInfo{}, 0),
       "EP cpu_ep does not support EPContext save/load"},
  };
  // A success is rendered as "ok" and a failure as its message, which lets one string column cover
  // both outcomes.
  for (const auto& c : cases) EXPECT_EQ(result_text(c.got), c.want);
  // The flag picks the slot here: true is refused as Verify, false falls through to the plain
  // capture refusal.
  EXPECT_EQ(p.capture_segment({}, true).error().message(), verify);
  EXPECT_EQ(p.capture_segment({}, false).error().message(), capture);
  // A second name shows that the text is built from name() on each provider and is not a fixed
  // string.
  FakeProvider other("gpu_x");
  EXPECT_EQ(result_text(other.replay_slot(true)),
            "kernel execution failed: gpu_x: device graph slot Verify is not supported (this EP owns only the Primary "
            "slot)");
}

TEST(ProviderDefaults, NeutralAnswers) {
  // The device is deliberately not the default one, so the later comparison with the artifact
  // config cannot pass by accident on a default-constructed device.
  FakeProvider p("fake", DeviceId{DeviceType::Custom(7), 2});
  EXPECT_EQ(p.kernel_build_mode(), 0u);
  EXPECT_TRUE(p.capability_tags().empty());
  EXPECT_TRUE(p.graph_passes().empty());
  EXPECT_TRUE(p.epcontext_source_keys().empty());
  EXPECT_TRUE(p.wait_copy(0));
  EXPECT_TRUE(p.synchronize());
  EXPECT_EQ(p.reset_graph(3), false);
  EXPECT_TRUE(p.retire_graph_owner(3));
  EXPECT_EQ(p.recover_deferred_validation(), 0u);
  auto cfg = p.executor_artifact_config();
  EXPECT_EQ(cfg->config, 0u);
  EXPECT_EQ(cfg->device, p.device());
  EXPECT_FALSE(cfg->enabled);
  // The numbers 5 and 9 are distinct so that a report which swapped executor id and generation
  // would fail the checks below.
  ArtifactRequirement req{EpId{1}, 5, 9};
  auto report = p.finalize_provider_artifacts(5, 9, req);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->executor_id, 5u);
  EXPECT_EQ(report->generation, 9u);
  EXPECT_EQ(report->requirement, req);
  // Nothing is built by default, so the report succeeds with a null artifact, and code that reads
  // it has to allow for null.
  EXPECT_EQ(report->artifact, nullptr);
  EXPECT_EQ(ArtifactFailure(ir::NodeId{4}).message(), "producer for graph node NodeId(4) is not registered");
  EXPECT_TRUE(p.rollback_provider_artifacts(5, 9, req));
  // The dereference unwraps the result and leaves an optional: confirmation succeeded and there is
  // nothing further to hand over.
  EXPECT_EQ(*p.confirm_provider_artifacts(5, 9, req), std::nullopt);
  // Validation protocol: fresh identities, scope and receipt words.
  auto a = p.register_validation_owner();
  // The second registration goes to another provider object, yet its id must differ from the
  // first. Ids are thus unique across providers, not just within one, which keeps an id from one
  // provider from being mistaken for another's.
  auto b = FakeProvider("other").register_validation_owner();
  EXPECT_GE(a->owner_id, 1u);
  EXPECT_NE(a->owner_id, b->owner_id);
  EXPECT_EQ(a->token, nullptr);
  auto scope = p.begin_validation_scope(*a, {});
  // The scope token carries the owner's id in its first word and 0 in its second, so it can be
  // traced back to the owner that opened it.
  EXPECT_EQ(*scope, (ValidationScopeToken{{a->owner_id, 0}}));
  // The receipt joins one word from each argument: 77 from the binding and 42 from the second word
  // of the scope. The scope's first word, 1, does not appear in it.
  EXPECT_EQ(*p.record_binding_validation(ValidationScopeToken{{1, 42}}, BindingRegistration{77}),
            (BindingReceipt{{77, 42}}));
  EXPECT_TRUE(p.end_validation_scope(*scope));
  EXPECT_EQ(p.consume_deferred_validation(*a, *scope), 0u);
  EXPECT_FALSE(p.settle_without_sync(1, 0, 0, 0));
  EXPECT_TRUE(p.unregister_validation_owner(*a));
}

// Sets only the domain and the operator. Inputs and outputs stay empty until the caller fills them
// in.
ir::Node node_of(std::string domain, std::string op) {
  ir::Node n;
  n.domain = std::move(domain);
  n.op_type = std::move(op);
  return n;
}

TEST(ProviderDefaults, ControlFlowTestAndCaptureClasses) {
  for (const char* op : {"If", "Loop", "Scan", "SequenceAt", "SequenceEmpty", "SequenceErase", "SequenceInsert",
                         "SequenceLength", "SplitToSequence", "SequenceConstruct", "ConcatFromSequence"}) {
    EXPECT_TRUE(is_control_flow_or_sequence_op("", op)) << op;
  }
  // An empty domain and "ai.onnx" count as the same domain here. weight_consumer_kind, tested
  // further down, accepts only the empty form for MatMul, so the two lookups are not
  // interchangeable.
  EXPECT_TRUE(is_control_flow_or_sequence_op("ai.onnx", "If"));
  EXPECT_FALSE(is_control_flow_or_sequence_op("com.microsoft", "If"));
  // Names must match exactly. A different case is rejected, and so is SequenceMap, which shares
  // the prefix of several accepted names but is not one of them.
  EXPECT_FALSE(is_control_flow_or_sequence_op("", "if"));
  EXPECT_FALSE(is_control_flow_or_sequence_op("", "SequenceMap"));
  FakeProvider p("fake");
  ir::Node loop = node_of("", "Loop"), mm = node_of("", "MatMul");
  // The operator class is decided before the shape flags, so a Loop gets the same class under all
  // four combinations.
  for (bool in : {false, true}) {
    for (bool out : {false, true}) EXPECT_EQ(p.classify_capture(loop, in, out), CaptureClass::ControlFlowOrSequence);
  }
  // With both shapes unresolved the output is the one reported, so the output flag is tested
  // first. The input class appears only when the output is already resolved.
  EXPECT_EQ(p.classify_capture(mm, false, false), CaptureClass::OutputShapeUnresolved);
  EXPECT_EQ(p.classify_capture(mm, true, false), CaptureClass::OutputShapeUnresolved);
  EXPECT_EQ(p.classify_capture(mm, false, true), CaptureClass::InputShapeUnresolved);
  EXPECT_EQ(p.classify_capture(mm, true, true), CaptureClass::Capturable);
}

TEST(ProviderDefaults, HostTransfersCheckBeforeCopying) {
  FakeProvider host("fake");
  FakeProvider cuda("fake", DeviceId{DeviceType::Cuda, 0});
  // The fill value never occurs in the source bytes 0 to 15, so any stray write into this buffer
  // shows up.
  std::vector<uint8_t> mem(12, 0xAA);
  DeviceBuffer buf = DeviceBuffer::from_borrowed_parts(mem.data(), {}, 12, 0);
  // Wraps the same host bytes as the buffer above and differs only in its device label. If a
  // transfer ignored the label and copied anyway, the change would be visible in mem.
  DeviceBuffer gpu = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId{DeviceType::Cuda, 0}, 12, 0);
  std::vector<uint8_t> src(16);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  const std::string cuda_dev = "DeviceId { device_type: Cuda, index: 0 }";
  // Offsets and sizes are chosen so that one limit is hit at a time. Size 8 at offset 8 ends at
  // 16, past the 12 byte buffer. Size 0 at offset 13 is still refused, because the offset itself
  // lies outside. Size 1 at the largest offset would wrap round to 0 and seem to fit, so the sum
  // is checked for overflow. A ranged upload of 0 bytes succeeds even for a Cuda buffer, while a
  // plain upload or download of 0 bytes is still refused there.
  struct Case {
    EpResult<void> got;
    std::string want;
  } cases[] = {
      {host.upload_range(src, 8, buf, 8), "kernel execution failed: fake: host upload range 8..16 exceeds destination 12 bytes"},
      {host.upload_range(src, 0, buf, 13), "kernel execution failed: fake: host upload range 13..13 exceeds destination 12 bytes"},
      {host.upload_range(src, 1, buf, std::numeric_limits<uint64_t>::max()),
       "kernel execution failed: fake: host upload range overflows"},
      {host.upload_range(src, 0, gpu, 4), "ok"},
      {host.upload_range(src, 1, gpu, 4),
       "kernel execution failed: fake: ranged host upload is not implemented for device " + cuda_dev},
      {host.upload(src, 0, gpu), "kernel execution failed: fake: host upload is not implemented for device " + cuda_dev},
      {host.upload(src, 13, buf), "kernel execution failed: fake: host upload of 13 bytes exceeds destination 12 bytes"},
      {host.download(buf, src, 16), "kernel execution failed: fake: host download of 16 bytes exceeds source 12 bytes"},
      {host.download(gpu, src, 0), "kernel execution failed: fake: host download is not implemented for device " + cuda_dev},
      // The host side is checked too: a short source or destination is refused.
      {host.upload(std::span<const uint8_t>(src).first(4), 8, buf),
       "kernel execution failed: fake: host upload of 8 bytes exceeds source 4 bytes"},
      {host.upload_range(std::span<const uint8_t>(src).first(2), 4, buf, 0),
       "kernel execution failed: fake: host upload of 4 bytes exceeds source 2 bytes"},
      {host.download(buf, std::span<uint8_t>(src).first(3), 8),
       "kernel execution failed: fake: host download of 8 bytes exceeds destination 3 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(c.got), c.want);
  EXPECT_EQ(mem, std::vector<uint8_t>(12, 0xAA));  // every refusal left the buffer untouched
  // Size 8..12 of the buffer is written, so the first four source bytes land in its last four
  // places and the range ends exactly at the limit, which is allowed.
  ASSERT_TRUE(host.upload_range(src, 4, buf, 8));
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 8, mem.end()), (std::vector<uint8_t>{0, 1, 2, 3}));
  // Writes 0 and 1 at the front and leaves the tail from the previous step alone. The buffer now
  // holds 0, 1, six fill bytes, then 0, 1, 2, 3.
  ASSERT_TRUE(host.upload(src, 2, buf));
  std::vector<uint8_t> back(12);
  ASSERT_TRUE(host.download(buf, back, 12));
  EXPECT_EQ(back, mem);
  // Overlapping host ranges are moved, not corrupted.
  ASSERT_TRUE(host.upload_range(std::span<const uint8_t>(mem).first(8), 8, buf, 2));
  // The source is bytes 0..8 and the destination bytes 2..10 of the same memory. A plain forward
  // copy would read bytes it had just written and repeat 0, 1 all the way along; a move keeps the
  // six fill bytes after the second 0, 1.
  EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 10),
            (std::vector<uint8_t>{0, 1, 0, 1, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// Reports its own destruction through a shared counter. The test holds the counter too, so it can
// still read the count once the lease is gone.
class FakeLease final : public PoolLease {
 public:
  FakeLease(uint64_t bytes, std::shared_ptr<int> released) : bytes_(bytes), released_(std::move(released)) {}
  ~FakeLease() override { ++*released_; }
  uint64_t bytes() const override { return bytes_; }
  MemoryTier tier() const override { return MemoryTier::Host; }

 private:
  uint64_t bytes_;
  std::shared_ptr<int> released_;
};

TEST(ProviderDefaults, WorkspacesComposeAllocateAndDeallocate) {
  FakeProvider p("fake");
  auto released = std::make_shared<int>(0);
  auto ws = p.allocate_workspace(64, 16);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->buffer.len(), 64u);
  EXPECT_EQ(ws->lease, nullptr);
  // The inherited allocation attaches no lease, so the test adds one to see what happens to it
  // when the workspace is replaced.
  ws->lease = std::make_unique<FakeLease>(64, released);
  auto next = p.reallocate_workspace(std::move(*ws), 128, 16);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->buffer.len(), 128u);
  EXPECT_EQ(*released, 1);  // the old lease went back
  // A failed return keeps the lease in quarantine and allocates nothing.
  p.refuse_deallocate = true;
  // The lease is given 4096 bytes although the buffer has 128, so the printed figure can only come
  // from the lease.
  next->lease = std::make_unique<FakeLease>(4096, released);
  int allocations = p.allocations;
  ::testing::internal::CaptureStderr();
  // The old buffer has to be returned before a new one is requested. When that return fails, the
  // error is passed on and the lease is kept alive, since releasing it would free up budget for
  // memory that may still be in use.
  auto failed = p.reallocate_workspace(std::move(*next), 256, 16);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Drops the value type, since result_text is used here with results that hold nothing on
  // success.
  EXPECT_EQ(result_text(failed ? EpResult<void>{} : tl::unexpected(failed.error())),
            "kernel execution failed: fake: cannot prove release");
  EXPECT_EQ(printed,
            "execution provider workspace deallocation failed before physical release was proven; retaining its 4096 "
            "byte Host lease in compatibility quarantine\n");
  // Still 1 from the first reallocation, which proves that the second lease was not destroyed
  // along with the workspace.
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(p.allocations, allocations);
  // allocate_for and deallocate_reporting compose the same way.
  p.refuse_deallocate = false;
  auto b = p.allocate_for(8, 8, AllocationRequest{}, true);
  ASSERT_TRUE(b);
  // Success with an empty optional inside: the buffer was released and there was nothing to
  // report.
  EXPECT_EQ(*p.deallocate_reporting(std::move(*b)), std::nullopt);
}

// A growth grant must end in exactly one of two ways: committed, where its bytes become mapped, or
// rolled back, where they return to the holder. Each part of the test therefore checks that no
// growth stays reserved afterwards.
TEST(ProviderDefaults, AllocateReservedCommitsOrRollsBackTheGrowth) {
  FakeProvider p("fake");
  auto ledger = memory::LeaseLedger::create(memory::TierBytes{1000, 1000, 1000});
  memory::LedgerGovernor gov(ledger);
  // The holder may map up to 100 bytes in the device tier. The later steps build on the 64 bytes
  // mapped first, so their order matters.
  auto holder = *gov.reserve_mapped_allowance(MemoryTier::Device, 100, memory::MemoryKind::weights(), 1);

  // Allocated and committed: the bytes count as mapped.
  auto buffer = p.allocate_reserved(64, 16, *gov.request_mapped_growth(holder, 64));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(holder->mapped(), 64u);
  EXPECT_EQ(ledger->mapped_growth_reserved(MemoryTier::Device), 0u);

  // A refused allocation rolls the growth back.
  p.refuse_allocate = true;
  auto refused = p.allocate_reserved(16, 16, *gov.request_mapped_growth(holder, 16));
  EXPECT_EQ(result_text(refused ? EpResult<void>{} : tl::unexpected(refused.error())),
            "kernel execution failed: fake: out of fake memory");
  EXPECT_EQ(holder->growth_reserved(), 0u);
  // Exactly one rollback so far: the committed first allocation must not have counted as one.
  EXPECT_EQ(gov.metrics().rollbacks, 1u);

  // A commit beyond the grant frees the fresh buffer and reports the commit.
  p.refuse_allocate = false;
  const int freed = p.deallocations;
  // Asks for 32 bytes against a grant of 8. With 64 already mapped, 96 would still fit in the
  // allowance of 100, so it is the size of the grant that causes the failure. The commit comes
  // after the allocation, which is why there is a buffer to free.
  auto over = p.allocate_reserved(32, 16, *gov.request_mapped_growth(holder, 8));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "kernel execution failed: fake: cannot reserve 32 bytes of device memory: allocator committed more "
            "mapped bytes than the live growth grant");
  EXPECT_EQ(p.deallocations, freed + 1);
  // Unchanged from the first step, so the failed commit did not count even the 8 bytes that were
  // granted.
  EXPECT_EQ(holder->mapped(), 64u);
  EXPECT_EQ(holder->growth_reserved(), 0u);
}

// Checks that shapes, types and layouts stay aligned with the node's input positions, including an
// optional input that is absent.
TEST(ProviderDefaults, ClaimViewNodeBuildsTheThreeLists) {
  ir::Graph g;
  ir::ValueId x = g.add_value(DataType::Float32, {ir::Dim::Static(2), ir::Dim::Static(3)});
  ir::ValueId w = g.add_value(DataType::Float16, {ir::Dim::Static(3)});
  ir::ValueId y = g.add_value(DataType::Float32, {});
  // A value other than the default marks this layout, so the test can tell that it was taken from
  // the graph.
  g.value_mut(w).layout.alignment = 128;
  ir::Node n = node_of("", "Gemm");
  n.inputs = {x, std::nullopt, w};
  n.outputs = {y};
  ir::NodeId id = g.add_node(n);
  // The view is filled by hand: one node, three values.
  ir::GraphView view;
  view.nodes = {id};
  view.values = {x, w, y};
  // The single node owns edges 0 to 2. Each edge is a position in view.values, not a value id: 0
  // leads to x and 1 to w, while the absent input stays empty.
  view.input_ranges = {{0, 3}};
  view.input_edges = {0u, std::nullopt, 1u};
  FakeProvider p("fake");
  auto outcome = p.claim_view_node(g, view, 0, 17);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome->reason(), "fake declines");
  const ClaimCall& c = p.last_claim;
  EXPECT_EQ(c.op_type, "Gemm");
  EXPECT_EQ(c.opset, 17u);
  ASSERT_EQ(c.shapes.size(), 3u);
  ASSERT_EQ(c.dtypes.size(), 3u);
  ASSERT_EQ(c.layouts.size(), 3u);
  EXPECT_EQ(c.shapes[0], (ir::Shape{ir::Dim::Static(2), ir::Dim::Static(3)}));
  // An absent input keeps its place with an empty shape, type Undefined and a default layout. The
  // type is what marks it as absent, since a rank zero value has an empty shape as well. Leaving
  // it out would shift w into the second position.
  EXPECT_TRUE(c.shapes[1].empty());
  EXPECT_EQ(c.dtypes, (std::vector<DataType>{DataType::Float32, DataType::Undefined, DataType::Float16}));
  EXPECT_EQ(c.layouts[1], ir::TensorLayout{});
  EXPECT_EQ(c.layouts[2].alignment, 128u);
  // The view has one node, so position 1 is past its end. That is treated as a caller's mistake
  // and throws instead of returning an error result.
  EXPECT_THROW((void)p.claim_view_node(g, view, 1, 17), support::InternalError);
}

TEST(EpContextRegistry, KeysMapToOneProvider) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  // The repeated key is deliberate: a provider may list the same key twice, and only a second
  // provider claiming it is a conflict.
  a->keys = {"abc", "abc", "x"};
  b->keys = {"y"};
  std::vector<std::pair<EpId, std::shared_ptr<ExecutionProvider>>> list = {{EpId{0}, a}, {EpId{1}, b}};
  auto reg = EpContextSourceRegistry::build(list);
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg->provider_for(std::string("y")), EpId{1});
  EXPECT_EQ(*reg->provider_for(std::string("abc")), EpId{0});
  EXPECT_EQ(reg->provider_for(std::string("zzz")).error().message(),
            "no EP is registered for EPContext source key Some(\"zzz\")");
  EXPECT_EQ(reg->provider_for(std::nullopt).error().message(), "no EP is registered for EPContext source key None");
  // The list shares ownership of the providers, so the next build sees the changed keys without
  // the list being rebuilt.
  b->keys = {"abc"};
  auto dup = EpContextSourceRegistry::build(list);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "duplicate EPContext source key \"abc\": already registered to EpId(0), cannot re-register to EpId(1)");
  // With no provider serving keys (the CPU provider), every node fails before any load.
  std::vector<std::pair<EpId, std::shared_ptr<ExecutionProvider>>> cpu_only = {
      {EpId{0}, std::make_shared<FakeProvider>("cpu_ep")}};
  // Compares whole errors, so both the kind and the key it carries have to match, not just the
  // text.
  EXPECT_EQ(EpContextSourceRegistry::build(cpu_only)->provider_for(std::string("qnn")).error(),
            EpError(EpError::NoEpForContext{std::string("qnn")}));
}

TEST(EpErrors, RenderedTexts) {
  // Pairs the message with the debug form of each error. A path byte that is not valid UTF-8 is
  // replaced by U+FFFD, written as EF BF BD, in both forms. The literals are split before "ep.so"
  // because a hex escape would otherwise take in the letter e as a further digit. The weight,
  // memory and graph errors convert to EpError and keep a wrapper name in the debug form.
  struct Case {
    EpError e;
    std::string message;
    std::string debug;
  } cases[] = {
      {EpError::NoEpForOp{"ai.onnx", "Foo", 21}, "no EP handler for ai.onnx::Foo at opset 21 on any available device",
       "NoEpForOp { domain: \"ai.onnx\", op_type: \"Foo\", opset: 21 }"},
      {EpError::OutOfMemory{1048576, 0}, "device OOM: requested 1048576 bytes, available 0",
       "OutOfMemory { requested: 1048576, available: 0 }"},
      {EpError::EpPanicked{}, "EP panicked during execution", "EpPanicked"},
      {EpError::EpLoadFailed{"/lib/\xff" "ep.so", "missing symbol"},
       "EP plugin load failed: /lib/\xEF\xBF\xBD" "ep.so: missing symbol",
       "EpLoadFailed { path: \"/lib/\xEF\xBF\xBD" "ep.so\", reason: \"missing symbol\" }"},
      {EpError::AlignmentError{}, "allocation alignment mismatch", "AlignmentError"},
      {EpError::NotInitialized{}, "EP not initialized", "NotInitialized"},
      {EpError::NoEpForContext{std::nullopt}, "no EP is registered for EPContext source key None",
       "NoEpForContext { source_key: None }"},
      {EpError::UnsupportedContext{"cpu_ep"}, "EP cpu_ep does not support EPContext save/load",
       "UnsupportedContext { ep: \"cpu_ep\" }"},
      {EpError::DuplicateContextSource{"abc", EpId{0}, EpId{1}},
       "duplicate EPContext source key \"abc\": already registered to EpId(0), cannot re-register to EpId(1)",
       "DuplicateContextSource { source_key: \"abc\", existing: EpId(0), new: EpId(1) }"},
      {WeightHandleError::missing_regions(), "lazy weight requires at least one external mmap region",
       "WeightHandle(MissingRegions)"},
      {WeightHandleError::device_binding("no slot"), "device weight binding failed: no slot",
       "WeightHandle(DeviceBinding(\"no slot\"))"},
      {MemoryRequestError::allocate(64, MemoryTier::Device, "ledger full"),
       "cannot allocate 64 bytes of device memory: ledger full",
       "Memory(\"cannot allocate 64 bytes of device memory: ledger full\")"},
      {ir::IrError(ir::IrError::BroadcastIncompatible{{2, 3}, {4, 3}}), "broadcast incompatible: [2, 3] vs [4, 3]",
       "Ir(\"broadcast incompatible: [2, 3] vs [4, 3]\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(DeviceBuffers, FormsAndOwnerIdentities) {
  int x = 0;
  EXPECT_EQ(std::move(DeviceBuffer::from_raw_parts(&x, {}, 4, 4)).into_raw(), &x);
  // The alignment of 99 is not a power of two and is stored as given, so a borrowed buffer's
  // alignment is a record of what the caller said and not a checked property.
  DeviceBuffer borrowed = DeviceBuffer::from_borrowed_parts(&x, {}, 4, 99);
  EXPECT_EQ(borrowed.alignment(), 99u);
  EXPECT_EQ(borrowed.form(), DeviceBuffer::Form::Borrowed);
  EXPECT_EQ(std::move(borrowed).into_raw(), &x);
  // Caught by hand because EXPECT_THROW cannot check the text. The ADD_FAILURE is reached only if
  // nothing was thrown.
  try {
    (void)DeviceBuffer::from_raw_parts(nullptr, {}, 4, 4);
    ADD_FAILURE();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "DeviceBuffer::from_raw_parts: null pointer");
  }
  EXPECT_THROW((void)DeviceBuffer::from_borrowed_parts(nullptr, {}, 4, 4), support::InternalError);
  struct Owner final : BufferOwner {
    explicit Owner(int* drops) : drops(drops) {}
    ~Owner() override { ++*drops; }
    int* drops;
  };
  int drops = 0;
  DeviceBuffer owned = DeviceBuffer::from_owning_allocation(&x, {}, 4, 4, std::make_unique<Owner>(&drops));
  // The refusal must come before anything is moved out, because the same buffer is used again
  // right after. Returning just the pointer would lose the owner that keeps the allocation alive.
  try {
    (void)std::move(owned).into_raw();
    ADD_FAILURE();
  } catch (const support::InternalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation"));
    EXPECT_THAT(e.what(), HasSubstr("Use into_raw_with_owner or into_bound_owner."));
  }
  // Splits the buffer into pointer and owner. The count stays at 0 until the caller resets the
  // owner, so from here on the caller decides when the memory is released.
  auto [ptr, owner] = std::move(owned).into_raw_with_owner();
  EXPECT_EQ(ptr, &x);
  EXPECT_EQ(drops, 0);
  owner.reset();
  EXPECT_EQ(drops, 1);
  { DeviceBuffer bound = DeviceBuffer::from_bound_owner(&x, {}, 4, 4, std::make_unique<Owner>(&drops)); }
  EXPECT_EQ(drops, 2);  // dropping a bound-owner buffer releases its owner

  std::atomic<uint64_t> counter{1};
  EXPECT_EQ(draw_owner_id(counter), 1u);
  EXPECT_EQ(draw_owner_id(counter), 2u);
  // The last usable id is the maximum minus 1. Drawing it leaves the counter at the maximum, and
  // from then on each draw throws.
  std::atomic<uint64_t> near_end{std::numeric_limits<uint64_t>::max() - 1};
  EXPECT_EQ(draw_owner_id(near_end), std::numeric_limits<uint64_t>::max() - 1);
  // Two attempts show that a failed draw leaves the counter where it was. If it moved on, the
  // second draw would wrap round and hand out ids already in use.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)draw_owner_id(near_end);
      ADD_FAILURE();
    } catch (const support::InternalError& e) {
      EXPECT_STREQ(e.what(),
                   "device validation owner identity space exhausted; refusing to wrap and create an ABA collision");
    }
  }
  // The two calls alternate, so an exact step of 1 in each sequence shows that the counters are
  // separate. This holds only while no other thread draws ids at the same time.
  uint64_t e1 = next_executor_owner_id();
  uint64_t v1 = next_validation_owner_id();
  EXPECT_GE(e1, 1u);
  EXPECT_EQ(next_executor_owner_id(), e1 + 1);  // drawing validation ids did not advance it
  EXPECT_EQ(next_validation_owner_id(), v1 + 1);
}

// Follows weights from operator names to the initializers they use. Lookups match domain and name
// exactly, so even "ai.onnx" with MatMul finds nothing.
TEST(WeightConsumers, KindsInitializersAndExperts) {
  struct KindCase {
    std::string domain, op;
    std::optional<WeightConsumerKind> want;
  } kinds[] = {
      {"", "MatMul", WeightConsumerKind::MatMul},
      {"ai.onnx", "MatMul", std::nullopt},
      {"", "matmul", std::nullopt},
      {"", "MatMulNBits", std::nullopt},
      {"com.microsoft", "MatMulNBits", WeightConsumerKind::MatMulNBits},
      {"com.microsoft", "QMoE", WeightConsumerKind::QMoE},
      {"pkg.velk", "BlockQuantizedMoE", WeightConsumerKind::BlockQuantizedMoE},
  };
  for (const auto& k : kinds) EXPECT_EQ(weight_consumer_kind(k.domain, k.op), k.want) << k.domain << "::" << k.op;

  ir::Graph g;
  auto v = [&] { return g.add_value(DataType::Float32, {ir::Dim::Static(2)}); };
  ir::ValueId a = v(), w_mixed = v(), w_add = v(), w_out = v(), w_moe = v(), y1 = v(), y2 = v(), y3 = v(), y4 = v();
  // The initializers hold no data, since the collectors are tested on how values are connected and
  // not on their bytes.
  for (ir::ValueId w : {w_mixed, w_add, w_out, w_moe}) g.set_initializer(w, ir::InitializerData(ir::InitializerData::Inline{}));
  auto add = [&](std::string domain, std::string op, std::vector<std::optional<ir::ValueId>> ins, ir::ValueId out) {
    ir::Node n = node_of(std::move(domain), std::move(op));
    n.inputs = std::move(ins);
    n.outputs = {out};
    return g.add_node(std::move(n));
  };
  // Each weight tests one rule. w_mixed has two recognized consumers and is credited to the MatMul
  // added first. w_add is dropped because a plain Add also reads it, and w_out because it is a
  // graph output. w_moe is used twice by one node but gives a single entry.
  ir::NodeId mm = add("", "MatMul", {a, w_mixed}, y1);
  add("com.microsoft", "MatMulNBits", {a, w_mixed, w_add, w_out}, y2);
  add("", "Add", {a, w_add}, y3);
  ir::NodeId moe = add("com.microsoft", "QMoE", {a, std::nullopt, w_moe, a, w_moe, w_out}, y4);
  g.add_graph_output(w_out);
  auto entries = collect_weight_initializer_kinds(g);
  ASSERT_EQ(entries.size(), 2u);
  // Sorted by value id so that the test does not depend on the order in which entries are
  // collected.
  std::sort(entries.begin(), entries.end(), [](auto& l, auto& r) { return l.value < r.value; });
  EXPECT_EQ(entries[0], (WeightInitializerEntry{w_mixed, mm, WeightConsumerKind::MatMul}));
  EXPECT_EQ(entries[1], (WeightInitializerEntry{w_moe, moe, WeightConsumerKind::QMoE}));
  auto experts = collect_expert_weight_inputs(g);
  ASSERT_EQ(experts.size(), 1u);
  // This list follows looser rules than the one above: w_out stays in although it is a graph
  // output. The absent input and the plain input a are skipped, and the second use of w_moe is
  // dropped, leaving the order of first use.
  EXPECT_EQ(experts[0].values, (std::vector<ir::ValueId>{w_moe, w_out}));
  EXPECT_EQ(experts[0].node_index, moe.index);
  EXPECT_EQ(experts[0].kind, WeightConsumerKind::QMoE);
}

TEST(WeightConsumers, InputByteEstimateAndExpertPlans) {
  using ir::Dim;
  // Serves as the answer for a size that cannot be known or does not fit, so such inputs compare
  // as larger than any real estimate.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<ir::Shape> f16 = {{Dim::Static(2), Dim::Static(3)}};
  EXPECT_EQ(estimate_static_input_bytes(f16, std::vector<DataType>{DataType::Float16}), 12u);
  std::vector<ir::Shape> sym = {{Dim::Symbolic(ir::SymbolId{0}), Dim::Static(4)}};
  // A symbolic dimension counts as 1, which makes this a lower estimate: 1 * 4 elements of 4 bits
  // are 16 bits, or 2 bytes.
  EXPECT_EQ(estimate_static_input_bytes(sym, std::vector<DataType>{DataType::Int4}), 2u);
  std::vector<ir::Shape> two = {{Dim::Static(3)}, {Dim::Static(5)}};
  // One input of Undefined type makes the whole sum unknown, whereas a String input merely adds
  // nothing and leaves 3 * 4 = 12 bytes.
  EXPECT_EQ(estimate_static_input_bytes(two, std::vector<DataType>{DataType::Float32, DataType::Undefined}), kMax);
  EXPECT_EQ(estimate_static_input_bytes(two, std::vector<DataType>{DataType::Float32, DataType::String}), 12u);
  // Only the first shape has a type to go with it: 3 elements of 2 bits are 6 bits, rounded up to
  // 1 byte.
  EXPECT_EQ(estimate_static_input_bytes(two, std::vector<DataType>{DataType::Uint2}), 1u);  // paired to the shorter list
  std::vector<ir::Shape> huge = {{Dim::Static(1ull << 62)}, {Dim::Static(1ull << 62)}};
  // The first input alone needs 2^62 * 4 = 2^64 bytes, one more than fits, so the result sticks at
  // the maximum instead of wrapping to a small number.
  EXPECT_EQ(estimate_static_input_bytes(huge, std::vector<DataType>{DataType::Float32, DataType::Uint8}), kMax);
  std::vector<std::string> tags = {"x", "velk"};
  // Both conditions are needed: the flag must be set and the tag must be in the list.
  EXPECT_TRUE(has_velk_domain(true, tags));
  EXPECT_FALSE(has_velk_domain(false, tags));
  EXPECT_FALSE(has_velk_domain(true, {}));

  // Four experts, of which only the first three have a byte range, in a bank that can be paged.
  // Index 3 is therefore in range yet refused, while index 4 fails the range check itself.
  ExpertBank bank{4, 3, true};
  using E = ExpertPlanEntry;
  struct Case {
    std::vector<uint64_t> experts;
    std::string want;
  } cases[] = {
      {{2, 0}, "ok [0, 2]"},
      {{4}, "expert index 4 out of range for a 4-expert bank"},
      {{1, 1}, "expert index 1 appears more than once in one plan entry"},
      {{3}, "expert 3 has no validated byte range in its catalog"},
      {{}, "ok []"},
  };
  for (const auto& c : cases) {
    // An accepted entry comes back in ascending order, so {2, 0} becomes [0, 2]. An empty list is
    // accepted as it stands.
    auto r = bank.validate_plan_entry(E{E::Form::PerExpert, c.experts});
    EXPECT_EQ(r ? "ok " + fmt::format("[{}]", fmt::join(r->experts, ", ")) : r.error(), c.want);
  }
  ExpertBank fixed{4, 3, false};
  // Without paging even an empty per-expert list is refused, so the form is rejected before its
  // indices matter.
  EXPECT_EQ(fixed.validate_plan_entry(E{E::Form::PerExpert, {}}).error(),
            "policy proposed per-expert placement over a nonpageable catalog");
  // The whole-bank form is accepted although index 9 does not exist in a bank of four, so the
  // indices are not range checked in this form.
  EXPECT_TRUE(fixed.validate_plan_entry(E{E::Form::WholeBank, {9}}));
}

}  // namespace
}  // namespace ostrel::ep
