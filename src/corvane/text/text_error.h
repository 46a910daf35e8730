// TextError: the one error of the tokenizer and grammar-engine layer. Its
// first three kinds render like the backend error's tokenizer, invalid
// argument and I/O kinds, so the layers above can pass them on unchanged;
// `Context` puts a context text in front of a cause (the engine's
// "failed to read {}" and "invalid JSON in {}" forms).
#pragma once

#include <string>

namespace corvane::text {

class TextError {
 public:
  enum class Kind {
    Tokenizer,        // "Tokenizer error: {}"
    InvalidArgument,  // "Invalid argument: {}"
    Io,               // "IO error: {}"
    Grammar,          // "Grammar error: {}"
    Context,          // "{context}", cause kept apart
  };

  static TextError tokenizer(std::string text) { return TextError(Kind::Tokenizer, std::move(text)); }
  static TextError invalid_argument(std::string text) { return TextError(Kind::InvalidArgument, std::move(text)); }
  // `text` is the I/O error's own rendering ("No such file or directory (os error 2)").
  static TextError io(std::string text) { return TextError(Kind::Io, std::move(text)); }
  static TextError grammar(std::string text) { return TextError(Kind::Grammar, std::move(text)); }
  static TextError context(std::string context, std::string cause) {
    TextError e(Kind::Context, std::move(context));
    e.cause_ = std::move(cause);
    return e;
  }
  // An I/O error from an errno value, rendered as the system renders it.
  static TextError io_errno(int err);

  Kind kind() const { return kind_; }
  // The kind's own text (for Context, the context).
  const std::string& text() const { return text_; }
  // The text of the cause behind a Context error (empty otherwise).
  const std::string& cause() const { return cause_; }
  // The plain rendering: the message without its cause.
  std::string message() const;
  // The message followed by the cause, after ": ".
  std::string full_message() const;

  bool operator==(const TextError&) const = default;

 private:
  TextError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string cause_;
};

// The system's rendering of an errno value: "{strerror} (os error {n})".
std::string os_error_text(int err);

}  // namespace corvane::text
