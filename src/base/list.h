// The list that every configuration collection and every run list uses: it owns its elements, keeps the order
// of appending, and never moves an element, so references to elements (a link's node, an area's AKA) stay
// valid while other elements are appended or removed.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

namespace tw {

template <class T>
class List {
 public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  // Appends at the tail and returns the new element (value-initialised: fields zero, texts empty).
  T& append() { return items_.emplace_back(); }
  T& append(T value) { return items_.push_back(std::move(value)), items_.back(); }
  // Puts a new element at the head (the BAD area's explanation goes in front of a message's text).
  T& prepend() { return items_.emplace_front(); }
  void clear() { items_.clear(); }  // free all
  // Removes and frees the element at index; false when there is none.
  bool remove_at(std::size_t index) {
    if (index >= items_.size()) return false;
    items_.erase(std::next(items_.begin(), static_cast<std::ptrdiff_t>(index)));
    return true;
  }
  // Removes and frees the given element; false when it is not in the list.
  bool remove(const T* element) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (&*it == element) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  iterator erase(iterator it) { return items_.erase(it); }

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
};

}  // namespace tw
