/*
 * Renders TextError values as text: the message takes a prefix chosen by kind, and full_message
 * builds on message to append a cause.
 */
#include "corvane/text/text_error.h"

#include <fmt/format.h>

#include <cstring>

namespace corvane::text {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

TextError TextError::io_errno(int err) { return io(os_error_text(err)); }

std::string TextError::message() const {
  switch (kind_) {
    case Kind::Tokenizer:
      return fmt::format("Tokenizer error: {}", text_);
    case Kind::InvalidArgument:
      return fmt::format("Invalid argument: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::Grammar:
      return fmt::format("Grammar error: {}", text_);
    case Kind::Context:
      return text_;
  }
  // Reached just for a kind_ value outside the enumerators, since each case above returns.
  return text_;
}

std::string TextError::full_message() const {
  // Without this check, errors with no cause would end in a dangling ": ".
  if (cause_.empty()) return message();
  return fmt::format("{}: {}", message(), cause_);
}

}  // namespace corvane::text
