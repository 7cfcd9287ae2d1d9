// The tray on Linux desktops: a status-notifier item with its two-entry menu on the session bus.
// The panel's watcher shows it; a restarted panel gets it again, and a failed registration is
// tried again every second.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/tray.h"
#include "host/tray_icon.h"
#include "platform/net/waker.h"

namespace vorn::host {

using platform::Error;
using platform::Status;

namespace {

// Publishes a tray item and its menu as two D-Bus objects on the user's session bus and serves
// them from one loop. runTray opens the bus and fills a Tray, and serve claims a name, exports
// both objects, registers with the watcher and then dispatches messages until something sets
// stopping. The sd-bus callbacks run inside sd_bus_process on that same thread, so they share the
// Tray through their userdata pointer without a lock. Clicks and activations meet in
// Tray::command, which starts an open action or marks the loop for exit. The host's stop callback
// runs after the loop, and just for a Quit that ended without an error.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kIconSize = 32;
// One second in microseconds, the unit that nowUsec and sd_bus_get_timeout share.
constexpr uint64_t kRetryUsec = 1000000;

// The menu: the root 0 and its two entries.
constexpr int kRoot = 0, kOpen = 1, kQuit = 2;
constexpr const char* kOpenLabel = "打开 Vorn";
constexpr const char* kQuitLabel = "退出 Vorn";

// Reads the monotonic clock because sd_bus_get_timeout gives its deadlines on that clock too, so
// serve can compare the two directly, and a change of the wall clock does not move a retry. For
// example 5 s and 250000000 ns become 5250000.
uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// sd-bus reports failure as a negative errno, so the sign is turned before strerror; -EACCES
// becomes "Permission denied". A caller that has a plain errno, such as the one after poll,
// negates it first.
std::optional<Error> systemError(int negativeErrno) { return Error(std::strerror(-negativeErrno)); }

// The state shared by the callbacks and the loop. Its address is handed to sd-bus as userdata, so
// the object must stay where it is while messages are being dispatched.
struct Tray {
  sd_bus* bus = nullptr;
  std::string name;
  std::function<void()> open;
  TrayTasks* tasks = nullptr;
  // Ends the loop in serve and makes command drop whatever comes later. It is set by Quit and by
  // the end of the signal context.
  bool stopping = false;
  // Set by Quit alone, which lets runTray tell a user's Quit from an end that the host itself
  // asked for; stop is called for the first and not for the second.
  bool exitRequested = false;
  uint64_t retryAt = 0;             // when to try the registration again; 0: not planned
  sd_bus_slot* pending = nullptr;   // the registration call awaiting its answer
  // Filled before the item is exported and not changed afterwards; the vtable declares the icon
  // properties constant. Empty makes the item fall back to a named icon.
  std::vector<uint8_t> pixmap;      // ARGB32 in network byte order

  void runOpen() {
    if (!stopping) tasks->Start(open);
  }
  // Both the menu's "clicked" and the item's activation land here.
  void command(int id) {
    // Once stopping is set, later commands are dropped even when they arrive in the same message.
    // A group with Quit followed by Open therefore quits and opens nothing, while Open followed by
    // Quit does both. The root's id matches neither branch and does nothing.
    if (stopping) return;
    if (id == kOpen) {
      runOpen();
    } else if (id == kQuit) {
      // This only records the wish. The handler must still return its answer to the panel, and the
      // loop sees stopping after sd_bus_process comes back.
      exitRequested = true;
      stopping = true;
    }
  }
};

Tray* of(void* userdata) { return static_cast<Tray*>(userdata); }

// ---- registration with the panel's watcher ----

int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  Tray* t = of(userdata);
  // The answer has arrived, so the slot is given up; unref returns null, which leaves pending
  // empty for the next attempt.
  t->pending = sd_bus_slot_unref(t->pending);
  // A missing watcher also shows up here, as an error reply from the bus, because the call itself
  // was queued without trouble. A good answer leaves retryAt at 0, so no further attempt is
  // planned.
  if (sd_bus_message_is_method_error(reply, nullptr)) t->retryAt = nowUsec() + kRetryUsec;
  return 0;
}

void registerItem(Tray* t) {
  // Clearing the plan first means that one attempt is under way at a time; a failure sets a new
  // time, either below or in onRegistered.
  t->retryAt = 0;
  // Dropping the slot of an unanswered call cancels its callback. Otherwise a late error from the
  // earlier attempt could plan a retry although the newer one had succeeded.
  t->pending = sd_bus_slot_unref(t->pending);
  // The call is asynchronous so that the loop keeps answering. The panel may ask for the item's
  // properties before it replies to the registration, and a blocking call would leave those
  // questions waiting.
  int r = sd_bus_call_method_async(t->bus, &t->pending, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                   onRegistered, t, "s", t->name.c_str());
  // Covers a call that could not even be queued; no reply will come for it, so onRegistered cannot
  // plan the retry.
  if (r < 0) t->retryAt = nowUsec() + kRetryUsec;
}

// A watcher that appears (the panel started, or started again) gets the item at once.
int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  // The match in serve is for every name on the bus, so the watcher's is picked out here. An empty
  // new owner means that the watcher has gone, and there is nobody to register with until it
  // returns.
  if (name && std::strcmp(name, kWatcher) == 0 && after && *after) registerItem(of(userdata));
  return 0;
}

