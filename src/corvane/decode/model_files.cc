/*
 * Reads model files and reduces them to what a load needs to know: a structural summary, the
 * graph's inputs and outputs, and an estimate of the weight size. Binary models are memory-mapped
 * and decoded in place, while text models are read whole and converted to binary first.
 * read_graph_io and estimate_model_weight_bytes both go through read_model_summary, so inside a
 * ModelSummaryScope repeated calls on one thread share a single decode of an unchanged binary
 * file. The file also resolves paths named relative to a model directory and refuses those that
 * lead out of it.
 */
#include "corvane/decode/model_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "corvane/ort/profile.h"
#include "corvane/ort/text_model.h"
#include "ostrel/loader/mapped_file.h"
#include "ostrel/onnx/decode.h"
#include "corvane/runtime_config/diagnostics.h"
#include "support/env.h"

namespace corvane::decode {

namespace fs = std::filesystem;
using ort::invalid_argument;

// `what` names the kind of file in the error text. A missing file gets the NotFound kind, and
// every other failure gets Other with the system error number.
Result<std::string> read_file_bytes(const fs::path& path, const char* what) {
  auto failed = [&](ort::IoKind kind, int err) {
    return ort::fail(OrtError::Io{kind, fmt::format("failed to read {} {}: {} (os error {})", what, path.string(),
                                                    std::strerror(err), err)});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno == ENOENT ? ort::IoKind::NotFound : ort::IoKind::Other, errno);
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(ort::IoKind::Other, errno);
  // One buffer of the file's size, grown only if the file grows under us.
  std::string bytes(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
  size_t filled = 0;
  while (true) {
    // A full buffer doubles before the next read, because a read of zero bytes could not be told
    // from end of file. A 100-byte file fills 100 bytes, grows to 200, reads 0 and is cut back to
    // 100. Files that report no size, such as pipes, start at 4096.
    if (filled == bytes.size()) bytes.resize(bytes.empty() ? 4096 : bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return failed(ort::IoKind::Other, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte offset of the first invalid UTF-8 sequence, if any.
std::optional<size_t> invalid_utf8_at(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0, which the next line reports as
    // invalid, as it does a sequence cut off by the end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return i;
    // Correct lead and continuation bits are not enough: C0 80 has both and is an overlong form.
    // The complete check runs on this one sequence, so the offset still points at its start.
    if (len > 1 && !support::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

bool has_extension_ci(const fs::path& path, std::string_view ext) {
  const std::string e = path.extension().string();
  // path.extension() includes the dot and `ext` does not, hence the extra one. ".onnx" has 5
  // characters against 4 in "onnx".
  if (e.size() != ext.size() + 1) return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (lower(e[i + 1]) != lower(ext[i])) return false;
  return true;
}

Result<std::string> read_model_binary(const fs::path& path) {
  CORVANE_PROFILE_SPAN(span, "load.read_model_binary");
  auto raw = read_file_bytes(path, "model file");
  if (!raw) return raw;
  if (!has_extension_ci(path, "textproto")) {
    if (span.tracing()) {
      span.add_attribute("bytes", std::to_string(raw->size()));
      span.add_attribute("textproto", "false");
      span.add_attribute("path", fmt::format("\"{}\"", path.string()));
    }
    return raw;
  }
  // Checked ahead of the parser so that the error can give the byte index of the bad sequence.
  if (auto bad = invalid_utf8_at(*raw))
    return invalid_argument(fmt::format(
        "failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: invalid utf-8 sequence at index {}", *bad));
  auto binary = ort::model_proto_from_text(*raw);
  if (!binary) return invalid_argument(fmt::format("failed to parse ONNX protobuf TextFormat: {}", binary.error()));
  if (span.tracing()) {
    span.add_attribute("bytes", std::to_string(binary->size()));
    span.add_attribute("raw_bytes", std::to_string(raw->size()));
    span.add_attribute("textproto", "true");
    span.add_attribute("path", fmt::format("\"{}\"", path.string()));
  }
  return std::move(*binary);
}

namespace {

// Only the model's structure is read: tensor payloads are stepped over, so
// a model with gigabytes of inline weights costs its structure, not a copy.
ModelFileSummary summarize(std::span<const uint8_t> bytes) {
  ModelFileSummary out;
  // The scan and the boundary decode are independent: a failed scan is recorded in its own field
  // and the graph and weights are still filled in.
  auto scan = ostrel::onnx::ScanModelProto::decode(bytes);
  out.scan = scan ? decltype(out.scan)(std::move(*scan)) : tl::unexpected(scan.error().message());
  auto model = ort::decode_boundary(bytes);
  // A decode failure is stored inside the summary, not returned. Callers must therefore test
  // `graph` or `weights` even when read_model_summary succeeds.
  if (!model) {
    out.graph = tl::unexpected(model.error());
    out.weights = tl::unexpected(model.error());
    return out;
  }
  out.graph = ort::model_graph_info(*model);
  out.weights = ort::weight_graph(*model);
  return out;
}

}  // namespace

// Outside the anonymous namespace: ModelSummaryScope::Entries holds it.
struct SummaryKey {
  // The path alone would go stale. A file replaced under the same name normally differs in inode,
  // size or modification time, and so misses the cache.
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const SummaryKey&) const = default;
};

namespace {

std::optional<SummaryKey> summary_key(const fs::path& path) {
  struct stat st {};
  // No key is made for a path that cannot be queried or is not a regular file. The read then goes
  // ahead uncached and reports its own error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SummaryKey{path.string(), st.st_dev, st.st_ino, st.st_size,
                    int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// A plain list searched from the front. The summaries are shared, so one that was handed out
// outlives the scope.
struct ModelSummaryScope::Entries {
  std::vector<std::pair<SummaryKey, std::shared_ptr<const ModelFileSummary>>> items;
};

namespace {
// Points at the entries of the outermost live scope on this thread and owns nothing. Other threads
// see null and do not cache, so no lock is needed.
thread_local ModelSummaryScope::Entries* t_scope = nullptr;
}  // namespace

ModelSummaryScope::ModelSummaryScope() {
  if (t_scope) return;  // an enclosing scope keeps serving
  // Only the outermost scope allocates entries; a nested one keeps entries_ null, which is how the
  // destructor knows it must not clear t_scope.
  entries_ = std::make_unique<Entries>();
  t_scope = entries_.get();
}

ModelSummaryScope::~ModelSummaryScope() {
  // Because t_scope is per thread, a scope has to end on the thread that opened it.
  if (entries_ && t_scope == entries_.get()) t_scope = nullptr;
}

Result<std::shared_ptr<const ModelFileSummary>> read_model_summary(const fs::path& path) {
  CORVANE_PROFILE_SPAN(span, "load.read_model_summary");
  if (has_extension_ci(path, "textproto")) {
    auto binary = read_model_binary(path);
    if (!binary) return tl::unexpected(binary.error());
    // The converted bytes are released on return, so the summary must not keep views into them.
    // Text models take no part in the cache.
    const auto* data = reinterpret_cast<const uint8_t*>(binary->data());
    return std::make_shared<const ModelFileSummary>(summarize({data, binary->size()}));
  }
  // The key is taken before the file is mapped. If the file is replaced in between, the new
  // content is stored under the old key, and the next lookup computes a different key and reads
  // again.
  auto key = t_scope ? summary_key(path) : std::nullopt;
  if (key)
    for (const auto& [k, summary] : t_scope->items)
      if (k == *key) return summary;
  auto mapped = ostrel::loader::MappedFile::map(path.string(), false);
  if (!mapped) {
    const auto kind = mapped.error().kind == ostrel::loader::MapFailure::Kind::NotFound ? ort::IoKind::NotFound
                                                                                        : ort::IoKind::Other;
    return ort::fail(
        OrtError::Io{kind, fmt::format("failed to read model file {}: {}", path.string(), mapped.error().text)});
  }
  // The decode reads straight from the mapping and never touches the
  // payloads' pages.
  auto summary =
      std::make_shared<const ModelFileSummary>(summarize({(*mapped)->data(), static_cast<size_t>((*mapped)->size())}));
  if (key) t_scope->items.emplace_back(std::move(*key), summary);
  return summary;
}

Result<GraphIo> read_graph_io(const fs::path& path, const std::optional<KvSelection>& selection) {
  std::shared_ptr<const ModelFileSummary> summary;
  // Text models are converted here and not through read_model_summary, so that a conversion
  // failure names the path in its message.
  if (has_extension_ci(path, "textproto")) {
    auto text = read_file_bytes(path, "model file");
    if (!text) return tl::unexpected(text.error());
    auto binary = ort::model_proto_from_text(*text);
    if (!binary)
      return invalid_argument(fmt::format("failed to convert textproto model {}: {}", path.string(), binary.error()));
    summary = std::make_shared<const ModelFileSummary>(
        summarize({reinterpret_cast<const uint8_t*>(binary->data()), binary->size()}));
  } else {
    auto read = read_model_summary(path);
    if (!read) {
      // Every read failure becomes an invalid argument here. The bare text is taken out of the
      // original error because message() puts a prefix such as "IO error:" in front, which would
      // then appear inside the new message.
      const auto* arg = read.error().as<OrtError::InvalidArgument>();
      const auto* io = read.error().as<OrtError::Io>();
      return invalid_argument(arg ? arg->text : io ? io->message : read.error().message());
    }
    summary = std::move(*read);
  }
  if (!summary->graph)
    return invalid_argument(
        fmt::format("failed to parse ONNX model {} for graph I/O: {}", path.string(), summary->graph.error()));
  // Points into the summary, which the shared pointer above keeps alive to the end of the
  // function.
  const ort::ModelGraphInfo* model = &*summary->graph;
  if (!model->has_graph) return invalid_argument(fmt::format("ONNX model {} has no graph", path.string()));
  // Without a selection these stay unset, which is different from an empty set: a selection with
  // no names still passes a filter.
  std::optional<std::set<std::string>> wanted_in, wanted_out;
  std::optional<std::map<std::string, std::string>> pairs;
  if (selection) {
    wanted_in = selection->inputs;
    wanted_out = selection->outputs;
    pairs = selection->pairs;
  }
  auto inputs = ort::resolve_graph_inputs(model->inputs, model->initializers, wanted_in);
  if (!inputs) return tl::unexpected(inputs.error());
  // Outputs come second because resolving them takes the resolved inputs along with the
  // output-to-input pairs.
  auto outputs = ort::resolve_graph_outputs(model->outputs, wanted_out, pairs, *inputs);
  if (!outputs) return tl::unexpected(outputs.error());
  std::vector<TensorDecl> ins, outs;
  for (auto& p : *inputs) ins.push_back(TensorDecl{p.name, p.dims, p.element_type});
  for (auto& p : *outputs) outs.push_back(TensorDecl{p.name, p.dims, p.element_type});
  GraphIo io = GraphIo::from_decls(std::move(ins), std::move(outs));
  io.attention_kv = model->attention_kv;
  return io;
}

Result<GraphIo> map_kv_io(const fs::path& path, const std::vector<std::string>& kv_inputs,
                          const std::vector<std::string>& kv_outputs) {
  // The two lists are matched by position, so unequal lengths leave a name without a partner.
  if (kv_inputs.size() != kv_outputs.size())
    return invalid_argument(fmt::format("KV input/output mapping length mismatch: {} inputs, {} outputs",
                                        kv_inputs.size(), kv_outputs.size()));
  KvSelection sel;
  sel.inputs.insert(kv_inputs.begin(), kv_inputs.end());
  sel.outputs.insert(kv_outputs.begin(), kv_outputs.end());
  // Keyed by output name: outputs {"present.0"} with inputs {"past.0"} give pairs["present.0"] =
  // "past.0". If an output name is repeated, its last input wins.
  for (size_t i = 0; i < kv_outputs.size(); ++i) sel.pairs[kv_outputs[i]] = kv_inputs[i];
  return read_graph_io(path, sel);
}

// Computes two totals. file_bytes adds the model file and its name-prefixed siblings, and is the
// answer when the graph cannot be read. Otherwise the result is the external data the graph refers
// to plus the model file itself. Errors do not surface; at worst the result is 0.
uint64_t estimate_model_weight_bytes(const fs::path& path) {
  // Sticks at the maximum instead of wrapping, so an absurd size cannot turn into a small
  // estimate.
  auto sat_add = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  uint64_t file_bytes = 0;
  const std::string name = path.filename().string();
  if (!name.empty() && support::is_valid_utf8(name)) {
    std::error_code ec;
    const uint64_t own = fs::file_size(path, ec);
    file_bytes = ec ? 0 : own;
    if (!path.parent_path().empty()) {
      const fs::path parent = path.parent_path();
      for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // For model.onnx this keeps model.onnx.data and model.onnx_data. The model file itself is
        // dropped by the length test, since it was counted above.
        if (!support::is_valid_utf8(entry) || entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0)
          continue;
        // A longer name that ends in .onnx again is treated as another model, not as this one's
        // data.
        if (entry.size() >= 5 && entry.compare(entry.size() - 5, 5, ".onnx") == 0) continue;
        std::error_code sec;
        // is_regular_file follows links, so symbolic links have to be ruled out separately.
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        const uint64_t size = it->file_size(sec);
        if (!sec) file_bytes = sat_add(file_bytes, size);
      }
    }
  }
  auto summary = read_model_summary(path);
  if (!summary || !(*summary)->graph) return file_bytes;
  uint64_t referenced = (*summary)->graph->external_bytes;
  std::error_code ec;
  const uint64_t own = fs::file_size(path, ec);
  if (!ec) referenced = sat_add(referenced, own);
  if (referenced > 0 && referenced < file_bytes) {
    const uint64_t unreferenced = file_bytes - referenced;
    uint64_t tenfold = 0;
    if (__builtin_mul_overflow(unreferenced, uint64_t{10}, &tenfold)) tenfold = UINT64_MAX;
    // Warns when more than a tenth of the bytes on disk is unreferenced. With 1000 bytes on disk
    // and 850 referenced, 150 * 10 exceeds 1000 and warns; with 950 referenced, 500 does not. The
    // returned value is the same either way.
    if (tenfold > file_bytes)
      runtime_config::warn(kTargetLoader,
                           "external data contains unreferenced regions; using referenced bytes as the weight total. "
                           "Repacking the export would reclaim this on disk",
                           {{"model", path.string()},
                            {"file_bytes", std::to_string(file_bytes)},
                            {"referenced_bytes", std::to_string(referenced)},
                            {"unreferenced_bytes", std::to_string(unreferenced)}});
  }
  return referenced;
}

OrtError model_directory_missing_error(const fs::path& dir) {
  return OrtError{OrtError::InvalidArgument{fmt::format("model directory does not exist: {}", dir.string())}};
}

Result<fs::path> resolve_model_relative_file(const fs::path& dir, const std::string& relative, const std::string& label) {
  const fs::path rel(relative);
  // This first test looks only at the text of the path. Any ".." part is refused, even in
  // "a/../b", which would stay inside the directory.
  bool escapes = rel.is_absolute() || rel.has_root_directory();
  for (const auto& part : rel)
    if (part == "..") escapes = true;
  if (escapes)
    return invalid_argument(
        fmt::format("{} path must be relative to the model directory without '..': {}", label, relative));
  const fs::path joined = dir / rel;
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file test
  // below then rejects it.
  const int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return ort::fail(OrtError::Io{ort::IoKind::NotFound, fmt::format("{} file not found: {}", label, joined.string())});
  }
  // A symbolic link inside the directory may still point outside it: check
  // where the opened file really is.
  std::error_code ec;
  // The kernel's link for an open descriptor gives the resolved path of the file, so it has to be
  // read before the descriptor is closed.
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  ::close(fd);
  const fs::path root = fs::canonical(dir, ec);
  // canonical resets ec when it succeeds, so a failed read_symlink shows only as an empty `real`.
  if (ec || real.empty())
    return ort::fail(OrtError::Io{ort::IoKind::NotFound, fmt::format("{} file not found: {}", label, joined.string())});
  const std::string r = real.string();
  // The trailing slash makes the prefix end at a folder boundary: "/m" alone would also match
  // "/m2/x", while "/m/" does not. The root directory already ends in one.
  const std::string base = root.string() == "/" ? std::string("/") : root.string() + "/";
  if (r.compare(0, base.size(), base) != 0)
    return invalid_argument(
        fmt::format("{} path resolves outside the model directory: {} (opened {})", label, relative, r));
  return joined;
}

}  // namespace corvane::decode
