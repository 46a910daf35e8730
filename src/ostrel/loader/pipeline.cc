/*
 * Turns a model file or a span of model bytes into a checked graph paired with its weight store.
 * load_model_from_path reads the file, converting the text form to binary, and load_model takes
 * the bytes through the stages in a fixed order, each failure returning at once. The order
 * matters: weights are loaded while the decoded model still exists, overridable initializers are
 * set aside once all data is installed, and the model checks and shape inference run on a graph
 * whose structure has passed. Process-wide hooks, guarded by one mutex, can replace the Einsum
 * check and the shape inference.
 */
#include "ostrel/loader/pipeline.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "ostrel/loader/einsum_check.h"
#include "ostrel/loader/graph_builder.h"
#include "ostrel/loader/model_validation.h"
#include "ostrel/loader/path_policy.h"
#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/text_format.h"
#include "ostrel/tracer/span.h"

namespace ostrel::loader {

namespace {

using onnx::LoadError;
using tracer::SpanFields;
using tracer::TraceSpan;

struct Hooks {
  std::mutex mu;
  ShapeInferenceCheck shape_inference;
  EinsumCheck einsum;
};

// Built on first use, which C++ performs once even when threads race, so a check can also be
// installed during the static initialization of another source file.
Hooks& hooks() {
  static Hooks h;
  return h;
}

// Returns a copy made under the lock. The caller then runs the check unlocked, so a slow check
// holds up no other load and may itself install a hook without deadlocking.
template <typename F>
F hook(F Hooks::*member) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  return hooks().*member;
}

// Graph-valued attributes are accepted on If, Loop and Scan of the default domain and refused on
// other nodes. A graph's own nodes are looked at before its subgraphs, so the outermost offender
// is the one reported.
tl::expected<void, LoadError> check_control_flow(const ir::Graph& graph) {
  for (const auto& node : graph.nodes) {
    std::optional<std::string> first_graph_attr;
    for (const auto& [name, value] : node.attributes) {
      if (value.is<ir::AttributeValue::Graph>() || value.is<ir::AttributeValue::Graphs>()) {
        first_graph_attr = name;  // the map is ordered: the first is the smallest
        break;
      }
    }
    if (!first_graph_attr) continue;
    bool control_flow = node.domain.empty() && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan");
    if (!control_flow) {
      return tl::unexpected(LoadError(LoadError::UnsupportedControlFlow{
          node.op_type, node_display_name(node), domain_display(node.domain), *first_graph_attr}));
    }
  }
  for (const auto& [key, sub] : graph.subgraphs) {
    if (auto r = check_control_flow(*sub); !r) return r;
  }
  return {};
}

// The same table is passed down through the recursion, so nodes in subgraphs are held to the
// imports of the graph the check started from, not to those of their own graph.
tl::expected<void, LoadError> check_opsets_against(const ir::Graph& graph,
                                                   const std::map<std::string, uint64_t, std::less<>>& table) {
  for (const auto& node : graph.nodes) {
    if (table.empty() || !table.count(node.domain)) {
      return tl::unexpected(LoadError(LoadError::MissingOpsetImport{node.op_type, node_display_name(node),
                                                                    domain_display(node.domain)}));
    }
  }
  for (const auto& [key, sub] : graph.subgraphs) {
    if (auto r = check_opsets_against(*sub, table); !r) return r;
  }
  return {};
}

tl::expected<void, LoadError> check_dangling_inputs(const ir::Graph& graph) {
  for (const auto& node : graph.nodes) {
    for (const auto& input : node.inputs) {
      // An unset input is an optional one the node leaves out.
      if (!input) continue;
      const ir::Value* value = graph.try_value(*input);
      if (value == nullptr || value->producer) continue;
      // Without a producer, a value must get its data from the caller or from an initializer;
      // otherwise nothing would ever fill it.
      if (value->is_graph_input || graph.initializers.count(*input)) continue;
      return tl::unexpected(LoadError(LoadError::DanglingTensorRef{
          node.op_type, node_display_name(node), domain_display(node.domain), value_display_name(graph, *input)}));
    }
  }
  return {};
}

tl::expected<void, LoadError> check_initializer_producers(const ir::Graph& graph) {
  std::vector<ir::ValueId> ids;
  for (const auto& [id, data] : graph.initializers) ids.push_back(id);
  // Sorted so that, with several offenders, the one with the smallest id is reported whatever
  // order the container yields.
  std::sort(ids.begin(), ids.end());
  for (ir::ValueId id : ids) {
    const ir::Value* value = graph.try_value(id);
    if (value == nullptr || !value->producer) continue;
    const ir::Node* producer = graph.try_node(*value->producer);
    // The producer's id may not resolve to a node; the error then names it by index instead of
    // dereferencing null.
    std::string node = producer ? node_display_name(*producer) : fmt::format("<node #{}>", value->producer->index);
    return tl::unexpected(LoadError(LoadError::InitializerHasProducer{value_display_name(graph, id), node}));
  }
  return {};
}

// Model files may name anything; only a regular file has a size to read by.
class ModelFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "model file"; }
  std::string message(int) const override { return "not a regular file"; }
};

