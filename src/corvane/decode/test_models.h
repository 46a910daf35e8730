// The decoder fixtures of tests/fixtures/decoder_models.py, generated once
// per test program, with helpers to open them and decode greedily.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "corvane/decode/decode_session.h"
#include "corvane/ort/env.h"
#include "corvane/ort/session.h"
#include "corvane/ort/session_config.h"
#include "corvane/runtime_config/diagnostics.h"
#include "testing/fixtures.h"

namespace corvane::decode::testing {

// Both ABI builders loop over this count, so it has to match the layers of the generated models.
inline constexpr int kLayers = 2;
// Tests compare whole token lists with the reference, so the reference line must hold exactly this
// many tokens.
inline constexpr int kGenerate = 32;

// Runs the generator on construction and keeps its result in `run`, which tests check before they
// rely on the models or token lists.
struct Models {
  velk::testing::TempDir dir{"corvane_decoder_models"};
  velk::testing::FixtureRun run;
  std::vector<int64_t> prompt;
  std::vector<int64_t> reference;
  Models() {
    run = velk::testing::run_fixture_generator("tests/fixtures/decoder_models.py", dir.path());
    // Without generated files there is nothing to read; both token lists stay empty.
    if (!run.failure.empty() || run.python_missing) return;
    std::ifstream in(dir.path() / "reference.txt");
    std::string line;
    // The order matters: the first line of the file is the prompt and the second the reference.
    for (auto* out : {&prompt, &reference}) {
      std::getline(in, line);
      std::istringstream words(line);
      for (int64_t t; words >> t;) out->push_back(t);
    }
  }
  std::string path(const std::string& name) const { return (dir.path() / (name + ".onnx")).string(); }
};

// The local static is built on the first call, so the generator runs once and later calls share
// the same files and tokens.
inline const Models& models() {
  static Models m;
  return m;
}

inline ort::OrtEnv& env() {
  // If acquiring throws, the static stays uninitialized and the next call tries again.
  static ort::OrtEnv e = [] {
    auto r = ort::OrtEnv::acquire("corvane-decode-test");
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }();
  return e;
}

inline std::shared_ptr<const ort::OrtSession> open_model(const std::string& name) {
  ort::SessionConfig c;
  c.providers = {ort::cpu_provider_spec()};
  c.intra_op_threads = 1;
  auto s = ort::create_session(env(), models().path(name), c);
  EXPECT_TRUE(s) << s.error().message();
  // A failed load has already been recorded as a test failure; callers get null and must check for
  // it.
  return s ? std::shared_ptr<const ort::OrtSession>(std::move(*s)) : nullptr;
}

// The declarations a package would make for the past/present decoders.
inline DecoderAbi kv_abi() {
  DecoderAbi abi;
  abi.kv_inputs.emplace();
  abi.kv_outputs.emplace();
  for (int l = 0; l < kLayers; ++l)
    for (const char* t : {"key", "value"}) {
      // Names alternate key and value within each layer, the order layer_kv_port_names expects
      // when it pairs entries 2i and 2i + 1.
      abi.kv_inputs->push_back("past_key_values." + std::to_string(l) + "." + t);
      abi.kv_outputs->push_back("present." + std::to_string(l) + "." + t);
    }
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  return abi;
}

// Feeds `ids` from the session's current length, then each chosen token,
// and returns `count` greedy tokens (the last one is not fed).
inline std::vector<int64_t> greedy(DecodeSession& s, std::vector<int64_t> ids, int count) {
  std::vector<int64_t> out;
  for (int i = 0; i < count; ++i) {
    const uint64_t start = s.length;
    // The mask covers cached and new tokens, the positions only the new ones: at length 5 with one
    // id, the mask has 6 ones and the position is 5.
    std::vector<int64_t> mask(start + ids.size(), 1);
    std::vector<int64_t> pos(ids.size());
    for (size_t j = 0; j < ids.size(); ++j) pos[j] = static_cast<int64_t>(start + j);
    auto t = s.step_and_sample(ids, mask, pos);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return out;
    out.push_back(*t);
    // Only the first pass feeds the whole input; later passes feed the single token just chosen.
    ids = {static_cast<int64_t>(*t)};
  }
  return out;
}

// Collects warning events while it lives.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    // The sink captures `this`, so the object must stay alive until the destructor puts the old
    // sink back. Nested captures must end in reverse order. Events are not passed on to the old
    // sink meanwhile.
    old_ = runtime_config::set_diagnostic_sink([this](const runtime_config::DiagnosticEvent& e) {
      std::lock_guard lock(mu_);
      if (e.level == runtime_config::Level::Warning) events_.push_back(e);
    });
  }
  ~CapturedWarnings() { runtime_config::set_diagnostic_sink(old_); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }
  std::vector<runtime_config::DiagnosticEvent> events() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can read it while new events arrive.
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<runtime_config::DiagnosticEvent> events_;
  runtime_config::DiagnosticSink old_;
};

using ScopedEnv = velk::testing::ScopedEnv;

}  // namespace corvane::decode::testing
