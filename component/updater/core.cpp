// The core updater: the latest release of a channel, checked against the
// release key before anything is unpacked, put in place by rename.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <mutex>

#include "common/async_mutex.h"
#include "common/format.h"
#include "common/runtime.h"
#include "common/signature.h"
#include "component/updater/internal.h"
#include "component/updater/updater.h"
#include "constant/constant.h"
#include "log/log.h"

#ifndef QUORVEX_RELEASE_URL_ALPHA
// Stands only where the build does not define the macro itself. UpdateCore appends "/version.txt"
// and "/vornik-linux-..." to it, so the value carries no trailing slash.
#define QUORVEX_RELEASE_URL_ALPHA "https://releases.quorvex.dev/alpha"
#endif
#ifndef QUORVEX_RELEASE_URL_RELEASE
#define QUORVEX_RELEASE_URL_RELEASE "https://releases.quorvex.dev/release"
#endif

namespace vornik::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 MiB. Fetch refuses a body of cap bytes or more, so the largest accepted package is 33554431
// bytes; unpacked data may reach four times the constant, 134217728 bytes.
constexpr std::uint64_t kMaxPackage = 33554432;
// Prefix of the signed text. The signature covers this prefix followed directly by the package's
// hex digest, so a signature over the package itself or over the bare digest does not verify.
constexpr std::string_view kStatement = "quorvex-core-package-sha256:";

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
constexpr const char* kLevel = "v8";
#else
// Any target other than aarch64 takes this branch. Both strings end up in the download address and
// in the file name Run expects inside the package.
constexpr const char* kArch = "amd64";
constexpr const char* kLevel = "v1";
#endif

std::mutex g_key_mu;
std::string g_release_key;

// Created on the first call, as it needs the runtime's executor, and never deleted, so no
// destructor runs on it at exit.
AsyncMutex& UpdateLock() {
  static auto* mu = new AsyncMutex(Runtime::Get().Executor());
  return *mu;
}

// Hands out a copy, so Run can use the key across its later steps without holding g_key_mu.
std::string ReleaseKey() {
  std::lock_guard lock(g_key_mu);
  return g_release_key;
}

// Reads errno, so it has to run before any cleanup call that could overwrite it.
Error FromErrno(std::string_view what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Two lower-case digits per byte, high half first: 0x1f becomes "1f", and the 32-byte digest 64
// characters. The letter case matters, as this text is part of the signed statement.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// A name an archive gives its file may not leave the update directory.
Error CheckName(const std::string& name) {
  // Only a single path component passes: "core" does, "a/core" and ".." do not. Unpack relies on
  // this when it joins the name to its directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Errorf("invalid file path: %s", name);
  return {};
}

Error WriteFile(const fs::path& path, std::string_view data, fs::perms mode) {
  // The mode given here is provisional and subject to the umask; the wanted one is set by fchmod
  // after the content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return Errorf("os.OpenFile(): %w", FromErrno(path.string()));
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from off until all are written. A
  // result of zero or less ends it as a failure; empty data skips it and leaves an empty file.
  for (std::size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ok = n > 0;
    off += ok ? static_cast<std::size_t>(n) : 0;
  }
  // The mask drops setuid, setgid and sticky bits and write access for group and others: 04777
  // becomes 0755. Success is reported only after fsync has also succeeded.
  ok = ok && ::fchmod(fd, static_cast<mode_t>(mode) & 0755) == 0 && ::fsync(fd) == 0;
  // The error is built before close, which may change errno.
  Error err = ok ? Error{} : Errorf("io.Copy(): %w", FromErrno(path.string()));
  ::close(fd);
  return err;
}

// The first entry of a zip package.
Result<std::pair<std::string, std::string>> FirstZipEntry(const std::string& package) {
  // The deleter frees the reader on each of the returns below. The reader works on package's own
  // memory, so package must outlive it.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return Errorf("zip.OpenReader(): %s", archive_error_string(a.get()));
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a.get(), &entry);
  if (rc == ARCHIVE_EOF) return Error::New("no files in the zip archive");
  // Stricter than Extract: a header that yields only a warning is refused here too.
  if (rc != ARCHIVE_OK) return Errorf("zip file Open(): %s", archive_error_string(a.get()));
  if (archive_entry_filetype(entry) == AE_IFDIR) return Error::New("the target file is a directory");
  // An entry without a path name gets an empty one, which CheckName then refuses.
  std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  std::string data;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return Errorf("io.Copy(): %s", archive_error_string(a.get()));
    if (n == 0) break;
    // Tested before the append, so a small package cannot expand without bound in memory; exactly
    // 4 * kMaxPackage bytes still pass.
    if (data.size() + static_cast<std::size_t>(n) > 4 * kMaxPackage)
      return Errorf("io.Copy(): the file is larger than %d bytes", 4 * kMaxPackage);
    data.append(buf, static_cast<std::size_t>(n));
  }
  return std::pair{std::move(name), std::move(data)};
}

