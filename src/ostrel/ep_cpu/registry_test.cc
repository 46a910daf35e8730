/*
 * Tests the CPU provider from its kernel table outwards: which registrations exist, which one
 * serves an operator at a given opset, and what a created kernel inherits from it. Further tests
 * cover allocation, copying, upload, weight preparation and the init and shutdown cycle. Many of
 * them share the instance returned by provider(), while those that change its lifecycle or prepare
 * weights create their own. Error texts are mostly compared in full, so rewording a message means
 * changing the test with it.
 */
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/cpu_kernel_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ostrel/ep_api/binding_buffer.h"
#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/test_util.h"

namespace ostrel::cpu {
namespace {

using namespace testing;

// The domain counts add up to the total: 184 + 23 + 8 = 215. The second 184 counts distinct
// operators, not registrations. Of those, 153 are in the default domain, which leaves 31 for the
// other two, exactly their 23 + 8 registrations, so each of these operators is registered once.
// Adding a registration means updating several of these numbers.
TEST(Registry, HoldsTheFullTable) {
  auto regs = cpu_kernel_registrations();
  EXPECT_EQ(regs.size(), 215u);
  std::map<std::string_view, size_t> per_domain;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::set<std::tuple<std::string_view, std::string_view, uint64_t>> keys;
  for (const auto& r : regs) {
    ++per_domain[r.domain];
    pairs.emplace(r.domain, r.op_type);
    // emplace reports false for a key already in the set, so this catches two registrations with
    // the same domain, operator and starting opset.
    EXPECT_TRUE(keys.emplace(r.domain, r.op_type, r.since).second) << r.op_type << " " << r.since;
  }
  EXPECT_EQ(per_domain[""], 184u);
  EXPECT_EQ(per_domain["com.microsoft"], 23u);
  EXPECT_EQ(per_domain["pkg.velk"], 8u);
  EXPECT_EQ(pairs.size(), 184u);
  size_t onnx_ops = 0;
  // Adds one for each pair whose domain is empty, as the bool converts to 0 or 1.
  for (const auto& p : pairs) onnx_ops += p.first.empty();
  EXPECT_EQ(onnx_ops, 153u);
  // Every registration is reachable through the provider's table.
  for (const auto& r : regs)
    EXPECT_NE(provider().kernel_table().resolve(r.op_type, r.domain, r.since), nullptr) << r.op_type;
}

// The registration that serves (op, domain) at an opset, as (since, factory).
std::optional<std::pair<uint64_t, FactoryFn>> served(std::string_view op, std::string_view domain, uint64_t opset) {
  // dynamic_cast of a null pointer is null, so an operator that does not resolve and a factory of
  // another type both end as nullopt.
  const auto* f = dynamic_cast<const TableFactory*>(provider().kernel_table().resolve(op, domain, opset));
  if (f == nullptr) return std::nullopt;
  return std::make_pair(f->registration().since, f->registration().factory);
}

// Each case gives the requested opset and the starting opset expected to serve it. Softmax is
// registered from 1 and from 13, so 12 gets 1 while 13 and 24 get 13. An opset below the first
// registration finds nothing, "ai.onnx" works like the empty domain, and names are case-sensitive,
// so "add" is unknown.
TEST(Registry, ResolvesTheGreatestSinceOpsetNotAbove) {
  struct Case {
    std::string_view op, domain;
    uint64_t opset;
    std::optional<uint64_t> since;
  };
  const Case cases[] = {
      {"Softmax", "", 12, 1},          {"Softmax", "", 13, 13},         {"Softmax", "", 24, 13},
      {"Softmax", "", 0, std::nullopt}, {"Softmax", "ai.onnx", 12, 1},   {"Dropout", "", 12, std::nullopt},
      {"Dropout", "", 21, 13},          {"Dropout", "", 22, 22},         {"Attention", "", 22, std::nullopt},
      {"Attention", "", 23, 23},        {"Attention", "", 26, 24},       {"Attention", "com.microsoft", 1, 1},
      {"CausalConvWithState", "", 26, std::nullopt}, {"CausalConvWithState", "", 27, 27},
      {"CausalConvWithState", "com.microsoft", 1, 1}, {"Swish", "", 23, std::nullopt}, {"Swish", "", 24, 24},
      {"CumProd", "", 25, std::nullopt}, {"Mod", "", 9, std::nullopt},    {"Mod", "", 10, 10},
      {"IsNaN", "", 8, std::nullopt},   {"IsNaN", "", 9, 9},             {"Add", "com.example", 20, std::nullopt},
      {"add", "", 20, std::nullopt},    {"ScatterND", "ai.onnx", 17, 16}, {"QuantizeLinear", "", 24, 23},
  };
  for (const auto& c : cases) {
    auto s = served(c.op, c.domain, c.opset);
    // Comparing optionals lets one check cover both outcomes: a missing registration must match an
    // expected nullopt.
    EXPECT_EQ(s ? std::optional<uint64_t>(s->first) : std::nullopt, c.since) << c.op << "@" << c.opset;
  }
  EXPECT_EQ(provider().kernel_table().first_version("Dropout", ""), 13u);
  // Dropout 13 and 22 share one factory; Softmax 1 and 13 do not.
  EXPECT_EQ(served("Dropout", "", 21)->second, served("Dropout", "", 22)->second);
  EXPECT_NE(served("Softmax", "", 12)->second, served("Softmax", "", 13)->second);
}

// A kernel must see the opset its registration starts from, not the one requested: Attention asked
// for at 25 reports 24, and GridSample asked for at 19 reports 16.
TEST(Registry, FactoriesCarryTheirRegistrationOpset) {
  // stash_type 0 is refused only by the since-21 registration.
  auto gn = node("GroupNormalization", "", {{"num_groups", I(1)}, {"stash_type", I(0)}}, 3);
  EXPECT_TRUE(build(gn, 20));
  EXPECT_FALSE(build(gn, 21));
  EXPECT_FALSE(build(gn, 30));
  EXPECT_EQ(built_settings(node("Attention", "", {}, 3), 23, onnx_attention_settings_of).opset, 23u);
  EXPECT_EQ(built_settings(node("Attention", "", {}, 3), 25, onnx_attention_settings_of).opset, 24u);
  EXPECT_EQ(built_config(&grid_sample_kernel_config, node("GridSample", "", {}, 2), 19).opset, 16u);
}

// States are compared as untyped shared pointers, so equality here means the same object and not
// equal contents.
TEST(Registry, SharedStateOfEinsumAndQmoe) {
  const auto* einsum = dynamic_cast<const TableFactory*>(provider().kernel_table().resolve("Einsum", "", 12));
  const auto* qmoe = dynamic_cast<const TableFactory*>(provider().kernel_table().resolve("QMoE", "com.microsoft", 1));
  // Must stop the test on failure, because the lines below dereference both pointers.
  ASSERT_TRUE(einsum && qmoe);
  EXPECT_NE(einsum->state(), nullptr);
  EXPECT_EQ(qmoe->state(), std::static_pointer_cast<void>(env::qmoe_host_cache_state()));
  // Each registry gets a fresh Einsum state but the one process-wide QMoE cache.
  auto other = build_cpu_kernel_registry();
  const auto* einsum2 = dynamic_cast<const TableFactory*>(other.resolve("Einsum", "", 12));
  EXPECT_NE(einsum2->state(), einsum->state());
  // Follows the cache to its user: the kernel that is built must hold the very object its factory
  // carries. The block_size has to be given, since the parser refuses a QMoE node without one.
  auto k = build(node("QMoE", "com.microsoft", {{"block_size", I(64)}}, 5), 1);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(std::static_pointer_cast<void>(qmoe_kernel_settings(**k)->cache), qmoe->state());
}

TEST(Provider, CreateKernel) {
  auto miss = build(node("Softmax", ""), 0);
  ASSERT_FALSE(miss);
  // The node was made with an empty domain, yet the message spells it "ai.onnx".
  EXPECT_EQ(miss.error().message(), "no EP handler for ai.onnx::Softmax at opset 0 on any available device");
  miss = build(node("Foo", "com.example"), 3);
  // Compares the structured error, so domain, operator and opset must each arrive in their own
  // field.
  EXPECT_EQ(miss.error(), ep::EpError(ep::EpError::NoEpForOp{"com.example", "Foo", 3}));
  // Without a version of its own the node takes the requested opset (DFT's
  // default axis depends on it): a onesided transform of [1, 2, 4, 1] gives
  // 3 bins along axis 2 (the default from 20 on) and fits [1, 2, 3, 2].
  std::vector<float> ones(8, 1.0f), spectrum(12);
  // The sizes are in bytes: 8 floats are 32 and 12 floats are 48, matching the element counts of
  // the two shapes.
  auto x = ep::TensorView::contiguous(ones.data(), 32, ir::DataType::Float32, {1, 2, 4, 1});
  auto y = ep::TensorViewMut::contiguous(spectrum.data(), 48, ir::DataType::Float32, {1, 2, 3, 2});
  // False covers both a kernel that cannot be built and one that fails when run, so the negative
  // checks below do not tell the two apart.
  const auto runs_on_axis_2 = [&](const ir::Node& n, uint64_t opset) {
    auto dft = build(n, opset);
    std::vector<ep::TensorViewMut> outs = {y};
    return dft && (*dft)->execute(std::vector{x}, outs).has_value();
  };
  auto onesided = node("DFT", "", {{"onesided", I(1)}});
  // The ONNX default axis at opset 17 is 1. Its length of 2 gives 2 / 2 + 1 = 2 bins and an output
  // of [1, 2, 4, 2], which does not match the buffer's [1, 2, 3, 2].
  EXPECT_FALSE(runs_on_axis_2(onesided, 17));
  EXPECT_TRUE(runs_on_axis_2(onesided, 20));
  // Nodes created one after another read only their own attributes: an axis
  // given to one does not stay for the next.
  auto on_axis_1 = node("DFT", "", {{"onesided", I(1)}, {"axis", I(1)}});
  EXPECT_FALSE(runs_on_axis_2(on_axis_1, 20));
  EXPECT_TRUE(runs_on_axis_2(onesided, 20));
  // The node's own version wins over the requested opset: asking for 20 now fails just as asking
  // for 17 did above.
  onesided.version = 17;
  EXPECT_FALSE(runs_on_axis_2(onesided, 20));
}

TEST(Provider, MemoryOperations) {
  auto& p = provider();
  // None of these is a power of two; 24 is the case that a mere multiple-of-8 test would let
  // through.
  for (uint64_t bad : {0u, 3u, 24u}) {
    auto b = p.allocate(16, bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "allocation alignment mismatch");
  }
  for (uint64_t good : {1u, 4096u}) {
    auto b = p.allocate(64, good);
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->ptr()) % good, 0u);
    EXPECT_EQ(b->device(), (ir::DeviceId{ir::DeviceType::Cpu, 0}));
    EXPECT_TRUE(p.deallocate(std::move(*b)));
  }
  // A request for zero bytes must succeed and give a buffer that can be handed back like others.
  auto zero = p.allocate(0, 8);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(p.deallocate(std::move(*zero)));
  // An allocation the system refuses is an error, not an abort.
  auto huge = p.allocate(uint64_t{1} << 62, 64);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with(
      "kernel execution failed: cpu_ep: could not allocate 4611686018427387904 bytes aligned to 64: cannot allocate"))
      << huge.error().message();

  // Different sizes and fill values show how far each copy reached: 8 bytes of 1 as the source, 12
  // bytes of 2 as the destination.
  std::vector<uint8_t> a(8, 1), b(12, 2);
  auto src = ep::DeviceBuffer::from_borrowed_parts(a.data(), p.device(), a.size(), 0);
  auto dst = ep::DeviceBuffer::from_borrowed_parts(b.data(), p.device(), b.size(), 0);
  // Copying zero bytes succeeds and leaves the destination as it was, which the next check
  // confirms.
  EXPECT_TRUE(p.copy(src, dst, 0));
  EXPECT_EQ(b[0], 2);
  EXPECT_TRUE(p.copy(src, dst, 8));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}));
  // Nine bytes would fit the destination but not the source, so the smaller of the two sizes must
  // decide.
  auto over = p.copy(src, dst, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "kernel execution failed: cpu_ep::copy: size 9 exceeds src 8 or dst 12");
  EXPECT_EQ(p.copy_async(src, dst, 4), uint64_t{0});

  // Buffers of other devices are refused as errors, without touching memory.
  auto cuda = ep::DeviceBuffer::from_borrowed_parts(b.data(), {ir::DeviceType::Cuda, 0}, b.size(), 0);
  EXPECT_EQ(p.copy(cuda, dst, 1).error().message(), "kernel execution failed: cpu_ep::copy: foreign src buffer");
  EXPECT_EQ(p.copy(src, cuda, 1).error().message(), "kernel execution failed: cpu_ep::copy: foreign dst buffer");
  auto foreign = p.deallocate(ep::DeviceBuffer::from_borrowed_parts(b.data(), {ir::DeviceType::Cuda, 0}, 4, 0));
  EXPECT_EQ(foreign.error().message(),
            "kernel execution failed: cpu_ep: refusing to deallocate a buffer from device DeviceId { device_type: "
            "Cuda, index: 0 }");
  // The vector still owns these bytes; reading it afterwards checks that they survived the
  // deallocate.
  EXPECT_TRUE(p.deallocate(std::move(src)));  // borrowed: nothing is freed
  EXPECT_EQ(a[0], 1);
}

