// The tray on a private session bus, seen from the panel's side: what it registers, what its
// properties and menu say, and what each way of ending does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "host/posix/session_bus_testing.h"
#include "host/tray.h"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::FakeWatcher;
using testing::PrivateBus;

// Runs the real runTray against a private session bus, with a fake watcher in the panel's place
// and a separate client connection that reads properties and sends clicks. TrayTest supplies the
// bus and the client and points the environment at that bus, and RunningTray keeps runTray on
// another thread and counts its callbacks. The tests wait for the registration or for the bus name
// before they talk to the tray, then end it through its menu or its context. The last three need
// no client: they cover a missing bus, a context that has already ended and the error text.
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Must be built the same way as in serve. The tray runs inside the test process, so both see the
// same process id.
const std::string kItemName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

// Puts an environment variable in place for one test and gives the old value back.
class ScopedEnv {
 public:
  // The old value is copied, because the pointer from getenv may not survive the setenv below. A
  // null value removes the variable for the test.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers pass literals.
  const char* name_;
  // Empty means that the variable was not set, which the destructor restores by unsetting it; an
  // empty string would be a different state.
  std::optional<std::string> old_;
};

// runTray on a thread of its own, counting what it asks of the host.
class RunningTray {
 public:
  RunningTray() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The context is stored before the thread starts, because the lambda reads it through this.
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    result_ = std::async(std::launch::async, [this] {
      return runTray(ctx_, [this] { ++opens; }, [this] { ++stops; });
    });
  }
  // Cancels before waiting, since a tray that nobody stopped would keep the wait from ending.
  // After waitEnd has taken the result the future is no longer valid, and there is nothing left to
  // wait for.
  ~RunningTray() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  void cancel() { cancel_(); }
  // The result when runTray returned within `limit`.
  std::optional<platform::Status> waitEnd(std::chrono::milliseconds limit) {
    // A timeout leaves the future untouched, so a test can check that the tray still runs, cancel
    // it and wait again. Once a result has been returned, the call must not be repeated.
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // Atomic because the callbacks run on other threads while the test reads the counts.
  std::atomic<int> opens{0}, stops{0};

 private:
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  // Declared after what the thread uses, so it is the first of these members to be destroyed.
  std::future<platform::Status> result_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started()) << "dbus-daemon did not start";
    client_ = bus_.connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) sd_bus_flush_close_unref(client_);
  }

  // Gives "<error>" for a failed read, so a comparison shows the failure as a wrong value instead
  // of building a string from null. On success sd-bus allocates the value, and it is freed here.
  std::string property(const char* path, const char* iface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(client_, kItemName.c_str(), path, iface, name, &error, &value);
    sd_bus_error_free(&error);
    std::string out = r < 0 ? "<error>" : value;
    free(value);
    return out;
  }
  template <class T>
  T trivial(const char* path, const char* iface, const char* name, char type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // For type 'b' sd-bus writes a whole int, so a boolean must be read with T as int; a C++ bool
    // would be too small.
    T value{};
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form; a failed read then yields zero.
    EXPECT_GE(sd_bus_get_property_trivial(client_, kItemName.c_str(), path, iface, name, &error, type, &value), 0)
        << name;
    sd_bus_error_free(&error);
    return value;
  }
  bool owned() { return testing::nameHasOwner(client_, kItemName); }

  PrivateBus bus_;
  // Must follow bus_, whose address it reads while the fixture is being built. Being destroyed
  // first, it also puts the old address back before the bus goes. runTray finds the private bus
  // through this variable.
  ScopedEnv address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
  sd_bus* client_ = nullptr;
};

