// The built-in table as a whole: every row present once, in its fixed
// order, and lookups by domain and version landing on the right rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using Row = ShapeInferenceRegistry::Row;

constexpr const char* kMs = "com.microsoft";
constexpr const char* kVelk = "pkg.velk";
constexpr const char* kMl = "ai.onnx.ml";

// Handwritten list, built without asking the registry, so the tests compare two independent
// sources. The order of the add calls is part of the expectation: a new built-in handler needs its
// row at the matching position, and the totals in ExpectedTableHasTheFixedCounts have to move with
// it.
std::vector<Row> expected_table() {
  std::vector<Row> t;
  // Pushes one row per listed version, in list order, so {1, 13} gives two adjacent rows for one
  // operator. Versions that are not adjacent in the table need separate calls.
  auto add = [&](const char* domain, const char* op, std::initializer_list<uint64_t> since) {
    for (uint64_t s : since) t.push_back({domain, op, s});
  };
  // Custom operators.
  for (auto [d, op] : {std::pair{kMs, "MoE"}, {kMs, "QMoE"}, {kVelk, "BlockQuantizedMoE"}, {kVelk, "KvCacheCapacityAppend"}})
    add(d, op, {1});
  add(kMs, "CausalConvWithState", {1});
  // The same operator name in two domains makes two keys with their own versions: 1 under
  // com.microsoft, 27 in the default domain.
  add("", "CausalConvWithState", {27});
  add(kMs, "LinearAttention", {1});
  add("", "LinearAttention", {1});
  add(kMs, "GatherBlockQuantized", {1});
  add(kVelk, "SparseKvGather", {1});
  add(kVelk, "IndexShare", {1});
  add(kVelk, "VarlenAttention", {1});
  add(kVelk, "CompressedSparseAttention", {1});
  add(kMs, "CompressedSparseAttention", {1});
  add(kMs, "RotaryEmbedding", {1});
  // Elementwise.
  for (const char* op : {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos",
                         "Reciprocal", "Softplus", "Softsign", "Floor", "Ceil", "Round", "Sign"})
    add("", op, {1});
  for (const char* op : {"Acos", "Asin", "Atan", "Tan"}) add("", op, {7});
  for (const char* op : {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}) add("", op, {9});
  for (const char* op : {"Clip", "Elu", "HardSigmoid", "LeakyRelu"}) add("", op, {1});
  add("", "Selu", {6});
  add("", "ThresholdedRelu", {10});
  add("", "Shrink", {9});
  add("", "Celu", {12});
  add("", "HardSwish", {14});
  add("", "Mish", {18});
  add("", "Hardmax", {13});
  add("", "LpNormalization", {1});
  add("", "GroupNormalization", {18, 21});
  add("", "Gelu", {20});
  add("", "Swish", {24});
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) add("", op, {1});
  add("", "Mod", {10});
  add("", "BitShift", {11});
  for (const char* op : {"BitwiseAnd", "BitwiseOr", "BitwiseXor"}) add("", op, {18});
  add("", "PRelu", {16});
  for (const char* op : {"Less", "Greater", "Equal", "And", "Or", "Xor"}) add("", op, {1});
  add("", "LessOrEqual", {12});
  add("", "GreaterOrEqual", {12});
  add("", "Not", {1});
  add("", "BitwiseNot", {18});
  add("", "IsNaN", {9});
  add("", "IsInf", {10});
  for (const char* op : {"Min", "Max", "Sum", "Mean", "Where"}) add("", op, {1});
  for (const char* op : {"Gelu", "FastGelu", "BiasGelu", "QuickGelu", "Silu"}) add(kMs, op, {1});
  // Matrix products and attention.
  add("", "MatMul", {1});
  add("", "QLinearMatMul", {10});
  add("", "Gemm", {1});
  add("", "Det", {11});
  add(kVelk, "BlockQuantizedMatMul", {1});
  for (const char* op : {"MatMulNBits", "FusedMatMul", "FusedMatMulBias", "FusedGemm", "FusedAttention"})
    add(kMs, op, {1});
  add("", "Attention", {23});
  add(kMs, "Attention", {1});
  add(kMs, "MultiHeadAttention", {1});
  // Normalisation and reductions.
  add("", "LayerNormalization", {1});
  add(kMs, "LayerNormalization", {1});
  add(kMs, "SimplifiedLayerNormalization", {1});
  add("", "SimplifiedLayerNormalization", {1});
  add(kMs, "SkipLayerNormalization", {1});
  add(kMs, "SkipSimplifiedLayerNormalization", {1});
  add("", "Softmax", {1});
  add("", "LogSoftmax", {1});
  add("", "BatchNormalization", {9, 14, 15});
  add("", "InstanceNormalization", {6});
  add("", "RotaryEmbedding", {23});
  add("", "RMSNormalization", {23});
  add(kMs, "GroupQueryAttention", {1});
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"})
    add("", op, {1});
  add("", "LRN", {1});
  add("", "MeanVarianceNormalization", {9});
  // Shape manipulation, data movement, constants, casts and quantisation.
  for (const char* op : {"Transpose", "Reshape", "Flatten"}) add("", op, {1});
  add("", "Squeeze", {1, 13});
  add("", "Unsqueeze", {1, 13});
  add("", "Expand", {8});
  add("", "Resize", {10, 11});
  for (const char* op : {"Concat", "Slice", "Split", "Gather", "GatherElements"}) add("", op, {1});
  add("", "GatherND", {11, 12, 13});
  add("", "Scatter", {9});
  add("", "ScatterElements", {11, 13, 16});
  add("", "ScatterND", {11, 13, 16, 18});
  add("", "TensorScatter", {24});
  add("", "Trilu", {14});
  add("", "ReverseSequence", {10});
  add("", "DepthToSpace", {1, 11, 13});
  add("", "SpaceToDepth", {1, 13});
  add("", "Col2Im", {18});
  add("", "CenterCropPad", {18});
  for (const char* op : {"Shape", "Size", "Constant", "ConstantOfShape", "Cast", "CastLike", "Identity", "Dropout"})
    add("", op, {1});
  add("", "EyeLike", {9});
  // The two operators alternate version by version (QuantizeLinear@10, DequantizeLinear@10,
  // QuantizeLinear@13 and so on), which one add call per operator would not reproduce. The loop
  // variable is uint64_t because {s} initialises a list of uint64_t, where narrowing from an int
  // variable is ill-formed.
  for (uint64_t s : {10, 13, 19, 21, 23, 25}) {
    add("", "QuantizeLinear", {s});
    add("", "DequantizeLinear", {s});
  }
  add("", "DynamicQuantizeLinear", {11});
  // Pooling, convolution, padding and sampling grids.
  for (const char* op : {"MaxPool", "AveragePool", "LpPool", "GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"})
    add("", op, {1});
  add("", "MaxUnpool", {9, 11});
  add("", "Conv", {1});
  add("", "ConvTranspose", {1});
  add("", "Pad", {1});
  add("", "GridSample", {16});
  add("", "AffineGrid", {20});
  // Recurrent networks.
  add("", "RNN", {1});
  add("", "GRU", {1});
  // Version 14 of RNN and GRU comes after version 1 of both, so neither pair can be folded into
  // {1, 14}; LSTM has its two rows side by side.
  add("", "RNN", {14});
  add("", "GRU", {14});
  add("", "LSTM", {1, 14});
  // Selection.
  add("", "ArgMax", {1, 11, 12, 13});
  add("", "ArgMin", {1, 11, 12, 13});
  add("", "TopK", {1, 10, 11});
  add("", "NonZero", {9, 13});
  add("", "NonMaxSuppression", {10});
  add("", "OneHot", {9, 11});
  add("", "Compress", {9, 11});
  add("", "Unique", {11});
  // Tile, Range, CumSum, random values, Einsum.
  add("", "Tile", {6});
  add("", "Range", {11});
  add("", "CumSum", {11, 14});
  for (const char* op : {"RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike"}) add("", op, {1});
  add("", "Bernoulli", {15});
  add("", "Multinomial", {7});
  add("", "Einsum", {12});
  // Signal.
  add("", "DFT", {17, 20});
  for (const char* op : {"STFT", "MelWeightMatrix", "HannWindow", "HammingWindow", "BlackmanWindow"}) add("", op, {17});
  // Losses.
  add("", "NegativeLogLikelihoodLoss", {12});
  add("", "SoftmaxCrossEntropyLoss", {12});
  // ML domain and text.
  add(kMl, "ArrayFeatureExtractor", {1});
  add(kMl, "CategoryMapper", {1});
  add(kMl, "LabelEncoder", {1, 2, 4});
  add(kMl, "Normalizer", {1});
  add(kMl, "Scaler", {1});
  add("", "StringNormalizer", {10});
  add("", "TfIdfVectorizer", {9});
  add(kMl, "Binarizer", {1});
  add(kMl, "Imputer", {1});
  // Sequences.
  for (const char* op : {"SequenceEmpty", "SequenceConstruct", "SequenceLength", "SequenceAt", "SequenceInsert",
                         "SequenceErase", "SplitToSequence", "ConcatFromSequence"})
    add("", op, {11});
  return t;
}

