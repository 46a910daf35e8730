// The one error value of media preprocessing. Image program failures are
// plain messages that may wrap the failure beneath them (a decoder's error, an
// allocator refusal); grouped preprocessing and the audio program add the
// variant that selects their rendered prefix.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace corvane::preprocess {

enum class MediaErrorKind : std::uint8_t {
  Program,  // image program: the text is the whole message
  // grouped preprocessing
  InvalidOwnership,
  Unsupported,
  Failed,
  // audio program
  InvalidConfiguration,
  ZeroSampleRate,
  UnsupportedWav,
  DecodeWav,
};

struct MediaError {
  MediaErrorKind kind = MediaErrorKind::Program;
  std::string text;
  std::string component;  // Unsupported: the encoder component
  std::shared_ptr<const MediaError> cause;

  // The plain rendering: the message alone.
  std::string message() const;
  // The message followed by each cause's message, each after ": ".
  std::string alternate() const;

  MediaError caused_by(MediaError inner) && {
    cause = std::make_shared<const MediaError>(std::move(inner));
    return std::move(*this);
  }
};

template <typename T>
using MediaResult = tl::expected<T, MediaError>;
using MediaStatus = tl::expected<void, MediaError>;

inline tl::unexpected<MediaError> program_error(std::string text) {
  return tl::unexpected(MediaError{MediaErrorKind::Program, std::move(text), {}, nullptr});
}
template <typename... Args>
tl::unexpected<MediaError> program_error(fmt::format_string<Args...> f, Args&&... args) {
  return program_error(fmt::format(f, std::forward<Args>(args)...));
}
inline tl::unexpected<MediaError> media_error(MediaErrorKind kind, std::string text, std::string component = {}) {
  return tl::unexpected(MediaError{kind, std::move(text), std::move(component), nullptr});
}

}  // namespace corvane::preprocess
