// The loader's rules on hand-made model records: validation, graph building,
// function inlining and the model checks, with their exact texts.
#include <gtest/gtest.h>

#include "ostrel/loader/function_inline.h"
#include "ostrel/loader/graph_builder.h"
#include "ostrel/loader/model_validation.h"
#include "ostrel/loader/pipeline.h"

namespace ostrel::loader {
namespace {

using onnx::AttributeProto;
using onnx::GraphProto;
using onnx::LoadError;
using onnx::ModelProto;
using onnx::NodeProto;
using onnx::ValueInfoProto;

// An empty name makes the messages fall back to a placeholder such as "<unnamed node #0>", and an
// empty domain is the default operator set, which they print as ai.onnx. Tests that check a label
// depend on these defaults.
NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out, std::string name = "",
               std::string domain = "") {
  NodeProto n;
  n.op_type = std::move(op);
  n.input = std::move(in);
  n.output = std::move(out);
  n.name = std::move(name);
  n.domain = std::move(domain);
  return n;
}

// The shape is set even when dims is empty, so the default describes a scalar of rank 0 and not a
// tensor of unknown shape. The default element type 1 is float.
ValueInfoProto tensor_info(std::string name, int32_t elem = 1, std::vector<onnx::TensorShapeProto::Dimension> dims = {}) {
  ValueInfoProto v;
  v.name = std::move(name);
  onnx::TypeProto::Tensor t;
  t.elem_type = elem;
  onnx::TensorShapeProto shape;
  shape.dim = std::move(dims);
  t.shape = shape;
  onnx::TypeProto type;
  type.value = t;
  v.type = type;
  return v;
}

// Carries no type at all, for places where a rule looks at names alone or where the builder must
// cope with an undeclared type.
ValueInfoProto name_only(std::string name) {
  ValueInfoProto v;
  v.name = std::move(name);
  return v;
}

// The first member of Dimension holds either an integer or a string, so the argument type decides
// between a fixed extent and a named symbol.
onnx::TensorShapeProto::Dimension dim_value(int64_t v) { return {v, {}}; }
onnx::TensorShapeProto::Dimension dim_param(std::string p) { return {std::move(p), {}}; }

// The type tag is set along with the payload. An attribute without a tag takes a different route
// in the builder, where its kind is worked out from the filled fields.
AttributeProto graph_attr(std::string name, GraphProto g) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::GRAPH;
  a.g = std::move(g);
  return a;
}

// A non-empty ref turns the attribute into a reference to an attribute of the enclosing function.
// The value f is still stored, but tests that pass a ref give 0 there, so a result other than 0
// must come from the reference.
AttributeProto float_attr(std::string name, float f, std::string ref = "") {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::FLOAT;
  a.f = f;
  a.ref_attr_name = std::move(ref);
  return a;
}

// The dims and the data are not compared here, which lets tests build tensors with negative
// extents or too little data.
onnx::TensorProto float_tensor(std::string name, std::vector<int64_t> dims, std::vector<float> data) {
  onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = 1;
  t.dims = std::move(dims);
  t.float_data = std::move(data);
  return t;
}

// Declares the default domain at version 18 as the one import. Tests of other domains, or of
// missing imports, change opset_import afterwards.
ModelProto model_with(GraphProto g, int64_t ir_version = 8) {
  ModelProto m;
  m.ir_version = ir_version;
  m.opset_import.push_back({"", 18});
  m.graph = std::move(g);
  return m;
}

// Folds success and failure into one string, so a case can state its whole outcome in a single
// comparison.
std::string validate_text(const ModelProto& m) {
  auto r = validate_model(m);
  return r ? "ok" : r.error().message();
}