// Rows whose handlers arrive with the pooling/convolution, Resize and
// Einsum work, by the group that brings them; until then they may be
// absent, but never out of place, and a group comes whole.
std::string later_group(const Row& row) {
  // Eleven operators that must arrive together; Resize and Einsum each form a group of their own,
  // named after the operator.
  static const std::set<std::string> kVision = {"MaxPool",       "AveragePool", "LpPool",     "GlobalAveragePool",
                                                "GlobalMaxPool", "GlobalLpPool", "MaxUnpool", "Conv",
                                                "ConvTranspose", "GridSample",  "AffineGrid"};
  // An empty group name means the row must be present now. Rows outside the default domain get it
  // whatever their operator name.
  if (!row.domain.empty()) return "";
  if (kVision.contains(row.op_type)) return "vision";
  if (row.op_type == "Resize" || row.op_type == "Einsum") return row.op_type;
  return "";
}

// Text form of a row, such as com.microsoft:Gelu@1, or Gelu@20 for the default domain, so that a
// failed comparison is readable.
std::string show(const Row& r) { return (r.domain.empty() ? "" : r.domain + ":") + r.op_type + "@" + std::to_string(r.since_version); }

// Checks the expectation itself, without touching the registry, so a row dropped or doubled by an
// edit of expected_table shows up here even if the registry had the same change.
TEST(HandlerTable, ExpectedTableHasTheFixedCounts) {
  const auto table = expected_table();
  EXPECT_EQ(table.size(), 266u);
  std::set<std::pair<std::string, std::string>> keys;
  std::set<std::tuple<std::string, std::string, uint64_t>> triples;
  std::map<std::string, int> per_domain;
  for (const Row& r : table) {
    keys.insert({r.domain, r.op_type});
    // insert reports false for a triple already seen, so a duplicate row is named in the failure
    // instead of only upsetting the total.
    EXPECT_TRUE(triples.insert({r.domain, r.op_type, r.since_version}).second) << show(r);
    ++per_domain[r.domain];
  }
  // Keys ignore the version: the 45 rows beyond these 221 are further versions of operators
  // already listed. TopK counts once here and three times in the total.
  EXPECT_EQ(keys.size(), 221u);
  EXPECT_EQ(per_domain, (std::map<std::string, int>{{"", 226}, {kMs, 24}, {kMl, 9}, {kVelk, 7}}));
}

