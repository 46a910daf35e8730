/*
 * Checks the package reader end to end against real directories: each file-backed test builds a
 * fresh package in a temporary folder, opens it with ModelPackage::open and then validates, loads
 * or selects. Opening reads the manifest, while files it refers to are read later, so a test must
 * write the manifest before opening and look for reference failures in the later calls. Failures
 * are compared as whole message strings, so the wording and the path spelling in them are part of
 * what is pinned. The remaining tests feed version strings, file names and JSON text straight to
 * the free functions.
 */
#include "corvane/genai_config/model_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/metadata/document/json_value_test_util.h"
#include "testing/files.h"
#include "testing/fixtures.h"

namespace corvane::genai_config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A shared-asset reference needs exactly 64 lowercase hex digits after "sha256:". The refusal
// table below shows 63 digits and uppercase digits both turned down.
const std::string kDigest(64, 'a');

// A package at <tmp>/pkg with the files every manifest below may name, and
// a folder beside it that references must not reach.
struct PackageDir {
  // Must stay declared before root, because members are initialised in declaration order and root
  // is built from tmp.path().
  velk::testing::TempDir tmp{"velk_package"};
  fs::path root = tmp.path() / "pkg";

  // Writes everything except manifest.json, so that each test supplies its own and a test that
  // supplies none sees the missing-manifest failure.
  PackageDir() {
    velk::testing::write_file(root / "variants/cpu/model.onnx", "onnx");
    velk::testing::write_file(root / "variants/cpu/genai_config.json", "{}");
    // An empty directory that serves as a valid tokenizer target, and as a wrong target where
    // model_file or genai_config must be a file.
    fs::create_directories(root / "variants/cpu/tok");
    velk::testing::write_file(root / "variants/cuda/model.onnx", "onnx");
    // Reached through a string entry under executor_info, not inline. Its minor version 3 is
    // accepted because only the major has to be 1, and its ep.context_file_path names a file that
    // exists beside it.
    velk::testing::write_file(
        root / "variants/cuda/executor.json",
        R"({"schema_version": "1.3", "model_file": "model.onnx", "session_options": {"ep.context_file_path": "model.onnx"}})");
    // Found from the manifest's "components/vision", a directory reference, or by naming the
    // document itself. Its variant directory is a digest reference, so it resolves under the
    // package root and not under components/vision.
    velk::testing::write_file(root / "components/vision/component.json",
                              R"({"component_name": "vision", "variants": {"int4": {"variant_directory": "sha256:)" +
                                  kDigest + R"(", "executor_info": {"velk": {"model_file": "model.onnx"}}}}})");
    // The place a digest resolves to when the manifest has no shared_assets entry for it. The
    // colon of "sha256:" becomes a dash in the folder name.
    velk::testing::write_file(root / ("shared_assets/sha256-" + kDigest) / "model.onnx", "onnx");
    // The outside folder holds a real model and a real component document, so a refusal to use
    // them comes from where they lie and not from a missing file.
    velk::testing::write_file(tmp.path() / "outside/model.onnx", "onnx");
    velk::testing::write_file(tmp.path() / "outside/component.json", R"({"component_name": "model", "variants": {}})");
    // The name variants/link has no ".." and lies inside the root, so the textual check passes it.
    // The escape shows only once the link is resolved.
    fs::create_directory_symlink(tmp.path() / "outside", root / "variants/link");
    fs::create_symlink(tmp.path() / "outside/component.json", root / "components/link.json");
  }
  void manifest(const std::string& text) const { velk::testing::write_file(root / "manifest.json", text); }
  // Resolved paths start from the canonical root, which differs from root when the temporary
  // folder is itself reached through a link. Expectations on resolved paths must use this form.
  std::string canonical() const { return fs::canonical(root).string(); }
};

