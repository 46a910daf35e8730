// The model's opset imports as shape inference reads them: domain text to
// version, the default domain stored as the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <functional>
#include <map>

namespace ostrel::shape_inference {

using OpsetImports = std::map<std::string, uint64_t, std::less<>>;

inline constexpr std::string_view kOnnxDomain = "ai.onnx";

// "ai.onnx" is the default domain, stored as the empty text.
constexpr std::string_view normalize_domain(std::string_view domain) {
  return domain == kOnnxDomain ? std::string_view() : domain;
}

}  // namespace ostrel::shape_inference
