// Arena: a slot store of records addressed by 32-bit ids. Slots never move
// and the slot list never shrinks, so an id names the same record for its
// whole life; vacated ids are reused, the most recently vacated first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "support/internal_error.h"

namespace ostrel::ir {

// `Id` is a struct with a uint32_t `index`; `T` has an `Id id` field.
template <typename T, typename Id>
class Arena {
 public:
  // Stores the record, overwrites its `id` with the id it receives and
  // returns that id. Throws InternalError once 2^32 slots are in use.
  Id insert(T record) {
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() > std::numeric_limits<uint32_t>::max()) {
        throw support::InternalError("arena id space exhausted");
      }
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    record.id = Id{index};
    slots_[index].emplace(std::move(record));
    ++len_;
    return Id{index};
  }

  // Vacates the slot and returns its record; a dead id changes nothing.
  std::optional<T> remove(Id id) {
    if (!contains(id)) return std::nullopt;
    std::optional<T> out = std::move(slots_[id.index]);
    slots_[id.index].reset();
    free_.push_back(id.index);
    --len_;
    return out;
  }

  bool contains(Id id) const { return id.index < slots_.size() && slots_[id.index].has_value(); }

  const T* get(Id id) const { return contains(id) ? &*slots_[id.index] : nullptr; }
  T* get(Id id) { return contains(id) ? &*slots_[id.index] : nullptr; }

  // Live records.
  size_t len() const { return len_; }
  // Occupied and vacant slots; every id is below it.
  size_t slot_count() const { return slots_.size(); }
  // Vacant ids in the order they were vacated.
  const std::vector<uint32_t>& free_ids() const { return free_; }

  // Iteration over the live records in slot order.
  template <typename Slots, typename Ref>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = Ref;
    using pointer = std::remove_reference_t<Ref>*;

    Iter() = default;
    Iter(Slots* slots, size_t pos) : slots_(slots), pos_(pos) { skip(); }
    Ref operator*() const { return *(*slots_)[pos_]; }
    pointer operator->() const { return &*(*slots_)[pos_]; }
    Iter& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return pos_ == o.pos_; }

   private:
    void skip() {
      while (pos_ < slots_->size() && !(*slots_)[pos_].has_value()) ++pos_;
    }
    Slots* slots_ = nullptr;
    size_t pos_ = 0;
  };
  using iterator = Iter<std::vector<std::optional<T>>, T&>;
  using const_iterator = Iter<const std::vector<std::optional<T>>, const T&>;

  iterator begin() { return iterator(&slots_, 0); }
  iterator end() { return iterator(&slots_, slots_.size()); }
  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<uint32_t> free_;
  size_t len_ = 0;
};

}  // namespace ostrel::ir