// A buffer issued through the memory binding layer is not the provider's to
// free: deallocate refuses it, and the refused buffer's drop leaves its
// bytes quarantined under the registry rather than freed.
TEST(Provider, BindingIssuedBuffersGoBackThroughTheRegistry) {
  auto& p = provider();
  constexpr memory::DeviceKey host{memory::MemoryTier::Host, 0};
  // Sets up a complete binding layer for the host: a registry, a ledger with 1 MiB for each tier,
  // and a mechanism tied to a provider context and an authority. The mechanism is selected before
  // the first buffer is issued.
  auto registry = *memory::BindingRegistry::create();
  auto ledger = memory::LeaseLedger::create(memory::TierBytes{1 << 20, 1 << 20, 1 << 20});
  auto mechanism = *registry->register_mechanism(registry->register_provider_context(host),
                                                 registry->register_authority(ledger), host,
                                                 memory::host_mechanism());
  ASSERT_TRUE(registry->select_mechanism(host, mechanism));
  auto account = std::make_shared<memory::BindingAccount>();
  // Each call issues a new 48-byte buffer with an alignment of 16, charged to the same account, so
  // the counts below are multiples of 48.
  auto issue = [&] {
    return *ep::allocate_binding_buffer(*registry, host, p.device(), 48, 16, memory::MemoryKind::workspace(false),
                                        account);
  };

  // The temporary buffer moves into the call and is not returned, so it is dropped there; that
  // drop is what puts its bytes into quarantine.
  auto refused = p.deallocate(issue());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "kernel execution failed: cpu_ep: refusing to deallocate a binding-issued buffer; it is released through "
            "the memory binding layer");
  ASSERT_EQ(registry->quarantined().size(), 1u);
  EXPECT_EQ(registry->quarantined()[0].failure.text(), "an owning allocation was dropped without explicit release");
  EXPECT_EQ(account->counts().quarantined_bytes, 48u);
  // Quarantined bytes still count as used in the ledger, because they have not been freed.
  EXPECT_EQ(ledger->used_bytes(memory::MemoryTier::Host), 48u);

  // The binding layer's explicit release is the way such a buffer goes.
  auto released = ep::release_binding_buffer(issue());
  ASSERT_TRUE(released);
  EXPECT_EQ(account->counts().released_bytes, 48u);
  EXPECT_EQ(ledger->used_bytes(memory::MemoryTier::Host), 48u);  // only the quarantined bytes stay leased
}