// Several entries are traps. The cpu variant has "ort": 7, which would be useless as an executor
// but is passed over because velk is present. The variants cuda and cuda2 share a directory and an
// execution provider, and cuda2 states no precision. The keys "owner" and "notes" are unknown to
// the records and must survive in extra.
const char* kValidManifest = R"({
  "schema_version": "1.0", "package_name": "demo", "owner": {"team": "x"},
  "components": {
    "model": {"component_name": "model", "variants": {
      "cpu": {"variant_directory": "variants/cpu", "ep": "CPUExecutionProvider", "notes": [1, null],
              "executor_info": {"ort": 7, "velk": {"model_file": "model.onnx", "genai_config": "genai_config.json", "tokenizer": "tok"}},
              "additional_metadata": {"precision": "fp32"}},
      "cuda": {"variant_directory": "./variants/cuda", "ep": "CUDAExecutionProvider",
               "executor_info": {"ort": "executor.json"}, "additional_metadata": {"precision": "fp16"}},
      "cuda2": {"variant_directory": "variants/cuda", "ep": "CUDAExecutionProvider", "executor_info": {"ort": "executor.json"}}}},
    "vision": "components/vision"
  }
})";

// Follows both component forms from one manifest: model is written inline and is held as a
// Component right after opening, while vision stays a string until load_component reads its
// document.
TEST(ModelPackage, OpensInlineAndSeparateComponents) {
  PackageDir dir;
  dir.manifest(kValidManifest);
  auto pkg = ModelPackage::open(dir.root, false);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->root().string(), dir.canonical());
  const Manifest& m = pkg->manifest();
  EXPECT_EQ(m.package_name, "demo");
  EXPECT_EQ(m.layout, PackageLayout::Portable);
  ASSERT_EQ(m.components.size(), 2u);
  // Components keep the order of the document, so positions 0 and 1 can be relied on here.
  EXPECT_EQ(m.components[0].first, "model");
  EXPECT_TRUE(std::holds_alternative<Component>(m.components[0].second));
  EXPECT_EQ(std::get<std::string>(m.components[1].second), "components/vision");
  ASSERT_EQ(m.extra.size(), 1u);
  EXPECT_EQ(m.extra[0].second, metadata::json_test::parse_value(R"({"team": "x"})"));

  const Component& model = std::get<Component>(m.components[0].second);
  ASSERT_EQ(model.variants.size(), 3u);
  // The unknown key "notes" is the first extra entry of cpu, and its null element must come
  // through as null and not be dropped.
  EXPECT_EQ(model.variants[0].second.extra[0].second, metadata::json_test::parse_value("[1, null]"));

  // Passing here covers the string-valued ort entries and the digest directory of vision, since
  // validation goes through both components.
  ASSERT_TRUE(pkg->validate_components()) << pkg->validate_components().error().message();
  auto vision = pkg->load_component("vision");
  ASSERT_TRUE(vision) << vision.error().message();
  EXPECT_EQ(vision->variants[0].first, "int4");
  // An empty selection asks for nothing, so the first variant, here the single int4, is taken.
  auto int4 = pkg->select_variant("vision", {});
  ASSERT_TRUE(int4) << int4.error().message();
  EXPECT_EQ(int4->model_file.string(), dir.canonical() + "/shared_assets/sha256-" + kDigest + "/model.onnx");
}

// Pins how a request picks a variant. A name selects directly; otherwise the first variant in
// document order that meets every stated condition wins, with letter case ignored.
TEST(ModelPackage, SelectsVariantByRequest) {
  PackageDir dir;
  dir.manifest(kValidManifest);
  auto pkg = ModelPackage::open(dir.root, false);
  ASSERT_TRUE(pkg) << pkg.error().message();
  std::string cpu = dir.canonical() + "/variants/cpu";
  struct Case {
    VariantSelection selection;
    std::string variant;  // empty: fails with `error`
    std::string error;
  };
  // Each selection lists variant name, execution provider and precision in that order. Precision
  // is compared with the variant's additional_metadata, so "fp16" finds cuda and "FP32" finds
  // cpu's "fp32". Asking for the CPU provider with fp16 fails although each condition alone has a
  // match: cpu is fp32 and cuda has another provider. The failure message lists only the
  // conditions that were given.
  const Case cases[] = {
      {{}, "cpu", ""},
      {{std::nullopt, "cudaexecutionprovider", std::nullopt}, "cuda", ""},  // first of two matches
      {{std::nullopt, "CPUEXECUTIONPROVIDER", "FP32"}, "cpu", ""},
      {{std::nullopt, std::nullopt, "fp16"}, "cuda", ""},
      {{"cuda2", std::nullopt, std::nullopt}, "cuda2", ""},
      {{std::nullopt, "CPUExecutionProvider", "fp16"}, "",
       "no variant in component 'model' matches execution provider 'CPUExecutionProvider' and precision 'fp16'"},
      {{std::nullopt, "DmlExecutionProvider", std::nullopt}, "",
       "no variant in component 'model' matches execution provider 'DmlExecutionProvider'"},
      {{"gpu", std::nullopt, std::nullopt}, "", "variant 'gpu' was not found in component 'model'"},
  };
  for (const Case& c : cases) {
    auto r = pkg->select_variant("model", c.selection);
    // A refusal row has no result to look at, so it ends here before anything is read from r.
    if (c.variant.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->variant_name, c.variant);
    EXPECT_EQ(r->component_name, "model");
  }
  // The empty request again, which the first row has already shown to succeed, now checked for its
  // paths. Each file is resolved against the variant directory, and inference_metadata stays empty
  // because the manifest does not name it.
  auto r = pkg->select_variant("model", {});
  EXPECT_EQ(r->variant_dir.string(), cpu);
  EXPECT_EQ(r->model_file.string(), cpu + "/model.onnx");
  EXPECT_EQ(r->genai_config->string(), cpu + "/genai_config.json");
  EXPECT_EQ(r->tokenizer_dir->string(), cpu + "/tok");
  EXPECT_FALSE(r->inference_metadata);
  EXPECT_EQ(pkg->select_variant("audio", {}).error().message(), "component 'audio' was not found");
}

