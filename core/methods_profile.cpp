// Bringing the kernel up and down.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/runtime.h"
#include "config/config.h"
#include "common/memory.h"
#include "constant/path.h"
#include "core/methods.h"
#include "core/state.h"
#include "core/live.h"

namespace vornik::core::methods {

boost::asio::awaitable<void> InitTollan(Call& c) {
  auto doc = json::Parse(c.Text());
  if (!doc || !doc->is_object()) {
    co_await c.Reply(false);
    co_return;
  }
  std::string home;
  // An absent or null "home-dir" leaves home empty and still succeeds. Any other type that is not
  // a string answers false before any state has changed.
  if (const auto* h = json::Find(doc->get_object(), "home-dir")) {
    if (!h->is_string() && !h->is_null()) {
      co_await c.Reply(false);
      co_return;
    }
    if (h->is_string()) home = std::string(h->get_string());
  }
  path::SetHomeDir(home);
  auto& s = State();
  s.ui_active = true;
  s.screen_active = true;
  // Set after the home directory, so GetIsInit does not report true before SetHomeDir has
  // returned.
  s.initialised = true;
  co_await c.Reply(true);
}

boost::asio::awaitable<void> Shutdown(Call& c) {
  StopLogForwarding();
  co_await ShutdownKernel();
  // Comes after ShutdownKernel, which drops the loaded profile: only then is the profile's memory
  // free to be released.
  ReleaseFreeMemory();
  State().initialised = false;
  // With this cleared, a later SetupConfig loads its profile without opening listeners until
  // StartListener is called.
  State().listening = false;
  co_await c.Reply(true);
}

}  // namespace vornik::core::methods

namespace vornik::core::methods {
namespace {

Result<json::value> ReadProfile(std::string file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return Errorf("open %s: %s", file, std::strerror(errno));
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, and only ferror tells them apart.
  // It must be asked before fclose, after which the stream may not be used.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return Errorf("read %s: %s", file, std::strerror(errno));
  // What the UI edits is the document as the kernel reads it: every key,
  // defaults filled in, and nothing the kernel would refuse.
  auto raw = config::UnmarshalRawConfig(text);
  if (!raw) return raw.error();
  return json::value(config::RawConfigJson(*raw));
}

}  // namespace

boost::asio::awaitable<void> GetConfig(Call& c) {
  std::string file(c.Text());
  auto doc = co_await Blocking([file] { return ReadProfile(file); });
  if (!doc) {
    // The -1 sets a failure apart from a document, since the message alone is just another JSON
    // value.
    co_await c.Reply(json::string(doc.error().Message()), -1);
  } else {
    co_await c.Reply(std::move(doc).value());
  }
}

}  // namespace vornik::core::methods