TEST(Provider, HostUpload) {
  auto& p = provider();
  std::vector<uint8_t> host = {1, 2, 3, 4};
  std::vector<uint8_t> mem(4, 0);
  // Upload accepts this device although it is not the provider's own, while the Cuda buffer below
  // is refused.
  auto mlx = ep::DeviceBuffer::from_borrowed_parts(mem.data(), {ir::DeviceType::Mlx, 3}, mem.size(), 0);
  EXPECT_TRUE(p.upload(host, 4, mlx));
  EXPECT_EQ(mem, host);
  // This destination is also too small, 2 bytes for an upload of 4, yet the device error is
  // expected. The device must therefore be checked before the size.
  auto cuda = ep::DeviceBuffer::from_borrowed_parts(mem.data(), {ir::DeviceType::Cuda, 0}, 2, 0);
  EXPECT_EQ(p.upload(host, 4, cuda).error().message(),
            "kernel execution failed: cpu_ep: host upload is not implemented for device DeviceId { device_type: "
            "Cuda, index: 0 }");
  auto small = ep::DeviceBuffer::from_borrowed_parts(mem.data(), p.device(), 2, 0);
  EXPECT_EQ(p.upload(host, 4, small).error().message(),
            "kernel execution failed: cpu_ep: host upload of 4 bytes exceeds destination 2 bytes");
  // Large enough for the upload, so the error can only come from the source span, which holds 2 of
  // the 4 bytes asked for.
  auto cpu = ep::DeviceBuffer::from_borrowed_parts(mem.data(), p.device(), 4, 0);
  EXPECT_EQ(p.upload(std::span<const uint8_t>(host).first(2), 4, cpu).error().message(),
            "kernel execution failed: cpu_ep: host upload of 4 bytes exceeds source 2 bytes");

  // A large upload (parallel when the pool has workers) copies every byte.
  std::vector<uint8_t> big(5 << 20), out(5 << 20, 0);
  // The pattern is zero at just one byte in 256, so a stretch of the output left at its initial
  // zeros would show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  auto dst = ep::DeviceBuffer::from_borrowed_parts(out.data(), p.device(), out.size(), 0);
  EXPECT_TRUE(p.upload(big, big.size(), dst));
  EXPECT_EQ(out, big);
}