// ---- the item ----

int appendPixmaps(sd_bus_message* reply, const std::vector<uint8_t>& pixmap) {
  // The array is opened and closed even without a pixmap, because the reply must carry the full
  // a(iiay) type; an empty vector gives an array with no elements.
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r < 0) return r;
  if (!pixmap.empty()) {
    if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return r;
    if ((r = sd_bus_message_append(reply, "ii", kIconSize, kIconSize)) < 0) return r;
    // The bytes are appended as one block. The width and height before them tell the reader how to
    // cut it: 32 by 32 pixels at four bytes each are 4096 bytes.
    if ((r = sd_bus_message_append_array(reply, 'y', pixmap.data(), pixmap.size())) < 0) return r;
    if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// One getter serves all the item's properties and picks the value by name. The type appended in
// each branch must match the signature in kItemVtable, or building the reply fails.
int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  Tray* t = of(userdata);
  std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "vorn");
  if (p == "Title") return sd_bus_message_append(reply, "s", "Vorn");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  // The name and the pixmap exclude each other: with pixels the name is empty so that the panel
  // uses them, and without pixels a stock icon name stands in.
  if (p == "IconName") return sd_bus_message_append(reply, "s", t->pixmap.empty() ? "application-x-executable" : "");
  if (p == "IconPixmap") return appendPixmaps(reply, t->pixmap);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  // False tells the panel that a primary click should call Activate rather than open the menu.
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "ToolTip") {
    // The fields go in the order of the signature: icon name, pixmaps, title, text. The first two
    // are left empty, so the tooltip shows just the title.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
    if ((r = appendPixmaps(reply, {})) < 0) return r;
    if ((r = sd_bus_message_append(reply, "ss", "Vorn", "")) < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  return -ENOENT;
}

int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  of(userdata)->command(kOpen);
  return sd_bus_reply_method_return(m, "");
}

// Answers with an empty reply and does nothing else, so that the caller gets a success instead of
// an unknown-method error.
int onIgnored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Offset 0 hands each callback the Tray pointer unchanged. The constant flag lets clients cache a
// value, so a property that starts to change at run time needs another flag and a change signal.
// The unprivileged flag lets callers in without sd-bus's capability check.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- the menu ----

bool knownItem(int id) { return id == kRoot || id == kOpen || id == kQuit; }

// Tells whether the caller asked for this property. A null list and a list without entries count
// alike, since reading an empty string array may give either.
bool wanted(char** names, const char* name) {
  if (!names || !*names) return true;  // no names: every property
  for (char** n = names; *n; ++n)
    if (std::strcmp(*n, name) == 0) return true;
  return false;
}

