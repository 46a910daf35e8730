// A constant weight read only as the packed operand of products gives up its
// original bytes at build; a weight anything else can read keeps them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"
#include "ostrel/onnx/text_format.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/session_builder.h"

namespace ostrel::session {
namespace {

std::vector<float> pattern(size_t count, int salt) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int>((i * 7 + salt) % 11) - 5) * 0.25f;
  return v;
}

std::string initializer(const std::string& name, std::vector<uint64_t> dims, const std::vector<float>& v) {
  std::string out = fmt::format("initializer {{ name: \"{}\" data_type: 1", name);
  for (uint64_t d : dims) out += fmt::format(" dims: {}", d);
  for (float x : v) out += fmt::format(" float_data: {}", x);
  return out + " }\n";
}

std::string tensor_io(const char* kind, const std::string& name, std::vector<uint64_t> dims) {
  std::string shape;
  for (uint64_t d : dims) shape += fmt::format(" dim {{ dim_value: {} }}", d);
  return fmt::format("{} {{ name: \"{}\" type {{ tensor_type {{ elem_type: 1 shape {{{} }} }} }} }}\n", kind, name,
                     shape);
}

std::string node(const std::string& op, std::vector<std::string> in, const std::string& out) {
  std::string s = fmt::format("node {{ op_type: \"{}\"", op);
  for (const auto& i : in) s += fmt::format(" input: \"{}\"", i);
  return s + fmt::format(" output: \"{}\" }}\n", out);
}

// The [cols, rows] transpose of the row-major [rows, cols] matrix `m`.
std::vector<float> transpose_of(const std::vector<float>& m, uint64_t rows, uint64_t cols) {
  std::vector<float> t(rows * cols);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) t[j * rows + i] = m[i * cols + j];
  return t;
}

// Row-major [m, k] x [k, n] in double.
std::vector<float> product(const std::vector<float>& a, const std::vector<float>& b, size_t m, size_t k, size_t n) {
  std::vector<float> c(m * n);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t p = 0; p < k; ++p) s += static_cast<double>(a[i * k + p]) * b[p * n + j];
      c[i * n + j] = static_cast<float>(s);
    }
  return c;
}

