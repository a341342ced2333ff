// Downloads and updates of the geo databases. A download lands in a
// temporary file beside the database, is checked there and only then renamed
// over it: a reader has the old file mapped or the new one, never a part.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/memory.h"
#include "common/runtime.h"
#include "component/geodata/geodata.h"
#include "component/geodata/internal.h"
#include "component/resource/resource.h"
#include "log/log.h"

namespace vornik::geodata {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using internal::Db;
using ReaderPtr = std::shared_ptr<const MMDBReader>;

namespace {

// Fetch turns this into one deadline when it starts and hands it to the request.
constexpr auto kDownloadTimeout = std::chrono::seconds(90);
// In bytes, 268435456 at start. Each download reads it once, so a change does not affect one that
// is already past that point.
std::atomic<std::uint64_t> g_max_download{256ull << 20};
// Taken by UpdateGeoDatabases alone; the single updates neither set nor test it.
std::atomic<bool> g_updating{false};

const char* TableName(Db db) {
  switch (db) {
    case Db::MMDB: return "MMDB";
    case Db::ASN: return "ASN";
    case Db::GeoIP: return "GeoIP";
    case Db::GeoSite: return "GeoSite";
  }
  return "";
}

// Call directly after the failing system call, before anything else can change errno.
Error Errno(std::string_view op, const std::string& path) {
  return Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// A file that is removed unless kept.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // The source must end up with an empty path, or both objects would unlink the same file.
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept {
    Drop();
    path_ = std::exchange(o.path_, {});
    return *this;
  }
  ~TempFile() { Drop(); }
  const std::string& path() const { return path_; }
  // Puts the file in place of target; it is no longer ours then.
  Error RenameTo(const std::string& target) {
    // On failure the path is kept, so the destructor still removes the file.
    if (::rename(path_.c_str(), target.c_str()) != 0) return Errno("rename", path_);
    path_.clear();
    return {};
  }

 private:
  void Drop() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  std::string path_;
};

struct Fetched {
  TempFile file;
  std::string md5;  // 16 bytes
  std::uint64_t size = 0;
};

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it is the last call on an object.
  std::string Sum() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    return std::string(reinterpret_cast<char*>(d), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The MD5 of a file, or all zero when it can't be read.
std::string Md5File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(16, '\0');
  Md5 md5;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::string(16, '\0');
    }
    if (n == 0) break;
    md5.Update(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return md5.Sum();
}

// Runs a coroutine on the calling thread (a blocking-pool thread): its file
// work may block there, its network work is asynchronous as everywhere.
template <class T>
T RunHere(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  try {
    return f.get();
  } catch (const std::exception& e) {
    return T(Error::New(e.what()));
  }
}

// GET url into a new temporary file in the directory of path.
asio::awaitable<Result<Fetched>> Fetch(std::string url, std::string path) {
  if (url.empty()) co_return Error::New("no download address is set");
  auto deadline = net::Clock::now() + kDownloadTimeout;
  auto open = co_await resource::HttpRequest(url, "GET", {}, std::nullopt, deadline);
  if (!open) co_return open.error();
  auto& res = open->response;
  if (res.response.status < 200 || res.response.status > 299) co_return Error::New(res.response.StatusText());
  const std::uint64_t limit = g_max_download.load();
  // Refuses early when the server announces the length; the count in the read loop covers
  // responses that announce none or send more.
  if (auto len = res.body->ContentLength(); len && *len > limit)
    co_return Errorf("the download is larger than %d bytes", limit);

  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  // The result is not tested here: if the directory is missing, mkstemp fails and reports it.
  fs::create_directories(dir, ec);
  // A file beside the target shares its file system, which rename requires. For "geo.dat" the
  // template is ".geo.dat.XXXXXX".
  std::string tmp_path = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name back into tmp_path, so the lines below use the real one.
  int fd = ::mkstemp(tmp_path.data());
  if (fd < 0) co_return Errno("create", tmp_path);
  // Owns the file from here on, so each later error return removes it.
  Fetched out{TempFile(tmp_path), {}, 0};
  // Closes the descriptor on each way out. Declared after out, it runs before the file is unlinked
  // when an error ends the coroutine.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // mkstemp creates the file readable by its owner only, and the rename would carry that mode over
  // to the database.
  if (::fchmod(fd, 0644) != 0) co_return Errno("chmod", tmp_path);

  Md5 md5;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await res.body->Read(buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    out.size += *n;
    // Tested before the write, so the block that crosses the limit never reaches the disk.
    if (out.size > limit) co_return Errorf("the download is larger than %d bytes", limit);
    md5.Update(buf.data(), *n);
    // write may accept only part of the block; the loop goes on from where it stopped.
    for (std::size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) co_return Errno("write", tmp_path);
      off += static_cast<std::size_t>(w);
    }
  }
  // Flushed before the caller renames it, so that a crash can't leave the database's name on data
  // that was never written out.
  if (::fsync(fd) != 0) co_return Errno("sync", tmp_path);
  out.md5 = md5.Sum();
  co_return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Error::New(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A downloaded database must open and answer (MaxMind) or hold the "cn"
// entry (lists, read whole as the standard loader does).
Result<ReaderPtr> Validate(Db db, const std::string& file) {
  switch (db) {
    case Db::MMDB:
    case Db::ASN: return MMDBReader::Open(file);
    case Db::GeoIP:
    case Db::GeoSite: {
      auto bytes = ReadFile(file);
      if (!bytes) return bytes.error();
      if (db == Db::GeoIP) {
        if (auto list = FindIPList(*bytes, "cn"); !list) return list.error();
      } else if (auto list = FindSiteList(*bytes, "cn"); !list) {
        return list.error();
      }
      return ReaderPtr();
    }
  }
  return ReaderPtr();
}

// The users of a database see the new file from now on.
void Reset(Db db, ReaderPtr reader) {
  switch (db) {
    case Db::MMDB:
    case Db::ASN: internal::InstallReader(db, std::move(reader)); break;
    case Db::GeoIP: ClearGeoIPCache(); break;
    case Db::GeoSite: ClearGeoSiteCache(); break;
  }
}

// Downloads, compares, checks, renames and only then switches the users over. Failing at any step
// before the rename leaves the database in place and its users untouched.
asio::awaitable<Error> UpdateOne(Db db) {
  const char* name = TableName(db);
  const std::string path = internal::PathOf(db);
  const std::string current = Md5File(path);
  auto fetched = co_await Fetch(internal::UrlOf(db), path);
  if (!fetched) co_return Errorf("can't download %s database file: %w", name, fetched.error());
  // Same content: the temporary file is dropped, and readers and caches stay as they are.
  if (fetched->md5 == current) co_return Error();
  if (fetched->size == 0) co_return Errorf("can't download %s database file: no data", name);
  auto reader = Validate(db, fetched->file.path());
  if (!reader) co_return Errorf("invalid %s database file: %s", name, reader.error());
  if (auto err = fetched->file.RenameTo(path)) co_return Errorf("can't save %s database file: %w", name, err);
  Reset(db, std::move(reader).value());
  co_return Error();
}

Error UpdateSingle(Db db) { return RunHere(UpdateOne(db)); }

}  // namespace

namespace internal {

Result<ReaderPtr> DownloadVerified(Db db) {
  const std::string path = PathOf(db);
  // The arguments are parameters rather than captures, so they are copied into the coroutine's own
  // frame. Unlike UpdateOne, this neither compares digests nor installs the reader; that is left
  // to the caller.
  return RunHere([](Db db, std::string path) -> asio::awaitable<Result<ReaderPtr>> {
    auto fetched = co_await Fetch(UrlOf(db), path);
    if (!fetched) co_return fetched.error();
    if (fetched->size == 0) co_return Error::New("no data");
    auto reader = Validate(db, fetched->file.path());
    if (!reader) co_return reader.error();
    if (auto err = fetched->file.RenameTo(path)) co_return err;
    co_return reader;
  }(db, path));
}

}  // namespace internal

void SetMaxDownloadSize(std::uint64_t bytes) { g_max_download = bytes; }

Error UpdateMMDB() { return UpdateSingle(Db::MMDB); }
Error UpdateASN() { return UpdateSingle(Db::ASN); }
Error UpdateGeoIp() { return UpdateSingle(Db::GeoIP); }
Error UpdateGeoSite() { return UpdateSingle(Db::GeoSite); }

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // exchange returns the former value, so of several callers at once only one goes on.
  if (g_updating.exchange(true)) return Error::New("GEO database is updating, skip");
  // Clears the flag on each return below. It must stay after the test above, or a refused call
  // would clear the flag of the update still running.
  struct Done {
    ~Done() { g_updating = false; }
  } done;
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Db> jobs;
  // The GeoIP slot stands for either format: with geodata mode off, its use leads to an update of
  // the MMDB file.
  if (internal::InUse(Db::GeoIP)) jobs.push_back(CurrentSettings().geodata_mode ? Db::GeoIP : Db::MMDB);
  if (internal::InUse(Db::ASN)) jobs.push_back(Db::ASN);
  if (internal::InUse(Db::GeoSite)) jobs.push_back(Db::GeoSite);

