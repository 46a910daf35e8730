/*
 * Loads a tokenizer.json with its end-of-sequence ids and turns token ids back into text, whole or
 * streamed. Loading reads the file under a size cap, builds the tokenizer, then uses it to resolve
 * end-of-sequence texts from the configuration files in the same directory. A TextStream gathers
 * ids through push(), which holds text back until it is stable, and finish() releases what is
 * left. Failures come back as expected values: errno codes from the raw reader, TextError above
 * it.
 */
#include "corvane/text/loaded_tokenizer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace corvane::text {
namespace fs = std::filesystem;

namespace {

// Largest JSON configuration file read beside a tokenizer.
constexpr std::size_t kMaxConfigJsonBytes = std::size_t{64} << 20;

// Keeps first-seen order; the linear search suits the short id lists built here.
void append_unique(std::vector<std::uint32_t>& ids, std::uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Unsigned integers that fit in 32 bits, from arrays at any depth.
void collect_ids(const nlohmann::ordered_json& v, std::vector<std::uint32_t>& ids) {
  // A work list in document order, not recursion: the nesting is outside
  // input and must not exhaust the stack.
  std::vector<const nlohmann::ordered_json*> pending{&v};
  while (!pending.empty()) {
    // The reference points into the document, not into the work list, so it stays valid after the
    // pop and while children are pushed.
    const nlohmann::ordered_json& e = *pending.back();
    pending.pop_back();
    if (e.is_number_unsigned()) {
      const auto n = e.get<std::uint64_t>();
      // Larger values are skipped rather than truncated: 4294967295 is kept, while 4294967296
      // would otherwise wrap to id 0.
      if (n <= std::numeric_limits<std::uint32_t>::max()) append_unique(ids, static_cast<std::uint32_t>(n));
    } else if (e.is_array()) {
      // Pushed in reverse because the list pops from its end: [1, [2, 3]] yields 1, 2, 3.
      for (auto it = e.rbegin(); it != e.rend(); ++it) pending.push_back(&*it);
    }
  }
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Returns the file's bytes or an errno value. A file of exactly limit bytes is accepted, one byte
// more gives EFBIG.
tl::expected<std::string, int> read_file_capped(const fs::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever; only
  // regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(errno);
  // Declared after the fd check, so it closes only a valid descriptor. On the error returns below,
  // errno is copied into the result before this destructor runs close().
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return tl::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(EINVAL);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return tl::unexpected(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by retrying.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    // The size seen by fstat may grow while reading (or be 0 for special files).
    if (out.size() + static_cast<std::size_t>(n) > limit) return tl::unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Avoids a doubled leading id. If the first encoding gives {1, 1, 5} and the second {1, 5}, the
// second is returned. It must start with the same id and be exactly one shorter; otherwise the
// first result stands, as when both encodings give {1, 1, 5}.
tl::expected<std::vector<std::uint32_t>, TextError> LoadedTokenizer::encode(std::string_view text) const {
  auto first = tokenizer.encode(text, true);
  if (!first) return first;
  const auto& a = *first;
  if (a.size() >= 2 && a[0] == a[1]) {
    auto second = tokenizer.encode(text, false);
    if (!second) return second;
    const auto& b = *second;
    if (!b.empty() && b[0] == a[0] && b.size() + 1 == a.size()) return second;
  }
  return first;
}

tl::expected<std::string, TextError> LoadedTokenizer::decode_tokens(std::span<const std::uint32_t> ids) const {
  return tokenizer.decode(ids, true);
}

namespace {
// U+FFFD in UTF-8, which decoding puts in place of bytes that do not form a whole character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool ends_with_replacement(std::string_view s) {
  return s.size() >= kReplacement.size() && s.substr(s.size() - kReplacement.size()) == kReplacement;
}
}  // namespace

// Decodes a short window twice, without and with the pending ids, and emits the difference. With
// context "Hi" and an id holding half of "é", the text ends in U+FFFD and an empty string is
// returned; the next id completes it and "é" comes out. The context is needed because an id's text
// can depend on the ids before it.
tl::expected<std::string, TextError> TextStream::push(std::uint32_t id) {
  ids_.push_back(id);
  const std::span<const std::uint32_t> all(ids_);
  auto context = tokenizer_->decode_tokens(all.subspan(context_start_, pending_start_ - context_start_));
  if (!context) return tl::unexpected(context.error());
  auto text = tokenizer_->decode_tokens(all.subspan(context_start_));
  if (!text) return tl::unexpected(text.error());
  // Holds back when nothing was added, when the new ids changed the context's own text, or when
  // the end may be an unfinished character. The window stays put, so the next push retries with
  // one more id. A genuine U+FFFD at the end waits too.
  if (text->size() <= context->size() || text->compare(0, context->size(), *context) != 0 ||
      ends_with_replacement(*text))
    return std::string();
  std::string piece = text->substr(context->size());
  emitted_ += piece;
  // The ids just emitted become the next context, so the window moves forward and the whole
  // history is not decoded on each push.
  context_start_ = pending_start_;
  pending_start_ = ids_.size();
  return piece;
}

// Decodes all ids and returns what lies beyond the bytes already emitted: 10 bytes decoded with 7
// emitted gives the last 3. An unfinished character comes out here as U+FFFD.
tl::expected<std::string, TextError> TextStream::finish() {
  auto full = tokenizer_->decode_tokens(ids_);
  if (!full) return tl::unexpected(full.error());
  // Pieces are only emitted where a longer decode extended a shorter one,
  // which with tokenizer.json's decoders makes them the start of the full
  // text.
  std::string rest = emitted_.size() < full->size() ? full->substr(emitted_.size()) : std::string();
  emitted_ += rest;
  // Leaves nothing pending; a second finish() without a push in between returns an empty string.
  context_start_ = pending_start_ = ids_.size();
  return rest;
}

// On the last id, push() must come first so that finish() sees that id; the two pieces are joined.
tl::expected<std::string, TextError> TextStream::next(std::uint32_t id, bool last) {
  auto piece = push(id);
  if (!piece || !last) return piece;
  auto rest = finish();
  if (!rest) return tl::unexpected(rest.error());
  return *piece + *rest;
}

tl::expected<nlohmann::ordered_json, TextError> read_json_file(const fs::path& path) {
  auto text = read_file_capped(path, kMaxConfigJsonBytes);
  if (!text) return tl::unexpected(TextError::io_errno(text.error()));
  try {
    return nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(TextError::invalid_argument(fmt::format("invalid JSON in {}: {}", path.string(), e.what())));
  }
}

// Gathers ids from both configuration files, without duplicates. A missing file is skipped, but
// one that is present and unreadable or malformed fails the call. The result may be empty.
tl::expected<std::vector<std::uint32_t>, TextError> read_eos_token_ids(const fs::path& tokenizer_file,
                                                                       const Tokenizer& tokenizer) {
  const fs::path dir = tokenizer_file.has_parent_path() ? tokenizer_file.parent_path() : fs::path(".");
  std::vector<std::uint32_t> ids;

  const fs::path generation = dir / "generation_config.json";
  if (is_existing_file(generation)) {
    auto doc = read_json_file(generation);
    if (!doc) return tl::unexpected(doc.error());
    if (doc->is_object()) {
      auto it = doc->find("eos_token_id");
      if (it != doc->end()) collect_ids(*it, ids);
    }
  }

  const fs::path config = dir / "tokenizer_config.json";
  if (is_existing_file(config)) {
    auto doc = read_json_file(config);
    if (!doc) return tl::unexpected(doc.error());
    if (doc->is_object()) {
      auto it = doc->find("eos_token");
      // Points into doc, so it must be used before this block ends.
      const nlohmann::ordered_json* text = nullptr;
      if (it != doc->end()) {
        // The token is written either as a plain string or as an object with its text under
        // "content"; other forms are ignored.
        if (it->is_string()) {
          text = &*it;
        } else if (it->is_object()) {
          auto content = it->find("content");
          if (content != it->end() && content->is_string()) text = &*content;
        }
      }
      if (text) {
        if (auto id = tokenizer.token_to_id(text->get_ref<const std::string&>())) append_unique(ids, *id);
      }
    }
  }

  // Used only when neither file gave an id. Every listed text the tokenizer knows is added, not
  // just the first.
  if (ids.empty()) {
    for (const char* fallback : {"<|endoftext|>", "</s>", "<eos>", "[EOS]"}) {
      if (auto id = tokenizer.token_to_id(fallback)) append_unique(ids, *id);
    }
  }
  return ids;
}

tl::expected<LoadedTokenizer, TextError> load_tokenizer_file(const fs::path& path) {
  auto text = read_file_capped(path, kMaxTokenizerJsonBytes);
  if (!text) {
    // The size limit gets its own message, naming the limit in place of the system's error text.
    if (text.error() == EFBIG) {
      return tl::unexpected(TextError::tokenizer(
          fmt::format("tokenizer.json is larger than the limit of {} bytes", kMaxTokenizerJsonBytes)));
    }
    return tl::unexpected(TextError::tokenizer(os_error_text(text.error())));
  }
  auto tokenizer = Tokenizer::from_json(*text);
  if (!tokenizer) return tl::unexpected(tokenizer.error());
  // Needs the finished tokenizer to look up token texts, so it runs before the move below.
  auto eos = read_eos_token_ids(path, *tokenizer);
  if (!eos) return tl::unexpected(eos.error());
  return LoadedTokenizer{std::move(*tokenizer), std::move(*eos)};
}

}  // namespace corvane::text
