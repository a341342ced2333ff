// The desktop runner under Xvfb: its window, one instance per session, the
// desktop theme, the system proxy and a clean quit. Each test has its own X
// display, runtime, config and data directories, and desktop settings in a
// key file that the test edits as the desktop would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture that gives a test a private desktop: SetUp starts Xvfb and writes a profile, Launch
// starts the runner in that environment, and Await follows the runner's output. Tests change the
// desktop through Desktop and look at the result through DesktopNow.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and the test body is then not run.
    for (const char* tool : {"Xvfb", "xwininfo"})
      if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    // Tests run in one process share this path, so what an earlier one may have left is removed
    // first.
    root = fs::temp_directory_path() / ("runner-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"run", "config/glib-2.0/settings", "data", "home"}) fs::create_directories(root / d);
    ::chmod((root / "run").c_str(), 0700);
    // The capacity survives clear(), so up to eight launches between clears never move an element.
    runners.reserve(8);  // Launch hands out references into it
    // A display number nobody uses.
    for (display = 50 + ::getpid() % 200;; ++display)
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) &&
          !fs::exists("/tmp/.X" + std::to_string(display) + "-lock"))
        break;
    // The screen must have room for the 2560x1440 window of the scale 2 case.
    xvfb.emplace(Process::Spawn({"Xvfb", ":" + std::to_string(display), "-screen", "0", "3000x2000x24", "-nolisten",
                                 "tcp"}));
    // Xvfb is ready once its socket file appears; this waits about 10 seconds at most.
    for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) << xvfb->Stderr();
    // The port goes into the profile, and tests compare it with what the runner opens and writes
    // to the desktop settings.
    mixed = FreePort();
    profile = root / "profile.yaml";
    std::ofstream(profile) << "mixed-port: " << mixed << "\nbind-address: 127.0.0.1\nmode: rule\n"
                           << "rules:\n  - MATCH,DIRECT\n";
  }
  // The order matters: the runners are killed while their display still exists, and the
  // directories go last, when no process of the fixture uses them.
  void TearDown() override {
    runners.clear();
    xvfb.reset();
    fs::remove_all(root);
  }

  // Replaces the whole key file, so settings from an earlier call do not survive.
  void Desktop(const std::string& settings) {
    std::ofstream(root / "config/glib-2.0/settings/keyfile", std::ios::trunc) << settings;
  }
  std::string DesktopNow() { return Read(root / "config/glib-2.0/settings/keyfile"); }

  // Points display, directories and settings at the fixture's own, so the runner does not touch
  // the real desktop of whoever runs the tests. The extra entries come after these.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{"DISPLAY=:" + std::to_string(display),
                                 "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                 "XDG_CONFIG_HOME=" + (root / "config").string(),
                                 "XDG_DATA_HOME=" + (root / "data").string(),
                                 "HOME=" + (root / "home").string(),
                                 "GSETTINGS_BACKEND=keyfile",
                                 "NO_AT_BRIDGE=1",
                                 "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                 "QUORVEX_CORE=" CORE_BINARY};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The reference is good until runners is cleared; TearDown ends whatever the test leaves
  // running.
  Process& Launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{RUNNER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    runners.push_back(Process::Spawn(argv, Env(std::move(env))));
    return runners.back();
  }

  // Waits for a line of the runner's output matching the pattern; its match.
  std::smatch Await(Process& p, const std::string& pattern, std::chrono::seconds limit = 60s) {
    std::regex re(pattern);
    auto until = std::chrono::steady_clock::now() + limit;
    // The returned match holds iterators into this string, so it must outlive the call. The next
    // Await overwrites it, so a caller has to copy what it needs from a match before calling
    // again.
    static std::string out;
    std::smatch m;
    while (std::chrono::steady_clock::now() < until) {
      // The whole output is read and searched anew each time, so a line printed before the call
      // matches too.
      out = p.Stdout();
      if (std::regex_search(out, m, re)) return m;
      std::this_thread::sleep_for(100ms);
    }
    // A timeout fails the test but does not end it. The match returned is empty, which callers
    // check when they need its groups.
    ADD_FAILURE() << "no line matching " << pattern << " in:\n" << p.Stdout() << p.Stderr();
    return m;
  }

  // Width and height of the window titled Quorvex: the largest of that title
  // (GTK's client leader and the tray's fallback icon carry it too).
  std::pair<int, int> WindowSize() {
    auto p = Process::Spawn({"xwininfo", "-display", ":" + std::to_string(display), "-root", "-tree"});
    p.Wait(10s);
    std::string out = p.Stdout();
    // The two groups are width and height: a tree line with "Quorvex": ("a" "b")  1280x720+0+0
    // gives 1280 and 720.
    std::regex re("\"Quorvex\": \\([^)]*\\)\\s+(\\d+)x(\\d+)\\+");
    std::pair<int, int> best{0, 0};
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
      std::pair<int, int> size{std::stoi((*it)[1]), std::stoi((*it)[2])};
      // Compares areas; with no such window the result stays 0 by 0.
      if (size.first * size.second > best.first * best.second) best = size;
    }
    return best;
  }

  fs::path root, profile;
  int display = 0;
  std::uint16_t mixed = 0;
  std::optional<Process> xvfb;
  std::vector<Process> runners;
};