// Maps and records treat a repeated key differently. In the components map the second "a"
// overwrites "x" with "z" but keeps position 0, ahead of "b".
TEST(ModelPackage, RepeatedMapKeyKeepsFirstPlaceAndLastValue) {
  auto m = read_manifest_text(R"({"schema_version": "1.0", "components": {"a": "x", "b": "y", "a": "z"}})");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->components.size(), 2u);
  EXPECT_EQ(m->components[0].first, "a");
  EXPECT_EQ(std::get<std::string>(m->components[0].second), "z");
  // A repeated record key is refused, not merged.
  auto e = read_executor_info_text(R"({"model_file": "a", "model_file": "b"})");
  ASSERT_FALSE(e);
  // Column 32 is the closing quote of the second key: it opens at column 21 and takes 12
  // characters with its quotes. The first value "a" is not returned.
  EXPECT_EQ(e.error().text(), "duplicate field `model_file` at line 1 column 32");
}

// Wraps one variant, named cpu in component model, in an otherwise valid manifest. The text in top
// is pasted in front of "components" as it is, so it must end with its own comma.
std::string one_variant(const std::string& variant, const std::string& top = "") {
  return R"({"schema_version": "1.0", )" + top + R"("components": {"model": {"component_name": "model", "variants": {"cpu": )" +
         variant + "}}}}";
}

// Places an inline velk executor on variants/cpu, so file names in it are looked up beside that
// folder's model.onnx, genai_config.json and tok.
std::string velk_entry(const std::string& executor) {
  return one_variant(R"({"variant_directory": "variants/cpu", "executor_info": {"velk": )" + executor + "}}");
}

