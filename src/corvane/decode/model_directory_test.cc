/*
 * Runs directory discovery against small trees built in temporary directories, first the plain
 * form, then the choice between forms, then packages. Most graph and tokenizer files hold only a
 * placeholder byte, which suffices because discovery goes by file names and types and leaves their
 * content alone. The package test first installs a fake opener whose answers are steered by local
 * variables, then restores the built-in reader and checks that one against a real manifest. Error
 * cases compare the whole message, so a change of wording in the code under test fails here.
 */
#include "corvane/decode/model_directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/fixtures.h"

namespace corvane::decode {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so a layout can name "v1/decoder.onnx" without listing "v1/"
// separately.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Lays out `files` (a trailing "/" makes a folder) in a fresh directory.
struct Layout {
  // The order of these two members matters: dir is computed from tmp.path(), and members are
  // initialised in the order they are declared.
  velk::testing::TempDir tmp;
  fs::path dir;
  // The folder name can be chosen because a package may be recognised by the extension of its
  // directory.
  explicit Layout(std::initializer_list<std::string> files, const std::string& name = "m") : dir(tmp.path() / name) {
    fs::create_directories(dir);
    for (const auto& f : files) {
      if (f.back() == '/') {
        fs::create_directories(dir / f);
      } else {
        touch(dir / f);
      }
    }
  }
};

TEST(ModelDirectory, PlainForm) {
  struct Case {
    std::initializer_list<std::string> files;
    std::string want_model;  // empty: an error is expected
    std::string want_error;
  };
  // In order: fixed names beat other graphs, a binary beats its text twin, a textproto without the
  // inner .onnx extension is ignored, and a folder called x.onnx is no candidate although its name
  // matches. Two graphs with different stems stay ambiguous even when one is text.
  const Case cases[] = {
      {{"tokenizer.json", "decoder.onnx", "a.onnx", "b.onnx", "c.onnx"}, "decoder.onnx", ""},
      {{"tokenizer.json", "decoder.onnx.textproto", "other.onnx"}, "decoder.onnx.textproto", ""},
      {{"tokenizer.json", "a.onnx", "a.onnx.textproto"}, "a.onnx", ""},
      {{"tokenizer.json", "a.onnx.textproto", "model.textproto"}, "a.onnx.textproto", ""},
      {{"tokenizer.json", "MODEL.ONNX", "x.onnx/"}, "MODEL.ONNX", ""},
      {{"tokenizer.json", "a.onnx", "b.onnx.textproto"}, "",
       "Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: "
       "[\"{dir}/a.onnx\", \"{dir}/b.onnx.textproto\"]"},
      {{"decoder.onnx"}, "", "IO error: tokenizer.json not found in {dir}"},
      {{"tokenizer.json"}, "", "IO error: no .onnx model found in {dir}"},
  };
  for (const auto& c : cases) {
    Layout l(c.files);
    auto r = discover_model_directory(l.dir);
    if (c.want_model.empty()) {
      ASSERT_FALSE(r) << c.want_error;
      // The expected text is a format string with a {dir} field, since the temporary path is known
      // only at run time; fmt::runtime is needed because the string is not a compile-time
      // constant.
      EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.want_error), fmt::arg("dir", l.dir.string())));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->model_file, l.dir / c.want_model);
    EXPECT_EQ(r->tokenizer_file, l.dir / "tokenizer.json");
    EXPECT_EQ(r->directory, l.dir);
    EXPECT_FALSE(r->inference_metadata);
  }

  // With both a .yml and a .json metadata document present, the .yml one is expected.
  Layout with_meta({"tokenizer.json", "model.onnx", "inference_metadata.json", "inference_metadata.yml",
                    "genai_config.json"});
  // This link sits beside the model directory, not inside it, so it must not add a second
  // candidate.
  fs::create_symlink(with_meta.dir / "model.onnx", with_meta.tmp.path() / "link.onnx");
  auto r = discover_model_directory(with_meta.dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inference_metadata, with_meta.dir / "inference_metadata.yml");
  EXPECT_EQ(r->genai_config, with_meta.dir / "genai_config.json");
  // A directory of an earlier name does not shadow the document after it.
  Layout shadowed({"tokenizer.json", "model.onnx", "inference_metadata.json"});
  fs::create_directory(shadowed.dir / "inference_metadata.yaml");
  EXPECT_EQ(discover_model_directory(shadowed.dir)->inference_metadata, shadowed.dir / "inference_metadata.json");

  // A symbolic link to a regular graph file counts.
  Layout linked({"tokenizer.json"});
  fs::create_symlink(with_meta.dir / "model.onnx", linked.dir / "link.onnx");
  EXPECT_EQ(discover_model_directory(linked.dir)->model_file, linked.dir / "link.onnx");
}

TEST(ModelDirectory, FormDecision) {
  Layout plain({"tokenizer.json", "decoder.onnx"});
  // A path to an existing regular file is reported just like a path that does not exist.
  EXPECT_EQ(discover_directory(plain.dir / "decoder.onnx").error().message(),
            fmt::format("Invalid argument: model directory does not exist: {}", (plain.dir / "decoder.onnx").string()));
  EXPECT_EQ(discover_directory(plain.tmp.path() / "missing").error().message(),
            fmt::format("Invalid argument: model directory does not exist: {}", (plain.tmp.path() / "missing").string()));
  fs::create_symlink(plain.dir, plain.tmp.path() / "alias");
  EXPECT_TRUE(discover_directory(plain.tmp.path() / "alias"));

  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    bool package;
  };
  // The keys alone decide, so null values make a package and a missing "components" does not.
  // Broken JSON or an incomplete object falls back to the extension, compared without case, but an
  // absent manifest does not. In ".ortpackage" the leading dot starts a hidden name, so
  // std::filesystem sees no extension there.
  const Case cases[] = {
      {"m", R"({"schema_version": null, "components": null})", true},
      {"m", R"({"schema_version": 1})", false},
      {"m", R"([1, 2])", false},
      {"m.OrtPackage", "not json", true},
      {"m.velkpackage", R"({"components": {}})", true},
      {"m.OrtPackage", std::nullopt, false},
      {".ortpackage", "not json", false},
  };
  for (const auto& c : cases) {
    Layout l({"tokenizer.json", "decoder.onnx"}, c.name);
    if (c.manifest) touch(l.dir / "manifest.json", *c.manifest);
    EXPECT_EQ(read_package_manifest_components(l.dir), c.package) << c.name << " " << c.manifest.value_or("-");
  }
}

