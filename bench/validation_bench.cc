// Metadata validation: time to validate a large workflow document (hundreds
// of components, state cells and steps, nested loops and branches), read once
// and validated repeatedly. Prints the time per validation and the number of
// messages (a sound document yields none; a second variant yields one per
// component).
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <string>

#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validation.h"

using namespace corvane::metadata;
using Clock = std::chrono::steady_clock;

namespace {

// `layers` decoder blocks, each an ONNX component with two ports and a state
// cell bound to a state service group, invoked in a loop body with an emit
// per block, plus a branch per block.
std::string make_document(int layers, bool faulty) {
  std::string d = "schema_version: \"1.8\"\npipeline:\n  workflow:\n    manifest: {}\n";
  d += "    publication_mode: commit_only\n";
  d += "    inputs:\n      prompt:\n        contract: {dtype: int64, shape: [batch, seq], batch_layout: {kind: "
       "request_aligned, axis: 0}}\n        role: {kind: runtime, version: \"1\", role: prompt_tokens}\n"
       "        source: {kind: request}\n";
  // The per-row serving controls.
  const std::string rows = "batch_layout: {kind: request_aligned, axis: 0}}, role: {kind: opaque}, source: {kind: "
                           "application, name: serving}}\n";
  d += "      active: {contract: {dtype: bool, shape: [batch], " + rows;
  d += "      done: {contract: {dtype: bool, shape: [batch], " + rows;
  d += "      accepted: {contract: {dtype: int32, shape: [1], " + rows;
  // The loop's bound and predicates, the first hidden state, the cache seed
  // and the branch payloads.
  auto literal = [&](const std::string& name, const std::string& contract) {
    d += "      " + name + ": {contract: " + contract + ", role: {kind: opaque}, source: {kind: literal}}\n";
  };
  const std::string hidden = "{dtype: fp32, shape: [batch, seq, 4096], batch_layout: {kind: request_aligned, axis: 0}}";
  literal("go", "{dtype: bool, shape: []}");
  literal("p", "{dtype: bool, shape: []}");
  literal("n", "{dtype: int64, shape: []}");
  literal("cap", "{dtype: int64, shape: []}");
  literal("one", "{dtype: int64, shape: []}");
  literal("h0", hidden);
  literal("v", hidden);
  literal("w", hidden);
  literal("zeros", "{dtype: fp16, shape: [batch, 8, past, 128], batch_layout: {kind: request_aligned, axis: 0}}");
  d += "    outputs:\n";
  for (int i = 0; i < layers; ++i)
    d += "      out" + std::to_string(i) + ": {contract: {dtype: fp32, shape: [batch, Any, 4096], batch_layout: {kind: request_aligned, axis: 0}}, "
         "role: tensor, "
         "family: {kind: materialized}, stage: post_adapter}\n";
  const std::string kv = "{dtype: fp16, shape: [batch, 8, past, 128], batch_layout: {kind: request_aligned, axis: 0}}";
  d += "    components:\n";
  for (int i = 0; i < layers; ++i) {
    std::string n = std::to_string(i);
    d += "      block" + n + ": {implementation: {kind: onnx, artifact: block" + n + ".onnx}, ports: {inputs: "
         "{x: {dtype: " + (faulty ? "float64" : "fp32") + ", shape: [batch, seq, 4096]}, past: " + kv + "}, outputs: "
         "{y: {dtype: fp32, shape: [batch, seq, 4096]}, present: " + kv + "}}, contract: {id: block, version: \"1\", "
         "bindings: {in: x, out: y}}}\n";
  }
  d += "    state:\n";
  for (int i = 0; i < layers; ++i)
    d += "      kv" + std::to_string(i) + ": {contract: {dtype: fp16, shape: [batch, 8, past, 128], batch_layout: "
         "{kind: request_aligned, axis: 0}}, scope: session, initializer: zeros, recurrence: {kind: growing, axis: 2, "
         "increment: accepted, max: cap}, service_group: kv, management: runtime, release_boundary: session}\n";
  d += "    serving:\n      active: active\n      done: done\n      accepted_len: accepted\n      state_service:\n"
       "        groups:\n          kv:\n            kind: full_attention\n            layout: bhsd\n"
       "            sequence_axis: 2\n            ports:\n";
  for (int i = 0; i < layers; ++i)
    d += "              block" + std::to_string(i) + ": {kv" + std::to_string(i) +
         ": {input: past, output: present}}\n";
  // The loop carries every cache cell out, so each has one final writer.
  d += "    steps:\n      - kind: loop\n        continue_when: go\n        max_iterations: n\n        carried:\n";
  for (int i = 0; i < layers; ++i)
    d += "          - {cell: kv" + std::to_string(i) + ", next: kv_out" + std::to_string(i) + "}\n";
  d += "        steps:\n";
  for (int i = 0; i < layers; ++i) {
    std::string n = std::to_string(i);
    d += "          - {kind: invoke, component: block" + n + ", inputs: {x: h" + n + ", past: kv" + n + "}, outputs: {y: h" +
         std::to_string(i + 1) + ", present: kv_out" + n + "}}\n";
    d += "          - {kind: emit, value: h" + n + ", output: out" + n + ", mode: append}\n";
    d += "          - kind: branch\n            predicate: p\n            cases:\n"
         "              a: {kind: emit, value: v, output: out" + n + ", mode: replace}\n"
         "              b: {kind: sequence, steps: [{kind: emit, value: w, output: out" + n + ", mode: append}]}\n";
  }
  return d;
}

void run(const char* label, int layers, bool faulty) {
  const std::string text = make_document(layers, faulty);
  auto doc = schema::read_inference_metadata(text, true);
  if (!doc) {
    std::printf("%s: FAILED %s\n", label, doc.error().text().c_str());
    return;
  }
  std::size_t messages = validate_inference_metadata(*doc).size();
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    int reps = 0;
    auto t0 = Clock::now();
    double elapsed = 0;
    while (elapsed < 0.2 || reps < 3) {
      messages = validate_inference_metadata(*doc).size();
      ++reps;
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    best = std::min(best, elapsed / reps);
  }
  std::printf("%-40s %5d steps  %8.1f us/validation  %4zu messages\n", label, layers * 4 + 1, best * 1e6, messages);
}

}  // namespace

int main() {
  run("sound workflow, 100 blocks", 100, false);
  run("sound workflow, 400 blocks", 400, false);
  run("faulty workflow, 400 blocks", 400, true);
  return 0;
}
