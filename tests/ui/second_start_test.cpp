// The program started again with the same settings while its window runs (the window that the
// sign-in entry opened, and the person opening it once more): the second start does not host. It
// brings the first window to the front where a window manager can be asked to, tells the person
// that the program is already running where none can, and ends; the first window stays reachable
// with its own password.
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using namespace tovanel::testsupport;
using namespace tovanel::uitest;

namespace {

constexpr auto FIRST_PASSWORD = "wn7345";

// The first mapped window of process `pid` on `display`, as xdotool finds it by _NET_WM_PID; 0
// while there is none.
unsigned long visible_window_of(const std::string& display, pid_t pid) {
  FILE* search = popen(
      ("DISPLAY=" + display + " xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null")
          .c_str(),
      "r");
  unsigned long id = 0;
  if (search == nullptr) return 0;
  if (fscanf(search, "%lu", &id) != 1) id = 0;
  pclose(search);
  return id;
}

// Just enough of a window manager for a program to ask it to bring a window to the front: on the
// root window, the properties that name a running manager, list that request among those it takes
// and list `managed` as the window it manages; the requests it is sent are noted, not acted on.
class FakeWindowManager {
 public:
  FakeWindowManager(const std::string& display, unsigned long managed) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const Window root = DefaultRootWindow(dpy_);
    check_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    const auto set = [&](Window on, const char* name, Atom type, std::vector<long> items) {
      XChangeProperty(dpy_, on, XInternAtom(dpy_, name, False), type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    };
    set(check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    set(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    set(root, "_NET_SUPPORTED", XA_ATOM,
        {static_cast<long>(XInternAtom(dpy_, "_NET_CLIENT_LIST", False)),
         static_cast<long>(XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False))});
    set(root, "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(managed)});
    // The requests go to the root window, for whoever listens to what happens under it.
    XSelectInput(dpy_, root, SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~FakeWindowManager() {
    if (dpy_ == nullptr) return;
    const Window root = DefaultRootWindow(dpy_);
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_CLIENT_LIST"})
      XDeleteProperty(dpy_, root, XInternAtom(dpy_, name, False));
    XDestroyWindow(dpy_, check_);
    XCloseDisplay(dpy_);
  }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  // The window that the first request to bring one to the front named, with the source it gave;
  // none when none has come within `limit`.
  std::optional<std::pair<unsigned long, long>> front_request(std::chrono::milliseconds limit) {
    std::optional<std::pair<unsigned long, long>> request;
    const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    eventually(
        [&] {
          while (!request && XPending(dpy_) > 0) {
            XEvent event{};
            XNextEvent(dpy_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == active)
              request = std::make_pair(event.xclient.window, event.xclient.data.l[0]);
          }
          return request.has_value();
        },
        limit);
    return request;
  }

 private:
  Display* dpy_;
  Window check_ = 0;
};

TEST(SecondStart, EndsShowingTheRunningWindowAndTheFirstStaysReachable) {
  TempDir dir;
  const Desktop desktop("second-start", 1280, 800);
  ChildProcess::Options options;
  options.unset_env = {"TOVANEL_SERVER", "TOVANEL_WINDOW_SIZE", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
  options.env = program_env();
  options.quiet_stderr = true;
  TestServer server({"--port", "0"}, options);
  const std::string identity = dir.path() + "/config/tovanel/remote-desktop-host.json";
  options.env["DISPLAY"] = desktop.display();
  options.env["HOME"] = dir.path() + "/home";
  options.env["XDG_CONFIG_HOME"] = dir.path() + "/config";
  options.env["TOVANEL_HOST_FILE"] = identity;
  const auto logged = [&](const std::string& name) {
    auto o = options;
    o.quiet_stderr = false;
    o.stderr_path = dir.path() + "/" + name;
    return o;
  };
  const auto log = [&](const std::string& name) { return read_file(dir.path() + "/" + name); };

  // The first window: its self-test hosts under the identity file with a password the test knows,
  // and stays open.
  auto first = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server.url(), "ui-test", "--screenshot",
       dir.path() + "/never.png", "--delay", "600", "--host-password", FIRST_PASSWORD},
      logged("first.log"));
  std::string id;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string kept = read_file(identity);
    if (!std::regex_search(kept, m, std::regex("\"id\": *\"([0-9]{9})\""))) return false;
    id = m[1];
    return true;
  })) << log("first.log");
  // The lock beside the identity file names the process that holds it.
  EXPECT_EQ(read_file(identity + ".lock"), std::to_string(first.pid()) + "\n");
  unsigned long first_window = 0;
  ASSERT_TRUE(eventually([&] {
    return (first_window = visible_window_of(desktop.display(), first.pid())) != 0;
  })) << log("first.log");

  const std::vector<std::string> again = {built_program("src/shell/tovanel"), "--server", server.url()};
  const std::string running = "Error: Tovanel Remote Desktop is already running (process " +
                              std::to_string(first.pid()) +
                              "): only one copy at a time shares this computer under its ID.\n";

  // No window manager: the second start says so in a dialog until the person closes it, then in a
  // line on standard error.
  {
    auto second = ChildProcess::start(again, logged("second.log"));
    unsigned long dialog = 0;
    ASSERT_TRUE(eventually([&] {
      return (dialog = visible_window_of(desktop.display(), second.pid())) != 0;
    })) << log("second.log");
    desktop.shot("01-already-running");
    EXPECT_TRUE(second.running()) << "the second start ended before the person closed its message";
    ASSERT_TRUE(desktop.close_window(dialog));
    EXPECT_EQ(second.wait_exit(30s), 1) << log("second.log");
    EXPECT_TRUE(log("second.log").ends_with(running)) << log("second.log");
  }

  // A window manager that takes requests: the second start asks it to bring the first window to
  // the front, and ends.
  {
    FakeWindowManager manager(desktop.display(), first_window);
    const Finished second = run_to_end(again, options, 30s);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(
        second.err.find("Tovanel Remote Desktop is already running: its window was brought to the front.\n"),
        std::string::npos)
        << second.err;
    EXPECT_EQ(manager.front_request(10s), std::make_pair(first_window, 2L));
  }

  // The first window still hosts under the ID, with its own password.
  const Finished viewer =
      run_to_end({built_program("src/shell/tovanel"), "--server", server.url(), "view", "--id", id,
                  "--password", FIRST_PASSWORD, "--frames", "1", "--timeout", "60"},
                 options, 90s);
  EXPECT_EQ(viewer.status, 0) << viewer.err << log("first.log");
  EXPECT_TRUE(first.running());
  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(first.wait_exit(60s), 0) << log("first.log");
}

}  // namespace
