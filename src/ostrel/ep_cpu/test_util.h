// Test helpers: nodes with attributes, and the records of kernels built
// through the provider.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::testing {

using Attr = std::pair<std::string, ir::AttributeValue>;

inline ir::AttributeValue I(int64_t v) { return ir::AttributeValue::Int{v}; }
inline ir::AttributeValue F(float v) { return ir::AttributeValue::Float{v}; }
inline ir::AttributeValue S(std::string v) { return ir::AttributeValue::String{std::move(v)}; }
inline ir::AttributeValue Is(std::vector<int64_t> v) { return ir::AttributeValue::Ints{std::move(v)}; }
inline ir::AttributeValue Fs(std::vector<float> v) { return ir::AttributeValue::Floats{std::move(v)}; }
inline ir::AttributeValue T(ir::DataType dtype, std::vector<uint8_t> data) {
  ir::TensorData t;
  t.dtype = dtype;
  t.data = std::move(data);
  return ir::AttributeValue::Tensor{std::move(t)};
}

// A node with `inputs` input slots (those listed in `absent` omitted) and
// `outputs` outputs.
inline ir::Node node(std::string op, std::string domain, std::vector<Attr> attrs = {}, size_t inputs = 1,
                     size_t outputs = 1, std::vector<size_t> absent = {}) {
  ir::Node n;
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  for (size_t i = 0; i < inputs; ++i) {
    bool omitted = false;
    for (size_t a : absent) omitted = omitted || a == i;
    n.inputs.push_back(omitted ? std::nullopt : std::optional<ir::ValueId>(ir::ValueId{static_cast<uint32_t>(i)}));
  }
  for (size_t i = 0; i < outputs; ++i) n.outputs.push_back(ir::ValueId{static_cast<uint32_t>(100 + i)});
  for (auto& [k, v] : attrs) n.attributes.emplace(std::move(k), std::move(v));
  return n;
}

inline CpuExecutionProvider& provider() {
  static CpuExecutionProvider* p = new CpuExecutionProvider();  // shared by all tests, never destroyed
  return *p;
}

// The kernel built for `n`, or its creation error text.
inline ep::EpResult<std::unique_ptr<ep::Kernel>> build(const ir::Node& n, uint64_t opset,
                                                      std::vector<std::vector<uint64_t>> shapes = {}) {
  return provider().create_kernel(n, shapes, opset);
}

// The settings of a built attention kernel, read through `of`; fails the test
// when creation fails or the kernel is of another type.
template <typename Of>
auto built_settings(const ir::Node& n, uint64_t opset, Of of) {
  auto k = build(n, opset);
  if (!k) throw std::runtime_error("kernel creation failed: " + k.error().message());
  const auto* s = of(**k);
  if (s == nullptr) throw std::runtime_error("kernel holds another settings type");
  return *s;
}

// The configuration of a built kernel as its own accessor returns it.
template <typename R>
R built_config(const R* (*get)(const ep::Kernel&), const ir::Node& n, uint64_t opset,
               std::vector<std::vector<uint64_t>> shapes = {}) {
  auto k = build(n, opset, std::move(shapes));
  if (!k) throw std::runtime_error("kernel creation failed: " + k.error().message());
  const R* r = get(**k);
  if (r == nullptr) throw std::runtime_error("kernel of another type");
  return *r;
}

// The creation error text, or "" when creation succeeded.
inline std::string build_error(const ir::Node& n, uint64_t opset, std::vector<std::vector<uint64_t>> shapes = {}) {
  auto k = build(n, opset, std::move(shapes));
  return k ? std::string() : k.error().message();
}

}  // namespace ostrel::cpu::testing
