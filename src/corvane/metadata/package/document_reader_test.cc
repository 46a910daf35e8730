// Loading a package's metadata document: the package checks (retired keys and
// version gates) with their messages, the routes by extension, the file
// guards, and checks that a tag or a broken parse cannot switch off.
#include "corvane/metadata/package/document_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/document/yaml_text.h"

namespace corvane::metadata {
namespace {

namespace fs = std::filesystem;

// Folds the result of a parse into one string, so a test can compare messages directly. Success
// becomes "<read>", which matches no error prefix. The text comes from memory with no path, which
// is why version refusals here say "an in-memory source".
std::string refusal(std::string_view text, std::optional<std::string_view> ext = "yaml") {
  auto r = parse_metadata_document(text, ext);
  if (r) return "<read>";
  return r.error().message();
}

::testing::AssertionResult starts(const std::string& got, std::string_view prefix) {
  // Compares only the beginning, since many refusals end in a long remedy. On a mismatch the full
  // message is printed, because a bare true/false check would hide it.
  if (std::string_view(got).starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got: " << got;
}

// One row of the table below: a document and the refusal it must produce on the YAML route.
struct Case {
  const char* doc;
  const char* message;  // the start of the message ("" when the document passes the checks)
};

// Neighbouring rows mark the edges of a rule. A null `model.io` passes while a null `tokens` is
// refused, so whether null counts as present depends on the key. A null `publication_mode` passes
// at v1.6 but counts as missing at v1.7, where the mode becomes required. A row without
// `schema_version` is judged as v1.0, so later features are refused there.
TEST(PackageChecks, EachGateAndRetiredKeyRefusesWithItsMessage) {
  const Case cases[] = {
      {"model: {io: {}}\n", "Parse error: this package declares the retired `model.io` block"},
      {"model: {io: null}\n", ""},
      {"tokens: null\n", "Parse error: top-level `tokens` is retired."},
      {"model: {output: {dtype: f32, rank: 2, shape: [1, 2]}}\n",
       "Parse error: tensor contract at `model.output` declares retired field `rank`; remove it"},
      {"dtype: f32\n", "Parse error: tensor contract at `<root>` is missing required `shape`"},
      {"a: [{b: {dtype: f32}}]\n", "Parse error: tensor contract at `a[0].b` is missing required `shape`"},
      {"x: {dtype: f32, name: n}\n", ""},  // not a contract: a foreign key
      {"schema_version: 1.8\n",
       "Parse error: schema_version must be a quoted string such as 'v1.8'. This document writes it unquoted, so it "
       "reads as a number rather than a version, and '1.10' and '1.1' would be the same document"},
      {"schema_version: 'V1.8'\n",
       "Parse error: schema_version 'V1.8' is not a version this reader can compare. Write it as 'v<major>.<minor>' — "
       "'v1.8' is the newest this build reads — or leave it out to mean 'v1.0'"},
      {"schema_version: '1.10'\n",
       "inference-metadata document from an in-memory source declares unsupported schema version v1.10, and this "
       "build reads up to v1.8."},
      {"schema_version: '2.0'\n",
       "inference-metadata document from an in-memory source declares unsupported schema version v2.0, and this "
       "build reads major version 1 (v1.0 through v1.8). A major version is a different contract, not a longer one. "
       "The document is not malformed: use a runtime that declares 2.x support"},
      {"pipeline: {workflow: {publication_mode: commit_only}}\n",
       "Parse error: pipeline.workflow.publication_mode is not legal in authored schema version v1.0; "
       "`pipeline.workflow.publication_mode` begins and is required in schema version v1.7. Remove "
       "`pipeline.workflow.publication_mode` to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and "
       "author a valid mode (`commit_only` or `provisional_revisions`)"},
      {"schema_version: v1.6\npipeline: {workflow: {publication_mode: null}}\n", ""},
      {"schema_version: v1.7\npipeline: {workflow: {publication_mode: null}}\n",
       "Parse error: pipeline.workflow.publication_mode is required in authored schema version v1.7; workflow "
       "transaction publication mode and typed commit/abort reconciliation begin at schema version v1.7. Declare "
       "`publication_mode: commit_only` or `publication_mode: provisional_revisions`."},
      {"pipeline: {workflow: {outputs: {text: {family: null}}}}\n",
       "Parse error: pipeline.workflow.outputs.text.family is not legal in authored schema version v1.0; workflow "
       "output families, logical streams, and typed revision operations require minimum schema version v1.5. Remove "
       "the v1.5-only declaration to retain legacy output semantics, or migrate/re-emit the package with "
       "`schema_version: \"v1.5\"` and explicit output families"},
      {"pipeline: {workflow: {outputs: {text: {}}}}\n", ""},
      {"schema_version: v1.5\npipeline: {workflow: {outputs: {text: {}}}}\n",
       "Parse error: pipeline.workflow.outputs.text.family is required in authored schema version v1.5; workflow "
       "output families, logical streams, and typed revision operations begin at schema version v1.5. Declare "
       "exactly one of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: revisions, version: \"1\" }`."},
      {"pipeline:\n  workflow:\n    steps:\n      - kind: loop\n        body: [{kind: emit, stream: s}]\n",
       "Parse error: pipeline.workflow.steps[0].body[0].stream is not legal in authored schema version v1.0"},
      {"pipeline: {workflow: {steps: [{kind: emit, mode: finalize}]}}\n",
       "Parse error: pipeline.workflow.steps[0].mode is not legal in authored schema version v1.0"},
      {"pipeline: {workflow: {steps: [{kind: emit, mode: append}]}}\n", ""},
      {"pipeline: {workflow: {serving: {state_service: {groups: {kv: {kind: paged}, ca: {ports: {dec: {c: "
       "{role: index_key}}}}}}}}}\n",
       "Parse error: pipeline.workflow.serving.state_service.groups.ca is not legal in authored schema version v1.0; "
       "typed compressed-attention record/carry groups, roles, cadence, and formats require minimum schema version "
       "v1.8. Remove the compressed-attention state declaration to retain legacy state semantics, or migrate/re-emit "
       "the package with `schema_version: \"v1.8\"` and complete typed record/carry groups"},
      {"schema_version: '1.8'\npipeline: {workflow: {publication_mode: commit_only, serving: {state_service: "
       "{groups: {ca: {kind: compressed_attention}}}}}}\n",
       ""},
      {"a: {b: [{capabilities: [typed_emit, streaming_emit]}]}\n",
       "Parse error: `a.b[0].capabilities` declares retired capability `streaming_emit`. Remove it"},
      {"x: {kind: token_packed, offsets: o, owner: w}\n",
       "Parse error: the `token_packed` batch layout at `x` declares `offsets` and `owner` directly, which is the "
       "retired flat spelling of ownership. A packed axis now declares `levels`, an ownership chain innermost first, "
       "because an item can itself be a group. The flat pair is the one-level case: replace `offsets: <o>, owner: "
       "<w>` with `levels: [{ offsets: <o>, owner: <w> }]`, and add"},
      {"kind: token_packed\nowner: w\n",
       "Parse error: the `token_packed` batch layout declares `owner` directly, which"},
      {"model: {runtime_configurable: {continuous_batching: null}}\n",
       "Parse error: `model.runtime_configurable.continuous_batching` is retired."},
      {"profiles: {chat: {}, embed: {batch_invariance: true}}\n",
       "Parse error: `profiles.embed.batch_invariance` is retired."},
      {"required_capabilities: [continuous_batching]\n",
       "Parse error: `required_capabilities` contains retired capability `continuous_batching`."},
      {"required_capabilities: []\n", "Parse error: `required_capabilities` is retired. Core SSA"},
      {"pipeline: {workflow: {manifest: {capabilities: [continuous_batching]}}}\n",
       "Parse error: `pipeline.workflow.manifest.capabilities` contains retired capability `continuous_batching`."},
      {"pipeline: {workflow: {manifest: {capabilities: []}}}\n",
       "Parse error: `pipeline.workflow.manifest.capabilities` is retired."},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the document is attached to a failure to show which
    // row broke.
    SCOPED_TRACE(c.doc);
    std::string got = refusal(c.doc);
    // An empty expectation needs its own branch: compared as a prefix of length 0 it would match
    // any message and prove nothing.
    if (*c.message == '\0') {
      // Passing the checks leaves the typed read to answer, never a check.
      EXPECT_EQ(got.find("retired"), std::string::npos) << got;
      // The gate messages in the table spell "schema version" with a space, so finding those words
      // means a version gate refused a row that should pass.
      EXPECT_EQ(got.find("schema version"), std::string::npos) << got;
    } else {
      // The cut is counted in bytes on both sides, so the multi-byte dash in one message is
      // harmless. A message shorter than expected is returned whole and fails the comparison.
      EXPECT_EQ(got.substr(0, std::strlen(c.message)), c.message);
    }
  }
}

// Covers parsing and gating apart from any document. Parsing sets no upper limit: 1.10 is read
// here, though a document declaring it is refused as unsupported.
TEST(PackageChecks, SchemaVersionTexts) {
  // Outer spaces and a lowercase `v` are dropped, a missing minor reads as 0, and a plus sign is
  // accepted on either number. The minor is a whole number rather than a decimal fraction, so
  // "1.10" gives {1, 10}, not {1, 1}.
  const std::pair<const char*, SchemaVersion> good[] = {
      {"1.8", {1, 8}}, {" v1.8 ", {1, 8}}, {"v1", {1, 0}}, {"1", {1, 0}}, {"+1.+8", {1, 8}}, {"1.10", {1, 10}}};
  // Comparing the result with a plain version is false when it holds an error, so a refused text
  // fails the check without its value being read.
  for (auto [t, v] : good) EXPECT_EQ(parse_schema_version(std::string_view(t)), v) << t;
  // An absent version means v1.0, while an empty string, in the list below, is refused. The extra
  // parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(parse_schema_version(std::nullopt), (SchemaVersion{1, 0}));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold; it must be refused and
  // not wrap round to 0. The others are an uppercase prefix, a third part, an empty part on either
  // side of the dot, a minus sign, and no digits at all.
  for (const char* t : {"V1.8", "1.8.0", "1.", ".8", "-1.8", "v", "", "4294967296"}) {
    auto r = parse_schema_version(std::string_view(t));
    // This must stop the test on failure, because the next line reads the error, which exists only
    // when parsing was refused.
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_NE(r.error().find(fmt::format("'{}' is not a version", t)), std::string::npos) << r.error();
  }
  // The gate returns a message on refusal, so false means admitted. Compressed attention begins at
  // v1.8: 1.8 itself passes and 1.7 does not.
  EXPECT_FALSE(schema_version_gate_error({1, 8}, GatedFeature::CompressedAttention, "p"));
  EXPECT_TRUE(schema_version_gate_error({1, 7}, GatedFeature::CompressedAttention, "p"));
  // Output families begin at v1.5, and the major number decides first. {0, 9} is refused although
  // 9 is above 5, and {2, 0} is admitted although 0 is below 5. Whether this build can read major
  // version 2 is not the gate's question.
  EXPECT_TRUE(schema_version_gate_error({0, 9}, GatedFeature::OutputFamilies, "p"));
  EXPECT_FALSE(schema_version_gate_error({2, 0}, GatedFeature::OutputFamilies, "p"));
}

TEST(PackageChecks, ChecksRunBeforeTheTypedReadAndCannotBeHidden) {
  // A retired key wins over a type fault further on.
  EXPECT_TRUE(starts(refusal("tokens: 1\nmodel: 5\n"), "Parse error: top-level `token"));
  // A tag in front of a mapping does not hide it from the walks.
  EXPECT_TRUE(starts(refusal("a: !x {dtype: f32}\n"), "Parse error: tensor contract at `a` is missing"));
  // Two tags are in play, one on the sequence and one on the scalar `emit`. The walk has to see
  // through both to reach the step and recognise its kind.
  EXPECT_TRUE(starts(refusal("pipeline: {workflow: {steps: !s [{kind: !k emit, stream: s}]}}\n"), "Parse error: pipeline.workflow.steps[0].stream is "));
  // Nor does an alias to a mapping anchored outside the walked value.
  EXPECT_TRUE(starts(refusal("x: &e {kind: emit, stream: s}\npipeline: {workflow: {steps: [*e]}}\n"), "Parse error: pipeline.workflow.steps[0].stream is "));
  // A syntax fault after the retired key does not switch the checks off.
  EXPECT_TRUE(starts(refusal("tokens: 1\nbad: [\n"), "Parse error: top-level `token"));
  // Nor a repeated key, nor a JSON text that the YAML parser refuses, when the
  // JSON reader may read it.
  EXPECT_NE(refusal("{\"schema_version\": \"v1.0\", \"schema_version\": \"v1.9\"}", "json").find("version v1.9,"),
            std::string::npos);
  // libyaml stops at a key longer than 1024 characters; JSON reads it.
  const std::string long_key = "{\"" + std::string(1100, 'k') + "\": 1, \"tokens\": 1}";
  // Establishes the premise of the loop below: the YAML parse breaks at the 1100-character key,
  // which stands before `tokens`. The retired key can then be found only through the JSON reading.
  EXPECT_TRUE(load_yaml_text(long_key).broken);
  // Both routes can end in the JSON reader, so both must still report the retired key when the
  // YAML tree is broken.
  for (auto ext : {std::optional<std::string_view>("json"), std::optional<std::string_view>()})
    EXPECT_TRUE(starts(refusal(long_key, ext), "Parse error: top-level `token"));
}

TEST(PackageChecks, RoutesByExtension) {
  // Unknown extensions try YAML, then JSON, and report the JSON reader's fault.
  const std::string bad = "[1, 2";
  // The unclosed list is a fault in both languages, and the two readers word it differently, so
  // the message reveals which one answered.
  std::string none = refusal(bad, std::nullopt), json = refusal(bad, "json"), yaml = refusal(bad, "yaml");
  EXPECT_EQ(none, json);
  // Without this difference the equality above would not show which reader's fault was reported.
  EXPECT_NE(none, yaml);
  // Extensions are matched by exact case: "YAML" counts as unknown, so both readers are tried and
  // the JSON fault is the one returned.
  EXPECT_EQ(refusal(bad, "YAML"), json);
  // This text is valid YAML but not JSON, so with an unknown extension it can succeed only through
  // the YAML attempt.
  EXPECT_TRUE(parse_metadata_document("schema_version: v1.0\n", "txt").has_value());
  EXPECT_TRUE(parse_metadata_document("{\"schema_version\": \"v1.0\"}", "json").has_value());
  // No package check objects to this document, so the message comes from the typed read and starts
  // with the path of the value at fault.
  EXPECT_TRUE(starts(refusal("model: 5\n"), "Parse error: model:"));
}

// Gives each test its own scratch directory, made before the test and removed afterwards, even
// when an ASSERT ends the test early.
class PackageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directories.
    dir_ = fs::path(::testing::TempDir()) / ("velk_docreader_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died could have left a directory of this name. A stale
    // candidate file in it would change which document is found.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((dir_ / rel).parent_path());
    // An existing file is truncated, so a test can write the same name repeatedly. The temporary
    // stream closes at the end of this statement, so the text is in the file before a reader opens
    // it.
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(PackageFiles, FindsTheFirstCandidateThatIsAFile) {
  EXPECT_FALSE(find_inference_metadata_file(dir_));
  EXPECT_EQ(read_metadata(dir_).error().message().substr(0, 9), "IO error:");
  // A directory holds the first candidate name and must be passed over. The .yml file then wins
  // over .json although it was written later, so the order of names decides, not the order of
  // creation.
  fs::create_directory(dir_ / "inference_metadata.yaml");
  write("inference_metadata.json", "{}");
  write("inference_metadata.yml", "{}");
  EXPECT_EQ(find_inference_metadata_file(dir_), dir_ / "inference_metadata.yml");
  // The name has to be free before the symlink can be created there.
  fs::remove(dir_ / "inference_metadata.yaml");
  write("real.yaml", "{}");
  fs::create_symlink(dir_ / "real.yaml", dir_ / "inference_metadata.yaml");
  // The link is followed to decide whether it is a regular file, but the path returned is the
  // link's own, not that of real.yaml.
  EXPECT_EQ(find_inference_metadata_file(dir_), dir_ / "inference_metadata.yaml");
}

TEST_F(PackageFiles, LoadNamesTheFileAndGuardsItsContent) {
  // v1.9 is one minor above the newest supported version, so the refusal is the one that names its
  // source, here the file instead of the in-memory wording.
  write("inference_metadata.yaml", "schema_version: 'v1.9'\n");
  auto r = read_metadata(dir_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(fmt::format("from file '{}'", (dir_ / "inference_metadata.yaml").string())),
            std::string::npos);
  // The byte 0xff cannot occur in UTF-8. "model: " takes up bytes 0 to 6, so the offset reported
  // is 7.
  write("inference_metadata.yaml", "model: \xff\n");
  r = read_metadata(dir_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().source().has_value());  // Io, not Parse
  // The first words are the C library's text for EILSEQ as glibc phrases it.
  EXPECT_EQ(r.error().message(), fmt::format("IO error: Invalid or incomplete multibyte or wide character ({} at byte 7)",
                                             (dir_ / "inference_metadata.yaml").string()));
  // The empty entry between the commas is a syntax fault. When the text came from a file, the
  // parse message also carries the path.
  write("inference_metadata.yaml", "model: [1,,]\n");
  EXPECT_NE(read_metadata(dir_).error().message().find(fmt::format("(in {})", (dir_ / "inference_metadata.yaml").string())),
            std::string::npos);
  write("inference_metadata.yaml", "schema_version: 'v1.8'\n");
  EXPECT_TRUE(read_metadata(dir_).has_value());
  // Oversized: refused from the size, before reading.
  {
    // Seeking past the cap and writing one byte gives a file of kMaxDocumentBytes + 2 bytes
    // without writing its contents. The enclosing block closes the stream, so the full size is in
    // place before the load.
    std::ofstream f(dir_ / "big.json", std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kMaxDocumentBytes) + 1);
    f << ' ';
  }
  auto big = load_metadata_document(dir_ / "big.json");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than"), std::string::npos);
  // A FIFO in the document's place neither blocks nor reads.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  // A plain read-only open of a FIFO waits for a writer, and none ever comes here, so a reader
  // that lost this guard would hang the test.
  EXPECT_EQ(load_metadata_document(dir_ / "fifo.yaml").error().message(),
            fmt::format("IO error: Invalid argument ({} is not a regular file)", (dir_ / "fifo.yaml").string()));
  // A device such as /dev/zero reports no useful size and never reaches an end, so the file type
  // must be checked as well as the size.
  EXPECT_EQ(load_metadata_document("/dev/zero").error().message(),
            "IO error: Invalid argument (/dev/zero is not a regular file)");
}

// The package root is a subdirectory of the scratch directory, which leaves room for a real file
// outside it.
TEST_F(PackageFiles, ArtifactsStayInsideThePackage) {
  write("pkg/tok/tokenizer.json", "{}");
  write("outside.json", "{}");
  fs::create_symlink(dir_ / "outside.json", dir_ / "pkg" / "link.json");
  const fs::path root = dir_ / "pkg";
  // Messages show the root with links resolved, and the temporary directory may itself lie behind
  // a link, so the expected text uses the canonical form.
  const std::string croot = fs::canonical(root).string();
  // A ".." is acceptable as long as the resolved path stays under the root.
  auto ok = open_package_artifact(root, "tok/../tok/tokenizer.json", "package tokenizer");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, fs::canonical(root / "tok/tokenizer.json"));
  // The target exists, so this refusal is about leaving the root and not about a missing file. The
  // message quotes the relative path as it was passed.
  EXPECT_EQ(open_package_artifact(root, "../outside.json", "package tokenizer").error().message(),
            fmt::format("Parse error: package tokenizer artifact '../outside.json' escapes package root '{}'", croot));
  // Here the written path stays inside the package; only resolving the link shows that it leads
  // out.
  EXPECT_EQ(open_package_artifact(root, "link.json", "package tokenizer").error().message(),
            fmt::format("Parse error: package tokenizer artifact 'link.json' escapes package root '{}'", croot));
  EXPECT_EQ(open_package_artifact(root, "missing.json", "x").error().message().substr(0, 60),
            fmt::format("Parse error: x artifact '{}/missing.json' cannot be opened: ", croot).substr(0, 60));
  // A directory inside the root passes the escape check and is refused for its type. This message
  // gives the path joined to the canonical root, not the relative one.
  EXPECT_EQ(open_package_artifact(root, "tok", "x").error().message(),
            fmt::format("Parse error: x artifact '{}/tok' is not a file", croot));
  // A root that does not exist yields an error with a source, the mark of an Io error, whereas the
  // artifact refusals above are Parse errors.
  EXPECT_TRUE(open_package_artifact(dir_ / "nope", "a", "x").error().source().has_value());
}

}  // namespace
}  // namespace corvane::metadata
