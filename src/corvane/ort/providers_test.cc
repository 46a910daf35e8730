/*
 * Checks provider resolution, plugin registration, the environment handle, session defaults and
 * session option building. Resolution tests use a made-up environment from a map, so the variables
 * set on the machine do not reach them. Others need the real ONNX Runtime library, both as the
 * loaded runtime and as a file that exists without being a plugin. Captured diagnostics show when
 * a fallback was taken. Errors are compared by full text, so rewording a message means changing it
 * here too.
 */
#include "corvane/ort/providers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corvane/ort/session.h"
#include "corvane/ort/session_config.h"
#include "corvane/ort/test_util.h"

namespace corvane::ort {
namespace {

using runtime_config::Level;
using runtime_config::RuntimeEnv;

// A name missing from the map reads as unset, while one mapped to "" reads as set but empty. The
// Metal test below depends on that difference.
RuntimeEnv env_of(std::map<std::string, std::string> vars) {
  return runtime_config::build_runtime_env([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Works for Result and Status alike and gives an empty string on success, so comparing with a
// message also proves the failure.
std::string err(const auto& s) { return s ? std::string() : s.error().message(); }

TEST(ProviderResolution, TableOfNames) {
  RuntimeEnv env = env_of({});
  // An empty name means the CPU provider.
  auto cpu = resolve_execution_providers({"", {}}, env);
  EXPECT_EQ(cpu.descriptor.id, "cpu");
  EXPECT_TRUE(std::holds_alternative<BuiltinCpu>(cpu.backend));
  EXPECT_EQ(cpu.descriptor.capabilities, (std::set<std::string>{"concurrent_run", "fixed_capacity_present_binding"}));

  auto webgpu = resolve_execution_providers({"webgpu", {}}, env);
  auto alias = resolve_execution_providers({"web_gpu", {}}, env);
  EXPECT_EQ(alias.request.name, "web_gpu");
  // The alias is kept in the request, so it is evened out first; the comparison then proves that
  // everything else matches.
  alias.request = webgpu.request;
  EXPECT_EQ(alias, webgpu);
  EXPECT_EQ(std::get<NamedProvider>(webgpu.backend), (NamedProvider{"WebGPU", "WebGpuExecutionProvider"}));
  EXPECT_TRUE(webgpu.webgpu);

  // None of these is accepted: letter case counts, "mlx" is not an alias of "metal", and "cuda:1"
  // is not split into name and device.
  for (const char* name : {"MLX", "mlx", "Cuda", "cuda:1"}) {
    auto spec = resolve_execution_providers({name, {}}, env);
    EXPECT_EQ(std::get<UnrecognizedName>(spec.backend).name, name);
    EXPECT_EQ(spec.descriptor.device_class, kDeviceUnspecified);
  }
  auto metal = resolve_execution_providers({"metal", {{"k", "v"}}}, env);
  // No library is set in this environment, so the path is empty, yet the registration name and
  // options are filled in.
  EXPECT_EQ(std::get<PluginLibrary>(metal.backend),
            (PluginLibrary{"", "onnxruntime_mlx_ep", {{"k", "v"}}, std::nullopt}));

  auto graph = env_of({{"CORVANE_CUDA_GRAPH", "1"}, {"CORVANE_WEBGPU_GRAPH_CAPTURE", "on"}});
  EXPECT_TRUE(resolve_execution_providers({"cuda", {}}, graph).graph_capture);
  EXPECT_TRUE(resolve_execution_providers({"web-gpu", {}}, graph).graph_capture);
  // Core ML has no capture switch, so the flag stays false even with both variables on.
  EXPECT_FALSE(resolve_execution_providers({"coreml", {}}, graph).graph_capture);
  EXPECT_FALSE(resolve_execution_providers({"cuda", {}}, env).graph_capture);
}

TEST(ProviderResolution, CudaDeviceIndexFromOptionOrEnvironment) {
  testing::CapturedDiagnostics diag;
  // The unusable value works as a tripwire: reading it raises a warning, so the warning count
  // tells whether the environment was consulted.
  RuntimeEnv bad = env_of({{"CORVANE_CUDA_DEVICE", "x"}});
  struct Case {
    OptionMap options;
    int32_t device;
    size_t warnings;
  };
  // "3" and "-2" parse and are used as they are, with no warning. "gpu", a missing option and " 1"
  // with its leading space fall through to the environment, which gives device 0 and one warning.
  for (const Case& c : {Case{{{"device_id", "3"}}, 3, 0}, Case{{{"device_id", "-2"}}, -2, 0},
                        Case{{{"device_id", "gpu"}}, 0, 1}, Case{{}, 0, 1}, Case{{{"device_id", " 1"}}, 0, 1}}) {
    // Clears earlier warnings so that each count belongs to one case.
    diag.events.clear();
    auto spec = resolve_execution_providers({"cuda", c.options}, bad);
    EXPECT_EQ(spec.descriptor.device_id, c.device);
    EXPECT_EQ(spec.descriptor.vendor, "NVIDIA");
    EXPECT_TRUE(spec.is_nvidia());
    EXPECT_EQ(diag.messages(Level::Warning).size(), c.warnings);
  }
}

TEST(ProviderResolution, QnnLibraryBackendAndOptions) {
  auto plain = resolve_execution_providers({"qnn", {{"a", "1"}}}, env_of({}));
  const auto& p = std::get<PluginLibrary>(plain.backend);
  // The default library is looked for beside ONNX Runtime, never in the working directory.
  EXPECT_EQ(p.library, *ort_library_directory() + "/libonnxruntime_providers_qnn.so");
  // The request's option stays in front and the default backend is appended. With no library path
  // configured, the backend is a bare file name.
  EXPECT_EQ(p.plugin_options, (OptionPairs{{"a", "1"}, {"backend_path", "libQnnHtp.so"}}));
  EXPECT_EQ(p.device, "NPU");
  EXPECT_EQ(p.registration_name, "onnxruntime_qnn_ep");

  // The backend is looked for in the directory of the configured library, not beside ONNX Runtime.
  auto in_dir = resolve_execution_providers({"qnn-htp", {}}, env_of({{"CORVANE_QNN_EP_LIB", "/opt/qnn/libqnn.so"}}));
  EXPECT_EQ(std::get<PluginLibrary>(in_dir.backend).plugin_options,
            (OptionPairs{{"backend_path", "/opt/qnn/libQnnHtp.so"}}));

  auto typed = resolve_execution_providers({"qnn", {{"Backend_Type", "gpu"}}},
                                           env_of({{"CORVANE_QNN_BACKEND_PATH", "/b.so"}}));
  // The request's key differs in case but still blocks the backend path from the environment, and
  // its spelling is kept.
  EXPECT_EQ(std::get<PluginLibrary>(typed.backend).plugin_options, (OptionPairs{{"Backend_Type", "gpu"}}));
  auto env_type = resolve_execution_providers(
      {"qnn", {{"HTP_PERFORMANCE_MODE", "burst"}}},
      env_of({{"CORVANE_QNN_BACKEND_TYPE", "htp"}, {"CORVANE_QNN_PERFORMANCE_MODE", "low"},
              {"CORVANE_QNN_VTCM_MB", "8"}, {"CORVANE_QNN_DEVICE", "gpu"}}));
  const auto& e = std::get<PluginLibrary>(env_type.backend);
  // The request's "burst" beats "low" from the environment despite the upper-case key. The backend
  // type and then the memory size are appended in the order the resolver offers them.
  EXPECT_EQ(e.plugin_options,
            (OptionPairs{{"HTP_PERFORMANCE_MODE", "burst"}, {"backend_type", "htp"}, {"vtcm_mb", "8"}}));
  // The device text reaches the plugin as written, in place of the default "NPU".
  EXPECT_EQ(e.device, "gpu");
}

TEST(PluginSpecs, InlineEntriesKeywordAndRegistrationNames) {
  // The library part before the first bar is empty, which makes the entry invalid while the list
  // still yields it.
  auto inline_list = runtime_config::parse_ep_list("plugin:|name=x");
  auto invalid = resolve_ep_request(inline_list[0], env_of({}));
  EXPECT_EQ(std::get<InvalidRequest>(invalid.backend).message,
            "Invalid CORVANE_EP inline plugin entry: plugin:<library> requires a non-empty library path");
  EXPECT_EQ(invalid.descriptor.id, "plugin");

  auto keyword = resolve_ep_request(runtime_config::parse_ep_list("plugin")[0], env_of({}));
  EXPECT_EQ(std::get<InvalidRequest>(keyword.backend).message,
            "Invalid CORVANE_EP=plugin request: CORVANE_EP_LIBRARY must name a non-empty plugin library path");

  auto env = env_of({{"CORVANE_EP", "plugin"}, {"CORVANE_EP_LIBRARY", "/x/libfoo.so"}, {"CORVANE_EP_OPTIONS", "a=1,a=2"},
                     {"CORVANE_EP_DEVICE", "Gpu"}});
  auto kw = resolve_ep_request(env.ep[0], env);
  // The backend keeps both values of "a" in order, and the registration name comes from the file
  // name.
  EXPECT_EQ(std::get<PluginLibrary>(kw.backend),
            (PluginLibrary{"/x/libfoo.so", "libfoo", {{"a", "1"}, {"a", "2"}}, "Gpu"}));
  EXPECT_EQ(kw.descriptor.device_class, kDeviceGpu);
  // The request holds a map, so only the later value of "a" survives there.
  EXPECT_EQ(kw.request.options, (OptionMap{{"a", "2"}}));

  // An unknown device leaves the class unspecified without making the request invalid. Only the
  // last extension is cut from the name.
  auto tpu = resolve_ep_request(runtime_config::parse_ep_list("plugin:/l/a.b.so|device=tpu")[0], env_of({}));
  EXPECT_EQ(tpu.descriptor.device_class, kDeviceUnspecified);
  EXPECT_EQ(std::get<PluginLibrary>(tpu.backend).registration_name, "a.b");

  struct Case {
    const char* path;
    const char* name;
  };
  // The first three paths have no usable file name and get the fallback. ".hidden" has its only
  // dot in front, so it is kept whole.
  for (const Case& c : {Case{"", "corvane_ep_plugin"}, Case{"/", "corvane_ep_plugin"}, Case{"lib/..", "corvane_ep_plugin"},
                        Case{".hidden", ".hidden"}, Case{"dir/libx.so", "libx"}})
    EXPECT_EQ(default_plugin_registration_name(c.path), c.name) << c.path;
}

TEST(PluginRegistration, MissingOrRefusedLibraries) {
  auto env = OrtEnv::acquire("corvane-test");
  ASSERT_TRUE(env);
  SessionConfig config;
  // The CPU entry takes position 0, so the failure must be reported at position 1.
  config.providers = {cpu_provider_spec(), build_plugin_spec({"plugin", {}}, "/nonexistent/libp.so", "libp", {}, "CPU")};
  auto options = build_session_options(*env, config);
  ASSERT_FALSE(options);
  // The error is a variant. A provider that cannot be added arrives as this type, with its name
  // and place in the chain.
  const auto& failure = std::get<ProviderAppendFailure>(options.error());
  EXPECT_EQ(failure.provider_name, "plugin");
  EXPECT_EQ(failure.position, 1u);
  EXPECT_EQ(failure.error.message(), "Invalid argument: execution provider plugin library not found at /nonexistent/libp.so");

  // An existing file that is not a provider library: ONNX Runtime refuses
  // it and nothing is recorded.
  std::string not_a_plugin = (testing::source_dir() / "third_party/onnxruntime/lib/libonnxruntime.so.1").string();
  auto st = register_ep_plugin(*env, nullptr, "not_a_plugin", not_a_plugin, {}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().as<OrtError::Runtime>(), nullptr) << err(st);
  // A refused library must leave no entry behind: the lookup is false and a name cannot be
  // recorded for it. Asking for its resolved name still succeeds, with an empty answer.
  EXPECT_FALSE(provider_library_registered("not_a_plugin"));
  EXPECT_EQ(err(record_resolved_provider_name("not_a_plugin", "X")),
            "Invalid argument: execution provider not_a_plugin was not registered");
  EXPECT_EQ(*resolved_provider_name("not_a_plugin"), std::nullopt);
  // The explicit length is needed, since a string built from the literal alone would end at the
  // NUL.
  EXPECT_EQ(err(register_provider_library(*env, std::string("a\0b", 3), "/p")),
            "Invalid argument: execution provider registration name contains NUL");
  EXPECT_EQ(err(register_provider_library(*env, "nul_path", std::string("/p\0q", 4))),
            "Invalid argument: execution provider library path contains NUL");
}

TEST(Environment, AcquisitionsAreCountedAndNamesChecked) {
  // The count covers the whole process, so the test checks the change and not an absolute number.
  uint64_t before = ort_env_holders();
  {
    auto a = OrtEnv::acquire("corvane-engine");
    auto b = OrtEnv::acquire("corvane-pipeline");
    ASSERT_TRUE(a && b);
    // Each acquisition counts, even with both handles alive at once under different names. Leaving
    // the scope gives both back.
    EXPECT_EQ(ort_env_holders(), before + 2);
  }
  EXPECT_EQ(ort_env_holders(), before);
  auto nul = OrtEnv::acquire(std::string("x\0y", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Invalid argument: environment name contains NUL");
  struct Case {
    const char* text;
    std::optional<uint8_t> cls;
  };
  // Outer spaces and letter case are ignored, but the rest must match exactly, so "gpu0" and an
  // empty text have no class.
  for (const Case& c : {Case{" npu ", 2}, Case{"Cpu", 0}, Case{"GPU", 1}, Case{"gpu0", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(parse_device_class(c.text), c.cls) << c.text;
}

TEST(SessionConfigDefaults, ChainFromEnvironmentAndMetalAutoSelection) {
  testing::CapturedDiagnostics diag;
  // The configured Metal library does not exist, so the chain falls back to CPU, and the check on
  // diagnostics shows that this happens silently.
  auto cpu_chain = resolve_env_session_config(env_of({{"CORVANE_METAL_EP_LIB", "/nonexistent/libmlx.so"}}));
  ASSERT_EQ(cpu_chain.providers.size(), 1u);
  EXPECT_EQ(cpu_chain.providers[0].descriptor.id, "cpu");
  EXPECT_EQ(cpu_chain.config_entries, (OptionPairs{{"session.use_env_allocators", "1"}}));
  EXPECT_EQ(cpu_chain.graph_optimization_level, 99u);
  EXPECT_TRUE(diag.events.empty());

  std::string lib = (testing::source_dir() / "third_party/onnxruntime/lib/libonnxruntime.so.1").string();
  // An empty first variable does not block the second. Any existing file will do as the library
  // here, because only the configuration is resolved and no session is built.
  auto metal = resolve_env_session_config(env_of({{"CORVANE_METAL_EP_LIB", ""}, {"CORVANE_MLX_EP_LIBRARY", lib}}));
  EXPECT_EQ(metal.providers[0].descriptor.id, "metal");
  EXPECT_EQ(diag.messages(Level::Info),
            std::vector<std::string>{"Auto-selecting the MLX/Metal execution provider (macOS default) from " + lib});

  auto from_ep = resolve_env_session_config(
      env_of({{"CORVANE_EP", "webgpu, cpu"}, {"CORVANE_ORT_SESSION_OPTIONS", "a=1,session.use_env_allocators=0"},
              {"CORVANE_EP_FALLBACK", "1"}, {"CORVANE_WEBGPU_GRAPH_CAPTURE", "1"}}));
  EXPECT_EQ(provider_chain_names(from_ep.providers), "webgpu, cpu");
  // The user's 0 for the allocator entry stays, and the default of 1 seen in the CPU chain is not
  // added.
  EXPECT_EQ(from_ep.config_entries, (OptionPairs{{"a", "1"}, {"session.use_env_allocators", "0"}}));
  EXPECT_TRUE(from_ep.allow_cpu_fallback);
  EXPECT_TRUE(from_ep.disable_webgpu_validation);
  EXPECT_TRUE(from_ep.graph_capture);
}

TEST(SessionConfigDefaults, QnnEntriesThreadsAndFallbackSwitch) {
  auto env = env_of({{"CORVANE_EP", "qnn"}, {"CORVANE_ORT_SESSION_OPTIONS", "EP.CONTEXT_ENABLE=0"},
                     {"CORVANE_QNN_CONTEXT_ENABLE", "1"}, {"CORVANE_QNN_DISABLE_CPU_FALLBACK", "1"},
                     {"CORVANE_QNN_CONTEXT_FILE", "/c.bin"}});
  auto qnn = resolve_env_session_config(env);
  // The upper-case entry from the session options blocks the context switch from the environment,
  // so its 0 stands. The entries after it were not given by the user and are filled in.
  EXPECT_EQ(qnn.config_entries, (OptionPairs{{"EP.CONTEXT_ENABLE", "0"}, {"session.disable_cpu_ep_fallback", "1"},
                                             {"ep.context_file_path", "/c.bin"}, {"session.use_env_allocators", "1"}}));

  testing::CapturedDiagnostics diag;
  SessionConfig c;
  // A rejected value counts as no setting: the result is 0 and a warning names the variable.
  EXPECT_EQ(effective_intra_op_threads(c, env_of({{"CORVANE_INTRA_OP_THREADS", "0"}})), 0);
  EXPECT_EQ(diag.messages(Level::Warning),
            std::vector<std::string>{"Ignoring invalid CORVANE_INTRA_OP_THREADS=0; expected a positive integer"});
  c.intra_op_threads = 5;
  // A thread count in the configuration wins, even beside an unusable environment value.
  EXPECT_EQ(effective_intra_op_threads(c, env_of({{"CORVANE_INTRA_OP_THREADS", "0"}})), 5);
  EXPECT_EQ(effective_intra_op_threads(SessionConfig{}, env_of({{"CORVANE_INTRA_OP_THREADS", "3"}})), 3);

  SessionConfig webgpu;
  webgpu.providers = {resolve_execution_providers({"webgpu", {}}, env_of({}))};
  EXPECT_TRUE(wants_disable_cpu_fallback(webgpu));
  // An explicit entry overrides what the provider chain would ask for, whatever the case of its
  // key.
  webgpu.config_entries = {{"SESSION.DISABLE_CPU_EP_FALLBACK", "0"}};
  EXPECT_FALSE(wants_disable_cpu_fallback(webgpu));
  SessionConfig cpu;
  cpu.providers = {cpu_provider_spec()};
  // A chain of CPU alone has no reason to forbid falling back to CPU.
  EXPECT_FALSE(wants_disable_cpu_fallback(cpu));
}

TEST(SessionOptionsBuild, ProviderNameMatchingAndAvailableList) {
  struct Case {
    const char* ort;
    const char* reported;
    bool match;
  };
  // Case is ignored and the "ExecutionProvider" ending may be missing on either side, so "WEBGPU"
  // matches the full name. The trailing X in the last case breaks that ending, so it does not
  // match.
  for (const Case& c : {Case{"WebGpuExecutionProvider", "WebGpuExecutionProvider", true},
                        Case{"WebGpuExecutionProvider", "webgpuexecutionprovider", true},
                        Case{"WebGpuExecutionProvider", "WEBGPU", true}, Case{"WebGPU", "WebGPUExecutionProvider", true},
                        Case{"WebGpuExecutionProvider", "CPUExecutionProvider", false},
                        Case{"CoreML", "CoreMLExecutionProviderX", false}})
    EXPECT_EQ(provider_name_matches(c.ort, c.reported), c.match) << c.ort << " " << c.reported;
  auto available = available_ort_providers();
  ASSERT_TRUE(available);
  EXPECT_EQ(available->back(), "CPUExecutionProvider");

  auto env = OrtEnv::acquire("corvane-test");
  SessionConfig chain;
  // Resolved with the overload that reads the process environment. The CUDA entry is second, so
  // the failure carries position 1, and the expected text assumes a build without CUDA.
  chain.providers = {resolve_execution_providers({"cpu", {}}), resolve_execution_providers({"cuda", {}})};
  auto options = build_session_options(*env, chain);
  ASSERT_FALSE(options);
  const auto& f = std::get<ProviderAppendFailure>(options.error());
  EXPECT_EQ(f.position, 1u);
  EXPECT_EQ(f.error.message(), "Invalid argument: CUDA support not compiled in; rebuild with --features cuda");

  SessionConfig entries;
  entries.providers = {cpu_provider_spec()};
  // Length 2 keeps the NUL inside the key.
  entries.config_entries = {{std::string("k\0", 2), "v"}};
  auto nul = build_session_options(*env, entries);
  ASSERT_FALSE(nul);
  // A bad entry is no provider's fault, so the variant holds a plain OrtError here.
  EXPECT_EQ(std::get<OrtError>(nul.error()).message(), "Invalid argument: session config key contains NUL");
}

}  // namespace
}  // namespace corvane::ort
