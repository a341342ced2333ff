/*
 * Supplies the parts of the fetcher that do not depend on the content type: retry pauses, file
 * access and log lines. Backoff derives its bounds from the refresh interval and computes each
 * pause from the attempt count alone. The file helpers block, so coroutines should run them on the
 * blocking pool.
 */
#include "component/resource/fetcher.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace vornik::resource {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds kMinFloor = 10s;
}

Backoff::Backoff(std::chrono::milliseconds interval) : min_(std::min(interval, kMinFloor)), max_(interval) {
  // An interval of an hour gives 10 s to 3600 s, one of 5 s gives 5 s for both, and zero falls
  // back to 100 ms and 10 s.
  if (min_ <= 0ms) min_ = 100ms;
  if (max_ <= 0ms) max_ = 10s;
}

std::chrono::milliseconds Backoff::DurationFor(unsigned attempts) const {
  if (min_ >= max_) return max_;
  // Doubling past max needs at most 64 steps; beyond, it stays at max.
  if (attempts >= 40) return max_;
  // With an hour's interval, 3 attempts give 10 s × 8 = 80 s, and 9 give 5120 s, clamped to 3600
  // s.
  auto d = min_ * (std::int64_t{1} << attempts);
  return std::clamp(d, min_, max_);
}

namespace fetcher_detail {

std::optional<FileStamp> Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileStamp{t, static_cast<std::uintmax_t>(st.st_size)};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream data;
  // An empty file sets data's failbit, which str() ignores, so the result is an empty string, not
  // an error.
  data << in.rdbuf();
  return std::move(data).str();
}

void Touch(const std::string& path) { ::utime(path.c_str(), nullptr); }

void LogOutcome(std::string_view name, std::string_view url, const Error& err, bool same) {
  if (err) {
    log::Errorln("[Provider] %s pull error: %s", name, RedactSecrets(err.Message(), url));
  } else if (same) {
    log::Debugln("[Provider] %s's content doesn't change", name);
  } else {
    log::Infoln("[Provider] %s's content update", name);
  }
}

void LogForceRefresh(std::string_view name) {
  log::Warnln("[Provider] %s not updated for a long time, force refresh", name);
}

void LogBundle(std::string_view name, const Error& err) {
  if (err) {
    log::Warnln("[Provider] %s read bundle file error: %s", name, err);
  } else {
    log::Infoln("[Provider] %s extract successful from bundle file", name);
  }
}

}  // namespace fetcher_detail
}  // namespace vornik::resource