// Opens and validates; the first failure's message, or "" when both pass.
// "{root}" in a case stands for the canonical package root, "{dir}" for the
// package path as given.
TEST(ModelPackage, RefusalsNameTheOffendingItem) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string message;
  };
  const std::string outside_dir = R"({"variant_directory": "variants/link", "executor_info": {"velk": {"model_file": "model.onnx"}}})";
  // Earlier checks win, and the rows pin that order. "../outside" exists but is refused on its
  // text before the disk matters, and declaring the installed layout does not help because opening
  // did not allow it. A velk entry of 3 is an error even though the ort entry would work. In "no
  // components", column 25 is the closing brace, where the field's absence becomes certain. Inline
  // executors are read from values already parsed, so their messages carry a location label
  // instead of a line and column. The last two rows expect no failure.
  const Case cases[] = {
      {"missing manifest", "", "failed to read {dir}/manifest.json: No such file or directory"},
      {"no major.minor", R"({"schema_version": "1", "components": {"m": "x"}})",
       "invalid model package: package schema_version must be '<major>.<minor>'"},
      {"major 2", R"({"schema_version": "2.0", "components": {"m": "x"}})",
       "invalid model package: unsupported package schema major version 2; supported major is 1"},
      {"no components", R"({"schema_version": "1.0"})",
       "invalid JSON in {dir}/manifest.json: missing field `components` at line 1 column 25"},
      {"empty components", R"({"schema_version": "1.0", "components": {}})",
       "invalid model package: manifest components must not be empty"},
      {"inline without variants", R"({"schema_version": "1.0", "components": {"m": {"component_name": "m"}}})",
       "invalid JSON in {dir}/manifest.json: components.m: data did not match any variant of untagged enum "
       "ComponentReference at line 1 column 70"},
      {"bad layout", R"({"schema_version": "1.0", "layout": "global", "components": {"m": "x"}})",
       "invalid JSON in {dir}/manifest.json: layout: unknown variant `global`, expected `portable` or `installed` at line 1 column 44"},
      {"dotdot variant dir",
       one_variant(R"({"variant_directory": "../outside", "executor_info": {}})", R"("layout": "installed", )"),
       "invalid model package: portable package reference escapes its base: ../outside"},
      {"absolute variant dir", one_variant(R"({"variant_directory": "/tmp", "executor_info": {}})"),
       "invalid model package: portable package reference escapes its base: /tmp"},
      {"symlink out of the root", one_variant(outside_dir),
       "invalid model package: package reference resolves outside package root: {root}/variants/link"},
      {"component file linked out of the root", R"({"schema_version": "1.0", "components": {"model": "components/link.json"}})",
       "invalid model package: package reference resolves outside package root: {root}/components/link.json"},
      {"missing model file", velk_entry(R"({"model_file": "nope.onnx"})"),
       "invalid model package: referenced path does not exist: {root}/variants/cpu/nope.onnx"},
      {"model file is a directory", velk_entry(R"({"model_file": "tok"})"),
       "invalid model package: model_file is not a file: {root}/variants/cpu/tok"},
      {"genai_config is a directory", velk_entry(R"({"model_file": "model.onnx", "genai_config": "tok"})"),
       "invalid model package: genai_config is not a file: {root}/variants/cpu/tok"},
      {"tokenizer is a file", velk_entry(R"({"model_file": "model.onnx", "tokenizer": "model.onnx"})"),
       "invalid model package: tokenizer reference is not a directory: {root}/variants/cpu/model.onnx"},
      {"executor schema", velk_entry(R"({"model_file": "model.onnx", "schema_version": "3.1"})"),
       "invalid model package: unsupported executor schema major version 3; supported major is 1"},
      {"file option escapes",
       velk_entry(R"({"model_file": "model.onnx", "session_options": {"ep.context_file_path": "../../x"}})"),
       "invalid model package: portable package reference escapes its base: ../../x"},
      {"option value not a string", velk_entry(R"({"model_file": "model.onnx", "session_options": {"a": 1}})"),
       "invalid JSON in manifest.json:components.*.variants.cpu.executor_info.velk: session_options.a: invalid type: "
       "integer `1`, expected a string"},
      {"inline executor without model_file", velk_entry(R"({"tokenizer": "tok"})"),
       "invalid JSON in manifest.json:components.*.variants.cpu.executor_info.velk: missing field `model_file`"},
      {"velk entry a number though ort would serve",
       one_variant(R"({"variant_directory": "variants/cpu", "executor_info": {"velk": 3, "ort": {"model_file": "model.onnx"}}})"),
       "invalid model package: executor_info.velk for variant 'cpu' must be an object or path"},
      {"no executor", one_variant(R"({"variant_directory": "variants/cpu", "executor_info": {"other": {}}})"),
       "invalid model package: variant 'cpu' has no executor_info.velk or executor_info.ort"},
      {"variant dir is a file", one_variant(R"({"variant_directory": "variants/cpu/model.onnx"})"),
       "invalid model package: variant 'cpu' directory is not a directory: {root}/variants/cpu/model.onnx"},
      {"uppercase digest", one_variant(R"({"variant_directory": "sha256:)" + std::string(64, 'A') + R"(/x"})"),
       "invalid model package: invalid sha256 shared-asset reference: sha256:" + std::string(64, 'A') + "/x"},
      {"short digest", one_variant(R"({"variant_directory": "sha256:)" + std::string(63, 'a') + R"("})"),
       "invalid model package: invalid sha256 shared-asset reference: sha256:" + std::string(63, 'a')},
      {"name mismatch",
       R"({"schema_version": "1.0", "components": {"decoder": {"component_name": "Decoder", "variants": {}}}})",
       "invalid model package: component map key 'decoder' does not match component_name 'Decoder'"},
      {"no variants", R"({"schema_version": "1.0", "components": {"model": {"component_name": "model", "variants": {}}}})",
       "invalid model package: component 'model' has no variants"},
      {"component document named directly",
       R"({"schema_version": "1.0", "components": {"vision": "components/vision/component.json"}})", ""},
      {"ort executor file read", one_variant(R"({"variant_directory": "variants/cuda", "executor_info": {"ort": "executor.json"}})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps one row's manifest from being found by the next, which
    // matters for the row that writes none.
    PackageDir dir;
    if (!c.manifest.empty()) dir.manifest(c.manifest);
    std::string got;
    auto pkg = ModelPackage::open(dir.root, false);
    // Validation needs an opened package, so it runs only when opening succeeded. Either stage may
    // produce the message, and got stays empty when both pass.
    if (!pkg) {
      got = pkg.error().message();
    } else if (auto ok = pkg->validate_components(); !ok) {
      got = ok.error().message();
    }
    std::string want = c.message;
    // Both spellings are needed because errors about the manifest file quote the path given to
    // open, while errors about resolved references quote canonical paths. The inner loop replaces
    // every occurrence: "{root}/variants/link" becomes the canonical root followed by
    // "/variants/link".
    for (auto [key, value] : {std::pair{std::string("{root}"), dir.canonical()}, std::pair{std::string("{dir}"), dir.root.string()}})
      for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) want.replace(at, key.size(), value);
    EXPECT_EQ(got, want);
  }
}

