/*
 * Builds small graphs by hand and checks what the value helpers make of them: copies placed in a
 * second graph, facts read from a single graph, and formatted text lines. Where a generated name
 * contains a value's id, the expected text is built from the id the graph handed out, so the
 * checks do not depend on how ids are numbered. Copy maps and the name counter pass from call to
 * call, so the order of the calls matters.
 */
#include "ostrel/session/tensor/value_copies.h"

#include <gtest/gtest.h>

#include "ostrel/session/tensor/dispatch.h"

namespace ostrel::session {
namespace {

using ir::DataType;

TEST(ValueCopies, PartitionValueOncePerSource) {
  ir::Graph source, partition;
  const ir::ValueId a = source.add_value(DataType::Float32, {ir::Dim::Static(2)});
  const ir::ValueId b = source.add_value(DataType::Int64, {});
  // Both values share a name on purpose: partition names taken from it would clash.
  source.value_mut(a).name = "same";
  source.value_mut(b).name = "same";
  ValueCopyMap map;
  const ir::ValueId pa = partition_value(source, partition, map, a);
  EXPECT_EQ(partition_value(source, partition, map, a), pa);
  const ir::ValueId pb = partition_value(source, partition, map, b);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(partition.value(pa).name, fmt::format("hetero_v{}", a.index));
  EXPECT_EQ(partition.value(pb).name, fmt::format("hetero_v{}", b.index));
  EXPECT_EQ(partition.value(pb).dtype, DataType::Int64);
  // Three calls but two values, because the repeated call for `a` was answered from the map.
  EXPECT_EQ(partition.values.len(), 2u);
}

TEST(ValueCopies, FunctionValuesAreNamedAndCopiedOnce) {
  ir::Graph body, caller;
  const ir::ValueId named = body.add_value(DataType::Float32, {ir::Dim::Static(3)});
  body.value_mut(named).name = "attn_out";
  const ir::ValueId unnamed = body.add_value(DataType::Int32, {});
  // The unknown-shape mark and the initializer are set so that the checks below can see both reach
  // the copy.
  body.mark_shape_unknown(unnamed);
  body.set_initializer(unnamed, ir::InitializerData::External{"w.bin", 0, 4, DataType::Int32, {}});
  ValueCopyMap map;
  // Starting above 0 shows that numbering goes on from the caller's counter.
  uint64_t counter = 17;
  const std::vector<std::optional<ir::ValueId>> slots = {named, std::nullopt, unnamed, named};
  auto out = copy_function_values(body, caller, map, 2, counter, slots);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[1].has_value());
  EXPECT_EQ(out[0], out[3]);
  EXPECT_EQ(caller.value(*out[0]).name, "__fn2_17_attn_out");
  EXPECT_EQ(caller.value(*out[2]).name, fmt::format("__fn2_18_v{}", unnamed.index));
  EXPECT_FALSE(caller.is_shape_known(*out[2]));
  EXPECT_TRUE(caller.initializers.contains(*out[2]));
  // 17 plus two copies; the absent slot and the repeated value use up no number.
  EXPECT_EQ(counter, 19u);
  // A second body under the same counter continues the numbering.
  ValueCopyMap second;
  // The empty map forces a fresh copy of a value copied before. Tag and base name are the same as
  // the first time, so the counter alone keeps the names apart.
  auto again = copy_function_values(body, caller, second, 2, counter, std::vector<std::optional<ir::ValueId>>{named});
  EXPECT_EQ(caller.value(*again[0]).name, "__fn2_19_attn_out");
}

TEST(ValueCopies, DescriptorsLayoutsAndShapes) {
  ir::Graph g;
  const ir::SymbolId n = g.new_symbol("n");
  const ir::ValueId a = g.add_value(DataType::Float32, {ir::Dim::Symbolic(n), ir::Dim::Static(4)});
  g.value_mut(a).name = "a";
  const ir::ValueId b = g.add_value(DataType::Int64, {ir::Dim::Static(1)});
  // Differs from the default of 64, so the result shows that the value's own layout was read.
  g.value_mut(b).layout.alignment = 128;

  const auto layouts = slot_layouts(g, std::vector<std::optional<ir::ValueId>>{b, std::nullopt});
  EXPECT_EQ(layouts[0].alignment, 128u);
  EXPECT_EQ(layouts[1], ir::TensorLayout{});
  EXPECT_EQ(layouts[1].alignment, 64u);

  const auto desc = value_descriptors(g, std::vector<ir::ValueId>{a, b});
  EXPECT_EQ(desc[0].name, "a");
  EXPECT_EQ(desc[1].name, "");
  EXPECT_EQ(desc[1].dtype, DataType::Int64);

  const std::vector<ir::ValueId> ids = {a, b};
  // The symbol n has no binding, which voids the whole list although b is fully static.
  EXPECT_FALSE(concrete_shapes(g, {}, {}, ids).has_value());
  EXPECT_EQ(concrete_shapes(g, {}, {{n, 7}}, ids), (std::vector<std::vector<uint64_t>>{{7, 4}, {1}}));
  // The override {9} replaces both declared dims, even with another rank, and no binding for n is
  // needed.
  EXPECT_EQ(concrete_shapes(g, {{a, {9}}}, {}, ids), (std::vector<std::vector<uint64_t>>{{9}, {1}}));

  EXPECT_EQ(subgraph_formal_input_names(g, "body", std::vector<ir::ValueId>{a, b}).error().message(),
            fmt::format("internal executor error: subgraph 'body' has an unnamed formal input value#{}", b.index));
  EXPECT_EQ(subgraph_formal_input_names(g, "body", std::vector<ir::ValueId>{a}).value(),
            std::vector<std::string>{"a"});
}

TEST(ValueCopies, PluginInputs) {
  ir::Graph g;
  const ir::ValueId shape_in = g.add_value(DataType::Int64, {ir::Dim::Static(2)});
  const ir::ValueId x = g.add_value(DataType::Float16, {ir::Dim::Static(3)});
  RunShapeData data;
  // The contents of this input are the two numbers 4 and 5, while its own shape is {2}; the checks
  // below keep the two apart.
  data.emplace(shape_in, shape_inference::ShapeData::from_dims(
                             DataType::Int64, {shape_inference::DimExpr::constant(4), shape_inference::DimExpr::constant(5)}));
  // The absent slot sits in the middle and the order differs from that of creation, so an entry
  // pushed to the wrong place would show.
  const std::vector<std::optional<ir::ValueId>> slots = {x, std::nullopt, shape_in};
  auto in = collect_plugin_inputs(g, {}, {}, data, slots);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->shapes, (std::vector<std::vector<uint64_t>>{{3}, {}, {2}}));
  EXPECT_EQ(in->dtypes, (std::vector<DataType>{DataType::Float16, DataType::Float32, DataType::Int64}));
  // x has no entry in the shape data, so its constants are unknown and not an empty list.
  EXPECT_FALSE(in->constant_values[0].has_value());
  EXPECT_EQ(in->constant_values[2], (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(in->records[1].has_value());
  ASSERT_TRUE(in->records[2] && in->records[2]->known_values);
  EXPECT_EQ(in->records[0]->tensor_type->shape[0].as_constant(), 3);
  // An extent beyond the signed range cannot become a dimension expression.
  EXPECT_FALSE(collect_plugin_inputs(g, {{x, {uint64_t(1) << 63}}}, {}, data, slots).has_value());
}

TEST(PlacementTexts, SummaryAndUnsupportedOps) {
  std::vector<ProviderRegistration> providers;
  providers.emplace_back(*make_cpu_provider(), ep::EpId{0});
  // Id 3 has no registration, so its line falls back to the bare number.
  const std::map<ep::EpId, uint64_t> counts = {{ep::EpId{0}, 12}, {ep::EpId{3}, 2}};
  EXPECT_EQ(format_placement_summary(counts, providers),
            (std::vector<std::string>{"12 node(s) on cpu_ep (cpu:0)", "2 node(s) on ep#3"}));

  // Relu goes in first but Add comes out first, as the map orders groups by key. Four unsorted
  // names are one more than a line lists, which tests the sorting, the cut to three and the full
  // count together.
  UnsupportedOpGroups groups;
  groups[{"", "Relu", "no kernel"}] = {"c", "a", "d", "b"};
  groups[{"", "Add", "dtype"}] = {"x"};
  EXPECT_EQ(format_unsupported_ops(groups),
            (std::vector<std::string>{"::Add: dtype [count=1; examples: x]",
                                      "::Relu: no kernel [count=4; examples: a, b, c]"}));

  const std::unordered_map<uint32_t, uint8_t> codes = {{1, 9}, {2, 8}};
  // Codes follow the order of the list, and the repeated id 2 yields its code 8 both times.
  EXPECT_EQ(slot_codes(std::vector<uint32_t>{2, 1, 2}, codes), (std::vector<uint8_t>{8, 9, 8}));
}

}  // namespace
}  // namespace ostrel::session
