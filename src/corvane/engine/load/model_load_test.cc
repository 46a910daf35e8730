/*
 * Exercises tokenizer loading, package tokenizer selection and ONNX model reading against files
 * written to temporary directories. The tokenizer tests share one tiny word-level vocabulary whose
 * ids make the source of each end-of-sequence id visible. The model tests write one Relu graph as
 * text, convert it to binary, and load both forms, then feed in bytes that must fail at a known
 * stage. Error checks compare kinds and message text, so rewording an error breaks them.
 */
#include "corvane/engine/load/model_load.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/test_util.h"
#include "testing/fixtures.h"

namespace corvane::engine::load {
namespace {

namespace fs = std::filesystem;
using test::model_text;
using test::node;
using test::write_file;
using velk::testing::TempDir;

// "</s>" is 3 and "<eot>" is 4, so a result of 4 can only come from a companion file, while 3
// alone is what the fallback gives.
constexpr const char* kTokenizerJson = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 3, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "hello": 1, "world": 2, "</s>": 3, "<eot>": 4},
            "unk_token": "<unk>"}
})";

TEST(TokenizerLoad, EndOfSequenceIdsFromCompanionFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<uint32_t> eos;
  };
  // The first case lists 4 before 3 to show that the file's order is kept rather than sorted. The
  // last has no companion file, so the id must come from the tokenizer's own "</s>".
  const Case cases[] = {
      {"generation_config list", {{"generation_config.json", R"({"eos_token_id": [4, 3]})"}}, {4, 3}},
      {"tokenizer_config text", {{"tokenizer_config.json", R"({"eos_token": "<eot>"})"}}, {4}},
      {"fallback token text", {}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "tokenizer.json", kTokenizerJson);
    for (const auto& [name, text] : c.files) write_file(dir.path() / name, text);
    auto loaded = load_tokenizer_with_eos(dir.path() / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->eos_token_ids, c.eos);
    auto ids = loaded->encode("hello world");
    ASSERT_TRUE(ids);
    // Only the two words are encoded: no end-of-sequence id is appended.
    EXPECT_EQ(*ids, (std::vector<uint32_t>{1, 2}));
  }
}

