// Tests' view of how the kernel maps a byte of this process: the VmFlags
// line of the mapping that holds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace velk::testing {

// The "VmFlags: ..." line of the mapping holding `p` in /proc/self/smaps,
// or empty where no mapping holds it (or the file is not there).
inline std::string mapping_vm_flags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return std::string();
}

// Whether the mapping holding `p` is advised for transparent huge pages.
inline bool advised_huge_pages(const void* p) { return mapping_vm_flags(p).find(" hg") != std::string::npos; }

}  // namespace velk::testing
