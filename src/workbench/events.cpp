/*
 * Streams the task changes of one owner to a client as server-sent events. Server::events works
 * out where the client left off, sends a heartbeat, then loops: it copies the kept events under
 * the store's lock, writes the newer ones after releasing it, and waits for the next save or tick.
 * When the kept events cannot continue from the resume point, the client gets one
 * snapshot.required event and the stream ends.
 */
#include "workbench/events.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/json/record.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

struct heartbeat {
  std::string Time;
};

struct snapshotRequired {
  uint64_t EventID = 0;
};

}  // namespace
}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::heartbeat> {
  static constexpr std::string_view name = "heartbeat";
  static constexpr auto fields = std::make_tuple(Field("time", &vorn::workbench::heartbeat::Time));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::snapshotRequired> {
  static constexpr std::string_view name = "snapshotRequired";
  static constexpr auto fields = std::make_tuple(Field("eventId", &vorn::workbench::snapshotRequired::EventID));
};

namespace vorn::workbench {
namespace {

namespace http = platform::http;

// One event: the id line (left out for 0), name and data lines, an empty line; then a flush so
// no buffer holds it back. The write deadline bounds a client that stopped reading.
template <class T>
bool sse(http::ResponseWriter& w, std::chrono::milliseconds deadline, uint64_t id, std::string_view name,
         const T& data) {
  auto json = platform::json::Marshal(data);
  if (!json) return false;
  std::string out;
  if (id != 0) {
    out += "id: ";
    out += std::to_string(id);
    out += '\n';
  }
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += *json;
  out += "\n\n";
  (void)w.SetWriteDeadline(http::Clock::now() + deadline);
  if (!w.Write(out)) return false;
  return static_cast<bool>(w.Flush());
}

}  // namespace

// Digits are still checked after an overflow, so a long number with a letter at its end gives 0
// and not the maximum.
uint64_t parseResumePoint(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t n = 0;
  bool overflow = false;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Asks whether n * 10 + digit would pass max without computing it: at n = 1844674407370955161
    // the bound is that same n for digit 5, which fits, and one less for digit 6, which overflows.
    if (n > (max - digit) / 10) overflow = true;
    if (!overflow) n = n * 10 + digit;
  }
  return overflow ? max : n;
}

void Server::events(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                    const std::vector<std::string>&) {
  // The header comes first because a reconnecting browser sends the last id it saw there, while
  // its URL still carries the old "after" value.
  std::string from = r.Header.Get("Last-Event-ID");
  if (from.empty()) from = r.Query().Get("after");
  uint64_t resume = parseResumePoint(from);

  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store, no-transform");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  const taskSettings& timings = taskSettings_;
  const platform::Context& ended = r.context();
  // Id 0 leaves out the id line, so a heartbeat does not move the client's last event id.
  if (!sse(w, timings.eventWriteDeadline, 0, "heartbeat", heartbeat{workbench::now()})) return;
  auto nextTick = http::Clock::now() + timings.eventTick;

  for (;;) {
    // A logout or an expired session ends the stream without a further event.
    if (requestIdentity(r).owner != who.owner) return;

    uint64_t generation = 0;
    uint64_t counter = 0;
    std::vector<event> copy;
    {
      // Generation, counter and events are read under one lock so that they describe the same
      // state. The copy lets the writes below run without it, so a slow client does not hold up
      // saves.
      std::lock_guard lock(store_->mu);
      generation = store_->updatesLocked();
      const workbench::workspace* ws = nullptr;
      if (sharedOwner(who.owner)) {
        ws = &store_->state;
      } else if (auto it = store_->state.Users.find(who.owner); it != store_->state.Users.end()) {
        ws = &it->second;
      }
      if (ws != nullptr) {
        counter = ws->EventID;
        if (ws->Events) copy = *ws->Events;
      }
    }

    // Written as "oldest - 1 > resume": resume + 1 overflows at the largest resume point.
    if (counter < resume || (!copy.empty() && copy.front().ID - 1 > resume)) {
      (void)sse(w, timings.eventWriteDeadline, counter, "snapshot.required", snapshotRequired{counter});
      return;
    }
    // With events 45 to 300 kept, resume 44 passes the check above and gets all of them, while 43
    // would have missed event 44 and was sent snapshot.required.
    for (const event& ev : copy) {
      if (ev.ID <= resume || ev.Owner != who.owner) continue;
      const std::string_view name = terminal(ev.Task.Status) ? "task.finished" : "task.updated";
      if (!sse(w, timings.eventWriteDeadline, ev.ID, name, ev.Task)) return;
    }

    switch (store_->waitForUpdate(ended, generation, nextTick)) {
      case updateSignal::wake::done:
        return;
      case updateSignal::wake::timeout:
        // Ticks missed while writing are dropped, as a ticker drops them for a slow reader.
        nextTick = std::max(nextTick + timings.eventTick, http::Clock::now());
        if (requestIdentity(r).owner != who.owner) return;
        if (!sse(w, timings.eventWriteDeadline, 0, "heartbeat", heartbeat{workbench::now()})) return;
        break;
      case updateSignal::wake::updated:
        break;
    }
    // The whole copy has been dealt with, events of other owners included, so the next round
    // starts after counter.
    resume = counter;
  }
}

}  // namespace vorn::workbench
