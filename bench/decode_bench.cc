// Per-token decode latency of a decoder with shared past/present buffers
// through the decode session, after a prompt of the given context length.
// Also times the bare ONNX Runtime run over a binding prepared once, so that
// the session's own per-step cost shows.
//
//   decode_bench <model.onnx> <context> <steps> <threads> <rounds>
//
// Prints one JSON object: median and best microseconds per step for the
// decode session and for the bare run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/decode/decode_session.h"
#include "corvane/ort/env.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"
#include "corvane/ort/session_config.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "decode_bench: {}\n", what);
  std::exit(1);
}

template <typename T>
T must(ort::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: decode_bench <model.onnx> <context> <steps> <threads> <rounds>");
  const std::string path = argv[1];
  const uint64_t context = std::stoull(argv[2]);
  const int steps = std::stoi(argv[3]);
  const int threads = std::stoi(argv[4]);
  const int rounds = std::stoi(argv[5]);

  auto env = must(ort::OrtEnv::acquire("decode-bench"), "environment");
  ort::SessionConfig config;
  config.providers = {ort::cpu_provider_spec()};
  config.intra_op_threads = threads;
  std::shared_ptr<const ort::OrtSession> session = must(ort::create_session(env, path, config), "session");

  decode::DecoderAbi abi;
  abi.kv_inputs.emplace();
  abi.kv_outputs.emplace();
  for (const auto& in : session->input_names())
    if (in.rfind("past_key_values.", 0) == 0) {
      abi.kv_inputs->push_back(in);
      abi.kv_outputs->push_back("present." + in.substr(std::string("past_key_values.").size()));
    }
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  const uint64_t max_length = context + static_cast<uint64_t>(steps) + 1;
  auto s = must(
      decode::build_decode_session_shared(session, {max_length, 1, decode::DecodeKvMode::SharedBuffer, nullptr}, &abi),
      "decode session");

  std::vector<int64_t> prompt(context), positions(context), mask(context, 1);
  for (uint64_t i = 0; i < context; ++i) {
    prompt[i] = static_cast<int64_t>((i * 7 + 3) % 64);
    positions[i] = static_cast<int64_t>(i);
  }
  const uint32_t first = must(s->step_and_sample(prompt, mask, positions), "prefill");
  // Grow to the full length once so that growth stays out of the timing.
  must(decode::ensure_kv_capacity(*s, max_length), "capacity");

  std::vector<double> session_us, bare_us;
  for (int r = 0; r < rounds; ++r) {
    if (!decode::rewind_kv(*s, context)) die("rewind");
    int64_t token = first;
    std::vector<int64_t> m(context, 1);
    auto t0 = Clock::now();
    for (int i = 0; i < steps; ++i) {
      m.push_back(1);
      const int64_t ids[1] = {token};
      const int64_t pos[1] = {static_cast<int64_t>(s->length)};
      token = must(s->step_and_sample(ids, m, pos), "step");
    }
    session_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / steps);

    // The bare run: one single-token step bound once and run again as is.
    auto ids = must(ort::OrtTensor::from_vec_i64({token}, {1, 1}), "ids");
    auto pos = must(ort::OrtTensor::from_vec_i64({static_cast<int64_t>(context)}, {1, 1}), "positions");
    auto bare_mask = must(ort::OrtTensor::from_vec_i64(std::vector<int64_t>(context + 1, 1),
                                                       {1, static_cast<int64_t>(context + 1)}), "mask");
    auto binding = must(ort::IoBinding::make(session), "binding");
    auto cpu = must(ort::OrtMemoryInfo::cpu(), "memory info");
    if (!binding.bind_input("input_ids", ids) || !binding.bind_input("attention_mask", bare_mask) ||
        !binding.bind_input("position_ids", pos) || !binding.bind_output_to_device("logits", cpu))
      die("bare binding");
    for (const auto& pair : s->kv_pairs)
      if (!binding.bind_input(pair.input_name, *s->kv_tensors.at(pair.input_name)) ||
          !binding.bind_output(pair.output_name, *s->kv_tensors.at(pair.input_name)))
        die("bare KV binding");
    auto t1 = Clock::now();
    for (int i = 0; i < steps; ++i)
      if (!session->run_with_binding(binding)) die("bare run");
    bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / steps);
  }
  fmt::print("{{\"session_us_median\": {:.2f}, \"session_us_best\": {:.2f}, \"bare_us_median\": {:.2f}, "
             "\"bare_us_best\": {:.2f}}}\n",
             median(session_us), *std::min_element(session_us.begin(), session_us.end()), median(bare_us),
             *std::min_element(bare_us.begin(), bare_us.end()));
  return 0;
}
