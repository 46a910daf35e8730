/*
 * Runs the library search against real files. The search tests build temporary folders with links
 * to, or copies of, the project's ONNX Runtime, fill a DiscoveryInputs by hand and check the path,
 * source label or failure text that comes back. Filling the inputs by hand keeps the machine's own
 * settings out of those searches. The last test goes through the process-wide record instead. A
 * real ONNX Runtime library has to be present for the links and copies to work.
 */
#include "corvane/runtime_config/ort_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::runtime_config {
namespace {
namespace fs = std::filesystem;

// Follows links to the final file, because the tests compare this path with OrtLibrary::path,
// which holds the resolved file and not the link. It throws when the library is absent, or when
// VELK_SOURCE_DIR is unset and the build recorded no directory.
fs::path real_library() {
  const char* src = std::getenv("VELK_SOURCE_DIR");
  fs::path dir = src ? fs::path(src) / "third_party/onnxruntime/lib" : fs::path(project_ort_library_dirs().at(0));
  return fs::canonical(dir / "libonnxruntime.so.1");
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "corvane_ortlib_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed cleanup from throwing out of a destructor. Links are
  // removed as links, so the real library they point to stays.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(OrtLibrary, ExplicitLibraryFailsWithOneAttemptAndNoSearch) {
  TempDir dir;
  // This folder and the project's directory could both supply a working library, so any fallback
  // after the explicit path would make the load succeed and the test fail.
  fs::create_symlink(real_library(), dir.path / "libonnxruntime.so.1");
  DiscoveryInputs in;
  in.ort_lib = "/nonexistent/libbogus.so";
  in.ort_lib_dir = dir.path.string();
  in.project_lib_dirs = project_ort_library_dirs();
  auto r = load_ort_library(in);
  ASSERT_FALSE(r);
  // Comparing the whole text also proves the single attempt, since a second one would add another
  // line under "Attempted:".
  EXPECT_EQ(r.error(),
            "Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n"
            "- CORVANE_ORT_LIB: /nonexistent/libbogus.so (/nonexistent/libbogus.so: cannot open shared object file: "
            "No such file or directory)\n"
            "Fix: set CORVANE_ORT_LIB to the full ONNX Runtime library file, set CORVANE_ORT_LIB_DIR to its containing "
            "directory, or unset them and ensure the library is discoverable through "
            "PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH.");
}

TEST(OrtLibrary, LibraryDirTriesTheThreeNamesInOrder) {
  TempDir dir;
  DiscoveryInputs in;
  in.ort_lib_dir = dir.path.string();
  // The folder is still empty here, so every name misses and is listed in the failure text.
  auto fail = load_ort_library(in);
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().find("- CORVANE_ORT_LIB_DIR: " + (dir.path / "libonnxruntime.so.1").string()), std::string::npos);
  EXPECT_NE(fail.error().find("\n- CORVANE_ORT_LIB_DIR: " + (dir.path / "libonnxruntime.so.1.29.0").string()),
            std::string::npos);
  // The closing " (" matters: "libonnxruntime.so" is a prefix of the two longer names, so without
  // it this check would pass on their lines alone.
  EXPECT_NE(fail.error().find("\n- CORVANE_ORT_LIB_DIR: " + (dir.path / "libonnxruntime.so").string() + " ("),
            std::string::npos);

  // Only the last of the three names exists now, so the load has to get past two misses to reach
  // it.
  fs::create_symlink(real_library(), dir.path / "libonnxruntime.so");
  ::testing::internal::CaptureStderr();
  auto ok = load_ort_library(in);
  std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error();
  // The load itself writes this line to stderr. It names the file behind the link, not the link in
  // the temporary folder.
  EXPECT_EQ(line, "corvane: loaded ONNX Runtime support library 1.29.0 (API 29) from " + real_library().string() +
                      " (CORVANE_ORT_LIB_DIR); this does not select the decode backend\n");
  EXPECT_EQ(ok->path, real_library().string());
  EXPECT_EQ(ok->source, "CORVANE_ORT_LIB_DIR");
  EXPECT_EQ(ok->version, "1.29.0");
  EXPECT_EQ(ok->api_version, 29u);
}