Tensor floats(std::vector<uint64_t> shape, const std::vector<float>& values) {
  auto t = Tensor::from_host_data(ir::DataType::Float32, std::move(shape),
                                  {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

// The session of a graph body (without its name) given in text form, at
// opset 17.
SessionResult<RtSession> session_of(const std::string& graph) {
  auto bytes = onnx::parse_text_format_model(fmt::format(
      "ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\nname: \"g\"\n{}}}\n", graph));
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return load_session(SessionBuilder().model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end())));
}

std::vector<float> values_of(const Tensor& t) {
  auto b = t.host_bytes();
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST(ReleasedWeights, OnlyWeightsReadSolelyAsPackedOperandsLoseTheirBytes) {
  // W: read by one product of 17 rows only -> released.
  // V: read by a product and by an Add -> kept.
  // U: read by a single-row product, which reads its transposed copy -> kept.
  // O: read by a product and also a graph output -> kept.
  const auto w = pattern(8 * 5, 1), v = pattern(5 * 5, 2), u = pattern(8 * 5, 3), o = pattern(8 * 5, 4);
  std::string graph;
  graph += node("MatMul", {"X", "W"}, "Y") + node("MatMul", {"Y", "V"}, "S") + node("Add", {"V", "Q"}, "T") +
           node("MatMul", {"x1", "U"}, "R") + node("MatMul", {"X", "O"}, "P");
  graph += initializer("W", {8, 5}, w) + initializer("V", {5, 5}, v) + initializer("U", {8, 5}, u) +
           initializer("O", {8, 5}, o);
  graph += tensor_io("input", "X", {17, 8}) + tensor_io("input", "Q", {5, 5}) + tensor_io("input", "x1", {1, 8});
  for (const auto& [name, dims] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
           {"S", {17, 5}}, {"T", {5, 5}}, {"R", {1, 5}}, {"P", {17, 5}}, {"O", {8, 5}}})
    graph += tensor_io("output", name, dims);
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  SessionExecutor& ex = *session->executor;

  std::map<std::string, ir::ValueId> ids;
  for (const auto& [id, data] : ex.graph.initializers) ids[*ex.graph.value(id).name] = id;
  ASSERT_EQ(ids.size(), 4u);
  auto held = [&](const std::string& name) {
    return ex.graph.initializers.at(ids.at(name)).as<ir::InitializerData::Inline>()->tensor.data.size();
  };
  EXPECT_EQ(ex.released_originals.count(), 1u);
  EXPECT_EQ(ex.released_originals.bytes(), 8u * 5 * 4);
  EXPECT_TRUE(ex.released_originals.contains(ids.at("W")));
  EXPECT_EQ(held("W"), 0u);
  // The value buffer keeps the weight's length for the kernels' views.
  EXPECT_EQ(ex.value_buffers.at(ids.at("W")).len(), 8u * 5 * 4);
  for (const char* kept : {"V", "U", "O"}) {
    EXPECT_FALSE(ex.released_originals.contains(ids.at(kept))) << kept;
    EXPECT_EQ(held(kept), kept == std::string("V") ? 5u * 5 * 4 : 8u * 5 * 4) << kept;
  }

  const auto x = pattern(17 * 8, 5), q = pattern(5 * 5, 6), x1 = pattern(8, 7);
  Tensor tx = floats({17, 8}, x), tq = floats({5, 5}, q), tx1 = floats({1, 8}, x1);
  const std::vector<RunInput> inputs = {{"X", &tx}, {"Q", &tq}, {"x1", &tx1}};
  std::vector<float> t(25);
  for (size_t i = 0; i < 25; ++i) t[i] = v[i] + q[i];
  const std::vector<std::vector<float>> want = {product(product(x, w, 17, 8, 5), v, 17, 5, 5), t,
                                                product(x1, u, 1, 8, 5), product(x, o, 17, 8, 5), o};
  for (int round = 0; round < 2; ++round) {
    auto out = run_session(*session, inputs);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto got = values_of((*out)[i]);
      ASSERT_EQ(got.size(), want[i].size()) << "output " << i;
      for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[i][j], 1e-4) << "output " << i << " at " << j;
    }
  }
}

TEST(ReleasedWeights, AProductWhoseOtherOperandHasNoKnownRankGivesUpItsWeight) {
  // Nothing declares X's rank: every run brings its own, a vector among
  // them, and each reads the weight from its packed copy.
  const uint64_t k = 8, n = 5;
  const auto w = pattern(k * n, 1);
  std::string graph = node("MatMul", {"X", "W"}, "Y") + initializer("W", {k, n}, w);
  graph += "input { name: \"X\" type { tensor_type { elem_type: 1 } } }\n";
  graph += "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n";
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->executor->released_originals.count(), 1u);
  for (const std::vector<uint64_t>& shape : std::vector<std::vector<uint64_t>>{{k}, {3, k}, {2, 3, k}, {1, k}}) {
    const uint64_t rows = shape.size() == 1 ? 1 : shape[0] * (shape.size() == 3 ? shape[1] : 1);
    const auto x = pattern(rows * k, static_cast<int>(rows));
    Tensor tx = floats(shape, x);
    auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}});
    ASSERT_TRUE(out) << out.error().message();
    const auto got = values_of((*out)[0]), want = product(x, w, rows, k, n);
    ASSERT_EQ(got.size(), want.size()) << fmt::format("{}", shape);
    for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-4) << fmt::format("{} at {}", shape, j);
  }
}

