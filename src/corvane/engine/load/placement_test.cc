/*
 * Pins how hints stored in an ONNX model's metadata become device placement and memory limits, and
 * how unusable hints are reported. The early tests take the steps apart: parsing raw entries,
 * scanning a model written to a temporary directory, converting arena sizes, reading device values
 * and rewriting the provider chain. LoadStepAppliesEveryHint then runs the scan and the hint steps
 * together through one call. Tables of cases carry the edge values, and an empty error string in a
 * row means that the call must succeed. Log output is checked through an EventRecorder created
 * before the call under test.
 */
#include "corvane/engine/load/placement.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/test_util.h"
#include "testing/fixtures.h"

namespace corvane::engine::load {
namespace {

using runtime_config::Level;
using test::model_text;
using test::node;
using test::props;
using test::write_file;
using velk::testing::TempDir;

// Start and expected chains both pass through the same resolver, so a test compares fully resolved
// providers and not bare requests. The order of the requests is kept, because the first provider
// is the preferred one.
ort::SessionConfig chain(const std::vector<ort::ProviderRequest>& requests) {
  ort::SessionConfig config;
  for (const auto& r : requests) config.providers.push_back(ort::resolve_execution_providers(r));
  return config;
}

// Provider options are text, so the index is converted: cuda(2) carries device_id "2".
ort::ProviderRequest cuda(int id) { return {"cuda", {{"device_id", std::to_string(id)}}}; }

TEST(Providers, RegistrationNameOfTheFirstProvider) {
  // Known short names map to a fixed registration name, as metal does to MlxExecutionProvider. A
  // name that already ends in ExecutionProvider stays as it is, and other names get that suffix
  // unchanged in case, so "Cuda" misses the cuda entry and does not become CUDAExecutionProvider.
  const std::pair<const char*, const char*> cases[] = {
      {"cpu", "CPUExecutionProvider"},          {"cuda", "CUDAExecutionProvider"},
      {"metal", "MlxExecutionProvider"},        {"core-ml", "CoreMLExecutionProvider"},
      {"core_ml", "CoreMLExecutionProvider"},   {"web_gpu", "WebGpuExecutionProvider"},
      {"QNNExecutionProvider", "QNNExecutionProvider"},
      {"ExecutionProvider", "ExecutionProvider"},  // 17 bytes: kept
      {"Cuda", "CudaExecutionProvider"},        // names match case-sensitively
      {"qnn", "qnnExecutionProvider"},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(provider_registration_name(name), expected) << name;
  // An empty chain has no preferred provider, which is a missing value and not an empty name.
  EXPECT_EQ(preferred_provider_name(ort::SessionConfig{}), std::nullopt);
  ort::SessionConfig config;
  // Both specs carry the same BuiltinCpu part, so the expected name can come only from the request
  // name and from metal standing before cpu.
  config.providers.push_back(ort::ProviderSpec{ort::ProviderRequest{"metal", {}}, {}, ort::BuiltinCpu{}});
  config.providers.push_back(ort::ProviderSpec{ort::ProviderRequest{"cpu", {}}, {}, ort::BuiltinCpu{}});
  EXPECT_EQ(preferred_provider_name(config), "MlxExecutionProvider");
}

using ostrel::loader::NodePath;
using ostrel::loader::RawHintEntry;

// The sibling index is fixed at 0, so entries with the same name address the same node. Precedence
// tells apart entries for that node that come from different declarations.
RawHintEntry on_node(const std::string& name, std::string key, std::string value, uint8_t precedence = 0) {
  return RawHintEntry{RawHintEntry::Node{NodePath::root(name, 0)}, std::move(key), std::move(value), precedence};
}

TEST(MetadataHints, IgnoredHintsAreLoggedAndForcedConflictsRefused) {
  // Six entries give three diagnostics. The first is the unknown model key, the second the
  // strength on n1, which is capitalised and has no device beside it. The third is n2, forced to
  // cpu at precedence 0 and to cuda at precedence 1: precedence does not settle a conflict between
  // two forced hints.
  const MetadataHints hints = MetadataHints::parse({
      {RawHintEntry::Model{}, "ostrel.bogus", "1"},
      on_node("n1", "ostrel.device.strength", "Force"),
      on_node("n2", "ostrel.device", "cpu", 0),
      on_node("n2", "ostrel.device.strength", "force", 0),
      on_node("n2", "ostrel.device", "cuda", 1),
      on_node("n2", "ostrel.device.strength", "force", 1),
  });
  // An assertion and not an expectation, since the checks below rely on these three diagnostics
  // being there.
  ASSERT_EQ(hints.diagnostics.size(), 3u);
  test::EventRecorder events;
  log_ignored_hints(hints);
  EXPECT_TRUE(events.has(Level::Warning, "Ignoring unrecognized ONNX runtime metadata hint"));
  EXPECT_TRUE(events.has(Level::Warning, "Ignoring malformed ONNX runtime metadata hint"));
  EXPECT_TRUE(events.has(Level::Error, "Conflicting forced ONNX runtime placement hints."));
  // Logging gives exactly one event for each diagnostic, so nothing is reported twice or dropped.
  EXPECT_EQ(events.events.size(), hints.diagnostics.size());
  // Parsing itself does not fail on a conflict; it only records it. The refusal comes from this
  // separate check, which a caller has to make.
  EXPECT_EQ(check_placement_conflict(hints).error().render(),
            "ONNX model metadata contains conflicting forced placement hints; remove one of the contradictory "
            "ostrel.device declarations");
  EXPECT_TRUE(check_placement_conflict(MetadataHints::parse({})));
}

TEST(MetadataHints, ScanReachesModelNodesAndSubgraphs) {
  TempDir dir;
  // The Relu has no name, so its path falls back to its position, <node:0>. The Add sits in the
  // body of the Loop, and its path joins the outer node, the subgraph attribute and its own name:
  // loop/body/inner.
  const std::string nodes =
      node("Relu", "", props({{"ostrel.device", "cpu"}})) +
      node("Loop", "loop", test::body(node("Add", "inner", props({{"ostrel.device", "cuda:1"}, {"ostrel.device.strength", "force"}}))));
  const std::string text = model_text(nodes, props({{"ostrel.memory.arena_cpu_mb", "64"}}));
  // The second spelling shows that the extension which selects the text format is matched without
  // regard to case.
  for (const char* name : {"m.textproto", "m.TEXTPROTO"}) {
    write_file(dir.path() / name, text);
    auto hints = scan_model_metadata_hints(dir.path() / name);
    ASSERT_TRUE(hints) << hints.error().render();
    EXPECT_EQ(hints->arena_cpu_mb, 64);
    std::vector<std::string> placed;
    // Each node becomes one string such as "loop/body/inner=cuda:1!", where the mark stands for
    // force. Comparing whole vectors also fixes the order in which the nodes are iterated.
    for (const auto& [path, n] : hints->nodes)
      placed.push_back(path.path.text() + "=" + n.device.value_or("-") + (n.forced.value_or(false) ? "!" : ""));
    EXPECT_EQ(placed, (std::vector<std::string>{"<node:0>=cpu", "loop/body/inner=cuda:1!"}));
  }

  const auto missing = dir.path() / "missing.onnx";
  const std::string open_error = scan_model_metadata_hints(missing).error().render();
  // A result of 0 from rfind with start position 0 means "begins with". Only the prefix is
  // compared, because the reason after it comes from the system and may differ between platforms.
  EXPECT_EQ(open_error.rfind("Failed to open ONNX model '" + missing.string() + "' for metadata-hint scanning: ", 0), 0u)
      << open_error;
  // The length is passed explicitly because the data starts with a zero byte; without it the
  // string would end there and the file would be empty. That zero byte is read as a field tag, and
  // 0 is no valid tag.
  write_file(dir.path() / "bad.onnx", std::string("\x00\x01", 2));
  EXPECT_EQ(scan_model_metadata_hints(dir.path() / "bad.onnx").error().render(),
            "Failed to decode ONNX metadata hints: failed to decode Protobuf message: invalid tag value: 0");
  // Text that breaks off inside a node has to fail with the wording for reading, which differs
  // from the wording for opening and for binary decoding.
  write_file(dir.path() / "bad.textproto", "graph { node { op_type: ");
  const std::string read_error = scan_model_metadata_hints(dir.path() / "bad.textproto").error().render();
  EXPECT_EQ(read_error.rfind("Failed to read ONNX metadata hints: ", 0), 0u) << read_error;
  // A model without hints scans to nothing.
  write_file(dir.path() / "plain.textproto", model_text(node("Relu", "r")));
  // The absence of hints is a success with empty results, so a caller needs no special case for
  // ordinary models.
  auto plain = scan_model_metadata_hints(dir.path() / "plain.textproto");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->diagnostics.empty());
  EXPECT_TRUE(plain->nodes.empty());
}

TEST(ArenaHints, ReplaceOnlyDefaultLimits) {
  // Only the GPU limit varies at the start; the host limit begins at its default in every row. In
  // rows with an error the two wanted limits are fillers that the loop does not check.
  struct Case {
    const char* name;
    ResourceLimit gpu;
    std::optional<int64_t> gpu_mb;
    std::optional<int64_t> cpu_mb;
    ResourceLimit want_gpu;
    ResourceLimit want_host;
    std::string error;
  };
  const ResourceLimit dg = default_gpu_limit();
  const ResourceLimit dh = default_host_limit();
  // Hints count in units of 2^20 bytes, so 2 becomes 2097152 bytes. A hint of 2^44 would need 2^64
  // bytes, one more than 64 bits can hold, and is refused, while 2^44 - 1 gives 2^64 - 2^20 and
  // still fits. Zero is a real limit of no bytes, not a missing hint. A start limit other than the
  // default, whether in bytes or as a fraction, stays untouched.
  const Case cases[] = {
      {"zero", dg, 0, std::nullopt, ResourceLimit::of_bytes(0), dh, ""},
      {"both", dg, 2, 3, ResourceLimit::of_bytes(2 << 20), ResourceLimit::of_bytes(3 << 20), ""},
      {"configured bytes win", ResourceLimit::of_bytes(7), 2, std::nullopt, ResourceLimit::of_bytes(7), dh, ""},
      {"other fraction wins", ResourceLimit::of_fraction(0.5), 2, std::nullopt, ResourceLimit::of_fraction(0.5), dh, ""},
      {"negative", dg, -1, std::nullopt, dg, dh, "ostrel.memory.arena_gpu_mb must be a non-negative integer, got -1"},
      {"too large", dg, std::nullopt, int64_t{1} << 44, dg, dh,
       "ostrel.memory.arena_cpu_mb is too large to represent in bytes: 17592186044416"},
      {"largest", dg, (int64_t{1} << 44) - 1, std::nullopt, ResourceLimit::of_bytes(((uint64_t{1} << 44) - 1) << 20), dh,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataHints hints;
    hints.arena_gpu_mb = c.gpu_mb;
    hints.arena_cpu_mb = c.cpu_mb;
    // The limits are changed in place, so each row works on fresh copies and cannot affect the
    // next.
    ResourceLimit gpu = c.gpu, host = dh;
    auto r = apply_arena_hints(gpu, host, hints);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(gpu, c.want_gpu);
      EXPECT_EQ(host, c.want_host);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(PlacementHints, DeviceValues) {
  const std::string indices = "; expected cpu, gpu, gpu:<index>, cuda, or cuda:<index>";
  const std::string engine = "; this engine currently supports cpu and cuda placement";
  // Blanks around the value and letter case are ignored, gpu is another word for cuda, and a
  // missing index means 0. An index has to fit 32 unsigned bits: 4294967295 passes and 4294967296
  // does not. A bad index on gpu or cuda gets the message that lists the accepted forms, while
  // cpu:1 and npu get the one naming the supported devices.
  const std::pair<std::string, std::string> cases[] = {
      {"cpu", "cpu"},           {" CPU:0 ", "cpu"},          {"gpu", "cuda:0"},     {"CUDA", "cuda:0"},
      {" GPU:2 ", "cuda:2"},    {"cuda:+7", "cuda:7"},       {"cuda:4294967295", "cuda:4294967295"},
      {"gpu:", "unsupported ostrel.device value gpu:" + indices},
      {"cuda:-1", "unsupported ostrel.device value cuda:-1" + indices},
      {"cuda:4294967296", "unsupported ostrel.device value cuda:4294967296" + indices},
      {"cuda:x", "unsupported ostrel.device value cuda:x" + indices},
      {"cpu:1", "unsupported ostrel.device value cpu:1" + engine},
      {"npu", "unsupported ostrel.device value npu" + engine},
  };
  for (const auto& [value, expected] : cases) {
    auto d = parse_hinted_device(value);
    // One column serves both outcomes, since a parsed device and an error each render to text that
    // can be compared directly.
    EXPECT_EQ(d ? d->render() : d.error().render(), expected) << value;
  }
}

// Fills the node table directly and skips the parser, so no diagnostics arise and conflicts
// between nodes are left for apply_placement_hints to find. The scope is the key, so a name listed
// twice would keep only its last entry.
MetadataHints device_hints(const std::vector<std::tuple<std::string, std::string, HintStrength>>& entries) {
  MetadataHints hints;
  for (const auto& [scope, value, strength] : entries) {
    NodeHints& n = hints.nodes[ostrel::loader::HintScope{ostrel::loader::HintScope::Kind::Node, NodePath::root(scope, 0), {}}];
    n.device = value;
    n.forced = strength == HintStrength::Force;
  }
  return hints;
}

TEST(PlacementHints, AppliedToTheProviderChain) {
  constexpr auto F = HintStrength::Force;
  constexpr auto P = HintStrength::Prefer;
  struct Case {
    const char* name;
    MetadataHints hints;
    bool programmatic;
    std::vector<ort::ProviderRequest> start;
    std::vector<ort::ProviderRequest> expected;  // unchanged when equal to start
    std::string error;
  };
  const std::vector<ort::ProviderRequest> cpu_chain = {{"cpu", {}}};
  // Devices are compared after parsing, so "cuda" and "gpu:0" count as one. A sole device replaces
  // the chain; two different preferred ones leave it alone, and two different forced ones are
  // refused. The error lists cpu before cuda:0 although the cuda node comes first, so the list
  // does not follow the nodes. A programmatic chain is not rewritten: a forced device may stand
  // anywhere in it, here second, and an unmet preference is dropped.
  const std::vector<Case> cases = {
      {"two forced cuda collapse", device_hints({{"a", "cuda", F}, {"b", "gpu:0", F}}), false, cpu_chain, {cuda(0)}, ""},
      {"forced gpu:2 with blanks", device_hints({{"a", " GPU:2 ", F}}), false, cpu_chain, {cuda(2)}, ""},
      {"forced cpu replaces", device_hints({{"a", "cpu", F}}), false, {cuda(0)}, {{"cpu", {}}}, ""},
      {"one preferred device", device_hints({{"a", "cuda:1", P}}), false, cpu_chain, {cuda(1)}, ""},
      {"two preferred devices change nothing", device_hints({{"a", "cuda:1", P}, {"b", "cpu", P}}), false, cpu_chain,
       cpu_chain, ""},
      {"preferred npu skipped", device_hints({{"a", "npu", P}}), false, cpu_chain, cpu_chain, ""},
      {"forced npu", device_hints({{"a", "npu", F}}), false, cpu_chain, {},
       "unsupported ostrel.device value npu; this engine currently supports cpu and cuda placement"},
      {"forced cuda and cpu", device_hints({{"a", "cuda", F}, {"b", "cpu", F}}), false, cpu_chain, {},
       "ONNX model metadata forces nodes onto multiple devices (cpu, cuda:0), but the decoder session currently "
       "supports one execution provider; use a homogeneous placement or remove force"},
      {"programmatic chain satisfies", device_hints({{"a", "cuda:1", F}}), true, {{"cpu", {}}, cuda(1)},
       {{"cpu", {}}, cuda(1)}, ""},
      {"programmatic unsatisfied preference ignored", device_hints({{"a", "cuda:1", P}}), true, cpu_chain, cpu_chain,
       ""},
      {"programmatic forced mismatch", device_hints({{"a", "cuda:1", F}}), true, {cuda(0)}, {},
       "ONNX model metadata forces placement on cuda:1, but programmatic session options select cuda; force hints "
       "cannot be overridden"},
      {"programmatic empty chain", device_hints({{"a", "cpu", F}}), true, {}, {},
       "ONNX model metadata forces placement on cpu, but programmatic session options select no execution provider; "
       "force hints cannot be overridden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder events;
    ort::SessionConfig config = chain(c.start);
    auto r = apply_placement_hints(config, c.hints, c.programmatic);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
      // Rows with an error end here, so the table says nothing about the chain after a refusal.
      continue;
    }
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(config.providers, chain(c.expected).providers);
    // The warning check is tied to the row by its text; renaming the row without changing this
    // line would silently switch the check off.
    if (std::string(c.name) == "preferred npu skipped") {
      EXPECT_TRUE(events.has(Level::Warning, "Ignoring unsupported preferred ONNX runtime device"));
    }
  }
}

TEST(DeviceLimit, OffloadPlansAreRefusedOnAccelerators) {
  using MemoryStrategyKind = governor::MemoryStrategy;
  struct Case {
    MemoryStrategyKind strategy;
    bool offload;
    bool accelerator;
    bool ok;
  };
  // With an accelerator, dynamic residency and MoE routing are refused even with the offload flag
  // off, and Compatibility only with it on. FullResident passes despite the flag, and without an
  // accelerator the same kind of plan is accepted.
  const Case cases[] = {
      {MemoryStrategyKind::FullResident, true, true, true},
      {MemoryStrategyKind::Compatibility, false, true, true},
      {MemoryStrategyKind::Unknown, false, true, true},
      {MemoryStrategyKind::Compatibility, true, true, false},
      {MemoryStrategyKind::DynamicWeightResidency, false, true, false},
      {MemoryStrategyKind::MoeRoutingAware, false, true, false},
      {MemoryStrategyKind::DynamicWeightResidency, true, false, true},
  };
  for (const Case& c : cases) {
    governor::MemoryStrategyPlan plan;
    plan.strategy = c.strategy;
    plan.application.weight_offload_enabled = c.offload;
    // Only the weight size is set. The device limit keeps its initial value, which is why the
    // expected message speaks of 0 bytes.
    plan.total_weight_bytes = 1000;
    auto r = check_weights_fit_device_limit(plan, c.accelerator);
    EXPECT_EQ(r.has_value(), c.ok) << governor::name_of(c.strategy);
    if (!r) {
      EXPECT_EQ(r.error().render(),
                "model weights require 1000 bytes of device memory, but --vram-limit / "
                "serving.memory.limits.vram_limit allows 0 bytes and this backend cannot automatically offload "
                "weights; select the native CUDA backend for automatic weight offload or raise the VRAM limit");
    }
  }
  EXPECT_FALSE(has_accelerator_provider(chain({{"cpu", {}}})));
  // The accelerator counts although cpu stands before it, so the whole chain matters and not just
  // the preferred provider.
  EXPECT_TRUE(has_accelerator_provider(chain({{"cpu", {}}, cuda(0)})));
}

TEST(CudaGraphCapture, WarnsForTopLevelControlFlow) {
  TempDir dir;
  // The three models separate the conditions: a standard Loop at the top level, an If hidden in
  // the body of a custom node, and a node called Loop that belongs to another operator domain.
  // Only the first one counts as control flow.
  write_file(dir.path() / "loop.textproto", model_text(node("Loop", "l", test::body(node("Relu", "r")))));
  write_file(dir.path() / "nested.textproto",
             model_text(node("Custom", "c", "domain: \"my.ops\" " + test::body(node("If", "i")))));
  write_file(dir.path() / "custom_loop.textproto", model_text(node("Loop", "l", "domain: \"my.ops\"")));
  const std::string warning = "ORT CUDA graph capture was explicitly enabled for model '{}', but it contains "
                              "control-flow nodes (If/Loop/Scan); capture may fail or run substantially slower";
  struct Case {
    const char* model;
    bool capture;
    bool cuda;
    bool warns;
  };
  // A model that cannot be read warns like one with control flow. The last two rows use the Loop
  // model again with capture off and then with a cpu chain, to show that both capture and CUDA are
  // needed.
  const Case cases[] = {
      {"loop.textproto", true, true, true},     {"missing.onnx", true, true, true},
      {"nested.textproto", true, true, false},  {"custom_loop.textproto", true, true, false},
      {"loop.textproto", false, true, false},   {"loop.textproto", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ort::SessionConfig config = chain(c.cuda ? std::vector<ort::ProviderRequest>{cuda(0)}
                                             : std::vector<ort::ProviderRequest>{{"cpu", {}}});
    config.graph_capture = c.capture;
    test::EventRecorder events;
    const auto path = dir.path() / c.model;
    warn_cuda_graph_control_flow(config, path);
    // The pattern is an ordinary string and not a compile-time constant, so fmt::runtime is needed
    // to pass it to fmt::format.
    EXPECT_EQ(events.has(Level::Warning, fmt::format(fmt::runtime(warning), path.string())), c.warns);
    // Counting the events also proves that the unreadable model causes no second message of its
    // own.
    EXPECT_EQ(events.events.size(), c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvane::engine::load

namespace corvane::engine::load {
namespace {

// Runs the combined step on one file holding a forced device, both arena sizes and an unknown key,
// so that the effects of the single steps are seen side by side.
TEST(PlacementHints, LoadStepAppliesEveryHint) {
  TempDir dir;
  const auto model = dir.path() / "decoder.textproto";
  write_file(model, model_text(node("Add", "a", props({{"ostrel.device", "cuda:1"}, {"ostrel.device.strength", "force"}})),
                               props({{"ostrel.memory.arena_gpu_mb", "1"}, {"ostrel.memory.arena_cpu_mb", "2"},
                                      {"ostrel.unknown", "x"}})));
  // The observer flag changes just one result: the GPU limit keeps its default and the hint of 1,
  // worth 1048576 bytes, is not used. The host limit and the placement come out the same in both
  // runs.
  for (bool observer : {false, true}) {
    SCOPED_TRACE(observer ? "with observer" : "without observer");
    ResourceLimit gpu = default_gpu_limit(), host = default_host_limit();
    ort::SessionConfig config = chain({{"cpu", {}}});
    test::EventRecorder events;
    auto r = apply_model_metadata_hints(model, gpu, host, config, false, observer);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(gpu, observer ? default_gpu_limit() : ResourceLimit::of_bytes(1 << 20));
    EXPECT_EQ(host, ResourceLimit::of_bytes(2 << 20));
    EXPECT_EQ(config.providers, chain({cuda(1)}).providers);
    // An unknown hint is only logged; the step still succeeds and applies the others.
    EXPECT_TRUE(events.has(Level::Warning, "Ignoring unrecognized ONNX runtime metadata hint"));
  }

  // A forced device the engine cannot place stops the step.
  write_file(model, model_text(node("Add", "a", props({{"ostrel.device", "npu"}, {"ostrel.device.strength", "force"}}))));
  ResourceLimit gpu = default_gpu_limit(), host = default_host_limit();
  ort::SessionConfig config = chain({{"cpu", {}}});
  auto refused = apply_model_metadata_hints(model, gpu, host, config, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "unsupported ostrel.device value npu; this engine currently supports cpu and cuda placement");
  // After the refusal the provider chain is still the one passed in.
  EXPECT_EQ(config.providers, chain({{"cpu", {}}}).providers);
}

}  // namespace
}  // namespace corvane::engine::load
