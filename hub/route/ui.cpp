// Dashboard files under /ui, confined to the dashboard directory: no ".."
// (plain or percent-encoded) and no symbolic link that leads out of it.
// Without a directory the dashboard compiled into the program answers.
#include <cstdlib>
#include <fstream>

#include <boost/url/pct_string_view.hpp>

#include "common/runtime.h"
#include "dashboard/embedded.h"
#include "hub/route/exchange.h"

namespace vornik::route {
namespace {

namespace fs = std::filesystem;

// Only the last extension counts, in any letter case: app.js.map is served as JSON and LOGO.PNG as
// image/png. The views returned point at string literals, so they outlive the path.
std::string_view ContentType(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".ico", "image/x-icon"}, {".webp", "image/webp"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

// The file for a request path below /ui/, or nullopt when it is not one we
// may serve.
std::optional<fs::path> Locate(const std::string& dir, std::string_view rel) {
  // Fails on a malformed escape such as %zz, which is then treated as not found.
  auto pct = boost::urls::make_pct_string_view(rel);
  if (!pct) return std::nullopt;
  // Decoding happens once and before the split into segments, so %2e%2e is seen as .. and an
  // encoded slash separates segments like a plain one.
  std::string decoded = pct->decode();
  // A NUL would cut the name short once it reaches the system calls.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") return std::nullopt;
    // Dropping empty segments also keeps the path relative: appending one that starts with a slash
    // would replace the root. An empty request leaves the root itself, which ends up at its
    // index.html.
    if (!seg.empty() && seg != ".") relative /= std::string(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // canonical needs the target to exist, so a missing file already ends here.
  fs::path file = fs::canonical(root / relative, ec);
  if (ec) return std::nullopt;
  // Symbolic links are followed, but the end must still be inside.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The comparison goes by whole path components: with the root /srv/ui, a target in /srv/ui-old
  // differs at the second name and is refused, though the text begins alike.
  if (r != root.end()) return std::nullopt;
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// A refused path, a missing file and a failed open all leave found false, so the client gets the
// same 404 for each.
struct Loaded {
  bool found = false;
  std::string body;
  std::string_view type;
};

Loaded Load(const std::string& dir, const std::string& rel) {
  Loaded out;
  auto file = Locate(dir, rel);
  if (!file) return out;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return out;
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.type = ContentType(*file);
  out.found = true;
  return out;
}

asio::awaitable<void> RedirectToFolder(Exchange& x) {
  x.location = "/ui/";
  co_await x.Send(Status::temporary_redirect, {}, {});
}

}  // namespace

asio::awaitable<bool> ServeBuiltinUI(Exchange& x) {
  auto m = x.req.method();
  if (m != bhttp::verb::get && m != bhttp::verb::head) co_return false;
  // Must come before the substr(4) below, which drops "/ui/" and would throw on this
  // three-character path.
  if (x.path == "/ui") {
    co_await RedirectToFolder(x);
    co_return true;
  }
  auto file = dashboard::Find(std::string_view(x.path).substr(4));
  if (!file) {
    co_await x.Send(Status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    co_return true;
  }
  std::string body = m == bhttp::verb::head ? std::string() : std::string(file->body);
  co_await x.Send(Status::ok, std::move(body), ContentType(fs::path(std::string(file->path))));
  co_return true;
}

asio::awaitable<bool> ServeUI(Exchange& x, const std::string& dir) {
  auto m = x.req.method();
  if (m != bhttp::verb::get && m != bhttp::verb::head) co_return false;
  if (x.path == "/ui") {
    co_await RedirectToFolder(x);
    co_return true;
  }
  std::string rel = x.path.substr(4);
  // File access runs through Blocking to keep the disk off the coroutine's thread. Capturing rel
  // by reference works because it lives in this frame, which stays suspended until the result is
  // there.
  Loaded file = co_await Blocking([&dir, &rel] { return Load(dir, rel); });
  if (!file.found) {
    co_await x.Send(Status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
  } else {
    if (m == bhttp::verb::head) file.body.clear();
    co_await x.Send(Status::ok, std::move(file.body), file.type);
  }
  co_return true;
}

}  // namespace vornik::route