// A gzip package: its one member, under the name its header stores.
Result<std::pair<std::string, std::string>> GunzipMember(const std::string& package) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own format; MAX_WBITS
  // allows the largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip.NewReader(): cannot start");
  std::array<Bytef, 256> name{};
  gz_header header{};
  header.name = name.data();
  // One byte less than the array, which starts zeroed: zlib does not terminate a name it cuts off,
  // so the last byte has to stay zero.
  header.name_max = name.size() - 1;
  // Must come after inflateInit2 and before the first inflate call, which reads the header.
  inflateGetHeader(&z, &header);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(package.data()));
  z.avail_in = static_cast<uInt>(package.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round offers an empty 64 KiB buffer and appends what inflate filled. Z_STREAM_END ends
  // the loop once the trailer's checksum has matched; truncated input ends it with an error code,
  // and the size limit reuses Z_MEM_ERROR for the same purpose.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > 4 * kMaxPackage) rc = Z_MEM_ERROR;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Errorf("gzip.NewReader(): %s", z.msg ? z.msg : "corrupt or too large");
  // done is 1 only when a gzip header was read completely; a header without a name leaves name[0]
  // at zero. Both cases give an empty name, for which Unpack finds a substitute.
  std::string stored = header.done == 1 && name[0] ? std::string(reinterpret_cast<char*>(name.data())) : "";
  return std::pair{std::move(stored), std::move(out)};
}

// Writes the package's single file into dir. The extension of package_name, not the content,
// selects the format, and the member's name is checked before anything is written.
Error Unpack(const std::string& package, const std::string& package_name, const fs::path& dir, fs::perms mode) {
  log::Infoln("updater: unpacking package");
  Result<std::pair<std::string, std::string>> member = Error{};
  std::string kind;
  if (package_name.ends_with(".zip")) {
    kind = ".zip";
    member = FirstZipEntry(package);
  } else if (package_name.ends_with(".gz")) {
    kind = ".gz";
    member = GunzipMember(package);
    // Without a stored name the package name minus its three-character ".gz" is used:
    // "core-1.2.gz" gives "core-1.2".
    if (member && member->first.empty()) member->first = package_name.substr(0, package_name.size() - 3);
  } else {
    return Error::New("unknown package extension");
  }
  if (member) {
    if (Error err = CheckName(member->first)) member = err;
  }
  if (!member) return Errorf("%s unpack failed: %w", kind, member.error());
  if (Error err = WriteFile(dir / member->first, member->second, mode)) return Errorf("%s unpack failed: %w", kind, err);
  return {};
}

