// Random-value, recurrent, ML-domain and text, loss and custom-operator
// handlers, each run through the built-in registry as the loader runs them.
#include <gtest/gtest.h>

#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using Outputs = tl::expected<std::vector<InferredValue>, ShapeInferenceError>;
using Shape = std::vector<DimExpr>;
constexpr DataType F = DataType::Float32;
constexpr DataType I = DataType::Int64;
constexpr uint32_t s0 = kI;  // the first fresh symbol of a run

// One expected output: its type, its element type alone, or nothing known.
struct Out {
  // At most one of the two is set. A full type leaves element empty, so expecting one also asserts
  // that the handler reported no separate element type.
  std::optional<InferredTensorType> type;
  std::optional<DataType> element;
  Out() = default;
  Out(DataType d, Shape s) : type(InferredTensorType{d, std::move(s)}) {}
  static Out element_only(DataType d) {
    Out o;
    o.element = d;
    return o;
  }
};
// Both fields empty: the output exists but nothing was inferred about it, which differs from a
// failed run.
const Out kUnknown{};

// Runs one node at a time through infer_node_shapes and compares every output, or the error text,
// with what the test states.
class FamilyShapes : public ::testing::Test {
 protected:
  Outputs run(const ir::Node& node, std::vector<InferredValue> inputs, uint64_t opset = 21) {
    // Replacing the state restarts symbol numbering, so every expectation can name its first
    // minted symbol s0 no matter how many runs came before.
    state = ShapeInferenceState{SymbolId{kI}};
    // The ai.onnx.ml version follows node.version and defaults to 4, which is how versioned
    // selects between LabelEncoder handlers. The opset argument fills only the first entry.
    OpsetImports imports{{"", opset}, {"ai.onnx.ml", node.version.value_or(4)}, {"com.microsoft", 1}, {"pkg.velk", 1}};
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), node, imports, std::move(inputs), false, state);
  }
  // A failed ASSERT returns from this helper alone, so the calling test goes on with its next
  // expectation.
  void expect(const ir::Node& node, std::vector<InferredValue> inputs, std::vector<Out> want, uint64_t opset = 21) {
    auto got = run(node, std::move(inputs), opset);
    ASSERT_TRUE(got) << node.op_type << ": " << got.error().message();
    // Must stop on a mismatch, because the loop indexes got by the size of want.
    ASSERT_EQ(got->size(), want.size()) << node.op_type;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].tensor_type, want[i].type) << node.op_type << " output " << i;
      EXPECT_EQ((*got)[i].element_type, want[i].element) << node.op_type << " output " << i;
    }
  }
  void expect_error(const ir::Node& node, std::vector<InferredValue> inputs, const std::string& message,
                    uint64_t opset = 21) {
    auto got = run(node, std::move(inputs), opset);
    ASSERT_FALSE(got) << node.op_type << " succeeded, expected: " << message;
    // Compares the whole message, so a change of wording in a handler or in the error type shows
    // up here.
    EXPECT_EQ(got.error().message(), message);
  }
  // The class has no default constructor, so a starting value is needed; run replaces it before
  // use.
  ShapeInferenceState state{SymbolId{kI}};
};

// Takes the node by value, so a shared base node stays unchanged and calls can be nested to set
// several attributes.
ir::Node with(ir::Node n, std::string name, AttributeValue v) {
  set_attr(n, std::move(name), std::move(v));
  return n;
}
ir::Node versioned(ir::Node n, int64_t version) {
  n.version = version;
  return n;
}
AttributeValue Int(int64_t v) { return AttributeValue::Int{v}; }
AttributeValue Ints(std::vector<int64_t> v) { return AttributeValue::Ints{std::move(v)}; }
AttributeValue Str(std::string v) { return AttributeValue::String{std::move(v)}; }
AttributeValue Flt(float v) { return AttributeValue::Float{v}; }

