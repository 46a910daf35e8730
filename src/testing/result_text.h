// One string for a result in assertions: "ok", or the refusal's message.
#pragma once

#include <string>

namespace velk::testing {

template <typename Result>
std::string result_text(const Result& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace velk::testing
