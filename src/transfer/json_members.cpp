#include "transfer/json_members.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace vorn::transfer {

namespace json = platform::json;

namespace {

bool readTokens(std::string_view text, json::TokenHandler& handler) {
  return json::Tokens(text, handler, json::ParseOptions{.maxDepth = kMaxJSONDepth}).has_value();
}

// Remembers the member names of each open object and notes the first repeat.
class memberScanner final : public json::TokenHandler {
 public:
  bool duplicate = false;

  void beginObject() override { objectStart_.push_back(names_.size()); }
  void endObject() override {
    size_t from = objectStart_.back();
    objectStart_.pop_back();
    if (!duplicate && names_.size() - from > 1) {
      auto first = names_.begin() + static_cast<std::ptrdiff_t>(from);
      auto byName = [&](const span& a, const span& b) { return name(a) < name(b); };
      std::sort(first, names_.end(), byName);
      duplicate = std::adjacent_find(first, names_.end(), [&](const span& a, const span& b) {
                    return name(a) == name(b);
                  }) != names_.end();
    }
    // The names of this object sit at the end of the arena.
    if (from < names_.size()) {
      size_t keep = names_[from].offset;
      for (size_t k = from; k < names_.size(); ++k) keep = std::min(keep, names_[k].offset);
      arena_.resize(keep);
    }
    names_.resize(from);
  }
  void beginArray() override {}
  void endArray() override {}
  void key(std::string_view n) override {
    if (duplicate) return;  // the answer is known; only well-formedness is still open
    names_.push_back({arena_.size(), n.size()});
    arena_ += n;
  }
  void string(std::string_view) override {}
  void number(std::string_view) override {}
  void literal(std::string_view) override {}

 private:
  struct span {
    size_t offset, length;
  };
  std::string_view name(const span& s) const {
    return std::string_view(arena_).substr(s.offset, s.length);
  }
  std::string arena_;
  std::vector<span> names_;
  std::vector<size_t> objectStart_;  // index into names_, per open object
};

// The canonical text in two steps: reading records the document as a flat list of nodes (each
// object with its members already sorted and its repeated names dropped), then writing walks
// the list once into the caller's buffer, so each byte of the result is written once whatever
// the nesting. Offsets and indexes are of type Index: 32 bits keep the lists small (and the
// walk through a sorted object's members in cache) for every document but a giant one.
template <class Index>
class canonicalWriter final : public json::TokenHandler {
 public:
  void beginObject() override { open(node::Object); }
  void endObject() override {
    node& n = nodes_[openNodes_.back()];
    openNodes_.pop_back();
    size_t from = pendingStart_.back();
    pendingStart_.pop_back();
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(from);
    std::stable_sort(first, pending_.end(),
                     [&](const member& a, const member& b) { return name(a) < name(b); });
    n.offset = static_cast<Index>(members_.size());
    for (auto it = first; it != pending_.end(); ++it) {
      // Of repeated names only the last survives.
      if (it + 1 != pending_.end() && name(*(it + 1)) == name(*it)) continue;
      members_.push_back(*it);
    }
    n.length = static_cast<Index>(members_.size() - n.offset);
    n.end = static_cast<Index>(nodes_.size());
    pending_.resize(from);
  }
  void beginArray() override { open(node::Array); }
  void endArray() override {
    nodes_[openNodes_.back()].end = static_cast<Index>(nodes_.size());
    openNodes_.pop_back();
  }
  void key(std::string_view n) override {
    pending_.push_back({static_cast<Index>(arena_.size()), static_cast<Index>(n.size()), 0});
    arena_ += n;
  }
  void string(std::string_view s) override {
    size_t at = arena_.size();
    json::AppendString(arena_, s, true);
    scalar(at);
  }
  void number(std::string_view text) override {
    size_t at = arena_.size();
    arena_ += text;
    scalar(at);
  }
  void literal(std::string_view word) override { number(word); }

