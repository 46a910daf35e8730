// Reading a memory-mapped file that another process truncates raises
// SIGBUS on the pages past the new end. While a guard is alive, such a
// fault inside its mapping is answered with a zero-filled page instead of a
// crash, and the guard reports it, so that the reader can refuse what it
// read.
#pragma once

#include <cstdint>

namespace ostrel::loader {

class MappingGuard {
 public:
  // Guards [data, data + size); a null or empty range guards nothing.
  MappingGuard(const uint8_t* data, uint64_t size);
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  ~MappingGuard();

  // Whether a page of the range could not be read from its file.
  bool faulted() const;

 private:
  int slot_ = -1;
};

}  // namespace ostrel::loader