// Each case starts from a copy of the small valid relu graph and breaks one rule, and the full
// message is compared because it is meant to tell users what to change.
TEST(ModelValidationTest, RuleTexts) {
  GraphProto relu;
  relu.input = {name_only("x")};
  relu.node = {node("Relu", {"x"}, {"y"})};
  relu.output = {name_only("y")};

  ModelProto zero = model_with(relu, 0);
  EXPECT_EQ(validate_text(zero),
            "illegal ONNX model: ir_version 0 is invalid. RULES #1: ir_version is required and ONNX IR versions start "
            "at 1. Expected: emit a model with ir_version >= 1");
  // The import rule depends on the IR version. With no imports, version 7 is refused, and the same
  // model passes below once it claims version 2, because the rule starts at version 3.
  ModelProto no_opset = model_with(relu, 7);
  no_opset.opset_import.clear();
  EXPECT_EQ(validate_text(no_opset),
            "illegal ONNX model: ir_version 7 requires at least one opset_import (ONNX IR>=3). Expected: add an "
            "opset_import for every operator domain used by the model");
  no_opset.ir_version = 2;
  EXPECT_EQ(validate_text(no_opset), "ok");

  GraphProto dup = relu;
  // The graph input x is also written by the second node, whose zero-based index gives "#1" in the
  // message. The graph output y no longer has a producer either, so the duplicate has to be
  // reported before the outputs are examined.
  dup.node = {node("Relu", {"x"}, {"a"}), node("Relu", {"a"}, {"x"})};
  EXPECT_EQ(validate_text(model_with(dup)),
            "illegal ONNX model: value 'x' has multiple producers (graph input and output of <unnamed node #1>). "
            "RULES #1: ONNX graphs are in SSA form, so a value name may be assigned only once. Expected: give each "
            "graph input and node output a unique name");

  GraphProto ref = relu;
  // The node sits in the main graph, where no function call exists that could bind beta. The
  // reference is refused even though the attribute also has a value field.
  ref.node[0].attribute = {float_attr("alpha", 0, "beta")};
  EXPECT_EQ(validate_text(model_with(ref)),
            "illegal ONNX model: operator ai.onnx::Relu at node <unnamed node #0> has attribute 'alpha' referring to "
            "function attribute 'beta' outside a FunctionProto. RULES #1: ref_attr_name is only bound while inlining a "
            "FunctionProto; it has no executable value in a main graph or control-flow subgraph. Expected: replace it "
            "with a concrete attribute value or move the node into a FunctionProto");

  // An output that only an If branch produces is not produced in its scope.
  GraphProto branch;
  branch.node = {node("Identity", {"x"}, {"inner"})};
  branch.output = {name_only("inner")};
  GraphProto outer = relu;
  // The input c is declared nowhere, and validate_model does not object to that. Inputs without a
  // source are the business of check_loaded_graph, which runs on the built graph.
  outer.node.push_back(node("If", {"c"}, {"z"}, "if"));
  outer.node.back().attribute = {graph_attr("then_branch", branch)};
  outer.output = {name_only("inner")};
  EXPECT_EQ(validate_text(model_with(outer)),
            "illegal ONNX model: graph output 'inner' has no producer in its graph. RULES #1: every output must be a "
            "graph input, initializer, or node output in the same scope. Expected: produce 'inner' locally or declare "
            "it as an input/initializer");

  // A Loop body input named like an initializer of the enclosing graph.
  GraphProto body;
  // The third formal input has the name of the outer initializer W. Inside the body, W would then
  // mean the loop's value, while in the enclosing graph it means the weight.
  body.input = {name_only("i"), name_only("cond"), name_only("W")};
  body.node = {node("Identity", {"cond"}, {"cond_out"})};
  body.output = {name_only("cond_out")};
  GraphProto with_loop = relu;
  with_loop.initializer = {float_tensor("W", {1}, {1})};
  // The empty first input stands for an omitted optional input, so it is not a value name that
  // needs a producer.
  with_loop.node.push_back(node("Loop", {"", "c"}, {}, "loop"));
  with_loop.node.back().attribute = {graph_attr("body", body)};
  EXPECT_EQ(validate_text(model_with(with_loop)),
            "illegal ONNX model: initializer 'W' in an outer graph is shadowed by a subgraph input of the same name. "
            "RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. Expected: rename the "
            "subgraph formal input or the outer initializer");
  // Two levels out does not count.
  GraphProto mid;
  mid.node = {node("Loop", {"", "c"}, {}, "inner_loop")};
  mid.node[0].attribute = {graph_attr("body", body)};
  // The initializer W is still in the outermost graph, but the body that declares W as an input
  // now sits inside mid. The shadowing rule compares a subgraph with the graph directly around it,
  // and mid has no initializer.
  GraphProto two_levels = with_loop;
  two_levels.node.back().attribute = {graph_attr("body", mid)};
  EXPECT_EQ(validate_text(model_with(two_levels)), "ok");
}

