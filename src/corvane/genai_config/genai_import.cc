/*
 * Turns a package's genai_config.json into synthesized inference metadata, refusing the import
 * when the document carries keys the metadata cannot express, unless the caller accepts the loss.
 * A directory lookup leads to a bounded file read, then a generic and a typed reading of the same
 * JSON document, then key accounting and synthesis. The accounting walks the document against two
 * static pattern tables and reports what the first one does not cover. Failures travel as
 * GenAiImportError values, so an earlier step's error ends the import before the next step runs.
 */
#include "corvane/genai_config/genai_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/reader.h"
#include "support/env.h"

namespace corvane::genai_config {
namespace fs = std::filesystem;

// Picks the text by the alternative held in kind_. The last branch takes whatever is not Read,
// Parse or UnrepresentedKeys and formats its `what`, so a new alternative needs its own branch
// above unless that wording suits it.
std::string GenAiImportError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Read>) {
          return fmt::format("failed to read genai_config.json: {}", k.error);
        } else if constexpr (std::is_same_v<K, Parse>) {
          return fmt::format("failed to parse genai_config.json: {}", k.error);
        } else if constexpr (std::is_same_v<K, UnrepresentedKeys>) {
          return fmt::format(
              "genai_config.json carries facts the inference-metadata contract does not represent: {}. Why: import "
              "is one-way and fail-closed, so a dropped key never silently changes what a package means. How to "
              "fix: re-export the package with a native inference_metadata.yaml that declares these facts, or "
              "re-run the import with --allow-lossy to accept and record the loss",
              k.keys);
        } else {
          return fmt::format(
              "cannot synthesize compatibility pipeline metadata: missing required semantics: {}. Why: "
              "compatibility loading is allowed only when genai_config.json, config.json, processor config, and "
              "ONNX graph interfaces explicitly describe every pipeline, preprocessing, position, KV-cache, and "
              "fixed-state behavior; the loader never guesses from model.type or a model name. How to fix: "
              "regenerate the package with native inference_metadata.json (preferred), or export a complete "
              "compatibility package that declares the missing facts",
              k.what);
        }
      },
      kind_);
}

// All or nothing: the first bad id fails the whole list and is named in the error together with
// `key`. Order and duplicates are kept, and an empty list gives an empty result.
ImportResult<std::vector<std::uint32_t>> check_eos_token_ids(const std::vector<std::int64_t>& ids,
                                                             std::string_view key) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    // The range test has to come before the narrowing cast, which would turn -1 into 4294967295.
    // That value itself is the largest id accepted; 4294967296 is refused.
    if (id < 0 || id > std::int64_t{UINT32_MAX})
      return tl::unexpected(GenAiImportError::missing(
          fmt::format("genai_config.json declares invalid negative or out-of-range {} {}", key, id)));
    out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

// ---- key accounting -----------------------------------------------------------