  Error first;
  {
    asio::io_context ctx;
    for (Db db : jobs) {
      // The jobs interleave on this one thread, so first needs no lock. A failure does not stop
      // the others; the first one to finish with an error is reported.
      asio::co_spawn(ctx, UpdateOne(db), [&first](std::exception_ptr e, Error err) {
        if (e && !err) err = Error::New("update failed");
        if (err && !first) first = err;
      });
    }
    // Returns when the last job is done, or at once when no database is in use.
    ctx.run();
  }
  ReleaseFreeMemory();
  if (first) {
    log::Errorln("[GEO] update GEO database error: %s", first);
    return first;
  }
  return {};
}

// ---- the periodic update ------------------------------------------------------

namespace {

// Shared by the loop and by SetAutoUpdate. The timer is touched only on its own strand once the
// loop runs, while stopped may be set from another thread.
struct Schedule {
  explicit Schedule(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

struct AutoUpdate {
  std::mutex mu;
  std::shared_ptr<Schedule> running;
};

// The object is never deleted, so it stays valid for threads still running while the process
// exits.
AutoUpdate& Auto() {
  static auto* a = new AutoUpdate();
  return *a;
}

// Waits first, so the first update comes one full interval after the start. The next wait begins
// only after an update has ended, so a loop never overlaps itself.
asio::awaitable<void> AutoUpdateLoop(std::shared_ptr<Schedule> s, std::chrono::hours every) {
  while (!s->stopped) {
    s->timer.expires_after(every);
    (void)co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait's own result is ignored; a cancelled wait is recognised by this flag.
    if (s->stopped) co_return;  // replaced or switched off
    (void)co_await Blocking([] { return UpdateGeoDatabases(); });
  }
}

}  // namespace

void SetAutoUpdate(bool on, std::int64_t interval_hours) {
  auto& a = Auto();
  std::lock_guard lock(a.mu);
  if (a.running) {
    // Set before the cancel is posted. On the strand the cancel runs either before the loop's next
    // check, which then sees the flag, or after the wait has begun, which it ends. An update
    // already running is allowed to finish.
    a.running->stopped = true;
    // The handler holds its own reference, because a.running is reset right away.
    asio::post(a.running->timer.get_executor(), [s = a.running] { s->timer.cancel(); });
    a.running.reset();
  }
  if (!on) return;
  auto s = std::make_shared<Schedule>(asio::make_strand(Runtime::Get().Executor()));
  a.running = s;
  asio::co_spawn(s->timer.get_executor(),
                 AutoUpdateLoop(s, std::chrono::hours(std::max<std::int64_t>(interval_hours, 1))), asio::detached);
}

}  // namespace vornik::geodata
