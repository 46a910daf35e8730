// InternalError: our panic. Thrown only for broken internal invariants; the
// task pool and the Python boundary catch it and turn it into an error value.
#pragma once

#include <stdexcept>
#include <string>

namespace support {

class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& what) : std::logic_error(what) {}
};

// Throws InternalError with the given text when `cond` is false.
inline void check_invariant(bool cond, const char* what) {
  if (!cond) throw InternalError(what);
}

}  // namespace support