// The empty predicate claims no function calls, so nothing is held back from inlining. The result
// keeps the map from value names to ids, which the tests use to look values up.
tl::expected<BuiltGraph, LoadError> build(const ModelProto& m) { return build_graph(m, FunctionPredicate()); }

TEST(GraphBuildTest, ValuesInitializersAndSymbols) {
  ModelProto none;
  none.ir_version = 8;
  EXPECT_EQ(build(none).error().message(), "graph construction failed: ModelProto has no graph");

  GraphProto g;
  // The data is empty as well, so treating -1 as 0 would give a consistent tensor and the load
  // would pass unnoticed.
  g.initializer = {float_tensor("w", {-1, 3}, {})};
  // A negative extent is refused, not clamped to an empty tensor.
  EXPECT_EQ(build(model_with(g)).error().message(),
            "graph construction failed: initializer \"w\" has negative dimension -1 at axis 0");
  // A zero extent is legal: 0 times 3 elements need no bytes, which matches the empty data.
  g.initializer = {float_tensor("w", {0, 3}, {})};
  // The input w is declared as a scalar, while its initializer has shape [0,3]. The conflict is
  // intended, to show which of the two declarations gives the value its shape.
  g.input = {tensor_info("w"), tensor_info("x", 1, {dim_param("N"), dim_value(-1)}),
             tensor_info("y", 1, {dim_param("N"), dim_value(-1)})};
  // The second output of Add has an empty name, and Mul reads a name that nothing declares. Both
  // must still become values in the graph.
  g.node = {node("Add", {"x", "y"}, {"z", ""}), node("Mul", {"z", "undeclared"}, {"out"})};
  g.output = {name_only("out")};
  ModelProto m = model_with(g);
  // Two rules are checked with these imports: "ai.onnx" is stored under the empty domain name, and
  // an import with version 0 is left out. That is why the expected map holds just the entry 17.
  m.opset_import = {{"ai.onnx", 17}, {"zero", 0}};
  auto built = build(m);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const ir::Graph& graph = built->graph;
  EXPECT_EQ(graph.opset_imports, (std::map<std::string, uint64_t, std::less<>>{{"", 17}}));
  // The initializer and the input of the same name are one value with the
  // initializer's type: an input whose default it is, in its place.
  ir::ValueId w = built->names.at("w");
  EXPECT_EQ(graph.value(w).shape, (ir::Shape{ir::Dim::Static(0), ir::Dim::Static(3)}));
  EXPECT_TRUE(graph.value(w).is_graph_input);
  EXPECT_EQ(graph.inputs, (std::vector<ir::ValueId>{w, built->names.at("x"), built->names.at("y")}));
  // An initializer that is also a graph input is a default the caller may replace, so w is listed
  // as overridable.
  EXPECT_EQ(built->overridable, std::vector<ir::ValueId>{w});
  // Before IR version 4 every initializer is listed as an input, and none is one.
  ModelProto old = m;
  // The same graph under version 3 treats w as a plain constant. The inputs shrink from three to x
  // and y, and nothing can be overridden.
  old.ir_version = 3;
  auto built_old = build(old);
  ASSERT_TRUE(built_old.has_value()) << built_old.error().message();
  EXPECT_FALSE(built_old->graph.value(built_old->names.at("w")).is_graph_input);
  EXPECT_EQ(built_old->graph.inputs.size(), 2u);
  EXPECT_TRUE(built_old->overridable.empty());
  const auto& x = graph.value(built->names.at("x")).shape;
  const auto& y = graph.value(built->names.at("y")).shape;
  EXPECT_EQ(x[0], y[0]);  // one shared symbol for N
  EXPECT_NE(x[1], y[1]);  // -1 gives fresh symbols
  // The unnamed output is a fresh Float32 scalar not marked unknown; a name
  // nothing declares is created unknown without producer.
  const ir::Node& add = graph.node(ir::NodeId{0});
  // Add is the first node in the model, so it has node id 0, and its second output is the unnamed
  // one.
  EXPECT_TRUE(graph.is_type_known(add.outputs[1]));
  ir::ValueId undeclared = built->names.at("undeclared");
  EXPECT_FALSE(graph.is_type_known(undeclared));
  // The builder accepts a name without a producer and leaves the refusal to check_loaded_graph, so
  // this state is a valid result of building.
  EXPECT_FALSE(graph.value(undeclared).producer.has_value());
  EXPECT_EQ(graph.outputs, std::vector<ir::ValueId>{built->names.at("out")});
}

