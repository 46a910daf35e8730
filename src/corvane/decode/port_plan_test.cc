/*
 * Tests the port plan against one baseline decoder that is valid as built. Each scenario starts
 * from a fresh Decoder, edits its graph, io block or position contract and calls plan(). The first
 * test covers accepted forms and the resulting fields, and the second runs a table of edits that
 * must each be refused with an exact text. Because planning stops at the first failing check, an
 * edit must also remove whatever would fail before the check it aims at.
 */
#include "corvane/decode/port_plan.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::decode {
namespace {

using ET = ElementType;

// A small decoder: token, mask and position inputs, one KV pair, one
// replace-state pair, a three-axis position input, logits and a hidden state.
struct Decoder {
  // An extent of -1 is unknown. The order of both lists matters: the refusal texts print names in
  // this order, and several cases reach h_out as outputs[2].
  std::vector<TensorDecl> inputs = {
      {"input_ids", {-1, -1}, ET::Int64},       {"attention_mask", {-1, -1}, ET::Int64},
      {"position_ids", {-1, -1}, ET::Int64},    {"past.k", {-1, 2, -1, 4}, ET::Float32},
      {"h_in", {-1, 2, 4}, ET::Float32},        {"mrope", {3, 1, -1}, ET::Int64},
  };
  std::vector<TensorDecl> outputs = {
      {"logits", {-1, -1, 16}, ET::Float32},
      {"present.k", {-1, 2, -1, 4}, ET::Float32},
      {"h_out", {-1, 2, 4}, ET::Float32},
      {"hidden", {-1, -1, 8}, ET::Float32},
  };
  DecoderAbi abi;
  // When false, plan() passes a null io block, and whatever abi holds has no effect.
  bool with_io = true;
  std::optional<PositionSpec> positions;

