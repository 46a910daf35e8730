// Weight residency: lazy handles onto mapped weight files, the resident
// loader's byte checks, QMoE expert layouts, the whole-bank plan, the
// offloaded-weight prefetch and initializers held once.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/offload_prefetch.h"
#include "ostrel/session/executor/residency.h"
#include "ostrel/session/test_util.h"
#include "testing/fixtures.h"

namespace ostrel::session {
namespace {

using testing::GraphBuilder;

std::shared_ptr<ep::ExecutionProvider> cpu() {
  auto p = create_cpu_provider();
  EXPECT_TRUE(p);
  return *p;
}

// The CPU provider with the "velk" weight capability and a recording
// prefetch.
class VelkProvider final : public ep::ExecutionProvider {
 public:
  // Claims, kernels, memory and copies are forwarded to this provider, so graphs get real CPU
  // kernels. The name, the capability tag, the prefetch and the shutdown are answered by the
  // wrapper itself.
  std::shared_ptr<ep::ExecutionProvider> inner = cpu();
  // Requested values in call order, including requests that were answered with false. It is
  // mutable because the overridden prefetch method is const.
  mutable std::vector<ir::ValueId> prefetched;
  // The answer given to each prefetch request; tests set it to false to act as a provider that did
  // not start the transfer.
  bool start_prefetch = true;

  std::string name() const override { return "velk_test_ep"; }
  ir::DeviceId device() const override { return inner->device(); }
  std::vector<std::string> capability_tags() const override { return {"velk"}; }
  ep::EpResult<bool> prefetch_offloaded_weight(uint64_t, ir::ValueId value, const ep::WeightHandle&,
                                               const loader::ExternalWeights*) const override {
    prefetched.push_back(value);
    return start_prefetch;
  }
  ep::EpResult<void> init(const std::map<std::string, std::string>& o) override { return inner->init(o); }
  ep::EpResult<void> shutdown() override { return {}; }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset, std::span<const ir::Shape> s,
                                            std::span<const ir::DataType> d,
                                            std::span<const ir::TensorLayout> l) const override {
    return inner->claim_node(node, opset, s, d, l);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes shapes,
                                                          uint64_t opset) const override {
    return inner->create_kernel(node, shapes, opset);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    return inner->allocate(bytes, alignment);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override { return inner->deallocate(std::move(buffer)); }
  ep::EpResult<void> copy(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t len) const override {
    return inner->copy(s, d, len);
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t len) const override {
    return inner->copy_async(s, d, len);
  }
};

// A chain of MatMuls X -> Y1 -> ... -> Yn, each with its own [4, 4] weight
// kept in one external file.
struct ExternalChain {
  // Declared first and therefore destroyed last, after this struct has dropped its reference to
  // the mapped weights.
  velk::testing::TempDir dir;
  GraphBuilder b;
  std::shared_ptr<loader::ExternalWeights> weights = std::make_shared<loader::ExternalWeights>();
  // w[i] is the weight read by the i-th MatMul.
  std::vector<ir::ValueId> w;
  // The same floats that are written to the file, kept for comparison with loaded bytes.
  std::vector<float> file_floats;

  explicit ExternalChain(int n) {
    const std::string path = (dir.path() / "w.bin").string();
    // Float k of the file has the value k, so no two weights share contents: W0 holds 0 to 15 and
    // W1 holds 16 to 31.
    for (int i = 0; i < n * 16; ++i) file_floats.push_back(static_cast<float>(i));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is mapped below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file_floats.data()), static_cast<std::streamsize>(file_floats.size() * 4));
    EXPECT_TRUE(weights->map_external_file(path));
    ir::ValueId prev = b.input("X", {4, 4});
    for (int i = 0; i < n; ++i) {
      ir::ValueId wi = b.value("W" + std::to_string(i), {4, 4});
      // One weight is 16 floats of 4 bytes, or 64 bytes, so weight i starts at byte i * 64; W2
      // starts at 128.
      ir::InitializerData data(ir::InitializerData::External{path, static_cast<uint64_t>(i) * 64, 64,
                                                             ir::DataType::Float32, {4, 4}});
      // The initializer is registered with both the graph and the weight store, because the
      // builders under test receive the two as separate arguments.
      b.g.set_initializer(wi, data);
      weights->set_initializer(wi, data);
      ir::ValueId y = b.value("Y" + std::to_string(i), {4, 4});
      b.node("MatMul", {prev, wi}, {y});
      w.push_back(wi);
      prev = y;
    }
    // Only the last product is a graph output; each earlier one just feeds the next MatMul.
    b.output(prev);
  }
};

