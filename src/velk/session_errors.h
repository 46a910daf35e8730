// How the runtime session's errors reach Python.
#pragma once

#include <string_view>

#include "ostrel/session/session_error.h"
#include "velk/py/error.h"

namespace velk {

// Input errors of a run are the caller's (KeyError, ValueError); everything
// else the session refuses is a RuntimeError with the session's message.
py::DeferredException runtime_error_to_pyerr(ostrel::session::SessionError error);

// Every failure to build a session is a ValueError naming the model source.
py::DeferredException load_error_to_pyerr(std::string_view source, ostrel::session::SessionError error);

}  // namespace velk
