/*
 * Checks that a node's own version comes before the resolved opset, and that later edits to the
 * node don't reach its descriptor. Both tests start from one sample node that carries no version.
 */
#include "ostrel/ep_cpu/kernels/frame/node_info.h"

#include <gtest/gtest.h>

#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {

ir::Node sample_node() {
  ir::Node n;
  n.name = "r";
  n.op_type = "Reshape";
  // The empty middle slot must survive the copy, or the third input would move to position 1.
  n.inputs = {ir::ValueId{1}, std::nullopt, ir::ValueId{3}};
  n.outputs = {ir::ValueId{4}};
  n.attributes.emplace("axes", ir::AttributeValue(ir::AttributeValue::Ints{{0, 2}}));
  return n;
}

TEST(KernelNodeInfo, VersionResolution) {
  ir::Node n = sample_node();
  EXPECT_EQ(make_kernel_node_info(n, 13).version, 13);
  EXPECT_EQ(make_kernel_node_info(n, -1).version, std::nullopt);
  n.version = 11;
  EXPECT_EQ(make_kernel_node_info(n, 13).version, 11);  // a node's own version wins
}

TEST(KernelNodeInfo, DeepCopyKeepsPositionsAndOutlivesTheNode) {
  ir::Node n = sample_node();
  ep::KernelNodeInfo info = make_kernel_node_info(n, 13);
  ASSERT_EQ(info.inputs.size(), 3u);
  EXPECT_FALSE(info.inputs[1].has_value());
  EXPECT_EQ(info.inputs[2], ir::ValueId{3});
  // Editing the source after the copy exposes shared storage: a shallow copy would then read {0,
  // 2, 9}.
  n.attributes.at("axes").as<ir::AttributeValue::Ints>()->value.push_back(9);
  n.op_type = "Changed";
  EXPECT_EQ(info.op_type, "Reshape");
  EXPECT_EQ(info.attribute("axes")->as<ir::AttributeValue::Ints>()->value, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(info.name, "r");
}

}  // namespace
}  // namespace ostrel::cpu