// Both providers get the same graph and the same store, so any difference in the tables comes from
// the provider alone.
TEST(WeightResidency, LazyHandlesOnlyForAVelkProvider) {
  ExternalChain chain(2);
  auto on_cpu = build_lazy_weight_handles(chain.b.g, chain.weights, *cpu());
  EXPECT_TRUE(on_cpu.handles.empty());
  EXPECT_TRUE(on_cpu.expert_ranges.empty());

  VelkProvider velk;
  auto tables = build_lazy_weight_handles(chain.b.g, chain.weights, velk);
  ASSERT_EQ(tables.handles.size(), 2u);
  // The second weight is the useful one to check because its offset is not zero; a handle that
  // ignored the offset would still look right for W0.
  const ep::WeightHandle& h = tables.handles.at(chain.w[1]);
  ASSERT_EQ(h.regions().size(), 1u);
  EXPECT_EQ(h.regions()[0].offset, 64u);
  EXPECT_EQ(h.regions()[0].len, 64u);
  EXPECT_EQ(h.consumer_kind(), 0u);
  auto resident = h.load();
  ASSERT_TRUE(resident) << resident.error().message();
  EXPECT_EQ(resident->byte_count, 64u);
  // Float 16 is the first element of W1, since 16 * 4 bytes is the offset 64 checked above.
  EXPECT_EQ(std::memcmp(resident->bytes->data(), chain.file_floats.data() + 16, 64), 0);

  // The executor built on that provider lists each weight on its step.
  auto ex = build_session_executor(chain.b.g, chain.weights, std::make_shared<VelkProvider>());
  ASSERT_TRUE(ex) << ex.error().message();
  ASSERT_EQ((*ex)->plan.size(), 2u);
  EXPECT_EQ((*ex)->plan[0].lazy_weights, std::vector<ir::ValueId>{chain.w[0]});
  EXPECT_EQ((*ex)->plan[1].lazy_weights, std::vector<ir::ValueId>{chain.w[1]});
  EXPECT_EQ((*ex)->lazy_weight_values.size(), 2u);
}

