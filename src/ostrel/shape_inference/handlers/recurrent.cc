// RNN, GRU and LSTM: Y and the state outputs from X's axes, "hidden_size"
// and "direction". A node these handlers cannot read keeps unknown outputs;
// the kernels report what is wrong with it.
#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

// Expects X with rank 3 and a positive hidden_size, and returns early with nothing set otherwise.
// state_outputs is how many outputs after Y carry a final state. For X [10, 4, 16], hidden_size 32
// and "bidirectional", Y is [10, 2, 4, 32] and each state is [2, 4, 32].
InferStatus infer_recurrent(ShapeInferenceContext& ctx, std::size_t state_outputs, bool honour_layout) {
  const auto* x = ctx.input_type(0);
  if (!x || x->rank() != 3) return {};
  auto hidden = ctx.attribute_int("hidden_size");
  if (!hidden || *hidden <= 0) return {};
  int64_t directions = 1;
  // An absent or non-string direction keeps one direction; a string outside the three known ones
  // leaves the outputs unknown.
  if (const ir::AttributeValue* attr = ctx.node.attribute("direction")) {
    if (const auto* text = attr->as<ir::AttributeValue::String>()) {
      if (text->value == "bidirectional") {
        directions = 2;
      } else if (text->value != "forward" && text->value != "reverse") {
        return {};
      }
    }
  }
  // An absent layout compares unequal to 1, so the sequence axis stays first.
  const bool batch_first = honour_layout && ctx.attribute_int("layout") == 1;
  const DimExpr& seq = batch_first ? x->shape[1] : x->shape[0];
  const DimExpr& batch = batch_first ? x->shape[0] : x->shape[1];
  const DimExpr d = DimExpr::constant(directions);
  const DimExpr h = DimExpr::constant(*hidden);
  std::vector<DimExpr> y = batch_first ? std::vector<DimExpr>{batch, seq, d, h} : std::vector<DimExpr>{seq, d, batch, h};
  std::vector<DimExpr> state = batch_first ? std::vector<DimExpr>{batch, d, h} : std::vector<DimExpr>{d, batch, h};
  // Must come before the size() - 1 below, which would wrap around on an empty output list.
  if (ctx.outputs.empty()) return {};
  ctx.set_output_type(0, {x->dtype, std::move(y)});
  // Clamped so that a node listing fewer outputs than the operator offers is not written past its
  // end.
  const std::size_t last = std::min(ctx.outputs.size() - 1, state_outputs);
  for (std::size_t i = 1; i <= last; ++i) ctx.set_output_type(i, {x->dtype, state});
  return {};
}

// These four wrappers fix the two choices that differ per operator and version: one state for RNN
// and GRU, two for LSTM, and layout read only from version 14.
InferStatus infer_rnn_gru_v1(ShapeInferenceContext& ctx) { return infer_recurrent(ctx, 1, false); }
InferStatus infer_rnn_gru_v14(ShapeInferenceContext& ctx) { return infer_recurrent(ctx, 1, true); }
InferStatus infer_lstm_v1(ShapeInferenceContext& ctx) { return infer_recurrent(ctx, 2, false); }
InferStatus infer_lstm_v14(ShapeInferenceContext& ctx) { return infer_recurrent(ctx, 2, true); }

}  // namespace

void register_recurrent_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "RNN", 1, infer_rnn_gru_v1);
  r.register_handler("", "GRU", 1, infer_rnn_gru_v1);
  r.register_handler("", "RNN", 14, infer_rnn_gru_v14);
  r.register_handler("", "GRU", 14, infer_rnn_gru_v14);
  r.register_handler("", "LSTM", 1, infer_lstm_v1);
  r.register_handler("", "LSTM", 14, infer_lstm_v14);
}

}  // namespace ostrel::shape_inference