// The limit is inclusive: a manifest of 4194304 bytes opens and one of 4194305 bytes is refused.
TEST(ModelPackage, JsonFilesAreCappedBeforeReading) {
  for (std::uint64_t size : {kMaxPackageJsonBytes, kMaxPackageJsonBytes + 1}) {
    PackageDir dir;
    std::string text = velk_entry(R"({"model_file": "model.onnx"})");
    // Trailing spaces leave the JSON valid, so the size alone decides the outcome.
    text.resize(size, ' ');
    dir.manifest(text);
    auto pkg = ModelPackage::open(dir.root, false);
    if (size == kMaxPackageJsonBytes) {
      EXPECT_TRUE(pkg) << pkg.error().message();
    } else {
      ASSERT_FALSE(pkg);
      EXPECT_EQ(pkg.error().message(),
                "invalid model package: JSON file exceeds 4194304 bytes: " + (dir.root / "manifest.json").string());
    }
  }
  // An executor description behind a reference is capped the same way.
  PackageDir dir;
  std::string executor = R"({"model_file": "model.onnx"})";
  executor.resize(kMaxPackageJsonBytes + 1, ' ');
  velk::testing::write_file(dir.root / "variants/cuda/executor.json", executor);
  dir.manifest(one_variant(R"({"variant_directory": "variants/cuda", "executor_info": {"ort": "executor.json"}})"));
  auto pkg = ModelPackage::open(dir.root, false);
  // Opening succeeds with the oversized executor in place because that file is not read until
  // validation resolves the variant.
  ASSERT_TRUE(pkg);
  // The message shows the canonical path here, since the executor file was reached through a
  // resolved reference, unlike the manifest above.
  EXPECT_EQ(pkg->validate_components().error().message(),
            "invalid model package: JSON file exceeds 4194304 bytes: " + dir.canonical() + "/variants/cuda/executor.json");
}

// An existing file gets the same wording as an absent directory. No manifest is written, and the
// message shows that the directory check comes before any attempt to read one.
TEST(ModelPackage, OpenRefusesAFile) {
  PackageDir dir;
  auto pkg = ModelPackage::open(dir.root / "variants/cpu/model.onnx", false);
  EXPECT_EQ(pkg.error().message(),
            "invalid model package: package directory does not exist: " + (dir.root / "variants/cpu/model.onnx").string());
}

