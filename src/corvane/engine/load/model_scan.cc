/*
 * Walks the protobuf bytes of an ONNX model by hand and keeps only node names, operator types,
 * domains, outputs, metadata properties and nested subgraphs. ModelBytes::open supplies the bytes,
 * memory-mapped for binary files or converted in memory for text form, and its view can be given
 * to decode_scan_model. From there decode_graph, decode_node and decode_attribute call one another
 * down through the nested graphs, each running a Reader over its own slice. The first malformed
 * field ends the whole decode with an error text. Results are copied into strings, so the model
 * does not depend on the bytes afterwards.
 */
#include "corvane/engine/load/model_scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/decode/model_files.h"

namespace corvane::engine::load {

namespace {

// ModelProto, GraphProto, NodeProto, AttributeProto and
// StringStringEntryProto field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7, kModelMetadataProps = 14;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5, kNodeDomain = 7, kNodeMetadataProps = 9;
constexpr uint32_t kAttrName = 1, kAttrGraph = 6, kAttrGraphs = 11;
constexpr uint32_t kEntryKey = 1, kEntryValue = 2;

// Nesting beyond this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 64;

// varint is set for wire type 0 only, bytes for the other accepted types. bytes is a view into the
// input and must be copied to outlive it.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

// Consumes its view from the front, one field per next(). After an error the position may be in
// the middle of a field, so callers stop there instead of reading on.
class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data) {}
  bool done() const { return p_.empty(); }

  tl::expected<Field, std::string> next() {
    auto key = varint();
    if (!key) return tl::unexpected(key.error());
    if (*key > UINT32_MAX) return tl::unexpected(fmt::format("invalid key value: {}", *key));
    Field f;
    // The low three bits are the wire type and the rest is the field number: key 0x3a (58) gives
    // field 7, wire type 2.
    f.number = static_cast<uint32_t>(*key >> 3);
    f.wire = static_cast<uint32_t>(*key & 7);
    if (f.number == 0) return tl::unexpected(std::string("invalid tag value: 0"));
    switch (f.wire) {
      case 0: {
        auto v = varint();
        if (!v) return tl::unexpected(v.error());
        f.varint = *v;
        return f;
      }
      case 1:
        return take(8, f);
      case 5:
        return take(4, f);
      case 2: {
        auto len = varint();
        if (!len) return tl::unexpected(len.error());
        // Compared at 64 bits before the cast, so a huge length cannot shrink to a plausible one
        // where size_t is narrower.
        if (*len > p_.size()) return tl::unexpected(std::string("buffer underflow"));
        return take(static_cast<size_t>(*len), f);
      }
      // Group markers (wire types 3 and 4) are refused here too, not skipped.
      default:
        return tl::unexpected(fmt::format("invalid wire type value: {}", f.wire));
    }
  }

 private:
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Shifts 0 to 63
  // allow ten bytes; if the tenth still has its continuation bit set, the varint is invalid.
  tl::expected<uint64_t, std::string> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_.empty()) return tl::unexpected(std::string("buffer underflow"));
      const auto b = static_cast<uint8_t>(p_.front());
      p_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return tl::unexpected(std::string("invalid varint"));
  }
  // Takes the field by value, so the number and wire type already parsed are returned together
  // with the bytes.
  tl::expected<Field, std::string> take(size_t n, Field f) {
    if (n > p_.size()) return tl::unexpected(std::string("buffer underflow"));
    f.bytes = p_.substr(0, n);
    p_.remove_prefix(n);
    return f;
  }
  std::string_view p_;
};

tl::expected<void, std::string> expect_len(const Field& f, const char* what) {
  if (f.wire != 2) return tl::unexpected(fmt::format("invalid wire type {} for {}", f.wire, what));
  return {};
}

