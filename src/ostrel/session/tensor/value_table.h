// A table with at most one entry per value of a graph, stored by value
// index rather than hashed: a lookup is one indexed load, with no bucket to
// chase, and the entries of neighbouring values share cache lines. The
// executor looks its buffers up several times per node, mostly after a
// kernel has swept the caches, so the loads it saves are misses.
//
// The interface is the part of std::unordered_map the executor uses, with
// its guarantees: inserting never moves an entry (storage grows in chunks),
// and erasing invalidates only iterators to the erased entry; an erase costs
// the same however sparse the table is. Iteration runs in value order.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/ir/ids.h"

namespace ostrel::session {

template <class T>
class ValueTable {
  static constexpr size_t kChunkBits = 6;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;
  using Slot = std::optional<std::pair<ir::ValueId, T>>;
  using Chunk = std::array<Slot, kChunk>;

 public:
  using key_type = ir::ValueId;
  using mapped_type = T;
  using value_type = std::pair<ir::ValueId, T>;

  template <bool Const>
  class basic_iterator {
    using Table = std::conditional_t<Const, const ValueTable, ValueTable>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() = default;
    basic_iterator(Table* table, size_t index) : table_(table), index_(index) {}
    // An iterator converts to a const one.
    template <bool C = Const, std::enable_if_t<!C, int> = 0>
    operator basic_iterator<true>() const {
      return basic_iterator<true>(table_, index_);
    }

    reference operator*() const {
      settle();
      return *table_->slot(index_);
    }
    pointer operator->() const {
      settle();
      return &*table_->slot(index_);
    }
    basic_iterator& operator++() {
      settle();
      index_ = table_->next_from(index_ + 1);
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      a.settle();
      b.settle();
      return a.index_ == b.index_;
    }

   private:
    friend class ValueTable;
    // An iterator may point at an empty slot (the one after an erased
    // entry): it moves on to the next entry only when it is used, so that an
    // erase whose result nobody reads does not walk the rest of the table.
    void settle() const {
      if (table_ != nullptr && !table_->occupied(index_)) index_ = table_->next_from(index_);
    }
    Table* table_ = nullptr;
    mutable size_t index_ = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  // An entry taken out of the table; empty when it holds none.
  class node_type {
   public:
    node_type() = default;
    bool empty() const { return !entry_.has_value(); }
    explicit operator bool() const { return !empty(); }
    ir::ValueId& key() { return entry_->first; }
    T& mapped() { return entry_->second; }

   private:
    friend class ValueTable;
    explicit node_type(value_type entry) : entry_(std::move(entry)) {}
    std::optional<value_type> entry_;
  };
  struct insert_return_type {
    iterator position;
    bool inserted = false;
    node_type node;
  };

  ValueTable() = default;
  ValueTable(ValueTable&&) noexcept = default;
  ValueTable& operator=(ValueTable&&) noexcept = default;
  // A copy is deep (tables of extents are kept from run to run as copies).
  ValueTable(const ValueTable& other) : size_(other.size_) {
    chunks_.reserve(other.chunks_.size());
    for (const auto& chunk : other.chunks_) chunks_.push_back(std::make_unique<Chunk>(*chunk));
  }
  ValueTable& operator=(const ValueTable& other) {
    if (this != &other) *this = ValueTable(other);
    return *this;
  }
  // Equal when both hold the same keys with equal entries.
  friend bool operator==(const ValueTable& a, const ValueTable& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [id, entry] : a) {
      const T* other = b.get(id);
      if (other == nullptr || !(*other == entry)) return false;
    }
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, next_from(0)); }
  iterator end() { return iterator(this, end_index()); }
  const_iterator begin() const { return const_iterator(this, next_from(0)); }
  const_iterator end() const { return const_iterator(this, end_index()); }

  iterator find(ir::ValueId id) { return has(id) ? iterator(this, id.index) : end(); }
  const_iterator find(ir::ValueId id) const { return has(id) ? const_iterator(this, id.index) : end(); }
  bool contains(ir::ValueId id) const { return has(id); }
  // The value's entry, or null: one indexed load, no iterator to settle.
  T* get(ir::ValueId id) { return has(id) ? &slot(id.index)->second : nullptr; }
  const T* get(ir::ValueId id) const { return has(id) ? &slot(id.index)->second : nullptr; }
  T& at(ir::ValueId id) {
    if (!has(id)) throw std::out_of_range("ValueTable::at");
    return slot(id.index)->second;
  }
  const T& at(ir::ValueId id) const {
    if (!has(id)) throw std::out_of_range("ValueTable::at");
    return slot(id.index)->second;
  }

