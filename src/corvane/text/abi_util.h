// Helpers around the Rust library's buffers (private to this folder).
#pragma once

#include <string>
#include <vector>

#include "corvane/text/velk_text_abi.h"

namespace corvane::text::detail {

// Takes a buffer handed out by the library and frees it.
inline std::string take(VtBytes b) {
  std::string s(reinterpret_cast<const char*>(b.ptr), b.len);
  vt_bytes_free(b);
  return s;
}

inline std::vector<uint32_t> take(VtIds b) {
  std::vector<uint32_t> v(b.ptr, b.ptr + b.len);
  vt_ids_free(b);
  return v;
}

inline const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace corvane::text::detail
