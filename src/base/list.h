// The list that every configuration collection and every run list uses: it owns its elements, keeps the order
// of appending, and never moves an element, so references to elements (a link's node, an area's AKA) stay
// valid while other elements are appended or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <utility>

namespace tw {

template <class T>
class List {
 public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  List() = default;
  List(const List& other) : items_(other.items_) {}
  List(List&& other) noexcept : items_(std::move(other.items_)) { ++other.generation_; }
  List& operator=(const List& other) {
    items_ = other.items_;
    ++generation_;
    return *this;
  }
  List& operator=(List&& other) noexcept {
    items_ = std::move(other.items_);
    ++generation_;
    ++other.generation_;
    return *this;
  }

  // Appends at the tail and returns the new element (value-initialised: fields zero, texts empty).
  T& append() { return items_.emplace_back(); }
  T& append(T value) { return items_.push_back(std::move(value)), items_.back(); }
  // Puts a new element at the head (the BAD area's explanation goes in front of a message's text).
  T& prepend() { return ++generation_, items_.emplace_front(); }
  void clear() {  // free all
    ++generation_;
    items_.clear();
  }
  // Removes and frees the element at index; false when there is none.
  bool remove_at(std::size_t index) {
    if (index >= items_.size()) return false;
    ++generation_;
    items_.erase(std::next(items_.begin(), static_cast<std::ptrdiff_t>(index)));
    return true;
  }
  // Removes and frees the given element; false when it is not in the list.
  bool remove(const T* element) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (&*it == element) {
        ++generation_;
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  iterator erase(iterator it) { return ++generation_, items_.erase(it); }

  // Counts every change but appending at the tail: an index over the list that saw the same generation needs
  // only to take in the elements appended since; any other change means it must be built again.
  std::uint64_t generation() const { return generation_; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T* first() { return items_.empty() ? nullptr : &items_.front(); }
  T* last() { return items_.empty() ? nullptr : &items_.back(); }
  const T* first() const { return items_.empty() ? nullptr : &items_.front(); }
  const T* last() const { return items_.empty() ? nullptr : &items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::list<T> items_;
  std::uint64_t generation_ = 0;
};

}  // namespace tw