TEST(TokenizerLoad, FailuresAreTokenizerErrors) {
  TempDir dir;
  const auto missing = dir.path() / "tokenizer.json";
  auto unreadable = load_tokenizer_with_eos(missing);
  ASSERT_FALSE(unreadable);
  ASSERT_NE(unreadable.error().as<ort::OrtError::Tokenizer>(), nullptr);
  // rfind with position 0 can match only at the start, so a result of 0 means the message has this
  // prefix.
  EXPECT_EQ(unreadable.error().message().rfind("Tokenizer error: ", 0), 0u) << unreadable.error().message();

  // Well-formed JSON with an unknown model type, so the file is read and the failure comes from
  // interpreting it.
  write_file(dir.path() / "bad" / "tokenizer.json", R"({"model": {"type": "Nope"}})");
  auto bad = load_tokenizer_with_eos(dir.path() / "bad" / "tokenizer.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().as<ort::OrtError::Tokenizer>(), nullptr);

  auto wrapped = load_engine_tokenizer(missing);
  ASSERT_FALSE(wrapped);
  // The engine step adds its prefix to the whole inner message, giving "Failed to load tokenizer:
  // Tokenizer error: ...".
  EXPECT_EQ(wrapped.error().render(), "Failed to load tokenizer: " + unreadable.error().message());
}

TEST(TokenizerLoad, CanonicalTokenizerAmongPackageArtifacts) {
  TempDir dir;
  // Symbolic links in the temporary path are resolved first, so the expected paths below are built
  // on the same root the function is given.
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "tok" / "vocab.json", "{}");
  write_file(root / "tok" / "tokenizer.json", kTokenizerJson);
  write_file(root / "tok" / "merges.txt", "");
  write_file(root / "alt" / "tokenizer.json", kTokenizerJson);
  const std::string multiple =
      "Invalid argument: package.tokenizer.artifacts must identify one canonical tokenizer.json artifact when "
      "multiple tokenizer files are declared";
  struct Case {
    const char* name;
    std::vector<std::string> artifacts;
    std::optional<fs::path> expected;
    std::string error;  // prefix of the message
  };
  // In the missing-artifact case a usable tokenizer.json comes first and the call must still fail,
  // which pins that all artifacts are opened before one is picked. The merges.txt case shows that
  // a lone artifact is taken whatever its name.
  const std::vector<Case> cases = {
      {"first tokenizer.json wins", {"tok/vocab.json", "tok/tokenizer.json", "alt/tokenizer.json"},
       root / "tok" / "tokenizer.json", ""},
      {"the only artifact", {"tok/merges.txt"}, root / "tok" / "merges.txt", ""},
      {"several without tokenizer.json", {"tok/vocab.json", "tok/merges.txt"}, std::nullopt, multiple},
      {"missing artifact", {"tok/tokenizer.json", "tok/absent.json"}, std::nullopt, "Invalid argument: "},
      {"escaping artifact", {"../outside/tokenizer.json"}, std::nullopt, "Invalid argument: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = select_package_tokenizer(root, c.artifacts);
    // An empty error text marks a case that must succeed; otherwise it is matched as a prefix.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
  // Without artifacts: tokenizer.json of the package, when there is one.
  EXPECT_EQ(select_package_tokenizer(root / "alt", {}).value(), root / "alt" / "tokenizer.json");
  // A missing tokenizer.json is a success holding no path, not an error; value() would throw on an
  // error.
  EXPECT_EQ(select_package_tokenizer(root / "absent", {}).value(), std::nullopt);
}

TEST(ModelFile, BinaryAndTextForms) {
  // Only the last extension counts, so "m.textproto.onnx" is binary, and "textproto" without a dot
  // has no extension at all.
  for (auto [name, text] : std::vector<std::pair<const char*, bool>>{
           {"m.textproto", true}, {"m.TEXTPROTO", true}, {"m.TextProto", true}, {"m.onnx", false},
           {"m.textproto.onnx", false}, {"textproto", false}})
    EXPECT_EQ(has_textproto_extension(name), text) << name;

  TempDir dir;
  // One Relu node, expected to load with a single input x and with y as first output.
  const std::string text = model_text(node("Relu", "r"));
  write_file(dir.path() / "model.TEXTPROTO", text);
  auto loaded = load_onnx_model_file(dir.path() / "model.TEXTPROTO");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->inputs.size(), 1u);
  EXPECT_EQ(loaded->inputs[0].name, "x");
  EXPECT_EQ(loaded->outputs[0].name, "y");
  ASSERT_EQ(loaded->scan.graph->node.size(), 1u);
  EXPECT_EQ(loaded->scan.graph->node[0].op_type, "Relu");
  EXPECT_EQ(loaded->base_dir, dir.path());

  // Handed on as raw bytes, the text fails in the binary decoder.
  write_file(dir.path() / "model.onnx", text);
  auto raw = load_onnx_model_file(dir.path() / "model.onnx");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().message().find("failed to decode ONNX model"), std::string::npos) << raw.error().message();

  auto missing = load_onnx_model_file(dir.path() / "absent.onnx");
  ASSERT_FALSE(missing);
  // The wording differs from the decode failure above, showing that a missing file stops at the
  // read step.
  EXPECT_NE(missing.error().message().find("failed to read model file " + (dir.path() / "absent.onnx").string()),
            std::string::npos)
      << missing.error().message();

  // The binary bytes of the text form load the same model; a bare file name
  // resolves external data against ".".
  auto binary = read_model_binary(dir.path() / "model.TEXTPROTO");
  ASSERT_TRUE(binary);
  write_file(dir.path() / "binary.onnx", *binary);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto bare = load_onnx_model_file("binary.onnx");
  // The working directory belongs to the whole process, so it is restored before the assertion: a
  // failing ASSERT_TRUE returns at once and would leave later tests in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->base_dir, fs::path("."));
  EXPECT_EQ(bare->scan.graph->node[0].op_type, "Relu");
}

TEST(ModelFile, MalformedBytesNameTheDecodeFault) {
  TempDir dir;
  // The byte 0x3a is 58, that is field 7 (58 >> 3) with wire type 2 (58 & 7). The literal is split
  // because "\x05ab" would be read as one long hex escape, taking a and b as digits.
  write_file(dir.path() / "bad.onnx", std::string("\x3a\x05" "ab", 4));  // field 7 claims 5 bytes, 2 follow
  auto r = load_onnx_model_file(dir.path() / "bad.onnx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument: failed to decode ONNX model " + (dir.path() / "bad.onnx").string() +
                                     ": failed to decode Protobuf message: ScanModelProto.graph: buffer underflow");
}

}  // namespace
}  // namespace corvane::engine::load
