/*
 * Replaces a file's content with the given bytes, after creating its missing parent folders.
 */
#include "testing/files.h"

#include <fstream>

namespace velk::testing {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace velk::testing
