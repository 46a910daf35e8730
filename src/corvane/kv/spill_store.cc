/*
 * Moves KV payloads between memory and files, with an in-memory index that ties a request to its
 * file and to what that file must contain. store sends a payload through Writer, syncs and renames
 * the file, and then records its size, checksum and layer count in the index entry. load reads the
 * file through Reader and compares it with that record, so a payload comes back only after a
 * completed store in the same object. Writer and Reader must pass the same bytes in the same order
 * to their checksums. The index is not saved, so it ends with the store.
 */
#include "corvane/kv/spill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/checked.h"

namespace corvane::kv {

namespace {
// Eight characters with no terminator, so it is written and compared by length and not as a C
// string.
constexpr char kMagic[8] = {'C', 'V', 'K', 'V', '0', '0', '0', '1'};
// 8 magic bytes, four 8-byte counts and 1 dtype byte: 8 + 32 + 1 = 41.
constexpr uint64_t kHeaderBytes = 41;
// Shared by real short reads and by the size check in load, so both look the same to the caller.
constexpr const char* kEarlyEnd = "failed to fill whole buffer";
constexpr const char* kChanged = "KV spill file does not match what was written";

// Shared by all stores in the process, so two created at the same clock reading still get
// different directory names.
std::atomic<uint64_t> g_store_counter{0};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A streaming 64-bit checksum over the bytes of a file.
class Checksum {
 public:
  // Works byte by byte, so the result does not depend on how the data is split into calls. Writer
  // and Reader may therefore use different block sizes.
  void update(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h_ = (h_ ^ p[i]) * 0x100000001b3ull;
      // The multiplication carries changes toward higher bits only; this folds them back into the
      // lower ones.
      h_ ^= h_ >> 29;
    }
    len_ += n;
  }
  uint64_t value() const { return h_ ^ len_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
  uint64_t len_ = 0;
};

// Owns one descriptor and closes it on every exit path. Copying is deleted because two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so the destructor does not close again when store closes the file itself
  // to see the result.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Buffered writer that also checksums what it writes.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(1 << 16); }
  // Accepts data into the buffer, which may still hold some of it on return; a final flush is
  // needed. Size and checksum count accepted bytes, so they describe the file only once that flush
  // succeeds.
  tl::expected<void, std::string> put(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    sum_.update(p, n);
    size_ += n;
    while (n > 0) {
      // Taking no more than the free capacity keeps insert from reallocating, so the flush
      // threshold stays fixed.
      size_t take = std::min(n, buf_.capacity() - buf_.size());
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
      if (buf_.size() == buf_.capacity()) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }
  tl::expected<void, std::string> put_u64(uint64_t v) {
    unsigned char b[8];
    // Lowest byte first: 258 becomes 2, 1 and then six zeros. read_u64 reverses this.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return put(b, 8);
  }
  tl::expected<void, std::string> put_floats(const std::vector<float>& v) {
    static_assert(std::endian::native == std::endian::little, "spill files are little-endian");
    return put(v.data(), v.size() * sizeof(float));
  }
  tl::expected<void, std::string> flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      // write may take fewer bytes than offered, so the loop continues from off. A call
      // interrupted by a signal is repeated.
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(os_error(errno));
      }
      off += static_cast<size_t>(w);
    }
    buf_.clear();
    return {};
  }
  uint64_t size() const { return size_; }
  uint64_t checksum() const { return sum_.value(); }

 private:
  int fd_;
  std::vector<unsigned char> buf_;
  Checksum sum_;
  uint64_t size_ = 0;
};

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Reads exactly n bytes; an early end is an error.
  tl::expected<void, std::string> read_exact(void* data, size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::read(fd_, p + off, n - off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(os_error(errno));
      }
      if (r == 0) return tl::unexpected(std::string(kEarlyEnd));
      off += static_cast<size_t>(r);
    }
    // Summed only after the full read, so the checksum covers exactly the bytes handed to the
    // caller.
    sum_.update(p, n);
    return {};
  }
  tl::expected<uint64_t, std::string> read_u64() {
    unsigned char b[8];
    if (auto r = read_exact(b, 8); !r) return tl::unexpected(r.error());
    uint64_t v = 0;
    // Widened to 64 bits before the shift, because shifting an int by 32 or more is undefined.
    for (int i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
    return v;
  }
  // True when a further byte exists.
  tl::expected<bool, std::string> has_more() {
    // The probe consumes a byte and leaves it out of the checksum, so it belongs after the last
    // real read.
    unsigned char b;
    while (true) {
      ssize_t r = ::read(fd_, &b, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return tl::unexpected(os_error(errno));
      return r == 1;
    }
  }
  uint64_t checksum(uint64_t) const { return sum_.value(); }

 private:
  int fd_;
  Checksum sum_;
};
}  // namespace