TEST_F(FamilyShapes, RandomValues) {
  // The -1 in the shape attribute is expected to become a fresh symbol, not an error.
  const auto uniform = with(make_node("RandomUniform", 0), "shape", Ints({2, -1, 3}));
  expect(uniform, {}, {Out(F, {C(2), S(s0), C(3)})});
  expect(with(uniform, "dtype", Int(11)), {}, {Out(DataType::Float64, {C(2), S(s0), C(3)})});
  // A dtype that names no type falls back to the default.
  expect(with(uniform, "dtype", Int(0)), {}, {Out(F, {C(2), S(s0), C(3)})});
  expect(with(uniform, "dtype", Int(30)), {}, {Out(F, {C(2), S(s0), C(3)})});
  // With no shape attribute there is nothing to infer from.
  expect(make_node("RandomNormal", 0), {}, {kUnknown});
  // The Like form copies the input's element type and its extents, symbols included, so s0 does
  // not appear.
  expect(make_node("RandomNormalLike", 1), {T(I, {S(1), C(4)})}, {Out(I, {S(1), C(4)})});
  // The dtype attribute overrides just the element type: a Float32 input gives a Bool output of
  // the same shape.
  expect(with(make_node("Bernoulli", 1), "dtype", Int(9)), {T(F, {C(5)})}, {Out(DataType::Bool, {C(5)})});
  expect(make_node("RandomUniformLike", 1), {InferredValue{}}, {kUnknown});

  const InferredValue probs = T(F, {S(1), C(10)});
  expect(with(make_node("Multinomial", 1), "sample_size", Int(5)), {probs}, {Out(DataType::Int32, {S(1), C(5)})});
  // Without attributes the defaults are one sample and Int32.
  expect(make_node("Multinomial", 1), {probs}, {Out(DataType::Int32, {S(1), C(1)})});
  // A negative sample_size makes the second extent unknown, while the batch extent is still
  // carried over from the input.
  expect(with(make_node("Multinomial", 1), "sample_size", Int(-1)), {probs}, {Out(DataType::Int32, {S(1), S(s0)})});
  expect(with(make_node("Multinomial", 1), "dtype", Int(7)), {probs}, {Out(I, {S(1), C(1)})});
  expect_error(make_node("Multinomial", 1), {T(F, {C(2), C(3), C(4)})},
               "op `Multinomial`: input #0 has invalid rank 3 (expected [batch, classes])");
}