  void write(std::string& out) const {
    struct cursor {
      size_t node, next;
    };
    std::vector<cursor> stack;
    auto begin = [&](size_t i) {
      const node& n = nodes_[i];
      switch (n.kind) {
        case node::Scalar:
          out.append(arena_, n.offset, n.length);
          break;
        case node::Array:
          out += '[';
          stack.push_back({i, i + 1});
          break;
        case node::Object:
          out += '{';
          stack.push_back({i, 0});
          break;
      }
    };
    if (nodes_.empty()) return;
    begin(0);
    while (!stack.empty()) {
      cursor& c = stack.back();
      const node& n = nodes_[c.node];
      if (n.kind == node::Array) {
        if (c.next == n.end) {
          out += ']';
          stack.pop_back();
          continue;
        }
        size_t child = c.next;
        if (child != c.node + 1) out += ',';
        c.next = nodes_[child].end;
        begin(child);  // may grow the stack: c is not used after this
      } else {
        if (c.next == n.length) {
          out += '}';
          stack.pop_back();
          continue;
        }
        const member& m = members_[n.offset + c.next];
        if (c.next != 0) out += ',';
        ++c.next;
        json::AppendString(out, name(m), true);
        out += ':';
        begin(m.value);
      }
    }
  }

 private:
  struct node {
    enum Kind : unsigned char { Scalar, Array, Object } kind;
    // A scalar: its canonical text in the arena. An object: its members in members_.
    Index offset = 0, length = 0;
    Index end = 0;  // the index after the node and everything inside it
  };
  struct member {
    Index nameOffset, nameLength;  // the unescaped name in the arena
    Index value;                   // node index
  };

  std::string_view name(const member& m) const {
    return std::string_view(arena_).substr(m.nameOffset, m.nameLength);
  }
  // A new node is the value of the member whose name came last, if it is inside an object.
  void place() {
    if (!pendingStart_.empty() && !openNodes_.empty() &&
        nodes_[openNodes_.back()].kind == node::Object)
      pending_.back().value = static_cast<Index>(nodes_.size());
  }
  void open(typename node::Kind kind) {
    place();
    openNodes_.push_back(nodes_.size());
    if (kind == node::Object) pendingStart_.push_back(pending_.size());
    nodes_.push_back({kind});
  }
  void scalar(size_t at) {
    place();
    nodes_.push_back({node::Scalar, static_cast<Index>(at), static_cast<Index>(arena_.size() - at),
                      static_cast<Index>(nodes_.size() + 1)});
  }

  std::string arena_;
  std::vector<node> nodes_;
  std::vector<member> members_;       // per object, sorted, contiguous
  std::vector<member> pending_;       // members of the open objects
  std::vector<size_t> pendingStart_;  // index into pending_, per open object
  std::vector<size_t> openNodes_;
};

}  // namespace

jsonMemberScan scanJSONMembers(std::string_view text) {
  memberScanner scanner;
  if (!readTokens(text, scanner)) return {};
  return {scanner.duplicate, true};
}

bool duplicateJSONMember(std::string_view text) { return scanJSONMembers(text).duplicate; }

bool wellFormedJSON(std::string_view text) { return scanJSONMembers(text).wellFormed; }

namespace {

template <class Index>
bool writeCanonical(std::string_view text, std::string& out) {
  canonicalWriter<Index> writer;
  if (!readTokens(text, writer)) return false;
  writer.write(out);
  return true;
}

}  // namespace

bool canonicalJSON(std::string_view text, std::string& out) {
  // The arena holds at most six bytes per byte of input (an escape such as \u003c for "<") and
  // there is at most one node per byte.
  if (text.size() < std::numeric_limits<uint32_t>::max() / 8)
    return writeCanonical<uint32_t>(text, out);
  return writeCanonical<size_t>(text, out);
}

}  // namespace vorn::transfer
