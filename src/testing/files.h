// Small files that the tests write for themselves.
#pragma once

#include <filesystem>
#include <string>

namespace velk::testing {

// Writes `text` to `path`, creating the folders above it.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace velk::testing