namespace {

// Patterns whose whole subtree counts as handled, so nothing beneath a match is reported. List a
// key here only when the import deals with it, because a listed key is dropped without a word.
// Array indices are path segments too: in `model.decoder.pipeline.*.*.filename` the path
// `model.decoder.pipeline.0.stage.filename` matches, the stars taking `0` and `stage`. A new entry
// also needs the array size raised.
constexpr std::array<std::string_view, 81> kConsumedKeys{
    "model.type", "model.context_length", "model.vocab_size", "model.pad_token_id", "model.bos_token_id",
    "model.eos_token_id", "model.sep_token_id", "model.decoder_start_token_id", "model.image_token_id",
    "model.video_token_id", "model.vision_start_token_id", "model.decoder.filename", "model.decoder.head_size",
    "model.decoder.num_attention_heads", "model.decoder.num_key_value_heads", "model.decoder.num_hidden_layers",
    "model.decoder.inputs.input_ids", "model.decoder.inputs.inputs_embeds", "model.decoder.inputs.attention_mask",
    "model.decoder.inputs.position_ids", "model.decoder.inputs.past_key_names",
    "model.decoder.inputs.past_value_names", "model.decoder.inputs.past_names",
    "model.decoder.inputs.cross_past_key_names", "model.decoder.inputs.cross_past_value_names",
    "model.decoder.inputs.encoder_hidden_states", "model.decoder.inputs.targets",
    "model.decoder.inputs.lstm_hidden_state", "model.decoder.inputs.lstm_cell_state", "model.decoder.outputs.logits",
    "model.decoder.outputs.present_key_names", "model.decoder.outputs.present_value_names",
    "model.decoder.outputs.present_names", "model.decoder.pipeline.*.*.filename", "model.decoder.pipeline.*.*.inputs",
    "model.decoder.pipeline.*.*.outputs", "model.encoder.filename", "model.encoder.num_attention_heads",
    "model.encoder.num_hidden_layers", "model.encoder.inputs.input_ids", "model.encoder.inputs.audio_features",
    "model.encoder.inputs.attention_mask", "model.encoder.outputs.encoder_hidden_states",
    "model.encoder.outputs.cross_present_key_names", "model.encoder.outputs.cross_present_value_names",
    "model.embedding.filename", "model.embedding.inputs.input_ids", "model.embedding.inputs.image_features",
    "model.embedding.inputs.audio_features", "model.embedding.outputs.inputs_embeds", "model.vision.filename",
    "model.vision.config_filename", "model.vision.spatial_merge_size", "model.vision.patch_size",
    "model.vision.inputs.pixel_values", "model.vision.inputs.image_sizes", "model.vision.inputs.image_grid_thw",
    "model.vision.outputs.image_features", "model.speech.filename", "model.speech.inputs.audio_embeds",
    "model.speech.inputs.attention_mask", "model.speech.outputs.audio_features", "model.joiner.filename",
    "model.joiner.inputs.encoder_outputs", "model.joiner.inputs.decoder_outputs", "model.joiner.outputs.logits",
    "model.vad.filename", "search.past_present_share_buffer", "search.max_length", "search.min_length",
    "search.do_sample", "search.temperature", "search.top_k", "search.top_p", "search.repetition_penalty",
    "search.num_beams", "search.num_return_sequences", "search.length_penalty", "search.no_repeat_ngram_size",
    "search.diversity_penalty", "search.early_stopping"};

// Reasons shared by several families below. They end up in parentheses after the key in the error
// text, so they are worded to read on from it.
constexpr std::string_view kSessionPolicy = "execution provider, device, and session tuning are runtime deployment policy";
constexpr std::string_view kHiddenWidth =
    "hidden width is a graph-visible tensor dimension; the contract declares attention shape and reads widths from "
    "the model's own ONNX ABI";
constexpr std::string_view kEncoderShape =
    "encoder self-attention shape stays inside the encoder graph; the contract declares only the attention shape "
    "that sizes the KV state a decoder carries";
constexpr std::string_view kConformer =
    "Conformer NeMo streaming caches have no declared state kind in this contract yet";

// A key pattern, in the same syntax as the consumed keys, with the reason shown to the user when
// it is refused.
struct Family {
  std::string_view pattern;
  std::string_view reason;
};
// Known keys that are refused with an explanation. Leaving a family out does not let its keys
// through: they are still reported, leaf by leaf and without a reason.
constexpr std::array<Family, 19> kUnrepresentedFamilies{{
    {"model.decoder.session_options", kSessionPolicy},
    {"model.encoder.session_options", kSessionPolicy},
    {"model.embedding.session_options", kSessionPolicy},
    {"model.vision.session_options", kSessionPolicy},
    {"model.speech.session_options", kSessionPolicy},
    {"model.decoder.run_options", "per-run execution tuning is runtime deployment policy"},
    {"model.kv_cache",
     "KV allocator, paging, and storage mode are runtime deployment policy; graph-visible state representation is "
     "inferred from the graph ABI instead"},
    {"model.decoder.inputs.block_table",
     "paged-attention block tables are a kernel/runtime varlen ABI, not package metadata"},
    {"model.decoder.inputs.slot_mapping",
     "paged-attention slot mapping is a kernel/runtime varlen ABI, not package metadata"},
    {"model.decoder.inputs.cache_indirection",
     "beam cache indirection is a runtime-minted row selection, never serialized metadata"},
    {"model.decoder.outputs.output_cross_qk_names", "cross-attention QK export is a diagnostic surface the runtime owns"},
    {"model.decoder.inputs.cache_last_channel", kConformer},
    {"model.decoder.inputs.cache_last_time", kConformer},
    {"model.decoder.inputs.rnn_states", "RNN decoder state has no declared state kind in this contract yet"},
    {"model.decoder.hidden_size", kHiddenWidth},
    {"model.encoder.hidden_size", kHiddenWidth},
    {"model.encoder.head_size", kEncoderShape},
    {"model.encoder.num_key_value_heads", kEncoderShape},
    {"model.vision.tokens_per_second", "video temporal sampling rate has no declared field in this contract yet"},
}};

// A pattern of n segments matches every path of at least n segments whose
// first n agree ("*" standing for any one).
bool key_path_matches(std::string_view pattern, const std::vector<std::string_view>& path) {
  // `k` counts the segments matched so far and `pos` is where the next pattern segment starts.
  std::size_t k = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = pattern.find('.', pos);
    std::string_view seg = pattern.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A path shorter than the pattern is no match: `model` does not match `model.kv_cache`. This
    // is what makes the walk descend through the parents of a listed key.
    if (k >= path.size()) return false;
    if (seg != "*" && seg != path[k]) return false;
    ++k;
    // The pattern is used up, so deeper path segments do not matter: `model.kv_cache` also matches
    // `model.kv_cache.blocks.size`.
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

std::string dotted(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k) out += '.';
    out += path[k];
  }
  return out;
}