TEST_F(TrayTest, RegistersItsItemWithThePropertiesAndTheTwoEntryMenu) {
  FakeWatcher watcher(bus_);
  ASSERT_TRUE(watcher.ready());
  RunningTray tray;
  // The tray registers after exporting its objects, so from here on its properties can be read.
  ASSERT_EQ(watcher.waitRegistered(3s), kItemName);

  struct Case {
    const char* name;
    std::string want;
  } cases[] = {{"Category", "ApplicationStatus"}, {"Id", "vorn"}, {"Title", "Vorn"}, {"Status", "Active"}};
  for (const auto& c : cases) EXPECT_EQ(property("/StatusNotifierItem", kItem, c.name), c.want) << c.name;
  EXPECT_FALSE(trivial<int>("/StatusNotifierItem", kItem, "ItemIsMenu", 'b'));
  EXPECT_EQ(trivial<uint32_t>("/MenuBar", kMenu, "Version", 'u'), 3u);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, kItemName.c_str(), "/StatusNotifierItem", kItem, "Menu", &error, &reply, "o"),
            0);
  const char* menu = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "o", &menu), 0);
  EXPECT_STREQ(menu, "/MenuBar");
  // Unref returns null, which clears the variable for the next read.
  reply = sd_bus_message_unref(reply);

  // The tooltip's title, and one square pixmap of four bytes a pixel.
  ASSERT_GE(sd_bus_get_property(client_, kItemName.c_str(), "/StatusNotifierItem", kItem, "ToolTip", &error, &reply,
                                "(sa(iiay)ss)"),
            0);
  const char *icon = nullptr, *title = nullptr, *text = nullptr;
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "s", &icon), 0);
  // Fields can only be read in order, so the pixmaps are stepped over to reach the title.
  ASSERT_GE(sd_bus_message_skip(reply, "a(iiay)"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ss", &title, &text), 0);
  EXPECT_STREQ(title, "Vorn");
  reply = sd_bus_message_unref(reply);
  ASSERT_GE(sd_bus_get_property(client_, kItemName.c_str(), "/StatusNotifierItem", kItem, "IconPixmap", &error, &reply,
                                "a(iiay)"),
            0);
  int width = 0, height = 0;
  const void* pixels = nullptr;
  size_t size = 0;
  // Strictly greater than zero, because entering gives 0 at the end of the data.
  ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "(iiay)"), 0);
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "iiay"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ii", &width, &height), 0);
  ASSERT_GE(sd_bus_message_read_array(reply, 'y', &pixels, &size), 0);
  EXPECT_GT(width, 0);
  EXPECT_EQ(width, height);
  // For the 32 by 32 icon this is 4096 bytes.
  EXPECT_EQ(size, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);

  EXPECT_EQ(testing::menuLabels(client_, kItemName), (std::vector<std::string>{"打开 Vorn", "退出 Vorn"}));
}

