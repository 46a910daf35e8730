/*
 * Feeds hand-built graph values to the port checks and compares the resolved ports or the exact
 * error text. Small helpers build typed and untyped values and reduce a result to its message, so
 * one comparison covers both outcome and wording. The port and admission tests work on local data
 * alone and can run in any order. The final test takes another path: it turns a text model into
 * bytes, decodes them, and checks which inputs index table rows.
 */
#include "corvane/ort/ports.h"

#include "corvane/ort/text_model.h"

#include <gtest/gtest.h>

namespace corvane::ort {
namespace {

// A dimension of nullopt has no fixed value. Empty dims give a present shape of rank 0, which is
// not the same as an absent shape.
GraphValueInfo tensor(std::string name, int32_t elem, std::vector<std::optional<int64_t>> dims) {
  return GraphValueInfo{std::move(name), GraphValueType{GraphTensorType{elem, std::move(dims)}}};
}
// Leaves the whole type out, the one form that lets a KV output borrow its type from a paired
// input.
GraphValueInfo untyped(std::string name) { return GraphValueInfo{std::move(name), std::nullopt}; }

// Success gives an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds.
std::string err(const auto& r) { return r ? std::string() : r.error().message(); }

TEST(GraphPorts, InputsSkipInitializersAndUnwantedNames) {
  std::vector<GraphValueInfo> inputs{tensor("ids", 7, {1, std::nullopt}), tensor("w", 1, {4}),
                                     tensor("past", 10, {1, 8, std::nullopt, 64})};
  auto all = resolve_graph_inputs(inputs, {"w"}, std::nullopt);
  ASSERT_TRUE(all);
  // "w" is gone because it is an initializer, and each dimension without a value comes out as -1.
  EXPECT_EQ(*all, (std::vector<ResolvedPort>{{"ids", ElementType::Int64, {1, -1}},
                                             {"past", ElementType::Float16, {1, 8, -1, 64}}}));
  // Asking for "w" by name does not bring it back: the initializer rule still drops it, leaving
  // "past" alone.
  auto wanted = resolve_graph_inputs(inputs, {"w"}, std::set<std::string>{"w", "past"});
  ASSERT_EQ(wanted->size(), 1u);
  // An empty set wants nothing, while nullopt wants every input.
  EXPECT_TRUE(resolve_graph_inputs(inputs, {}, std::set<std::string>{})->empty());
  EXPECT_EQ(err(resolve_graph_inputs({tensor("d", 11, {})}, {}, std::nullopt)),
            "Invalid argument: graph I/O 'd' uses unsupported ONNX tensor element type 11");
}

TEST(GraphPorts, UntypedKvOutputsBorrowTheirPairedInput) {
  std::vector<ResolvedPort> inputs{{"past.0", ElementType::Float16, {1, 8, -1, 64}}};
  // Keys are outputs and values are inputs. "past.1" is deliberately missing from the resolved
  // inputs, so "present.1" has nothing to borrow from.
  std::map<std::string, std::string> pairs{{"present.0", "past.0"}, {"present.1", "past.1"}};
  auto ok = resolve_graph_outputs({untyped("present.0"), tensor("logits", 1, {1, 5})}, std::nullopt, pairs, inputs);
  ASSERT_TRUE(ok) << err(ok);
  // Element type and dims come from "past.0", but the port keeps its own name.
  EXPECT_EQ((*ok)[0], (ResolvedPort{"present.0", ElementType::Float16, {1, 8, -1, 64}}));
  EXPECT_EQ(err(resolve_graph_outputs({untyped("present.1")}, std::nullopt, pairs, inputs)),
            "Invalid argument: declared KV output 'present.1' has no type metadata and its paired input 'past.1' is "
            "unavailable");
  // Without an entry in the pairs, an untyped output gets the general type error rather than the
  // KV one.
  EXPECT_EQ(err(resolve_graph_outputs({untyped("other")}, std::nullopt, pairs, inputs)),
            "Invalid argument: graph I/O 'other' is not a dense tensor type");
}

TEST(GraphPorts, OverridableCoverageInDeclarationOrder) {
  // Coverage goes through two maps: x gives hidden, which gives h_in; y gives logits, which gives
  // out.
  std::map<std::string, std::string> abi{{"x", "hidden"}, {"y", "logits"}};
  std::map<std::string, std::string> rep{{"hidden", "h_in"}, {"logits", "out"}};
  EXPECT_EQ(*cover_overridable_ports("head", {"x", "y"}, abi, "fast_head", rep),
            (std::vector<std::string>{"h_in", "out"}));
  // The replacement map is empty too, yet the missing contract entry for "z", the first port, is
  // what gets reported.
  EXPECT_EQ(err(cover_overridable_ports("head", {"z", "y"}, abi, "fast_head", {})),
            "Invalid argument: overridable component 'head' invocation port 'z' is not covered by its semantic contract "
            "ABI");
  EXPECT_EQ(err(cover_overridable_ports("head", {"x"}, abi, "fast_head", {{"logits", "out"}})),
            "Invalid argument: replacement component 'fast_head' lacks semantic port 'hidden' required by 'head'");
}

TEST(GraphPorts, CandidateFilters) {
  struct Case {
    std::vector<int64_t> dims;
    bool low_rank;
  };
  // Rank 0, rank 4 and a zero dimension are turned down. An unknown dimension of -1 is accepted.
  for (const Case& c : {Case{{}, false}, Case{{1, 2, 3, 4}, false}, Case{{2, 0}, false}, Case{{2, -1}, true},
                        Case{{5}, true}})
    EXPECT_EQ(low_rank_filter({}, ResolvedPort{"p", ElementType::Int64, c.dims}), c.low_rank);
  ResolvedPort claimed{"ids", ElementType::Int64, {1, 4}};
  EXPECT_FALSE(low_rank_filter({"ids"}, claimed));
  int calls = 0;
  auto yes = [&](const ResolvedPort&) {
    ++calls;
    return true;
  };
  EXPECT_FALSE(claimed_and_predicate_filter({"ids"}, claimed, yes));
  // The claimed check comes first, so the predicate is not run for a port already taken.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(claimed_and_predicate_filter({}, claimed, yes));
}

TEST(GraphPorts, AdmissionStopsAtTheFirstRejection) {
  std::vector<std::string> components{"a", "bad", "c"};
  std::vector<std::string> seen;
  // The explicit std::function type is needed: the template cannot deduce its Component and
  // Admission types from a bare lambda.
  std::function<Result<int>(const std::string&)> admit = [&](const std::string& c) -> Result<int> {
    seen.push_back(c);
    if (c == "bad") return invalid_argument("package admission rejected component 'bad'");
    return static_cast<int>(c.size());
  };
  auto r = admit_components(components, admit);
  ASSERT_FALSE(r);
  // "c" is missing because the loop returns at the error from "bad".
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bad"}));
}

// Token-id inputs: what a Gather along axis 0 of an initializer takes as
// indices, followed through nodes that pass values on unchanged; the
// smallest table wins, and a Gather along another axis or after arithmetic
// indexes no token rows.
TEST(ModelGraph, IndexedRowsFollowInputsIntoAxisZeroGathers) {
  auto binary = model_proto_from_text(R"(
    ir_version: 9
    opset_import { version: 17 }
    graph {
      name: "g"
      node { input: "embed" input: "ids" output: "e" op_type: "Gather" }
      node { input: "ids" output: "ids_copy" op_type: "Identity" }
      node { input: "small" input: "ids_copy" output: "e2" op_type: "Gather" }
      node { input: "ctx" input: "cand" output: "joined" op_type: "Concat" attribute { name: "axis" i: 1 type: INT } }
      node { input: "embed" input: "joined" output: "e3" op_type: "Gather" attribute { name: "axis" i: 0 type: INT } }
      node { input: "embed" input: "cols" output: "e4" op_type: "Gather" attribute { name: "axis" i: 1 type: INT } }
      node { input: "shift" input: "one" output: "shifted" op_type: "Add" }
      node { input: "embed" input: "shifted" output: "e5" op_type: "Gather" }
      node { input: "embed" input: "one" output: "e6" op_type: "Gather" }
      initializer { name: "embed" dims: 64 dims: 8 data_type: 1 }
      initializer { name: "small" dims: 32 dims: 8 data_type: 1 }
      initializer { name: "one" dims: 1 data_type: 7 }
      input { name: "ids" } input { name: "ctx" } input { name: "cand" } input { name: "cols" } input { name: "shift" }
      output { name: "e" }
    })");
  ASSERT_TRUE(binary) << binary.error();
  auto graph = decode_model_graph(*binary);
  ASSERT_TRUE(graph) << graph.error();
  // "ids" reaches embed with 64 rows and, through Identity, small with 32, so 32 is kept. "ctx"
  // and "cand" both reach embed through Concat. "cols" indexes axis 1 and "shift" passes through
  // Add, so neither appears, nor does the initializer "one".
  EXPECT_EQ(graph->indexed_rows, (std::map<std::string, uint64_t>{{"ids", 32}, {"ctx", 64}, {"cand", 64}}));
}

}  // namespace
}  // namespace corvane::ort
