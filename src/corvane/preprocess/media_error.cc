/*
 * Renders media errors as text. message() picks a prefix from the kind, and alternate() builds on
 * it by walking the chain of causes from the outermost error inwards.
 */
#include "corvane/preprocess/media_error.h"

namespace corvane::preprocess {

std::string MediaError::message() const {
  switch (kind) {
    case MediaErrorKind::Program: return text;
    case MediaErrorKind::InvalidOwnership: return fmt::format("invalid packed ownership: {}", text);
    case MediaErrorKind::Unsupported:
      return fmt::format("grouped preprocessing for component '{}' is unsupported: {}", component, text);
    case MediaErrorKind::Failed: return fmt::format("grouped media preprocessing failed: {}", text);
    case MediaErrorKind::InvalidConfiguration: return fmt::format("invalid audio configuration: {}", text);
    case MediaErrorKind::ZeroSampleRate: return "sample rate must be greater than zero";
    case MediaErrorKind::UnsupportedWav: return fmt::format("unsupported WAV input: {}", text);
    case MediaErrorKind::DecodeWav: return fmt::format("failed to decode WAV: {}", text);
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about an unhandled new kind.
  return text;
}

std::string MediaError::alternate() const {
  std::string out = message();
  for (const MediaError* c = cause.get(); c != nullptr; c = c->cause.get()) out += ": " + c->message();
  return out;
}

}  // namespace corvane::preprocess