// Walks the expected rows once, dropping those a later group has not brought yet, then compares
// the rest with the registry's own row list. Rows outside a group get no such allowance: they go
// into want regardless, so their absence fails the comparison.
TEST(HandlerTable, RegistryHoldsTheTableInOrder) {
  const auto registry = ShapeInferenceRegistry::with_builtins();
  std::vector<std::string> want;
  std::map<std::string, std::pair<int, int>> later;  // group -> (rows, missing)
  for (const Row& r : expected_table()) {
    const std::string group = later_group(r);
    if (!group.empty()) ++later[group].first;
    // lookup may answer with an older version of the same operator. If Resize@11 were missing
    // while Resize@10 was there, the row would still go into want and the ordered comparison would
    // fail.
    if (!group.empty() && !registry.lookup(r.domain, r.op_type, r.since_version)) {
      ++later[group].second;
      continue;
    }
    want.push_back(show(r));
  }
  std::vector<std::string> got;
  for (const Row& r : registry.rows()) got.push_back(show(r));
  EXPECT_EQ(got, want);
  EXPECT_EQ(registry.registration_count(), want.size());
  // Eleven names give twelve rows because MaxUnpool has versions 9 and 11. The check keeps an edit
  // of kVision from quietly changing the group's size.
  EXPECT_EQ(later.at("vision").first, 12);
  // Vision may have 0 or 12 missing rows and Resize 0 or 2; a count in between means the group
  // came in part.
  for (const auto& [group, counts] : later)
    EXPECT_TRUE(counts.second == 0 || counts.second == counts.first) << group << " is only partly registered";
}

// Compares the results of lookup with each other. Rows in different domains can give equal
// results, so equality says that two lookups share a handler, and inequality is expected just
// between rows whose handlers differ.
TEST(HandlerTable, LookupsFollowDomainAndVersion) {
  const auto& r = ShapeInferenceRegistry::builtin();
  // "ai.onnx" is the default domain.
  EXPECT_EQ(r.lookup("ai.onnx", "Relu", 14), r.lookup("", "Relu", 14));
  // Equality alone would also hold for two null results, so this line shows that the alias really
  // finds something.
  EXPECT_NE(r.lookup("ai.onnx", "LSTM", 14), nullptr);
  // Each version lands on the newest row not above it.
  EXPECT_EQ(r.lookup("", "GroupNormalization", 20), r.lookup("", "GroupNormalization", 18));
  EXPECT_EQ(r.lookup("", "TopK", 9), r.lookup("", "TopK", 1));
  EXPECT_NE(r.lookup("", "TopK", 9), r.lookup("", "TopK", 10));
  EXPECT_EQ(r.lookup("", "LSTM", 13), r.lookup("", "LSTM", 1));
  EXPECT_NE(r.lookup("", "LSTM", 13), r.lookup("", "LSTM", 14));
  // The only Einsum row starts at 12, so version 11 finds nothing whether or not that row is
  // registered yet.
  EXPECT_EQ(r.lookup("", "Einsum", 11), nullptr);
  // Custom operators also known in the default domain.
  EXPECT_EQ(r.lookup("", "CausalConvWithState", 26), nullptr);
  EXPECT_EQ(r.lookup("", "CausalConvWithState", 27), r.lookup(kMs, "CausalConvWithState", 1));
  EXPECT_EQ(r.lookup("", "LinearAttention", 1), r.lookup(kMs, "LinearAttention", 1));
  EXPECT_EQ(r.lookup(kVelk, "CompressedSparseAttention", 1), r.lookup(kMs, "CompressedSparseAttention", 1));
  EXPECT_EQ(r.lookup(kMs, "SomethingUnknown", 1), nullptr);
}

}  // namespace
}  // namespace ostrel::shape_inference