TEST(ReleasedWeights, GemmWeightsGiveUpTheirBytesWithOrWithoutTransB) {
  // G is read by a Gemm as it is, S (square) by a Gemm through transB and
  // by a MatMul as it is: each reader finds its own packed form.
  const uint64_t k = 6, n = 4;
  const auto g = pattern(k * n, 1), sq = pattern(n * n, 2), c = pattern(n, 3);
  std::string graph;
  graph += "node { op_type: \"Gemm\" input: \"X\" input: \"G\" input: \"C\" output: \"Y\" "
           "attribute { name: \"alpha\" f: 0.5 type: FLOAT } }\n";
  graph += "node { op_type: \"Gemm\" input: \"Y\" input: \"S\" output: \"Z\" "
           "attribute { name: \"transB\" i: 1 type: INT } }\n";
  graph += node("MatMul", {"Y", "S"}, "P");
  graph += initializer("G", {k, n}, g) + initializer("S", {n, n}, sq) + initializer("C", {n}, c);
  graph += "input { name: \"X\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"m\" } "
           "dim { dim_value: 6 } } } } }\n";
  for (const char* out : {"Z", "P"}) graph += fmt::format("output {{ name: \"{}\" type {{ tensor_type {{ elem_type: 1 }} }} }}\n", out);
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->executor->released_originals.count(), 2u);
  const std::vector<float> st = transpose_of(sq, n, n);
  for (uint64_t m : {1u, 3u, 1u}) {
    const auto x = pattern(m * k, static_cast<int>(m) + 4);
    Tensor tx = floats({m, k}, x);
    auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}});
    ASSERT_TRUE(out) << out.error().message();
    auto y = product(x, g, m, k, n);
    for (size_t i = 0; i < y.size(); ++i) y[i] = 0.5f * y[i] + c[i % n];
    const std::vector<std::vector<float>> want = {product(y, st, m, n, n), product(y, sq, m, n, n)};
    for (size_t o = 0; o < want.size(); ++o) {
      const auto got = values_of((*out)[o]);
      ASSERT_EQ(got.size(), want[o].size()) << "output " << o;
      for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[o][j], 1e-4) << "m " << m << " output " << o;
    }
  }
}

// x [n, c, hw, hw] convolved by w [m, c, k, k] with one stride and padding
// on both axes, summed in double.
std::vector<double> reference_conv(const std::vector<float>& x, const std::vector<float>& w, uint64_t n, uint64_t c,
                                   uint64_t hw, uint64_t m, uint64_t k, uint64_t stride, uint64_t pad) {
  const uint64_t o = (hw + 2 * pad - k) / stride + 1;
  std::vector<double> y(n * m * o * o);
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t f = 0; f < m; ++f)
      for (uint64_t oy = 0; oy < o; ++oy)
        for (uint64_t ox = 0; ox < o; ++ox) {
          double sum = 0;
          for (uint64_t ci = 0; ci < c; ++ci)
            for (uint64_t dy = 0; dy < k; ++dy)
              for (uint64_t dx = 0; dx < k; ++dx) {
                const int64_t iy = static_cast<int64_t>(oy * stride + dy) - static_cast<int64_t>(pad);
                const int64_t ix = static_cast<int64_t>(ox * stride + dx) - static_cast<int64_t>(pad);
                if (iy < 0 || ix < 0 || iy >= static_cast<int64_t>(hw) || ix >= static_cast<int64_t>(hw)) continue;
                sum += static_cast<double>(x[((b * c + ci) * hw + iy) * hw + ix]) * w[((f * c + ci) * k + dy) * k + dx];
              }
          y[((b * m + f) * o + oy) * o + ox] = sum;
        }
  return y;
}

