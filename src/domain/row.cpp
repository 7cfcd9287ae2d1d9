/*
 * Keeps a row as one vector sorted by name, whose names point into a process-wide pool. Lookup and
 * plain insertion start from position(), and operator[], insert_or_assign and a hint that does not
 * fit go through emplace, which keeps names sorted and unique. A name being inserted passes
 * through InternName, which asks two per-thread caches before it locks the pool.
 */
#include "domain/row.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "platform/text/string_map.h"

namespace vorn::domain {

namespace {

// Node-based, so an interned text never moves; never shrinks, since views of it are everywhere.
struct namePool {
  // Held across lookup and insertion, so two threads bringing the same new name end up with one
  // copy.
  std::mutex mu;
  platform::text::StringSet names;
};

namePool& pool() {
  static auto* p = new namePool;  // outlives every static row
  return *p;
}

// A small per-thread cache in front of the pool: rows of one table repeat the same few names.
struct cacheSlot {
  std::string_view name;
};

}  // namespace

std::string_view InternName(std::string_view name) {
  // Rows are mostly built from other rows' names, which are interned already: those are known
  // by their address alone. Interned bytes live until exit, so nothing else can have it.
  thread_local std::array<cacheSlot, 256> interned{};
  // Dropping the low three bits spreads aligned addresses over the slots: 0x1008 gives 0x201, slot
  // 1. The size must match too, since a shorter view can start at the same byte.
  cacheSlot& known = interned[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) & 255];
  if (known.name.data() == name.data() && known.name.size() == name.size() && !name.empty())
    return known.name;
  thread_local std::array<cacheSlot, 256> cache{};
  const size_t h = platform::text::StringHash{}(name);
  cacheSlot& slot = cache[h & 255];
  // The null test matters for an empty name, which equals an unused slot's default view and would
  // otherwise skip the pool.
  if (slot.name.data() == nullptr || slot.name != name) {
    namePool& p = pool();
    std::lock_guard lock(p.mu);
    auto it = p.names.find(name);
    if (it == p.names.end()) it = p.names.emplace(name).first;
    // Stores the pool's view, not the caller's, whose buffer may go away.
    slot.name = *it;
  }
  interned[(reinterpret_cast<std::uintptr_t>(slot.name.data()) >> 3) & 255] = slot;
  return slot.name;
}

Row::Row(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) emplace(e.first, e.second);
}

// With names a and c, d gives end(), b gives c's place and c gives c itself, so callers must still
// compare the name.
Row::iterator Row::position(std::string_view name) noexcept {
  if (entries_.empty() || entries_.back().first < name) return entries_.end();
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const value_type& e, std::string_view n) { return e.first < n; });
}

Row::iterator Row::find(std::string_view name) noexcept {
  auto it = position(name);
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

Row::const_iterator Row::find(std::string_view name) const noexcept {
  return const_cast<Row*>(this)->find(name);
}

Row::mapped_type& Row::operator[](std::string_view name) { return emplace(name, {}).first->second; }

Row::mapped_type& Row::at(std::string_view name) {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("row has no column " + std::string(name));
  return it->second;
}

const Row::mapped_type& Row::at(std::string_view name) const { return const_cast<Row*>(this)->at(name); }

std::pair<Row::iterator, bool> Row::emplace(std::string_view name, mapped_type value) {
  auto it = position(name);
  if (it != entries_.end() && it->first == name) return {it, false};
  return {entries_.emplace(it, InternName(name), std::move(value)), true};
}

// Strict comparisons send a duplicate or a wrong hint to emplace. Testing for begin() first keeps
// std::prev inside the block.
Row::iterator Row::emplace_hint(const_iterator hint, std::string_view name, mapped_type value) {
  const bool fits = (hint == entries_.begin() || std::prev(hint)->first < name) &&
                    (hint == entries_.end() || name < hint->first);
  if (fits) return entries_.emplace(hint, InternName(name), std::move(value));
  return emplace(name, std::move(value)).first;
}

std::pair<Row::iterator, bool> Row::insert_or_assign(std::string_view name, mapped_type value) {
  auto [it, fresh] = emplace(name, {});
  it->second = std::move(value);
  return {it, fresh};
}

Row::size_type Row::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  entries_.erase(it);
  return 1;
}

bool operator==(const Row& a, const Row& b) noexcept {
  // Sizes come first because this form of std::equal takes no end for b.
  return a.entries_.size() == b.entries_.size() &&
         std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(),
                    [](const Row::value_type& x, const Row::value_type& y) {
                      return x.first == y.first && x.second == y.second;
                    });
}

}  // namespace vorn::domain
