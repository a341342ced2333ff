// The dashboard updater: fetches a web dashboard archive and swaps it in as
// the directory the controller serves under /ui.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.h"
#include "common/error.h"

namespace vornik::updater {

class UiUpdater {
 public:
  // external_ui: the resolved directory, or "" for "ui" in the home
  // directory; name: a sub-directory of it.
  UiUpdater(std::string external_ui, std::string url, std::string name);

  // Downloads only into a missing or empty directory, and only when the
  // profile names the directory.
  boost::asio::awaitable<void> AutoDownloadUI();
  boost::asio::awaitable<Error> DownloadUI();
  const std::string& Dir() const { return dir_; }

 private:
  boost::asio::awaitable<Error> Download();
  std::string dir_;
  std::string url_;
  bool auto_download_ = false;
  AsyncMutex mu_;
};

// The updater of the configuration applied last.
void SetDefault(std::shared_ptr<UiUpdater> updater);
std::shared_ptr<UiUpdater> Default();

// Unpacks a zip or gzip-compressed tar archive into dest (which must exist):
// no links, no special files, permissions masked to 0755, names that are
// absolute or climb out refused, entry count and unpacked size capped.
Error Extract(std::string_view archive, const std::string& dest);

// ---- the core updater

// The Ed25519 public key (PEM) that signs core packages; the program sets
// the one it was built with. Without one every update fails.
void SetReleaseKey(std::string pem);

// Replaces the executable at exe with the latest release of channel
// ("alpha", "release"; anything else: the one this build belongs to). The
// package must carry the release key's signature ("<package>.sig", raw 64
// bytes over "quorvex-core-package-sha256:" and the package's SHA-256 in
// lower-case hex); the old executable is kept in "velk-backup" beside it.
boost::asio::awaitable<Error> UpdateCore(std::string exe, std::string channel, bool force);

}  // namespace vornik::updater