// A missing key or value stays empty, and a repeated one replaces the earlier.
tl::expected<std::pair<std::string, std::string>, std::string> decode_entry(std::string_view bytes) {
  std::pair<std::string, std::string> out;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(f.error());
    if (f->number == kEntryKey || f->number == kEntryValue) {
      if (auto ok = expect_len(*f, "StringStringEntryProto"); !ok) return tl::unexpected(ok.error());
      (f->number == kEntryKey ? out.first : out.second) = std::string(f->bytes);
    }
  }
  return out;
}

// Declared ahead because graphs, nodes and attributes recurse into one another.
tl::expected<ScanGraph, std::string> decode_graph(std::string_view bytes, int depth);

tl::expected<void, std::string> decode_attribute(std::string_view bytes, size_t index, ScanNode& node, int depth) {
  std::string name;
  // Graph bytes are held back until the loop ends, because the attribute's name may follow them on
  // the wire. Position -1 marks the single-graph field; entries of the list field count from 0.
  std::vector<std::pair<int64_t, std::string_view>> graphs;
  int64_t list_pos = 0;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(f.error());
    if (f->number == kAttrName) {
      if (auto ok = expect_len(*f, "AttributeProto.name"); !ok) return ok;
      name = std::string(f->bytes);
    } else if (f->number == kAttrGraph) {
      if (auto ok = expect_len(*f, "AttributeProto.g"); !ok) return ok;
      graphs.emplace_back(-1, f->bytes);
    } else if (f->number == kAttrGraphs) {
      if (auto ok = expect_len(*f, "AttributeProto.graphs"); !ok) return ok;
      graphs.emplace_back(list_pos++, f->bytes);
    }
  }
  for (auto& [pos, g] : graphs) {
    // The only place where depth grows. The top graph is 0, so 64 nested levels pass and the 65th
    // is refused.
    auto sub = decode_graph(g, depth + 1);
    if (!sub) return tl::unexpected(sub.error());
    ScanSubgraph s;
    s.attribute = name;
    s.attribute_index = index;
    s.list_position = pos;
    s.graph.push_back(std::move(*sub));
    node.subgraphs.push_back(std::move(s));
  }
  return {};
}

tl::expected<ScanNode, std::string> decode_node(std::string_view bytes, int depth) {
  ScanNode node;
  size_t attributes = 0;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(f.error());
    switch (f->number) {
      case kNodeName:
      case kNodeOpType:
      case kNodeDomain: {
        if (auto ok = expect_len(*f, "NodeProto"); !ok) return tl::unexpected(ok.error());
        std::string& slot = f->number == kNodeName ? node.name : f->number == kNodeOpType ? node.op_type : node.domain;
        slot = std::string(f->bytes);
        break;
      }
      case kNodeOutput: {
        if (auto ok = expect_len(*f, "NodeProto.output"); !ok) return tl::unexpected(ok.error());
        node.outputs.emplace_back(f->bytes);
        break;
      }
      case kNodeAttribute: {
        if (auto ok = expect_len(*f, "NodeProto.attribute"); !ok) return tl::unexpected(ok.error());
        // Counts every attribute, including those without graphs, so the index recorded for a
        // subgraph is the attribute's position within the node.
        if (auto ok = decode_attribute(f->bytes, attributes++, node, depth); !ok) return tl::unexpected(ok.error());
        break;
      }
      case kNodeMetadataProps: {
        if (auto ok = expect_len(*f, "NodeProto.metadata_props"); !ok) return tl::unexpected(ok.error());
        auto e = decode_entry(f->bytes);
        if (!e) return tl::unexpected(e.error());
        node.metadata_props.push_back(std::move(*e));
        break;
      }
      default:
        break;
    }
  }
  return node;
}

tl::expected<ScanGraph, std::string> decode_graph(std::string_view bytes, int depth) {
  if (depth > kMaxDepth) return tl::unexpected(fmt::format("subgraphs nested deeper than {} levels", kMaxDepth));
  ScanGraph graph;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(f.error());
    // next() has already stepped over the field, so other content such as initializers is passed
    // by without being copied.
    if (f->number != kGraphNode) continue;
    if (auto ok = expect_len(*f, "GraphProto.node"); !ok) return tl::unexpected(ok.error());
    auto n = decode_node(f->bytes, depth);
    if (!n) return tl::unexpected(n.error());
    graph.nodes.push_back(std::move(*n));
  }
  return graph;
}

}  // namespace