TEST(ReleasedWeights, AConvWhoseExtentsTheRunDecidesIsPackedAtBuild) {
  // The packed layout does not depend on the batch, and a copy packed for
  // spatial extents the session cannot know unpacks into the layout of any
  // other: the weight is packed (and its bytes given up) when the session is
  // built, and runs of any extents read that copy or one made from it (on
  // 36 x 36 the 64-channel layer takes Winograd's form, on 3 x 3 rows, on
  // 6 x 6 the plain copy made at build; a bottleneck's 1 x 1 layer from 512
  // to 2048 channels takes eight-row panels on 7 x 7, rows on 9 x 9).
  if (!cpu::conv_gemm_available()) GTEST_SKIP() << "this host has no packed convolution";
  struct Case {
    const char* what;
    uint64_t c, m, k;
    bool spatial_known;
    uint64_t likely;  // the plane the build guesses (spatial extents unknown)
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (batch, height = width)
  };
  const Case cases[] = {
      {"batch", 4, 8, 3, true, 0, {{1, 6}, {3, 6}, {1, 6}}},
      {"batch and plane", 64, 64, 3, false, 56, {{1, 6}, {1, 36}, {2, 3}, {1, 6}, {1, 36}}},
      {"a bottleneck's widening 1 x 1", 512, 2048, 1, false, 7, {{1, 7}, {1, 9}, {1, 7}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const uint64_t c = tc.c, m = tc.m, k = tc.k, pad = k / 2;
    const auto w = pattern(m * c * k * k, 1);
    std::string graph = "name: \"g\"\n";
    graph += fmt::format("node {{ op_type: \"Conv\" input: \"X\" input: \"W\" output: \"Y\" "
                         "attribute {{ name: \"pads\" ints: {0} ints: {0} ints: {0} ints: {0} type: INTS }} }}\n",
                         pad);
    graph += initializer("W", {m, c, k, k}, w);
    const std::string plane = tc.spatial_known ? fmt::format("dim {{ dim_value: {0} }} dim {{ dim_value: {0} }}",
                                                             tc.runs[0].second)
                                               : "dim { dim_param: \"h\" } dim { dim_param: \"w\" }";
    const std::string dims = fmt::format("dim {{ dim_param: \"n\" }} dim {{ dim_value: {} }} {}", c, plane);
    graph += fmt::format("input {{ name: \"X\" type {{ tensor_type {{ elem_type: 1 shape {{ {} }} }} }} }}\n", dims);
    graph += "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n";
    auto bytes = onnx::parse_text_format_model(
        fmt::format("ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\n{}}}\n", graph));
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto session = load_session(SessionBuilder().model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end())));
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->executor->released_originals.count(), 1u);
    if (!tc.spatial_known) {
      // The layer's likely plane takes another layout than the plain
      // copy's (Winograd's, eight-row panels): that copy is made at build
      // too, not by the first run.
      const uint64_t p = tc.likely;
      const cpu::Conv2dShape likely{1, c, p, p, m, k, k, p, p, 1, 1, 1, 1, pad, pad, 1};
      const cpu::ConvWeightLayout layout = cpu::conv_weight_layout(likely);
      const auto id = session->executor->weight_identity(session->executor->value_names.at("W"));
      if (layout.winograd || layout.eight_rows) {
        EXPECT_NE(cpu::find_conv_weights({id.owner, id.key}, layout), nullptr);
      }
    }
    for (const auto& [n, hw] : tc.runs) {
      SCOPED_TRACE(fmt::format("batch {}, plane {}", n, hw));
      const auto x = pattern(n * c * hw * hw, static_cast<int>(n + hw));
      Tensor tx = floats({n, c, hw, hw}, x);
      auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}});
      ASSERT_TRUE(out) << out.error().message();
      const auto got = values_of((*out)[0]);
      const auto want = reference_conv(x, w, n, c, hw, m, k, 1, pad);
      ASSERT_EQ(got.size(), want.size());
      // Winograd's transforms round more than the direct sums.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
    }
  }
}

