/*
 * Drains both cursors over small hand-built inputs and compares the exact sequence of results,
 * including the nullopt that marks the end.
 */
#include "ostrel/ep_cpu/selection.h"

#include <gtest/gtest.h>

#include "ostrel/ep_cpu/test_util.h"

namespace ostrel::cpu {
namespace {

using namespace testing;

TEST(Selection, FindSiluNode) {
  ir::Graph g;
  auto x = g.add_value(ir::DataType::Float32, {ir::Dim::Static(4)});
  auto add = [&](std::string op, std::string domain, std::vector<Attr> attrs, size_t outputs = 1) {
    ir::Node n = node(std::move(op), std::move(domain), std::move(attrs), 0, 0);
    n.inputs = {x};
    for (size_t i = 0; i < outputs; ++i) n.outputs.push_back(g.add_value(ir::DataType::Float32, {ir::Dim::Static(4)}));
    return g.add_node(std::move(n));
  };
  auto plain = add("Swish", "", {});
  add("Swish", "", {{"alpha", F(0.5f)}});
  auto one = add("Swish", "", {{"alpha", F(1.0f)}});
  // The value equals 1 but is an integer attribute, so the node must not match.
  add("Swish", "", {{"alpha", I(1)}});
  add("Swish", "ai.onnx", {});
  add("Silu", "com.microsoft", {}, 2);
  auto ms = add("Silu", "com.microsoft", {});
  auto removed = add("Swish", "", {});
  // Removal leaves a slot that the cursor has to step over.
  g.remove_node(removed);

  std::vector<ir::NodeId> found;
  auto cursor = find_silu_node(g);
  while (auto id = cursor.next()) found.push_back(*id);
  EXPECT_EQ(found, (std::vector<ir::NodeId>{plain, one, ms}));
  EXPECT_EQ(cursor.next(), std::nullopt);
}

TEST(Selection, QmoeVictims) {
  std::map<int, QmoeCacheEntryStats> cache;
  auto held = std::make_shared<int>(1);
  // The initializer order is weights, bytes, hits, last_access, protected_until, whereas the
  // victim below lists key, hits, last_access, bytes; 100 therefore moves from second to last
  // place.
  cache[1] = {std::make_shared<int>(0), 100, 2, 7, 3};
  cache[2] = {held, 200, 0, 1, 0};                    // another kernel still holds it
  // Protection includes the tick itself: 10 >= 10 still blocks eviction.
  cache[3] = {std::make_shared<int>(0), 300, 1, 4, 10};  // protected until tick 10
  cache[4] = {std::make_shared<int>(0), 400, 5, 2, 0};   // hit as often as the incoming expert
  cache[5] = {std::make_shared<int>(0), 500, 0, 9, 0};
  QmoeVictimScan<int> scan(cache, /*now=*/10, /*incoming_hits=*/5);
  EXPECT_EQ(scan.next(), (QmoeVictim<int>{1, 2, 7, 100}));
  EXPECT_EQ(scan.next(), (QmoeVictim<int>{5, 0, 9, 500}));
  EXPECT_EQ(scan.next(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::cpu
