/*
 * Unpacks a zip or gzip-compressed tar archive from memory into a directory through libarchive.
 * The leading bytes pick the format, then one loop takes entry after entry: it checks the name,
 * skips what is neither a plain file nor a directory, and writes the rest under the destination.
 * Limits on entries and on total size apply across the whole archive. A failure stops at once and
 * leaves what was already written, so the caller has to clean up the destination.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "component/updater/updater.h"
#include "log/log.h"

namespace vornik::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 20000;
// 256 MiB, counted over all files together, not per file.
constexpr std::uint64_t kMaxUnpacked = 256ull << 20;

// A name that stays inside the destination: relative, no ".." component,
// with either slash counted as a separator.
bool LocalName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // Refuses any name with a colon in second place, "C:x" as well as "a:b".
  if (name.size() > 1 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // Runs one step past the end so that the last component is tested too: in "a/.." the final step
  // compares ".." and refuses, while "a..b" is one component and passes.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

struct ArchiveCloser {
  archive* a;
  ~ArchiveCloser() { archive_read_free(a); }
};

Error ArchiveError(archive* a) { return Error::New(archive_error_string(a) ? archive_error_string(a) : "archive error"); }

}  // namespace

Error Extract(std::string_view data, const std::string& dest) {
  // The length is given because the signature is binary data; shorter input simply counts as no
  // match.
  bool zip = data.size() >= 4 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  bool targz = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
  log::Debugln("compression Type: %s", zip ? "zip" : targz ? "tar.gz" : "unknown");
  if (!zip && !targz) return Error::New("unknown or unsupported file type");
  archive* a = archive_read_new();
  // Declared right after the reader is made, so each return below frees it.
  ArchiveCloser closer{a};
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) return ArchiveError(a);
  fs::path root(dest);
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a);
    // Counted before the type check, so skipped links and special files use up the limit too.
    if (++entries > kMaxEntries) return Errorf("archive holds more than %d entries", kMaxEntries);
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!LocalName(name)) return Errorf("invalid file path: %s", (root / name).string());
    auto type = archive_entry_filetype(entry);
    // Links (hard or symbolic) and special files have no place in a dashboard.
    if (archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG)) continue;
    fs::path target = (root / name).lexically_normal();
    // No setuid or setgid bits, nothing writable by others.
    mode_t mode = archive_entry_perm(entry) & 0755;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return Error::FromCode(ec, Sprintf("mkdir %s: %s", target.string(), ec.message()));
      ::chmod(target.c_str(), mode | 0700);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::FromCode(ec, Sprintf("mkdir %s: %s", target.parent_path().string(), ec.message()));
    // O_NOFOLLOW makes open fail if target itself is a symbolic link. The owner always gets read
    // and write access, whatever the archive says.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
    if (fd < 0) return Error::FromCode(std::error_code(errno, std::generic_category()), Sprintf("open %s", target.string()));
    // Lives for one pass of the entry loop, so the descriptor is closed after each file and on the
    // error returns.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    ::fchmod(fd, mode | 0600);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return ArchiveError(a);
      if (n == 0) break;
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > kMaxUnpacked) return Errorf("archive unpacks to more than %d bytes", kMaxUnpacked);
      // A short write advances off by what was taken, and the rest is offered again.
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) return Error::FromCode(std::error_code(errno, std::generic_category()), Sprintf("write %s", target.string()));
        off += w;
      }
    }
  }
  return {};
}

}  // namespace vornik::updater
