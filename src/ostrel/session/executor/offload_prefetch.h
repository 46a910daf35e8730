// Offloaded weights fetched ahead of the node that reads them.
#pragma once

#include <cstddef>

#include "ostrel/session/executor/executor.h"

namespace ostrel::session {

// Before plan step `index`: asks the provider to start fetching the
// offloaded weights of the step `prefetch_lookahead` positions ahead that
// this step does not read itself, and records each fetch started.
SessionResult<void> prefetch_offloaded_weights(SessionExecutor& ex, size_t index);

}  // namespace ostrel::session
