// PrefixCache: a trie over prompt token ids whose prompt-end nodes hold the
// ids of the KV pages that cover the prompt. It holds page references in a
// PageTable; it owns no pages itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::kv {

class PageTable;

struct PrefixNode;

// Children by token id. Most trie nodes have one child, so a few children
// sit in a small inline list and only wider nodes get a hash map.
class PrefixChildren {
 public:
  PrefixNode* find(uint32_t token) const;
  PrefixNode& get_or_create(uint32_t token);
  // Moves every child out (used to tear a trie down without recursion).
  void drain_into(std::vector<std::unique_ptr<PrefixNode>>& out);
  size_t size() const { return small_.size() + (map_ ? map_->size() : 0); }

 private:
  static constexpr size_t kInline = 4;
  std::vector<std::pair<uint32_t, std::unique_ptr<PrefixNode>>> small_;
  std::unique_ptr<std::unordered_map<uint32_t, std::unique_ptr<PrefixNode>>> map_;
};

struct PrefixNode {
  std::vector<uint32_t> pages;
  PrefixChildren children;
  size_t refs = 0;
};

struct PrefixHit {
  std::vector<uint32_t> pages;
  uint64_t length = 0;
  bool operator==(const PrefixHit&) const = default;
};

class PrefixCache {
 public:
  PrefixCache() = default;
  PrefixCache(PrefixCache&&) noexcept = default;
  PrefixCache& operator=(PrefixCache&&) noexcept = default;
  // Iterative, so that the path of a very long prompt cannot exhaust the stack.
  ~PrefixCache();

  // Retains every page once, then stores the pages at the prompt's node.
  PrefixHit insert(std::span<const uint32_t> tokens, std::span<const uint32_t> pages, PageTable& table);
  void insert_unretained(std::span<const uint32_t> tokens, std::span<const uint32_t> pages);
  // The deepest cached prompt that prefixes `tokens`, with no count changed.
  PrefixHit match_prefix(std::span<const uint32_t> tokens) const;
  // Gives back what one lookup of `length` tokens took.
  std::vector<uint32_t> release(std::span<const uint32_t> tokens, uint64_t length, PageTable& table);
  // Moves the page list out of the node at exactly `tokens`.
  std::vector<uint32_t> take(std::span<const uint32_t> tokens);

  // Node at exactly `tokens`, or null (for inspection).
  const PrefixNode* node(std::span<const uint32_t> tokens) const;

 private:
  friend PrefixHit prefix_cache_lookup(PrefixCache& cache, std::span<const uint32_t> tokens, PageTable& table);
  PrefixNode* walk(std::span<const uint32_t> tokens);
  // The deepest node with pages along `tokens`, and its depth.
  std::pair<PrefixNode*, uint64_t> deepest(std::span<const uint32_t> tokens) const;

  PrefixNode root_;
};

// Looks up the longest cached prompt that prefixes `tokens` and takes one
// node reference and one reference on each of its pages.
PrefixHit prefix_cache_lookup(PrefixCache& cache, std::span<const uint32_t> tokens, PageTable& table);

}  // namespace corvane::kv
