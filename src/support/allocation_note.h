// Out of memory with a name: a std::bad_alloc thrown while a step allocates
// becomes OutOfMemory, which says what was being allocated and how much, so
// that the boundary that reports it need not print a bare std::bad_alloc.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view kOutOfMemoryWhileAllocating = "out of memory while allocating ";

class OutOfMemory : public std::bad_alloc {
 public:
  OutOfMemory(std::string_view what, std::optional<std::uint64_t> bytes, std::string_view hint = {});
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs `fn`; a std::bad_alloc out of it becomes OutOfMemory "out of memory
// while allocating {what} ({bytes} bytes); {hint}" (the size left out when
// unknown, the hint when empty).
// An OutOfMemory from a step inside passes unchanged: the innermost step
// names the allocation.
template <typename F>
decltype(auto) while_allocating(std::string_view what, std::optional<std::uint64_t> bytes, F&& fn,
                                std::string_view hint = {}) {
  try {
    return fn();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(what, bytes, hint);
  }
}

// The text a boundary reports for a caught std::bad_alloc.
std::string out_of_memory_text(const std::bad_alloc& e);

}  // namespace support
