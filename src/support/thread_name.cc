/*
 * Fits thread names into the kernel's limit before setting them, shortening at character
 * boundaries and giving an index precedence over its prefix.
 */
#include "support/thread_name.h"

#include <pthread.h>

namespace support {

std::string truncate_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  // name[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back.
  size_t cut = kMaxThreadNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string indexed_thread_name(std::string_view prefix, size_t index) {
  std::string suffix = "-" + std::to_string(index);
  // An index that fills the limit alone keeps its last digits.
  if (suffix.size() >= kMaxThreadNameBytes) return suffix.substr(suffix.size() - kMaxThreadNameBytes);
  std::string head = truncate_thread_name(prefix.substr(0, kMaxThreadNameBytes - suffix.size()));
  return head + suffix;
}

void set_current_thread_name(std::string_view name) {
  std::string n = truncate_thread_name(name);
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace support