tl::expected<KvSpillStore, std::string> KvSpillStore::create(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return tl::unexpected(ec.message());
  uint64_t counter = g_store_counter.fetch_add(1);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return tl::unexpected(std::string("the system clock reads before the Unix epoch"));
  unsigned __int128 nanos = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string nanos_text;
  // Builds the decimal text from the last digit forward; do-while makes a zero value print as "0".
  do {
    nanos_text.insert(nanos_text.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  std::filesystem::path dir = base / fmt::format("corvane-kv-{}-{}-{}", ::getpid(), nanos_text, counter);
  // Private to this user, and never an existing directory.
  if (::mkdir(dir.c_str(), 0700) != 0) return tl::unexpected(os_error(errno));
  return KvSpillStore(std::move(dir));
}

// Exchanging directory_ guarantees an empty path in the source, which the destructor takes as
// nothing to delete. A plain move would leave its value unspecified, and the directory could be
// removed under the new owner.
KvSpillStore::KvSpillStore(KvSpillStore&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      index_(std::move(other.index_)),
      next_file_(other.next_file_),
      stored_count_(other.stored_count_) {}

KvSpillStore::~KvSpillStore() {
  if (directory_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without a filesystem_error, and a destructor has
  // nobody to hand the result to.
  std::filesystem::remove_all(directory_, ec);
}

// The path is assigned at the first store attempt, so it can be returned even when that attempt
// failed and no file exists.
std::optional<std::filesystem::path> KvSpillStore::path_of(const ChunkRequest& request) const {
  auto it = index_.find(request);
  if (it == index_.end()) return std::nullopt;
  return it->second.path;
}

tl::expected<void, std::string> KvSpillStore::store(const ChunkRequest& request, const KvPayload& payload) {
  if (!payload.consistent()) return tl::unexpected(std::string("refusing to spill malformed KV payload"));
  auto it = index_.find(request);
  if (it == index_.end()) {
    // A request keeps its file name across repeated stores, so a later store replaces the earlier
    // file through the rename.
    it = index_.emplace(request, Entry{directory_ / fmt::format("{}.kv", next_file_++), std::nullopt}).first;
  }
  Entry& entry = it->second;
  // Cleared before writing, so after a failed store load refuses the request even if an older file
  // is still in place.
  entry.written.reset();
  // Written under a temporary name and renamed, so a reader never sees a
  // half-written file under the real name.
  std::filesystem::path tmp = entry.path;
  tmp += ".tmp";
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return tl::unexpected(os_error(errno));
  auto fail = [&](std::string text) -> tl::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(text));
  };
  Writer w(fd.get());
  auto write_all = [&]() -> tl::expected<void, std::string> {
    if (auto r = w.put(kMagic, 8); !r) return r;
    // load reads these four counts back in the same order.
    for (uint64_t v : {payload.tokens, payload.num_layers, payload.num_kv_heads, payload.head_dim}) {
      if (auto r = w.put_u64(v); !r) return r;
    }
    const unsigned char dtype = 0;
    if (auto r = w.put(&dtype, 1); !r) return r;
    for (const LayerKv& l : payload.layers) {
      if (auto r = w.put_floats(l.key); !r) return r;
      if (auto r = w.put_floats(l.value); !r) return r;
    }
    return w.flush();
  };
  if (auto r = write_all(); !r) return fail(r.error());
  // Synced before the rename so that the real name does not come to stand for data that has not
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  if (::rename(tmp.c_str(), entry.path.c_str()) != 0) return fail(os_error(errno));
  // Recorded after the rename succeeds; this is what makes the request loadable.
  entry.written = std::make_pair(w.size(), w.checksum());
  entry.layers = payload.num_layers;
  // Counts completed stores, repeats of one request included; remove does not lower it.
  stored_count_ += 1;
  return {};
}

tl::expected<KvPayload, std::string> KvSpillStore::load(const ChunkRequest& request) const {
  auto it = index_.find(request);
  if (it == index_.end()) return tl::unexpected(std::string("cold payload not found"));
  const Entry& entry = it->second;
  FileDescriptor fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return tl::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_error(errno));
  // Taken from the open descriptor, so it describes the file being read even if the path is
  // replaced meanwhile.
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  Reader r(fd.get());
  char magic[8];
  if (auto e = r.read_exact(magic, 8); !e) return tl::unexpected(e.error());
  if (std::memcmp(magic, kMagic, 8) != 0) return tl::unexpected(std::string("invalid KV spill file header"));
  KvPayload p;
  for (uint64_t* field : {&p.tokens, &p.num_layers, &p.num_kv_heads, &p.head_dim}) {
    auto v = r.read_u64();
    if (!v) return tl::unexpected(v.error());
    *field = *v;
  }
  unsigned char dtype = 0;
  if (auto e = r.read_exact(&dtype, 1); !e) return tl::unexpected(e.error());
  if (dtype != 0) return tl::unexpected(std::string("unsupported KV spill dtype"));
  // n is the number of floats in one block. 6 tokens, 2 heads and dimension 4 give 48 floats, or
  // 192 bytes; with two blocks in each of 2 layers that is 768 bytes after the header.
  auto rows = support::checked_mul(p.tokens, p.num_kv_heads);
  auto n = rows ? support::checked_mul(*rows, p.head_dim) : std::nullopt;
  if (!n) return tl::unexpected(std::string("KV spill dimensions overflow"));
  // Counts the file cannot hold end as a short read before any memory is
  // reserved for them.
  auto block_bytes = support::checked_mul<uint64_t>(*n, 4);
  auto body = block_bytes ? support::checked_mul<uint64_t>(*block_bytes, 2) : std::nullopt;
  auto all = body ? support::checked_mul<uint64_t>(*body, p.num_layers) : std::nullopt;
  // The min makes a file shorter than the header count as zero body bytes instead of wrapping. A
  // longer file passes here and is caught by the trailing-byte check.
  if (!all || *all > file_size - std::min(file_size, kHeaderBytes)) return tl::unexpected(std::string(kEarlyEnd));
  // Must come before the resize: with n at 0 the size check accepts any layer count. It also turns
  // away a request whose last store failed.
  if (!entry.written || p.num_layers != entry.layers) return tl::unexpected(std::string(kChanged));
  p.layers.resize(p.num_layers);
  for (LayerKv& l : p.layers) {
    for (std::vector<float>* block : {&l.key, &l.value}) {
      block->resize(*n);
      if (auto e = r.read_exact(block->data(), *n * sizeof(float)); !e) return tl::unexpected(e.error());
    }
  }
  auto more = r.has_more();
  if (!more) return tl::unexpected(more.error());
  if (*more) return tl::unexpected(std::string("KV spill file has trailing bytes"));
  // A file changed after it was written is a miss, never wrong KV data.
  if (!entry.written || entry.written->first != file_size || entry.written->second != r.checksum(file_size)) {
    return tl::unexpected(std::string(kChanged));
  }
  return p;
}

// Forgets the request even if the file cannot be deleted. A later store of it gets a new file
// number.
void KvSpillStore::remove(const ChunkRequest& request) {
  auto it = index_.find(request);
  if (it == index_.end()) return;
  std::error_code ec;
  std::filesystem::remove(it->second.path, ec);
  index_.erase(it);
}

}  // namespace corvane::kv
