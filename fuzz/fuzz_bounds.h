// Bounds a fuzz run holds itself to, beyond libFuzzer's own -timeout= and
// -rss_limit_mb=: the heap a run holds at once may not grow by more than a
// fixed multiple of its input size plus a constant. A reader that lets a few
// bytes of input reserve memory without bound fails the target with the
// input saved, like a crash.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     fuzz::AllocationBound bound(size, /*per_input_byte=*/64, /*constant=*/fuzz::kMiB * 16);
//     ...
//   }
//
// Counting uses the sanitizer allocator's hooks, so it sees every malloc and
// operator new of the process, the C libraries' (libpng, libjpeg, libyaml)
// included. The targets run single-threaded.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

namespace detail {

struct Counter {
  bool armed = false;
  bool reported = false;
  std::int64_t live = 0;  // bytes allocated minus bytes freed since arming
  std::int64_t peak = 0;
  std::int64_t limit = 0;
  std::size_t input_size = 0;
};

inline Counter& counter() {
  static Counter c;
  return c;
}

inline void report_and_abort(const Counter& c) {
  // No allocation here: we are inside the allocator's hook.
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "==fuzz bound== the run holds %lld heap bytes at once for an input of %zu bytes "
                              "(limit %lld)\n",
                              static_cast<long long>(c.live), c.input_size, static_cast<long long>(c.limit));
  if (n > 0) (void)!::write(2, text, static_cast<std::size_t>(n));
  std::abort();
}

inline void on_malloc(const volatile void*, std::size_t size) {
  Counter& c = counter();
  if (!c.armed) return;
  c.live += static_cast<std::int64_t>(size);
  if (c.live > c.peak) c.peak = c.live;
  if (c.live > c.limit && !c.reported) {
    c.reported = true;
    report_and_abort(c);
  }
}

inline void on_free(const volatile void* ptr) {
  Counter& c = counter();
  if (!c.armed || ptr == nullptr) return;
  c.live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
}

inline bool install_hooks() {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}

}  // namespace detail

// Arms the count for the lifetime of the object (one run).
class AllocationBound {
 public:
  AllocationBound(std::size_t input_size, std::size_t per_input_byte, std::size_t constant) {
    static const bool installed = detail::install_hooks();
    (void)installed;
    detail::Counter& c = detail::counter();
    c = detail::Counter{};
    c.input_size = input_size;
    c.limit = static_cast<std::int64_t>(input_size * per_input_byte + constant);
    c.armed = true;
  }
  ~AllocationBound() { detail::counter().armed = false; }
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;
};

// A private directory for one target's files, made once per process.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/velk-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

// Replaces `path` with exactly `bytes` (readers that take a path get the
// input through a file).
inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The failure of a reader must say what failed.
inline void require_message(bool ok, const std::string& message) {
  if (!ok && message.empty()) {
    std::fputs("==fuzz bound== a refusal without a message\n", stderr);
    std::abort();
  }
}

}  // namespace fuzz