// Error codes compare their categories by address, so there has to be a single instance.
const std::error_category& model_file_category() {
  static const ModelFileCategory category;
  return category;
}

// The largest binary model protobuf can encode.
constexpr uint64_t kProtobufLimit = uint64_t{1} << 31;

// Reads a whole regular file by its size; `Io` carries the OS error. A binary
// model past the protobuf limit is refused before anything is read.
tl::expected<std::vector<uint8_t>, LoadError> read_file_by_size(const std::string& path, bool binary) {
  auto io_error = [&](std::error_code code) { return tl::unexpected(LoadError(LoadError::Io{path, code})); };
  // Non-blocking, so that naming a FIFO cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // errno goes into the error code before the error object is built and before the descriptor is
  // closed, as either could overwrite it.
  if (fd < 0) return io_error(std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    // Closes the descriptor on each return path below, including the early error returns.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor, not the path, so the size belongs to the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return io_error(std::error_code(errno, std::generic_category()));
  // A directory can be opened read-only without error, so it is caught here and reported with the
  // usual system code.
  if (S_ISDIR(st.st_mode)) return io_error(std::error_code(EISDIR, std::generic_category()));
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return io_error(std::error_code(1, model_file_category()));
  const auto size = static_cast<uint64_t>(st.st_size);
  // A file of exactly 2147483648 bytes still passes; one byte more is refused. The text form has
  // no such limit, since its size says little about the size of the binary it converts to.
  if (binary && size > kProtobufLimit) {
    return tl::unexpected(LoadError(LoadError::ProtobufParse{
        fmt::format("model file {} of {} bytes exceeds the 2 GiB protobuf limit", path, size)}));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    // read may deliver less than asked, so each round continues at filled. Bytes appended to the
    // file after fstat are not read, because the buffer keeps the size seen then.
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;  // the file shrank since fstat
    filled += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes left at the end when the file turned out shorter than its reported
  // size.
  bytes.resize(filled);
  return bytes;
}

}  // namespace

tl::expected<std::vector<uint8_t>, LoadError> read_model_file(const std::string& path, bool binary) {
  return read_file_by_size(path, binary);
}

std::string node_display_name(const ir::Node& node) {
  return node.name.empty() ? fmt::format("<unnamed node #{}>", node.id.index) : node.name;
}

// An id the graph does not know and a value without a name get the same placeholder, so error
// paths can call this with any id.
std::string value_display_name(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* value = graph.try_value(id);
  if (value != nullptr && value->name) return *value->name;
  return fmt::format("<anonymous value #{}>", id.index);
}

std::string domain_display(std::string_view domain) { return domain.empty() ? "ai.onnx" : std::string(domain); }

// Installing an empty function removes the hook, and loads go back to the check passed by their
// caller.
void install_shape_inference_check(ShapeInferenceCheck check) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().shape_inference = std::move(check);
}

// An empty function brings back check_einsum_nodes.
void install_einsum_check(EinsumCheck check) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().einsum = std::move(check);
}

tl::expected<void, LoadError> check_opset_imports(const ir::Graph& graph) {
  return check_opsets_against(graph, graph.opset_imports);
}

tl::expected<void, LoadError> check_loaded_graph(const ir::Graph& graph) {
  if (auto r = check_opset_imports(graph); !r) return r;
  // An installed check replaces the built-in rule; the two never both run.
  if (auto einsum = hook(&Hooks::einsum)) {
    if (auto r = einsum(graph); !r) return r;
  } else if (auto r = check_einsum_nodes(graph, graph.opset_imports); !r) {
    return r;
  }
  if (auto r = check_control_flow(graph); !r) return r;
  if (auto r = check_dangling_inputs(graph); !r) return r;
  return check_initializer_producers(graph);
}

