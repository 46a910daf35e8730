/*
 * Keeps page lists in a trie with one edge per token and finds the stored prompt that reaches
 * furthest into a given one. Storing walks down from root_ and creates nodes on the way, while
 * reading goes through deepest() or walk(), which add none. A prompt end is told from a passing
 * node only by its non-empty page list. A prefix_cache_lookup() hit is undone by release() with
 * the same tokens and the returned length, because the node is found again by walking.
 */
#include "corvane/kv/prefix_cache.h"

#include "corvane/kv/page_table.h"

namespace corvane::kv {

PrefixNode* PrefixChildren::find(uint32_t token) const {
  for (const auto& [t, child] : small_) {
    if (t == token) return child.get();
  }
  if (map_) {
    auto it = map_->find(token);
    if (it != map_->end()) return it->second.get();
  }
  return nullptr;
}

PrefixNode& PrefixChildren::get_or_create(uint32_t token) {
  if (PrefixNode* found = find(token)) return *found;
  auto node = std::make_unique<PrefixNode>();
  // Each node has its own heap allocation, so this reference survives the move of the pointer and
  // later growth of either container.
  PrefixNode& ref = *node;
  // Entries don't migrate: the first four distinct tokens stay inline and the fifth creates the
  // map, so a token lives in just one of the two.
  if (small_.size() < kInline) {
    small_.emplace_back(token, std::move(node));
  } else {
    if (!map_) map_ = std::make_unique<std::unordered_map<uint32_t, std::unique_ptr<PrefixNode>>>();
    map_->emplace(token, std::move(node));
  }
  return ref;
}

void PrefixChildren::drain_into(std::vector<std::unique_ptr<PrefixNode>>& out) {
  for (auto& [t, child] : small_) out.push_back(std::move(child));
  small_.clear();
  if (map_) {
    for (auto& [t, child] : *map_) out.push_back(std::move(child));
    map_.reset();
  }
}

PrefixCache::~PrefixCache() {
  std::vector<std::unique_ptr<PrefixNode>> pending;
  root_.children.drain_into(pending);
  while (!pending.empty()) {
    std::unique_ptr<PrefixNode> node = std::move(pending.back());
    pending.pop_back();
    // Emptying the node before it dies at the end of this pass keeps its destructor from recursing
    // into children.
    node->children.drain_into(pending);
  }
}

PrefixHit PrefixCache::insert(std::span<const uint32_t> tokens, std::span<const uint32_t> pages, PageTable& table) {
  for (uint32_t p : pages) table.retain_page(p);
  insert_unretained(tokens, pages);
  return PrefixHit{std::vector<uint32_t>(pages.begin(), pages.end()), tokens.size()};
}

void PrefixCache::insert_unretained(std::span<const uint32_t> tokens, std::span<const uint32_t> pages) {
  PrefixNode* node = &root_;
  for (uint32_t t : tokens) node = &node->children.get_or_create(t);
  node->pages.assign(pages.begin(), pages.end());
}

std::pair<PrefixNode*, uint64_t> PrefixCache::deepest(std::span<const uint32_t> tokens) const {
  const PrefixNode* node = &root_;
  const PrefixNode* best = nullptr;
  uint64_t depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    node = node->children.find(tokens[i]);
    if (node == nullptr) break;
    // With {4,5} and {4,5,6,7} stored, {4,5,6,9} passes the pageless node for 6, stops at 9 and
    // returns depth 2. The root is not tested, so a null result always comes with depth 0.
    if (!node->pages.empty()) {
      best = node;
      depth = i + 1;
    }
  }
  return {const_cast<PrefixNode*>(best), depth};
}

PrefixHit PrefixCache::match_prefix(std::span<const uint32_t> tokens) const {
  auto [best, depth] = deepest(tokens);
  if (best == nullptr) return PrefixHit{};
  return PrefixHit{best->pages, depth};
}

PrefixNode* PrefixCache::walk(std::span<const uint32_t> tokens) {
  PrefixNode* node = &root_;
  for (uint32_t t : tokens) {
    node = node->children.find(t);
    if (node == nullptr) return nullptr;
  }
  return node;
}

const PrefixNode* PrefixCache::node(std::span<const uint32_t> tokens) const {
  return const_cast<PrefixCache*>(this)->walk(tokens);
}

PrefixHit prefix_cache_lookup(PrefixCache& cache, std::span<const uint32_t> tokens, PageTable& table) {
  auto [node, depth] = cache.deepest(tokens);
  if (node == nullptr) return PrefixHit{};
  node->refs += 1;
  for (uint32_t p : node->pages) table.retain_page(p);
  return PrefixHit{node->pages, depth};
}

std::vector<uint32_t> PrefixCache::release(std::span<const uint32_t> tokens, uint64_t length, PageTable& table) {
  // A miss has length 0 and ends here; first() also requires length to be within tokens.
  if (length == 0 || length > tokens.size()) return {};
  PrefixNode* node = walk(tokens.first(length));
  if (node == nullptr) return {};
  // Without this guard a repeated release would give back the references taken by insert().
  if (node->refs > 0) {
    node->refs -= 1;
    for (uint32_t p : node->pages) (void)table.release_page(p);
  }
  return node->pages;
}

std::vector<uint32_t> PrefixCache::take(std::span<const uint32_t> tokens) {
  PrefixNode* node = walk(tokens);
  if (node == nullptr) return {};
  // No page count changes here, so references held for this node pass to the caller with the list.
  node->refs = 0;
  return std::exchange(node->pages, {});
}

}  // namespace corvane::kv