TEST_F(Runner, WindowHasItsTitleAndLogicalSizeAndShowsTheDashboard) {
  struct Case {
    const char* scale;
    // Sizes are in device pixels: a logical 1280x720 at scale 2 is 2560x1440.
    int width, height;
  } cases[] = {{"1", 1280, 720}, {"2", 2560, 1440}};
  for (const auto& c : cases) {
    auto& first = Launch({profile.string()}, {std::string("GDK_SCALE=") + c.scale});
    auto m = Await(first, "quorvex: controller (127\\.0\\.0\\.1:\\d+)");
    ASSERT_FALSE(m.empty());
    // Copied at once, as the match does not outlive the next Await.
    std::string controller = m[1];
    // The controller line can come before the window is mapped. A width below 100 counts as not
    // there yet, which passes over small windows of the same title.
    for (int i = 0; i < 50 && WindowSize().first < 100; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(WindowSize(), std::make_pair(c.width, c.height)) << "scale " << c.scale;
    // What the window shows: the dashboard from core's controller.
    auto page = Process::Spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + controller + "/ui/"});
    // curl drops the body and prints just the status code, so the output is compared as a whole.
    page.Wait(10s);
    EXPECT_EQ(page.Stdout(), "200");
    EXPECT_TRUE(WaitListening(mixed)) << "the profile's mixed port";
    ::kill(first.Pid(), SIGTERM);
    // SIGTERM must lead to an orderly exit with code 0; a death by the signal would read as 128 +
    // 15 = 143.
    EXPECT_EQ(first.Wait(30s), 0);
    // Drops the finished process before the next scale is launched. The reference first is dead
    // from here on.
    runners.clear();
  }
}

TEST_F(Runner, SecondLaunchHandsItsLinkToTheFirstAndExitsOne) {
  auto& first = Launch({profile.string()});
  // The first runner has to be up before the second starts, or the two could race for being first.
  Await(first, "quorvex: controller ");
  // Spawned directly with the same Env, hence the same runtime directory, through which the two
  // can find each other.
  auto second = Process::Spawn({RUNNER_BINARY, "quorvex://install-config?url=http%3A%2F%2Fexample"}, Env());
  EXPECT_EQ(second.Wait(20s), 1);
  // The link must arrive with its percent escapes untouched. The question mark is escaped for the
  // regex, and the newline at the end shows that nothing follows the link.
  EXPECT_FALSE(Await(first, "quorvex: link quorvex://install-config\\?url=http%3A%2F%2Fexample\n").empty());
  EXPECT_FALSE(Await(first, "quorvex: raised by another launch").empty());
}