// Writes the a{sv} of one item. The root gets only children-display and the other ids only a
// label; id is not checked here, so callers must have passed it through knownItem, or an unknown
// one would be labelled as Quit.
int appendProperties(sd_bus_message* reply, int id, char** names) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  if (id == kRoot) {
    if (wanted(names, "children-display") &&
        (r = sd_bus_message_append(reply, "{sv}", "children-display", "s", "submenu")) < 0)
      return r;
  } else if (wanted(names, "label")) {
    if ((r = sd_bus_message_append(reply, "{sv}", "label", "s", id == kOpen ? kOpenLabel : kQuitLabel)) < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// Writes one (ia{sv}av) node and, for the root, its children inside variants. Depth 0 leaves the
// children out, 1 includes them, and a negative depth sets no limit; from -1 the children get -2,
// but the recursion ends there because they are not the root.
int appendLayout(sd_bus_message* reply, int id, int depth, char** names) {
  int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(reply, "i", id)) < 0) return r;
  if ((r = appendProperties(reply, id, names)) < 0) return r;
  // The child array is part of the type, so it is written for leaves and at depth 0 as well, with
  // nothing in it.
  if ((r = sd_bus_message_open_container(reply, 'a', "v")) < 0) return r;
  if (id == kRoot && depth != 0) {
    for (int child : {kOpen, kQuit}) {
      if ((r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) < 0) return r;
      if ((r = appendLayout(reply, child, depth - 1, names)) < 0) return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

// Sends the reply that `fill` builds, or the failure of building it.
template <class Fill>
int replyWith(sd_bus_message* m, Fill fill) {
  // Each step runs only if the one before it succeeded, so a half-built reply is not sent. The
  // negative code returned instead makes sd-bus answer the caller with an error. Unref accepts
  // null, which covers a failure to create the reply.
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = fill(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int unknownItem(sd_bus_message* m, int id) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

// Owns the string list from sd_bus_message_read_strv, which allocates both the array and each
// string; both are freed on every return path of the handlers.
struct Strv {
  char** v = nullptr;
  ~Strv() {
    if (!v) return;
    for (char** s = v; *s; ++s) free(*s);
    free(v);
  }
};

int onGetLayout(sd_bus_message* m, void*, sd_bus_error*) {
  int parent = 0, depth = 0;
  Strv names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = sd_bus_message_read_strv(m, &names.v);
  if (r < 0) return r;
  if (!knownItem(parent)) return unknownItem(m, parent);
  return replyWith(m, [&](sd_bus_message* reply) {
    // The layout revision stays at 1 because the menu's structure is fixed.
    int r2 = sd_bus_message_append(reply, "u", 1u);
    return r2 < 0 ? r2 : appendLayout(reply, parent, depth, names.v);
  });
}

// The ids of an "ai" argument; none means every item.
int readIds(sd_bus_message* m, std::vector<int>& ids) {
  const void* data = nullptr;
  size_t size = 0;
  // The pointer leads into the message's own memory and the size is in bytes, so the ids are
  // copied out; 8 bytes give two ids.
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  const auto* p = static_cast<const int32_t*>(data);
  ids.assign(p, p + size / sizeof(int32_t));
  return 0;
}

int onGetGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
  std::vector<int> ids;
  Strv names;
  int r = readIds(m, ids);
  if (r >= 0) r = sd_bus_message_read_strv(m, &names.v);
  if (r < 0) return r;
  if (ids.empty()) ids = {kRoot, kOpen, kQuit};
  return replyWith(m, [&](sd_bus_message* reply) {
    int r2 = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    // Ids that are not in the menu are left out without an error, and a repeated id is answered
    // twice. The check at the top of the loop catches a failure to open the array or to close the
    // previous entry.
    for (int id : ids) {
      if (r2 < 0) return r2;
      if (!knownItem(id)) continue;
      if ((r2 = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r2;
      if ((r2 = sd_bus_message_append(reply, "i", id)) < 0) return r2;
      if ((r2 = appendProperties(reply, id, names.v)) < 0) return r2;
      r2 = sd_bus_message_close_container(reply);
    }
    return r2 < 0 ? r2 : sd_bus_message_close_container(reply);
  });
}

int onGetProperty(sd_bus_message* m, void*, sd_bus_error*) {
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  std::string_view n = name ? name : "";
  if (id == kRoot && n == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
  if ((id == kOpen || id == kQuit) && n == "label")
    return sd_bus_reply_method_return(m, "v", "s", id == kOpen ? kOpenLabel : kQuitLabel);
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "no property %s of menu item %d", name, id);
}

// One event's "isvu" fields; its data and timestamp do not matter here.
int readEvent(sd_bus_message* m, int& id, std::string& event) {
  const char* e = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &e);
  // The two unused fields must still be consumed: onEventGroup leaves the surrounding struct next,
  // and sd-bus refuses to leave a container with unread content.
  if (r >= 0) r = sd_bus_message_skip(m, "vu");
  if (r >= 0) event = e ? e : "";
  return r;
}

void onEventFor(Tray* t, int id, const std::string& event) {
  // Other events, such as "hovered", are accepted and have no effect.
  if (event == "clicked") t->command(id);
}

int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int id = 0;
  std::string event;
  int r = readEvent(m, id, event);
  if (r < 0) return r;
  if (!knownItem(id)) return unknownItem(m, id);
  onEventFor(of(userdata), id, event);
  return sd_bus_reply_method_return(m, "");
}

int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<int> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Entering gives 1 for each further struct, 0 at the end of the array and a negative code for a
  // bad message. Events take effect one by one while reading, so those ahead of a malformed entry
  // have already run.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int id = 0;
    std::string event;
    if ((r = readEvent(m, id, event)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (knownItem(id)) {
      onEventFor(of(userdata), id, event);
    } else {
      unknown.push_back(id);
    }
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  return replyWith(m, [&](sd_bus_message* reply) {
    // The reply lists the ids that were not found, while the known ones in the same group have
    // been handled. The array size is in bytes: two ids are 8.
    return sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
  });
}

int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  int id = 0;
  int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  if (!knownItem(id)) return unknownItem(m, id);
  // False says that the layout needs no refresh before the menu is shown.
  return sd_bus_reply_method_return(m, "b", 0);
}

int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  std::vector<int> ids, unknown;
  int r = readIds(m, ids);
  if (r < 0) return r;
  for (int id : ids)
    if (!knownItem(id)) unknown.push_back(id);
  return replyWith(m, [&](sd_bus_message* reply) {
    int r2 = sd_bus_message_append_array(reply, 'i', nullptr, 0);  // nothing changes before showing
    return r2 < 0 ? r2 : sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
  });
}

int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  // A null list is written as an empty array.
  if (p == "IconThemePath") return sd_bus_message_append_strv(reply, nullptr);
  return -ENOENT;
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", onGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", onGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", onGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// Splits each 32-bit pixel from its highest byte down, which gives the required byte order on any
// processor: 0x80102030 becomes 80 10 20 30.
std::vector<uint8_t> iconPixmap() {
  std::vector<uint8_t> bytes;
  for (uint32_t p : trayIconPixels(kIconSize))
    for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<uint8_t>(p >> shift));
  return bytes;
}

// The bus connection and what hangs on it, given back on every way out.
struct Bus {
  sd_bus* bus = nullptr;
  std::string ownedName;
  ~Bus() {
    // A failed open leaves this null, and then there is nothing to give back.
    if (!bus) return;
    // Flushed before the name is released, so that the caller still gets its answer from a name
    // that exists.
    sd_bus_flush(bus);  // the answers still queued, such as the one to "退出 Vorn"
    if (!ownedName.empty()) sd_bus_release_name(bus, ownedName.c_str());
    sd_bus_flush_close_unref(bus);
  }
};

// The set-up and the loop; `tray` lives in runTray so that the tasks outlive the bus.
Status serve(Tray& tray, Bus& conn, const platform::Context& signals) {
  sd_bus* bus = conn.bus;
  // The process id keeps the names of different processes apart; process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1.
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // With flags 0 the call neither queues for the name nor takes it over, so a second tray in the
  // same process fails here while the first still holds it.
  if (int r = sd_bus_request_name(bus, name.c_str(), 0); r < 0) return platform::Fail(trayError("sd_bus_request_name", systemError(r)));
  // Noted only after the request succeeded, so that ~Bus does not release a name it does not own.
  conn.ownedName = name;
  tray.bus = bus;
  tray.name = name;
  // Both objects are exported before registering, because the panel may read them as soon as it
  // hears the name. The null slot ties each export to the life of the bus connection.
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemInterface, kItemVtable, &tray); r < 0)
    return platform::Fail(trayError("sd_bus_add_object_vtable", systemError(r)));
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, &tray); r < 0)
    return platform::Fail(trayError("sd_bus_add_object_vtable", systemError(r)));
  // Subscribed before the first registration, so that a watcher appearing in between is not
  // missed.
  if (int r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameOwnerChanged", onOwnerChanged, &tray);
      r < 0)
    return platform::Fail(trayError("sd_bus_match_signal", systemError(r)));
  registerItem(&tray);

  // Declared ahead of the watcher, whose callback refers to it, so it is destroyed after it.
  platform::net::Waker waker;
  if (waker.fd() < 0) return platform::Fail(trayError("eventfd", systemError(-EMFILE)));
  TrayStopWatcher watcher(signals, [&waker] { waker.Signal(); });
  Status result;
  while (!tray.stopping) {
    // Checked before each message, so that nothing asked after the end of the signal context
    // runs; the waker only ends the wait.
    if (signals.done()) {
      tray.stopping = true;
      break;
    }
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      result = platform::Fail(trayError("sd_bus_process", systemError(r)));
      break;
    }
    // Something was handled and more may be queued, so the loop goes round again without waiting.
    // It polls only when sd-bus has nothing left, since messages already read into its queue would
    // not wake poll.
    if (r > 0) continue;
    uint64_t now = nowUsec();
    if (tray.retryAt && now >= tray.retryAt) {
      registerItem(&tray);
      continue;
    }
    uint64_t until = UINT64_MAX;
    if ((r = sd_bus_get_timeout(bus, &until)) < 0) until = UINT64_MAX;
    // The wait ends at whichever comes first, sd-bus's own deadline, such as a call timing out, or
    // the planned registration.
    if (tray.retryAt) until = std::min(until, tray.retryAt);
    int timeout = -1;
    // Rounds up to whole milliseconds: 1500 µs left become 2 ms. Rounding down would turn the last
    // part of a millisecond into 0 and make the loop spin. A deadline already past gives 0, no
    // deadline leaves -1, which waits without limit, and the cap keeps a distant one within int.
    if (until != UINT64_MAX) timeout = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
    // Asked anew each round, since sd-bus wants POLLOUT only while it has output waiting.
    int events = sd_bus_get_events(bus);
    if (events < 0) {
      result = platform::Fail(trayError("sd_bus_get_events", systemError(events)));
      break;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {waker.fd(), POLLIN, 0}};
    // An interrupted wait is no failure; the next round checks everything again.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      result = platform::Fail(trayError("poll", systemError(-errno)));
      break;
    }
  }
  // Cancels a registration still waiting for its answer, so its callback cannot reach the Tray
  // after the loop.
  tray.pending = sd_bus_slot_unref(tray.pending);
  watcher.Finish();
  return result;
}

}  // namespace

Status runTray(const platform::Context& signals, std::function<void()> open, std::function<void()> stop) {
  if (signals.done()) return {};
  Bus conn;
  // No session bus (a server, CI, a remote shell): there is nowhere to show an icon.
  if (sd_bus_open_user(&conn.bus) < 0) {
    // Leaves ~Bus nothing to do; the missing bus counts as success, so the program carries on
    // without an icon.
    conn.bus = nullptr;
    return {};
  }
  TrayTasks tasks;  // declared after the bus: open actions end before it goes
  Tray tray;
  tray.open = std::move(open);
  tray.tasks = &tasks;
  tray.pixmap = iconPixmap();
  Status result = serve(tray, conn, signals);
  // Reached once serve has returned, so stop does not run inside a bus callback. A loop that
  // failed reports its error instead of stopping the host.
  if (result && tray.exitRequested) stop();
  return result;
}

}  // namespace vorn::host
