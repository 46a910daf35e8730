// Builders for preprocessing tests: programs from YAML text (through the
// metadata reader, as a package declares them) and linear programs from a
// list of transforms.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/metadata/reader.h"
#include "corvane/metadata/schema_preprocessing.h"
#include "corvane/preprocess/program_spec.h"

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

}  // namespace corvane::preprocess::testing
