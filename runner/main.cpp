// quorvex: the desktop runner. One window titled "Quorvex" that starts core
// over the control channel, as quorvex-cli does, and shows the dashboard
// that core's controller serves on loopback.
//
//   quorvex [PROFILE] [quorvex://LINK] [--home DIR] [--core PATH] [--system-proxy on|off]
//
// A second launch hands its arguments to the first runner, which raises its
// window, and exits with status 1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "client/channel.h"
#include "runner/core_host.h"
#include "runner/instance.h"
#include "runner/system_proxy.h"
#include "runner/theme.h"
#include "runner/tray.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvex::runner;

constexpr const char* kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="14" )"
    R"(fill="#3b6fe0"/><circle cx="30" cy="30" r="15" fill="none" stroke="#fff" stroke-width="6"/>)"
    R"(<path d="M38 38l12 12" stroke="#fff" stroke-width="7" stroke-linecap="round"/></svg>)";

// What the runner tells on standard output, one line each, for whoever
// started it (and the tests).
void Say(const std::string& line) {
  std::printf("quorvex: %s\n", line.c_str());
  // Standard output to a pipe is buffered, so without the flush a reader would get the lines late.
  std::fflush(stdout);
}

void Usage() {
  std::fputs(
      "usage: quorvex [PROFILE] [quorvex://LINK] [--home DIR] [--core PATH] [--system-proxy on|off]\n"
      "  PROFILE      a profile file to load; without one, the last profile loaded, or a\n"
      "               built-in one (mixed port 127.0.0.1:7890, everything DIRECT)\n"
      "  --home DIR   the kernel's home directory (default: $XDG_CONFIG_HOME/quorvex)\n"
      "  --core PATH  the core program (default: core beside this program)\n"
      "  --system-proxy on|off\n"
      "               point the desktop's proxy settings at the mixed port, or restore them\n"
      "A second launch passes its arguments to the running window and exits with status 1.\n",
      stderr);
}

// Empty variables count as unset. HOME=/home/u gives /home/u/.local/share/quorvex; with neither
// variable the data goes to the temporary directory.
fs::path DataDir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) return fs::path(d) / "quorvex";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / "quorvex";
  return fs::temp_directory_path() / "quorvex";
}

std::string Html(const std::string& title, const std::string& text) {
  return "<!doctype html><meta name=color-scheme content='light dark'><body style='font:15px system-ui;"
         "display:grid;place-items:center;height:90vh'><div><h2>" +
         title + "</h2><p>" + text + "</p></div>";
}

