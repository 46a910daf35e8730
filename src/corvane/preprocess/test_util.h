// Builders for preprocessing tests: programs from YAML text (through the
// metadata reader, as a package declares them) and linear programs from a
// list of transforms.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/preprocess/image_output.h"
#include "corvane/preprocess/program_spec.h"
#include "testing/fixtures.h"

namespace corvane::preprocess::testing {

inline VisionProgramSpec vision_yaml(const std::string& text) {
  auto v = metadata::read_yaml_text(text, metadata::schema::kVisionProgram);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? vision_program_from_value(*v) : VisionProgramSpec{};
}

inline AudioProgramSpec audio_yaml(const std::string& text) {
  auto v = metadata::read_yaml_text(text, metadata::schema::kAudioProgram);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? audio_program_from_value(*v) : AudioProgramSpec{};
}

inline VisionTransformSpec op(std::string name) {
  VisionTransformSpec t;
  t.op = std::move(name);
  return t;
}

inline VisionOutputSpec output(std::string name, std::string content, std::string dtype = "fp32") {
  VisionOutputSpec o;
  o.name = std::move(name);
  o.content = std::move(content);
  o.dtype = std::move(dtype);
  return o;
}

// A suite whose files one fixture generator writes once into a temporary
// folder: `Suite::kScript` (relative to the source tree).
template <typename Suite>
class GeneratedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velk::testing::TempDir("velk_media");
    run_ = new velk::testing::FixtureRun(velk::testing::run_fixture_generator(Suite::kScript, dir_->path()));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
    run_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { VELK_REQUIRE_FIXTURES(*run_); }
  static const std::filesystem::path& dir() { return dir_->path(); }

 private:
  static inline velk::testing::TempDir* dir_ = nullptr;
  static inline velk::testing::FixtureRun* run_ = nullptr;
};

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The elements of an output tensor of 4- or 8-byte elements.
template <typename T>
std::vector<T> elements(const std::vector<std::uint8_t>& data) {
  std::vector<T> v(data.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), data.data(), data.size());
  return v;
}
inline std::vector<float> as_floats(const ImageOutputTensor& t) { return elements<float>(t.data); }
inline std::vector<std::int64_t> as_i64(const ImageOutputTensor& t) { return elements<std::int64_t>(t.data); }

}  // namespace corvane::preprocess::testing