TEST(Provider, UploadChunks) {
  using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;
  // The arguments are the byte count, the threshold and the number of workers. Ten bytes over
  // three workers round up to 4 per chunk, and the last chunk takes the remaining 2. Pairs are
  // start and exclusive end.
  EXPECT_EQ(host_upload_chunks(10, 1, 3), (Chunks{{0, 4}, {4, 8}, {8, 10}}));
  Chunks eight;
  for (uint64_t i = 0; i < 8; ++i) eight.emplace_back(i * 125, i * 125 + 125);
  // Sixteen workers still give eight chunks here, each 1000 / 8 = 125 bytes.
  EXPECT_EQ(host_upload_chunks(1000, 1, 16), eight);
  EXPECT_TRUE(host_upload_chunks(1 << 30, 0, 16).empty());         // threshold 0: one copy
  EXPECT_TRUE(host_upload_chunks(4194303, 4194304, 16).empty());   // below the threshold
  EXPECT_EQ(host_upload_chunks(4194304, 4194304, 2).size(), 2u);   // at the threshold
  EXPECT_TRUE(host_upload_chunks(4194304, 4194304, 1).empty());    // one worker
  EXPECT_TRUE(host_upload_chunks(4194304, 4194304, 0).empty());    // no workers counts as one
  EXPECT_EQ(host_upload_chunks(3, 1, 8).size(), 3u);               // never an empty chunk
  // Rounding up UINT64_MAX / 8 gives 2^61, and eight chunks of that size would end at 2^64, which
  // wraps to 0. The last end has to be clamped to the total instead.
  auto top = host_upload_chunks(UINT64_MAX, 1, 8);                 // the last end does not wrap
  ASSERT_EQ(top.size(), 8u);
  EXPECT_EQ(top.back().second, UINT64_MAX);
}