// The first half checks how attribute forms are mapped. The second half is a table of graphs that
// the builder must refuse, with their texts.
TEST(GraphBuildTest, AttributesAndDataTypeRefusals) {
  GraphProto sub;
  sub.node = {node("Identity", {"a"}, {"b"})};
  sub.output = {name_only("b")};
  // A list of graphs has one attribute name but needs one key per subgraph, so the position is
  // added to the name: body[0] and body[1].
  AttributeProto graphs;
  graphs.name = "body";
  graphs.type = AttributeProto::GRAPHS;
  graphs.graphs = {sub, sub};
  // No type tag is set and two payloads are filled, so the builder has to choose. The integers win
  // over the string.
  AttributeProto untyped;
  untyped.name = "mixed";
  untyped.ints = {1, 2};
  untyped.s = "text";
  // The name k appears twice on one node. The later value replaces the earlier, which is why 2.0
  // is expected.
  AttributeProto dup1 = float_attr("k", 1), dup2 = float_attr("k", 2);
  GraphProto g;
  g.node = {node("Custom", {}, {"o"}, "n", "custom")};
  g.node[0].attribute = {graphs, untyped, dup1, dup2};
  auto built = build(model_with(g));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const ir::Graph& graph = built->graph;
  std::vector<std::string> keys;
  for (const auto& [key, s] : graph.subgraphs) keys.push_back(key.attribute);
  EXPECT_EQ(keys, (std::vector<std::string>{"body[0]", "body[1]"}));
  const ir::Node& n = graph.node(ir::NodeId{0});
  EXPECT_TRUE(n.attribute("mixed")->is<ir::AttributeValue::Ints>());
  EXPECT_EQ(n.attribute("k")->as<ir::AttributeValue::Float>()->value, 2.0f);

  // edit fills an empty graph, so a case contains nothing but what it needs to trigger its own
  // error.
  struct Case {
    std::function<void(GraphProto&)> edit;
    std::string text;
  };
  std::vector<Case> cases = {
      {[](GraphProto& g) { g.input = {tensor_info("x", 0)}; }, "unsupported ONNX data_type 0 at value-info 'x'"},
      {[](GraphProto& g) { g.initializer = {float_tensor("w", {1}, {1})}, g.initializer[0].data_type = 27; },
       "unsupported ONNX data_type 27 at initializer 'w'"},
      {[](GraphProto& g) {
         // The sparse tensor is present but has no values part. The attribute exists, so the error
         // comes from its content and not from a missing attribute.
         AttributeProto a;
         a.name = "value";
         a.type = AttributeProto::SPARSE_TENSOR;
         a.sparse_tensor = onnx::SparseTensorProto{};
         g.node = {node("Constant", {}, {"c"})};
         g.node[0].attribute = {a};
       },
       "graph construction failed: sparse tensor is missing values"},
      // A subgraph initializer whose data cannot fill its shape.
      {[](GraphProto& g) {
         // Shape [4] of 4-byte floats needs 16 bytes, and two floats give 8. The tensor sits in an
         // If branch to show that the size check also covers initializers of subgraphs.
         GraphProto branch;
         branch.initializer = {float_tensor("k", {4}, {1, 2})};
         branch.node = {node("Identity", {"k"}, {"o"})};
         branch.output = {name_only("o")};
         g.node = {node("If", {"c"}, {"o"})};
         g.node[0].attribute = {graph_attr("then_branch", branch)};
       },
       "graph construction failed: initializer \"k\" holds 8 bytes but shape [4] of dtype Float32 needs 16"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh graph, so an edit cannot leak into the next one.
    GraphProto g;
    c.edit(g);
    auto r = build(model_with(g));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// The lists of required attributes and of attribute defaults stay empty. A function without them
// accepts a call that supplies no attributes, and the tests add them where they matter.
onnx::FunctionProto function(std::string name, std::vector<std::string> in, std::vector<std::string> out,
                             std::vector<NodeProto> body, std::string domain = "custom") {
  onnx::FunctionProto f;
  f.name = std::move(name);
  f.domain = std::move(domain);
  f.input = std::move(in);
  f.output = std::move(out);
  f.node = std::move(body);
  return f;
}

// Gives the graph one float input a for the calls to read and imports both the default and the
// custom domain. No graph outputs are set, since the inliner is called directly and validate_model
// is not involved.
ModelProto calling(std::vector<onnx::FunctionProto> functions, std::vector<NodeProto> nodes) {
  GraphProto g;
  g.input = {tensor_info("a")};
  g.node = std::move(nodes);
  ModelProto m = model_with(g);
  m.opset_import.push_back({"custom", 1});
  m.functions = std::move(functions);
  return m;
}

// Writes each node as name=Op(inputs)->outputs, so one string shows how the inliner renamed a node
// and everything it reads and writes.
std::vector<std::string> describe(const GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node) {
    std::string s = n.name + "=" + n.op_type + "(";
    for (size_t i = 0; i < n.input.size(); ++i) s += (i ? "," : "") + n.input[i];
    s += ")->";
    for (size_t i = 0; i < n.output.size(); ++i) s += (i ? "," : "") + n.output[i];
    out.push_back(s);
  }
  return out;
}

TEST(FunctionInlineTest, ExpansionNamesAndAliases) {
  // The first body node is unnamed and writes the internal value t, while the second has a name
  // and writes the formal output. This covers both ways a node name is made and both kinds of
  // value.
  auto f = function("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"t"}), node("Mul", {"t", "t"}, {"y"}, "sq")});
  ModelProto m = calling({f}, {node("F", {"a"}, {"b"}, "call", "custom")});
  auto r = inline_model_functions(m, FunctionPredicate());
  ASSERT_TRUE(r.has_value());
  // Formal names become the caller's names, so x turns into a and y into b. Internal names get the
  // prefix of the call, here __fn0_, and an unnamed node is called n0 after its position in the
  // body.
  EXPECT_EQ(describe(*r->graph), (std::vector<std::string>{"__fn0_n0=Relu(a)->__fn0_t", "__fn0_sq=Mul(__fn0_t,__fn0_t)->b"}));
  EXPECT_TRUE(r->functions.empty());

  // Both names the inliner would try first are taken, though just by value_info entries. It goes
  // on counting from __fn0_t and __fn0_t__1 to the free __fn0_t__2.
  m.graph->value_info = {name_only("__fn0_t"), name_only("__fn0_t__1")};
  r = inline_model_functions(m, FunctionPredicate());
  EXPECT_EQ(describe(*r->graph)[0], "__fn0_n0=Relu(a)->__fn0_t__2");

  // A formal output that is the formal input: an alias node, and the default
  // domain import it needs.
  auto pass = function("P", {"y"}, {"y"}, {});
  ModelProto alias = calling({pass}, {node("P", {"a"}, {"b"}, "", "custom")});
  // Drops the default domain import, which the inserted Identity needs. The expected list shows it
  // added at the end with version 17.
  alias.opset_import = {{"custom", 1}};
  r = inline_model_functions(alias, FunctionPredicate());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(describe(*r->graph), std::vector<std::string>{"__fn0_alias0=Identity(a)->b"});
  EXPECT_EQ(r->opset_import, (std::vector<onnx::OperatorSetIdProto>{{"custom", 1}, {"", 17}}));
}

TEST(FunctionInlineTest, OpsetImportsMerge) {
  auto f = function("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})});
  f.opset_import = {{"", 18}, {"custom", 1}};
  ModelProto m = calling({f}, {node("F", {"a"}, {"b"}, "", "custom")});
  // The model writes the default domain as "ai.onnx" and the function writes it as "". They count
  // as one domain: the entry keeps the model's spelling and takes the function's 18 in place of
  // 17, and the missing custom import is appended.
  m.opset_import = {{"ai.onnx", 17}};
  auto r = inline_model_functions(m, FunctionPredicate());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->opset_import, (std::vector<onnx::OperatorSetIdProto>{{"ai.onnx", 18}, {"custom", 1}}));
}

// The body attribute beta takes its value from the function attribute alpha. The four outcomes are
// checked in turn: value from the call, default from the function, attribute dropped, and call
// refused.
TEST(FunctionInlineTest, AttributeReferences) {
  NodeProto body = node("LeakyRelu", {"x"}, {"y"});
  body.attribute = {float_attr("beta", 0, "alpha")};
  auto f = function("F", {"x"}, {"y"}, {body});
  // Reports the first attribute of the first inlined node, the word dropped if it has none, or the
  // error text. The name is included because the result must be called beta, as in the body, and
  // not alpha.
  auto alpha_of = [](const ModelProto& m) -> std::string {
    auto r = inline_model_functions(m, FunctionPredicate());
    if (!r) return r.error().message();
    const auto& attrs = r->graph->node[0].attribute;
    return attrs.empty() ? "dropped" : fmt::format("{}={}", attrs[0].name, attrs[0].f);
  };
  NodeProto call = node("F", {"a"}, {"b"}, "", "custom");
  NodeProto call_with = call;
  call_with.attribute = {float_attr("alpha", 0.5f)};
  EXPECT_EQ(alpha_of(calling({f}, {call_with})), "beta=0.5");
  auto with_default = f;
  with_default.attribute_proto = {float_attr("alpha", 0.25f)};
  EXPECT_EQ(alpha_of(calling({with_default}, {call})), "beta=0.25");
  // Neither the call nor the function supplies alpha, and alpha is not listed as required. The
  // attribute is removed from the node, so the value 0 written in the body does not appear.
  EXPECT_EQ(alpha_of(calling({f}, {call})), "dropped");
  auto required = f;
  // Listing alpha as required turns the same call from a dropped attribute into an error.
  required.attribute = {"alpha"};
  EXPECT_EQ(alpha_of(calling({required}, {call})),
            "illegal ONNX model: call to model-local function custom::F at node <custom::F (unnamed)> is missing "
            "required attribute 'alpha', and the function declares no default for it. RULES #1: an attribute listed in "
            "FunctionProto.attribute has no default and must be supplied at every call site. Expected: set 'alpha' on "
            "the call node, or give the function a default via attribute_proto");
}

TEST(FunctionInlineTest, Refusals) {
  // F and G call each other, so neither is recursive by itself. The cycle is found by following
  // the chain of calls, which the message prints from F back to F.
  auto f = function("F", {"x"}, {"y"}, {node("G", {"x"}, {"y"}, "", "custom")});
  auto g = function("G", {"x"}, {"y"}, {node("F", {"x"}, {"y"}, "", "custom")});
  auto r = inline_model_functions(calling({f, g}, {node("F", {"a"}, {"b"}, "", "custom")}), FunctionPredicate());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "illegal ONNX model: model-local function custom::F is recursive (call chain: custom::F -> custom::G -> "
            "custom::F). RULES #1: ONNX function bodies may reference other model-local functions but MUST NOT be "
            "recursive — inlining cannot terminate. Expected: break the cycle so no function transitively calls itself");

  // The function lives in the empty domain, which the message shows as ai.onnx. It declares one
  // input and the call passes two.
  auto one = function("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})}, "");
  r = inline_model_functions(calling({one}, {node("F", {"a", "a"}, {"b"}, "two")}), FunctionPredicate());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "illegal ONNX model: call to model-local function ai.onnx::F at node two passes 2 input(s) but the function "
            "declares only 1. RULES #1: a function call may omit trailing optional inputs but must not supply more "
            "than are declared. Expected: remove the extra input(s) or fix the function signature");
  // A call in the "ai.onnx" domain does not call a function of the empty domain.
  EXPECT_TRUE(inline_model_functions(calling({one}, {node("F", {"a", "a"}, {"b"}, "", "ai.onnx")}), FunctionPredicate())
                  .has_value());

  // Each function calls the next twice: 2^30 nodes would be made.
  std::vector<onnx::FunctionProto> chain;
  // F0 to F29 each double the work and F30 is a single Relu. Nesting reaches just 31 functions,
  // below the depth limit, so the node limit of 10000 is what must stop the expansion, and it must
  // do so without making the nodes first.
  for (int k = 0; k < 30; ++k) {
    std::string next = fmt::format("F{}", k + 1);
    chain.push_back(function(fmt::format("F{}", k), {"x"}, {"y"},
                             {node(next, {"x"}, {"t"}, "", "custom"), node(next, {"t"}, {"y"}, "", "custom")}));
  }
  chain.push_back(function("F30", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})}));
  r = inline_model_functions(calling(chain, {node("F0", {"a"}, {"b"}, "", "custom")}), FunctionPredicate(), 10'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "graph construction failed: inlining model-local function custom::F0 expands past the limit of 10000 nodes");

  // A chain of single calls deeper than the nesting limit.
  std::vector<onnx::FunctionProto> deep;
  // Each function adds one call and no branching, so the node count stays small and the depth
  // limit is what applies. D0 to D255 fill the 256 levels, and D256 is the first one refused.
  for (int k = 0; k < 300; ++k) {
    deep.push_back(function(fmt::format("D{}", k), {"x"}, {"y"}, {node(fmt::format("D{}", k + 1), {"x"}, {"y"}, "", "custom")}));
  }
  r = inline_model_functions(calling(deep, {node("D0", {"a"}, {"b"}, "", "custom")}), FunctionPredicate());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "graph construction failed: inlining model-local function custom::D256 nests calls deeper than 256 levels");
}

