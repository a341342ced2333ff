// Certificate pinning by SHA-256 fingerprint, and verification against a
// name other than the one dialed.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "component/ca/ca.h"
#include "component/ca/openssl.h"

namespace vornik::ca {

using namespace detail;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Text that is all whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Returns -1 for anything but a hexadecimal digit; DecodeHex relies on that to reject input before
// combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All characters are checked before the length, so "abz" is reported for its 'z', not for being
// odd. Each pair then makes one byte: "a3" gives 10 << 4 | 3 = 163. Empty input decodes to no
// bytes.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (HexValue(s[i]) < 0)
      return Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(s[i]), s[i]));
  }
  if (s.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  for (std::size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(HexValue(s[i]) << 4 | HexValue(s[i + 1])));
  return out;
}

// Browser names belong to client-fingerprint; given here they are a mistake.
constexpr std::string_view kBrowserNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                              "edge",   "360",     "qq",     "random", "randomized"};

// X509_digest hashes the certificate's DER form, so the result is comparable with a SHA-256 taken
// over the raw DER bytes.
Fingerprint DigestOf(X509* cert) {
  Fingerprint fp{};
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), fp.data(), &len);
  return fp;
}

std::string Hex(const Fingerprint& fp) {
  std::string out;
  out.reserve(64);
  for (auto b : fp) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string CalculateFingerprint(std::span<const std::uint8_t> der) {
  Fingerprint fp{};
  SHA256(der.data(), der.size(), fp.data());
  return Hex(fp);
}

std::string CalculateFingerprint(X509* certificate) { return Hex(DigestOf(certificate)); }

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // Comes before decoding so that "Chrome" gets the hint below and not a complaint about an
  // invalid byte. The whole text must match, ignoring case.
  for (auto name : kBrowserNames) {
    if (std::equal(trimmed.begin(), trimmed.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return Error::New(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`");
  }
  std::string digits;
  for (char c : trimmed)
    if (c != ':') digits += c;
  // Trimmed again because removing an outer ':' can expose whitespace beside it. Whitespace
  // between digits is still rejected by DecodeHex.
  auto bytes = DecodeHex(TrimSpace(digits));
  if (!bytes) return Errorf("fingerprint string decode error: %w", bytes.error());
  if (bytes->size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");
  Fingerprint pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return FingerprintVerifier(pin);
}

// Walks from the leaf up, and the first match decides. A pinned leaf is accepted at once, without
// looking at its name or dates. With the chain leaf, A, B and B pinned, i is 2: B becomes the only
// root, A the only intermediate, and the leaf must verify for server_name. Certificates after the
// match are ignored, and an empty chain counts as no match.
Error FingerprintVerifier::Verify(std::span<X509* const> chain, std::string_view server_name) const {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (DigestOf(chain[i]) != pin_) continue;
    if (i == 0) return {};
    // A pinned issuer vouches only for a leaf that really chains up to it.
    StorePtr root(X509_STORE_new());
    X509_STORE_add_cert(root.get(), chain[i]);
    X509StackPtr between(sk_X509_new_null());
    for (std::size_t j = 1; j < i; ++j) {
      // sk_X509_push stores the bare pointer without taking a reference, so one is added for the
      // stack; the caller keeps its own.
      X509_up_ref(chain[j]);
      sk_X509_push(between.get(), chain[j]);
    }
    return VerifyChain(root.get(), chain[0], between.get(), server_name);
  }
  return Error::New("certificate fingerprints do not match");
}

Error VerifyNamed(std::span<X509* const> chain, const CertPool& roots, std::string_view name) {
  // Must come first, as chain[0] is read below.
  if (chain.empty()) return Error::New("tls: no peer certificates");
  X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509_up_ref(chain[i]);
    sk_X509_push(intermediates.get(), chain[i]);
  }
  return VerifyChain(roots.native_handle(), chain[0], intermediates.get(), name);
}

}  // namespace vornik::ca