// Each case pairs a type and shape with a stored byte count, which the loader must accept or
// reject with the exact message. The expected size follows from the type and dims, so the
// oversized shapes can be tested without allocating any data.
TEST(WeightResidency, ResidentLoaderChecksTheByteCount) {
  struct Case {
    ir::DataType dtype;
    std::vector<uint64_t> dims;
    // Bytes really held by the tensor, chosen independently of what dtype and dims call for.
    size_t stored;
    std::string error;  // empty: loads
  };
  // Six Float16 elements need 12 bytes. Sub-byte types round up: five Int4 take 20 bits, so 3
  // bytes, and five Uint2 take 10 bits, so 2 bytes. Strings are expected to hold 0 bytes. 2^61
  // Float64 elements need 2^64 bytes, which does not fit uint64_t, while 2^61 Float32 elements
  // need 2^63, which fits but is one above the signed maximum. 2^32 * 2^32 already overflows as an
  // element count.
  const Case cases[] = {
      {ir::DataType::Float16, {2, 3}, 12, ""},
      {ir::DataType::Float16, {2, 3}, 10, "invalid resident weight: resident weight has 10 bytes, expected 12"},
      {ir::DataType::Int4, {5}, 3, ""},
      {ir::DataType::Uint2, {5}, 2, ""},
      {ir::DataType::String, {3}, 0, ""},
      {ir::DataType::String, {3}, 1, "invalid resident weight: resident weight has 1 bytes, expected 0"},
      {ir::DataType::Undefined, {1}, 1, "invalid resident weight: resident weight byte count overflow"},
      {ir::DataType::Float64, {uint64_t{1} << 61}, 0, "invalid resident weight: resident weight byte count overflow"},
      {ir::DataType::Float32, {uint64_t{1} << 61}, 0,
       "invalid resident weight: resident weight byte count exceeds isize::MAX"},
      {ir::DataType::Float32, {uint64_t{1} << 32, uint64_t{1} << 32}, 0,
       "invalid resident weight: resident weight element count overflow"},
  };
  for (const Case& c : cases) {
    ir::TensorData t;
    t.dtype = c.dtype;
    t.dims = c.dims;
    t.data.assign(c.stored, 7);
    // Inline data travels inside the initializer, so no weight store is passed.
    StoreResidentLoader loader(nullptr, ir::InitializerData::Inline{t}, c.dims, c.dtype);
    auto r = loader.load_resident_weight();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->byte_count, c.stored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An external initializer whose file is not mapped has no bytes.
  StoreResidentLoader gone(std::make_shared<loader::ExternalWeights>(),
                           ir::InitializerData::External{"missing.bin", 0, 4, ir::DataType::Float32, {1}}, {1},
                           ir::DataType::Float32);
  EXPECT_EQ(gone.load_resident_weight().error().message(),
            "invalid resident weight: external weight bytes are no longer available");
}

ir::ValueId inline_weight(GraphBuilder& b, const std::string& name, std::vector<uint64_t> dims) {
  return b.weight(name, std::move(dims));
}

// First come the attribute combinations that register nothing, then a valid node and its plan,
// then direct calls to register_expert_layout. No executor is built, so the QMoE node needs no
// kernel here.
TEST(WeightResidency, QmoeLayoutsFollowTheAttributes) {
  // QMoE(input, router, fc1 weights, fc1 scales, bias, fc2 weights, fc2 scales)
  auto graph_with = [](std::optional<int64_t> bits, std::optional<int64_t> block, bool flat_scales) {
    GraphBuilder b;
    b.g.opset_imports["com.microsoft"] = 1;
    ir::ValueId x = b.input("X", {2, 8});
    ir::ValueId router = b.input("R", {2, 4});
    ir::ValueId w1 = inline_weight(b, "w1", {4, 8, 4});
    // Only the fc1 scales change rank; the fc2 scales stay at rank 3 in both variants.
    ir::ValueId s1 = flat_scales ? inline_weight(b, "s1", {4, 8}) : inline_weight(b, "s1", {4, 8, 2});
    ir::ValueId w2 = inline_weight(b, "w2", {4, 8, 4});
    ir::ValueId s2 = inline_weight(b, "s2", {4, 8, 2});
    ir::ValueId y = b.value("Y", {2, 8});
    ir::NodeId n = b.node("QMoE", {x, router, w1, s1, std::nullopt, w2, s2}, {y}, "com.microsoft");
    // An empty optional leaves the attribute off the node altogether, which is how the cases with
    // a missing attribute are made.
    if (bits) b.g.node_mut(n).attributes.emplace("expert_weight_bits", ir::AttributeValue::Int{*bits});
    if (block) b.g.node_mut(n).attributes.emplace("block_size", ir::AttributeValue::Int{*block});
    b.output(y);
    // The ids are ordered w1, s1, w2, s2, so ids[0] below means the fc1 weights. The builder is
    // returned with them because they refer to values of its graph.
    return std::make_pair(std::move(b), std::array<ir::ValueId, 4>{w1, s1, w2, s2});
  };
  VelkProvider velk;
  // Each pair differs in one attribute from the accepted setting of 4 bits and block size 16: two
  // other bit widths, then a block size that is missing or zero.
  for (auto [bits, block] : {std::pair<std::optional<int64_t>, std::optional<int64_t>>{3, 16},
                             {16, 16}, {4, std::nullopt}, {4, 0}}) {
    auto [b, ids] = graph_with(bits, block, false);
    EXPECT_TRUE(build_lazy_weight_handles(b.g, nullptr, velk).expert_ranges.empty());
  }
  // A missing bit width is accepted and takes a default, whereas the missing block size above
  // registered nothing.
  auto [b, ids] = graph_with(std::nullopt, 16, false);
  auto tables = build_lazy_weight_handles(b.g, nullptr, velk);
  // Weights and scales feed only the QMoE node, so each is a weight
  // initializer; the tensor inputs registered are 2, 3, 5 and 6.
  ASSERT_EQ(tables.expert_ranges.size(), 4u);
  const auto& fc1 = tables.expert_ranges.at(ids[0]);
  ASSERT_TRUE(fc1.layout.quantization);
  EXPECT_EQ(fc1.layout.quantization->bits, 4u);  // the default
  // Equals the last dimension of the {4, 8, 2} scales, which the flat {4, 8} scales used further
  // down do not have.
  EXPECT_EQ(fc1.layout.quantization->blocks_per_row, 2u);
  // Equals the leading dimension of the {4, 8, 4} weights.
  EXPECT_EQ(fc1.layout.experts, 4u);
  // Inline data has no mapped ranges, so the bank cannot be paged.
  EXPECT_EQ(fc1.status.kind, loader::ExpertRegionStatus::Kind::NotExternal);
  auto plan = plan_whole_bank_residency(b.g, tables.expert_ranges);
  EXPECT_EQ(plan.policy, "whole_bank_resident");
  // The policy name describes the plan as a whole, while each entry carries its own outcome. Here
  // none of the two weights and two scales counts as resident, and all four count as degraded.
  EXPECT_EQ(count_resident_weights(plan), 0u);
  EXPECT_EQ(count_degraded_weights(plan), 4u);
  EXPECT_EQ(plan.entries.at(ids[0]).error(), "policy proposed per-expert placement over a nonpageable catalog");

  // Scales of rank 2 give an unknown layout.
  auto [flat, flat_ids] = graph_with(4, 16, true);
  ExpertLayoutMap layouts;
  const ir::Node& node = *flat.g.nodes.begin();
  // Input 3 is the flat fc1 scales and input 2 the fc1 weights. The entry is stored under the
  // weights, and it is present even though its layout is unknown, so callers must test `known` as
  // well as `contains`.
  register_expert_layout(flat.g, node.inputs, 3, 2, 4, 16, layouts);
  ASSERT_TRUE(layouts.contains(flat_ids[0]));
  EXPECT_FALSE(layouts.at(flat_ids[0]).known);
  // An absent tensor input registers nothing.
  register_expert_layout(flat.g, node.inputs, 3, 4, 4, 16, layouts);
  // Input 4 is the empty bias slot, so the map still holds just the entry for w1.
  EXPECT_EQ(layouts.size(), 1u);
}

// The values form the chain W -> c1 -> c2. Comparing addresses shows that the graph's own
// initializer is returned and not a copy. Reaching W from c2 would mean crossing two Casts, which
// gives null.
TEST(WeightResidency, OneCastIsLookedThrough) {
  GraphBuilder b;
  ir::ValueId w = b.weight("W", {2});
  ir::ValueId c1 = b.value("c1", {2});
  ir::ValueId c2 = b.value("c2", {2});
  b.node("Cast", {w}, {c1});
  b.node("Cast", {c1}, {c2});
  EXPECT_EQ(initializer_behind_cast(b.g, w), &b.g.initializers.at(w));
  EXPECT_EQ(initializer_behind_cast(b.g, c1), &b.g.initializers.at(w));
  EXPECT_EQ(initializer_behind_cast(b.g, c2), nullptr);
}

// The parts of this test share one executor and its prefetch records, so their order matters: the
// count checked near the end depends on which records were made and taken before it.
TEST(WeightResidency, PrefetchAsksForTheWeightsAhead) {
  ExternalChain chain(4);
  auto provider = std::make_shared<VelkProvider>();
  auto ex = build_session_executor(chain.b.g, chain.weights, provider);
  ASSERT_TRUE(ex) << ex.error().message();
  SessionExecutor& e = **ex;

  e.switches.prefetch_lookahead = 2;
  for (size_t i = 0; i < e.plan.size(); ++i) ASSERT_TRUE(prefetch_offloaded_weights(e, i));
  // Node i asks for the weight of node i+2; the last two ask for nothing.
  EXPECT_EQ(provider->prefetched, (std::vector<ir::ValueId>{chain.w[2], chain.w[3]}));
  // Taking a record removes it, so the second take of the same weight finds nothing. W2's record
  // is left in place on purpose for the size check below.
  EXPECT_EQ(e.prefetch_records.take(chain.w[3]), 1u);
  EXPECT_EQ(e.prefetch_records.take(chain.w[3]), std::nullopt);

  // A weight the current node reads itself is not asked for.
  e.plan[0].lazy_weights.push_back(chain.w[2]);
  provider->prefetched.clear();
  ASSERT_TRUE(prefetch_offloaded_weights(e, 0));
  EXPECT_TRUE(provider->prefetched.empty());

  // A prefetch the provider did not start leaves no record; 0 switches it off.
  provider->start_prefetch = false;
  // Step 1 looks at step 3, so W3 is requested again and the provider answers false. W3's earlier
  // record was already taken, so a record wrongly made here would raise the size to 2.
  ASSERT_TRUE(prefetch_offloaded_weights(e, 1));
  EXPECT_EQ(provider->prefetched, std::vector<ir::ValueId>{chain.w[3]});
  EXPECT_EQ(e.prefetch_records.size(), 1u);  // w2's record from the first pass
  e.switches.prefetch_lookahead = 0;
  provider->prefetched.clear();
  for (size_t i = 0; i < e.plan.size(); ++i) ASSERT_TRUE(prefetch_offloaded_weights(e, i));
  EXPECT_TRUE(provider->prefetched.empty());
}

// W is read only by the MatMul and B only by the Add, which gives the two outcomes: W's graph
// bytes are freed after packing, and B's are used in place.
TEST(WeightResidency, InitializersAreHeldOnce) {
  // Inline weights of every width: each value buffer is the graph's own bytes.
  GraphBuilder b;
  ir::ValueId x = b.input("X", {3, 4});
  ir::ValueId w = b.weight("W", {4, 5});
  ir::ValueId bias = b.weight("B", {5});
  ir::ValueId y = b.value("Y", {3, 5});
  ir::ValueId z = b.value("Z", {3, 5});
  b.node("MatMul", {x, w}, {y});
  b.node("Add", {y, bias}, {z});
  b.output(z);
  auto ex = build_session_executor(b.g, nullptr, cpu());
  ASSERT_TRUE(ex) << ex.error().message();
  for (ir::ValueId id : {w, bias}) {
    // The executor's graph is inspected, not `b.g`, because the release is done on the graph the
    // executor holds.
    const auto& bytes = (*ex)->graph.initializers.at(id).as<ir::InitializerData::Inline>()->tensor.data;
    const ep::DeviceBuffer& buf = (*ex)->value_buffers.at(id);
    // This holds for both weights, including the one whose bytes were released.
    EXPECT_EQ(buf.form(), ep::DeviceBuffer::Form::Borrowed);
    if (id == w) {
      // The product reads only its packed copy: the graph's bytes are gone.
      EXPECT_TRUE((*ex)->released_originals.contains(w));
      EXPECT_TRUE(bytes.empty());
      // The length still describes the full {4, 5} float tensor, 80 bytes, although the graph
      // holds none of them. A non-zero length therefore does not show that the original can be
      // read.
      EXPECT_EQ(buf.len(), 4u * 5 * 4);
    } else {
      // Equal addresses mean B exists once. The buffer borrows this storage, so the graph's tensor
      // must not be moved or freed while the buffer is in use.
      EXPECT_EQ(buf.ptr(), bytes.data());
    }
  }
}

// The row count is a symbol, so the decision to release a weight has to be made without knowing
// it. The three weights differ in who reads them, and only W may lose its bytes.
TEST(WeightResidency, ProductsWithRunTimeRowCountsGiveUpTheirWeights) {
  GraphBuilder b;
  const ir::SymbolId rows = b.g.new_symbol("rows");
  auto symbolic = [&](const std::string& name, std::vector<uint64_t> dims, bool input) {
    ir::ValueId id = input ? b.input(name, dims) : b.value(name, dims);
    // The 0 passed as the first extent is a placeholder that this line replaces, making X [rows,
    // 4]. X, Y and S share one symbol, so their row counts are tied together.
    b.g.value_mut(id).shape[0] = ir::Dim::Symbolic(rows);
    return id;
  };
  ir::ValueId x = symbolic("X", {0, 4}, true);
  ir::ValueId w = b.weight("W", {4, 5});  // products only: given up
  ir::ValueId v = b.weight("V", {5, 5});  // also added to an input: kept
  ir::ValueId u = b.weight("U", {4, 5});  // times a 1-D row: kept beside its transpose
  ir::ValueId q = b.input("Q", {5, 5});
  ir::ValueId x1 = b.input("x1", {4});
  ir::ValueId y = symbolic("Y", {0, 5}, false);
  ir::ValueId s = symbolic("S", {0, 5}, false);
  ir::ValueId t = b.value("T", {5, 5});
  ir::ValueId r = b.value("R", {5});
  b.node("MatMul", {x, w}, {y});
  b.node("MatMul", {y, v}, {s});
  // This Add reads V's elements in their stored order, so V's original bytes must survive even
  // though a product reads V too.
  b.node("Add", {v, q}, {t});
  b.node("MatMul", {x1, u}, {r});
  b.output(s);
  b.output(t);
  b.output(r);
  auto ex = build_session_executor(b.g, nullptr, cpu());
  ASSERT_TRUE(ex) << ex.error().message();
  SessionExecutor& e = **ex;
  // Confirms the premise: without symbols this would only repeat the fixed-shape case of the
  // previous test.
  ASSERT_TRUE(e.has_symbols);
  // Size of what the executor's graph still holds for a weight; 0 once the original is released.
  auto bytes = [&](ir::ValueId id) {
    return e.graph.initializers.at(id).as<ir::InitializerData::Inline>()->tensor.data.size();
  };
  EXPECT_TRUE(e.released_originals.contains(w));
  EXPECT_EQ(bytes(w), 0u);
  EXPECT_EQ(e.value_buffers.at(w).len(), 4u * 5 * 4);
  for (ir::ValueId id : {v, u}) {
    // A kept weight is borrowed in place, so its buffer and the graph's tensor have the same
    // address.
    EXPECT_FALSE(e.released_originals.contains(id));
    EXPECT_EQ(e.value_buffers.at(id).ptr(), e.graph.initializers.at(id).as<ir::InitializerData::Inline>()->tensor.data.data());
  }
  // V is still complete: 25 floats of 4 bytes are 100 bytes.
  EXPECT_EQ(bytes(v), 5u * 5 * 4);
}

}  // namespace
}  // namespace ostrel::session