// The old executable into velk-backup, the new one in its place by rename:
// at every moment the path holds a whole program.
Error Replace(const fs::path& exe, const fs::path& fresh, const fs::path& backup_dir) {
  std::error_code ec;
  fs::path backup = backup_dir / exe.filename();
  log::Infoln("updater: backing up current ExecFile:%s to %s", exe.string(), backup.string());
  fs::create_directories(backup_dir, ec);
  if (ec) return Errorf("backuping: %w", Error::FromCode(ec, ec.message()));
  // link does not overwrite, so an earlier backup has to go first. A failed removal shows up in
  // the steps below.
  fs::remove(backup, ec);
  // A hard link keeps the old program's data reachable after the rename takes its path over. Where
  // linking fails, the file is copied instead.
  if (::link(exe.c_str(), backup.c_str()) != 0) {
    fs::copy_file(exe, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return Errorf("backuping: %w", Error::FromCode(ec, ec.message()));
  }

  log::Infoln("updater: copy: %s to %s", fresh.string(), exe.string());
  // The temporary file lies beside the executable because rename cannot cross file systems.
  // mkstemp replaces the X's in place: /opt/core may give /opt/.core.new-a1B2c3.
  std::string tmpl = (exe.parent_path() / ("." + exe.filename().string() + ".new-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errorf("replacing: %w", Errorf("os.OpenFile(%s): %w", tmpl, FromErrno("mkstemp")));
  ::close(fd);
  // Callers build err before the call, so removing the temporary file can reuse ec and change
  // errno without harming the message.
  auto fail = [&](Error err) {
    fs::remove(tmpl, ec);
    return Errorf("replacing: %w", err);
  };
  fs::copy_file(fresh, tmpl, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Errorf("io.Copy(): %w", Error::FromCode(ec, ec.message())));
  // mkstemp creates files with mode 0600; the new program's mode, which Unpack took over from the
  // installed one, has to be applied before the rename.
  fs::permissions(tmpl, fs::status(fresh).permissions(), ec);
  if (ec) return fail(Errorf("rc.Stat(): %w", Error::FromCode(ec, ec.message())));
  if (::rename(tmpl.c_str(), exe.c_str()) != 0) return fail(Errorf("os.OpenFile(%s): %w", exe.string(), FromErrno("rename")));
  return {};
}

// Package and signature stay in memory until the signature has been verified; the disk is touched
// only after that. UpdateCore holds the update lock meanwhile and removes the update directory
// afterwards.
asio::awaitable<Error> Run(const fs::path& exe, const std::string& base) {
  const std::string exe_name = Sprintf("vornik-linux-%s-%s", kArch, kLevel);
  log::Infoln("updater: updating using url: %s", base);
  log::Infoln("updateExeName: %s", exe_name);
  const fs::path update_dir = exe.parent_path() / "velk-update";
  const fs::path backup_dir = exe.parent_path() / "velk-backup";
  // The part after the last slash; its extension later decides how Unpack reads the package.
  const std::string package_name = base.substr(base.rfind('/') + 1);

  log::Debugln("updateDir %s", update_dir.string());
  log::Debugln("updater: reading http body");
  auto package = co_await Fetch(base, kMaxPackage, 90s);
  if (!package) co_return Errorf("downloading: %w", Errorf("http request failed: %w", package.error()));
  auto signature = co_await Fetch(base + ".sig", 4096, 30s);
  if (!signature) co_return Errorf("verifying: %w", signature.error());
  std::string key = ReleaseKey();
  // A missing key is a failure, so an update never goes ahead unverified.
  if (key.empty()) co_return Errorf("verifying: %w", Error::New("this build has no release key"));
  if (Error err = VerifyEd25519(key, std::string(kStatement) + Sha256Hex(*package), *signature))
    co_return Errorf("verifying: %w", err);

  // The lambda may capture by reference because this coroutine, which owns the data, stays
  // suspended until the result is there.
  co_return co_await Blocking([&]() -> Error {
    std::error_code ec;
    // create_directory returns false without an error for an existing directory. That counts as a
    // failure too, so files left there earlier never mix with this package.
    if (!fs::create_directory(update_dir, ec) || ec)
      return Errorf("downloading: %w",
                    Errorf("mkdir error: %w", ec ? Error::FromCode(ec, ec.message()) : Error::New("file exists")));
    ::chmod(update_dir.c_str(), 0755);
    fs::path saved = update_dir / package_name;
    log::Debugln("updater: saving package to file %s", saved.string());
    if (Error err = WriteFile(saved, *package, fs::perms(0755)))
      return Errorf("downloading: %w", Errorf("os.OpenFile(%s): %w", saved.string(), err));
    log::Debugln("updater: downloaded package to file %s", saved.string());
    // The new program inherits the mode of the installed one, or gets 0755 when that cannot be
    // read.
    auto mode = fs::status(exe, ec).permissions();
    if (ec) mode = fs::perms(0755);
    if (Error err = Unpack(*package, package_name, update_dir, mode)) return Errorf("unpacking: %w", err);
    // This name holds no version while the package name does, so the package must store exactly
    // this name for its file; any other name ends in "no such file".
    fs::path fresh = update_dir / exe_name;
    if (!fs::is_regular_file(fresh, ec))
      return Errorf("replacing: %w", Errorf("os.Open(%s): %w", fresh.string(), Error::New("no such file")));
    return Replace(exe, fresh, backup_dir);
  });
}

}  // namespace

// Replaces the key for later updates; a Run that has already copied the old one finishes with it.
// While the key is empty, Run fails.
void SetReleaseKey(std::string pem) {
  std::lock_guard lock(g_key_mu);
  g_release_key = std::move(pem);
}

asio::awaitable<Error> UpdateCore(std::string exe_text, std::string channel, bool force) {
  // Taken before any check: two updates of one executable would otherwise share the same update
  // directory.
  co_await UpdateLock().Lock();
  AsyncMutex::Guard unlock(UpdateLock());
  fs::path exe(exe_text);
  std::error_code ec;
  if (!fs::exists(exe, ec))
    co_return Errorf("check currentExePath %q: %w", exe_text, ec ? Error::FromCode(ec, ec.message()) : Error::New("no such file"));

  // The cast matters, as std::tolower is undefined for negative char values.
  for (auto& c : channel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty or unknown channel follows the running build: a version starting with "alpha" stays
  // on alpha, any other goes to release.
  if (channel != "alpha" && channel != "release") channel = std::string_view(kVersion).starts_with("alpha") ? "alpha" : "release";
  std::string root = channel == "alpha" ? QUORVEX_RELEASE_URL_ALPHA : QUORVEX_RELEASE_URL_RELEASE;

  auto version = co_await Fetch(root + "/version.txt", 4096, 5s);
  if (!version) co_return Errorf("get latest version: %w", version.error());
  std::string latest = *version;
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  log::Infoln("current version %s, latest version %s", kVersion, latest);
  // Versions are compared for equality only, not for order. force installs the same version again.
  if (latest == kVersion && !force) co_return Errorf("update error: already using latest version %s", latest);
  // The version becomes part of the address and of a local file name, so separators, blanks and a
  // leading dot are refused. A "\r" before the stripped newline is caught here as well.
  if (latest.empty() || latest.find_first_of("/\\ \r\n") != std::string::npos || latest.starts_with('.'))
    co_return Errorf("get latest version: %w", Errorf("invalid version %q", latest));

  // On amd64, version 1.4.0 gives root + "/vornik-linux-amd64-v1-1.4.0.gz".
  std::string url = Sprintf("%s/vornik-linux-%s-%s-%s.gz", root, kArch, kLevel, latest);
  Error err = co_await Run(exe, url);
  std::error_code rm;
  // Runs after success and failure alike, since Run refuses to start while the directory exists.
  // An error here does not change the outcome.
  co_await Blocking([&] { fs::remove_all(exe.parent_path() / "velk-update", rm); });
  if (err) log::Errorln("updater: failed: %v", err);
  else log::Infoln("updater: finished");
  co_return err;
}

}  // namespace vornik::updater