// Walks the bytes one sequence at a time and describes the first bad one. A sequence is incomplete
// when the input ends inside it and invalid when a byte that is present cannot belong there. For
// 41 E2 82 the letter is skipped, E2 asks for three bytes, 82 fits and the third is absent:
// incomplete from index 1.
std::optional<std::string> utf8_error_text(std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size()) {
    uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start); };
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    // Width 0 covers stray continuation bytes (80 to BF), C0 and C1, which could only start
    // overlong forms, and F5 upward, which lies beyond U+10FFFF.
    int width = (first >= 0xC2 && first <= 0xDF) ? 2 : (first >= 0xE0 && first <= 0xEF) ? 3 : (first >= 0xF0 && first <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(1);
    if (i + 1 >= v.size()) return incomplete();
    uint8_t second = v[i + 1];
    bool second_ok;
    if (width == 2) {
      second_ok = cont(second);
    } else if (width == 3) {
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
      // encode a surrogate.
      second_ok = (first == 0xE0) ? (second >= 0xA0 && second <= 0xBF)
                  : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                    : cont(second);
    } else {
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
      // U+10FFFF.
      second_ok = (first == 0xF0) ? (second >= 0x90 && second <= 0xBF)
                  : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                    : cont(second);
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + k >= v.size()) return incomplete();
      // k counts the bytes that did fit: F0 9F 41 fails at k = 2 and is reported as an invalid
      // sequence of 2 bytes.
      if (!cont(v[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

tl::expected<std::vector<uint8_t>, LoadError> read_model_binary(const std::string& path) {
  auto span = TraceSpan::start("load.read_model_binary", "load");
  // The name alone decides the format; the content is not probed.
  const bool textproto = has_textproto_extension(path);
  auto raw = read_file_by_size(path, !textproto);
  if (!raw) return raw;
  if (!textproto) {
    span.record(SpanFields().with_u64("bytes", raw->size()).with_bool("textproto", false).with_string("path", path));
    return raw;
  }
  // Checked ahead of the parser so that the error can give the index of the offending byte.
  if (auto bad = utf8_error_text(*raw)) {
    return tl::unexpected(LoadError(LoadError::TextProtoParse{fmt::format("model is not valid UTF-8: {}", *bad)}));
  }
  auto binary = onnx::parse_text_format_model(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!binary) return tl::unexpected(binary.error());
  std::vector<uint8_t> bytes(binary->begin(), binary->end());
  // "bytes" is the size after conversion and "raw_bytes" the size of the text on disk. Failed
  // reads return earlier and record no fields.
  span.record(SpanFields()
                  .with_u64("bytes", bytes.size())
                  .with_u64("raw_bytes", raw->size())
                  .with_bool("textproto", true)
                  .with_string("path", path));
  return bytes;
}

tl::expected<LoadedModel, LoadError> load_model_from_path(const std::string& path,
                                                          const ShapeInferenceCheck& shape_inference) {
  auto bytes = read_model_binary(path);
  if (!bytes) return tl::unexpected(bytes.error());
  // The buffer is ordinary memory owned by this function, so bytes_are_mapping keeps its default
  // of false. It outlives the call that borrows it.
  return load_model(*bytes, model_dir_of(path), FunctionPredicate(), shape_inference);
}

tl::expected<LoadedModel, LoadError> load_model(std::span<const uint8_t> bytes, std::string_view model_dir,
                                                const FunctionPredicate& predicate,
                                                const ShapeInferenceCheck& shape_inference, bool bytes_are_mapping) {
  // Declared outside the stage blocks because later stages still read it. Each block limits a span
  // to its own stage, and fields are recorded only once that stage has succeeded.
  onnx::ModelProto model;
  {
    auto span = TraceSpan::start("load.parse_model", "load");
    auto decoded = bytes_are_mapping ? onnx::decode_mapped_model_bytes(bytes) : onnx::decode_model_bytes(bytes);
    if (!decoded) return tl::unexpected(decoded.error());
    model = std::move(*decoded);
    span.record(SpanFields().with_u64("bytes", bytes.size()));
  }
  {
    auto span = TraceSpan::start("load.validate_model_proto", "load");
    if (auto r = validate_model(model); !r) return tl::unexpected(r.error());
    span.record(SpanFields()
                    .with_u64("graph_count", model.graph ? 1 : 0)
                    .with_u64("metadata_props", model.metadata_props.size()));
  }
  BuiltGraph built;
  {
    auto span = TraceSpan::start("load.build_graph", "load");
    auto b = build_graph(model, predicate);
    if (!b) return tl::unexpected(b.error());
    built = std::move(*b);
    const ir::Graph& g = built.graph;
    span.record(SpanFields()
                    .with_u64("nodes", g.nodes.len())
                    .with_u64("values", g.values.len())
                    .with_u64("inputs", g.inputs.size())
                    .with_u64("outputs", g.outputs.size())
                    .with_u64("initializers", g.initializers.size()));
  }
  ir::Graph& graph = built.graph;
  // check_loaded_graph repeats this check later; running it here lets a missing import end the
  // load before any weights are loaded.
  if (auto r = check_opset_imports(graph); !r) return tl::unexpected(r.error());

  auto weights = std::make_shared<ExternalWeights>();
  {
    auto span = TraceSpan::start("load.external_weights", "load");
    // Needs both the decoded model and the names gathered by build_graph, so it has to precede the
    // reset of model below.
    auto w = load_external_weights(model, model_dir, built.names);
    if (!w) return tl::unexpected(w.error());
    *weights = std::move(*w);
    // Tallied before the inline entries are taken out of the store further down, while both kinds
    // can still be counted.
    uint64_t inline_count = 0, inline_bytes = 0, external_count = 0, external_bytes = 0;
    for (const auto& [id, data] : weights->initializers()) {
      if (const auto* in = data.as<ir::InitializerData::Inline>()) {
        ++inline_count;
        inline_bytes += in->tensor.data.size();
      } else if (const auto* ext = data.as<ir::InitializerData::External>()) {
        ++external_count;
        external_bytes += ext->length;
      }
    }
    span.record(SpanFields()
                    .with_u64("initializers", weights->initializers().size())
                    .with_u64("inline_initializers", inline_count)
                    .with_u64("inline_bytes", inline_bytes)
                    .with_u64("external_initializers", external_count)
                    .with_u64("external_bytes", external_bytes)
                    .with_string("model_dir", std::string(model_dir)));
  }
  // The decoded model is no longer needed; drop its copy of the inline data.
  model = onnx::ModelProto();
  // Inline bytes move into the graph: one copy, not one there and one here.
  for (auto& [id, data] : weights->take_inline_initializers()) graph.set_initializer(id, std::move(data));
  // Installs what the store still holds once the inline entries are gone. The loop does not move
  // from it, as the store itself is handed out in LoadedModel.
  for (const auto& [id, data] : weights->initializers()) graph.set_initializer(id, data);
  // An initializer a caller may override is a graph input's default: kept
  // out of the initializers, so that no later stage treats it as constant.
  for (ir::ValueId id : built.overridable) {
    auto it = graph.initializers.find(id);
    // Not every overridable id needs to have data installed.
    if (it == graph.initializers.end()) continue;
    // The data is moved out before the erase, which invalidates the iterator.
    graph.input_defaults.insert_or_assign(id, std::move(it->second));
    graph.initializers.erase(it);
  }
  {
    auto span = TraceSpan::start("load.validate_graph", "load");
    auto r = graph.validate_structure();
    if (!r) {
      // Structure validation can report several problems; they are joined into one text, so two
      // errors a and b read "[a, b]".
      std::string text = "[";
      for (size_t i = 0; i < r.error().size(); ++i) {
        if (i > 0) text += ", ";
        text += r.error()[i].debug();
      }
      text += "]";
      return tl::unexpected(LoadError(LoadError::GraphBuild{std::move(text)}));
    }
    span.record(SpanFields()
                    .with_u64("nodes", graph.nodes.len())
                    .with_u64("values", graph.values.len())
                    .with_u64("initializers", graph.initializers.size()));
  }
  {
    auto span = TraceSpan::start("load.validate_model", "load");
    if (auto r = check_loaded_graph(graph); !r) return tl::unexpected(r.error());
    span.record(SpanFields().with_u64("nodes", graph.nodes.len()));
  }
  {
    auto span = TraceSpan::start("load.shape_inference", "load");
    // The inferred types and shapes stay in the graph: sessions size their
    // values from them.
    ShapeInferenceCheck infer = hook(&Hooks::shape_inference);
    // An installed hook wins over the caller's function. If both are empty, the stage passes with
    // the graph unchanged.
    if (!infer) infer = shape_inference;
    if (infer) {
      // A copy, because infer may modify the graph and must not see its import table change while
      // reading it.
      auto imports = graph.opset_imports;
      if (auto r = infer(graph, imports); !r) return tl::unexpected(LoadError(LoadError::ShapeInference{r.error()}));
    }
    span.record(SpanFields()
                    .with_u64("nodes", graph.nodes.len())
                    .with_u64("values", graph.values.len())
                    .with_u64("opset_domains", graph.opset_imports.size()));
  }
  return LoadedModel{std::move(graph), std::move(weights)};
}

}  // namespace ostrel::loader