TEST_F(FamilyShapes, RecurrentNetworks) {
  const InferredValue x = T(F, {S(1), S(2), C(32)});  // [S, B, 32] or [B, S, 32]
  auto lstm = with(make_node("LSTM", 4, 3), "hidden_size", Int(64));
  // One direction and hidden size 64: the full output is [sequence, 1, batch, 64] and both final
  // states are [1, batch, 64].
  expect(lstm, {x}, {Out(F, {S(1), C(1), S(2), C(64)}), Out(F, {C(1), S(2), C(64)}), Out(F, {C(1), S(2), C(64)})}, 14);
  // Batch-first layout is honoured from version 14 only.
  auto batch_first = with(lstm, "layout", Int(1));
  // With layout 1 the first extent of x is the batch, and the direction axis moves behind it in
  // the states and behind batch and sequence in the full output.
  expect(batch_first, {x}, {Out(F, {S(1), S(2), C(1), C(64)}), Out(F, {S(1), C(1), C(64)}), Out(F, {S(1), C(1), C(64)})},
         14);
  expect(batch_first, {x}, {Out(F, {S(1), C(1), S(2), C(64)}), Out(F, {C(1), S(2), C(64)}), Out(F, {C(1), S(2), C(64)})},
         13);
  // Both directions, with sequence_lens (input 4) and initial states present:
  // only X decides the shapes.
  auto both = with(with(make_node("LSTM", 7, 3), "hidden_size", Int(16)), "direction", Str("bidirectional"));
  const InferredValue seq_lens = T(DataType::Int32, {S(2)});
  // The parameter tensors fit an LSTM of hidden size 16: 4 * 16 = 64 rows and 2 * 64 = 128 bias
  // values. None of those numbers may leak into the outputs, where the 2 comes from the two
  // directions.
  expect(both, {x, T(F, {C(2), C(64), C(32)}), T(F, {C(2), C(64), C(16)}), T(F, {C(2), C(128)}), seq_lens,
                T(F, {C(2), S(2), C(16)}), T(F, {C(2), S(2), C(16)})},
         {Out(F, {S(1), C(2), S(2), C(16)}), Out(F, {C(2), S(2), C(16)}), Out(F, {C(2), S(2), C(16)})}, 14);
  // Declared outputs bound the state outputs.
  expect(with(make_node("LSTM", 3, 2), "hidden_size", Int(8)), {x}, {Out(F, {S(1), C(1), S(2), C(8)}), Out(F, {C(1), S(2), C(8)})});
  expect(with(make_node("LSTM", 3, 1), "hidden_size", Int(8)), {x}, {Out(F, {S(1), C(1), S(2), C(8)})});
  // RNN and GRU have one state output; a third declared output stays unknown.
  auto gru = with(make_node("GRU", 3, 3), "hidden_size", Int(8));
  // Reverse is still a single direction, so the direction extent stays 1; the bidirectional case
  // below has 2.
  expect(with(gru, "direction", Str("reverse")), {x},
         {Out(F, {S(1), C(1), S(2), C(8)}), Out(F, {C(1), S(2), C(8)}), kUnknown});
  expect(with(gru, "direction", Str("bidirectional")), {x},
         {Out(F, {S(1), C(2), S(2), C(8)}), Out(F, {C(2), S(2), C(8)}), kUnknown});
  // What the handler cannot read leaves everything unknown, without error.
  expect(with(gru, "direction", Str("both")), {x}, {kUnknown, kUnknown, kUnknown});
  // Three more such cases: a hidden_size of 0, none at all, and an input of rank 2.
  expect(with(make_node("RNN", 3, 2), "hidden_size", Int(0)), {x}, {kUnknown, kUnknown});
  expect(make_node("RNN", 3, 2), {x}, {kUnknown, kUnknown});
  expect(with(make_node("RNN", 3, 2), "hidden_size", Int(4)), {T(F, {C(3), C(4)})}, {kUnknown, kUnknown});
}

