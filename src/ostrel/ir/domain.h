// The default ONNX operator domain.
#pragma once

#include <string_view>

namespace ostrel::ir {

// The default domain under either of its spellings: the empty text or "ai.onnx".
inline bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

}  // namespace ostrel::ir
