// Shared by the text loaders: builds the node arena, linking each finished
// container's children contiguously.
#pragma once

#include <algorithm>

#include "corvane/metadata/document/document.h"

namespace corvane::metadata::detail {

class TreeBuilder {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  NodeId add(const Node& n) {
    auto id = static_cast<NodeId>(doc_.nodes.size());
    doc_.nodes.push_back(n);
    attach(id);
    return id;
  }
  // A leaf that is not a child of anything yet (a YAML anchor target is added
  // normally; this is for a node placed later).
  NodeId open(NodeKind kind, Mark start, std::uint32_t tag = 0) {
    Node n;
    n.kind = kind;
    n.start = start;
    n.tag = tag;
    NodeId id = add(n);
    frames_.push_back({id, pending_.size()});
    return id;
  }
  void close(Mark end) {
    Frame f = frames_.back();
    frames_.pop_back();
    Node& n = doc_.nodes[f.id];
    n.first = static_cast<std::uint32_t>(doc_.children.size());
    n.count = static_cast<std::uint32_t>(pending_.size() - f.start);
    n.end = end;
    std::uint8_t flags = n.flags;
    unsigned height = 0;
    std::uint64_t size = 1;
    for (std::size_t k = f.start; k < pending_.size(); ++k) {
      const Node& c = doc_.nodes[pending_[k]];
      flags |= c.flags & (kHasBroken | kHasAlias);
      height = std::max(height, static_cast<unsigned>(c.height) + 1u);
      size += c.size;
    }
    n.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xffffffffu));
    n.flags = flags;
    n.height = static_cast<std::uint8_t>(std::min(height, 255u));
    doc_.children.insert(doc_.children.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.start), pending_.end());
    pending_.resize(f.start);
  }
  void close_all(Mark end) {
    while (!frames_.empty()) close(end);
  }
  std::size_t depth() const { return frames_.size(); }
  // The value most recently completed in the innermost open container.
  NodeId last_added() const { return pending_.empty() ? kNoNode : pending_.back(); }
  // Children already placed in the innermost open container.
  std::size_t open_children() const { return frames_.empty() ? 0 : pending_.size() - frames_.back().start; }
  bool innermost_is_mapping() const {
    return !frames_.empty() && doc_.nodes[frames_.back().id].kind == NodeKind::Mapping;
  }

  // Places the node where parsing stopped: as the value of a half-read
  // mapping entry, as a whole (key, value) entry, as an element, or as root.
  void add_broken(SyntaxError error, std::uint8_t flags, Mark at) {
    doc_.broken = std::move(error);
    Node n;
    n.kind = NodeKind::Broken;
    n.flags = static_cast<std::uint8_t>(kHasBroken | flags);
    n.start = at;
    n.end = at;
    if (innermost_is_mapping() && open_children() % 2 == 0) add(n);  // stands for the key
    add(n);
  }

 private:
  void attach(NodeId id) {
    if (frames_.empty()) {
      if (doc_.root == kNoNode) doc_.root = id;
      return;
    }
    pending_.push_back(id);
  }
  struct Frame {
    NodeId id;
    std::size_t start;
  };
  Document& doc_;
  std::vector<Frame> frames_;
  std::vector<NodeId> pending_;
};

}  // namespace corvane::metadata::detail