TEST_F(FamilyShapes, MlDomainAndText) {
  const InferredValue x = T(I, {S(1), C(7)});
  auto ml = [](std::string op, std::size_t inputs = 1) { return make_node(std::move(op), inputs, 1, "ai.onnx.ml"); };
  // LabelEncoder 2 and 4: value attributes before defaults; tensors by their element type.
  ir::TensorData f64;
  // One Float64 element takes 8 bytes. The contents do not matter, since the expectations depend
  // on the element type alone.
  f64.dtype = DataType::Float64;
  f64.dims = {1};
  f64.data.resize(8);
  const auto encoder = versioned(ml("LabelEncoder"), 4);
  // A values attribute and a default of different types are both present; the Int64 values win
  // over the string default.
  expect(with(with(encoder, "values_int64s", Ints({1})), "default_string", Str("x")), {x}, {Out(I, x.tensor_type->shape)});
  expect(with(encoder, "values_strings", AttributeValue::Strings{{"a"}}), {x}, {Out(DataType::String, {S(1), C(7)})});
  expect(with(encoder, "values_tensor", AttributeValue::Tensor{f64}), {x}, {Out(DataType::Float64, {S(1), C(7)})});
  expect(with(encoder, "default_float", Flt(0)), {x}, {Out(F, {S(1), C(7)})});
  expect(with(versioned(ml("LabelEncoder"), 2), "default_tensor", AttributeValue::Tensor{f64}), {x},
         {Out(DataType::Float64, {S(1), C(7)})});
  // With no attribute to name the output type, the output is unknown even though the shape could
  // be copied from x.
  expect(encoder, {x}, {kUnknown});
  // CategoryMapper and LabelEncoder 1: exactly one default decides.
  expect(with(ml("CategoryMapper"), "default_string", Str("?")), {x}, {Out(DataType::String, {S(1), C(7)})});
  // The output type comes from the default, so a String input maps to Int64.
  expect(with(versioned(ml("LabelEncoder"), 1), "default_int64", Int(-1)), {T(DataType::String, {C(3)})},
         {Out(I, {C(3)})});
  // Two defaults leave the type ambiguous, which is expected to give an unknown output and no
  // error.
  expect(with(with(ml("CategoryMapper"), "default_string", Str("?")), "default_int64", Int(-1)), {x}, {kUnknown});
  // Normalizer and Scaler are expected to give Float32 for Float64 and Int64 inputs alike, while
  // Binarizer below keeps the input's type.
  expect(ml("Normalizer"), {T(DataType::Float64, {C(2), C(3)})}, {Out(F, {C(2), C(3)})});
  expect(ml("Scaler"), {T(I, {C(4)})}, {Out(F, {C(4)})});
  expect(ml("Binarizer"), {T(DataType::Float64, {C(4)})}, {Out(DataType::Float64, {C(4)})});
  // The last extent is replaced by the number of indices: 10 becomes 3.
  expect(ml("ArrayFeatureExtractor", 2), {T(F, {S(1), C(10)}), T(I, {C(3)})}, {Out(F, {S(1), C(3)})});
  expect(ml("ArrayFeatureExtractor", 2), {T(F, {S(1), C(10)}), InferredValue{}}, {kUnknown});
  expect_error(ml("ArrayFeatureExtractor", 2), {T(F, {S(1), C(10)}), T(I, {C(3), C(1)})},
               "op `ArrayFeatureExtractor`: input #1 has invalid rank 2 (indices must be rank 1)");
  // A scalar has no last axis to pick from, so it is refused despite valid indices.
  expect_error(ml("ArrayFeatureExtractor", 2), {T(F, {}), T(I, {C(3)})},
               "op `ArrayFeatureExtractor`: input #0 has invalid rank 0 (input must have rank at least 1)");

  const InferredValue text = T(DataType::String, {C(1), S(1)});
  // Stop words may be removed, so the token count becomes a fresh symbol and the leading 1 is
  // kept.
  expect(make_node("StringNormalizer", 1), {text}, {Out(DataType::String, {C(1), S(s0)})});
  expect_error(make_node("StringNormalizer", 1), {T(DataType::String, {C(1), C(2), C(3)})},
               "op `StringNormalizer`: input #0 has invalid rank 3 (input must be rank 1 or 2)");
  const auto tfidf = make_node("TfIdfVectorizer", 1);
  // The width is the largest index plus one, 5 + 1 = 6, and not the number of indexes, which is 4.
  expect(with(tfidf, "ngram_indexes", Ints({0, 1, 5, 2})), {T(I, {S(1), S(2)})}, {Out(F, {S(1), C(6)})});
  // A rank 1 input gives a rank 1 output, here of 3 + 1 = 4.
  expect(with(tfidf, "ngram_indexes", Ints({3})), {T(DataType::String, {S(2)})}, {Out(F, {C(4)})});
  expect(tfidf, {T(I, {S(1), S(2)})}, {Out(F, {S(1), S(s0)})});
  // An empty index list has no maximum, so it is expected to act like a missing attribute.
  expect(with(tfidf, "ngram_indexes", Ints({})), {T(I, {C(2)})}, {Out(F, {S(s0)})});
  expect_error(tfidf, {T(I, {})}, "op `TfIdfVectorizer`: input #0 has invalid rank 0 (input must be rank 1 or 2)");
}

