/*
 * Hashes files with SHA-256 and settles which digest counts as the expected one. FileDigest and
 * ParseDigest both give 64 lower-case characters or an empty string, so their results can be
 * compared as plain strings. ExpectedDigest reads the file that WriteAllowedDigest replaces and
 * falls back to the built-in digest when its checks, the read or the parse fail.
 */
#include "helper/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include "helper/fd.h"

namespace quorvex::helper {
namespace {

std::string Hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string FileDigest(int fd, int copy_to) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::array<char, 4096> chunk;
  off_t offset = 0;
  for (;;) {
    // pread keeps its own offset, so hashing starts at byte 0 wherever the descriptor stands and
    // leaves that position alone.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    offset += n;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
    if (copy_to >= 0 && !WriteAll(copy_to, chunk.data(), static_cast<std::size_t>(n))) return "";
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return Hex(md, len);
}

std::string ParseDigest(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() != 64) return "";
  std::string out;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string ExpectedDigest(const std::filesystem::path& dir) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which S_ISREG then rejects; O_NOFOLLOW
  // refuses a symbolic link as the last component.
  Fd fd(::open((dir / kAllowedDigestFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st{};
  // A file anyone but this user could write would let them choose the core.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    char buf[256];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (std::string d = ParseDigest(std::string_view(buf, static_cast<std::size_t>(n))); !d.empty()) return d;
    }
  }
  return std::string(BuiltinDigest());
}

vornik::Error WriteAllowedDigest(const std::filesystem::path& dir, std::string_view digest) {
  // The temporary file sits in the same directory, so rename swaps it in as one step and a reader
  // finds the old text or the new, not a part. fsync comes first so the contents reach the disk
  // before the name does.
  std::string tmp = (dir / kAllowedDigestFile).string() + ".new";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return vornik::Error::FromCode(std::error_code(errno, std::system_category()));
  if (!WriteAll(fd.get(), digest.data(), digest.size()) || ::fsync(fd.get()) != 0 ||
      ::rename(tmp.c_str(), (dir / kAllowedDigestFile).c_str()) != 0) {
    // Taken before unlink, which could overwrite errno.
    auto err = vornik::Error::FromCode(std::error_code(errno, std::system_category()));
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace quorvex::helper
