// Refusal texts for assertions in the kernel tests.
#pragma once

#include <string>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::ep {

// A kernel's own message, without the generic prefix; other errors whole.
inline std::string failed_text(const EpError& e) {
  const auto* f = e.as<EpError::KernelFailed>();
  return f ? f->message : e.message();
}

}  // namespace ostrel::ep
