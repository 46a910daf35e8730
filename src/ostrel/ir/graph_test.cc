/*
 * Checks the graph's records, link upkeep, rewiring, queries, validation and ordering on small
 * graphs built by hand. Tests create values with f32 and nodes with make_node, then compare
 * consumer lists, producers and flags with literal expectations. For refused calls, expect_refused
 * pins the exact message and snapshot turns the links into text, so the states before and after
 * can be compared as strings. A new graph numbers values and nodes from 0 in creation order, and
 * many expectations depend on that. Some cases break links on purpose by writing to the arena or
 * to a record directly, which skips the graph's own upkeep.
 */
#include "ostrel/ir/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/ir/graph_test_util.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace ostrel::ir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Throws InternalError whose text is exactly `text`.
template <typename F>
void expect_refused(F&& f, const std::string& text) {
  try {
    f();
    // Reports a call that returned normally without ending the test, so the checks after it still
    // run.
    ADD_FAILURE() << "expected refusal: " << text;
  } catch (const support::InternalError& e) {
    // Only InternalError is caught here. Any other exception type passes through and fails the
    // test by itself.
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Everything that links records, so a refused call can be shown to change nothing.
std::string snapshot(const Graph& g) {
  // Covers node inputs and outputs, value producers, consumers and flags, the graph's input and
  // output lists, and free value ids. Initializers, symbols and attributes are not included, so an
  // equal snapshot says nothing about them.
  std::string out;
  for (const Node& n : g.nodes) {
    out += fmt::format("{} in {} out {};", n.id,
                       support::debug_list(n.inputs, [](const std::optional<ValueId>& v) {
                         return support::debug_option(v, [](ValueId id) { return debug(id); });
                       }),
                       support::debug_list(n.outputs));
  }
  for (const Value& v : g.values) {
    out += fmt::format("{} p {} c {} {}{};", v.id,
                       support::debug_option(v.producer, [](NodeId id) { return debug(id); }),
                       support::debug_list(v.consumers, [](const Consumer& c) {
                         return fmt::format("({}, {})", c.node, c.slot);
                       }),
                       v.is_graph_input, v.is_graph_output);
  }
  out += support::debug_list(g.inputs) + support::debug_list(g.outputs);
  // Free ids decide which id the next add_value returns, so a value that was wrongly removed or
  // added shows up here as well.
  out += fmt::format(" free {}", support::debug_list(g.values.free_ids()));
  return out;
}

// The dtype and shape do not matter to the link tests; they need the id.
ValueId f32(Graph& g) { return g.add_value(DataType::Float32, {Dim::Static(2)}); }

TEST(GraphRecordsTest, EmptyGraphHasNoLiveIds) {
  Graph g;
  EXPECT_EQ(g.try_node(NodeId{0}), nullptr);
  EXPECT_EQ(g.try_value(ValueId{0}), nullptr);
  // The accessors and the queries built on them must refuse with the same text, even for id 0 in a
  // graph that never held a record.
  expect_refused([&] { (void)g.node(NodeId{0}); }, "node id not live in graph");
  expect_refused([&] { (void)g.node_mut(NodeId{0}); }, "node id not live in graph");
  expect_refused([&] { (void)g.value(ValueId{0}); }, "value id not live in graph");
  expect_refused([&] { (void)g.value_mut(ValueId{0}); }, "value id not live in graph");
  expect_refused([&] { (void)g.has_consumers(ValueId{0}); }, "value id not live in graph");
  expect_refused([&] { (void)g.consumer_nodes(ValueId{0}); }, "value id not live in graph");
  expect_refused([&] { (void)g.successors(NodeId{0}); }, "node id not live in graph");
  expect_refused([&] { g.add_graph_input(ValueId{0}); }, "value id not live in graph");
  expect_refused([&] { g.add_graph_output(ValueId{0}); }, "value id not live in graph");
  // The refused add_graph_input and add_graph_output calls above must throw before they append.
  EXPECT_THAT(g.inputs, IsEmpty());
  EXPECT_THAT(g.outputs, IsEmpty());
  EXPECT_EQ(g.next_symbol, 0u);
  EXPECT_FALSE(g.inference_symbol_floor.has_value());
}

TEST(GraphRecordsTest, IdsAreReusedLastFreedFirstAndSlotsNeverMove) {
  Graph g;
  EXPECT_EQ(f32(g), ValueId{0});
  EXPECT_EQ(f32(g), ValueId{1});
  EXPECT_EQ(f32(g), ValueId{2});
  g.remove_value_if_orphan(ValueId{1});
  EXPECT_EQ(g.value(ValueId{2}).id, ValueId{2});  // id 2 stays live and stays 2
  EXPECT_EQ(g.try_value(ValueId{1}), nullptr);
  // Slot 1 is the only vacant one, so it is filled before a new slot is opened.
  EXPECT_EQ(f32(g), ValueId{1});

  g.remove_value_if_orphan(ValueId{0});
  g.remove_value_if_orphan(ValueId{2});
  EXPECT_EQ(g.values.len(), 1u);
  // Ids 0 and 2 were freed in that order, so they come back as 2, then 0. With no vacancy left,
  // the next value opens slot 3.
  EXPECT_EQ(f32(g), ValueId{2});
  EXPECT_EQ(f32(g), ValueId{0});
  EXPECT_EQ(f32(g), ValueId{3});
  EXPECT_EQ(g.values.len(), 4u);

  // A stale id is refused once its slot is vacant, and a removed node's id is reused.
  const NodeId a = g.add_node(make_node("Relu", {ValueId{0}}, {ValueId{1}}));
  // This also removes value 1, the node's output, which is left with no producer, reader or other
  // role.
  g.remove_node(a);
  expect_refused([&] { (void)g.node(a); }, "node id not live in graph");
  g.remove_node(a);  // dead: nothing changes
  // The new node shares nothing with the removed one; it gets the same id purely because that slot
  // was vacant.
  EXPECT_EQ(g.add_node(make_node("Relu", {}, {})), a);
}

TEST(GraphRecordsTest, NewValueDefaults) {
  Graph g;
  // SymbolId{0} was never created in this graph. add_value stores the shape as given and does not
  // look symbols up.
  const ValueId v = g.add_value(DataType::Int64, {Dim::Static(3), Dim::Symbolic(SymbolId{0})});
  const Value& value = g.value(v);
  EXPECT_FALSE(value.name.has_value());
  EXPECT_EQ(value.dtype, DataType::Int64);
  EXPECT_EQ(value.shape, (Shape{Dim::Static(3), Dim::Symbolic(SymbolId{0})}));
  EXPECT_EQ(value.layout, TensorLayout{});
  EXPECT_FALSE(value.device || value.producer || value.is_graph_input || value.is_graph_output);
  EXPECT_TRUE(value.consumers.empty());
}

TEST(GraphRecordsTest, Symbols) {
  Graph g;
  const SymbolId batch = g.symbol_for_name("batch");
  EXPECT_EQ(g.symbol_for_name("batch"), batch);
  const SymbolId a = g.new_symbol(std::nullopt);
  const SymbolId b = g.new_symbol(std::nullopt);
  // Numbers are handed out in sequence: batch is 0, a is 1 and b is 2, which leaves next_symbol at
  // 3.
  EXPECT_EQ(b.index, a.index + 1);
  // Unnamed symbols get a constraint record but no entry in the name table.
  EXPECT_EQ(g.symbol_names.size(), 1u);
  EXPECT_EQ(g.symbol_names.at("batch"), batch);
  EXPECT_EQ(g.symbol_constraints.at(a), symbolic_dim_record(a, std::nullopt));
  EXPECT_EQ(g.symbol_constraints.at(batch).name, std::optional<std::string>("batch"));
  EXPECT_EQ(g.next_symbol, 3u);
  // A second symbol of the same name takes over the name.
  const SymbolId again = g.new_symbol("batch");
  // The lookup now gives symbol 3. Symbol 0 stays in symbol_constraints, but the name no longer
  // leads to it.
  EXPECT_EQ(g.symbol_for_name("batch"), again);
}

TEST(GraphRecordsTest, AttributeAccess) {
  struct Case {
    AttributeValue value;
    std::optional<std::string_view> text;
  };
  // The byte cases cover separate rejections: a byte that can never lead, a lead too low to be
  // valid, a second byte outside its narrowed range, and a sequence cut short. The last two rows
  // hold an integer and a list, which are not a single string whatever they contain.
  const Case cases[] = {
      {AttributeValue::String{"relu"}, "relu"},
      {AttributeValue::String{"h\xC3\xA9llo"}, "h\xC3\xA9llo"},
      {AttributeValue::String{""}, ""},
      {AttributeValue::String{"\xFF"}, std::nullopt},
      {AttributeValue::String{"\xC0\x80"}, std::nullopt},      // overlong
      {AttributeValue::String{"\xED\xA0\x80"}, std::nullopt},  // surrogate
      {AttributeValue::String{"\xE2\x82"}, std::nullopt},      // truncated
      {AttributeValue::Int{5}, std::nullopt},
      {AttributeValue::Strings{{"a"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.as_str(), c.text);

  Node n;
  n.attributes.emplace("axis", AttributeValue::Int{1});
  ASSERT_NE(n.attribute("axis"), nullptr);
  EXPECT_EQ(n.attribute("axis")->as<AttributeValue::Int>()->value, 1);
  // Lookup is exact, so a different letter case finds nothing.
  EXPECT_EQ(n.attribute("Axis"), nullptr);
}

TEST(GraphRecordsTest, TensorElementCount) {
  TensorData t;
  // With no dims the product is the empty one, which is 1, as for a scalar.
  EXPECT_EQ(t.element_count(), 1u);
  t.dims = {2, 3, 0};
  EXPECT_EQ(t.element_count(), 0u);
  // 2^32 times 2^32 is 2^64, one more than a uint64_t can hold.
  t.dims = {uint64_t(1) << 32, uint64_t(1) << 32};
  ASSERT_FALSE(t.element_count().has_value());
  EXPECT_EQ(t.element_count().error().message(), "tensor element count overflow");
}

TEST(GraphRecordsTest, NestedTypeInfoCopiesDeeply) {
  TypeInfo seq = TypeInfo::Sequence{TypeInfo(TypeInfo::Tensor{DataType::Float32, {Dim::Static(2)}})};
  TypeInfo copy = seq;
  EXPECT_EQ(copy, seq);
  const TypeInfo& inner = *copy.as<TypeInfo::Sequence>()->element;
  EXPECT_EQ(inner.as<TypeInfo::Tensor>()->dtype, DataType::Float32);
  // The inner tensor is identical on both sides, so the wrapper kind alone must make the two types
  // differ.
  EXPECT_NE(copy, TypeInfo(TypeInfo::Optional{TypeInfo(TypeInfo::Tensor{DataType::Float32, {Dim::Static(2)}})}));
}

// ---- Mutation and queries --------------------------------------------------

TEST(GraphMutationTest, LinkingAndConsumerQueries) {
  Graph g;
  const ValueId x = f32(g), y = f32(g), z = f32(g);
  // Node 0 reads x in slots 0 and 2, with slot 1 omitted.
  const NodeId a = g.add_node(make_node("Concat", {x, std::nullopt, x}, {y}));
  const NodeId b = g.add_node(make_node("Add", {y, x}, {z}));
  EXPECT_EQ(g.value(y).producer, a);
  // One entry per reading slot, sorted by node and then slot. The omitted slot 1 of node a leaves
  // no entry.
  EXPECT_THAT(g.consumer_slots(x), ElementsAre(Consumer{a, 0}, Consumer{a, 2}, Consumer{b, 1}));
  // Node a reads x twice but is listed once.
  EXPECT_THAT(g.consumer_nodes(x), ElementsAre(a, b));
  // Node a writes only y, and b reads y in slot 0.
  EXPECT_THAT(g.successors(a), ElementsAre(b));
  EXPECT_THAT(g.successors(b), IsEmpty());  // nobody reads z
  EXPECT_TRUE(g.has_consumers(x));
  EXPECT_FALSE(g.has_consumers(z));

  // A node reading its own output is its own successor; successors are ascending.
  const ValueId w = f32(g);
  const NodeId c = g.add_node(make_node("Loopy", {w}, {w}));
  const NodeId d = g.add_node(make_node("Sink", {}, {}));
  EXPECT_THAT(g.successors(c), ElementsAre(c));
  EXPECT_THAT(g.successors(d), IsEmpty());
  // Fills the slot that was omitted when a was built, so a becomes a reader of w, the output of c.
  g.replace_input(a, 1, w);
  // Node a has id 0 and c has id 2, so a comes first although it was linked to w later.
  EXPECT_THAT(g.successors(c), ElementsAre(a, c));

  // Dead ids in a new node stay in the record but are not linked.
  const NodeId e = g.add_node(make_node("Odd", {ValueId{99}}, {ValueId{98}}));
  // Adding the node did not throw, and the dead input id is kept exactly as given.
  EXPECT_EQ(g.node(e).inputs[0], ValueId{99});
}

TEST(GraphMutationTest, ReplaceInput) {
  Graph g;
  const ValueId x = f32(g), y = f32(g), out = f32(g);
  const NodeId n = g.add_node(make_node("Add", {x, std::nullopt}, {out}));

  EXPECT_EQ(g.replace_input(n, 0, x), x);  // same value: unchanged
  EXPECT_THAT(g.consumer_slots(x), ElementsAre(Consumer{n, 0}));
  EXPECT_EQ(g.replace_input(n, 1, std::nullopt), std::nullopt);  // clearing an empty slot
  // The call returns the value that was replaced, and the consumer entry moves from x to y with
  // the same node and slot.
  EXPECT_EQ(g.replace_input(n, 0, y), x);
  EXPECT_THAT(g.consumer_slots(x), IsEmpty());
  EXPECT_THAT(g.consumer_slots(y), ElementsAre(Consumer{n, 0}));
  // The slot was empty, so nothing is returned. y now has two entries for the same node.
  EXPECT_EQ(g.replace_input(n, 1, y), std::nullopt);
  EXPECT_THAT(g.consumer_slots(y), ElementsAre(Consumer{n, 0}, Consumer{n, 1}));

  const std::string before = snapshot(g);
  struct Refusal {
    NodeId node;
    size_t slot;
    std::optional<ValueId> value;
    const char* text;
  };
  // Each row trips a different check. Node 7 was never added, slot 2 is one past the last of two
  // inputs, and value 42 does not exist.
  const Refusal refusals[] = {
      {NodeId{7}, 0, x, "replace_input: node id not live"},
      {n, 2, x, "replace_input: input index out of bounds"},
      {n, 0, ValueId{42}, "replace_input: value id not live"},
  };
  for (const Refusal& r : refusals) expect_refused([&] { g.replace_input(r.node, r.slot, r.value); }, r.text);
  // Taken after all three refusals, so a change made by any of them would show.
  EXPECT_EQ(snapshot(g), before);
}

TEST(GraphMutationTest, RemoveNodeKeepsValuesThatStillMatter) {
  Graph g;
  const ValueId in = f32(g), graph_out = f32(g), init = f32(g), shared = f32(g), orphan = f32(g);
  g.add_graph_input(in);
  g.add_graph_output(graph_out);
  g.set_initializer(init, InitializerData::Inline{TensorData{}});
  // Three of the four outputs have a reason to stay: one is a graph output, one has an
  // initializer, and one gains a reader on the next line. The last has none.
  const NodeId n = g.add_node(make_node("Split", {in}, {graph_out, init, shared, orphan}));
  const NodeId reader = g.add_node(make_node("Relu", {shared}, {}));
  g.remove_node(n);

  EXPECT_EQ(g.try_node(n), nullptr);
  EXPECT_THAT(g.consumer_slots(in), IsEmpty());
  ASSERT_NE(g.try_value(graph_out), nullptr);
  // The value survives, but its link to the removed node must be cleared.
  EXPECT_FALSE(g.value(graph_out).producer.has_value());
  EXPECT_NE(g.try_value(init), nullptr);
  EXPECT_NE(g.try_value(shared), nullptr);
  EXPECT_NE(g.try_value(in), nullptr);  // values a removed node read are never removed
  EXPECT_EQ(g.try_value(orphan), nullptr);
  EXPECT_EQ(f32(g), orphan);  // its id is the next handed out
  // The surviving reader keeps its link, although the value it reads no longer has a producer.
  EXPECT_THAT(g.consumer_nodes(shared), ElementsAre(reader));
}

TEST(GraphMutationTest, OrphanRemovalClearsUnknownMarks) {
  Graph g;
  const ValueId v = f32(g);
  g.mark_type_unknown(v);
  g.mark_shape_unknown(v);
  EXPECT_FALSE(g.is_type_known(v));
  EXPECT_FALSE(g.is_shape_known(v));
  g.remove_value_if_orphan(v);
  // The marks are kept in sets beside the values, so removing the value has to erase them too;
  // otherwise the next value with this id would start out marked.
  EXPECT_TRUE(g.unknown_value_types.empty());
  EXPECT_TRUE(g.unknown_value_shapes.empty());
  EXPECT_TRUE(g.is_type_known(ValueId{123}));  // never marked, dead included
  // Marking does not check the id. Value 5 does not exist, yet it can be marked and cleared.
  g.mark_type_unknown(ValueId{5});
  g.clear_type_unknown(ValueId{5});
  EXPECT_TRUE(g.is_type_known(ValueId{5}));
}

TEST(GraphMutationTest, ReplaceNodeRelinksInTheSameSlot) {
  Graph g;
  const ValueId x = f32(g), y = f32(g), z = f32(g);
  const NodeId n = g.add_node(make_node("Relu", {x}, {y}));
  // y turns from the old node's output into the new node's input, so this one call must clear its
  // producer and add a consumer. x loses its reader, and z gains a producer.
  EXPECT_EQ(g.replace_node(n, make_node("Sigmoid", {y}, {z})), n);
  EXPECT_EQ(g.node(n).op_type, "Sigmoid");
  EXPECT_EQ(g.node(n).id, n);
  EXPECT_THAT(g.consumer_slots(x), IsEmpty());
  EXPECT_THAT(g.consumer_slots(y), ElementsAre(Consumer{n, 0}));
  EXPECT_EQ(g.value(z).producer, n);
  EXPECT_NE(g.try_value(y), nullptr);  // orphaned by the old node, kept
  // The dead id is refused before the empty record is looked at.
  expect_refused([&] { g.replace_node(NodeId{9}, Node{}); }, "replace_node: old id not live");
}

// Refused mutations change nothing, even where the fault is found late.
TEST(GraphMutationTest, RefusalsLeaveTheGraphUnchanged) {
  Graph g;
  const ValueId a = f32(g), b = f32(g), gone = f32(g), out = f32(g);
  // Reads a, then a value that is removed afterwards.
  const NodeId n = g.add_node(make_node("Add", {a, gone, b}, {out}));
  g.add_graph_output(out);
  // Removing straight from the arena skips the orphan rules, so slot 1 of n keeps an id that no
  // longer names a value.
  g.values.remove(gone);  // leaves a dangling input, as only a broken pass would
  const std::string before = snapshot(g);

  // Slot 0 reads the live value a and comes before the dead slot. Without the check made up front,
  // a's consumer entry would be erased before the fault was met.
  expect_refused([&] { g.remove_node(n); }, "value id not live in graph");
  EXPECT_EQ(snapshot(g), before);
  const NodeId clean = g.add_node(make_node("Relu", {a}, {}));
  const std::string with_clean = snapshot(g);
  // The removable node comes first in the list, so this fails if nodes are checked one at a time
  // while removing.
  expect_refused([&] { g.remove_nodes(std::vector<NodeId>{clean, n}); }, "value id not live in graph");
  EXPECT_EQ(snapshot(g), with_clean);
  g.remove_node(clean);
  EXPECT_EQ(snapshot(g), before);
  // The new record has only live ids. The refusal comes from the old record, which could not be
  // unlinked.
  expect_refused([&] { g.replace_node(n, make_node("Mul", {b}, {out})); }, "value id not live in graph");
  EXPECT_EQ(snapshot(g), before);
  // a is live and comes first, so it would already be flagged as an output if ids were checked
  // while flags were being set.
  expect_refused([&] { g.set_graph_outputs({a, ValueId{77}}); }, "value id not live in graph");
  EXPECT_EQ(snapshot(g), before);
  // a is read by a node, so the refusal has the text that rewiring an input slot would give.
  expect_refused([&] { g.replace_value_uses(a, ValueId{77}); }, "replace_input: value id not live");
  EXPECT_EQ(snapshot(g), before);
  // out has no readers and is only a graph output, so the text here is the other one.
  expect_refused([&] { g.replace_value_uses(out, ValueId{77}); }, "value id not live in graph");
  EXPECT_EQ(snapshot(g), before);
  // Rewiring `b` would meet the dead slot of the same node only if it read
  // `b` there; rewiring `a` to `b` is fine and touches only a's slot.
  g.replace_value_uses(a, b);
  // b was already read in slot 2 and gains slot 0 from a, and the set stays in slot order. Slot 1
  // still holds the dead id.
  EXPECT_THAT(g.consumer_slots(b), ElementsAre(Consumer{n, 0}, Consumer{n, 2}));
}

TEST(GraphMutationTest, ReplaceValueUses) {
  Graph g;
  const ValueId x = f32(g), old_v = f32(g), new_v = f32(g), in = f32(g);
  g.add_graph_input(in);
  const NodeId p = g.add_node(make_node("Relu", {in}, {old_v}));
  // Both slots read old_v, so the rewiring has to move two consumer entries of one node.
  const NodeId c1 = g.add_node(make_node("Add", {old_v, old_v}, {x}));
  // old_v is listed twice, to show that each position is rewritten and not just the first.
  g.set_graph_outputs({old_v, x, old_v});

  const std::string before = snapshot(g);
  g.replace_value_uses(old_v, old_v);
  EXPECT_EQ(snapshot(g), before);
  g.replace_value_uses(ValueId{50}, new_v);  // dead old: nothing
  EXPECT_EQ(snapshot(g), before);

  g.replace_value_uses(old_v, new_v);
  EXPECT_THAT(g.outputs, ElementsAre(new_v, x, new_v));
  // No position holds old_v any more, so its flag must go as well.
  EXPECT_FALSE(g.value(old_v).is_graph_output);
  EXPECT_TRUE(g.value(new_v).is_graph_output);
  // Both entries keep their slot numbers; only the value they belong to has changed.
  EXPECT_THAT(g.consumer_slots(new_v), ElementsAre(Consumer{c1, 0}, Consumer{c1, 1}));
  EXPECT_THAT(g.consumer_slots(old_v), IsEmpty());
  EXPECT_EQ(g.value(old_v).producer, p);  // old stays, now without readers
}

TEST(GraphMutationTest, NodeOpset) {
  Graph g;
  // The empty text and "ai.onnx" are imported at different versions, which shows that lookup goes
  // by the exact domain text before normalization.
  g.opset_imports = {{"", 13}, {"ai.onnx", 17}, {"com.microsoft", 1}};
  struct Case {
    std::string domain;
    std::optional<int64_t> version;
    std::optional<uint64_t> opset;
  };
  // Versions 1 and 1000 are the ends of the accepted range and are returned as given. 0, 1001 and
  // -4 lie outside it and give the import's 13, as an absent version does. A domain with no import
  // and no version gives nothing.
  const Case cases[] = {
      {"", 1000, 1000},  {"", 1001, 13},     {"", 0, 13},           {"", -4, 13},
      {"", std::nullopt, 13}, {"", 1, 1},    {"ai.onnx", std::nullopt, 17},
      {"com.microsoft", std::nullopt, 1},    {"pkg.velk", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Node n = make_node("Op", {}, {});
    n.domain = c.domain;
    n.version = c.version;
    const NodeId id = g.add_node(std::move(n));
    EXPECT_EQ(g.node_opset(id), c.opset) << c.domain << " " << c.version.value_or(-1);
  }
  Node n = make_node("Op", {}, {});
  n.domain = "ai.onnx";
  const NodeId onnx_node = g.add_node(std::move(n));
  // The two imports, 13 and 17, are merged into one entry under the empty text.
  g.normalize_default_domain();
  EXPECT_EQ(g.node(onnx_node).domain, "");
  // The node now resolves through the empty domain, which gave 13 before the merge and gives the
  // larger 17 after it.
  EXPECT_EQ(g.node_opset(onnx_node), 17u);
  expect_refused([&] { (void)g.node_opset(NodeId{1000}); }, "node id not live in graph");
}

TEST(GraphMutationTest, NormalizeDefaultDomain) {
  using Imports = std::map<std::string, uint64_t, std::less<>>;
  struct Case {
    Imports before, after;
  };
  // The larger version wins whichever spelling held it, a lone long spelling is renamed, and an
  // already normal table is unchanged. "ai.onnx.ml" shows that the match is on the whole name and
  // not on a prefix.
  const Case cases[] = {
      {{{"ai.onnx", 17}, {"", 13}}, {{"", 17}}},
      {{{"ai.onnx", 11}, {"", 13}}, {{"", 13}}},
      {{{"ai.onnx", 11}}, {{"", 11}}},
      {{{"", 13}}, {{"", 13}}},
      {{{"ai.onnx.ml", 3}}, {{"ai.onnx.ml", 3}}},
  };
  for (const Case& c : cases) {
    Graph g;
    g.opset_imports = c.before;
    g.normalize_default_domain();
    EXPECT_EQ(g.opset_imports, c.after);
  }

  // Subgraphs are rewritten recursively; a shared body is replaced by a
  // rewritten copy, never changed in place.
  auto inner = std::make_shared<Graph>();
  Node ml = make_node("LabelEncoder", {}, {});
  ml.domain = "ai.onnx.ml";
  inner->add_node(std::move(ml));
  Node onnx = make_node("Relu", {}, {});
  onnx.domain = "ai.onnx";
  const NodeId inner_relu = inner->add_node(std::move(onnx));
  inner->opset_imports = {{"ai.onnx", 18}};
  auto middle = std::make_shared<Graph>();
  // The middle graph has no long spelling of its own, so the need for a rewrite can only be found
  // by looking inside it. Key node 0 does not exist there, which does not matter because
  // normalization walks the map and not the nodes.
  middle->subgraphs[{NodeId{0}, "body"}] = inner;
  Graph top;
  top.subgraphs[{NodeId{0}, "then_branch"}] = middle;
  top.normalize_default_domain();

  const Graph& new_middle = *top.subgraphs.at({NodeId{0}, "then_branch"});
  // Reached through the rewritten middle graph, so both levels must have been replaced by copies.
  const Graph& new_inner = *new_middle.subgraphs.at({NodeId{0}, "body"});
  EXPECT_EQ(new_inner.node(inner_relu).domain, "");
  // Node 0 of the body belongs to a different domain and must come through unchanged.
  EXPECT_EQ(new_inner.node(NodeId{0}).domain, "ai.onnx.ml");
  EXPECT_EQ(new_inner.opset_imports, (Imports{{"", 18}}));
  EXPECT_EQ(inner->node(inner_relu).domain, "ai.onnx");  // the shared original is untouched
}

// ---- Validation and order --------------------------------------------------

TEST(GraphOrderTest, SmallestReadyIdFirst) {
  {
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(g.add_node(make_node("N", {}, {})));
    // Leaves nodes 2 and 5 live, with vacant slots before and between them that the ordering has
    // to skip.
    for (int i : {0, 1, 3, 4}) g.remove_node(ids[i]);
    auto order = g.topological_order();
    ASSERT_TRUE(order.has_value());
    EXPECT_THAT(*order, ElementsAre(NodeId{2}, NodeId{5}));
  }
  {
    Graph g;
    const ValueId v = f32(g), w = f32(g);
    g.add_node(make_node("Consumer", {w}, {}));  // node 0 reads node 1's output
    g.add_node(make_node("Producer", {v}, {w}));
    // The link through w outweighs the ids: node 0 is the smaller but has to wait for node 1. v
    // has no producer, so it holds nothing back.
    EXPECT_THAT(*g.topological_order(), ElementsAre(NodeId{1}, NodeId{0}));
  }
  {
    // Diamond with an independent node: ready ids leave the heap smallest first.
    Graph g;
    const ValueId a = f32(g), b = f32(g), c = f32(g), d = f32(g);
    g.add_node(make_node("Join", {b, c}, {d}));     // 0
    g.add_node(make_node("Right", {a}, {c}));       // 1
    g.add_node(make_node("Left", {a}, {b}));        // 2
    g.add_node(make_node("Root", {}, {a}));         // 3
    g.add_node(make_node("Lone", {}, {}));          // 4
    // Nodes 3 and 4 are ready at the start, and 3 is smaller. Taking it frees 1 and 2, which both
    // come before 4. Once both are done, 0 is ready and goes ahead of 4 too.
    EXPECT_THAT(*g.topological_order(), ElementsAre(NodeId{3}, NodeId{1}, NodeId{2}, NodeId{0}, NodeId{4}));
  }
  // An empty graph succeeds with an empty order; it is not an error.
  EXPECT_THAT(*Graph().topological_order(), IsEmpty());
}

TEST(GraphValidationTest, ValidGraphPasses) {
  Graph g;
  const ValueId in = f32(g), init = f32(g), mid = f32(g), out = f32(g);
  g.add_graph_input(in);
  g.set_initializer(init, InitializerData::Inline{TensorData{}});
  // Neither input has a producer. One is fed as a graph input and the other has an initializer, so
  // both count as supplied.
  g.add_node(make_node("Add", {in, init}, {mid}));
  // The omitted second input is legal and must not be reported as dangling.
  g.add_node(make_node("Relu", {mid, std::nullopt}, {out}));
  g.add_graph_output(out);
  g.add_graph_output(in);    // a graph input may be an output
  g.add_graph_output(init);  // so may an initializer
  g.opset_imports = {{"", 17}, {"custom.domain", 1}};
  EXPECT_TRUE(g.validate_structure().has_value());
}

// Turns success into an empty list, so callers can match on the errors alone.
std::vector<GraphError> errors_of(const Graph& g) {
  auto r = g.validate_structure();
  if (r.has_value()) return {};
  return r.error();
}

TEST(GraphValidationTest, CollectsEveryFaultInOrder) {
  Graph g;
  // Ids follow creation order: a is 0, b is 1, c is 2, gone is 3 and lonely is 4. The expected
  // message below names values by these numbers.
  const ValueId a = f32(g), b = f32(g), c = f32(g), gone = f32(g), lonely = f32(g);
  // Reads and writes a, which makes a cycle. Since a is also made a graph input below, it gives a
  // second fault.
  const NodeId loop = g.add_node(make_node("Loopy", {a}, {a}));
  g.add_node(make_node("Reader", {gone}, {b, b}));
  g.add_graph_input(a);
  // lonely (4) is listed before c (2), so the expected message shows that outputs are reported in
  // list order and not by id.
  g.add_graph_output(lonely);
  g.add_graph_output(c);
  g.values.remove(gone);
  g.opset_imports = {{"ai.onnx", 0}};
  auto sub = std::make_shared<Graph>();
  // The subgraph numbers its own values from 0, so the final MissingProducer(ValueId(0)) refers to
  // this value and not to a.
  sub->add_graph_output(sub->add_value(DataType::Float32, {}));
  g.subgraphs[{loop, "body"}] = sub;

  auto result = g.validate_structure();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(IrError(IrError::GraphInvalid{result.error()}).message(),
            "graph validation failed: [DanglingValue(ValueId(3)), DuplicateOutput(ValueId(1)), "
            "InputHasProducer(ValueId(0)), MissingProducer(ValueId(4)), MissingProducer(ValueId(2)), "
            "CycleDetected, InvalidOpsetImport { domain: \"ai.onnx\", version: 0 }, MissingProducer(ValueId(0))]");
}

TEST(GraphValidationTest, BrokenLinksAreReported) {
  Graph g;
  const ValueId x = f32(g), y = f32(g);
  const NodeId n = g.add_node(make_node("Relu", {x}, {y}));
  const NodeId m = g.add_node(make_node("Relu", {}, {}));
  // Break each direction by hand, as a faulty pass might.
  g.value_mut(x).consumers.erase(Consumer{n, 0});
  // Node m has no inputs, so slot 3 does not exist. x now lists a reader that does not read it,
  // and lacks the one that does.
  g.value_mut(x).consumers.insert(Consumer{m, 3});
  // The record of n still lists y as its output, so the two sides disagree about who writes it.
  g.value_mut(y).producer = m;
  Value& stray = g.value_mut(g.add_value(DataType::Float32, {}));
  // Nodes 40 and 41 never existed. This value points at a dead node from each direction, and each
  // gives its own error.
  stray.producer = NodeId{40};
  stray.consumers.insert(Consumer{NodeId{41}, 0});
  // x is expected twice: once because n reads it without being listed, and once because m is
  // listed without reading it.
  EXPECT_THAT(errors_of(g),
              ElementsAre(GraphError(GraphError::ConsumerLinkMismatch{x}),
                          GraphError(GraphError::ConsumerLinkMismatch{x}),
                          GraphError(GraphError::ProducerLinkMismatch{y}),
                          GraphError(GraphError::DanglingNode{NodeId{40}}),
                          GraphError(GraphError::DanglingNode{NodeId{41}})));
}

TEST(GraphValidationTest, CycleComesAfterLinkAndIoErrors) {
  Graph g;
  const ValueId v = f32(g);
  g.add_node(make_node("Self", {v}, {v}));
  // Asking for the order directly reports the cycle as a single error, without the other
  // structural checks.
  EXPECT_EQ(g.topological_order().error(), GraphError(GraphError::CycleDetected{}));
  // Value 0 has a producer, the node in the cycle, so making it an output adds no fault.
  g.add_graph_output(ValueId{0});
  g.add_node(make_node("Dangling", {ValueId{9}}, {}));
  // The dangling input belongs to the node added last, yet it is listed before the cycle.
  EXPECT_THAT(errors_of(g),
              ElementsAre(GraphError(GraphError::DanglingValue{ValueId{9}}), GraphError(GraphError::CycleDetected{})));
  // A list with one error is printed in brackets with no separator.
  EXPECT_EQ(IrError(IrError::GraphInvalid{{GraphError::CycleDetected{}}}).message(),
            "graph validation failed: [CycleDetected]");
}

}  // namespace
}  // namespace ostrel::ir