// Depth-first walk that collects the dotted paths of keys no consumed pattern covers. It borrows
// the document and holds views in path_, so the document must outlive the walk.
class KeyWalk {
 public:
  explicit KeyWalk(const metadata::Document& doc) : doc_(doc) {}

  void walk(metadata::NodeId id) {
    using metadata::NodeKind;
    // The root has an empty path and nothing to match, so it goes straight to its children.
    if (!path_.empty()) {
      // Consumed patterns are tried before the families, so a path matching both would count as
      // handled.
      for (std::string_view p : kConsumedKeys)
        if (key_path_matches(p, path_)) return;
      for (const Family& f : kUnrepresentedFamilies)
        if (key_path_matches(f.pattern, path_)) {
          // Reports the path at which the family first matches and stops there. A
          // `session_options` mapping with ten members gives one entry, not ten.
          found_.push_back(dotted(path_));
          return;
        }
    }
    const metadata::Node& n = doc_.node(id);
    // An empty sequence skips this branch, as an empty mapping skips the next, and is reported as
    // a leaf at the end; otherwise an unknown key holding `[]` would vanish unnoticed.
    if (n.kind == NodeKind::Sequence && n.count > 0) {
      for (std::uint32_t k = 0; k < n.count; ++k) {
        // path_ keeps a view of this string, so it must stay alive until the pop_back after the
        // recursive call.
        std::string index = std::to_string(k);
        path_.push_back(index);
        walk(doc_.child(n, k));
        path_.pop_back();
      }
      return;
    }
    if (n.kind == NodeKind::Mapping && n.count > 0) {
      // A repeated key holds its last value at its first place, as a generic
      // JSON object does.
      const std::uint32_t entries = metadata::Document::length(n);
      std::vector<std::pair<std::string_view, metadata::NodeId>> members;
      // Children alternate between key and value: entry 1 has its key at child 2 and its value at
      // child 3. For `{"a":1,"b":2,"a":3}` the members become a=3, b=2, and the overwritten value
      // is not walked.
      for (std::uint32_t e = 0; e < entries; ++e) {
        std::string_view key = doc_.str(doc_.node(doc_.child(n, 2 * e)));
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (it != members.end())
          it->second = doc_.child(n, 2 * e + 1);
        else
          members.emplace_back(key, doc_.child(n, 2 * e + 1));
      }
      for (const auto& [key, value] : members) {
        path_.push_back(key);
        walk(value);
        path_.pop_back();
      }
      return;
    }
    // A scalar or empty container that no pattern covers is reported whatever its value, null
    // included. A root that is itself a scalar or empty has no path and reports nothing.
    if (!path_.empty()) found_.push_back(dotted(path_));
  }