  template <class... Args>
  std::pair<iterator, bool> emplace(ir::ValueId id, Args&&... args) {
    Slot& s = grow_to(id);
    if (s) return {iterator(this, id.index), false};
    s.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    return {iterator(this, id.index), true};
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(ir::ValueId id, Args&&... args) {
    return emplace(id, std::forward<Args>(args)...);
  }
  // The value's entry, made empty where it has none.
  T& operator[](ir::ValueId id) { return emplace(id).first->second; }
  // Nothing to reserve: storage grows by chunks of neighbouring values.
  void reserve(size_t) {}
  template <class M>
  std::pair<iterator, bool> insert_or_assign(ir::ValueId id, M&& value) {
    Slot& s = grow_to(id);
    if (s) {
      s->second = std::forward<M>(value);
      return {iterator(this, id.index), false};
    }
    s.emplace(id, std::forward<M>(value));
    ++size_;
    return {iterator(this, id.index), true};
  }

  iterator erase(const_iterator it) {
    it.settle();
    const size_t index = it.index_;
    slot(index).reset();
    --size_;
    return iterator(this, index + 1);
  }
  size_t erase(ir::ValueId id) {
    if (!has(id)) return 0;
    slot(id.index).reset();
    --size_;
    return 1;
  }
  node_type extract(const_iterator it) {
    it.settle();
    Slot& s = slot(it.index_);
    node_type node(std::move(*s));
    s.reset();
    --size_;
    return node;
  }
  // Puts an extracted entry back under its key; a key that already has an
  // entry keeps it and the node comes back.
  insert_return_type insert(node_type&& node) {
    if (node.empty()) return {end(), false, node_type()};
    const ir::ValueId id = node.key();
    Slot& s = grow_to(id);
    if (s) return {iterator(this, id.index), false, std::move(node)};
    s.emplace(std::move(*node.entry_));
    node.entry_.reset();
    ++size_;
    return {iterator(this, id.index), true, node_type()};
  }

  // Moves the entry of `from` under the free key `to` (a value handed on in
  // place); false, and nothing moved, when `from` has none or `to` has one.
  bool rekey(ir::ValueId from, ir::ValueId to) {
    if (!has(from)) return false;
    Slot& dst = grow_to(to);
    if (dst) return false;
    Slot& src = slot(from.index);
    dst.emplace(to, std::move(src->second));
    src.reset();
    return true;
  }

  // Erases every entry for which `pred(entry)` holds; the count erased.
  template <class Pred>
  friend size_t erase_if(ValueTable& table, Pred pred) {
    size_t erased = 0;
    for (auto& chunk : table.chunks_)
      for (Slot& s : *chunk)
        if (s && pred(std::as_const(*s))) {
          s.reset();
          ++erased;
        }
    table.size_ -= erased;
    return erased;
  }

  // Makes the table equal to `other`, entries both hold keeping their
  // storage (assigned in place): a table kept from run to run takes back a
  // saved one without allocating for the entries that did not change.
  void assign_from(const ValueTable& other) {
    if (this == &other) return;
    while (chunks_.size() < other.chunks_.size()) chunks_.push_back(std::make_unique<Chunk>());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      Chunk& mine = *chunks_[c];
      if (c >= other.chunks_.size()) {
        for (Slot& s : mine) s.reset();
        continue;
      }
      const Chunk& theirs = *other.chunks_[c];
      for (size_t i = 0; i < kChunk; ++i) {
        if (!theirs[i]) {
          mine[i].reset();
        } else if (mine[i]) {
          mine[i]->second = theirs[i]->second;
        } else {
          mine[i].emplace(*theirs[i]);
        }
      }
    }
    size_ = other.size_;
  }

  void clear() {
    for (auto& chunk : chunks_)
      for (Slot& s : *chunk) s.reset();
    size_ = 0;
  }

 private:
  size_t end_index() const { return chunks_.size() * kChunk; }
  Slot& slot(size_t index) { return (*chunks_[index >> kChunkBits])[index & (kChunk - 1)]; }
  const Slot& slot(size_t index) const { return (*chunks_[index >> kChunkBits])[index & (kChunk - 1)]; }
  bool occupied(size_t index) const { return index < end_index() && slot(index).has_value(); }
  bool has(ir::ValueId id) const { return occupied(id.index); }
  size_t next_from(size_t index) const {
    const size_t end = end_index();
    while (index < end && !slot(index).has_value()) ++index;
    return index;
  }
  Slot& grow_to(ir::ValueId id) {
    while (id.index >= end_index()) chunks_.push_back(std::make_unique<Chunk>());
    return slot(id.index);
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace ostrel::session
