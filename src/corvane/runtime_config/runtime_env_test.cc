/*
 * Checks the parsing rules on made-up variables. Most tests pass a map to build_runtime_env
 * through env_of, so they neither read nor change the real environment, and a few call the parsers
 * directly. Warnings are collected by a temporary diagnostic sink and compared by count and text.
 * The snapshot test is the one that touches the process environment, because it has to show that
 * later changes are not seen.
 */
#include "corvane/runtime_config/runtime_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "corvane/runtime_config/diagnostics.h"

namespace corvane::runtime_config {
namespace {

RuntimeEnv env_of(std::map<std::string, std::string> vars) {
  // Capturing by reference is enough, because the reader is used up before build_runtime_env
  // returns and the result owns its strings.
  return build_runtime_env([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Collects diagnostics while in scope and puts the earlier sink back at the end, also when an
// assertion leaves the test early. The sink holds this object's address, so the object must stay
// where it was made.
struct Captured {
  std::vector<DiagnosticEvent> events;
  DiagnosticSink old;
  Captured() {
    old = set_diagnostic_sink([this](const DiagnosticEvent& e) { events.push_back(e); });
  }
  ~Captured() { set_diagnostic_sink(old); }
};

EpRequest named(std::string name, OptionMap options = {}) {
  EpRequest r;
  r.named = {std::move(name), std::move(options)};
  return r;
}

TEST(ProviderList, BlankValuesGiveTheCpuChainAndNamesAreLowerCased) {
  for (const char* blank : {"", "   ", " , ,, "}) {
    auto env = env_of({{"CORVANE_EP", blank}, {"CORVANE_METAL_EP_LIB", "/x"}});
    EXPECT_EQ(env.ep, std::vector<EpRequest>{named("cpu")}) << "'" << blank << "'";
  }
  // Unset gives an empty list, unlike the blank values above, which give the CPU entry.
  EXPECT_TRUE(env_of({}).ep.empty());
  // One bad byte discards the whole list, so "cpu" is not rescued from it.
  EXPECT_TRUE(env_of({{"CORVANE_EP", "cpu\xff"}}).ep.empty());
  EXPECT_EQ(parse_ep_list(" , WebGPU ,"), std::vector<EpRequest>{named("webgpu")});
  EXPECT_EQ(parse_ep_list("cuda:1"), std::vector<EpRequest>{named("cuda:1")});
}

TEST(ProviderList, InlinePluginFields) {
  // Covers the tolerated oddities in one entry: blanks around every part, keys in any case,
  // "opt.=x" dropped for its empty option name, "junk" dropped for lacking '=', and "opt.k=" kept
  // with an empty value.
  auto list = parse_ep_list(" Plugin  : /opt/libp.so | NAME = reg | device= gpu |opt.=x| junk |opt. Mode =Fast|opt.k=");
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0];
  ASSERT_EQ(r.kind, EpRequest::Kind::InlinePlugin);
  EXPECT_EQ(r.plugin.library, "/opt/libp.so");
  EXPECT_EQ(r.plugin.registration_name, "reg");
  EXPECT_EQ(r.plugin.device, "gpu");
  EXPECT_EQ(r.plugin.options, (OptionPairs{{"Mode", "Fast"}, {"k", ""}}));
  // A missing library path is not rejected by the parser; the entry comes back with an empty
  // string.
  auto empty = parse_ep_request("plugin:|name=a");
  EXPECT_EQ(empty.kind, EpRequest::Kind::InlinePlugin);
  EXPECT_EQ(empty.plugin.library, "");
}

TEST(ProviderList, EpOptionsMergeIntoNamedEntriesLastWins) {
  // "noeq" has no '=' and "=v" has no key, so both vanish. The pair list still holds "a" twice,
  // while the named entry's map keeps "2".
  auto env = env_of({{"CORVANE_EP", "cuda,plugin:/l.so"}, {"CORVANE_EP_OPTIONS", "a=1, noeq ,=v, a = 2 ,b="}});
  EXPECT_EQ(env.ep_options, (OptionPairs{{"a", "1"}, {"a", "2"}, {"b", ""}}));
  EXPECT_EQ(env.ep[0].named.options, (OptionMap{{"a", "2"}, {"b", ""}}));
  EXPECT_TRUE(env.ep[1].plugin.options.empty());
}

TEST(Settings, DeviceIndexAttentionAndThreadsWarnOnEveryRead) {
  Captured cap;
  struct Case {
    std::optional<std::string> value;
    uint32_t device;
    bool warns;
  };
  for (const Case& c : {Case{std::nullopt, 0, false}, Case{" 3 ", 3, false}, Case{"+2", 2, false},
                        Case{"-1", 0, true}, Case{"", 0, true}, Case{"gpu", 0, true}}) {
    cap.events.clear();
    std::map<std::string, std::string> vars;
    if (c.value) vars["CORVANE_CUDA_DEVICE"] = *c.value;
    auto env = env_of(vars);
    EXPECT_EQ(cuda_device_from_env(env), c.device);
    // The second identical read is deliberate: a bad value has to produce two events, not one
    // warning per process.
    EXPECT_EQ(cuda_device_from_env(env), c.device);
    EXPECT_EQ(cap.events.size(), c.warns ? 2u : 0u) << c.value.value_or("<unset>");
  }
  cap.events.clear();
  auto env = env_of({{"CORVANE_CUDA_DEVICE", " -4"}});
  cuda_device_from_env(env);
  ASSERT_EQ(cap.events.size(), 1u);
  // The blank before -4 survives in the message, since the stored invalid text is the raw value
  // and not the trimmed one.
  EXPECT_EQ(cap.events[0].message,
            "Ignoring invalid CORVANE_CUDA_DEVICE= -4; expected a non-negative integer, using device 0");
  EXPECT_EQ(cap.events[0].level, Level::Warning);

  cap.events.clear();
  EXPECT_EQ(cuda_attention_from_env(env_of({{"CORVANE_CUDA_ATTENTION", "OPTIMIZED"}})), CudaAttentionMode::Auto);
  EXPECT_EQ(cuda_attention_from_env(env_of({{"CORVANE_CUDA_ATTENTION", " Fused"}})), CudaAttentionMode::Fused);
  EXPECT_EQ(cuda_attention_from_env(env_of({{"CORVANE_CUDA_ATTENTION", ""}})), CudaAttentionMode::Auto);
  // The three accepted spellings above, the empty one among them, must not have warned.
  EXPECT_TRUE(cap.events.empty());
  EXPECT_EQ(cuda_attention_from_env(env_of({{"CORVANE_CUDA_ATTENTION", "flash"}})), CudaAttentionMode::Auto);
  ASSERT_EQ(cap.events.size(), 1u);
  EXPECT_EQ(cap.events[0].message,
            "Ignoring invalid CORVANE_CUDA_ATTENTION=flash; expected 'auto', 'fused', or 'unfused'");

  EXPECT_EQ(env_of({{"CORVANE_INTRA_OP_THREADS", " 4"}}).intra_op_threads.value, 4);
  // Zero parses as a number but is not a usable count, so it lands in the invalid text.
  auto zero = env_of({{"CORVANE_INTRA_OP_THREADS", "0"}}).intra_op_threads;
  EXPECT_FALSE(zero.value);
  EXPECT_EQ(zero.invalid, "0");
}

TEST(Settings, SwitchKindsAndPaths) {
  // The empty first path variable makes the second one count, and its leading blank and non-UTF-8
  // byte must survive. The blank in " 1" defeats the exact match of the profile switch, while " ON
  // " passes the trimming one.
  auto env = env_of({{"CORVANE_PROFILE", " 1"}, {"CORVANE_DEVICE_KV", " ON "}, {"CORVANE_EP_FALLBACK", "yes"},
                     {"CORVANE_METAL_EP_LIB", ""}, {"CORVANE_MLX_EP_LIBRARY", " /m lib\xff"},
                     {"CORVANE_QNN_BACKEND_TYPE", "  htp "}, {"CORVANE_TRACE", ""}});
  EXPECT_FALSE(env.profile);
  EXPECT_TRUE(env.device_kv);
  EXPECT_TRUE(env.ep_fallback);
  EXPECT_EQ(env.metal_ep_lib, " /m lib\xff");
  EXPECT_EQ(env.qnn_backend_type, "htp");
  EXPECT_FALSE(env.trace);
  EXPECT_FALSE(env_of({{"CORVANE_PROFILE", "on"}}).profile);
  EXPECT_FALSE(env_of({{"CORVANE_PROFILE", "TRUE"}}).profile);
  EXPECT_TRUE(env_of({{"CORVANE_PROFILE", "yes"}}).profile);
}

TEST(Snapshot, LaterChangesHaveNoEffect) {
  const RuntimeEnv& first = runtime_env();
  bool before = first.device_kv;
  ::setenv("CORVANE_DEVICE_KV", before ? "0" : "1", 1);
  EXPECT_EQ(runtime_env().device_kv, before);
  // Equal addresses prove that the same object is returned, not an equal copy.
  EXPECT_EQ(&runtime_env(), &first);
  ::unsetenv("CORVANE_DEVICE_KV");
}

TEST(Text, LossyUtf8ReplacesEachBadSequence) {
  // The literal is split after \xff because "b" is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A three-byte character cut after two bytes gives one replacement, not one per byte.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace corvane::runtime_config