// Skips validate_model, so a graph can reach the later checks even if the earlier stage would have
// refused it. Build errors are passed on unchanged. The weights pointer stays null because these
// checks look at the graph alone.
tl::expected<LoadedModel, LoadError> check(const GraphProto& g) {
  auto built = build(model_with(g));
  if (!built) return tl::unexpected(built.error());
  if (auto r = check_loaded_graph(built->graph); !r) return tl::unexpected(r.error());
  return LoadedModel{std::move(built->graph), nullptr};
}

TEST(ModelChecksTest, RuleTexts) {
  GraphProto sub;
  // The node with the undeclared domain is inside the If branch, so the message about inner proves
  // that the check descends into subgraphs.
  sub.node = {node("Relu", {"x"}, {"y"}, "inner", "unknown.domain")};
  sub.output = {name_only("y")};
  GraphProto missing_domain;
  missing_domain.input = {tensor_info("c", 9)};
  missing_domain.node = {node("If", {"c"}, {"o"}, "if")};
  missing_domain.node[0].attribute = {graph_attr("then_branch", sub)};
  EXPECT_EQ(check(missing_domain).error().message(),
            "illegal ONNX model: operator unknown.domain::Relu at node inner uses domain 'unknown.domain' but no "
            "corresponding opset_import is declared. RULES #1: the model must declare an opset_import for domain "
            "'unknown.domain'; if you built this graph programmatically, add it before loading; if this is a file, the "
            "model is malformed/invalid per the ONNX spec");

  // No opset import at all: the first node fails whatever its domain.
  GraphProto plain;
  plain.input = {tensor_info("x")};
  plain.node = {node("Relu", {"x"}, {"y"}, "first")};
  // IR version 2 is needed to get this far: validate_model lets a model without imports pass below
  // version 3, and building accepts it too. The check on the built graph is then the one that
  // refuses it.
  ModelProto old_ir = model_with(plain, 2);
  old_ir.opset_import.clear();
  ASSERT_TRUE(validate_model(old_ir).has_value());
  auto built_old = build(old_ir);
  ASSERT_TRUE(built_old.has_value());
  auto missing = check_loaded_graph(built_old->graph);
  ASSERT_FALSE(missing.has_value());
  // Compares the typed error and not its text. The node's empty domain is recorded as "ai.onnx".
  EXPECT_EQ(*missing.error().as<LoadError::MissingOpsetImport>(), (LoadError::MissingOpsetImport{"Relu", "first", "ai.onnx"}));

  // The same branch moved to the default domain, so the missing import cannot hide the rule tested
  // next.
  GraphProto ok_sub = sub;
  ok_sub.node[0].domain = "";
  GraphProto custom_cf;
  custom_cf.node = {node("MyIf", {}, {"o"}, "", "")};
  // The attributes are given as z then a, yet the message names a_branch. The subgraphs are
  // visited in the order of their keys and not in the order of the attributes on the node.
  custom_cf.node[0].attribute = {graph_attr("z_branch", ok_sub), graph_attr("a_branch", ok_sub)};
  EXPECT_EQ(check(custom_cf).error().message(),
            "unsupported ONNX model: operator ai.onnx::MyIf at node <unnamed node #0> carries a subgraph attribute "
            "'a_branch' (control-flow / nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively "
            "executes the standard control-flow ops If/Loop/Scan (ai.onnx), but not MyIf, so the model cannot be run "
            "as-is. Expected: express control flow with If/Loop/Scan, lower/unroll MyIf into supported ops, or register "
            "a kernel able to execute its subgraph body");

  GraphProto dangling;
  // Building succeeds, because ghost becomes a value without a producer. The check then finds that
  // it is neither an input, nor an initializer, nor a node output.
  dangling.node = {node("Relu", {"ghost"}, {"o"}, "r")};
  EXPECT_EQ(check(dangling).error().message(),
            "illegal ONNX model: operator ai.onnx::Relu at node r consumes tensor 'ghost', but no producer exists — it "
            "is not a graph input, not an initializer, and not produced by any upstream node. RULES #1: every consumed "
            "tensor must be sourced; the graph is structurally malformed. Expected: add 'ghost' as a graph input or "
            "initializer, or add a node that produces it; if this is a file, the model is invalid per the ONNX spec");

  // Rule E needs the initializer bound, as the pipeline does.
  GraphProto produced;
  // w is both an initializer and the output of writer. The builder maps the shared name to one
  // value, which is how a single value can end up with two sources.
  produced.initializer = {float_tensor("w", {1}, {1})};
  produced.input = {tensor_info("x")};
  produced.node = {node("Relu", {"x"}, {"w"}, "writer")};
  auto built = build(model_with(produced));
  ASSERT_TRUE(built.has_value());
  // An empty inline record is enough, since the rule asks whether the value has both an
  // initializer and a producer and does not need the bytes.
  built->graph.set_initializer(built->names.at("w"), ir::InitializerData(ir::InitializerData::Inline{}));
  auto r = check_loaded_graph(built->graph);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an output of node "
            "writer — an initializer must be a constant source with no producer. RULES #1: initializer names must be "
            "unique and must not collide with any node output name; a producer-backed initializer would let a kernel "
            "write through read-only weight storage. Expected: rename the node output or the initializer so they no "
            "longer share a name; if this is a file, the model is malformed per the ONNX spec");
}

}  // namespace
}  // namespace ostrel::loader
