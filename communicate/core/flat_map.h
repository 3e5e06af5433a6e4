// Internal: storage that grows with the work and is reused, for the job
// engine and the loss watch: a hash table of integer keys (task ids, job
// ids) and a first-in first-out queue. Neither allocates per entry: their
// arrays grow geometrically and keep their room when entries go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace communicate {

// Integer keys to values, open addressing with linear probing; an erase
// shifts the entries after it back, so no tombstone slows a later lookup.
// Lookups, inserts and erases take O(1) on average.
template <class Key, class Value>
class FlatMap {
 public:
  Value* find(Key key) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = next(i)) {
      Entry& e = table_[i];
      if (!e.used) return nullptr;
      if (e.key == key) return &e.value;
    }
  }
  const Value* find(Key key) const { return const_cast<FlatMap*>(this)->find(key); }

  // Inserts `key` with `value`, or gives an existing key `value`.
  void put(Key key, Value value) { slot(key) = std::move(value); }

  // The value of `key`, inserted as Value{} when it is not there.
  Value& slot(Key key) {
    if ((size_ + 1) * 4 > table_.size() * 3) grow();
    for (std::size_t i = home(key);; i = next(i)) {
      Entry& e = table_[i];
      if (e.used && e.key != key) continue;
      if (!e.used) {
        ++size_;
        e = Entry{key, Value{}, true};
      }
      return e.value;
    }
  }

  // Removes `key`; false when it was not there.
  bool erase(Key key) {
    if (size_ == 0) return false;
    std::size_t i = home(key);
    for (;; i = next(i)) {
      if (!table_[i].used) return false;
      if (table_[i].key == key) break;
    }
    // Backward shift: every entry of the run after the hole that may move
    // into it does, so that each stays reachable from its home.
    for (std::size_t j = next(i);; j = next(j)) {
      Entry& e = table_[j];
      if (!e.used) break;
      const std::size_t h = home(e.key);
      const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (between) continue;
      table_[i] = std::move(e);
      i = j;
    }
    table_[i].used = false;
    --size_;
    return true;
  }

  void clear() {
    for (Entry& e : table_) e.used = false;
    size_ = 0;
  }
  std::size_t size() const { return size_; }

  template <class Each>
  void for_each(Each each) const {
    for (const Entry& e : table_) {
      if (e.used) each(e.key, e.value);
    }
  }

 private:
  struct Entry {
    Key key{};
    Value value{};
    bool used = false;
  };

  std::size_t home(Key key) const {
    // Fibonacci hashing spreads task ids, whose low bits count up per host.
    const auto unsigned_key = static_cast<std::make_unsigned_t<Key>>(key);
    const std::uint64_t bits = std::uint64_t{unsigned_key} * std::uint64_t{0x9e3779b97f4a7c15ULL};
    return static_cast<std::size_t>(bits >> 32) & (table_.size() - 1);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (table_.size() - 1); }

  void grow() {
    std::vector<Entry> old = std::move(table_);
    table_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    size_ = 0;
    for (Entry& e : old) {
      if (e.used) put(e.key, std::move(e.value));
    }
  }

  std::vector<Entry> table_;  // a power of two entries, or none
  std::size_t size_ = 0;
};

// A first-in first-out queue on one array used as a ring.
template <class T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& at(std::size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
  const T& at(std::size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
  void push_back(T item) {
    if (size_ == items_.size()) grow();
    items_[(head_ + size_) & (items_.size() - 1)] = std::move(item);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (items_.size() - 1);
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow() {
    std::vector<T> bigger(items_.empty() ? 16 : items_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
    items_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> items_;  // a power of two items, or none
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace communicate
