/*
 * Builds the message for a named allocation failure and chooses the text to report for a caught
 * std::bad_alloc.
 */
#include "support/allocation_note.h"

namespace support {

OutOfMemory::OutOfMemory(std::string_view what, std::optional<std::uint64_t> bytes, std::string_view hint) {
  text_ = kOutOfMemoryWhileAllocating;
  text_ += what;
  if (bytes) text_ += " (" + std::to_string(*bytes) + " bytes)";
  if (!hint.empty()) {
    text_ += "; ";
    text_ += hint;
  }
}

std::string out_of_memory_text(const std::bad_alloc& e) {
  // The what() text of a bare std::bad_alloc varies by standard library, so a fixed text replaces
  // it.
  if (dynamic_cast<const OutOfMemory*>(&e)) return e.what();
  return "out of memory";
}

}  // namespace support
