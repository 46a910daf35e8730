// The on-disk cache of linked models whose weights stay in external files:
// ONNX Runtime needs a model file beside its weight files, so each distinct
// linked model gets an entry directory named by a digest of its bytes and
// of the identity of its weight files. An entry holds "model.onnx" and one
// link per weight file; it is assembled in a staging directory and
// published by one rename, so readers see no entry or a complete one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "corvane/engine/islands/islands.h"
#include "corvane/runtime_config/diagnostics.h"
#include "support/env.h"

namespace corvane::engine::pipeline {

namespace fs = std::filesystem;
namespace rc = runtime_config;

namespace {

constexpr std::string_view kTargetCache = "corvane_engine::pipeline::islands";
constexpr int kStagingAttempts = 1024;

// Shared by all threads, so two of them staging at the same nanosecond still get different
// directory names; the process id in the name separates processes.
std::atomic<uint64_t> g_staging_counter{0};
// Outcome counts of resolve_linked_model_entry. A call that returns an error adds to none of them,
// and losing a publishing race to a valid entry counts as a reuse.
std::atomic<uint64_t> g_reused{0}, g_published{0}, g_rebuilt{0};

// SipHash-1-3 with a zero key, fed incrementally.
class SipHasher13 {
 public:
  // Bytes collect in tail_, lowest byte first, and are compressed eight at a time. How the input
  // is cut into calls therefore leaves no trace: "ab" then "c" hashes like "abc", so callers must
  // feed lengths or separators wherever a boundary matters.
  void write(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += len;
    while (len > 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
      --len;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  void write_u64(uint64_t v) {
    uint8_t b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
    write(b, 8);
  }
  // Works on a copy, so the hasher itself is unchanged and can be fed further.
  uint64_t finish() const {
    SipHasher13 s = *this;
    // The low byte of the total length goes on top of the at most seven leftover bytes. After 10
    // bytes, the top byte is 10 and the two low bytes hold bytes nine and ten.
    const uint64_t last = (static_cast<uint64_t>(s.total_ & 0xff) << 56) | s.tail_;
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int k = 0; k < 3; ++k) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
           v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0, total_ = 0;
  int ntail_ = 0;
};

tl::unexpected<BoxedError> io_failure(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return decode::boxed(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// The path's components without separators and without a "." that follows
// a separator, then the number of bytes fed.
void hash_path(SipHasher13& h, const fs::path& path) {
  // "/a//./b" feeds "a" and "b" and then the count 2, exactly as "/a/b" does, so redundant
  // separators do not lead to a second entry.
  const std::string s = path.string();
  uint64_t fed = 0;
  size_t k = 0;
  while (k < s.size()) {
    if (s[k] == '/') {
      ++k;
      continue;
    }
    size_t end = s.find('/', k);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + k, end - k);
    // A leading "." has no separator before it and is kept: "./a" feeds ".a" and the count 2.
    const bool after_separator = k > 0 && s[k - 1] == '/';
    if (!(part == "." && after_separator)) {
      h.write(part.data(), part.size());
      fed += part.size();
    }
    k = end;
  }
  h.write_u64(fed);
}

// Weight files are identified by path, length, device, inode and modification time; their contents
// are not read. Replacing or touching a weight file thus gives a new digest and a new entry. Field
// order and widths are part of the entry name, so changing them orphans the entries already on
// disk.
tl::expected<uint64_t, BoxedError> cache_digest(const LinkedIslandModel& linked) {
  SipHasher13 h;
  h.write_u64(linked.model.size());
  h.write(linked.model.data(), linked.model.size());
  for (const auto& e : linked.external_initializers) {
    h.write(e.file_name.data(), e.file_name.size());
    // The byte 0xff never occurs in UTF-8 text, so it marks where the file name ends and the path
    // begins.
    const uint8_t sep = 0xff;
    h.write(&sep, 1);
    hash_path(h, e.source);
    h.write_u64(e.length);
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0)
      return io_failure("failed to read the metadata of", e.source, std::error_code(errno, std::generic_category()));
    // The device number is cut to 32 bits and sign-extended: 0x80000000 is fed as
    // 0xffffffff80000000.
    h.write_u64(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev))));
    h.write_u64(static_cast<uint64_t>(st.st_ino));
    h.write_u64(static_cast<uint64_t>(st.st_mtim.tv_sec));
    h.write_u64(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  }
  return h.finish();
}

// The cache lives in the user's cache directory unless the variable names
// one; never in whatever directory the process happens to run in.
tl::expected<fs::path, BoxedError> cache_root() {
  // An empty value counts as unset. A relative one is joined to the current directory: "cache"
  // under /work gives /work/cache.
  if (auto v = support::env_value("CORVANE_LINKED_MODEL_CACHE"); v && !v->empty()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return decode::boxed(fmt::format("failed to resolve the current directory: {}", ec.message()));
    return fs::path(*v).is_absolute() ? fs::path(*v) : cwd / *v;
  }
  // A relative XDG_CACHE_HOME or HOME is passed over, not resolved, and the next candidate is
  // tried.
  if (auto xdg = support::env_value("XDG_CACHE_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "corvane-linked";
  if (auto home = support::env_value("HOME"); home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".cache" / "corvane-linked";
  return decode::boxed(
      "no user cache directory for linked models: set CORVANE_LINKED_MODEL_CACHE, XDG_CACHE_HOME or HOME");
}

// stat follows symbolic links, so this holds for a hard link and a symbolic link to the source
// alike. If either path cannot be read, the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

BoxedStatus write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // O_EXCL matters because the weight links are already in the staging directory: were one of them
  // named "model.onnx", opening it without this flag would write through the link into the source
  // weights. With it the call fails.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_failure("failed to create", path, std::error_code(errno, std::generic_category()));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_failure("failed to write", path, std::error_code(err, std::generic_category()));
    }
    done += static_cast<size_t>(n);
  }
  // The model's bytes are flushed here, before the caller renames the directory into place.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return io_failure("failed to write", path, std::error_code(errno, std::generic_category()));
  return {};
}

// Best effort: a failed removal is ignored, so callers report the error that led to the cleanup.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Assembles the entry in a fresh staging directory under `root`.
tl::expected<fs::path, BoxedError> stage_entry(const LinkedIslandModel& linked, const fs::path& root) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast below.
  if (now.count() < 0) return decode::boxed("the system clock is before the Unix epoch");
  const auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  fs::path staging;
  // Only a name that is already taken leads to another attempt; any other mkdir failure ends the
  // search. `root` must exist by now, because mkdir creates a single level.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kStagingAttempts)
      return decode::boxed(fmt::format("could not allocate a linked-model staging directory under {}", root.string()));
    const uint64_t n = g_staging_counter.fetch_add(1) + 1;
    staging = root / fmt::format(".staging-{}-{}-{}", ::getpid(), nanos, n);
    if (::mkdir(staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return io_failure("failed to create", staging, std::error_code(errno, std::generic_category()));
  }
  for (const auto& e : linked.external_initializers) {
    const fs::path target = staging / e.file_name;
    std::error_code ec;
    // A hard link shares the source's inode and keeps the data reachable if the source path is
    // later removed. Where it cannot be made, for instance across file systems, a symbolic link
    // stands in.
    fs::create_hard_link(e.source, target, ec);
    if (ec) {
      ec.clear();
      fs::create_symlink(e.source, target, ec);
      if (ec) {
        remove_tree(staging);
        return io_failure("failed to link", target, ec);
      }
    }
  }
  if (auto ok = write_file(staging / "model.onnx", linked.model); !ok) {
    remove_tree(staging);
    return tl::unexpected(ok.error());
  }
  return staging;
}

}  // namespace

// An entry is reused only when its model bytes are the linked model's and
// every weight file in it is the very source file the digest was taken of.
BoxedStatus check_linked_model_cache_entry(const LinkedIslandModel& linked, const fs::path& entry) {
  // The cheap metadata checks run before the whole model file is read.
  for (const auto& e : linked.external_initializers) {
    const fs::path file = entry / e.file_name;
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return io_failure("failed to read the metadata of", file, ec);
    // The link leads to the source's own data, so a source resized in place since linking is
    // caught here although its inode is the same.
    if (size != e.length) return decode::boxed(fmt::format("linked external initializer '{}' changed size", e.source.string()));
    if (!same_file(file, e.source))
      return decode::boxed(fmt::format("linked external initializer '{}' was replaced in the cache", e.source.string()));
  }
  const fs::path model = entry / "model.onnx";
  std::ifstream in(model, std::ios::binary);
  if (!in) return io_failure("failed to read", model, std::error_code(errno, std::generic_category()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return io_failure("failed to read", model, std::error_code(errno, std::generic_category()));
  // The directory name is only a 64-bit digest, so two models could share it; the full comparison
  // settles it.
  if (bytes != linked.model) return decode::boxed(fmt::format("linked model cache collision at {}", entry.string()));
  return {};
}

Boxed<fs::path> resolve_linked_model_entry(const LinkedIslandModel& linked) {
  auto digest = cache_digest(linked);
  if (!digest) return tl::unexpected(digest.error());
  auto root = cache_root();
  if (!root) return tl::unexpected(root.error());
  // Padded to 16 hex digits: digest 0x1a2b becomes "0000000000001a2b".
  const fs::path entry = *root / fmt::format("{:016x}", *digest);
  std::error_code ec;
  const bool exists = fs::exists(entry, ec);
  // Holds why an existing entry was refused; being set also selects the move aside and the rebuilt
  // count below.
  std::optional<BoxedError> stale;
  if (exists) {
    auto ok = check_linked_model_cache_entry(linked, entry);
    if (ok) {
      ++g_reused;
      return entry / "model.onnx";
    }
    stale = ok.error();
  }
  fs::create_directories(*root, ec);
  if (ec) return io_failure("failed to create", *root, ec);
  auto staging = stage_entry(linked, *root);
  if (!staging) return tl::unexpected(staging.error());
  if (stale) {
    // A damaged entry is never loaded: move it aside and publish a fresh one.
    rc::warn(kTargetCache, "rebuilding a linked-model cache entry that failed verification",
             {{"entry", entry.string()}, {"reason", stale->render()}});
    // rename cannot replace a directory that still has files in it, so the old entry must go
    // first. The name derives from the unique staging name. If this move fails, the publish below
    // fails too and the entry is checked again.
    const fs::path aside = fs::path(staging->string() + ".stale");
    if (::rename(entry.c_str(), aside.c_str()) == 0) remove_tree(aside);
  }
  // Staging lies under the same root, so this rename stays within one file system. Among racing
  // builders one succeeds and the others find a filled directory.
  if (::rename(staging->c_str(), entry.c_str()) == 0) {
    ++(stale ? g_rebuilt : g_published);
    return entry / "model.onnx";
  }
  // Kept for the final message, as the calls below may change errno.
  const int err = errno;
  if (fs::exists(entry, ec)) {
    // Another builder published first; use its entry when it verifies.
    fs::remove_all(*staging, ec);
    if (ec) return io_failure("failed to remove", *staging, ec);
    // There is no second rebuild: if this entry fails verification as well, the caller gets the
    // error.
    if (auto ok = check_linked_model_cache_entry(linked, entry); !ok) return tl::unexpected(ok.error());
    ++g_reused;
    return entry / "model.onnx";
  }
  remove_tree(*staging);
  return io_failure("failed to publish", entry, std::error_code(err, std::generic_category()));
}

LinkedModelCacheCounts linked_model_cache_counts() {
  // Three separate loads, so calls running meanwhile may show in one count and not yet in another.
  return LinkedModelCacheCounts{g_reused.load(), g_published.load(), g_rebuilt.load()};
}

}  // namespace corvane::engine::pipeline