TEST(ReleasedWeights, ConvsBehindAnImageOfOpenExtentsArePackedForImageNetsSize) {
  // An image whose batch, channels, height and width a run decides (as
  // exporters leave them): the build takes it at 224 x 224 and carries that
  // plane through the graph, so the 1 x 1 layer behind a stem of stride 32
  // gets its copy for the 7 x 7 plane it then reads made at build (the
  // eight-row panels of AVX-512 hosts; from its channels alone, a plane of
  // 28 x 28 would be guessed). Other sizes still run, from copies the run
  // makes.
  if (!cpu::conv_gemm_available()) GTEST_SKIP() << "this host has no packed convolution";
  const uint64_t c = 3, m = 128, m2 = 256, stride = 32;
  const auto w1 = pattern(m * c, 1), w2 = pattern(m2 * m, 2);
  std::string graph = "node { op_type: \"Conv\" input: \"X\" input: \"W1\" output: \"S\" "
           "attribute { name: \"strides\" ints: 32 ints: 32 type: INTS } }\n";
  graph += node("Conv", {"S", "W2"}, "Y");
  graph += initializer("W1", {m, c, 1, 1}, w1) + initializer("W2", {m2, m, 1, 1}, w2);
  graph += "input { name: \"X\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"n\" } "
           "dim { dim_param: \"c\" } dim { dim_param: \"h\" } dim { dim_param: \"w\" } } } } }\n";
  graph += "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n";
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  // The stem's weight too, though the image's channels are open.
  EXPECT_EQ(session->executor->released_originals.count(), 2u);
  const cpu::Conv2dShape at_224{1, m, 7, 7, m2, 1, 1, 7, 7, 1, 1, 1, 1, 0, 0, 1};
  const auto id = session->executor->weight_identity(session->executor->value_names.at("W2"));
  EXPECT_NE(cpu::find_conv_weights({id.owner, id.key}, cpu::conv_weight_layout(at_224)), nullptr);
  for (const auto& [n, hw] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 224}, {2, 96}, {1, 224}}) {
    SCOPED_TRACE(fmt::format("batch {}, plane {}", n, hw));
    const auto x = pattern(n * c * hw * hw, static_cast<int>(n + hw));
    Tensor tx = floats({n, c, hw, hw}, x);
    auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}});
    ASSERT_TRUE(out) << out.error().message();
    const uint64_t o = (hw - 1) / stride + 1;
    const auto s = reference_conv(x, w1, n, c, hw, m, 1, stride, 0);
    const auto want = reference_conv(std::vector<float>(s.begin(), s.end()), w2, n, m, o, m2, 1, 1, 0);
    const auto got = values_of((*out)[0]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
  }
}


void expect_product(const Tensor& got, const std::vector<float>& a, const std::vector<float>& b,
                    const std::vector<float>& bias, size_t m, size_t k, size_t n) {
  auto want = product(a, b, m, k, n);
  for (size_t i = 0; i < want.size(); ++i) want[i] += bias.empty() ? 0.0f : bias[i % n];
  const auto values = values_of(got);
  ASSERT_EQ(values.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(values[i], want[i], 1e-4) << "at " << i << " of " << m << " rows";
}

TEST(ReleasedWeights, AGemmReadsItsWeightPackedAtBuildWhateverItsOperandsShape) {
  // The operand of a Gemm is a matrix by the operator's definition, so its
  // weight is packed at build even when nothing is known of the operand's
  // shape (GPT-2's projections read a Reshape that shape inference leaves
  // open). A transposed B is packed as op(B) and gives up its bytes too.
  const uint64_t k = 8, n = 5;
  const auto w = pattern(k * n, 1), bias = pattern(n, 2);
  std::string graph = node("Gemm", {"X", "W", "C"}, "Y") +
                      "node { op_type: \"Gemm\" input: \"X\" input: \"WT\" output: \"Z\" "
                      "attribute { name: \"transB\" i: 1 type: INT } }\n";
  const std::vector<float> wt = transpose_of(w, k, n);
  graph += initializer("W", {k, n}, w) + initializer("C", {n}, bias) + initializer("WT", {n, k}, wt);
  graph += "input { name: \"X\" type { tensor_type { elem_type: 1 } } }\n";
  graph += "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n";
  graph += "output { name: \"Z\" type { tensor_type { elem_type: 1 } } }\n";
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  SessionExecutor& ex = *session->executor;
  EXPECT_EQ(ex.released_originals.count(), 2u);
  EXPECT_TRUE(ex.released_originals.contains(ex.value_names.at("W")));
  EXPECT_TRUE(ex.released_originals.contains(ex.value_names.at("WT")));
  for (uint64_t m : {1u, 3u, 1u}) {
    const auto x = pattern(m * k, static_cast<int>(m));
    Tensor tx = floats({m, k}, x);
    auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}});
    ASSERT_TRUE(out) << out.error().message();
    expect_product((*out)[0], x, w, bias, m, k, n);
    expect_product((*out)[1], x, w, {}, m, k, n);
  }
}