TEST(ModelDirectory, PackageForm) {
  Layout l({"v1/tokenizer.json", "v1/decoder.onnx", "v1/inference_metadata.yaml", "tok/tokenizer.json",
            "v2/decoder.onnx"});
  // This manifest only has to steer discover_directory to the package form; the fake opener below
  // does not read it.
  touch(l.dir / "manifest.json", R"({"schema_version": 1, "components": {}})");
  // The opener captures these two by reference, so changing them between calls changes its answer.
  // It must be uninstalled before they go out of scope.
  std::vector<std::string> keys;
  std::optional<fs::path> tokenizer_dir;
  set_package_opener([&](const fs::path& dir) -> tl::expected<OpenedPackage, std::string> {
    OpenedPackage p;
    p.component_keys = keys;
    // dir is captured by value because it is a reference parameter of the opener, and this
    // function is called after the opener has returned.
    p.select_variant = [&, dir](const std::string& component,
                                const VariantSelection&) -> tl::expected<ResolvedVariantFiles, std::string> {
      if (component == "broken") return tl::unexpected(std::string("no variant matches"));
      // A declared tokenizer directory also switches the variant to v2, which has no tokenizer of
      // its own, so a fallback to the variant's directory could not go unnoticed.
      const fs::path v = dir / (tokenizer_dir ? "v2" : "v1");
      // Metadata is left undeclared, so the v1 document expected below must come from the search
      // of the variant's directory.
      return ResolvedVariantFiles{v, v / "decoder.onnx", tokenizer_dir, std::nullopt, std::nullopt};
    };
    return p;
  });
  struct Case {
    std::vector<std::string> keys;
    std::string want_error;
  };
  // "model" is chosen among several components and a single one under any name. The match is
  // case-sensitive, so "Model" beside "draft" is refused. The last case shows that a selection
  // error is passed on with its text.
  const Case cases[] = {
      {{"draft", "model"}, ""},
      {{"decoder"}, ""},
      {{"draft", "target"}, "Invalid argument: model package must contain a 'model' component when multiple components exist"},
      {{"draft", "Model"}, "Invalid argument: model package must contain a 'model' component when multiple components exist"},
      {{"broken"}, "Invalid argument: no variant matches"},
  };
  for (const auto& c : cases) {
    keys = c.keys;
    auto r = discover_directory(l.dir);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->directory, l.dir / "v1");
      EXPECT_EQ(r->tokenizer_file, l.dir / "v1" / "tokenizer.json");
      EXPECT_EQ(r->inference_metadata, l.dir / "v1" / "inference_metadata.yaml");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
  keys = {"model"};
  tokenizer_dir = l.dir / "tok";
  auto declared = discover_package_directory(l.dir, {});
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->tokenizer_file, l.dir / "tok" / "tokenizer.json");
  EXPECT_EQ(declared->model_file, l.dir / "v2" / "decoder.onnx");
  // v2 exists but has no tokenizer.json, so the error must name the resolved tokenizer directory
  // and not the package root.
  tokenizer_dir = l.dir / "v2";
  EXPECT_EQ(discover_package_directory(l.dir, {}).error().message(),
            fmt::format("IO error: tokenizer.json not found in resolved tokenizer directory {}", (l.dir / "v2").string()));

  // Back to the built-in reader, which also drops the lambda's references to the locals. The bare
  // directory has no manifest, so opening it as a package fails on the read.
  set_package_opener(nullptr);
  Layout bare({"tokenizer.json"});
  EXPECT_EQ(discover_package_directory(bare.dir, {}).error().message(),
            fmt::format("Invalid argument: failed to read {}: No such file or directory",
                        (bare.dir / "manifest.json").string()));

  // The package reader itself: a one-variant package over v1.
  touch(l.dir / "manifest.json",
        R"({"schema_version": "1.0", "components": {"model": {"component_name": "model", "variants": {"cpu": {)"
        R"("variant_directory": "v1", "executor_info": {"velk": {"model_file": "decoder.onnx"}}}}}}})");
  auto real = discover_directory(l.dir);
  ASSERT_TRUE(real) << real.error().message();
  // The built-in reader is expected to return resolved paths, so the expectation is made canonical
  // too; otherwise a symbolic link in the temporary path would break the comparison.
  const fs::path v1 = fs::canonical(l.dir / "v1");
  EXPECT_EQ(real->directory, v1);
  EXPECT_EQ(real->model_file, v1 / "decoder.onnx");
  EXPECT_EQ(real->inference_metadata, v1 / "inference_metadata.yaml");
  // Both keys are present, so this still routes to the package form, where the reader then rejects
  // a version without a minor part.
  touch(l.dir / "manifest.json", R"({"schema_version": "1", "components": {}})");
  EXPECT_EQ(discover_directory(l.dir).error().message(),
            "Invalid argument: invalid model package: package schema_version must be '<major>.<minor>'");
}

}  // namespace
}  // namespace corvane::decode
