#pragma once
// One row read from a table: column name to its JSON-safe value. A plan over 100,000 rows keeps
// several copies of every row (source, target, before and after of each change), so a row is one
// flat block sorted by name, and a name is a view of a process-wide interned copy: an entry costs
// 32 bytes where a node-based map costs about 100.
//
// It reads like std::map<std::string, json::Value>: ascending byte order of the names, find,
// operator[], at, emplace, erase and iteration over (name, value) pairs. Names are views that stay
// valid for the life of the process. Entries must not be renamed through an iterator.
//
// A row is not synchronised; the name pool is. The pool only grows: it holds every column name
// the process has seen, which for table schemas stays small.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.h"

namespace vorn::domain {

// The interned copy of `name`: equal texts give views of the same bytes, valid until exit.
std::string_view InternName(std::string_view name);

class Row {
 public:
  using key_type = std::string_view;
  using mapped_type = platform::json::Value;
  using value_type = std::pair<std::string_view, platform::json::Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = std::size_t;
  // Lets the JSON layer read and write a row as an object, as it does a string map.
  using is_json_string_map = void;

  Row() = default;
  Row(std::initializer_list<value_type> entries);  // a later duplicate name is ignored, as in a map

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  iterator find(std::string_view name) noexcept;
  const_iterator find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != end(); }
  size_type count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }

  // Inserts a null value when the name is missing.
  mapped_type& operator[](std::string_view name);
  // std::out_of_range when the name is missing.
  mapped_type& at(std::string_view name);
  const mapped_type& at(std::string_view name) const;

  // Leave an existing entry as it is.
  std::pair<iterator, bool> emplace(std::string_view name, mapped_type value);
  std::pair<iterator, bool> try_emplace(std::string_view name, mapped_type value = {}) {
    return emplace(name, std::move(value));
  }
  std::pair<iterator, bool> insert(value_type entry) {
    return emplace(entry.first, std::move(entry.second));
  }
  // As emplace; `hint` is where the entry is expected, usually end() while building in order.
  iterator emplace_hint(const_iterator hint, std::string_view name, mapped_type value);
  // Replaces an existing entry's value.
  std::pair<iterator, bool> insert_or_assign(std::string_view name, mapped_type value);
  // Appends an entry without looking: `name` must come from InternName and sort after every name
  // the row holds (a reader building rows in name order from names interned once).
  void appendInOrder(std::string_view name, mapped_type value) { entries_.emplace_back(name, std::move(value)); }

  size_type erase(std::string_view name);
  iterator erase(const_iterator at) { return entries_.erase(at); }

  friend bool operator==(const Row& a, const Row& b) noexcept;

 private:
  // Where the name stands or would stand; the fast path is a row built in name order.
  iterator position(std::string_view name) noexcept;

  std::vector<value_type> entries_;
};

}  // namespace vorn::domain
