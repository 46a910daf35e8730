// Thread names. Linux keeps at most 15 bytes; names are cut deliberately so
// that a worker's index always survives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

inline constexpr size_t kMaxThreadNameBytes = 15;

// "<prefix>-<index>" cut to 15 bytes by shortening the prefix, never the index.
std::string indexed_thread_name(std::string_view prefix, size_t index);

// Cuts a name to 15 bytes without splitting a UTF-8 sequence.
std::string truncate_thread_name(std::string_view name);

// Names the calling thread (best effort; a failure is ignored).
void set_current_thread_name(std::string_view name);

// The calling thread's name, or empty when it cannot be read.
std::string current_thread_name();

}  // namespace support
