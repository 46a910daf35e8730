// Hint parsing: values by kind, scopes, precedence, forced placements, and
// the hints that a scanned model file yields.
#include "ostrel/loader/metadata_hints.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

#include <filesystem>
#include <fstream>

#include "ostrel/loader/model_scan.h"
#include "ostrel/onnx/encode.h"

namespace ostrel::loader {
namespace {

using D = HintDiagnostic;

// Precedence 0 is the lowest value, so another entry for the same scope and key can only tie with
// this one or override it.
RawHintEntry model_entry(std::string key, std::string value) { return {RawHintEntry::Model{}, key, value, 0}; }
RawHintEntry graph_entry(std::string graph, std::string key, std::string value) {
  return {RawHintEntry::Graph{graph}, key, value, 0};
}
// The path is a root at index 0 whatever the name, so two calls with the same name address the
// same node and their hints meet in one scope.
RawHintEntry node_entry(std::string node, std::string key, std::string value, std::uint8_t precedence = 0) {
  return {RawHintEntry::Node{NodePath::root(node, 0)}, key, value, precedence};
}

// Path equality compares the index as well as the name, so the 0 here has to match the one in
// node_entry, or the lookups with at() would throw.
HintScope node_scope(const std::string& node) { return {HintScope::Kind::Node, NodePath::root(node, 0), {}}; }

// Each case parses a single entry, so the whole diagnostics list can be compared: exactly one
// Malformed for a refused value, nothing for an accepted one.
TEST(MetadataHints, ValuesByKind) {
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> expected;  // the Malformed text, or none when accepted
  };
  // Integers may have blanks around them and one sign, so "\t+7 " passes while "+" and "+-4" do
  // not. The range is that of int64: 9223372036854775808 is one above the maximum and is refused,
  // -9223372036854775808 is the minimum and fits. Booleans ignore case but not blanks, and the
  // strength words do not ignore case, hence "Force" fails.
  const std::vector<Case> cases = {
      {"ostrel.device.strength", "Force", "one of: prefer, force"},
      {"ostrel.memory.priority", "urgent", "one of: high, low, normal"},
      {"ostrel.memory.priority", "high", std::nullopt},
      {"ostrel.memory.pin", "TRUE", std::nullopt},
      {"ostrel.memory.pin", " true", "a boolean (\"true\" or \"false\")"},
      {"ostrel.layer", "+", "an integer"},
      {"ostrel.layer", "", "an integer"},
      {"ostrel.layer", "3.5", "an integer"},
      {"ostrel.layer", "+-4", "an integer"},
      {"ostrel.layer", "9223372036854775808", "an integer"},
      {"ostrel.layer", "-9223372036854775808", std::nullopt},
      {"ostrel.layer", "\t+7 ", std::nullopt},
  };
  for (const Case& c : cases) {
    MetadataHints h = MetadataHints::parse({node_entry("n", c.key, c.value)});
    if (c.expected) {
      // The diagnostic repeats the value as written, blanks included.
      EXPECT_EQ(h.diagnostics, (std::vector<D>{{D::Malformed{"n", c.key, c.value, *c.expected}}})) << c.key << c.value;
    } else {
      EXPECT_TRUE(h.diagnostics.empty()) << c.key << c.value;
    }
  }
  // The accepted cases above only show that no diagnostic appears. These check what is stored: "
  // 32 " becomes 32, and a negative size is kept as -4.
  MetadataHints ints = MetadataHints::parse({model_entry("ostrel.model.num_layers", " 32 "),
                                             model_entry("ostrel.memory.arena_cpu_mb", "-4"),
                                             node_entry("n", "ostrel.memory.pin", "TRUE")});
  EXPECT_EQ(ints.num_layers, 32);
  EXPECT_EQ(ints.arena_cpu_mb, -4);
  EXPECT_EQ(ints.nodes.at(node_scope("n")).pin, true);
}

TEST(MetadataHints, ScopesAndPrecedence) {
  MetadataHints h = MetadataHints::parse({
      model_entry("ostrel.device", "cpu"),                    // a node key on the model
      node_entry("n", "ostrel.model.num_layers", "3"),        // a model key on a node
      model_entry("ostrel_device", "cpu"),                    // no prefix: ignored
      node_entry("n", "device", "cpu"),
      model_entry("ostrel.model.architecture", "llama"),
      graph_entry("main", "ostrel.model.architecture", "gpt"),  // same precedence: the first stays
      graph_entry("main", "ostrel.bogus", "x"),
      node_entry("n", "ostrel.group", "a"),
      node_entry("n", "ostrel.group", "b", 2),  // higher precedence replaces
      node_entry("n", "ostrel.group", "c", 1),
  });
  // Diagnostics follow the entry order here. The scope text is empty for the model, the path text
  // for a node and the display name for a graph. The two entries without the prefix leave no
  // trace.
  EXPECT_EQ(h.diagnostics, (std::vector<D>{{D::Unrecognized{"", "ostrel.device"}},
                                           {D::Unrecognized{"n", "ostrel.model.num_layers"}},
                                           {D::Unrecognized{"main", "ostrel.bogus"}}}));
  // Model and graph entries fill the same fields, so the graph's "gpt" competes with the model's
  // "llama" and loses as the later of two equals.
  EXPECT_EQ(h.architecture, "llama");
  // "b" at 2 replaces "a" at 0, and "c" at 1 does not displace it although it comes last.
  EXPECT_EQ(h.nodes.at(node_scope("n")).group, "b");
  EXPECT_FALSE(h.has_placement_conflict());
}

TEST(MetadataHints, Placement) {
  struct Case {
    const char* what;
    std::vector<RawHintEntry> entries;
    std::optional<std::string> device;
    std::optional<bool> forced;
    std::vector<D> diagnostics;
  };
  // A strength applies to the device of its own precedence. Where cpu is forced at 0 and cuda at 1
  // has no strength, cpu wins despite the lower number. Where both are forced, the higher
  // precedence decides, so cuda wins and the conflict names precedences 0 and 1. Two unforced
  // devices of equal precedence leave the later one, unlike the architecture key above, where the
  // first stays.
  const std::vector<Case> cases = {
      {"forced", {node_entry("n", "ostrel.device", "cuda:1"), node_entry("n", "ostrel.device.strength", "force")},
       "cuda:1", true, {}},
      {"preferred", {node_entry("n", "ostrel.device", "cuda:1"), node_entry("n", "ostrel.device.strength", "prefer")},
       "cuda:1", false, {}},
      {"no strength", {node_entry("n", "ostrel.device", "cuda:1")}, "cuda:1", false, {}},
      {"same precedence, later wins",
       {node_entry("n", "ostrel.device", "cpu"), node_entry("n", "ostrel.device", "cuda")}, "cuda", false, {}},
      {"forced beats a higher unforced",
       {node_entry("n", "ostrel.device", "cpu"), node_entry("n", "ostrel.device.strength", "force"),
        node_entry("n", "ostrel.device", "cuda", 1)},
       "cpu", true, {}},
      {"conflicting forced",
       {node_entry("n", "ostrel.device", "cpu"), node_entry("n", "ostrel.device.strength", "force"),
        node_entry("n", "ostrel.device", "cuda", 1), node_entry("n", "ostrel.device.strength", "force", 1)},
       "cuda", true, {{D::ConflictingForcedPlacement{"n", 0, 1}}}},
  };
  for (const Case& c : cases) {
    MetadataHints h = MetadataHints::parse(c.entries);
    // The entries of a case all name the same node, so they must collapse into one scope.
    ASSERT_EQ(h.nodes.size(), 1u) << c.what;
    const NodeHints& n = h.nodes.at(node_scope("n"));
    EXPECT_EQ(n.device, c.device) << c.what;
    EXPECT_EQ(n.forced, c.forced) << c.what;
    EXPECT_EQ(h.diagnostics, c.diagnostics) << c.what;
    EXPECT_EQ(h.has_placement_conflict(), !c.diagnostics.empty()) << c.what;
  }

  // A strength alone places nothing; a layer alone creates hints without a device.
  EXPECT_TRUE(MetadataHints::parse({node_entry("n", "ostrel.device.strength", "force")}).nodes.empty());
  MetadataHints layer = MetadataHints::parse({node_entry("n", "ostrel.layer", "4")});
  // The whole struct is compared, so a forced flag set to false without a device would fail here.
  NodeHints expected;
  expected.layer = 4;
  EXPECT_EQ(layer.nodes.at(node_scope("n")), expected);
}

// The reference to loop/body/mm stands before the entry that brings that path, so resolving it has
// to take later entries into account too.
TEST(MetadataHints, NodeReferences) {
  NodePath nested = NodePath::root("loop", 0);
  nested.push_attribute("body", 0);
  // The index 2 does not show in the path text, since the node has a name; a reference by text
  // therefore matches without knowing it.
  nested.push_node("mm", 2);
  MetadataHints h = MetadataHints::parse({
      {RawHintEntry::NodeReference{"loop/body/mm"}, "ostrel.kernel", "k", 0},
      {RawHintEntry::Node{nested}, "ostrel.layer", "1", 0},
      {RawHintEntry::NodeReference{"elsewhere"}, "ostrel.group", "g", 0},
  });
  // Three entries give two scopes: the resolved reference joins the node's scope, and the
  // unmatched one is kept under its own text.
  ASSERT_EQ(h.nodes.size(), 2u);
  const HintScope node{HintScope::Kind::Node, nested, {}};
  EXPECT_EQ(h.nodes.at(node).kernel, "k");
  EXPECT_EQ(h.nodes.at(node).layer, 1);
  // Node scopes sort before named ones.
  EXPECT_EQ(h.nodes.begin()->first, node);
  EXPECT_EQ(h.nodes.rbegin()->first, (HintScope{HintScope::Kind::Named, {}, "elsewhere"}));
}

TEST(MetadataHints, PathTextAndOrder) {
  NodePath p = NodePath::root("loop", 0);
  p.push_attribute("branches", 0, 1);
  p.push_node("", 3);
  // The bracket holds the list position 1, not the attribute index 0, and the nameless node falls
  // back to its index 3.
  EXPECT_EQ(p.text(), "loop/branches[1]/<node:3>");
  NodePath unnamed_attr = NodePath::root("", 7);
  unnamed_attr.push_attribute("", 2);
  EXPECT_EQ(unnamed_attr.text(), "<node:7>/<attribute:2>");

  NodePath plain = NodePath::root("loop", 0);
  plain.push_attribute("branches", 0);
  NodePath item = NodePath::root("loop", 0);
  item.push_attribute("branches", 0, 0);
  EXPECT_LT(NodePath::root("loop", 0), plain);  // a path before its extensions
  EXPECT_LT(plain, item);                       // a plain attribute before a list item
  // Names are compared before indexes, so "a" at 5 sorts before "b" at 0.
  EXPECT_LT(NodePath::root("a", 5), NodePath::root("b", 0));
}

TEST(MetadataHints, FromAScannedFile) {
  using namespace onnx;
  ModelProto m;
  m.metadata_props = {{"ostrel.model.num_layers", "2"}};
  GraphProto& g = m.graph.emplace();
  g.name = "main";
  g.metadata_props = {{"ostrel.version", "1"}};
  // This reference points into the node list, so no node may be appended to that list while it is
  // in use.
  NodeProto& loop = g.node.emplace_back();
  loop.name = "loop";
  loop.op_type = "Loop";
  loop.metadata_props = {{"ostrel.layer", "0"}};
  AttributeProto& branches = loop.attribute.emplace_back();
  branches.name = "branches";
  branches.graphs.resize(2);
  branches.graphs[1].name = "second";
  // The entry sits on the last of four unnamed nodes in the second list item, which is what makes
  // the path end in branches[1]/<node:3>.
  branches.graphs[1].node.resize(4);
  branches.graphs[1].node[3].metadata_props = {{"ostrel.device", "cpu"}};
  branches.graphs[1].metadata_props = {{"ostrel.layer", "9"}};  // a node key on a graph

  velk::testing::TempDir dir("velk_hints");
  const auto bytes = encode_linked_model(m);
  // The temporary stream closes at the end of its statement, so the bytes are on file before the
  // scan opens it.
  const std::string path = (dir.path() / "m.onnx").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));

  auto hints = scan_model_metadata_hints(path);
  ASSERT_TRUE(hints) << hints.error().message();
  EXPECT_EQ(hints->num_layers, 2);
  EXPECT_EQ(hints->version, "1");
  EXPECT_EQ(hints->diagnostics, (std::vector<D>{{D::Unrecognized{"second", "ostrel.layer"}}}));
  // The refused layer on graph "second" creates no scope, which leaves the loop and the node
  // inside it.
  ASSERT_EQ(hints->nodes.size(), 2u);
  EXPECT_EQ(hints->nodes.begin()->first.path.text(), "loop");
  EXPECT_EQ(hints->nodes.rbegin()->first.path.text(), "loop/branches[1]/<node:3>");
  EXPECT_EQ(hints->nodes.rbegin()->second.device, "cpu");

  // Opening for output truncates the file, so these bytes replace the valid model.
  std::ofstream(path, std::ios::binary) << "\x3a\x03\x12\x01\xff";
  auto bad = scan_model_metadata_hints(path);
  ASSERT_FALSE(bad);
  // The prefix is the one for hint decoding, while the decoder's own text follows unchanged, with
  // the inner field named before the outer one.
  EXPECT_EQ(bad.error().message(),
            "Failed to decode ONNX metadata hints: failed to decode Protobuf message: ScanGraphProto.name: "
            "ScanModelProto.graph: invalid string value: data is not UTF-8 encoded");
}

}  // namespace
}  // namespace ostrel::loader