tl::expected<ScanModel, std::string> decode_scan_model(std::string_view bytes) {
  ScanModel model;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(f.error());
    if (f->number == kModelGraph) {
      if (auto ok = expect_len(*f, "ModelProto.graph"); !ok) return tl::unexpected(ok.error());
      auto g = decode_graph(f->bytes, 0);
      if (!g) return tl::unexpected(g.error());
      // A repeated embedded message merges; nodes append.
      for (auto& n : g->nodes) model.graph.nodes.push_back(std::move(n));
      // Set even when the graph holds no nodes, which tells an empty graph from an absent one.
      model.has_graph = true;
    } else if (f->number == kModelMetadataProps) {
      if (auto ok = expect_len(*f, "ModelProto.metadata_props"); !ok) return tl::unexpected(ok.error());
      auto e = decode_entry(f->bytes);
      if (!e) return tl::unexpected(e.error());
      model.metadata_props.push_back(std::move(*e));
    }
  }
  return model;
}

// ONNX's default operator domain can be written either way, so both spellings must compare as the
// same.
bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

ModelBytes::ModelBytes(ModelBytes&& other) noexcept
    : owned_(std::move(other.owned_)), map_(other.map_), map_len_(other.map_len_), mapped_(other.mapped_) {
  // Clearing the source leaves exactly one owner of the mapping; otherwise both destructors would
  // unmap it.
  other.map_ = nullptr;
  other.mapped_ = false;
  other.map_len_ = 0;
}

ModelBytes& ModelBytes::operator=(ModelBytes&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before its pointer is overwritten. The self-assignment test
    // above keeps this from unmapping the very region being assigned.
    if (mapped_) ::munmap(map_, map_len_);
    owned_ = std::move(other.owned_);
    map_ = other.map_;
    map_len_ = other.map_len_;
    mapped_ = other.mapped_;
    other.map_ = nullptr;
    other.mapped_ = false;
    other.map_len_ = 0;
  }
  return *this;
}

ModelBytes::~ModelBytes() {
  if (mapped_) ::munmap(map_, map_len_);
}

// The view refers to storage held by this object, so it must not be used after the object is
// destroyed or assigned to.
std::string_view ModelBytes::view() const {
  if (mapped_) return {static_cast<const char*>(map_), map_len_};
  return owned_;
}

tl::expected<ModelBytes, ModelBytes::Error> ModelBytes::open(const std::filesystem::path& path) {
  ModelBytes out;
  if (decode::has_extension_ci(path, "textproto")) {
    auto bytes = decode::read_model_binary(path);
    if (!bytes) return tl::unexpected(Error{Failure::Read, bytes.error().message()});
    out.owned_ = std::move(*bytes);
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error{Failure::Open, fmt::format("{} (os error {})", std::strerror(errno), errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(Error{Failure::Map, fmt::format("{} (os error {})", std::strerror(err), err)});
  }
  // mmap refuses a length of zero, so an empty file returns early with nothing mapped and an empty
  // view.
  if (st.st_size == 0) {
    ::close(fd);
    return out;  // an empty file decodes as an empty model
  }
  // The mapping stays valid after the descriptor is closed, so the descriptor is closed at once on
  // success and failure alike.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return tl::unexpected(Error{Failure::Map, fmt::format("{} (os error {})", std::strerror(err), err)});
  out.map_ = p;
  out.map_len_ = static_cast<size_t>(st.st_size);
  // Set only once mmap has succeeded, so the destructor never unmaps a failed mapping.
  out.mapped_ = true;
  return out;
}

}  // namespace corvane::engine::load