// Three places could serve the digest: the bare key, the "sha256:" key and the default
// shared_assets folder that PackageDir creates. The prefixed key must win, although the bare one
// is written first and also sorts first.
TEST(ModelPackage, SharedAssetTablePrefersThePrefixedKey) {
  PackageDir dir;
  velk::testing::write_file(dir.root / "assets/one/model.onnx", "onnx");
  velk::testing::write_file(dir.root / "assets/two/model.onnx", "onnx");
  dir.manifest(one_variant(R"({"variant_directory": "sha256:)" + kDigest +
                               R"(", "executor_info": {"velk": {"model_file": "model.onnx"}}})",
                           R"("shared_assets": {")" + kDigest + R"(": "assets/two", "sha256:)" + kDigest + R"(": "assets/one"}, )"));
  auto pkg = ModelPackage::open(dir.root, false);
  ASSERT_TRUE(pkg) << pkg.error().message();
  auto v = pkg->select_variant("model", {});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->variant_dir.string(), dir.canonical() + "/assets/one");
}

// An absolute path outside the root is accepted only if the caller allows the installed layout and
// the manifest declares it. Either one alone leaves the portable rules in force.
TEST(ModelPackage, InstalledLayoutOnlyWhenAllowed) {
  PackageDir dir;
  const std::string outside = (dir.tmp.path() / "outside").string();
  const std::string variant = R"({"variant_directory": ")" + outside + R"(", "executor_info": {"velk": {"model_file": "model.onnx"}}})";
  // The same directory serves all three rounds. Each round rewrites the manifest before opening,
  // and each open reads it afresh.
  for (auto [layout, allow] : {std::pair{"installed", true}, {"installed", false}, {"portable", true}}) {
    dir.manifest(one_variant(variant, std::string(R"("layout": ")") + layout + R"(", )"));
    auto pkg = ModelPackage::open(dir.root, allow);
    // Opening succeeds even in the refused combinations, because the variant directory is not
    // resolved until a variant is selected.
    ASSERT_TRUE(pkg) << pkg.error().message();
    auto v = pkg->select_variant("model", {});
    if (allow && std::string_view(layout) == "installed") {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->model_file, fs::canonical(outside) / "model.onnx");
    } else {
      ASSERT_FALSE(v) << layout;
      // The refusal quotes the reference as the manifest spells it, since the text is rejected
      // before any path is resolved.
      EXPECT_EQ(v.error().message(), "invalid model package: portable package reference escapes its base: " + outside);
    }
  }
}

// The split is at the first dot, so "1.2.3" has the minor "2.3", which is no number. A leading
// plus and leading zeros are accepted, a minus is not. Both parts are parsed before the major is
// judged, so "2.x" complains about its minor. The largest 64-bit value, 18446744073709551615,
// parses and is then unsupported, while one more overflows and counts as non-numeric.
TEST(ModelPackage, SchemaVersionSyntax) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", ""}, {"1.99", ""}, {"+1.0", ""}, {"1.+7", ""}, {"01.0", ""},
      {"1", "package schema_version must be '<major>.<minor>'"},
      {".1", "package schema_version has a non-numeric major"},
      {"+.1", "package schema_version has a non-numeric major"},
      {"-1.0", "package schema_version has a non-numeric major"},
      {"18446744073709551616.0", "package schema_version has a non-numeric major"},
      {"1.", "package schema_version has a non-numeric minor"},
      {"1.2.3", "package schema_version has a non-numeric minor"},
      {"2.x", "package schema_version has a non-numeric minor"},
      {"18446744073709551615.0", "unsupported package schema major version 18446744073709551615; supported major is 1"},
  };
  for (auto [version, message] : cases) {
    auto r = check_package_schema_version(version, "package");
    if (*message == '\0') {
      EXPECT_TRUE(r) << version;
    } else {
      ASSERT_FALSE(r) << version;
      EXPECT_EQ(r.error().message(), std::string("invalid model package: ") + message) << version;
    }
  }
}

// Letter case is ignored and only the last extension counts, so "m.ortpackage.bak" fails. A name
// that is just ".ortpackage" has no extension under std::filesystem rules. A trailing slash, which
// leaves the path with an empty file name, must not hide the extension.
TEST(ModelPackage, PackageExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"x/m.VelkPackage", true}, {"m.ortpackage", true}, {".ortpackage", false},
      {"m.ortpackage.bak", false}, {"m.", false}, {"..", false}, {"m.ortpackage/", true},
  };
  for (auto [path, want] : cases) EXPECT_EQ(has_package_extension(path), want) << path;
}

}  // namespace
}  // namespace corvane::genai_config