  // Sorted by bytes, so index 10 comes before index 2, and free of duplicates. The list is moved
  // out, so call this once, after the walk.
  std::vector<std::string> take() {
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return std::move(found_);
  }

 private:
  const metadata::Document& doc_;
  std::vector<std::string_view> path_;
  std::vector<std::string> found_;
};

}  // namespace

// The paths come back bare, without reasons. A document without a root has nothing to walk and
// gives an empty list.
std::vector<std::string> collect_unrepresented_genai_keys(const metadata::Document& document) {
  if (document.root == metadata::kNoNode) return {};
  KeyWalk walk(document);
  walk.walk(document.root);
  return walk.take();
}

// Splits the dotted key back into segments and returns the reason of the first family that
// matches. Nothing is returned for a key that is merely unknown. The view points at static text
// and stays valid after `key` is gone.
std::optional<std::string_view> unrepresented_key_reason(std::string_view key) {
  std::vector<std::string_view> path;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = key.find('.', pos);
    path.push_back(key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  for (const Family& f : kUnrepresentedFamilies)
    if (key_path_matches(f.pattern, path)) return f.reason;
  return std::nullopt;
}

// One entry per key in the same order, with the reason in parentheses where a family supplies one
// and the bare key otherwise.
std::vector<std::string> report_unrepresented_genai_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    auto reason = unrepresented_key_reason(k);
    out.push_back(reason ? fmt::format("{} ({})", k, *reason) : k);
  }
  return out;
}

// ---- entry points ---------------------------------------------------------------

std::optional<fs::path> find_genai_config(const fs::path& dir) {
  // Joined by hand so that `/pkg` and `/pkg/` give the same path. An empty directory gives the
  // bare file name, which is resolved against the working directory.
  std::string p = dir.string();
  if (!p.empty() && p.back() != '/') p += '/';
  p += "genai_config.json";
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as no config
  // at all. Symbolic links are followed.
  if (fs::is_regular_file(p, ec) && !ec) return fs::path(p);
  return std::nullopt;
}

std::optional<ImportResult<GenAiImport>> import_genai_config_in_dir(const fs::path& dir,
                                                                     const std::optional<DecoderGraphPorts>& graph,
                                                                     bool allow_lossy) {
  // The outer optional answers whether there is a config and the inner result whether it imported.
  // An empty return therefore means the file was not found, not that it failed.
  auto path = find_genai_config(dir);
  if (!path) return std::nullopt;
  return import_genai_config_file(*path, graph, allow_lossy);
}

