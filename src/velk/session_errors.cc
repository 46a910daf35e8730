#include "velk/session_errors.h"

#include <fmt/format.h>

namespace velk {

using ostrel::session::SessionError;

py::DeferredException runtime_error_to_pyerr(SessionError error) {
  std::string text = error.message();
  if (error.is_out_of_memory()) return py::memory_error(std::move(text));
  if (error.is<SessionError::InputNotFound>()) return py::key_error(std::move(text));
  if (error.is<SessionError::UnsupportedOp>()) {
    return py::value_error(fmt::format("{}. This operator is not implemented by velk's CPU execution provider yet.", text));
  }
  if (error.is<SessionError::RankMismatch>() || error.is<SessionError::DtypeMismatch>() ||
      error.is<SessionError::ShapeMismatch>()) {
    return py::value_error(std::move(text));
  }
  return py::runtime_error(std::move(text));
}

py::DeferredException load_error_to_pyerr(std::string_view source, SessionError error) {
  std::string message = fmt::format("failed to load ONNX model from {}: {}", source, error.message());
  // A system call that found no memory (ENOMEM: mapping the weights, say)
  // is the caller's out-of-memory condition, not a fault of the model.
  if (error.is_out_of_memory()) return py::memory_error(std::move(message));
  return py::value_error(std::move(message));
}

}  // namespace velk