TEST(OrtLibrary, CondaPrefixSiteLibraryAndDuplicateLinks) {
  TempDir conda, venv;
  fs::path capi = conda.path / "lib/python3.11/site-packages/onnxruntime/capi";
  fs::create_directories(capi);
  // The two links differ in name, folder depth and prefix, so only their common target can reveal
  // them as duplicates.
  fs::create_symlink(real_library(), capi / "libonnxruntime.so.1.29.0");
  fs::create_directories(venv.path / "lib");
  fs::create_symlink(real_library(), venv.path / "lib/libonnxruntime.so.1");
  DiscoveryInputs in;
  in.conda_prefix = conda.path.string();
  in.virtual_env = venv.path.string();
  auto cands = search_candidates(in);
  ASSERT_EQ(cands.size(), 1u);  // both links reach one file
  auto lib = load_ort_library(in);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->path, real_library().string());
  // The surviving candidate carries the conda label, which shows that the conda prefix is searched
  // before the virtual environment and that the first find wins.
  EXPECT_EQ(lib->source, "active conda environment from CONDA_PREFIX");
  EXPECT_TRUE(lib->announce);
}

// An installed wheel finds the onnxruntime package in its own
// site-packages folder, after the Python environments and before the
// project's download folder that the build recorded.
TEST(OrtLibrary, OnnxRuntimePackageBesideTheModule) {
  TempDir site, project;
  fs::create_directories(site.path / "onnxruntime/capi");
  // Copies are used because two links to the real library would resolve to one file and be merged
  // into a single candidate.
  fs::copy_file(real_library(), site.path / "onnxruntime/capi/libonnxruntime.so.1.29.0");
  fs::copy_file(real_library(), project.path / "libonnxruntime.so.1");
  DiscoveryInputs in;
  in.module_dirs = {site.path.string()};
  in.project_lib_dirs = {project.path.string()};
  auto cands = search_candidates(in);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].path, (site.path / "onnxruntime/capi/libonnxruntime.so.1.29.0").string());
  EXPECT_EQ(cands[0].source, kBesideModuleSource);
  EXPECT_EQ(cands[1].source, kProjectLibrarySource);
  // The folder of the library that holds this code is the one the loader
  // reports for it.
  ASSERT_EQ(module_dirs().size(), 1u);
  EXPECT_TRUE(fs::is_directory(module_dirs()[0]));
}

// A library planted in the working directory (and in a "target" folder
// below it) is never a candidate: only explicit settings, Python prefixes,
// the project's own directory and the loader's search are consulted.
TEST(OrtLibrary, NothingIsLoadedFromTheWorkingDirectory) {
  TempDir dir;
  fs::create_symlink(real_library(), dir.path / "libonnxruntime.so.1");
  fs::create_directories(dir.path / "target/release/lib");
  fs::create_symlink(real_library(), dir.path / "target/release/lib/libonnxruntime.so.1");
  // The working directory belongs to the whole process. It is restored before the checks and
  // before TempDir deletes the folder the process would otherwise still be in.
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  DiscoveryInputs in;  // no settings, no project directory
  auto cands = search_candidates(in);
  auto r = load_ort_library(in);
  fs::current_path(old);
  EXPECT_TRUE(cands.empty());
  // Either outcome is valid, since the machine may have an ONNX Runtime on the loader's own path.
  // In both cases the planted folder must not appear in the result.
  if (r) {
    EXPECT_EQ(r->source, "dynamic loader default search path");
    EXPECT_EQ(fs::path(r->path).parent_path().string().find(dir.path.string()), std::string::npos) << r->path;
  } else {
    EXPECT_EQ(r.error().find(dir.path.string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("- dynamic loader default search path: libonnxruntime.so.1 ("), std::string::npos);
    EXPECT_NE(r.error().find("or rebuild so scripts/install-deps downloads ORT 1.29.0 into third_party/onnxruntime/lib."),
              std::string::npos);
  }
}

TEST(OrtLibrary, ProbeRefusesAFileThatIsNotOnnxRuntime) {
  // The loader can open the math library by its bare name, so the refusal has to come from the
  // check made after opening, not from a missing file.
  auto r = probe_ort_library({"libm.so.6", "test", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("libm.so.6 is not an ONNX Runtime library (")) << r.error();
}

TEST(OrtLibrary, ProcessWideRecordLoadsTheProjectLibrary) {
  // The first call fills the record and the later calls read the same outcome. The error text is
  // fetched just for the message of a failed assertion.
  ASSERT_NE(ort_library::api_base(), nullptr) << ort_library::load_error_text().value_or("");
  EXPECT_EQ(ort_library::version_string(), "1.29.0");
  EXPECT_EQ(ort_library::api_version(), 29u);
  EXPECT_FALSE(ort_library::load_error_text());
}

}  // namespace
}  // namespace corvane::runtime_config
