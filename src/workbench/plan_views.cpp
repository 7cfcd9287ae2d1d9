/*
 * Answers views of a stored plan without loading its file whole: a summary of all tables, or one
 * page of one table's list. planViewOf turns the query into a request; both answers then go
 * through walkPlan, which opens the file named by the stored result and hands its callback the
 * stream at each table. The owner is settled only when the walk ends, so the callbacks gather text
 * first and the answers drop it when the owner differs.
 */
#include "workbench/plan_views.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "platform/fs/fs.h"
#include "platform/json/writer.h"
#include "workbench/compare.h"
#include "workbench/json_stream.h"

namespace vorn::workbench {
namespace {

namespace json = platform::json;

constexpr int64_t defaultLimit = 100;
constexpr int64_t maxLimit = 500;

// The whole text must be a number that fits: an empty text, "12x" and an overflow all give none,
// and the caller's default applies.
std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A string value as written, read; none for any other value.
std::optional<std::string> stringOf(std::string_view raw) {
  if (!raw.starts_with('"')) return std::nullopt;
  auto s = json::Unmarshal<std::string>(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Walks the plan file of a stored compare result and calls `table` with the stream at each plan
// table; the plan's owner, or none when the result names no plan or its file cannot be read as
// a plan this program writes.
template <class F>
std::optional<std::string> walkPlan(repository& store, const json::RawJSON& stored, F&& table) {
  if (stored.text.empty()) return std::nullopt;
  auto result = json::Unmarshal<compareResult>(stored.text);
  if (!result || !validID(result->PlanID)) return std::nullopt;
  auto file = platform::fs::OpenForReading(planPath(store, result->PlanID));
  if (!file) return std::nullopt;
  jsonStream s([&file](char* into, std::size_t size) { return file->Read(into, size); });
  std::optional<std::string> owner;
  if (!s.enter('{')) return std::nullopt;
  while (s.next('}')) {
    const std::string key = s.key();
    if (key == "owner") {
      owner = stringOf(s.value());
    } else if (key == "tables" && s.peek() == '[') {
      // `table` must read exactly one element, or the following call of next stands in the wrong
      // place. A null instead of a list goes to skip, since entering it would fail the stream.
      s.enter('[');
      while (s.next(']')) table(s);
    } else {
      s.skip();
    }
  }
  // A file cut short fails only when its end is reached, so an owner already read does not count.
  if (s.failed()) return std::nullopt;
  return owner;
}

// A plan table in summary form: its lists emptied and counted, the rows of its source and
// target emptied; every other member as written.
void summaryTable(jsonStream& s, std::string& out) {
  int64_t changes = 0, inserts = 0, updates = 0, statements = 0;
  // A comma is due unless the object was just opened; a complete value does not end in an opening
  // brace, so the last character tells.
  auto member = [&](std::string_view key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
  };
  out += '{';
  s.enter('{');
  while (s.next('}')) {
    const std::string key = s.key();
    member(key);
    const char first = s.peek();
    if ((key == "data" || key == "dataSql") && first == '[') {
      out += "[]";
      s.enter('[');
      while (s.next(']')) {
        // Elements of `data` are opened only to see their status; one that is not an object still
        // counts as a change, but as neither insert nor update.
        if (key == "dataSql" || s.peek() != '{') {
          s.skip();
          ++(key == "dataSql" ? statements : changes);
          continue;
        }
        ++changes;
        s.enter('{');
        while (s.next('}')) {
          if (s.key() != "status") {
            s.skip();
            continue;
          }
          const std::string_view v = s.value();
          if (v == "\"insert\"") ++inserts;
          if (v == "\"update\"") ++updates;
        }
      }
    } else if ((key == "source" || key == "target") && first == '{') {
      out += '{';
      s.enter('{');
      while (s.next('}')) {
        const std::string inner = s.key();
        member(inner);
        if (inner == "rows" && s.peek() == '[') {
          s.skip();
          out += "[]";
        } else {
          // The view from value lasts only until the stream's next call, so it is copied at once.
          out += s.value();
        }
      }
      out += '}';
    } else {
      out += s.value();
    }
  }
  out += fmt::format(R"(,"dataCount":{},"insertCount":{},"updateCount":{},"dataSqlCount":{}}})", changes, inserts,
                     updates, statements);
}

}  // namespace

planView planViewOf(const platform::http::Values& query) {
  planView view;
  view.summary = query.Get("view") == "summary";
  if (!query.Has("table") && !query.Has("list")) return view;
  planPage page;
  page.table = query.Get("table");
  page.list = query.Get("list");
  page.offset = wholeNumber(query.Get("offset")).value_or(0);
  if (page.offset < 0) page.offset = 0;
  page.limit = wholeNumber(query.Get("limit")).value_or(defaultLimit);
  // A limit out of range falls back to the default and is not cut to the maximum: 501 gives 100,
  // as do 0 and "abc".
  if (page.limit < 1 || page.limit > maxLimit) page.limit = defaultLimit;
  view.page = std::move(page);
  return view;
}

json::RawJSON planSummaryResult(repository& store, std::string_view owner, const json::RawJSON& stored) {
  if (!stored.text.ends_with('}')) return stored;
  std::string tables = "[";
  auto found = walkPlan(store, stored, [&](jsonStream& s) {
    if (tables.size() > 1) tables += ',';
    summaryTable(s, tables);
  });
  if (!found || *found != owner) return stored;
  tables += ']';
  json::RawJSON out;
  out.text.reserve(stored.text.size() + tables.size() + 12);
  // The closing brace is cut off and the list put in before a new one: {"planId":"p"} becomes
  // {"planId":"p","tables":[...]}.
  out.text.append(stored.text, 0, stored.text.size() - 1);
  out.text += ",\"tables\":";
  out.text += tables;
  out.text += '}';
  return out;
}

std::optional<std::string> planPageAnswer(repository& store, std::string_view owner, const json::RawJSON& stored,
                                          const planPage& page) {
  if (page.list != "data" && page.list != "dataSql") return std::nullopt;
  std::string items = "[";
  int64_t total = 0;
  bool listed = false;
  // A plan table's name is its first member, so the list is known to be the one asked for
  // when it is reached.
  auto found = walkPlan(store, stored, [&](jsonStream& s) {
    std::optional<std::string> name;
    s.enter('{');
    while (s.next('}')) {
      const std::string key = s.key();
      if (key == "name") {
        name = stringOf(s.value());
      } else if (key == page.list && name == page.table && !listed) {
        listed = true;
        if (s.peek() != '[') {
          s.skip();  // null: no list, so nothing in it
          continue;
        }
        s.enter('[');
        // The walk goes on past the page so that `total` is the full length. Offset 100 and limit
        // 50 keep the elements 100 to 149, counted from 0; an offset past the end gives no items
        // but still the total.
        for (; s.next(']'); ++total) {
          if (total < page.offset || total >= page.offset + page.limit) {
            s.skip();
            continue;
          }
          if (items.size() > 1) items += ',';
          json::AppendCompactJSON(items, s.value());
        }
      } else {
        s.skip();
      }
    }
  });
  // A null list sets `listed` and answers with a total of 0, while an unknown table or a list the
  // table lacks gives none.
  if (!found || *found != owner || !listed) return std::nullopt;
  items += ']';
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("table");
  w.string(page.table);
  w.key("list");
  w.string(page.list);
  w.key("offset");
  w.integer(page.offset);
  w.key("total");
  w.integer(total);
  w.key("items");
  w.raw(items);
  w.endObject();
  if (!w.status()) return std::nullopt;
  return out;
}

}  // namespace vorn::workbench
