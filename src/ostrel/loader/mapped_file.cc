#include "ostrel/loader/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "ostrel/loader/path_policy.h"

namespace ostrel::loader {

namespace {

std::atomic<uint64_t> g_next_mapping_id{1};

// Takes the next identity; the counter stops at the largest value, which is
// never handed out, so ids are never reused.
std::optional<uint64_t> take_mapping_id() {
  uint64_t current = g_next_mapping_id.load(std::memory_order_relaxed);
  while (true) {
    if (current == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    if (g_next_mapping_id.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The resolved path of an open descriptor; the name's resolution when /proc
// is not available.
std::optional<std::string> opened_path(int fd, const std::string& path) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  return resolve_real_path(path);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::unique_ptr<MappedFile>, MapFailure> MappedFile::map(const std::string& path, bool take_id,
                                                                       std::optional<std::string_view> confine_to) {
  Fd file;
  // Non-blocking so that opening a FIFO without a writer returns at once.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) {
    const int err = errno;
    return tl::unexpected(MapFailure{MapFailure::Kind::NotFound, os_error_text(err), err});
  }
  if (confine_to) {
    // Judge the file that was opened, not the name: a link swapped after a
    // check on the name cannot lead outside.
    auto opened = opened_path(file.fd, path);
    auto root = resolve_real_path(*confine_to);
    if (!opened || !root || !lies_within(*root, *opened)) {
      return tl::unexpected(MapFailure{MapFailure::Kind::OutsideDirectory, path});
    }
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    const int err = errno;
    return tl::unexpected(MapFailure{MapFailure::Kind::Io, os_error_text(err), err});
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(MapFailure{MapFailure::Kind::Io, path + " is not a regular file"});
  }
  if (st.st_size < 0) return tl::unexpected(MapFailure{MapFailure::Kind::Io, "file size is negative"});
  auto mapped = std::make_unique<MappedFile>(Token());
  mapped->size_ = static_cast<uint64_t>(st.st_size);
  if (mapped->size_ > 0) {
    if (mapped->size_ > std::numeric_limits<size_t>::max()) {
      return tl::unexpected(MapFailure{MapFailure::Kind::Io, "file too large to map"});
    }
    void* addr = ::mmap(nullptr, static_cast<size_t>(mapped->size_), PROT_READ, MAP_SHARED, file.fd, 0);
    if (addr == MAP_FAILED) {
      const int err = errno;
      return tl::unexpected(MapFailure{MapFailure::Kind::Io, os_error_text(err), err});
    }
    mapped->addr_ = addr;
  }
  if (take_id) {
    auto id = take_mapping_id();
    if (!id) return tl::unexpected(MapFailure{MapFailure::Kind::IdentitiesExhausted, "external mmap identity space exhausted"});
    mapped->mapping_id_ = *id;
  }
  return mapped;
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) ::munmap(addr_, static_cast<size_t>(size_));
}

}  // namespace ostrel::loader