TEST_F(Runner, FollowsTheDesktopThemeAndItsChanges) {
  // Written before the launch, so the first theme line reports the starting state and not a
  // change.
  Desktop("[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
  auto& first = Launch({profile.string()});
  Await(first, "quorvex: controller ");
  EXPECT_FALSE(Await(first, "quorvex: theme dark").empty());
  // Separate from the line above: "quorvex: theme dark" does not match inside "quorvex: page theme
  // dark", so both the window and the page must report.
  EXPECT_FALSE(Await(first, "quorvex: page theme dark").empty());
  // Await also finds old lines, so the change goes to a theme that the output should not have
  // named yet.
  Desktop("[org/gnome/desktop/interface]\ncolor-scheme='default'\n");
  EXPECT_FALSE(Await(first, "quorvex: theme light").empty());
  EXPECT_FALSE(Await(first, "quorvex: page theme light").empty());
}

TEST_F(Runner, QuitTakesDownCoreAndGivesTheSystemProxyBack) {
  // A known starting mode, so that the end of the test can tell whether it was restored.
  Desktop("[system/proxy]\nmode='none'\n");
  auto& first = Launch({profile.string(), "--system-proxy", "on"});
  auto controller = Await(first, "quorvex: controller 127\\.0\\.0\\.1:(\\d+)");
  ASSERT_FALSE(controller.empty());
  // Converted before the next Await, which overwrites the text this match points into.
  int controller_port = std::stoi(controller[1]);
  auto pid = Await(first, "quorvex: core pid (\\d+)");
  ASSERT_FALSE(pid.empty());
  pid_t core = std::stoi(pid[1]);
  // Awaited first, because the settings file is read once below and not polled.
  Await(first, "quorvex: system proxy on");
  EXPECT_NE(DesktopNow().find("mode='manual'"), std::string::npos) << DesktopNow();
  EXPECT_NE(DesktopNow().find("port=" + std::to_string(mixed)), std::string::npos) << DesktopNow();
  ASSERT_TRUE(WaitListening(mixed));

  ::kill(first.Pid(), SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0) << first.Stdout() << first.Stderr();
  // Signal 0 sends nothing and only asks whether the process exists; it fails once core is gone
  // and reaped.
  EXPECT_NE(::kill(core, 0), 0) << "core still runs";
  // A port that stays closed takes the full limit to prove, so the limit is short here.
  EXPECT_FALSE(WaitListening(mixed, 500ms)) << "the mixed port is still open";
  EXPECT_FALSE(WaitListening(controller_port, 500ms)) << "the controller is still open";
  EXPECT_NE(DesktopNow().find("mode='none'"), std::string::npos) << DesktopNow();
  EXPECT_FALSE(fs::exists(root / "run" / "quorvex-runner.sock")) << "the single-instance socket is left";
  // With the first one gone, a new launch is a first one again.
  auto& again = Launch({profile.string()});
  EXPECT_FALSE(Await(again, "quorvex: controller ").empty());
}

// The tray menu, as a desktop shell sees it on the session bus: switching
// the mode reaches the kernel, the system proxy switch the desktop settings,
// and Quit ends everything.
TEST_F(Runner, TrayMenuSwitchesModeAndSystemProxyAndQuits) {
  for (const char* tool : {"dbus-daemon", "gdbus"})
    if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  // The socket lies in the test's own runtime directory, which keeps the menu off the real session
  // bus.
  std::string bus = "unix:path=" + (root / "run" / "bus").string();
  auto daemon = Process::Spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus});
  for (int i = 0; i < 50 && !fs::exists(root / "run" / "bus"); ++i) std::this_thread::sleep_for(100ms);
  Desktop("[system/proxy]\nmode='none'\n");
  auto& first = Launch({profile.string()}, {"DBUS_SESSION_BUS_ADDRESS=" + bus});
  Await(first, "quorvex: controller ");
  // The menu's owner on the bus, its items and their ids.
  const std::string menu = "/org/ayatana/NotificationItem/quorvex/Menu";
  // Runs one method call on the private bus and returns the printed reply. A failed call prints
  // its error to stderr, so it reads as an empty or unhelpful string and the search goes on.
  auto gdbus = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"gdbus", "call", "--timeout", "3", "--address", bus};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Spawn(argv);
    p.Wait(10s);
    return p.Stdout();
  };
  std::string owner, layout;
  // The menu may be registered after the controller line, so the search is repeated until some
  // connection answers with it.
  for (int i = 0; i < 50 && owner.empty(); ++i) {
    std::string names = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.ListNames"});
    // Unique names such as :1.5 are tried one by one, since the menu's owner is not known by any
    // fixed name here.
    std::regex unique(":1\\.\\d+");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      // Parent 0 with depth -1 asks for the whole menu, and the empty list for all properties. The
      // double dash keeps gdbus from taking -1 for an option.
      layout = gdbus({"--dest", it->str(), "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--",
                      "0", "-1", "[]"});
      if (layout.find("Global mode") != std::string::npos) {
        // Leaves layout holding this owner's reply, from which click reads the item ids.
        owner = it->str();
        break;
      }
    }
    if (owner.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(owner.empty()) << "no tray menu on the bus";
  auto click = [&](const std::string& label) {
    std::smatch m;
    // Finds the id in front of the label: (5, {'label': <'Quit'>}) gives 5. Excluding the closing
    // brace keeps the match inside one item's properties, so an earlier item's id is not taken.
    std::regex item("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    // A fatal failure here leaves only the lambda; the test itself goes on.
    ASSERT_TRUE(std::regex_search(layout, m, item)) << label << " not in " << layout;
    gdbus({"--dest", owner, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", "--", m[1].str(), "clicked",
           "<0>", "0"});
  };
  click("Global mode");
  EXPECT_FALSE(Await(first, "quorvex: mode global").empty());
  click("System proxy");
  // The awaited line also shows which port was set; the settings file is read only after it.
  EXPECT_FALSE(Await(first, "quorvex: system proxy on, port " + std::to_string(mixed)).empty());
  EXPECT_NE(DesktopNow().find("mode='manual'"), std::string::npos) << DesktopNow();
  click("Quit");
  // Quit from the menu must end as cleanly as SIGTERM does, with the proxy mode put back.
  EXPECT_EQ(first.Wait(30s), 0) << first.Stdout() << first.Stderr();
  EXPECT_NE(DesktopNow().find("mode='none'"), std::string::npos) << DesktopNow();
  EXPECT_FALSE(WaitListening(mixed, 500ms)) << "the mixed port is still open";
}

}  // namespace
}  // namespace vornik::test
