#include "corvane/kv/prefix_cache.h"

#include "corvane/kv/page_table.h"

namespace corvane::kv {

PrefixCache::~PrefixCache() {
  std::vector<std::unique_ptr<PrefixNode>> pending;
  for (auto& [t, child] : root_.children) pending.push_back(std::move(child));
  while (!pending.empty()) {
    std::unique_ptr<PrefixNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [t, child] : node->children) pending.push_back(std::move(child));
  }
}

PrefixHit PrefixCache::insert(std::span<const uint32_t> tokens, std::span<const uint32_t> pages, PageTable& table) {
  for (uint32_t p : pages) table.retain_page(p);
  insert_unretained(tokens, pages);
  return PrefixHit{std::vector<uint32_t>(pages.begin(), pages.end()), tokens.size()};
}

void PrefixCache::insert_unretained(std::span<const uint32_t> tokens, std::span<const uint32_t> pages) {
  PrefixNode* node = &root_;
  for (uint32_t t : tokens) {
    auto& child = node->children[t];
    if (!child) child = std::make_unique<PrefixNode>();
    node = child.get();
  }
  node->pages.assign(pages.begin(), pages.end());
}

PrefixHit PrefixCache::match_prefix(std::span<const uint32_t> tokens) const {
  PrefixHit hit;
  const PrefixNode* node = &root_;
  const PrefixNode* best = nullptr;
  for (size_t i = 0; i < tokens.size(); ++i) {
    auto it = node->children.find(tokens[i]);
    if (it == node->children.end()) break;
    node = it->second.get();
    if (!node->pages.empty()) {
      best = node;
      hit.length = i + 1;
    }
  }
  if (best != nullptr) hit.pages = best->pages;
  return hit;
}

PrefixNode* PrefixCache::walk(std::span<const uint32_t> tokens) {
  PrefixNode* node = &root_;
  for (uint32_t t : tokens) {
    auto it = node->children.find(t);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

const PrefixNode* PrefixCache::node(std::span<const uint32_t> tokens) const {
  return const_cast<PrefixCache*>(this)->walk(tokens);
}

PrefixHit prefix_cache_lookup(PrefixCache& cache, std::span<const uint32_t> tokens, PageTable& table) {
  PrefixHit hit = cache.match_prefix(tokens);
  if (hit.length == 0) return PrefixHit{};
  PrefixNode* node = cache.walk(tokens.first(hit.length));
  node->refs += 1;
  for (uint32_t p : hit.pages) table.retain_page(p);
  return hit;
}

std::vector<uint32_t> PrefixCache::release(std::span<const uint32_t> tokens, uint64_t length, PageTable& table) {
  if (length == 0 || length > tokens.size()) return {};
  PrefixNode* node = walk(tokens.first(length));
  if (node == nullptr) return {};
  if (node->refs > 0) {
    node->refs -= 1;
    for (uint32_t p : node->pages) (void)table.release_page(p);
  }
  return node->pages;
}

std::vector<uint32_t> PrefixCache::take(std::span<const uint32_t> tokens) {
  PrefixNode* node = walk(tokens);
  if (node == nullptr) return {};
  node->refs = 0;
  return std::exchange(node->pages, {});
}

}  // namespace corvane::kv