TEST_F(FamilyShapes, Losses) {
  const InferredValue scores = T(F, {C(8), C(10)});
  const InferredValue labels = T(I, {C(8)});
  const InferredValue weights = T(F, {C(10)});
  const auto sce = make_node("SoftmaxCrossEntropyLoss", 3, 2);
  // The optional weights input must not change any result, so the same expectations run with and
  // without it.
  for (const auto& inputs : {std::vector<InferredValue>{scores, labels}, std::vector<InferredValue>{scores, labels, weights}}) {
    // By default the loss is reduced to a scalar, while the second output has the full shape of
    // the scores.
    expect(sce, inputs, {Out(F, {}), Out(F, {C(8), C(10)})});
    // Without reduction there is one loss per label, so the first output takes the labels' shape
    // [8].
    expect(with(sce, "reduction", Str("none")), inputs, {Out(F, {C(8)}), Out(F, {C(8), C(10)})});
    expect(with(with(sce, "reduction", Str("none")), "ignore_index", Int(-100)), inputs,
           {Out(F, {C(8)}), Out(F, {C(8), C(10)})});
  }
  expect(with(sce, "reduction", Str("sum")), {scores, labels}, {Out(F, {}), Out(F, {C(8), C(10)})});
  // A reduction attribute of the wrong kind is expected to behave like the default instead of
  // failing.
  expect(with(sce, "reduction", Int(0)), {scores, labels}, {Out(F, {}), Out(F, {C(8), C(10)})});
  // Unknown labels leave only the per-element loss unknown.
  expect(with(sce, "reduction", Str("none")), {scores, InferredValue{}}, {kUnknown, Out(F, {C(8), C(10)})});

  const InferredValue x = T(DataType::Float16, {C(4), C(5), C(6)});
  const InferredValue target = T(I, {C(4), C(6)});
  const auto nll = make_node("NegativeLogLikelihoodLoss", 3);
  for (const auto& inputs : {std::vector<InferredValue>{x, target}, std::vector<InferredValue>{x, target, T(F, {C(5)})}}) {
    expect(nll, inputs, {Out(DataType::Float16, {})});
    // The unreduced loss drops the class axis, so [4, 5, 6] gives [4, 6], and the element type
    // follows the Float16 scores.
    expect(with(nll, "reduction", Str("none")), inputs, {Out(DataType::Float16, {C(4), C(6)})});
    expect(with(with(nll, "reduction", Str("none")), "ignore_index", Int(1)), inputs,
           {Out(DataType::Float16, {C(4), C(6)})});
  }
  // Rank 1 leaves no room for both a batch and a class axis.
  expect_error(nll, {T(F, {C(5)}), target},
               "op `NegativeLogLikelihoodLoss`: input #0 has invalid rank 1 (input rank must be >= 2 (N, C, ...))");
}

TEST_F(FamilyShapes, MelWeightMatrix) {
  const auto mel = make_node("MelWeightMatrix", 5);
  const InferredValue bins = K(I, {C(80)}, true);
  // The row count is 400 / 2 + 1 = 201, the non-redundant half of a transform of length 400; the
  // column count is the 80 bins.
  expect(mel, {bins, K(I, {C(400)}, true)}, {Out(F, {C(201), C(80)})});
  expect(mel, {bins, T(I, {})}, {Out(F, {S(s0), C(80)})});
  // With both values unknown the rows take the first fresh symbol and the columns the second, so
  // the order of minting is part of the expectation.
  expect(with(mel, "output_datatype", Int(10)), {T(I, {}), T(I, {})}, {Out(DataType::Float16, {S(s0), S(s0 + 1)})});
  // 99 names no element type, so the default Float32 is used.
  expect(with(mel, "output_datatype", Int(99)), {bins, K(I, {C(400)}, true)}, {Out(F, {C(201), C(80)})});
}