TEST(ReleasedWeights, ADecodeLoopsSingleRowWeightsKeepTheirPanelsAlone) {
  // A graph with past/present caches multiplies single rows at every decode
  // step and a few rows for its prompt: its weight keeps its packed panels
  // alone, made at build from bytes it then gives up, and a single row
  // streams them with the sums that row gets among several (over three K
  // blocks and a part-filled panel), with no transposed copy ever made. The
  // same product without the caches makes that copy for its first single row.
  const uint64_t k = 600, n = 37;
  std::vector<float> w(k * n);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  const std::string x_io = "input { name: \"X\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } "
                           "dim { dim_param: \"s\" } dim { dim_value: 600 } } } } }\n";
  std::string product_graph = node("MatMul", {"X", "W"}, "Y") + initializer("W", {k, n}, w) + x_io +
                              "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n";
  const std::string cache_dims = "shape { dim { dim_value: 1 } dim { dim_value: 1 } dim { dim_param: \"%s\" } "
                                 "dim { dim_value: 2 } }";
  auto cache_io = [&](const char* kind, const char* name, const char* symbol) {
    std::string dims = cache_dims;
    dims.replace(dims.find("%s"), 2, symbol);
    return fmt::format("{} {{ name: \"{}\" type {{ tensor_type {{ elem_type: 1 {} }} }} }}\n", kind, name, dims);
  };
  const std::string decode_graph = product_graph +
                                   "node { op_type: \"Concat\" input: \"past_key\" input: \"key\" output: "
                                   "\"present_key\" attribute { name: \"axis\" i: 2 type: INT } }\n" +
                                   cache_io("input", "past_key", "past") + cache_io("input", "key", "s") +
                                   cache_io("output", "present_key", "total");
  std::vector<float> x(3 * k);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
  for (bool decode : {false, true}) {
    const size_t before = cpu::transposed_weight_cache_size();
    auto session = session_of(decode ? decode_graph : product_graph);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(cpu::transposed_weight_cache_size(), before) << decode;
    EXPECT_TRUE(session->executor->released_originals.contains(session->executor->value_names.at("W")));
    std::vector<float> rows_out;
    for (uint64_t s : {3u, 1u}) {
      const std::vector<float> xs(x.begin() + (s == 1 ? k : 0), x.begin() + (s == 1 ? 2 * k : 3 * k));
      const auto kv = pattern(2 * s, 9), past = pattern(2 * 4, 8);
      Tensor tx = floats({1, s, k}, xs), tkey = floats({1, 1, s, 2}, kv), tpast = floats({1, 1, 4, 2}, past);
      std::vector<RunInput> inputs = {{"X", &tx}};
      if (decode) inputs.insert(inputs.end(), {{"past_key", &tpast}, {"key", &tkey}});
      auto out = run_session(*session, inputs);
      ASSERT_TRUE(out) << out.error().message();
      expect_product((*out)[0], xs, w, {}, s, k, n);
      const auto values = values_of((*out)[0]);
      if (s == 3) {
        rows_out = values;
      } else if (decode) {
        for (size_t j = 0; j < n; ++j) EXPECT_EQ(values[j], rows_out[n + j]) << "column " << j;
      }
    }
    EXPECT_EQ(cpu::transposed_weight_cache_size(), before + (decode ? 0 : 1)) << decode;
  }
}