// Works one character at a time, so the ampersand it adds for a less-than sign is not escaped
// again. Covers text between tags, not attribute values.
std::string Escape(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// Everything here belongs to the GTK thread; CoreHost hands its results back there, so no field is
// locked. running stays empty until core has started, and ShowDashboard and SetSystemProxy check
// it before they use the controller or the port.
struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<CoreHost> core;
  std::unique_ptr<SystemProxy> proxy;
  Instance instance;
  std::optional<Running> running;
  bool quitting = false;
  bool want_system_proxy = false;

  void ShowDashboard() {
    if (!running) return;
    std::string url = running->controller + "/ui/?secret=" + running->secret;
    webkit_web_view_load_uri(view, url.c_str());
    // Prints host and port only, leaving out the secret that is in url.
    Say("controller " + running->controller.substr(running->controller.find("//") + 2));
  }

  // On failure running stays empty and the window stays open with the reason. A warning together
  // with a result means that the built-in profile runs in place of the wanted one.
  void OnRunning(std::optional<Running> r, const std::string& error) {
    if (!r) {
      Say("core did not start: " + error);
      webkit_web_view_load_html(view, Html("The kernel did not start", Escape(error)).c_str(), nullptr);
      return;
    }
    running = std::move(r);
    if (!running->warning.empty()) Say("profile not loaded: " + running->warning);
    Say("profile " + (running->profile.empty() ? std::string("built-in") : running->profile));
    Say("core pid " + std::to_string(running->core_pid));
    ShowDashboard();
    if (want_system_proxy) SetSystemProxy(true);
  }

  void SetSystemProxy(bool on) {
    if (on) {
      int port = running ? running->mixed_port : 0;
      bool ok = proxy->Enable(port);
      Say(ok ? "system proxy on, port " + std::to_string(port) : "system proxy unavailable");
    } else {
      proxy->Restore();
      Say("system proxy off");
    }
    // The tray gets the resulting state, not the requested one, so the menu follows what Enable
    // achieved.
    TraySetSystemProxy(proxy->On());
  }

  void Raise() {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // Another launch's arguments: a link goes to the page, a file is loaded.
  void OnArgs(std::vector<std::string> args) {
    // Happens for an empty list too: starting the program again is enough to bring the window up.
    Raise();
    Say("raised by another launch");
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.starts_with("quorvex://")) {
        Say("link " + a);
        // A JSON string is also a JavaScript literal, so quotes and backslashes in the link arrive
        // escaped and stay part of the text.
        std::string script = "window.dispatchEvent(new CustomEvent('quorvex:link',{detail:" +
                             boost::json::serialize(boost::json::string(a)) + "}))";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      } else if (a == "--system-proxy" && i + 1 < args.size()) {
        SetSystemProxy(args[++i] == "on");
      } else if (!a.empty() && a[0] != '-') {
        // Returns at once; the callback comes later on the GTK thread. If nothing loaded, running
        // and the page keep their former state.
        core->Load(a, [this](std::optional<Running> r, std::string error) {
          if (!r) return Say("profile not loaded: " + error);
          running = std::move(r);
          if (!running->warning.empty()) Say("profile not loaded: " + running->warning);
          Say("profile " + (running->profile.empty() ? std::string("built-in") : running->profile));
          ShowDashboard();
        });
      }
    }
  }

  void OnTheme(bool dark) {
    Say(std::string("theme ") + (dark ? "dark" : "light"));
    // What the page itself sees, once the change has reached it.
    g_timeout_add(
        400,
        [](gpointer p) -> gboolean {
          auto* app = static_cast<App*>(p);
          webkit_web_view_evaluate_javascript(
              app->view, "matchMedia('(prefers-color-scheme: dark)').matches", -1, nullptr, nullptr, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer) {
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (!v) return;
                Say(std::string("page theme ") + (jsc_value_to_boolean(v) ? "dark" : "light"));
                g_object_unref(v);
              },
              nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Closing the window ends everything: the system proxy is given back,
  // core's listeners and TUN are taken down, core ends.
  void Quit() {
    // The window, the tray and signals all lead here, perhaps repeatedly; one Stop is enough.
    if (quitting) return;
    quitting = true;
    Say("quitting");
    gtk_widget_hide(window);
    // Done before core stops, so the desktop is not left pointing at a closed port.
    if (proxy->On()) SetSystemProxy(false);
    // Released early: a launch during the shutdown becomes a first instance instead of talking to
    // a closing one.
    instance.Release();
    // The main loop must go on until then, as the callback is delivered through it.
    core->Stop([] { gtk_main_quit(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> profile;
  fs::path home = quorvex::client::DefaultHome();
  fs::path core = quorvex::client::DefaultCore(QUORVEX_BUILT_CORE);
  // What a running instance would receive: --home and --core are left out, since it already has
  // its own.
  std::vector<std::string> forwarded;
  bool system_proxy = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--home" || a == "--core") && i + 1 < args.size()) {
      (a == "--home" ? home : core) = args[++i];
    } else if (a == "--system-proxy" && i + 1 < args.size()) {
      system_proxy = args[i + 1] == "on";
      forwarded.push_back(a);
      forwarded.push_back(args[++i]);
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (a.starts_with("quorvex://")) {
      forwarded.push_back(a);
    } else if (!a.empty() && a[0] == '-') {
      // An option that lacks its value, such as a final --home, ends up here too.
      Usage();
      return 2;
    } else {
      // Paths reach the first runner whatever its working directory.
      std::error_code ec;
      std::string abs = fs::absolute(a, ec).string();
      forwarded.push_back(abs);
      if (!profile) profile = abs;
    }
  }

  // Static, so that the lambdas without captures, needed as C callbacks, can reach it.
  static App app;
  // Comes before GTK is initialized, so a handover needs no display.
  if (!app.instance.Claim(forwarded, [](std::vector<std::string> a) { app.OnArgs(std::move(a)); })) {
    Say("already running; handed over to it");
    return 1;
  }

  g_set_prgname("quorvex");
  g_set_application_name("Quorvex");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quorvex: cannot open the display\n");
    app.instance.Release();
    return 1;
  }
  fs::path data = DataDir();
  std::error_code ec;
  fs::create_directories(data / "icons", ec);
  std::ofstream(data / "icons" / "quorvex.svg", std::ios::trunc) << kIcon;

  app.proxy = std::make_unique<SystemProxy>(data / "system-proxy-saved");
  app.proxy->Restore();  // what a crashed run left set
  app.want_system_proxy = system_proxy;
  // Starts just the worker thread; core itself waits for Start below, when the window can show the
  // outcome.
  app.core = std::make_unique<CoreHost>(core, home);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "Quorvex");
  // Logical pixels: GTK scales them by the monitor's factor.
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1280, 720);
  gtk_window_set_icon_from_file(GTK_WINDOW(app.window), (data / "icons" / "quorvex.svg").c_str(), nullptr);
  app.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  webkit_web_view_load_html(app.view, Html("Quorvex", "Starting the kernel…").c_str(), nullptr);
  g_signal_connect(app.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     app.Quit();
                     // TRUE keeps GTK from destroying the window, which callbacks still use until
                     // the loop ends.
                     return TRUE;
                   }),
                   nullptr);
  // GLib delivers these from the main loop rather than inside the signal handler, so Quit may call
  // GTK.
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      app.Quit();
      // Stays installed, so a second Ctrl-C during shutdown meets the quitting flag instead of
      // killing the process.
      return G_SOURCE_CONTINUE;
    }, nullptr);

  FollowDesktopTheme([](bool dark) { app.OnTheme(dark); });
  TrayActions tray;
  tray.show = [] { app.Raise(); };
  tray.mode = [](const std::string& mode) { app.core->SetMode(mode); };
  if (SystemProxy::Available()) tray.system_proxy = [](bool on) { app.SetSystemProxy(on); };
  tray.quit = [] { app.Quit(); };
  CreateTray((data / "icons").string(), std::move(tray));

  gtk_widget_show_all(app.window);
  Say("window shown");
  // The result arrives through the main loop, so OnRunning cannot run before gtk_main.
  app.core->Start(profile, [](std::optional<Running> r, std::string error) { app.OnRunning(std::move(r), error); });
  gtk_main();
  app.core.reset();
  Say("quit");
  return 0;
}
