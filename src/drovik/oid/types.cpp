/*
 * Finds type names by binary search in a constant table filled from types.inc; the static_assert
 * stops the build when the entries are out of OID order, which the search depends on.
 */
#include "drovik/oid/types.h"

#include <algorithm>
#include <iterator>

namespace drovik::oid {
namespace {

struct entry {
  std::uint32_t oid;
  std::string_view name;
};

// Sorted by OID.
constexpr entry kTypes[] = {
#include "drovik/oid/types.inc"
};

static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const entry& a, const entry& b) { return a.oid < b.oid; }));

}  // namespace

std::string_view TypeName(std::uint32_t oid) {
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), oid,
                             [](const entry& e, std::uint32_t o) { return e.oid < o; });
  // lower_bound stops at the first entry not below oid, so a missing OID lands on its larger
  // neighbour or on the end.
  if (it == std::end(kTypes) || it->oid != oid) return {};
  return it->name;
}

std::size_t TypeNameCount() { return std::size(kTypes); }

}  // namespace drovik::oid