TEST_F(TrayTest, CommandsAndEnds) {
  // Each case starts with a fresh tray, performs act, and states how often open and stop must have
  // run and whether the tray must end by itself.
  struct Case {
    const char* name;
    std::function<void(sd_bus*, RunningTray&)> act;
    int opens;
    int stops;
    bool ends;
  } cases[] = {
      {"activation opens",
       [](sd_bus* c, RunningTray&) {
         EXPECT_TRUE(testing::call(c, kItemName, "/StatusNotifierItem", kItem, "Activate", "ii", 0, 0));
       },
       1, 0, false},
      {"the open entry opens",
       [](sd_bus* c, RunningTray&) {
         // The arguments follow "isvu": id 1, the event, a variant given as its type "s" and an
         // empty value, and the timestamp 0.
         EXPECT_TRUE(testing::call(c, kItemName, "/MenuBar", kMenu, "Event", "isvu", 1, "clicked", "s", "", 0u));
       },
       1, 0, false},
      {"secondary activation, context menu and other events do nothing",
       [](sd_bus* c, RunningTray&) {
         EXPECT_TRUE(testing::call(c, kItemName, "/StatusNotifierItem", kItem, "SecondaryActivate", "ii", 0, 0));
         EXPECT_TRUE(testing::call(c, kItemName, "/StatusNotifierItem", kItem, "ContextMenu", "ii", 0, 0));
         EXPECT_TRUE(testing::call(c, kItemName, "/MenuBar", kMenu, "Event", "isvu", 2, "hovered", "s", "", 0u));
       },
       0, 0, false},
      {"quit stops once and ends",
       [](sd_bus* c, RunningTray&) {
         EXPECT_TRUE(testing::call(c, kItemName, "/MenuBar", kMenu, "Event", "isvu", 2, "clicked", "s", "", 0u));
       },
       0, 1, true},
      {"an open after quit in one group is ignored",
       [](sd_bus* c, RunningTray&) {
         // The first 2 is the number of structs in the array and the second is the id of Quit; the
         // event for id 1 comes after it and must be dropped.
         EXPECT_TRUE(testing::call(c, kItemName, "/MenuBar", kMenu, "EventGroup", "a(isvu)", 2, 2, "clicked", "s", "",
                                   0u, 1, "clicked", "s", "", 0u));
       },
       0, 1, true},
      {"the signal context ending while the menu is read runs nothing",
       [](sd_bus* c, RunningTray& t) {
         // A complete answer here proves that the loop is running before the context is cancelled.
         EXPECT_TRUE(testing::menuLabels(c, kItemName).has_value());
         t.cancel();
         // The result is not checked, because the tray may answer or be gone already, depending on
         // which thread is faster.
         testing::menuLabels(c, kItemName);
       },
       0, 0, true},
      {"an activation once stopping opens nothing",
       [](sd_bus* c, RunningTray& t) {
         t.cancel();
         testing::call(c, kItemName, "/StatusNotifierItem", kItem, "Activate", "ii", 0, 0);
       },
       0, 0, true},
  };
  FakeWatcher watcher(bus_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTray tray;
    // Waits for the name, since a call to a name without an owner would fail. A call that arrives
    // before the loop starts is queued on the tray's connection.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!owned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(owned());
    c.act(client_, tray);
    // A case that must end gets up to a second; for the others 300 ms without an end count as
    // still running.
    auto ended = tray.waitEnd(c.ends ? 1s : 300ms);
    EXPECT_EQ(ended.has_value(), c.ends);
    if (ended) {
      EXPECT_TRUE(*ended) << ended->error().message();
    }
    EXPECT_EQ(tray.stops.load(), c.stops);
    if (c.ends) {
      // Every case uses the same name, so one left behind would make the next tray fail to claim
      // it.
      EXPECT_FALSE(owned()) << "the name outlived the tray";
    }
    if (!c.ends) {
      // Ends the tray before the opens are compared, so that the count is final.
      tray.cancel();
      ASSERT_TRUE(tray.waitEnd(1s));
    }
    EXPECT_EQ(tray.opens.load(), c.opens);  // the open actions have been joined by now
  }
}

TEST_F(TrayTest, RegistersWithAWatcherThatComesLateAndAgainWithARestartedOne) {
  RunningTray tray;
  // With no watcher present, the first registration and the retries during these two seconds fail,
  // and the tray must keep going.
  std::this_thread::sleep_for(2s);
  {
    FakeWatcher late(bus_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(late.waitRegistered(3s), kItemName);
    // Allows for a retry period of one second and some slack; the change of owner normally brings
    // the registration sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  // The earlier watcher has left the bus with its scope, so this one appears as a new owner of the
  // name and must be told again, although the first registration succeeded.
  FakeWatcher restarted(bus_);
  EXPECT_EQ(restarted.waitRegistered(3s), kItemName);
}

TEST(TrayWithoutBus, ShowsNothingAndReturnsAtOnce) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // Both variables have to go: without an address sd-bus looks for the bus socket in the runtime
  // directory.
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto st = runTray(ctx, [&] { ++calls; }, [&] { ++calls; });
  EXPECT_TRUE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Both callbacks share one counter, so zero rules out an open as well as a stop.
  EXPECT_EQ(calls, 0);
}

TEST(TrayEnded, AnEndedContextShowsNothing) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  FakeWatcher watcher(bus);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so runTray returns ahead of opening the bus even though a bus and a
  // watcher are there.
  cancel();
  EXPECT_TRUE(runTray(ctx, [] {}, [] {}));
  EXPECT_TRUE(watcher.registered().empty());
}

TEST(TrayErrorText, NamesTheCallAndKeepsTheSystemError) {
  platform::Error system("Permission denied");
  auto e = trayError("sd_bus_request_name", system);
  EXPECT_EQ(e.message(), "Vorn 托盘调用失败（sd_bus_request_name）: Permission denied");
  // The wrapped error must stay recognisable to Is, beyond having its text in the message.
  EXPECT_TRUE(e.Is(system));
  // Without a cause the message ends after the call's name, with no colon left hanging.
  EXPECT_EQ(trayError("GetMessageW", std::nullopt).message(), "Vorn 托盘调用失败（GetMessageW）");
}

}  // namespace
}  // namespace vorn::host