TEST_F(FamilyShapes, CustomOperators) {
  auto ms = [](std::string op, std::size_t in, std::size_t out = 1) { return make_node(std::move(op), in, out, "com.microsoft"); };
  auto velk = [](std::string op, std::size_t in, std::size_t out = 1) { return make_node(std::move(op), in, out, "pkg.velk"); };
  const InferredValue h = T(F, {S(1), S(2), C(1024)});
  expect(ms("MoE", 3), {h}, {Out(F, {S(1), S(2), C(1024)})});
  // The declared output count is checked even though the one given input would be enough to infer
  // the first output.
  expect_error(ms("MoE", 3, 2), {h}, "op `MoE`: expected exactly 1 output(s) inputs, found 2");
  expect_error(velk("KvCacheCapacityAppend", 2, 2), {h}, "op `KvCacheCapacityAppend`: expected exactly 1 output(s) inputs, found 2");

  // CausalConvWithState: the state output follows input 3 when known, and
  // without a past state is [B, C, K - 1] from the weight [C, 1, K].
  const InferredValue seq = T(F, {S(1), C(1024), S(2)});
  // This local hides the fixture's member of the same name inside this test; run still resets and
  // uses the member.
  const InferredValue state = T(F, {S(1), C(1024), C(3)});
  const InferredValue weight = T(F, {C(1024), C(1), C(4)});
  // The empty value stands for the omitted input 2, which keeps the past state at index 3.
  expect(ms("CausalConvWithState", 4, 2), {seq, weight, {}, state}, {Out(F, {S(1), C(1024), S(2)}), Out(F, {S(1), C(1024), C(3)})});
  // Without a past state the last extent comes from the weight: K = 4 gives 4 - 1 = 3.
  expect(ms("CausalConvWithState", 3, 2), {seq, weight}, {Out(F, {S(1), C(1024), S(2)}), Out(F, {S(1), C(1024), C(3)})});
  // With the weight unknown too, just the element type of the state can be stated.
  expect(ms("CausalConvWithState", 2, 2), {seq, {}}, {Out(F, {S(1), C(1024), S(2)}), Out::element_only(F)});

  auto linear = with(with(ms("LinearAttention", 4, 2), "q_num_heads", Int(8)), "kv_num_heads", Int(2));
  const InferredValue rec = T(F, {S(1), C(2), C(128), C(128)});
  // The numbers agree head by head: 256 / 2 = 128 per head, and 8 query heads of 128 give 1024.
  expect(linear, {h, {}, T(F, {S(1), S(2), C(256)}), rec}, {Out(F, {S(1), S(2), C(1024)}), Out(F, {S(1), C(2), C(128), C(128)})});
  // Zero key-value heads leave no width per head, so the first output is unknown, while the
  // recurrent state still follows its input.
  expect(with(linear, "kv_num_heads", Int(0)), {h, {}, T(F, {S(1), S(2), C(256)}), rec}, {kUnknown, Out(F, {S(1), C(2), C(128), C(128)})});
  // A float where an integer attribute is expected fails the node, in contrast to the zero head
  // count above.
  expect_error(with(linear, "q_num_heads", Flt(8)), {h}, "op `LinearAttention`: q_num_heads must be an integer");

  // GatherBlockQuantized: packed bytes widen the last axis, sub-byte types do not.
  const auto gbq = with(ms("GatherBlockQuantized", 3), "bits", Int(4));
  const InferredValue ids = T(I, {S(1), S(2)});
  const InferredValue scales = T(DataType::Float16, {C(1000), C(4)});
  // At 4 bits each byte holds two values, so 64 bytes widen to 128. The Uint4 case below already
  // counts single values and stays at 128. The output type is that of the scales, Float16.
  expect(gbq, {T(DataType::Uint8, {C(1000), C(64)}), ids, scales}, {Out(DataType::Float16, {S(1), S(2), C(128)})});
  expect(gbq, {T(DataType::Uint4, {C(1000), C(128)}), ids, scales}, {Out(DataType::Float16, {S(1), S(2), C(128)})});
  // A gather_axis of 1 is expected to leave the output unknown and not to raise an error.
  expect(with(gbq, "gather_axis", Int(1)), {T(DataType::Uint8, {C(1000), C(64)}), ids, scales}, {kUnknown});

  // The result joins the data's leading [1, 2], the last two index extents [7, 8] and the data's
  // last extent 4; the leading index extents 5 and 6 do not appear.
  expect(velk("SparseKvGather", 2), {T(F, {C(1), C(2), C(3), C(4)}), T(I, {C(5), C(6), C(7), C(8)})},
         {Out(F, {C(1), C(2), C(7), C(8), C(4)})});
  // The expected last extent matches input 2's 32 and not input 0's 64.
  expect(velk("VarlenAttention", 3), {T(F, {S(1), C(8), C(64)}), {}, T(F, {S(2), C(2), C(32)})}, {Out(F, {S(1), C(8), C(32)})});
  expect_error(velk("VarlenAttention", 3), {T(F, {S(1), C(8), C(64), C(1)})},
               "op `VarlenAttention`: input #0 has invalid rank 4 (expected rank 3)");

  const InferredValue x = T(F, {S(1), S(2), S(3), C(64)});
  const InferredValue k = T(DataType::Float16, {S(1), C(2), S(4), C(64)});
  // Without a past input the second output stays unknown, although k itself is known.
  expect(velk("IndexShare", 4, 2), {x, k}, {Out(F, {S(1), S(2), S(3), C(64)}), kUnknown});
  // The past and new lengths are both symbolic, so the grown length is expected as their sum and
  // not as a fresh symbol.
  const Shape grown = {S(1), C(2), DimExpr::add(S(5), S(4)), C(64)};
  expect(velk("IndexShare", 4, 3), {x, k, {}, T(DataType::Float16, {S(1), C(2), S(5), C(64)})},
         {Out(F, {S(1), S(2), S(3), C(64)}), Out(DataType::Float16, grown), Out(DataType::Float16, grown)});
}

