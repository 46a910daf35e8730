/*
 * Checks which nodes count as EP-context nodes, how their attributes turn into flags and optional
 * texts, and how the cached context is fetched or refused. Each test builds nodes with ep_node,
 * passes them through read_ep_context_node and, where bytes or errors matter, hands the result to
 * load_ep_cache_context. That result carries a raw pointer to its node, so the nodes that are
 * loaded from stay alive in variables.
 */
#include "ostrel/loader/ep_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/loader/test_util.h"

namespace ostrel::loader {
namespace {

namespace fs = std::filesystem;
using AV = ir::AttributeValue;

// The fixed id 3 shows up as NodeId(3) in the refusal texts below, so changing it means changing
// those strings.
ir::Node ep_node(ir::AttributeMap attributes, std::string op = "EPContext", std::string domain = "com.microsoft") {
  ir::Node n;
  n.id = ir::NodeId{3};
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  n.attributes = std::move(attributes);
  return n;
}

TEST(EpContextTest, RecognitionAndFlags) {
  EXPECT_FALSE(read_ep_context_node(ep_node({}, "EPContext", "")).has_value());
  EXPECT_FALSE(read_ep_context_node(ep_node({}, "epcontext")).has_value());

  auto bare = read_ep_context_node(ep_node({}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->main_context);
  EXPECT_FALSE(bare->external);

  struct Case {
    AV embed_mode;
    bool external;
  };
  // Only an integer 0 makes the context external. A float 0.0 or the text "0" has the wrong
  // attribute type and leaves the default, embedded.
  for (const Case& c : {Case{AV::Int{1}, false}, Case{AV::Float{0.0f}, false}, Case{AV::String{"0"}, false},
                        Case{AV::Int{0}, true}}) {
    EXPECT_EQ(read_ep_context_node(ep_node({{"embed_mode", c.embed_mode}}))->external, c.external);
  }
  EXPECT_FALSE(read_ep_context_node(ep_node({{"main_context", AV::Int{0}}}))->main_context);
  EXPECT_TRUE(read_ep_context_node(ep_node({{"main_context", AV::Int{2}}}))->main_context);

  // A text attribute that is badly encoded or of another type reads as absent; the node is still
  // recognized.
  auto described = read_ep_context_node(
      ep_node({{"source", AV::String{"qnn"}}, {"partition_name", AV::String{"\xff"}}, {"ep_sdk_version", AV::Int{1}}}));
  EXPECT_EQ(described->source, "qnn");
  EXPECT_EQ(described->partition_name, std::nullopt);  // not UTF-8
  EXPECT_EQ(described->ep_sdk_version, std::nullopt);  // not a string
}

TEST(EpContextTest, EmbeddedAndMappedContexts) {
  ir::TensorData blob;
  blob.dtype = ir::DataType::Uint8;
  blob.dims = {3};
  blob.data = {1, 2, 3};
  ir::Node tensor_node = ep_node({{"ep_cache_context", AV::Tensor{blob}}});
  auto embedded = load_ep_cache_context(".", *read_ep_context_node(tensor_node));
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ(std::vector<uint8_t>(embedded->bytes().begin(), embedded->bytes().end()), blob.data);

  TempDir tmp;
  write_file(tmp.path() / "ctx.bin", "compiled");
  std::string dir = tmp.path().string();
  ir::Node file_node = ep_node({{"embed_mode", AV::Int{0}}, {"ep_cache_context", AV::String{"ctx.bin"}}});
  {
    // The inner scope ends the life of the mapped value, so the check after it can see that the
    // file was unmapped.
    auto mapped = load_ep_cache_context(dir, *read_ep_context_node(file_node));
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    EXPECT_EQ(std::string(mapped->bytes().begin(), mapped->bytes().end()), "compiled");
    EXPECT_TRUE(is_mapped("ctx.bin"));
  }
  EXPECT_FALSE(is_mapped("ctx.bin"));
}

TEST(EpContextTest, RefusalTexts) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "m");
  write_file(tmp.path() / "outside.bin", "x");
  // The link lies inside the model directory but leads out of it, so a check of the path text
  // alone would let it pass.
  fs::create_symlink(tmp.path() / "outside.bin", tmp.path() / "m" / "link.bin");
  std::string dir = (tmp.path() / "m").string();
  auto external = [](AV ctx) { return ep_node({{"embed_mode", AV::Int{0}}, {"ep_cache_context", std::move(ctx)}}); };
  struct Case {
    ir::Node node;
    std::string text;
  };
  // The first case does hold an ep_cache_context, but an integer is neither bytes nor a path and
  // is reported like an absent attribute.
  std::vector<Case> cases = {
      {ep_node({{"ep_cache_context", AV::Int{1}}}),
       "EPContext node error: EPContext node NodeId(3) is missing the 'ep_cache_context' attribute"},
      {external(AV::String{"\xff"}),
       "EPContext node error: EPContext node NodeId(3): external 'ep_cache_context' path is not valid UTF-8"},
      {external(AV::String{"../ctx.bin"}),
       "EPContext external path rejected (parent-directory (`..`) traversal is not allowed): ../ctx.bin"},
      {external(AV::String{"/ctx.bin"}), "EPContext external path rejected (absolute paths are not allowed): /ctx.bin"},
      {external(AV::String{"link.bin"}),
       "EPContext external path rejected (the path resolves outside the model directory): link.bin"},
      {external(AV::String{"gone.bin"}), "external data file not found: " + dir + "/gone.bin"},
  };
  for (const auto& c : cases) {
    auto r = load_ep_cache_context(dir, *read_ep_context_node(c.node));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::loader
