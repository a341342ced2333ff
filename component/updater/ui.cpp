/*
 * Downloads a dashboard archive and installs it as a directory. A download first checks that the
 * target may be replaced, then fetches the archive into memory, unpacks it beside the target and
 * swaps it in by rename. The manual and the automatic entry point share this path and take the
 * updater's mutex first, so two downloads of one updater never overlap. A marker file left in the
 * installed directory tells later runs whether its content may be deleted. A separate mutex guards
 * the process-wide default updater.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/net/stream.h"
#include "common/runtime.h"
#include "component/resource/resource.h"
#include "component/updater/internal.h"
#include "component/updater/updater.h"
#include "constant/path.h"
#include "log/log.h"

namespace vornik::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxArchive = 64ull << 20;
// Left in every directory this updater made; only those it may delete.
constexpr const char* kMarker = ".vornik-dashboard";

std::mutex g_mu;
std::shared_ptr<UiUpdater> g_default;

// Resolves symbolic links in the part of the path that exists, so CheckDir compares real
// locations; if that fails, the path is only tidied as text.
fs::path Normal(const std::string& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::path(p).lexically_normal() : out;
}

// Whether outer is inner or one of its parents.
bool Contains(const fs::path& outer, const fs::path& inner) {
  // Compares whole components: /a/b contains /a/b/c but not /a/bc. The second test accepts a
  // trailing slash on outer, which shows as an empty last component.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

// Replacing the dashboard removes the directory's old content, so it must
// not be (or hold) the home directory or another safe path: "external-ui: ."
// would otherwise take the profile, the cache and the providers with it.
Error CheckDir(const std::string& dir) {
  fs::path d = Normal(dir);
  std::vector<std::string> kept{path::HomeDir()};
  for (const auto& p : path::SafePaths()) kept.push_back(p);
  if (d == d.root_path()) return Errorf("dashboard directory %s is a file system root", dir);
  for (const auto& k : kept)
    if (!k.empty() && Contains(d, Normal(k)))
      return Errorf("dashboard directory %s holds %s; choose a directory of its own", dir, k);
  return {};
}

// A sibling shares the parent directory, which lets Install move it into place by rename. An empty
// result means failure, with the reason in errno.
std::string TempSibling(const fs::path& dir, std::string_view what) {
  std::string tmpl = (dir.parent_path() / ("." + dir.filename().string() + "." + std::string(what) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Unpacks into a sibling of the dashboard directory and swaps it in by
// rename, so a failure leaves the old dashboard as it was.
Error Install(const std::string& archive, const std::string& dir_text) {
  fs::path dir = fs::path(dir_text).lexically_normal();
  // A path ending in a slash has an empty file name; its parent path is the same directory without
  // the slash.
  if (dir.filename().empty()) dir = dir.parent_path();
  std::error_code ec;
  if (!fs::exists(dir.parent_path(), ec)) {
    log::Infoln("dir %s does not exist, creating", dir.string());
    fs::create_directories(dir.parent_path(), ec);
    if (ec) log::Warnln("create dir %s error: %s", dir.parent_path().string(), ec.message());
  }
  std::string work = TempSibling(dir, "download");
  if (work.empty()) return Errorf("can't extract compressed file: %s", std::strerror(errno));
  // Holds its own copy of the path and runs on every return. If work itself was renamed into place
  // there is nothing left to remove; if only its single top directory was moved, the empty shell
  // goes.
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_work{work};
  log::Debugln("extractedFolder: %s", work);
  if (Error err = Extract(archive, work)) return Errorf("can't extract compressed file: %w", err);

  fs::path content = work;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(work, ec)) top.push_back(e.path());
  // An archive that wraps everything in one directory, such as "dist/index.html", is installed
  // from inside "dist". symlink_status keeps a link to a directory from counting as one.
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0]))) {
    log::Debugln("match the singleRoot: %s", top[0].string());
    content = top[0];
  }
  // Written before the swap, so the installed directory carries the marker from the start and the
  // next Install may delete it.
  std::ofstream(content / kMarker) << "made by the dashboard updater\n";
  fs::permissions(content, fs::perms(0755), ec);  // mkdtemp made it 0700

  log::Debugln("moveFolder from %s to %s", content.string(), dir.string());
  std::string old;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    // An empty directory counts as ours as well, since nothing in it can be lost. Other content is
    // moved to a name ending in ".previous-" and the time in seconds, and stays there.
    bool ours = fs::exists(dir / kMarker, ec) || (fs::is_directory(dir, ec) && fs::is_empty(dir, ec));
    old = ours ? TempSibling(dir, "old") : dir.string() + ".previous-" + std::to_string(::time(nullptr));
    if (old.empty()) return Errorf("move UI folder failed: %s", std::strerror(errno));
    if (ours) fs::remove(old, ec);  // mkdtemp made it; rename wants the name free
    fs::rename(dir, old, ec);
    if (ec) return Errorf("cleanup exist file error: %s", ec.message());
    if (!ours) log::Warnln("kept the previous content of %s as %s", dir.string(), old);
    // An empty old keeps the remove_all at the end away from the content just set aside.
    if (!ours) old.clear();
  }
  fs::rename(content, dir, ec);
  if (ec) {
    if (!old.empty()) fs::rename(old, dir, ec);
    return Errorf("move UI folder failed: %s", ec.message());
  }
  if (!old.empty()) fs::remove_all(old, ec);
  return {};
}

}  // namespace

// Naming a directory or a dashboard turns automatic download on. With neither, the directory is
// "ui" under the home directory and only DownloadUI fetches; with just the name "x" it is "ui/x",
// fetched automatically.
UiUpdater::UiUpdater(std::string external_ui, std::string url, std::string name)
    : url_(std::move(url)), mu_(Runtime::Get().Executor()) {
  if (!external_ui.empty()) {
    dir_ = path::Resolve(external_ui);
    auto_download_ = true;
  } else {
    dir_ = (fs::path(path::HomeDir()) / "ui").string();
  }
  if (!name.empty()) {
    dir_ = (fs::path(dir_) / name).string();
    auto_download_ = true;
  }
}

// Both callers hold mu_ while they await this.
asio::awaitable<Error> UiUpdater::Download() {
  if (Error err = CheckDir(dir_)) co_return err;
  if (url_.empty()) co_return Errorf("can't download file: %w", Error::New("no dashboard archive address is set"));
  // Fetch refuses cap bytes or more, so the added one lets an archive of exactly 64 MiB through.
  auto archive = co_await Fetch(url_, kMaxArchive + 1, 90s);
  if (!archive) co_return Errorf("can't download file: %w", archive.error());
  std::string dir = dir_;
  co_return co_await Blocking([&archive, &dir] { return Install(*archive, dir); });
}

// Downloads even if a dashboard is present or automatic download is off.
asio::awaitable<Error> UiUpdater::DownloadUI() {
  co_await mu_.Lock();
  AsyncMutex::Guard unlock(mu_);
  co_return co_await Download();
}

asio::awaitable<void> UiUpdater::AutoDownloadUI() {
  co_await mu_.Lock();
  AsyncMutex::Guard unlock(mu_);
  if (!auto_download_) co_return;
  std::string dir = dir_;
  // Any content at all counts as a present dashboard; neither the marker nor a version is looked
  // at.
  bool present = co_await Blocking([&dir] {
    std::error_code ec;
    return fs::is_directory(dir, ec) && !fs::is_empty(dir, ec);
  });
  if (present) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  // There is no result to return, so a failure ends in the log and the caller carries on.
  if (Error err = co_await Download()) log::Errorln("Error downloading UI: %s", err);
}

void SetDefault(std::shared_ptr<UiUpdater> updater) {
  std::lock_guard lock(g_mu);
  g_default = std::move(updater);
}

// Returns a shared pointer, so the updater stays alive for the caller even if SetDefault replaces
// it meanwhile. It is null until one has been set.
std::shared_ptr<UiUpdater> Default() {
  std::lock_guard lock(g_mu);
  return g_default;
}

}  // namespace vornik::updater