namespace {

// Returns the bare unexpected, which converts to an ImportResult of whichever value type the
// caller returns.
tl::unexpected<GenAiImportError> read_error(std::string text) {
  return tl::unexpected(GenAiImportError(GenAiImportError::Read{std::move(text)}));
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Opened once; the size cap is checked on the opened file before anything is
// read and again while reading, so a file that grows cannot get past it.
ImportResult<std::string> read_genai_config_bytes(const fs::path& path) {
  const std::string& name = path.native();
  // c_str() ends at the first NUL for the system call, so without this check a shortened path, and
  // so a different file, would be opened.
  if (name.find('\0') != std::string::npos) return read_error("file name contains a NUL byte");
  // Non-blocking, so that a FIFO put in the file's place cannot stall the
  // load; only a regular file is read.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return read_error(os_error(errno));
  // Closes the descriptor on each return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the type and size belong to the file
  // that will be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return read_error(os_error(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here; EISDIR gives it the
  // system's usual wording.
  if (S_ISDIR(st.st_mode)) return read_error(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_error("not a regular file");
  const auto too_large = [] {
    return read_error(fmt::format("the file is larger than {} bytes", kMaxGenAiConfigBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxGenAiConfigBytes) return too_large();
  std::string text;
  std::size_t done = 0;
  // One spare byte lets the end be seen without growing the buffer: for 100 bytes the buffer is
  // 101, the first full read leaves one byte free and the next read returns 0.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // The buffer is full only when the file holds more than fstat reported. Growth stops one byte
    // past the cap, which is enough to prove the file too large. Below that point the resize adds
    // at least one byte, so a read is not asked for zero bytes and its 0 does not pass for the end
    // of the file.
    if (done == text.size()) {
      if (done > kMaxGenAiConfigBytes) return too_large();
      text.resize(std::min<std::size_t>(done + 65536, kMaxGenAiConfigBytes + 1));
    }
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; `done` is unchanged, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      return read_error(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kMaxGenAiConfigBytes) return too_large();
  // Cuts off the unused tail, which would otherwise reach the parser as NUL bytes. It also covers
  // a file that shrank after fstat.
  text.resize(done);
  // Checked before any parsing, so bad encoding is reported as a read failure and not as a parse
  // failure.
  if (!support::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

ImportResult<GenAiImport> import_genai_config_file(const fs::path& path, const std::optional<DecoderGraphPorts>& graph,
                                                   bool allow_lossy) {
  auto text = read_genai_config_bytes(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  const metadata::Document doc = metadata::load_json_text(*text);
  // The generic reading covers the whole text, skipped values included, so a
  // syntax fault or a nesting too deep anywhere is refused first.
  metadata::ReadOptions options;
  options.track_path = false;
  if (auto any = metadata::read_document(doc, metadata::types::kAny, options); !any)
    return tl::unexpected(GenAiImportError::parse(any.error().text()));
  // The typed reading yields the config that synthesis works from. Its errors are wrapped as
  // Parse, like those of the generic reading.
  auto config = read_genai_config(doc);
  if (!config) return tl::unexpected(GenAiImportError::parse(std::move(config.error())));
  // The document goes along with the config because key accounting runs on the document's own
  // keys.
  return import_genai_config(*config, doc, graph, allow_lossy);
}

ImportResult<GenAiImport> import_genai_config(const GenAiConfig& config, const metadata::Document& document,
                                              const std::optional<DecoderGraphPorts>& graph, bool allow_lossy) {
  // Accounting precedes synthesis, so a package with both unrepresented keys and missing facts is
  // refused for the keys first.
  std::vector<std::string> dropped = collect_unrepresented_genai_keys(document);
  // `allow_lossy` waives this refusal alone; missing semantics still fail the synthesis below.
  if (!dropped.empty() && !allow_lossy)
    return tl::unexpected(GenAiImportError(
        GenAiImportError::UnrepresentedKeys{fmt::format("{}", fmt::join(report_unrepresented_genai_keys(dropped), ", "))}));
  auto metadata = synthesize_inference_metadata(config, graph);
  if (!metadata) return tl::unexpected(std::move(metadata.error()));
  // The dropped paths travel with the metadata so that the caller can record an accepted loss. The
  // list is empty when nothing was lost.
  return GenAiImport{std::move(*metadata), std::move(dropped)};
}

}  // namespace corvane::genai_config