  Decoder() {
    abi.token_input = "input_ids";
    abi.attention_mask_input = "attention_mask";
    abi.position_ids_input = "position_ids";
    abi.kv_inputs = std::vector<std::string>{"past.k"};
    abi.kv_outputs = std::vector<std::string>{"present.k"};
    abi.logits_output = "logits";
    abi.hidden_output = "hidden";
    // The two empty strings leave init and update at their defaults, which the cases below
    // override one at a time.
    abi.state_pairs = {{"h_in", "h_out", "", ""}};
  }
  // Returns a reference so that a case can edit the port in place. An unknown name throws, so a
  // misspelt port fails the test and does not leave the baseline unedited.
  TensorDecl& input(const std::string& name) {
    for (auto& d : inputs)
      if (d.name == name) return d;
    throw std::invalid_argument(name);
  }
  // The graph description is rebuilt from the current vectors on each call, so edits made
  // beforehand take effect.
  Boxed<DecoderPortPlan> plan() const {
    return pair_decoder_state_ports(GraphIo::from_decls(inputs, outputs), with_io ? &abi : nullptr, positions);
  }
};

// Rank 3 fits the [3, 1, -1] shape of the mrope input. The name differs from the baseline's
// position_ids, so a case that wants to get past the name comparison must change or clear the io
// block's position input, or rename the contract's.
PositionSpec mrope() {
  PositionSpec p;
  p.input = "mrope";
  p.rank = 3;
  return p;
}

TEST(DecoderPortPlan, DeclaredRolesAndPairs) {
  auto plan = Decoder().plan();
  ASSERT_TRUE(plan) << plan.error().render();
  EXPECT_EQ(plan->kv_pairs, (std::vector<std::pair<std::string, std::string>>{{"past.k", "present.k"}}));
  EXPECT_EQ(plan->state_pairs, (std::vector<std::pair<std::string, std::string>>{{"h_in", "h_out"}}));
  EXPECT_EQ(plan->token_input, "input_ids");
  EXPECT_EQ(plan->embedding_input, std::nullopt);
  EXPECT_EQ(plan->attention_mask_input, "attention_mask");
  EXPECT_EQ(plan->position_input, "position_ids");
  EXPECT_EQ(plan->logits_output, "logits");
  EXPECT_EQ(plan->hidden_output, "hidden");

  // An undeclared token input is the only unclaimed rank-1 or rank-2 input.
  Decoder inferred_token;
  // attention_mask and position_ids also have rank 2 and drop out only because the io block claims
  // them.
  inferred_token.abi.token_input.reset();
  EXPECT_EQ(inferred_token.plan()->token_input, "input_ids");

  // Accepted variations: an Int64 state, a three-axis position contract
  // continuing by carry_max, and no io block over a stateless graph.
  Decoder d;
  // Both ends of the pair change together, because differing element types would be refused.
  d.input("h_in").element_type = ET::Int64;
  d.outputs[2].element_type = ET::Int64;
  // The io block has to name the same port as the contract, or the name comparison refuses the
  // plan before the continuation is looked at.
  d.abi.position_ids_input = "mrope";
  d.positions = mrope();
  d.positions->continuation = "carry_max";
  auto with_positions = d.plan();
  ASSERT_TRUE(with_positions) << with_positions.error().render();
  EXPECT_EQ(with_positions->position_input, "mrope");

  Decoder bare;
  bare.with_io = false;
  // ids has rank 2 and becomes the token input. There is no rank-3 input, so the embedding stays
  // unset, and no floating-point input that would count as undeclared state.
  bare.inputs = {{"ids", {1, -1}, ET::Int64}};
  bare.outputs = {{"scores", {1, -1, 16}, ET::Float32}};
  auto inferred = bare.plan();
  ASSERT_TRUE(inferred) << inferred.error().render();
  EXPECT_EQ(inferred->token_input, "ids");
  EXPECT_EQ(inferred->logits_output, "scores");
  EXPECT_TRUE(inferred->kv_pairs.empty());
}

// One row of the refusal table: edit breaks a valid baseline, message is compared in full, and
// name only labels the row in failure output.
struct Refusal {
  const char* name;
  std::function<void(Decoder&)> edit;
  std::string message;
};

TEST(DecoderPortPlan, EveryMismatchIsRefused) {
  // The advice is spelled out again here because the constant in the implementation is local to
  // its own file. Changing one copy without the other fails the cases that end with it.
  const std::string roles = "declare the port's role in pipeline.workflow.components.<component>.ports.roles";
  // Must list the baseline's inputs in their declared order. The cases that replace the inputs
  // expect texts without this list.
  const std::string inputs =
      "[\"input_ids\", \"attention_mask\", \"position_ids\", \"past.k\", \"h_in\", \"mrope\"]";
  const std::string outputs = "[\"logits\", \"present.k\", \"h_out\", \"hidden\"]";
  const Refusal cases[] = {
      // Without an io block.
      {"positions without io", [](Decoder& d) { d.with_io = false; d.positions = mrope(); },
       "pipeline.positions requires an explicit decoder io block so its position input can be validated"},
      {"no main input",
       [](Decoder& d) {
         // A rank-4 input fits neither main role. The outputs are cut down to one because the
         // logits are resolved before this refusal, and the baseline's three fitting outputs would
         // be reported as ambiguous first.
         d.with_io = false;
         d.inputs = {{"x", {1, 2, 3, 4}, ET::Int64}};
         d.outputs = {{"logits", {-1, -1, 16}, ET::Float32}};
       },
       "cannot resolve token_input or inputs_embeds_input from tensor shape; " + roles},
      {"unpaired cache",
       [](Decoder& d) {
         d.with_io = false;
         // ids resolves as the token input and nothing has rank 3, so planning gets as far as the
         // state test, where the rank-4 Float16 input is refused.
         d.inputs = {{"ids", {-1, -1}, ET::Int64}, {"cache", {-1, 2, -1, 4}, ET::Float16}};
         d.outputs = {{"logits", {-1, -1, 16}, ET::Float32}};
       },
       "decoder exposes stateful floating-point inputs that cannot be paired unambiguously by shape; declare "
       "kv_inputs and kv_outputs (or state_pairs)"},
      {"mask not declared",
       [](Decoder& d) {
         // Dropping the token declaration switches inference on, and dropping the other two
         // releases their claims, which leaves three rank-2 candidates.
         d.abi.token_input.reset();
         d.abi.attention_mask_input.reset();
         d.abi.position_ids_input.reset();
       },
       "cannot resolve token_input from tensor shape because 3 ports match: [(\"input_ids\", Int64, [-1, -1]), "
       "(\"attention_mask\", Int64, [-1, -1]), (\"position_ids\", Int64, [-1, -1])]; " + roles},
      {"logits not declared", [](Decoder& d) { d.abi.logits_output.reset(); },
       "cannot resolve logits_output from tensor shape because 2 ports match: [(\"logits\", Float32, [-1, -1, 16]), "
       "(\"h_out\", Float32, [-1, 2, 4])]; " + roles},
      {"no logits candidate",
       [](Decoder& d) {
         d.abi.logits_output.reset();
         // Neither output fits: present.k has rank 4 and is claimed as a KV output, and the last
         // extent of h_out is 0. With no match at all, the text differs from the ambiguity one.
         d.outputs = {{"present.k", {-1, 2, -1, 4}, ET::Float32}, {"h_out", {-1, 0}, ET::Float32}};
         d.abi.state_pairs.clear();
       },
       "cannot resolve logits_output from tensor shape; " + roles},
      // With an io block.
      {"declared token absent", [](Decoder& d) { d.abi.token_input = "ids"; },
       "token_input declares port 'ids', but the graph exposes " + inputs},
      {"embedding unresolved",
       [](Decoder& d) {
         // The embedding source needs a rank-3 input. h_in and mrope are the only two, and listing
         // them as optional inputs claims both, so no candidate is left.
         d.abi.sequence_source = SequenceInputKind::InputsEmbeds;
         d.abi.optional_inputs = std::vector<std::string>{"h_in", "mrope"};
       },
       "cannot resolve decoder embedding input from tensor shape; declare inputs_embeds_input"},
      {"token unresolved",
       [](Decoder& d) {
         d.abi.token_input.reset();
         // input_ids is claimed here, and the mask and position inputs by their own declarations,
         // so no input of rank 1 or 2 remains.
         d.abi.optional_inputs = std::vector<std::string>{"input_ids"};
       },
       "cannot resolve decoder token input from tensor shape; declare token_input"},
      {"declared input absent", [](Decoder& d) { d.abi.encoder_hidden_states_input = "enc"; },
       "io.encoder_hidden_states_input declares input 'enc' but the graph does not expose it; graph inputs: " + inputs},
      {"declared output absent", [](Decoder& d) { d.abi.hidden_output = "h"; },
       "io.hidden_output declares output 'h' but the graph does not expose it; graph outputs: " + outputs},
      {"one KV list", [](Decoder& d) { d.abi.kv_outputs.reset(); },
       "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {"KV lengths", [](Decoder& d) { d.abi.kv_outputs->push_back("present.v"); },
       "io.kv_inputs (1) and io.kv_outputs (2) must have equal length for positional pairing"},
      {"KV input absent", [](Decoder& d) { (*d.abi.kv_inputs)[0] = "past.v"; },
       "io.kv_inputs declares input 'past.v' but the graph does not expose it; graph inputs: " + inputs},
      {"KV output absent", [](Decoder& d) { (*d.abi.kv_outputs)[0] = "present.v"; },
       "io.kv_outputs declares output 'present.v' but the graph does not expose it; graph outputs: " + outputs},
      // State pairs.
      {"init", [](Decoder& d) { d.abi.state_pairs[0].init = "ones"; },
       "state pair 'h_in'=>'h_out' declares unsupported init 'ones'; supported initializers: zeros"},
      {"update", [](Decoder& d) { d.abi.state_pairs[0].update = "accumulate"; },
       "state pair 'h_in'=>'h_out' declares unsupported update 'accumulate'; supported updates: replace"},
      {"repeated input", [](Decoder& d) { d.abi.state_pairs.push_back({"h_in", "hidden", "", ""}); },
       "state_pairs declares input 'h_in' more than once"},
      {"repeated output", [](Decoder& d) { d.abi.state_pairs.push_back({"mrope", "h_out", "", ""}); },
       "state_pairs declares output 'h_out' more than once"},
      {"KV overlap", [](Decoder& d) { d.abi.state_pairs[0].output = "present.k"; },
       "state pair 'h_in'=>'present.k' overlaps declared KV ports; fixed replace-state and KV cache ports must be "
       "separate"},
      {"state input absent", [](Decoder& d) { d.abi.state_pairs[0].input = "c_in"; },
       "state_pairs declares input 'c_in' but the graph does not expose it; graph inputs: " + inputs},
      {"state output absent", [](Decoder& d) { d.abi.state_pairs[0].output = "c_out"; },
       "state_pairs declares output 'c_out' but the graph does not expose it; graph outputs: " + outputs},
      {"state dtypes", [](Decoder& d) { d.input("h_in").element_type = ET::Float16; },
       "state pair 'h_in'=>'h_out' has incompatible dtypes: input Float16, output Float32; replace-state ports must "
       "match"},
      {"state ranks", [](Decoder& d) { d.input("h_in").shape = {-1, 2, 4, 1}; },
       "state pair 'h_in'=>'h_out' has incompatible shapes: input [-1, 2, 4, 1], output [-1, 2, 4]; replace-state "
       "ports must match"},
      {"state extents", [](Decoder& d) { d.input("h_in").shape = {-1, 3, 4}; },
       "state pair 'h_in'=>'h_out' has incompatible shapes: input [-1, 3, 4], output [-1, 2, 4]; replace-state ports "
       "must match"},
      {"scalar state",
       [](Decoder& d) {
         // Both ends are emptied, because a scalar input against a rank-3 output would already
         // fail the rank comparison.
         d.input("h_in").shape = {};
         d.outputs[2].shape = {};
       },
       "state input 'h_in' has scalar shape; loop-carried state requires at least a batch axis"},
      {"dynamic state", [](Decoder& d) { d.input("h_in").shape = {-1, -1, 4}; },
       "state input 'h_in' has dynamic or invalid non-batch shape [-1, -1, 4]; zero initialization requires every "
       "non-batch fixed-state dimension to be concrete and positive (the leading batch axis may be symbolic and "
       "resolves to the decode batch)"},
      {"state dtype",
       [](Decoder& d) {
         // With Int32 on both ends the types agree and the shapes are concrete, which leaves the
         // zero-initialization type as the only thing to refuse.
         d.input("h_in").element_type = ET::Int32;
         d.outputs[2].element_type = ET::Int32;
       },
       "state input 'h_in' has unsupported zero-initialization dtype Int32; supported dtypes: Float32, Float16, "
       "BFloat16, Int64"},
      // The positions contract.
      {"positions rank", [](Decoder& d) { d.positions = mrope(); d.positions->rank = 0; },
       "pipeline.positions.rank must be at least 1"},
      {"positions input", [](Decoder& d) { d.positions = mrope(); },
       "pipeline.positions.input 'mrope' does not match decoder io.position_ids_input 'position_ids'; declare the "
       "same graph port in both metadata sections"},
      {"positions labels",
       [](Decoder& d) {
         // Clearing the io name lets the contract's mrope past the name comparison, so that two
         // labels meet rank 3. Most of the contract cases below start the same way.
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         d.positions->labels = std::vector<std::string>{"t", "h"};
       },
       "pipeline.positions declares rank 3 but 2 axis labels [\"t\", \"h\"]; provide exactly one label per position "
       "axis"},
      {"positions sections",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // A single zero among otherwise positive sizes is enough for the refusal.
         d.positions->sections = std::vector<uint64_t>{16, 0, 8};
       },
       "pipeline.positions.sections must contain only positive section sizes"},
      {"positions dtype",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // Only the contract's stated type changes; the graph port stays Int64.
         d.positions->dtype = "int32";
       },
       "pipeline.positions declares dtype 'int32', but the engine currently supports generated position tensors only "
       "as int64"},
      {"positions continuation",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         d.positions->continuation = "restart";
       },
       "pipeline.positions declares unsupported continuation 'restart'; supported continuations: linear_increment, "
       "carry_max, from_grid"},
      {"positions input absent",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // No io name is declared, so the unknown port is not caught by the name comparison and
         // reaches the graph lookup.
         d.positions->input = "grid";
       },
       "pipeline.positions declares input 'grid' but the decoder graph does not expose it; graph inputs: " + inputs},
      {"positions Int32",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // The reverse of the dtype case: the contract keeps its default type, which is accepted,
         // and the graph port is the one that differs.
         d.input("mrope").element_type = ET::Int32;
       },
       "input 'mrope' must be Int64, got Int32"},
      {"rank-1 layout",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // The port has three axes, while rank 1 asks for two.
         d.positions->rank = 1;
       },
       "position input 'mrope' has shape [3, 1, -1], but metadata rank 1 requires tensor shape [batch, sequence]"},
      {"rank-R layout",
       [](Decoder& d) {
         d.positions = mrope();
         // The io block's position input stays declared, since the contract now names the same
         // port. The comparison passes, and a two-axis shape meets rank 3.
         d.positions->input = "position_ids";
       },
       "position input 'position_ids' has shape [-1, -1], but metadata rank 3 requires tensor shape [3, batch, "
       "sequence]"},
      {"leading axis",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // The number of axes is right, so the leading extent 4 is what gets compared with rank 3.
         d.input("mrope").shape = {4, 1, -1};
       },
       "position input 'mrope' has leading axis dimension 4, but pipeline.positions.rank is 3"},
      {"batch",
       [](Decoder& d) {
         d.abi.position_ids_input.reset();
         d.positions = mrope();
         // The leading extent 3 matches the rank, so the fixed batch extent 2 is what fails; the
         // baseline's 1 is accepted.
         d.input("mrope").shape = {3, 2, -1};
       },
       "position input 'mrope' has batch dimension 2, but the decode engine currently runs batch size 1"},
  };
  for (const Refusal& c : cases) {
    // All rows share the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // A new baseline for each row keeps the edits from adding up.
    Decoder d;
    c.edit(d);
    auto plan = d.plan();
    // A plan that is wrongly accepted ends the whole test here, since there is no error to render,
    // whereas a differing text is recorded and the loop goes on.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().render(), c.message);
  }
}

}  // namespace
}  // namespace corvane::decode