TEST_F(FamilyShapes, CompressedSparseAttention) {
  const InferredValue q = T(DataType::Float16, {S(1), S(2), C(16), C(128)});
  // Sets just the attributes shared by the cases below; cache_format and the rotary width are
  // added per case with with().
  auto csa = [](std::size_t outputs, int64_t ratio, int64_t head_dim) {
    auto n = make_node("CompressedSparseAttention", 10, outputs, "pkg.velk");
    set_attr(n, "compression_ratio", Int(ratio));
    set_attr(n, "num_heads", Int(16));
    set_attr(n, "head_dim", Int(head_dim));
    return n;
  };
  // With no cache_format the rows are plain Float32 of width head_dim, although q is Float16. The
  // row count is a fresh symbol because no total length is given.
  expect(csa(3, 128, 128), {q},
         {Out(F, {S(1), S(2), C(16), C(128)}), Out(F, {S(1), S(s0), C(128)}), Out(F, {S(1), C(128), C(2), C(128)})});
  // FP8 rows: quantised non-rotary part, its block scales, a 16-bit rotary part.
  auto fp8 = with(with(csa(3, 128, 576), "cache_format", Str("fp8_e4m3_block64")), "qk_rope_head_dim", Int(64));
  // The row width is 648 bytes: 576 - 64 = 512 for the non-rotary part, 512 / 64 = 8 block scales,
  // and 64 * 2 = 128 for the rotary part.
  expect(fp8, {q}, {Out(F, {S(1), S(2), C(16), C(128)}), Out(DataType::Uint8, {S(1), S(s0), C(648)}),
                    Out(F, {S(1), C(128), C(2), C(576)})});
  auto fp4 = with(csa(3, 128, 128), "cache_format", Str("fp4_e2m1_block32"));
  // Two 4-bit values fit in a byte, so 128 / 2 = 64 bytes plus 128 / 32 = 4 block scales give 68.
  expect(fp4, {q}, {Out(F, {S(1), S(2), C(16), C(128)}), Out(DataType::Uint8, {S(1), S(s0), C(68)}),
                    Out(F, {S(1), C(128), C(2), C(128)})});

  // Ratio 4 with the indexer outputs and a known total length.
  auto r4 = with(csa(6, 4, 576), "cache_format", Str("fp8_e4m3_block64"));
  for (auto [name, v] : {std::pair{"qk_rope_head_dim", 64}, {"index_num_heads", 4}, {"index_head_dim", 128}, {"index_topk", 2048}})
    set_attr(r4, name, Int(v));
  std::vector<InferredValue> inputs(10);
  inputs[0] = q;
  // The known total length sits at index 9; the inputs between it and q stay unknown.
  inputs[9] = K(I, {C(1000)}, true);
  // A length of 1000 at ratio 4 gives 250 rows. The state outputs are 2 * 4 = 8 long with doubled
  // widths, 2 * 576 = 1152 and 2 * 128 = 256. The index rows take 128 / 2 + 128 / 32 = 68 bytes,
  // and the requested top 2048 is cut to the 250 rows that exist.
  expect(r4, inputs,
         {Out(F, {S(1), S(2), C(16), C(128)}), Out(DataType::Uint8, {S(1), C(250), C(648)}),
          Out(F, {S(1), C(8), C(2), C(1152)}), Out(DataType::Uint8, {S(1), C(250), C(68)}),
          Out(F, {S(1), C(8), C(2), C(256)}), Out(DataType::Int32, {S(1), C(4), S(2), C(250)})});

  const std::string op = "op `CompressedSparseAttention`: ";
  // 576 - 40 = 536 is not a multiple of 64.
  expect_error(with(with(csa(3, 128, 576), "cache_format", Str("fp8_e4m3_block64")), "qk_rope_head_dim", Int(40)), {q},
               op + "non-RoPE head width must be non-negative and divisible by 64");
  // 64 - 128 = -64 is a multiple of 64, so this case exercises the sign check and not the
  // divisibility check.
  expect_error(with(with(csa(3, 128, 64), "cache_format", Str("fp8_e4m3_block64")), "qk_rope_head_dim", Int(128)), {q},
               op + "non-RoPE head width must be non-negative and divisible by 64");
  // 100 leaves a remainder of 4 when divided by 32.
  expect_error(with(csa(3, 128, 100), "cache_format", Str("fp4_e2m1_block32")), {q},
               op + "FP4 logical width 100 must be divisible by 32");
  expect_error(with(csa(3, 128, 128), "cache_format", Str("bf16")), {q}, op + "unsupported cache_format 'bf16'");
  expect_error(with(csa(3, 128, 128), "cache_format", Int(1)), {q}, op + "cache_format must be a string");
  expect_error(csa(3, 16, 128), {q}, op + "compression_ratio must be 4 or 128, got 16");
  // Zero has its own message, distinct from the one for a positive but unsupported ratio such as
  // 16.
  expect_error(csa(3, 0, 128), {q}, op + "compression_ratio must be positive, got 0");
  expect_error(with(csa(3, 128, 128), "qk_rope_head_dim", Int(-1)), {q}, op + "qk_rope_head_dim must be non-negative, got -1");
  // Five outputs are a valid count for ratio 4, so this case gets as far as the missing
  // cache_format.
  expect_error(csa(5, 4, 128), {q}, op + "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  // This node also lacks a cache_format, so the message shows that the output count is checked
  // first.
  expect_error(csa(4, 4, 128), {q}, op + "expected 5 or 6 outputs for compression_ratio=4 inputs, found 4");
  expect_error(csa(2, 128, 128), {q}, op + "expected exactly 3 outputs for compression_ratio=128 inputs, found 2");
  auto no_heads = csa(3, 128, 128);
  // The builder sets num_heads on every node, so a node without it has to have the attribute
  // erased.
  no_heads.attributes.erase("num_heads");
  expect_error(no_heads, {q}, op + "attribute `num_heads` is missing or has the wrong type");
  expect_error(csa(3, 128, 128), {T(F, {C(1), C(2), C(3)})}, op + "input #0 has invalid rank 3 (expected rank 4)");
}

}  // namespace
}  // namespace ostrel::shape_inference