TEST(ReleasedWeights, ADecodeGraphsProductsOverEncoderStatesKeepTheirPanels) {
  // A decoder's cross-attention projections multiply the encoder's states,
  // a float input whose rows are not the new tokens (those of the ids that
  // index the embedding): only the token product's weight is kept for
  // single rows, which read its panels; the other keeps plain panels and
  // makes the transposed copy for its first single row. Both products stay
  // right for any rows.
  const uint64_t k = 8, n = 5, vocab = 10;
  const auto w = pattern(k * n, 3), wt = pattern(k * n, 5), emb = pattern(vocab * k, 7);
  const std::string graph =
      node("Gather", {"E", "ids"}, "H") + node("MatMul", {"H", "WT"}, "YT") + node("MatMul", {"enc", "W"}, "Y") +
      "node { op_type: \"Concat\" input: \"past_key\" input: \"key\" output: \"present_key\" attribute { name: "
      "\"axis\" i: 2 type: INT } }\n" +
      initializer("E", {vocab, k}, emb) + initializer("W", {k, n}, w) + initializer("WT", {k, n}, wt) +
      "input { name: \"ids\" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } dim { dim_param: \"s\" "
      "} } } } }\n"
      "input { name: \"enc\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_param: \"e\" "
      "} dim { dim_value: 8 } } } } }\n"
      "input { name: \"past_key\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 1 "
      "} dim { dim_param: \"past\" } dim { dim_value: 2 } } } } }\n"
      "input { name: \"key\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 1 } "
      "dim { dim_param: \"s\" } dim { dim_value: 2 } } } } }\n"
      "output { name: \"YT\" type { tensor_type { elem_type: 1 } } }\n"
      "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n"
      "output { name: \"present_key\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { "
      "dim_value: 1 } dim { dim_param: \"total\" } dim { dim_value: 2 } } } } }\n";
  const size_t before = cpu::transposed_weight_cache_size();
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(cpu::transposed_weight_cache_size(), before);
  for (uint64_t rows : {3u, 1u}) {
    std::vector<int64_t> ids(rows);
    std::vector<float> h;
    for (uint64_t i = 0; i < rows; ++i) {
      ids[i] = static_cast<int64_t>((i * 3 + 1) % vocab);
      h.insert(h.end(), emb.begin() + ids[i] * k, emb.begin() + (ids[i] + 1) * k);
    }
    auto tids = Tensor::from_host_data(ir::DataType::Int64, {1, rows},
                                       {reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 8});
    ASSERT_TRUE(tids);
    const auto enc = pattern(rows * k, 2), kv = pattern(2 * rows, 9), past = pattern(2 * 4, 8);
    Tensor tenc = floats({1, rows, k}, enc), tkey = floats({1, 1, rows, 2}, kv), tpast = floats({1, 1, 4, 2}, past);
    const std::vector<RunInput> inputs = {{"ids", &*tids}, {"enc", &tenc}, {"past_key", &tpast}, {"key", &tkey}};
    auto out = run_session(*session, inputs);
    ASSERT_TRUE(out) << out.error().message();
    expect_product((*out)[0], h, wt, {}, rows, k, n);
    expect_product((*out)[1], enc, w, {}, rows, k, n);
  }
  EXPECT_EQ(cpu::transposed_weight_cache_size(), before + 1);
}

