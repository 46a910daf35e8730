// Read-only memory mapping of a whole file. The file must be a regular file:
// a FIFO or a device is refused instead of blocking or reading forever. A
// zero-length file has no mapping. Unmapped when the object is destroyed.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::loader {

struct MapFailure {
  enum class Kind { NotFound, OutsideDirectory, Io, IdentitiesExhausted };
  Kind kind = Kind::Io;
  std::string text;  // the I/O error's text for Io
  int os_error = 0;  // the errno of a failed system call, else 0
};

class MappedFile {
 public:
  // Maps `path`. With `take_id` the mapping also takes a process-wide
  // identity from the counter that starts at 1 and never wraps. With
  // `confine_to`, the file actually opened (every symbolic link resolved)
  // must lie below that directory.
  static tl::expected<std::unique_ptr<MappedFile>, MapFailure> map(
      const std::string& path, bool take_id, std::optional<std::string_view> confine_to = std::nullopt);

  struct Token {
   private:
    friend class MappedFile;
    Token() = default;
  };
  explicit MappedFile(Token) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  uint64_t size() const { return size_; }
  uint64_t mapping_id() const { return mapping_id_; }

 private:
  void* addr_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapping_id_ = 0;
};

}  // namespace ostrel::loader