// A product's weight is prepared in its place whichever spelling of the
// default domain the node carries; another domain's node of the same name
// is not a product.
TEST(Provider, PreparesProductWeightsUnderEitherSpellingOfTheDefaultDomain) {
  // Uses a provider of its own, so weights prepared here do not reach the instance that other
  // tests share.
  CpuExecutionProvider p;
  ASSERT_TRUE(p.init({}));
  std::vector<float> w(16);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i) / 10.0f;
  struct Case {
    const char* op;
    const char* domain;
    bool prepared;
  };
  const Case cases[] = {
      {"MatMul", "", true},          {"MatMul", "ai.onnx", true},         {"MatMul", "com.microsoft", false},
      {"Gemm", "", true},            {"Gemm", "ai.onnx", true},           {"Gemm", "pkg.other", false},
      {"FusedGemm", "com.microsoft", true}, {"FusedMatMulBias", "com.microsoft", true},
      {"FusedMatMulBias", "", false}, {"Relu", "", false},
  };
  // Each case gets a new owner number, so a weight prepared for one case cannot answer for the
  // next.
  uint64_t owner = 0x5eed0000;
  for (const Case& c : cases) {
    ir::Node node;
    node.op_type = c.op;
    node.domain = c.domain;
    ep::ConstantInput weight;
    // Points into w without copying, so the vector has to stay alive and unchanged while the
    // provider uses the weight. The size is 16 floats, 64 bytes, matching the 4 by 4 shape.
    weight.bytes = {reinterpret_cast<const uint8_t*>(w.data()), w.size() * sizeof(float)};
    weight.shape = {4, 4};
    weight.dtype = ir::DataType::Float32;
    weight.weight_owner = ++owner;
    weight.weight_key = 1;
    // The second argument is the input position: 1 is the right-hand operand of the product.
    EXPECT_EQ(p.prepare_weight_replacing_original(node, 1, weight, std::nullopt, {}), c.prepared)
        << c.op << " in \"" << c.domain << "\"";
    // Runs after every case, including those where nothing was prepared, so releasing an owner
    // without weights has to be harmless.
    p.release_prepared_weights(owner);
  }
  EXPECT_TRUE(p.shutdown());
}

