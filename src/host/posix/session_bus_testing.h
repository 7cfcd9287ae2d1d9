#pragma once
// Test support for the tray: a private session bus of the test's own, a panel watcher that
// records the items registering with it, and a client that looks at them.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/temp_dir_testing.h"
#include "platform/process/process.h"

namespace vorn::host::testing {

// A dbus-daemon on a socket in a folder of its own, ended by its process id.
class PrivateBus {
 public:
  PrivateBus() {
    if (!dir_.created()) return;
    std::string socket = dir_.path() + "/bus";
    std::string config = dir_.path() + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    auto p = platform::process::Start("dbus-daemon", {"--nofork", "--config-file=" + config});
    if (!p) return;
    daemon_ = std::move(*p);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(socket)) address_ = "unix:path=" + socket;
  }
  ~PrivateBus() {
    if (daemon_.Pid() > 0) {
      ::kill(static_cast<pid_t>(daemon_.Pid()), SIGTERM);
      (void)daemon_.Wait();
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // A new connection to this bus; null when it cannot be made. The socket file appears a moment
  // before the daemon listens on it, so a refused connection is tried again for a while.
  sd_bus* connect() const {
    for (int attempt = 0; attempt < 100; ++attempt) {
      sd_bus* bus = nullptr;
      if (sd_bus_new(&bus) < 0) return nullptr;
      if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
          sd_bus_start(bus) >= 0)
        return bus;
      sd_bus_unref(bus);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

 private:
  platform::fs::testing::TempDir dir_{"vorn-bus"};
  platform::process::Process daemon_;
  std::string address_;
};

// The panel's side: owns the watcher's name and records every registration, until destroyed.
class FakeWatcher {
 public:
  explicit FakeWatcher(const PrivateBus& bus) : bus_(bus.connect()) {
    if (!bus_) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    loop_ = std::thread([this] {
      while (!done_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~FakeWatcher() {
    done_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool ready() const { return bus_ != nullptr; }
  std::vector<std::string> registered() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits up to `limit` for a registration; its name, or empty.
  std::string waitRegistered(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (auto r = registered(); !r.empty()) return r.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }

 private:
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* item = nullptr;
    int r = sd_bus_message_read(m, "s", &item);
    if (r < 0) return r;
    auto* self = static_cast<FakeWatcher*>(userdata);
    {
      std::lock_guard lock(self->mu_);
      self->items_.emplace_back(item);
    }
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// True when somebody owns `name` on the bus.
inline bool nameHasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &error, &reply, "s", name.c_str()) >= 0)
    sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owned != 0;
}

// The labels of the menu's entries, in order, from its layout.
inline std::optional<std::vector<std::string>> menuLabels(sd_bus* bus, const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::vector<std::string>> labels;
  auto done = [&] {
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return labels;
  };
  if (sd_bus_call_method(bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error, &reply, "iias",
                         0, -1, 0) < 0)
    return done();
  uint32_t revision = 0;
  int32_t id = 0;
  if (sd_bus_message_read(reply, "u", &revision) < 0 || sd_bus_message_enter_container(reply, 'r', "ia{sv}av") < 0 ||
      sd_bus_message_read(reply, "i", &id) < 0 || sd_bus_message_skip(reply, "a{sv}") < 0 ||
      sd_bus_message_enter_container(reply, 'a', "v") < 0)
    return done();
  std::vector<std::string> found;
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    if (sd_bus_message_enter_container(reply, 'r', "ia{sv}av") < 0 || sd_bus_message_read(reply, "i", &id) < 0 ||
        sd_bus_message_enter_container(reply, 'a', "{sv}") < 0)
      return done();
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply, "s", &key);
      if (std::string_view(key) == "label") {
        const char* label = nullptr;
        sd_bus_message_read(reply, "v", "s", &label);
        found.emplace_back(label);
      } else {
        sd_bus_message_skip(reply, "v");
      }
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);  // a{sv}
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);  // the struct
    sd_bus_message_exit_container(reply);  // the variant
  }
  labels = std::move(found);
  return done();
}

// Calls `method` on the item's menu or item object with the arguments of `types`; true when it
// was answered without an error.
template <class... A>
bool call(sd_bus* bus, const std::string& item, const char* path, const char* iface, const char* method,
          const char* types, A... args) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, item.c_str(), path, iface, method, &error, &reply, types, args...);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}

}  // namespace vorn::host::testing