TEST(ReleasedWeights, AWeightsTransposeHeldAsAnotherWeightIsReadInPlace) {
  // A tied output projection W [k, n] beside the embedding E [n, k] that a
  // Gather reads (stored twice by the exporter, or folded from a Transpose
  // of E): single-row products read E's bytes as W's transpose, and make no
  // copy of their own. The product's bits are those of a session whose E
  // differs in one element, which has no such twin and makes the copy.
  const uint64_t k = 8, n = 5;
  const auto e = pattern(n * k, 4);
  const std::vector<float> w = transpose_of(e, n, k);
  auto near = e;
  near[3] += 0.5f;
  struct Case {
    const char* what;
    std::string weights;
    bool twin;
  };
  const std::string product = node("MatMul", {"X", "W"}, "Y");
  const Case cases[] = {
      {"stored twice", product + initializer("E", {n, k}, e) + initializer("W", {k, n}, w), true},
      {"folded", product + node("Transpose", {"E"}, "W") + initializer("E", {n, k}, e), true},
      {"no twin", product + initializer("E", {n, k}, near) + initializer("W", {k, n}, w), false},
  };
  std::map<uint64_t, std::vector<uint32_t>> first_bits;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string graph = tc.weights + node("Gather", {"E", "I"}, "G") +
                        "input { name: \"X\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"m\" } "
                        "dim { dim_value: 8 } } } } }\n"
                        "input { name: \"I\" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }\n";
    for (const char* out : {"Y", "G"})
      graph += fmt::format("output {{ name: \"{}\" type {{ tensor_type {{ elem_type: 1 }} }} }}\n", out);
    auto session = session_of(graph);
    ASSERT_TRUE(session) << session.error().message();
    const std::vector<int64_t> index = {2};
    auto ti = Tensor::from_host_data(ir::DataType::Int64, {1},
                                     {reinterpret_cast<const uint8_t*>(index.data()), index.size() * 8});
    ASSERT_TRUE(ti) << ti.error().message();
    const size_t copies = cpu::transposed_weight_cache_size();
    for (uint64_t m : {1u, 3u, 1u}) {
      const auto x = pattern(m * k, static_cast<int>(m) + 2);
      Tensor tx = floats({m, k}, x);
      auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}, {"I", &*ti}});
      ASSERT_TRUE(out) << out.error().message();
      expect_product((*out)[0], x, w, {}, m, k, n);
      const auto y = values_of((*out)[0]);
      std::vector<uint32_t> bits(y.size());
      std::memcpy(bits.data(), y.data(), y.size() * 4);
      auto [it, first] = first_bits.try_emplace(m, bits);
      EXPECT_EQ(bits, it->second) << m << " rows";
    }
    EXPECT_EQ(cpu::transposed_weight_cache_size(), copies + (tc.twin ? 0 : 1));
  }
}

TEST(ReleasedWeights, ATiedProjectionNoPanelsServeGetsItsBytesBackFromItsTwin) {
  // A weight with a resident twin gives its pages up before its panels are
  // packed from the twin; a row vector's product takes no panels, so the
  // weight keeps its buffer, which must hold its bytes again (written back
  // from the twin: the weight spans several pages).
  const uint64_t k = 64, n = 96;
  const auto e = pattern(n * k, 4);
  const std::vector<float> w = transpose_of(e, n, k);
  const std::string graph = node("MatMul", {"X", "W"}, "Y") + node("Gather", {"E", "I"}, "G") +
                            initializer("E", {n, k}, e) + initializer("W", {k, n}, w) + tensor_io("input", "X", {k}) +
                            "input { name: \"I\" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }\n"
                            "output { name: \"Y\" type { tensor_type { elem_type: 1 } } }\n"
                            "output { name: \"G\" type { tensor_type { elem_type: 1 } } }\n";
  auto session = session_of(graph);
  ASSERT_TRUE(session) << session.error().message();
  const SessionExecutor& ex = *session->executor;
  EXPECT_EQ(ex.released_originals.count(), 0u);
  const ep::DeviceBuffer* held = nullptr;
  for (const auto& [id, data] : ex.graph.initializers)
    if (const ir::Value* v = ex.graph.try_value(id); v != nullptr && v->name == "W") held = ex.value_buffers.get(id);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->len(), w.size() * 4);
  EXPECT_EQ(std::memcmp(held->ptr(), w.data(), w.size() * 4), 0);
  const std::vector<int64_t> index = {2};
  auto ti = Tensor::from_host_data(ir::DataType::Int64, {1},
                                   {reinterpret_cast<const uint8_t*>(index.data()), index.size() * 8});
  ASSERT_TRUE(ti) << ti.error().message();
  const auto x = pattern(k, 3);
  Tensor tx = floats({k}, x);
  auto out = run_session(*session, std::vector<RunInput>{{"X", &tx}, {"I", &*ti}});
  ASSERT_TRUE(out) << out.error().message();
  expect_product((*out)[0], x, w, {}, 1, k, n);
  EXPECT_EQ(values_of((*out)[1]), std::vector<float>(e.begin() + 2 * k, e.begin() + 3 * k));
}

}  // namespace
}  // namespace ostrel::session