// Walks one provider through init, shutdown and a second init, checking the initialized flag after
// each step. The second init is made to fail, and the flag must then still be false.
TEST(Provider, Lifecycle) {
  CpuExecutionProvider p;
  EXPECT_EQ(p.name(), "cpu_ep");
  EXPECT_FALSE(p.initialized());
  EXPECT_TRUE(p.init({}));
  EXPECT_TRUE(p.initialized());
  EXPECT_TRUE(p.shutdown());
  EXPECT_FALSE(p.initialized());
  // A decode-affinity selector that this host cannot honour fails init.
  setenv("CORVANE_CPU_DECODE_AFFINITY", "sideways", 1);
  auto refused = p.init({});
  // The variable belongs to the whole process and is removed before the first assertion.
  // ASSERT_FALSE returns from the test on failure and would otherwise leave it set for later
  // tests.
  unsetenv("CORVANE_CPU_DECODE_AFFINITY");
  ASSERT_FALSE(refused);
  // Looks for a part of the message, so text around it may change without breaking the test.
  EXPECT_NE(refused.error().message().find(
                "CORVANE_CPU_DECODE_AFFINITY=`sideways` is not a usable decode-affinity selector"),
            std::string::npos);
  EXPECT_FALSE(p.initialized());
}

}  // namespace
}  // namespace ostrel::cpu
